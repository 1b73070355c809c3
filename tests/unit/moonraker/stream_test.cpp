// The status event stream against the Moonraker double.
#include "double_fixture.hpp"

#include "platform/errors.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace quorvel::moonraker::testing {
namespace {

using json::parse;

// One line per event, so that sequences read (and compare) as text.
std::string describe(const MoonrakerEvent& event) {
    // std::visit only compiles when the visitor accepts each alternative of the event variant, so
    // a new kind of event needs an overload here before the tests build again.
    struct Visitor {
        std::string operator()(const MoonrakerStatusEvent& e) const {
            // The three texts tell the kinds of status apart: "status(initial)" opens a
            // subscription, "status~" is a partial update, and a plain "status" is a periodic
            // answer, the one text that Collector::sequence() filters out.
            return std::string(e.initial ? "status(initial)" : "status") + (e.authoritative ? "" : "~");
        }
        std::string operator()(const MoonrakerConsoleEvent& e) const {
            // The message is written as JSON, so its quotes belong to the line: hello becomes
            // console:"hello". Expected lines have to carry the escaped quotes.
            return "console:" + json::write_local(e.message.at("message"));
        }
        std::string operator()(const MoonrakerSpoolEvent&) const { return "spool"; }
        std::string operator()(const MoonrakerPrintHistoryEvent& e) const { return "history:" + e.action; }
        std::string operator()(const MoonrakerJobQueueEvent& e) const { return "queue:" + e.action; }
        std::string operator()(const MoonrakerDisconnectedEvent&) const { return "disconnected"; }
        // An empty message still leaves the second colon, so a shutdown without text reads
        // "klippy:shutdown:". Expected lines rely on that trailing colon to tell it from a report
        // with text.
        std::string operator()(const MoonrakerKlippyStateEvent& e) const { return "klippy:" + e.state + ":" + e.message; }
    };
    return std::visit(Visitor{}, event);
}

// Consumes the stream in a task of its own, keeping every event.
class Collector {
public:
    // The stream is taken from the client here but not read until start(), so a test can still
    // arrange things between the two.
    Collector(Env& env) : env_(env), stream_(env.client->status_events()) {}

    void start() {
        // The task works through the captured this, so the collector must stay in place and alive
        // until stop() has joined the task.
        task_ = platform::Task::spawn(env_.executor, [this]() -> awaitable<void> {
            for (;;) {
                auto event = co_await stream_->next();
                // An empty optional means that the stream has ended; it is not an event and is not
                // recorded.
                if (!event) {
                    co_return;
                }
                events.push_back(std::move(*event));
            }
        });
    }

    // The order matters: after the cancel, the join makes sure that no next() is still running and
    // that events no longer grows, and then the stream is closed. Tests look into events by
    // reference or pointer after this call.
    awaitable<void> stop() {
        task_.cancel();
        co_await task_.join();
        co_await stream_->close();
    }

    // The sequence without the periodic answers (status events that are
    // authoritative but not initial), which arrive at their own pace.
    std::vector<std::string> sequence() const {
        // The list is built anew from events on each call, so two calls with a co_await between
        // them may give different results.
        std::vector<std::string> lines;
        for (const auto& event : events) {
            std::string line = describe(event);
            // Exact comparison drops just the periodic answers; "status(initial)" and "status~"
            // stay. Without this, the expected sequences would depend on how many queries fit into
            // a test's run time.
            if (line != "status") {
                lines.push_back(line);
            }
        }
        return lines;
    }

    // The count is the total length of sequence() since the start, not the number of further
    // lines, and periodic answers don't add to it. After a first status, waiting for 3 means
    // waiting for two more lines. Tests that want periodic answers look at events.size() instead.
    awaitable<void> wait_for(std::size_t count, std::string what) {
        co_await eventually([this, count] { return sequence().size() >= count; }, what);
    }

    // Grows while the task runs, and a push_back may move the elements. A reference into it should
    // therefore not be used across a co_await before stop().
    std::vector<MoonrakerEvent> events;

private:
    Env& env_;
    std::unique_ptr<MoonrakerEventStream> stream_;
    // Declared after stream_, so it is destroyed before the stream that its coroutine reads from.
    platform::Task task_;
};

using Sequence = std::vector<std::string>;

// Counts entries of both directions. "open" and "closed" mark the life of a socket, while "close"
// is a frame, so the two similar names are not interchangeable.
std::size_t count_entries(const json::array& entries, std::string_view type) {
    std::size_t count = 0;
    for (const auto& entry : entries) {
        if (json::text(entry.at("type")) == type) {
            ++count;
        }
    }
    return count;
}

// Close frames the agent sent (a closing handshake, not a dropped socket).
std::size_t closes_sent(const json::array& entries) {
    std::size_t count = 0;
    for (const auto& entry : entries) {
        // Directions are seen from the double: "in" is what it received from the client. A close
        // frame sent by the double itself is not counted.
        if (entry.at("dir") == "in" && entry.at("type") == "close") {
            ++count;
        }
    }
    return count;
}

// The exact frame expected when no relay subscription is set: the objects in alphabetical order,
// each with null, which asks Moonraker for all of its fields. The text is compared character by
// character, spaces included, and ends in id 1 because it is the first request on a connection.
const char* const DEFAULT_SUBSCRIBE =
    R"({"jsonrpc": "2.0", "method": "printer.objects.subscribe", "params": {"objects": {"controller_fan mcu_fan": null, )"
    R"("display_status": null, "exclude_object": null, "extruder": null, "fan": null, "fan_generic aux": null, )"
    R"("gcode_move": null, "heater_bed": null, "heater_fan hotend_fan": null, "heater_generic chamber_heater": null, )"
    R"("motion_report": null, "output_pin caselight": null, "print_stats": null, "save_variables": null, )"
    R"("temperature_fan exhaust_fan": null, "temperature_host chamber": null, "temperature_host chamber_heater": null, )"
    R"("temperature_host exhaust_fan": null, "temperature_host extruder": null, "temperature_host heater_bed": null, )"
    R"("temperature_host host_cpu": null, "temperature_host mcu_board": null, "temperature_sensor chamber": null, )"
    R"("temperature_sensor host_cpu": null, "temperature_sensor mcu_board": null, "toolhead": null, )"
    R"("virtual_sdcard": null, "webhooks": null}}, "id": 1})";

class StreamTest : public DoubleTest {};

TEST_F(StreamTest, SubscribesThenQueriesPeriodically) {
    run([](Env& env) -> awaitable<void> {
        Collector events(env);
        events.start();
        co_await events.wait_for(1, "the first status");
        // Periodic answers are missing from sequence(), so the raw events are counted: the initial
        // status and two answers make three.
        co_await eventually([&] { return events.events.size() >= 3; }, "two periodic answers");
        co_await events.stop();

        const auto& first = std::get<MoonrakerStatusEvent>(events.events[0]);
        EXPECT_TRUE(first.initial);
        EXPECT_TRUE(first.authoritative);
        EXPECT_EQ(first.status.at("webhooks").at("state"), "ready");
        EXPECT_TRUE(first.event_time.has_value());
        // These pointers are dereferenced just below, so the test must not go on when one of them
        // is null.
        CO_ASSERT_TRUE(first.objects && first.settings && first.features && first.gcode_help);
        EXPECT_TRUE(first.objects->contains("extruder"));
        EXPECT_TRUE(first.settings->as_object().contains("extruder"));
        EXPECT_TRUE(first.features->at("excludeObject"));
        EXPECT_TRUE(first.gcode_help->contains("EXCLUDE_OBJECT"));
        const auto& periodic = std::get<MoonrakerStatusEvent>(events.events[1]);
        EXPECT_FALSE(periodic.initial);
        EXPECT_TRUE(periodic.authoritative);
        // The connection's settings, names and help are shared, not copied per event.
        EXPECT_EQ(periodic.settings.get(), first.settings.get());
        EXPECT_EQ(periodic.objects.get(), first.objects.get());
        EXPECT_EQ(periodic.gcode_help.get(), first.gcode_help.get());
        // A status is the answer's own values, moved into the event from the
        // message's arena, never copied (the collector keeps every event
        // long after its message).
        EXPECT_NE(first.status.storage().get(), json::storage_ptr().get());
        EXPECT_NE(periodic.status.storage().get(), json::storage_ptr().get());

        auto frames = co_await env.control->sent_frames();
        CO_ASSERT_TRUE(frames.size() >= 3);
        EXPECT_EQ(frames[0], DEFAULT_SUBSCRIBE);
        std::string query = DEFAULT_SUBSCRIBE;
        // 25 is the length of "printer.objects.subscribe". The query differs from the subscription
        // in its method and id alone, so the expected text is derived rather than written out
        // twice.
        query.replace(query.find("printer.objects.subscribe"), 25, "printer.objects.query");
        // The text ends in 1}, so size() - 2 is the position of the id's single digit, which
        // becomes 2 for the second request on the connection.
        query.replace(query.size() - 2, 1, "2");
        EXPECT_EQ(frames[1], query);
        // The third frame shows that the queries go on and that the ids keep counting; its objects
        // are not compared again.
        EXPECT_NE(frames[2].find(R"("method": "printer.objects.query")"), std::string::npos);
        EXPECT_TRUE(frames[2].ends_with(R"("id": 3})"));
    });
}

TEST_F(StreamTest, SubscriptionChangeSubscribesAgain) {
    run([](Env& env) -> awaitable<void> {
        Collector events(env);
        events.start();
        co_await events.wait_for(1, "the first status");
        // Taken before the change, so that the frames read from here on leave out the first
        // subscription, which asked for other objects.
        auto since = co_await env.control->log_next();
        // The fields are deliberately not in sorted order, and the base objects are left out; the
        // expected frame below shows both being put right.
        auto subscription = parse(R"({"profile": "dashboard", "objects": {"heater_bed": ["temperature", "target"],
            "extruder": ["temperature"], "temperature_sensor chamber": ["temperature"]}})").as_object();
        env.client->set_relay_subscription(subscription);
        // The new subscription is answered with an initial status of its own, with no
        // "disconnected" in between.
        co_await events.wait_for(2, "the renewed subscription's status");
        EXPECT_EQ(events.sequence(), (Sequence{"status(initial)", "status(initial)"}));

        // The same subscription again changes nothing.
        env.client->set_relay_subscription(subscription);
        // Checked straight after the call, before this coroutine suspends. The sleep that follows
        // then leaves time for an unwanted second subscription to show up in the events and in the
        // log.
        EXPECT_FALSE(env.client->subscription_changed.is_set());
        co_await platform::sleep_for(std::chrono::milliseconds(600));
        co_await events.stop();
        EXPECT_EQ(events.sequence(), (Sequence{"status(initial)", "status(initial)"}));

        std::vector<std::string> subscribes;
        for (const auto& frame : co_await env.control->sent_frames(since)) {
            if (frame.find("printer.objects.subscribe") != std::string::npos) {
                subscribes.push_back(frame);
            }
        }
        // Exactly one: the real change subscribed again, the repeated one did not.
        CO_ASSERT_EQ(subscribes.size(), 1u);
        // The result of merging: the base objects are added, fields are sorted ("target" before
        // "temperature"), and the requested extruder temperature is joined by can_extrude. The
        // text stops before the id, because the number of periodic queries sent before the change
        // depends on timing.
        std::string expected =
            R"({"jsonrpc": "2.0", "method": "printer.objects.subscribe", "params": {"objects": {)"
            R"("webhooks": ["hostname", "state", "state_message"], )"
            R"("print_stats": ["filename", "message", "print_duration", "state", "total_duration"], )"
            R"("virtual_sdcard": ["is_active", "progress"], "display_status": ["progress"], )"
            R"("heater_bed": ["target", "temperature"], "extruder": ["can_extrude", "temperature"], )"
            R"("temperature_sensor chamber": ["temperature"], "toolhead": ["extruder"], )"
            R"("exclude_object": ["current_object", "excluded_objects", "objects"]}}, "id": )";
        EXPECT_TRUE(subscribes[0].starts_with(expected)) << subscribes[0];
        // Every later query asks for the same objects.
        auto frames = co_await env.control->sent_frames(since);
        CO_ASSERT_TRUE(!frames.empty());
        std::string query_start = expected;
        // The same 25 characters are swapped as for the default frame; the id is again left open
        // by comparing just the start.
        query_start.replace(query_start.find("printer.objects.subscribe"), 25, "printer.objects.query");
        EXPECT_TRUE(frames.back().starts_with(query_start)) << frames.back();
    });
}

TEST_F(StreamTest, OversizedSubscriptionStillStreamsTheSafetyObjects) {
    run([](Env& env) -> awaitable<void> {
        // Valid on its own, over the limits once merged with the base and
        // safety objects.
        json::object objects;
        // The names differ by their number, so this gives 256 separate objects, none of which may
        // show up in the frame expected below.
        for (int i = 0; i < 256; ++i) {
            objects["temperature_sensor probe" + std::to_string(i)] = json::array{"temperature"};
        }
        json::object subscription;
        subscription["profile"] = "dashboard";
        subscription["objects"] = std::move(objects);
        // Set before the collector starts reading, so the first frame already comes from this
        // subscription and carries id 1.
        env.client->set_relay_subscription(subscription);
        Collector events(env);
        events.start();
        co_await events.wait_for(1, "the first status");
        // A second raw event shows that the reduced object list is also queried periodically, not
        // just subscribed to once.
        co_await eventually([&] { return events.events.size() >= 2; }, "a periodic answer");
        co_await events.stop();
        EXPECT_EQ(events.sequence().front(), "status(initial)");
        auto frames = co_await env.control->sent_frames();
        CO_ASSERT_TRUE(!frames.empty());
        // All 256 requested objects are gone rather than cut down to a number that fits, and what
        // is left is the fixed list. The extruder keeps can_extrude alone, as nobody asked for its
        // temperature.
        EXPECT_EQ(frames[0],
                  R"({"jsonrpc": "2.0", "method": "printer.objects.subscribe", "params": {"objects": {)"
                  R"("webhooks": ["hostname", "state", "state_message"], )"
                  R"("print_stats": ["filename", "message", "print_duration", "state", "total_duration"], )"
                  R"("virtual_sdcard": ["is_active", "progress"], "display_status": ["progress"], )"
                  R"("toolhead": ["extruder"], "exclude_object": ["current_object", "excluded_objects", "objects"], )"
                  R"("extruder": ["can_extrude"]}}, "id": 1})");
    });
}

TEST_F(StreamTest, MoonrakerDownGivesOneDisconnection) {
    run([](Env& env) -> awaitable<void> {
        Collector events(env);
        events.start();
        co_await events.wait_for(1, "the first status");
        co_await env.control->post("/_double/down", R"({"down": true})");
        // The second line is the disconnection; periodic answers that came before it are not
        // counted.
        co_await events.wait_for(2, "the disconnection");
        // Many failing passes (the pause is 0.1 s) add nothing.
        co_await platform::sleep_for(std::chrono::milliseconds(1200));
        // The sleep leaves room for around ten failed attempts, so a report per attempt would make
        // this list much longer.
        EXPECT_EQ(events.sequence(), (Sequence{"status(initial)", "disconnected"}));
        co_await env.control->post("/_double/down", R"({"down": false})");
        // The report is held back per outage, not for good: once a status has come through, the
        // next loss is reported again, as the invalid JSON test shows.
        co_await events.wait_for(3, "the status after the outage");
        co_await events.stop();
        EXPECT_EQ(events.sequence(), (Sequence{"status(initial)", "disconnected", "status(initial)"}));
    });
}

TEST_F(StreamTest, MoonrakerNotRunningAtStart) {
    run([](Env& env) -> awaitable<void> {
        // Moonraker is down before the stream exists, so the very first pass fails and there is no
        // earlier status to lose.
        co_await env.control->post("/_double/down", R"({"down": true})");
        Collector events(env);
        events.start();
        co_await events.wait_for(1, "the disconnection");
        co_await platform::sleep_for(std::chrono::milliseconds(800));
        // A start without Moonraker reports the disconnection too, and still just once however
        // many passes fail.
        EXPECT_EQ(events.sequence(), (Sequence{"disconnected"}));
        co_await env.control->post("/_double/down", R"({"down": false})");
        co_await events.wait_for(2, "the first status");
        co_await events.stop();
        EXPECT_EQ(events.sequence(), (Sequence{"disconnected", "status(initial)"}));
    });
}

// Each read before a connection, and the upgrade, that Moonraker never
// answers: the pass gives up after its own limit (the recovery's Klippy
// check too), pauses and tries again, and the first answer after Moonraker
// recovers gives the status.
TEST_F(StreamTest, AHangingReadBeforeAConnectionIsLeftForTheNextPass) {
    // Five plain reads and the WebSocket upgrade, each held in a run of its own, so that a missing
    // limit on any one of them is found.
    for (const char* path : {"/printer/info", "/printer/objects/list", "/printer/objects/query", "/server/info",
                             "/printer/gcode/help", "/websocket"}) {
        // Adds the path to failure messages, since the same checks run for each of them.
        SCOPED_TRACE(path);
        MoonrakerTimings timings = fast_timings();
        // Well below the wait for three requests further down (10 s), so that several attempts can
        // time out within it.
        timings.connect_read_limit = std::chrono::milliseconds(300);
        run(
            [path](Env& env) -> awaitable<void> {
                // Joined from pieces; for the first path it gives {"method": "GET", "action":
                // "hold", "path": "/printer/info"}. The other paths stay unaffected.
                const std::string fault = std::string(R"({"method": "GET", "action": "hold", "path": ")") + path + "\"}";
                co_await env.control->post("/_double/faults/http", fault);
                Collector events(env);
                events.start();
                co_await events.wait_for(1, "the disconnection");
                // Three requests to the held path prove that the stream gave up and came back
                // repeatedly, rather than waiting on the first one.
                co_await env.control->wait_log(std::string(R"({"kind": "http", "path": ")") + path +
                                               R"(", "count": 3, "timeout": 10})");
                // The fault is removed before the held requests are released. The other way round,
                // a request arriving between the two calls would be held again.
                co_await env.control->call("DELETE", "/_double/faults/http");
                co_await env.control->post("/_double/faults/http/release");
                co_await events.wait_for(2, "the first status");
                co_await events.stop();
                // Three or more timed-out attempts still give a single disconnection.
                EXPECT_EQ(events.sequence(), (Sequence{"disconnected", "status(initial)"}));
            },
            timings);
    }
}

TEST_F(StreamTest, KlippyStartupThenReady) {
    run([](Env& env) -> awaitable<void> {
        // With notify off, nothing announces the state; the stream has to find it out through its
        // own check before it connects.
        co_await env.control->post("/_double/klippy",
                                   R"({"state": "startup", "message": "Printer is starting", "notify": false})");
        Collector events(env);
        events.start();
        // Unlike a Moonraker outage, a Klippy state is reported again by each pass that finds it,
        // so waiting for three identical lines works.
        co_await events.wait_for(3, "three start-up reports");
        // No WebSocket while Klippy is not ready.
        EXPECT_EQ(count_entries(co_await env.control->log("ws"), "open"), 0u);
        co_await env.control->post("/_double/klippy", R"({"state": "ready"})");
        // The number of start-up reports depends on timing, so the wait looks at the last line
        // instead of a count. The check for an empty list comes first because back() needs an
        // element.
        co_await eventually([&] { return !events.sequence().empty() && events.sequence().back() == "status(initial)"; },
                            "the first status");
        co_await events.stop();
        auto sequence = events.sequence();
        // Three reports were awaited, the first connection's answer adds one more, and the final
        // status makes five.
        CO_ASSERT_TRUE(sequence.size() >= 5);
        // Leaves out the last line, which is the status. Writing i + 1 < size() instead of i <
        // size() - 1 avoids wrapping round on an empty list.
        for (std::size_t i = 0; i + 1 < sequence.size(); ++i) {
            EXPECT_EQ(sequence[i], "klippy:startup:Printer is starting") << i;
        }
        // The first connection's answer repeats the held report and
        // reconnects; the second connection's answer releases it.
        auto ws = co_await env.control->log("ws");
        EXPECT_EQ(count_entries(ws, "open"), 2u);
        auto frames = co_await env.control->sent_frames();
        CO_ASSERT_TRUE(frames.size() >= 2);
        // Both connections begin with the same frame, id 1 included: request ids start over with
        // each connection.
        EXPECT_EQ(frames[0], DEFAULT_SUBSCRIBE);
        EXPECT_EQ(frames[1], DEFAULT_SUBSCRIBE);
    });
}

TEST_F(StreamTest, ShutdownHeldUntilTwoHealthyAnswers) {
    // A long query period: only the subscription answers count here.
    MoonrakerTimings timings = fast_timings();
    timings.query_interval = std::chrono::seconds(20);
    run(
        [](Env& env) -> awaitable<void> {
            Collector events(env);
            events.start();
            co_await events.wait_for(1, "the first status");
            // Placed after the first status, so the first connection's subscription was answered
            // normally and just the later ones are held.
            co_await env.control->post("/_double/faults/ws", R"({"method": "printer.objects.subscribe", "action": "hold"})");
            // Taken before the shutdown is announced; otherwise the reconnection's subscription
            // could be logged first and the wait in the loop would miss it.
            auto since = co_await env.control->log_next();
            co_await env.control->post("/_double/notify", R"({"method": "notify_klippy_shutdown"})");
            co_await events.wait_for(2, "the shutdown report");

            // If this update were passed on, it would appear as "status~" in the sequence, which
            // the comparison at the end would show.
            const char* ignored_update =
                R"({"method": "notify_status_update", "params": [{"extruder": {"temperature": 50.5}}, 12.5]})";
            for (int connection = 0; connection < 2; ++connection) {
                // The next connection's subscription is held; a status update
                // meanwhile is ignored, then the answer comes.
                auto waited = co_await env.control->wait_log(
                    R"({"kind": "ws", "dir": "in", "method": "printer.objects.subscribe", "since": )" +
                    std::to_string(since) + R"(, "timeout": 5})");
                // Moves past the subscription just seen, so the next round waits for that of the
                // following connection. With an entry numbered 40, the next search starts at 41.
                since = waited.back().at("seq").to_number<std::int64_t>() + 1;
                // Sent while the subscription is still unanswered; after the release it would be
                // an ordinary update.
                co_await env.control->post("/_double/notify", ignored_update);
                co_await env.control->post("/_double/ws/release");
                co_await events.wait_for(3 + connection, "the answer's event");
            }
            co_await events.stop();
            // One healthy answer is not enough: the first repeats the fault and the second
            // releases it. The reports end in a colon because the notification carried no message.
            EXPECT_EQ(events.sequence(),
                      (Sequence{"status(initial)", "klippy:shutdown:", "klippy:shutdown:", "status(initial)"}));
        },
        timings);
}

TEST_F(StreamTest, KlippyFaultsFromTheDouble) {
    run([](Env& env) -> awaitable<void> {
        Collector events(env);
        events.start();
        co_await events.wait_for(1, "the first status");
        co_await env.control->post("/_double/klippy", R"({"state": "shutdown", "message": "Emergency stop"})");
        // Three lines are the first status, the console line and the first shutdown report.
        co_await events.wait_for(3, "shutdown reports");
        co_await env.control->post("/_double/klippy", R"({"state": "ready"})");
        // The last line is a shutdown report or the status; how many reports come before the
        // status depends on timing, so no count is awaited.
        co_await eventually([&] { return events.sequence().back() == "status(initial)"; }, "the release");
        co_await events.stop();
        auto sequence = events.sequence();
        // Moonraker's console line comes first, then the status update reports
        // the fault; every later pass finds Klippy shut down until it is
        // ready and confirmed twice.
        CO_ASSERT_TRUE(sequence.size() >= 5);
        EXPECT_EQ(sequence[0], "status(initial)");
        EXPECT_EQ(sequence[1], "console:\"// Klipper state: Shutdown\"");
        EXPECT_EQ(sequence.back(), "status(initial)");
        // Starts after the status and the console line and stops before the final status, so each
        // line between them must be the same report with the same message.
        for (std::size_t i = 2; i + 1 < sequence.size(); ++i) {
            EXPECT_EQ(sequence[i], "klippy:shutdown:Emergency stop") << i;
        }
    });
}

// Compares whole lines, not parts of them: "disconnected" does not match "klippy:disconnected:",
// which the tests rely on to tell a Moonraker outage from a Klippy state.
bool contains(const Sequence& sequence, std::string_view line) {
    return std::find(sequence.begin(), sequence.end(), line) != sequence.end();
}

TEST_F(StreamTest, FirmwareRestartIsAKlippyStateNotAnOutage) {
    run([](Env& env) -> awaitable<void> {
        // Stretches the restart so that the stream's short pauses let it see the stages in
        // between, not just the end.
        co_await env.control->post("/_double/settings", R"({"restart_seconds": 0.8})");
        Collector events(env);
        events.start();
        co_await events.wait_for(1, "the first status");
        // As recorded: "ok", then Klippy disconnects (Moonraker answers 503
        // meanwhile), starts up and is ready again.
        co_await env.client->gcode("FIRMWARE_RESTART");
        // The last line is "status(initial)" before the restart has begun, so the size is needed
        // as well; without it the wait would end at once.
        co_await eventually(
            [&] { return events.sequence().size() > 4 && events.sequence().back() == "status(initial)"; },
            "the status after the restart");
        co_await events.stop();
        auto sequence = events.sequence();
        EXPECT_EQ(sequence.front(), "status(initial)");
        EXPECT_TRUE(contains(sequence, "console:\"// Klipper state: Disconnect\""));
        // The disconnected state shows up in two forms: without a message, and with the text of
        // Moonraker's answer. Both must be present.
        EXPECT_TRUE(contains(sequence, "klippy:disconnected:"));
        EXPECT_TRUE(contains(sequence, "klippy:disconnected:Klippy Host not connected"));
        EXPECT_FALSE(contains(sequence, "disconnected")) << "a Klippy restart is not a Moonraker outage";
        // Disconnected, then starting up (held until two healthy answers), then ready.
        std::size_t last_disconnected = 0;
        // size() means not found yet. The loop then keeps the first start-up line, while
        // last_disconnected moves on to the last match, so the comparison below covers all lines
        // of both kinds.
        std::size_t first_startup = sequence.size();
        for (std::size_t i = 0; i < sequence.size(); ++i) {
            if (sequence[i].starts_with("klippy:disconnected:")) last_disconnected = i;
            if (sequence[i].starts_with("klippy:startup:\nPrinter is not ready") && first_startup == sequence.size())
                first_startup = i;
        }
        EXPECT_LT(last_disconnected, first_startup);
        CO_ASSERT_TRUE(sequence.size() >= 2);
        // The line before the final status is a start-up report: the state is held up to the very
        // answer that releases it.
        EXPECT_TRUE(sequence[sequence.size() - 2].starts_with("klippy:startup:"));
    });
}

TEST_F(StreamTest, KlippyLostWithoutNotificationRecoversAsAKlippyState) {
    run([](Env& env) -> awaitable<void> {
        Collector events(env);
        events.start();
        co_await events.wait_for(1, "the first status");
        // The next periodic query fails with Moonraker's 503 error; the
        // recovery finds Moonraker up and Klippy not connected.
        co_await env.control->post("/_double/klippy", R"({"state": "disconnected", "notify": false})");
        // Nothing was notified, so this line can only come from the stream's own requests, after
        // the next periodic query has failed.
        co_await events.wait_for(2, "the Klippy report");
        co_await env.control->post("/_double/klippy", R"({"state": "ready", "notify": false})");
        // The line awaited before was the Klippy report, so a status at the end is a new one and
        // not the status from the start.
        co_await eventually([&] { return events.sequence().back() == "status(initial)"; }, "the status when ready");
        co_await events.stop();
        auto sequence = events.sequence();
        // The first report already has the message, as it comes from asking Moonraker and not from
        // a notification without text.
        EXPECT_EQ(sequence[1], "klippy:disconnected:Klippy Host not connected");
        EXPECT_FALSE(contains(sequence, "disconnected"));
    });
}

TEST_F(StreamTest, KlippyReadyNotificationReconnects) {
    run([](Env& env) -> awaitable<void> {
        Collector events(env);
        events.start();
        co_await events.wait_for(1, "the first status");
        // Klippy was ready all along; the notification alone makes the stream leave the connection
        // and subscribe on a new one.
        co_await env.control->post("/_double/notify", R"({"method": "notify_klippy_ready"})");
        co_await events.wait_for(2, "the second subscription's status");
        co_await events.stop();
        // Leaving a connection for this reason is not an outage, so no "disconnected" stands
        // between the two.
        EXPECT_EQ(events.sequence(), (Sequence{"status(initial)", "status(initial)"}));
        EXPECT_EQ(count_entries(co_await env.control->log("ws"), "open"), 2u);
    });
}

TEST_F(StreamTest, OutdatedErrorAnswerIsDropped) {
    run([](Env& env) -> awaitable<void> {
        // The two subscriptions in this test have the same objects and differ in their profile
        // alone, which is enough to subscribe again.
        env.client->set_relay_subscription(
            parse(R"({"profile": "monitor", "objects": {"heater_bed": ["temperature"]}})").as_object());
        co_await env.control->post("/_double/faults/ws", R"({"method": "printer.objects.subscribe", "count": 1,
            "action": "error", "delay": 1.5, "error": {"code": 500, "message": "boom"}})");
        Collector events(env);
        events.start();
        // The first request must have reached the double before the subscription changes.
        // Otherwise the fault, which applies once, would hit the new request instead of the
        // outdated one.
        co_await env.control->wait_log(R"({"kind": "ws", "dir": "in", "method": "printer.objects.subscribe",
                                            "timeout": 5})");
        env.client->set_relay_subscription(
            parse(R"({"profile": "dashboard", "objects": {"heater_bed": ["temperature"]}})").as_object());
        co_await events.wait_for(1, "the new subscription's status");
        // The error answer to the first request arrives later and is dropped.
        co_await platform::sleep_for(std::chrono::milliseconds(1800));
        // The sleep is longer than the error's delay of 1.5 s, so the answer has arrived by now
        // and has added nothing.
        EXPECT_EQ(events.sequence(), (Sequence{"status(initial)"}));
        EXPECT_EQ(count_entries(co_await env.control->log("ws"), "open"), 1u);
        // Makes sure that the error really went out; if it had not, the unchanged sequence above
        // would prove nothing.
        bool error_sent = false;
        for (const auto& entry : co_await env.control->log("ws")) {
            // Not every log entry has a JSON body, so a missing one gives a null pointer here
            // instead of an exception.
            const json::value* body = entry.as_object().if_contains("json");
            if (entry.at("dir") == "out" && body && body->as_object().contains("error")) {
                error_sent = true;
                // Id 1 is the first subscription, so this is the answer to the outdated request
                // and not to the new one.
                EXPECT_EQ(body->at("id"), 1);
            }
        }
        EXPECT_TRUE(error_sent);

        // An error answer for the current subscription ends the connection.
        co_await env.control->post("/_double/faults/ws", R"({"method": "printer.objects.query", "count": 1,
            "action": "error", "error": {"code": 500, "message": "boom"}})");
        co_await events.wait_for(3, "recovery");
        co_await events.stop();
        EXPECT_EQ(events.sequence(), (Sequence{"status(initial)", "disconnected", "status(initial)"}));
    });
}

TEST_F(StreamTest, MalformedPositionRecovers) {
    run([](Env& env) -> awaitable<void> {
        Collector events(env);
        events.start();
        co_await events.wait_for(1, "the first status");
        co_await env.control->post(
            "/_double/notify",
            R"({"method": "notify_status_update", "params": [{"toolhead": {"position": [1, 2]}}, 5.0]})");
        // The position has just two elements. That is treated as a broken connection and not
        // passed on as an update: no "status~" appears before the disconnection.
        co_await events.wait_for(3, "recovery");
        co_await events.stop();
        EXPECT_EQ(events.sequence(), (Sequence{"status(initial)", "disconnected", "status(initial)"}));
        EXPECT_EQ(count_entries(co_await env.control->log("ws"), "open"), 2u);
    });
}

TEST_F(StreamTest, ExtraAxisPositionsPassAsReceived) {
    run([](Env& env) -> awaitable<void> {
        // A manual stepper registered as G-code axis A: every position has five elements.
        co_await env.control->post("/_double/extra_axis", R"({"stepper": "aux_axis", "axis": "A"})");
        Collector events(env);
        events.start();
        co_await events.wait_for(1, "the first status");
        // std::get throws on another kind of event, so the kind is checked before the first event
        // is opened.
        CO_ASSERT_EQ(events.sequence().front(), "status(initial)");
        const auto& first = std::get<MoonrakerStatusEvent>(events.events[0]);
        // Four usual axes and the new one. The number of elements is not fixed at four, while the
        // two-element position of the test above is refused.
        EXPECT_EQ(json::write_relay(first.status.at("toolhead").at("position")), "[0.0,0.0,0.0,0.0,0.0]");
        // The values are indexes into position: the extruder is element 3 and the stepper element
        // 4. The axis map checked next gives the same place for A.
        EXPECT_EQ(json::write_relay(first.status.at("toolhead").at("extra_axes")),
                  R"({"extruder":3,"manual_stepper aux_axis":4})");
        EXPECT_EQ(json::write_relay(first.status.at("gcode_move").at("axis_map")), R"({"X":0,"Y":1,"Z":2,"E":3,"A":4})");
        EXPECT_EQ(json::write_relay(first.status.at("motion_report").at("live_position")), "[0.0,0.0,0.0,0.0,0.0]");

        // A move of the new axis is notified, and periodic answers keep coming on the same socket.
        co_await env.client->gcode("G1 X5 A12.5");
        // Looks at updates that are not authoritative, so that a periodic answer with the new
        // position can't stand in for the notification. X5 A12.5 sets elements 0 and 4, hence
        // [5.0,0.0,0.0,0.0,12.5].
        auto moved = [&events] {
            for (const auto& event : events.events) {
                const auto* status = std::get_if<MoonrakerStatusEvent>(&event);
                if (status && !status->authoritative && status->status.contains("motion_report") &&
                    json::write_relay(status->status.at("motion_report").at("live_position")) ==
                        "[5.0,0.0,0.0,0.0,12.5]")
                    return true;
            }
            return false;
        };
        co_await eventually(moved, "the move's notification");
        // Periodic answers may already have arrived, so two more are counted from the present
        // size.
        const std::size_t after_move = events.events.size();
        co_await eventually([&] { return events.events.size() >= after_move + 2; }, "two periodic answers");
        co_await events.stop();
        // A refused five-element position would have left a "disconnected" here.
        EXPECT_EQ(events.sequence(), (Sequence{"status(initial)", "status~"}));
        EXPECT_EQ(count_entries(co_await env.control->log("ws"), "open"), 1u);
    });
}

TEST_F(StreamTest, NotificationsBecomeEvents) {
    run([](Env& env) -> awaitable<void> {
        Collector events(env);
        events.start();
        co_await events.wait_for(1, "the first status");
        // Counts raw events, periodic answers included, because it is used as an index into events
        // and not into sequence().
        std::size_t first_notification = events.events.size();
        // Valid and malformed notifications mixed. The blank console line, the console number, the
        // two updates without a status object and the proc_stat notification give no event; the
        // rest give one each, in this order.
        const char* notifications[] = {
            R"({"method": "notify_gcode_response", "params": ["  // hello  ", 12]})",
            R"({"method": "notify_gcode_response", "params": ["   \n"]})",
            R"({"method": "notify_gcode_response", "params": [5]})",
            R"({"method": "notify_status_update", "params": [{"extruder": {"temperature": 30.5}}]})",
            R"({"method": "notify_status_update", "params": []})",
            R"({"method": "notify_status_update", "params": ["text", 1.0]})",
            R"({"method": "notify_status_update", "params": [{"fan": {"speed": 0.5}}, true]})",
            R"({"method": "notify_history_changed", "params": [{"action": "removed"}]})",
            R"({"method": "notify_history_changed"})",
            R"({"method": "notify_history_changed", "params": [{"action": "finished", "job": {}}]})",
            R"({"method": "notify_job_queue_changed", "params": [{"action": "jobs_added", "queue_state": "ready"}]})",
            R"({"method": "notify_job_queue_changed", "params": ["jobs_added"]})",
            R"({"method": "notify_active_spool_set", "params": [{"spool_id": 1}]})",
            R"({"method": "notify_spoolman_status_changed", "params": [{"spoolman_connected": false}]})",
            R"({"method": "notify_proc_stat_update", "params": [{"cpu_temp": 40}]})",
            R"({"method": "notify_gcode_response", "params": ["// end"]})",
        };
        for (const char* notification : notifications) {
            co_await env.control->post("/_double/notify", notification);
        }
        // A binary frame, an answer without an id and an answer to an id that was not asked for:
        // all three are ignored and leave the connection open.
        co_await env.control->post("/_double/ws/send", R"({"binary_b64": "AAEC"})");
        co_await env.control->post("/_double/ws/send", R"({"json": {"jsonrpc": "2.0", "result": {}}})");
        co_await env.control->post("/_double/ws/send", R"({"json": {"jsonrpc": "2.0", "result": {}, "id": 999}})");
        co_await env.control->post("/_double/notify", R"({"method": "notify_gcode_response", "params": ["// last"]})");
        // The last message sent serves as a marker: once its line is there, the messages before it
        // have been handled, so the missing ones were dropped and not just late.
        co_await eventually([&] { return events.sequence().back() == "console:\"// last\""; }, "the last line");
        co_await events.stop();

        std::vector<std::string> lines;
        for (std::size_t i = first_notification; i < events.events.size(); ++i) {
            std::string line = describe(events.events[i]);
            if (line != "status") {
                lines.push_back(line);
            }
        }
        // The outer spaces of the console text are kept. "removed" as well as missing parameters
        // give "history:unknown", and a plain string in place of an object gives "queue:unknown",
        // so such changes are still announced.
        EXPECT_EQ(lines, (Sequence{"console:\"  // hello  \"", "status~", "status~", "history:unknown",
                                   "history:unknown", "history:finished", "queue:jobs_added", "queue:unknown", "spool",
                                   "spool", "console:\"// end\"", "console:\"// last\""}));
        // The pointers into events stay valid because the collector has stopped and the vector no
        // longer grows.
        std::vector<const MoonrakerEvent*> picked;
        for (std::size_t i = first_notification; i < events.events.size(); ++i) {
            auto line = describe(events.events[i]);
            if (line != "status") picked.push_back(&events.events[i]);
        }
        CO_ASSERT_TRUE(picked.size() >= 3);
        const auto& hello = std::get<MoonrakerConsoleEvent>(*picked[0]);
        // The second parameter, 12, is taken as the time and stays a whole number.
        EXPECT_EQ(json::write_local(hello.message), R"({"message": "  // hello  ", "time": 12})");
        const auto& update = std::get<MoonrakerStatusEvent>(*picked[1]);
        EXPECT_EQ(json::value(update.status), parse(R"({"extruder": {"temperature": 30.5}})"));
        EXPECT_NE(update.status.storage().get(), json::storage_ptr().get());
        // A console line is kept for long: it is made in the default storage.
        EXPECT_EQ(hello.message.storage().get(), json::storage_ptr().get());
        // An update without a time has none; nothing is filled in. The same holds for the next
        // update, whose time was true instead of a number.
        EXPECT_FALSE(update.event_time.has_value());
        // The connection's names, settings and help come with authoritative statuses; a partial
        // update leaves these pointers null, so consumers must check them.
        EXPECT_FALSE(update.gcode_help);
        EXPECT_FALSE(update.objects);
        EXPECT_FALSE(update.settings);
        EXPECT_FALSE(std::get<MoonrakerStatusEvent>(*picked[2]).event_time.has_value());
        const auto& last = std::get<MoonrakerConsoleEvent>(*picked.back());
        // This line was sent without a time, yet it has one: console lines, unlike status updates,
        // get a time filled in.
        EXPECT_TRUE(last.message.at("time").is_double());
        // None of the malformed messages cost the connection.
        EXPECT_EQ(count_entries(co_await env.control->log("ws"), "open"), 1u);
    });
}

TEST_F(StreamTest, SilentMoonrakerIsLeftAfterThreeUnansweredRequests) {
    run([](Env& env) -> awaitable<void> {
        // The fault names no method, so subscriptions and queries alike go unanswered while the
        // socket itself stays open.
        co_await env.control->post("/_double/faults/ws", R"({"action": "skip"})");
        Collector events(env);
        events.start();
        co_await events.wait_for(1, "the disconnection");
        auto ws = co_await env.control->log("ws");
        std::vector<std::string> first_connection;
        json::value first_id;
        for (const auto& entry : ws) {
            // The first entry's id marks the first connection, and the loop stops at the first
            // entry of another one, so later attempts don't add to the counts.
            if (first_id.is_null()) first_id = entry.at("connection_id");
            if (entry.at("connection_id") != first_id) break;
            if (entry.at("dir") == "in") first_connection.emplace_back(entry.at("type").as_string());
        }
        // Requests 1, 2 and 3 went out; the fourth attempt closed the socket.
        auto frames = co_await env.control->sent_frames();
        CO_ASSERT_TRUE(frames.size() >= 3);
        EXPECT_TRUE(frames[0].ends_with(R"("id": 1})"));
        EXPECT_TRUE(frames[1].ends_with(R"("id": 2})"));
        EXPECT_TRUE(frames[2].ends_with(R"("id": 3})"));
        // The log agrees with the frames: three requests, then a close frame instead of a fourth.
        EXPECT_EQ(std::count(first_connection.begin(), first_connection.end(), "text"), 3);
        EXPECT_EQ(std::count(first_connection.begin(), first_connection.end(), "close"), 1);
        co_await platform::sleep_for(std::chrono::milliseconds(1500));
        co_await events.stop();
        // Later connections meet the same silence during the sleep, but without a status in
        // between the disconnection is not repeated.
        EXPECT_EQ(events.sequence(), (Sequence{"disconnected"}));
    });
}

TEST_F(StreamTest, SlowConsumerHoldsTheSocketUnread) {
    run([](Env& env) -> awaitable<void> {
        // Read by hand instead of through a Collector, which would take events as soon as they
        // arrive; here the test decides when the next one is asked for.
        auto stream = env.client->status_events();
        auto first = co_await stream->next();
        CO_ASSERT_TRUE(first.has_value());
        EXPECT_EQ(describe(*first), "status(initial)");
        // While the consumer holds the event nothing is read: the answers to
        // the periodic queries stay unread and the fourth query gives up.
        co_await env.control->wait_log(R"({"kind": "ws", "dir": "in", "type": "close", "timeout": 5})");
        std::vector<std::string> seen;
        // Answers that were waiting unread may come before the disconnection. The limit makes the
        // test fail, rather than loop on, if it never comes.
        for (int i = 0; i < 6; ++i) {
            auto event = co_await stream->next();
            CO_ASSERT_TRUE(event.has_value());
            seen.push_back(describe(*event));
            if (seen.back() == "disconnected") break;
        }
        EXPECT_EQ(seen.back(), "disconnected");
        auto frames = co_await env.control->sent_frames();
        CO_ASSERT_TRUE(frames.size() >= 4);
        // The subscription, id 1, was answered and read; the queries 2, 3 and 4 were not, which
        // reaches the limit of three. The silent double reaches it one id earlier, as there the
        // subscription itself went unanswered.
        EXPECT_TRUE(frames[3].ends_with(R"("id": 4})"));
        for (const auto& frame : frames) {
            EXPECT_FALSE(frame.ends_with(R"("id": 5})"));
        }
        co_await stream->close();
        // Asking a closed stream gives an empty result at once instead of connecting again.
        EXPECT_FALSE((co_await stream->next()).has_value());
    });
}

TEST_F(StreamTest, OversizedMessageEndsTheConnection) {
    run([](Env& env) -> awaitable<void> {
        Collector events(env);
        events.start();
        co_await events.wait_for(1, "the first status");
        // 4194305 is 4 * 1024 * 1024 + 1. The message ends the connection, and the stream recovers
        // as from any other loss.
        co_await env.control->post("/_double/ws/send", R"({"size": 4194305})");
        co_await events.wait_for(3, "the reconnection");
        co_await events.stop();
        EXPECT_EQ(events.sequence(), (Sequence{"status(initial)", "disconnected", "status(initial)"}));
    });
}

TEST_F(StreamTest, InvalidJsonRecovers) {
    run([](Env& env) -> awaitable<void> {
        Collector events(env);
        events.start();
        co_await events.wait_for(1, "the first status");
        co_await env.control->post("/_double/ws/send", R"({"text": "not json"})");
        co_await events.wait_for(3, "the reconnection");
        // Valid JSON this time, but an array where a message object is expected; it ends the
        // connection just as unreadable text does.
        co_await env.control->post("/_double/ws/send", R"({"json": [1, 2]})");
        co_await events.wait_for(5, "the second reconnection");
        co_await events.stop();
        // Two disconnections are reported because a status came between them.
        EXPECT_EQ(events.sequence(), (Sequence{"status(initial)", "disconnected", "status(initial)", "disconnected",
                                               "status(initial)"}));
    });
}

TEST_F(StreamTest, CloseLeavesTheConnection) {
    run([](Env& env) -> awaitable<void> {
        auto stream = env.client->status_events();
        auto first = co_await stream->next();
        CO_ASSERT_TRUE(first.has_value());
        co_await stream->close();
        auto ws = co_await env.control->log("ws");
        // close() returns after the socket is really gone: the log is read at once, without
        // waiting.
        EXPECT_EQ(count_entries(ws, "closed"), 1u);
        EXPECT_EQ(closes_sent(ws), 1u);
        // From here on the log must stay empty, which rules out both a further periodic query and
        // a new connection.
        auto sent_after_close = co_await env.control->log_next();
        co_await platform::sleep_for(std::chrono::milliseconds(500));
        EXPECT_TRUE((co_await env.control->log("ws", sent_after_close)).empty());
        EXPECT_FALSE((co_await stream->next()).has_value());
    });
}

TEST_F(StreamTest, CancelledConsumerLeavesTheConnectionCleanly) {
    run([](Env& env) -> awaitable<void> {
        Collector events(env);
        events.start();
        co_await events.wait_for(1, "the first status");
        co_await events.stop();
        auto ws = co_await env.control->log("ws");
        // The task was cancelled while it waited in next(), and stop() then closes the stream as
        // well; together they still send one close frame, not two and not none.
        EXPECT_EQ(closes_sent(ws), 1u);
        EXPECT_EQ(count_entries(ws, "closed"), 1u);
    });
}

TEST_F(StreamTest, ClosedWhileLeavingAConnectionStillClosesIt) {
    run([](Env& env) -> awaitable<void> {
        auto stream = env.client->status_events();
        auto first = co_await stream->next();
        CO_ASSERT_TRUE(first.has_value());
        co_await env.control->post("/_double/notify", R"({"method": "notify_klippy_shutdown"})");
        auto fault = co_await stream->next();
        CO_ASSERT_TRUE(fault.has_value());
        // The event is handed out before the stream leaves the connection, so at this point the
        // socket is still to be closed.
        EXPECT_EQ(describe(*fault), "klippy:shutdown:");
        // Asking for the next event lets the stream leave the connection the
        // notification ended; the close lands while it does so.
        bool asked = false;
        // The lambda refers to stream and asked by reference, so the task must be joined before
        // they go out of scope.
        auto waiter = platform::Task::spawn(env.executor, [&stream, &asked]() -> awaitable<void> {
            asked = true;
            co_await stream->next();
        });
        // Posting to the executor gives the waiter its turn. The flag is set right before next()
        // is called, so the close follows as soon as the stream has been asked, with no sleep that
        // would let it finish leaving.
        while (!asked) {
            co_await asio::post(env.executor, asio::use_awaitable);
        }
        co_await stream->close();
        // The log is read after both sides are done; otherwise the close might not be in it yet.
        co_await waiter.join();
        auto ws = co_await env.control->log("ws");
        EXPECT_EQ(closes_sent(ws), 1u);
        EXPECT_EQ(count_entries(ws, "closed"), 1u);
        // The interrupted next() did not go on to open a new connection after the close.
        EXPECT_EQ(count_entries(ws, "open"), 1u);
    });
}

}  // namespace
}  // namespace quorvel::moonraker::testing
