#pragma once
// Test helpers written straight on OpenSSL, independent of the code under test.
#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"

namespace quorvel::security::test {

using Key = std::shared_ptr<EVP_PKEY>;

// A fresh directory under the system temporary directory, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

Key raw_keygen(const char* type, const char* curve = nullptr);  // "ED25519", or "EC" with "P-256"/"P-384"
std::string raw_private_pem(const Key& key, const char* password = nullptr);
std::string raw_public_pem(const Key& key);
Key raw_load_public_pem(std::string_view pem);
std::string raw_spki_der(const Key& key);
std::string raw_sha256(std::string_view data);
std::string raw_ed25519_sign(const Key& key, std::string_view data);
bool raw_ed25519_verify(const Key& key, std::string_view data, std::string_view sig);
std::string raw_ecdsa_sign(const Key& key, std::string_view data);  // DER, SHA-256

std::string std_b64(std::string_view bytes);                // padded standard Base64
std::string std_b64_decode(std::string_view text);          // of well-formed text
std::string url_b64(std::string_view bytes);                // unpadded base64url
std::string url_b64_decode(std::string_view text);          // of well-formed text
std::string hex(std::string_view bytes);

// Platform token: base64url(payload) "." base64url(Ed25519 signature).
std::string make_token(const Key& platform_key, std::string_view payload);

std::string read_all(const std::filesystem::path& path);
void write_all(const std::filesystem::path& path, std::string_view content);
unsigned file_mode(const std::filesystem::path& path);
std::vector<std::string> list_dir(const std::filesystem::path& dir);  // sorted names

// Runs fn and returns "<Kind>: <message>", or "ok" when nothing is thrown.
template <typename Fn>
std::string outcome(Fn&& fn) {
    try {
        fn();
        return "ok";
    } catch (const std::exception& e) {
        return std::string(error_kind(e)) + ": " + e.what();
    }
}

}  // namespace quorvel::security::test
