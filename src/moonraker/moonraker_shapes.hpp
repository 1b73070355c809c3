#pragma once
// Pure functions that turn Moonraker's answers into the values the client
// returns. They do no I/O; the client feeds them the parsed answers.
#include "moonraker/moonraker_events.hpp"
#include "platform/json.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::moonraker {

inline constexpr std::size_t TEMPERATURE_HISTORY_MAX_RESPONSE_BYTES = 2097152;
inline constexpr std::size_t PRINT_DATA_MAX_RESPONSE_BYTES = 2097152;
inline constexpr std::size_t MACRO_CATALOG_SOURCE_MAX_RESPONSE_BYTES = 4194304;
inline constexpr std::size_t PRINT_DATA_MAX_WIRE_BYTES = 1048576;
inline constexpr std::size_t JOB_QUEUE_MAX_ITEMS = 500;
inline constexpr int KLIPPY_READY_CONFIRMATIONS = 2;
inline const std::set<std::string, std::less<>> JOB_QUEUE_STATES{"ready", "loading", "starting", "paused"};

inline constexpr std::size_t GCODE_FILES_MAX_ITEMS = 1000;
// About 40,000 files as Moonraker lists them; only 1000 of them are ever sent.
inline constexpr std::size_t GCODE_FILES_MAX_RESPONSE_BYTES = 4194304;
inline constexpr std::size_t GCODE_FILES_MAX_WIRE_BYTES = 1048576;
inline constexpr std::size_t GCODE_HELP_MAX_CHARACTERS = 256;
inline constexpr std::size_t SPOOLMAN_MAX_ENTRIES = 256;

// Base URL without any trailing "/": prefix of every request URL.
std::string strip_trailing_slashes(std::string_view url);
// ws(s) URL of Moonraker's WebSocket: "https" -> "wss", else "ws"; path
// without trailing "/" plus "/websocket"; query and fragment dropped.
std::string websocket_url(std::string_view base_url);

// --- Printer discovery and feature support ---------------------------------

struct PrinterInfo {
    std::string state;          // one of the five Klippy states
    std::string state_message;  // "" when Moonraker gives no text
    bool operator==(const PrinterInfo&) const = default;
};

// Names in /printer/objects/list. Throws TypeError for a payload or result
// that is not an object, or an object list that is not a list.
ObjectSet parse_objects(const json::value& payload);
// Klippy state from /printer/info; unknown states become "disconnected".
// Throws TypeError for a payload or result that is not an object.
PrinterInfo parse_printer_info(const json::value& payload);
// The text of Moonraker's error answer {"error": {"message": ...}} ("" when
// the message is not text); nullopt when the payload is not in that form.
std::optional<std::string> klippy_unavailable_message(const json::value& payload);
// result.status.configfile.settings when every step is an object.
std::optional<json::object> parse_configuration_settings(const json::value& payload);
// Text entries of result.components in /server/info; empty for other shapes.
std::set<std::string> parse_server_components(const json::value& payload);

struct GcodeHelpReply {
    std::set<std::string> commands;  // every command name, upper-cased
    GcodeHelp help;                  // non-blank help texts, trimmed, first 256 characters
};
GcodeHelpReply parse_gcode_help(const json::value& payload);

// The six flags computed from the object list, server components and commands.
FeatureFlags feature_flags(const ObjectSet& objects, const std::set<std::string>& components,
                           const std::set<std::string>& commands);

// --- Console history ---------------------------------------------------------

// Limit held between 1 and 200.
int gcode_history_count(long long limit) noexcept;
// Entries of the G-code store with a non-blank text message, untouched.
// Throws TypeError when the payload is not an object.
json::array filter_gcode_history(const json::value& payload);

// --- G-code files and job queue ------------------------------------------------

struct GcodeFileList {
    json::array files;  // {"path", "size", "modified"}, newest first
    bool truncated = false;
};
// Throws ValueError "Moonraker returned an invalid file list" (and TypeError
// for a payload that is not an object).
GcodeFileList shape_gcode_files(const json::value& payload);

// {"jobId", "filename", "timeAdded"} or nullopt for a refused job.
std::optional<json::object> normalize_job_queue_job(const json::value& value);
// {"queueState", "jobs", "truncated"}; throws ValueError
// "Moonraker returned an invalid job queue".
json::object shape_job_queue(const json::value& payload);

// --- Relay resources -------------------------------------------------------------

// {"result": {name: {"temperatures"?, "targets"?}}} for the requested objects.
json::object shape_temperature_history(const json::value& payload, const json::object& data);
// Jobs of a history page reduced to the relay's fields; throws ValueError
// "Invalid Moonraker print history".
json::array shape_print_history_jobs(const json::value& payload, std::int64_t limit);
// {"job_totals": ...} or null.
json::value shape_print_history_totals(const json::value& payload);
// {"result": {"queue_state", "queued_jobs", "truncated"}}; throws ValueError
// "Invalid Moonraker job queue".
json::object shape_job_queue_resource(const json::value& payload);

// --- Spoolman ------------------------------------------------------------------

// {"available": true, "spools": [...]} from the proxy's answer, without the
// spools the relay limits refuse; throws ValueError "Spoolman is
// unavailable" or "Spoolman returned an invalid response", TypeError for an
// answer that is not an object.
json::object shape_spools(const json::value& answer);

// --- Subscriptions -----------------------------------------------------------------

// "extruder" alone or followed by one or more digits.
bool is_extruder_object(std::string_view name) noexcept;
// Names of the default selection: the fixed objects and the 16 prefixes.
ObjectSet subscription_objects(const ObjectSet& available);
// The requested-objects map of every subscribe/query request. Without a
// relay subscription: the default selection with all fields (null). With one:
// the relay subscription merged with the safety objects, limited to what
// Moonraker lists, plus "can_extrude" on every extruder. When the merge
// exceeds the relay limits, the base and safety objects alone are requested.
json::object requested_objects(const json::object* relay_subscription, const ObjectSet& available);

}  // namespace quorvel::moonraker
