#pragma once
// Immutable records that the Moonraker event stream hands to its consumer.
#include "platform/json.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

namespace quorvel::moonraker {

// Names of the printer objects that Klipper offers.
using ObjectSet = std::set<std::string>;
// Upper-case G-code command name -> help text.
using GcodeHelp = std::map<std::string, std::string>;
// Moonraker feature flag name -> value.
using FeatureFlags = std::map<std::string, bool>;

// A status of printer objects: the answer to a subscribe/query request
// (authoritative) or a notify_status_update notification.
//
// The object names, the configuration settings (often hundreds of kilobytes)
// and the G-code help are read once per connection and shared, never
// copied, by every event of that connection: they are immutable once made.
struct MoonrakerStatusEvent {
    json::object status = {};
    bool initial = false;
    std::shared_ptr<const ObjectSet> objects = nullptr;
    // A JSON object when present.
    std::shared_ptr<const json::value> settings = nullptr;
    std::optional<FeatureFlags> features = std::nullopt;
    std::optional<double> event_time = std::nullopt;
    std::shared_ptr<const GcodeHelp> gcode_help = nullptr;
    bool authoritative = false;
    // For an answer, the client's count of status requests sent once its
    // request was sent (MoonrakerClient::status_requests_sent); 0 otherwise.
    std::uint64_t request_serial = 0;

    // Field by field, the shared parts by their contents.
    bool operator==(const MoonrakerStatusEvent& other) const;
};

// One console line: {"message": text, "time": when it was produced}.
struct MoonrakerConsoleEvent {
    json::object message;
    bool operator==(const MoonrakerConsoleEvent&) const = default;
};

// The active spool or the Spoolman status changed.
struct MoonrakerSpoolEvent {
    bool operator==(const MoonrakerSpoolEvent&) const = default;
};

// The print history changed: "added", "finished" or "unknown".
struct MoonrakerPrintHistoryEvent {
    std::string action;
    bool operator==(const MoonrakerPrintHistoryEvent&) const = default;
};

// The job queue changed: "jobs_added", "jobs_removed", "job_loaded",
// "state_changed" or "unknown".
struct MoonrakerJobQueueEvent {
    std::string action;
    bool operator==(const MoonrakerJobQueueEvent&) const = default;
};

// The connection to Moonraker is lost (once per outage).
struct MoonrakerDisconnectedEvent {
    bool operator==(const MoonrakerDisconnectedEvent&) const = default;
};

// Klippy is not ready: "startup", "error", "disconnected" or "shutdown".
struct MoonrakerKlippyStateEvent {
    std::string state;
    std::string message;
    bool operator==(const MoonrakerKlippyStateEvent&) const = default;
};

using MoonrakerEvent = std::variant<MoonrakerStatusEvent, MoonrakerConsoleEvent, MoonrakerSpoolEvent,
                                    MoonrakerPrintHistoryEvent, MoonrakerJobQueueEvent,
                                    MoonrakerDisconnectedEvent, MoonrakerKlippyStateEvent>;

namespace detail {

// A finite number as a double; booleans, non-numbers and non-finite values
// give nullopt. nullptr stands for an absent value.
std::optional<double> finite_event_time(const json::value* value) noexcept;

// The Klippy fault that a status reports in webhooks.state, if any.
std::optional<MoonrakerKlippyStateEvent> klippy_fault_event(const json::value& status);

}  // namespace detail
}  // namespace quorvel::moonraker
