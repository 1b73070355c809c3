#pragma once
// Unicode properties and case mapping from ICU; never hand tables.
#include <string>
#include <string_view>

namespace quorvel::unicode {

// Full Unicode case mapping, locale-independent ("ß" -> "SS"), like Python's
// str.lower()/str.upper(). Input must be valid UTF-8.
std::string to_lower(std::string_view utf8);
std::string to_upper(std::string_view utf8);

// Python str.isdigit() for one code point (Numeric_Type Digit or Decimal).
bool is_digit(char32_t cp) noexcept;
// Python str.isdecimal() for one code point (General_Category Nd).
bool is_decimal(char32_t cp) noexcept;
// Python str.isalpha() for one code point (categories Lm, Lt, Lu, Ll, Lo).
bool is_alpha(char32_t cp) noexcept;
// Python str.isalnum() for one code point.
bool is_alnum(char32_t cp) noexcept;
// Whole-text forms: true when the text is non-empty and every code point passes.
bool all_digits(std::string_view utf8);
bool all_decimal(std::string_view utf8);
// Python str.isidentifier().
bool is_identifier(std::string_view utf8);

}  // namespace quorvel::unicode
