// Any text given as a URL, port or path setting is taken or refused with a
// ValueError; nothing else may escape and nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "platform/errors.hpp"

namespace {

template <class F>
void only_value_errors(F&& f) {
    try {
        f();
    } catch (const quorvel::ValueError&) {
    } catch (...) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    // The first line feed, if any, separates an HTTP origin from a WebSocket URL.
    const auto split = input.find('\n');
    const std::string first = input.substr(0, split);
    const std::string second = split == std::string::npos ? input : input.substr(split + 1);

    only_value_errors([&] {
        const quorvel::core::SplitUrl url = quorvel::core::split_url(input);
        (void)url.port();
        if (url.authority && input.find(*url.authority) == std::string::npos) std::abort();
    });
    only_value_errors([&] { (void)quorvel::core::cloud_http_url(input); });
    only_value_errors([&] {
        quorvel::core::Config config;
        config.cloud_ws_url = input;
        (void)config.relay_ws_url();
    });
    only_value_errors([&] {
        std::vector<std::string> errors;
        quorvel::core::detail::validate_url(errors, "QUORVEL_MOONRAKER_URL", input, {"http", "https"});
        quorvel::core::detail::validate_cloud_pair(errors, first, second);
        if (errors.size() > 2) std::abort();
    });
    only_value_errors([&] { (void)quorvel::core::detail::parse_port(input); });
    only_value_errors([&] {
        const std::string path = quorvel::core::normal_path(input).string();
        if (path.empty() || path.find("//") != std::string::npos) std::abort();
    });
    return 0;
}
