#pragma once
#include "platform/json.hpp"

#include <string>
#include <string_view>

namespace quorvel::relay::test {

// Parses a JSON literal of a test.
json::value J(std::string_view text);
json::object O(std::string_view text);

// `count` nested arrays around `inner`.
json::value nested_arrays(int count, json::value inner);

// `count` distinct allowed object names that are none of the base objects.
std::string sensor_name(int i);

// {"fan": five fields} whose relay text is `bytes` long (at least about
// 4 MiB): four texts of escaped characters and one sized to fit. Escapes make
// its size bound far larger than its text, so limits are measured exactly.
json::object status_of_size(std::size_t bytes);

// Text of `n` copies of `c`.
inline std::string repeat(std::string_view c, std::size_t n) {
    std::string s;
    s.reserve(c.size() * n);
    for (std::size_t i = 0; i < n; ++i) s += c;
    return s;
}

}  // namespace quorvel::relay::test
