// Fuzzes grant and binding-ticket verification with a fixed test platform key.
// The first input byte picks how the rest is used:
//   bit 0 clear: the rest is the token text itself (malformed tokens, bad signatures);
//   bit 0 set:   the rest is a payload that the harness signs with the test key,
//                so the claim checks run; bits 1..5 replace single claims with
//                valid values so the later checks are reached too.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "platform/json.hpp"
#include "security/authorizer.hpp"
#include "security/signed_headers.hpp"

namespace {

using quorvel::security::LocalAuthorizer;
namespace json = quorvel::json;

// Test keys only; they protect nothing.
constexpr std::string_view PLATFORM_PRIVATE_PEM =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIORIA5w4SL+qYn8/mom2Ue5vJHyy9vcnSeJQJvJUZv+0\n"
    "-----END PRIVATE KEY-----\n";

constexpr std::int64_t NOW_MS = 1'700'000'000'000;

EVP_PKEY* platform_key = nullptr;
EVP_PKEY* client_key = nullptr;
std::string client_public_pem;
LocalAuthorizer* authorizer = nullptr;

std::string sign(EVP_PKEY* key, const EVP_MD* md, std::string_view data) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    std::string sig;
    if (EVP_DigestSignInit(ctx, nullptr, md, nullptr, key) == 1 &&
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1) {
        sig.resize(len);
        if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1)
            sig.resize(len);
    }
    EVP_MD_CTX_free(ctx);
    return sig;
}

std::string public_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

// Replaces claims with valid values as the selector bits ask.
std::string adjust_payload(std::string_view payload, unsigned bits) {
    if (bits == 0) return std::string(payload);
    auto doc = json::try_parse(payload, 64);
    if (!doc || !doc->is_object()) return std::string(payload);
    json::object& o = doc->get_object();
    if (bits & 1) {
        o["deviceId"] = "dev-1";
        o["purpose"] = "device-binding";
    }
    if (bits & 2) {
        o["bindingId"] = "bind-1";
        o["printerId"] = "printer-1";
    }
    if (bits & 4) o["expiresAt"] = NOW_MS / 1000 + 60;
    if (bits & 8) {
        o["grantVersion"] = 3;
        o["deviceSpkiSha256"] = "spki";
        o["deviceTlsSpkiSha256"] = "tls";
    }
    if (bits & 16) o["clientPublicKey"] = client_public_pem;
    try {
        return json::write_file(*doc);
    } catch (const quorvel::Error&) {
        return std::string(payload);
    }
}

template <typename Fn>
void expect_clean(Fn&& fn) {
    try {
        fn();
    } catch (const quorvel::Error&) {
        // Refusals are the expected outcome for almost every input.
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    BIO* bio = BIO_new_mem_buf(PLATFORM_PRIVATE_PEM.data(), static_cast<int>(PLATFORM_PRIVATE_PEM.size()));
    platform_key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    client_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!platform_key || !client_key) std::abort();
    client_public_pem = public_pem(client_key);

    char path[] = "/tmp/quorvel-fuzz-platform-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) std::abort();
    const std::string pem = public_pem(platform_key);
    if (::write(fd, pem.data(), pem.size()) != static_cast<ssize_t>(pem.size())) std::abort();
    ::close(fd);
    quorvel::platform::Clock clock{[] { return NOW_MS; }, [] { return 0.0; }};
    authorizer = new LocalAuthorizer("dev-1", std::filesystem::path(path), clock);
    ::unlink(path);
    authorizer->binding_id = "bind-1";
    authorizer->grant_version = 3;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned selector = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

    std::string token;
    std::string client_signature = "AAAA";
    if ((selector & 1) == 0) {
        token = std::string(rest);
    } else {
        const std::string payload = adjust_payload(rest, (selector >> 1) & 31);
        token = quorvel::security::b64url_encode(payload) + "." +
                quorvel::security::b64url_encode(sign(platform_key, nullptr, payload));
    }

    expect_clean([&] { authorizer->verify_binding_ticket(token, "dev-1", "printer-1", "spki", "tls"); });

    json::object challenge = authorizer->create_challenge("192.0.2.10");
    const std::string nonce(challenge["nonce"].as_string());
    if (selector & 64) client_signature = quorvel::security::b64url_encode(sign(client_key, EVP_sha256(), nonce));
    expect_clean([&] {
        const std::string session =
            authorizer->verify(token, std::string(challenge["challengeId"].as_string()), client_signature);
        authorizer->permissions(session);
    });
    authorizer->clear_local_access();
    return 0;
}
