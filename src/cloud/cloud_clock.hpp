#pragma once
// The cloud's wall clock as the agent sees it, from the timestamps of the
// cloud's envelopes. Command expiries are the cloud's times: a printer host
// without a real-time clock or time sync can be seconds to years off, and
// judging them by the local clock would refuse or expire every command.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "platform/clock.hpp"

namespace quorvel::cloud {

class CloudClock {
public:
    // An offset beyond this is logged once and shown in health.
    static constexpr std::int64_t WARN_OFFSET_MS = 3000;

    // `clock` must outlive this object. `warn` receives the warning's text
    // (default: platform::warn).
    explicit CloudClock(const platform::Clock& clock, std::function<void(const std::string&)> warn = {});

    // A new connection: what earlier ones measured goes (another relay
    // server may answer now).
    void restart();
    // The timestamp (cloud wall-clock milliseconds) of an envelope the cloud
    // sent, on its arrival. Timestamps a century or more from the local
    // clock are no clock reading and are ignored.
    void observe(std::int64_t cloud_ms);

    // The cloud's current time; the local wall clock while nothing is measured.
    std::int64_t now_ms() const;
    // The cloud's clock minus the local wall clock; none while nothing is measured.
    std::optional<std::int64_t> offset_ms() const;

private:
    // One envelope: its timestamp minus the steady clock at its arrival. The
    // largest in a window is the one that travelled fastest.
    struct Sample {
        std::int64_t steady_ms;
        std::int64_t base_ms;
    };

    std::int64_t steady_ms() const;
    std::optional<std::int64_t> base_ms() const;

    const platform::Clock& clock_;
    std::function<void(const std::string&)> warn_;
    // Falling `base_ms` from oldest to newest; samples older than the window
    // go, the newest always stays.
    std::deque<Sample> samples_;
    bool warned_ = false;
};

}  // namespace quorvel::cloud
