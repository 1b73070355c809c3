/*
 * Decides which printer data may cross the relay, and checks, cuts or merges it to fit the relay's
 * limits. Names first meet the allow-list patterns; a recursive shape walk then tests depth,
 * counts, numbers and text while it sums an upper bound of the written size, so that exact
 * measuring can often be skipped. filter_status and merge_status throw when a status does not fit,
 * while admit_status repairs or leaves out single values and records them. The validity checks are
 * noexcept and answer false, and validate_relay_envelope chooses among them by message type.
 */
#include "relay/relay_protocol.hpp"

#include "platform/errors.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

namespace quorvel::relay {

namespace {

// Counted for each object or array by itself, not over the whole value.
constexpr std::size_t MAX_CONTAINER_ENTRIES = 4096;
constexpr std::size_t MAX_KEY_CHARS = 256;
constexpr std::size_t MAX_NAME_CHARS = 128;

bool is_ascii_letter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Length in characters (code points), without counting when the byte length
// already decides.
bool chars_at_most(std::string_view s, std::size_t n) noexcept {
    // A character takes at least one byte, so a text of n bytes or fewer cannot hold more than n
    // characters. Only longer ones have to be counted.
    return s.size() <= n || text::code_points(s) <= n;
}
// An empty text fails even when lo is 0, which is why text_between handles that case apart. A lo
// of 1 needs no count, since a text that is not empty has at least one character.
bool chars_between(std::string_view s, std::size_t lo, std::size_t hi) noexcept {
    return !s.empty() && (lo <= 1 || text::code_points(s) >= lo) && chars_at_most(s, hi);
}

// NaN and the infinities have no JSON form, so a double must be finite as well.
bool is_finite_number(const json::value& v) noexcept {
    if (v.is_int64() || v.is_uint64()) return true;
    return v.is_double() && std::isfinite(v.get_double());
}

// An integer of at least `minimum`: either integer kind, never a boolean. The
// uint64 kind holds integers beyond the int64 range, but also any unsigned
// integer that the agent itself put in a value.
bool is_int_at_least(const json::value& v, std::int64_t minimum) noexcept {
    if (v.is_int64()) return v.get_int64() >= minimum;
    // The test of the minimum comes before the cast, which would turn -1 into
    // 18446744073709551615.
    return v.is_uint64() && (minimum <= 0 || v.get_uint64() >= static_cast<std::uint64_t>(minimum));
}

// The same, and at most `maximum` (not negative).
bool is_int_between(const json::value& v, std::int64_t minimum, std::int64_t maximum) noexcept {
    if (!is_int_at_least(v, minimum)) return false;
    // The upper bound is compared in the value's own kind. Casting a large uint64 to signed could
    // make it negative and let it pass.
    return v.is_int64() ? v.get_int64() <= maximum : v.get_uint64() <= static_cast<std::uint64_t>(maximum);
}

// The view points into the string held by `v`, so it must not be used after `v` changes or is
// destroyed.
std::optional<std::string_view> as_text(const json::value& v) noexcept {
    if (!v.is_string()) return std::nullopt;
    return json::sv(v.get_string());
}

bool text_between(const json::value& v, std::size_t lo, std::size_t hi) noexcept {
    auto s = as_text(v);
    if (!s) return false;
    if (lo == 0) return chars_at_most(*s, hi);
    return chars_between(*s, lo, hi);
}

bool contains(std::span<const std::string_view> set, std::string_view key) noexcept {
    return std::find(set.begin(), set.end(), key) != set.end();
}

// Missing keys do not matter here, and an empty object passes; a caller that needs a key looks it
// up itself.
bool keys_within(const json::object& o, std::span<const std::string_view> allowed) noexcept {
    for (const auto& member : o)
        if (!contains(allowed, member.key())) return false;
    return true;
}

// Exactly the given keys, no others, none missing.
bool keys_exactly(const json::object& o, std::span<const std::string_view> keys) noexcept {
    // Keys are unique within an object, so equal counts with every wanted key found rule out any
    // other key.
    if (o.size() != keys.size()) return false;
    for (auto key : keys)
        if (!o.contains(key)) return false;
    return true;
}

}  // namespace

// ---- Patterns ----------------------------------------------------------------

bool matches_field_key(std::string_view s) noexcept {
    // The pattern is [A-Za-z_][A-Za-z0-9_]*. It admits ASCII only, so the limit of 128 bytes is
    // also one of 128 characters.
    if (s.empty() || s.size() > 128) return false;
    if (!is_ascii_letter(s[0]) && s[0] != '_') return false;
    for (char c : s.substr(1))
        if (!is_ascii_letter(c) && !is_digit(c) && c != '_') return false;
    return true;
}

bool matches_offset_key(std::string_view s) noexcept {
    // t(?:0|[1-9][0-9]?)_offset_[xyz]
    constexpr std::string_view middle = "_offset_";
    // The size test guards the read of s[1] below.
    if (s.size() < 2 || s[0] != 't') return false;
    std::size_t i = 1;
    if (s[i] == '0') {
        ++i;
    } else if (s[i] >= '1' && s[i] <= '9') {
        ++i;
        // A second digit is taken only after 1 to 9: t0_offset_x and t12_offset_z match,
        // t01_offset_x does not, because its 1 stands where the middle part must begin.
        if (i < s.size() && is_digit(s[i])) ++i;
    } else {
        return false;
    }
    // i is at most s.size() here, so substr cannot throw; a rest that is too short simply compares
    // unequal.
    if (s.substr(i, middle.size()) != middle) return false;
    i += middle.size();
    // Exactly one character must follow the middle part. The size test stands first so that s[i]
    // is in range.
    return i + 1 == s.size() && (s[i] == 'x' || s[i] == 'y' || s[i] == 'z');
}

// Accepts the bare word or the word with a number that has no leading zero: extruder and
// extruder10 match, extruder0 and extruder01 do not. The length is not limited here;
// allowed_object does that before it calls.
bool matches_extruder(std::string_view s) noexcept {
    constexpr std::string_view word = "extruder";
    if (!s.starts_with(word)) return false;
    auto rest = s.substr(word.size());
    if (rest.empty()) return true;
    if (rest[0] < '1' || rest[0] > '9') return false;
    return std::all_of(rest.begin(), rest.end(), is_digit);
}

// ---- Bounded JSON ----------------------------------------------------------------
//
// The size test needs the relay text's length only when it could exceed the
// limit: the shape walk also sums an upper bound of that length (every text
// byte escaped, every number at its longest), and the exact serialisation
// runs only when the bound is over the limit. The walk checks that text is
// valid UTF-8, so nothing the relay writer would refuse slips past the bound.

namespace {

// Each of these bounds must stay at or above the longest text the relay writer gives for its kind.
// A smaller one would let fits() accept a value that is too long, because it then skips the exact
// measurement.
constexpr std::size_t NULL_BOUND = 4;     // null
constexpr std::size_t BOOL_BOUND = 5;     // false
constexpr std::size_t INTEGER_BOUND = 20; // -9223372036854775808, 18446744073709551615
constexpr std::size_t DOUBLE_BOUND = 25;  // -1.2345678901234567e-308

bool text_ok(std::string_view s, std::size_t max_chars) noexcept {
    return chars_at_most(s, max_chars) && text::valid_utf8(s);
}

// Whether a value with that size bound fits in `limit`: the exact size is
// measured only when the bound does not settle it.
template <class Measure>
bool fits(std::size_t bound, std::size_t limit, Measure&& measure) noexcept {
    // A text of 100 plain letters has the bound 602 but takes 102 bytes when written. Against a
    // limit of 200 it is therefore measured, and fits.
    if (bound <= limit) return true;
    try {
        return measure() <= limit;
    } catch (...) {
        // A measurement that throws counts as too large, since no exception may leave this
        // function.
        return false;
    }
}

// A status the cache may hold: within the limits at the depth it has in a state message.
bool status_within_limits(const json::object& status) noexcept {
    std::size_t bound = 0;
    // The bound is used only after a walk that succeeded. A refused walk stops early and leaves a
    // sum that is too small.
    return detail::status_bound(status, bound) &&
           fits(bound, MAX_CACHE_BYTES, [&] { return detail::object_wire_bytes(status); });
}

}  // namespace

// Two quotes, and for each byte of text six bytes, the length of a JSON unicode escape.
// shape_bound uses the same formula for string values.
std::size_t detail::key_bound(std::string_view key) noexcept { return 2 + 6 * key.size(); }

bool detail::key_ok(std::string_view key) noexcept { return text_ok(key, MAX_KEY_CHARS); }

// Adds to `bound` instead of setting it, so one counter runs through the whole recursion and the
// caller must start it. The sum means something only when the result is true. A value exactly at
// MAX_DEPTH is still accepted; stopping below it also limits the stack that deeply nested input
// can use.
bool detail::shape_bound(const json::value& value, std::size_t depth, std::size_t& bound) noexcept {
    if (depth > MAX_DEPTH) return false;
    switch (value.kind()) {
    case json::kind::null:
        bound += NULL_BOUND;
        return true;
    case json::kind::bool_:
        bound += BOOL_BOUND;
        return true;
    case json::kind::int64:
    case json::kind::uint64:
        bound += INTEGER_BOUND;
        return true;
    case json::kind::double_:
        bound += DOUBLE_BOUND;
        return std::isfinite(value.get_double());
    case json::kind::string: {
        std::string_view s = json::sv(value.get_string());
        bound += key_bound(s);
        // A text with more characters than a message may have bytes can never fit. Shorter ones
        // are judged by size later, through the bound.
        return text_ok(s, MAX_MESSAGE_BYTES);
    }
    case json::kind::object: {
        const auto& o = value.get_object();
        if (o.size() > MAX_CONTAINER_ENTRIES) return false;
        // For {"a":1} the sum is 4 here, 8 for the key and 20 for the number: 32, where 7 bytes
        // are written.
        bound += 2 + o.size() * 2;  // braces, colons and commas
        for (const auto& member : o) {
            if (!key_ok(member.key())) return false;
            bound += key_bound(member.key());
            if (!shape_bound(member.value(), depth + 1, bound)) return false;
        }
        return true;
    }
    case json::kind::array: {
        const auto& a = value.get_array();
        if (a.size() > MAX_CONTAINER_ENTRIES) return false;
        // One comma for each element is one more than is written, which keeps the sum an upper
        // bound.
        bound += 2 + a.size();
        for (const auto& element : a)
            if (!shape_bound(element, depth + 1, bound)) return false;
        return true;
    }
    }
    // Every kind listed above returns inside the switch; anything else is refused.
    return false;
}

bool detail::status_bound(const json::object& status, std::size_t& bound) noexcept {
    // Walked member by member: wrapping the status in a message would copy it.
    if (status.size() > MAX_CONTAINER_ENTRIES) return false;
    bound += 2 + status.size() * 2;
    for (const auto& member : status) {
        if (!key_ok(member.key())) return false;
        bound += key_bound(member.key());
        // The status itself lies at STATUS_DEPTH_IN_MESSAGE, so its members are one level deeper.
        // Starting at 0 would accept a status that becomes too deep once it is put in a message.
        if (!shape_bound(member.value(), STATUS_DEPTH_IN_MESSAGE + 1, bound)) return false;
    }
    return true;
}

// Adds up the exact size from the parts: two braces, the commas between members, and for each
// member its key, a colon and its value. {"a":1,"b":2} gives 3 + 5 + 5 = 13. leave_out_largest
// subtracts the same parts from this sum, so the two must agree.
std::size_t detail::object_wire_bytes(const json::object& o) {
    std::size_t bytes = 2 + (o.empty() ? 0 : o.size() - 1);
    for (const auto& member : o) bytes += key_wire_bytes(member.key()) + 1 + json::wire_bytes(member.value());
    return bytes;
}

std::size_t detail::key_wire_bytes(std::string_view key) {
    // Plain ASCII needs no escape: its quotes are all it adds.
    if (std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }))
        return key.size() + 2;
    // Other keys are measured by the writer itself, which knows its own escapes. Bytes of
    // multi-byte characters end up here whether char is signed or not.
    return json::wire_bytes(json::value(key));
}

// The shape comes first: for a refused value the writer is not called at all, and the incomplete
// bound is not used.
bool bounded_json(const json::value& value, std::size_t limit) noexcept {
    std::size_t bound = 0;
    return detail::shape_bound(value, 0, bound) && fits(bound, limit, [&] { return json::wire_bytes(value); });
}

// ---- Object allow-list --------------------------------------------------------------

bool allowed_object(std::string_view name) noexcept {
    if (name.empty() || !chars_at_most(name, MAX_NAME_CHARS)) return false;
    // Each prefix ends at its only blank, and no fixed name holds one: the
    // name's first blank tells the one prefix it can have.
    const auto blank = name.find(' ');
    // A name without a blank must match in full. Otherwise the part up to and including the first
    // blank must be a listed prefix with something behind it; later blanks belong to the
    // configured name.
    if (blank == std::string_view::npos) return contains(FIXED_OBJECTS, name) || matches_extruder(name);
    // A configured name the relay cannot write (a lone surrogate, as Moonraker
    // writes a section name it could not decode) names nothing it can relay.
    return blank + 1 < name.size() && contains(OBJECT_PREFIXES, name.substr(0, blank + 1)) &&
           text::valid_utf8(name.substr(blank + 1));
}

// ---- Subscriptions -------------------------------------------------------------------

namespace {

json::array field_list(std::initializer_list<std::string_view> fields) {
    json::array a;
    for (auto f : fields) a.emplace_back(f);
    return a;
}

}  // namespace

json::object detail::make_base_objects() {
    json::object o;
    o.emplace("webhooks", field_list({"state", "state_message", "hostname"}));
    o.emplace("print_stats",
              field_list({"state", "filename", "message", "print_duration", "total_duration"}));
    o.emplace("virtual_sdcard", field_list({"is_active", "progress"}));
    o.emplace("display_status", field_list({"progress"}));
    return o;
}

// Extends a newly made base set, so the additions leave the base as it is. Together they name the
// fields safety_projection reads, except can_extrude, which lies under the name of the active
// extruder.
json::object detail::make_safety_objects() {
    json::object o = make_base_objects();
    o.emplace("toolhead", field_list({"extruder"}));
    o.emplace("exclude_object", field_list({"objects", "excluded_objects", "current_object"}));
    return o;
}

// Accepts exactly a profile and an objects map from allowed names to lists of distinct field
// names. An empty map and empty field lists pass, except for save_variables, which must list
// `variables` and nothing else.
bool valid_subscription(const json::value& data) noexcept {
    const auto* doc = data.if_object();
    if (!doc || doc->size() != 2) return false;
    const auto* profile = doc->if_contains("profile");
    const auto* objects_value = doc->if_contains("objects");
    if (!profile || !objects_value) return false;
    auto profile_text = as_text(*profile);
    if (!profile_text || (*profile_text != "dashboard" && *profile_text != "monitor")) return false;
    const auto* objects = objects_value->if_object();
    if (!objects || objects->size() > MAX_OBJECTS) return false;

    // Reused for each object to save allocations. Its views point into `data`, which does not
    // change during the check.
    std::vector<std::string_view> names;
    for (const auto& member : *objects) {
        if (!allowed_object(member.key())) return false;
        const auto* fields = member.value().if_array();
        if (!fields || fields->size() > MAX_FIELDS) return false;
        names.clear();
        for (const auto& field : *fields) {
            auto name = as_text(field);
            if (!name || !matches_field_key(*name)) return false;
            names.push_back(*name);
        }
        // Sorting puts equal names side by side, so adjacent_find sees every duplicate.
        std::sort(names.begin(), names.end());
        if (std::adjacent_find(names.begin(), names.end()) != names.end()) return false;
        // Selection works on whole fields, so the complete variables map has to be asked for;
        // filter_status cuts it down to the tool offsets afterwards.
        if (member.key() == "save_variables" && !(names.size() == 1 && names[0] == "variables"))
            return false;
    }
    return true;
}

// Starts with the base objects, adds the fields of each valid subscription and skips invalid ones
// without a report. Because the containers are sorted, the result does not depend on the order of
// the input.
json::object merge_subscriptions(std::span<const json::value> subscriptions) {
    // std::string compares bytes as unsigned: code-point order for UTF-8.
    std::map<std::string, std::set<std::string>, std::less<>> work;
    for (const auto& member : BASE_OBJECTS) {
        auto& fields = work[std::string(member.key())];
        for (const auto& f : member.value().get_array())
            fields.emplace(json::sv(f.get_string()));
    }
    bool dashboard = false;
    for (const auto& entry : subscriptions) {
        if (!valid_subscription(entry)) continue;
        const auto& doc = entry.get_object();
        // One dashboard subscription is enough to give the union that profile; with none it is
        // monitor.
        if (json::sv(doc.at("profile").get_string()) == "dashboard") dashboard = true;
        for (const auto& member : doc.at("objects").get_object()) {
            // The map can be searched with the key's view, so a std::string is built only for a
            // name that is new.
            auto it = work.find(member.key());
            if (it == work.end()) it = work.emplace(std::string(member.key()), std::set<std::string>{}).first;
            for (const auto& f : member.value().get_array())
                it->second.emplace(json::sv(f.get_string()));
        }
    }
    // The limits are tested on the finished union, since subscriptions that fit one by one can
    // exceed them together.
    if (work.size() > MAX_OBJECTS) throw ValueError("Subscription union exceeds relay limits");
    for (const auto& [name, fields] : work)
        if (fields.size() > MAX_FIELDS) throw ValueError("Subscription union exceeds relay limits");

    json::object objects;
    objects.reserve(work.size());
    for (const auto& [name, fields] : work) {
        json::array list;
        list.reserve(fields.size());
        for (const auto& f : fields) list.emplace_back(f);
        objects.emplace(name, std::move(list));
    }
    json::object result;
    result.emplace("profile", dashboard ? "dashboard" : "monitor");
    result.emplace("objects", std::move(objects));
    return result;
}

// The span only borrows the list's elements for the call. The result holds copies, so it does not
// depend on the list afterwards.
json::object merge_subscriptions(std::initializer_list<json::value> subscriptions) {
    return merge_subscriptions(std::span<const json::value>(subscriptions.begin(), subscriptions.size()));
}

// ---- Status filtering, merging and safe settings ------------------------------------------

json::object detail::saved_offsets(const json::value& state) {
    json::object entry;
    // Precondition: `state` is an object. filter_status and admit_status both check that before
    // they call.
    const auto* variables = state.get_object().if_contains("variables");
    // Missing variables, or ones that are not a map, give an empty entry. A map without any tool
    // offset gives {"variables": {}} instead, because the other saved variables are dropped one by
    // one.
    if (!variables || !variables->is_object()) return entry;
    json::object kept;
    for (const auto& member : variables->get_object())
        if (matches_offset_key(member.key()) && is_finite_number(member.value()))
            kept.emplace(member.key(), member.value());
    entry.emplace("variables", std::move(kept));
    return entry;
}

namespace detail {

// The read-only counterpart of fit_exclude_objects. Both must use the same limits, or admit_status
// would copy a state for nothing or pass one on uncut. Without an `objects` array there is nothing
// to cut, so the state counts as fitting.
bool exclude_objects_fit(const json::object& fields) noexcept {
    const auto* objects = fields.if_contains("objects");
    if (!objects || !objects->is_array()) return true;
    const auto& list = objects->get_array();
    if (list.size() > MAX_EXCLUDE_OBJECTS) return false;
    for (const auto& entry : list) {
        const auto* polygon = json::find(entry, "polygon");
        if (polygon && polygon->is_array() && polygon->get_array().size() > MAX_POLYGON_POINTS) return false;
    }
    return true;
}

void fit_exclude_objects(json::object& fields) {
    auto* objects = fields.if_contains("objects");
    if (!objects || !objects->is_array()) return;
    auto& list = objects->get_array();
    // The surplus is dropped from the end; the first entries keep their order.
    if (list.size() > MAX_EXCLUDE_OBJECTS) list.resize(MAX_EXCLUDE_OBJECTS);
    for (auto& entry : list) {
        auto* object = entry.if_object();
        if (!object) continue;
        const auto* polygon = object->if_contains("polygon");
        // A polygon with too many points is removed whole, not shortened, since a cut outline
        // would describe another shape. The entry keeps its other members.
        if (!polygon || !polygon->is_array() || polygon->get_array().size() <= MAX_POLYGON_POINTS) continue;
        // Rebuilt rather than erased: erasing would move the last member.
        json::object kept(object->size() - 1);
        for (auto& member : *object)
            if (member.key() != "polygon") kept.emplace(member.key(), std::move(member.value()));
        *object = std::move(kept);
    }
}

}  // namespace detail

// Copies the selected objects and fields out of `status`, in the order of the selection. An object
// missing from the status is missing from the result, while one that has none of the wanted fields
// appears as an empty map. A selection whose value is not an array picks no fields.
json::object filter_status(const json::object& status, const json::object& objects) {
    json::object result;
    for (const auto& selection : objects) {
        std::string_view name = selection.key();
        const auto* state = status.if_contains(name);
        if (!state || !state->is_object() || !allowed_object(name)) continue;
        // Handled before the field list is read, so the result is the tool offsets whatever that
        // list asks for.
        if (name == "save_variables") {
            result.emplace(name, detail::saved_offsets(*state));
            continue;
        }
        const auto& fields_of_state = state->get_object();
        json::object entry;
        if (const auto* fields = selection.value().if_array()) {
            for (const auto& field : *fields) {
                auto field_name = as_text(field);
                if (!field_name) continue;
                if (const auto* v = fields_of_state.if_contains(*field_name))
                    entry.emplace(*field_name, *v);  // a field named twice keeps its first place
            }
        }
        if (name == "exclude_object") detail::fit_exclude_objects(entry);
        result.emplace(name, std::move(entry));
    }
    // Measured after the selection, so large parts that were not selected do not count.
    if (!status_within_limits(result)) throw ValueError("Moonraker status exceeds relay limits");
    return result;
}

// Keeps all fields of the allowed objects and cuts the same two special objects as the overload
// with a selection. Objects that are not maps or not allowed vanish silently; only a remainder
// that breaks the limits throws.
json::object filter_status(const json::object& status) {
    json::object result(status.size());
    for (const auto& member : status) {
        std::string_view name = member.key();
        const auto* fields = member.value().if_object();
        if (!fields || !allowed_object(name)) continue;
        if (name == "save_variables") {
            result.emplace(name, detail::saved_offsets(member.value()));
            continue;
        }
        json::object entry = *fields;
        if (name == "exclude_object") detail::fit_exclude_objects(entry);
        result.emplace(name, std::move(entry));
    }
    if (!status_within_limits(result)) throw ValueError("Moonraker status exceeds relay limits");
    return result;
}

// ---- Values of the printer the relay cannot carry as they came ----------------------------

namespace {

// Fields of a status lie that deep in a state message.
constexpr std::size_t FIELD_DEPTH = STATUS_DEPTH_IN_MESSAGE + 2;

// Whether filter_status would cut something of an object's state.
bool needs_cut(std::string_view name, const json::value& state) noexcept {
    // Must cover every case in which filter_status changes something, because admit_status takes a
    // false answer as leave to return its input uncopied.
    const auto* fields = state.if_object();
    return !fields || !allowed_object(name) || name == "save_variables" ||
           (name == "exclude_object" && !detail::exclude_objects_fit(*fields));
}

// The shape walk of bounded_json but for text: depth, counts, finite numbers.
bool structure_ok(const json::value& value, std::size_t depth) noexcept {
    // Depth and counts must follow the same limits as shape_bound: admit_status concludes from a
    // true answer here that only the text of a refused value is at fault.
    if (depth > MAX_DEPTH) return false;
    switch (value.kind()) {
    case json::kind::double_: return std::isfinite(value.get_double());
    case json::kind::object: {
        const auto& o = value.get_object();
        if (o.size() > MAX_CONTAINER_ENTRIES) return false;
        for (const auto& member : o)
            if (!structure_ok(member.value(), depth + 1)) return false;
        return true;
    }
    case json::kind::array: {
        const auto& a = value.get_array();
        if (a.size() > MAX_CONTAINER_ENTRIES) return false;
        for (const auto& element : a)
            if (!structure_ok(element, depth + 1)) return false;
        return true;
    }
    default: return true;
    }
}

// A copy with every text and key repaired. Keys that become equal keep the
// last value at the first place, as the JSON reader keeps a duplicate key.
json::value repaired_value(const json::value& value) {
    // The recursion has no limit of its own; admit_status calls it only after structure_ok has
    // bounded the depth.
    switch (value.kind()) {
    case json::kind::string: {
        const std::string_view s = json::sv(value.get_string());
        return text::valid_utf8(s) ? value : json::value(text::repaired(s));
    }
    case json::kind::array: {
        json::array out;
        out.reserve(value.get_array().size());
        for (const auto& element : value.get_array()) out.push_back(repaired_value(element));
        return out;
    }
    case json::kind::object: {
        json::object out(value.get_object().size());
        // Assigning through operator[] is what lets the last of two equal keys win; emplace would
        // keep the first.
        for (const auto& member : value.get_object()) out[text::repaired(member.key())] = repaired_value(member.value());
        return out;
    }
    default: return value;
    }
}

}  // namespace

// Counts each refusal but keeps the details of the first KEPT only, so a flood of bad values
// cannot grow the list. The names are repaired on the way in, because a refused key may itself be
// text the relay cannot write.
void RefusedValues::add(std::string_view object, std::string_view field, Refusal refusal) {
    ++count_;
    if (kept_.size() < KEPT) kept_.push_back({text::repaired(object), text::repaired(field), refusal});
}

void RefusedValues::add(const RefusedValues& other) {
    for (const auto& value : other.kept_) {
        if (kept_.size() == KEPT) break;
        kept_.push_back(value);
    }
    // The full count of the other side is added even when its details no longer fit, so the count
    // can exceed the number of kept entries.
    count_ += other.count_;
}

// Removes whole fields, largest first, until the status fits, and returns the remaining size.
// `bytes` must be the exact written size of `status`, as object_wire_bytes gives it, because it is
// only corrected by subtraction from here on. With drop_emptied, an object that loses its last
// field goes too; otherwise it stays as {}.
std::size_t detail::leave_out_largest(json::object& status, std::size_t bytes, std::size_t limit, bool drop_emptied,
                                      RefusedValues& refused) {
    if (bytes <= limit) return bytes;
    // Holds positions in member order rather than references. They stay right because `status` is
    // not changed until the rebuild at the end.
    struct Candidate {
        std::uint32_t object;
        std::uint32_t field;
        // Written bytes of the key, the colon and the value, without a comma.
        std::size_t size;
    };
    std::vector<Candidate> candidates;
    // `gone` gets one flag for each field and `left` the number of fields still in place. A member
    // that is not a map keeps an empty list and 0, and is never a candidate.
    std::vector<std::vector<char>> gone(status.size());
    std::vector<std::size_t> left(status.size(), 0);
    std::uint32_t o = 0;
    for (const auto& member : status) {
        if (const auto* fields = member.value().if_object()) {
            std::uint32_t f = 0;
            for (const auto& field : *fields) {
                candidates.push_back({o, f++, key_wire_bytes(field.key()) + 1 + json::wire_bytes(field.value())});
            }
            gone[o].assign(fields->size(), 0);
            left[o] = fields->size();
        }
        ++o;
    }
    order_largest_first(candidates);
    std::size_t objects = status.size();
    std::vector<char> touched(status.size(), 0);
    for (const auto& c : candidates) {
        if (bytes <= limit) break;
        // A comma goes along as long as another field remains. {"a":1,"b":22} has 14 bytes: b
        // takes 6 + 1 with it, then a takes 5, which leaves the 2 bytes of {}.
        bytes -= c.size + (left[c.object] > 1 ? 1 : 0);
        gone[c.object][c.field] = 1;
        touched[c.object] = 1;
        const auto& member = status.begin()[c.object];
        refused.add(member.key(), (member.value().get_object().begin() + c.field)->key(), Refusal::left_out);
        // The decrement stands first in the condition so that it also runs when drop_emptied is
        // false; the rebuild needs the count.
        if (--left[c.object] == 0 && drop_emptied) {
            // What is left of the emptied object is its key, a colon and the 2 bytes of {}, and a
            // comma unless it was the last object.
            bytes -= key_wire_bytes(member.key()) + 1 + 2 + (objects > 1 ? 1 : 0);
            --objects;
        }
    }
    // Rebuilt rather than erased: erasing would move the last member.
    json::object kept(objects, status.storage());
    o = 0;
    for (auto& member : status) {
        const std::uint32_t at = o++;
        // Untouched objects move over whole, members that are not maps included. Only the touched
        // ones are rebuilt field by field.
        if (!touched[at]) {
            kept.emplace(member.key(), std::move(member.value()));
            continue;
        }
        if (left[at] == 0 && drop_emptied) continue;
        json::object fields(left[at], status.storage());
        std::uint32_t f = 0;
        // The index advances for each field, removed or not, so that it matches the one given when
        // the candidates were collected.
        for (auto& field : member.value().get_object())
            if (!gone[at][f++]) fields.emplace(field.key(), std::move(field.value()));
        kept.emplace(member.key(), std::move(fields));
    }
    status = std::move(kept);
    return bytes;
}

// Returns `status` itself when nothing has to change and `storage` otherwise, so the reference
// lives no longer than these arguments. Where filter_status throws, this repairs or leaves out
// single values and notes them in `refused`. Cuts to save_variables and exclude_object are not
// noted, nor are objects that are not maps or simply not on the allow-list.
const json::object& admit_status(const json::object& status, json::object& storage, RefusedValues& refused) {
    bool cut = false;
    for (const auto& member : status) {
        if (needs_cut(member.key(), member.value())) {
            cut = true;
            break;
        }
    }
    if (!cut && status_within_limits(status)) return status;

    json::object result(std::min(status.size(), MAX_CONTAINER_ENTRIES));
    for (const auto& member : status) {
        const std::string_view name = member.key();
        const auto* state = member.value().if_object();
        if (!state) continue;
        if (!allowed_object(name)) {
            // Allowed but for its text: a name the relay cannot write.
            if (!text::valid_utf8(name) && allowed_object(text::repaired(name))) refused.add(name, "", Refusal::left_out);
            continue;
        }
        // One object above the limit would make status_bound refuse the whole status, so further
        // objects are recorded and left out.
        if (result.size() == MAX_CONTAINER_ENTRIES) {
            refused.add(name, "", Refusal::left_out);
            continue;
        }
        if (name == "save_variables") {
            result.emplace(name, detail::saved_offsets(member.value()));
            continue;
        }
        // Declared outside the branch below, because `fields` may point to it until the loop over
        // the fields has ended.
        json::object fitted;
        const json::object* fields = state;
        if (name == "exclude_object" && !detail::exclude_objects_fit(*state)) {
            fitted = *state;
            detail::fit_exclude_objects(fitted);
            fields = &fitted;
        }
        json::object entry(std::min(fields->size(), MAX_CONTAINER_ENTRIES));
        for (const auto& field : *fields) {
            const std::string_view key = field.key();
            // A field key that is too long or not valid UTF-8 is left out with its value. Only
            // keys nested inside a value are repaired.
            if (!detail::key_ok(key) || entry.size() == MAX_CONTAINER_ENTRIES) {
                refused.add(name, key, Refusal::left_out);
                continue;
            }
            // Only the yes or no of the walk matters here; the size of the whole is summed
            // afterwards.
            std::size_t bound = 0;
            if (detail::shape_bound(field.value(), FIELD_DEPTH, bound)) {
                entry.emplace(key, field.value());
                continue;
            }
            // Only its text is refused: repaired. Anything else: left out.
            if (structure_ok(field.value(), FIELD_DEPTH)) {
                json::value repaired = repaired_value(field.value());
                bound = 0;
                // Repair settles the encoding only. A nested key that is too long, which
                // structure_ok does not test, still fails here, and the field is left out.
                if (detail::shape_bound(repaired, FIELD_DEPTH, bound)) {
                    entry.emplace(key, std::move(repaired));
                    refused.add(name, key, Refusal::repaired);
                    continue;
                }
            }
            refused.add(name, key, Refusal::left_out);
        }
        result.emplace(name, std::move(entry));
    }
    std::size_t bound = 0;
    // The bound serves as a cheap first test, and the exact size is computed only when the bound
    // is over the limit. Objects that lose all their fields stay as {}, since drop_emptied is
    // false.
    if (detail::status_bound(result, bound) && bound > MAX_CACHE_BYTES) {
        detail::leave_out_largest(result, detail::object_wire_bytes(result), MAX_CACHE_BYTES, false, refused);
    }
    storage = std::move(result);
    return storage;
}

// Refused spools do not use up a place, so the result is the first MAX_SPOOLS acceptable ones in
// their order. Each spool is tested by itself, not the sum of them.
json::array relayable_spools(const json::array& spools) {
    json::array kept;
    for (const auto& spool : spools) {
        if (kept.size() == MAX_SPOOLS) break;
        if (valid_spool(spool) && bounded_json(spool)) kept.push_back(spool);
    }
    return kept;
}

// Works on a copy, so `current` is unchanged when it throws. The merge goes one level deep: an
// update of toolhead.extruder replaces that value whole and leaves the other toolhead fields in
// place.
json::object merge_status(const json::object& current, const json::object& update) {
    json::object result = current;
    for (const auto& member : update) {
        const auto* fields = member.value().if_object();
        if (!fields) throw TypeError("Moonraker status object is not a map");
        // operator[] creates a missing object as null, which the next line turns into an empty
        // map. A null already stored is treated alike; any other kind throws below.
        auto& slot = result[member.key()];
        if (slot.is_null()) slot = json::object();
        auto* entry = slot.if_object();
        if (!entry) throw TypeError("Moonraker status object is not a map");
        for (const auto& field : *fields) (*entry)[field.key()] = field.value();
        // An update can bring in a list over the limits, so the cut is repeated on the merged
        // entry.
        if (member.key() == "exclude_object") detail::fit_exclude_objects(*entry);
    }
    // Updates that are small one by one can add up, so the merged whole is measured.
    if (!status_within_limits(result)) throw ValueError("Moonraker state cache exceeds relay limits");
    return result;
}

// Copies finite min_temp, max_temp and max_power values of the named objects and nothing else from
// the settings. A section with none of them still appears as {}, while one that is absent or not a
// map does not appear. Settings that are not a map give an empty result.
json::object safe_settings(const std::set<std::string>& objects, const json::value& settings) {
    json::object result;
    const auto* map = settings.if_object();
    if (!map) return result;
    for (const auto& name : objects) {  // std::set: code-point order
        if (!allowed_object(std::string_view(name))) continue;
        const auto* section = map->if_contains(name);
        if (!section || !section->is_object()) continue;
        json::object entry;
        for (const auto& member : section->get_object()) {
            auto key = member.key();
            if ((key == "min_temp" || key == "max_temp" || key == "max_power") &&
                is_finite_number(member.value()))
                entry.emplace(key, member.value());
        }
        result.emplace(name, std::move(entry));
    }
    return result;
}

// ---- Safety projection ---------------------------------------------------------------

namespace {

// Null stands alike for a missing object, one that is not a map and a missing field. Otherwise the
// pointer leads into `status` and is valid only as long as that is.
const json::value* field_of(const json::object& status, std::string_view object,
                            std::string_view field) noexcept {
    const auto* state = status.if_contains(object);
    if (!state || !state->is_object()) return nullptr;
    return state->get_object().if_contains(field);
}

bool elapsed_in_range(const json::value& v) noexcept {
    // is_int_between takes integer kinds only, so doubles need their own branch: 12.5 passes,
    // while -0.5 and 2147483648 do not.
    if (is_int_between(v, 0, 2147483647)) return true;
    if (v.is_double()) {
        double d = v.get_double();
        return std::isfinite(d) && d >= 0.0 && d <= 2147483647.0;
    }
    return false;  // booleans, integers out of range, anything else
}

}  // namespace

// Builds a reduced view of the status. A source field that is missing or of the wrong kind is
// mostly just left out, but the six top-level members are there on every call, as empty maps if
// need be.
json::object safety_projection(const json::object& status, bool moonraker_online) {
    const json::value* klippy_state = field_of(status, "webhooks", "state");
    json::value klippy = klippy_state ? *klippy_state : json::value("disconnected");
    // A state of ready does not count while Moonraker is offline, so a value left in the status
    // cannot make the printer look online. The test must run before `klippy` is moved away below.
    bool online = moonraker_online && klippy.is_string() && json::sv(klippy.get_string()) == "ready";

    json::object connection;
    connection.emplace("agent", "online");
    connection.emplace("moonraker", moonraker_online ? "online" : "offline");
    connection.emplace("klippy", std::move(klippy));

    json::object print;
    if (const auto* v = field_of(status, "print_stats", "state"); v && v->is_string())
        print.emplace("state", *v);
    if (const auto* v = field_of(status, "print_stats", "filename"); v && v->is_string())
        print.emplace("filename", *v);
    if (const auto* v = field_of(status, "print_stats", "print_duration"); v && elapsed_in_range(*v))
        print.emplace("elapsedSeconds", *v);
    if (const auto* v = field_of(status, "virtual_sdcard", "is_active"); v && v->is_bool())
        print.emplace("virtualSdActive", *v);

    json::object motion;
    json::object heaters;
    // The value becomes a lookup key below, so only a name of the extruder pattern goes on;
    // otherwise `motion` and `heaters` stay empty.
    if (const auto* v = field_of(status, "toolhead", "extruder");
        v && v->is_string() && matches_extruder(json::sv(v->get_string()))) {
        std::string_view name = json::sv(v->get_string());
        motion.emplace("activeExtruder", *v);
        const auto* can = field_of(status, name, "can_extrude");
        json::object heater;
        // Anything but a boolean true, a missing field included, reads as not able to extrude.
        heater.emplace("canExtrude", can && can->is_bool() && can->get_bool());
        heaters.emplace(name, std::move(heater));
    }

    json::object exclude;
    // Without an objects array, excludeObject stays empty. An empty array still gives `objects:
    // []` with the two members beside it.
    if (const auto* objects = field_of(status, "exclude_object", "objects"); objects && objects->is_array()) {
        json::array names;
        for (const auto& entry : objects->get_array()) {
            const auto* name = json::find(entry, "name");
            // Entries without a text name are skipped, so this list can be shorter than the
            // printer's. Of the others only the name is kept, not the polygon.
            if (!name || !name->is_string()) continue;
            json::object reduced;
            reduced.emplace("name", *name);
            names.emplace_back(std::move(reduced));
        }
        const auto* excluded = field_of(status, "exclude_object", "excluded_objects");
        const auto* current = field_of(status, "exclude_object", "current_object");
        exclude.emplace("objects", std::move(names));
        // A missing source gives [] here and null below, so both members exist whenever `objects`
        // does.
        exclude.emplace("excludedNames", excluded ? *excluded : json::value(json::array()));
        exclude.emplace("currentObject", current ? *current : json::value(nullptr));
    }

    json::object result;
    result.emplace("online", online);
    result.emplace("connection", std::move(connection));
    result.emplace("print", std::move(print));
    result.emplace("motion", std::move(motion));
    result.emplace("heaters", std::move(heaters));
    result.emplace("excludeObject", std::move(exclude));
    return result;
}

// A status that is missing or not a map counts as empty, and a missing flag as offline, so odd
// input gives the offline view rather than an exception.
json::object safety_projection(const json::value& data) {
    static const json::object empty;
    const json::object* status = &empty;
    bool moonraker_online = false;
    if (const auto* o = data.if_object()) {
        if (const auto* s = o->if_contains("status"); s && s->is_object()) status = &s->get_object();
        if (const auto* m = o->if_contains("moonrakerOnline"); m && m->is_bool())
            moonraker_online = m->get_bool();
    }
    return safety_projection(*status, moonraker_online);
}

// ---- Spool records ---------------------------------------------------------------------

namespace {

// These lists are closed: valid_spool refuses a record with any other key, so a further Spoolman
// field must be added here before it can pass.
constexpr std::string_view SPOOL_KEYS[] = {"id", "filament", "used_weight", "remaining_weight",
                                           "used_length", "initial_weight", "remaining_length"};
constexpr std::string_view FILAMENT_KEYS[] = {"id", "color_hex", "name", "diameter",
                                              "material", "weight", "density", "vendor"};
constexpr std::string_view VENDOR_KEYS[] = {"id", "name"};

}  // namespace

// Works from the outside in: spool, filament, vendor. Only the spool's `id` is required. Other
// members may be null, and a missing or null filament or vendor ends the check with true.
bool valid_spool(const json::value& spool) noexcept {
    const auto* record = spool.if_object();
    if (!record) return false;
    const auto* id = record->if_contains("id");
    if (!id || !is_int_at_least(*id, 1)) return false;
    if (!keys_within(*record, SPOOL_KEYS)) return false;
    for (const auto& member : *record) {
        // `id` has been checked above, and `filament` is checked as a map after the loop.
        if (member.key() == "id" || member.key() == "filament") continue;
        if (!member.value().is_null() && !is_finite_number(member.value())) return false;
    }
    const auto* filament_value = record->if_contains("filament");
    if (!filament_value || filament_value->is_null()) return true;
    const auto* filament = filament_value->if_object();
    if (!filament || !keys_within(*filament, FILAMENT_KEYS)) return false;
    for (const auto& member : *filament) {
        auto key = member.key();
        if (member.value().is_null() || key == "vendor") continue;
        // Three members are text and may be empty. The rest, the filament's own id included, need
        // only be finite numbers.
        if (key == "name" || key == "color_hex" || key == "material") {
            if (!text_between(member.value(), 0, 256)) return false;
        } else if (!is_finite_number(member.value())) {
            return false;
        }
    }
    const auto* vendor_value = filament->if_contains("vendor");
    if (!vendor_value || vendor_value->is_null()) return true;
    const auto* vendor = vendor_value->if_object();
    if (!vendor || !keys_within(*vendor, VENDOR_KEYS)) return false;
    // No minimum applies to this id, unlike the spool's, which starts at 1.
    if (const auto* vid = vendor->if_contains("id"); vid && !vid->is_null() && !json::is_integer(*vid))
        return false;
    const auto* name = vendor->if_contains("name");
    if (!name || name->is_null()) return true;
    return text_between(*name, 0, 256);
}

// ---- State data ----------------------------------------------------------------------------

namespace {

constexpr std::string_view STATE_DATA_KEYS[] = {"status",   "availableObjects", "allowedObjects",
                                                "metadata", "metadataRevision", "moonrakerOnline"};
constexpr std::string_view METADATA_KEYS[] = {"settings", "spools"};

// Names must be distinct and hold 1 to MAX_NAME_CHARS characters. must_be_allowed separates
// allowedObjects, where each name must pass the allow-list, from availableObjects, which may name
// other objects too.
bool valid_name_list(const json::value& v, bool must_be_allowed) noexcept {
    const auto* list = v.if_array();
    if (!list || list->size() > MAX_OBJECTS) return false;
    std::vector<std::string_view> names;
    names.reserve(list->size());
    for (const auto& entry : *list) {
        auto name = as_text(entry);
        if (!name || !chars_between(*name, 1, MAX_NAME_CHARS)) return false;
        names.push_back(*name);
    }
    std::sort(names.begin(), names.end());
    if (std::adjacent_find(names.begin(), names.end()) != names.end()) return false;
    if (must_be_allowed)
        for (auto name : names)
            if (!allowed_object(name)) return false;
    return true;
}

// Checks that one status object is already in its cut form: save_variables holds tool offsets
// only, and exclude_object is within its list and polygon limits. Nothing is cut here; one breach
// refuses the whole data.
bool valid_status_object(std::string_view name, const json::value& value) noexcept {
    if (!allowed_object(name)) return false;
    const auto* fields = value.if_object();
    if (!fields || fields->size() > MAX_FIELDS) return false;
    for (const auto& field : *fields)
        if (!matches_field_key(field.key())) return false;
    if (name == "save_variables") {
        for (const auto& field : *fields)
            if (field.key() != "variables") return false;
        // save_variables without `variables` passes, which agrees with the empty entry
        // saved_offsets can return.
        const auto* variables = fields->if_contains("variables");
        if (variables) {
            const auto* map = variables->if_object();
            if (!map) return false;
            for (const auto& member : *map)
                if (!matches_offset_key(member.key()) || !is_finite_number(member.value())) return false;
        }
    } else if (name == "exclude_object") {
        if (!detail::exclude_objects_fit(*fields)) return false;
    }
    return true;
}

// Settings that safe_settings would return unchanged over their own keys:
// allowed names, map values, only the three limit keys with finite numbers.
bool valid_settings(const json::value& v) noexcept {
    const auto* settings = v.if_object();
    if (!settings) return false;
    for (const auto& section : *settings) {
        if (!allowed_object(section.key())) return false;
        const auto* entries = section.value().if_object();
        if (!entries) return false;
        for (const auto& member : *entries) {
            auto key = member.key();
            // These must be the same three keys that safe_settings copies.
            if (key != "min_temp" && key != "max_temp" && key != "max_power") return false;
            if (!is_finite_number(member.value())) return false;
        }
    }
    return true;
}

bool state_data_rules(const json::value& data, bool snapshot) noexcept {
    const auto* o = data.if_object();
    if (!o || !keys_within(*o, STATE_DATA_KEYS)) return false;
    // With no foreign keys present, the equal count proves that a snapshot has all six members. A
    // delta may carry any part of them, even none.
    if (snapshot && o->size() != std::size(STATE_DATA_KEYS)) return false;
    if (const auto* online = o->if_contains("moonrakerOnline"); online && !online->is_bool()) return false;
    if (const auto* list = o->if_contains("availableObjects"); list && !valid_name_list(*list, false))
        return false;
    if (const auto* list = o->if_contains("allowedObjects"); list && !valid_name_list(*list, true))
        return false;
    if (const auto* status_value = o->if_contains("status")) {
        const auto* status = status_value->if_object();
        if (!status || status->size() > MAX_OBJECTS) return false;
        for (const auto& member : *status)
            if (!valid_status_object(member.key(), member.value())) return false;
    }
    if (const auto* revision = o->if_contains("metadataRevision");
        revision && !is_int_at_least(*revision, 0))
        return false;
    if (const auto* metadata_value = o->if_contains("metadata")) {
        const auto* metadata = metadata_value->if_object();
        if (!metadata || !keys_within(*metadata, METADATA_KEYS)) return false;
        if (const auto* settings = metadata->if_contains("settings"); settings && !valid_settings(*settings))
            return false;
        if (const auto* spools_value = metadata->if_contains("spools")) {
            const auto* spools = spools_value->if_array();
            if (!spools || spools->size() > 256) return false;
            for (const auto& spool : *spools)
                if (!valid_spool(spool)) return false;
        }
    }
    return true;
}

}  // namespace

// Applies the content rules, then the shape walk, and on success leaves the exact written size in
// `bytes`, without comparing it with a limit. If the answer is false, `bytes` keeps its old value.
bool detail::state_data_shape(const json::value& data, bool snapshot, std::size_t& bytes) noexcept {
    if (!state_data_rules(data, snapshot)) return false;
    std::size_t bound = 0;
    // The walk is needed for its verdict only; its bound goes unused, because the exact size is
    // wanted in any case.
    if (!shape_bound(data, 0, bound)) return false;
    try {
        bytes = json::wire_bytes(data);
    } catch (...) {
        return false;
    }
    return true;
}

// `bytes` is also set when the data is refused for nothing but its size, so the caller can still
// read how large it is.
bool detail::state_data_bytes(const json::value& data, bool snapshot, std::size_t& bytes) noexcept {
    return state_data_shape(data, snapshot, bytes) && bytes <= MAX_CACHE_BYTES;
}

bool valid_state_data(const json::value& data, bool snapshot) noexcept {
    std::size_t bytes = 0;
    return detail::state_data_bytes(data, snapshot, bytes);
}

// Null, zero and whatever is empty are false, the rest is true. That includes the text "0" and
// NaN, which compares unequal to 0.0.
bool detail::truthy(const json::value& v) noexcept {
    switch (v.kind()) {
    case json::kind::null: return false;
    case json::kind::bool_: return v.get_bool();
    case json::kind::int64: return v.get_int64() != 0;
    case json::kind::uint64: return v.get_uint64() != 0;
    case json::kind::double_: return v.get_double() != 0.0;
    case json::kind::string: return !v.get_string().empty();
    case json::kind::array: return !v.get_array().empty();
    case json::kind::object: return !v.get_object().empty();
    }
    return false;
}

// ---- Resource answers -----------------------------------------------------------------------

const ResourceFields* resource_fields(std::string_view type) noexcept {
    // The pointer leads into the table itself. Null means the type is no resource answer, which
    // validate_relay_envelope uses to tell such messages from others.
    for (const auto& entry : RESOURCE_FIELDS)
        if (entry.type == type) return &entry;
    return nullptr;
}

namespace {

constexpr std::string_view FILE_ENTRY_KEYS[] = {"path", "modified", "size"};
constexpr std::string_view SERIES_KEYS[] = {"temperatures", "targets"};
constexpr std::string_view JOBS_KEY[] = {"jobs"};
constexpr std::string_view JOB_TOTALS_KEY[] = {"job_totals"};
constexpr std::string_view QUEUE_RESULT_KEYS[] = {"queued_jobs", "truncated", "queue_state"};

// Every element is an object whose keys lie within `keys`.
bool list_of_maps(const json::value& v, std::size_t max, std::span<const std::string_view> keys) noexcept {
    // Only the key names are judged: values are not looked at, and missing keys pass.
    const auto* list = v.if_array();
    if (!list || list->size() > max) return false;
    for (const auto& entry : *list) {
        const auto* o = entry.if_object();
        if (!o || !keys_within(*o, keys)) return false;
    }
    return true;
}

bool valid_files(const json::object& data) noexcept {
    // at() relies on valid_resource having found the keys of this kind before it calls.
    if (!data.at("truncated").is_bool()) return false;
    const auto* files = data.at("files").if_array();
    if (!files || files->size() > 1000) return false;
    for (const auto& entry : *files) {
        const auto* o = entry.if_object();
        if (!o || !keys_within(*o, FILE_ENTRY_KEYS)) return false;
        const auto* path = o->if_contains("path");
        if (!path || !path->is_string()) return false;
    }
    return true;
}

// The names must pass the allow-list. Each series holds at most 1200 samples, and null is accepted
// beside numbers, so a series need not be numeric throughout.
bool valid_temperature_history(const json::object& result) noexcept {
    if (result.size() > 18) return false;
    for (const auto& member : result) {
        if (!allowed_object(member.key())) return false;
        const auto* series = member.value().if_object();
        if (!series || !keys_within(*series, SERIES_KEYS)) return false;
        for (const auto& samples : *series) {
            const auto* list = samples.value().if_array();
            if (!list || list->size() > 1200) return false;
            for (const auto& sample : *list)
                if (!sample.is_null() && !json::is_number(sample)) return false;
        }
    }
    return true;
}

bool valid_print_history(const json::object& data, const json::object& result) noexcept {
    if (!is_int_between(data.at("limit"), 1, 50)) return false;
    if (!keys_exactly(result, JOBS_KEY)) return false;
    if (!list_of_maps(result.at("jobs"), 51, HISTORY_JOB_FIELDS)) return false;
    const auto& totals_value = data.at("totals");
    // Null totals end the check with true. Otherwise the map must hold job_totals alone, with no
    // keys outside TOTAL_FIELDS.
    if (totals_value.is_null()) return true;
    const auto* totals = totals_value.if_object();
    if (!totals || !keys_exactly(*totals, JOB_TOTALS_KEY)) return false;
    const auto* job_totals = totals->at("job_totals").if_object();
    return job_totals && keys_within(*job_totals, TOTAL_FIELDS);
}

bool valid_job_queue(const json::object& result) noexcept {
    // The exact key test comes first because the at() calls below need the keys to exist.
    if (!keys_exactly(result, QUEUE_RESULT_KEYS)) return false;
    if (!result.at("queue_state").is_string()) return false;
    if (!result.at("truncated").is_bool()) return false;
    return list_of_maps(result.at("queued_jobs"), 500, QUEUE_JOB_FIELDS);
}

}  // namespace

bool valid_resource(std::string_view kind, const json::value& data) noexcept {
    const auto* answer = data.if_object();
    const auto* fields = resource_fields(kind);
    if (!answer || !fields) return false;
    // The answer must hold the keys of its kind plus requestId; the count and the lookups together
    // exclude any other member.
    if (answer->size() != fields->keys.size() + 1 || !answer->contains("requestId")) return false;
    for (auto key : fields->keys)
        if (!answer->contains(key)) return false;
    if (!text_between(answer->at("requestId"), 1, 80)) return false;
    // File answers are checked on the answer itself, so they branch off before a `result` map is
    // demanded.
    if (kind == "printer.files.snapshot") return valid_files(*answer);
    const auto* result = answer->at("result").if_object();
    if (!result) return false;
    if (kind == "printer.temperature_history.snapshot") return valid_temperature_history(*result);
    if (kind == "printer.print_history.snapshot") return valid_print_history(*answer, *result);
    // Any further kind in RESOURCE_FIELDS would be judged by the job queue's rules, so a new entry
    // needs its own branch above.
    return valid_job_queue(*result);
}

// ---- Relay envelopes ---------------------------------------------------------------------------

namespace {

constexpr std::string_view ENVELOPE_KEYS[] = {"v",        "id",          "type",        "printerId",
                                              "connectionEpoch", "stateSessionId", "sequence",
                                              "timestamp", "observedAt", "replyTo",     "data"};

bool null_or_int_at_least(const json::value& v, std::int64_t minimum) noexcept {
    return v.is_null() || is_int_at_least(v, minimum);
}

}  // namespace

// Checks the key set and version, then shape and size, then the single fields, and last the rules
// of the type. Types without rules of their own return true at the end, so their data has passed
// the shape test only.
bool validate_relay_envelope(const json::value& message) noexcept {
    const auto* m = message.if_object();
    if (!m || !keys_exactly(*m, ENVELOPE_KEYS)) return false;
    // With VERSION as both bounds just that integer passes; the same number as a double is
    // refused.
    if (!is_int_between(m->at("v"), VERSION, VERSION)) return false;
    // Covers the whole message at once, so the texts read below are already known to be valid
    // UTF-8.
    if (!bounded_json(message)) return false;
    for (auto key : {"id", "type", "printerId"})
        if (!text_between(m->at(key), 1, 80)) return false;
    for (auto key : {"timestamp", "observedAt"})
        if (!is_int_at_least(m->at(key), 0)) return false;
    const auto& epoch = m->at("connectionEpoch");
    const auto& sequence = m->at("sequence");
    const auto& session = m->at("stateSessionId");
    if (!null_or_int_at_least(epoch, 1) || !null_or_int_at_least(sequence, 0)) return false;
    if (!session.is_null() && !text_between(session, 1, 80)) return false;
    if (const auto& reply = m->at("replyTo"); !reply.is_null() && !text_between(reply, 0, 80)) return false;
    const auto& data = m->at("data");
    if (!data.is_object()) return false;

    std::string_view type = json::sv(m->at("type").get_string());
    if (type == "printer.subscribe" || type == "telemetry.profile.set") return valid_subscription(data);
    if (type == "printer.state.snapshot" || type == "printer.state.delta") {
        // These three null tests cost little and therefore come before the walk through the state
        // data.
        if (epoch.is_null() || session.is_null() || sequence.is_null()) return false;
        return valid_state_data(data, type == "printer.state.snapshot");
    }
    if (resource_fields(type)) {
        // File answers are the one resource kind that may come without an epoch and a session.
        if (type != "printer.files.snapshot" && (epoch.is_null() || session.is_null())) return false;
        return valid_resource(type, data);
    }
    return true;
}

}  // namespace quorvel::relay
