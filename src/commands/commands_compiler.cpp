#include "commands/commands_compiler.hpp"

#include <boost/regex.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "moonraker/moonraker_checks.hpp"
#include "platform/errors.hpp"
#include "platform/text.hpp"
#include "platform/unicode.hpp"

namespace quorvel::commands {

namespace {

[[noreturn]] void refuse(std::string message) { throw ValueError(message); }

std::string missing(std::string_view name) { return "Missing " + std::string(name); }
std::string invalid(std::string_view name) { return "Invalid " + std::string(name); }

const json::value* member(const json::object& values, std::string_view name) { return values.if_contains(name); }

bool has_control_character(std::string_view text) noexcept {
    for (unsigned char c : text) {
        if (c < 32 || c == 127) return true;
    }
    return false;
}

char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
bool ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The patterns, compiled once.
const boost::regex& macro_argument_name() {
    static const boost::regex pattern{std::string(MACRO_ARGUMENT_NAME)};
    return pattern;
}
const boost::regex& traditional_macro_name() {
    static const boost::regex pattern{std::string(TRADITIONAL_MACRO_NAME), boost::regex::perl | boost::regex::icase};
    return pattern;
}
const boost::regex& traditional_macro_value() {
    static const boost::regex pattern{std::string(TRADITIONAL_MACRO_VALUE)};
    return pattern;
}

bool whole_match(std::string_view text, const boost::regex& pattern) {
    return boost::regex_match(text.begin(), text.end(), pattern);
}

// Python's truth of a JSON value: false, null, 0, "", [] and {} are false.
bool truthy(const json::value& value) noexcept {
    switch (value.kind()) {
    case json::kind::null:
        return false;
    case json::kind::bool_:
        return value.get_bool();
    case json::kind::int64:
        return value.get_int64() != 0;
    case json::kind::uint64:
        return value.get_uint64() != 0;
    case json::kind::double_:
        return value.get_double() != 0.0;
    case json::kind::string:
        return !value.get_string().empty();
    case json::kind::array:
        return !value.get_array().empty();
    case json::kind::object:
        return !value.get_object().empty();
    }
    return true;
}

// Text that may reach Klipper must have a UTF-8 form (a JSON escape can
// carry a lone surrogate, which has none).
void require_utf8(std::string_view text, const std::string& message) {
    if (!text::valid_utf8(text)) refuse(message);
}

// The text in apostrophes, each apostrophe inside written as '"'"'.
std::string apostrophe_quoted(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\"'\"'";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::string extruder_name(std::string_view text) {
    constexpr std::string_view WORD = "extruder";
    if (text.substr(0, WORD.size()) != WORD) return {};
    std::string_view number = text.substr(WORD.size());
    if (number.empty()) return std::string(text);
    if (number.front() < '1' || number.front() > '9') return {};
    for (char c : number) {
        if (!ascii_digit(c)) return {};
    }
    return std::string(text);
}

}  // namespace

// ---------------------------------------------------------------- validators

std::string required_string(const json::object& values, std::string_view name) {
    const json::value* value = member(values, name);
    if (value == nullptr || !value->is_string()) refuse(missing(name));
    std::string_view trimmed = text::strip(json::sv(value->get_string()));
    if (trimmed.empty()) refuse(missing(name));
    return std::string(trimmed);
}

std::string safe_identifier(const json::object& values, std::string_view name) {
    std::string result = required_string(values, name);
    std::string_view rest = result;
    while (!rest.empty()) {
        char32_t cp = 0;
        // Lone surrogates decode here and are neither letters nor digits.
        const std::size_t length = text::decode_one(rest, cp, /*allow_surrogates=*/true);
        if (length == 0 || !(cp == U'_' || cp == U'-' || unicode::is_alnum(cp))) refuse(invalid(name));
        rest.remove_prefix(length);
    }
    return result;
}

std::string safe_gcode_path(const json::object& values, std::string_view name) {
    std::string path = required_string(values, name);
    // The Moonraker client checks what it sends with this same rule.
    if (!moonraker::acceptable_gcode_path(path)) refuse(invalid(name));
    return path;
}

std::string safe_object_name(const json::object& values) {
    const json::value* value = member(values, "objectName");
    if (value == nullptr || !value->is_string() || text::is_blank(json::sv(value->get_string()))) {
        refuse("Missing objectName");
    }
    std::string_view name = json::sv(value->get_string());
    if (name.size() > 256 || has_control_character(name) || !text::valid_utf8(name)) refuse("Invalid objectName");
    return std::string(name);
}

std::string safe_job_id(const json::object& values) {
    std::string id = required_string(values, "jobId");
    // The Moonraker client checks what it sends with this same rule.
    if (!moonraker::acceptable_job_id(id)) refuse("Invalid jobId");
    return id;
}

void require_exact_keys(const json::object& values, std::initializer_list<std::string_view> expected) {
    // Object keys are unique, so equal sizes and every expected key present mean equal sets.
    if (values.size() != expected.size()) refuse("Invalid parameters");
    for (std::string_view key : expected) {
        if (!values.contains(key)) refuse("Invalid parameters");
    }
}

double finite_number(const json::object& values, std::string_view name) {
    const json::value* value = member(values, name);
    if (value == nullptr || !json::is_number(*value)) refuse(invalid(name));
    const double number = value->is_double()  ? value->get_double()
                          : value->is_int64() ? static_cast<double>(value->get_int64())
                                              : static_cast<double>(value->get_uint64());
    if (!std::isfinite(number)) refuse(invalid(name));
    return number;
}

double bounded_percent(const json::object& values) {
    require_exact_keys(values, {"percent"});
    const double percent = finite_number(values, "percent");
    if (!(percent >= 10 && percent <= 300)) refuse("Percent is outside limits");
    return percent;
}

double speed_percent(const json::object& values) {
    const double percent = finite_number(values, "percent");
    if (!(percent >= 1 && percent <= 300)) refuse("Speed percent is outside limits");
    return percent;
}

JogValues jog_values(const json::object& values) {
    std::string axis = unicode::to_upper(required_string(values, "axis"));
    if (axis != "X" && axis != "Y" && axis != "Z") refuse("Invalid jog axis");
    const double distance = finite_number(values, "distanceMm");
    const double speed = finite_number(values, "speedMmPerSecond");
    const double limit = axis == "Z" ? 10.0 : 50.0;
    if (distance == 0 || std::fabs(distance) > limit || speed <= 0 || speed > 100) refuse("Jog exceeds safety limit");
    return {std::move(axis), distance, speed};
}

std::string safe_extruder(const json::object& values) {
    std::string name = extruder_name(required_string(values, "extruder"));
    if (name.empty()) refuse("Invalid extruder");
    return name;
}

ManualExtrudeValues manual_extrude_values(const json::object& values) {
    require_exact_keys(values, {"extruder", "distanceMm", "speedMmPerSecond"});
    std::string extruder = safe_extruder(values);
    const double distance = finite_number(values, "distanceMm");
    const double speed = finite_number(values, "speedMmPerSecond");
    if (distance == 0 || std::fabs(distance) > 50) refuse("Manual extrusion distance exceeds safety limit");
    if (speed <= 0 || speed > 10) refuse("Manual extrusion speed exceeds safety limit");
    return {std::move(extruder), distance, speed};
}

PressureAdvanceValues pressure_advance_values(const json::object& values) {
    const bool with_smooth_time = values.contains("smoothTime");
    if (with_smooth_time) {
        require_exact_keys(values, {"extruder", "advance", "smoothTime"});
    } else {
        require_exact_keys(values, {"extruder", "advance"});
    }
    std::string extruder = safe_extruder(values);
    const double advance = finite_number(values, "advance");
    if (!(advance >= 0 && advance <= 1)) refuse("Pressure advance is outside limits");
    std::optional<double> smooth_time;
    if (with_smooth_time) {
        smooth_time = finite_number(values, "smoothTime");
        if (!(*smooth_time >= 0 && *smooth_time <= 0.2)) refuse("Pressure advance smooth time is outside limits");
    }
    return {std::move(extruder), advance, smooth_time};
}

// ---------------------------------------------------------------- number forms

std::string gcode_number(double value, int decimals, std::string_view out_of_range) {
    // Callers bound their values far below what the buffer holds; anything
    // larger is past every limit.
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    if (ec != std::errc() || !std::isfinite(value)) refuse(std::string(out_of_range));
    std::string text(buffer, end);
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    if (text == "-0") text = "0";
    if (text == "0" && value != 0) refuse(std::string(out_of_range));
    return text;
}

std::string jog_script(const JogValues& jog) {
    constexpr std::string_view LIMIT = "Jog exceeds safety limit";
    return "G91\nG0 " + jog.axis + gcode_number(jog.distance, DISTANCE_DECIMALS, LIMIT) + " F" +
           gcode_number(jog.speed * 60, FEED_DECIMALS, LIMIT);
}

std::string manual_extrude_script(const ManualExtrudeValues& move) {
    return "M83\nG1 E" + gcode_number(move.distance, DISTANCE_DECIMALS, "Manual extrusion distance exceeds safety limit") +
           " F" + gcode_number(move.speed * 60, FEED_DECIMALS, "Manual extrusion speed exceeds safety limit");
}

std::string gcode_integer(double value) {
    double whole = std::trunc(value);
    if (whole == 0) whole = 0;  // no "-0"
    // Every double is a whole number with at most 309 digits; "%.0f" writes them all exactly.
    char buffer[400];
    const int length = std::snprintf(buffer, sizeof buffer, "%.0f", whole);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) throw ValueError("Invalid number");
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::string shell_quote(std::string_view text) {
    if (text.empty()) return "''";
    bool safe = true;
    for (char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || ascii_digit(c) ||
                           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
        if (!plain) {
            safe = false;
            break;
        }
    }
    return safe ? std::string(text) : apostrophe_quoted(text);
}

std::string klipper_command_name(std::string_view name) {
    // Klipper upper-cases a line and splits it at runs of A-Z and "_" (or a
    // lone "*"). The command is all that stands before the second run,
    // stripped: the text before the first run too, so "5GREET" is the
    // unknown command "5GREET", not GREET. A line whose first run is "N" (a
    // line number) is read from its second run instead.
    std::string upper;
    try {
        upper = unicode::to_upper(text::strip(name));
    } catch (const ValueError&) {
        return {};  // no UTF-8 form: the name itself is refused later
    }
    const std::string_view line(upper);
    const auto in_run = [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; };
    const auto starts_run = [&](char c) { return in_run(c) || c == '*'; };
    // The end of the run that begins at `at`, or `at` itself when none begins there.
    const auto run_end = [&](std::size_t at) {
        if (at == line.size() || !starts_run(line[at])) return at;
        if (!in_run(line[at])) return at + 1;
        while (at < line.size() && in_run(line[at])) ++at;
        return at;
    };
    // The next run at or after `at`.
    const auto next_run = [&](std::size_t at) {
        while (at < line.size() && !starts_run(line[at])) ++at;
        return at;
    };
    std::size_t begin = 0;
    std::size_t first = next_run(0);
    if (first == 0 && run_end(0) == 1 && line[0] == 'N') {
        begin = next_run(1);
        first = begin;
    }
    if (first == line.size()) return std::string(text::strip(line.substr(begin)));
    const std::size_t second = next_run(run_end(first));
    return std::string(text::strip(line.substr(begin, second - begin)));
}

bool traditional_command_name(std::string_view name) {
    // A run of letters is never followed by a letter, so a digit second means
    // a one-letter run.
    const std::string command = klipper_command_name(name);
    return command.size() >= 2 && (command[0] == 'G' || command[0] == 'M' || command[0] == 'T') &&
           ascii_digit(command[1]);
}

// ---------------------------------------------------------------- macros

std::string macro_invocation(const json::object& values) {
    const bool only_name = values.size() == 1 && values.contains("name");
    const bool with_arguments = values.size() == 2 && values.contains("name") && values.contains("arguments");
    if (!only_name && !with_arguments) refuse("Invalid macro parameters");
    std::string name = safe_identifier(values, "name");
    if (name.size() > GCODE_NAME_BYTES) refuse("Invalid macro name");

    static const json::object NO_ARGUMENTS;
    const json::object* arguments = &NO_ARGUMENTS;
    if (const json::value* given = member(values, "arguments")) {
        arguments = given->if_object();
        if (arguments == nullptr) refuse("Invalid macro arguments");
    }
    if (arguments->size() > MACRO_ARGUMENT_LIMIT) refuse("Invalid macro arguments");

    std::vector<std::pair<std::string, std::string_view>> pairs;
    pairs.reserve(arguments->size());
    for (const auto& entry : *arguments) {
        const std::string_view key = entry.key();
        // The pattern admits ASCII only, so bytes are characters here.
        if (!whole_match(key, macro_argument_name()) || key.size() > MACRO_ARGUMENT_NAME_LIMIT) {
            refuse("Invalid macro argument name");
        }
        std::string upper(key);
        for (char& c : upper) c = ascii_upper(c);
        for (const auto& earlier : pairs) {
            if (earlier.first == upper) refuse("Duplicate macro argument");
        }
        const json::value& value = entry.value();
        if (!value.is_string()) refuse("Invalid macro argument value");
        const std::string_view text = json::sv(value.get_string());
        if (text.size() > MACRO_ARGUMENT_VALUE_BYTES || text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
            refuse("Invalid macro argument value");
        }
        require_utf8(text, "Invalid macro argument value");
        pairs.emplace_back(std::move(upper), text);
    }

    const bool traditional = whole_match(name, traditional_macro_name());
    std::string line = name;
    for (const auto& [argument, text] : pairs) {
        line += ' ';
        if (traditional) {
            if (argument.size() != 1 || argument[0] < 'A' || argument[0] > 'Z') {
                refuse("Traditional G-code macro arguments must use one-letter names");
            }
            if (!whole_match(text, traditional_macro_value())) {
                refuse("Traditional G-code macro arguments must be finite numbers");
            }
            // The pattern admits only a plain decimal number; strtod reads it
            // in the "C" locale the agent runs in, overflowing to infinity.
            const std::string digits(text);
            if (!std::isfinite(std::strtod(digits.c_str(), nullptr))) {
                refuse("Traditional G-code macro arguments must be finite numbers");
            }
            line += argument;
            line += text;
        } else {
            line += argument;
            line += '=';
            line += apostrophe_quoted(text);
        }
    }
    if (line.size() > MACRO_INVOCATION_BYTES) refuse("Macro invocation is too large");
    return line;
}

// ---------------------------------------------------------------- compiler

namespace {

std::string raw_gcode(const json::object& values) {
    const json::value* script = member(values, "script");
    if (script == nullptr || !script->is_string() || text::is_blank(json::sv(script->get_string()))) {
        refuse("Missing script");
    }
    const std::string_view text = json::sv(script->get_string());
    if (text.size() > 16384) refuse("G-code is too large");
    require_utf8(text, "Invalid script");
    return std::string(text);
}

std::string home(const json::object& values) {
    const json::value* axes = member(values, "axes");
    if (axes == nullptr || !axes->is_string()) refuse("Invalid home axes");
    const std::string upper = unicode::to_upper(json::sv(axes->get_string()));
    if (upper.empty()) refuse("Invalid home axes");
    std::string script = "G28";
    for (std::size_t i = 0; i < upper.size(); ++i) {
        const char axis = upper[i];
        if ((axis != 'X' && axis != 'Y' && axis != 'Z') || upper.find(axis) != i) refuse("Invalid home axes");
        script += ' ';
        script += axis;
    }
    return script;
}

// A heater, fan or component name, capped as a macro name is: it becomes
// part of one G-code line.
std::string gcode_name(const json::object& values, std::string_view key) {
    std::string name = safe_identifier(values, key);
    if (name.size() > GCODE_NAME_BYTES) refuse(invalid(key));
    return name;
}

std::string heater_target(const json::object& values) {
    const std::string heater = gcode_name(values, "heater");
    const double target = finite_number(values, "target");
    if (!(target >= 0 && target <= 400)) refuse("Invalid heater target");
    const std::string text = gcode_number(target, VALUE_DECIMALS, "Invalid heater target");
    const json::value* kind = member(values, "kind");
    if (kind != nullptr && kind->is_string() && kind->get_string() == "temperatureFan") {
        return "SET_TEMPERATURE_FAN_TARGET temperature_fan=" + heater + " target=" + text;
    }
    return "SET_HEATER_TEMPERATURE HEATER=" + heater + " TARGET=" + text;
}

std::string fan_speed(const json::object& values) {
    const std::string fan = gcode_name(values, "fan");
    const double percent = finite_number(values, "percent");
    if (!(percent >= 0 && percent <= 100)) refuse("Invalid fan speed");
    // Klipper's part-cooling fan takes 0..255; the product is rounded half to
    // even. A speed above zero that rounds to 0 would turn the fan off.
    if (fan == "fan") {
        const double value = std::nearbyint(percent * 2.55);
        if (value == 0 && percent != 0) refuse("Invalid fan speed");
        return "M106 S" + gcode_integer(value);
    }
    return "SET_FAN_SPEED FAN=" + fan + " SPEED=" + gcode_number(percent / 100, FRACTION_DECIMALS, "Invalid fan speed");
}

std::string pressure_advance(const json::object& values) {
    const auto [extruder, advance, smooth_time] = pressure_advance_values(values);
    std::string script = "SET_PRESSURE_ADVANCE EXTRUDER=" + extruder +
                         " ADVANCE=" + gcode_number(advance, FRACTION_DECIMALS, "Pressure advance is outside limits");
    if (smooth_time) {
        script += " SMOOTH_TIME=" +
                  gcode_number(*smooth_time, FRACTION_DECIMALS, "Pressure advance smooth time is outside limits");
    }
    return script;
}

// Tools are numbered 0 to 31; spool ids are whole numbers up to 2^53, as
// JSON peers hold them exactly. A fraction is refused rather than cut to
// another tool or spool.
constexpr std::uint64_t TOOL_LIMIT = 31;
constexpr std::uint64_t SPOOL_ID_LIMIT = std::uint64_t{1} << 53;

// The whole number under `key` within 0..limit (compared exactly, also for
// integers a double cannot hold), as G-code text; "Invalid <key>" when it is
// no number, `out_of_range` when it is no whole number in range.
std::string whole_number(const json::object& values, std::string_view key, std::uint64_t limit,
                         std::string_view out_of_range) {
    const double number = finite_number(values, key);
    const json::value& value = *member(values, key);
    bool in_range = false;
    if (value.is_int64()) {
        in_range = value.get_int64() >= 0 && static_cast<std::uint64_t>(value.get_int64()) <= limit;
    } else if (value.is_uint64()) {
        in_range = value.get_uint64() <= limit;
    } else {
        in_range = number == std::trunc(number) && number >= 0 && number <= static_cast<double>(limit);
    }
    if (!in_range) refuse(std::string(out_of_range));
    return gcode_integer(number);
}

std::string tool_select(const json::object& values) {
    return "T" + whole_number(values, "tool", TOOL_LIMIT, "Invalid tool");
}

std::string spool_assign(const json::object& values) {
    // Both are read (and refused as no number) before either is bounded.
    finite_number(values, "tool");
    finite_number(values, "spoolId");
    const std::string tool = whole_number(values, "tool", TOOL_LIMIT, "Invalid spool assignment");
    const std::string spool = whole_number(values, "spoolId", SPOOL_ID_LIMIT, "Invalid spool assignment");
    return "SET_TOOL_SPOOL_ID TOOL=" + tool + " SPOOL_ID=" + spool;
}

std::string lighting(const json::object& values) {
    const std::string component = gcode_name(values, "component");
    const json::value* enabled_value = member(values, "enabled");
    const bool enabled = enabled_value == nullptr || truthy(*enabled_value);
    const json::value* kind = member(values, "kind");
    if (kind != nullptr && kind->is_string() && kind->get_string() == "led") {
        std::string script = "SET_LED LED=" + component;
        for (const char* channel : {"red", "green", "blue", "white"}) {
            double level = 0;
            if (enabled) level = std::clamp(finite_number(values, channel), 0.0, 1.0);
            std::string key(channel);
            for (char& c : key) c = ascii_upper(c);
            script += " " + key + "=" + gcode_number(level, FRACTION_DECIMALS, invalid(channel));
        }
        return script;
    }
    return "SET_PIN PIN=" + component + " VALUE=" + (enabled ? "1" : "0");
}

}  // namespace

std::string command_script(std::string_view name, const json::object& values) {
    if (name == "raw.gcode") return raw_gcode(values);
    if (name == "print.pause") return "PAUSE";
    if (name == "print.resume") return "RESUME";
    if (name == "print.cancel") return "CANCEL_PRINT";
    if (name == "print.exclude_object") {
        require_exact_keys(values, {"objectName"});
        return "EXCLUDE_OBJECT NAME=" + shell_quote(safe_object_name(values));
    }
    if (name == "motion.disable_motors") return "M84";
    if (name == "klipper.restart") {
        require_exact_keys(values, {});
        return "RESTART";
    }
    if (name == "firmware.restart") {
        require_exact_keys(values, {});
        return "FIRMWARE_RESTART";
    }
    if (name == "motion.home") return home(values);
    if (name == "heater.set_target") return heater_target(values);
    if (name == "fan.set_speed") return fan_speed(values);
    if (name == "motion.set_speed_factor") {
        return "M220 S" + gcode_number(speed_percent(values), VALUE_DECIMALS, "Speed percent is outside limits");
    }
    if (name == "motion.set_extrude_factor") {
        return "M221 S" + gcode_number(bounded_percent(values), VALUE_DECIMALS, "Percent is outside limits");
    }
    if (name == "extruder.set_pressure_advance") return pressure_advance(values);
    if (name == "tool.select") return tool_select(values);
    if (name == "spool.assign") return spool_assign(values);
    if (name == "macro.execute") return macro_invocation(values);
    if (name == "lighting.set") return lighting(values);
    refuse("Unsupported command");
}

}  // namespace quorvel::commands
