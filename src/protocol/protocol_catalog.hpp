#pragma once
// Catalogs built from the printer's Klipper objects: the G-code macros with
// the parameters their templates read, and the heaters, fans and lights.
#include <concepts>
#include <cstddef>
#include <ranges>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace quorvel::protocol {

inline constexpr std::size_t MACRO_CATALOG_LIMIT = 512;
inline constexpr std::size_t MACRO_PARAMETER_LIMIT = 32;
inline constexpr std::size_t MACRO_PARAMETER_NAME_LIMIT = 64;
inline constexpr std::size_t MACRO_PARAMETER_DEFAULT_BYTES = 1024;

// Klipper object names as the catalogs read them; any order, repeats allowed.
using ObjectNames = std::vector<std::string_view>;

template <class R>
concept ObjectNameRange = std::ranges::input_range<R> &&
    std::convertible_to<std::ranges::range_reference_t<R>, std::string_view>;

template <ObjectNameRange R>
ObjectNames object_names(const R& names) {
    ObjectNames out;
    for (auto&& name : names) out.emplace_back(std::string_view(name));
    return out;
}

// Names of the "gcode_macro " objects, stripped, distinct, in code-point order.
std::vector<std::string> console_macro_names(const ObjectNames& objects);

// The macros' names upper-cased, as Klipper registers them as commands.
using GcodeMacroSet = std::unordered_set<std::string>;
// Every macro of the objects, not capped like the catalog.
GcodeMacroSet gcode_macro_commands(const ObjectNames& objects);

// Parameter hints ({name, type?, defaultValue?}) that a macro template reads,
// in order of first appearance, at most MACRO_PARAMETER_LIMIT.
json::array macro_parameter_hints(std::string_view gcode);

// One entry {name, parameters, description?} per macro name, at most
// MACRO_CATALOG_LIMIT. `settings` and `gcode_help` are JSON objects or null.
json::array macro_catalog(const ObjectNames& objects, const json::value& settings,
                          const json::value& gcode_help);

// {temperatures, fans, lighting}, each ordered by object name. `settings`
// is a JSON object of configuration sections, or anything else for none.
json::object component_catalog(const ObjectNames& objects,
                               const json::value& settings = nullptr);

// True when `settings` is a JSON object holding an object section under the
// exact name of every fan object.
bool fan_configuration_settings_complete(const ObjectNames& objects,
                                         const json::value& settings);

namespace detail {
// Spans [begin, end) of the successive matches of the two template patterns.
std::vector<std::pair<std::size_t, std::size_t>> parameter_match_spans(std::string_view gcode);
std::vector<std::pair<std::size_t, std::size_t>> membership_match_spans(std::string_view gcode);
}  // namespace detail

template <ObjectNameRange R>
    requires(!std::same_as<R, ObjectNames>)
std::vector<std::string> console_macro_names(const R& objects) {
    return console_macro_names(object_names(objects));
}
template <ObjectNameRange R>
    requires(!std::same_as<R, ObjectNames>)
GcodeMacroSet gcode_macro_commands(const R& objects) {
    return gcode_macro_commands(object_names(objects));
}
template <ObjectNameRange R>
    requires(!std::same_as<R, ObjectNames>)
json::array macro_catalog(const R& objects, const json::value& settings,
                          const json::value& gcode_help) {
    return macro_catalog(object_names(objects), settings, gcode_help);
}
template <ObjectNameRange R>
    requires(!std::same_as<R, ObjectNames>)
json::object component_catalog(const R& objects, const json::value& settings = nullptr) {
    return component_catalog(object_names(objects), settings);
}
template <ObjectNameRange R>
    requires(!std::same_as<R, ObjectNames>)
bool fan_configuration_settings_complete(const R& objects, const json::value& settings) {
    return fan_configuration_settings_complete(object_names(objects), settings);
}

}  // namespace quorvel::protocol
