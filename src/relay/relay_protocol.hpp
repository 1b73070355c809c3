#pragma once
// Limits and checks of everything that crosses the cloud relay: bounded JSON,
// the object allow-list, subscriptions, status filtering and merging, the
// safety projection, and the validators of state data, spool records,
// resource answers and relay envelopes. All pure; validators of outside data
// answer true/false and never throw.
#include "platform/json.hpp"

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::relay {

// Relay protocol version: `v` of every relay envelope, both directions.
inline constexpr std::int64_t VERSION = 4;
// Largest relay JSON text of one message; also the default limit of
// bounded_json, the longest text value inside a bounded value (characters)
// and the cap of the relay state's byte budget.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 1048576;
// Largest relay JSON text of the status cache, a filtered status and state data.
inline constexpr std::size_t MAX_CACHE_BYTES = 4 * MAX_MESSAGE_BYTES;
// Deepest nesting level bounded_json accepts; the outermost value is level 0.
inline constexpr std::size_t MAX_DEPTH = 16;
inline constexpr std::size_t MAX_OBJECTS = 256;
inline constexpr std::size_t MAX_FIELDS = 128;

// A printer status lies two levels inside a state message (envelope, then
// `data`). Status that the filter and the cache accept is checked at that
// depth so that it always fits in a message that passes the send check.
inline constexpr std::size_t STATUS_DEPTH_IN_MESSAGE = 2;

// Whole-text patterns; the matchers below implement them by hand.
inline constexpr std::string_view FIELD_KEY = "[A-Za-z_][A-Za-z0-9_]{0,127}";
inline constexpr std::string_view OFFSET_KEY = "t(?:0|[1-9][0-9]?)_offset_[xyz]";
inline constexpr std::string_view EXTRUDER_PATTERN = "extruder(?:[1-9][0-9]*)?";

bool matches_field_key(std::string_view s) noexcept;
bool matches_offset_key(std::string_view s) noexcept;
bool matches_extruder(std::string_view s) noexcept;

// ---- Bounded JSON ----------------------------------------------------------

// Bytes of the value's relay JSON text (the platform's relay writer).
// Throws ValueError for NaN/infinity and text that is not valid UTF-8.
inline std::size_t wire_bytes(const json::value& value) { return json::wire_bytes(value); }

// Plain JSON of bounded shape (depth, counts, key and text lengths, finite
// numbers) whose relay JSON text is at most `limit` bytes. Never throws.
bool bounded_json(const json::value& value, std::size_t limit = MAX_MESSAGE_BYTES) noexcept;

// ---- Object allow-list -----------------------------------------------------

inline constexpr std::array<std::string_view, 16> FIXED_OBJECTS = {
    "motion_report",     "toolhead",       "display_status",    "multitool_filament",
    "print_stats",       "webhooks",       "save_variables",    "virtual_sdcard",
    "multitool_offsets", "multitool",      "multitool_stats",   "multitool_clamp",
    "fan",               "exclude_object", "gcode_move",        "heater_bed",
};

inline constexpr std::array<std::string_view, 20> OBJECT_PREFIXES = {
    "heater_generic ", "temperature_sensor ", "temperature_fan ", "temperature_probe ",
    "temperature_host ", "fan_generic ", "controller_fan ", "heater_fan ",
    "output_pin ", "led ", "neopixel ", "dotstar ",
    "pca9533 ", "pca9632 ", "tmc2130 ", "tmc2208 ",
    "tmc2209 ", "tmc2240 ", "tmc2660 ", "tmc5160 ",
};

bool allowed_object(std::string_view name) noexcept;
// Any JSON value: false for every value that is not text. (A template so
// that text arguments never convert to a json::value.)
template <class T>
    requires std::same_as<T, json::value>
bool allowed_object(const T& name) noexcept {
    return name.is_string() && allowed_object(json::sv(name.get_string()));
}

// ---- Subscriptions ---------------------------------------------------------

namespace detail {
json::object make_base_objects();
json::object make_safety_objects();
}  // namespace detail

// Objects and fields every merged subscription holds.
inline const json::object BASE_OBJECTS = detail::make_base_objects();
// BASE_OBJECTS plus what the safety projection reads (toolhead, exclude_object);
// the Moonraker client always requests these.
inline const json::object SAFETY_OBJECTS = detail::make_safety_objects();

// A document with exactly `profile` ("dashboard"/"monitor") and `objects`
// (allowed object name -> distinct field names). Never throws.
bool valid_subscription(const json::value& data) noexcept;

// Union of the valid entries and BASE_OBJECTS, object names and fields in
// code-point order; invalid entries are skipped. Throws ValueError
// "Subscription union exceeds relay limits" past 256 objects or 128 fields.
json::object merge_subscriptions(std::span<const json::value> subscriptions);
json::object merge_subscriptions(std::initializer_list<json::value> subscriptions);

// ---- Status filtering, merging and safe settings ---------------------------

// What one state message can carry of exclude_object's `objects`: at most
// this many entries, and no entry whose `polygon` has more points.
inline constexpr std::size_t MAX_EXCLUDE_OBJECTS = 256;
inline constexpr std::size_t MAX_POLYGON_POINTS = 128;

// The named fields of allowed objects of `status` (deep copies, in the order
// of `objects`); save_variables is cut to its saved tool offsets, and
// exclude_object to what a state message can carry (fit_exclude_objects). Throws
// ValueError "Moonraker status exceeds relay limits" when the result breaks
// the cache limits (checked at the depth the status has in a state message).
json::object filter_status(const json::object& status, const json::object& objects);
// The same with every field of every map-valued object of `status` named, in
// its own order.
json::object filter_status(const json::object& status);

// ---- Values of the printer the relay cannot carry as they came -------------

// What became of such a value: its text repaired (each lone surrogate, and
// each byte that is not UTF-8, replaced by U+FFFD), or the value left out.
enum class Refusal { repaired, left_out };

struct RefusedValue {
    std::string object;  // names as valid text, for reports
    std::string field;   // empty: the whole object
    Refusal refusal;
    bool operator==(const RefusedValue&) const = default;
};

// The values one step refused: the first few of them, and how many in all.
class RefusedValues {
public:
    static constexpr std::size_t KEPT = 16;

    void add(std::string_view object, std::string_view field, Refusal refusal);
    void add(const RefusedValues& other);
    bool empty() const noexcept { return count_ == 0; }
    std::size_t count() const noexcept { return count_; }
    const std::vector<RefusedValue>& kept() const noexcept { return kept_; }
    void clear() noexcept {
        kept_.clear();
        count_ = 0;
    }

private:
    std::vector<RefusedValue> kept_;
    std::size_t count_ = 0;
};

// What the relay state may take of a Moonraker status, by one rule: a value
// the relay limits refuse never refuses the rest. The cut is filter_status's
// over every object (allowed objects, saved tool offsets, the exclude_object
// data a state message can carry); then text refused only for its content (a
// lone surrogate anywhere in a field's value) is repaired, and a field
// refused for its size or shape (NaN, an infinity, past a count, length or
// depth limit) is left out, as is a field or object whose name the relay
// cannot write; when the whole is over MAX_CACHE_BYTES, the largest fields
// are left out until it fits. Each refusal goes to `refused`. Returns
// `status` itself when there is nothing to cut, else the cut, kept in
// `storage`. Never throws for the data.
const json::object& admit_status(const json::object& status, json::object& storage, RefusedValues& refused);

// Spool records the relay can carry: the entries valid_spool and
// bounded_json accept, at most MAX_SPOOLS of them.
inline constexpr std::size_t MAX_SPOOLS = 256;
json::array relayable_spools(const json::array& spools);

// `update` laid over a copy of `current`, field by field; nothing is removed
// but exclude_object data beyond what a state message can carry.
// Throws ValueError "Moonraker state cache exceeds relay limits" when the
// result breaks the cache limits, TypeError when an object is not a field map.
json::object merge_status(const json::object& current, const json::object& update);

// min_temp/max_temp/max_power (finite numbers) of allowed objects, names in
// code-point order. A `settings` that is not an object gives an empty map.
json::object safe_settings(const std::set<std::string>& objects, const json::value& settings);

// ---- Safety projection -----------------------------------------------------

// The compact view of the printer that safety decisions read. Never throws.
json::object safety_projection(const json::object& status, bool moonraker_online);
// The same from a map with the optional keys `status` and `moonrakerOnline`
// (Moonraker counts as reachable only when `moonrakerOnline` is exactly true).
json::object safety_projection(const json::value& data);

// ---- Validators -------------------------------------------------------------

bool valid_spool(const json::value& spool) noexcept;

// State data of printer.state.snapshot (all six keys) or printer.state.delta.
bool valid_state_data(const json::value& data, bool snapshot = false) noexcept;

inline constexpr std::array<std::string_view, 10> HISTORY_JOB_FIELDS = {
    "job_id", "filename", "status", "start_time", "end_time",
    "print_duration", "total_duration", "filament_used", "exists", "uid",
};
inline constexpr std::array<std::string_view, 3> QUEUE_JOB_FIELDS = {"job_id", "filename",
                                                                     "time_added"};
inline constexpr std::array<std::string_view, 6> TOTAL_FIELDS = {
    "total_jobs", "total_time", "total_print_time", "total_filament_used", "longest_job",
    "longest_print",
};

// The keys, besides `requestId`, that each resource answer holds.
struct ResourceFields {
    std::string_view type;
    std::span<const std::string_view> keys;
};
namespace detail {
inline constexpr std::string_view FILES_KEYS[] = {"files", "truncated"};
inline constexpr std::string_view RESULT_KEYS[] = {"result"};
inline constexpr std::string_view HISTORY_KEYS[] = {"result", "totals", "limit"};
}  // namespace detail
inline constexpr std::array<ResourceFields, 4> RESOURCE_FIELDS = {{
    {"printer.files.snapshot", detail::FILES_KEYS},
    {"printer.temperature_history.snapshot", detail::RESULT_KEYS},
    {"printer.print_history.snapshot", detail::HISTORY_KEYS},
    {"printer.job_queue.snapshot", detail::RESULT_KEYS},
}};

// The keys of RESOURCE_FIELDS for a snapshot type; nullptr for any other type.
const ResourceFields* resource_fields(std::string_view type) noexcept;

// Answer data of one of the four resource snapshot types; false for any
// other kind. Never throws.
bool valid_resource(std::string_view kind, const json::value& data) noexcept;

// A complete relay message of protocol version 4, with the checks of its
// type's data. Never throws.
bool validate_relay_envelope(const json::value& message) noexcept;

// ---- Internals shared with the relay state ---------------------------------
namespace detail {
// The shape walk of bounded_json from `depth`, which also requires text to be
// valid UTF-8 (as the relay writer does) and adds to `bound` an upper bound
// of the value's relay JSON size. False at the first rule that fails.
bool shape_bound(const json::value& value, std::size_t depth, std::size_t& bound) noexcept;
// The same for a printer status, at the depth it has in a state message.
bool status_bound(const json::object& status, std::size_t& bound) noexcept;
// An object key bounded_json accepts: at most 256 characters of valid UTF-8.
bool key_ok(std::string_view key) noexcept;
// Upper bound of the relay JSON size of a key or text of that many bytes.
std::size_t key_bound(std::string_view key) noexcept;
// Exact relay JSON size of an object, and of text used as a key, without
// wrapping them in a json::value (which would copy them). Same errors as
// wire_bytes.
std::size_t object_wire_bytes(const json::object& o);
std::size_t key_wire_bytes(std::string_view key);
// Relay JSON size of `data` when valid_state_data(data, snapshot) holds.
bool state_data_bytes(const json::value& data, bool snapshot, std::size_t& bytes) noexcept;
// The same without its size limit: the rules of state data hold but for the
// size, which goes to `bytes`.
bool state_data_shape(const json::value& data, bool snapshot, std::size_t& bytes) noexcept;
// Leaves out fields of a status (object name -> field map), the largest
// first by the relay JSON of their `"name":value` (the later one first
// among equals), until the relay JSON size of the status, `bytes` before, is
// at most `limit` or no field is left. An object left without fields stays
// as an empty map, or goes too when `drop_emptied`. Adds each field left out
// to `refused`; returns the size after.
std::size_t leave_out_largest(json::object& status, std::size_t bytes, std::size_t limit, bool drop_emptied,
                              RefusedValues& refused);
// Orders values to leave out, listed in their message's order, as every
// such cut takes them: the largest `size` first, among equals the later one
// first.
template <class Candidate>
void order_largest_first(std::vector<Candidate>& candidates) {
    std::reverse(candidates.begin(), candidates.end());
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.size > b.size; });
}
// JSON truth value: non-empty text/array/object, non-zero number, true.
bool truthy(const json::value& v) noexcept;
// Whether the fields of exclude_object fit a state message: an `objects`
// array of at most MAX_EXCLUDE_OBJECTS entries, none with a `polygon` array
// of more than MAX_POLYGON_POINTS points (anything else passes).
bool exclude_objects_fit(const json::object& fields) noexcept;
// What filter_status keeps of the state of save_variables: {"variables":
// its saved tool offsets} when `variables` is a map, else {}.
json::object saved_offsets(const json::value& state);
// Cuts them to fit: the first MAX_EXCLUDE_OBJECTS entries are kept, and a
// polygon over MAX_POLYGON_POINTS points is dropped from its entry, which
// keeps its name and other members in their order.
void fit_exclude_objects(json::object& fields);
}  // namespace detail

}  // namespace quorvel::relay
