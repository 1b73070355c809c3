/*
 * Keeps a device's Ed25519 signing key and P-256 TLS key on disk and issues a self-signed
 * certificate for the latter. ensure_device_identity drives it: it loads or creates both keys
 * through ensure_key, tests the stored certificate against the TLS key and the clock, writes a new
 * one if either test fails, and hands the keys and paths to DeviceIdentity. The keys must be
 * settled before the certificate, which is built from one of them. OpenSSL's per-thread error
 * queue is shared state, and the functions here clear it so that stale entries do not confuse
 * later calls.
 */
#include "security/identity.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <ctime>
#include <memory>
#include <optional>

#include "platform/base64.hpp"
#include "platform/errors.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"
#include "security/files.hpp"

namespace quorvel::security {
namespace fs = std::filesystem;

namespace {

// The start of validity is set back by 300 seconds so that a peer whose clock runs slightly behind
// still accepts a fresh certificate.
constexpr std::int64_t NOT_BEFORE_MARGIN_S = 5 * 60;
constexpr std::int64_t VALIDITY_S = 3650LL * 24 * 60 * 60;
constexpr std::size_t MAX_COMMON_NAME_BYTES = 64;

// Takes the free function as a template argument, so the smart pointers stay as small as raw ones.
// The function must return void, which BIO_free_all does and BIO_free does not.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const noexcept { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using EntryPtr = std::unique_ptr<X509_NAME_ENTRY, Deleter<X509_NAME_ENTRY, X509_NAME_ENTRY_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using IntPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

[[noreturn]] void fail(const char* what) {
    ERR_clear_error();
    throw RuntimeError(what);
}

// Hashes the whole SubjectPublicKeyInfo, algorithm identifier included, not just the raw key
// bytes. The 32-byte digest becomes 44 Base64 characters, and it stays the same when only the
// certificate is renewed.
std::string digest_text(const PKey& key) {
    return base64::encode(detail::sha256(detail::spki_der(key)));
}

// Loads an existing key file, or creates, stores and returns a new key.
template <typename Check, typename Generate>
PKey ensure_key(const fs::path& data_dir, const fs::path& path, Check is_right_type, Generate generate,
                const char* wrong_type_message) {
    // A file that is present but unreadable, malformed or of the wrong type leads to an exception,
    // not to a new key: replacing it would silently change the device's identity.
    if (detail::file_exists(path)) {
        const std::string pem = detail::read_file(path);
        PKey key;
        try {
            key = detail::load_private_key_pem(pem);
        } catch (const ValueError&) {
            // The loader knows only the text, so its error is replaced by one that names the file.
            throw ValueError("Key file " + path.string() + " holds no unencrypted PEM private key");
        }
        if (!is_right_type(key)) throw ValueError(wrong_type_message);
        return key;
    }
    PKey key = generate();
    // The key is stored before it is returned, so a failed write throws and no caller works with a
    // key that would be gone after a restart.
    detail::atomic_write_bytes(data_dir, path, detail::private_key_pkcs8_pem(key));
    return key;
}

}  // namespace

namespace detail {

std::string build_certificate_pem(const PKey& tls_key, std::string_view device_id, std::int64_t unix_now) {
    if (device_id.empty() || device_id.size() > MAX_COMMON_NAME_BYTES || !text::valid_utf8(device_id))
        throw ValueError("Device id must be 1 to 64 bytes of UTF-8 to name the certificate");
    // The device id "abc" gives the DNS name "abc.local". That name goes into an IA5String, which
    // holds ASCII only, so the UTF-8 test above is not enough by itself.
    const std::string dns_name = std::string(device_id) + ".local";
    if (!text::is_ascii(dns_name)) throw ValueError("Device id must be ASCII to name the certificate");

    X509Ptr cert(X509_new());
    if (!cert) fail("Could not allocate a certificate");
    if (X509_set_version(cert.get(), X509_VERSION_3) != 1) fail("Could not build the certificate");

    // 20 random bytes shifted right by one bit: a positive serial below 2^159.
    const std::string serial_bytes = random::bytes(20);
    // The shift clears the top bit, so the DER integer needs no leading zero byte and stays within
    // the 20 bytes that RFC 5280 allows for a serial.
    BnPtr serial(BN_bin2bn(reinterpret_cast<const unsigned char*>(serial_bytes.data()), 20, nullptr));
    if (!serial || BN_rshift1(serial.get(), serial.get()) != 1) fail("Could not build the serial number");
    IntPtr serial_int(BN_to_ASN1_INTEGER(serial.get(), nullptr));
    if (!serial_int || X509_set_serialNumber(cert.get(), serial_int.get()) != 1)
        fail("Could not build the serial number");

    // ASN1_TIME_set picks UTCTime up to 2049 and GeneralizedTime after, as RFC 5280 asks.
    if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(unix_now - NOT_BEFORE_MARGIN_S)) ||
        !ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(unix_now + VALIDITY_S)))
        fail("Could not set the certificate validity");

    NamePtr name(X509_NAME_new());
    // A plain ASN.1 type (not an MBSTRING flag) stores the bytes as a UTF8String as they are.
    EntryPtr entry(X509_NAME_ENTRY_create_by_NID(nullptr, NID_commonName, V_ASN1_UTF8STRING,
                                                 reinterpret_cast<const unsigned char*>(device_id.data()),
                                                 static_cast<int>(device_id.size())));
    // Adding copies the entry, so `entry` still frees its own. The -1 appends at the end and the 0
    // starts a new name component.
    if (!name || !entry || X509_NAME_add_entry(name.get(), entry.get(), -1, 0) != 1)
        fail("Could not build the certificate name");
    // Subject and issuer are the same name because the certificate is signed with its own key.
    // Both calls copy it.
    if (X509_set_subject_name(cert.get(), name.get()) != 1 || X509_set_issuer_name(cert.get(), name.get()) != 1)
        fail("Could not build the certificate name");

    if (X509_set_pubkey(cert.get(), tls_key.get()) != 1) fail("Could not set the certificate key");

    NamesPtr names(GENERAL_NAMES_new());
    if (!names) fail("Could not build the subject alternative name");
    {
        // These two are raw pointers because ownership moves step by step: first ia5 into gn, then
        // gn into names. Each failure path frees just what has not been handed over yet, and the
        // free functions accept null.
        GENERAL_NAME* gn = GENERAL_NAME_new();
        ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
        if (!gn || !ia5 || ASN1_STRING_set(ia5, dns_name.data(), static_cast<int>(dns_name.size())) != 1) {
            GENERAL_NAME_free(gn);
            ASN1_IA5STRING_free(ia5);
            fail("Could not build the subject alternative name");
        }
        // From here gn owns ia5, so freeing gn releases both.
        GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
        if (sk_GENERAL_NAME_push(names.get(), gn) <= 0) {
            GENERAL_NAME_free(gn);
            fail("Could not build the subject alternative name");
        }
    }
    // The extension holds an encoded copy, which leaves `names` with its owner. The 0 marks it as
    // not critical.
    if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
        fail("Could not add the subject alternative name");

    // Signing comes after every field is set, since the signature covers them all; a later change
    // would invalidate it. Success is the signature's length, not 1, hence the comparison with
    // zero.
    if (X509_sign(cert.get(), tls_key.get(), EVP_sha256()) <= 0) fail("Could not sign the certificate");

    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) fail("Could not encode the certificate");
    char* data = nullptr;
    // `data` points into the buffer of the BIO, so the text is copied out before the BIO is freed
    // on return.
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, n > 0 ? static_cast<std::size_t>(n) : 0);
}

namespace {

// The first certificate of a PEM text; null when there is none.
X509Ptr first_certificate(std::string_view pem) {
    // The length parameter of BIO_new_mem_buf is an int, so a longer text is refused before the
    // cast could change its size.
    if (pem.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, refuse_password, nullptr));
    // A text without a certificate leaves an error in the queue, although this function treats
    // that as an ordinary result.
    ERR_clear_error();
    return cert;
}

}  // namespace

bool certificate_matches(std::string_view pem, const PKey& tls_key) noexcept {
    // spki_der and the string copy can throw, and an exception leaving a noexcept function would
    // end the process. Any such failure counts as no match.
    try {
        X509Ptr cert = first_certificate(pem);
        if (!cert) return false;
        // This pointer is borrowed from the certificate and must not be freed here.
        EVP_PKEY* cert_key = X509_get0_pubkey(cert.get());
        ERR_clear_error();
        if (!cert_key) return false;
        // A null pointer makes i2d_PUBKEY allocate the buffer itself; it is released below once
        // its bytes are copied.
        unsigned char* der = nullptr;
        int len = i2d_PUBKEY(cert_key, &der);
        ERR_clear_error();
        if (len <= 0 || !der) return false;
        std::string cert_spki(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
        OPENSSL_free(der);
        return cert_spki == spki_der(tls_key);
    } catch (...) {
        ERR_clear_error();
        return false;
    }
}

bool certificate_valid_at(std::string_view pem, std::int64_t unix_now) noexcept {
    try {
        X509Ptr cert = first_certificate(pem);
        if (!cert) return false;
        const auto unix_time = [](const ASN1_TIME* time) -> std::optional<std::int64_t> {
            struct tm parts {};
            // ASN1_TIME_to_tm fills in the current time when given null, so a missing date has to
            // be caught first.
            if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
            // timegm reads the fields as UTC, whereas mktime would shift them by the host's time
            // zone.
            return static_cast<std::int64_t>(timegm(&parts));
        };
        const auto not_before = unix_time(X509_get0_notBefore(cert.get()));
        const auto not_after = unix_time(X509_get0_notAfter(cert.get()));
        ERR_clear_error();
        // Both ends are inclusive. A certificate built at 1000000 is valid from 999700 to
        // 316360000, the second figure being 3650 days of 86400 seconds later.
        return not_before && not_after && *not_before <= unix_now && unix_now <= *not_after;
    } catch (...) {
        ERR_clear_error();
        return false;
    }
}

}  // namespace detail

std::string DeviceIdentity::public_key_pem() const { return detail::public_key_pem(private_key_); }
std::string DeviceIdentity::spki_sha256() const { return digest_text(private_key_); }
std::string DeviceIdentity::tls_spki_sha256() const { return digest_text(tls_private_key_); }
std::string DeviceIdentity::sign(std::string_view data) const { return detail::ed25519_sign(private_key_, data); }

DeviceIdentity ensure_device_identity(const fs::path& data_dir, std::string_view device_id,
                                      const platform::Clock& clock) {
    detail::make_directories(data_dir);
    const fs::path key_path = data_dir / DEVICE_KEY_FILE;
    const fs::path tls_key_path = data_dir / TLS_KEY_FILE;
    const fs::path cert_path = data_dir / CERTIFICATE_FILE;

    PKey key = ensure_key(data_dir, key_path, detail::is_ed25519, detail::generate_ed25519,
                          "Device key is not Ed25519");
    PKey tls_key = ensure_key(data_dir, tls_key_path, detail::is_p256, detail::generate_p256,
                              "TLS key is not ECDSA P-256");

    // A certificate of the same key is made again when it is expired or not
    // yet valid: one made by a host that started with its clock in 1970 would
    // otherwise be expired for ever. The key, and so its pinned digest, stays.
    const std::int64_t now = clock.unix_seconds();
    // Only the key and the dates decide whether the stored certificate is kept; device_id is used
    // just when a new one is built. A file that cannot be read or parsed is replaced, but an error
    // from file_exists itself, outside the try, reaches the caller.
    bool usable = false;
    if (detail::file_exists(cert_path)) {
        try {
            const std::string pem = detail::read_file(cert_path);
            usable = detail::certificate_matches(pem, tls_key) && detail::certificate_valid_at(pem, now);
        } catch (const OSError&) {
            usable = false;
        }
    }
    if (!usable) {
        detail::atomic_write_bytes(data_dir, cert_path, detail::build_certificate_pem(tls_key, device_id, now));
    }
    // The keys are moved out here, so tls_key must have served its last use in building the
    // certificate.
    return DeviceIdentity(std::move(key), std::move(tls_key), cert_path, tls_key_path);
}

}  // namespace quorvel::security
