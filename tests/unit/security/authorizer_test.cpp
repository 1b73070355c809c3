/*
 * Runs LocalAuthorizer with generated keys and a hand-driven clock, checking which presentations
 * open a session and which error each bad one gets. A test asks for a challenge, signs its nonce
 * with the client key, has the platform key sign a JSON grant, and passes grant, challenge id and
 * signature to verify, whose returned token then looks up permissions. The fixture holds the keys,
 * the clock and a default authorizer; its helper builds a correct presentation that cases alter
 * before it is sent. Later tests move wall and monotonic time separately and fill the challenge
 * store to pin down lifetimes and caps. A challenge has to be created before its signature can be
 * made, because the nonce is what gets signed.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/json.hpp"
#include "security/authorizer.hpp"
#include "support.hpp"

namespace quorvel::security {
namespace {
using namespace test;

constexpr std::int64_t START_MS = 1'700'000'000'500;  // half-way through a second
// Integer division drops the 500 ms, giving 1'700'000'000. The spare half second matters at the
// boundary: an expiry of START_S already lies 500 ms in the past, while START_S + 1 is still 500
// ms ahead.
constexpr std::int64_t START_S = START_MS / 1000;
constexpr std::string_view CLIENT = "192.0.2.10";

// What one verification presents; each case changes one thing of it.
struct Presentation {
    // Kept as an object and turned into text only when the attempt is made, so a case can edit it
    // after the presentation was built and the signature will still cover the edited text.
    json::object payload;
    Key signer;                                        // platform key that signs the payload
    // Receives the signer at call time, so replacing the signer field is enough to sign with
    // another key; the function itself need not change.
    std::function<std::string(const Key&, const std::string&)> token;  // signer, payload text -> grant
    std::function<std::string(const std::string&)> signature;  // nonce -> client signature
    std::optional<std::string> challenge_id;           // instead of the fetched one
};

// GoogleTest builds a new fixture object for each test, so keys, clock position, temporary
// directory and the authorizer's counts do not carry over from one test to the next.
class Authorizer : public ::testing::Test {
protected:
    TempDir dir;
    Key platform_key = raw_keygen("ED25519");
    Key client_key = raw_keygen("EC", "P-256");
    platform::ManualClock clock{START_MS};
    // Has to stay below dir, platform_key and clock. Members are initialised in declaration order,
    // and this initialiser calls a member function that uses dir and clock and is passed
    // platform_key.
    LocalAuthorizer auth = make_authorizer(platform_key);

    // The key file is written before the constructor runs because the constructor loads it.
    // Binding and version are set afterwards to the values the default payload carries; without
    // them a grant would be refused. Pass another file name when using a different key, so that
    // platform.pem keeps the fixture's own key.
    LocalAuthorizer make_authorizer(const Key& key, const char* file = "platform.pem") {
        write_all(dir / file, raw_public_pem(key));
        LocalAuthorizer a("dev-1", dir / file, clock.clock());
        a.binding_id = "bind-1";
        a.grant_version = 3;
        return a;
    }

    json::object payload() const {
        json::object o;
        o["deviceId"] = "dev-1";
        o["bindingId"] = "bind-1";
        // 60 seconds ahead is enough for tests that leave the clock alone. Tests that move wall
        // time further replace this value.
        o["expiresAt"] = START_S + 60;
        o["grantVersion"] = 3;
        o["clientPublicKey"] = raw_public_pem(client_key);
        // The list holds a repeated name and a number on purpose: the session should end up with
        // two distinct text permissions, which the valid-grant test checks.
        o["permissions"] = json::array{"remote_gcode", "config_backup", "remote_gcode", 7};
        return o;
    }

    Presentation good() {
        Presentation p;
        p.payload = payload();
        p.signer = platform_key;
        p.token = [](const Key& signer, const std::string& text) { return make_token(signer, text); };
        // A local copy is captured by value, so the signing function stays usable after this
        // method returns and does not depend on the fixture through a captured this.
        Key client = client_key;
        p.signature = [client](const std::string& nonce) { return url_b64(raw_ecdsa_sign(client, nonce)); };
        return p;
    }

    // Performs one full round against a new challenge and returns "ok" or the error as "Kind:
    // message". The challenge is created even when challenge_id replaces its id; the real one then
    // stays unused in the authorizer. Grant and signature are built outside outcome, so a failure
    // in the test's own signing is not mistaken for a refusal by verify.
    std::string attempt(LocalAuthorizer& a, const Presentation& p) {
        json::object challenge = a.create_challenge(CLIENT);
        const std::string id = p.challenge_id ? *p.challenge_id : std::string(challenge["challengeId"].as_string());
        const std::string nonce(challenge["nonce"].as_string());
        const std::string grant = p.token(p.signer, json::write_file(p.payload));
        const std::string sig = p.signature(nonce);
        // Stored before verify runs, so the id is available to a retry even when the attempt is
        // refused.
        last_challenge = std::string(challenge["challengeId"].as_string());
        // Cleared first, so a refused attempt leaves an empty token and not the one from an
        // earlier success.
        last_token.clear();
        return outcome([&] { last_token = a.verify(grant, id, sig); });
    }

    std::string last_challenge;
    std::string last_token;
};

TEST_F(Authorizer, ChallengeAndSessionTokensHaveTheirSizes) {
    json::object challenge = auth.create_challenge(CLIENT);
    ASSERT_EQ(challenge.size(), 2u);
    // The position of the members is pinned as well as their names: the id comes first, then the
    // nonce.
    EXPECT_EQ(challenge.begin()->key(), "challengeId");
    EXPECT_EQ(std::next(challenge.begin())->key(), "nonce");
    EXPECT_EQ(challenge["challengeId"].as_string().size(), 24u);
    // 32 bytes in base64url without padding: 30 bytes make ten groups of four characters, and the
    // last 2 bytes take three more, giving 43.
    EXPECT_EQ(challenge["nonce"].as_string().size(), 43u);
    EXPECT_EQ(url_b64_decode(std::string(challenge["nonce"].as_string())).size(), 32u);
    EXPECT_NE(auth.create_challenge(CLIENT)["nonce"], challenge["nonce"]);
}

TEST_F(Authorizer, AValidGrantOpensASessionWithItsTextPermissions) {
    Presentation p = good();
    ASSERT_EQ(attempt(auth, p), "ok");
    EXPECT_EQ(last_token.size(), 43u);
    // Success uses up the challenge just as a refusal does, so nothing is left to present again.
    EXPECT_EQ(auth.challenge_count(), 0u);
    auto perms = auth.permissions(last_token);
    ASSERT_TRUE(perms);
    EXPECT_EQ(*perms, (PermissionSet{"config_backup", "remote_gcode"})) << "the number 7 opens nothing";
    // An unknown token gives an empty optional, which differs from a live session that has an
    // empty permission set.
    EXPECT_FALSE(auth.permissions(""));
    EXPECT_FALSE(auth.permissions("unknown"));
}

TEST_F(Authorizer, PermissionsOtherThanAnArrayOpenNothing) {
    for (const char* text : {R"("remote_gcode")", "null", R"({"remote_gcode":true})"}) {
        Presentation p = good();
        p.payload["permissions"] = json::parse(text);
        ASSERT_EQ(attempt(auth, p), "ok") << text;
        // The comparison also proves that the session exists: an empty optional is not equal to an
        // empty set, so a missing session would fail here.
        EXPECT_EQ(auth.permissions(last_token), PermissionSet{}) << text;
    }
    Presentation p = good();
    p.payload.erase("permissions");
    ASSERT_EQ(attempt(auth, p), "ok");
    EXPECT_EQ(auth.permissions(last_token), PermissionSet{});
}

// One row of the refusal table. The change is applied to a fresh presentation and a fresh
// authorizer before the attempt, so it can spoil either side.
struct Refusal {
    const char* name;
    std::function<void(Presentation&, LocalAuthorizer&)> change;
    std::string expected;  // "<Kind>: <message>", or "<Kind>: " to match the kind only
};

// Rows that spoil two things at once fix which check wins. The huge grant version is 2^64 + 3: cut
// down to 64 bits it would read as 3 and match the version held, so the row shows that large
// numbers are not wrapped.
TEST_F(Authorizer, EveryRefusalHasItsKindAndMessage) {
    const Key p384 = raw_keygen("EC", "P-384");
    const Key other_platform = raw_keygen("ED25519");
    const std::vector<Refusal> cases = {
        {"unknown challenge", [](Presentation& p, LocalAuthorizer&) { p.challenge_id = "nope"; },
         "PermissionError: Challenge is invalid or expired"},
        {"grant without a dot", [](Presentation& p, LocalAuthorizer&) { p.token = [](const Key&, const std::string& t) { return url_b64(t); }; },
         "ValueError: Platform token is malformed"},
        {"payload part not base64url",
         [](Presentation& p, LocalAuthorizer&) {
             // The old function is copied out before p.token is replaced. Calling p.token from
             // inside the new function would make it call itself.
             auto inner = p.token;
             // The star is outside the base64url alphabet and sits at the front, so it is the
             // payload part that cannot be decoded.
             p.token = [inner](const Key& k, const std::string& t) { return "*" + inner(k, t); };
         },
         "ValueError: Invalid base64url text"},
        {"second dot stays in the signature part",
         [](Presentation& p, LocalAuthorizer&) {
             auto inner = p.token;
             // The grant is split at its first dot, so the added ".x" becomes part of the
             // signature text, and a dot is not a base64url character.
             p.token = [inner](const Key& k, const std::string& t) { return inner(k, t) + ".x"; };
         },
         "ValueError: Invalid base64url text"},
        {"signed by another key", [&](Presentation& p, LocalAuthorizer&) { p.signer = other_platform; },
         "InvalidSignature: Grant signature is invalid"},
        {"signature cut short",
         [](Presentation& p, LocalAuthorizer&) {
             auto inner = p.token;
             p.token = [inner](const Key& k, const std::string& t) {
                 std::string g = inner(k, t);
                 // An Ed25519 signature has 64 bytes, which is 86 characters here. Cutting to 80
                 // leaves text that still decodes, so the refusal comes from the signature check
                 // and not from the decoder.
                 return g.substr(0, g.size() - 6);  // 80 characters: 60 bytes
             };
         },
         "InvalidSignature: Grant signature is invalid"},
        {"payload not JSON",
         [this](Presentation& p, LocalAuthorizer&) {
             // The broken text is signed with the genuine platform key. With any other key the
             // signature check would refuse it before the JSON was parsed.
             Key k = platform_key;
             p.token = [k](const Key&, const std::string&) { return make_token(k, "{not json"); };
         },
         "ValueError: "},
        {"payload not an object",
         [this](Presentation& p, LocalAuthorizer&) {
             Key k = platform_key;
             p.token = [k](const Key&, const std::string&) { return make_token(k, "[1,2]"); };
         },
         "TypeError: Token payload is not a JSON object"},
        {"other device", [](Presentation& p, LocalAuthorizer&) { p.payload["deviceId"] = "dev-2"; },
         "PermissionError: Grant targets another device"},
        {"device id as a number", [](Presentation& p, LocalAuthorizer&) { p.payload["deviceId"] = 1; },
         "PermissionError: Grant targets another device"},
        {"no device id", [](Presentation& p, LocalAuthorizer&) { p.payload.erase("deviceId"); },
         "PermissionError: Grant targets another device"},
        {"other binding", [](Presentation& p, LocalAuthorizer&) { p.payload["bindingId"] = "bind-2"; },
         "PermissionError: Grant belongs to another binding"},
        {"not bound, even with an expired grant",
         [](Presentation& p, LocalAuthorizer& a) {
             // Both the binding and the expiry are wrong, and the binding message is expected, so
             // the binding is checked before the expiry.
             a.binding_id.reset();
             p.payload["expiresAt"] = 1;
         },
         "PermissionError: Grant belongs to another binding"},
        {"empty binding id held",
         [](Presentation& p, LocalAuthorizer& a) {
             // The two empty ids are equal, yet the grant is refused: holding an empty id counts
             // as not being bound.
             a.binding_id = "";
             p.payload["bindingId"] = "";
         },
         "PermissionError: Grant belongs to another binding"},
        {"expires this second", [](Presentation& p, LocalAuthorizer&) { p.payload["expiresAt"] = START_S; },
         "PermissionError: Grant is expired"},
        {"no expiry", [](Presentation& p, LocalAuthorizer&) { p.payload.erase("expiresAt"); },
         "PermissionError: Grant is expired"},
        {"expiry as a word", [](Presentation& p, LocalAuthorizer&) { p.payload["expiresAt"] = "soon"; },
         "ValueError: Invalid integer text"},
        {"expiry null", [](Presentation& p, LocalAuthorizer&) { p.payload["expiresAt"] = nullptr; },
         "TypeError: Value is not an integer"},
        {"expiry array", [](Presentation& p, LocalAuthorizer&) { p.payload["expiresAt"] = json::array{}; },
         "TypeError: Value is not an integer"},
        {"no grant version held, even with a bad version",
         [](Presentation& p, LocalAuthorizer& a) {
             // A null in the payload would give a TypeError if it were read as an integer. The
             // expected PermissionError shows that a missing held version is refused before the
             // payload's version is read.
             a.grant_version.reset();
             p.payload["grantVersion"] = nullptr;
         },
         "PermissionError: Grant version was revoked"},
        {"older grant version", [](Presentation& p, LocalAuthorizer&) { p.payload["grantVersion"] = 2; },
         "PermissionError: Grant version was revoked"},
        {"no grant version", [](Presentation& p, LocalAuthorizer&) { p.payload.erase("grantVersion"); },
         "PermissionError: Grant version was revoked"},
        {"huge grant version",
         [](Presentation& p, LocalAuthorizer&) { p.payload["grantVersion"] = json::parse("18446744073709551619"); },
         "PermissionError: Grant version was revoked"},
        {"grant version as a word", [](Presentation& p, LocalAuthorizer&) { p.payload["grantVersion"] = "three"; },
         "ValueError: Invalid integer text"},
        {"grant version object", [](Presentation& p, LocalAuthorizer&) { p.payload["grantVersion"] = json::object{}; },
         "TypeError: Value is not an integer"},
        {"no client key", [](Presentation& p, LocalAuthorizer&) { p.payload.erase("clientPublicKey"); },
         "KeyError: 'clientPublicKey'"},
        {"client key not text", [](Presentation& p, LocalAuthorizer&) { p.payload["clientPublicKey"] = 5; },
         "TypeError: Client public key is not text"},
        {"client key not ASCII",
         [](Presentation& p, LocalAuthorizer&) { p.payload["clientPublicKey"] = "-----BEGIN PUBLIC KEY-----\n\xC3\xA9"; },
         "ValueError: Client public key is not ASCII"},
        {"client key not PEM", [](Presentation& p, LocalAuthorizer&) { p.payload["clientPublicKey"] = "garbage"; },
         "ValueError: Could not load a PEM public key"},
        {"client key on P-384",
         [&](Presentation& p, LocalAuthorizer&) { p.payload["clientPublicKey"] = raw_public_pem(p384); },
         "PermissionError: Client key must be ECDSA P-256"},
        {"client key Ed25519",
         [&](Presentation& p, LocalAuthorizer&) { p.payload["clientPublicKey"] = raw_public_pem(other_platform); },
         "PermissionError: Client key must be ECDSA P-256"},
        {"client signature not base64url",
         [](Presentation& p, LocalAuthorizer&) { p.signature = [](const std::string&) { return std::string("A"); }; },
         "ValueError: Invalid base64url text"},
        {"client signature over the decoded nonce bytes",
         [this](Presentation& p, LocalAuthorizer&) {
             // The client must sign the nonce text exactly as received, all 43 characters. A
             // signature over the 32 bytes it decodes to does not count.
             Key k = client_key;
             p.signature = [k](const std::string& nonce) { return url_b64(raw_ecdsa_sign(k, url_b64_decode(nonce))); };
         },
         "InvalidSignature: Client signature is invalid"},
        {"client signature by another key",
         [](Presentation& p, LocalAuthorizer&) {
             // The curve is right and only the key differs, so the refusal comes from the
             // signature check and not from the key type check.
             Key k = raw_keygen("EC", "P-256");
             p.signature = [k](const std::string& nonce) { return url_b64(raw_ecdsa_sign(k, nonce)); };
         },
         "InvalidSignature: Client signature is invalid"},
        {"client signature empty",
         [](Presentation& p, LocalAuthorizer&) { p.signature = [](const std::string&) { return std::string(); }; },
         "InvalidSignature: Client signature is invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new authorizer for each row, because some rows reset its binding or version and the
        // counts below have to start from zero.
        LocalAuthorizer a = make_authorizer(platform_key);
        Presentation p = good();
        c.change(p, a);
        const std::string result = attempt(a, p);
        // Compares only as many characters as expected holds. For "ValueError: " that is the kind
        // alone, whatever message follows.
        EXPECT_EQ(result.substr(0, c.expected.size()), c.expected) << result;
        EXPECT_EQ(a.session_count(), 0u) << "no session after a refusal";
        // With a replaced id the real challenge was not presented and is still stored, so the two
        // checks below would not hold for that row.
        if (!p.challenge_id) {
            EXPECT_EQ(a.challenge_count(), 0u) << "the challenge is used up";
            // A second try with the same challenge fails early.
            Presentation retry = good();
            // The id is copied before the attempt overwrites last_challenge. The rest of the retry
            // is correct, and the same message is expected even for rows that reset the binding or
            // version, because the challenge is looked up before those are checked.
            retry.challenge_id = last_challenge;
            EXPECT_EQ(attempt(a, retry), "PermissionError: Challenge is invalid or expired");
        }
    }
}

TEST_F(Authorizer, ChecksRunInTheirOrder) {
    // Start with everything wrong, then mend one thing at a time: each step
    // reveals the next check's message.
    LocalAuthorizer a = make_authorizer(raw_keygen("EC", "P-256"), "wrong-type.pem");
    a.binding_id = "bind-1";
    Presentation p = good();
    p.payload["deviceId"] = "dev-2";
    p.payload["bindingId"] = "bind-2";
    p.payload["expiresAt"] = START_S;
    p.payload["grantVersion"] = 2;
    p.payload["clientPublicKey"] = raw_public_pem(raw_keygen("EC", "P-384"));
    // Valid base64url that is no signature: it decodes without an error, so the fault shows up
    // only in the last check, the client signature.
    p.signature = [](const std::string&) { return url_b64("not a signature"); };
    const Key right_platform = platform_key;
    p.signer = raw_keygen("ED25519");

    std::vector<std::pair<std::function<void()>, std::string>> steps = {
        {[] {}, "PermissionError: Platform key must be Ed25519"},
        {[&] { a = make_authorizer(platform_key); }, "InvalidSignature: Grant signature is invalid"},
        {[&] { p.signer = right_platform; }, "PermissionError: Grant targets another device"},
        {[&] { p.payload["deviceId"] = "dev-1"; }, "PermissionError: Grant belongs to another binding"},
        {[&] { p.payload["bindingId"] = "bind-1"; }, "PermissionError: Grant is expired"},
        {[&] { p.payload["expiresAt"] = START_S + 1; }, "PermissionError: Grant version was revoked"},
        {[&] { p.payload["grantVersion"] = 3; }, "PermissionError: Client key must be ECDSA P-256"},
        {[&] { p.payload["clientPublicKey"] = raw_public_pem(client_key); },
         "InvalidSignature: Client signature is invalid"},
        {[&] {
             Key k = client_key;
             p.signature = [k](const std::string& nonce) { return url_b64(raw_ecdsa_sign(k, nonce)); };
         },
         "ok"},
    };
    // The repairs add up, since the lambdas change the same a and p by reference. Reordering the
    // steps would break the expected messages. Each attempt fetches its own challenge, so a
    // refusal in one step does not affect the next.
    for (auto& [mend, expected] : steps) {
        mend();
        EXPECT_EQ(attempt(a, p), expected);
    }
}

TEST_F(Authorizer, WithoutAPlatformKeyTheChallengeStaysUsable) {
    LocalAuthorizer a("dev-1", std::nullopt, clock.clock());
    a.binding_id = "bind-1";
    a.grant_version = 3;
    EXPECT_EQ(a.platform_public_key(), nullptr);
    Presentation p = good();
    EXPECT_EQ(attempt(a, p), "PermissionError: Platform public key is not configured");
    // The missing key is noticed before the challenge is taken out of the store, unlike the
    // refusals in the table above, which use it up.
    EXPECT_EQ(a.challenge_count(), 1u);

    // A path to a file that does not exist is treated like having no path: construction succeeds
    // and no key is held.
    LocalAuthorizer missing_file("dev-1", dir / "absent.pem", clock.clock());
    EXPECT_EQ(missing_file.platform_public_key(), nullptr);
}

// A path that exists but cannot give a key makes the constructor fail, with a different error for
// bad content than for a failed read.
TEST_F(Authorizer, PlatformKeyFileErrors) {
    write_all(dir / "garbage.pem", "not a key");
    EXPECT_EQ(outcome([&] { LocalAuthorizer("d", dir / "garbage.pem"); }),
              "ValueError: Platform public key file " + (dir / "garbage.pem").string() + " holds no PEM public key");
    std::filesystem::create_directory(dir / "keydir");
    EXPECT_THROW(LocalAuthorizer("d", dir / "keydir"), OSError);
    // Any key type loads; its type is tested when a token is verified.
    write_all(dir / "ec.pem", raw_public_pem(raw_keygen("EC", "P-256")));
    EXPECT_NE(LocalAuthorizer("d", dir / "ec.pem").platform_public_key(), nullptr);
}

TEST_F(Authorizer, TimeBoundaries) {
    // expiresAt equal to the current second is expired, one more is accepted.
    Presentation p = good();
    p.payload["expiresAt"] = START_S + 1;
    EXPECT_EQ(attempt(auth, p), "ok");
    // As a fraction this is 400 ms after the current time, but it is cut to whole seconds before
    // the comparison and so counts as already expired.
    p.payload["expiresAt"] = static_cast<double>(START_S) + 0.9;  // truncated to START_S
    EXPECT_EQ(attempt(auth, p), "PermissionError: Grant is expired");
    p.payload["expiresAt"] = std::to_string(START_S + 1);
    EXPECT_EQ(attempt(auth, p), "ok");

    // A challenge is valid up to and including its deadline.
    for (auto [advance_ms, expected] : {std::pair<std::int64_t, const char*>{30'000, "ok"},
                                        {30'001, "PermissionError: Challenge is invalid or expired"}}) {
        Presentation q = good();
        q.payload["expiresAt"] = START_S + 3600;
        // The steps of attempt are written out here because the clock has to move between creating
        // the challenge and verifying it.
        json::object challenge = auth.create_challenge(CLIENT);
        const std::string nonce(challenge["nonce"].as_string());
        clock.advance_ms(advance_ms);
        EXPECT_EQ(outcome([&] {
                      auth.verify(q.token(q.signer, json::write_file(q.payload)), std::string(challenge["challengeId"].as_string()),
                                  q.signature(nonce));
                  }),
                  expected);
        // Puts back only the wall clock. The monotonic clock keeps its progress, which does no
        // harm because the next challenge counts its 30 seconds from there.
        clock.set_wall_ms(START_MS);
    }
}

TEST_F(Authorizer, SessionsLiveUntilTheirDeadline) {
    Presentation p = good();
    ASSERT_EQ(attempt(auth, p), "ok");
    const std::string token = last_token;
    // A session lasts 1800 seconds with its last millisecond included: valid after 1'800'000 ms,
    // gone after 1'800'001 ms.
    clock.advance_ms(1800 * 1000);
    EXPECT_TRUE(auth.permissions(token)) << "valid at its deadline";
    clock.advance_ms(1);
    EXPECT_FALSE(auth.permissions(token));
    // The lookup just above did the removal; no new challenge was needed to trigger it.
    EXPECT_EQ(auth.session_count(), 0u) << "an expired session is removed";
}

TEST_F(Authorizer, GrantVersionIsReadAsAnInteger) {
    // Fractions are cut, not rounded, so 3.99 still reads as 3. Text may carry surrounding spaces
    // and a plus sign.
    for (const char* text : {"3", "3.5", "\"3\"", "\" +3 \"", "3.99"}) {
        Presentation p = good();
        p.payload["grantVersion"] = json::parse(text);
        EXPECT_EQ(attempt(auth, p), "ok") << text;
    }
    // The boolean true reads as the integer 1, so the held version has to be 1 for the next grant
    // to match.
    auth.grant_version = 1;
    Presentation p = good();
    p.payload["grantVersion"] = true;
    EXPECT_EQ(attempt(auth, p), "ok");
}

TEST_F(Authorizer, UpdateGrantVersion) {
    Presentation p = good();
    ASSERT_EQ(attempt(auth, p), "ok");
    const std::string token = last_token;

    auth.update_grant_version(3);  // same value keeps the sessions
    EXPECT_TRUE(auth.permissions(token));

    for (auto [value, expected] : {std::pair<std::int64_t, const char*>{0, "ValueError: Grant version is invalid"},
                                   {-1, "ValueError: Grant version is invalid"},
                                   {2, "ValueError: Grant version cannot move backwards"}}) {
        // The explicit value = value makes a copy for the lambda, because C++17 does not allow a
        // structured binding to be captured directly.
        EXPECT_EQ(outcome([&, value = value] { auth.update_grant_version(value); }), expected);
        EXPECT_EQ(auth.grant_version, 3);
        EXPECT_TRUE(auth.permissions(token)) << "nothing changes on an error";
    }

    // A higher version drops the sessions but keeps a challenge fetched before it.
    json::object challenge = auth.create_challenge(CLIENT);
    auth.update_grant_version(4);
    EXPECT_EQ(auth.grant_version, 4);
    EXPECT_FALSE(auth.permissions(token));
    EXPECT_EQ(auth.challenge_count(), 1u);
    // The payload is signed only when p.token is called below, so this change is covered by the
    // signature. The older challenge works with the new version because a challenge is not tied to
    // a grant version.
    p.payload["grantVersion"] = 4;
    EXPECT_NO_THROW(auth.verify(p.token(p.signer, json::write_file(p.payload)), std::string(challenge["challengeId"].as_string()),
                                p.signature(std::string(challenge["nonce"].as_string()))));

    // From no version at all, any valid value is taken.
    LocalAuthorizer fresh("dev-1", std::nullopt, clock.clock());
    // No platform key is configured here, and none is needed to set a version.
    fresh.update_grant_version(1);
    EXPECT_EQ(fresh.grant_version, 1);
}

TEST_F(Authorizer, ClearLocalAccessDropsChallengesAndSessionsOnly) {
    Presentation p = good();
    ASSERT_EQ(attempt(auth, p), "ok");
    // Leaves an open challenge beside the session, so that the clearing of both can be seen.
    auth.create_challenge(CLIENT);
    auth.clear_local_access();
    EXPECT_EQ(auth.challenge_count(), 0u);
    EXPECT_EQ(auth.session_count(), 0u);
    EXPECT_EQ(auth.binding_id, "bind-1");
    EXPECT_EQ(auth.grant_version, 3);
    EXPECT_EQ(attempt(auth, p), "ok") << "a new challenge works right after";
}

TEST_F(Authorizer, ExpiredEntriesArePurgedOnTheNextChallenge) {
    Presentation p = good();
    ASSERT_EQ(attempt(auth, p), "ok");
    auth.create_challenge(CLIENT);
    // 1801 seconds is past both lifetimes, 30 seconds for the challenge and 1800 for the session,
    // so the one challenge counted below is the new one.
    clock.advance_ms(1801 * 1000);
    auth.create_challenge(CLIENT);
    EXPECT_EQ(auth.challenge_count(), 1u);
    EXPECT_EQ(auth.session_count(), 0u);
}

// The n-th of many clients, each asking a few challenges.
std::string nth_client(std::size_t n) { return "2001:db8::" + std::to_string(n / MAX_CHALLENGES_PER_CLIENT); }

// The helper's integer division gives each address no more than MAX_CHALLENGES_PER_CLIENT entries,
// so the filling reaches the overall cap without setting off the cap per client.
TEST_F(Authorizer, LiveChallengesAreCapped) {
    // Fill to the cap with live challenges of many clients; the next one
    // drops the oldest.
    json::object first = auth.create_challenge(nth_client(0));
    json::object second = auth.create_challenge(nth_client(1));
    for (std::size_t i = 2; i < MAX_CHALLENGES; ++i) auth.create_challenge(nth_client(i));
    EXPECT_EQ(auth.challenge_count(), MAX_CHALLENGES);
    // This client holds no challenge yet, so its own cap plays no part and the entry that goes is
    // the oldest overall.
    auth.create_challenge(CLIENT);
    EXPECT_EQ(auth.challenge_count(), MAX_CHALLENGES);

    Presentation p = good();
    p.payload["expiresAt"] = START_S + 3600;
    // One grant serves several verifications: only the challenge is single-use.
    const std::string grant = p.token(p.signer, json::write_file(p.payload));
    EXPECT_EQ(outcome([&] {
                  auth.verify(grant, std::string(first["challengeId"].as_string()),
                              p.signature(std::string(first["nonce"].as_string())));
              }),
              "PermissionError: Challenge is invalid or expired");
    // The second-oldest challenge still works, so exactly one entry made room for the new one.
    EXPECT_EQ(outcome([&] {
                  auth.verify(grant, std::string(second["challengeId"].as_string()),
                              p.signature(std::string(second["nonce"].as_string())));
              }),
              "ok");

    // Once they have expired, a full map is purged instead of dropping live ones.
    for (std::size_t i = auth.challenge_count(); i < MAX_CHALLENGES; ++i) auth.create_challenge(nth_client(i));
    clock.advance_ms(31'000);
    json::object fresh = auth.create_challenge(CLIENT);
    // A count of 1 means that all the expired entries went, not just the oldest.
    EXPECT_EQ(auth.challenge_count(), 1u);
    EXPECT_EQ(outcome([&] {
                  auth.verify(grant, std::string(fresh["challengeId"].as_string()),
                              p.signature(std::string(fresh["nonce"].as_string())));
              }),
              "ok");
}

TEST_F(Authorizer, AClientsFloodVoidsOnlyItsOwnChallenges) {
    Presentation p = good();
    p.payload["expiresAt"] = START_S + 3600;
    const std::string grant = p.token(p.signer, json::write_file(p.payload));
    const auto verified = [&](const json::object& challenge) {
        return outcome([&] {
            auth.verify(grant, std::string(challenge.at("challengeId").as_string()),
                        p.signature(std::string(challenge.at("nonce").as_string())));
        });
    };
    // Created before the flood, so it is the oldest entry. If only the overall cap applied, the
    // flood would push it out.
    const json::object other = auth.create_challenge("192.0.2.20");
    std::vector<json::object> flood;
    for (std::size_t i = 0; i < 2 * MAX_CHALLENGES; ++i) flood.push_back(auth.create_challenge(CLIENT));
    // What remains is the flooding client's full allowance plus the single challenge of the other
    // client.
    EXPECT_EQ(auth.challenge_count(), MAX_CHALLENGES_PER_CLIENT + 1);
    EXPECT_EQ(verified(other), "ok");
    // The flooding client holds its newest only.
    EXPECT_EQ(verified(flood[flood.size() - MAX_CHALLENGES_PER_CLIENT - 1]),
              "PermissionError: Challenge is invalid or expired");
    // With a cap of N per client, the survivors are the last N of the flood. This index is the
    // oldest survivor, and the one tested before it is the newest that was dropped.
    EXPECT_EQ(verified(flood[flood.size() - MAX_CHALLENGES_PER_CLIENT]), "ok");
    EXPECT_EQ(verified(flood.back()), "ok");
    // A used challenge frees its place: the client's next one drops none.
    const json::object next = auth.create_challenge(CLIENT);
    // Verifying three challenges left N - 2 for this client, and the new one makes N - 1.
    EXPECT_EQ(auth.challenge_count(), MAX_CHALLENGES_PER_CLIENT - 1);
    // This is now the client's oldest entry, the first to go if making the new challenge had
    // dropped one. The index differs from flood.back() only while the cap per client is at least
    // 3.
    EXPECT_EQ(verified(flood[flood.size() - MAX_CHALLENGES_PER_CLIENT + 1]), "ok");
    EXPECT_EQ(verified(next), "ok");
}

TEST_F(Authorizer, ChallengesAndSessionsLiveByTheMonotonicClock) {
    // Grants expire by the wall clock; make this one outlive every step.
    Presentation p = good();
    // Ten years is well beyond the three-year jump forward, so a refusal below cannot come from
    // the grant's expiry.
    p.payload["expiresAt"] = START_S + 10 * 365 * 86400;
    const std::string grant = p.token(p.signer, json::write_file(p.payload));
    // The LL suffix keeps the product in 64 bits: 94'608'000'000 does not fit in 32.
    constexpr std::int64_t THREE_YEARS_MS = 3LL * 365 * 86400 * 1000;
    const auto session = [&] {
        const json::object challenge = auth.create_challenge(CLIENT);
        return auth.verify(grant, std::string(challenge.at("challengeId").as_string()),
                           p.signature(std::string(challenge.at("nonce").as_string())));
    };

    // The wall clock steps back three years: the session still ends after 1800 s.
    const std::string before_back = session();
    clock.set_wall_ms(START_MS - THREE_YEARS_MS);
    EXPECT_TRUE(auth.permissions(before_back));
    // Moves monotonic time alone, to 1 ms past the session's deadline, while the wall clock still
    // stands three years back.
    clock.set_monotonic(clock.monotonic() + 1800.001);
    EXPECT_FALSE(auth.permissions(before_back));

    // Forward three years: a session is not cut short ...
    clock.set_wall_ms(START_MS);
    const std::string before_forward = session();
    // A deadline kept in wall time would end the session at this jump.
    clock.set_wall_ms(START_MS + THREE_YEARS_MS);
    EXPECT_TRUE(auth.permissions(before_forward));
    clock.set_wall_ms(START_MS);

    // ... nor is a challenge; and one across a step back ends on time.
    for (const std::int64_t step_ms : {THREE_YEARS_MS, -THREE_YEARS_MS}) {
        SCOPED_TRACE(step_ms);
        const json::object live = auth.create_challenge(CLIENT);
        // Two challenges are needed because a verification uses one up: the first is tried exactly
        // at the 30-second deadline, the second 1 ms after it.
        const json::object late = auth.create_challenge(CLIENT);
        clock.set_wall_ms(START_MS + step_ms);
        clock.set_monotonic(clock.monotonic() + 30.0);
        EXPECT_NO_THROW(auth.verify(grant, std::string(live.at("challengeId").as_string()),
                                    p.signature(std::string(live.at("nonce").as_string()))));
        clock.set_monotonic(clock.monotonic() + 0.001);
        // The same grant was accepted a moment earlier, so the deadline is the only thing that can
        // turn this one down.
        EXPECT_THROW(auth.verify(grant, std::string(late.at("challengeId").as_string()),
                                 p.signature(std::string(late.at("nonce").as_string()))),
                     PermissionError);
        // Restores the wall clock so that the second round starts its jump from the same point.
        clock.set_wall_ms(START_MS);
    }
}

}  // namespace
}  // namespace quorvel::security
