/*
 * Wraps the OpenSSL calls for creating, loading, encoding and using keys, so that callers handle
 * only PKey and strings. PEM text passes through memory BIOs in both directions, and raw OpenSSL
 * objects are given to owning pointers or freed before return. Loading, encoding and signing
 * report failure by exception, while the verify and key-type checks answer false. Failure paths
 * clear the thread's OpenSSL error queue, so old entries are not mistaken for the result of a
 * later call.
 */
#include "security/openssl.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>

#include "platform/errors.hpp"

namespace quorvel::security::detail {
namespace {

struct BioFree {
    void operator()(BIO* b) const noexcept { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

[[noreturn]] void fail(const char* what) {
    ERR_clear_error();
    throw RuntimeError(what);
}

// The BIO reads the caller's bytes without copying them, so `data` must outlive it. The size limit
// is there because OpenSSL takes the length as an int.
Bio read_bio(std::string_view data) {
    if (data.size() > static_cast<std::size_t>(INT_MAX)) throw ValueError("Key data is too large");
    Bio bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    if (!bio) fail("Could not allocate a memory buffer");
    return bio;
}

Bio write_bio() {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio) fail("Could not allocate a memory buffer");
    return bio;
}

// Copies the text because the buffer still belongs to the BIO and goes away with it.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, n > 0 ? static_cast<std::size_t>(n) : 0);
}

MdCtx md_ctx() {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) fail("Could not allocate a digest context");
    return ctx;
}

}  // namespace

// Without a callback OpenSSL would ask for a password on the terminal and block the process.
// Returning -1 makes an encrypted PEM fail to load instead.
int refuse_password(char*, int, int, void*) noexcept { return -1; }

// Takes over the caller's reference, which the deleter releases. Null gives an empty PKey, so the
// result of an OpenSSL call can be passed straight in and tested afterwards.
PKey adopt_pkey(EVP_PKEY* key) noexcept {
    if (!key) return {};
    return PKey(key, [](EVP_PKEY* k) { EVP_PKEY_free(k); });
}

PKey generate_ed25519() {
    PKey key = adopt_pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) fail("Could not generate an Ed25519 key");
    return key;
}

PKey generate_p256() {
    PKey key = adopt_pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) fail("Could not generate a P-256 key");
    return key;
}

PKey load_private_key_pem(std::string_view pem) {
    Bio bio = read_bio(pem);
    PKey key = adopt_pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_password, nullptr));
    // The queue is cleared on success too, since the PEM reader can leave entries behind there.
    ERR_clear_error();
    if (!key) throw ValueError("Key file holds no unencrypted PEM private key");
    return key;
}

PKey load_public_key_pem(std::string_view pem) {
    Bio bio = read_bio(pem);
    PKey key = adopt_pkey(PEM_read_bio_PUBKEY(bio.get(), nullptr, refuse_password, nullptr));
    ERR_clear_error();
    if (!key) throw ValueError("Could not load a PEM public key");
    return key;
}

std::string private_key_pkcs8_pem(const PKey& key) {
    Bio bio = write_bio();
    // The null cipher writes the key unencrypted, which is the form load_private_key_pem can read
    // back. Protecting the text is therefore up to whoever stores it.
    if (PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        fail("Could not encode the private key");
    return bio_text(bio.get());
}

std::string public_key_pem(const PKey& key) {
    Bio bio = write_bio();
    if (PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) fail("Could not encode the public key");
    return bio_text(bio.get());
}

std::string spki_der(const PKey& key) {
    unsigned char* der = nullptr;
    // With a null `der`, OpenSSL allocates the output, which is freed after the copy. Equal public
    // keys in the same encoding give equal bytes, and certificate_matches compares them on that
    // basis.
    int n = i2d_PUBKEY(key.get(), &der);
    if (n <= 0 || !der) fail("Could not encode the public key");
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return out;
}

bool is_ed25519(const PKey& key) noexcept { return key && EVP_PKEY_is_a(key.get(), "ED25519") == 1; }

bool is_p256(const PKey& key) noexcept {
    if (!key || EVP_PKEY_is_a(key.get(), "EC") != 1) return false;
    char name[64] = {};
    std::size_t len = 0;
    // OpenSSL reports the curve created as "P-256" under the name "prime256v1". Other EC curves
    // also pass the "EC" test above, so the group name is what tells them apart.
    bool ok = EVP_PKEY_get_group_name(key.get(), name, sizeof name, &len) == 1 &&
              std::string_view(name, len) == "prime256v1";
    ERR_clear_error();
    return ok;
}

std::string sha256(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) fail("SHA-256 failed");
    return std::string(reinterpret_cast<const char*>(md), len);
}

std::string ed25519_sign(const PKey& key, std::string_view data) {
    MdCtx ctx = md_ctx();
    // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a
    // separate digest for it. For the same reason the message is signed in one call, not in
    // pieces.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) fail("Could not sign");
    // On entry `len` is the room in the buffer, on return the bytes written. An Ed25519 signature
    // is 64 bytes long, so it fits exactly.
    std::size_t len = 64;
    std::string sig(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        fail("Could not sign");
    sig.resize(len);
    return sig;
}

namespace {

// Serves both algorithms; md is null for Ed25519. It uses a raw context instead of md_ctx, which
// throws and so does not suit a noexcept function.
bool digest_verify(const PKey& key, const EVP_MD* md, std::string_view data,
                   std::string_view signature) noexcept {
    if (!key) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return false;
    // Only a result of exactly 1 means a valid signature. OpenSSL returns 0 for a mismatch and may
    // return a negative number for other errors, which a plain truth test would accept.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key.get()) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                               signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                               data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    ERR_clear_error();
    return ok;
}

}  // namespace

bool ed25519_verify(const PKey& key, std::string_view data, std::string_view signature) noexcept {
    return digest_verify(key, nullptr, data, signature);
}

// `data` is the message itself, not its digest, as the hashing happens inside. The signature is
// expected in DER form, the encoding OpenSSL uses for ECDSA, not as two joined 32-byte numbers.
bool ecdsa_sha256_verify(const PKey& key, std::string_view data, std::string_view signature) noexcept {
    return digest_verify(key, EVP_sha256(), data, signature);
}

}  // namespace quorvel::security::detail
