/*
 * Pins down when a cloud session counts as authorized and how that right is lost. The tests drive
 * a CloudConnection through the Harness: current_socket installs a socket and normally delivers a
 * welcome, which authorizes it, and clear_authorization withdraws the right. Both raise the
 * connection's epoch, so an operation that captured the number earlier can tell that its session
 * has ended, even if another has begun since.
 */
#include <gtest/gtest.h>

#include "cloud_fixture.hpp"
#include "platform/http_server.hpp"

namespace quorvel::cloud {
namespace {

using namespace testing;
using platform::Task;

// Has no end of its own, so a task running it that is done must have been cancelled.
platform::awaitable<void> idle() {
    for (;;) co_await platform::sleep_for(std::chrono::hours(1));
}

TEST(AuthorizationEpoch, ANewConnectionIsUnauthorizedAndAClearingOnlyRaisesTheEpoch) {
    Harness harness;
    auto& connection = harness.connection;
    EXPECT_FALSE(connection.authorized);
    EXPECT_EQ(connection.authorization_epoch, 0);
    EXPECT_FALSE(connection.websocket);
    EXPECT_EQ(connection.last_error, "");
    auto socket = std::make_shared<FakeSocket>();
    EXPECT_FALSE(connection.authorization_is_current(socket, 0));
    // Here both the socket (null) and the epoch (0) match the connection's, yet the answer must be
    // false because no welcome has come.
    EXPECT_FALSE(connection.authorization_is_current(nullptr, 0));

    // An open challenge, so that the count of zero below shows that clearing dropped it.
    harness.host.authorizer().create_challenge("192.0.2.10");
    connection.clear_authorization();
    EXPECT_EQ(connection.authorization_epoch, 1);
    EXPECT_FALSE(connection.authorized);
    EXPECT_EQ(harness.host.authorizer().challenge_count(), 0u);
}

TEST(AuthorizationEpoch, ClearingCancelsEveryTaskButTheSparedOneAndKeepsThemAll) {
    Harness harness;
    auto& connection = harness.connection;
    const Task first = harness.spawn(idle());
    const Task second = harness.spawn(idle());
    const Task spared = harness.spawn(idle());
    const Task resource = harness.spawn(idle());
    connection.command_tasks = {first, second, spared};
    connection.resource_tasks = {resource};
    // Lets the tasks start and park in their sleep before they are cancelled.
    harness.settle();

    connection.clear_authorization(spared);
    harness.run_until([&] { return first.done() && second.done() && resource.done(); });
    EXPECT_TRUE(first.cancelled());
    EXPECT_TRUE(second.cancelled());
    EXPECT_TRUE(resource.cancelled());
    EXPECT_FALSE(spared.done());
    // Tasks leave their set through their own completion, not the clearing.
    EXPECT_EQ(connection.command_tasks.size(), 3u);
    EXPECT_EQ(connection.resource_tasks.size(), 1u);
}

TEST(AuthorizationEpoch, AnEndedSessionNeverBecomesCurrentAgain) {
    Harness harness;
    auto& connection = harness.connection;
    auto first = harness.current_socket();
    const std::int64_t welcomed = connection.authorization_epoch;
    EXPECT_EQ(welcomed, 1);
    EXPECT_TRUE(connection.authorization_is_current(first, welcomed));

    connection.clear_authorization();
    EXPECT_FALSE(connection.authorization_is_current(first, welcomed));
    harness.deliver(first, welcome_message());
    // The clearing and the new welcome each raise the epoch at least once: from 1 to 3 or more.
    EXPECT_GE(connection.authorization_epoch, welcomed + 2);
    EXPECT_FALSE(connection.authorization_is_current(first, welcomed));
    EXPECT_TRUE(connection.authorization_is_current(first, connection.authorization_epoch));

    // A newer socket: the old one fails even with the current epoch.
    auto second = harness.current_socket();
    EXPECT_FALSE(connection.authorization_is_current(first, connection.authorization_epoch));
    EXPECT_TRUE(connection.authorization_is_current(second, connection.authorization_epoch));

    // Between the hello and the welcome the socket is current but not authorized.
    connection.clear_authorization();
    auto third = harness.current_socket(false);
    EXPECT_EQ(connection.websocket, third);
    EXPECT_FALSE(connection.authorization_is_current(third, connection.authorization_epoch));
}

TEST(AuthorizationEpoch, LocalChecksReportUnboundThenOfflineThenChanged) {
    Harness harness;
    auto& connection = harness.connection;
    // Turns the outcome into a comparable pair; 200 with an empty text means that nothing was
    // thrown.
    const auto refusal = [&](std::int64_t expected) -> std::pair<unsigned, std::string> {
        try {
            connection.require_authorization_epoch(expected);
        } catch (const platform::WebError& error) {
            return {error.status(), error.text()};
        }
        return {200, ""};
    };
    // The harness is unauthorized as well, so a 403 here shows that the binding is checked first.
    harness.host.binding_.reset();
    EXPECT_EQ(refusal(0), (std::pair<unsigned, std::string>{403, "Agent is not bound"}));

    harness.host.binding_ = security::DeviceBinding{"bnd_unit", "cred", 1};
    // The expected epoch 0 is still the current one, so this refusal comes from the missing
    // authorization, not from a mismatch.
    EXPECT_EQ(refusal(0), (std::pair<unsigned, std::string>{503, "Quorvel Cloud authorization is offline"}));

    harness.current_socket();
    const std::int64_t captured = connection.authorization_epoch;
    EXPECT_EQ(refusal(captured).first, 200u);
    // A number above the current epoch is refused too: the check wants equality, not a minimum.
    EXPECT_EQ(refusal(captured + 1),
              (std::pair<unsigned, std::string>{503, "Quorvel Cloud authorization changed during operation"}));

    // Dropped and authorized again during the operation: still a change.
    connection.clear_authorization();
    harness.current_socket();
    EXPECT_TRUE(connection.authorized);
    EXPECT_EQ(refusal(captured),
              (std::pair<unsigned, std::string>{503, "Quorvel Cloud authorization changed during operation"}));
}

}  // namespace
}  // namespace quorvel::cloud
