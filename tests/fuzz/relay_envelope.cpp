// Every message the cloud sends passes envelope validation before dispatch;
// whatever parses must be judged without a crash, and anything judged valid
// must be writable in the relay form within the message bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json.hpp"
#include "relay/relay_protocol.hpp"

using namespace quorvel;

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
    return 0;
}
