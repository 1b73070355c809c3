#pragma once
// Remote command parameters and their G-code: the parameter validators, the
// macro line and the compiler from a command name to a Klipper script.
//
// Every function is pure. Refusals are ValueError with a short fixed text
// ("Missing <key>", "Invalid <key>" or a sentence) that reaches the cloud as
// the message of the failed command.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace quorvel::commands {

// Limits of one macro call.
inline constexpr std::size_t MACRO_ARGUMENT_LIMIT = 32;
inline constexpr std::size_t MACRO_ARGUMENT_NAME_LIMIT = 64;
inline constexpr std::size_t MACRO_ARGUMENT_VALUE_BYTES = 1024;
inline constexpr std::size_t MACRO_INVOCATION_BYTES = 16384;
// Most bytes of a macro, heater, fan or component name.
inline constexpr std::size_t GCODE_NAME_BYTES = 128;
// Patterns matched against a whole text (Perl syntax).
inline constexpr std::string_view MACRO_ARGUMENT_NAME = "^[A-Za-z_][A-Za-z0-9_]*$";
// Matched without regard to case.
inline constexpr std::string_view TRADITIONAL_MACRO_NAME = "^[GM][0-9]+$";
inline constexpr std::string_view TRADITIONAL_MACRO_VALUE =
    "^[+-]?(?:(?:[0-9]+(?:\\.[0-9]*)?)|(?:\\.[0-9]+))(?:[eE][+-]?[0-9]+)?$";

// ---------------------------------------------------------------- validators

// The text under `name`, trimmed of white space; "Missing <name>" when it is
// not text or blank.
std::string required_string(const json::object& values, std::string_view name);
// Trimmed text of letters, digits (any script), "_" and "-".
std::string safe_identifier(const json::object& values, std::string_view name);
// Trimmed relative path under Moonraker's G-code root.
std::string safe_gcode_path(const json::object& values, std::string_view name);
// `objectName` exactly as sent (not trimmed).
std::string safe_object_name(const json::object& values);
// Trimmed `jobId`.
std::string safe_job_id(const json::object& values);
// "Invalid parameters" unless the keys are exactly `expected`.
void require_exact_keys(const json::object& values, std::initializer_list<std::string_view> expected);
// A JSON number (never a boolean) that is finite, as a double.
double finite_number(const json::object& values, std::string_view name);
// `percent` as the only key, 10 to 300.
double bounded_percent(const json::object& values);
// `percent`, 1 to 300; other keys pass.
double speed_percent(const json::object& values);

struct JogValues {
    std::string axis;  // "X", "Y" or "Z"
    double distance;   // mm, signed
    double speed;      // mm/s
};
JogValues jog_values(const json::object& values);

// Trimmed `extruder`: "extruder" or "extruder<N>" with N from 1, no leading zero.
std::string safe_extruder(const json::object& values);

struct ManualExtrudeValues {
    std::string extruder;
    double distance;  // mm, signed
    double speed;     // mm/s
};
ManualExtrudeValues manual_extrude_values(const json::object& values);

struct PressureAdvanceValues {
    std::string extruder;
    double advance;
    std::optional<double> smooth_time;
};
PressureAdvanceValues pressure_advance_values(const json::object& values);

// ---------------------------------------------------------------- G-code text

// The one line that runs a macro (or a G/M command) for "macro.execute".
std::string macro_invocation(const json::object& values);
// The G-code script of a command that is sent as one script.
std::string command_script(std::string_view name, const json::object& values);

// The command Klipper reads from a line starting with `name`, upper-cased as
// Klipper compares command names ("g1x10" -> "G1", "5print_start" ->
// "5PRINT_START", "N5M104" -> "M104"); "" when it reads none from the name.
std::string klipper_command_name(std::string_view name);
// Whether Klipper would read a macro line starting with `name` as a
// traditional G, M or T command ("G28", "m104", "T0", also "G1X10" and a
// line-numbered "N5G28"). Such a call is raw G-code in disguise.
bool traditional_command_name(std::string_view name);

// The relative moves that a jog and a manual extrusion send between saving
// and restoring the G-code state ("G91\nG0 X10 F3000", "M83\nG1 E-2.5 F120");
// a distance or speed too small to be written is refused as past its limit.
std::string jog_script(const JogValues& jog);
std::string manual_extrude_script(const ManualExtrudeValues& move);

// Fraction digits of the numbers in G-code text.
inline constexpr int DISTANCE_DECIMALS = 4;  // mm
inline constexpr int FEED_DECIMALS = 3;      // mm/min
inline constexpr int VALUE_DECIMALS = 4;     // temperatures, percentages
inline constexpr int FRACTION_DECIMALS = 6;  // fan speeds, LED channels, pressure advance (0 to 1)

// A number as G-code text: plain decimal rounded to at most `decimals`
// fraction digits, trailing zeros dropped ("215.25", "0.0001", "-2.5"), never
// an exponent nor "-0": Klipper splits a line at every letter, so "X1e-05"
// would read as X=1 and E=-05. A value that is not zero but would be written
// as zero is refused with ValueError(out_of_range), as one past its limit is.
std::string gcode_number(double value, int decimals, std::string_view out_of_range);
// A whole number with all its digits.
std::string gcode_integer(double value);
// Shell quoting as Klipper's own parser undoes it.
std::string shell_quote(std::string_view text);

}  // namespace quorvel::commands
