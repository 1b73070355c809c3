/*
 * Pins the edges of bounded_json and wire_bytes, and holds the hand-written key matchers to the
 * patterns they stand for. Many cases come in pairs, one value that just passes and one a single
 * step beyond, so a bound that moves by one fails a test. wire_bytes is the yardstick for size: it
 * is compared with the length of json::write_relay's text, and its result in turn supplies limits
 * for bounded_json. The tests share constants but no changing state, so their order does not
 * matter.
 */
#include "relay/relay_protocol.hpp"

#include "platform/errors.hpp"
#include "test_support.hpp"

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace quorvel::relay {
namespace {

using test::J;
using test::nested_arrays;
using test::repeat;

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

TEST(BoundedJson, ScalarsAtTheTopPass) {
    for (const auto& v : {json::value(nullptr), json::value(true), json::value(42),
                          json::value(-1.5), json::value("short"), json::value(1e308)})
        EXPECT_TRUE(bounded_json(v)) << json::write_relay(v);
}

TEST(BoundedJson, DepthIsCountedFromTheOutermostValue) {
    EXPECT_TRUE(bounded_json(nested_arrays(16, 1)));                // the 1 lies at depth 16
    EXPECT_FALSE(bounded_json(nested_arrays(17, 1)));
    EXPECT_TRUE(bounded_json(nested_arrays(16, json::array())));    // empty array at depth 16
    EXPECT_FALSE(bounded_json(nested_arrays(17, json::array())));
    // Objects count like arrays.
    json::value v = 1;
    // Each pass wraps the previous value, so 17 objects surround the 1 and it fails; taking out
    // the outermost member leaves 16, which passes.
    for (int i = 0; i < 17; ++i) v = json::object{{"k", v}};
    EXPECT_FALSE(bounded_json(v));
    EXPECT_TRUE(bounded_json(v.as_object()["k"]));
}

TEST(BoundedJson, NonFiniteNumbersFailAnywhere) {
    for (double bad : {NaN, INF, -INF}) {
        EXPECT_FALSE(bounded_json(json::value(bad)));
        // The bad number lies below an object, an array and another object, where a look at the
        // top value alone would miss it.
        json::value deep = json::object{{"a", json::array{1, json::object{{"b", bad}}}}};
        EXPECT_FALSE(bounded_json(deep));
        // The larger limit changes nothing, because the number itself is the reason for the
        // refusal and not the size.
        EXPECT_FALSE(bounded_json(deep, MAX_CACHE_BYTES));
    }
}

TEST(BoundedJson, CountsOfMembersElementsAndKeyLengths) {
    // Parentheses give 4096 copies of 0; braces would build an array of the two elements 4096 and
    // 0.
    json::array elements(4096, json::value(0));
    EXPECT_TRUE(bounded_json(elements));
    elements.push_back(0);
    EXPECT_FALSE(bounded_json(elements));

    json::object members;
    // The keys must differ, as emplace leaves an object unchanged when the key is already present
    // and the count would fall short.
    for (int i = 0; i < 4096; ++i) members.emplace("k" + std::to_string(i), i);
    EXPECT_TRUE(bounded_json(members));
    members.emplace("one-more", 0);
    EXPECT_FALSE(bounded_json(members));

    EXPECT_TRUE(bounded_json(json::object{{repeat("k", 256), 1}}));
    EXPECT_FALSE(bounded_json(json::object{{repeat("k", 257), 1}}));
    EXPECT_TRUE(bounded_json(json::object{{repeat("\xc3\xa9", 256), 1}}));  // 256 characters, 512 bytes
    EXPECT_TRUE(bounded_json(json::object{{"", 1}}));
}

TEST(BoundedJson, TextLengthBoundIsIndependentOfTheLimit) {
    json::value text(repeat("a", MAX_MESSAGE_BYTES));
    // The two extra bytes are the quotation marks. The text is at its own length bound and passes
    // under the cache limit, while its written form is too long for the default limit.
    EXPECT_EQ(wire_bytes(text), MAX_MESSAGE_BYTES + 2);
    EXPECT_TRUE(bounded_json(text, MAX_CACHE_BYTES));
    EXPECT_FALSE(bounded_json(text));
    json::value longer(repeat("a", MAX_MESSAGE_BYTES + 1));
    // One character more fails although the case below passes with about twice the bytes, so the
    // count of characters decides here.
    EXPECT_FALSE(bounded_json(longer, MAX_CACHE_BYTES));
    // Characters, not bytes: 1048576 two-byte characters are still allowed.
    EXPECT_TRUE(bounded_json(json::value(repeat("\xc3\xa9", MAX_MESSAGE_BYTES)), MAX_CACHE_BYTES));
}

TEST(BoundedJson, SizeLimitIsInclusive) {
    json::value v = J(R"({"a":1})");
    // The seven bytes are the two braces, "a" with its quotes, the colon and the 1: 2 + 3 + 1 + 1.
    EXPECT_EQ(wire_bytes(v), 7u);
    EXPECT_TRUE(bounded_json(v, 7));
    EXPECT_FALSE(bounded_json(v, 6));
    // The shortest of these texts, 0, still takes one byte, so a limit of zero admits none of
    // them.
    for (const auto& any : {json::value(nullptr), json::value(0), json::value(json::object())})
        EXPECT_FALSE(bounded_json(any, 0));
}

// The size test may skip measuring when an upper bound already fits, so the
// limit must still fall exactly at the relay text's length for values whose
// text is as long as their kind allows (escapes, the longest numbers).
TEST(BoundedJson, LimitFallsExactlyAtTheRelayTextLength) {
    const std::vector<json::value> values = {
        json::value(std::string("\x01\x1f\"\\\b\f\n\r\t")),
        json::value(repeat(std::string("\x01"), 1000)),
        json::value(std::numeric_limits<std::int64_t>::min()),
        json::value(std::numeric_limits<std::uint64_t>::max()),
        json::value(-1.2345678901234567e-308),
        json::value(-5e-324),
        json::value(-0.00012345678901234567),
        json::value(-1234567890123456.8),
        json::value(-std::numeric_limits<double>::max()),
        json::value(-0.0),
        json::array{json::array{}, json::object{}, nullptr, false, true},
        json::object{{std::string("\x02\x03"), json::array{-1.2345678901234567e-300, std::string("\x7f")}},
                     {"", json::object{{"\xe2\x82\xac", nullptr}}}},
        nested_arrays(16, -1.2345678901234567e-308),
        json::array(100, json::value(-1.2345678901234567e-308)),
        json::array(100, json::value(std::numeric_limits<std::int64_t>::min())),
    };
    for (const auto& v : values) {
        // Each value supplies its own edge. An estimate below the real length would let n - 1
        // through; n is at least 1, so the subtraction cannot wrap.
        const std::size_t n = wire_bytes(v);
        EXPECT_TRUE(bounded_json(v, n)) << json::write_relay(v);
        EXPECT_FALSE(bounded_json(v, n - 1)) << json::write_relay(v);
    }
}

TEST(BoundedJson, LoneSurrogateFailsWithoutThrowing) {
    json::value bad(std::string("x\xed\xa0\x80y"));  // generalized UTF-8 of U+D800
    EXPECT_FALSE(bounded_json(bad));
    EXPECT_FALSE(bounded_json(json::object{{"k", json::array{bad}}}));
    EXPECT_FALSE(bounded_json(json::object{{std::string("\xed\xa0\x80"), 1}}));
    // A caller that measures directly gets an exception for the same text that bounded_json
    // answers with false.
    EXPECT_THROW(wire_bytes(bad), ValueError);
}

TEST(WireBytes, MatchesTheRelayText) {
    struct Case {
        json::value value;
        std::size_t bytes;
    };
    // String counts include the quotes: a tab is written as a two-character escape, 2 + 2 = 4, and
    // U+0001 as a six-character one, 6 + 2 = 8.
    const std::vector<Case> cases = {
        {json::value("\xc3\xa9"), 4},      // é
        {json::value("\xe2\x82\xac"), 5},  // €
        {json::value("\t"), 4},
        {json::value(std::string("\x01")), 8},
        {json::value("\x7f"), 3},
        {json::value(1.0), 3},
        {json::value(1e16), 5},
        {json::value(1.5e-7), 7},
        {J(R"({"a":[1,2.5,null,true],"b":"x"})"), 31},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wire_bytes(c.value), c.bytes) << json::write_relay(c.value);
        // The fixed counts above would notice if both functions changed together; this line
        // notices if they part.
        EXPECT_EQ(wire_bytes(c.value), json::write_relay(c.value).size());
    }
    EXPECT_THROW(wire_bytes(json::value(NaN)), ValueError);
}

// The hand matchers must agree with the patterns they implement.
void expect_same_as_regex(std::string_view pattern, const std::function<bool(std::string_view)>& matcher,
                          const std::vector<std::string>& tokens, int max_tokens) {
    const boost::regex re{std::string(pattern)};
    std::vector<std::string> current{""};
    // Each round appends each token to each string of the round before: 8 tokens and 4 rounds give
    // 8 + 64 + 512 + 4096 = 4680 strings.
    for (int n = 0; n < max_tokens; ++n) {
        std::vector<std::string> next;
        for (const auto& prefix : current)
            for (const auto& t : tokens) next.push_back(prefix + t);
        // A mismatch leaves this helper only, so the comparisons for the other patterns still run.
        for (const auto& s : next)
            ASSERT_EQ(matcher(s), boost::regex_match(s, re)) << pattern << " on '" << s << "'";
        current = std::move(next);
    }
    ASSERT_FALSE(matcher(""));
}

TEST(Patterns, HandMatchersAgreeWithTheRegularExpressions) {
    expect_same_as_regex(FIELD_KEY, matches_field_key, {"a", "Z", "_", "0", "9", "-", " ", "\xc3\xa9"}, 4);
    // Having _offset_ as one token lets five tokens reach a whole key such as t, 9, 9, _offset_,
    // x.
    expect_same_as_regex(OFFSET_KEY, matches_offset_key,
                         {"t", "0", "1", "9", "_offset_", "x", "z", "w", "T", "_"}, 5);
    expect_same_as_regex(EXTRUDER_PATTERN, matches_extruder, {"extruder", "0", "1", "9", " ", "E"}, 4);

    // Four tokens come nowhere near the length edge at 128, and t100_offset_x would need six
    // tokens where the rounds build five, so both are checked by hand.
    EXPECT_TRUE(matches_field_key(repeat("a", 128)));
    EXPECT_FALSE(matches_field_key(repeat("a", 129)));
    EXPECT_TRUE(matches_offset_key("t99_offset_z"));
    EXPECT_FALSE(matches_offset_key("t100_offset_x"));
    EXPECT_FALSE(matches_offset_key("t01_offset_x"));
}

}  // namespace
}  // namespace quorvel::relay
