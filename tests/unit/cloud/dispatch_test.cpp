#include <gtest/gtest.h>

#include "cloud_fixture.hpp"

namespace quorvel::cloud {
namespace {

using namespace testing;

// Carries a profile as well as an object list, so a test can change `objects` alone and see
// whether a second message replaced the first.
const json::object SUBSCRIPTION = json::parse(R"({"profile":"monitor","objects":{"extruder":["temperature"]}})").as_object();

// Each case spoils one thing in an otherwise valid welcome. If the dispatch let it through, the
// socket would be authorized and snapshots written, which is what the checks after the close would
// catch.
TEST(HandleMessage, ProtocolBreachesCloseTheSocketAndChangeNothing) {
    struct Case {
        const char* name;
        json::value message;
        std::uint16_t code;
        const char* reason;
    };
    json::object without_version = welcome_message();
    without_version.erase("v");
    // Assigning by key replaces a value that is there and adds one that is not, so the same helper
    // makes both the wrong values and the surplus key.
    const auto with = [](const char* key, json::value value) {
        json::object message = welcome_message();
        message[key] = std::move(value);
        return message;
    };
    const Case cases[] = {
        {"no v", without_version, 4410, "protocol v4 required"},
        {"v 3", with("v", 3), 4410, "protocol v4 required"},
        {"v as text", with("v", "4"), 4410, "protocol v4 required"},
        {"v true", with("v", true), 4410, "protocol v4 required"},
        // Equal to 4, so past the version check, but not the integer 4.
        {"v 4.0", with("v", 4.0), 4400, "invalid protocol envelope"},
        {"extra key", with("extra", 1), 4400, "invalid protocol envelope"},
        {"NaN inside", with("sequence", std::numeric_limits<double>::quiet_NaN()), 4400, "invalid protocol envelope"},
        {"another printer", with("printerId", "prn_someone_else"), 4403, "printer identity mismatch"},
    };
    // A new harness for each case, since the epoch is compared with 0 and the closes are counted
    // from none.
    for (const auto& c : cases) {
        Harness harness;
        auto socket = harness.current_socket(false);
        harness.deliver(socket, c.message);
        ASSERT_EQ(socket->closes.size(), 1u) << c.name;
        EXPECT_EQ(socket->closes[0].code, c.code) << c.name;
        EXPECT_EQ(socket->closes[0].reason, c.reason) << c.name;
        EXPECT_FALSE(harness.connection.authorized) << c.name;
        EXPECT_EQ(harness.connection.authorization_epoch, 0) << c.name;
        EXPECT_TRUE(socket->sent.empty()) << c.name;
    }

    Harness harness;
    auto socket = harness.current_socket(false);
    // An array has no envelope to judge, so it raises an error where the cases above are answered
    // with a close.
    EXPECT_EQ(harness.deliver_error(socket, json::array{1, 2}), "Relay message must be a JSON object");
    EXPECT_TRUE(socket->closes.empty());
}

TEST(Welcome, AuthorizesAndSendsCapabilitiesConsoleAndStateInOrder) {
    Harness harness;
    auto& connection = harness.connection;
    auto socket = harness.current_socket(false);
    // Gives the state an epoch of the agent's own, so that finding CLOUD_EPOCH later proves the
    // welcome replaced it.
    harness.host.printer().state.begin_connection();
    harness.deliver(socket, welcome_message(3, CLOUD_EPOCH));

    EXPECT_TRUE(connection.authorized);
    EXPECT_EQ(connection.authorization_epoch, 1);
    EXPECT_EQ(harness.host.grant_versions, std::vector<std::int64_t>{3});
    EXPECT_EQ(harness.host.printer().state.connection_epoch(), CLOUD_EPOCH);
    EXPECT_EQ(socket->sent_types(),
              (std::vector<std::string>{"capabilities.snapshot", "printer.console.snapshot", "printer.state.snapshot"}));
    // The cloud's epoch must be in place before the first snapshot is written, or the capabilities
    // would still carry the agent's.
    for (const auto& message : socket->sent) {
        EXPECT_EQ(message.at("v"), 4);
        EXPECT_EQ(message.at("printerId"), PRINTER_ID);
        EXPECT_EQ(message.at("connectionEpoch"), CLOUD_EPOCH);
    }
    EXPECT_EQ(socket->sent[0].at("data"), json::value(harness.host.printer().capabilities()));
    EXPECT_EQ(socket->sent[2].at("stateSessionId"), json::value(harness.host.printer().state.session_id()));

    // Another welcome on the same socket authorizes again and resends.
    harness.deliver(socket, welcome_message(3, CLOUD_EPOCH + 5));
    EXPECT_EQ(connection.authorization_epoch, 2);
    // Three messages for each welcome make six, so index 5 is the second state snapshot. The
    // repeated grant version 3 is accepted: only a lower one counts as moving backwards.
    EXPECT_EQ(socket->sent.size(), 6u);
    EXPECT_EQ(socket->sent[5].at("connectionEpoch"), CLOUD_EPOCH + 5);
}

// The observer's handling of a fresh Moonraker subscription: it holds the
// publish lock while the console history is fetched, then sends the console
// and the state it built. A welcome arriving meanwhile authorizes nothing
// until the observer is done, so nothing goes out under the old epoch.
platform::awaitable<void> publish_after_history(CloudConnection& connection, core::PrinterRuntime& printer,
                                                Gate& history, bool& holding) {
    // The guard lives until the coroutine returns, so both broadcasts happen under the lock and a
    // waiting welcome gets its turn only after them.
    auto guard = co_await printer.state_publish_lock.lock();
    // Set only once the lock is held. A test that waits for this flag knows that a welcome started
    // afterwards has to queue.
    holding = true;
    co_await history.wait();
    co_await connection.broadcast(printer.console.snapshot());
    co_await connection.broadcast(printer.state.snapshot());
}

TEST(Welcome, WaitsForAPublisherHoldingTheStateBeforeItAuthorizes) {
    Harness harness;
    auto& connection = harness.connection;
    auto& printer = harness.host.printer();
    auto socket = harness.current_socket(false);
    printer.state.begin_connection();  // the agent's own epoch, as at the socket's open

    Gate history;
    bool holding = false;
    harness.spawn(publish_after_history(connection, printer, history, holding));
    harness.run_until([&] { return holding; });
    // Spawned rather than run to its end, because it cannot finish until the gate opens further
    // down.
    platform::Task welcome = harness.spawn(connection.handle_message(socket, welcome_message()));
    // Lets the welcome get as far as it can. Without this the next two checks would pass merely
    // because it had not started.
    harness.settle();
    EXPECT_FALSE(connection.authorized);
    EXPECT_EQ(connection.authorization_epoch, 0);

    history.open();
    harness.run_until([&] { return welcome.done(); });
    EXPECT_FALSE(welcome.failed());
    EXPECT_TRUE(connection.authorized);
    // Exactly three messages, capabilities first: the publisher's own console and state broadcasts
    // wrote nothing, as the socket was not yet authorized when they ran.
    EXPECT_EQ(socket->sent_types(),
              (std::vector<std::string>{"capabilities.snapshot", "printer.console.snapshot", "printer.state.snapshot"}));
    for (const auto& message : socket->sent) EXPECT_EQ(message.at("connectionEpoch"), CLOUD_EPOCH);

    // A welcome again on that socket, whose send fails while the welcome
    // waits: the dropped socket is not authorized.
    Gate later;
    // Still true from the first round; left so, the next `run_until` would return before the
    // second publisher has the lock.
    holding = false;
    harness.spawn(publish_after_history(connection, printer, later, holding));
    harness.run_until([&] { return holding; });
    welcome = harness.spawn(connection.handle_message(socket, welcome_message(1, CLOUD_EPOCH + 1)));
    harness.settle();
    // Set only now, with the second welcome already waiting for the lock, so that the socket is
    // lost in the middle of its handling.
    socket->fail_writes = true;
    // The first welcome's authorization still stands, so this broadcast does reach the socket. The
    // failed write is not raised to the caller; it shows in the connection letting the socket go.
    harness.run(connection.broadcast(json::object{{"type", "printer.state.delta"}}));
    EXPECT_FALSE(connection.websocket);
    later.open();
    harness.run_until([&] { return welcome.done(); });
    EXPECT_FALSE(connection.authorized);
    // The epoch is still the first welcome's and not CLOUD_EPOCH + 1, so the late welcome stopped
    // before it touched the state.
    EXPECT_EQ(printer.state.connection_epoch(), CLOUD_EPOCH);
}

// A write error while answering the welcome costs the connection its socket and its authorization,
// so the console and the state have nowhere left to go.
TEST(Welcome, AFailedFirstSendStopsTheOthers) {
    Harness harness;
    auto socket = harness.current_socket(false);
    socket->fail_writes = true;
    harness.deliver(socket, welcome_message());
    EXPECT_TRUE(socket->sent.empty());
    ASSERT_EQ(socket->closes.size(), 1u);
    EXPECT_EQ(socket->closes[0].code, 1011);
    EXPECT_FALSE(harness.connection.authorized);
    EXPECT_FALSE(harness.connection.websocket);
}

// These envelopes are well formed but their contents are refused, so the dispatch raises an error
// instead of closing with a code.
TEST(Welcome, RefusedWelcomesLeaveTheConnectionUnauthorized) {
    struct Case {
        const char* name;
        json::object message;
        const char* error;
    };
    // Replaces the whole `data` object. In a welcome the version has to be a real integer of at
    // least 1: 2.0, "2" and true are refused, though the separate grant message is more lenient.
    const auto with_grant = [](json::value grant) {
        json::object message = welcome_message();
        message["data"] = json::object{{"grantVersion", std::move(grant)}};
        return message;
    };
    json::object null_epoch = welcome_message();
    // Set to null rather than erased, so the key is still present and its value is what gets
    // refused.
    null_epoch["connectionEpoch"] = nullptr;
    json::object no_grant = welcome_message();
    no_grant["data"] = json::object{};
    const Case cases[] = {
        {"grant 2.0", with_grant(2.0), "Grant version is invalid"},
        {"grant as text", with_grant("2"), "Grant version is invalid"},
        {"grant true", with_grant(true), "Grant version is invalid"},
        {"no grant", no_grant, "Grant version is invalid"},
        {"grant 0", with_grant(0), "Grant version is invalid"},
        {"grant backwards", with_grant(0) /* replaced below */, "Grant version cannot move backwards"},
        {"null epoch", null_epoch, "Cloud connection epoch is invalid"},
    };
    for (const auto& c : cases) {
        Harness harness;
        json::object message = c.message;
        // This case needs a host that already knows a newer version, and the host exists only
        // inside the loop. With 5 stored, a welcome with 4 is a step back.
        if (std::string_view(c.name) == "grant backwards") {
            harness.host.authorizer().update_grant_version(5);
            message = with_grant(4);
        }
        auto socket = harness.current_socket(false);
        EXPECT_EQ(harness.deliver_error(socket, message), c.error) << c.name;
        EXPECT_FALSE(harness.connection.authorized) << c.name;
        EXPECT_EQ(harness.connection.authorization_epoch, 0) << c.name;
        EXPECT_TRUE(socket->sent.empty()) << c.name;
    }

    // A welcome on a socket the connection no longer holds.
    Harness harness;
    // Never made current: the connection holds the other socket created below it. The message is a
    // valid welcome, so only the socket it came on can be the reason for the refusal.
    auto stale = std::make_shared<FakeSocket>();
    harness.current_socket(false);
    harness.deliver(stale, welcome_message());
    ASSERT_EQ(stale->closes.size(), 1u);
    EXPECT_EQ(stale->closes[0].code, 4400);
    EXPECT_EQ(stale->closes[0].reason, "stale cloud connection");
    EXPECT_FALSE(harness.connection.authorized);
    EXPECT_EQ(harness.connection.authorization_epoch, 0);
}

TEST(HandleMessage, SubscriptionsAndSnapshotRequests) {
    Harness harness;
    auto& state = harness.host.printer().state;
    auto socket = harness.current_socket(false);
    const json::object before = state.subscription();

    // Before the welcome: the profile is ignored and nothing goes out.
    harness.deliver(socket, cloud_message("telemetry.profile.set", SUBSCRIPTION));
    harness.deliver(socket, cloud_message("printer.state.resync.request"));
    harness.deliver(socket, cloud_message("heartbeat.ping"));
    EXPECT_EQ(state.subscription(), before);
    EXPECT_TRUE(harness.host.fake_moonraker->subscriptions.empty());
    EXPECT_TRUE(socket->sent.empty());

    harness.deliver(socket, welcome_message());
    // Drops the three snapshots of the welcome, so the exact lists below count only the answers to
    // later messages.
    socket->sent.clear();
    harness.deliver(socket, cloud_message("telemetry.profile.set", SUBSCRIPTION));
    EXPECT_EQ(state.subscription(), SUBSCRIPTION);
    EXPECT_EQ(harness.host.fake_moonraker->subscriptions, std::vector<json::object>{SUBSCRIPTION});
    EXPECT_TRUE(socket->sent.empty());

    // Same profile, different objects: were this one applied, the stored subscription would no
    // longer equal SUBSCRIPTION.
    json::object other = SUBSCRIPTION;
    other["objects"] = json::object{{"heater_bed", json::array{"temperature"}}};
    harness.deliver(socket, cloud_message("printer.subscribe", other));
    EXPECT_EQ(state.subscription(), SUBSCRIPTION) << "printer.subscribe applies no subscription";
    harness.deliver(socket, cloud_message("printer.state.resync.request"));
    harness.deliver(socket, cloud_message("printer.console.resync.request"));
    // Four answers to three requests: `printer.subscribe` brings the console and then the state,
    // and each resync request brings just its own snapshot.
    EXPECT_EQ(socket->sent_types(),
              (std::vector<std::string>{"printer.console.snapshot", "printer.state.snapshot", "printer.state.snapshot",
                                        "printer.console.snapshot"}));

    socket->sent.clear();
    harness.deliver(socket, cloud_message("heartbeat.ping"));
    harness.deliver(socket, cloud_message("heartbeat.pong"));
    harness.deliver(socket, cloud_message("printer.state.delta.unknown"));
    // Three messages go in and one comes out: the pong and the unknown type are passed over
    // without an answer or an error.
    ASSERT_EQ(socket->sent_types(), std::vector<std::string>{"heartbeat.pong"});
    EXPECT_EQ(socket->sent[0].at("data"), json::object{});
    EXPECT_TRUE(socket->sent[0].at("replyTo").is_null());
}

TEST(HandleMessage, GrantVersionMessagesApplyBeforeTheWelcomeAndFailLoudly) {
    Harness harness;
    auto socket = harness.current_socket(false);
    // Unlike the welcome, this message takes text and fractions: " 7 " is read as 7 with its
    // blanks dropped, and 8.9 is cut to 8, not rounded to 9.
    harness.deliver(socket, cloud_message("local.grant.version", json::object{{"grantVersion", " 7 "}}));
    harness.deliver(socket, cloud_message("local.grant.version", json::object{{"grantVersion", 8.9}}));
    EXPECT_EQ(harness.host.grant_versions, (std::vector<std::int64_t>{7, 8}));
    EXPECT_EQ(harness.deliver_error(socket, cloud_message("local.grant.version")), "Grant version is invalid");
    EXPECT_EQ(harness.deliver_error(socket, cloud_message("local.grant.version", json::object{{"grantVersion", 3}})),
              "Grant version cannot move backwards");
    // Only the fact that an error is raised is fixed here, not its wording.
    EXPECT_NE(harness.deliver_error(socket, cloud_message("local.grant.version", json::object{{"grantVersion", "x"}})),
              "");
    // The three failed messages left the stored version where the last good one had put it.
    EXPECT_EQ(harness.host.authorizer().grant_version, 8);
}

}  // namespace
}  // namespace quorvel::cloud
