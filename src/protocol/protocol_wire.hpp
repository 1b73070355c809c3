#pragma once
// The relay message envelope, its structural check and the capabilities
// document the agent announces to the cloud.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/clock.hpp"
#include "platform/json.hpp"

namespace quorvel::protocol {

// Version written into every envelope built here and reported by the local
// identity route and the mDNS record. The relay itself carries 4.
inline constexpr std::int64_t PROTOCOL_VERSION = 3;
// Upper bound of print durations in state data: 2^31 - 1 seconds.
inline constexpr std::int64_t MAX_PRINT_DURATION_SECONDS = 2147483647;

// One optional envelope field: JSON null unless the caller gives a value. The
// value goes into the envelope unchanged, whatever its JSON type.
struct EnvelopeField {
    json::value value;

    EnvelopeField() = default;
    EnvelopeField(std::nullptr_t) {}
    EnvelopeField(std::nullopt_t) {}
    template <class T>
        requires std::constructible_from<json::value, T&&>
    EnvelopeField(T&& v) : value(std::forward<T>(v)) {}
    template <class T>
        requires std::constructible_from<json::value, const T&>
    EnvelopeField(const std::optional<T>& v) {
        if (v) value = json::value(*v);
    }
};

// The five optional fields, each given or left out on its own; use
// designated initialisers: {.connection_epoch = e, .state_session_id = s}.
struct EnvelopeOptions {
    EnvelopeField connection_epoch{};
    EnvelopeField state_session_id{};
    EnvelopeField sequence{};
    EnvelopeField reply_to{};
    // Null means absent: observedAt then equals timestamp. A given 0 stays 0.
    EnvelopeField observed_at{};
};

// Builds a new envelope with all eleven keys in their fixed order. Reads the
// wall clock once and draws a fresh version-4 UUID; checks nothing.
json::object envelope(std::string_view message_type, std::string_view printer_id,
                      json::object data, const EnvelopeOptions& options = {},
                      const platform::Clock& clock = platform::Clock::system());

// True when `message` is a complete, well-formed envelope of PROTOCOL_VERSION
// with the rules of its type. Never throws for any input.
bool validate_envelope(const json::value& message) noexcept;

namespace detail {
bool validate_command_data(const json::object& data) noexcept;
bool validate_printer_state_data(const json::object& data) noexcept;
bool validate_fan_components(const json::object& data) noexcept;
bool valid_duration(const json::value& value, bool strictly_positive = false) noexcept;
}  // namespace detail

// The features that follow the printer; every one is false unless given.
struct CapabilityFlags {
    bool exclude_object = false;
    bool print_history = false;
    bool job_queue = false;
    bool toolchanger = false;
    bool spoolman = false;
    bool lighting = false;
};

// The `capabilities.snapshot` data: a new document on every call.
json::object capabilities(bool remote_gcode_enabled = false, const CapabilityFlags& flags = {});

}  // namespace quorvel::protocol
