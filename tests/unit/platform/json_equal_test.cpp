/*
 * Pins down when two parsed JSON values count as equal and what the lookup and type helpers
 * return. The equality test walks a table of text pairs: both texts are parsed, then compared
 * against the expected answer. Going through the parser gives each number the kind its spelling
 * calls for, so mixed integer and double pairs are covered.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "platform/json.hpp"

namespace json = quorvel::json;

namespace {

TEST(JsonEqual, FollowsPythonEquality) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // Numbers compare by exact value, not after conversion to double: 9007199254740993 is 2^53 + 1
    // and would round to 9007199254740992.0, yet the pair must differ. Likewise -1 cast to
    // unsigned would match 18446744073709551615.
    const Case cases[] = {
        {"1", "1.0", true},
        {"true", "1", true},
        {"true", "1.0", true},
        {"false", "0", true},
        {"false", "-0.0", true},
        {"0", "-0.0", true},
        {"true", "2", false},
        {"true", "false", false},
        {"null", "false", false},
        {"null", "0", false},
        {"null", "null", true},
        {"1", "\"1\"", false},
        {"9007199254740993", "9007199254740992.0", false},
        {"9007199254740992", "9007199254740992.0", true},
        {"9223372036854775807", "9223372036854775808.0", false},
        {"9223372036854775808", "9223372036854775808.0", true},
        {"18446744073709551615", "18446744073709551616.0", false},
        {"18446744073709551615", "18446744073709551615", true},
        {"-1", "18446744073709551615", false},
        {"9223372036854775807", "9223372036854775807", true},
        {"-9223372036854775808", "-9223372036854775808.0", true},
        {"1.5", "1", false},
        {"NaN", "NaN", false},
        {"Infinity", "Infinity", true},
        {"Infinity", "-Infinity", false},
        {"Infinity", "18446744073709551615", false},
        {"\"a\"", "\"a\"", true},
        {"\"a\"", "\"A\"", false},
        {"\"\\u00e9\"", "\"\xC3\xA9\"", true},
        {"[1,2]", "[1.0,2.0]", true},
        {"[1,2]", "[2,1]", false},
        {"[1]", "[1,1]", false},
        {"[]", "{}", false},
        {R"({"a":1,"b":[true]})", R"({"b":[1.0],"a":true})", true},
        {R"({"a":1})", R"({"a":1,"b":2})", false},
        {R"({"a":1,"b":2})", R"({"a":1,"c":2})", false},
        {R"({"a":{"x":[null]}})", R"({"a":{"x":[false]}})", false},
        {"[NaN]", "[NaN]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        auto a = json::try_parse(c.a);
        auto b = json::try_parse(c.b);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(json::equal(*a, *b), c.equal);
        // Swapping the operands checks symmetry, since mixed kinds may take another path in each
        // order.
        EXPECT_EQ(json::equal(*b, *a), c.equal);
    }
}

TEST(JsonEqual, Helpers) {
    json::value v = json::parse(R"({"a":"text","n":1,"t":true,"d":1.5,"u":18446744073709551615})");
    EXPECT_EQ(json::text(*json::find(v, "a")), "text");
    EXPECT_FALSE(json::text(*json::find(v, "n")));
    EXPECT_EQ(json::find(v, "missing"), nullptr);
    // A value that is not an object gives a null pointer, the same answer as a missing key.
    EXPECT_EQ(json::find(json::value(1), "a"), nullptr);
    EXPECT_TRUE(json::is_number(*json::find(v, "n")));
    EXPECT_TRUE(json::is_number(*json::find(v, "d")));
    // This number is above the signed 64-bit range, so unsigned integers must count too.
    EXPECT_TRUE(json::is_integer(*json::find(v, "u")));
    // Unlike in equal(), where true matches 1, a bool is no number here.
    EXPECT_FALSE(json::is_number(*json::find(v, "t")));
    EXPECT_FALSE(json::is_integer(*json::find(v, "d")));
}

}  // namespace
