#pragma once
#include "platform/errors.hpp"
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorvel::relay::test {

// Parses a JSON literal of a test.
json::value J(std::string_view text);
json::object O(std::string_view text);

// `count` nested arrays around `inner`.
json::value nested_arrays(int count, json::value inner);

// The same members in reverse key order.
json::object reversed(const json::object& members);

// An allowed object name, distinct for each i, that is none of the base objects.
std::string sensor_name(int i);

// {"fan": five fields} whose relay text is `bytes` long (at least about
// 4 MiB): four texts of escaped characters and one sized to fit. Escapes make
// its size bound far larger than its text, so limits are measured exactly.
json::object status_of_size(std::size_t bytes);

// Runs `f`, which must fail with a ValueError of exactly `message`.
template <class F>
void expect_value_error(F&& f, std::string_view message) {
    try {
        f();
        ADD_FAILURE() << "expected ValueError \"" << message << "\"";
    } catch (const ValueError& e) {
        EXPECT_EQ(std::string_view(e.what()), message);
    }
}

// Text of `n` copies of `c`.
inline std::string repeat(std::string_view c, std::size_t n) {
    std::string s;
    s.reserve(c.size() * n);
    for (std::size_t i = 0; i < n; ++i) s += c;
    return s;
}

}  // namespace quorvel::relay::test
