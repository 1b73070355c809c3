/*
 * Gives the tests their own keys, PEM text, signatures, digests and base64 by calling OpenSSL
 * directly, along with temporary directories and file access. Key objects free their EVP_PKEY by
 * themselves, and binary data travels in std::string, where zero bytes are allowed. Failures in
 * making keys, writing PEM or signing throw runtime_error and so end the test, while a signature
 * that does not verify is an ordinary false. The URL forms of base64 build on the standard ones,
 * and make_token combines them with the Ed25519 signature.
 */
#include "support.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorvel::security::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, which then
    // holds the real path.
    std::string tmpl = (fs::temp_directory_path() / "quorvel-security-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // With an error code remove_all reports failure there instead of throwing, which a destructor
    // must not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// EVP_PKEY_Q_keygen takes further arguments depending on the type: EC wants a curve name, Ed25519
// wants none, so curve is null for the latter.
Key raw_keygen(const char* type, const char* curve) {
    EVP_PKEY* k = curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve)
                        : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
    if (!k) throw std::runtime_error("keygen failed");
    return Key(k, EVP_PKEY_free);
}

// Takes over the BIO and frees it. The text belongs to the BIO, so it is copied first, and the
// caller must not touch the BIO afterwards.
static std::string bio_string(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

// A null password writes the key unencrypted; otherwise it is encrypted with AES-256-CBC under a
// key derived from the password.
std::string raw_private_pem(const Key& key, const char* password) {
    BIO* bio = BIO_new(BIO_s_mem());
    int ok = password ? PEM_write_bio_PKCS8PrivateKey(bio, key.get(), EVP_aes_256_cbc(), password,
                                                      static_cast<int>(std::strlen(password)), nullptr, nullptr)
                      : PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    if (ok != 1) throw std::runtime_error("pem write failed");
    return bio_string(bio);
}

std::string raw_public_pem(const Key& key) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (PEM_write_bio_PUBKEY(bio, key.get()) != 1) throw std::runtime_error("pem write failed");
    return bio_string(bio);
}

Key raw_load_public_pem(std::string_view pem) {
    // The BIO reads the caller's memory without copying it. The length is passed along, so the
    // view needs no terminating zero.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    // Freed before the result is tested, so that it is released on failure as well.
    BIO_free(bio);
    if (!k) throw std::runtime_error("public key load failed");
    return Key(k, EVP_PKEY_free);
}

std::string raw_spki_der(const Key& key) {
    // Starting from a null pointer makes i2d_PUBKEY allocate the buffer itself, which then has to
    // go back through OPENSSL_free.
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(key.get(), &der);
    if (n <= 0) throw std::runtime_error("i2d_PUBKEY failed");
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return out;
}

// Returns the 32 raw bytes; pass them through hex for the written form.
std::string raw_sha256(std::string_view data) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(md), len);
}

// Ed25519 does its own hashing, so no digest is named and the whole message goes in at once. A
// signature is always 64 bytes long.
std::string raw_ed25519_sign(const Key& key, std::string_view data) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 64;
    std::string sig(64, '\0');
    if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        throw std::runtime_error("sign failed");
    EVP_MD_CTX_free(ctx);
    return sig;
}

bool raw_ed25519_verify(const Key& key, std::string_view data, std::string_view sig) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Only a result of 1 counts. A mismatch gives 0 and an error may give a negative number, which
    // would be true if used as a condition directly.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key.get()) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

std::string raw_ecdsa_sign(const Key& key, std::string_view data) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    // Called with no output buffer, the signing step only reports the largest size a signature can
    // have.
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        throw std::runtime_error("sign failed");
    std::string sig(len, '\0');
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        throw std::runtime_error("sign failed");
    // A DER-coded ECDSA signature varies in length, for P-256 up to 72 bytes, so the unused end is
    // cut off.
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    return sig;
}

std::string std_b64(std::string_view bytes) {
    // Four characters for every three bytes begun, plus one for the zero that EVP_EncodeBlock
    // adds: 4 bytes need 8 + 1. The resize below drops that zero.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// EVP_DecodeBlock counts padding as zero bytes, so these are taken off by hand: "LQo=" decodes to
// 3 bytes, has one "=" and leaves 2. The length must be a multiple of four.
std::string std_b64_decode(std::string_view text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) throw std::runtime_error("bad base64");
    std::size_t pad = 0;
    while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

std::string url_b64(std::string_view bytes) {
    std::string s = std_b64(bytes);
    while (!s.empty() && s.back() == '=') s.pop_back();
    for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return s;
}

// Restores the standard alphabet and the padding before decoding: 86 characters become 88, which
// yield 66 bytes less two for padding, hence 64.
std::string url_b64_decode(std::string_view text) {
    std::string s(text);
    for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (s.size() % 4) s += '=';
    return std_b64_decode(s);
}

std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a negative char would index outside the digits. 0xFB gives 15 and
    // 11, written "fb".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The signature covers the raw payload, not its base64 text. A dot never occurs in base64url, so
// it splits the two parts without doubt.
std::string make_token(const Key& platform_key, std::string_view payload) {
    return url_b64(payload) + "." + url_b64(raw_ed25519_sign(platform_key, payload));
}

// A file that cannot be opened reads as empty text and does not throw.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_all(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Also catches a failed open, since the stream is then already in a failed state.
    if (!out) throw std::runtime_error("write failed");
}

unsigned file_mode(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat failed");
    // Keeps the permission bits with setuid, setgid and sticky, and drops the file type. As stat
    // follows links, a link shows the mode of its target.
    return st.st_mode & 07777;
}

// Includes names with a leading dot, so left-over temporaries show up. The iterator has no fixed
// order, so the names are sorted to be comparable.
std::vector<std::string> list_dir(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace quorvel::security::test
