/*
 * Checks helpers that read a number, an integer or a stripped string from a JSON value, and give a
 * fallback or nothing when the value does not fit. The table cases go through json::parse, so its
 * reading of NaN, Infinity and very long digit strings is exercised too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json.hpp"
#include "protocol/protocol_common.hpp"

namespace quorvel::protocol::detail {
namespace {

// This is 10^399, above the double limit of about 1.8e308, so no finite value exists for it.
const std::string FOUR_HUNDRED_DIGITS = "1" + std::string(399, '0');

TEST(Number, Table) {
    struct Case {
        std::string json;
        std::optional<double> expected;
    };
    const std::vector<Case> cases = {
        {"true", std::nullopt},
        {"false", std::nullopt},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
        {R"("5")", std::nullopt},
        {"NaN", std::nullopt},
        {"Infinity", std::nullopt},
        {"-Infinity", std::nullopt},
        {FOUR_HUNDRED_DIGITS, std::nullopt},
        {"0", 0.0},
        {"-3", -3.0},
        {"12.5", 12.5},
        {"18446744073709551615", 18446744073709551615.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(number(json::parse(c.json)), c.expected) << c.json;
    }
    EXPECT_EQ(number(json::value(true), 7.5), 7.5);
    EXPECT_EQ(number(json::value("x"), 7.5), 7.5);
    EXPECT_EQ(number(json::value(2), 7.5), 2.0);
}

TEST(Integer, Table) {
    struct Case {
        std::string json;
        std::int64_t fallback;
        std::optional<std::int64_t> minimum;
        std::int64_t expected;
    };
    // The fallback is returned as given, even below the minimum: 0 with fallback -1 and minimum 5
    // gives -1. The value 9007199254740993 is 2^53 + 1, which a double cannot hold, so it comes
    // out one lower.
    const std::vector<Case> cases = {
        {"5.0", 0, std::nullopt, 5},
        {"5.5", 0, std::nullopt, 0},
        {"true", 0, std::nullopt, 0},
        {R"("5")", 3, std::nullopt, 3},
        {"0", 7, 1, 7},
        {"1", 7, 1, 1},
        {"-4", 9, std::nullopt, -4},
        {"0", -1, 5, -1},
        {"-0.0", 9, std::nullopt, 0},
        {"9007199254740993", 0, std::nullopt, 9007199254740992},
        {FOUR_HUNDRED_DIGITS, 11, std::nullopt, 11},
        {"1e300", 12, std::nullopt, 12},
        {"NaN", 13, std::nullopt, 13},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(integer(json::parse(c.json), c.fallback, c.minimum), c.expected) << c.json;
    }
}

// The zero width space U+200B is not on the list and stays at both ends, while U+00A0, U+3000,
// U+0085 and U+2028 are removed.
TEST(NonemptyString, StripsTheWhiteSpaceListOnly) {
    EXPECT_EQ(nonempty_string(json::value(" \t a b \n")), "a b");
    EXPECT_EQ(nonempty_string(json::value("\u00a0\u3000\u0085x\u2028")), "x");
    EXPECT_EQ(nonempty_string(json::value("\u200bx\u200b")), "\u200bx\u200b");
    EXPECT_EQ(nonempty_string(json::value(" \u00a0 ")), std::nullopt);
    EXPECT_EQ(nonempty_string(json::value("")), std::nullopt);
    EXPECT_EQ(nonempty_string(json::value(5)), std::nullopt);
    EXPECT_EQ(nonempty_string(json::value(nullptr)), std::nullopt);
}

}  // namespace
}  // namespace quorvel::protocol::detail
