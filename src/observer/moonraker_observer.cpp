#include "observer/moonraker_observer.hpp"

#include <chrono>

namespace quorvel::observer {

MoonrakerObserver::MoonrakerObserver(ObserverHost& observer_host) : host(observer_host) {}

platform::awaitable<void> MoonrakerObserver::run() {
    // Idles until cancelled; the event loop comes with the observer's own work.
    for (;;) co_await platform::sleep_for(std::chrono::hours(24));
}

}  // namespace quorvel::observer
