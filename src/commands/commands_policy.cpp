#include "commands/commands_policy.hpp"

#include <algorithm>
#include <string>

#include "platform/text.hpp"
#include "platform/unicode.hpp"

namespace quorvel::commands {

namespace {

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

// The print object, an empty one when missing; null when it is not an object.
const json::object* print_object(const json::object& state) {
    static const json::object EMPTY;
    const auto* entry = state.if_contains("print");
    if (entry == nullptr) return &EMPTY;
    return entry->if_object();
}

// The print state lower-cased, "" when it is missing or not text.
std::string print_state(const json::object& printing) {
    const auto* value = printing.if_contains("state");
    if (value == nullptr || !value->is_string()) return {};
    const std::string_view text = value->as_string();
    // Text that is not valid UTF-8 cannot name a known state either way.
    return text::valid_utf8(text) ? unicode::to_lower(text) : std::string(text);
}

bool exactly_true(const json::value* value) { return value != nullptr && value->is_bool() && value->as_bool(); }

}  // namespace

bool print_is_active(const json::object& state) {
    const json::object* printing = print_object(state);
    if (printing == nullptr) return false;
    if (contains(PRINTING_STATES, print_state(*printing))) return true;
    return exactly_true(printing->if_contains("virtualSdActive"));
}

bool printer_is_known_idle(const json::object& state) {
    const auto* printing = state.if_contains("print");
    if (printing == nullptr || !printing->is_object()) return false;
    return exactly_true(state.if_contains("online")) && contains(READY_STATES, print_state(printing->as_object())) &&
           !print_is_active(state);
}

}  // namespace quorvel::commands
