/*
 * Converts JSON values of uncertain type for the other protocol code. The two numeric converters
 * share one step that accepts any JSON number kind and refuses non-finite values; the text
 * converter strips first and then tests for emptiness.
 */
#include "protocol/protocol_common.hpp"

#include <cmath>

#include "platform/text.hpp"

namespace quorvel::protocol::detail {

namespace {

std::optional<double> finite_double(const json::value& value) noexcept {
    double d;
    if (value.is_int64()) {
        d = static_cast<double>(value.get_int64());
    } else if (value.is_uint64()) {
        d = static_cast<double>(value.get_uint64());
    } else if (value.is_double()) {
        d = value.get_double();
    } else {
        return std::nullopt;  // booleans, text, null, arrays, objects
    }
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

}  // namespace

std::optional<double> number(const json::value& value, std::optional<double> fallback) noexcept {
    if (auto d = finite_double(value)) return d;
    return fallback;
}

std::int64_t integer(const json::value& value, std::int64_t fallback,
                     std::optional<std::int64_t> minimum) noexcept {
    const auto d = finite_double(value);
    // 3.0 passes and gives 3, while 3.5 gives the fallback.
    if (!d || std::trunc(*d) != *d) return fallback;
    // 2^63 is the first double outside int64; -2^63 itself fits.
    constexpr double LIMIT = 9223372036854775808.0;
    // Must precede the cast, because converting an out-of-range double to an integer is undefined
    // behaviour.
    if (*d >= LIMIT || *d < -LIMIT) return fallback;
    const auto candidate = static_cast<std::int64_t>(*d);
    // Only the candidate is compared with the minimum, so a fallback below it is returned as it
    // is.
    if (minimum && candidate < *minimum) return fallback;
    return candidate;
}

std::optional<std::string> nonempty_string(const json::value& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string_view stripped = text::strip(json::sv(value.get_string()));
    if (stripped.empty()) return std::nullopt;
    return std::string(stripped);
}

}  // namespace quorvel::protocol::detail
