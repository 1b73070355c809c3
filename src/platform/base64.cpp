/*
 * Converts between raw bytes and Base64 text in two alphabets. Both encoders share one routine
 * that takes the alphabet and a padding flag; both decoders end in one strict routine driven by a
 * reverse lookup table built at compile time. Unpadded URL-safe text is first padded to a multiple
 * of four, so the same checks apply to it.
 */
#include "platform/base64.hpp"

#include <array>
#include <cstdint>

namespace quorvel::base64 {

namespace {

constexpr char STANDARD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL_SAFE[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts an alphabet: each character's byte value maps to its 6-bit index, and the other entries
// stay -1, which the decoder takes as a refusal. The cast to unsigned char keeps the index
// non-negative where char is signed.
constexpr std::array<std::int8_t, 256> make_table(const char* alphabet) {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}

constexpr auto STANDARD_TABLE = make_table(STANDARD);
constexpr auto URL_SAFE_TABLE = make_table(URL_SAFE);

std::string encode_with(std::string_view bytes, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    // One or two bytes can remain. They are shifted to the top of the 24-bit group, so the missing
    // low bits are zero, as the decoder demands: "A" (0x41) gives indexes 16 and 16, hence "QQ=="
    // or, unpadded, "QQ".
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t(p[i]) << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (pad) out.append("==");
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        if (pad) out.push_back('=');
    }
    return out;
}

// Decodes padded text (length a multiple of 4). Refuses characters outside
// the alphabet, padding anywhere but at the end, and non-zero trailing bits,
// so every accepted text is the one canonical encoding of its bytes.
std::optional<std::string> decode_padded(std::string_view text, const std::array<std::int8_t, 256>& table) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        padding = 1;
        // The length is a non-zero multiple of 4 here, so this index is in range.
        if (text[text.size() - 2] == '=') padding = 2;
    }
    const std::size_t data_chars = text.size() - padding;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    // Old bits may shift out of the top of acc, since at most 12 are pending. "QQ==" leaves 1040
    // with 12 bits: 1040 >> 4 is 65, "A", and the low 4 bits are zero. "QR==" leaves 1041 and is
    // refused.
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_chars; ++i) {
        const std::int8_t v = table[static_cast<unsigned char>(text[i])];
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Left-over bits of the last group must be zero.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace

std::string encode(std::string_view bytes) { return encode_with(bytes, STANDARD, true); }

std::optional<std::string> decode(std::string_view text) { return decode_padded(text, STANDARD_TABLE); }

std::string encode_url(std::string_view bytes) { return encode_with(bytes, URL_SAFE, false); }

std::optional<std::string> decode_url(std::string_view text) {
    if (text.size() % 4 == 0) return decode_padded(text, URL_SAFE_TABLE);
    std::string padded(text);
    // A length of 1 mod 4 gets three "=", of which the decoder strips only two; the third is
    // looked up as data and refused.
    padded.append(4 - text.size() % 4, '=');
    return decode_padded(padded, URL_SAFE_TABLE);
}

}  // namespace quorvel::base64
