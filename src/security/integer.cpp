/*
 * Turns a JSON value into an int64 and, when the number does not fit, returns the nearest limit
 * marked as inexact instead of failing. to_integer picks the conversion by the value's kind and
 * passes strings to from_text, which parses the digits by hand. Values that are no number at all
 * are thrown as errors.
 */
#include "security/integer.hpp"

#include <cmath>
#include <limits>

#include "platform/errors.hpp"
#include "platform/text.hpp"

namespace quorvel::security::detail {
namespace {

constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();

Integer from_text(std::string_view s) {
    s = text::strip(s);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) throw ValueError("Invalid integer text");
    // Accumulate as a negative number so that INT64_MIN is reachable.
    std::int64_t acc = 0;
    bool exact = true;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // Single underscores between digits group them, as Python's int() allows.
        if (c == '_' && i > 0 && s[i - 1] != '_' && i + 1 < s.size() && s[i + 1] != '_') continue;
        // An underscore that gets this far is leading, trailing or doubled: "1_000" is 1000, but
        // "_1", "1_" and "1__0" are rejected.
        if (c < '0' || c > '9') throw ValueError("Invalid integer text");
        int digit = c - '0';
        if (exact) {
            // Tests for overflow before it can happen. With acc at -922337203685477580, a digit 8
            // still reaches INT64_MIN, while a 9 has the bound -922337203685477579 and sets exact
            // to false. The loop then goes on, so that bad characters further along still throw.
            if (acc < (MIN + digit) / 10) {
                exact = false;
            } else {
                acc = acc * 10 - digit;
            }
        }
    }
    if (!exact) return {negative ? MIN : MAX, false};
    if (negative) return {acc, true};
    // Without a minus sign this is 2^63, one above the maximum, and negating it would overflow.
    if (acc == MIN) return {MAX, false};
    return {-acc, true};
}

}  // namespace

Integer to_integer(const json::value& v) {
    switch (v.kind()) {
        case json::kind::int64:
            return {v.get_int64(), true};
        case json::kind::uint64: {
            std::uint64_t u = v.get_uint64();
            if (u > static_cast<std::uint64_t>(MAX)) return {MAX, false};
            return {static_cast<std::int64_t>(u), true};
        }
        case json::kind::double_: {
            double d = v.get_double();
            if (std::isnan(d)) throw ValueError("Cannot convert NaN to an integer");
            if (std::isinf(d)) throw OverflowError("Cannot convert infinity to an integer");
            // Truncating comes before the range tests, so -3.9 becomes -3.
            d = std::trunc(d);
            // 2^63 is exactly representable; anything at or beyond it is outside int64.
            if (d >= 9223372036854775808.0) return {MAX, false};
            // The comparison is strict because -2^63 is itself a valid int64.
            if (d < -9223372036854775808.0) return {MIN, false};
            return {static_cast<std::int64_t>(d), true};
        }
        case json::kind::bool_:
            return {v.get_bool() ? 1 : 0, true};
        case json::kind::string:
            return from_text(json::sv(v.get_string()));
        default:
            throw TypeError("Value is not an integer");
    }
}

}  // namespace quorvel::security::detail
