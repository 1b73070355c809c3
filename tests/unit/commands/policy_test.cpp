// The command policy as one table: command x print state x freshness x raw
// G-code switch x feature flags -> allowed or the refusal.
#include "commands/commands_policy.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <vector>

#include "platform/errors.hpp"
#include "support.hpp"

namespace quorvel::commands {
namespace {

using testing::object;

// A fixed clock in milliseconds makes the age limits exact: a row can sit on 5000 or 5001 without
// depending on how fast the test runs.
constexpr std::int64_t NOW = 1'700'000'000'000;
// Age that stands for "no observation at all".
constexpr std::int64_t NO_OBSERVATION = LLONG_MIN;

// ALL and DEFAULTS select a set of flags, while NONE hands the policy a null pointer. Null is not
// the same as switched off: tool.select is refused with DEFAULTS and allowed with NONE.
enum class Features { ALL, DEFAULTS, NONE };
// The printer's macros: those of PRINTER_OBJECTS, none at all, or not known yet.
enum class Macros { PRINTER, NONE, UNKNOWN };

// Klipper's object list of a printer with a few macros (one of them named
// like an M command, one with a letter Klipper does not read as a command).
const std::vector<std::string> PRINTER_OBJECTS = {
    "extruder", "gcode_macro CLEAN_NOZZLE", "gcode_macro purge", "gcode_macro stra\u00dfe",
    "gcode_macro M600", "gcode_macro \u00e9tape", "gcode_move",
};

// The defaults describe a command that meets a fresh, idle, online printer with everything
// switched on, so a row names just what differs and what refusal that brings. Designated
// initializers must follow the order of declaration, so moving a field breaks the rows that name
// it together with its neighbours.
struct Row {
    std::string name;
    // Many rows leave this empty even for commands that need parameters, such as
    // heater.set_target. Those rows test the state rules, and the policy lets them pass without
    // asking for the values.
    std::string parameters = "{}";
    // Top-level members that replace those of an idle, online printer.
    std::string state = "{}";
    // Milliseconds from the observation to NOW. A negative age puts the observation in the future,
    // and an age of NOW puts it at time 0. NO_OBSERVATION is a marker and not an age to calculate
    // with.
    std::int64_t age = 0;
    Features features = Features::ALL;
    // Three values: on, off and not given. The rows with nullopt expect the same as those with the
    // switch on, so raw.gcode and FORCE_MOVE pass; an explicit false is what refuses them.
    std::optional<bool> raw = true;
    // PRINTER and NONE are both known sets, the second one empty. UNKNOWN means that there is no
    // set to look in, which leads to other refusals.
    Macros macros = Macros::PRINTER;
    // A print start answered, no status observed since.
    bool starting = false;
    // "" when allowed.
    std::string expected = "";
};

// The patch replaces whole top-level members and does not merge into them. {"print": {"state":
// "printing"}} therefore also drops virtualSdActive, and {"motion": {}} leaves no active extruder.
// A row that needs the other fields of a member has to repeat them, as the exclusion rows do with
// their object list.
json::object projection(const std::string& patch) {
    // The object list holds one entry for each outcome: part_1 is current and may be excluded,
    // part_2 is listed but not current, and "done" is excluded already. The entry with an id and
    // no name checks that the search copes with objects it cannot match.
    json::object state = object(R"({
        "online": true,
        "connection": {"moonraker": "online", "klippy": "ready"},
        "print": {"state": "standby", "virtualSdActive": false},
        "motion": {"activeExtruder": "extruder"},
        "heaters": {"extruder": {"canExtrude": true}},
        "excludeObject": {"objects": [{"name": "part_1"}, {"name": "part_2"}, {"name": "done"}, {"id": 4}],
                          "excludedNames": ["done"], "currentObject": "part_1"}})");
    // Assigning by key overwrites a member that exists and adds one that does not, so a patch can
    // replace a member with a value of the wrong type, such as "print": [], but cannot remove it.
    for (const auto& member : object(patch)) state[member.key()] = member.value();
    return state;
}

// Turns a row into a PolicyContext, asks the policy and gives the outcome as one string: "" for
// allowed, otherwise the text of the refusal. A single comparison then checks both whether a
// command is refused and which rule refused it, so changing the wording of a refusal means
// changing the rows too.
std::string decide(const Row& row) {
    // The context takes pointers to the flags, and so these sets are static: they stay in place
    // for each call and are parsed once for the whole table.
    static const json::object ALL = object(R"({"faultRecoveryRestart": true, "macroParameters": true,
        "excludeObject": true, "printHistory": true, "jobQueue": true, "toolchanger": true, "spoolman": true,
        "lighting": true})");
    // Two flags stay on, faultRecoveryRestart and macroParameters, and the other six are off. That
    // is why the macro rows with arguments still pass under DEFAULTS while the queue, tool, spool,
    // lighting and exclusion rows are refused.
    static const json::object DEFAULTS = object(R"({"faultRecoveryRestart": true, "macroParameters": true,
        "excludeObject": false, "printHistory": false, "jobQueue": false, "toolchanger": false, "spoolman": false,
        "lighting": false})");
    PolicyContext context;
    // The marker has to be tested before the subtraction, since NOW - LLONG_MIN overflows a signed
    // 64-bit integer. Otherwise the age is turned into a time stamp: 5001 gives 1'699'999'994'999,
    // one millisecond too old, and -10 gives a time 10 ms after NOW.
    if (row.age != NO_OBSERVATION) context.state_observation = StateObservation{projection(row.state), NOW - row.age};
    context.features = row.features == Features::ALL ? &ALL : row.features == Features::DEFAULTS ? &DEFAULTS : nullptr;
    // Passed on as an optional, so that "not given" reaches the policy as such and is not turned
    // into true or false here.
    context.raw_gcode_enabled = row.raw;
    context.now_ms = NOW;
    // Tells the policy about a print that the observation does not show yet. With it set,
    // motion.home is refused although the state still says standby, and job_queue.start is allowed
    // although the state says error, just as during a print.
    context.print_starting = row.starting;
    static const protocol::GcodeMacroSet PRINTER = protocol::gcode_macro_commands(PRINTER_OBJECTS);
    static const protocol::GcodeMacroSet NONE;
    // An empty set and a null pointer must stay apart. With the switch off, CLEAN_NOZZLE is
    // refused as raw G-code when the set is empty, but with "Printer is offline" when it is null,
    // because then nobody can tell yet whether it is a macro.
    context.gcode_macros = row.macros == Macros::PRINTER ? &PRINTER : row.macros == Macros::NONE ? &NONE : nullptr;
    const json::object parameters = object(row.parameters);
    try {
        authorize_command(row.name, parameters, context);
        // The policy returns normally when it allows a command, so getting here at all is the
        // answer.
        return "";
    } catch (const ValueError& refusal) {
        // Just ValueError counts as a refusal. Another exception leaves the function and fails the
        // whole test instead of being mistaken for an expected text.
        return refusal.what();
    }
}

// These patches replace the whole print member, so the state text alone has to make the print
// active; virtualSdActive is absent.
const char* const PRINTING = R"({"print": {"state": "printing"}})";
// Paused counts as an active print for a jog, which is refused, but not for manual extrusion,
// which is allowed. The two need separate rows for that reason.
const char* const PAUSED = R"({"print": {"state": "paused"}})";
// A valid move of the active extruder, 5 mm at 2 mm/s. With nothing wrong in the parameters, a
// refusal in a row that uses it must come from the state.
const char* const MOVE = R"({"extruder": "extruder", "distanceMm": 5, "speedMmPerSecond": 2})";

// Rows that break two rules at once pin down the order of the checks. raw.gcode with an age of
// 9000 and the switch off expects the switch's refusal, and print.exclude_object with the same age
// and its feature off expects the feature's, so both come before freshness. When a check moves,
// these rows fail first, and the text they then return names the rule that has overtaken it.
TEST(AuthorizeCommand, Table) {
    // Limits are tested in pairs where they matter. During a print 300 percent speed passes and
    // 301 does not, yet 301 passes on an idle printer, which shows that the limit belongs to the
    // print. A macro call is sorted by name first: G28 meets the switch even when the macros are
    // unknown, a known macro skips both the switch and the print state, and another name is
    // handled as raw G-code. A new command needs at least a row for idle and one for printing.
    const std::vector<Row> rows = {
        // Freshness: 5000 ms old is fresh; older, from the future or never observed is stale.
        {.name = "motion.home", .age = 5000},
        {.name = "motion.home", .age = 5001, .expected = "Printer state is stale"},
        {.name = "motion.home", .age = -1, .expected = "Printer state is stale"},
        {.name = "motion.home", .age = NOW, .expected = "Printer state is stale"},
        {.name = "motion.home", .age = NO_OBSERVATION},
        {.name = "klipper.restart", .age = NO_OBSERVATION, .expected = "Printer state is unavailable"},

        // The local raw G-code switch comes first, before freshness.
        {.name = "raw.gcode", .age = 9000, .raw = false, .expected = "Remote raw G-code is disabled locally"},
        {.name = "raw.gcode", .raw = std::nullopt},
        {.name = "raw.gcode"},
        {.name = "raw.gcode", .state = PRINTING, .expected = "Command is blocked while a print is active"},
        {.name = "raw.gcode", .state = R"({"print": {}})", .expected = "Printer state does not permit remote commands"},

        // Feature gates, before any state rule; only the boolean true opens one.
        {.name = "print.exclude_object", .age = 9000, .features = Features::DEFAULTS,
         .expected = "Exclude object is unavailable"},
        {.name = "job_queue.clear", .features = Features::DEFAULTS, .expected = "Job queue is unavailable"},
        {.name = "tool.select", .features = Features::DEFAULTS, .expected = "Toolchanger is unavailable"},
        {.name = "spool.assign", .features = Features::DEFAULTS, .expected = "Spool assignment is unavailable"},
        {.name = "lighting.set", .features = Features::DEFAULTS, .expected = "Lighting is unavailable"},
        {.name = "tool.select", .features = Features::NONE},
        {.name = "macro.execute", .parameters = R"({"name": "PURGE", "arguments": {}})", .features = Features::DEFAULTS},
        {.name = "macro.execute", .parameters = R"({"name": "PURGE", "arguments": "x"})", .features = Features::DEFAULTS},

        // Restarts: fault recovery only, whatever the online flag says.
        {.name = "firmware.restart", .parameters = R"({"a": 1})",
         .state = R"({"connection": {"moonraker": "online", "klippy": "shutdown"}})",
         .expected = "Restart parameters must be empty"},
        {.name = "firmware.restart", .expected = "Printer state does not permit fault recovery"},
        {.name = "firmware.restart", .state = R"({"online": false, "connection": {"moonraker": "online", "klippy": "shutdown"}})"},
        {.name = "klipper.restart", .state = R"({"online": false, "connection": {"moonraker": "online", "klippy": "error"}})"},
        {.name = "klipper.restart", .state = R"({"online": false, "connection": {"moonraker": "offline", "klippy": "error"}})",
         .expected = "Printer state does not permit fault recovery"},
        {.name = "klipper.restart", .state = R"({"connection": "online"})",
         .expected = "Printer state does not permit fault recovery"},

        // Stopping, cancelling and pausing go out whenever Moonraker may
        // answer: a print, a dropped Moonraker socket, old or missing state
        // or an unknown print state hold none of them back; only a Klippy
        // seen shut down now is stopped already.
        {.name = "printer.emergency_stop", .state = PRINTING},
        {.name = "printer.emergency_stop", .age = 60'000},
        {.name = "printer.emergency_stop", .age = -10},
        {.name = "printer.emergency_stop", .age = NO_OBSERVATION},
        {.name = "printer.emergency_stop",
         .state = R"({"online": false, "connection": {"moonraker": "offline", "klippy": "disconnected"}})"},
        {.name = "printer.emergency_stop",
         .state = R"({"online": false, "connection": {"moonraker": "online", "klippy": "error"}})"},
        {.name = "printer.emergency_stop",
         .state = R"({"online": false, "connection": {"moonraker": "online", "klippy": "shutdown"}})",
         .expected = "Printer is already shut down"},
        {.name = "printer.emergency_stop",
         .state = R"({"online": false, "connection": {"moonraker": "online", "klippy": "shutdown"}})", .age = 6000},
        {.name = "print.cancel", .state = R"({"online": false, "connection": {"moonraker": "offline"}, "print": {}})",
         .age = 9000},
        {.name = "print.pause", .state = R"({"online": false, "print": []})"},
        {.name = "print.pause", .state = R"({"online": false, "connection": {"klippy": "shutdown"}})",
         .expected = "Printer is already shut down"},
        {.name = "print.cancel", .state = R"({"online": false, "connection": {"klippy": "shutdown"}})",
         .expected = "Printer is already shut down"},
        {.name = "print.resume", .state = R"({"online": false})", .expected = "Printer is offline"},

        // Online means exactly true.
        {.name = "motion.home", .state = R"({"online": false})", .expected = "Printer is offline"},
        {.name = "motion.home", .state = R"({"online": 1})", .expected = "Printer is offline"},

        // Klipper macros run in any print state.
        {.name = "macro.execute", .parameters = R"({"name": "CLEAN_NOZZLE"})", .state = PRINTING, .raw = false},
        {.name = "macro.execute", .parameters = R"({"name": "CLEAN_NOZZLE"})", .state = R"({"print": "x"})", .raw = false},
        // A macro call that Klipper reads as a G, M or T command obeys the raw G-code rules.
        {.name = "macro.execute", .parameters = R"({"name": "G28"})", .raw = false,
         .expected = "Remote raw G-code is disabled locally"},
        {.name = "macro.execute", .parameters = R"({"name": " m104 ", "arguments": {"s": "250"}})", .raw = false,
         .expected = "Remote raw G-code is disabled locally"},
        {.name = "macro.execute", .parameters = R"({"name": "T0"})", .raw = false,
         .expected = "Remote raw G-code is disabled locally"},
        {.name = "macro.execute", .parameters = R"({"name": "G1X500"})", .raw = false,
         .expected = "Remote raw G-code is disabled locally"},
        {.name = "macro.execute", .parameters = R"({"name": "N5G28"})", .raw = false,
         .expected = "Remote raw G-code is disabled locally"},
        {.name = "macro.execute", .parameters = R"({"name": "-M104", "arguments": {"s": "300"}})", .raw = false,
         .expected = "Remote raw G-code is disabled locally"},
        {.name = "macro.execute", .parameters = R"({"name": "G28"})", .state = PRINTING,
         .expected = "Command is blocked while a print is active"},
        {.name = "macro.execute", .parameters = R"({"name": "G28"})", .state = R"({"print": {}})",
         .expected = "Printer state does not permit remote commands"},
        {.name = "macro.execute", .parameters = R"({"name": "G28"})", .age = 6000, .expected = "Printer state is stale"},
        {.name = "macro.execute", .parameters = R"({"name": "g28"})"},
        // So does every name that Klipper does not read as one of the
        // printer's macros: its other commands are raw G-code by another name.
        {.name = "macro.execute", .parameters = R"({"name": "FORCE_MOVE", "arguments":
            {"stepper": "stepper_z", "distance": "-20", "velocity": "5"}})", .raw = false,
         .expected = "Remote raw G-code is disabled locally"},
        {.name = "macro.execute", .parameters = R"({"name": "SET_KINEMATIC_POSITION", "arguments": {"z": "0"}})",
         .raw = false, .expected = "Remote raw G-code is disabled locally"},
        {.name = "macro.execute", .parameters = R"({"name": "FIRMWARE_RESTART"})", .raw = false,
         .expected = "Remote raw G-code is disabled locally"},
        {.name = "macro.execute", .parameters = R"({"name": "set_heater_temperature", "arguments":
            {"heater": "extruder", "target": "500"}})", .raw = false, .expected = "Remote raw G-code is disabled locally"},
        {.name = "macro.execute", .parameters = R"({"name": "FORCE_MOVE"})", .state = PRINTING,
         .expected = "Command is blocked while a print is active"},
        {.name = "macro.execute", .parameters = R"({"name": "FORCE_MOVE"})", .state = R"({"print": {}})",
         .expected = "Printer state does not permit remote commands"},
        {.name = "macro.execute", .parameters = R"({"name": "FORCE_MOVE"})", .age = 6000,
         .expected = "Printer state is stale"},
        {.name = "macro.execute", .parameters = R"({"name": "FORCE_MOVE"})"},
        {.name = "macro.execute", .parameters = R"({"name": "FORCE_MOVE"})", .raw = std::nullopt},
        // A macro named like an M command stays raw G-code.
        {.name = "macro.execute", .parameters = R"({"name": "M600"})", .raw = false,
         .expected = "Remote raw G-code is disabled locally"},
        {.name = "macro.execute", .parameters = R"({"name": "M600"})", .state = PRINTING,
         .expected = "Command is blocked while a print is active"},
        // Macro names compare as Klipper upper-cases them, with full case mapping.
        {.name = "macro.execute", .parameters = R"({"name": "clean_nozzle"})", .state = PRINTING, .raw = false},
        {.name = "macro.execute", .parameters = R"({"name": "PURGE"})", .state = PRINTING, .raw = false},
        {.name = "macro.execute", .parameters = R"({"name": "Strasse"})", .state = PRINTING, .raw = false},
        {.name = "macro.execute", .parameters = R"({"name": "straße"})", .state = PRINTING, .raw = false},
        // Klipper reads the command as the line's text up to its second run of
        // letters: "étape" runs the macro ÉTAPE, "5CLEAN_NOZZLE" and
        // "CLEAN_NOZZLE2" are no macros.
        {.name = "macro.execute", .parameters = R"({"name": "étape"})", .state = PRINTING, .raw = false},
        {.name = "macro.execute", .parameters = R"({"name": "5CLEAN_NOZZLE"})", .raw = false,
         .expected = "Remote raw G-code is disabled locally"},
        {.name = "macro.execute", .parameters = R"({"name": "5clean_nozzle"})", .state = PRINTING,
         .expected = "Command is blocked while a print is active"},
        {.name = "macro.execute", .parameters = R"({"name": "CLEAN_NOZZLE2"})", .raw = false,
         .expected = "Remote raw G-code is disabled locally"},
        // A printer without macros, or macros not known yet: every name is raw G-code.
        {.name = "macro.execute", .parameters = R"({"name": "CLEAN_NOZZLE"})", .raw = false, .macros = Macros::NONE,
         .expected = "Remote raw G-code is disabled locally"},
        // Macros are not known while Klippy is not ready: the printer is
        // named, not the switch; a G, M or T command still meets the switch.
        {.name = "macro.execute", .parameters = R"({"name": "CLEAN_NOZZLE"})", .raw = false, .macros = Macros::UNKNOWN,
         .expected = "Printer is offline"},
        {.name = "macro.execute", .parameters = R"({"name": "CLEAN_NOZZLE"})", .state = R"({"online": false})",
         .raw = false, .macros = Macros::UNKNOWN, .expected = "Printer is offline"},
        {.name = "macro.execute", .parameters = R"({"name": "CLEAN_NOZZLE"})", .age = 6000, .raw = false,
         .macros = Macros::UNKNOWN, .expected = "Printer state is stale"},
        {.name = "macro.execute", .parameters = R"({"name": "CLEAN_NOZZLE"})", .age = NO_OBSERVATION, .raw = false,
         .macros = Macros::UNKNOWN, .expected = "Printer is offline"},
        {.name = "macro.execute", .parameters = R"({"name": "G28"})", .state = R"({"online": false})", .raw = false,
         .macros = Macros::UNKNOWN, .expected = "Remote raw G-code is disabled locally"},
        {.name = "macro.execute", .parameters = R"({"name": "CLEAN_NOZZLE"})", .state = PRINTING,
         .macros = Macros::UNKNOWN, .expected = "Command is blocked while a print is active"},
        {.name = "macro.execute", .parameters = R"({"name": "CLEAN_NOZZLE"})", .macros = Macros::UNKNOWN},

        // Print state: compared lower-cased; unknown or missing refuses.
        {.name = "motion.home", .state = R"({"print": {"state": "PRINTING"}})",
         .expected = "Command is blocked while a print is active"},
        {.name = "motion.home", .state = R"({"print": {"state": "standby", "virtualSdActive": true}})",
         .expected = "Command is blocked while a print is active"},
        {.name = "motion.home", .state = R"({"print": {"state": "Complete"}})"},
        {.name = "motion.home", .state = R"({"print": []})", .expected = "Printer state does not permit remote commands"},
        {.name = "motion.home", .state = R"({"print": {"state": "startup"}})",
         .expected = "Printer state does not permit remote commands"},

        // Extruder commands: the active extruder only, hot enough, not while printing.
        {.name = "extruder.manual_move", .parameters = MOVE, .state = PAUSED},
        {.name = "extruder.manual_move", .parameters = MOVE, .state = R"({"print": {"state": "error"}})"},
        {.name = "extruder.manual_move", .parameters = MOVE, .state = PRINTING,
         .expected = "Manual extrusion is blocked while printing"},
        {.name = "extruder.manual_move", .parameters = R"({"extruder": "extruder1", "distanceMm": 5, "speedMmPerSecond": 2})",
         .expected = "Only the active extruder may be controlled"},
        {.name = "extruder.manual_move", .parameters = MOVE, .state = R"({"motion": {}})",
         .expected = "Only the active extruder may be controlled"},
        {.name = "extruder.manual_move", .parameters = MOVE, .state = R"({"heaters": {"extruder": {"canExtrude": false}}})",
         .expected = "Extruder is below the safe extrusion temperature"},
        {.name = "extruder.manual_move", .parameters = MOVE, .state = R"({"heaters": {"extruder": {"canExtrude": 1}}})",
         .expected = "Extruder is below the safe extrusion temperature"},
        {.name = "extruder.manual_move", .parameters = MOVE, .state = R"({"heaters": []})",
         .expected = "Extruder is below the safe extrusion temperature"},
        {.name = "extruder.manual_move", .parameters = R"({"extruder": "extruder", "distanceMm": 51, "speedMmPerSecond": 2})",
         .expected = "Manual extrusion distance exceeds safety limit"},
        {.name = "extruder.set_pressure_advance", .parameters = R"({"extruder": "extruder", "advance": 0.05})",
         .state = PRINTING},
        {.name = "extruder.set_pressure_advance", .parameters = R"({"extruder": "extruder", "advance": 2})",
         .expected = "Pressure advance is outside limits"},

        // Object exclusion: only the current, listed, not yet excluded object of an active print.
        {.name = "print.exclude_object", .parameters = R"({"objectName": "part_1"})",
         .expected = "Object exclusion requires an active print"},
        {.name = "print.exclude_object", .parameters = R"({"objectName": "part_1"})", .state = PRINTING},
        {.name = "print.exclude_object", .parameters = R"({"objectName": "part_3"})", .state = PRINTING,
         .expected = "Object is not available for exclusion"},
        {.name = "print.exclude_object", .parameters = R"({"objectName": "done"})", .state = PRINTING,
         .expected = "Object is not available for exclusion"},
        {.name = "print.exclude_object", .parameters = R"({"objectName": "part_2"})", .state = PRINTING,
         .expected = "Only the current object may be excluded"},
        {.name = "print.exclude_object", .parameters = R"({"objectName": "part_1"})",
         .state = R"({"print": {"state": "printing"}, "excludeObject": {"objects": [{"name": "part_1"}]}})",
         .expected = "Only the current object may be excluded"},
        {.name = "print.exclude_object", .parameters = R"({"objectName": "part_1"})",
         .state = R"({"print": {"state": "printing"}, "excludeObject": []})",
         .expected = "Object is not available for exclusion"},

        // While a print is active: the safe commands, within narrower limits.
        {.name = "motion.set_speed_factor", .parameters = R"({"percent": 300})", .state = PRINTING},
        {.name = "motion.set_speed_factor", .parameters = R"({"percent": 301})", .state = PRINTING,
         .expected = "Speed percent is outside limits"},
        {.name = "motion.set_speed_factor", .parameters = R"({"percent": 0.5})", .state = PRINTING,
         .expected = "Speed percent is outside limits"},
        {.name = "motion.set_speed_factor", .parameters = R"({"percent": 301})"},
        {.name = "motion.set_extrude_factor", .parameters = R"({"percent": 49})", .state = PRINTING,
         .expected = "Percent is outside active-print limits"},
        {.name = "motion.set_extrude_factor", .parameters = R"({"percent": 150})", .state = PRINTING},
        {.name = "motion.jog", .state = PAUSED, .expected = "Command is blocked while a print is active"},
        {.name = "file.delete", .state = PRINTING, .expected = "Command is blocked while a print is active"},
        {.name = "tool.select", .state = PRINTING, .expected = "Command is blocked while a print is active"},
        {.name = "job_queue.add", .state = PRINTING},
        {.name = "heater.set_target", .state = PRINTING},

        // Starting a print, from the print start or the job queue.
        {.name = "print.start", .state = R"({"print": {"state": "complete"}})"},
        {.name = "print.start", .state = R"({"print": {"state": "error"}})",
         .expected = "Printer state does not permit starting a print"},
        {.name = "print.start", .state = PRINTING, .expected = "Command is blocked while a print is active"},
        {.name = "job_queue.start", .state = R"({"print": {"state": "cancelled"}})"},
        {.name = "job_queue.start", .state = R"({"print": {"state": "error"}})",
         .expected = "Printer state does not permit starting a print"},
        // During a print the queue waits for it to end.
        {.name = "job_queue.start", .state = PRINTING},

        // A print start was answered and Klipper has not reported since:
        // the print counts as active.
        {.name = "motion.home", .starting = true, .expected = "Command is blocked while a print is active"},
        {.name = "motion.disable_motors", .starting = true, .expected = "Command is blocked while a print is active"},
        {.name = "print.start", .starting = true, .expected = "Command is blocked while a print is active"},
        {.name = "extruder.manual_move", .parameters = MOVE, .starting = true,
         .expected = "Manual extrusion is blocked while printing"},
        {.name = "job_queue.start", .state = R"({"print": {"state": "error"}})", .starting = true},
        {.name = "heater.set_target", .starting = true},
        {.name = "printer.emergency_stop", .starting = true},
    };
    // Each row is decided on its own, with a new context, so rows can be added or moved without
    // affecting others. EXPECT keeps going after a mismatch, and one run lists all the rows that a
    // policy change touches.
    for (const Row& row : rows) {
        // The message gives the macros as a number because a scoped enum cannot be streamed: 0 is
        // PRINTER, 1 NONE and 2 UNKNOWN. Features, the switch and the starting flag are not
        // printed, so two rows that differ in those alone look the same here and have to be told
        // apart by the expected text.
        EXPECT_EQ(decide(row), row.expected) << row.name << " " << row.parameters << " " << row.state << " age "
                                             << row.age << " macros " << static_cast<int>(row.macros);
    }
}

// These two predicates take the state object alone, with no age, flags or pending start, so a
// caller that cares about freshness has to check it separately.
TEST(StatePredicates, ActiveAndIdle) {
    // Two separate answers, because one is not the opposite of the other: when the state is
    // incomplete, both are false. Code that needs an idle printer must ask for idle and not for
    // "not active".
    struct Case {
        const char* state;
        bool active;
        bool idle;
    };
    // The error state counts as idle here, although the table above refuses print.start in it. An
    // active virtual SD card outweighs "standby", and the state text is compared without regard to
    // case. The fifth case has a standby print but no online member, and that alone is enough to
    // lose idle. A print member that is a string, or absent, gives neither answer.
    const Case cases[] = {
        {R"({"online": true, "print": {"state": "error"}})", false, true},
        {R"({"online": true, "print": {"state": "Standby"}})", false, true},
        {R"({"online": true, "print": {"state": "paused"}})", true, false},
        {R"({"online": true, "print": {"state": "standby", "virtualSdActive": true}})", true, false},
        {R"({"print": {"state": "standby"}})", false, false},
        {R"({"online": true, "print": "standby"})", false, false},
        {R"({"online": true})", false, false},
    };
    for (const Case& c : cases) {
        const json::object state = object(c.state);
        EXPECT_EQ(print_is_active(state), c.active) << c.state;
        // Checked for each case next to the active answer, so a change that makes an unknown state
        // count as idle shows up in the last three cases.
        EXPECT_EQ(printer_is_known_idle(state), c.idle) << c.state;
    }
}

}  // namespace
}  // namespace quorvel::commands
