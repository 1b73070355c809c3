/*
 * Tests the unpadded base64url coding and the signed headers of device requests. Results are
 * checked against helpers that call OpenSSL directly, so an error shared by the encoder and
 * decoder under test cannot hide itself. For the headers, parse turns the list into a lookup and
 * cloud_accepts rebuilds the signed text from it and from the request, then checks the signature.
 * The fixture supplies a key and a fixed clock, which makes the timestamp predictable while the
 * nonce stays random.
 */
#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "security/signed_headers.hpp"
#include "support.hpp"

namespace quorvel::security {
namespace {
using namespace test;

TEST(Base64Url, EncodeLengthsAndAlphabet) {
    // Without padding, n bytes take 8n/6 characters rounded up: 64 bytes are 512 bits and need 86.
    const std::pair<std::size_t, std::size_t> lengths[] = {{0, 0}, {1, 2}, {2, 3}, {3, 4}, {64, 86}};
    for (auto [bytes, chars] : lengths) {
        // A 0xFB byte begins with the bits 111110, index 62, so the standard alphabet would show a
        // plus sign here, and a slash from two bytes on.
        std::string data(bytes, '\xfb');
        const std::string text = b64url_encode(data);
        EXPECT_EQ(text.size(), chars);
        EXPECT_EQ(text.find_first_of("=+/"), std::string::npos) << text;
    }
    // The bits split into 62, 63 and 60, which are "-", "_" and "8"; this pins both characters
    // that differ from standard base64.
    EXPECT_EQ(b64url_encode("\xfb\xff"), "-_8");
    EXPECT_EQ(b64url_encode("hello"), "aGVsbG8");
}

// The data grows by one byte a round, from empty to 69, so every remainder modulo 3 and thus every
// amount of padding occurs.
TEST(Base64Url, DecodeRoundTripsWithAndWithoutPadding) {
    std::string data;
    for (int n = 0; n < 70; ++n) {
        const std::string text = b64url_encode(data);
        EXPECT_EQ(b64url_decode(text), data);
        std::string padded = text;
        while (padded.size() % 4) padded += '=';
        EXPECT_EQ(b64url_decode(padded), data);
        EXPECT_EQ(url_b64_decode(text), data) << "matches an independent decoder";
        // The cast keeps the low eight bits: 250 comes first, then 287 becomes 31, so high and low
        // bytes both occur.
        data += static_cast<char>(n * 37 + 250);
    }
}

// Lengths of 1, 5 and 9 leave a lone character, whose six bits cannot fill a byte. The standard
// plus and slash are refused too, as is padding in the wrong place or beyond need.
TEST(Base64Url, DecodeRefusesWhatDoesNotDecode) {
    for (std::string_view bad : {"A", "AAAAA", "AAAAAAAAA", "AA\xC3\xA9", "\xC3\xA9", "AA*A", "AA+A", "AA/A",
                                 "A=AA", "AAAA=", "sig.more"}) {
        EXPECT_EQ(outcome([&] { b64url_decode(bad); }), "ValueError: Invalid base64url text") << bad;
    }
}

// The names keep order and repeats, which the map loses; the map serves lookup by name.
struct Parsed {
    std::vector<std::string> names;
    std::map<std::string, std::string> values;
};

Parsed parse(const HeaderList& headers) {
    Parsed p;
    for (const auto& [name, value] : headers) {
        p.names.push_back(name);
        p.values[name] = value;
    }
    return p;
}

// Verifies the headers the way the cloud does, with OpenSSL alone: the public
// key comes from the header, the method, path and body from the request.
bool cloud_accepts(const HeaderList& headers, const std::string& method, const std::string& path,
                   const std::string& body) {
    // Missing headers make at() throw, which fails the test instead of verifying an empty field.
    Parsed p = parse(headers);
    const std::string pem = std_b64_decode(p.values.at("X-Quorvel-Public-Key"));
    Key key = raw_load_public_pem(pem);
    // Seven fields joined by newlines, with none at the end. The public key goes in as its base64
    // header text, not as the decoded PEM, and the body only as the hex of its SHA-256.
    const std::string signed_text = p.values.at("X-Quorvel-Device") + "\n" + p.values.at("X-Quorvel-Timestamp") +
                                    "\n" + p.values.at("X-Quorvel-Nonce") + "\n" +
                                    p.values.at("X-Quorvel-Public-Key") + "\n" + method + "\n" + path + "\n" +
                                    hex(raw_sha256(body));
    return raw_ed25519_verify(key, signed_text, url_b64_decode(p.values.at("X-Quorvel-Signature")));
}

// Members are built in the order they are declared, so dir has to stay ahead of identity, which is
// created from its path.
class SignedHeaders : public ::testing::Test {
protected:
    TempDir dir;
    DeviceIdentity identity = ensure_device_identity(dir.path(), "dev-1");
    // In milliseconds. The last 999 show that the header's seconds are cut and not rounded:
    // 1700000123, not 1700000124.
    platform::ManualClock clock{1'700'000'123'999};
};

TEST_F(SignedHeaders, AnIndependentVerifierAcceptsThem) {
    const std::string body = R"({"bindingId":"b"})";
    HeaderList headers = device_request_headers(identity, "dev-1", "POST", "/api/v3/device/bind", body,
                                                 std::nullopt, clock.clock());
    Parsed p = parse(headers);
    EXPECT_EQ(p.names, (std::vector<std::string>{"X-Quorvel-Device", "X-Quorvel-Timestamp", "X-Quorvel-Nonce",
                                                 "X-Quorvel-Public-Key", "X-Quorvel-Signature"}));
    EXPECT_EQ(p.values["X-Quorvel-Device"], "dev-1");
    EXPECT_EQ(p.values["X-Quorvel-Timestamp"], "1700000123");
    // 18 random bytes give exactly 24 characters, as 18 divides by three.
    EXPECT_EQ(p.values["X-Quorvel-Nonce"].size(), 24u);
    EXPECT_EQ(url_b64_decode(p.values["X-Quorvel-Nonce"]).size(), 18u);
    // Unlike the nonce and the signature, the key is in standard base64 with padding: 113 bytes of
    // PEM make 38 groups of four, and the last holds two bytes.
    EXPECT_EQ(p.values["X-Quorvel-Public-Key"].size(), 152u);
    EXPECT_EQ(p.values["X-Quorvel-Public-Key"].substr(148), "LQo=") << "ends in a single '='";
    EXPECT_EQ(std_b64_decode(p.values["X-Quorvel-Public-Key"]), identity.public_key_pem());
    EXPECT_EQ(p.values["X-Quorvel-Signature"].size(), 86u);
    EXPECT_TRUE(cloud_accepts(headers, "POST", "/api/v3/device/bind", body));

    // Method, path and body are covered by the signature.
    EXPECT_FALSE(cloud_accepts(headers, "PUT", "/api/v3/device/bind", body));
    EXPECT_FALSE(cloud_accepts(headers, "POST", "/api/v3/device/binds", body));
    EXPECT_FALSE(cloud_accepts(headers, "POST", "/api/v3/device/bind", body + " "));

    // Every call draws a fresh nonce.
    HeaderList again = device_request_headers(identity, "dev-1", "POST", "/p", "", std::nullopt, clock.clock());
    EXPECT_NE(parse(again).values["X-Quorvel-Nonce"], p.values["X-Quorvel-Nonce"]);
}

// The request says "get" but verifies as "GET", so the case the caller uses does not matter. An
// empty body still adds a full digest line to the signed text, not an empty one.
TEST_F(SignedHeaders, MethodIsSignedUpperCasedAndEmptyBodySignsTheEmptyDigest) {
    HeaderList headers =
        device_request_headers(identity, "dev-1", "get", "/api/v3/device/config-backup", "", "cred", clock.clock());
    EXPECT_TRUE(cloud_accepts(headers, "GET", "/api/v3/device/config-backup", ""));
    EXPECT_EQ(hex(raw_sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// No credential and an empty one mean the same: five headers. A real one is appended last, and
// cloud_accepts passes without looking at it.
TEST_F(SignedHeaders, CredentialHeaderOnlyForANonEmptyCredential) {
    const std::pair<std::optional<std::string_view>, std::size_t> cases[] = {
        {std::nullopt, 5}, {std::string_view(""), 5}, {std::string_view("secret-credential"), 6}};
    for (const auto& [credential, count] : cases) {
        HeaderList headers = device_request_headers(identity, "dev-1", "PUT", "/x", "body", credential, clock.clock());
        ASSERT_EQ(headers.size(), count);
        if (count == 6) {
            EXPECT_EQ(headers.back(), (std::pair<std::string, std::string>{"X-Quorvel-Credential", "secret-credential"}));
        }
        EXPECT_TRUE(cloud_accepts(headers, "PUT", "/x", "body")) << "the credential is not signed";
    }
}

TEST_F(SignedHeaders, NonAsciiSignedTextIsRefused) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"d\xC3\xA9v", "POST", "/p"},
        {"dev", "POST", "/p\xC3\xA9"},
        {"dev", "P\xC3\xA9ST", "/p"},
        {"dev", "P\xFFST", "/p"},
    };
    for (const auto& [device_id, method, path] : cases) {
        // The bindings are copied through named captures, since before C++20 a lambda cannot
        // capture structured bindings directly. Searching with rfind from position 0 tests only
        // whether the text starts with the prefix.
        EXPECT_EQ(outcome([&, device_id = device_id, method = method, path = path] {
            device_request_headers(identity, device_id, method, path, "", std::nullopt);
        })
                      .rfind("ValueError: ", 0),
                  0u)
            << device_id << " " << method << " " << path;
    }
    // The body is only digested, so any bytes are fine there.
    EXPECT_NO_THROW(device_request_headers(identity, "dev", "POST", "/p", "\xC3\xA9\xFF"));
}

}  // namespace
}  // namespace quorvel::security
