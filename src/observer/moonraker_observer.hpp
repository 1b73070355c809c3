#pragma once
// The printer state observer: Moonraker events -> relay state -> cloud.
//
// NOT DONE: this is the skeleton the application core needs (construction,
// the task and last-error fields, a run that idles until cancelled). The
// observer loop itself is still to be written here, in place.
#include <memory>
#include <string>

#include "core/config.hpp"
#include "core/printer_runtime.hpp"
#include "moonraker/moonraker.hpp"
#include "platform/json.hpp"
#include "platform/async.hpp"

namespace quorvel::observer {

// What the observer uses of the application.
class ObserverHost {
public:
    virtual const core::Config& config() const = 0;
    virtual core::PrinterRuntime& printer() = 0;
    // The Moonraker client; the observer runs only after start-up made it.
    virtual const std::shared_ptr<moonraker::MoonrakerClient>& moonraker() const = 0;
    // Sends one complete message on the current authorized relay socket, or
    // drops it when there is none. Only cancellation passes on.
    virtual platform::awaitable<void> broadcast(json::object message) = 0;

protected:
    ~ObserverHost() = default;
};

class MoonrakerObserver {
public:
    explicit MoonrakerObserver(ObserverHost& host);
    MoonrakerObserver(const MoonrakerObserver&) = delete;
    MoonrakerObserver& operator=(const MoonrakerObserver&) = delete;

    // The observer's endless loop; ends only by cancellation.
    platform::awaitable<void> run();

    ObserverHost& host;
    // Set and cleared only by the application (activate, clear, stop).
    platform::Task task;
    // Short reason of the last failure, "" when there was none.
    std::string last_error;
};

}  // namespace quorvel::observer
