/*
 * Decides whether one remote command may run at this moment, from the observed printer state, the
 * feature flags and the local raw G-code switch. authorize_command applies its checks in a fixed
 * order; the first that fails throws a ValueError carrying the reason, and a normal return means
 * permission. The order carries meaning: raw G-code and feature gates come before the state,
 * stopping commands leave before the staleness check, and restarts leave before the online check.
 * The helpers read the JSON state defensively, so a missing or wrongly typed field reads as not
 * set.
 */
#include "commands/commands_policy.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "commands/commands_compiler.hpp"
#include "platform/errors.hpp"
#include "platform/text.hpp"
#include "platform/unicode.hpp"

namespace quorvel::commands {

namespace {

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

// The print object, an empty one when missing; null when it is not an object.
const json::object* print_object(const json::object& state) {
    // Static because its address is returned and has to outlive the call.
    static const json::object EMPTY;
    const auto* entry = state.if_contains("print");
    if (entry == nullptr) return &EMPTY;
    return entry->if_object();
}

// The print state lower-cased, "" when it is missing or not text.
std::string lowered_print_state(const json::object& printing) {
    const auto* value = printing.if_contains("state");
    // The empty result is in neither PRINTING_STATES nor READY_STATES, so authorize_command
    // refuses commands that depend on the print state.
    if (value == nullptr || !value->is_string()) return {};
    const std::string_view text = value->as_string();
    // Text that is not valid UTF-8 cannot name a known state either way.
    return text::valid_utf8(text) ? unicode::to_lower(text) : std::string(text);
}

// The text "true" or the number 1 does not count, so a badly typed flag never opens a gate.
bool exactly_true(const json::value* value) { return value != nullptr && value->is_bool() && value->as_bool(); }

[[noreturn]] void refuse(const char* message) { throw ValueError(message); }

bool flag_set(const json::object& features, std::string_view flag) { return exactly_true(features.if_contains(flag)); }

bool is_text(const json::value* value, std::string_view expected) {
    return value != nullptr && value->is_string() && value->get_string() == expected;
}

const json::object& object_or_empty(const json::value* value) {
    static const json::object EMPTY;
    return value != nullptr && value->is_object() ? value->get_object() : EMPTY;
}

bool is_restart(std::string_view name) { return name == "klipper.restart" || name == "firmware.restart"; }

// A macro call runs a macro only when Klipper reads its name as one of the
// printer's macros and not as a G, M or T command; anything else (G28,
// FORCE_MOVE, SET_KINEMATIC_POSITION, ...) is raw G-code in disguise and
// answers to the raw G-code rules, as does every name while the macros are
// not known.
enum class RawRules { no, yes, unless_a_macro /* the macros are not known */ };

// Says which rules a command answers to. Only raw.gcode and macro.execute can yield anything but
// `no`; `unless_a_macro` lets the caller report a printer that is not ready instead of a switch
// that is off.
RawRules raw_gcode_rules(std::string_view name, const json::object& parameters, const protocol::GcodeMacroSet* macros) {
    if (name == "raw.gcode") return RawRules::yes;
    if (name != "macro.execute") return RawRules::no;
    const json::value* macro = parameters.if_contains("name");
    // No text: the compiler refuses it before anything is sent.
    if (macro == nullptr || !macro->is_string()) return RawRules::no;
    const std::string_view text = json::sv(macro->get_string());
    // Tested before the macro set, so a traditional command name is raw G-code even while the
    // macros are unknown.
    if (traditional_command_name(text)) return RawRules::yes;
    if (macros == nullptr) return RawRules::unless_a_macro;
    // The set holds names in Klipper's form, so the requested name must be converted the same way
    // before the lookup.
    return macros->contains(klipper_command_name(text)) ? RawRules::no : RawRules::yes;
}

// Each gate names the command it guards, and a command that matches none passes. The caller skips
// this function when the feature map is unknown, so here a missing flag means the feature is off.
void feature_gates(std::string_view name, const json::object& parameters, const json::object& features) {
    if (is_restart(name) && !flag_set(features, "faultRecoveryRestart")) refuse("Fault recovery restart is unavailable");
    if (name == "print.exclude_object" && !flag_set(features, "excludeObject")) refuse("Exclude object is unavailable");
    if (name.starts_with("job_queue.") && !flag_set(features, "jobQueue")) refuse("Job queue is unavailable");
    if (name == "tool.select" && !flag_set(features, "toolchanger")) refuse("Toolchanger is unavailable");
    if (name == "spool.assign" && !(flag_set(features, "toolchanger") && flag_set(features, "spoolman"))) {
        refuse("Spool assignment is unavailable");
    }
    if (name == "lighting.set" && !flag_set(features, "lighting")) refuse("Lighting is unavailable");
    if (name == "macro.execute") {
        const json::value* arguments = parameters.if_contains("arguments");
        // A macro call without arguments, or with an empty object, needs no macroParameters flag.
        if (arguments != nullptr && arguments->is_object() && !arguments->get_object().empty() &&
            !flag_set(features, "macroParameters")) {
            refuse("Macro parameters are unavailable");
        }
    }
}

void extruder_rules(std::string_view name, const json::object& parameters, const json::object& state,
                    const std::string& print_state, bool active_print) {
    const std::string extruder = safe_extruder(parameters);
    const json::value* motion = state.if_contains("motion");
    // A missing motion object or active extruder refuses as well: the extruder has to be shown as
    // active, not merely not shown as inactive.
    if (motion == nullptr || !motion->is_object() || !is_text(motion->get_object().if_contains("activeExtruder"), extruder)) {
        refuse("Only the active extruder may be controlled");
    }
    if (name == "extruder.manual_move") {
        // Called for its checks alone: it throws on bad values and the result is dropped.
        manual_extrude_values(parameters);
        // active_print can be true while the state still reads "standby", when a start was just
        // answered or the virtual SD card is active. Only "paused" lifts the block.
        if (active_print && print_state != "paused") refuse("Manual extrusion is blocked while printing");
        if (!contains(READY_STATES, print_state) && print_state != "paused") {
            refuse("Printer state does not permit manual extrusion");
        }
        const json::object& heaters = object_or_empty(state.if_contains("heaters"));
        const json::value* heater = heaters.if_contains(extruder);
        if (heater != nullptr && !heater->is_object()) refuse("Extruder is below the safe extrusion temperature");
        // A heater that is not listed becomes an empty object here, so canExtrude is absent and
        // the move is refused.
        if (!exactly_true(object_or_empty(heater).if_contains("canExtrude"))) {
            refuse("Extruder is below the safe extrusion temperature");
        }
    } else {
        pressure_advance_values(parameters);
    }
}

void exclusion_rules(const json::object& parameters, const json::object& state, bool active_print) {
    if (!active_print) refuse("Object exclusion requires an active print");
    const std::string object_name = safe_object_name(parameters);
    const json::value* exclude_value = state.if_contains("excludeObject");
    // With objects A and B, excludedNames holding A, and currentObject B, a request for B passes.
    // A is refused as already excluded, and C as not known.
    bool known = false;
    bool excluded = false;
    bool current = false;
    if (exclude_value != nullptr && exclude_value->is_object()) {
        const json::object& exclude = exclude_value->get_object();
        if (const json::value* objects = exclude.if_contains("objects"); objects != nullptr && objects->is_array()) {
            for (const json::value& entry : objects->get_array()) {
                if (entry.is_object() && is_text(entry.get_object().if_contains("name"), object_name)) known = true;
            }
        }
        if (const json::value* names = exclude.if_contains("excludedNames"); names != nullptr && names->is_array()) {
            for (const json::value& entry : names->get_array()) {
                if (is_text(&entry, object_name)) excluded = true;
            }
        }
        current = is_text(exclude.if_contains("currentObject"), object_name);
    }
    if (!known || excluded) refuse("Object is not available for exclusion");
    if (!current) refuse("Only the current object may be excluded");
}

// An observation from the future is stale too, and testing that first keeps the difference from
// going negative. The unsigned subtraction cannot overflow even for a very negative time. With now
// at 10000, an observation at 5000 is exactly 5000 old and still fresh; one at 4999 or 10001 is
// stale.
bool stale(const StateObservation& observation, std::int64_t now_ms) {
    const std::int64_t observed_at = observation.second;
    return observed_at > now_ms || static_cast<std::uint64_t>(now_ms) - static_cast<std::uint64_t>(observed_at) >
                                       static_cast<std::uint64_t>(STATE_MAX_AGE_MS);
}

}  // namespace

void authorize_command(std::string_view name, const json::object& parameters, const PolicyContext& context) {
    const RawRules rules = raw_gcode_rules(name, parameters, context.gcode_macros);
    const bool raw_rules = rules != RawRules::no;
    // An unset switch does not compare equal to false, so only a switch known to be off refuses
    // here.
    if (raw_rules && context.raw_gcode_enabled == false) {
        // The macros are unknown only while Klippy is not ready (or has just
        // become ready and its objects are not read yet): a call that may
        // name one waits for the printer, so say so rather than blame the switch.
        if (rules == RawRules::unless_a_macro) {
            if (context.state_observation && stale(*context.state_observation, context.now_ms)) {
                refuse("Printer state is stale");
            }
            refuse("Printer is offline");
        }
        refuse("Remote raw G-code is disabled locally");
    }
    if (context.features != nullptr) feature_gates(name, parameters, *context.features);

    // Without an observation the state rules below have nothing to judge. Only restarts, which
    // need a fault that is actually seen, are refused; other commands return as permitted.
    if (!context.state_observation) {
        if (is_restart(name)) refuse("Printer state is unavailable");
        return;
    }
    const json::object& state = context.state_observation->first;
    if (contains(STOPPING_COMMANDS, name)) {
        // Stopping is always the safe direction: old state, a dropped
        // Moonraker socket or an unknown print state hold nothing back. Only
        // a Klippy seen shut down is stopped already.
        const json::object& links = object_or_empty(state.if_contains("connection"));
        // A stale "shutdown" does not count, since Klippy may have come back since then and a stop
        // must still get through.
        if (!stale(*context.state_observation, context.now_ms) && is_text(links.if_contains("klippy"), "shutdown")) {
            refuse("Printer is already shut down");
        }
        return;
    }
    if (stale(*context.state_observation, context.now_ms)) refuse("Printer state is stale");

    if (is_restart(name)) {
        if (!parameters.empty()) refuse("Restart parameters must be empty");
        const json::value* connection = state.if_contains("connection");
        const json::object* links = connection != nullptr ? connection->if_object() : nullptr;
        // A restart needs Moonraker online to carry it and Klippy in a fault. It returns before
        // the `online` check below, so a faulted printer that is not reported online can still be
        // recovered.
        if (links == nullptr || !is_text(links->if_contains("moonraker"), "online") ||
            !(is_text(links->if_contains("klippy"), "error") || is_text(links->if_contains("klippy"), "shutdown"))) {
            refuse("Printer state does not permit fault recovery");
        }
        return;
    }
    if (!exactly_true(state.if_contains("online"))) refuse("Printer is offline");
    // A call to a known macro needs only a fresh, online state and skips the print rules, so it
    // may run during a print. A macro call under the raw rules goes on and is blocked by an active
    // print, because macro.execute is not in PRINTING_SAFE_COMMANDS.
    if (name == "macro.execute" && !raw_rules) return;

    const json::object* printing = print_object(state);
    const std::string print_state = printing != nullptr ? lowered_print_state(*printing) : std::string();
    // print_starting covers the gap in which the state may still read "standby" although a start
    // was answered.
    const bool active_print = context.print_starting || print_is_active(state);
    if (!contains(PRINTING_STATES, print_state) && !contains(READY_STATES, print_state)) {
        refuse("Printer state does not permit remote commands");
    }
    if (name == "extruder.manual_move" || name == "extruder.set_pressure_advance") {
        extruder_rules(name, parameters, state, print_state, active_print);
    }
    if (name == "print.exclude_object") exclusion_rules(parameters, state, active_print);
    if (active_print) {
        // Has to come before the list check, which does not contain manual extrusion and would
        // refuse it; extruder_rules has already approved this move.
        if (name == "extruder.manual_move" && print_state == "paused") return;
        if (!contains(PRINTING_SAFE_COMMANDS, name)) refuse("Command is blocked while a print is active");
        if (name == "motion.set_speed_factor") {
            const double percent = finite_number(parameters, "percent");
            // Written as a negated range so that a NaN would be refused too, as every comparison
            // with it is false.
            if (!(percent >= 1 && percent <= 300)) refuse("Speed percent is outside limits");
        }
        if (name == "motion.set_extrude_factor") {
            const double percent = finite_number(parameters, "percent");
            // These limits apply only during an active print; outside one, this function does not
            // look at the percentage.
            if (!(percent >= 50 && percent <= 150)) refuse("Percent is outside active-print limits");
        }
    }
    // Starting the job queue outside a print starts its next job at once;
    // during one, the queue waits for it to end.
    if (name == "print.start" || (name == "job_queue.start" && !active_print)) {
        // READY_STATES without "error": after a failed print other commands may pass, but a new
        // print may not start until the state has changed.
        static constexpr std::array<std::string_view, 4> START_STATES = {"standby", "ready", "complete", "cancelled"};
        if (active_print || !contains(START_STATES, print_state)) refuse("Printer state does not permit starting a print");
    }
}

bool print_is_active(const json::object& state) {
    const json::object* printing = print_object(state);
    if (printing == nullptr) return false;
    if (contains(PRINTING_STATES, lowered_print_state(*printing))) return true;
    // Catches a file being printed from the virtual SD card while the state text does not say so.
    return exactly_true(printing->if_contains("virtualSdActive"));
}

// Not the opposite of print_is_active: when the print object is missing both return false, so an
// unknown printer is neither printing nor idle.
bool printer_is_known_idle(const json::object& state) {
    const auto* printing = state.if_contains("print");
    if (printing == nullptr || !printing->is_object()) return false;
    return exactly_true(state.if_contains("online")) && contains(READY_STATES, lowered_print_state(printing->as_object())) &&
           !print_is_active(state);
}

}  // namespace quorvel::commands
