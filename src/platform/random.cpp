/*
 * Draws secure random bytes from OpenSSL and shapes them into text. The token, hexadecimal and
 * UUID forms take their raw bytes from bytes(), so a failing generator surfaces from them as its
 * RuntimeError.
 */
#include "platform/random.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "platform/base64.hpp"
#include "platform/errors.hpp"
#include "platform/text.hpp"

namespace quorvel::random {

std::string bytes(std::size_t n) {
    std::string out(n, '\0');
    std::size_t done = 0;
    while (done < n) {
        // RAND_bytes takes its length as an int, so a request over INT_MAX is filled in several
        // chunks.
        const int chunk = static_cast<int>(std::min<std::size_t>(n - done, INT_MAX));
        if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
            throw RuntimeError("Secure random source failed");
        }
        done += static_cast<std::size_t>(chunk);
    }
    return out;
}

std::string token_urlsafe(std::size_t n) { return base64::encode_url(bytes(n)); }

std::string hex_digits(std::size_t n) {
    // Rounded up for an odd n: 5 digits take 3 bytes, and resize() drops the sixth digit.
    std::string out = text::hex(bytes((n + 1) / 2));
    out.resize(n);
    return out;
}

std::string uuid4() {
    std::string b = bytes(16);
    b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);  // version 4
    // Keeps the low six bits: 0xFF becomes 0xBF, so this digit of the text is 8, 9, a or b.
    b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);  // RFC 4122 variant
    const std::string h = text::hex(b);
    return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) + '-' +
           h.substr(20, 12);
}

}  // namespace quorvel::random
