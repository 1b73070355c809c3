/*
 * Pins down the UTF-8 helpers byte by byte: validating, counting, cutting, stripping and
 * repairing, with well-formed and malformed input. Most tests walk a table of cases and name the
 * failing one through SCOPED_TRACE. The strict helpers refuse bad input, with an empty optional or
 * a ValueError, while the lenient ones carry on and treat a stray byte as a character of its own.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/errors.hpp"
#include "platform/text.hpp"

namespace text = quorvel::text;

namespace {

TEST(Text, ValidUtf8) {
    // Holds the last code points of the three- and four-byte forms, U+FFFF and U+10FFFF. The text
    // with a NUL needs its explicit length of 3, or it would end at the a.
    const std::string valid[] = {
        "", "abc", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF",
        std::string(100, 'a') + "\xC3\xA9" + std::string(9, 'b'), std::string("a\0b", 3), "\x7F",
    };
    for (const auto& s : valid) {
        SCOPED_TRACE(s);
        EXPECT_TRUE(text::valid_utf8(s));
        EXPECT_TRUE(text::decode(s).has_value());
    }
    // Values just outside the valid ranges: overlong forms (C0 80, E0 9F BF, F0 8F BF BF), the
    // surrogates U+D800 and U+DFFF, U+110000 as F4 90 80 80, and sequences cut short.
    const std::string invalid[] = {
        "\xFF", "\xC0\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xED\xBF\xBF", "\xF0\x8F\xBF\xBF",
        "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xE2\x82", "\x80", "\xC3", "abcdefgh\xFF", "abcdefgh\xC3\xA9\xA9",
    };
    for (const auto& s : invalid) {
        SCOPED_TRACE(s);
        EXPECT_FALSE(text::valid_utf8(s));
        EXPECT_FALSE(text::decode(s).has_value());
    }
}

TEST(Text, CodePoints) {
    struct Case {
        std::string s;
        std::size_t n;
    };
    // Malformed bytes count one each: E2 82 without its third byte is 2, and the encoded surrogate
    // ED A0 80 is 3.
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 3},
        {std::string(20, 'x') + "\xC3\xA9", 21},
        {"\xFF\xFE", 2},
        {"\xE2\x82", 2},
        {"\xED\xA0\x80", 3},
        {"a\xE2\x82\xACz\x80", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.s);
        EXPECT_EQ(text::code_points(c.s), c.n);
    }
}

TEST(Text, EncodeAndDecode) {
    const std::u32string cps = {U'a', 0xE9, 0x20AC, 0x1F600, 0x10FFFF, 0};
    const std::string utf8 = text::encode(cps);
    // The lengths are 1 + 2 + 3 + 4 + 4 + 1 = 15; stating them keeps the final NUL.
    EXPECT_EQ(utf8, std::string("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\0", 15));
    EXPECT_EQ(text::decode(utf8), cps);
    std::string out;
    EXPECT_THROW(text::append_utf8(out, 0x110000), quorvel::ValueError);
}

TEST(Text, StripRemovesExactlyTheTwentyNineSpaces) {
    std::u32string spaces = {0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0x20};
    for (char32_t c = 0x09; c <= 0x0D; ++c) spaces.push_back(c);
    for (char32_t c = 0x1C; c <= 0x1F; ++c) spaces.push_back(c);
    for (char32_t c = 0x2000; c <= 0x200A; ++c) spaces.push_back(c);
    // Nine listed, then 5, 4 and 11 from the three ranges.
    ASSERT_EQ(spaces.size(), 29u);
    for (char32_t c : spaces) EXPECT_TRUE(text::is_strip_space(c)) << std::hex << static_cast<unsigned>(c);

    const std::string all = text::encode(spaces);
    const std::string inner = "a" + all + "b";
    EXPECT_EQ(text::strip(all + inner + all), inner);
    EXPECT_TRUE(text::is_blank(all));
    EXPECT_TRUE(text::is_blank(""));

    // Zero-width space, Mongolian vowel separator, BOM and NUL are not white space.
    for (char32_t kept : {char32_t(0x200B), char32_t(0x180E), char32_t(0xFEFF), char32_t(0)}) {
        SCOPED_TRACE(static_cast<unsigned>(kept));
        EXPECT_FALSE(text::is_strip_space(kept));
        const std::string k = text::encode(std::u32string(1, kept));
        EXPECT_EQ(text::strip(" " + k + " "), k);
        EXPECT_FALSE(text::is_blank(k));
    }
    // Invalid bytes end the stripping, they are not removed.
    EXPECT_EQ(text::strip(" \xFF "), "\xFF");
    // A lone A0 is not U+00A0, which is C2 A0 in UTF-8, so stripping stops there and the space
    // behind it stays.
    EXPECT_EQ(text::strip("\xA0 x"), "\xA0 x");
}

TEST(Text, CutBytesKeepsWholeCharacters) {
    struct Case {
        std::string s;
        std::size_t max;
        std::string expected;
    };
    const std::string grin = "\xF0\x9F\x98\x80";
    // A cut inside a character moves back to its start: a plus a three-byte character leaves just
    // a at limits 2 and 3. Stray bytes belong to no character and are cut at exactly max.
    const Case cases[] = {
        {"abc", 3, "abc"},
        {"abc", 10, "abc"},
        {"abc", 0, ""},
        {"a\xC3\xA9", 2, "a"},
        {"a\xE2\x82\xAC", 2, "a"},
        {"a\xE2\x82\xAC", 3, "a"},
        {"a\xE2\x82\xAC", 4, "a\xE2\x82\xAC"},
        {"abc" + grin, 4, "abc"},
        {"abc" + grin, 5, "abc"},
        {"abc" + grin, 6, "abc"},
        {grin + "x", 3, ""},
        {grin + "x", 4, grin},
        {"ab\xFF\xFF", 3, "ab\xFF"},
        {"ab\x80\x80\x80\x80", 5, "ab\x80\x80\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.s + " @" + std::to_string(c.max));
        EXPECT_EQ(text::cut_bytes(c.s, c.max), c.expected);
    }
    // A 4-byte character straddling a 131072-byte cut.
    const std::string big = std::string(131069, 'a') + grin + "tail";
    // The character ends at 131069 + 4 = 131073, so a limit of 131072 drops it whole.
    EXPECT_EQ(text::cut_bytes(big, 131072).size(), 131069u);
    EXPECT_EQ(text::cut_bytes(big, 131073).size(), 131073u);
}

TEST(Text, TakeCodePoints) {
    const std::string s = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80x";
    EXPECT_EQ(text::take_code_points(s, 0), "");
    EXPECT_EQ(text::take_code_points(s, 2), "\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(text::take_code_points(s, 4), s);
    EXPECT_EQ(text::take_code_points(s, 99), s);
    EXPECT_EQ(text::take_code_points("a\xFF\xFE", 2), "a\xFF");
}

TEST(Text, RepairedReplacesWhatIsNotUtf8) {
    const std::string fffd = "\xEF\xBF\xBD";
    // ED B3 83 is the surrogate U+DCC3 and becomes one replacement, although code_points counts
    // such bytes as three. The literal is split after \x83 because the a and d that follow would
    // be read as more hex digits.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"},
        // A lone surrogate as the JSON reader keeps it: one character.
        {"b\xED\xB3\x83" "ad.gcode", "b" + fffd + "ad.gcode"},
        {"\xED\xA0\x80\xED\xBF\xBF", fffd + fffd},
        // Any other invalid byte: one each.
        {"a\xFF\xFE" "b", "a" + fffd + fffd + "b"},
        {"\xC3", fffd},
        {"\xE2\x82", fffd + fffd},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(text::repaired(in), out) << text::hex(in);
        EXPECT_TRUE(text::valid_utf8(text::repaired(in)));
    }
}

TEST(Text, Hex) {
    EXPECT_EQ(text::hex(std::string("\x00\x01\xAB\xFF", 4)), "0001abff");
    EXPECT_EQ(text::hex(""), "");
}

}  // namespace
