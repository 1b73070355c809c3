/*
 * Keeps the device's binding, a pending binding and the remote G-code switch as small JSON files
 * in the data directory. Loading goes step by step from the existence test through reading, the
 * UTF-8 check and parsing to the checks of single members; the first step that fails ends it with
 * an empty result or false, and its reason goes out through the problem text when the caller
 * passed one. Saving builds a JSON object and hands it to the atomic write. Nothing is cached, so
 * a load reads the file afresh.
 */
#include "security/records.hpp"

#include <system_error>

#include "platform/errors.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "security/files.hpp"
#include "security/identity.hpp"
#include "security/integer.hpp"

namespace quorvel::security {
namespace fs = std::filesystem;

namespace {

// Reads and parses a data-directory JSON file; nullopt on any failure, with
// its reason in *problem when asked for.
std::optional<json::value> read_json_file(const fs::path& path, std::string* problem = nullptr) {
    // Returns nullopt so that a failed step can report and leave in one statement.
    const auto fail = [&](const std::string& reason) -> std::optional<json::value> {
        if (problem != nullptr) *problem = path.string() + " " + reason;
        return std::nullopt;
    };
    std::string bytes;
    try {
        bytes = detail::read_file(path);
    } catch (const OSError& error) {
        // An error number of 0 has no system message to look up, so the exception's own text
        // stands in.
        return fail("cannot be read: " + (error.error_number() != 0
                                                ? std::generic_category().message(error.error_number())
                                                : std::string(error.what())));
    }
    // Strict UTF-8; a byte-order mark is not JSON white space, so the parser refuses it.
    if (!text::valid_utf8(bytes)) return fail("is not UTF-8 text");
    auto doc = json::try_parse(bytes);
    if (!doc) return fail("is not JSON");
    return doc;
}

// The agent writes only strings; other JSON kinds are accepted as their JSON text.
std::string member_text(const json::value& v) {
    // A string gives its content without quotes, while the number 42 gives the text "42".
    if (auto s = json::text(v)) return std::string(*s);
    return json::write_file(v);
}

}  // namespace

namespace detail {

// A missing file returns nullopt without touching *problem, so a caller that reuses the string
// must clear it first.
std::optional<DeviceBinding> load_binding_file(const fs::path& path, std::string* problem) {
    const auto fail = [&](const char* reason) -> std::optional<DeviceBinding> {
        if (problem != nullptr) *problem = path.string() + " " + reason;
        return std::nullopt;
    };
    // Outside the try block below, so an OSError from the existence test reaches the caller
    // instead of becoming nullopt.
    if (!file_exists(path)) {
        // Absent all the same; but a link that was put there is worth a word.
        if (is_symbolic_link(path)) return fail("is a symbolic link that leads to no file");
        return std::nullopt;
    }
    auto doc = read_json_file(path, problem);
    // read_json_file has already written the reason; setting another here would hide it.
    if (!doc) return std::nullopt;
    if (!doc->is_object()) return fail("is not a JSON object");
    const json::value* binding_id = json::find(*doc, "bindingId");
    const json::value* credential = json::find(*doc, "credential");
    if (!binding_id || !credential) return fail("lacks bindingId or credential");

    DeviceBinding binding;
    try {
        binding.binding_id = member_text(*binding_id);
        binding.credential = member_text(*credential);
        // Stays 1 when the file has no grantVersion.
        binding.grant_version = 1;
        if (const json::value* version = json::find(*doc, "grantVersion")) {
            Integer n = to_integer(*version);
            if (!n.exact) return fail("holds a grantVersion that is no integer");
            // Raises 0 and negative numbers to 1, so a loaded binding has a grant version of at
            // least 1.
            binding.grant_version = n.value < 1 ? 1 : n.value;
        }
    } catch (const Error&) {
        return fail("holds a value of the wrong kind");
    }
    // An empty text can't serve as a binding, so "" counts as unusable just like a lacking member.
    if (binding.binding_id.empty() || binding.credential.empty()) {
        return fail("holds an empty bindingId or credential");
    }
    return binding;
}

// Writes the three members that load_binding_file looks for. Both texts must be non-empty, or the
// file won't load again.
void save_binding_file(const fs::path& data_dir, const fs::path& path, const DeviceBinding& binding) {
    json::object o;
    o["bindingId"] = binding.binding_id;
    o["credential"] = binding.credential;
    o["grantVersion"] = binding.grant_version;
    atomic_write_bytes(data_dir, path, json::write_file(o));
}

}  // namespace detail

std::optional<DeviceBinding> load_device_binding(const fs::path& data_dir) {
    return detail::load_binding_file(data_dir / BINDING_FILE);
}

std::optional<DeviceBinding> load_device_binding(const fs::path& data_dir, std::string& problem) {
    // Needed because a missing file leaves the text alone, and an old reason would then look
    // current.
    problem.clear();
    return detail::load_binding_file(data_dir / BINDING_FILE, &problem);
}

std::optional<DeviceBinding> load_pending_device_binding(const fs::path& data_dir) {
    return detail::load_binding_file(data_dir / PENDING_BINDING_FILE);
}

void save_device_binding(const fs::path& data_dir, const DeviceBinding& binding) {
    detail::save_binding_file(data_dir, data_dir / BINDING_FILE, binding);
}

// Goes to a file of its own, so the current binding stays in force untouched.
void save_pending_device_binding(const fs::path& data_dir, const DeviceBinding& binding) {
    detail::save_binding_file(data_dir, data_dir / PENDING_BINDING_FILE, binding);
}

void clear_device_binding(const fs::path& data_dir) { detail::remove_file(data_dir / BINDING_FILE); }

void clear_pending_device_binding(const fs::path& data_dir) {
    detail::remove_file(data_dir / PENDING_BINDING_FILE);
}

std::vector<std::string> remove_interrupted_writes(const fs::path& data_dir) {
    // A new file written atomically to this directory must join this list, or its leftovers stay
    // behind.
    return detail::remove_interrupted_writes(data_dir, {DEVICE_KEY_FILE, TLS_KEY_FILE, CERTIFICATE_FILE, BINDING_FILE,
                                                        PENDING_BINDING_FILE, REMOTE_GCODE_POLICY_FILE});
}

bool load_remote_gcode_policy(const fs::path& data_dir) noexcept {
    std::string problem;
    return load_remote_gcode_policy(data_dir, problem);
}

// Whatever goes wrong gives false, so remote G-code stays off unless the file plainly switches it
// on.
bool load_remote_gcode_policy(const fs::path& data_dir, std::string& problem) noexcept {
    problem.clear();
    try {
        const fs::path path = data_dir / REMOTE_GCODE_POLICY_FILE;
        const auto fail = [&](const char* reason) {
            problem = path.string() + " " + reason;
            return false;
        };
        if (!detail::file_exists(path)) {
            // Never switched is no problem; a link that was put there is.
            if (detail::is_symbolic_link(path)) return fail("is a symbolic link that leads to no file");
            return false;
        }
        auto doc = read_json_file(path, &problem);
        if (!doc) return false;
        if (!doc->is_object()) return fail("is not a JSON object");
        const json::value* enabled = json::find(*doc, "enabled");
        // The number 1 and the string "true" are refused here, not taken as true.
        if (enabled == nullptr || !enabled->is_bool()) return fail("holds no boolean enabled");
        return enabled->get_bool();
    } catch (const std::exception& error) {
        // Reached for instance when the existence test throws OSError; it must not leave a
        // noexcept function.
        problem = (data_dir / REMOTE_GCODE_POLICY_FILE).string() + " cannot be read: " + error.what();
        return false;
    } catch (...) {
        return false;
    }
}

// Switching off writes false and keeps the file; loading treats that like a missing one.
void save_remote_gcode_policy(const fs::path& data_dir, bool enabled) {
    json::object o;
    o["enabled"] = enabled;
    detail::atomic_write_bytes(data_dir, data_dir / REMOTE_GCODE_POLICY_FILE, json::write_file(o));
}

}  // namespace quorvel::security
