#pragma once
// Injectable clocks: wall-clock milliseconds and Unix seconds for envelopes,
// tokens and expiries; a monotonic clock in seconds for budgets and durations.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quorvel::platform {

std::int64_t system_wall_ms();        // milliseconds since the Unix epoch, truncated
std::int64_t system_unix_seconds();   // whole seconds since the Unix epoch, truncated
double system_monotonic_seconds();   // steady clock, seconds
// "YYYY-MM-DDTHH:MM:SSZ" of Unix seconds, for messages.
std::string utc_text(std::int64_t unix_seconds);

struct Clock {
    std::function<std::int64_t()> wall_ms = system_wall_ms;
    std::function<double()> monotonic = system_monotonic_seconds;

    std::int64_t unix_seconds() const { return wall_ms() / 1000; }
    static Clock system() { return Clock{}; }
};

// Manual clock for tests: both readings move only when told to.
class ManualClock {
public:
    explicit ManualClock(std::int64_t wall_ms = 1'700'000'000'000, double monotonic = 1000.0)
        : state_(std::make_shared<State>(State{wall_ms, monotonic})) {}
    void advance_ms(std::int64_t ms) {
        state_->wall_ms += ms;
        state_->monotonic += static_cast<double>(ms) / 1000.0;
    }
    void set_wall_ms(std::int64_t ms) { state_->wall_ms = ms; }
    void set_monotonic(double s) { state_->monotonic = s; }
    std::int64_t wall_ms() const { return state_->wall_ms; }
    double monotonic() const { return state_->monotonic; }
    Clock clock() const {
        auto s = state_;
        return Clock{[s] { return s->wall_ms; }, [s] { return s->monotonic; }};
    }

private:
    struct State {
        std::int64_t wall_ms;
        double monotonic;
    };
    std::shared_ptr<State> state_;
};

}  // namespace quorvel::platform
