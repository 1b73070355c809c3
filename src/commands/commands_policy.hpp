#pragma once
// The command policy: whether one remote command may run now, and the two
// predicates over the safety projection that other subsystems share.
#include <array>
#include <cstdint>
#include <string_view>

#include "platform/json.hpp"

namespace quorvel::commands {

inline constexpr std::array<std::string_view, 2> PRINTING_STATES = {"printing", "paused"};
inline constexpr std::array<std::string_view, 5> READY_STATES = {"standby", "ready", "complete", "cancelled",
                                                                  "error"};
// A state observation at most this old counts as fresh.
inline constexpr std::int64_t STATE_MAX_AGE_MS = 5000;

// Whether the safety projection shows an active print (a printing or paused
// state, or a virtual SD card that is printing).
bool print_is_active(const json::object& state);
// Whether the safety projection shows an online printer with no print
// running. Looks at no observation time; callers check freshness.
bool printer_is_known_idle(const json::object& state);

}  // namespace quorvel::commands
