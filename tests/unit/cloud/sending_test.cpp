/*
 * Checks CloudConnection's send_json and broadcast against a fake relay socket that records
 * frames, parsed messages and closes. A send first checks that its session epoch is current, then
 * waits for write_lock, checks again and writes under send_timeout. A send whose session has ended
 * is dropped quietly, while one that fails on the current socket closes it with 1011 and ends the
 * session. The tests stop a write with the socket's hang_writes, hold_writes or fail_writes
 * switches so that a timeout, a cancellation or a second sender meets it at a chosen step.
 * Conditions are awaited with run_until before results are read, since the senders run as tasks of
 * the harness.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "cloud_fixture.hpp"
#include "relay/relay_protocol.hpp"

namespace quorvel::cloud {
namespace {

using namespace testing;
using platform::Task;

// Keeps the object's own iteration order, so a comparison checks where a stamped field was placed
// as well as that it is present.
std::vector<std::string> keys_of(const json::object& object) {
    std::vector<std::string> keys;
    for (const auto& member : object) keys.emplace_back(member.key());
    return keys;
}

// A message whose relay text is exactly `bytes` long.
json::object message_of_size(std::size_t bytes) {
    // The "v" of 4 is the value send_json stamps, and a connectionEpoch that is not null is kept,
    // so stamping leaves the measured length unchanged.
    json::object message{{"type", "printer.console.delta"}, {"v", 4}, {"connectionEpoch", 7}, {"data", ""}};
    const std::size_t base = json::wire_bytes(json::value(message));
    // The base is measured with empty data, and each 'a' then adds one byte because it needs no
    // escaping. `bytes` must not be smaller than the base, or the unsigned subtraction wraps round
    // to a huge length.
    message["data"] = std::string(bytes - base, 'a');
    return message;
}

TEST(SendJson, StampsTheRelayVersionAndFillsOnlyAMissingConnectionEpoch) {
    Harness harness;
    auto socket = harness.current_socket();
    const std::int64_t epoch = harness.connection.authorization_epoch;
    const std::int64_t relay_epoch = harness.host.printer().state.connection_epoch();

    // A null connectionEpoch counts as missing and is filled. The literal is split before "C"
    // because a hex escape takes as many hex digits as follow it, and C is one.
    json::object versioned{{"v", 3}, {"type", "a"}, {"connectionEpoch", nullptr}, {"data", "20 \xc2\xb0" "C"}};
    ASSERT_TRUE(harness.run(harness.connection.send_json(socket, versioned, epoch)));
    json::object kept{{"type", "b"}, {"connectionEpoch", 7}};
    ASSERT_TRUE(harness.run(harness.connection.send_json(socket, kept, epoch)));
    json::object bare{{"type", "c"}};
    // No epoch is passed here, so this also covers a send that is not tied to a session the caller
    // names.
    ASSERT_TRUE(harness.run(harness.connection.send_json(socket, bare)));

    ASSERT_EQ(socket->sent.size(), 3u);
    // Fields already present keep their place: "v" goes from 3 to 4 at the front. Missing fields
    // are appended, which is why "v" comes last in the second message, and "v" then
    // connectionEpoch end the third.
    EXPECT_EQ(keys_of(socket->sent[0]), (std::vector<std::string>{"v", "type", "connectionEpoch", "data"}));
    EXPECT_EQ(socket->sent[0].at("v"), 4);
    EXPECT_EQ(socket->sent[0].at("connectionEpoch"), relay_epoch);
    // Compact, and non-ASCII written as itself.
    EXPECT_EQ(socket->frames[0], R"({"v":4,"type":"a","connectionEpoch":)" + std::to_string(relay_epoch) +
                                     R"(,"data":"20 )" "\xc2\xb0" R"(C"})");
    EXPECT_EQ(socket->sent[1].at("connectionEpoch"), 7);
    EXPECT_EQ(keys_of(socket->sent[1]), (std::vector<std::string>{"type", "connectionEpoch", "v"}));
    EXPECT_EQ(keys_of(socket->sent[2]), (std::vector<std::string>{"type", "v", "connectionEpoch"}));
    EXPECT_TRUE(socket->closes.empty());
}

// Size, a number JSON cannot express and nesting depth share one outcome: no frame is written, and
// the failed send ends the session as a broken write would.
TEST(SendJson, AMessageOverTheBoundsClosesTheSocketWith1011) {
    struct Case {
        const char* name;
        json::object message;
        bool sent;
    };
    const Case cases[] = {
        {"exactly the limit", message_of_size(relay::MAX_MESSAGE_BYTES), true},
        {"one byte more", message_of_size(relay::MAX_MESSAGE_BYTES + 1), false},
        {"NaN", json::object{{"type", "a"}, {"data", std::numeric_limits<double>::quiet_NaN()}}, false},
        {"too deep", json::parse(R"({"a":[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]})").as_object(), false},
    };
    for (const auto& c : cases) {
        // Each case needs its own harness, because a refused message leaves the connection without
        // a socket or authorization.
        Harness harness;
        auto socket = harness.current_socket();
        const std::int64_t epoch = harness.connection.authorization_epoch;
        EXPECT_EQ(harness.run(harness.connection.send_json(socket, c.message, epoch)), c.sent) << c.name;
        if (c.sent) {
            // The frame itself has to be exactly at the limit. This confirms that stamping added
            // nothing and that the bound is inclusive.
            EXPECT_EQ(socket->frames.at(0).size(), relay::MAX_MESSAGE_BYTES) << c.name;
            EXPECT_TRUE(socket->closes.empty()) << c.name;
            EXPECT_TRUE(harness.connection.authorized) << c.name;
        } else {
            EXPECT_TRUE(socket->frames.empty()) << c.name;
            ASSERT_EQ(socket->closes.size(), 1u) << c.name;
            EXPECT_EQ(socket->closes[0].code, 1011) << c.name;
            EXPECT_EQ(socket->closes[0].reason, "cloud websocket send failed") << c.name;
            EXPECT_FALSE(harness.connection.websocket) << c.name;
            EXPECT_FALSE(harness.connection.authorized) << c.name;
            // Exactly one step up: the failure ends the session once, and work still holding the
            // old epoch no longer matches.
            EXPECT_EQ(harness.connection.authorization_epoch, epoch + 1) << c.name;
        }
    }
}

// Covers both epoch checks: the one made before the lock is asked for, and the one made after a
// wait for it.
TEST(SendJson, AMessageWhoseSessionEndedWhileItWaitedIsDropped) {
    Harness harness;
    auto& connection = harness.connection;
    auto socket = harness.current_socket();
    const std::int64_t epoch = connection.authorization_epoch;

    // Not current before the lock: nothing is written or closed.
    EXPECT_FALSE(harness.run(connection.send_json(socket, json::object{{"type", "a"}}, epoch + 1)));

    Gate release;
    bool holding = false;
    // The lambda takes its references as parameters and captures nothing. A coroutine reaches
    // captures through the lambda object, and this temporary one is destroyed at the end of the
    // statement, while parameters live in the coroutine frame.
    harness.spawn([](CloudConnection& c, Gate& gate, bool& held) -> platform::awaitable<void> {
        auto guard = co_await c.write_lock.lock();
        held = true;
        co_await gate.wait();
    }(connection, release, holding));
    harness.run_until([&] { return holding; });
    std::optional<bool> result;
    harness.spawn([](CloudConnection& c, RelaySocket ws, std::int64_t e,
                     std::optional<bool>& out) -> platform::awaitable<void> {
        json::object message{{"type", "b"}};
        out = co_await c.send_json(std::move(ws), std::move(message), e);
    }(connection, socket, epoch, result));
    harness.settle();
    // One waiter proves that the sender has passed the first check and is parked on the lock.
    // Without this the test could pass by way of the first check alone.
    EXPECT_EQ(connection.write_lock.waiting(), 1u);

    // The session has to end before the lock is released, so that the sender gets the lock while
    // holding an epoch that is already out of date.
    connection.clear_authorization();
    release.open();
    harness.run_until([&] { return result.has_value(); });
    EXPECT_FALSE(*result);
    EXPECT_TRUE(socket->frames.empty());
    EXPECT_TRUE(socket->closes.empty());
}

TEST(SendJson, AHungWriteGivesUpAndTheWriterBehindItFindsTheSessionEnded) {
    Harness harness;
    auto& connection = harness.connection;
    // A short limit that the hung write really runs out, so the timeout path is taken without
    // slowing the test.
    connection.timings.send_timeout = std::chrono::milliseconds(50);
    auto socket = harness.current_socket();
    socket->hang_writes = true;
    const std::int64_t epoch = connection.authorization_epoch;

    std::optional<bool> first, second;
    const auto send = [](CloudConnection& c, RelaySocket ws, std::int64_t e,
                         std::optional<bool>& out) -> platform::awaitable<void> {
        json::object message{{"type", "a"}};
        out = co_await c.send_json(std::move(ws), std::move(message), e);
    };
    harness.spawn(send(connection, socket, epoch, first));
    harness.spawn(send(connection, socket, epoch, second));
    harness.run_until([&] { return first.has_value() && second.has_value(); });

    EXPECT_FALSE(*first);
    EXPECT_FALSE(*second);
    // Two sends fail but there is one close: the first ends the session at its deadline, and the
    // second then finds its epoch outdated and leaves the socket alone.
    ASSERT_EQ(socket->closes.size(), 1u);
    EXPECT_EQ(socket->closes[0].code, 1011);
    EXPECT_FALSE(connection.websocket);
    EXPECT_FALSE(connection.authorized);
    EXPECT_FALSE(connection.write_lock.locked());
}

TEST(SendJson, SendersQueuedBehindAHungWriteEndWithItsDeadline) {
    Harness harness;
    auto& connection = harness.connection;
    connection.timings.send_timeout = std::chrono::milliseconds(50);
    auto socket = harness.current_socket();
    socket->hang_writes = true;
    const std::int64_t epoch = connection.authorization_epoch;

    std::optional<bool> results[4];
    const auto send = [](CloudConnection& c, RelaySocket ws, std::int64_t e,
                         std::optional<bool>& out) -> platform::awaitable<void> {
        json::object message{{"type", "a"}};
        out = co_await c.send_json(std::move(ws), std::move(message), e);
    };
    // The first of the four to get the lock hangs in its write, and the other three queue behind
    // it with the same epoch.
    for (auto& result : results) harness.spawn(send(connection, socket, epoch, result));
    harness.run_until([&] {
        return std::all_of(std::begin(results), std::end(results), [](const auto& r) { return r.has_value(); });
    });

    // One deadline ends the write; the senders behind it find the session
    // ended and neither write nor close anything.
    for (const auto& result : results) EXPECT_FALSE(*result);
    EXPECT_TRUE(socket->frames.empty());
    ASSERT_EQ(socket->closes.size(), 1u);
    EXPECT_EQ(socket->closes[0].code, 1011);
    // An unlocked lock with no waiters shows that it passed through all the dropped senders and
    // was released by the last one.
    EXPECT_FALSE(connection.write_lock.locked());
    EXPECT_EQ(connection.write_lock.waiting(), 0u);

    // The next socket's writes go out, each under a deadline of its own.
    auto next = harness.current_socket();
    // The epoch is read afresh because the failure above raised it. With the old `epoch` this send
    // would be dropped as belonging to an ended session.
    EXPECT_TRUE(harness.run(connection.send_json(next, json::object{{"type", "b"}}, connection.authorization_epoch)));
    // A hang after a good send on the same socket shows that the timeout still works once an
    // earlier deadline has expired and another was met.
    next->hang_writes = true;
    EXPECT_FALSE(harness.run(connection.send_json(next, json::object{{"type", "c"}}, connection.authorization_epoch)));
    EXPECT_EQ(next->sent_types(), std::vector<std::string>{"b"});
    ASSERT_EQ(next->closes.size(), 1u);
    EXPECT_EQ(next->closes[0].code, 1011);
}

// Guards against a deadline left over from an earlier send cutting a later write short.
TEST(SendJson, AWriteIsCutAtItsOwnDeadlineNotAnEarlierSendsOne) {
    using Clock = std::chrono::steady_clock;
    constexpr auto limit = std::chrono::milliseconds(200);
    Harness harness;
    auto& connection = harness.connection;
    connection.timings.send_timeout = limit;
    auto socket = harness.current_socket();
    const std::int64_t epoch = connection.authorization_epoch;

    const Clock::time_point first = Clock::now();
    ASSERT_TRUE(harness.run(connection.send_json(socket, json::object{{"type", "a"}}, epoch)));
    // Half way to the first send's deadline, a write that hangs.
    harness.run_until([&] { return Clock::now() >= first + limit / 2; });
    socket->hang_writes = true;
    const Clock::time_point second = Clock::now();
    EXPECT_FALSE(harness.run(connection.send_json(socket, json::object{{"type", "b"}}, epoch)));
    // With a limit of 200 ms, the first deadline falls at about 200 and the second write starts at
    // about 100. A write cut at the first deadline would last only about 100 ms and fail here; its
    // own deadline falls at about 300.
    EXPECT_GE(Clock::now() - second, limit);
    ASSERT_EQ(socket->closes.size(), 1u);
    EXPECT_EQ(socket->closes[0].code, 1011);
}

TEST(SendJson, ASenderGivesUpWaitingForALockThatNoWriteHolds) {
    Harness harness;
    auto& connection = harness.connection;
    connection.timings.send_timeout = std::chrono::milliseconds(50);
    auto socket = harness.current_socket();

    // The test holds the lock itself for the rest of its run and writes nothing. No write deadline
    // can end the wait, so the sender's own limit has to cover it.
    auto guard = harness.run(connection.write_lock.lock());
    EXPECT_FALSE(harness.run(connection.send_json(socket, json::object{{"type", "a"}}, connection.authorization_epoch)));
    EXPECT_TRUE(socket->frames.empty());
    ASSERT_EQ(socket->closes.size(), 1u);
    EXPECT_EQ(socket->closes[0].code, 1011);
    EXPECT_FALSE(connection.websocket);
    // A sender that gave up must have left the queue, so that a later release does not hand the
    // lock to a waiter that is gone.
    EXPECT_EQ(connection.write_lock.waiting(), 0u);
}

// Sends a message of one type, as a task can hold it.
platform::awaitable<void> send(CloudConnection& c, RelaySocket ws, std::int64_t e, std::string type) {
    // The parameters other than the connection are taken by value so that the coroutine frame owns
    // them. A string made from a literal at the call would otherwise end with the caller's
    // statement, before a spawned task is done with it.
    json::object message{{"type", type}};
    co_await c.send_json(std::move(ws), std::move(message), e);
}

TEST(SendJson, ASenderCancelledAsTheLockComesToItWritesNothing) {
    Harness harness;
    auto& connection = harness.connection;
    auto socket = harness.current_socket();
    socket->hold_writes = true;
    const std::int64_t epoch = connection.authorization_epoch;

    Task writing = harness.spawn(send(connection, socket, epoch, "a"));
    // A count of one means the first write is under way and its task holds the lock, so the next
    // sender is certain to queue.
    harness.run_until([&] { return socket->writing == 1; });
    Task waiting = harness.spawn(send(connection, socket, epoch, "b"));
    harness.settle();
    // The write ends and hands the lock over before the cancellation lands.
    socket->release_writes();
    waiting.cancel();
    harness.run_until([&] { return writing.done() && waiting.done(); });
    EXPECT_TRUE(waiting.cancelled());
    EXPECT_EQ(socket->sent_types(), std::vector<std::string>{"a"});
    EXPECT_TRUE(socket->closes.empty());
    // The lock was already on its way to the cancelled sender, which must still give it back;
    // otherwise later sends would wait for a lock that nobody uses.
    EXPECT_FALSE(connection.write_lock.locked());
}

// Cancelling a sender does not stop its write at once, but the deadline still bounds it. When the
// 50 ms run out the socket is aborted and the session ends, while the task itself reports a
// cancellation.
TEST(SendJson, ACancelledSenderWhoseWriteOutlastsTheDeadlineTakesTheSocketDown) {
    Harness harness;
    auto& connection = harness.connection;
    connection.timings.send_timeout = std::chrono::milliseconds(50);
    auto socket = harness.current_socket();
    socket->hang_writes = true;
    const std::int64_t epoch = connection.authorization_epoch;

    Task writing = harness.spawn([](CloudConnection& c, RelaySocket ws, std::int64_t e) -> platform::awaitable<void> {
        json::object message{{"type", "a"}};
        co_await c.send_json(std::move(ws), std::move(message), e);
    }(connection, socket, epoch));
    harness.run_until([&] { return socket->writing == 1; });
    writing.cancel();
    harness.run_until([&] { return writing.done(); });
    EXPECT_TRUE(writing.cancelled());
    EXPECT_TRUE(socket->aborted);
    EXPECT_TRUE(socket->frames.empty());
    EXPECT_FALSE(connection.websocket);
    EXPECT_FALSE(connection.authorized);
}

TEST(SendJson, ASendLeavesItsCallerCancellable) {
    // After a frame that went out and after a write that failed, with or
    // without a cancellation of the caller while the write was under way:
    // the caller gets its cancellation once, as the exception, and its next
    // wait is stopped by the next cancellation.
    struct Case {
        const char* name;
        bool fails;
        bool cancelled_mid_write;
    };
    const Case cases[] = {
        {"sent", false, false},
        {"failed", true, false},
        {"sent, cancelled meanwhile", false, true},
        {"failed, cancelled meanwhile", true, true},
    };
    for (const auto& c : cases) {
        Gate never;  // outlives the harness, which ends the tasks parked on it
        Harness harness;
        auto socket = harness.current_socket();
        socket->hold_writes = true;
        std::optional<bool> sent;
        bool caught = false;
        bool waiting = false;
        Task caller = harness.spawn([](CloudConnection& conn, RelaySocket ws, Gate& gate, std::optional<bool>& out,
                                       bool& cancellation, bool& parked) -> platform::awaitable<void> {
            json::object message{{"type", "a"}};
            // Only a cancellation is swallowed. Another exception is thrown on and ends the task
            // early, which the check on caller.done() below reports.
            try {
                out = co_await conn.send_json(std::move(ws), std::move(message), conn.authorization_epoch);
            } catch (const std::exception& error) {
                if (!platform::is_cancellation(error)) throw;
                cancellation = true;
            }
            // Set directly before the wait on a gate that stays closed, so the second cancellation
            // finds the caller in a wait it can interrupt.
            parked = true;
            co_await gate.wait();
        }(harness.connection, socket, never, sent, caught, waiting));
        harness.run_until([&] { return socket->writing == 1; });
        if (c.cancelled_mid_write) {
            caller.cancel();
            // Lets the cancellation reach the sender while its write is still held; the write's
            // outcome is decided only afterwards.
            harness.settle();
        }
        socket->release_writes(c.fails);
        // Also stops when the caller has ended, so that a cancellation delivered twice shows up as
        // a failed check rather than an endless wait.
        harness.run_until([&] { return waiting || caller.done(); });
        EXPECT_FALSE(caller.done()) << c.name;
        EXPECT_EQ(caught, c.cancelled_mid_write) << c.name;
        // In the cancelled cases the exception skips the assignment, so `sent` stays empty and has
        // no value to compare.
        if (!c.cancelled_mid_write) {
            EXPECT_EQ(sent, !c.fails) << c.name;
        }
        caller.cancel();
        harness.run_until([&] { return caller.done(); });
        EXPECT_TRUE(caller.cancelled()) << c.name;
    }
}

TEST(SendJson, ASenderCancelledWhileItsWriteFailsStillTakesTheSocketDown) {
    Gate never;  // outlives the harness, which ends the tasks parked on it
    Harness harness;
    auto& connection = harness.connection;
    auto socket = harness.current_socket();
    socket->hold_writes = true;
    const std::int64_t epoch = connection.authorization_epoch;
    // Another task of the session, which the failure cancels.
    Task other = harness.spawn(never.wait());
    // Joins the tasks that end with the session, so its cancellation shows that the whole failure
    // path ran although the sender was itself being cancelled.
    connection.command_tasks.insert(other);

    Task writing = harness.spawn(send(connection, socket, epoch, "printer.command.succeeded"));
    harness.run_until([&] { return socket->writing == 1; });
    writing.cancel();
    // The cancellation must arrive before the write breaks. The sender then has both to report,
    // and the cleanup must not be lost to the cancellation.
    harness.settle();
    // The transport breaks under the write.
    socket->release_writes(true);
    harness.run_until([&] { return writing.done() && other.done(); });
    EXPECT_TRUE(writing.cancelled());
    EXPECT_TRUE(other.cancelled());
    EXPECT_TRUE(socket->frames.empty());
    ASSERT_EQ(socket->closes.size(), 1u);
    EXPECT_EQ(socket->closes[0].code, 1011);
    EXPECT_EQ(socket->closes[0].reason, "cloud websocket send failed");
    EXPECT_FALSE(connection.websocket);
    EXPECT_FALSE(connection.authorized);
    EXPECT_GT(connection.authorization_epoch, epoch);
    EXPECT_FALSE(connection.write_lock.locked());
}

// A WebSocket message cut off part way cannot be followed by another on the same connection, so a
// sender cancelled in mid-write holds out until its frame is complete.
TEST(SendJson, ASenderCancelledMidWriteFinishesItsFrameAndKeepsTheSocket) {
    Harness harness;
    auto& connection = harness.connection;
    auto socket = harness.current_socket();
    socket->hold_writes = true;
    const std::int64_t epoch = connection.authorization_epoch;

    // The configuration retry, cancelled by the next initial status while its
    // snapshot goes out; a second sender, cancelled while it waits its turn.
    Task writing = harness.spawn(send(connection, socket, epoch, "printer.state.snapshot"));
    harness.run_until([&] { return socket->writing == 1; });
    Task waiting = harness.spawn(send(connection, socket, epoch, "printer.console.message"));
    harness.settle();
    writing.cancel();
    waiting.cancel();
    // The queued sender has written nothing and ends at once, while the one in mid-write is still
    // running after the same cancellation.
    harness.run_until([&] { return waiting.done(); });
    EXPECT_FALSE(socket->aborted);
    EXPECT_FALSE(writing.done());

    socket->release_writes();
    harness.run_until([&] { return writing.done(); });
    EXPECT_TRUE(writing.cancelled());
    EXPECT_TRUE(waiting.cancelled());
    EXPECT_FALSE(socket->aborted);
    EXPECT_TRUE(socket->closes.empty());
    EXPECT_TRUE(connection.authorization_is_current(socket, epoch));
    EXPECT_FALSE(connection.write_lock.locked());

    // The next message follows the whole frame.
    harness.run(send(connection, socket, epoch, "printer.state.delta"));
    // The message of the sender cancelled in the queue is absent, and the later one follows the
    // finished snapshot.
    EXPECT_EQ(socket->sent_types(), (std::vector<std::string>{"printer.state.snapshot", "printer.state.delta"}));
}

TEST(SendJson, AFailedWriteOnAReplacedSocketLeavesTheNewOneAlone) {
    Harness harness;
    auto& connection = harness.connection;
    // This socket is never made the connection's current one. The send below names no epoch, so it
    // is not dropped as outdated and reaches the failing write.
    auto old_socket = std::make_shared<FakeSocket>();
    old_socket->fail_writes = true;
    auto socket = harness.current_socket();
    const std::int64_t epoch = connection.authorization_epoch;

    EXPECT_FALSE(harness.run(connection.send_json(old_socket, json::object{{"type", "a"}})));
    ASSERT_EQ(old_socket->closes.size(), 1u);
    EXPECT_EQ(old_socket->closes[0].code, 1011);
    // A failed write closes the socket it was given, but ends the session only if that socket is
    // still the current one.
    EXPECT_EQ(connection.websocket, socket);
    EXPECT_TRUE(connection.authorization_is_current(socket, epoch));
    EXPECT_TRUE(socket->closes.empty());
}

TEST(Broadcast, GoesOutOnlyOnAWelcomedSocketAndIsNeverQueued) {
    Harness harness;
    auto& connection = harness.connection;
    // No socket exists yet, so this broadcast has to return without doing anything.
    harness.run(connection.broadcast(json::object{{"type", "printer.state.delta"}}));

    // With false the socket is attached but has not been welcomed, and a broadcast on it is
    // discarded.
    auto socket = harness.current_socket(false);
    harness.run(connection.broadcast(json::object{{"type", "printer.state.delta"}}));
    EXPECT_TRUE(socket->sent.empty());

    harness.deliver(socket, welcome_message());
    // Clears the record after the welcome, so that the list below holds only what is sent from
    // here on.
    socket->sent.clear();
    harness.run(connection.broadcast(json::object{{"type", "printer.state.delta"}}));
    EXPECT_EQ(socket->sent_types(), std::vector<std::string>{"printer.state.delta"});
    EXPECT_EQ(socket->sent[0].at("v"), 4);
}

}  // namespace
}  // namespace quorvel::cloud
