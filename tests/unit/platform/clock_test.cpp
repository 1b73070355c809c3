/*
 * Checks that the system clock agrees with the free reading functions, that a hand-driven clock
 * moves both its time lines together, and that UTC text is right. A Clock taken from a ManualClock
 * sees later changes, so the two share state.
 */
#include <gtest/gtest.h>

#include "platform/clock.hpp"

namespace {

using namespace quorvel::platform;

TEST(Clock, SystemReadingsAgree) {
    Clock clock = Clock::system();
    const std::int64_t ms = clock.wall_ms();
    EXPECT_GT(ms, 1'600'000'000'000);
    // The clock is read first and the free function second, so the comparison can only be "not
    // later than".
    EXPECT_LE(ms / 1000, system_unix_seconds());
    EXPECT_LE(clock.unix_seconds(), system_unix_seconds());
    const double a = clock.monotonic();
    EXPECT_LE(a, system_monotonic_seconds());
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
    ManualClock manual(1'700'000'000'999, 10.0);
    Clock clock = manual.clock();
    EXPECT_EQ(clock.wall_ms(), 1'700'000'000'999);
    EXPECT_EQ(clock.unix_seconds(), 1'700'000'000);
    // 1500 ms moves the wall time from ...000'999 to ...002'499 and the monotonic time from 10.0
    // to 11.5 seconds.
    manual.advance_ms(1500);
    EXPECT_EQ(clock.wall_ms(), 1'700'000'002'499);
    EXPECT_DOUBLE_EQ(clock.monotonic(), 11.5);
    manual.set_wall_ms(5);
    manual.set_monotonic(2.0);
    EXPECT_EQ(clock.wall_ms(), 5);
    EXPECT_DOUBLE_EQ(clock.monotonic(), 2.0);
}

TEST(Clock, UtcText) {
    EXPECT_EQ(utc_text(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(utc_text(1'740'787'199), "2025-02-28T23:59:59Z");
    EXPECT_EQ(utc_text(2'556'144'000), "2051-01-01T00:00:00Z");
}

}  // namespace
