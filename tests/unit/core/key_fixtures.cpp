#include "key_fixtures.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace quorvel::core::testing {

namespace {

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

KeyFixtures make() {
    KeyFixtures f;
    EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
    check(ed != nullptr && rsa != nullptr, "keygen");

    BIO* bio = BIO_new(BIO_s_mem());
    check(PEM_write_bio_PUBKEY(bio, ed) == 1, "ed public");
    f.ed25519_public = bio_text(bio);

    bio = BIO_new(BIO_s_mem());
    check(PEM_write_bio_PrivateKey(bio, ed, nullptr, nullptr, 0, nullptr, nullptr) == 1, "ed private");
    f.ed25519_private = bio_text(bio);

    bio = BIO_new(BIO_s_mem());
    check(PEM_write_bio_PUBKEY(bio, rsa) == 1, "rsa public");
    f.rsa_public = bio_text(bio);

    unsigned char* der = nullptr;
    const int der_length = i2d_PublicKey(rsa, &der);
    check(der_length > 0, "rsa pkcs1");
    bio = BIO_new(BIO_s_mem());
    check(PEM_write_bio(bio, "RSA PUBLIC KEY", "", der, der_length) > 0, "rsa pkcs1 pem");
    OPENSSL_free(der);
    f.rsa_pkcs1_public = bio_text(bio);

    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, ed);
    check(X509_sign(cert, ed, nullptr) > 0, "sign");
    bio = BIO_new(BIO_s_mem());
    check(PEM_write_bio_X509(bio, cert) == 1, "cert");
    f.ed25519_certificate = bio_text(bio);

    X509_free(cert);
    EVP_PKEY_free(ed);
    EVP_PKEY_free(rsa);
    return f;
}

}  // namespace

const KeyFixtures& key_fixtures() {
    static const KeyFixtures fixtures = make();
    return fixtures;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-core-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
    const std::string file = path_ + "/" + name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
}

}  // namespace quorvel::core::testing
