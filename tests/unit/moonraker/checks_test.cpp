/*
 * Runs the path, identifier and number checks over small tables of accepted and refused inputs,
 * and checks the percent-encoding of paths. The normalized functions and the number check report a
 * refusal as nullopt, while the require functions throw a ValueError with a fixed message. The
 * tests share no state beyond repeat(), which builds inputs that sit right at the length limits.
 */
#include "moonraker/moonraker_checks.hpp"

#include "platform/errors.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel::moonraker {
namespace {

std::string repeat(std::string_view unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += unit;
    }
    return out;
}

TEST(NormalizedGcodePath, AcceptsRelativePathsUnchanged) {
    // Both 1024-byte inputs are at the limit: 512 two-byte characters weigh as much as 1024
    // letters. Leading dots are fine as long as no whole segment is "." or "..".
    for (const std::string& path : std::vector<std::string>{"cube.gcode", "a/b/c.gcode", " spaced name.gcode ", "w\xc3\xbcrfel.gcode", ".hidden",
                             "..foo.gcode", "dir/.../x.gcode", "a\xc2\x85" "b.gcode", repeat("a", 1024),
                             repeat("\xc3\xa9", 512)}) {
        EXPECT_EQ(normalized_gcode_path(path), path) << path;
        EXPECT_EQ(normalized_gcode_path(json::value(path)), path) << path;
    }
}

TEST(NormalizedGcodePath, RefusesEverythingElse) {
    // The NUL case passes its length explicitly, since a plain literal would end at "a". 513
    // two-byte characters make 1026 bytes, over the limit.
    for (const std::string& path : std::vector<std::string>{"/a.gcode", "a/", "a//b", "./a", "a/../b", "..", ".", "a\\b", "a\tb", "a\x7f" "b",
                             std::string("a\0b", 3), "", repeat("a", 1025), repeat("\xc3\xa9", 513),
                             "bad\xff.gcode", "a/./b"}) {
        EXPECT_EQ(normalized_gcode_path(path), std::nullopt) << path;
    }
    for (const char* value : {"null", "5", "true", "[\"a\"]", "{}"}) {
        EXPECT_EQ(normalized_gcode_path(json::parse(value)), std::nullopt) << value;
    }
}

TEST(NormalizedIdentifier, KeepsSurroundingSpacesOfNonBlankIds) {
    EXPECT_EQ(normalized_identifier(json::value(" id "), 128), " id ");
    EXPECT_EQ(normalized_identifier(json::value("00007F53343C3F90"), 128), "00007F53343C3F90");
    // Blank covers Unicode spaces too: U+00A0 and U+3000 are refused like ASCII spaces.
    for (std::string bad : std::vector<std::string>{"", "   ", "\xc2\xa0\xc2\xa0", "a\nb", "a\x7f", "\xe3\x80\x80"}) {
        EXPECT_EQ(normalized_identifier(json::value(bad), 128), std::nullopt) << bad;
    }
    EXPECT_EQ(normalized_identifier(json::value(5), 128), std::nullopt);
}

TEST(RequireJobId, CountsUtf8Bytes) {
    EXPECT_EQ(require_job_id(repeat("a", 128)), repeat("a", 128));
    // 42 three-byte characters are 126 bytes and pass; 43 are 129 and fail, although far fewer
    // than 128 characters.
    EXPECT_EQ(require_job_id(repeat("\xe2\x82\xac", 42)), repeat("\xe2\x82\xac", 42));
    for (const std::string& bad : std::vector<std::string>{repeat("a", 129), repeat("\xe2\x82\xac", 43), std::string(" ")}) {
        try {
            require_job_id(bad);
            ADD_FAILURE() << bad;
        } catch (const ValueError& error) {
            EXPECT_STREQ(error.what(), "Invalid job id");
        }
    }
}

TEST(RequireGcodePath, RefusesClimbingOut) {
    EXPECT_EQ(require_gcode_path("cube.gcode"), "cube.gcode");
    try {
        require_gcode_path("../printer.cfg");
        ADD_FAILURE();
    } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), "Invalid G-code path");
    }
}

TEST(NonnegativeFiniteNumber, Table) {
    struct Case {
        const char* json;
        std::optional<double> expected;
    };
    // "-0.0" is accepted because it compares equal to zero; true is refused rather than read as 1.
    const Case cases[] = {
        {"true", std::nullopt}, {"0", 0.0},           {"3", 3.0},           {"2.5", 2.5},
        {"-0.5", std::nullopt}, {"-0.0", 0.0},        {"NaN", std::nullopt}, {"Infinity", std::nullopt},
        {"-Infinity", std::nullopt}, {"\"3\"", std::nullopt}, {"null", std::nullopt}, {"-1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nonnegative_finite_number(json::parse(c.json)), c.expected) << c.json;
    }
}

TEST(QuotePath, KeepsUnreservedAndSlash) {
    EXPECT_EQ(quote_path("sub dir/a#b.gcode"), "sub%20dir/a%23b.gcode");
    EXPECT_EQ(quote_path("caf\xc3\xa9-1_2.~cfg"), "caf%C3%A9-1_2.~cfg");
    EXPECT_EQ(quote_path("a?b&c=%"), "a%3Fb%26c%3D%25");
}

}  // namespace
}  // namespace quorvel::moonraker
