#pragma once
// A fake application and a scripted Moonraker client for the observer's
// tests: events are pushed into the stream the observer opened, broadcasts
// are recorded, and the relay state runs on a manual clock.
#include "core/config.hpp"
#include "core/printer_runtime.hpp"
#include "double_fixture.hpp"
#include "moonraker/moonraker.hpp"
#include "observer/moonraker_observer.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::observer::testing {

using moonraker::testing::eventually;
using platform::awaitable;
using namespace std::chrono_literals;

// One stream the observer opened: what it will hand out, and what it saw.
struct StreamScript {
    std::deque<moonraker::MoonrakerEvent> queue;
    platform::AsyncEvent ready;
    bool ended = false;            // next() gives nothing once the queue is empty
    std::exception_ptr failure;    // next() throws it once the queue is empty
    bool closed = false;
    bool waiting = false;          // parked in next() with nothing to hand out
    int handed_out = 0;
};

class FakeClient final : public moonraker::MoonrakerClient {
public:
    std::unique_ptr<moonraker::MoonrakerEventStream> status_events() override;
    awaitable<json::array> gcode_history(long long limit) override;
    awaitable<std::optional<json::object>> configuration_settings() override;
    awaitable<json::object> relay_spools() override;

    // Adds an event to the stream opened last.
    void push(moonraker::MoonrakerEvent event);
    StreamScript& stream() { return *streams.back(); }

    std::vector<std::shared_ptr<StreamScript>> streams;
    json::array history;
    bool history_fails = false;
    int history_calls = 0;
    // Results of configuration_settings in turn (a throwing function is a
    // failed fetch); nothing once they run out.
    std::deque<std::function<std::optional<json::object>()>> settings_results;
    int settings_calls = 0;
    // The answer of relay_spools; throws (Spoolman unreachable) when empty.
    std::function<json::object()> spools;
    int spool_calls = 0;
};

class FakeHost final : public ObserverHost, public core::RuntimeHost {
public:
    FakeHost();

    const core::Config& config() const override { return config_; }
    bool remote_gcode_enabled() const override { return false; }
    core::PrinterRuntime& printer() override { return runtime; }
    const std::shared_ptr<moonraker::MoonrakerClient>& moonraker() const override;
    awaitable<void> broadcast(json::object message) override;
    void warn(const std::string& text) override { warnings.push_back(text); }

    // Types of the messages broadcast from `from` on.
    std::vector<std::string> types(std::size_t from = 0) const;
    std::size_t count(std::string_view type, std::size_t from = 0) const;

    core::Config config_;
    platform::ManualClock clock;
    core::PrinterRuntime runtime;
    std::shared_ptr<FakeClient> client;
    std::shared_ptr<moonraker::MoonrakerClient> client_base;
    std::vector<json::object> sent;
    std::vector<std::string> warnings;
    // Runs before a message is recorded; may throw.
    std::function<void(const json::object&)> on_broadcast;
    // The client is gone (host.moonraker() throws).
    bool client_gone = false;
};

// Short waits: a test scenario takes a fraction of a second.
ObserverTimings fast_timings();

struct Fixture {
    explicit Fixture(platform::Executor ex, ObserverTimings timings = fast_timings())
        : executor(std::move(ex)), observer(host, timings) {}

    void start();
    // Cancels the observer task and waits for its end.
    awaitable<void> stop();
    // Waits until the stream opened last has handed out every event and
    // waits for more: everything pushed has been handled.
    awaitable<void> settle();
    // Waits until the observer has opened `count` streams.
    awaitable<void> streams(std::size_t count);
    FakeClient& client() { return *host.client; }
    relay::RelayState& state() { return host.runtime.state; }

    platform::Executor executor;
    FakeHost host;
    MoonrakerObserver observer;
};

// Runs `body` on a fresh io_context; fails the test when it throws or runs
// past `limit`.
void run_test(std::function<awaitable<void>(Fixture&)> body, ObserverTimings timings = fast_timings(),
              std::chrono::seconds limit = std::chrono::seconds(20));

// Events of the tests.
moonraker::MoonrakerStatusEvent status_event(std::string_view status_json, bool initial = false,
                                             std::optional<double> event_time = std::nullopt);
// An initial event as the stream gives it: objects, settings, features, help.
moonraker::MoonrakerStatusEvent initial_event(std::string_view status_json,
                                              std::optional<moonraker::FeatureFlags> features = std::nullopt,
                                              std::optional<std::string_view> settings_json = std::nullopt,
                                              std::vector<std::string> objects = {});

}  // namespace quorvel::observer::testing
