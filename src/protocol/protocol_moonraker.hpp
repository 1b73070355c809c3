#pragma once
// Checks of the motion positions in Moonraker status data.
#include "platform/json.hpp"

namespace quorvel::protocol {

// {x, y, z, e} doubles from an array of 3 or more finite numbers, the first
// four (e = 0.0 for three; extra axes follow E). Throws
// ValueError("invalid Moonraker position") otherwise.
json::object position_object(const json::value& values);

// Checks gcode_move.gcode_position, toolhead.position and
// motion_report.live_position where present. Throws ValueError with
// "invalid Moonraker status", "invalid Moonraker motion object" or
// "invalid Moonraker position" at the first problem.
void validate_position_fields(const json::value& status);
void validate_position_fields(const json::object& status);

}  // namespace quorvel::protocol
