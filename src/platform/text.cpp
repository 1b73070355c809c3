/*
 * Checks, measures, cuts, strips and repairs UTF-8 held in byte strings, and converts it to and
 * from code points. Reading leans on decode_one(), whose zero length marks an invalid front, and
 * each function decides what that means: valid_utf8() and decode() reject the text, strip() stops
 * there, and the counting functions take one byte and go on. The views that the trimming functions
 * return point into the caller's bytes and last no longer than those.
 */
#include "platform/text.hpp"

#include <cstring>

#include "platform/errors.hpp"

namespace quorvel::text {

namespace {

inline bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

// Length of the "character" at the front of s: a valid sequence, or one byte
// of an invalid one. s must not be empty.
inline std::size_t step(std::string_view s) noexcept {
    if (static_cast<unsigned char>(s[0]) < 0x80) return 1;
    char32_t cp;
    std::size_t n = decode_one(s, cp);
    // Zero becomes one so that a loop advancing by step() keeps moving. E2 82 without its third
    // byte therefore counts as two characters.
    return n ? n : 1;
}

// True when the 8 bytes at p are all ASCII.
inline bool ascii8(const char* p) noexcept {
    std::uint64_t w;
    // memcpy allows an unaligned p. The mask tests the top bit of each byte, so the machine's byte
    // order does not matter.
    std::memcpy(&w, p, 8);
    return (w & 0x8080808080808080ULL) == 0;
}

}  // namespace

bool valid_utf8(std::string_view s) noexcept {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        // The bound must come first, since ascii8() reads eight bytes regardless. A block holding
        // any non-ASCII byte, or a tail under eight bytes, takes the slower path below.
        if (i + 8 <= n && ascii8(s.data() + i)) {
            i += 8;
            continue;
        }
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t cp;
        std::size_t len = decode_one(s.substr(i), cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::size_t code_points(std::string_view s) noexcept {
    std::size_t count = 0;
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        if (i + 8 <= n && ascii8(s.data() + i)) {
            i += 8;
            count += 8;
            continue;
        }
        i += step(s.substr(i));
        ++count;
    }
    return count;
}

std::string repaired(std::string_view s) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        std::size_t start = i;
        // The valid run first, copied whole.
        while (i < n) {
            if (static_cast<unsigned char>(s[i]) < 0x80) {
                ++i;
                continue;
            }
            char32_t cp;
            const std::size_t len = decode_one(s.substr(i), cp);
            if (len == 0) break;
            i += len;
        }
        out.append(s.substr(start, i - start));
        if (i == n) break;
        char32_t cp;
        // The strict decode has just refused this spot, so a length here can only mean a
        // surrogate: ED A0 80 is replaced once as a whole, while a stray FF advances by one byte.
        const std::size_t len = decode_one(s.substr(i), cp, /*allow_surrogates=*/true);
        out.append(REPLACEMENT);
        i += len != 0 ? len : 1;
    }
    return out;
}

std::optional<std::u32string> decode(std::string_view s) {
    std::u32string out;
    // Enough for any input, as a code point takes at least one byte.
    out.reserve(s.size());
    while (!s.empty()) {
        char32_t cp;
        std::size_t len = decode_one(s, cp);
        if (len == 0) return std::nullopt;
        out.push_back(cp);
        s.remove_prefix(len);
    }
    return out;
}

// Splits the code point into groups of six bits behind a lead byte that tells the length: U+20AC
// becomes E2 82 AC. Surrogates are encoded as three bytes rather than refused, and the UTF-16
// conversion in unicode.cpp relies on that for unpaired ones.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        throw ValueError("Code point out of range");
    }
}

std::string encode(std::u32string_view cps) {
    std::string out;
    out.reserve(cps.size());
    for (char32_t cp : cps) append_utf8(out, cp);
    return out;
}

bool is_strip_space(char32_t cp) noexcept {
    // Within the control range, 0x0E to 0x1B are not stripped.
    if (cp <= 0x20) return (cp >= 0x09 && cp <= 0x0D) || cp >= 0x1C;
    if (cp < 0x85) return false;
    switch (cp) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view strip(std::string_view s) noexcept {
    while (!s.empty()) {
        char32_t cp;
        std::size_t len = decode_one(s, cp);
        // An invalid sequence counts as text and ends the stripping. The length is tested first
        // because cp is not set when it is zero.
        if (len == 0 || !is_strip_space(cp)) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        // Start of the last character: back over at most three continuation bytes.
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 &&
               is_continuation(static_cast<unsigned char>(s[start]))) {
            --start;
        }
        char32_t cp;
        std::size_t len = decode_one(s.substr(start), cp);
        // The sequence must reach exactly to the end of s; otherwise the tail is invalid and
        // stays. A matching length is at least one, so cp is set by the time it is tested.
        if (len != s.size() - start || !is_strip_space(cp)) break;
        s.remove_suffix(len);
    }
    return s;
}

bool is_blank(std::string_view s) noexcept { return strip(s).empty(); }

std::string_view cut_bytes(std::string_view s, std::size_t max_bytes) noexcept {
    if (s.size() <= max_bytes) return s;
    if (max_bytes == 0) return {};
    // Find the nearest character start before the cut; if a valid sequence
    // starting there runs past the cut, cut before it.
    std::size_t j = max_bytes - 1;
    // Three bytes back are enough: a four-byte character split by the limit has at most three
    // bytes before it.
    const std::size_t lowest = max_bytes >= 3 ? max_bytes - 3 : 0;
    while (j > lowest && is_continuation(static_cast<unsigned char>(s[j]))) --j;
    if (!is_continuation(static_cast<unsigned char>(s[j]))) {
        char32_t cp;
        std::size_t len = decode_one(s.substr(j), cp);
        // For "a€" (61 E2 82 AC) and a limit of 3, j moves from 2 to 1, the sequence would end at
        // 4, and only "a" is returned. Invalid bytes have no character to keep whole, so they are
        // cut at the limit itself.
        if (len != 0 && j + len > max_bytes) return s.substr(0, j);
    }
    return s.substr(0, max_bytes);
}

// Counts as code_points() does, each invalid byte being one; a text with fewer than n comes back
// whole.
std::string_view take_code_points(std::string_view s, std::size_t n) noexcept {
    std::size_t i = 0;
    while (n > 0 && i < s.size()) {
        i += step(s.substr(i));
        --n;
    }
    return s.substr(0, i);
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Converted to unsigned first, as a negative char would index outside the digit table.
        auto b = static_cast<unsigned char>(bytes[i]);
        out[2 * i] = digits[b >> 4];
        out[2 * i + 1] = digits[b & 0x0F];
    }
    return out;
}

}  // namespace quorvel::text
