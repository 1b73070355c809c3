#include "protocol/protocol_moonraker.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "platform/errors.hpp"
#include "protocol/protocol_common.hpp"

namespace quorvel::protocol {

namespace {

// The axes of a valid position, the first four (E is 0.0 when absent).
// Throws ValueError("invalid Moonraker position") otherwise.
std::array<double, 4> position_axes(const json::value& values) {
    if (!values.is_array()) throw ValueError("invalid Moonraker position");
    const auto& array = values.get_array();
    // X, Y, Z and E, then one element per extra G-code axis (a manual
    // stepper registered with GCODE_AXIS), which is accepted but not named.
    if (array.size() < 3) throw ValueError("invalid Moonraker position");
    std::array<double, 4> axes{0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < array.size(); ++i) {
        auto axis = detail::number(array[i]);  // finite numbers only, never booleans
        if (!axis) throw ValueError("invalid Moonraker position");
        if (i < axes.size()) axes[i] = *axis;
    }
    return axes;
}

}  // namespace

json::object position_object(const json::value& values) {
    const auto axes = position_axes(values);
    json::object position;
    position["x"] = axes[0];
    position["y"] = axes[1];
    position["z"] = axes[2];
    position["e"] = axes[3];
    return position;
}

void validate_position_fields(const json::value& status) {
    if (!status.is_object()) throw ValueError("invalid Moonraker status");
    validate_position_fields(status.get_object());
}

void validate_position_fields(const json::object& status) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> FIELDS = {{
        {"gcode_move", "gcode_position"},
        {"toolhead", "position"},
        {"motion_report", "live_position"},
    }};
    for (const auto& [object_name, field] : FIELDS) {
        const auto* object = status.if_contains(object_name);
        if (object == nullptr) continue;
        if (!object->is_object()) throw ValueError("invalid Moonraker motion object");
        // Checked on every status update: nothing is built.
        if (const auto* position = object->get_object().if_contains(field)) position_axes(*position);
    }
}

}  // namespace quorvel::protocol
