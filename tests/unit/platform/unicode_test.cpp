/*
 * Checks case mapping, character classes and whole-text tests against Python's results, written
 * out as UTF-8 bytes or booleans. Case mapping is tried on whole strings, because a result can be
 * longer than its input or depend on neighbouring letters, while the class tests take one code
 * point. On undecodable bytes the case functions throw a ValueError, whereas the whole-text tests
 * simply answer false.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/errors.hpp"
#include "platform/unicode.hpp"

namespace uni = quorvel::unicode;

namespace {

// Expected values are Python 3.11's str.lower() and str.upper().
TEST(Unicode, CaseMappingIsFullAndLocaleIndependent) {
    struct Case {
        const char* text;
        const char* lower;
        const char* upper;
    };
    // Lengths can change: U+00DF becomes SS in upper case, and U+0130 becomes i plus a combining
    // dot in lower case. A sigma is lowered to CF 82 at the end of a word and to CF 83 elsewhere,
    // so letters cannot be mapped one at a time.
    const Case cases[] = {
        {"abcDEF_1", "abcdef_1", "ABCDEF_1"},
        {"", "", ""},
        {"\xC3\x9F", "\xC3\x9F", "SS"},                                       // ß
        {"Stra\xC3\x9F" "e", "stra\xC3\x9F" "e", "STRASSE"},
        {"\xC4\xB0", "i\xCC\x87", "\xC4\xB0"},                                // İ
        {"\xEF\xAC\x81", "\xEF\xAC\x81", "FI"},                               // ﬁ
        {"\xC5\x89", "\xC5\x89", "\xCA\xBCN"},                                // ŉ
        {"\xC7\x85", "\xC7\x86", "\xC7\x84"},                                 // ǅ
        {"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE", "\xC3\x80\xC3\x89\xC3\x8E"},
        // Final sigma: ΣΑΣ ΟΔΟΣ -> σας οδος
        {"\xCE\xA3\xCE\x91\xCE\xA3 \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
         "\xCF\x83\xCE\xB1\xCF\x82 \xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82",
         "\xCE\xA3\xCE\x91\xCE\xA3 \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"},
        {"\xF0\x90\x90\x80x", "\xF0\x90\x90\xA8x", "\xF0\x90\x90\x80X"},     // Deseret, beyond the BMP
        {"A\xED\xA0\x80" "b\xC3\xA9", "a\xED\xA0\x80" "b\xC3\xA9", "A\xED\xA0\x80" "B\xC3\x89"},  // lone surrogate kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(uni::to_lower(c.text), c.lower);
        EXPECT_EQ(uni::to_upper(c.text), c.upper);
    }
    // A bad byte throws even behind a valid character. The encoded surrogate in the table is the
    // exception and passes through unchanged.
    EXPECT_THROW(uni::to_lower("\xC3\xA9\xFF"), quorvel::ValueError);
    EXPECT_THROW(uni::to_upper("\xC0\xAF"), quorvel::ValueError);
}

TEST(Unicode, CharacterClassesMatchPython) {
    struct Case {
        char32_t cp;
        bool digit, decimal, alpha, alnum;
    };
    // The classes nest: a decimal is also a digit, and digits and letters are also alnum.
    // Superscript two is a digit but no decimal; one half is neither, yet still alnum.
    const Case cases[] = {
        {U'1', true, true, false, true},
        {U'a', false, false, true, true},
        {U'_', false, false, false, false},
        {U' ', false, false, false, false},
        {0x00B2, true, false, false, true},   // superscript two
        {0x0663, true, true, false, true},    // Arabic-Indic three
        {0x216B, false, false, false, true},  // Roman numeral twelve
        {0x00BD, false, false, false, true},  // one half
        {0x00AA, false, false, true, true},   // feminine ordinal (Lo)
        {0x3007, false, false, false, true},  // ideographic zero (Nl)
        {0x01C5, false, false, true, true},   // title case (Lt)
        {0x02B0, false, false, true, true},   // modifier letter (Lm)
        {0xD800, false, false, false, false}, // lone surrogate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.cp));
        EXPECT_EQ(uni::is_digit(c.cp), c.digit);
        EXPECT_EQ(uni::is_decimal(c.cp), c.decimal);
        EXPECT_EQ(uni::is_alpha(c.cp), c.alpha);
        EXPECT_EQ(uni::is_alnum(c.cp), c.alnum);
    }
}

TEST(Unicode, WholeTextTests) {
    // C2 B2 is superscript two, so it passes as a digit and fails as a decimal. D9 A3 is the
    // Arabic-Indic three and passes both.
    EXPECT_TRUE(uni::all_digits("0123\xC2\xB2"));
    EXPECT_FALSE(uni::all_decimal("0123\xC2\xB2"));
    EXPECT_TRUE(uni::all_decimal("12\xD9\xA3"));
    // Empty text has no character that could fail, yet the answer has to be false.
    EXPECT_FALSE(uni::all_digits(""));
    EXPECT_FALSE(uni::all_decimal(""));
    EXPECT_FALSE(uni::all_digits("12a"));
    EXPECT_FALSE(uni::all_digits("1\xFF"));

    struct Case {
        const char* text;
        bool identifier;
    };
    const Case cases[] = {
        {"_a", true},  {"a1", true},  {"1a", false},  {"", false},
        {"\xC3\xA4_x", true},        // ä_x
        {"\xE2\x84\x98x", true},     // ℘ (Other_ID_Start)
        {"x\xC2\xB7y", true},        // middle dot continues
        {"\xC2\xB7x", false},        // but does not start
        {"a-b", false}, {"a b", false}, {"\xC7\x85", true}, {"a\xFF", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(uni::is_identifier(c.text), c.identifier);
    }
}

}  // namespace
