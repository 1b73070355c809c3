// The observer with the real Moonraker client against the Moonraker double:
// the event stream as the recordings show it, end to end up to the cloud's
// broadcast.
#include "double_fixture.hpp"

#include "core/printer_runtime.hpp"
#include "observer/moonraker_observer.hpp"
#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::observer::testing {
namespace {

using moonraker::MoonrakerClient;
using moonraker::testing::DoubleTest;
using moonraker::testing::Env;
using moonraker::testing::eventually;
using platform::awaitable;
using namespace std::chrono_literals;

class DoubleHost final : public ObserverHost, public core::RuntimeHost {
public:
    explicit DoubleHost(std::shared_ptr<MoonrakerClient> client)
        : config_(make_config()), runtime(*this, clock.clock()), client_(std::move(client)) {}

    const core::Config& config() const override { return config_; }
    bool remote_gcode_enabled() const override { return false; }
    core::PrinterRuntime& printer() override { return runtime; }
    const std::shared_ptr<MoonrakerClient>& moonraker() const override { return client_; }
    awaitable<void> broadcast(json::object message) override {
        sent.push_back(std::move(message));
        co_return;
    }

    // State snapshots from `from` on.
    std::vector<const json::object*> snapshots(std::size_t from = 0) const {
        std::vector<const json::object*> out;
        for (std::size_t i = from; i < sent.size(); ++i)
            if (sent[i].at("type") == "printer.state.snapshot") out.push_back(&sent[i]);
        return out;
    }
    const json::object* last_of(std::string_view type) const {
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
            if (json::text(it->at("type")) == type) return &*it;
        return nullptr;
    }

    core::Config config_;
    platform::ManualClock clock{1'700'000'000'000, 1.0};
    core::PrinterRuntime runtime;
    std::shared_ptr<MoonrakerClient> client_;
    std::vector<json::object> sent;

private:
    static core::Config make_config() {
        core::Config config;
        config.printer_id = "prn_double";
        return config;
    }
};

bool online(const json::object& snapshot) { return snapshot.at("data").at("moonrakerOnline").as_bool(); }
std::string klippy_of(const json::object& snapshot) {
    const auto* webhooks = snapshot.at("data").at("status").as_object().if_contains("webhooks");
    return webhooks ? std::string(webhooks->at("state").as_string()) : std::string();
}

// The observer of one test, with a dashboard subscription as the cloud sets it.
struct Observed {
    explicit Observed(Env& env)
        : client(std::make_shared<MoonrakerClient>(env.url, env.session, platform::Clock::system(),
                                                   moonraker::testing::fast_timings())),
          host(client),
          observer(host, timings()) {
        auto subscription = json::parse(R"({"profile": "dashboard", "objects": {
            "webhooks": ["state", "state_message"], "print_stats": ["state", "filename"],
            "extruder": ["temperature", "target"]}})").as_object();
        host.runtime.state.subscribe(subscription);
        client->set_relay_subscription(subscription);
        observer.task = platform::Task::spawn(env.executor, observer.run());
    }

    static ObserverTimings timings() {
        ObserverTimings t;
        t.stream_pause = 100ms;
        t.flush_period = 20ms;
        t.configuration_retry = 100ms;
        return t;
    }

    awaitable<void> ready(std::size_t from = 0) {
        co_await eventually(
            [this, from] {
                auto snapshots = host.snapshots(from);
                return !snapshots.empty() && online(*snapshots.back()) && klippy_of(*snapshots.back()) == "ready";
            },
            "a snapshot of the ready printer");
    }

    awaitable<void> stop() {
        observer.task.cancel();
        co_await observer.task.join();
    }

    std::shared_ptr<MoonrakerClient> client;
    DoubleHost host;
    MoonrakerObserver observer;
};

class ObserverDoubleTest : public DoubleTest {};

TEST_F(ObserverDoubleTest, PrinterValuesConsoleAndDeltasReachTheCloud) {
    run([](Env& env) -> awaitable<void> {
        Observed o(env);
        co_await o.ready();
        const json::object* console = o.host.last_of("printer.console.snapshot");
        CO_ASSERT_TRUE(console != nullptr);
        const json::object* snapshot = o.host.snapshots().back();
        EXPECT_EQ(json::write_relay(snapshot->at("data").at("status").at("extruder")),
                  R"({"temperature":25.0,"target":0.0})");
        EXPECT_TRUE(snapshot->at("data").at("metadata").at("settings").as_object().contains("extruder"));
        const json::object* capabilities = o.host.last_of("capabilities.snapshot");
        CO_ASSERT_TRUE(capabilities != nullptr);
        EXPECT_TRUE(capabilities->at("data").at("features").at("excludeObject").as_bool());
        EXPECT_FALSE(o.observer.last_error.has_value());

        // A temperature change is a delta at the profile's interval.
        co_await env.control->post("/_double/status", R"({"status": {"extruder": {"temperature": 205.3}}})");
        co_await eventually([&] { return json::value(o.host.runtime.state.pending()) != json::object(); },
                            "the change to wait in the relay state");
        const std::size_t mark = o.host.sent.size();
        o.host.clock.advance_ms(1500);
        co_await eventually(
            [&] {
                for (std::size_t i = mark; i < o.host.sent.size(); ++i) {
                    const auto& m = o.host.sent[i];
                    if (m.at("type") == "printer.state.delta" &&
                        json::write_relay(m.at("data").at("status")) == R"({"extruder":{"temperature":205.3}})")
                        return true;
                }
                return false;
            },
            "the delta");

        // Console lines follow one by one.
        co_await env.control->post("/_double/console", R"({"lines": ["// hello from the printer"]})");
        co_await eventually(
            [&] {
                const json::object* line = o.host.last_of("printer.console.message");
                return line != nullptr && line->at("data").at("message").at("message") == "// hello from the printer";
            },
            "the console line");
        co_await o.stop();
        EXPECT_FALSE(online(*o.host.snapshots().back()));
    });
}

TEST_F(ObserverDoubleTest, KlippyRestartIsReportedAsKlippyNotAsAnOutage) {
    run([](Env& env) -> awaitable<void> {
        co_await env.control->post("/_double/settings", R"({"restart_seconds": 0.8})");
        Observed o(env);
        co_await o.ready();
        const std::size_t mark = o.host.sent.size();
        co_await o.client->gcode("FIRMWARE_RESTART");
        co_await eventually([&] { return o.host.snapshots(mark).size() >= 2; }, "Klippy reports");
        co_await o.ready(mark + 1);
        auto snapshots = o.host.snapshots(mark);
        std::vector<std::string> states;
        for (const json::object* s : snapshots) {
            EXPECT_TRUE(online(*s)) << "Moonraker stayed reachable";
            states.push_back(klippy_of(*s));
        }
        EXPECT_EQ(states.front(), "disconnected");
        EXPECT_NE(std::find(states.begin(), states.end(), "startup"), states.end());
        EXPECT_EQ(states.back(), "ready");
        EXPECT_FALSE(o.observer.last_error.has_value());
        co_await o.stop();
    });
}

TEST_F(ObserverDoubleTest, MoonrakerOutageMarksOfflineAndItsReturnSendsAFreshSnapshot) {
    run([](Env& env) -> awaitable<void> {
        Observed o(env);
        co_await o.ready();
        const std::size_t mark = o.host.sent.size();
        co_await env.control->post("/_double/down", R"({"down": true})");
        co_await eventually(
            [&] {
                auto snapshots = o.host.snapshots(mark);
                return !snapshots.empty() && !online(*snapshots.back());
            },
            "the offline marking");
        EXPECT_EQ(o.observer.last_error, "disconnected");
        const json::value offline_session = o.host.snapshots(mark).back()->at("stateSessionId");
        const std::size_t back = o.host.sent.size();
        co_await env.control->post("/_double/down", R"({"down": false})");
        co_await o.ready(back);
        EXPECT_FALSE(o.observer.last_error.has_value());
        EXPECT_NE(o.host.snapshots(back).back()->at("stateSessionId"), offline_session);
        co_await o.stop();
    });
}

}  // namespace
}  // namespace quorvel::observer::testing
