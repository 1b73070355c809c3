#include <gtest/gtest.h>

#include <functional>

#include "platform/json.hpp"
#include "security/authorizer.hpp"
#include "support.hpp"

namespace quorvel::security {
namespace {
using namespace test;

constexpr std::int64_t START_MS = 1'700'000'000'250;
constexpr std::int64_t START_S = START_MS / 1000;
const std::string SPKI = "kW1b0RRz1w5yq0U1m3fTjHq7O0Z3x8l4c6vYQyqB2nE=";
const std::string TLS_SPKI = "Zm9v+mFyK2Jhei9xdXV4/T09PT09PT09PT09PT09PT0=";

class BindingTicket : public ::testing::Test {
protected:
    TempDir dir;
    Key platform_key = raw_keygen("ED25519");
    platform::ManualClock clock{START_MS};

    LocalAuthorizer authorizer(const Key& key) {
        write_all(dir / "platform.pem", raw_public_pem(key));
        return LocalAuthorizer("dev-1", dir / "platform.pem", clock.clock());
    }

    json::object claims() const {
        json::object o;
        o["purpose"] = "device-binding";
        o["deviceId"] = "dev-1";
        o["printerId"] = "printer-1";
        o["deviceSpkiSha256"] = SPKI;
        o["deviceTlsSpkiSha256"] = TLS_SPKI;
        o["expiresAt"] = START_S + 600;
        o["bindingId"] = "bind-9";
        return o;
    }

    std::string check(const LocalAuthorizer& a, const std::string& ticket) {
        return outcome([&] { a.verify_binding_ticket(ticket, "dev-1", "printer-1", SPKI, TLS_SPKI); });
    }
    std::string check(const LocalAuthorizer& a, const json::object& o) {
        return check(a, make_token(platform_key, json::write_file(o)));
    }
};

TEST_F(BindingTicket, AValidTicketReturnsEveryClaimAndCanBeReused) {
    LocalAuthorizer a = authorizer(platform_key);
    json::object o = claims();
    o["extra"] = json::array{1, "two", nullptr};
    const std::string ticket = make_token(platform_key, json::write_file(o));
    for (int i = 0; i < 3; ++i) {
        json::object result = a.verify_binding_ticket(ticket, "dev-1", "printer-1", SPKI, TLS_SPKI);
        EXPECT_TRUE(json::equal(result, o));
        EXPECT_EQ(json::write_file(result), json::write_file(o)) << "keys keep their order";
    }
    EXPECT_EQ(a.challenge_count(), 0u);
    EXPECT_EQ(a.session_count(), 0u);
    EXPECT_FALSE(a.binding_id);

    o.erase("bindingId");
    EXPECT_EQ(check(a, o), "ok") << "the binding id is not tested here";
}

TEST_F(BindingTicket, EveryRefusalHasItsKindAndMessage) {
    struct Case {
        const char* name;
        std::function<void(json::object&)> change;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"wrong purpose", [](json::object& o) { o["purpose"] = "device-login"; }, "PermissionError: Ticket purpose is invalid"},
        {"no purpose", [](json::object& o) { o.erase("purpose"); }, "PermissionError: Ticket purpose is invalid"},
        {"other printer", [](json::object& o) { o["printerId"] = "printer-2"; }, "PermissionError: Ticket targets another device"},
        {"no printer", [](json::object& o) { o.erase("printerId"); }, "PermissionError: Ticket targets another device"},
        {"other device", [](json::object& o) { o["deviceId"] = "dev-2"; }, "PermissionError: Ticket targets another device"},
        {"digest without padding",
         [](json::object& o) { o["deviceSpkiSha256"] = SPKI.substr(0, 43); },
         "PermissionError: Ticket public key does not match this Agent"},
        {"TLS digest in the url alphabet",
         [](json::object& o) {
             std::string d = TLS_SPKI;
             for (char& c : d) c = c == '+' ? '-' : c == '/' ? '_' : c;
             o["deviceTlsSpkiSha256"] = d;
         },
         "PermissionError: Ticket TLS public key does not match this Agent"},
        {"no TLS digest", [](json::object& o) { o.erase("deviceTlsSpkiSha256"); },
         "PermissionError: Ticket TLS public key does not match this Agent"},
        {"expires this second", [](json::object& o) { o["expiresAt"] = START_S; }, "PermissionError: Ticket is expired"},
        {"no expiry", [](json::object& o) { o.erase("expiresAt"); }, "PermissionError: Ticket is expired"},
        {"expiry as a word", [](json::object& o) { o["expiresAt"] = "later"; }, "ValueError: Invalid integer text"},
        {"expiry null", [](json::object& o) { o["expiresAt"] = nullptr; }, "TypeError: Value is not an integer"},
        {"expiry NaN", [](json::object& o) { o["expiresAt"] = std::nan(""); }, "ValueError: "},
        {"expires next second", [](json::object& o) { o["expiresAt"] = START_S + 1; }, "ok"},
        {"expiry as text", [](json::object& o) { o["expiresAt"] = " 99999999999 "; }, "ok"},
        {"expiry beyond 64 bits", [](json::object& o) { o["expiresAt"] = 1e30; }, "ok"},
    };
    LocalAuthorizer a = authorizer(platform_key);
    for (const auto& c : cases) {
        json::object o = claims();
        c.change(o);
        const std::string result = check(a, o);
        EXPECT_EQ(result.substr(0, c.expected.size()), c.expected) << c.name << ": " << result;
    }
}

TEST_F(BindingTicket, MalformedTokens) {
    LocalAuthorizer a = authorizer(platform_key);
    const std::string payload = json::write_file(claims());
    const std::string good = make_token(platform_key, payload);
    const std::pair<std::string, std::string> cases[] = {
        {url_b64(payload), "ValueError: Platform token is malformed"},
        {"", "ValueError: Platform token is malformed"},
        {"." , "InvalidSignature: Ticket signature is invalid"},
        {good + ".x", "ValueError: Invalid base64url text"},
        {"*" + good, "ValueError: Invalid base64url text"},
        {make_token(raw_keygen("ED25519"), payload), "InvalidSignature: Ticket signature is invalid"},
        {url_b64(payload) + "." + url_b64(std::string(64, '\0')), "InvalidSignature: Ticket signature is invalid"},
        {make_token(platform_key, "{\"purpose\":"), "ValueError: "},
        {make_token(platform_key, "\"device-binding\""), "TypeError: Token payload is not a JSON object"},
    };
    for (const auto& [ticket, expected] : cases) {
        const std::string result = check(a, ticket);
        EXPECT_EQ(result.substr(0, expected.size()), expected) << ticket << ": " << result;
    }
}

TEST_F(BindingTicket, PlatformKeyMustBeAnEd25519Key) {
    const std::string ticket = make_token(platform_key, json::write_file(claims()));
    LocalAuthorizer none("dev-1", std::nullopt, clock.clock());
    EXPECT_EQ(check(none, ticket), "PermissionError: Platform public key is not configured");
    LocalAuthorizer ec = authorizer(raw_keygen("EC", "P-256"));
    EXPECT_EQ(check(ec, ticket), "PermissionError: Platform public key is not configured");
    EXPECT_EQ(check(ec, "no dot"), "PermissionError: Platform public key is not configured")
        << "the key is tested before the token is read";
}

TEST_F(BindingTicket, ChecksRunInTheirOrder) {
    LocalAuthorizer a = authorizer(platform_key);
    json::object o;
    o["expiresAt"] = START_S;
    std::vector<std::pair<std::function<void()>, std::string>> steps = {
        {[] {}, "PermissionError: Ticket purpose is invalid"},
        {[&] { o["purpose"] = "device-binding"; }, "PermissionError: Ticket targets another device"},
        {[&] { o["deviceId"] = "dev-1"; }, "PermissionError: Ticket targets another device"},
        {[&] { o["printerId"] = "printer-1"; }, "PermissionError: Ticket public key does not match this Agent"},
        {[&] { o["deviceSpkiSha256"] = SPKI; }, "PermissionError: Ticket TLS public key does not match this Agent"},
        {[&] { o["deviceTlsSpkiSha256"] = TLS_SPKI; }, "PermissionError: Ticket is expired"},
        {[&] { o["expiresAt"] = START_S + 1; }, "ok"},
    };
    for (auto& [mend, expected] : steps) {
        mend();
        EXPECT_EQ(check(a, o), expected);
    }
}

}  // namespace
}  // namespace quorvel::security
