#pragma once
// Helpers shared by the command tests.
#include <functional>
#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "platform/json.hpp"

namespace quorvel::commands::testing {

// The text a call returns, or "!" followed by the message of the ValueError
// it throws, so that tables can hold both.
inline std::string outcome(const std::function<std::string()>& call) {
    try {
        return call();
    } catch (const ValueError& error) {
        return std::string("!") + error.what();
    }
}

inline json::object object(std::string_view text) { return json::parse(text).as_object(); }

inline std::string repeat(std::string_view unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

}  // namespace quorvel::commands::testing
