/*
 * Checks how JSON text becomes values: which kind a number gets, how strings are decoded, which
 * texts are refused and which storage the result lives in. Table-driven tests parse a text and
 * compare the result with an expected value, while refusals are seen either as an empty result
 * from try_parse or as a quorvel::ValueError from parse. The last tests reuse one reader over many
 * texts and check that values stay intact while further messages are read into arenas from a pool.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "platform/json.hpp"

namespace json = quorvel::json;
using json::kind;
using json::value;

namespace {

// Parses with the default depth limit and big integer handling; tests that need other settings
// call the json functions directly.
value parse(std::string_view text) { return json::parse(text); }

TEST(JsonReader, Literals) {
    EXPECT_TRUE(parse("null").is_null());
    EXPECT_EQ(parse("true").as_bool(), true);
    EXPECT_EQ(parse("false").as_bool(), false);
    // NaN is unequal to itself, so EXPECT_EQ could not check this.
    EXPECT_TRUE(std::isnan(parse("NaN").as_double()));
    EXPECT_EQ(parse("Infinity").as_double(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(parse("-Infinity").as_double(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(parse("[NaN, Infinity]").as_array().size(), 2u);
}

// An integer is held as int64 if it fits, then as uint64 up to 18446744073709551615. The switch
// happens between 9223372036854775807 and 9223372036854775808.
TEST(JsonReader, IntegersStayIntegersWhileTheyFit) {
    struct Case {
        const char* text;
        kind k;
        std::int64_t i;
        std::uint64_t u;
    };
    // Just one of the two number columns is compared, chosen by the kind; the other holds 0 as
    // filler. Note that "-0" is an integer and loses its sign, while "-0.0" further down stays a
    // double and keeps it.
    const Case cases[] = {
        {"0", kind::int64, 0, 0},
        {"-0", kind::int64, 0, 0},
        {"42", kind::int64, 42, 0},
        {"-17", kind::int64, -17, 0},
        {"999999999999999999", kind::int64, 999999999999999999LL, 0},
        {"9223372036854775807", kind::int64, std::numeric_limits<std::int64_t>::max(), 0},
        {"-9223372036854775808", kind::int64, std::numeric_limits<std::int64_t>::min(), 0},
        {"9223372036854775808", kind::uint64, 0, 9223372036854775808ULL},
        {"18446744073709551615", kind::uint64, 0, std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        value v = parse(c.text);
        // The kind is asserted before reading, because get_int64 and get_uint64 require a value
        // that already holds that kind.
        ASSERT_EQ(v.kind(), c.k);
        if (c.k == kind::int64) {
            EXPECT_EQ(v.get_int64(), c.i);
        } else {
            EXPECT_EQ(v.get_uint64(), c.u);
        }
    }
}

TEST(JsonReader, BigIntegersAsTextKeepTheirDigits) {
    const auto as_text = json::BigIntegers::as_text;
    // The first two numbers lie outside both 64-bit ranges and come back as strings with every
    // digit. 7 fits and stays an integer even with this option on.
    value v = json::parse("[123456789012345678901234567890, -18446744073709551616, 7, 1e30, 2.5]",
                          json::DEFAULT_MAX_DEPTH, as_text);
    const auto& a = v.as_array();
    EXPECT_EQ(a[0], value("123456789012345678901234567890"));
    EXPECT_EQ(a[1], value("-18446744073709551616"));
    EXPECT_EQ(a[2].kind(), kind::int64);
    EXPECT_EQ(a[3].kind(), kind::double_);  // only integer syntax keeps its digits
    EXPECT_EQ(a[4].kind(), kind::double_);
    EXPECT_EQ(json::try_parse("18446744073709551616", 4, as_text).value(), value("18446744073709551616"));
    // Without the option the same text, one above the uint64 maximum, falls back to a double.
    EXPECT_EQ(parse("18446744073709551616").kind(), kind::double_);
}

TEST(JsonReader, NumbersBecomeDoubles) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string text;
        double expected;
    };
    // Integers outside the 64-bit ranges and numbers with a fraction or exponent land here. Too
    // large a magnitude gives infinity and too small a one gives zero, not an error. One exponent
    // does not even fit a signed 64-bit integer, so it must not wrap while being read. The two
    // values near the bottom of the double range are subnormal and must survive without being
    // flushed to zero.
    const Case cases[] = {
        {"18446744073709551616", 18446744073709551616.0},
        {"-9223372036854775809", -9223372036854775808.0},
        {std::string(400, '9'), inf},
        {"-" + std::string(400, '9'), -inf},
        {"1.5", 1.5},
        {"1E2", 100.0},
        {"1e+2", 100.0},
        {"25e-1", 2.5},
        {"0.1", 0.1},
        {"1e308", 1e308},
        {"1e400", inf},
        {"-1e400", -inf},
        {"1e-400", 0.0},
        {"0.0000001e99999999999999999999", inf},
        {"4.9406564584124654e-324", 4.9406564584124654e-324},
        {"2.2250738585072011e-308", 2.2250738585072011e-308},
        // Correct rounding: exactly half way rounds to even, a hair above rounds up.
        {"9007199254740993.0", 9007199254740992.0},
        {"1.00000000000000011102230246251565404236316680908203125", 1.0},
        {"1.00000000000000011102230246251565404236316680908203126", 1.0000000000000002},
        {"0.30000000000000004", 0.30000000000000004},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        value v = parse(c.text);
        ASSERT_TRUE(v.is_double());
        EXPECT_EQ(v.get_double(), c.expected);
    }
    // Negative zero equals 0.0, so the table's EXPECT_EQ would miss a lost sign; signbit shows it.
    value negative_zero = parse("-0.0");
    ASSERT_TRUE(negative_zero.is_double());
    EXPECT_TRUE(std::signbit(negative_zero.get_double()));
    value negative_underflow = parse("-1e-400");
    ASSERT_TRUE(negative_underflow.is_double());
    EXPECT_EQ(negative_underflow.get_double(), 0.0);
    EXPECT_TRUE(std::signbit(negative_underflow.get_double()));
}

TEST(JsonReader, StringsAndEscapes) {
    struct Case {
        const char* text;
        std::string expected;
    };
    const Case cases[] = {
        {R"("")", ""},
        {R"("plain")", "plain"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
        {R"("\u0000")", std::string(1, '\0')},
        {R"("\u20ac")", "\xE2\x82\xAC"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("a\ud800")", "a\xED\xA0\x80"},                      // lone high surrogate kept
        {R"("\udc00")", "\xED\xB0\x80"},                        // lone low surrogate kept
        {R"("\ude00\ud83d")", "\xED\xB8\x80\xED\xA0\xBD"},      // reversed pair: two lone
        {R"("\ud83dx")", "\xED\xA0\xBDx"},
        {R"("\ud83d\u0041")", "\xED\xA0\xBD" "A"},
        {R"("\ud83d\ud83d\ude00")", "\xED\xA0\xBD\xF0\x9F\x98\x80"},
        {"\"caf\xC3\xA9 \xF0\x9F\x98\x80 \x7F\"", "caf\xC3\xA9 \xF0\x9F\x98\x80 \x7F"},
        {R"("mixed \" run \u0041 end")", "mixed \" run A end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        value v = parse(c.text);
        ASSERT_TRUE(v.is_string());
        EXPECT_EQ(std::string(json::sv(v.get_string())), c.expected);
    }
    // Escapes inside keys follow the same rules.
    value o = parse(R"({"k\u00e9y\n": 1})");
    // The lookup uses the decoded key, with real UTF-8 bytes and a real newline.
    EXPECT_NE(json::find(o, "k\xC3\xA9y\n"), nullptr);
}

TEST(JsonReader, ContainersAndWhiteSpace) {
    value v = parse(" \t\r\n{ \"a\" : [ 1 , 2.5 , null , true ] , \"b\" : { } , \"c\" : [ ] }\r\n ");
    ASSERT_TRUE(v.is_object());
    const auto& o = v.get_object();
    ASSERT_EQ(o.size(), 3u);
    // Members are visited in the order they stand in the text. The iterator moves on inside the
    // key checks below, so those lines depend on their order.
    auto it = o.begin();
    EXPECT_EQ(it->key(), "a");
    EXPECT_EQ(it->value().as_array().size(), 4u);
    EXPECT_EQ((++it)->key(), "b");
    EXPECT_TRUE(it->value().as_object().empty());
    EXPECT_EQ((++it)->key(), "c");
    EXPECT_TRUE(it->value().as_array().empty());
}

TEST(JsonReader, DuplicateKeyKeepsLastValueAtFirstPosition) {
    value small = parse(R"({"a":1,"b":2,"a":3})");
    const auto& o = small.get_object();
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o.begin()->key(), "a");
    // The later value 3 replaces 1 in place, so "a" still comes before "b".
    EXPECT_EQ(o.begin()->value().as_int64(), 3);
    EXPECT_EQ((o.begin() + 1)->key(), "b");

    // Large objects are indexed differently; the rule must hold there too.
    std::string text = "{";
    for (int i = 0; i < 60; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // Repeats the first key and one from the middle. The object must still have 60 members, with
    // k0 and k30 at positions 0 and 30 and their numbers replaced by strings.
    text += "\"k0\":\"last\",\"k30\":\"again\"}";
    value large = parse(text);
    const auto& lo = large.get_object();
    ASSERT_EQ(lo.size(), 60u);
    EXPECT_EQ(lo.begin()->key(), "k0");
    EXPECT_EQ(lo.begin()->value().as_string(), "last");
    EXPECT_EQ((lo.begin() + 30)->key(), "k30");
    EXPECT_EQ((lo.begin() + 30)->value().as_string(), "again");
    EXPECT_EQ((lo.begin() + 59)->key(), "k59");
}

// Builds matching brackets around inner: depth 2 gives [[1]], and an empty inner gives [[]].
std::string nested_arrays(std::size_t depth, const char* inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(JsonReader, DepthLimit) {
    // The limit is inclusive and counts open containers, with arrays and objects sharing one
    // count. So [{"a":[1]}] is three deep and fails at 2, and an empty innermost container counts
    // as well.
    EXPECT_NO_THROW(parse(nested_arrays(json::DEFAULT_MAX_DEPTH)));
    EXPECT_THROW(parse(nested_arrays(json::DEFAULT_MAX_DEPTH + 1)), quorvel::ValueError);
    EXPECT_TRUE(json::try_parse(nested_arrays(2), 2));
    EXPECT_TRUE(json::try_parse(nested_arrays(2, ""), 2));
    EXPECT_FALSE(json::try_parse(nested_arrays(3, ""), 2));
    EXPECT_TRUE(json::try_parse(R"({"a":{"b":1}})", 2));
    EXPECT_FALSE(json::try_parse(R"({"a":{"b":{}}})", 2));
    EXPECT_FALSE(json::try_parse(R"([{"a":[1]}])", 2));
    // A bare scalar opens no container, so it passes even at limit 0.
    EXPECT_TRUE(json::try_parse("1", 0));
    EXPECT_FALSE(json::try_parse("[]", 0));
    // Far beyond any limit: refused without exhausting the stack.
    EXPECT_FALSE(json::try_parse(std::string(1'000'000, '[')));
    // One million levels stay below the limit passed here, so that limit does not stop them. The
    // brackets are never closed, so the text is invalid in any case; the point is that the call
    // returns instead of overflowing the stack.
    EXPECT_FALSE(json::try_parse(std::string(1'000'000, '['), 2'000'000));
}

TEST(JsonReader, RefusesInvalidText) {
    const std::string cases[] = {
        "", " ", "01", "-01", "00", "1.", ".5", "+1", "1e", "1e+", "-", "--1", "0x10", "1.5.2",
        "[1,]", R"({"a":1,})", "[1 2]", "{a:1}", "{'a':1}", R"({"a" 1})", R"({"a"})", "{1:2}",
        "tru", "nul", "nan", "infinity", "-NaN", "+Infinity", "Infinityx", "[", "]", "{", "}", "[1}",
        R"({"a":1])", R"("abc)", R"("\x")", R"("\u12")", R"("\u12g4")", R"("\U0041")", "\"\\",
        std::string("\"a\x01\""), "\"a\tb\"", "\"a\nb\"", "// c\n1", "/* c */1", "1 2", "[] []",
        "\xEF\xBB\xBF" "1",         // byte-order mark
        "\"\xFF\"", "\"\xC0\xAF\"",  // invalid byte, overlong
        "\"\xED\xA0\x80\"",          // encoded surrogate
        "\"\xF4\x90\x80\x80\"",      // above U+10FFFF
        "\"\xE2\x82\"",              // truncated sequence
        "\"\x80\"",                  // stray continuation byte
        std::string("1\0", 2), std::string("[1]\0", 4), "\f1", "\xC2\xA0" "1", "[1]x",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(json::try_parse(text).has_value());
        // try_parse reports failure without a message, so the text is parsed again to check the
        // exception. Another exception type would not be caught here and would fail the test.
        try {
            json::parse(text);
            ADD_FAILURE() << "parsed";
        } catch (const quorvel::ValueError& e) {
            // rfind with position 0 can match at the start alone, which makes it a prefix test.
            EXPECT_EQ(std::string(e.what()).rfind("Invalid JSON", 0), 0u) << e.what();
        }
    }
}

TEST(JsonReader, ReaderReadsOneTextAfterAnother) {
    // One reader through texts of growing, shrinking and failing sizes:
    // each result as parse() gives it, in the storage asked for.
    json::Reader reader(4);
    // Builds an array of 4001 elements: 2000 numbers, 2000 strings and a closing object, which
    // also makes the last comma valid.
    std::string big = "[";
    for (int i = 0; i < 2000; ++i) big += std::to_string(i) + ", \"item " + std::to_string(i) + "\", ";
    big += "{\"end\": true}]";
    json::bj::monotonic_resource arena;
    // Failing texts stand between good ones, so state left behind by an error would spoil the next
    // result. With the reader's limit of 4, [[[[1]]]] passes and one more level fails. The big
    // text comes back at the end, after the small and failed ones.
    const std::string texts[] = {R"({"a": [1, 2.5, "x"]})", big, "[1, 2", "[[[[1]]]]", "[[[[[1]]]]]", "1 2",
                                 "NaN", R"({"a": 1, "a": 2})", big};
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        // A separate parse under the same limit of 4 supplies the reference result, empty if the
        // text must be refused.
        auto expected = json::try_parse(text, 4);
        json::storage_ptr storage(&arena);
        try {
            value got = reader.parse(text, storage);
            ASSERT_TRUE(expected.has_value());
            EXPECT_TRUE(got.storage().get() == &arena);
            // Written text is compared because json::equal would report the NaN case as unequal to
            // itself.
            EXPECT_EQ(json::write_local(got), json::write_local(*expected));
        } catch (const quorvel::ValueError& e) {
            EXPECT_FALSE(expected.has_value());
            EXPECT_EQ(std::string(e.what()).rfind("Invalid JSON", 0), 0u) << e.what();
        }
    }
    // Without a storage argument the result uses the default resource; the arena from earlier
    // calls must not stick to the reader.
    EXPECT_TRUE(reader.parse("[]").storage().get() == json::storage_ptr().get());
}

TEST(JsonArenaPool, ValuesOutliveLaterMessagesOfThePool) {
    // Each message's values in an arena of its own: kept values stay intact
    // while later messages reuse the pool, and hold their arena, not the
    // default resource.
    json::ArenaPool pool(64, 4096);
    json::Reader reader;
    std::vector<value> kept;
    // The text grows by ten characters per message, from 0 to 1990, so messages of many sizes go
    // through the pool.
    for (int i = 0; i < 200; ++i) {
        std::string text = R"({"n": )" + std::to_string(i) + R"(, "text": ")" + std::string(i * 10, 'x') + R"("})";
        value message = reader.parse(text, pool.next());
        EXPECT_TRUE(message.storage().get() != json::storage_ptr().get());
        // Moving keeps the value in its arena; a plain copy would be built in the default resource
        // and prove nothing about the pool. Messages not kept are destroyed at the end of each
        // pass.
        if (i % 7 == 0) kept.push_back(std::move(message));  // the rest goes at once
    }
    // Kept are i = 0, 7, ..., 196, which is 196 / 7 + 1 = 29 values.
    ASSERT_EQ(kept.size(), 29u);
    for (std::size_t k = 0; k < kept.size(); ++k) {
        // Recovers the message number from the position: the last, k = 28, gives 196 and a text of
        // 1960 characters.
        const int i = static_cast<int>(k) * 7;
        EXPECT_EQ(kept[k].at("n").as_int64(), i);
        EXPECT_EQ(kept[k].at("text").as_string().size(), static_cast<std::size_t>(i * 10));
    }
    // Copying into other storage lets the arena go.
    value copy(kept.back(), json::storage_ptr());
    // Destroys the kept originals before the copy is read, so the check below fails if the copy
    // still relied on their memory.
    kept.clear();
    EXPECT_EQ(copy.at("n").as_int64(), 196);
}

}  // namespace
