#pragma once
// UTF-8 text helpers. Lengths in code points or bytes as each caller needs;
// cuts fall on whole characters; sorting by code point is plain byte order.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::text {

// Strict UTF-8: no overlongs, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) noexcept;

// True when every byte is below 0x80.
inline bool is_ascii(std::string_view s) noexcept {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Length (1..4) of the UTF-8 sequence at the front of s, storing its code
// point in cp; 0 when s is empty or starts with an invalid sequence. With
// allow_surrogates the 3-byte forms of U+D800..U+DFFF count as valid (the
// generalized form the JSON reader keeps lone surrogate escapes in).
inline std::size_t decode_one(std::string_view s, char32_t& cp, bool allow_surrogates = false) noexcept {
    if (s.empty()) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    const unsigned char b0 = p[0];
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    if (b0 < 0xC2) return 0;
    if (b0 < 0xE0) {
        if (n < 2 || !cont(p[1])) return 0;
        cp = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
        return 2;
    }
    if (b0 < 0xF0) {
        if (n < 3 || !cont(p[1]) || !cont(p[2])) return 0;
        if (b0 == 0xE0 && p[1] < 0xA0) return 0;                       // overlong
        if (b0 == 0xED && p[1] >= 0xA0 && !allow_surrogates) return 0;  // surrogate
        cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        return 3;
    }
    if (b0 < 0xF5) {
        if (n < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
        if (b0 == 0xF0 && p[1] < 0x90) return 0;  // overlong
        if (b0 == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
        cp = (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
             (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
        return 4;
    }
    return 0;
}

// Number of code points (each byte of an invalid sequence counts as one).
std::size_t code_points(std::string_view s) noexcept;

// The text as valid UTF-8: a lone surrogate kept by the JSON reader becomes
// one U+FFFD, and so does each byte of any other invalid sequence.
std::string repaired(std::string_view s);

// Decodes valid UTF-8 into code points; nullopt for invalid input.
std::optional<std::u32string> decode(std::string_view s);
// Encodes one code point (no checks beyond the range).
void append_utf8(std::string& out, char32_t cp);
std::string encode(std::u32string_view cps);

// The 29 white-space code points that stripping removes: U+0009..U+000D,
// U+001C..U+001F, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_strip_space(char32_t cp) noexcept;
// Removes those code points from both ends only.
std::string_view strip(std::string_view s) noexcept;
// True when nothing is left after strip().
bool is_blank(std::string_view s) noexcept;

// Longest prefix of whole characters that is at most max_bytes bytes long.
std::string_view cut_bytes(std::string_view s, std::size_t max_bytes) noexcept;
// The first n code points.
std::string_view take_code_points(std::string_view s, std::size_t n) noexcept;

// Lower-case hexadecimal of bytes.
std::string hex(std::string_view bytes);

}  // namespace quorvel::text
