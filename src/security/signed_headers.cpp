/*
 * Builds the headers that prove a request comes from this device. The values to be signed are
 * collected first, joined into one text, checked for ASCII and signed with the identity's key; the
 * same values then go out as headers. The base64url helpers carry the signature as header text.
 */
#include "security/signed_headers.hpp"

#include "platform/base64.hpp"
#include "platform/errors.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"
#include "platform/unicode.hpp"
#include "security/openssl.hpp"

namespace quorvel::security {

std::string b64url_encode(std::string_view bytes) { return base64::encode_url(bytes); }

std::string b64url_decode(std::string_view text) {
    if (!text::is_ascii(text)) throw ValueError("Invalid base64url text");
    std::string padded(text);
    // Fills up to a multiple of four: 6 characters get two "=", 7 get one and 8 get none.
    padded.append((4 - padded.size() % 4) % 4, '=');
    auto decoded = base64::decode_url(padded);
    if (!decoded) throw ValueError("Invalid base64url text");
    return std::move(*decoded);
}

HeaderList device_request_headers(const DeviceIdentity& identity, std::string_view device_id,
                                  std::string_view method, std::string_view path, std::string_view body,
                                  std::optional<std::string_view> credential, const platform::Clock& clock) {
    const std::string timestamp = std::to_string(clock.unix_seconds());
    const std::string nonce = random::token_urlsafe(18);
    // PEM spans several lines, so it is encoded once more to fit into a header value.
    const std::string public_key = base64::encode(identity.public_key_pem());
    const std::string digest = text::hex(detail::sha256(body));
    // Checked before upper-casing, which works on UTF-8 text.
    if (!text::valid_utf8(method)) throw ValueError("Signed request text must be ASCII");
    const std::string upper_method = unicode::to_upper(method);

    std::string signed_text;
    bool first = true;
    // The order is part of the signature: whoever verifies must join the same values the same way.
    // The body enters through its digest.
    for (std::string_view line : {std::string_view(device_id), std::string_view(timestamp),
                                  std::string_view(nonce), std::string_view(public_key),
                                  std::string_view(upper_method), path, std::string_view(digest)}) {
        if (!first) signed_text += '\n';
        first = false;
        signed_text += line;
    }
    if (!text::is_ascii(signed_text)) throw ValueError("Signed request text must be ASCII");

    HeaderList headers;
    headers.emplace_back("X-Quorvel-Device", std::string(device_id));
    headers.emplace_back("X-Quorvel-Timestamp", timestamp);
    headers.emplace_back("X-Quorvel-Nonce", nonce);
    headers.emplace_back("X-Quorvel-Public-Key", public_key);
    headers.emplace_back("X-Quorvel-Signature", b64url_encode(identity.sign(signed_text)));
    // An absent and an empty credential both leave the header out.
    if (credential && !credential->empty()) headers.emplace_back("X-Quorvel-Credential", std::string(*credential));
    return headers;
}

}  // namespace quorvel::security
