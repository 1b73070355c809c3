// decode_url must never crash; every text it accepts is the canonical
// encoding of its bytes (apart from the optional "=" padding), and the
// standard alphabet round-trips the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base64.hpp"

namespace b64 = quorvel::base64;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto decoded = b64::decode_url(input);
    if (decoded) {
        std::string_view canonical = input;
        while (!canonical.empty() && canonical.back() == '=') canonical.remove_suffix(1);
        if (b64::encode_url(*decoded) != canonical) std::abort();
        if (b64::decode(b64::encode(*decoded)) != decoded) std::abort();
    }
    // The standard decoder is as strict: what it accepts re-encodes to itself.
    if (auto standard = b64::decode(input)) {
        if (b64::encode(*standard) != input) std::abort();
    }
    return 0;
}
