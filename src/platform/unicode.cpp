/*
 * Maps case and tests character classes of UTF-8 text through ICU. Pure ASCII takes a short path
 * in case mapping; other text is turned into UTF-16, mapped by ICU and turned back. The whole-text
 * tests decode one code point at a time and hand it to a per-character test, stopping at the first
 * that fails. Invalid UTF-8 makes the mappings throw ValueError, while the whole-text tests answer
 * false.
 */
#include "platform/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <vector>

#include "platform/errors.hpp"
#include "platform/text.hpp"

namespace quorvel::unicode {

namespace {

bool is_ascii(std::string_view s) noexcept {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// ASCII text needs no ICU: flip the case of the letters first..last.
std::string map_ascii(std::string_view s, char first, char last) {
    std::string out(s);
    for (char& c : out) {
        // Upper and lower case differ only in bit 0x20: 'A' (0x41) gives 'a' (0x61). The range
        // test keeps other characters out, as '[' would turn into '{'.
        if (c >= first && c <= last) c = static_cast<char>(c ^ 0x20);
    }
    return out;
}

// UTF-8 to UTF-16. Lone surrogates (in their generalized 3-byte form, as the
// JSON reader keeps them) pass through as single code units, so case mapping
// leaves them alone as Python does.
std::vector<UChar> to_utf16(std::string_view s) {
    std::vector<UChar> out;
    out.reserve(s.size());
    while (!s.empty()) {
        char32_t cp;
        const std::size_t len = text::decode_one(s, cp, /*allow_surrogates=*/true);
        if (len == 0) throw ValueError("Text is not valid UTF-8");
        if (cp >= 0x10000) {
            // U+1F600 less 0x10000 is 0xF600: its upper bits give the unit D83D, its low ten bits
            // DE00.
            out.push_back(static_cast<UChar>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<UChar>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<UChar>(cp));
        }
        s.remove_prefix(len);
    }
    return out;
}

std::string from_utf16(const UChar* units, std::size_t n) {
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        char32_t cp = units[i];
        // Only a high unit directly followed by a low one is joined. An unpaired unit falls
        // through and is written in the three-byte form that to_utf16() accepts.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        text::append_utf8(out, cp);
    }
    return out;
}

using CaseMap = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

std::string map_case(std::string_view utf8, CaseMap mapping) {
    const std::vector<UChar> src = to_utf16(utf8);
    // ICU counts in int32_t; a quarter of its range leaves room for a result longer than the
    // source.
    if (src.size() > static_cast<std::size_t>(INT32_MAX / 4)) throw ValueError("Text is too long");
    const auto src_len = static_cast<int32_t>(src.size());
    std::vector<UChar> dest(src.size() + 16);
    for (;;) {
        // Reset on each pass, because ICU functions do nothing when handed a status that already
        // holds a failure.
        UErrorCode status = U_ZERO_ERROR;
        // The root locale: full, locale-independent mappings ("ß" -> "SS").
        const int32_t n = mapping(dest.data(), static_cast<int32_t>(dest.size()), src.data(), src_len, "", &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow n is the full length needed, so the next pass fits. There is then no
            // room for a terminator, which ICU reports as a warning, not a failure; from_utf16()
            // gets the length explicitly and needs none.
            dest.resize(static_cast<std::size_t>(n));
            continue;
        }
        if (U_FAILURE(status)) throw ValueError(std::string("Case mapping failed: ") + u_errorName(status));
        return from_utf16(dest.data(), static_cast<std::size_t>(n));
    }
}

// The empty check is needed because the loop alone would pass empty text. Surrogates in three-byte
// form are decoded and left for the test to judge.
template <class Test>
bool all_code_points(std::string_view utf8, Test test) {
    if (utf8.empty()) return false;
    while (!utf8.empty()) {
        char32_t cp;
        const std::size_t len = text::decode_one(utf8, cp, /*allow_surrogates=*/true);
        if (len == 0 || !test(cp)) return false;
        utf8.remove_prefix(len);
    }
    return true;
}

}  // namespace

std::string to_lower(std::string_view utf8) {
    return is_ascii(utf8) ? map_ascii(utf8, 'A', 'Z') : map_case(utf8, u_strToLower);
}

std::string to_upper(std::string_view utf8) {
    return is_ascii(utf8) ? map_ascii(utf8, 'a', 'z') : map_case(utf8, u_strToUpper);
}

// Wider than is_decimal(): a superscript two (U+00B2) has numeric type Digit and passes here, but
// is no decimal digit number.
bool is_digit(char32_t cp) noexcept {
    const auto type = u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE);
    return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

bool is_decimal(char32_t cp) noexcept {
    return u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER;
}

bool is_alpha(char32_t cp) noexcept {
    switch (u_charType(static_cast<UChar32>(cp))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
        return true;
    default:
        return false;
    }
}

// Any numeric type will do, so "½" passes although is_digit() refuses it.
bool is_alnum(char32_t cp) noexcept {
    // Python: isalpha() or isdecimal() or isdigit() or isnumeric().
    return is_alpha(cp) ||
           u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool all_digits(std::string_view utf8) { return all_code_points(utf8, is_digit); }

bool all_decimal(std::string_view utf8) { return all_code_points(utf8, is_decimal); }

bool is_identifier(std::string_view utf8) {
    // Captured by reference, so the flag lasts from one call of the test to the next; the result
    // depends on the code points arriving in text order.
    bool first = true;
    return all_code_points(utf8, [&first](char32_t cp) {
        const auto c = static_cast<UChar32>(cp);
        // The underscore is not in XID_Start and has to be named for the first place, while
        // XID_Continue includes it: "_a1" passes, "1a" fails.
        const bool ok = first ? (cp == U'_' || u_hasBinaryProperty(c, UCHAR_XID_START))
                              : u_hasBinaryProperty(c, UCHAR_XID_CONTINUE);
        first = false;
        return ok;
    });
}

}  // namespace quorvel::unicode
