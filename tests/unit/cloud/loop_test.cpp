/*
 * Runs the connection's reconnect loop as a whole: the signed upgrade, the hello, reading until
 * the socket ends, and then the choice of an error text and a wait, or of stopping. Scripted
 * sockets play the cloud, and the sleeps are simulated, so a wait of 900 seconds is just a number
 * in the log. Where a test sets `allowed`, the loop passes that many waits and parks in the next,
 * which holds it still while the test looks. `errors[i]` and `waits[i]` belong to the same wait,
 * so one gives the cause and the other its cost. Much depends on who ended the socket and on
 * whether a welcome had been accepted on it.
 */
#include <gtest/gtest.h>

#include "cloud_fixture.hpp"
#include "platform/base64.hpp"
#include "platform/version.hpp"
#include "security/openssl.hpp"
#include "security/signed_headers.hpp"

namespace quorvel::cloud {
namespace {

using namespace testing;
using platform::Task;

// Names are matched exactly, including case. A missing header gives "", which then fails the
// comparison or the length check at the caller.
std::string header(const platform::WebSocketOptions& options, std::string_view name) {
    for (const auto& [key, value] : options.headers) {
        if (key == name) return value;
    }
    return "";
}

// A socket the cloud accepts and closes with `code` once the hello is in,
// or, when it welcomes, once the three snapshots are in.
std::shared_ptr<FakeSocket> closing_socket(std::optional<std::uint16_t> code, bool welcome = false) {
    auto socket = std::make_shared<FakeSocket>();
    socket->on_send = [code, welcome](FakeSocket& s) {
        if (welcome && s.sent.size() == 1) s.push_json(welcome_message());
        // `on_send` runs after the message is recorded, so the count includes it: with a welcome,
        // 4 is the hello plus three snapshots. Testing for equality makes the close happen once,
        // even if more were written.
        if (s.sent.size() == (welcome ? 4u : 1u)) s.peer_close(code);
    };
    return socket;
}

// The task is stored on the connection because the loop passes it to `clear_binding`, and the
// tests cancel the loop or watch for its end through it.
void start(Harness& harness) { harness.connection.task = harness.spawn(harness.connection.run()); }

TEST(RelayLoop, WithoutABindingNothingIsAttempted) {
    Harness harness;
    harness.host.binding_.reset();
    start(harness);
    harness.run_until([&] { return harness.connection.task.done(); });
    EXPECT_EQ(platform::task_status(&harness.connection.task), "completed");
    EXPECT_TRUE(harness.attempts.empty());
    // Even a run that attempts nothing moves the epoch on once from its initial 0.
    EXPECT_EQ(harness.connection.authorization_epoch, 1);
    EXPECT_TRUE(harness.sleeps->waits.empty());
}

TEST(RelayLoop, TheHandshakeIsSignedFreshAndTheHelloComesFirst) {
    Harness harness;
    auto& connection = harness.connection;
    auto first = std::make_shared<FakeSocket>();
    // The first socket stays open until the test closes it. The second is dropped as soon as its
    // hello is in, which brings the loop to its second wait.
    harness.sockets = {first, closing_socket(1000)};
    const std::int64_t epoch_before = harness.host.printer().state.connection_epoch();
    // The first wait passes and leads to the second attempt; the second wait parks, so no third
    // attempt disturbs the counts.
    harness.sleeps->allowed = 1;
    start(harness);
    harness.run_until([&] { return connection.websocket == first; });

    ASSERT_EQ(harness.attempts.size(), 1u);
    // A copy, because `attempts` grows with the second connection and a reference into the vector
    // could then dangle.
    const platform::WebSocketOptions options = harness.attempts[0];
    EXPECT_EQ(harness.urls[0], "wss://relay.quorvel.test/ws/v4/device");
    std::vector<std::string> names;
    for (const auto& [name, value] : options.headers) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"X-Quorvel-Device", "X-Quorvel-Timestamp", "X-Quorvel-Nonce",
                                               "X-Quorvel-Public-Key", "X-Quorvel-Signature", "X-Quorvel-Credential"}));
    const auto& identity = harness.host.identity();
    EXPECT_EQ(header(options, "X-Quorvel-Device"), DEVICE_ID);
    // The header is in whole seconds while the clock counts milliseconds.
    EXPECT_EQ(header(options, "X-Quorvel-Timestamp"), std::to_string(harness.host.manual_clock.wall_ms() / 1000));
    EXPECT_EQ(header(options, "X-Quorvel-Nonce").size(), 24u);
    EXPECT_EQ(base64::decode(header(options, "X-Quorvel-Public-Key")), identity.public_key_pem());
    // An Ed25519 signature has 64 bytes, which is 512 bits; at 6 bits a character, base64 without
    // padding needs 86 characters.
    EXPECT_EQ(header(options, "X-Quorvel-Signature").size(), 86u);
    EXPECT_EQ(header(options, "X-Quorvel-Credential"), "cred-unit-0001");
    // The signature covers the device, the timestamp, the nonce and the public key, joined by
    // newlines. The key goes in as the header's encoded text, not as the PEM, and the credential
    // is not part of it.
    const std::string signed_text = std::string(DEVICE_ID) + "\n" + header(options, "X-Quorvel-Timestamp") + "\n" +
                                    header(options, "X-Quorvel-Nonce") + "\n" + header(options, "X-Quorvel-Public-Key");
    const auto public_key = security::detail::load_public_key_pem(identity.public_key_pem());
    // Verified with the identity's own key rather than the one sent, so a matching pair of wrong
    // key and signature would not pass.
    EXPECT_TRUE(security::detail::ed25519_verify(public_key, signed_text,
                                                 security::b64url_decode(header(options, "X-Quorvel-Signature"))));
    EXPECT_EQ(options.protocols, std::vector<std::string>{"quorvel-device-v4"});
    EXPECT_TRUE(options.deflate);
    EXPECT_EQ(options.deflate_window_bits, 15);
    EXPECT_EQ(options.max_message_bytes, 1048576u);
    EXPECT_EQ(options.heartbeat, std::chrono::milliseconds(25000));

    // The hello: the only message before the welcome, on a renewed epoch.
    const auto& state = harness.host.printer().state;
    EXPECT_GT(state.connection_epoch(), epoch_before);
    ASSERT_EQ(first->sent_types(), std::vector<std::string>{"client.hello"});
    const json::object& hello = first->sent[0];
    EXPECT_EQ(hello.at("v"), 4);
    EXPECT_EQ(hello.at("printerId"), PRINTER_ID);
    EXPECT_EQ(hello.at("connectionEpoch"), state.connection_epoch());
    EXPECT_TRUE(hello.at("stateSessionId").is_null());
    EXPECT_TRUE(hello.at("replyTo").is_null());
    EXPECT_EQ(json::write_relay(hello.at("data")),
              json::write_relay(json::object{{"devicePublicKey", identity.public_key_pem()},
                                             {"tlsSpkiSha256", identity.tls_spki_sha256()},
                                             {"agentVersion", AGENT_VERSION}}));
    // The subscription is handed to Moonraker when the socket opens, so it is already there before
    // any welcome.
    EXPECT_EQ(harness.host.fake_moonraker->subscriptions, std::vector<json::object>{state.subscription()});
    EXPECT_FALSE(connection.authorized);

    first->push_json(welcome_message());
    harness.run_until([&] { return first->sent.size() == 4; });
    EXPECT_TRUE(connection.authorized);

    // The second attempt in the same second signs a new nonce.
    first->peer_close(1000);
    // Waits for the second wait as well as the second attempt. By then that socket has ended too,
    // so the checks below see a connection at rest.
    harness.run_until([&] { return harness.attempts.size() == 2 && harness.sleeps->waits.size() == 2; });
    EXPECT_FALSE(connection.websocket);
    EXPECT_FALSE(connection.authorized);
    // Simulated sleeps do not move the manual clock, so both attempts carry the same timestamp.
    // Ed25519 is deterministic, hence a different signature can only come from the new nonce in
    // the signed text.
    EXPECT_EQ(header(harness.attempts[1], "X-Quorvel-Timestamp"), header(options, "X-Quorvel-Timestamp"));
    EXPECT_NE(header(harness.attempts[1], "X-Quorvel-Nonce"), header(options, "X-Quorvel-Nonce"));
    EXPECT_NE(header(harness.attempts[1], "X-Quorvel-Signature"), header(options, "X-Quorvel-Signature"));
}

TEST(RelayLoop, CloseCodesOfTheCloudDecideTheWait) {
    struct Case {
        std::optional<std::uint16_t> code;
        const char* error;
        double low, high;
    };
    // The bounds of 1.0 and 1.2 are the first back-off step of one second plus up to a fifth of it
    // in jitter. Code 4403 is absent because, coming from the cloud, it ends the loop instead of
    // choosing a wait.
    const Case cases[] = {
        {4411, "subscription_required", 900, 900},
        {4412, "account_suspended", 900, 900},
        {4424, "tls_identity_mismatch", 900, 900},
        {1000, "cloud_closed_1000", 1.0, 1.2},
        {4410, "cloud_closed_4410", 1.0, 1.2},
        {std::nullopt, "cloud_closed_unknown", 1.0, 1.2},
    };
    for (const auto& c : cases) {
        Harness harness;
        harness.sockets = {closing_socket(c.code)};
        // Two waits pass and the third parks. The log then holds the wait after the close and the
        // one after the refused attempt that followed.
        harness.sleeps->allowed = 2;
        start(harness);
        harness.run_until([&] { return harness.sleeps->waits.size() == 3; });
        const auto& waits = harness.sleeps->waits;
        EXPECT_EQ(harness.sleeps->errors[0], c.error);
        EXPECT_GE(waits[0], c.low) << c.error;
        EXPECT_LE(waits[0], c.high) << c.error;
        // The next attempt is refused: after a 900-second wait the back-off
        // starts over, otherwise it has doubled.
        const double next = c.low == 900 ? 1.0 : 2.0;
        EXPECT_EQ(harness.sleeps->errors[1], "ConnectionError");
        EXPECT_GE(waits[1], next) << c.error;
        EXPECT_LE(waits[1], next * 1.2) << c.error;
        // Even the codes with the long wait are only a pause: the binding survives and the loop
        // tries again.
        EXPECT_TRUE(harness.host.binding()) << c.error;
    }
}

TEST(RelayLoop, TheCloudsOwn4403EndsTheBindingAndTheLoop) {
    Harness harness;
    auto socket = std::make_shared<FakeSocket>();
    harness.sockets = {socket};
    // Set beforehand to a value this run would not produce, so the later check shows that an end
    // by 4403 does not overwrite it.
    harness.connection.last_error = "cloud_closed_1006";
    start(harness);
    harness.run_until([&] { return harness.connection.websocket == socket; });
    socket->push_json(welcome_message());
    harness.run_until([&] { return harness.connection.authorized; });
    socket->peer_close(4403);
    harness.run_until([&] { return harness.connection.task.done(); });

    EXPECT_EQ(platform::task_status(&harness.connection.task), "completed");
    ASSERT_EQ(harness.host.clear_binding_calls.size(), 1u);
    // The loop passes its own task, so the host can tell that the call comes from inside the loop
    // it would otherwise have to stop.
    EXPECT_EQ(harness.host.clear_binding_calls[0], harness.connection.task);
    EXPECT_FALSE(harness.host.binding());
    EXPECT_EQ(harness.connection.last_error, "cloud_closed_1006");
    EXPECT_TRUE(harness.sleeps->waits.empty());
    EXPECT_EQ(harness.attempts.size(), 1u);
    EXPECT_FALSE(harness.connection.authorized);
}

// The socket ends with 4403 here as in the test above, so the code alone does not decide. What
// differs is who closed first: this time the agent did, and the cloud only echoed the code.
TEST(RelayLoop, OurOwn4403ForAForeignPrinterKeepsTheBinding) {
    Harness harness;
    auto socket = std::make_shared<FakeSocket>();
    harness.sockets = {socket};
    harness.sleeps->allowed = 0;
    start(harness);
    harness.run_until([&] { return harness.connection.websocket == socket; });
    json::object foreign = welcome_message();
    foreign["printerId"] = "prn_someone_else";
    socket->push_json(foreign);
    harness.run_until([&] { return harness.sleeps->waits.size() == 1; });
    ASSERT_EQ(harness.sleeps->waits.size(), 1u);

    ASSERT_EQ(socket->closes.size(), 1u);
    EXPECT_EQ(socket->closes[0].code, 4403);
    EXPECT_EQ(socket->close_code(), 4403);  // the cloud echoed it
    EXPECT_TRUE(harness.host.clear_binding_calls.empty());
    EXPECT_TRUE(harness.host.binding());
    EXPECT_EQ(harness.sleeps->errors[0], "cloud_closed_4403");
    EXPECT_GE(harness.sleeps->waits[0], 1.0);
    // The loop is parked in its wait and still alive, where a 4403 from the cloud would have
    // finished the task.
    EXPECT_FALSE(harness.connection.task.done());
}

TEST(RelayLoop, BackOffGrowsUntilACloudWelcomesTheSocket) {
    Harness harness;
    // Accepted and dropped at once, five times; then welcomed and dropped;
    // then refused.
    for (int i = 0; i < 5; ++i) harness.sockets.push_back(closing_socket(1000));
    harness.sockets.push_back(closing_socket(1000, true));
    // Seven waits pass and the eighth parks, which covers all seven entries of `lows`.
    harness.sleeps->allowed = 7;
    start(harness);
    harness.run_until([&] { return harness.sleeps->waits.size() == 8; });
    const auto& waits = harness.sleeps->waits;
    // The first five are the drops without a welcome. The sixth socket was welcomed, so its end
    // costs 1 again instead of 30, and the refused attempt after it costs 2. Being accepted does
    // not reset the back-off; the welcome does.
    const double lows[] = {1, 2, 4, 8, 16, 1, 2};
    for (std::size_t i = 0; i < std::size(lows); ++i) {
        EXPECT_GE(waits[i], lows[i]) << i;
        // The jitter is at most a fifth of the step and never more than a second: up to 2.4 for a
        // step of 2, but 9 for a step of 8.
        EXPECT_LE(waits[i], lows[i] + std::min(1.0, 0.2 * lows[i])) << i;
    }
}

TEST(RelayLoop, RefusedConnectionsBackOffToThirtySeconds) {
    Harness harness;
    harness.sleeps->allowed = 8;
    start(harness);
    harness.run_until([&] { return harness.sleeps->waits.size() == 9; });
    // After 16 the doubled 32 is cut to 30, and further failures stay there. The bound below still
    // allows jitter on top, up to 31.
    const double lows[] = {1, 2, 4, 8, 16, 30, 30, 30};
    for (std::size_t i = 0; i < std::size(lows); ++i) {
        EXPECT_GE(harness.sleeps->waits[i], lows[i]) << i;
        EXPECT_LE(harness.sleeps->waits[i], lows[i] + std::min(1.0, 0.2 * lows[i])) << i;
        EXPECT_EQ(harness.sleeps->errors[i], "ConnectionError");
    }
    // The first attempt plus one after each of the eight waits that passed.
    EXPECT_EQ(harness.attempts.size(), 9u);

    // An upgrade the cloud refuses is an ordinary failure.
    Harness refused;
    // A null entry makes the upgrade fail, giving another error name than the empty queue above;
    // the loop keeps the binding in this case too.
    refused.sockets = {nullptr};
    refused.sleeps->allowed = 0;
    start(refused);
    refused.run_until([&] { return refused.sleeps->waits.size() == 1; });
    EXPECT_EQ(refused.sleeps->errors[0], "WebSocketHandshakeError");
    EXPECT_TRUE(refused.host.binding());
}

TEST(RelayLoop, BinaryFramesAreSkippedAndBadTextEndsTheAttempt) {
    Harness harness;
    auto socket = std::make_shared<FakeSocket>();
    harness.sockets = {socket};
    harness.sleeps->allowed = 0;
    start(harness);
    harness.run_until([&] { return harness.connection.websocket == socket; });
    // Sent ahead of the welcome: if a binary frame ended the attempt, the welcome behind it would
    // never be read and `authorized` would stay false.
    socket->push_binary("\x01\x02");
    socket->push_json(welcome_message());
    harness.run_until([&] { return harness.connection.authorized; });
    socket->push_text("{not json");
    harness.run_until([&] { return harness.sleeps->waits.size() == 1; });

    EXPECT_EQ(harness.sleeps->errors[0], "ValueError");
    // The welcome reset the back-off.
    EXPECT_GE(harness.sleeps->waits[0], 1.0);
    EXPECT_LE(harness.sleeps->waits[0], 1.2);
    ASSERT_EQ(socket->closes.size(), 1u);
    // Text that cannot be parsed ends the attempt with an ordinary 1000; the code 1011 is kept for
    // writes that failed.
    EXPECT_EQ(socket->closes[0].code, 1000);
    EXPECT_FALSE(harness.connection.websocket);
    EXPECT_FALSE(harness.connection.authorized);
}

TEST(RelayLoop, ARefusedWelcomeOrHelloFailsTheAttempt) {
    Harness harness;
    // With 9 already stored, the welcome's version 3 would be a step backwards.
    harness.host.authorizer().update_grant_version(9);
    auto refused = std::make_shared<FakeSocket>();
    auto unwritable = std::make_shared<FakeSocket>();
    unwritable->fail_writes = true;
    harness.sockets = {refused, unwritable};
    harness.sleeps->allowed = 1;
    start(harness);
    harness.run_until([&] { return harness.connection.websocket == refused; });
    refused->push_json(welcome_message(3));
    harness.run_until([&] { return harness.sleeps->waits.size() == 2; });

    EXPECT_EQ(harness.sleeps->errors[0], "ValueError");
    EXPECT_EQ(refused->closes.at(0).code, 1000);
    EXPECT_EQ(harness.sleeps->errors[1], "ConnectionError");
    ASSERT_EQ(unwritable->closes.size(), 1u);
    EXPECT_EQ(unwritable->closes[0].code, 1011);
    // The wait has doubled, so a welcome that was refused does not reset the back-off as an
    // accepted one does.
    EXPECT_GE(harness.sleeps->waits[1], 2.0);
}

// The cloud closed the socket (and reset it) before the hello went out: the
// hello's write fails, and the close frame found behind it still decides.
TEST(RelayLoop, AHelloThatFailsOnASocketTheCloudClosedEndsAsTheCloudSaid) {
    struct Case {
        std::uint16_t code;
        const char* error;
        double low, high;
    };
    const Case cases[] = {
        {4411, "subscription_required", 900, 900},
        {1012, "cloud_closed_1012", 1.0, 1.2},
    };
    for (const auto& c : cases) {
        Harness harness;
        auto socket = std::make_shared<FakeSocket>();
        // Closed before the connector hands the socket out, so the close is already waiting when
        // the loop tries to write its hello.
        socket->peer_close(c.code);
        harness.sockets = {socket};
        harness.sleeps->allowed = 0;
        start(harness);
        harness.run_until([&] { return harness.sleeps->waits.size() == 1; });
        EXPECT_TRUE(socket->sent.empty()) << c.code;
        EXPECT_EQ(harness.sleeps->errors[0], c.error);
        EXPECT_GE(harness.sleeps->waits[0], c.low) << c.code;
        EXPECT_LE(harness.sleeps->waits[0], c.high) << c.code;
        EXPECT_TRUE(harness.host.binding()) << c.code;
    }

    // The same path with 4403: the binding ends although no hello was ever written, and the loop
    // finishes without a wait.
    Harness unbound;
    auto socket = std::make_shared<FakeSocket>();
    socket->peer_close(4403);
    unbound.sockets = {socket};
    start(unbound);
    unbound.run_until([&] { return unbound.connection.task.done(); });
    EXPECT_EQ(platform::task_status(&unbound.connection.task), "completed");
    EXPECT_EQ(unbound.host.clear_binding_calls.size(), 1u);
    EXPECT_FALSE(unbound.host.binding());
    EXPECT_TRUE(unbound.sleeps->waits.empty());
}

// The cloud stops reading: the answer to its request hangs until the send's
// deadline takes the socket down. The agent's cause is reported, not the
// cloud's: the socket ends with the code of the agent's close.
TEST(RelayLoop, AWriteGivenUpByItsDeadlineEndsWithOurCloseCode) {
    Harness harness;
    // This deadline is not one of the simulated sleeps and does not appear in their log, so it is
    // made short to keep the test quick.
    harness.connection.timings.send_timeout = std::chrono::milliseconds(50);
    auto socket = std::make_shared<FakeSocket>();
    harness.sockets = {socket};
    harness.sleeps->allowed = 0;
    start(harness);
    harness.run_until([&] { return harness.connection.websocket == socket; });
    socket->push_json(welcome_message());
    // Also waits for the fourth message, as `authorized` may hold while snapshots are still going
    // out. Hanging the writes too early would catch one of those instead of the answer to the
    // request.
    harness.run_until([&] { return harness.connection.authorized && socket->sent.size() == 4; });
    socket->hang_writes = true;
    socket->push_json(cloud_message("printer.state.resync.request"));
    harness.run_until([&] { return harness.sleeps->waits.size() == 1; });
    // Aborted instead of closed in good order, since a peer that does not read would not take a
    // close frame either.
    EXPECT_TRUE(socket->aborted);
    EXPECT_EQ(socket->close_code(), 1011);
    EXPECT_EQ(harness.sleeps->errors[0], "cloud_closed_1011");
}

TEST(RelayLoop, CancellationEndsTheAttemptAndKeepsTheLastError) {
    Harness harness;
    auto socket = std::make_shared<FakeSocket>();
    harness.sockets = {socket};
    // A recognizable earlier error: being cancelled is no failure of the connection and must not
    // replace it.
    harness.connection.last_error = "cloud_closed_1001";
    start(harness);
    harness.run_until([&] { return harness.connection.websocket == socket; });
    socket->push_json(welcome_message());
    harness.run_until([&] { return harness.connection.authorized; });
    // Read before the cancellation, so the later comparison shows that ending the loop moved the
    // epoch on by itself.
    const std::int64_t epoch = harness.connection.authorization_epoch;

    harness.connection.task.cancel();
    harness.run_until([&] { return harness.connection.task.done(); });
    EXPECT_TRUE(harness.connection.task.cancelled());
    EXPECT_TRUE(socket->aborted);
    EXPECT_FALSE(harness.connection.websocket);
    EXPECT_FALSE(harness.connection.authorized);
    EXPECT_GT(harness.connection.authorization_epoch, epoch);
    EXPECT_EQ(harness.connection.last_error, "cloud_closed_1001");
    // A cancelled attempt leaves the loop directly: no error is recorded and no back-off begins.
    EXPECT_TRUE(harness.sleeps->waits.empty());
}

}  // namespace
}  // namespace quorvel::cloud
