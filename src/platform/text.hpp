#pragma once
// UTF-8 text helpers. Lengths in code points or bytes as each caller needs;
// cuts fall on whole characters; sorting by code point is plain byte order.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::text {

// Strict UTF-8: no overlongs, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) noexcept;

// Number of code points (each byte of an invalid sequence counts as one).
std::size_t code_points(std::string_view s) noexcept;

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
