/*
 * Checks the text that the JSON writers produce for floats, integers, escapes, layout, key order
 * and malformed strings. Most tests build a value in memory and compare exact output, because the
 * forms differ only in small ways. The relay form is compact raw UTF-8 and refuses non-finite
 * numbers and lone surrogates, while the file, local and sorted forms escape to ASCII and accept
 * both. wire_bytes has to agree with the length of the relay form and refuse the same input. The
 * last test closes the loop by parsing written text and comparing it with the source value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/errors.hpp"
#include "platform/json.hpp"

namespace json = quorvel::json;
using json::value;
using quorvel::ValueError;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// Every form writes a float the same way: Python's repr(float).
TEST(JsonWriter, FloatLayoutMatchesPythonRepr) {
    struct Case {
        double d;
        const char* text;
    };
    // The rows sit on both sides of each layout switch: 1e15 is written in full but 1e16 gets an
    // exponent, and 0.0001 is written in full but 1e-5 is not. Exponents carry a sign when
    // positive and at least two digits, hence 1e-05. The value 9999999999999998.0 is the last
    // double below 1e16, so rounding up by mistake would change its layout as well.
    const Case cases[] = {
        {1.0, "1.0"},
        {100.0, "100.0"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {-123.0, "-123.0"},
        {1e16, "1e+16"},
        {-1e16, "-1e+16"},
        {1.5e-7, "1.5e-07"},
        {1e-5, "1e-05"},
        {-1e-5, "-1e-05"},
        {1e15, "1000000000000000.0"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {0.1, "0.1"},
        {2.5, "2.5"},
        {123.456, "123.456"},
        {0.30000000000000004, "0.30000000000000004"},
        {1e22, "1e+22"},
        {1e100, "1e+100"},
        {1.5e300, "1.5e+300"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {1.2345678901234568e17, "1.2345678901234568e+17"},
        {1234567890123456.8, "1234567890123456.8"},
        {999999999999999.9, "999999999999999.9"},
        {9999999999999998.0, "9999999999999998.0"},
        {123456780000000.0, "123456780000000.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        value v = c.d;
        EXPECT_EQ(json::write_relay(v), c.text);
        EXPECT_EQ(json::write_file(v), c.text);
        EXPECT_EQ(json::write_local(v), c.text);
        EXPECT_EQ(json::wire_bytes(v), std::string(c.text).size());
        // The text reads back to the same double.
        value back = json::parse(c.text);
        // An assertion rather than an expectation, since get_double below needs a value of double
        // kind; "1.0" must not come back as an integer.
        ASSERT_TRUE(back.is_double());
        // The sign is compared separately because -0.0 == 0.0 holds, so the equality check alone
        // would miss a lost minus sign.
        EXPECT_EQ(std::signbit(back.get_double()), std::signbit(c.d));
        EXPECT_EQ(back.get_double(), c.d);
    }
}

TEST(JsonWriter, Integers) {
    EXPECT_EQ(json::write_relay(value(std::int64_t{-5})), "-5");
    EXPECT_EQ(json::write_relay(value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
    // This value is above the signed 64-bit maximum, so it prints correctly only if the unsigned
    // kind is kept through to the writer.
    EXPECT_EQ(json::write_relay(value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
    EXPECT_EQ(json::wire_bytes(value(std::uint64_t{10})), 2u);
}

TEST(JsonWriter, NonFiniteNumbers) {
    for (double d : {NaN, INF, -INF}) {
        // The bad number sits inside an object inside an array inside an object, which shows that
        // the refusal reaches nested values and not just the top level.
        value nested = {{"a", json::array{1, json::object{{"deep", d}}}}};
        EXPECT_THROW(json::write_relay(value(d)), ValueError);
        EXPECT_THROW(json::write_relay(nested), ValueError);
        EXPECT_THROW(json::wire_bytes(nested), ValueError);
    }
    value v = json::array{NaN, INF, -INF};
    EXPECT_EQ(json::write_file(v), "[NaN,Infinity,-Infinity]");
    EXPECT_EQ(json::write_local(v), "[NaN, Infinity, -Infinity]");
    EXPECT_EQ(json::write_sorted_ascii(v), "[NaN,Infinity,-Infinity]");
    // A very large but finite double must still be accepted by the strict form.
    EXPECT_EQ(json::write_relay(value(1e308)), "1e+308");
}

TEST(JsonWriter, Escapes) {
    const std::string raw = "\"\\\b\f\n\r\t\x01\x1f\x7f \xC3\xA9 \xE2\x82\xAC\xF0\x9F\x98\x80/";
    value v = json::string(raw);
    EXPECT_EQ(json::write_relay(v),
              "\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xC3\xA9 \xE2\x82\xAC\xF0\x9F\x98\x80/\"");
    const std::string ascii = R"("\"\\\b\f\n\r\t\u0001\u001f\u007f \u00e9 \u20ac\ud83d\ude00/")";
    EXPECT_EQ(json::write_file(v), ascii);
    EXPECT_EQ(json::write_local(v), ascii);
    EXPECT_EQ(json::write_sorted_ascii(v), ascii);
    // Keys are escaped like values.
    value o = {{"k\xC3\xA9\n", 1}};
    EXPECT_EQ(json::write_relay(o), "{\"k\xC3\xA9\\n\":1}");
    EXPECT_EQ(json::write_file(o), R"({"k\u00e9\n":1})");
}

TEST(JsonWriter, WireBytesOfSingleCharacters) {
    struct Case {
        std::string text;
        std::size_t bytes;
    };
    const Case cases[] = {
        {"\xC3\xA9", 4}, {"\xE2\x82\xAC", 5}, {"\t", 4}, {"\x01", 8}, {"\x7F", 3},
        {"", 2},         {"\"", 4},           {"\xF0\x9F\x98\x80", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        value v = json::string(c.text);
        EXPECT_EQ(json::wire_bytes(v), c.bytes);
        EXPECT_EQ(json::write_relay(v).size(), c.bytes);
    }
    EXPECT_EQ(json::wire_bytes(value(1.0)), 3u);
    EXPECT_EQ(json::wire_bytes(value(1e16)), 5u);
    EXPECT_EQ(json::wire_bytes(value(1.5e-7)), 7u);
}

TEST(JsonWriter, CompactAndSpacedLayouts) {
    value v = {{"a", json::array{1, 2.5, nullptr, true}}, {"b", "x"}};
    EXPECT_EQ(json::write_relay(v), R"({"a":[1,2.5,null,true],"b":"x"})");
    EXPECT_EQ(json::wire_bytes(v), 31u);
    EXPECT_EQ(json::wire_bytes(value{{"a", 1}}), 7u);

    // Empty containers print as {} and [] even in the spaced form, where spaces follow only commas
    // and colons.
    value w = {{"a", json::array{1, json::object{{"b", nullptr}}}}, {"c", json::object{}}, {"d", json::array{}}};
    EXPECT_EQ(json::write_local(w), R"({"a": [1, {"b": null}], "c": {}, "d": []})");
    EXPECT_EQ(json::write_file(w), R"({"a":[1,{"b":null}],"c":{},"d":[]})");
}

TEST(JsonWriter, InsertionOrderUnlessSorted) {
    value v = {{"z", 1}, {"a", json::object{{"y", 1}, {"b", 2}}}, {"m", json::array{json::object{{"q", 1}, {"p", 2}}}}};
    EXPECT_EQ(json::write_relay(v), R"({"z":1,"a":{"y":1,"b":2},"m":[{"q":1,"p":2}]})");
    EXPECT_EQ(json::write_file(v), R"({"z":1,"a":{"y":1,"b":2},"m":[{"q":1,"p":2}]})");
    EXPECT_EQ(json::write_sorted_ascii(v), R"({"a":{"b":2,"y":1},"m":[{"p":2,"q":1}],"z":1})");
}

TEST(JsonWriter, SortedKeysFollowCodePointOrder) {
    // Upper case < "_" < lower case < U+D7FF < lone U+D800 < U+E000 < U+1F600.
    value v = json::object{};
    // Keys go in from highest to lowest, so insertion order cannot pass for sorted order. Sorting
    // by UTF-16 units would fail here too: U+1F600 starts with unit D83D and would land before
    // U+E000.
    auto& o = v.as_object();
    o["\xF0\x9F\x98\x80"] = 7;
    o["\xEE\x80\x80"] = 6;
    o["\xED\xA0\x80"] = 5;
    o["\xED\x9F\xBF"] = 4;
    o["a"] = 3;
    o["_"] = 2;
    o["B"] = 1;
    EXPECT_EQ(json::write_sorted_ascii(v),
              R"({"B":1,"_":2,"a":3,"\ud7ff":4,"\ud800":5,"\ue000":6,"\ud83d\ude00":7})");
}

TEST(JsonWriter, UpdateRequestFileForm) {
    value request = {{"targetVersion", "1.2.3"}, {"requestId", "abcdefgh"}, {"downloadToken", std::string(40, 't')}};
    const std::string text = json::write_sorted_ascii(request);
    EXPECT_EQ(text.size(), 107u);
    // rfind with position 0 can match only at the start, so this is a prefix test; downloadToken
    // comes first by sorting although it was added last.
    EXPECT_EQ(text.rfind(R"({"downloadToken":")", 0), 0u);
}

TEST(JsonWriter, TextThatIsNotUtf8) {
    value lone = json::string("a\xED\xA0\x80z");  // a lone surrogate as the reader keeps it
    EXPECT_THROW(json::write_relay(lone), ValueError);
    EXPECT_THROW(json::wire_bytes(lone), ValueError);
    EXPECT_EQ(json::write_file(lone), R"("a\ud800z")");
    EXPECT_EQ(json::write_local(lone), R"("a\ud800z")");
    value lone_key = {{"\xED\xB0\x80", 1}};
    EXPECT_THROW(json::write_relay(lone_key), ValueError);
    EXPECT_EQ(json::write_file(lone_key), R"({"\udc00":1})");

    for (const char* bad : {"\xFF", "\xC0\xAF", "\xE2\x82", "\x80", "\xF4\x90\x80\x80"}) {
        SCOPED_TRACE(bad);
        value v = json::array{json::string(bad)};
        EXPECT_THROW(json::write_relay(v), ValueError);
        EXPECT_THROW(json::wire_bytes(v), ValueError);
        EXPECT_THROW(json::write_file(v), ValueError);
        EXPECT_THROW(json::write_local(v), ValueError);
        EXPECT_THROW(json::write_sorted_ascii(v), ValueError);
    }
}

TEST(JsonWriter, RoundTripsThroughTheReader) {
    // The text gathers cases that are easily lost in a round trip: negative zero, a float needing
    // 17 digits, the largest unsigned 64-bit integer, a surrogate pair, a lone surrogate and empty
    // containers.
    const char* text =
        R"({"result":{"status":{"toolhead":{"position":[10.5,-0.0,3e-05,0.0],"homed_axes":"xyz"},)"
        R"("extruder":{"temperature":210.00000000000003,"target":1e+16,"count":18446744073709551615},)"
        R"("names":["\u00e9t\u00e9","\ud83d\ude00","tab\there","lone\ud800"],"empty":{},"list":[]},)"
        R"("eventtime":12345.678901234}})";
    value v = json::parse(text);
    for (const auto& out : {json::write_file(v), json::write_local(v), json::write_sorted_ascii(v)}) {
        SCOPED_TRACE(out);
        EXPECT_TRUE(json::equal(json::parse(out), v));
    }
    // Without the lone surrogate the relay form round-trips as well, byte for byte
    // through a second pass.
    v.as_object()["result"].as_object()["status"].as_object()["names"].as_array().pop_back();
    const std::string relay = json::write_relay(v);
    EXPECT_EQ(json::wire_bytes(v), relay.size());
    EXPECT_EQ(json::write_relay(json::parse(relay)), relay);
    // Writing, parsing and writing again must change nothing, so the file form is a fixed point as
    // well.
    EXPECT_EQ(json::write_file(json::parse(json::write_file(v))), json::write_file(v));
}

}  // namespace
