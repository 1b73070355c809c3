/*
 * Reads the system's wall and steady clocks as plain numbers and formats Unix seconds as UTC text.
 */
#include "platform/clock.hpp"

#include <chrono>
#include <ctime>

namespace quorvel::platform {

std::int64_t system_wall_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t system_unix_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The steady clock's epoch is unspecified, so only differences between two readings mean anything.
double system_monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string utc_text(std::int64_t unix_seconds) {
    const auto time = static_cast<std::time_t>(unix_seconds);
    struct tm parts {};
    char text[40] = {};
    // gmtime_r fails when the year does not fit its field; the raw number is then returned, so
    // callers always get some text.
    if (::gmtime_r(&time, &parts) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
        return std::to_string(unix_seconds) + " s after 1970";
    }
    return text;
}

}  // namespace quorvel::platform
