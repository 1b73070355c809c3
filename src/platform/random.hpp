#pragma once
// Secure randomness from OpenSSL's generator.
#include <cstddef>
#include <string>

namespace quorvel::random {

std::string bytes(std::size_t n);          // n random bytes; throws RuntimeError on failure
std::string token_urlsafe(std::size_t n);  // n random bytes as unpadded base64url
std::string hex_digits(std::size_t n);     // n random lower-case hexadecimal digits
std::string uuid4();                       // random UUID, 36 lower-case characters

}  // namespace quorvel::random
