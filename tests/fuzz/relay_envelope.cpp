// Every message the cloud sends passes envelope validation before dispatch;
// whatever parses must be judged without a crash, and anything judged valid
// must be writable in the relay form within the message bound. The size test
// of bounded JSON may skip measuring when a bound settles it, so it must still
// fall exactly at the relay text's length; and whatever the status filter
// accepts must fit in a state message that passes the send check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <string_view>

#include "platform/errors.hpp"
#include "platform/json.hpp"
#include "relay/relay_protocol.hpp"

using namespace quorvel;

namespace {

void check_size_boundary(const json::value& v) {
    if (!relay::bounded_json(v, std::numeric_limits<std::size_t>::max())) return;
    const std::size_t n = json::wire_bytes(v);
    if (!relay::bounded_json(v, n) || relay::bounded_json(v, n - 1)) std::abort();
}

// Treats an object of objects as a printer status with every field selected.
void check_filtered_status_is_sendable(const json::value& v) {
    const auto* status = v.if_object();
    if (!status) return;
    json::object objects;
    for (const auto& member : *status) {
        const auto* fields = member.value().if_object();
        if (!fields) return;
        json::array names;
        for (const auto& field : *fields) names.emplace_back(field.key());
        objects.emplace(member.key(), std::move(names));
    }
    json::object filtered;
    try {
        filtered = relay::filter_status(*status, objects);
    } catch (const ValueError&) {
        return;
    }
    json::object data{{"status", std::move(filtered)}};
    json::object message{{"v", relay::VERSION}, {"data", std::move(data)}};
    if (!relay::bounded_json(message, relay::MAX_CACHE_BYTES)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = json::try_parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    bool bounded = relay::bounded_json(*parsed);
    if (relay::validate_relay_envelope(*parsed)) {
        if (!bounded || json::wire_bytes(*parsed) > relay::MAX_MESSAGE_BYTES) std::abort();
        if (const auto* body = json::find(*parsed, "data")) {
            (void)relay::valid_state_data(*body, true);
        }
    }
    check_size_boundary(*parsed);
    check_filtered_status_is_sendable(*parsed);
    return 0;
}
