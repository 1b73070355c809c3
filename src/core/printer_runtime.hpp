#pragma once
// Everything that belongs to the one printer the agent serves and that the
// long-running parts share: relay state, console store, Spoolman state,
// Moonraker feature flags, the Spoolman refresh event and the publish lock.
#include <array>
#include <memory>
#include <string_view>
#include <utility>

#include "core/config.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "protocol/protocol_catalog.hpp"
#include "protocol/protocol_console.hpp"
#include "relay/relay_state.hpp"

namespace quorvel::core {

// The feature flags a runtime starts with, in announcement order.
inline constexpr std::array<std::pair<std::string_view, bool>, 8> DEFAULT_MOONRAKER_FEATURES{{
    {"faultRecoveryRestart", true},
    {"macroParameters", true},
    {"excludeObject", false},
    {"printHistory", false},
    {"jobQueue", false},
    {"toolchanger", false},
    {"spoolman", false},
    {"lighting", false},
}};

// A new map of DEFAULT_MOONRAKER_FEATURES, keys in the same order.
json::object default_moonraker_features();

// What the runtime reads of its owner.
class RuntimeHost {
public:
    virtual const Config& config() const = 0;
    virtual bool remote_gcode_enabled() const = 0;

protected:
    ~RuntimeHost() = default;
};

class PrinterRuntime {
public:
    explicit PrinterRuntime(const RuntimeHost& host, platform::Clock clock = platform::Clock::system());
    PrinterRuntime(const PrinterRuntime&) = delete;
    PrinterRuntime& operator=(const PrinterRuntime&) = delete;

    // A new capabilities document from the host's raw G-code switch and the
    // flags as they stand; only the boolean true counts as a set flag.
    json::object capabilities() const;

    const RuntimeHost& host;
    relay::RelayState state;
    protocol::ConsoleStore console;
    json::object spoolman_state;
    // Replaced as a whole by the observer; readers take it at the moment of use.
    json::object moonraker_features;
    // The printer's G-code macros from Klipper's object list, upper-cased;
    // null until a list is read and again whenever Klippy goes away. Replaced,
    // never changed: a reader keeps the set it took.
    std::shared_ptr<const protocol::GcodeMacroSet> gcode_macros;
    platform::AsyncEvent spool_refresh_requested;
    platform::AsyncMutex state_publish_lock;
};

}  // namespace quorvel::core
