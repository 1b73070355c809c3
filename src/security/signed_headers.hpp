#pragma once
// Base64url helpers of the system, and the signed headers that authenticate
// the agent's HTTP requests to the cloud.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "security/identity.hpp"

namespace quorvel::security {

// Base64url (RFC 4648 section 5) with every trailing "=" removed.
std::string b64url_encode(std::string_view bytes);
// Restores the padding and decodes; ValueError "Invalid base64url text" for
// non-ASCII text, characters outside the alphabet, or text that does not decode.
std::string b64url_decode(std::string_view text);

// Header name and value pairs, in the order they are to be sent.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// X-Quorvel-Device, -Timestamp, -Nonce, -Public-Key, -Signature, and
// X-Quorvel-Credential when `credential` is non-empty (sent, not signed).
// The Ed25519 signature covers device id, timestamp, nonce, public-key text,
// upper-cased method, path and the hex SHA-256 of `body`, joined by "\n".
// ValueError when any of those is not ASCII; nothing is signed then.
HeaderList device_request_headers(const DeviceIdentity& identity, std::string_view device_id,
                                  std::string_view method, std::string_view path, std::string_view body,
                                  std::optional<std::string_view> credential = std::nullopt,
                                  const platform::Clock& clock = platform::Clock{});

}  // namespace quorvel::security
