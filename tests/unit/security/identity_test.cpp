#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <functional>
#include <memory>

#include "security/identity.hpp"
#include "support.hpp"

namespace quorvel::security {
namespace {
using namespace test;
namespace fs = std::filesystem;

constexpr std::int64_t NOW_S = 1'700'000'000;

platform::Clock clock_at(std::int64_t seconds) {
    return platform::Clock{[seconds] { return seconds * 1000 + 999; }, [] { return 0.0; }};
}

using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Cert parse_cert(const fs::path& path) {
    const std::string pem = read_all(path);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!x) throw std::runtime_error("certificate does not parse");
    return Cert(x, X509_free);
}

Key load_private(const fs::path& path) {
    const std::string pem = read_all(path);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!k) throw std::runtime_error("key does not parse");
    return Key(k, EVP_PKEY_free);
}

std::string serial_hex(const Cert& cert) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
    char* h = BN_bn2hex(bn);
    std::string out(h);
    OPENSSL_free(h);
    BN_free(bn);
    return out;
}

std::int64_t asn1_unix(const ASN1_TIME* t) {
    struct tm tm {};
    ASN1_TIME_to_tm(t, &tm);
    return static_cast<std::int64_t>(timegm(&tm));
}

struct FileStamp {
    ino_t inode;
    timespec mtime;
};
FileStamp stamp(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return {st.st_ino, st.st_mtim};
}
bool same_stamp(const FileStamp& a, const FileStamp& b) {
    return a.inode == b.inode && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

TEST(DeviceIdentity, FirstStartCreatesKeysAndCertificate) {
    TempDir dir;
    const fs::path data = dir / "var" / "lib" / "agent";
    DeviceIdentity id = ensure_device_identity(data, "printer-7", clock_at(NOW_S));

    EXPECT_EQ(list_dir(data), (std::vector<std::string>{DEVICE_KEY_FILE, CERTIFICATE_FILE, TLS_KEY_FILE}));
    for (const char* name : {DEVICE_KEY_FILE, TLS_KEY_FILE, CERTIFICATE_FILE})
        EXPECT_EQ(file_mode(data / name), 0600u) << name;
    EXPECT_EQ(read_all(data / DEVICE_KEY_FILE).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(read_all(data / TLS_KEY_FILE).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(read_all(data / CERTIFICATE_FILE).rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_EQ(id.certificate_path(), data / "tls-cert.pem");
    EXPECT_EQ(id.private_key_path(), data / "tls-ecdsa-p256.pem");

    // The digests and the PEM text, recomputed from the stored files with OpenSSL alone.
    Key device_key = load_private(data / DEVICE_KEY_FILE);
    Key tls_key = load_private(data / TLS_KEY_FILE);
    EXPECT_EQ(EVP_PKEY_get_id(device_key.get()), EVP_PKEY_ED25519);
    EXPECT_EQ(raw_spki_der(device_key).size(), 44u);
    EXPECT_EQ(raw_spki_der(tls_key).size(), 91u);
    EXPECT_EQ(id.spki_sha256(), std_b64(raw_sha256(raw_spki_der(device_key))));
    EXPECT_EQ(id.tls_spki_sha256(), std_b64(raw_sha256(raw_spki_der(tls_key))));
    EXPECT_EQ(id.spki_sha256().size(), 44u);
    EXPECT_EQ(id.spki_sha256().back(), '=');
    EXPECT_EQ(id.tls_spki_sha256().size(), 44u);
    EXPECT_EQ(id.tls_spki_sha256().back(), '=');
    const std::string pem = id.public_key_pem();
    EXPECT_EQ(pem, raw_public_pem(device_key));
    EXPECT_EQ(pem.size(), 113u);
    EXPECT_EQ(pem.back(), '\n');
    EXPECT_EQ(pem.substr(0, 27), "-----BEGIN PUBLIC KEY-----\n");

    // The signing operation, checked by a separate verifier.
    const std::string sig = id.sign("hello");
    EXPECT_EQ(sig.size(), 64u);
    EXPECT_TRUE(raw_ed25519_verify(device_key, "hello", sig));
    EXPECT_FALSE(raw_ed25519_verify(device_key, "hellO", sig));
}

TEST(DeviceIdentity, CertificateHoldsExactlyTheDocumentedElements) {
    TempDir dir;
    DeviceIdentity id = ensure_device_identity(dir.path(), "printer-7", clock_at(NOW_S));
    Cert cert = parse_cert(id.certificate_path());
    Key tls_key = load_private(id.private_key_path());

    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_check_private_key(cert.get(), tls_key.get()), 1);
    EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1) << "self-signed with the TLS key";
    EXPECT_EQ(raw_spki_der(Key(X509_get_pubkey(cert.get()), EVP_PKEY_free)), raw_spki_der(tls_key));

    const X509_NAME* subject = X509_get_subject_name(cert.get());
    EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
    const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(entry);
    EXPECT_EQ(ASN1_STRING_type(cn), V_ASN1_UTF8STRING);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)), ASN1_STRING_length(cn)),
              "printer-7");

    ASSERT_EQ(X509_get_ext_count(cert.get()), 1);
    X509_EXTENSION* ext = X509_get_ext(cert.get(), 0);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), NID_subject_alt_name);
    EXPECT_EQ(X509_EXTENSION_get_critical(ext), 0);
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
    int type = 0;
    auto* dns = static_cast<ASN1_IA5STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, 0), &type));
    EXPECT_EQ(type, GEN_DNS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)), ASN1_STRING_length(dns)),
              "printer-7.local");
    GENERAL_NAMES_free(names);

    EXPECT_EQ(asn1_unix(X509_get0_notBefore(cert.get())), NOW_S - 300);
    EXPECT_EQ(asn1_unix(X509_get0_notAfter(cert.get())), NOW_S + 3650LL * 86400);
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(cert.get())), V_ASN1_UTCTIME);

    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
    EXPECT_FALSE(BN_is_negative(serial));
    EXPECT_LE(BN_num_bits(serial), 159);
    BN_free(serial);
}

TEST(DeviceIdentity, ValidityUsesGeneralizedTimeFrom2050On) {
    TempDir dir;
    const std::int64_t year_2045 = 2366841600;  // 2045-01-01
    DeviceIdentity id = ensure_device_identity(dir.path(), "d", clock_at(year_2045));
    Cert cert = parse_cert(id.certificate_path());
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(cert.get())), V_ASN1_UTCTIME);
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(cert.get())), V_ASN1_GENERALIZEDTIME);
    EXPECT_EQ(asn1_unix(X509_get0_notAfter(cert.get())), year_2045 + 3650LL * 86400);
}

TEST(DeviceIdentity, SecondStartWritesNothing) {
    TempDir dir;
    DeviceIdentity first = ensure_device_identity(dir.path(), "dev", clock_at(NOW_S));
    std::vector<FileStamp> before;
    for (const char* name : {DEVICE_KEY_FILE, TLS_KEY_FILE, CERTIFICATE_FILE}) before.push_back(stamp(dir / name));
    DeviceIdentity second = ensure_device_identity(dir.path(), "dev", clock_at(NOW_S + 100));
    int i = 0;
    for (const char* name : {DEVICE_KEY_FILE, TLS_KEY_FILE, CERTIFICATE_FILE})
        EXPECT_TRUE(same_stamp(before[i++], stamp(dir / name))) << name;
    EXPECT_EQ(first.public_key_pem(), second.public_key_pem());
    EXPECT_EQ(first.spki_sha256(), second.spki_sha256());
    EXPECT_EQ(first.tls_spki_sha256(), second.tls_spki_sha256());
    EXPECT_EQ(list_dir(dir.path()).size(), 3u);
}

struct FileStateCase {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool certificate_replaced;
    bool spki_changes;
    bool tls_spki_changes;
};

TEST(DeviceIdentity, ReactsToEachFileState) {
    const FileStateCase cases[] = {
        {"certificate missing", [](const fs::path& d) { fs::remove(d / CERTIFICATE_FILE); }, true, false, false},
        {"certificate garbage", [](const fs::path& d) { write_all(d / CERTIFICATE_FILE, "garbage"); }, true, false,
         false},
        {"certificate of another key",
         [](const fs::path& d) {
             TempDir other;
             ensure_device_identity(other.path(), "dev", clock_at(NOW_S));
             fs::copy_file(other / CERTIFICATE_FILE, d / CERTIFICATE_FILE, fs::copy_options::overwrite_existing);
         },
         true, false, false},
        {"certificate is a directory",
         [](const fs::path& d) {
             fs::remove(d / CERTIFICATE_FILE);
             fs::create_directory(d / CERTIFICATE_FILE);
         },
         false /* checked below: the write fails */, false, false},
        // Made by a host whose clock started in 1970, or simply too old.
        {"expired certificate of the same key",
         [](const fs::path& d) {
             fs::remove(d / CERTIFICATE_FILE);
             ensure_device_identity(d, "dev", clock_at(NOW_S - 20LL * 365 * 86400));
         },
         true, false, false},
        // Made while the clock ran ahead.
        {"certificate of the same key not yet valid",
         [](const fs::path& d) {
             fs::remove(d / CERTIFICATE_FILE);
             ensure_device_identity(d, "dev", clock_at(NOW_S + 400));
         },
         true, false, false},
        {"certificate of the same key valid from a minute ago",
         [](const fs::path& d) {
             fs::remove(d / CERTIFICATE_FILE);
             ensure_device_identity(d, "dev", clock_at(NOW_S + 240));
         },
         false, false, false},
        {"certificate of the same key on its last day",
         [](const fs::path& d) {
             fs::remove(d / CERTIFICATE_FILE);
             ensure_device_identity(d, "dev", clock_at(NOW_S - 3650LL * 86400 + 10));
         },
         false, false, false},
        {"another device id", [](const fs::path&) {}, false, false, false},
        {"TLS key missing", [](const fs::path& d) { fs::remove(d / TLS_KEY_FILE); }, true, false, true},
        {"device key missing", [](const fs::path& d) { fs::remove(d / DEVICE_KEY_FILE); }, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        DeviceIdentity original = ensure_device_identity(dir.path(), "dev", clock_at(NOW_S));
        c.change(dir.path());
        const bool cert_is_dir = fs::is_directory(dir / CERTIFICATE_FILE);
        const std::string cert_before = cert_is_dir ? "" : read_all(dir / CERTIFICATE_FILE);
        if (cert_is_dir) {
            // The certificate cannot be read, so it is remade, and the write onto a directory fails.
            EXPECT_THROW(ensure_device_identity(dir.path(), "other", clock_at(NOW_S)), OSError);
            EXPECT_EQ(list_dir(dir.path()).size(), 3u);
            continue;
        }
        DeviceIdentity now = ensure_device_identity(dir.path(), "other", clock_at(NOW_S));
        const std::string cert_after = read_all(dir / CERTIFICATE_FILE);
        EXPECT_EQ(cert_after != cert_before, c.certificate_replaced);
        EXPECT_EQ(now.spki_sha256() != original.spki_sha256(), c.spki_changes);
        EXPECT_EQ(now.tls_spki_sha256() != original.tls_spki_sha256(), c.tls_spki_changes);
        Cert cert = parse_cert(now.certificate_path());
        EXPECT_EQ(X509_check_private_key(cert.get(), load_private(now.private_key_path()).get()), 1);
        char cn[128] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
        EXPECT_EQ(std::string(cn), c.certificate_replaced ? "other" : "dev");
        EXPECT_EQ(list_dir(dir.path()).size(), 3u);
        for (const auto& name : list_dir(dir.path())) EXPECT_EQ(file_mode(dir / name), 0600u) << name;
    }
}

TEST(DeviceIdentity, CertificateMissingGetsANewSerialForTheSameKey) {
    TempDir dir;
    DeviceIdentity first = ensure_device_identity(dir.path(), "dev", clock_at(NOW_S));
    const std::string serial = serial_hex(parse_cert(first.certificate_path()));
    fs::remove(first.certificate_path());
    DeviceIdentity second = ensure_device_identity(dir.path(), "dev", clock_at(NOW_S));
    EXPECT_NE(serial_hex(parse_cert(second.certificate_path())), serial);
    EXPECT_EQ(first.tls_spki_sha256(), second.tls_spki_sha256());
}

TEST(DeviceIdentity, RefusesKeysOfTheWrongKind) {
    struct Case {
        const char* name;
        const char* file;
        std::function<std::string()> content;
        std::string expected_prefix;
        std::vector<std::string> files_after;
    };
    const std::vector<Case> cases = {
        {"P-256 device key", DEVICE_KEY_FILE, [] { return raw_private_pem(raw_keygen("EC", "P-256")); },
         "ValueError: Device key is not Ed25519", {DEVICE_KEY_FILE}},
        {"P-384 TLS key", TLS_KEY_FILE, [] { return raw_private_pem(raw_keygen("EC", "P-384")); },
         "ValueError: TLS key is not ECDSA P-256", {DEVICE_KEY_FILE, TLS_KEY_FILE}},
        {"Ed25519 TLS key", TLS_KEY_FILE, [] { return raw_private_pem(raw_keygen("ED25519")); },
         "ValueError: TLS key is not ECDSA P-256", {DEVICE_KEY_FILE, TLS_KEY_FILE}},
        // No usable key: the message names the file.
        {"encrypted device key", DEVICE_KEY_FILE,
         [] { return raw_private_pem(raw_keygen("ED25519"), "secret"); }, "ValueError: Key file ", {DEVICE_KEY_FILE}},
        {"public key only", DEVICE_KEY_FILE, [] { return raw_public_pem(raw_keygen("ED25519")); },
         "ValueError: Key file ", {DEVICE_KEY_FILE}},
        {"not PEM", TLS_KEY_FILE, [] { return std::string("not a key"); }, "ValueError: Key file ",
         {DEVICE_KEY_FILE, TLS_KEY_FILE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string content = c.content();
        write_all(dir / c.file, content);
        const std::string result = outcome([&] { ensure_device_identity(dir.path(), "dev", clock_at(NOW_S)); });
        EXPECT_EQ(result.rfind(c.expected_prefix, 0), 0u) << result;
        if (c.expected_prefix == "ValueError: Key file ") {
            EXPECT_EQ(result, "ValueError: Key file " + (dir / c.file).string() +
                                  " holds no unencrypted PEM private key");
        }
        EXPECT_EQ(read_all(dir / c.file), content) << "the refused file is never replaced";
        EXPECT_EQ(list_dir(dir.path()), c.files_after);
    }
}

TEST(DeviceIdentity, AcceptsATraditionalEcKeyFile) {
    TempDir dir;
    Key ec = raw_keygen("EC", "P-256");
    BIO* bio = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(bio, ec.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    const std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    ASSERT_EQ(pem.rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u);
    write_all(dir / TLS_KEY_FILE, pem);
    DeviceIdentity id = ensure_device_identity(dir.path(), "dev", clock_at(NOW_S));
    EXPECT_EQ(id.tls_spki_sha256(), std_b64(raw_sha256(raw_spki_der(ec))));
    EXPECT_EQ(read_all(dir / TLS_KEY_FILE), pem);
}

TEST(DeviceIdentity, DeviceIdMustFitTheCertificate) {
    const std::pair<std::string, bool> cases[] = {
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"", false},
        {"d\xC3\xA9vice", false},  // the DNS name must be ASCII
    };
    for (const auto& [device_id, ok] : cases) {
        SCOPED_TRACE(device_id);
        TempDir dir;
        const std::string result = outcome([&, &device_id = device_id] { ensure_device_identity(dir.path(), device_id, clock_at(NOW_S)); });
        if (ok) {
            EXPECT_EQ(result, "ok");
            EXPECT_EQ(list_dir(dir.path()).size(), 3u);
        } else {
            EXPECT_EQ(result.rfind("ValueError: ", 0), 0u) << result;
            EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{DEVICE_KEY_FILE, TLS_KEY_FILE}))
                << "no certificate is written";
        }
    }
}

TEST(DeviceIdentity, DataDirectoryThatIsAFileIsAnError) {
    TempDir dir;
    write_all(dir / "file", "x");
    EXPECT_THROW(ensure_device_identity(dir / "file", "dev", clock_at(NOW_S)), OSError);
}

}  // namespace
}  // namespace quorvel::security
