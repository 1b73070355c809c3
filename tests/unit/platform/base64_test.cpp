/*
 * Pins the base64 codec in both alphabets with fixed vectors, round trips over binary data, and
 * lists of malformed text the decoders must refuse. Refusal shows as an empty optional, while
 * empty input is valid and decodes to an empty string.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/base64.hpp"

namespace b64 = quorvel::base64;

namespace {

TEST(Base64, EncodeLengthsAndAlphabets) {
    EXPECT_EQ(b64::encode(""), "");
    EXPECT_EQ(b64::encode("f"), "Zg==");
    EXPECT_EQ(b64::encode("fo"), "Zm8=");
    EXPECT_EQ(b64::encode("foo"), "Zm9v");
    EXPECT_EQ(b64::encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(b64::encode("\xFB\xFF\xBF"), "+/+/");
    EXPECT_EQ(b64::encode_url("\xFB\xFF\xBF"), "-_-_");
    for (std::size_t n : {0u, 1u, 2u, 3u, 64u}) {
        // Unpadded output needs 4n/3 characters rounded up: 1 byte gives 2, 64 give 86. Bytes of
        // 0xFF produce index 63, which the standard alphabet would print as a slash.
        const std::string out = b64::encode_url(std::string(n, '\xFF'));
        EXPECT_EQ(out.size(), (n * 4 + 2) / 3) << n;
        EXPECT_EQ(out.find_first_of("=+/"), std::string::npos);
    }
    EXPECT_EQ(b64::encode_url(std::string(64, 'x')).size(), 86u);
}

TEST(Base64, RoundTrips) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        // For n = 37 this is bytes 0 to 36 plus the last 37 % 7 = 2 bytes, 39 in all. At n = 0
        // substr starts at the size itself, which is allowed and yields nothing.
        const std::string bytes = all.substr(0, n) + all.substr(256 - n % 7);
        EXPECT_EQ(b64::decode(b64::encode(bytes)), bytes);
        const std::string url = b64::encode_url(bytes);
        EXPECT_EQ(b64::decode_url(url), bytes);
        std::string padded = url;
        // The outer % 4 turns a gap of 4 into 0 when the length is already a multiple of 4.
        padded.append((4 - url.size() % 4) % 4, '=');
        EXPECT_EQ(b64::decode_url(padded), bytes);
    }
}

TEST(Base64, StandardDecoderIsStrict) {
    // In "Zh==" the h is index 33, binary 100001. One byte uses its top two bits, so the low four
    // must be zero, as in g = 32.
    const char* bad[] = {
        "Zg",       // padding required
        "Zg=",      // short padding
        "Z===",     // a single data character
        "====",     // padding only
        "Zh==",     // non-zero trailing bits
        "Zm9=",     // non-zero trailing bits
        "Zm=v",     // padding inside
        "Zm9v\n",   // white space
        "Zm 9v",    //
        "-_-_",     // url-safe alphabet
        "Zm9vYmFy=",
        "\xC3\xA9\xC3\xA9",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(b64::decode(text).has_value());
    }
}

TEST(Base64, UrlDecoderIsStrict) {
    EXPECT_EQ(b64::decode_url("Zg"), "f");
    EXPECT_EQ(b64::decode_url("Zg=="), "f");
    EXPECT_EQ(b64::decode_url("Zg="), "f");  // padding completed before decoding
    EXPECT_EQ(b64::decode_url(""), "");
    const char* bad[] = {
        "Z", "Zm9vY", "Zm9vYmFyZ",  // 1, 5 and 9 characters
        "Zh", "Zm9", "Zm8_Zh",      // non-zero trailing bits
        "+/+/", "Zm9v=", "Zm=v", "Zg===", "====", "Zm9v\n", "\xC3\xA9\xC3\xA9", "Zm9v.Zm9v",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(b64::decode_url(text).has_value());
    }
}

}  // namespace
