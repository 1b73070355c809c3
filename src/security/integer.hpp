#pragma once
// Reading a JSON value as an integer the way the platform's Python peers do:
// integers unchanged, reals truncated toward zero, booleans as 1 and 0, text
// holding a decimal integer (optional sign, surrounding white space, single
// underscores between digits) as that integer.
#include <cstdint>

#include "platform/json.hpp"

namespace quorvel::security::detail {

struct Integer {
    std::int64_t value;  // saturated at the int64 limits when !exact
    bool exact;          // false when the true value lies outside int64
};

// Throws ValueError for other text and for NaN (OverflowError, a ValueError,
// for infinities); TypeError for null, arrays and objects.
Integer to_integer(const json::value& v);

}  // namespace quorvel::security::detail
