// The cloud's clock as the agent measures it from envelope timestamps.
#include "cloud/cloud_clock.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud_fixture.hpp"

namespace quorvel::cloud {
namespace {

constexpr std::int64_t LOCAL = 1'700'000'000'000;

struct Measured {
    platform::ManualClock manual{LOCAL};
    platform::Clock clock = manual.clock();
    std::vector<std::string> warnings;
    CloudClock cloud{clock, [this](const std::string& line) { warnings.push_back(line); }};
};

TEST(CloudClock, ReadsTheLocalClockUntilMeasured) {
    Measured m;
    EXPECT_EQ(m.cloud.now_ms(), LOCAL);
    EXPECT_FALSE(m.cloud.offset_ms());
}

TEST(CloudClock, TheFastestEnvelopeInTheWindowSetsTheOffset) {
    Measured m;
    // Our clock runs 2 s behind; envelopes take 40, 10 and 300 ms to arrive.
    for (const std::int64_t delay : {40, 10, 300}) {
        m.cloud.observe(m.manual.wall_ms() + 2000 - delay);
        m.manual.advance_ms(500);
    }
    EXPECT_EQ(*m.cloud.offset_ms(), 2000 - 10);
    EXPECT_EQ(m.cloud.now_ms(), m.manual.wall_ms() + 1990);
    // A step of the local wall clock changes nothing of the cloud's time.
    const std::int64_t cloud_now = m.cloud.now_ms();
    m.manual.set_wall_ms(m.manual.wall_ms() - 3'600'000);
    EXPECT_EQ(m.cloud.now_ms(), cloud_now);
    EXPECT_EQ(*m.cloud.offset_ms(), 1990 + 3'600'000);
    // Five minutes on, the old envelopes no longer count, the newest does.
    m.manual.advance_ms(5 * 60 * 1000);
    EXPECT_EQ(m.cloud.now_ms(), cloud_now + 5 * 60 * 1000 + 10 - 300);
}

TEST(CloudClock, ANewConnectionMeasuresAfreshAndAbsurdTimestampsAreIgnored) {
    Measured m;
    m.cloud.observe(LOCAL + 9000);
    m.cloud.restart();
    m.cloud.observe(LOCAL - 9000);
    EXPECT_EQ(*m.cloud.offset_ms(), -9000);
    m.cloud.observe(0);
    m.cloud.observe(LOCAL + std::int64_t{200} * 365 * 24 * 3600 * 1000);
    EXPECT_EQ(*m.cloud.offset_ms(), -9000);
}

TEST(CloudClock, AnOffsetOfSecondsIsLoggedOnce) {
    Measured m;
    m.cloud.observe(LOCAL + 2500);
    EXPECT_TRUE(m.warnings.empty());
    m.cloud.observe(LOCAL + 9000);
    m.cloud.observe(LOCAL + 9500);
    ASSERT_EQ(m.warnings.size(), 1u);
    EXPECT_NE(m.warnings[0].find("9000 ms behind"), std::string::npos) << m.warnings[0];
    // Back in step, then off again: a new warning.
    m.cloud.restart();
    m.cloud.observe(LOCAL);
    m.cloud.restart();
    m.cloud.observe(LOCAL - 60'000);
    ASSERT_EQ(m.warnings.size(), 2u);
    EXPECT_NE(m.warnings[1].find("60000 ms ahead of"), std::string::npos) << m.warnings[1];
}

// The connection measures the cloud's clock from the welcome and each
// command request.
TEST(CloudClock, TheConnectionMeasuresTheWelcomeAndEachCommandRequest) {
    testing::Harness harness;
    auto socket = harness.current_socket(false);
    const std::int64_t local = harness.host.manual_clock.wall_ms();
    harness.deliver(socket, testing::welcome_message());
    harness.settle();
    const std::int64_t welcomed = *harness.connection.cloud_clock.offset_ms();
    json::object request = testing::cloud_message(
        "printer.command.request",
        json::object{{"requestId", "r1"}, {"name", "print.pause"}, {"parameters", json::object{}}, {"expiresAt", 0}},
        json::object{{"timestamp", local + welcomed + 4000}});
    harness.deliver(socket, request);
    EXPECT_EQ(*harness.connection.cloud_clock.offset_ms(), welcomed + 4000);
    // A heartbeat is no measure.
    harness.deliver(socket, testing::cloud_message("heartbeat.ping", {}, json::object{{"timestamp", local + welcomed + 9000}}));
    EXPECT_EQ(*harness.connection.cloud_clock.offset_ms(), welcomed + 4000);
    // The next welcome starts over.
    harness.deliver(socket, testing::welcome_message(1, testing::CLOUD_EPOCH + 1));
    harness.settle();
    EXPECT_LT(*harness.connection.cloud_clock.offset_ms(), welcomed + 1000);
}

}  // namespace
}  // namespace quorvel::cloud
