#include "fake_host.hpp"

#include "platform/errors.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>

namespace quorvel::observer::testing {

namespace {

class FakeStream final : public moonraker::MoonrakerEventStream {
public:
    explicit FakeStream(std::shared_ptr<StreamScript> script) : script_(std::move(script)) {}

    awaitable<std::optional<moonraker::MoonrakerEvent>> next() override {
        auto script = script_;
        for (;;) {
            if (script->closed) co_return std::nullopt;
            if (!script->queue.empty()) {
                std::optional<moonraker::MoonrakerEvent> event = std::move(script->queue.front());
                script->queue.pop_front();
                ++script->handed_out;
                co_return event;
            }
            if (script->failure) std::rethrow_exception(std::exchange(script->failure, nullptr));
            if (script->ended) co_return std::nullopt;
            script->ready.clear();
            script->waiting = true;
            std::exception_ptr cancelled;
            try {
                co_await script->ready.wait();
            } catch (...) {
                cancelled = std::current_exception();
            }
            script->waiting = false;
            if (cancelled) std::rethrow_exception(cancelled);
        }
    }

    awaitable<void> close() override {
        script_->closed = true;
        script_->ready.set();
        co_return;
    }

private:
    std::shared_ptr<StreamScript> script_;
};

core::Config test_config() {
    core::Config config;
    config.printer_id = "prn_observer";
    config.device_id = "qv_observer";
    return config;
}

}  // namespace

std::unique_ptr<moonraker::MoonrakerEventStream> FakeClient::status_events() {
    streams.push_back(std::make_shared<StreamScript>());
    return std::make_unique<FakeStream>(streams.back());
}

awaitable<json::array> FakeClient::gcode_history(long long limit) {
    ++history_calls;
    EXPECT_EQ(limit, 100);
    if (history_fails) throw RuntimeError("Moonraker is unreachable");
    co_return history;
}

awaitable<std::optional<json::object>> FakeClient::configuration_settings() {
    ++settings_calls;
    if (settings_results.empty()) co_return std::nullopt;
    auto result = std::move(settings_results.front());
    settings_results.pop_front();
    co_return result();
}

awaitable<json::object> FakeClient::relay_spools() {
    ++spool_calls;
    if (!spools) throw RuntimeError("Spoolman is unreachable");
    co_return spools();
}

void FakeClient::push(moonraker::MoonrakerEvent event) {
    ASSERT_FALSE(streams.empty()) << "no stream is open";
    streams.back()->queue.push_back(std::move(event));
    streams.back()->ready.set();
}

FakeHost::FakeHost()
    : config_(test_config()),
      // The monotonic clock starts below the monitor interval: a plain flush
      // sends nothing until a test moves the clock on.
      clock(1'700'000'000'000, 1.0),
      runtime(*this, clock.clock()),
      client(std::make_shared<FakeClient>()),
      client_base(client) {}

const std::shared_ptr<moonraker::MoonrakerClient>& FakeHost::moonraker() const {
    if (client_gone) throw RuntimeError("Moonraker client has not started");
    return client_base;
}

awaitable<void> FakeHost::broadcast(json::object message) {
    if (on_broadcast) on_broadcast(message);
    sent.push_back(std::move(message));
    co_return;
}

std::vector<std::string> FakeHost::types(std::size_t from) const {
    std::vector<std::string> out;
    for (std::size_t i = from; i < sent.size(); ++i) out.emplace_back(json::sv(sent[i].at("type").as_string()));
    return out;
}

std::size_t FakeHost::count(std::string_view type, std::size_t from) const {
    auto all = types(from);
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), type));
}

ObserverTimings fast_timings() {
    ObserverTimings timings;
    timings.stream_pause = 30ms;
    timings.flush_period = 10ms;
    timings.spoolman_wait = 10s;
    timings.configuration_retry = 30ms;
    return timings;
}

void Fixture::start() { observer.task = platform::Task::spawn(executor, observer.run()); }

awaitable<void> Fixture::stop() {
    observer.task.cancel();
    co_await observer.task.join();
}

awaitable<void> Fixture::settle() {
    co_await eventually(
        [this] {
            const auto& streams = host.client->streams;
            return !streams.empty() && streams.back()->queue.empty() && streams.back()->waiting;
        },
        "the observer to handle every event");
}

awaitable<void> Fixture::streams(std::size_t count) {
    co_await eventually([this, count] { return host.client->streams.size() >= count; },
                        "stream " + std::to_string(count));
}

void run_test(std::function<awaitable<void>(Fixture&)> body, ObserverTimings timings, std::chrono::seconds limit) {
    // The loop goes first: coroutine frames it still holds may refer to the fixture.
    std::unique_ptr<Fixture> fixture;
    boost::asio::io_context io;
    fixture = std::make_unique<Fixture>(io.get_executor(), timings);
    bool done = false;
    std::exception_ptr failure;
    boost::asio::co_spawn(
        io, [&]() -> awaitable<void> { co_await body(*fixture); },
        [&](std::exception_ptr error) {
            failure = error;
            done = true;
        });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) io.run_for(std::chrono::milliseconds(50));
    if (!done) {
        ADD_FAILURE() << "test body did not finish in time";
    } else if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "test body failed: " << error_kind(error) << ": " << error.what();
        }
    }
    // An observer still running is stopped and its clean-up let run.
    auto& task = fixture->observer.task;
    if (task && !task.done()) task.cancel();
    const auto stop_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (task && !task.done() && std::chrono::steady_clock::now() < stop_deadline)
        io.run_for(std::chrono::milliseconds(20));
    io.run_for(std::chrono::milliseconds(20));
}

moonraker::MoonrakerStatusEvent status_event(std::string_view status_json, bool initial,
                                             std::optional<double> event_time) {
    moonraker::MoonrakerStatusEvent event;
    event.status = json::parse(status_json).as_object();
    event.initial = initial;
    event.event_time = event_time;
    event.authoritative = initial;
    return event;
}

moonraker::MoonrakerStatusEvent initial_event(std::string_view status_json,
                                              std::optional<moonraker::FeatureFlags> features,
                                              std::optional<std::string_view> settings_json,
                                              std::vector<std::string> objects) {
    moonraker::MoonrakerStatusEvent event = status_event(status_json, true);
    if (objects.empty()) {
        for (const auto& member : event.status) objects.emplace_back(member.key());
    }
    event.objects = std::make_shared<const moonraker::ObjectSet>(objects.begin(), objects.end());
    if (settings_json) event.settings = std::make_shared<const json::value>(json::parse(*settings_json));
    event.features = std::move(features);
    event.gcode_help = std::make_shared<const moonraker::GcodeHelp>(
        moonraker::GcodeHelp{{"PARK", "Park the head"}});
    return event;
}

}  // namespace quorvel::observer::testing
