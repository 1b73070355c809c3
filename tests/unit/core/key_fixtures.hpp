#pragma once
// PEM texts of the kinds of files a platform key setting may name.
#include <string>

namespace quorvel::core::testing {

struct KeyFixtures {
    std::string ed25519_public;     // "PUBLIC KEY"
    std::string ed25519_private;    // "PRIVATE KEY"
    std::string ed25519_certificate;
    std::string rsa_public;         // "PUBLIC KEY" of an RSA key
    std::string rsa_pkcs1_public;   // "RSA PUBLIC KEY"
};

const KeyFixtures& key_fixtures();

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

}  // namespace quorvel::core::testing
