/*
 * Checks the random helpers by what holds for every result, such as sizes, alphabets and fixed
 * positions, and by the absence of repeats, since the values themselves cannot be predicted.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/base64.hpp"
#include "platform/random.hpp"

namespace rnd = quorvel::random;

namespace {

bool all_of(const std::string& s, std::string_view alphabet) {
    return s.find_first_not_of(alphabet) == std::string::npos;
}

TEST(Random, SizesAndAlphabets) {
    EXPECT_EQ(rnd::bytes(0).size(), 0u);
    EXPECT_EQ(rnd::bytes(33).size(), 33u);
    EXPECT_NE(rnd::bytes(32), rnd::bytes(32));

    const std::string token = rnd::token_urlsafe(32);
    // Unpadded base64 needs 4n/3 characters, rounded up: 32 bytes give 43 and 18 give 24. Padding
    // would make the first 44.
    EXPECT_EQ(token.size(), 43u);
    EXPECT_TRUE(all_of(token, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"));
    EXPECT_EQ(quorvel::base64::decode_url(token)->size(), 32u);
    EXPECT_EQ(rnd::token_urlsafe(18).size(), 24u);

    for (std::size_t n : {0u, 1u, 7u, 32u}) {
        const std::string h = rnd::hex_digits(n);
        EXPECT_EQ(h.size(), n);
        EXPECT_TRUE(all_of(h, "0123456789abcdef"));
    }
}

TEST(Random, Uuid4HasVersionAndVariant) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = rnd::uuid4();
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[pos], '-');
        // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where
        // the top two bits are 10, so 8, 9, a or b.
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        std::string digits = id;
        std::erase(digits, '-');
        EXPECT_TRUE(all_of(digits, "0123456789abcdef"));
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
