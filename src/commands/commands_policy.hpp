#pragma once
// The command policy: whether one remote command may run now, and the two
// predicates over the safety projection that other subsystems share.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/json.hpp"
#include "protocol/protocol_catalog.hpp"

namespace quorvel::commands {

inline constexpr std::array<std::string_view, 2> PRINTING_STATES = {"printing", "paused"};
inline constexpr std::array<std::string_view, 5> READY_STATES = {"standby", "ready", "complete", "cancelled",
                                                                  "error"};
// The commands still allowed while a print is active.
inline constexpr std::array<std::string_view, 16> PRINTING_SAFE_COMMANDS = {
    "print.pause",        "print.resume",           "print.cancel",
    "print.exclude_object", "motion.set_speed_factor", "motion.set_extrude_factor",
    "extruder.set_pressure_advance", "heater.set_target", "fan.set_speed",
    "lighting.set",       "job_queue.add",          "job_queue.remove",
    "job_queue.clear",    "job_queue.start",        "job_queue.pause",
    "job_queue.jump",
};
// A state observation at most this old counts as fresh.
inline constexpr std::int64_t STATE_MAX_AGE_MS = 5000;

// (safety projection, wall-clock milliseconds it was observed at).
using StateObservation = std::pair<json::object, std::int64_t>;

// What the policy weighs besides the command itself. An absent observation,
// feature map or switch means unknown.
struct PolicyContext {
    std::optional<StateObservation> state_observation;
    // The Moonraker feature flags; only the boolean true counts as set.
    const json::object* features = nullptr;
    std::optional<bool> raw_gcode_enabled;
    std::int64_t now_ms = 0;
    // The printer's macros as Klipper's command names; null while unknown.
    // A macro call that Klipper reads as no macro of this set answers to the
    // raw G-code rules.
    const protocol::GcodeMacroSet* gcode_macros = nullptr;
    // A print start was answered and no printer status has been observed
    // since: Klipper reports the new print state only with its next batch,
    // so a print counts as active meanwhile.
    bool print_starting = false;
};

// The commands that stop or hold a print: sent whenever Moonraker may be
// reachable, whatever else the state shows.
inline constexpr std::array<std::string_view, 3> STOPPING_COMMANDS = {"printer.emergency_stop", "print.cancel",
                                                                      "print.pause"};

// Returns when the command may run now; otherwise throws ValueError with the
// reason (or a parameter validator's own refusal).
void authorize_command(std::string_view name, const json::object& parameters, const PolicyContext& context);

// Whether the safety projection shows an active print (a printing or paused
// state, or a virtual SD card that is printing).
bool print_is_active(const json::object& state);
// Whether the safety projection shows an online printer with no print
// running. Looks at no observation time; callers check freshness.
bool printer_is_known_idle(const json::object& state);

}  // namespace quorvel::commands
