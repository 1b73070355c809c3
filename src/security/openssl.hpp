#pragma once
// Thin RAII layer over the OpenSSL 3 EVP calls this folder needs. Failures of
// OpenSSL itself become RuntimeError; bad key material becomes ValueError.
#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

namespace quorvel::security {

// Shared handle of an OpenSSL key (public or private).
using PKey = std::shared_ptr<EVP_PKEY>;

namespace detail {

// Takes ownership of a key returned by OpenSSL; nullptr stays empty.
PKey adopt_pkey(EVP_PKEY* key) noexcept;

PKey generate_ed25519();
PKey generate_p256();

// Loads the first PEM private key in `pem`. Never asks for a password: an
// encrypted key fails like any other unreadable one (ValueError).
PKey load_private_key_pem(std::string_view pem);
// Loads the first PEM SubjectPublicKeyInfo in `pem` (ValueError if none).
PKey load_public_key_pem(std::string_view pem);

// Unencrypted PKCS#8 "PRIVATE KEY" PEM of a private key.
std::string private_key_pkcs8_pem(const PKey& key);
// "PUBLIC KEY" PEM of the key's SubjectPublicKeyInfo.
std::string public_key_pem(const PKey& key);
// DER SubjectPublicKeyInfo of the key's public half.
std::string spki_der(const PKey& key);

bool is_ed25519(const PKey& key) noexcept;
bool is_p256(const PKey& key) noexcept;

std::string sha256(std::string_view data);

// Ed25519 signature (64 bytes) of `data`.
std::string ed25519_sign(const PKey& key, std::string_view data);
// True only when `signature` is a valid Ed25519 signature of `data`.
bool ed25519_verify(const PKey& key, std::string_view data, std::string_view signature) noexcept;
// True only when `signature` is a valid DER ECDSA-with-SHA-256 signature of `data`.
bool ecdsa_sha256_verify(const PKey& key, std::string_view data, std::string_view signature) noexcept;

// Password callback that refuses, so OpenSSL never prompts on a terminal.
int refuse_password(char* buf, int size, int rwflag, void* user) noexcept;

}  // namespace detail
}  // namespace quorvel::security
