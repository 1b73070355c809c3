/*
 * Turns a printer's object names, settings and macro help into JSON catalogs. For macros, the
 * names are filtered and sorted first, then each name is matched to its settings section, whose
 * template is scanned line by line with two regular expressions to find the parameters it reads.
 * For hardware, each distinct object name is classified by its prefix and may land in more than
 * one list. The helpers pass views and pointers into the caller's data, so the inputs must stay
 * alive and unchanged during a call. Between calls only constant statics remain.
 */
#include "protocol/protocol_catalog.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <boost/regex.hpp>

#include "platform/text.hpp"
#include "platform/unicode.hpp"
#include "protocol/protocol_common.hpp"

namespace quorvel::protocol {

namespace {

// The trailing space is part of the prefix, so an object named just "gcode_macro" is no macro.
constexpr std::string_view MACRO_PREFIX = "gcode_macro ";
// Counted in code points, unlike the parameter name and default limits, which are compared with
// byte lengths.
constexpr std::size_t HELP_TEXT_LIMIT = 256;

// The template patterns. `[^\n]` stands where a lone `.` matches anything but
// a line feed, so a match never crosses a line of the template.
const boost::regex& parameter_expression() {
    // Group 1 is the name, 2 a type filter right after it, 3 the default without its outer quotes,
    // 4 a type filter after the default. For "{params.TEMP|default(200)|int}" they give TEMP,
    // unmatched, 200 and int. The visitors use these numbers, so a new capturing group must not
    // shift them.
    static const boost::regex pattern(
        R"re(\{%?[^\n]*?params\.([A-Za-z_0-9]+)(?:\|(int|string|double))?)re"
        R"re((?:\|default\('?"?([^\n]*?)"?'?\))?(?:\|(int|string))?[^\n]*?%?\})re",
        boost::regex::perl);
    return pattern;
}

// Finds tests for a parameter's presence: "{% if 'SPEED' not in params %}" gives SPEED as group 1.
// Any change to the literals here must be mirrored in membership_limit, which predicts where this
// pattern can succeed.
const boost::regex& membership_expression() {
    static const boost::regex pattern(
        R"re(\{%?[^\n]*?if[^\n]*?'([A-Za-z_0-9]+)' (?:not )?in params[^\n]*?%?\})re",
        boost::regex::perl);
    return pattern;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// ^[A-Za-z_][A-Za-z0-9_]*$ over the whole name.
bool valid_parameter_name(std::string_view name) {
    // The empty test must come first, because name[0] is read right after it.
    if (name.empty() || !(is_ascii_letter(name[0]) || name[0] == '_')) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; });
}

// Stricter than the pattern's capture, which also takes names such as "1A" or "_x". Both are
// refused here: the first for its leading digit, the second for its leading underscore.
bool accepted_parameter_name(std::string_view name) {
    return !name.starts_with('_') && name.size() <= MACRO_PARAMETER_NAME_LIMIT &&
           valid_parameter_name(name);
}

// Must accept the same characters as the name classes in both patterns, or the computed limits
// would no longer agree with what the patterns match.
bool is_name_char(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }

// Both patterns are lazy scans between literals, so a start that cannot
// succeed costs a scan to the end of its line; a line of many such starts
// would take quadratic time. Each pattern therefore comes with the last
// position on a line before which a start can still succeed (npos: none),
// and the search stops once the next '{' lies at or past it. Every start
// before that position does succeed, so the matches are exactly those of
// the plain search.

// Pattern 1 succeeds from a '{' before the last "params.<name char>" that
// has a '}' after its first name character.
std::size_t parameter_limit(std::string_view line) {
    // With the last '}' known, one comparison per candidate shows whether a closing brace follows
    // it.
    const std::size_t close = line.rfind('}');
    if (close == std::string_view::npos) return std::string_view::npos;
    std::size_t limit = std::string_view::npos;
    for (std::size_t p = line.find("params."); p != std::string_view::npos; p = line.find("params.", p + 1)) {
        // "params." is 7 bytes, so the name starts at p + 7 and the brace can come at p + 8 at the
        // earliest. In "{params.X}" p is 1 and close is 9, so 9 <= 9 holds and the limit becomes
        // 1. The comparison also keeps line[p + 7] inside the line, so it has to stay first.
        if (p + 8 <= close && is_name_char(line[p + 7])) limit = p;
    }
    return limit;
}

// Pattern 2 needs "if", then "'<name>' in params" (or "not in"), then '}'.
// The limit is the opening quote of the last such test with a '}' after it;
// a start also needs an "if" that ends by that quote.
std::size_t membership_limit(std::string_view line) {
    const std::size_t close = line.rfind('}');
    if (close == std::string_view::npos) return std::string_view::npos;
    std::size_t limit = std::string_view::npos;
    for (std::size_t k = line.find("in params"); k != std::string_view::npos; k = line.find("in params", k + 1)) {
        // "in params" is 9 bytes, so the '}' must be at k + 9 or later. Since k only grows, no
        // later hit can pass once this one fails.
        if (k + 9 > close) break;
        std::size_t quote;  // the closing quote before " in" or " not in"
        // In "{% if 'X' in params %}" k is 10 and the closing quote is at 8. The scan back over X
        // stops at 7, line[6] is the opening quote, and the limit becomes 6.
        if (k >= 2 && line.substr(k - 2, 2) == "' ") {
            quote = k - 2;
        } else if (k >= 6 && line.substr(k - 6, 6) == "' not ") {
            quote = k - 6;
        } else {
            continue;
        }
        std::size_t open = quote;
        while (open > 0 && is_name_char(line[open - 1])) --open;
        // An empty name, a name that reaches the start of the line, or one without an opening
        // quote is no test. Checking open == 0 first keeps line[open - 1] in range.
        if (open == quote || open == 0 || line[open - 1] != '\'') continue;
        limit = open - 1;
    }
    return limit;
}

// Selects both the expression and its limit function in for_each_match; the two must be chosen
// together.
enum class Pattern { parameter, membership };

// The successive non-overlapping matches of a pattern, line by line (no
// match crosses a line feed). A template that still drives the matcher past
// its complexity limit keeps the matches found so far.
template <class Visit>
void for_each_match(std::string_view text, Pattern which, Visit visit) {
    // Runs the search from one '{' to the next within a line and hands each match to visit. The
    // match holds pointers into text, so a visitor must copy whatever it keeps beyond the life of
    // text.
    const boost::regex& pattern =
        which == Pattern::parameter ? parameter_expression() : membership_expression();
    try {
        std::size_t line_start = 0;
        // The <= lets an empty text or a trailing line feed yield one empty last line. That is
        // harmless, since find and substr accept a position equal to the size, and the following
        // step to size + 1 ends the loop.
        while (line_start <= text.size()) {
            std::size_t line_end = text.find('\n', line_start);
            if (line_end == std::string_view::npos) line_end = text.size();
            const std::string_view line = text.substr(line_start, line_end - line_start);
            const std::size_t limit =
                which == Pattern::parameter ? parameter_limit(line) : membership_limit(line);
            std::size_t pos = 0;
            // The limit belongs to the whole line and stays valid as pos advances, so it is
            // computed once per line.
            while (limit != std::string_view::npos) {
                const std::size_t brace = line.find('{', pos);
                if (brace == std::string_view::npos || brace >= limit) break;
                if (which == Pattern::membership) {
                    // Any later '{' has no more room for its "if" than this one.
                    const std::size_t if_at = line.find("if", brace + 1);
                    // The "if" takes 2 bytes and must end at or before the opening quote. With the
                    // quote at 6, an "if" at 3 ends at 5 and fits.
                    if (if_at == std::string_view::npos || if_at + 2 > limit) break;
                }
                boost::cmatch m;
                const char* first = line.data() + brace;
                if (!boost::regex_search(first, line.data() + line.size(), m, pattern)) break;
                visit(m);
                // Continues after the closing '}' of the match, so matches do not overlap and pos
                // moves forward each time.
                pos = static_cast<std::size_t>(m[0].second - line.data());
            }
            line_start = line_end + 1;
        }
    } catch (const std::runtime_error&) {
        // boost::regex_error: complexity or stack limit reached.
    }
}

// An unmatched optional group has length 0 and so looks like an empty one. Callers that must tell
// them apart test matched first.
std::string_view group(const boost::cmatch& m, int index) {
    return {m[index].first, static_cast<std::size_t>(m[index].length())};
}

// Text that is not valid UTF-8 keeps its bytes, so it can still be compared, but then only by
// exact case.
std::string lower(std::string_view s) {
    return text::valid_utf8(s) ? unicode::to_lower(s) : std::string(s);
}

std::string upper(std::string_view s) {
    return text::valid_utf8(s) ? unicode::to_upper(s) : std::string(s);
}

// Sorts views rather than strings; the result is usable only while the callers' names live.
std::vector<std::string_view> sorted_distinct(const ObjectNames& objects) {
    std::vector<std::string_view> names(objects.begin(), objects.end());
    std::sort(names.begin(), names.end());  // byte order is code-point order
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// Looks the name up exactly as given. A section that is missing and one that is not an object both
// give null, which option_number accepts.
const json::object* section(const json::object& settings, std::string_view name) {
    const auto* v = settings.if_contains(name);
    return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

// Numbers written as text, such as "250", count as absent, because detail::number takes JSON
// numbers only.
std::optional<double> option_number(const json::object* options, std::string_view key) {
    if (options == nullptr) return std::nullopt;
    const auto* v = options->if_contains(key);
    return v != nullptr ? detail::number(*v) : std::nullopt;
}

struct Kind {
    std::string_view kind;
    std::string_view control_name;  // empty: none
};

// Accepts "extruder" and "extruder1" but not "extruder_stepper x", whose remainder is not all
// digits.
bool is_extruder(std::string_view name) {
    if (!name.starts_with("extruder")) return false;
    const std::string_view rest = name.substr(8);
    return rest.empty() || (text::valid_utf8(rest) && unicode::all_digits(rest));
}

// For prefixed heaters and fans the control name is what follows the prefix: "heater_generic
// chamber" gives "chamber". Each substr offset is the length of its prefix including the space, so
// the two must change together. Sensors get no control name.
std::optional<Kind> temperature_kind(std::string_view name) {
    if (name == "heater_bed" || is_extruder(name)) return Kind{"heater", name};
    if (name.starts_with("heater_generic ")) return Kind{"heater", name.substr(15)};
    if (name.starts_with("temperature_fan ")) return Kind{"temperatureFan", name.substr(16)};
    for (std::string_view prefix :
         {"temperature_sensor ", "temperature_probe ", "temperature_host "}) {
        if (name.starts_with(prefix)) return Kind{"sensor", {}};
    }
    return std::nullopt;
}

// A "temperature_fan " object is matched here as well as in temperature_kind, so it appears in
// both lists. Only there does it carry a control name.
std::optional<Kind> fan_kind(std::string_view name) {
    if (name == "fan") return Kind{"default", "fan"};
    if (name.starts_with("fan_generic ")) return Kind{"generic", name.substr(12)};
    if (name.starts_with("temperature_fan ")) return Kind{"temperature", {}};
    if (name.starts_with("heater_fan ")) return Kind{"heater", {}};
    if (name.starts_with("controller_fan ")) return Kind{"controller", {}};
    return std::nullopt;
}

constexpr std::array<std::string_view, 6> LIGHTING_PREFIXES = {
    "output_pin ", "led ", "neopixel ", "dotstar ", "pca9533 ", "pca9632 "};

// Both fields of kind are views, copied into the JSON object here.
json::object component(std::string_view object_name, const Kind& kind) {
    json::object c;
    c["objectName"] = object_name;
    c["kind"] = kind.kind;
    if (!kind.control_name.empty()) c["controlName"] = kind.control_name;
    return c;
}

// Subtracting gcode.data() gives offsets into the whole template, not the line, because the line
// views that for_each_match searches share the template's storage.
std::vector<std::pair<std::size_t, std::size_t>> spans(std::string_view gcode, Pattern which) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for_each_match(gcode, which, [&](const boost::cmatch& m) {
        out.emplace_back(m[0].first - gcode.data(), m[0].second - gcode.data());
    });
    return out;
}

}  // namespace

namespace detail {
std::vector<std::pair<std::size_t, std::size_t>> parameter_match_spans(std::string_view gcode) {
    return spans(gcode, Pattern::parameter);
}
std::vector<std::pair<std::size_t, std::size_t>> membership_match_spans(std::string_view gcode) {
    return spans(gcode, Pattern::membership);
}
}  // namespace detail

std::vector<std::string> console_macro_names(const ObjectNames& objects) {
    std::vector<std::string> names;
    for (std::string_view object : objects) {
        if (!object.starts_with(MACRO_PREFIX)) continue;
        // Stripping comes before the empty test and the removal of duplicates, so "gcode_macro  A"
        // and "gcode_macro A" become one name, and a prefix followed by blanks gives none.
        const std::string_view name = text::strip(object.substr(MACRO_PREFIX.size()));
        if (!name.empty()) names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

GcodeMacroSet gcode_macro_commands(const ObjectNames& objects) {
    GcodeMacroSet commands;
    // Names that differ only in case, such as "Home" and "HOME", are two names in the list but one
    // command in this set.
    for (const std::string& name : console_macro_names(objects)) commands.insert(upper(name));
    return commands;
}

json::array macro_parameter_hints(std::string_view gcode) {
    // Hints in order of first insertion; a repeat replaces the hint in place.
    std::vector<std::pair<std::string, json::object>> hints;
    // Maps a name to its index in hints. Indices stay valid when the vector grows, where pointers
    // to its elements would not.
    std::unordered_map<std::string, std::size_t> position;

    for_each_match(gcode, Pattern::parameter, [&](const boost::cmatch& m) {
        const std::string_view name = group(m, 1);
        if (!accepted_parameter_name(name)) return;
        json::object hint;
        hint["name"] = name;
        // The filter next to the name wins over one after the default. With neither, the hint has
        // no type.
        if (m[2].matched) {
            hint["type"] = group(m, 2);
        } else if (m[4].matched) {
            hint["type"] = group(m, 4);
        }
        // A default over the limit is left out whole instead of being cut, since a shortened
        // default would be a different value. An accepted default stays text, even beside an int
        // type.
        if (m[3].matched && m[3].length() <= static_cast<long>(MACRO_PARAMETER_DEFAULT_BYTES)) {
            hint["defaultValue"] = group(m, 3);
        }
        const std::string key(name);
        if (auto found = position.find(key); found != position.end()) {
            // The later hint replaces the earlier one whole; fields are not merged.
            // "{params.X|int}" followed by "{params.X}" leaves X with a name and no type.
            hints[found->second].second = std::move(hint);
        } else {
            position.emplace(key, hints.size());
            hints.emplace_back(key, std::move(hint));
        }
    });

    // This pass runs second and skips known names, so a bare presence test cannot erase a type or
    // default found by the first pass.
    for_each_match(gcode, Pattern::membership, [&](const boost::cmatch& m) {
        const std::string_view name = group(m, 1);
        if (!accepted_parameter_name(name)) return;
        const std::string key(name);
        if (position.contains(key)) return;
        json::object hint;
        hint["name"] = name;
        position.emplace(key, hints.size());
        hints.emplace_back(key, std::move(hint));
    });

    json::array out;
    // The cap is applied after both passes, so a late repeat can still update one of the hints
    // that are kept.
    const std::size_t n = std::min(hints.size(), MACRO_PARAMETER_LIMIT);
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(std::move(hints[i].second));
    return out;
}

json::array macro_catalog(const ObjectNames& objects, const json::value& settings,
                          const json::value& gcode_help) {
    // Keys are lower-cased so that a macro finds its section whatever the case of either. If two
    // keys become equal, the one visited last wins. The pointers refer into settings.
    std::unordered_map<std::string, const json::object*> sections;
    if (settings.is_object()) {
        for (const auto& [key, value] : settings.get_object()) {
            if (value.is_object()) sections[lower(std::string_view(key.data(), key.size()))] = &value.get_object();
        }
    }
    std::unordered_map<std::string, std::string> help;
    if (gcode_help.is_object()) {
        for (const auto& [key, value] : gcode_help.get_object()) {
            // Help that is not text or is blank is skipped, so the description is absent rather
            // than empty.
            if (!value.is_string()) continue;
            const std::string_view stripped = text::strip(json::sv(value.get_string()));
            if (stripped.empty()) continue;
            help[upper(std::string_view(key.data(), key.size()))] = std::string(text::take_code_points(stripped, HELP_TEXT_LIMIT));
        }
    }

    std::vector<std::string> names = console_macro_names(objects);
    // Cutting after the sort keeps the first names in byte order, whatever order the objects came
    // in.
    if (names.size() > MACRO_CATALOG_LIMIT) names.resize(MACRO_CATALOG_LIMIT);

    json::array catalog;
    catalog.reserve(names.size());
    for (const std::string& name : names) {
        // Stays empty when the section or its text "gcode" option is missing; the macro is still
        // listed, with no parameters.
        std::string_view gcode;
        const std::string section_name = std::string(MACRO_PREFIX) + lower(name);
        if (auto found = sections.find(section_name); found != sections.end()) {
            if (const auto* option = found->second->if_contains("gcode"); option && option->is_string()) {
                gcode = json::sv(option->get_string());
            }
        }
        json::object entry;
        entry["name"] = name;
        entry["parameters"] = macro_parameter_hints(gcode);
        if (auto found = help.find(upper(name)); found != help.end()) {
            entry["description"] = found->second;
        }
        catalog.emplace_back(std::move(entry));
    }
    return catalog;
}

json::object component_catalog(const ObjectNames& objects, const json::value& settings) {
    // A static gives the reference below something that outlives the expression when settings is
    // not an object.
    static const json::object NO_SETTINGS;
    const json::object& sections = settings.is_object() ? settings.get_object() : NO_SETTINGS;
    json::array temperatures;
    json::array fans;
    json::array lighting;

    for (std::string_view name : sorted_distinct(objects)) {
        const json::object* options = section(sections, name);
        // The three checks are independent, not an else chain, so that one object can enter
        // several lists.
        if (auto kind = temperature_kind(name)) {
            json::object c = component(name, *kind);
            if (auto t = option_number(options, "min_temp")) c["minTemp"] = *t;
            if (auto t = option_number(options, "max_temp")) c["maxTemp"] = *t;
            temperatures.emplace_back(std::move(c));
        }
        if (auto kind = fan_kind(name)) {
            json::object c = component(name, *kind);
            // Values outside the range above 0 up to 1 are dropped, not clamped: 0.5 and 1 are
            // kept, while 0 and 1.5 leave the field out.
            if (auto p = option_number(options, "max_power"); p && *p > 0 && *p <= 1) {
                c["maxPower"] = *p;
            }
            fans.emplace_back(std::move(c));
        }
        for (std::string_view prefix : LIGHTING_PREFIXES) {
            if (name.starts_with(prefix)) {
                // The kind is the prefix without its trailing space, so "neopixel strip" gets
                // "neopixel".
                lighting.emplace_back(component(name, Kind{prefix.substr(0, prefix.size() - 1), {}}));
                break;
            }
        }
    }

    json::object catalog;
    catalog["temperatures"] = std::move(temperatures);
    catalog["fans"] = std::move(fans);
    catalog["lighting"] = std::move(lighting);
    return catalog;
}

bool fan_configuration_settings_complete(const ObjectNames& objects, const json::value& settings) {
    // Settings that are not an object count as incomplete even when there are no fans. With an
    // object and no fans, the test below is true.
    if (!settings.is_object()) return false;
    const auto& sections = settings.get_object();
    return std::all_of(objects.begin(), objects.end(), [&](std::string_view name) {
        return !fan_kind(name) || section(sections, name) != nullptr;
    });
}

}  // namespace quorvel::protocol
