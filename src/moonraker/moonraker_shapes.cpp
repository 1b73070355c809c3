#include "moonraker/moonraker_checks.hpp"
#include "moonraker/moonraker_members.hpp"
#include "moonraker/moonraker_shapes.hpp"

#include "platform/errors.hpp"
#include "platform/text.hpp"
#include "platform/unicode.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace quorvel::moonraker {

namespace {

using namespace detail;  // member lookups

const json::object& require_object(const json::value& value, const char* message) {
    if (!value.is_object()) {
        throw TypeError(message);
    }
    return value.get_object();
}

bool starts_with_any(std::string_view name, std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [name](std::string_view prefix) { return name.starts_with(prefix); });
}

bool is_scheme_char(char c, bool first) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) {
        return alpha;
    }
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The texts among the entries of a list; entries of other kinds are skipped.
std::set<std::string> text_entries(const json::array& list) {
    std::set<std::string> texts;
    for (const auto& entry : list) {
        if (auto text_value = json::text(entry)) {
            texts.emplace(*text_value);
        }
    }
    return texts;
}

// A number truncated toward zero, negative results as 0; nullopt when it is
// not finite or does not fit 64 bits.
std::optional<std::uint64_t> truncated_count(double number) {
    if (!std::isfinite(number)) {
        return std::nullopt;
    }
    number = std::trunc(number);
    if (number <= 0) {
        return 0;
    }
    if (number >= 18446744073709551616.0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(number);
}

// Python's int() of a size: numbers truncated toward zero, booleans as 1/0,
// texts holding a decimal integer. Negative results become 0. nullopt when
// the value cannot be converted or does not fit 64 bits.
std::optional<std::uint64_t> size_value(const json::value& value) {
    if (value.is_bool()) {
        return value.get_bool() ? 1 : 0;
    }
    if (value.is_int64()) {
        return value.get_int64() < 0 ? 0 : static_cast<std::uint64_t>(value.get_int64());
    }
    if (value.is_uint64()) {
        return value.get_uint64();
    }
    if (value.is_double()) {
        return truncated_count(value.get_double());
    }
    auto raw = json::text(value);
    if (!raw) {
        return std::nullopt;
    }
    std::string_view digits = text::strip(*raw);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t result = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), result);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return negative ? 0 : result;
}

// Python's float() of a time, truncated toward zero; negative results become 0.
std::optional<std::uint64_t> modified_value(const json::value& value) {
    double number = 0;
    if (value.is_bool()) {
        number = value.get_bool() ? 1.0 : 0.0;
    } else if (value.is_int64()) {
        number = static_cast<double>(value.get_int64());
    } else if (value.is_uint64()) {
        number = static_cast<double>(value.get_uint64());
    } else if (value.is_double()) {
        number = value.get_double();
    } else if (auto raw = json::text(value)) {
        std::string_view digits = text::strip(*raw);
        if (digits.size() >= 2 && digits.front() == '+' && digits[1] != '-' && digits[1] != '+') {
            digits.remove_prefix(1);
        }
        if (digits.empty()) {
            return std::nullopt;
        }
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (error != std::errc() || end != digits.data() + digits.size()) {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    return truncated_count(number);
}

json::value unsigned_json(std::uint64_t number) {
    if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return json::value(static_cast<std::int64_t>(number));
    }
    return json::value(number);
}

}  // namespace

std::string strip_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') {
        url.remove_suffix(1);
    }
    return std::string(url);
}

std::string websocket_url(std::string_view base_url) {
    std::string_view rest = base_url;
    std::string scheme;
    std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        bool valid = true;
        for (std::size_t i = 0; i < colon; ++i) {
            valid = valid && is_scheme_char(rest[i], i == 0);
        }
        if (valid) {
            for (std::size_t i = 0; i < colon; ++i) {
                char c = rest[i];
                scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
            }
            rest.remove_prefix(colon + 1);
        }
    }
    std::string_view netloc;
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        std::size_t end = rest.find_first_of("/?#");
        netloc = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    std::string_view path = rest.substr(0, rest.find_first_of("?#"));
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    std::string url = scheme == "https" ? "wss" : "ws";
    url += "://";
    url += netloc;
    url += path;
    url += "/websocket";
    return url;
}

// --- Printer discovery ------------------------------------------------------

ObjectSet parse_objects(const json::value& payload) {
    const auto& root = require_object(payload, "Moonraker returned an invalid object list");
    const auto& result = require_object(member_or(root, "result", EMPTY_OBJECT),
                                        "Moonraker returned an invalid object list");
    const json::value& list = member_or(result, "objects", EMPTY_ARRAY);
    if (!list.is_array()) {
        throw TypeError("Moonraker returned an invalid object list");
    }
    return text_entries(list.get_array());
}

PrinterInfo parse_printer_info(const json::value& payload) {
    const auto& root = require_object(payload, "Moonraker returned an invalid printer info");
    const auto& result = require_object(member_or(root, "result", EMPTY_OBJECT),
                                        "Moonraker returned an invalid printer info");
    PrinterInfo info{"disconnected", ""};
    if (const json::value* state = result.if_contains("state")) {
        auto state_text = json::text(*state);
        if (state_text && (*state_text == "startup" || *state_text == "ready" || *state_text == "error" ||
                           *state_text == "shutdown" || *state_text == "disconnected")) {
            info.state = std::string(*state_text);
        }
    }
    if (const json::value* message = result.if_contains("state_message")) {
        if (auto message_text = json::text(*message)) {
            info.state_message = std::string(*message_text);
        }
    }
    return info;
}

std::optional<std::string> klippy_unavailable_message(const json::value& payload) {
    const json::value* error = json::find(payload, "error");
    if (error == nullptr || !error->is_object()) {
        return std::nullopt;
    }
    const json::value* message = json::find(*error, "message");
    auto message_text = message != nullptr ? json::text(*message) : std::nullopt;
    return message_text ? std::string(*message_text) : std::string();
}

std::optional<json::object> parse_configuration_settings(const json::value& payload) {
    const json::value* current = &payload;
    for (std::string_view key : {"result", "status", "configfile"}) {
        if (!current->is_object()) {
            return std::nullopt;
        }
        current = &member_or(current->get_object(), key, EMPTY_OBJECT);
    }
    if (!current->is_object()) {
        return std::nullopt;
    }
    const json::value* settings = current->get_object().if_contains("settings");
    if (settings == nullptr || !settings->is_object()) {
        return std::nullopt;
    }
    return settings->get_object();
}

std::set<std::string> parse_server_components(const json::value& payload) {
    std::set<std::string> components;
    if (!payload.is_object()) {
        return components;
    }
    const json::value& result = member_or(payload.get_object(), "result", EMPTY_OBJECT);
    if (!result.is_object()) {
        return components;
    }
    const json::value& values = member_or(result.get_object(), "components", EMPTY_ARRAY);
    if (!values.is_array()) {
        return components;
    }
    return text_entries(values.get_array());
}

GcodeHelpReply parse_gcode_help(const json::value& payload) {
    GcodeHelpReply reply;
    if (!payload.is_object()) {
        return reply;
    }
    const json::value& result = member_or(payload.get_object(), "result", EMPTY_OBJECT);
    if (!result.is_object()) {
        return reply;
    }
    for (const auto& member : result.get_object()) {
        std::string_view name = member.key();
        // A name that is not valid UTF-8 has no upper-case form; it names no
        // command Klipper could run either.
        if (!text::valid_utf8(name)) {
            continue;
        }
        std::string upper = unicode::to_upper(name);
        reply.commands.insert(upper);
        auto help = json::text(member.value());
        if (!help || !text::valid_utf8(*help)) {
            continue;
        }
        std::string_view trimmed = text::strip(*help);
        if (trimmed.empty()) {
            continue;
        }
        reply.help[upper] = std::string(text::take_code_points(trimmed, GCODE_HELP_MAX_CHARACTERS));
    }
    return reply;
}

FeatureFlags feature_flags(const ObjectSet& objects, const std::set<std::string>& components,
                           const std::set<std::string>& commands) {
    bool lighting = std::any_of(objects.begin(), objects.end(), [](const std::string& name) {
        return starts_with_any(name, {"led ", "neopixel ", "dotstar ", "output_pin ", "pca9533 ", "pca9632 "});
    });
    return FeatureFlags{
        {"excludeObject", objects.contains("exclude_object") && commands.contains("EXCLUDE_OBJECT")},
        {"printHistory", components.contains("history")},
        {"jobQueue", components.contains("job_queue")},
        {"toolchanger", objects.contains("multitool")},
        {"spoolman", components.contains("spoolman")},
        {"lighting", lighting},
    };
}

// --- Console history ------------------------------------------------------------

int gcode_history_count(long long limit) noexcept {
    return static_cast<int>(std::max<long long>(std::min<long long>(limit, 200), 1));
}

json::array filter_gcode_history(const json::value& payload) {
    const auto& root = require_object(payload, "Moonraker returned an invalid G-code store");
    const json::value& result = member_or(root, "result", NONE);
    const json::value& values =
        result.is_object() ? member_or(result.get_object(), "gcode_store", EMPTY_ARRAY) : result;
    json::array entries;
    if (!values.is_array()) {
        return entries;
    }
    for (const auto& entry : values.get_array()) {
        const json::value* message = json::find(entry, "message");
        auto message_text = message != nullptr ? json::text(*message) : std::nullopt;
        if (message_text && !text::is_blank(*message_text)) {
            entries.push_back(entry);
        }
    }
    return entries;
}

// --- G-code files and job queue ---------------------------------------------------

GcodeFileList shape_gcode_files(const json::value& payload) {
    const auto& root = require_object(payload, "Moonraker returned an invalid file list");
    const json::value& result = member_or(root, "result", EMPTY_ARRAY);
    if (!result.is_array()) {
        throw ValueError("Moonraker returned an invalid file list");
    }
    struct Entry {
        std::string path;
        std::uint64_t size;
        std::uint64_t modified;
    };
    std::vector<Entry> entries;
    static const json::value ZERO = 0;
    for (const auto& element : result.get_array()) {
        if (!element.is_object()) {
            continue;
        }
        const auto& object = element.get_object();
        const json::value* path_value = object.if_contains("path");
        auto path = path_value != nullptr ? normalized_gcode_path(*path_value) : std::nullopt;
        if (!path) {
            continue;
        }
        auto size = size_value(member_or(object, "size", ZERO));
        auto modified = modified_value(member_or(object, "modified", ZERO));
        if (!size || !modified) {
            continue;
        }
        entries.push_back(Entry{std::move(*path), *size, *modified});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.modified != b.modified) {
            return a.modified > b.modified;
        }
        return a.path > b.path;
    });
    GcodeFileList list;
    list.truncated = entries.size() > GCODE_FILES_MAX_ITEMS;
    if (list.truncated) {
        entries.resize(GCODE_FILES_MAX_ITEMS);
    }
    std::vector<std::size_t> sizes;
    sizes.reserve(entries.size());
    std::size_t content = 0;
    for (auto& entry : entries) {
        json::object file;
        file["path"] = entry.path;
        file["size"] = unsigned_json(entry.size);
        file["modified"] = unsigned_json(entry.modified);
        sizes.push_back(json::wire_bytes(file));
        content += sizes.back();
        list.files.push_back(std::move(file));
    }
    // Measure the answer the cloud receives ({"requestId", "files",
    // "truncated"}), dropping the oldest entries until it fits.
    auto probe_overhead = [](bool truncated) {
        json::object probe;
        probe["requestId"] = std::string(80, 'x');
        probe["files"] = json::array();
        probe["truncated"] = truncated;
        return json::wire_bytes(probe);
    };
    auto measure = [&] {
        std::size_t count = list.files.size();
        return probe_overhead(list.truncated) + content + (count > 0 ? count - 1 : 0);
    };
    while (!list.files.empty() && measure() > GCODE_FILES_MAX_WIRE_BYTES) {
        content -= sizes.back();
        sizes.pop_back();
        list.files.pop_back();
        list.truncated = true;
    }
    return list;
}

std::optional<json::object> normalize_job_queue_job(const json::value& value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    const auto& object = value.get_object();
    auto job_id = normalized_identifier(member_or(object, "job_id", NONE), JOB_ID_MAX_BYTES);
    auto filename = normalized_gcode_path(member_or(object, "filename", NONE));
    auto time_added = nonnegative_finite_number(member_or(object, "time_added", NONE));
    if (!job_id || !filename || !time_added) {
        return std::nullopt;
    }
    json::object job;
    job["jobId"] = *job_id;
    job["filename"] = *filename;
    job["timeAdded"] = *time_added;
    return job;
}

json::object shape_job_queue(const json::value& payload) {
    if (!payload.is_object()) {
        throw ValueError("Moonraker returned an invalid job queue");
    }
    const json::value& result = member_or(payload.get_object(), "result", EMPTY_OBJECT);
    if (!result.is_object()) {
        throw ValueError("Moonraker returned an invalid job queue");
    }
    const json::value& queued = member_or(result.get_object(), "queued_jobs", EMPTY_ARRAY);
    if (!queued.is_array()) {
        throw ValueError("Moonraker returned an invalid job queue");
    }
    const auto& raw = queued.get_array();
    json::array jobs;
    std::vector<std::size_t> sizes;
    std::size_t content = 0;
    for (std::size_t i = 0; i < raw.size() && i < JOB_QUEUE_MAX_ITEMS; ++i) {
        if (auto job = normalize_job_queue_job(raw[i])) {
            sizes.push_back(json::wire_bytes(*job));
            content += sizes.back();
            jobs.push_back(std::move(*job));
        }
    }
    bool truncated = raw.size() > JOB_QUEUE_MAX_ITEMS;
    std::string queue_state = "unknown";
    if (const json::value* state = result.get_object().if_contains("queue_state")) {
        auto state_text = json::text(*state);
        if (state_text && JOB_QUEUE_STATES.contains(*state_text)) {
            queue_state = std::string(*state_text);
        }
    }
    auto overhead = [&](bool flag) {
        json::object probe;
        probe["queueState"] = queue_state;
        probe["jobs"] = json::array();
        probe["truncated"] = flag;
        return json::wire_bytes(probe);
    };
    auto measure = [&] { return overhead(truncated) + content + (jobs.empty() ? 0 : jobs.size() - 1); };
    while (!jobs.empty() && measure() > PRINT_DATA_MAX_WIRE_BYTES) {
        content -= sizes.back();
        sizes.pop_back();
        jobs.pop_back();
        truncated = true;
    }
    json::object snapshot;
    snapshot["queueState"] = queue_state;
    snapshot["jobs"] = std::move(jobs);
    snapshot["truncated"] = truncated;
    return snapshot;
}

// --- Subscriptions ------------------------------------------------------------------

bool is_extruder_object(std::string_view name) noexcept {
    if (!name.starts_with("extruder")) {
        return false;
    }
    std::string_view digits = name.substr(8);
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

ObjectSet subscription_objects(const ObjectSet& available) {
    static const std::set<std::string, std::less<>> FIXED{
        "display_status",    "exclude_object",    "fan",           "gcode_move",     "heater_bed",
        "motion_report",     "multitool",         "multitool_clamp", "multitool_filament",
        "multitool_offsets", "multitool_stats",   "print_stats",   "save_variables", "toolhead",
        "virtual_sdcard",    "webhooks"};
    ObjectSet names;
    for (const auto& name : available) {
        if (FIXED.contains(name) ||
            starts_with_any(name, {"extruder", "heater_generic ", "temperature_sensor ", "temperature_fan ",
                                   "temperature_probe ", "temperature_host ", "fan_generic ", "controller_fan ",
                                   "heater_fan ", "output_pin ", "led ", "neopixel ", "dotstar ", "pca9533 ",
                                   "pca9632 ", "tmc"})) {
            names.insert(name);
        }
    }
    return names;
}

}  // namespace quorvel::moonraker
