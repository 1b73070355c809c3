// The observer with a fake application and a scripted Moonraker stream.
#include "fake_host.hpp"

#include "platform/errors.hpp"
#include "relay/relay_protocol.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace quorvel::observer::testing {
namespace {

using moonraker::MoonrakerConsoleEvent;
using moonraker::MoonrakerDisconnectedEvent;
using moonraker::MoonrakerJobQueueEvent;
using moonraker::MoonrakerKlippyStateEvent;
using moonraker::MoonrakerPrintHistoryEvent;
using moonraker::MoonrakerSpoolEvent;
using Types = std::vector<std::string>;

// Besides the ready state this holds a print state and an extruder target that later updates leave
// out, so tests can tell a merge from a replacement: an update of the temperature alone keeps the
// target, while a cleared status loses it.
const char* const READY = R"({"webhooks": {"state": "ready", "state_message": "Printer is ready"},
    "print_stats": {"state": "standby", "filename": "", "message": ""},
    "extruder": {"temperature": 20.0, "target": 0.0}})";

// Comparing written text is stricter than comparing values: member order counts, and so does the
// form of a number, since 30.0 is written as "30.0" and 2 as "2". Expected strings must therefore
// list members in the order in which the code under test stores them.
std::string text(const json::value& value) { return json::write_relay(value); }
// The result refers into the message, so the message has to outlive it.
const json::object& data_of(const json::object& message) { return message.at("data").as_object(); }

// A short real wait, for checks that nothing more happens.
awaitable<void> quiet() { co_await platform::sleep_for(100ms); }

// Pushes the initial status of a new subscription and waits for its messages.
awaitable<void> start_ready(Fixture& f, std::string_view status = READY) {
    // The order matters: the event can only be pushed to a stream that the observer has already
    // opened, and the test body may look at the sent messages only once the observer has worked
    // through the event.
    f.start();
    co_await f.streams(1);
    f.client().push(initial_event(status));
    co_await f.settle();
}

TEST(EventTimeGate, StatusNeverMovesBackInTime) {
    struct Case {
        std::optional<double> previous, incoming;
        bool initial;
        EventTimeDecision expected;
    };
    const std::vector<Case> cases = {
        {10.0, 9.0, false, {false, 10.0}},       {10.0, 10.0, false, {true, 10.0}},
        {10.0, std::nullopt, false, {true, 10.0}}, {std::nullopt, 5.0, false, {true, 5.0}},
        {10.0, 9.0, true, {true, 9.0}},          {10.0, std::nullopt, true, {true, std::nullopt}},
    };
    for (const auto& c : cases) {
        // The times are optional, so a failure prints -1 for one that is absent.
        EXPECT_EQ(accept_status_event_time(c.previous, c.incoming, c.initial), c.expected)
            << c.previous.value_or(-1) << " " << c.incoming.value_or(-1) << " " << c.initial;
    }
}

// Covers the three kinds of task that clean-up can meet: one that was never started, one still
// running, and one that has already failed. Only the failure may come out of cancel_task; the
// cancellation it causes itself must not reach the caller.
TEST(CancelTask, SwallowsCancellationAndPassesOtherFailuresOn) {
    run_test([](Fixture& f) -> awaitable<void> {
        co_await cancel_task(platform::Task());
        auto sleeper = platform::Task::spawn(f.executor, platform::sleep_for(10s));
        co_await cancel_task(sleeper);
        EXPECT_TRUE(sleeper.cancelled());
        auto failing = platform::Task::spawn(f.executor, []() -> awaitable<void> {
            // The co_return after the throw is not reached, but it makes the lambda a coroutine.
            // Without it the exception would leave the call itself, before any task existed to
            // hold it.
            throw RuntimeError("broken");
            co_return;
        });
        // Joining first makes sure that the task has already failed when cancel_task gets it, so
        // the exception caught below is the stored failure and not an effect of the cancellation.
        // The join itself does not pass the failure on.
        co_await failing.join();
        bool passed_on = false;
        try {
            co_await cancel_task(failing);
        } catch (const RuntimeError&) {
            passed_on = true;
        }
        EXPECT_TRUE(passed_on);
    });
}

// ---- Status events -------------------------------------------------------------------------

TEST(StatusEvents, InitialStatusSendsConsoleThenStateThenChangedCapabilities) {
    run_test([](Fixture& f) -> awaitable<void> {
        // The second entry has no time and still counts, which is why the snapshot is expected to
        // hold two messages.
        f.client().history = json::parse(R"([{"message": "// earlier", "time": 1.5}, {"message": "ok"}])").as_array();
        f.start();
        co_await f.streams(1);
        // The settings and the object list are chosen to show what is made of them: pid_kp does
        // not reach the metadata while max_temp does, the object names come out sorted, and the
        // one "gcode_macro" object also becomes the console macro PARK.
        auto event = initial_event(READY, moonraker::FeatureFlags{{"excludeObject", true}, {"spoolman", true}},
                                   R"({"extruder": {"max_temp": 290, "pid_kp": 22.2}})",
                                   {"webhooks", "print_stats", "extruder", "gcode_macro PARK"});
        f.client().push(event);
        co_await f.settle();
        EXPECT_EQ(f.host.types(), (Types{"printer.console.snapshot", "printer.state.snapshot", "capabilities.snapshot"}));
        const auto& console = data_of(f.host.sent[0]);
        EXPECT_EQ(console.at("messages").as_array().size(), 2u);
        EXPECT_EQ(text(console.at("macros")), R"(["PARK"])");
        const auto& snapshot = data_of(f.host.sent[1]);
        EXPECT_EQ(text(snapshot.at("metadata").at("settings")), R"({"extruder":{"max_temp":290}})");
        EXPECT_EQ(text(snapshot.at("availableObjects")), R"(["extruder","gcode_macro PARK","print_stats","webhooks"])");
        EXPECT_TRUE(data_of(f.host.sent[2]).at("features").at("excludeObject").as_bool());
        EXPECT_EQ(f.host.sent[2].at("printerId"), "prn_observer");
        // The event names two flags, yet the stored set has eight members: what arrives is laid
        // over a full set, so a reader of the runtime finds a value for each of these names, given
        // or not.
        EXPECT_EQ(text(f.host.runtime.moonraker_features),
                  R"({"faultRecoveryRestart":true,"macroParameters":true,"excludeObject":true,"printHistory":false,)"
                  R"("jobQueue":false,"toolchanger":false,"spoolman":true,"lighting":false})");
        EXPECT_FALSE(f.observer.last_error.has_value());

        // The same flags again: no capabilities. No flags: the defaults, announced.
        std::size_t mark = f.host.sent.size();
        f.client().push(event);
        co_await f.settle();
        EXPECT_EQ(f.host.types(mark), (Types{"printer.console.snapshot", "printer.state.snapshot"}));
        mark = f.host.sent.size();
        f.client().push(initial_event(READY));
        co_await f.settle();
        EXPECT_EQ(f.host.types(mark), (Types{"printer.console.snapshot", "printer.state.snapshot", "capabilities.snapshot"}));
        EXPECT_EQ(text(f.host.runtime.moonraker_features), text(core::default_moonraker_features()));
        co_await f.stop();
    });
}

TEST(StatusEvents, FailedHistoryStillSendsTheConsoleFirst) {
    run_test([](Fixture& f) -> awaitable<void> {
        // A history that cannot be read costs only its lines. The console snapshot still goes out,
        // with an empty message list, and still comes before the state. It is asked for once,
        // without a second try. No capabilities follow, because an event without flags stands for
        // the defaults.
        f.client().history_fails = true;
        co_await start_ready(f);
        EXPECT_EQ(f.host.types(), (Types{"printer.console.snapshot", "printer.state.snapshot"}));
        EXPECT_TRUE(data_of(f.host.sent[0]).at("messages").as_array().empty());
        EXPECT_EQ(f.client().history_calls, 1);
        co_await f.stop();
    });
}

TEST(StatusEvents, UpdatesFollowTheEventTimeAndTouchNeitherFlagsNorConsole) {
    run_test([](Fixture& f) -> awaitable<void> {
        f.start();
        co_await f.streams(1);
        auto first = initial_event(READY);
        // Gives the gate a starting time, so that the later times 12.0, 11.0 and 13.0 are judged
        // against something.
        first.event_time = 10.0;
        f.client().push(first);
        co_await f.settle();
        const std::string console_session = f.host.runtime.console.session_id();
        const std::size_t mark = f.host.sent.size();

        // Trace of the gate: 12.0 passes 10.0 and is remembered, 11.0 is then older and its 25.0
        // degrees are lost, and the fan update without a time is applied while 12.0 stays
        // remembered. The temperature must therefore end at 30.0.
        f.client().push(status_event(R"({"extruder": {"temperature": 30.0}})", false, 12.0));
        f.client().push(status_event(R"({"extruder": {"temperature": 25.0}})", false, 11.0));  // older: dropped
        f.client().push(status_event(R"({"fan": {"speed": 0.5}})"));                             // no time: kept
        co_await f.settle();
        EXPECT_EQ(text(f.state().status().at("extruder").at("temperature")), "30.0");
        EXPECT_EQ(text(f.state().status().at("fan")), R"({"speed":0.5})");
        EXPECT_EQ(f.host.sent.size(), mark);  // nothing subscribed changed critically
        EXPECT_EQ(f.host.runtime.console.session_id(), console_session);
        EXPECT_EQ(f.client().history_calls, 1);

        // A critical change goes out at once, without console or capabilities.
        f.client().push(status_event(R"({"print_stats": {"state": "printing"}})", false, 13.0));
        co_await f.settle();
        EXPECT_EQ(f.host.types(mark), (Types{"printer.state.delta", "printer.state.delta"}));

        // After a disconnect an event older than any before is accepted.
        f.client().push(MoonrakerDisconnectedEvent{});
        f.client().push(status_event(R"({"extruder": {"temperature": 40.0}})", false, 1.0));
        co_await f.settle();
        // The extruder has no target any more although READY brought one: the disconnect dropped
        // the whole stored status along with the remembered time. That is why 1.0 is accepted
        // after 13.0, and why the object holds just what came afterwards.
        EXPECT_EQ(text(f.state().status().at("extruder")), R"({"temperature":40.0})");
        EXPECT_FALSE(f.observer.last_error.has_value());
        co_await f.stop();
    });
}

// A Klippy fault is not a lost Moonraker: the message still says moonrakerOnline, and the console
// session and feature flags stay. What goes is the rest of the printer status, since temperatures
// and print state from before the fault no longer hold.
TEST(StatusEvents, KlippyFaultStatusMarksKlippyUnavailableAndKeepsTheReason) {
    run_test([](Fixture& f) -> awaitable<void> {
        co_await start_ready(f);
        const std::string console_session = f.host.runtime.console.session_id();
        const std::string flags = text(f.host.runtime.moonraker_features);
        std::size_t mark = f.host.sent.size();
        f.client().push(status_event(R"({"webhooks": {"state": "shutdown", "state_message": "Emergency stop"}})"));
        co_await f.settle();
        CO_ASSERT_EQ(f.host.types(mark), (Types{"printer.state.snapshot"}));
        const auto& data = data_of(f.host.sent[mark]);
        // Only the webhooks section is left; print_stats and the extruder from READY are gone. The
        // change goes out as a full snapshot, because a delta could not tell the receiver that
        // sections disappeared.
        EXPECT_EQ(text(data.at("status")), R"({"webhooks":{"state":"shutdown","state_message":"Emergency stop"}})");
        EXPECT_TRUE(data.at("moonrakerOnline").as_bool());
        EXPECT_EQ(f.host.runtime.console.session_id(), console_session);
        EXPECT_EQ(text(f.host.runtime.moonraker_features), flags);
        // Health keeps showing why the printer is not usable.
        EXPECT_EQ(f.observer.last_error, "shutdown");

        mark = f.host.sent.size();
        f.client().push(status_event(R"({"webhooks": {"state": "error"}})"));
        co_await f.settle();
        CO_ASSERT_EQ(f.host.sent.size(), mark + 1);
        // This update had no state_message. The empty text shows that the message of the previous
        // fault, "Emergency stop", is not carried over to the new one.
        EXPECT_EQ(text(data_of(f.host.sent[mark]).at("status")), R"({"webhooks":{"state":"error","state_message":""}})");
        EXPECT_EQ(f.observer.last_error, "error");
        co_await f.stop();
    });
}

TEST(StatusEvents, MacroSetFollowsTheObjectListAndIsDroppedWhileKlippyIsAway) {
    run_test([](Fixture& f) -> awaitable<void> {
        // The runtime's set is optional, and the two empty-looking cases mean different things: no
        // set means that the object list is not known, an empty set means a known list without
        // macros. The word "unknown" stands for the first so that both can be compared as plain
        // sets.
        const auto macros = [&] {
            const auto& set = f.host.runtime.gcode_macros;
            return set ? std::set<std::string>(set->begin(), set->end()) : std::set<std::string>{"unknown"};
        };
        const auto ready = [&](std::vector<std::string> objects) {
            return initial_event(READY, std::nullopt, std::nullopt, std::move(objects));
        };
        EXPECT_EQ(macros(), std::set<std::string>{"unknown"});
        co_await start_ready(f);
        EXPECT_TRUE(macros().empty());
        // Names are put in one form: the prefix goes, spaces around the name go, and letters
        // become upper case, so "gcode_macro  _Clean " gives _CLEAN. Objects of other kinds, such
        // as the extruder, add nothing.
        f.client().push(ready({"webhooks", "gcode_macro park", "gcode_macro  _Clean ", "extruder"}));
        co_await f.settle();
        EXPECT_EQ(macros(), (std::set<std::string>{"PARK", "_CLEAN"}));
        // An ordinary update carries no object list. It must leave the set alone; treating the
        // missing list as an empty one would make the macros vanish with the next temperature.
        f.client().push(status_event(R"({"extruder": {"temperature": 30.0}})"));
        co_await f.settle();
        EXPECT_EQ(macros(), (std::set<std::string>{"PARK", "_CLEAN"}));

        // Klipper restarts: no macro counts until its new object list is read.
        f.client().push(status_event(R"({"webhooks": {"state": "shutdown"}})"));
        co_await f.settle();
        EXPECT_EQ(macros(), std::set<std::string>{"unknown"});
        f.client().push(ready({"webhooks", "gcode_macro WAVE"}));
        co_await f.settle();
        EXPECT_EQ(macros(), std::set<std::string>{"WAVE"});
        f.client().push(MoonrakerKlippyStateEvent{"startup", ""});
        co_await f.settle();
        EXPECT_EQ(macros(), std::set<std::string>{"unknown"});
        // The set has to be known again before the disconnect is pushed, as otherwise the check
        // would pass on the set that the startup event had already dropped.
        f.client().push(ready({"webhooks", "gcode_macro WAVE"}));
        co_await f.settle();
        f.client().push(MoonrakerDisconnectedEvent{});
        co_await f.settle();
        EXPECT_EQ(macros(), std::set<std::string>{"unknown"});
        f.client().push(ready({"webhooks", "gcode_macro WAVE"}));
        co_await f.settle();
        EXPECT_EQ(macros(), std::set<std::string>{"WAVE"});
        co_await f.stop();
        // Ending the observer drops the set as well, so nobody goes on using a list that is no
        // longer being followed.
        EXPECT_EQ(macros(), std::set<std::string>{"unknown"});
    });
}

// The first fetch comes without a request, so counting starts at 1. Each step is merged into the
// status left by the one before, and a fetch is due only when the merged spool_ids differ from the
// earlier ones.
TEST(StatusEvents, SpoolIdChangesAskForASpoolmanRefresh) {
    run_test([](Fixture& f) -> awaitable<void> {
        co_await start_ready(f, R"({"webhooks": {"state": "ready"}})");
        co_await eventually([&] { return f.client().spool_calls == 1; }, "the first Spoolman fetch");
        struct Step {
            const char* status;
            int fetches;
        };
        // The expected numbers are running totals. [1, 2] appearing gives the second fetch, [1.0,
        // 2] is equal by value and gives none, and [2, 1] gives the third because order counts.
        // The last step updates another field of the same section, so the ids stay as they were.
        const Step steps[] = {
            {R"({"fan": {"speed": 1}})", 1},                        // absent both times
            {R"({"multitool": {"spool_ids": [1, 2]}})", 2},         // appears
            {R"({"multitool": {"spool_ids": [1.0, 2]}})", 2},       // equal by value
            {R"({"multitool": {"spool_ids": [2, 1]}})", 3},         // changes
            {R"({"multitool": {"active": 1}})", 3},                 // untouched
        };
        for (const auto& step : steps) {
            f.client().push(status_event(step.status));
            co_await f.settle();
            // Fetches run beside the handling of events, so a settled observer does not prove that
            // none is coming. The short wait gives an unwanted fetch the time to show up in the
            // count.
            co_await quiet();
            EXPECT_EQ(f.client().spool_calls, step.fetches) << step.status;
        }
        co_await f.stop();
    });
}

// A refused initial status ends the pass but not the observer. What was done before the refusal
// stays done, namely the console snapshot and the stored flags. Then the printer is marked
// offline, the old stream is closed and a new one is opened by the same task.
TEST(StatusEvents, RefusedStatusMarksOfflineAndOpensANewStream) {
    run_test([](Fixture& f) -> awaitable<void> {
        f.start();
        co_await f.streams(1);
        // A malformed position on an initial status: the console snapshot and
        // the new flags stay, the state is refused.
        auto event = initial_event(R"({"webhooks": {"state": "ready"}, "toolhead": {"position": [1, 2]}})",
                                   moonraker::FeatureFlags{{"jobQueue", true}});
        f.client().push(event);
        // Waiting for the second stream is what shows that the failure has been fully handled,
        // since it is opened only after the offline marking and the closing of the first.
        co_await f.streams(2);
        EXPECT_EQ(f.host.types(), (Types{"printer.console.snapshot", "printer.state.snapshot"}));
        EXPECT_FALSE(data_of(f.host.sent[1]).at("moonrakerOnline").as_bool());
        EXPECT_EQ(f.observer.last_error, "ValueError");
        EXPECT_TRUE(f.host.runtime.moonraker_features.at("jobQueue").as_bool());
        EXPECT_TRUE(f.client().streams[0]->closed);
        EXPECT_FALSE(f.observer.task.done());

        // The flags were never announced: the next accepted status announces them.
        const std::size_t mark = f.host.sent.size();
        // The same event is pushed again with its flags and a status that can be accepted. The
        // stored flags already equal the new ones, so comparing those alone would send no
        // capabilities; the expected message shows that flags still to be announced are remembered
        // apart from the stored set.
        event.status = json::parse(R"({"webhooks": {"state": "ready"}})").as_object();
        f.client().push(event);
        co_await f.settle();
        EXPECT_EQ(f.host.types(mark), (Types{"printer.console.snapshot", "printer.state.snapshot", "capabilities.snapshot"}));
        EXPECT_TRUE(data_of(f.host.sent.back()).at("features").at("jobQueue").as_bool());
        EXPECT_FALSE(f.observer.last_error.has_value());

        // The side tasks kept running.
        const int fetches = f.client().spool_calls;
        f.client().push(MoonrakerSpoolEvent{});
        co_await eventually([&] { return f.client().spool_calls == fetches + 1; }, "a Spoolman refresh");
        co_await f.stop();
    });
}

TEST(StatusEvents, ExtraAxisPositionsAreAcceptedAsReceived) {
    run_test([](Fixture& f) -> awaitable<void> {
        // The snapshot holds only what is subscribed, so the position fields have to be asked for
        // by name here. Subscribing to webhooks.state alone is also why no state_message is
        // expected below.
        f.state().subscribe(json::parse(R"({"profile": "dashboard", "objects": {"webhooks": ["state"],
            "toolhead": ["position", "extra_axes"], "gcode_move": ["gcode_position", "axis_map"],
            "motion_report": ["live_position"]}})").as_object());
        f.start();
        co_await f.streams(1);
        // A manual stepper registered as G-code axis A: five-element positions.
        const char* const motion = R"({"toolhead": {"position": [1.5, 2, 3, 4, 90],
            "extra_axes": {"extruder": 3, "manual_stepper aux_axis": 4}},
            "gcode_move": {"gcode_position": [1.5, 2, 3, 4, 90], "axis_map": {"X": 0, "Y": 1, "Z": 2, "E": 3, "A": 4}},
            "motion_report": {"live_position": [1.5, 2, 3, 4, 90]}})";
        auto event = initial_event(R"({"webhooks": {"state": "ready"}})");
        const json::value positions = json::parse(motion);
        for (const auto& member : positions.as_object()) event.status[member.key()] = member.value();
        f.client().push(event);
        co_await f.settle();
        // (The subscription alone may have sent an offline snapshot before.)
        CO_ASSERT_TRUE(f.host.sent.size() >= 2);
        // Counted from the end, because the possible offline snapshot shifts the indexes from the
        // front. The size check above must come first: with fewer than two messages the unsigned
        // subtraction would wrap round to a huge index.
        EXPECT_EQ(f.host.types(f.host.sent.size() - 2), (Types{"printer.console.snapshot", "printer.state.snapshot"}));
        const auto& snapshot = data_of(f.host.sent.back());
        EXPECT_TRUE(snapshot.at("moonrakerOnline").as_bool());
        EXPECT_EQ(text(snapshot.at("status")),
                  R"({"webhooks":{"state":"ready"},"toolhead":{"position":[1.5,2,3,4,90],)"
                  R"("extra_axes":{"extruder":3,"manual_stepper aux_axis":4}},)"
                  R"("gcode_move":{"gcode_position":[1.5,2,3,4,90],"axis_map":{"X":0,"Y":1,"Z":2,"E":3,"A":4}},)"
                  R"("motion_report":{"live_position":[1.5,2,3,4,90]}})");

        // A move of the extra axis is an ordinary update.
        f.client().push(status_event(R"({"toolhead": {"position": [1.5, 2, 3, 4, 120.25]}})"));
        co_await f.settle();
        EXPECT_EQ(text(f.state().status().at("toolhead").at("position")), "[1.5,2,3,4,120.25]");
        EXPECT_FALSE(f.observer.last_error.has_value());
        // A refused position would have closed this stream and opened a second, as a two-element
        // position does in the refused status test. One open stream shows that five elements
        // passed both times.
        EXPECT_EQ(f.client().streams.size(), 1u);
        EXPECT_FALSE(f.client().streams[0]->closed);
        co_await f.stop();
    });
}

// ---- The observer task ----------------------------------------------------------------------

TEST(ObserverTask, StreamThatEndsIsOpenedAgainWithoutAMarking) {
    run_test([](Fixture& f) -> awaitable<void> {
        co_await start_ready(f);
        // A marker value: a stream that simply ends counts neither as a failure nor as a success,
        // so this text must be neither replaced nor cleared.
        f.observer.last_error = "earlier";
        const std::size_t mark = f.host.sent.size();
        // The end is set before the signal, so that the reader finds it when it wakes.
        f.client().stream().ended = true;
        f.client().stream().ready.set();
        co_await f.streams(2);
        EXPECT_TRUE(f.client().streams[0]->closed);
        EXPECT_EQ(f.host.sent.size(), mark);
        EXPECT_EQ(f.observer.last_error, "earlier");
        co_await f.stop();
    });
}

// An exception out of the stream itself is not retried: the task fails with it, and no second
// stream is opened. It still cleans up first, with one offline snapshot, the stream closed and the
// side tasks stopped. A failure in the flush task is treated differently and only ends the pass.
TEST(ObserverTask, UnexpectedFailureEndsTheTaskAfterOneOfflineMarking) {
    run_test([](Fixture& f) -> awaitable<void> {
        co_await start_ready(f);
        const std::size_t mark = f.host.sent.size();
        f.client().stream().failure = std::make_exception_ptr(RuntimeError("boom"));
        f.client().stream().ready.set();
        // The task ends by itself here, so the test joins it and does not stop the fixture as the
        // others do.
        co_await f.observer.task.join();
        EXPECT_TRUE(f.observer.task.failed());
        EXPECT_EQ(f.observer.last_error, "RuntimeError");
        EXPECT_EQ(f.host.types(mark), (Types{"printer.state.snapshot"}));
        EXPECT_FALSE(data_of(f.host.sent.back()).at("moonrakerOnline").as_bool());
        EXPECT_TRUE(f.client().stream().closed);
        EXPECT_EQ(f.client().streams.size(), 1u);
        // The side tasks are gone: a refresh request fetches nothing.
        const int fetches = f.client().spool_calls;
        f.host.runtime.spool_refresh_requested.set();
        co_await quiet();
        EXPECT_EQ(f.client().spool_calls, fetches);
    });
}

TEST(ObserverTask, CancellationClosesTheStreamAndMarksOfflineOnce) {
    run_test([](Fixture& f) -> awaitable<void> {
        co_await start_ready(f);
        // Being stopped is not an error, so the last reported reason must survive the
        // cancellation, although the printer is marked offline in the same clean-up.
        f.observer.last_error = "kept";
        std::size_t mark = f.host.sent.size();
        co_await f.stop();
        EXPECT_TRUE(f.observer.task.cancelled());
        EXPECT_TRUE(f.client().stream().closed);
        EXPECT_EQ(f.host.types(mark), (Types{"printer.state.snapshot"}));
        EXPECT_EQ(f.observer.last_error, "kept");
    });
    // Cancelled during the pause between streams: no new stream.
    auto timings = fast_timings();
    // With the short test pause a new stream could open before the stop arrives. Ten seconds make
    // sure that the cancellation lands inside the pause.
    timings.stream_pause = 10s;
    run_test(
        [](Fixture& f) -> awaitable<void> {
            co_await start_ready(f);
            f.client().stream().ended = true;
            f.client().stream().ready.set();
            // A closed first stream is the sign that the pause has begun; no second stream will
            // come that could be waited for.
            co_await eventually([&] { return f.client().stream().closed; }, "the stream's end");
            const std::size_t mark = f.host.sent.size();
            co_await f.stop();
            EXPECT_EQ(f.client().streams.size(), 1u);
            EXPECT_EQ(f.host.types(mark), (Types{"printer.state.snapshot"}));
        },
        timings);
}

// ---- Other events -----------------------------------------------------------------------------

TEST(OtherEvents, DisconnectAndKlippyStatesMarkTheState) {
    run_test([](Fixture& f) -> awaitable<void> {
        co_await start_ready(f);
        std::size_t mark = f.host.sent.size();
        // Two in a row show that each disconnect is marked on its own: both snapshots have
        // sequence 1 but different session ids, so every marking opens a new state session and
        // numbering starts again.
        f.client().push(MoonrakerDisconnectedEvent{});
        f.client().push(MoonrakerDisconnectedEvent{});
        co_await f.settle();
        CO_ASSERT_EQ(f.host.types(mark), (Types{"printer.state.snapshot", "printer.state.snapshot"}));
        for (std::size_t i = mark; i < f.host.sent.size(); ++i) {
            EXPECT_EQ(f.host.sent[i].at("sequence"), 1);
            EXPECT_FALSE(data_of(f.host.sent[i]).at("moonrakerOnline").as_bool());
        }
        EXPECT_NE(f.host.sent[mark].at("stateSessionId"), f.host.sent[mark + 1].at("stateSessionId"));
        EXPECT_EQ(f.observer.last_error, "disconnected");

        mark = f.host.sent.size();
        f.client().push(MoonrakerKlippyStateEvent{"shutdown", ""});
        co_await f.settle();
        CO_ASSERT_EQ(f.host.types(mark), (Types{"printer.state.snapshot"}));
        // The event has the same effect as a status update with a fault state: the status is
        // reduced to a webhooks section built from the event's two texts.
        EXPECT_EQ(text(data_of(f.host.sent[mark]).at("status")), R"({"webhooks":{"state":"shutdown","state_message":""}})");
        EXPECT_EQ(f.observer.last_error, "shutdown");
        co_await f.stop();
    });
}

TEST(OtherEvents, ConsoleSpoolHistoryAndQueueEvents) {
    run_test([](Fixture& f) -> awaitable<void> {
        co_await start_ready(f);
        // The fetch made at the start has to be over before the spool events are pushed, or it
        // could be mistaken for the requested one and the final count of 2 would prove nothing.
        co_await eventually([&] { return f.client().spool_calls == 1; }, "the first Spoolman fetch");
        std::size_t mark = f.host.sent.size();
        f.client().push(MoonrakerConsoleEvent{json::parse(R"({"message": "// one", "time": 1.0})").as_object()});
        f.client().push(MoonrakerConsoleEvent{json::parse(R"({"message": "   "})").as_object()});  // dropped
        f.client().push(MoonrakerConsoleEvent{json::parse(R"({"message": "two"})").as_object()});
        f.client().push(MoonrakerSpoolEvent{});
        f.client().push(MoonrakerSpoolEvent{});
        co_await f.settle();
        CO_ASSERT_EQ(f.host.types(mark), (Types{"printer.console.message", "printer.console.message"}));
        EXPECT_EQ(data_of(f.host.sent[mark]).at("message").at("message"), "// one");
        EXPECT_EQ(data_of(f.host.sent[mark + 1]).at("message").at("message"), "two");
        // First wait for the fetch that must happen, then wait a little for one that must not. The
        // exact count is checked only after both.
        co_await eventually([&] { return f.client().spool_calls >= 2; }, "the requested fetch");
        co_await quiet();
        EXPECT_EQ(f.client().spool_calls, 2);  // two requests before the fetch: one fetch

        mark = f.host.sent.size();
        f.client().push(MoonrakerPrintHistoryEvent{"finished"});
        f.client().push(MoonrakerJobQueueEvent{"jobs_added"});
        co_await f.settle();
        CO_ASSERT_EQ(f.host.types(mark), (Types{"printer.print_history.changed", "printer.job_queue.changed"}));
        // These messages only tell the receiver to look again. They carry the epoch, session and
        // observation time of the current state so they can be placed beside it, but no sequence
        // number, so they leave no gap in the numbering of snapshots and deltas.
        for (std::size_t i = mark; i < f.host.sent.size(); ++i) {
            const auto& message = f.host.sent[i];
            EXPECT_EQ(message.at("connectionEpoch"), f.state().connection_epoch());
            EXPECT_EQ(message.at("stateSessionId"), json::value(f.state().session_id()));
            EXPECT_EQ(message.at("observedAt"), f.state().observed_at());
            EXPECT_TRUE(message.at("sequence").is_null());
            EXPECT_TRUE(message.at("replyTo").is_null());
            EXPECT_EQ(message.at("printerId"), "prn_observer");
        }
        EXPECT_EQ(text(data_of(f.host.sent[mark])), R"({"action":"finished"})");
        EXPECT_EQ(text(data_of(f.host.sent[mark + 1])), R"({"action":"jobs_added"})");
        co_await f.stop();
    });
}

// Each case: the history's texts, the lines that arrive while the overlap is
// open (with "|" where it ends), and the lines appended.
TEST(ConsoleOverlap, LinesThatRepeatTheHistorysEndAreDroppedOnce) {
    struct Case {
        std::vector<std::string> history, arriving, appended;
    };
    // With history a, b, c the arriving b may begin the repeat "b, c", so it is held. If c
    // follows, both are dropped; if d follows, b was new and b and d are let go together. In a, b,
    // a the first a already repeats the end, while b only might continue a longer repeat, so
    // closing drops a and releases b.
    const std::vector<Case> cases = {
        {{"a", "b", "c"}, {"c", "d"}, {"d"}},
        {{"a", "b", "c"}, {"b", "c", "d"}, {"d"}},
        {{"a", "b", "c"}, {"a", "b", "c", "d"}, {"d"}},
        {{"a", "b", "c"}, {"d", "c"}, {"d", "c"}},       // the overlap ends at the first new line
        {{"a", "b", "c"}, {"b", "d"}, {"b", "d"}},       // held while it might repeat, then let go
        {{"a", "b", "c"}, {"b", "|", "c"}, {"b", "c"}},  // held until the overlap ends
        {{"a", "b", "c"}, {"c", "|", "c"}, {"c"}},       // after the end a repeat is a new line
        {{"a", "a"}, {"a", "a", "a"}, {"a"}},
        {{"a", "b", "a"}, {"a", "b", "|"}, {"b"}},
        {{}, {"a"}, {"a"}},
    };
    for (const auto& c : cases) {
        ConsoleOverlap overlap;
        // The 4 is the number of the last status request sent when the history was read. An answer
        // to request 4 was asked for before the read and says nothing about later lines, whereas
        // an answer to 5 or above shows that the lines which could overlap have all arrived.
        overlap.open(c.history, 4);
        EXPECT_FALSE(overlap.ended_by(4));
        EXPECT_TRUE(overlap.ended_by(5));
        std::vector<std::string> appended;
        // Both take and close can return several lines, because a line that settles the question
        // also releases those held before it.
        auto keep = [&](std::vector<json::object> lines) {
            for (const auto& line : lines) appended.emplace_back(line.at("message").as_string());
        };
        for (const auto& text : c.arriving) {
            if (text == "|") {
                keep(overlap.close());
                continue;
            }
            json::object line;
            line["message"] = text;
            // Once a new line or the marker has ended the overlap, lines bypass it. This is what
            // lets a text that equals the history's last line through later on.
            if (overlap.is_open()) {
                keep(overlap.take(std::move(line)));
            } else {
                appended.push_back(text);
            }
        }
        EXPECT_EQ(appended, c.appended) << ::testing::PrintToString(c.history) << " "
                                        << ::testing::PrintToString(c.arriving);
    }
}

TEST(ConsoleOverlap, TheObserverDropsWhatTheHistoryJustReadHolds) {
    run_test([](Fixture& f) -> awaitable<void> {
        // The streamed lines carry a time and the history entries below have none, so they can
        // only be matched by their text.
        auto console = [](std::string_view text) {
            json::object line;
            line["message"] = text;
            line["time"] = 2.0;
            return MoonrakerConsoleEvent{std::move(line)};
        };
        // An answer is a complete status that does not start a subscription, so it neither reads
        // the history again nor opens a new overlap. Its request number is the part that matters
        // here.
        auto answer = [](std::uint64_t serial) {
            auto event = status_event(READY, false);
            event.authoritative = true;
            event.request_serial = serial;
            return event;
        };
        // State messages may go out between the console lines, so only the console messages are
        // picked, in the order in which they were sent.
        auto messages = [&](std::size_t from) {
            std::vector<std::string> texts;
            for (std::size_t i = from; i < f.host.sent.size(); ++i) {
                if (f.host.sent[i].at("type") == "printer.console.message") {
                    texts.emplace_back(data_of(f.host.sent[i]).at("message").at("message").as_string());
                }
            }
            return texts;
        };
        // Moonraker's record of a command it was sent is never streamed.
        f.client().history = json::parse(R"([{"message": "// before", "type": "response"},
            {"message": "// during", "type": "response"}, {"message": "G28", "type": "command"}])").as_array();
        // Set before the observer starts, because this count is compared with the numbers of later
        // answers: with 3 requests sent at the time of the read, answer 3 leaves the overlap open.
        f.client().status_requests_sent = 3;
        f.start();
        co_await f.streams(1);
        auto initial = initial_event(READY);
        initial.request_serial = 3;
        f.client().push(initial);
        std::size_t mark = f.host.sent.size();
        f.client().push(answer(3));  // asked before the history was read
        f.client().push(console("// during"));
        f.client().push(console("// new"));
        // The first "// during" matches the history's last streamed line, with the G28 command
        // passed over, and is dropped. "// new" then ends the overlap, so the same text arriving
        // again is a new line and is sent.
        f.client().push(console("// during"));
        co_await f.settle();
        EXPECT_EQ(messages(mark), (std::vector<std::string>{"// new", "// during"}));
        const auto snapshot = f.host.runtime.console.snapshot();
        // Three lines from the history, the recorded command among them, and the two that were
        // appended.
        EXPECT_EQ(data_of(snapshot).at("messages").as_array().size(), 5u);

        // A held line goes out when an answer asked after the read ends the overlap.
        f.client().history = json::parse(R"([{"message": "x"}, {"message": "y"}, {"message": "z"}])").as_array();
        f.client().status_requests_sent = 7;
        initial.request_serial = 7;
        f.client().push(initial);
        co_await f.settle();
        mark = f.host.sent.size();
        // y may begin the repeat "y, z", so it is held. Without the answer the z below would
        // complete that repeat and both lines would be dropped; answer 8, asked after the read at
        // 7, closes the overlap, which releases y and makes z a new line.
        f.client().push(console("y"));
        co_await f.settle();
        EXPECT_TRUE(messages(mark).empty());
        f.client().push(answer(8));
        f.client().push(console("z"));
        co_await f.settle();
        EXPECT_EQ(messages(mark), (std::vector<std::string>{"y", "z"}));
        co_await f.stop();
    });
}

TEST(OtherEvents, ChangeMessagesBeforeAnyStatusCarryTheInitialObservation) {
    run_test([](Fixture& f) -> awaitable<void> {
        f.start();
        co_await f.streams(1);
        f.client().push(MoonrakerPrintHistoryEvent{"added"});
        co_await f.settle();
        CO_ASSERT_EQ(f.host.types(), (Types{"printer.print_history.changed"}));
        // No status has been observed yet, so the time is the initial 0. The message goes out all
        // the same and does not wait for a first status.
        EXPECT_EQ(f.host.sent[0].at("observedAt"), 0);
        co_await f.stop();
    });
}

// ---- One bad value never takes the printer offline -------------------------------------------

// Values the relay limits refuse, as Moonraker writes them: a file name it
// could not decode (a lone surrogate), NaN and 1e400, a text one character
// past the limit, and a section name it could not decode.
TEST(RelayLimits, RefusedValuesAreRepairedOrLeftOutAndThePrinterStaysOnline) {
    run_test([](Fixture& f) -> awaitable<void> {
        // The profile also sets the pace of the deltas: with this one 1,100 ms are enough further
        // down, while the tests on the monitor profile advance the clock by ten seconds or more.
        f.state().subscribe(json::parse(R"({"profile": "dashboard", "objects": {"webhooks": ["state"],
            "print_stats": ["state", "filename", "message"], "extruder": ["temperature", "target"]}})").as_object());
        f.start();
        co_await f.streams(1);
        const char* const refused = R"({"webhooks": {"state": "ready"},
            "print_stats": {"state": "printing", "filename": "b\udcc3ad.gcode", "message": ""},
            "extruder": {"temperature": 20.5, "target": NaN, "power": 1e400},
            "heater_generic b\udcc3ad": {"temperature": 20.0}})";
        auto initial = initial_event(refused);
        // Put in by code, because the text must be exactly one byte longer than the limit.
        initial.status["print_stats"].as_object()["message"] = std::string(relay::MAX_MESSAGE_BYTES + 1, 'm');
        f.client().push(initial);
        co_await f.settle();
        // The console snapshot, then the state's (a flush may have sent one
        // of the subscription's new session before).
        const Types types = f.host.types();
        // Searched for and not taken as index 0, because of the snapshot that may come before it.
        const auto console = std::find(types.begin(), types.end(), "printer.console.snapshot");
        CO_ASSERT_TRUE(console != types.end() && console + 1 != types.end());
        CO_ASSERT_EQ(*(console + 1), "printer.state.snapshot");
        const auto& data = data_of(f.host.sent[static_cast<std::size_t>(console + 1 - types.begin())]);
        EXPECT_TRUE(data.at("moonrakerOnline").as_bool());
        // The file name repaired, the values past the limits left out, the
        // section whose name cannot be written left out.
        EXPECT_EQ(text(data.at("status")), R"({"webhooks":{"state":"ready"},"print_stats":{"state":"printing",)"
                                           R"("filename":"b)" "\xEF\xBF\xBD" R"(ad.gcode"},"extruder":{"temperature":20.5}})");
        // The bytes ED B3 83 are the lone surrogate U+DCC3 written in three bytes, and EF BF BD is
        // the replacement character U+FFFD. The literals are split before "ad" because a and d are
        // hexadecimal digits and would otherwise be read as part of the escape.
        EXPECT_FALSE(f.state().status().contains("heater_generic b\xED\xB3\x83" "ad"));
        EXPECT_TRUE(f.state().state().at("online").as_bool());
        EXPECT_EQ(f.observer.last_error, REFUSED_VALUES);
        CO_ASSERT_EQ(f.host.warnings.size(), 1u);
        // A single warning names all five values. The power field and the heater section are among
        // them although nothing subscribes to them, so the whole status is checked and not just
        // the part that is sent.
        for (const char* name : {"print_stats.filename (text repaired)", "print_stats.message (left out)",
                                 "extruder.target (left out)", "extruder.power (left out)",
                                 "heater_generic b\xEF\xBF\xBD" "ad (left out)"})
            EXPECT_NE(f.host.warnings[0].find(name), std::string::npos) << name << ": " << f.host.warnings[0];

        // Klipper keeps them: every complete status brings them again, and
        // the printer goes on being followed without another warning.
        auto again = status_event(refused);
        again.authoritative = true;
        again.status["print_stats"].as_object()["message"] = std::string(relay::MAX_MESSAGE_BYTES + 1, 'm');
        // Taken before the pushes, so the first message after it is the delta. That delta must
        // hold only the new temperature: the refused values, arriving again, count as no change.
        const std::size_t mark = f.host.sent.size();
        f.client().push(again);
        f.client().push(status_event(R"({"extruder": {"temperature": 21.5}})"));
        co_await f.settle();
        f.host.clock.advance_ms(1'100);
        co_await eventually([&] { return f.host.sent.size() > mark; }, "the next delta");
        EXPECT_EQ(text(data_of(f.host.sent[mark]).at("status")), R"({"extruder":{"temperature":21.5}})");
        EXPECT_EQ(f.host.warnings.size(), 1u);
        EXPECT_EQ(f.observer.last_error, REFUSED_VALUES);

        // A fresh subscription without them clears the report.
        f.client().push(initial_event(READY));
        co_await f.settle();
        EXPECT_FALSE(f.observer.last_error.has_value());
        // Refused values must not be answered by subscribing anew, since Klipper would only send
        // the same values again.
        EXPECT_FALSE(f.client().subscription_changed.is_set());
        EXPECT_EQ(f.client().streams.size(), 1u);
        co_await f.stop();
    });
}

// Subscribed texts too large together for one state message, each within
// the relay's text limit.
moonraker::MoonrakerStatusEvent oversized_update() {
    // Two texts of 614,400 bytes each, 1,228,800 together. They are set by code after the parse to
    // keep the JSON short.
    const std::string half(600 * 1024, 'x');
    auto event = status_event(R"({"print_stats": {"message": ""}, "webhooks": {"state_message": ""}})");
    event.status["print_stats"].as_object()["message"] = half;
    event.status["webhooks"].as_object()["state_message"] = half;
    return event;
}

TEST(RelayLimits, AMessageTooLargeLeavesOutItsLargestValuesAndTheRestGoesOn) {
    run_test([](Fixture& f) -> awaitable<void> {
        co_await start_ready(f);
        f.client().push(oversized_update());
        co_await f.settle();
        // Once the interval has passed, the delta leaves out what does not fit.
        std::size_t mark = f.host.sent.size();
        // The clock is the test's own, so the interval passes at once. Until then the large texts
        // are held like any other change that is not critical.
        f.host.clock.advance_ms(11'000);
        co_await eventually([&] { return f.host.sent.size() > mark; }, "the delta");
        EXPECT_EQ(f.host.types(mark), (Types{"printer.state.delta"}));
        const auto& delta = data_of(f.host.sent[mark]).at("status").as_object();
        EXPECT_EQ(delta.at("print_stats").at("message").as_string().size(), 600u * 1024);
        // Both texts are equally large, and leaving out one is enough to make the rest fit. The
        // section disappears altogether because the message was its only change.
        EXPECT_FALSE(delta.contains("webhooks"));
        EXPECT_EQ(f.observer.last_error, REFUSED_VALUES);
        EXPECT_EQ(f.host.warnings, (std::vector<std::string>{
                                       "printer values the relay cannot carry as they came: "
                                       "webhooks.state_message (left out)"}));
        EXPECT_FALSE(f.client().subscription_changed.is_set());

        // So does a snapshot, without a second warning; changes go on.
        mark = f.host.sent.size();
        // A new session makes the next state message a full snapshot, so the same two texts meet
        // the size limit again on the other path. The small progress update shows that new values
        // still get through beside them.
        f.state().new_session();
        f.client().push(status_event(R"({"display_status": {"progress": 0.5}})"));
        co_await f.settle();
        f.host.clock.advance_ms(11'000);
        co_await eventually([&] { return f.host.sent.size() > mark; }, "the snapshot");
        CO_ASSERT_EQ(f.host.types(mark), (Types{"printer.state.snapshot"}));
        const auto& data = data_of(f.host.sent[mark]);
        EXPECT_TRUE(data.at("moonrakerOnline").as_bool());
        EXPECT_EQ(data.at("status").at("print_stats").at("message").as_string().size(), 600u * 1024);
        // Here the section stays with its state, because only the value that does not fit is left
        // out and the snapshot has more of webhooks to show than the delta had.
        EXPECT_EQ(text(data.at("status").at("webhooks")), R"({"state":"ready"})");
        EXPECT_EQ(data.at("status").at("display_status").at("progress"), 0.5);
        EXPECT_EQ(f.host.warnings.size(), 1u);
        EXPECT_FALSE(f.observer.task.done());
        co_await f.stop();
    });
}

TEST(RelayLimits, KlippyMessageIsStoredAsTheRelayCanCarryIt) {
    run_test([](Fixture& f) -> awaitable<void> {
        co_await start_ready(f);
        const std::size_t mark = f.host.sent.size();
        // A state message holding an escaped lone surrogate (as read from JSON).
        f.client().push(MoonrakerKlippyStateEvent{"error", "Unable to open file 'b\xED\xB3\x83" "ad.cfg'"});
        co_await f.settle();
        CO_ASSERT_EQ(f.host.types(mark), (Types{"printer.state.snapshot"}));
        const auto& data = data_of(f.host.sent[mark]);
        EXPECT_TRUE(data.at("moonrakerOnline").as_bool());
        // The text is repaired when it is stored, not when it is sent. The reported reason
        // therefore stays the Klippy state "error" and is not replaced by a report of refused
        // values.
        EXPECT_EQ(data.at("status").at("webhooks").at("state_message"), "Unable to open file 'b\xEF\xBF\xBD" "ad.cfg'");
        EXPECT_EQ(f.observer.last_error, "error");
        // Whatever the cloud subscribes to later can be sent.
        f.state().subscribe(json::parse(R"({"profile": "monitor", "objects": {"webhooks": ["state_message"]}})").as_object());
        EXPECT_NO_THROW(f.state().snapshot());
        co_await f.stop();
    });
}

TEST(RelayLimits, ConfigurationRetryLeavesOutWhatDoesNotFit) {
    run_test([](Fixture& f) -> awaitable<void> {
        f.start();
        co_await f.streams(1);
        // Settings without the fan's section: the retry starts.
        f.client().push(initial_event(R"({"webhooks": {"state": "ready"}, "fan_generic aux": {"speed": 0}})",
                                      std::nullopt, R"({"extruder": {"max_temp": 290}})"));
        // This comes before the complete settings are offered, so the snapshot sent by the retry
        // has to carry the large texts and runs into the size limit by itself.
        f.client().push(oversized_update());
        co_await f.settle();
        const std::size_t mark = f.host.sent.size();
        // Added only after the mark is taken. Until then the fetches bring no complete settings
        // and send nothing, so the next message must be the retry's.
        f.client().settings_results.push_back(
            [] { return json::parse(R"({"fan_generic aux": {"max_power": 1.0}})").as_object(); });
        co_await eventually([&] { return f.host.sent.size() > mark; }, "the retry's message");
        CO_ASSERT_EQ(f.host.types(mark), (Types{"printer.state.snapshot"}));
        const auto& data = data_of(f.host.sent[mark]);
        EXPECT_TRUE(data.at("moonrakerOnline").as_bool());
        // The fetched settings replace the earlier ones as a whole: the extruder's max_temp from
        // the initial event is gone.
        EXPECT_EQ(text(data.at("metadata").at("settings")), R"({"fan_generic aux":{"max_power":1.0}})");
        EXPECT_FALSE(data.at("status").at("webhooks").as_object().contains("state_message"));
        EXPECT_EQ(f.observer.last_error, REFUSED_VALUES);
        EXPECT_FALSE(f.client().subscription_changed.is_set());
        // A later event that is handled normally shows that leaving out values in the retry has
        // not upset the observer.
        f.client().push(MoonrakerDisconnectedEvent{});
        co_await f.settle();
        EXPECT_FALSE(f.observer.task.done());
        EXPECT_EQ(f.observer.last_error, "disconnected");
        co_await f.stop();
    });
}

// ---- Periodic flush, Spoolman, configuration retry --------------------------------------------

TEST(PeriodicFlush, HeldChangesLeaveOnceTheIntervalHasPassed) {
    run_test([](Fixture& f) -> awaitable<void> {
        co_await start_ready(f);
        const std::size_t mark = f.host.sent.size();
        f.client().push(status_event(R"({"print_stats": {"message": "Heating"}})"));
        co_await f.settle();
        f.host.clock.advance_ms(5'000);  // within the monitor interval
        // The clock stands still while this waits in real time, so the flush task gets several
        // chances to send too early.
        co_await quiet();
        EXPECT_EQ(f.host.sent.size(), mark);
        f.host.clock.advance_ms(5'000);
        co_await eventually([&] { return f.host.sent.size() > mark; }, "the delta");
        CO_ASSERT_EQ(f.host.types(mark), (Types{"printer.state.delta"}));
        EXPECT_EQ(text(data_of(f.host.sent[mark]).at("status")), R"({"print_stats":{"message":"Heating"}})");
        co_await f.stop();
    });
}

TEST(PeriodicFlush, AFlushThatFailsFailsThePassInsteadOfStoppingDeltas) {
    run_test([](Fixture& f) -> awaitable<void> {
        co_await start_ready(f);
        // Only deltas fail. Snapshots still pass, so the offline marking that follows the failure
        // can be seen among the sent messages.
        f.host.on_broadcast = [](const json::object& message) {
            if (message.at("type") == "printer.state.delta") throw RuntimeError("socket gone");
        };
        const std::size_t mark = f.host.sent.size();
        f.client().push(status_event(R"({"print_stats": {"message": "one"}})"));
        co_await f.settle();
        f.host.clock.advance_ms(11'000);
        // The exception is raised in the flush task, yet it must end the pass. If it stayed in
        // that task, the stream would go on being read while no held change was sent any more.
        co_await f.streams(2);
        EXPECT_EQ(f.observer.last_error, "RuntimeError");
        EXPECT_EQ(f.host.types(mark), (Types{"printer.state.snapshot"}));
        EXPECT_FALSE(data_of(f.host.sent[mark]).at("moonrakerOnline").as_bool());
        EXPECT_TRUE(f.client().streams[0]->closed);
        EXPECT_FALSE(f.observer.task.done());

        // With a new flush task deltas flow again.
        f.host.on_broadcast = nullptr;
        // The failed pass left the printer marked offline, so an initial status is needed before
        // an update can be held and flushed again.
        f.client().push(initial_event(READY));
        f.client().push(status_event(R"({"print_stats": {"message": "two"}})"));
        co_await f.settle();
        const std::size_t before = f.host.sent.size();
        f.host.clock.advance_ms(11'000);
        co_await eventually([&] { return f.host.count("printer.state.delta", before) == 1; }, "a delta");
        co_await f.stop();
    });
}

json::object spoolman_answer(bool available, std::string_view spools) {
    json::object answer;
    answer["available"] = available;
    answer["spools"] = json::parse(spools);
    return answer;
}

TEST(Spoolman, FollowsSpoolmanAndKeepsTheLastSpoolsWhileItIsAway) {
    run_test([](Fixture& f) -> awaitable<void> {
        // Unreachable from the start: nothing changes.
        co_await start_ready(f);
        co_await eventually([&] { return f.client().spool_calls == 1; }, "the first fetch");
        const std::int64_t revision = f.state().metadata_revision();
        EXPECT_EQ(text(f.host.runtime.spoolman_state), R"({"available":false,"spools":[]})");

        const char* spools = R"([{"id": 3, "remaining_weight": 500.0}])";
        // The lambda copies only the pointer, which is enough because a string literal lasts for
        // the whole program.
        f.client().spools = [spools] { return spoolman_answer(true, spools); };
        f.host.runtime.spool_refresh_requested.set();
        co_await eventually([&] { return f.client().spool_calls == 2; }, "the second fetch");
        // The count shows that a fetch was made, not that its answer has been stored, hence the
        // short wait before the state is read.
        co_await quiet();
        EXPECT_EQ(text(f.host.runtime.spoolman_state), R"({"available":true,"spools":[{"id":3,"remaining_weight":500.0}]})");
        EXPECT_EQ(text(f.state().metadata().at("spools")), R"([{"id":3,"remaining_weight":500.0}])");
        // The revision rises by one for the new spools and then stays through the two fetches
        // below: an equal answer changes nothing, and Spoolman going away changes only its
        // availability, not the spool list in the metadata.
        EXPECT_EQ(f.state().metadata_revision(), revision + 1);

        // The same answer changes nothing; Spoolman away keeps the spools.
        f.host.runtime.spool_refresh_requested.set();
        // Each fetch is waited for before the next request, because requests made before a fetch
        // are folded into one and the counts would no longer match.
        co_await eventually([&] { return f.client().spool_calls == 3; }, "the third fetch");
        f.client().spools = nullptr;
        f.host.runtime.spool_refresh_requested.set();
        co_await eventually([&] { return f.client().spool_calls == 4; }, "the fourth fetch");
        co_await quiet();
        EXPECT_EQ(text(f.host.runtime.spoolman_state), R"({"available":false,"spools":[{"id":3,"remaining_weight":500.0}]})");
        EXPECT_EQ(f.state().metadata_revision(), revision + 1);
        co_await f.stop();
    });
}

TEST(Spoolman, SpoolsComeBackAfterAnOfflineMarkingEvenWhenUnchanged) {
    run_test([](Fixture& f) -> awaitable<void> {
        f.client().spools = [] { return spoolman_answer(true, R"([{"id": 7}])"); };
        co_await start_ready(f);
        co_await eventually([&] { return f.state().metadata().at("spools").as_array().size() == 1; }, "the spools");
        f.client().push(MoonrakerDisconnectedEvent{});
        co_await f.settle();
        // The offline marking empties the spools in the metadata, although Spoolman itself has not
        // changed. An answer must therefore be compared with what the metadata holds; compared
        // only with the previous answer it would look unchanged, and the list would stay empty.
        EXPECT_TRUE(f.state().metadata().at("spools").as_array().empty());
        f.client().push(initial_event(READY));
        co_await f.settle();
        // Spoolman's answer is unchanged; the next fetch puts the spools back.
        f.host.runtime.spool_refresh_requested.set();
        co_await eventually([&] { return f.state().metadata().at("spools").as_array().size() == 1; },
                            "the spools to come back");
        co_await f.stop();
    });
}

TEST(ConfigurationRetry, FetchesUntilCompleteThenSendsOneSnapshot) {
    run_test([](Fixture& f) -> awaitable<void> {
        f.start();
        co_await f.streams(1);
        // The results are used in this order: a failure, then no settings, then complete ones.
        // Neither of the first two may end the retry, which gives the three calls expected below.
        f.client().settings_results.push_back([]() -> std::optional<json::object> { throw RuntimeError("down"); });
        f.client().settings_results.push_back([]() -> std::optional<json::object> { return std::nullopt; });
        f.client().settings_results.push_back([] {
            return json::parse(R"({"fan": {"max_power": 0.8}, "heater_fan hotend": {"max_power": 1}})").as_object();
        });
        const char* status = R"({"webhooks": {"state": "ready"}, "fan": {"speed": 0}, "heater_fan hotend": {}})";
        // The status has two fan sections and the settings cover only "fan", so the missing
        // "heater_fan hotend" starts the retry.
        f.client().push(initial_event(status, std::nullopt, R"({"fan": {}})"));
        // Console snapshot, state snapshot, and then the retry's snapshot at index 2. The two
        // fetches without a usable result send nothing.
        co_await eventually([&] { return f.host.types().size() == 3; }, "the retry's snapshot");
        const std::size_t mark = 2;
        EXPECT_EQ(f.client().settings_calls, 3);
        CO_ASSERT_EQ(f.host.types(mark), (Types{"printer.state.snapshot"}));
        EXPECT_EQ(text(data_of(f.host.sent[mark]).at("metadata").at("settings")),
                  R"({"fan":{"max_power":0.8},"heater_fan hotend":{"max_power":1}})");
        co_await quiet();
        EXPECT_EQ(f.client().settings_calls, 3);  // the retry has ended
        co_await f.stop();
    });
}

TEST(ConfigurationRetry, EndsWithoutChangeWhenTheSessionChangedOrThePrinterIsNotReady) {
    const char* status = R"({"webhooks": {"state": "ready"}, "fan": {"speed": 0}})";
    run_test([status](Fixture& f) -> awaitable<void> {
        f.start();
        co_await f.streams(1);
        f.client().push(initial_event(status));
        // Two fetches show that the retry is running and belongs to the present session before
        // that session is replaced.
        co_await eventually([&] { return f.client().settings_calls >= 2; }, "incomplete fetches");
        // Settings fetched for one session must not be written into another. The retry still makes
        // its fetch, but drops the complete result: nothing is sent and the stored settings stay
        // empty.
        f.state().new_session();
        const std::size_t mark = f.host.sent.size();
        f.client().settings_results.push_back([] { return json::parse(R"({"fan": {}})").as_object(); });
        co_await eventually([&] { return f.client().settings_results.empty(); }, "the complete fetch");
        co_await quiet();
        EXPECT_EQ(f.host.sent.size(), mark);
        EXPECT_TRUE(f.state().metadata().at("settings").as_object().empty());
        co_await f.stop();
    });
    run_test([status](Fixture& f) -> awaitable<void> {
        f.start();
        co_await f.streams(1);
        f.client().push(initial_event(status));
        // Klippy reports a state other than ready, in the same session.
        f.client().push(status_event(R"({"webhooks": {"state": "printing_paused"}})"));
        co_await f.settle();
        // Taken after the update has settled, so that a message it may cause is not blamed on the
        // retry.
        const std::size_t mark = f.host.sent.size();
        // Here the number of calls is compared, as the retry may fetch at any moment. The session
        // is unchanged, which leaves the state other than ready as the reason for dropping the
        // result.
        const int calls = f.client().settings_calls;
        f.client().settings_results.push_back([] { return json::parse(R"({"fan": {}})").as_object(); });
        co_await eventually([&] { return f.client().settings_calls > calls; }, "the complete fetch");
        co_await quiet();
        EXPECT_EQ(f.host.sent.size(), mark);
        co_await f.stop();
    });
}

TEST(ConfigurationRetry, TheNextInitialStatusCancelsTheRetry) {
    run_test([](Fixture& f) -> awaitable<void> {
        f.start();
        co_await f.streams(1);
        f.client().push(initial_event(R"({"webhooks": {"state": "ready"}, "fan": {"speed": 0}})"));
        co_await eventually([&] { return f.client().settings_calls >= 1; }, "a fetch");
        // Complete settings on this event: no retry any more.
        f.client().push(initial_event(R"({"webhooks": {"state": "ready"}, "fan": {"speed": 0}})", std::nullopt,
                                      R"({"fan": {}})"));
        co_await f.settle();
        // Read after the second initial status has been handled. An old retry that was still alive
        // would raise the count during the wait, because its own fetches remain incomplete.
        const int calls = f.client().settings_calls;
        co_await quiet();
        EXPECT_EQ(f.client().settings_calls, calls);
        co_await f.stop();
    });
}

// ---- Clean-up ----------------------------------------------------------------------------------

TEST(ObserverTask, CleanUpCompletesWhenASideTaskFailed) {
    run_test([](Fixture& f) -> awaitable<void> {
        co_await start_ready(f);
        co_await eventually([&] { return f.client().spool_calls == 1; }, "the first fetch");
        // The Spoolman task fails at its next fetch.
        f.host.client_gone = true;
        f.host.runtime.spool_refresh_requested.set();
        // Gives the Spoolman task the time to fail before the observer is stopped, so that
        // clean-up finds a side task which has already ended with an error.
        co_await quiet();
        const std::size_t mark = f.host.sent.size();
        co_await f.stop();
        // The side task's failure must neither replace the cancellation as the outcome nor cut the
        // clean-up short: the single offline snapshot still has to go out.
        EXPECT_TRUE(f.observer.task.cancelled());
        EXPECT_EQ(f.host.types(mark), (Types{"printer.state.snapshot"}));
        EXPECT_FALSE(data_of(f.host.sent.back()).at("moonrakerOnline").as_bool());
    });
}

}  // namespace
}  // namespace quorvel::observer::testing
