#pragma once
// The device's two key pairs and the self-signed certificate of its TLS key.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "security/openssl.hpp"

namespace quorvel::security {

inline constexpr const char* DEVICE_KEY_FILE = "device-ed25519.pem";
inline constexpr const char* TLS_KEY_FILE = "tls-ecdsa-p256.pem";
inline constexpr const char* CERTIFICATE_FILE = "tls-cert.pem";

class DeviceIdentity;

// Loads the device keys and certificate from `data_dir`, creating whatever is
// missing (keys once, the certificate whenever it does not hold the TLS key
// or is not valid at the clock's time).
// Blocking; call before the event loop starts. Errors:
//  - ValueError "Device key is not Ed25519" / "TLS key is not ECDSA P-256";
//  - ValueError "Key file <path> holds no unencrypted PEM private key", or
//    for a device id the certificate cannot hold;
//  - OSError for file-system failures.
// `clock` gives the certificate's validity start (tests only).
DeviceIdentity ensure_device_identity(const std::filesystem::path& data_dir, std::string_view device_id,
                                      const platform::Clock& clock = platform::Clock{});

// Immutable; the derived texts are computed at every call.
class DeviceIdentity {
public:
    // The Ed25519 signing key.
    const PKey& private_key() const noexcept { return private_key_; }
    // The P-256 key of the local HTTPS server.
    const PKey& tls_private_key() const noexcept { return tls_private_key_; }
    const std::filesystem::path& certificate_path() const noexcept { return certificate_path_; }
    // The TLS key's file ("tls-ecdsa-p256.pem"), loaded beside the certificate.
    const std::filesystem::path& private_key_path() const noexcept { return private_key_path_; }

    // "PUBLIC KEY" PEM of the signing key, every line ending in "\n" (113 bytes).
    std::string public_key_pem() const;
    // Standard padded Base64 of SHA-256 over the DER SubjectPublicKeyInfo.
    std::string spki_sha256() const;
    std::string tls_spki_sha256() const;

    // 64-byte Ed25519 signature of `data` with the signing key.
    std::string sign(std::string_view data) const;

private:
    friend DeviceIdentity ensure_device_identity(const std::filesystem::path&, std::string_view,
                                                 const platform::Clock&);
    DeviceIdentity(PKey private_key, PKey tls_private_key, std::filesystem::path certificate_path,
                   std::filesystem::path private_key_path)
        : private_key_(std::move(private_key)),
          tls_private_key_(std::move(tls_private_key)),
          certificate_path_(std::move(certificate_path)),
          private_key_path_(std::move(private_key_path)) {}

    PKey private_key_;
    PKey tls_private_key_;
    std::filesystem::path certificate_path_;
    std::filesystem::path private_key_path_;
};

namespace detail {
// PEM of a new self-signed certificate for `tls_key` (ValueError for a device
// id the certificate cannot hold).
std::string build_certificate_pem(const PKey& tls_key, std::string_view device_id, std::int64_t unix_now);
// True when the first certificate in `pem` holds exactly the public key of `tls_key`.
bool certificate_matches(std::string_view pem, const PKey& tls_key) noexcept;
// True when the first certificate in `pem` is valid at `unix_now` (neither
// expired nor not yet valid).
bool certificate_valid_at(std::string_view pem, std::int64_t unix_now) noexcept;
}  // namespace detail

}  // namespace quorvel::security
