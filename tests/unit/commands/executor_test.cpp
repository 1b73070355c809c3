// The command executor against a recording fake Moonraker client, in
// simulated time: de-duplication, expiry, lanes, cancellation, the sorting of
// outcomes into result states, and what each command sends.
#include "commands/commands_executor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "fake_client.hpp"
#include "support.hpp"

namespace quorvel::commands {
namespace {

using testing::Answer;
using testing::Harness;
using testing::object;
using testing::repeat;
using Ops = std::vector<std::string>;

// Makes an event that holds a scripted answer open until the test sets it. Where a test passes
// gate() straight into held(), it keeps no handle to release it, so that request stays outstanding
// until its task is cancelled or the test ends.
std::shared_ptr<platform::AsyncEvent> gate() { return std::make_shared<platform::AsyncEvent>(); }

TEST(RequiredRequestId, Table) {
    // Folds both outcomes into one string: an accepted id comes back unchanged, a refused one as
    // "!" plus the error text. No id in the table starts with "!", so the two cannot be confused.
    auto check = [](const json::object& values) {
        try {
            return required_request_id(values);
        } catch (const ValueError& error) {
            return "!" + std::string(error.what());
        }
    };
    auto with_id = [](const json::value& id) { return json::object{{"requestId", id}}; };
    // The limit of 80 counts characters, not bytes. The second row is 80 two-byte letters, 160
    // bytes in all, and still passes, while 81 ASCII letters are refused below.
    EXPECT_EQ(check(with_id(json::value(repeat("a", 80)))), repeat("a", 80));
    EXPECT_EQ(check(with_id(json::value(repeat("\xc3\xa9", 80)))), repeat("\xc3\xa9", 80));
    EXPECT_EQ(check(with_id(json::value("req-1:\xe2\x9c\x93"))), "req-1:\xe2\x9c\x93");
    // Covers length, emptiness, wrong JSON types and whitespace or separators beyond ASCII:
    // U+00A0, the control character 0x1C and U+2028. The last entry encodes a lone surrogate,
    // which is not valid UTF-8. The split literal before "b" is needed because a hex escape would
    // otherwise take the b as another digit.
    const std::vector<json::value> bad = {
        json::value(repeat("a", 81)), json::value(""),  json::value(5),           json::value(nullptr),
        json::value("a b"),           json::value("a\tb"), json::value("a\xc2\xa0" "b"), json::value("a\x1c"),
        json::value("a\xe2\x80\xa8"), json::value("\xed\xa0\x80"),
    };
    for (const auto& id : bad) EXPECT_EQ(check(with_id(id)), "!Invalid requestId") << json::write_file(id);
    // A missing key gives the same error as a bad value, so a caller has one message to expect.
    EXPECT_EQ(check(json::object{}), "!Invalid requestId");
}

// Without a valid id there is nothing to file a result under. The refusal therefore leaves as an
// exception in outcome.error, where other refusals become a "failed" record, and the cache stays
// empty.
TEST(Execute, InvalidRequestIdIsRefusedAndLeavesNoTrace) {
    Harness h;
    auto request = h.request("bad id", "motion.home", object(R"({"axes": "x"})"));
    auto outcome = h.run(request);
    ASSERT_TRUE(outcome.error);
    try {
        std::rethrow_exception(outcome.error);
    } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), "Invalid requestId");
    }
    EXPECT_EQ(h.executor.results.size(), 0u);
    EXPECT_TRUE(h.client->calls.empty());
}

TEST(Execute, ResultRecordHasItsKeysInOrder) {
    Harness h;
    auto outcome = h.run(h.request("r1", "motion.home", object(R"({"axes": "xy"})")));
    ASSERT_TRUE(outcome.result);
    // Compares the serialized text rather than the object, since comparing parsed objects need not
    // notice a changed key order.
    EXPECT_EQ(json::write_relay(*outcome.result), R"({"requestId":"r1","state":"succeeded","message":""})");
    EXPECT_EQ(h.client->operations(), Ops{"gcode G28 X Y"});
}

// Compared in full by several tests below, so a change of wording in the executor has to be made
// here too.
constexpr const char* ID_REUSED = "Request id was already used for another command";

TEST(Execute, StoredResultsAnswerTheSameCommandOnly) {
    // One Harness serves the whole test, because the subject is what the executor remembers
    // between runs.
    Harness h;
    const json::object home = object(R"({"axes": "x"})");
    EXPECT_EQ(h.run(h.request("a", "motion.home", home)).state(), "succeeded");
    // The same command again (another expiry) gets the stored result; another
    // command under that id is refused and runs nothing: a stop that never
    // happened is never reported done.
    EXPECT_EQ(h.run(h.request("a", "motion.home", home, 9000)).state(), "succeeded");
    // The three requests differ from the stored one by name, by parameters alone, and by both.
    // Each keeps the id "a", so matching on the id alone would wrongly answer "succeeded".
    for (const json::object& other : {h.request("a", "printer.emergency_stop"),
                                      h.request("a", "motion.home", object(R"({"axes": "y"})")),
                                      h.request("a", "heater.set_target", object(R"({"heater": "extruder", "target": 300})"))}) {
        const auto outcome = h.run(other);
        EXPECT_EQ(outcome.state(), "failed");
        EXPECT_EQ(outcome.message(), ID_REUSED);
    }
    // Five runs under id "a" have made one Moonraker call: the repeat was answered from the cache
    // and the three others were refused.
    EXPECT_EQ(h.client->calls.size(), 1u);
    // The stored result stays what the first command answered.
    EXPECT_EQ(h.executor.results.find("a")->at("state"), "succeeded");
    // Being refused must not replace the record either: the first command still gets its own
    // answer after three refusals under its id.
    EXPECT_EQ(h.run(h.request("a", "motion.home", home)).state(), "succeeded");

    // An expired outcome is stored like any other. The request first arrives without expiresAt and
    // expires; the same command sent again with a good expiry still gets "expired" and does not
    // run.
    json::object expired = h.request("b", "motion.home", home);
    expired.erase("expiresAt");
    EXPECT_EQ(h.run(expired).state(), "expired");
    EXPECT_EQ(h.run(h.request("b", "motion.home", home)).state(), "expired");
    // A validation failure also ties the id to its command. Repeating the bad axes gives the same
    // message, while the valid axes under id "c" count as another command and are refused, so a
    // corrected request needs a new id.
    EXPECT_EQ(h.run(h.request("c", "motion.home", object(R"({"axes": "q"})"))).message(), "Invalid home axes");
    EXPECT_EQ(h.run(h.request("c", "motion.home", object(R"({"axes": "q"})"))).message(), "Invalid home axes");
    EXPECT_EQ(h.run(h.request("c", "motion.home", home)).message(), ID_REUSED);
    EXPECT_EQ(h.client->calls.size(), 1u);
}

TEST(Execute, DuplicateInFlightJoinsTheRunOfTheSameCommand) {
    Harness h;
    auto release = gate();
    // The held 500 keeps the first run in flight while the other two arrive, and later gives an
    // "unknown" outcome, which shows that the joiner receives the real result rather than a
    // default success.
    h.client->answers.push_back(Answer::http(500).held(release));
    auto owner = h.start(h.request("a", "motion.home", object(R"({"axes": "x"})")));
    // The expiry of 9000 differs from the owner's and does not make this another command:
    // expiresAt is left out of the comparison, as it is for stored results.
    auto joiner = h.start(h.request("a", "motion.home", object(R"({"axes": "x"})"), 9000));
    auto other = h.start(h.request("a", "motion.home", object(R"({"axes": "y"})")));
    h.settle();
    EXPECT_FALSE(owner->done);
    EXPECT_FALSE(joiner->done);
    // The mismatching request is refused at once. It neither waits for the run that holds the id
    // nor takes a place in the lane.
    EXPECT_EQ(other->state(), "failed");
    EXPECT_EQ(other->message(), ID_REUSED);
    release->set();
    h.settle();
    EXPECT_EQ(owner->state(), "unknown");
    // Owner and joiner get equal records from one run, and the single G28 X below shows that the
    // command was sent once for both.
    EXPECT_EQ(joiner->result, owner->result);
    EXPECT_EQ(h.client->operations(), Ops{"gcode G28 X"});
}

TEST(Execute, RecallAnswersWithoutRunning) {
    Harness h;
    using Kind = Recall::Kind;
    const json::object home = object(R"({"axes": "x"})");
    EXPECT_EQ(h.run(h.request("done", "motion.home", home)).state(), "succeeded");
    // This answer is never released, so "going" stays in flight for the rest of the test and keeps
    // the lane occupied.
    h.client->answers.push_back(Answer::ok().held(gate()));
    h.start(h.request("going", "motion.home", home));
    h.settle();
    // Claimed at the call, before the run has started.
    std::optional<platform::awaitable<json::object>> queued;
    // execute() is called but not awaited. The id is claimed by the call itself, so a duplicate
    // that arrives before the coroutine first runs already sees "running". The optional lets the
    // test destroy the awaitable later at a chosen moment.
    queued.emplace(h.executor.execute(h.request("queued", "motion.home", home)));

    EXPECT_EQ(h.executor.recall(h.request("new", "motion.home", home)).kind, Kind::fresh);
    // recall() does not throw on an invalid id; it reports fresh, which leaves the refusal to
    // execute().
    EXPECT_EQ(h.executor.recall(h.request("bad id", "motion.home", home)).kind, Kind::fresh);
    EXPECT_EQ(h.executor.recall(h.request("going", "motion.home", home)).kind, Kind::running);
    EXPECT_EQ(h.executor.recall(h.request("queued", "motion.home", home)).kind, Kind::running);
    const Recall stored = h.executor.recall(h.request("done", "motion.home", home));
    EXPECT_EQ(stored.kind, Kind::answered);
    EXPECT_EQ(stored.result, *h.executor.results.find("done"));
    // One id has a stored result and the other is still running. Reusing either for another
    // command is answered straight away with a "failed" record, so the caller need not start a run
    // to learn of the refusal.
    for (const char* id : {"done", "going"}) {
        const Recall reused = h.executor.recall(h.request(id, "printer.emergency_stop"));
        EXPECT_EQ(reused.kind, Kind::answered) << id;
        EXPECT_EQ(json::write_relay(reused.result),
                  std::string(R"({"requestId":")") + id + R"(","state":"failed","message":")" + ID_REUSED + R"("})")
            << id;
    }
    // A claim dropped unawaited frees its id, as a run cancelled before dispatch.
    queued.reset();
    EXPECT_EQ(h.executor.recall(h.request("queued", "motion.home", home)).kind, Kind::fresh);
    // The two calls belong to "done" and "going". Neither the recalls nor the dropped claim sent
    // anything.
    EXPECT_EQ(h.client->operations(), (Ops{"gcode G28 X", "gcode G28 X"}));
}

TEST(Execute, CacheKeepsTheLast256Results) {
    Harness h;
    // Expired requests are a cheap way to fill the cache: each stores a result without needing the
    // lane or a Moonraker call. An expiresAt of 0 lies far before the simulated start time.
    auto expired = [&](const std::string& id) {
        json::object request = h.request(id, "motion.home", object(R"({"axes": "x"})"));
        request["expiresAt"] = 0;
        return h.run(request).state();
    };
    // Fills the cache exactly, with r0 as the oldest entry and r255 as the newest.
    for (int i = 0; i < 256; ++i) EXPECT_EQ(expired("r" + std::to_string(i)), "expired");
    EXPECT_EQ(h.executor.results.size(), 256u);
    // Reading the oldest result does not keep it.
    EXPECT_EQ(h.run(h.request("r0", "motion.home", object(R"({"axes": "x"})"))).state(), "expired");
    // The 257th result pushes out one entry. It is r0, although r0 was read a moment ago: eviction
    // goes by order of insertion, not by last use.
    EXPECT_EQ(expired("r256"), "expired");
    EXPECT_EQ(h.executor.results.size(), 256u);
    EXPECT_EQ(h.executor.results.find("r0"), nullptr);
    EXPECT_NE(h.executor.results.find("r1"), nullptr);
    // Once evicted, r0 is unknown again and the command really runs. De-duplication therefore
    // reaches back over the last 256 results and no further; a later resend is executed as new.
    EXPECT_EQ(h.run(h.request("r0", "motion.home", object(R"({"axes": "x"})"))).state(), "succeeded");
    EXPECT_EQ(h.client->calls.size(), 1u);
}

TEST(Execute, OwnerCancelledBeforeDispatchLeavesNothing) {
    Harness h;
    auto release = gate();
    // The held answer keeps "busy" in the lane, so the owner started next is still waiting and has
    // sent nothing when it is cancelled.
    h.client->answers.push_back(Answer::ok().held(release));
    auto busy = h.start(h.request("busy", "motion.home", object(R"({"axes": "z"})")));
    h.settle();
    auto owner = h.start(h.request("a", "motion.home", object(R"({"axes": "x"})")));
    auto joiner = h.start(h.request("a", "motion.home", object(R"({"axes": "x"})")));
    h.settle();
    // Tasks are numbered in the order of start(): 0 is busy, 1 the owner, 2 the joiner. The joiner
    // has no run of its own, so it ends as cancelled together with the owner.
    h.tasks[1].cancel();
    h.settle();
    EXPECT_TRUE(owner->cancelled());
    EXPECT_TRUE(joiner->cancelled());
    // Since nothing was sent, storing a result here would block a legitimate resend of the same
    // request.
    EXPECT_EQ(h.executor.results.find("a"), nullptr);
    release->set();
    h.settle();
    EXPECT_EQ(busy->state(), "succeeded");
    // The same request sent again runs afresh.
    EXPECT_EQ(h.run(h.request("a", "motion.home", object(R"({"axes": "x"})"))).state(), "succeeded");
    EXPECT_EQ(h.client->operations(), (Ops{"gcode G28 Z", "gcode G28 X"}));
}

TEST(Execute, OwnerCancelledAfterDispatchStoresUnknown) {
    Harness h;
    // With a free lane the request goes out at once and then hangs, so the cancellation falls
    // after dispatch, where the effect on the printer can no longer be known.
    h.client->answers.push_back(Answer::ok().held(gate()));
    auto owner = h.start(h.request("a", "motion.home", object(R"({"axes": "x"})")));
    auto joiner = h.start(h.request("a", "motion.home", object(R"({"axes": "x"})")));
    h.settle();
    h.tasks[0].cancel();
    h.settle();
    EXPECT_TRUE(owner->cancelled());
    // The owner's task ends as cancelled, but the joiner was not cancelled itself and still needs
    // an answer. It gets the same "unknown" that is stored for later requests.
    EXPECT_EQ(joiner->state(), "unknown");
    EXPECT_EQ(joiner->message(), "Moonraker result was not confirmed");
    // The resend is answered from the stored "unknown" and not sent a second time, because the
    // first G28 may have been carried out.
    EXPECT_EQ(h.run(h.request("a", "motion.home", object(R"({"axes": "x"})"))).state(), "unknown");
    EXPECT_EQ(h.client->calls.size(), 1u);
    // The hanging HTTP request is abandoned along with its task. A dispatched emergency stop is
    // treated differently, as DispatchedEmergencyStopSurvivesCancellation shows.
    EXPECT_EQ(h.client->calls[0].end, "cancelled");
    // The cancelled run gave its lane back.
    EXPECT_EQ(h.run(h.request("b", "motion.home", object(R"({"axes": "y"})"))).state(), "succeeded");
}

TEST(Execute, CancelledJoinerLeavesTheRunAlone) {
    Harness h;
    auto release = gate();
    h.client->answers.push_back(Answer::ok().held(release));
    auto owner = h.start(h.request("a", "motion.home", object(R"({"axes": "x"})")));
    auto joiner = h.start(h.request("a", "motion.home", object(R"({"axes": "x"})")));
    h.settle();
    // Task 1 is the joiner. Cancelling it ends its own wait; the owner's run goes on and stores
    // its result as usual.
    h.tasks[1].cancel();
    h.settle();
    EXPECT_TRUE(joiner->cancelled());
    EXPECT_FALSE(owner->done);
    release->set();
    h.settle();
    EXPECT_EQ(owner->state(), "succeeded");
    EXPECT_EQ(h.executor.results.find("a")->at("state"), "succeeded");
}

TEST(Execute, ExpiryAndLimitsOnArrival) {
    struct Case {
        std::string name;
        std::string parameters;
        json::value expires;  // absolute, or an offset from now when an integer
        // True sends expires as it stands; false adds it to the start time. It also decides how a
        // null is read, as the request is built below.
        bool absolute;
        std::string state;
        std::string message;
    };
    // Simulated time stands still during a run, so the one-millisecond boundaries in the table are
    // exact.
    const std::int64_t now = Harness::START_MS;
    // An offset of 0 has already expired, while 1 ms is enough to run. Ordinary commands may lie
    // up to 10000 ms ahead and emergency stops up to 5000, both limits included. Integer strings
    // are accepted, with spaces around them too, and so are fractional numbers. Values beyond the
    // integer range are judged by their sign, as too far ahead or expired, and must not wrap
    // around.
    const std::vector<Case> cases = {
        {"motion.home", R"({"axes": "x"})", nullptr, true, "expired", ""},
        {"motion.home", R"({"axes": "x"})", 0, false, "expired", ""},
        {"motion.home", R"({"axes": "x"})", 1, false, "succeeded", ""},
        {"motion.home", R"({"axes": "x"})", 10000, false, "succeeded", ""},
        {"motion.home", R"({"axes": "x"})", 10001, false, "failed", "Command expiry exceeds ten seconds"},
        {"printer.emergency_stop", "{}", 5000, false, "succeeded", ""},
        {"printer.emergency_stop", "{}", 5001, false, "failed", "Emergency stop expiry exceeds five seconds"},
        {"motion.home", R"({"axes": "x"})", json::value(std::to_string(now + 100)), true, "succeeded", ""},
        {"motion.home", R"({"axes": "x"})", json::value(" " + std::to_string(now + 100) + " "), true, "succeeded", ""},
        {"motion.home", R"({"axes": "x"})", json::value(static_cast<double>(now) + 100.9), true, "succeeded", ""},
        {"motion.home", R"({"axes": "x"})", 1e300, true, "failed", "Command expiry exceeds ten seconds"},
        {"motion.home", R"({"axes": "x"})", -1e300, true, "expired", ""},
        {"motion.home", R"({"axes": "x"})", json::value(std::uint64_t{18446744073709551615ULL}), true, "failed",
         "Command expiry exceeds ten seconds"},
        {"motion.home", R"({"axes": "x"})", json::value(repeat("9", 40)), true, "failed",
         "Command expiry exceeds ten seconds"},
        {"motion.home", R"({"axes": "x"})", true, true, "expired", ""},
        {"motion.home", R"({"axes": "x"})", json::value(nullptr), true, "failed", "Invalid expiresAt"},
        {"motion.home", R"({"axes": "x"})", json::value("soon"), true, "failed", "Invalid expiresAt"},
        {"motion.home", R"({"axes": "x"})", json::value("1.5e12"), true, "failed", "Invalid expiresAt"},
        // The order of the tests decides the message.
        {"no.such", "[]", 0, false, "expired", ""},
        {"no.such", "[]", 1000, false, "failed", "Unsupported command"},
        {"job_queue.delete", "{}", 1000, false, "failed", "Unsupported command"},
        {"motion.home", "[]", 1000, false, "failed", "Invalid parameters"},
        {"motion.home", "null", 1000, false, "failed", "Invalid parameters"},
        {"printer.emergency_stop", R"({"now": true})", 8000, false, "failed", "Emergency stop parameters must be empty"},
        {" ", "{}", 1000, false, "failed", "Missing name"},
    };
    int index = 0;
    for (const Case& c : cases) {
        Harness h;
        json::object request;
        // Every case has its own Harness, so the changing id merely tells cases apart and no
        // stored result can carry over.
        request["requestId"] = "r" + std::to_string(index++);
        request["name"] = c.name;
        request["parameters"] = json::parse(c.parameters);
        if (c.absolute) {
            // A null with the state "expired" means that expiresAt is left out altogether, which
            // expires the request. A null with "failed" is sent as an explicit null and gives
            // "Invalid expiresAt".
            if (!c.expires.is_null() || c.state != "expired") request["expiresAt"] = c.expires;
        } else {
            request["expiresAt"] = now + c.expires.as_int64();
        }
        // A name of one space marks the case where the key is missing; that name is never sent.
        if (c.name == " ") request.erase("name");
        const auto outcome = h.run(request);
        EXPECT_EQ(outcome.state(), c.state) << c.name << " " << json::write_file(c.expires);
        EXPECT_EQ(outcome.message(), c.message) << c.name << " " << json::write_file(c.expires);
        // A refused or expired request must not have reached Moonraker, and a succeeded one must
        // have.
        EXPECT_EQ(h.client->calls.empty(), c.state != "succeeded") << c.name;
    }
}

TEST(Execute, ExpiresWhileWaitingForItsLane) {
    Harness h;
    auto release = gate();
    h.client->answers.push_back(Answer::ok().held(release));
    auto busy = h.start(h.request("busy", "motion.home", object(R"({"axes": "z"})")));
    bool checked = false;
    // The callback is the check made just before execution. It records whether the executor got
    // that far with a command whose time ran out in the queue.
    auto late = h.start(h.request("late", "motion.home", object(R"({"axes": "x"})"), 1000), [&] { checked = true; });
    h.settle();
    // Advances by exactly the 1000 ms the request had left, so it is judged at the very moment of
    // expiry, which already counts as expired.
    h.clock.advance_ms(1000);
    release->set();
    h.settle();
    EXPECT_EQ(busy->state(), "succeeded");
    EXPECT_EQ(late->state(), "expired");
    // Expiry is tested before the callback, so an expired command does not trigger the check.
    EXPECT_FALSE(checked);
    EXPECT_EQ(h.client->operations(), Ops{"gcode G28 Z"});
}

// A run behind a Moonraker request that hangs ends when its expiry passes,
// not when the lane frees.
TEST(Execute, ExpiresInTheLaneWhenItsExpiryPasses) {
    Harness h;
    // Taken before any request starts, so the lambda below yields START_MS plus the real time
    // elapsed. With the frozen simulated clock the lane's timer would fire while the cloud's time
    // still stood before the expiry.
    const auto started = std::chrono::steady_clock::now();
    // The cloud's clock moves in real time here, as the lane's timer does.
    h.executor.cloud_time = [&] {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        return CloudTime{Harness::START_MS + elapsed.count(), 0};
    };
    auto release = gate();
    h.client->answers.push_back(Answer::ok().held(release));
    auto busy = h.start(h.request("busy", "motion.home", object(R"({"axes": "z"})")));
    auto late = h.start(h.request("late", "motion.home", object(R"({"axes": "x"})"), 200));
    // Given the same 200 ms as the waiting home command, the stop succeeds at once, while "late"
    // can do no more than wait behind the hanging request.
    auto stop_late = h.start(h.request("stop", "printer.emergency_stop", {}, 200));
    h.settle();
    EXPECT_EQ(stop_late->state(), "succeeded") << "an emergency stop has a lane of its own";
    // The held answer has not been released yet, so the timer is the one thing that can end "late"
    // here. Setting the gate first would test the other path, where expiry is noticed on entering
    // the lane.
    ASSERT_TRUE(h.run_until([&] { return late->done; }));
    EXPECT_EQ(late->state(), "expired");
    EXPECT_FALSE(busy->done);
    release->set();
    h.settle();
    EXPECT_EQ(busy->state(), "succeeded");
    // The late command does not appear, even though the lane became free after it expired.
    EXPECT_EQ(h.client->operations(), (Ops{"gcode G28 Z", "emergency_stop"}));
}

// Expiries are the cloud's times: a host clock that is off neither refuses
// nor expires what the cloud sent in time.
TEST(Execute, ExpiriesFollowTheCloudsClock) {
    struct Case {
        std::int64_t offset_ms;  // the cloud's clock minus ours
        std::string name;
        std::int64_t ttl_ms;     // after the cloud's now
        std::string state;
        std::string message;
    };
    // With an offset of -9000 and 4000 ms to live, the expiry lies 5000 ms in the past by our
    // clock but is valid by the cloud's. The stop limit widens by the size of the offset in either
    // direction: at 2000 ms, 5000 becomes 7000, so 7001 is refused. The ten-second limit does not
    // widen, hence the refusal at 10001.
    const std::vector<Case> cases = {
        // Our clock 2 s behind, or 9 s ahead.
        {2000, "printer.emergency_stop", 4000, "succeeded", ""},
        {-9000, "printer.emergency_stop", 4000, "succeeded", ""},
        {2000, "heater.set_target", 9000, "succeeded", ""},
        {-9000, "heater.set_target", 4000, "succeeded", ""},
        {-9000, "heater.set_target", 0, "expired", ""},
        {2000, "heater.set_target", 10001, "failed", "Command expiry exceeds ten seconds"},
        // A stop is not refused for looking too far ahead by up to the offset.
        {2000, "printer.emergency_stop", 7000, "succeeded", ""},
        {-2000, "printer.emergency_stop", 7000, "succeeded", ""},
        {2000, "printer.emergency_stop", 7001, "failed", "Emergency stop expiry exceeds five seconds"},
    };
    for (const Case& c : cases) {
        Harness h;
        // Both fields are needed: the cloud's current time for judging expiry, and the offset for
        // widening the stop limit.
        h.executor.cloud_time = [&] { return CloudTime{h.clock.wall_ms() + c.offset_ms, c.offset_ms}; };
        json::object request = h.request("r", c.name, c.name == "heater.set_target"
                                                         ? object(R"({"heater": "extruder", "target": 200})")
                                                         : json::object{});
        // The expiry is set by the cloud's clock, so ttl_ms is the time left as the cloud sees it,
        // whatever the host clock shows.
        request["expiresAt"] = h.clock.wall_ms() + c.offset_ms + c.ttl_ms;
        const auto outcome = h.run(request);
        EXPECT_EQ(outcome.state(), c.state) << c.name << " " << c.offset_ms << " " << c.ttl_ms;
        EXPECT_EQ(outcome.message(), c.message) << c.name << " " << c.offset_ms << " " << c.ttl_ms;
    }
}

// Klipper reports a started print only with its next status batch: until a
// status observed after the answer, the print counts as active.
TEST(Execute, AnsweredPrintStartCountsAsActiveUntilTheNextObservation) {
    const std::string blocked = "Command is blocked while a print is active";
    for (const std::string& start : {"print.start", "job_queue.start"}) {
        // Success and 500 both count as a possible start, because after a 500 the print may be
        // running. A 400 is a definite rejection, so it must not block the commands that follow.
        for (const Answer& answer : {Answer::ok(), Answer::http(500), Answer::http(400)}) {
            Harness h;
            // The state is observed at the same instant as the answer arrives. That is not later
            // than the answer, so this idle state cannot clear the assumed print.
            h.observed_at = h.clock.wall_ms();
            h.client->answers.push_back(answer);
            const json::object parameters = start == "print.start" ? object(R"({"filename": "cube.gcode"})") : json::object{};
            const std::string state = h.run(h.request("start", start, parameters)).state();
            const bool started = answer.kind == Answer::OK || answer.status == 500;
            EXPECT_EQ(state, started ? (answer.kind == Answer::OK ? "succeeded" : "unknown") : "failed") << start;
            // Both commands are refused during a print. After a rejected start they have to go
            // through, which is why the expected message is then empty.
            for (const char* name : {"motion.home", "motion.disable_motors"}) {
                const auto outcome = h.run(h.request(std::string("during-") + name, name, object(R"({"axes": "xyz"})")));
                EXPECT_EQ(outcome.message(), started ? blocked : "") << start << " " << name;
            }
            // The next observation (still idle) decides.
            h.clock.advance_ms(1);
            // One millisecond later is enough to count as a newer observation. The reported state
            // has not changed and still shows no print, so homing is allowed again.
            h.observed_at = h.clock.wall_ms();
            EXPECT_EQ(h.run(h.request("after", "motion.home", object(R"({"axes": "x"})"))).state(), "succeeded") << start;
        }
    }
}

TEST(Execute, BeforeExecuteRunsInsideTheLaneOnFreshState) {
    Harness h;
    auto release = gate();
    h.client->answers.push_back(Answer::ok().held(release));
    h.start(h.request("busy", "motion.home", object(R"({"axes": "z"})")));
    int checks = 0;
    // The expiry is 10000 ms because the test moves the clock by 5001 while the command waits; a
    // shorter one would end it as expired before the check could run.
    auto refused = h.start(h.request("a", "motion.home", object(R"({"axes": "x"})"), 10000), [&] {
        ++checks;
        // An exception from the callback becomes a "failed" result carrying its text, and the
        // command is not sent.
        throw PermissionError("Cloud authorization changed before command execution");
    });
    auto stale = h.start(h.request("b", "motion.home", object(R"({"axes": "x"})"), 10000));
    h.settle();
    // The check has not run yet, since the lane is still taken. Running it on arrival would judge
    // an authorization that may change during the wait.
    EXPECT_EQ(checks, 0);
    // The state goes stale while the commands wait; the policy sees it in the lane.
    h.observed_at = h.clock.wall_ms();
    // State 5001 ms old is refused as stale. Both waiting commands meet it, yet the first reports
    // the authorization error, so the callback comes before the state policy.
    h.clock.advance_ms(5001);
    release->set();
    h.settle();
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(refused->state(), "failed");
    EXPECT_EQ(refused->message(), "Cloud authorization changed before command execution");
    EXPECT_EQ(stale->message(), "Printer state is stale");
    EXPECT_EQ(h.client->calls.size(), 1u);
}

TEST(Execute, EmergencyStopDoesNotWaitForTheNormalLane) {
    Harness h;
    auto release = gate();
    // The first answer goes to the raw G-code, which then blocks the normal lane. The stop finds
    // no scripted answer left and succeeds at once.
    h.client->answers.push_back(Answer::ok().held(release));
    auto busy = h.start(h.request("busy", "raw.gcode", object(R"({"script": "G28"})")));
    h.settle();
    auto stop = h.start(h.request("stop", "printer.emergency_stop"));
    h.settle();
    EXPECT_EQ(stop->state(), "succeeded");
    EXPECT_FALSE(busy->done);
    release->set();
    h.settle();
    EXPECT_EQ(busy->state(), "succeeded");
    EXPECT_EQ(h.client->operations(), (Ops{"gcode G28", "emergency_stop"}));
}

// A relay drop cancels every command task; a stop already sent must still reach Moonraker.
TEST(Execute, DispatchedEmergencyStopSurvivesCancellation) {
    Harness h;
    auto release = gate();
    // Without the gate the stop would be complete before it could be cancelled.
    h.client->answers.push_back(Answer::ok().held(release));
    auto stop = h.start(h.request("stop", "printer.emergency_stop"));
    h.settle();
    h.tasks[0].cancel();
    h.settle();
    EXPECT_TRUE(stop->cancelled());
    // The outcome is recorded as unknown when the task is cancelled, without waiting for the
    // request that is still under way.
    EXPECT_EQ(h.executor.results.find("stop")->at("state"), "unknown");
    ASSERT_EQ(h.client->calls.size(), 1u);
    // Still pending, where an ordinary command's request would have ended as "cancelled": the HTTP
    // call outlives the task that started it.
    EXPECT_EQ(h.client->calls[0].end, "pending");
    release->set();
    h.settle();
    EXPECT_EQ(h.client->calls[0].end, "ok");
}

TEST(Execute, EmergencyStopIgnoresStaleState) {
    Harness h;
    // An observation time of 0 is far older than the simulated present. The home command is there
    // to prove that the state really counts as stale before the stop ignores it.
    h.observed_at = 0;
    EXPECT_EQ(h.run(h.request("home", "motion.home", object(R"({"axes": "x"})"))).message(), "Printer state is stale");
    EXPECT_EQ(h.run(h.request("stop", "printer.emergency_stop")).state(), "succeeded");
    EXPECT_EQ(h.client->operations(), Ops{"emergency_stop"});
}

// One request each: what reaches Moonraker and the result it gives.
struct Flow {
    std::string name;
    std::string parameters;
    // Used up in order by the commands sent. With none left the fake client answers with success,
    // so an empty list means that all goes well.
    std::vector<Answer> answers;
    std::string state;
    std::string message;
    // The exact calls in order. An empty list asserts that the command was refused before anything
    // was sent.
    Ops operations;
};

// Each flow gets a new Harness, so a print started or a result stored by one row cannot affect the
// next. The setup runs before the request and may change the state, switches or queue.
void run_flows(const std::vector<Flow>& flows, const std::function<void(Harness&)>& setup = {}) {
    int index = 0;
    for (const Flow& flow : flows) {
        Harness h;
        if (setup) setup(h);
        for (const Answer& answer : flow.answers) h.client->answers.push_back(answer);
        const auto outcome = h.run(h.request("r" + std::to_string(index++), flow.name, object(flow.parameters)));
        EXPECT_EQ(outcome.state(), flow.state) << flow.name << " " << flow.parameters;
        EXPECT_EQ(outcome.message(), flow.message) << flow.name << " " << flow.parameters;
        EXPECT_EQ(h.client->operations(), flow.operations) << flow.name << " " << flow.parameters;
    }
}

TEST(Execute, CommandsReachMoonrakerAsTheirCall) {
    // Filenames are trimmed, and a path leading out of the directory is refused. Fan speed is
    // scaled to 0-255 and cut to a whole number: 50 percent is 127.5, sent as S127. Naming an axis
    // twice is an error, not a repeat, and a firmware restart is refused while the printer has no
    // fault.
    run_flows({
        {"printer.emergency_stop", "{}", {}, "succeeded", "", {"emergency_stop"}},
        {"print.start", R"({"filename": " sub/cube.gcode "})", {}, "succeeded", "", {"start_print sub/cube.gcode"}},
        {"file.delete", R"({"filename": "cube.gcode"})", {}, "succeeded", "", {"delete_gcode cube.gcode"}},
        {"print.start", R"({"filename": "../printer.cfg"})", {}, "failed", "Invalid filename", {}},
        {"print.start", R"({})", {}, "failed", "Missing filename", {}},
        {"print.pause", "{}", {}, "succeeded", "", {"gcode PAUSE"}},
        {"heater.set_target", R"({"heater": "heater_bed", "target": 60})", {}, "succeeded", "",
         {"gcode SET_HEATER_TEMPERATURE HEATER=heater_bed TARGET=60"}},
        {"fan.set_speed", R"({"fan": "fan", "percent": 50})", {}, "succeeded", "", {"gcode M106 S127"}},
        {"tool.select", R"({"tool": 1})", {}, "succeeded", "", {"gcode T1"}},
        {"spool.assign", R"({"tool": 1, "spoolId": 7})", {}, "succeeded", "", {"gcode SET_TOOL_SPOOL_ID TOOL=1 SPOOL_ID=7"}},
        {"lighting.set", R"({"component": "caselight", "enabled": false})", {}, "succeeded", "",
         {"gcode SET_PIN PIN=caselight VALUE=0"}},
        {"macro.execute", R"({"name": "PRINT_START", "arguments": {"bed": "60"}})", {}, "succeeded", "",
         {"gcode PRINT_START BED='60'"}},
        {"raw.gcode", R"({"script": "G28\nG1 X10"})", {}, "succeeded", "", {"gcode G28\nG1 X10"}},
        {"motion.home", R"({"axes": "xx"})", {}, "failed", "Invalid home axes", {}},
        {"firmware.restart", "{}", {}, "failed", "Printer state does not permit fault recovery", {}},
    });
}

TEST(Execute, OutcomesSortIntoStates) {
    const std::string home = R"({"axes": "x"})";
    const Ops sent{"gcode G28 X"};
    // The question is whether Moonraker surely did nothing. Some client errors say so and give
    // "failed"; 408, 418 and 429 do not and give "unknown", like a 500 or a lost connection.
    // Calling those "failed" would invite a retry of something that may have happened.
    run_flows({
        {"motion.home", home, {Answer::http(400)}, "failed", "Moonraker rejected command", sent},
        {"motion.home", home, {Answer::http(409)}, "failed", "Moonraker rejected command", sent},
        {"motion.home", home, {Answer::http(431)}, "failed", "Moonraker rejected command", sent},
        // A redirect is never followed, so Moonraker did nothing.
        {"motion.home", home, {Answer::http(302)}, "failed", "Moonraker rejected command", sent},
        {"motion.home", home, {Answer::http(307)}, "failed", "Moonraker rejected command", sent},
        {"motion.home", home, {Answer::http(500)}, "unknown", "Moonraker result was not confirmed", sent},
        {"motion.home", home, {Answer::http(408)}, "unknown", "Moonraker result was not confirmed", sent},
        {"motion.home", home, {Answer::http(429)}, "unknown", "Moonraker result was not confirmed", sent},
        {"motion.home", home, {Answer::http(418)}, "unknown", "Moonraker result was not confirmed", sent},
        {"motion.home", home, {Answer::lost()}, "unknown", "Moonraker result was not confirmed", sent},
        // A value refused once the command was sent is no refusal any more.
        {"motion.home", home, {Answer::refused()}, "unknown", "Moonraker result was not confirmed", sent},
        {"print.start", R"({"filename": "a.gcode"})", {Answer::refused()}, "unknown",
         "Moonraker result was not confirmed", {"start_print a.gcode"}},
    });
    // Pins the size of the list, so that adding or removing a status fails here and has to be a
    // deliberate decision.
    EXPECT_EQ(DEFINITIVE_HTTP_REJECTIONS.size(), 23u);
}

// A stop goes out whenever Moonraker may answer; a refused connection means
// it did not, and the answer says so.
TEST(Execute, StopsReportARefusedConnection) {
    // The special message belongs to the emergency stop, cancel and pause. A home command that
    // meets the same refused connection stays "unknown", and so does a stop whose connection was
    // lost after sending.
    run_flows({
        {"printer.emergency_stop", "{}", {Answer::unreachable()}, "failed", "Moonraker refused the connection",
         {"emergency_stop"}},
        {"print.cancel", "{}", {Answer::unreachable()}, "failed", "Moonraker refused the connection",
         {"gcode CANCEL_PRINT"}},
        {"print.pause", "{}", {Answer::unreachable()}, "failed", "Moonraker refused the connection", {"gcode PAUSE"}},
        {"printer.emergency_stop", "{}", {Answer::lost()}, "unknown", "Moonraker result was not confirmed",
         {"emergency_stop"}},
        {"motion.home", R"({"axes": "x"})", {Answer::unreachable()}, "unknown", "Moonraker result was not confirmed",
         {"gcode G28 X"}},
    });
    // With the Moonraker socket down the state shows the printer offline: a stop is still sent.
    run_flows({{"printer.emergency_stop", "{}", {}, "succeeded", "", {"emergency_stop"}},
               {"print.pause", "{}", {}, "succeeded", "", {"gcode PAUSE"}}},
              [](Harness& h) {
                  // Replaces the whole state with an offline one. An ordinary policy check would
                  // refuse on it, but the state may lag behind, so stops are attempted regardless.
                  h.state = object(R"({"online": false, "connection": {"moonraker": "offline", "klippy": "disconnected"},
                                       "print": {}, "motion": {}, "heaters": {}, "excludeObject": {}})");
              });
}

TEST(Execute, MacroNamedLikeGcodeFollowsTheRawSwitch) {
    // With raw G-code switched off, a macro name must not become another way to send it. Names
    // that are commands themselves are refused in either case, including tool changes and
    // FORCE_MOVE. A known macro matches in either case too, and is sent in the spelling of the
    // request.
    auto setup = [](Harness& h) { h.raw_gcode = false; };
    run_flows(
        {
            {"macro.execute", R"({"name": "G28"})", {}, "failed", "Remote raw G-code is disabled locally", {}},
            {"macro.execute", R"({"name": "m104", "arguments": {"s": "300"}})", {}, "failed",
             "Remote raw G-code is disabled locally", {}},
            {"macro.execute", R"({"name": "T1"})", {}, "failed", "Remote raw G-code is disabled locally", {}},
            {"raw.gcode", R"({"script": "G28"})", {}, "failed", "Remote raw G-code is disabled locally", {}},
            {"macro.execute", R"({"name": "FORCE_MOVE", "arguments": {"stepper": "stepper_z", "distance": "-20"}})",
             {}, "failed", "Remote raw G-code is disabled locally", {}},
            {"macro.execute", R"({"name": "CLEAN_NOZZLE"})", {}, "succeeded", "", {"gcode CLEAN_NOZZLE"}},
            {"macro.execute", R"({"name": "clean_nozzle"})", {}, "succeeded", "", {"gcode clean_nozzle"}},
        },
        setup);
}

TEST(Execute, EachRunChecksTheMacrosTheProviderHolds) {
    Harness h;
    h.raw_gcode = false;
    // A null pointer means that the macros are not known yet. It differs from the empty set used
    // further down, which says that there are none, and the two give different messages.
    h.macros = nullptr;
    const json::object nozzle = object(R"({"name": "CLEAN_NOZZLE"})");
    // Unknown macros: Klippy is not ready yet.
    EXPECT_EQ(h.run(h.request("a", "macro.execute", nozzle)).message(), "Printer is offline");
    // Replaces the provider's set between runs of the same executor, so a copy kept from the first
    // run would fail here.
    h.macros = std::make_shared<const protocol::GcodeMacroSet>(protocol::GcodeMacroSet{"CLEAN_NOZZLE"});
    EXPECT_EQ(h.run(h.request("b", "macro.execute", nozzle)).state(), "succeeded");
    // The macro that ran a moment ago is gone from the set. Its name now counts as raw G-code, and
    // the switch refuses it.
    h.macros = std::make_shared<const protocol::GcodeMacroSet>();
    EXPECT_EQ(h.run(h.request("c", "macro.execute", nozzle)).message(), "Remote raw G-code is disabled locally");
    EXPECT_EQ(h.client->operations(), Ops{"gcode CLEAN_NOZZLE"});
}

TEST(Execute, JobQueueCommands) {
    auto with_queue = [](Harness& h) {
        // The first and last jobs are malformed, a bare number and an object without jobId. The
        // search has to pass over them and still find "abc".
        h.client->queue = object(R"({"queueState": "ready", "jobs": [1, {"jobId": "abc"}, {"filename": "x"}]})");
    };
    // Remove and jump first read the queue and then act, which is why two operations appear; the
    // scripted answers apply to the second. The id is trimmed but compared with case. A bad
    // filename or jobId is reported before an unexpected key, and both stop the command before the
    // queue is read.
    run_flows(
        {
            {"job_queue.add", R"({"filename": "cube.gcode"})", {}, "succeeded", "", {"add_queue_job cube.gcode"}},
            {"job_queue.add", R"({"filename": "cube.gcode", "reset": true})", {}, "failed", "Invalid parameters", {}},
            {"job_queue.add", R"({"filename": "/etc/passwd", "reset": true})", {}, "failed", "Invalid filename", {}},
            {"job_queue.remove", R"({"jobId": " abc "})", {}, "succeeded", "", {"job_queue", "remove_queue_job abc"}},
            {"job_queue.jump", R"({"jobId": "abc"})", {}, "succeeded", "", {"job_queue", "jump_queue_job abc"}},
            {"job_queue.remove", R"({"jobId": "ABC"})", {}, "failed", "Queue job is no longer available", {"job_queue"}},
            {"job_queue.remove", R"({"jobId": "abc", "x": 1})", {}, "failed", "Invalid parameters", {}},
            {"job_queue.remove", R"({"jobId": "a\nb", "x": 1})", {}, "failed", "Invalid jobId", {}},
            {"job_queue.remove", R"({"jobId": "abc"})", {Answer::http(409)}, "failed", "Moonraker rejected command",
             {"job_queue", "remove_queue_job abc"}},
            {"job_queue.remove", R"({"jobId": "abc"})", {Answer::http(500)}, "unknown",
             "Moonraker result was not confirmed", {"job_queue", "remove_queue_job abc"}},
            {"job_queue.jump", R"({"jobId": "abc"})", {Answer::lost()}, "unknown", "Moonraker result was not confirmed",
             {"job_queue", "jump_queue_job abc"}},
            {"job_queue.clear", R"({})", {}, "succeeded", "", {"clear_job_queue"}},
            {"job_queue.clear", R"({"all": true})", {}, "failed", "Invalid parameters", {}},
            {"job_queue.pause", R"({})", {}, "succeeded", "", {"pause_job_queue"}},
            {"job_queue.start", R"({})", {}, "succeeded", "", {"start_job_queue"}},
        },
        with_queue);

    // Without a readable queue nothing is sent.
    run_flows({{"job_queue.jump", R"({"jobId": "abc"})", {}, "failed", "Queue job is no longer available", {"job_queue"}}},
              [](Harness& h) { h.client->queue = object(R"({"queueState": "ready"})"); });
    // A failed read gives "failed" although the connection was lost, because it happened before
    // the command itself was sent. The same loss during the removal gives "unknown".
    run_flows({{"job_queue.remove", R"({"jobId": "abc"})", {}, "failed",
                "Unable to validate queue state; command was not sent", {"job_queue"}}},
              [](Harness& h) { h.client->queue_answer = Answer::lost(); });
    // The feature flag gates every queue command.
    run_flows({{"job_queue.clear", R"({})", {}, "failed", "Job queue is unavailable", {}}},
              [](Harness& h) { h.features["jobQueue"] = false; });
}

TEST(Execute, JobQueueReadCancelledBeforeDispatchStoresNothing) {
    Harness h;
    // Holds the answer to the queue read, not to the removal, so the task is cancelled between the
    // two.
    h.client->queue_answer = Answer::ok().held(gate());
    auto outcome = h.start(h.request("a", "job_queue.remove", object(R"({"jobId": "abc"})")));
    h.settle();
    h.tasks[0].cancel();
    h.settle();
    EXPECT_TRUE(outcome->cancelled());
    // Reading the queue changes nothing, so it does not count as dispatch. Storing "unknown" here
    // would keep a resend from running.
    EXPECT_EQ(h.executor.results.find("a"), nullptr);
}

// ---------------------------------------------------------------- jog and extrusion

TEST(Motion, ExactScripts) {
    {
        Harness h;
        EXPECT_EQ(h.run(h.request("j", "motion.jog", object(R"({"axis": "x", "distanceMm": 10, "speedMmPerSecond": 50})")))
                      .state(),
                  "succeeded");
        // The saved state of a jog is named after the time in milliseconds. Simulated time does
        // not move, so the name can be predicted.
        const std::string name = "QUORVEL_JOG_" + std::to_string(Harness::START_MS);
        // Speed is converted from mm per second to mm per minute: 50 times 60 gives F3000. G91
        // makes the move relative, and the restore brings back the earlier mode; MOVE=0 keeps it
        // from driving the head back to the saved position.
        EXPECT_EQ(h.client->scripts(), (Ops{"SAVE_GCODE_STATE NAME=" + name, "G91\nG0 X10 F3000",
                                            "RESTORE_GCODE_STATE NAME=" + name + " MOVE=0"}));
    }
    {
        Harness h;
        // The axis is accepted in upper case as well, and a small negative distance has to appear
        // as a plain decimal.
        h.run(h.request("j", "motion.jog", object(R"({"axis": "Z", "distanceMm": -0.05, "speedMmPerSecond": 5})")));
        EXPECT_EQ(h.client->scripts().at(1), "G91\nG0 Z-0.05 F300");
    }
    {
        Harness h;
        // The distance is rounded when written, so 49.9999999 becomes 50 and no long fraction
        // reaches Klipper.
        h.run(h.request("j", "motion.jog", object(R"({"axis": "y", "distanceMm": 49.9999999, "speedMmPerSecond": 1})")));
        EXPECT_EQ(h.client->scripts().at(1), "G91\nG0 Y50 F60");
    }
    // For an extrusion the name comes from the request id. Punctuation is dropped, letters and
    // digits are kept even outside ASCII, and the rest is cut to 24 characters: 30 letters become
    // 24. An id made of punctuation alone leaves the bare prefix, which is still a usable name.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"req-2024_05:abc", "QUORVEL_EXTRUDE_req202405abc"},
        {repeat("ab", 15), "QUORVEL_EXTRUDE_" + repeat("ab", 12)},
        {"-_:.", "QUORVEL_EXTRUDE_"},
        {"caf\xc3\xa9-\xd9\xa1", "QUORVEL_EXTRUDE_caf\xc3\xa9\xd9\xa1"},
    };
    for (const auto& [id, name] : names) {
        Harness h;
        EXPECT_EQ(h.run(h.request(id, "extruder.manual_move",
                                  object(R"({"extruder": "extruder", "distanceMm": -2.5, "speedMmPerSecond": 2})")))
                      .state(),
                  "succeeded");
        // M83 makes the extruder relative, so E-2.5 retracts by 2.5 mm from wherever it stands; 2
        // mm per second becomes F120.
        EXPECT_EQ(h.client->scripts(), (Ops{"SAVE_GCODE_STATE NAME=" + name, "M83\nG1 E-2.5 F120",
                                            "RESTORE_GCODE_STATE NAME=" + name + " MOVE=0"}));
    }
}

TEST(Motion, InvalidMovesSendNothing) {
    // Limits differ by axis: 11 mm is too far for Z, while ExactScripts moves Y by almost 50. An
    // extrusion of 0 is refused with the same text as one that is too long.
    run_flows({
        {"motion.jog", R"({"axis": "z", "distanceMm": 11, "speedMmPerSecond": 5})", {}, "failed",
         "Jog exceeds safety limit", {}},
        {"extruder.manual_move", R"({"extruder": "extruder", "distanceMm": 0, "speedMmPerSecond": 1})", {}, "failed",
         "Manual extrusion distance exceeds safety limit", {}},
    });
}

// Each step of save, move and restore answers "ok", with an HTTP status, or
// is cancelled while outstanding (the command's task is cancelled then).
struct MotionCase {
    // One entry for each script expected, in the order save, move, restore. A list that ends early
    // means that the later scripts are not sent.
    std::vector<std::string> steps;
    std::string result;  // the returned state, or "cancelled"
    // How many scripts reach the client, counting those that were rejected or cancelled.
    std::size_t scripts;
};

void run_motion(const std::string& command, const std::string& parameters, const std::vector<MotionCase>& cases) {
    for (const MotionCase& c : cases) {
        Harness h;
        for (const std::string& step : c.steps) {
            // A "cancel" step hangs on a gate that nothing opens, so the cancellation from the
            // loop below is what ends it.
            h.client->answers.push_back(step == "ok"       ? Answer::ok()
                                        : step == "cancel" ? Answer::ok().held(gate())
                                                           : Answer::http(static_cast<unsigned>(std::stoi(step))));
        }
        auto outcome = h.start(h.request("m1", command, object(parameters)));
        // A run that is not done after settling is stuck on a held step, so it is cancelled once
        // in each round. For "ok, cancel, cancel" the first round cancels the move, the second the
        // restore, and the third finds the run done. Four rounds therefore suffice, and a run that
        // ignores cancellation cannot loop forever.
        for (int round = 0; round < 4 && !outcome->done; ++round) {
            h.settle();
            if (!outcome->done) h.tasks[0].cancel();
        }
        h.settle();
        std::string steps;
        for (const auto& step : c.steps) steps += step + " ";
        const std::string got = outcome->cancelled() ? "cancelled" : outcome->state();
        EXPECT_EQ(got, c.result) << command << ": " << steps;
        EXPECT_EQ(h.client->scripts().size(), c.scripts) << command << ": " << steps;
        // Once anything was sent, the stored result never invites a retry that moves twice.
        const json::object* stored = h.executor.results.find("m1");
        ASSERT_NE(stored, nullptr);
        // The caller sees a cancelled task, but the stored record has to say "unknown", since at
        // least the save had been sent.
        if (c.result == "cancelled") {
            EXPECT_EQ(stored->at("state"), "unknown") << command << ": " << steps;
        }
    }
}

TEST(Motion, JogOutcomes) {
    // If the save is rejected or unconfirmed, the move is not sent. A cancelled save still gets
    // its restore, hence two scripts. After any outcome of the move the restore follows, and a
    // rejected move counts as "failed" only if the restore succeeds. A failed restore turns even a
    // cancelled move into a returned "unknown".
    run_motion("motion.jog", R"({"axis": "x", "distanceMm": 10, "speedMmPerSecond": 50})",
               {
                   {{"ok", "ok", "ok"}, "succeeded", 3},
                   {{"400"}, "failed", 1},
                   {{"500"}, "unknown", 1},
                   {{"cancel", "ok"}, "cancelled", 2},
                   {{"ok", "400", "ok"}, "failed", 3},
                   {{"ok", "302", "ok"}, "failed", 3},
                   {{"ok", "500", "ok"}, "unknown", 3},
                   {{"ok", "cancel", "ok"}, "cancelled", 3},
                   // The move was sent: a failed restore leaves the outcome open.
                   {{"ok", "ok", "400"}, "unknown", 3},
                   {{"ok", "ok", "500"}, "unknown", 3},
                   {{"ok", "400", "400"}, "unknown", 3},
                   {{"ok", "cancel", "400"}, "unknown", 3},
                   {{"ok", "ok", "cancel"}, "cancelled", 3},
                   {{"ok", "cancel", "cancel"}, "cancelled", 3},
               });
}

TEST(Motion, ExtrusionOutcomes) {
    // Two rows differ from the jog. A rejected move gives "unknown" here, even when the restore
    // succeeds, where a jog gives "failed". A cancelled move followed by a rejected restore stays
    // cancelled, where a jog returns "unknown". Shared code for the two commands has to keep these
    // differences.
    run_motion("extruder.manual_move", R"({"extruder": "extruder", "distanceMm": 5, "speedMmPerSecond": 2})",
               {
                   {{"ok", "ok", "ok"}, "succeeded", 3},
                   {{"400"}, "failed", 1},
                   {{"cancel", "ok"}, "cancelled", 2},
                   {{"ok", "400", "ok"}, "unknown", 3},
                   {{"ok", "ok", "500"}, "unknown", 3},
                   {{"ok", "cancel", "ok"}, "cancelled", 3},
                   {{"ok", "cancel", "400"}, "cancelled", 3},
                   {{"ok", "ok", "cancel"}, "cancelled", 3},
               });
}

}  // namespace
}  // namespace quorvel::commands
