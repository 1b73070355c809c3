#include "cloud/cloud_clock.hpp"

#include <cmath>
#include <utility>

#include "platform/log.hpp"

namespace quorvel::cloud {

namespace {

// Samples older than this no longer vouch for the cloud's clock (it may
// have been stepped; the steady clock drifts a little).
constexpr std::int64_t WINDOW_MS = 5 * 60 * 1000;
constexpr std::size_t MAX_SAMPLES = 64;
// About a century: no clock is that far off.
constexpr std::int64_t MAX_OFFSET_MS = std::int64_t{100} * 366 * 24 * 3600 * 1000;

}  // namespace

CloudClock::CloudClock(const platform::Clock& clock, std::function<void(const std::string&)> warn)
    : clock_(clock), warn_(warn ? std::move(warn) : [](const std::string& text) { platform::warn(text); }) {}

std::int64_t CloudClock::steady_ms() const { return std::llround(clock_.monotonic() * 1000.0); }

void CloudClock::restart() { samples_.clear(); }

void CloudClock::observe(std::int64_t cloud_ms) {
    const std::int64_t local = clock_.wall_ms();
    if (cloud_ms - local > MAX_OFFSET_MS || local - cloud_ms > MAX_OFFSET_MS) return;
    const std::int64_t steady = steady_ms();
    const Sample sample{steady, cloud_ms - steady};
    while (!samples_.empty() && samples_.back().base_ms <= sample.base_ms) samples_.pop_back();
    samples_.push_back(sample);
    while (samples_.size() > MAX_SAMPLES || (samples_.size() > 1 && samples_.front().steady_ms < sample.steady_ms - WINDOW_MS)) {
        samples_.pop_front();
    }

    const std::int64_t offset = *offset_ms();
    const std::int64_t distance = offset < 0 ? -offset : offset;
    if (distance <= WARN_OFFSET_MS) {
        warned_ = false;
    } else if (!warned_) {
        warned_ = true;
        warn_("the system clock is " + std::to_string(distance) + " ms " + (offset > 0 ? "behind" : "ahead of") +
              " Quorvel Cloud's clock; command expiries are judged by the cloud's clock");
    }
}

std::optional<std::int64_t> CloudClock::base_ms() const {
    // The first sample still in the window is the largest of those that are.
    const std::int64_t now = steady_ms();
    for (std::size_t i = 0; i < samples_.size(); ++i) {
        if (i + 1 == samples_.size() || samples_[i].steady_ms >= now - WINDOW_MS) return samples_[i].base_ms;
    }
    return std::nullopt;
}

std::int64_t CloudClock::now_ms() const {
    const std::optional<std::int64_t> base = base_ms();
    return base ? *base + steady_ms() : clock_.wall_ms();
}

std::optional<std::int64_t> CloudClock::offset_ms() const {
    const std::optional<std::int64_t> base = base_ms();
    if (!base) return std::nullopt;
    return *base + steady_ms() - clock_.wall_ms();
}

}  // namespace quorvel::cloud
