#pragma once
// Base64: standard alphabet with "=" padding, and the URL-safe alphabet with
// the padding left off. Decoders are strict and return nullopt on any defect.
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::base64 {

std::string encode(std::string_view bytes);                     // standard, padded
std::optional<std::string> decode(std::string_view text);       // standard, padding required
std::string encode_url(std::string_view bytes);                 // url-safe, unpadded
// URL-safe; padding optional (restored before decoding); refuses characters
// outside the alphabet, a length of 1 mod 4 and non-zero trailing bits.
std::optional<std::string> decode_url(std::string_view text);

}  // namespace quorvel::base64
