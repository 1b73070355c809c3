/*
 * Tracks an agent update through two files: a status record that tells how far it has come, and a
 * request file that orders a new one. queue_update checks the order and writes the request file;
 * readers then merge both files into one UpdateStatus, where a newer request outranks the record
 * and a record left active too long is shown as failed. File content is checked member by member,
 * and a record that breaks a rule is replaced by an idle status. Ages are judged against the
 * caller's clock.
 */
#include "update/agent_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "platform/errors.hpp"
#include "platform/text.hpp"
#include "update/update_files.hpp"

namespace quorvel::update {

namespace {

// A plain range test, since std::isdigit is undefined for negative char values, which bytes of
// UTF-8 text can be.
bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool is_id_char(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '_' || c == '-';
}

// Both bounds are inclusive. They count bytes, which equal characters here because non-ASCII bytes
// fail the test.
bool id_chars(std::string_view text, std::size_t min, std::size_t max) noexcept {
    if (text.size() < min || text.size() > max) return false;
    return std::all_of(text.begin(), text.end(), is_id_char);
}

// One number of a version: "0" or digits without a leading zero.
bool version_number(std::string_view part) noexcept {
    // The empty check matters because all_of is true for an empty range; without it "1..2" would
    // pass as a version.
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_ascii_digit)) return false;
    return part.size() == 1 || part[0] != '0';
}

bool contains(const auto& set, std::string_view item) noexcept {
    return std::find(set.begin(), set.end(), item) != set.end();
}

// Digit texts without leading zeros order by length, then by their digits.
std::strong_ordering compare_digits(const std::string& a, const std::string& b) {
    // "10" beats "9" by length, where a plain text comparison would put it first. No conversion
    // takes place, so long numbers can't overflow. Leading zeros would break this, hence the rule
    // in version_number.
    if (a.size() != b.size()) return a.size() <=> b.size();
    const int c = a.compare(b);
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// A status file's record, or nullopt when the file breaks a rule.
std::optional<UpdateStatus> status_from_file(std::string_view content, std::string_view current_version) {
    if (content.size() > MAX_STATUS_FILE_BYTES) return std::nullopt;
    const auto parsed = [&]() -> std::optional<json::value> {
        try {
            return parse_update_json(content);
        } catch (const Error&) {
            return std::nullopt;
        }
    }();
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json::value& record = *parsed;
    // A missing member gives an empty text, which passes for requestId and targetVersion. A null
    // gives "None", which fails both of their checks and so refuses the record.
    auto text_of = [&](std::string_view key) {
        const json::value* v = json::find(record, key);
        return v ? value_text(*v) : std::string();
    };
    // An empty result means the member is there but is no usable integer; a missing member gives
    // the caller's default instead.
    auto integer_of = [&](std::string_view key, std::int64_t missing) -> std::optional<std::int64_t> {
        const json::value* v = json::find(record, key);
        return v ? value_integer(*v) : std::optional<std::int64_t>(missing);
    };
    UpdateStatus status;
    status.state = text_of("state");
    status.phase = text_of("phase");
    status.request_id = text_of("requestId");
    status.target_version = text_of("targetVersion");
    // The default of -1 makes progress mandatory, since the range check below refuses it. The
    // timestamps default to 0 and may be missing.
    const auto progress = integer_of("progress", -1);
    if (!progress) return std::nullopt;
    status.progress = *progress;
    if (!contains(VALID_UPDATE_STATES, status.state) || !contains(VALID_UPDATE_PHASES, status.phase)) {
        return std::nullopt;
    }
    if (!status.request_id.empty() && !is_request_id(status.request_id)) return std::nullopt;
    if (!status.target_version.empty() && !is_version(status.target_version)) return std::nullopt;
    if (status.progress < 0 || status.progress > 100) return std::nullopt;
    // Comes from the caller, not from the record's currentVersion, which may date from before the
    // update.
    status.current_version = std::string(current_version);
    // An overlong message is cut, while the other members refuse the record when they break a
    // rule.
    status.message = detail::first_characters(text_of("message"), MAX_STATUS_MESSAGE_CHARS);
    const auto started = integer_of("startedAt", 0);
    const auto updated = integer_of("updatedAt", 0);
    if (!started || !updated) return std::nullopt;
    // Negative times become 0 and don't spoil the record.
    status.started_at = std::max<std::int64_t>(0, *started);
    status.updated_at = std::max<std::int64_t>(0, *updated);
    return status;
}

// True when a timestamp lies further than the stale bound from now, in either
// direction (a clock set back far must not hold updates back either).
bool is_stale(std::int64_t written_at, std::int64_t now) noexcept {
    // Takes the distance in whichever direction is positive. An age equal to the bound is not
    // stale yet.
    const std::int64_t age = now >= written_at ? now - written_at : written_at - now;
    return age > STALE_UPDATE_SECONDS;
}

// Follows links; nullopt when nothing is there (including a dangling link, a
// component that is not a directory or a loop). Other failures throw OSError.
std::optional<struct stat> stat_if_exists(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) return status;
    // Saved at once, because building the path text for the exception may overwrite errno.
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR || error == ELOOP) return std::nullopt;
    throw_os_error(path.string(), error);
}

}  // namespace

bool is_version(std::string_view text) noexcept {
    const std::size_t first = text.find('.');
    if (first == std::string_view::npos) return false;
    const std::size_t second = text.find('.', first + 1);
    if (second == std::string_view::npos) return false;
    return version_number(text.substr(0, first)) && version_number(text.substr(first + 1, second - first - 1)) &&
           version_number(text.substr(second + 1));
}

bool is_request_id(std::string_view text) noexcept { return id_chars(text, 8, 80); }
bool is_download_token(std::string_view text) noexcept { return id_chars(text, 40, 128); }

// A later part decides only when the earlier ones are equal: 1.10.0 is newer than 1.9.9 because
// "10" beats "9" in the minor part.
std::strong_ordering VersionTuple::operator<=>(const VersionTuple& other) const {
    if (auto c = compare_digits(major, other.major); c != 0) return c;
    if (auto c = compare_digits(minor, other.minor); c != 0) return c;
    return compare_digits(patch, other.patch);
}

VersionTuple version_tuple(std::string_view value) {
    // Validating first guarantees that both dots exist, so the searches below need no check of
    // their own.
    if (!is_version(value)) throw ValueError("Agent version must use X.Y.Z");
    const std::size_t first = value.find('.');
    const std::size_t second = value.find('.', first + 1);
    return VersionTuple{std::string(value.substr(0, first)), std::string(value.substr(first + 1, second - first - 1)),
                        std::string(value.substr(second + 1))};
}

// The names match those status_from_file reads, so a record written from this object can be loaded
// again.
json::object UpdateStatus::to_json() const {
    json::object out;
    out["requestId"] = request_id;
    out["state"] = state;
    out["phase"] = phase;
    out["progress"] = progress;
    out["currentVersion"] = current_version;
    out["targetVersion"] = target_version;
    out["message"] = message;
    out["startedAt"] = started_at;
    out["updatedAt"] = updated_at;
    return out;
}

// Also stands in for a record that can't be used, see read_update_status. Its start time is 0, as
// no update has begun.
UpdateStatus idle_update_status(std::string_view current_version, const platform::Clock& clock) {
    return UpdateStatus{"", "idle", "idle", 0, std::string(current_version), "", "", 0, clock.unix_seconds()};
}

// Both times are the moment of queuing; read_effective_update_status compares the start time with
// the record's last update.
UpdateStatus queued_update_status(std::string_view current_version, std::string_view request_id,
                                  std::string_view target_version, std::int64_t queued_at) {
    return UpdateStatus{std::string(request_id),     "queued",        "preparing", 5,        std::string(current_version),
                        std::string(target_version), "Update queued", queued_at,   queued_at};
}

// Throws on malformed text, which status_from_file catches and turns into an unusable record.
json::value parse_update_json(std::string_view text) {
    return json::parse(text, json::DEFAULT_MAX_DEPTH, json::BigIntegers::as_text);
}

// Gives non-string values the spelling of Python's str() for booleans, null and special floats.
// Thus a requestId of 12345678 written as a number is accepted like the string "12345678".
std::string value_text(const json::value& value) {
    switch (value.kind()) {
    case json::kind::string:
        return std::string(json::sv(value.get_string()));
    case json::kind::int64:
        return std::to_string(value.get_int64());
    case json::kind::uint64:
        return std::to_string(value.get_uint64());
    case json::kind::bool_:
        return value.get_bool() ? "True" : "False";
    case json::kind::null:
        return "None";
    case json::kind::double_: {
        const double d = value.get_double();
        // JSON has no spelling for NaN and the infinities, so they are handled before the JSON
        // writer is called.
        if (std::isnan(d)) return "nan";
        if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
        return json::write_relay(value);
    }
    default:
        return json::write_file(value);
    }
}

// Returns nullopt for a value that doesn't fit into int64 and for null, arrays and objects. The
// caller can so tell an unusable value from a real 0.
std::optional<std::int64_t> value_integer(const json::value& value) {
    switch (value.kind()) {
    case json::kind::int64:
        return value.get_int64();
    case json::kind::uint64:
        // Without this test the cast below would turn large values negative.
        if (value.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(value.get_uint64());
    case json::kind::bool_:
        return value.get_bool() ? 1 : 0;
    case json::kind::double_: {
        // Drops the fraction towards zero: 2.9 gives 2 and -0.5 gives 0.
        const double d = std::trunc(value.get_double());
        // Both ends exactly representable: -2^63 and 2^63.
        if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
        // The range test above must come first, since converting a double that doesn't fit is
        // undefined behaviour.
        return static_cast<std::int64_t>(d);
    }
    case json::kind::string: {
        std::string_view s = text::strip(json::sv(value.get_string()));
        bool negative = false;
        // Takes a single sign. In "+-5" the minus is left over and fails the digit test below.
        if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
            negative = s[0] == '-';
            s.remove_prefix(1);
        }
        if (s.empty() || !std::all_of(s.begin(), s.end(), is_ascii_digit)) return std::nullopt;
        std::uint64_t magnitude = 0;
        for (char c : s) {
            // Tested before multiplying, so that magnitude * 10 + 9 still fits into 64 bits. The
            // few larger values that would also fit are lost without harm, as they lie far beyond
            // int64.
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
            magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
        }
        const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (negative) {
            if (magnitude > limit + 1) return std::nullopt;
            // The lowest int64 has a magnitude one above the highest, 9223372036854775808. It
            // can't be made by negating a positive int64, so it is returned directly.
            return magnitude == limit + 1 ? std::numeric_limits<std::int64_t>::min()
                                          : -static_cast<std::int64_t>(magnitude);
        }
        if (magnitude > limit) return std::nullopt;
        return static_cast<std::int64_t>(magnitude);
    }
    default:
        return std::nullopt;
    }
}

// A missing, unreadable or malformed record gives an idle status, so the caller gets a status to
// show in these cases too.
UpdateStatus read_update_status(const std::filesystem::path& path, std::string_view current_version,
                                const platform::Clock& clock) {
    const std::optional<std::string> content = detail::read_small_file(path, MAX_STATUS_FILE_BYTES, true);
    if (content) {
        if (auto status = status_from_file(*content, current_version)) return *status;
    }
    return idle_update_status(current_version, clock);
}

std::optional<UpdateStatus> read_pending_update_status(const std::filesystem::path& path,
                                                       std::string_view current_version) {
    // Filled in by read_small_file. The request file holds no time of its own, so this one becomes
    // the time of queuing.
    std::int64_t modified = 0;
    const std::optional<std::string> content =
        detail::read_small_file(path, MAX_REQUEST_FILE_BYTES, false, &modified);
    if (!content) return std::nullopt;
    const std::optional<detail::RequestFields> request = detail::request_from_file(*content);
    if (!request) return std::nullopt;
    return queued_update_status(current_version, request->request_id, request->target_version,
                                std::max<std::int64_t>(0, modified));
}

// Merges both files for display without writing to either. The request file is looked at first,
// then the age of the record.
UpdateStatus read_effective_update_status(const std::filesystem::path& data_dir,
                                          const std::filesystem::path& status_path,
                                          std::string_view current_version, const platform::Clock& clock) {
    UpdateStatus status = read_update_status(status_path, current_version, clock);
    std::optional<UpdateStatus> pending =
        read_pending_update_status(data_dir / UPDATE_REQUEST_FILENAME, current_version);
    // A request queued after the record was written is a new order, also
    // when it reuses the recorded request id.
    if (pending && (pending->request_id != status.request_id || pending->started_at > status.updated_at)) {
        return std::move(*pending);
    }
    // A record that says the update goes on, written longer ago than any
    // step takes, is left by a process that is gone; a new request is taken.
    if (contains(ACTIVE_UPDATE_STATES, status.state) && is_stale(status.updated_at, clock.unix_seconds())) {
        // Changes just the copy that is returned. The request id, target version and times stay,
        // so it remains clear which update stopped.
        status.state = "failed";
        status.phase = "complete";
        status.progress = 100;
        status.message = std::string(STOPPED_UPDATE_MESSAGE);
    }
    return status;
}

// Validates its arguments before touching any file, then refuses if an update is under way, then
// writes the request. The status record is not written here; until it catches up, readers see the
// queued state through the request file.
UpdateStatus queue_update(const std::filesystem::path& data_dir, const std::filesystem::path& status_path,
                          std::string_view current_version, std::string_view request_id,
                          std::string_view target_version, std::string_view download_token,
                          const platform::Clock& clock) {
    if (!is_request_id(request_id)) throw ValueError("A valid requestId is required");
    const VersionTuple target = version_tuple(target_version);
    const VersionTuple current = version_tuple(current_version);
    // The same version is refused as well, so a reinstall can't be ordered this way.
    if (target <= current) throw ValueError("Target version must be newer than the installed version");
    if (!is_download_token(download_token)) throw ValueError("A valid downloadToken is required");
    const std::filesystem::path request_path = data_dir / UPDATE_REQUEST_FILENAME;

    // One reading serves both stale checks and the returned status, so they agree on the time.
    const std::int64_t now = clock.unix_seconds();
    const UpdateStatus status = read_update_status(status_path, current_version, clock);
    // Uses the plain record rather than the effective status, because a waiting request is judged
    // separately below.
    const bool active = contains(ACTIVE_UPDATE_STATES, status.state) && !is_stale(status.updated_at, now);
    const std::optional<struct stat> waiting = stat_if_exists(request_path);
    // Goes by the file's modification time without reading it, so even a malformed request holds
    // back new ones until it is stale.
    const bool request_waiting = waiting && !is_stale(static_cast<std::int64_t>(waiting->st_mtim.tv_sec), now);
    if (active || request_waiting) throw FileExistsError("An Agent update is already in progress");

    UpdateStatus queued = queued_update_status(current_version, request_id, target_version, now);
    json::object request;
    request["requestId"] = request_id;
    request["targetVersion"] = target_version;
    request["downloadToken"] = download_token;
    // The file carries the download token, hence mode 0600, which gives access to the owner alone.
    // A stale request at this path is replaced.
    detail::write_file_replacing(request_path, json::write_sorted_ascii(request), 0600, false,
                                 detail::Leftover::remove);
    return queued;
}

}  // namespace quorvel::update
