#pragma once
// Member lookups with the defaults that Moonraker's answers are read with:
// a missing member reads as an empty object, an empty list or null.
#include "platform/json.hpp"

#include <string_view>

namespace quorvel::moonraker::detail {

inline const json::value EMPTY_OBJECT = json::object();
inline const json::value EMPTY_ARRAY = json::array();
inline const json::value NONE;

// object[key], or `fallback` when the key is absent.
inline const json::value& member_or(const json::object& object, std::string_view key, const json::value& fallback) {
    const json::value* found = object.if_contains(key);
    return found != nullptr ? *found : fallback;
}

}  // namespace quorvel::moonraker::detail
