#include "moonraker/moonraker_events.hpp"

#include <cmath>

namespace quorvel::moonraker {

namespace {
template <class T>
bool same_contents(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
    if (a == b) return true;
    if (!a || !b) return false;
    return *a == *b;
}
}  // namespace

bool MoonrakerStatusEvent::operator==(const MoonrakerStatusEvent& other) const {
    return status == other.status && initial == other.initial && same_contents(objects, other.objects) &&
           same_contents(settings, other.settings) && features == other.features &&
           event_time == other.event_time && same_contents(gcode_help, other.gcode_help) &&
           authoritative == other.authoritative && request_serial == other.request_serial;
}

}  // namespace quorvel::moonraker

namespace quorvel::moonraker::detail {

std::optional<double> finite_event_time(const json::value* value) noexcept {
    if (value == nullptr || value->is_bool() || !json::is_number(*value)) {
        return std::nullopt;
    }
    double number = value->is_double()   ? value->get_double()
                    : value->is_int64() ? static_cast<double>(value->get_int64())
                                        : static_cast<double>(value->get_uint64());
    if (!std::isfinite(number)) {
        return std::nullopt;
    }
    return number;
}

std::optional<MoonrakerKlippyStateEvent> klippy_fault_event(const json::value& status) {
    const json::value* webhooks = json::find(status, "webhooks");
    if (webhooks == nullptr || !webhooks->is_object()) {
        return std::nullopt;
    }
    const json::value* state = json::find(*webhooks, "state");
    auto state_text = state != nullptr ? json::text(*state) : std::nullopt;
    if (!state_text || (*state_text != "startup" && *state_text != "error" &&
                        *state_text != "disconnected" && *state_text != "shutdown")) {
        return std::nullopt;
    }
    const json::value* message = json::find(*webhooks, "state_message");
    auto message_text = message != nullptr ? json::text(*message) : std::nullopt;
    return MoonrakerKlippyStateEvent{std::string(*state_text),
                                     message_text ? std::string(*message_text) : std::string()};
}

}  // namespace quorvel::moonraker::detail
