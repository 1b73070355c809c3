#pragma once
// The printer state observer: Moonraker events -> relay state -> cloud.
//
// NOT DONE: this is the skeleton the application core needs (construction,
// the task and last-error fields, a run that idles until cancelled). The
// observer loop itself is still to be written here, in place.
#include <string>

#include "core/config.hpp"
#include "core/printer_runtime.hpp"
#include "platform/async.hpp"

namespace quorvel::observer {

// What the observer uses of the application.
class ObserverHost {
public:
    virtual const core::Config& config() const = 0;
    virtual core::PrinterRuntime& printer() = 0;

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
