#pragma once
// Turns loosely typed printer values into the exact types relay documents
// carry, returning a fallback instead of failing.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/json.hpp"

namespace quorvel::protocol::detail {

// A finite JSON number (never a boolean) as a double; otherwise `fallback`.
std::optional<double> number(const json::value& value,
                             std::optional<double> fallback = std::nullopt) noexcept;

// A JSON number with no fractional part as an integer, when not below
// `minimum`; otherwise `fallback` (never clamped, never checked). Integral
// values beyond the int64 range also give `fallback`.
std::int64_t integer(const json::value& value, std::int64_t fallback,
                     std::optional<std::int64_t> minimum = std::nullopt) noexcept;

// Text stripped of the white-space code points at both ends; absent for
// anything that is not text or is blank.
std::optional<std::string> nonempty_string(const json::value& value);

}  // namespace quorvel::protocol::detail
