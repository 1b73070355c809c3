// The management routes against a fake host: access checks, sessions, the
// remote G-code switch, result reports, backup and restore.
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "management/config_backup.hpp"
#include "management/config_restore.hpp"
#include "platform/random.hpp"
#include "security/records.hpp"

namespace quorvel::management::testing {
namespace {

namespace http = boost::beast::http;
using M = LocalManagement;
using security::test::Key;

// Calls the route methods of LocalManagement directly on a FakeHost and checks the status, the
// body and the side effects on Moonraker, the cloud and the data directory. The later fixtures
// derive from Routes and add what their routes need: an idle printer and a session for updates, a
// fake cloud for backups, and a copy of the printer's files for restores. Many tests use a hook on
// a Moonraker call, a cloud request or the body's arrival to change the authorization, the session
// or the printer in the middle of a request. State carries over between the steps of a test, so
// their order matters.
constexpr const char* BACKUP_ID = "6f1c2e4a-0b1d-4c3e-9f2a-1b2c3d4e5f60";

class Routes : public ::testing::Test {
protected:
    // Declared before host, which is built on it and must be destroyed first.
    asio::io_context io;
    FakeHost host{io};

    platform::WebResponse post(Route route, std::string body, const std::string& token) {
        return call(host, route, http::verb::post, std::move(body), token);
    }
    std::string restore_body(std::string id = BACKUP_ID) {
        return json::write_file(json::object{{"backupId", id}});
    }
    // A request of the session whose body arrives once `meanwhile` has run.
    static platform::WebRequest body_after(const std::string& token, std::string body,
                                           std::function<void()> meanwhile) {
        http::fields headers;
        headers.set(http::field::authorization, "Bearer " + token);
        // The body is given as a function that runs when the route asks for it. What meanwhile
        // changes therefore happens after the checks made before reading and before those made
        // afterwards.
        return platform::WebRequest(http::verb::post, "POST", "/x", headers, "127.0.0.1", 1,
                                    [body, meanwhile]() -> platform::awaitable<std::string> {
                                        meanwhile();
                                        co_return body;
                                    });
    }
};

// ---------------------------------------------------------------- access checks

struct RouteCase {
    const char* name;
    Route route;
    http::verb method;
    const char* permission;     // nullptr: none needed
    const char* refusal;        // the permission's 403 text
    // False for challenge and verify, which are called to get a session and so cannot ask for one.
    bool session = true;
};

// connection info has no permission but still needs a session. The refusal texts differ by route,
// and backup has the plain "403: Forbidden".
const RouteCase ROUTES[] = {
    {"challenge", &M::challenge_route, http::verb::post, nullptr, nullptr, false},
    {"verify", &M::verify_route, http::verb::post, nullptr, nullptr, false},
    {"connection info", &M::connection_info_route, http::verb::get, nullptr, nullptr},
    {"backup", &M::config_backup_route, http::verb::post, "config_backup", "403: Forbidden"},
    {"restore", &M::config_restore_route, http::verb::post, "config_restore",
     "Configuration restore permission is required"},
    {"remote gcode", &M::remote_gcode_policy_route, http::verb::get, "remote_gcode",
     "Remote G-code management permission is required"},
    {"remote gcode change", &M::update_remote_gcode_policy_route, http::verb::put, "remote_gcode",
     "Remote G-code management permission is required"},
    {"update status", &M::agent_update_status_route, http::verb::get, "agent_update",
     "Agent update permission is required"},
    {"update", &M::agent_update_route, http::verb::post, "agent_update", "Agent update permission is required"},
};

// Takes the conditions away one after another and expects the earliest missing one to decide the
// answer: binding first, then cloud authorization, then session, then permission.
TEST_F(Routes, ChecksComeInTheirOrderOnEveryRoute) {
    // Opened while the host is still authorized, because the challenge and verify routes refuse
    // later on. The same token is used again in the offline round.
    const std::string empty_session = open_session(host, {});
    host.observe_printer("printing");  // permission refusals come before the printer
    for (const auto& route : ROUTES) {
        SCOPED_TRACE(route.name);
        // Not valid JSON on purpose. A route that parsed its body before the access checks would
        // give a different answer.
        const std::string junk = "{not json";
        // Bound and authorized, no session: 401 on the session routes.
        if (route.session) {
            // The empty string stands for no header at all. The others have the scheme in lower
            // case, no space, no token, a second space or another scheme, and none of them may be
            // read as a bearer token.
            for (const char* header : {"", "bearer x", "Bearerx", "Bearer ", "Bearer  x", "Basic abc"}) {
                auto request = make_request(route.method, "/x", junk);
                if (*header) request = platform::WebRequest::make(route.method, "/x", junk, [&] {
                    http::fields fields;
                    fields.set(http::field::authorization, header);
                    return fields;
                }());
                const auto answer = call(host, route.route, request);
                EXPECT_EQ(answer.status, 401u) << header;
                EXPECT_EQ(answer.body, "Valid local session required");
            }
            // A session without permissions reads connection information only.
            const auto answer = call(host, route.route, route.method, junk, empty_session);
            // Without a required permission the session alone is enough, and the junk body does
            // not disturb the answer.
            if (route.permission == nullptr) {
                EXPECT_EQ(answer.status, 200u);
            } else {
                EXPECT_EQ(answer.status, 403u);
                EXPECT_EQ(answer.body, route.refusal);
            }
        }
    }

    // The token is still the one opened above, yet the answer is 503 on all routes, including the
    // two that need no session.
    host.cloud().authorized = false;
    for (const auto& route : ROUTES) {
        SCOPED_TRACE(route.name);
        const auto answer = call(host, route.route, route.method, "{not json", empty_session);
        EXPECT_EQ(answer.status, 503u);
        EXPECT_EQ(answer.body, "Quorvel Cloud authorization is offline");
    }
    // The cloud is still marked as offline here, so the 403 shows that the binding is looked at
    // before the authorization. The large body and the absent token must not matter either.
    host.binding_.reset();
    for (const auto& route : ROUTES) {
        SCOPED_TRACE(route.name);
        const auto answer = call(host, route.route, route.method, std::string(2000000, ' '));
        EXPECT_EQ(answer.status, 403u);
        EXPECT_EQ(answer.body, "Agent is not bound");
    }
    EXPECT_TRUE(host.fake_moonraker->calls.empty());
}

// ---------------------------------------------------------------- sessions

TEST_F(Routes, ChallengeAndVerifyOpenASession) {
    // Neither a body that is no JSON nor a meaningless token keeps a challenge from being given.
    const auto challenge = call(host, &M::challenge_route, http::verb::post, "ignored", std::string("ignored"));
    ASSERT_EQ(challenge.status, 200u);
    const json::object fields = json::parse(challenge.body).as_object();
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields.begin()->key(), "challengeId");
    EXPECT_EQ(fields.at("challengeId").as_string().size(), 24u);
    EXPECT_EQ(fields.at("nonce").as_string().size(), 43u);

    const Key client = security::test::raw_keygen("EC", "P-256");
    const std::string nonce(json::sv(fields.at("nonce").as_string()));
    json::object body;
    // The grant is signed by the platform key and made for the client's key. The client then signs
    // the nonce with that key to show that it holds it.
    body["grant"] = sign_grant(host.platform_key, grant_claims(host, json::array{"config_backup"}), client);
    body["challengeId"] = fields.at("challengeId");
    body["clientSignature"] = security::test::url_b64(security::test::raw_ecdsa_sign(client, nonce));

    // Refused before the authorizer: the challenge stays usable.
    const std::pair<std::string, std::string> early[] = {
        {"{", ""},
        {"[1]", ""},
        {R"({"grant": "g"})", "'challengeId'"},
        {R"({"clientSignature": "s"})", "'grant'"},
    };
    // A missing member is reported by its quoted name, and grant is looked for before challengeId.
    // For the rows with an empty reason only the status is checked.
    for (const auto& [text, reason] : early) {
        SCOPED_TRACE(text);
        const auto answer = call(host, &M::verify_route, http::verb::post, text);
        EXPECT_EQ(answer.status, 401u);
        if (!reason.empty()) {
            EXPECT_EQ(answer.body, reason);
        }
    }
    const auto answer = call(host, &M::verify_route, http::verb::post, json::write_file(body));
    ASSERT_EQ(answer.status, 200u) << answer.body;
    // The first 17 characters are the brace, the quoted name, the colon and one space, so this
    // fixes both the member's position and the spacing of the answer.
    EXPECT_EQ(answer.body.substr(0, 17), "{\"sessionToken\": ");
    const json::object session = json::parse(answer.body).as_object();
    EXPECT_EQ(session.at("expiresIn"), 1800);
    const std::string token(json::sv(session.at("sessionToken").as_string()));
    // The new token has to carry exactly the permissions named in the grant.
    EXPECT_EQ(host.management.require_session(make_request(http::verb::get, "/", "", token)),
              (security::PermissionSet{"config_backup"}));

    // The challenge is used up.
    const auto again = call(host, &M::verify_route, http::verb::post, json::write_file(body));
    EXPECT_EQ(again.status, 401u);
    EXPECT_EQ(again.body, "Challenge is invalid or expired");
}

TEST_F(Routes, VerifyWantsEveryMemberBeforeTheAuthorizerJudgesTheirKinds) {
    const Key client = security::test::raw_keygen("EC", "P-256");
    const std::string grant = sign_grant(host.platform_key, grant_claims(host, {}), client);
    // Correctly signed, but for another device. It reaches the check of the claims and fails
    // there, which the last row needs.
    auto elsewhere = grant_claims(host, {});
    elsewhere["deviceId"] = "qv_other";
    const std::string foreign = sign_grant(host.platform_key, elsewhere, client);
    // $challenge is a fresh challenge, $signature the client's signature over its nonce.
    struct Case {
        const char* body;
        const char* reason;
        bool used_up;  // the challenge cannot open a session afterwards
    };
    // The rows fix the order of judgement: all three members must be present, then the challenge
    // is looked up and spent, then the grant is checked, then the signature. Failures before the
    // lookup leave the challenge usable, as does a challengeId of the wrong kind, which finds
    // none.
    const Case cases[] = {
        {R"({"grant": 5})", "'challengeId'", false},
        {R"({"grant": 5, "challengeId": "$challenge"})", "'clientSignature'", false},
        {R"({"challengeId": "$challenge", "clientSignature": 5})", "'grant'", false},
        {R"({"grant": null, "challengeId": "$challenge", "clientSignature": "$signature"})", "Grant must be text", true},
        {R"({"grant": ["$grant"], "challengeId": "$challenge", "clientSignature": "$signature"})",
         "Grant must be text", true},
        {R"({"grant": "$grant", "challengeId": 5, "clientSignature": "$signature"})",
         "Challenge is invalid or expired", false},
        {R"({"grant": "$grant", "challengeId": "$challenge", "clientSignature": 5})",
         "Client signature must be text", true},
        // The grant is judged before the signature is read.
        {R"({"grant": "$foreign", "challengeId": "$challenge", "clientSignature": [5]})",
         "Grant targets another device", true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.body);
        // A fresh challenge for each row, since some rows spend theirs.
        const json::object challenge = json::parse(call(host, &M::challenge_route, http::verb::post).body).as_object();
        const std::string id(json::sv(challenge.at("challengeId").as_string()));
        const std::string signature = security::test::url_b64(
            security::test::raw_ecdsa_sign(client, std::string(json::sv(challenge.at("nonce").as_string()))));
        std::string body = row.body;
        for (const auto& [name, value] : {std::pair<std::string, std::string>{"$challenge", id},
                                          {"$signature", signature}, {"$grant", grant}, {"$foreign", foreign}}) {
            // The search starts again from the beginning after each replacement. It ends because
            // the inserted values do not contain the placeholder they replace.
            for (std::size_t at = body.find(name); at != std::string::npos; at = body.find(name)) {
                body.replace(at, name.size(), value);
            }
        }
        const auto answer = call(host, &M::verify_route, http::verb::post, body);
        EXPECT_EQ(answer.status, 401u);
        EXPECT_EQ(answer.body, row.reason);

        // A correct request with the same challenge follows the faulty one. Its answer shows
        // whether the challenge survived, which the first answer alone cannot tell.
        json::object valid;
        valid["grant"] = grant;
        valid["challengeId"] = id;
        valid["clientSignature"] = signature;
        const auto after = call(host, &M::verify_route, http::verb::post, json::write_file(valid));
        if (row.used_up) {
            EXPECT_EQ(after.status, 401u);
            EXPECT_EQ(after.body, "Challenge is invalid or expired");
        } else {
            EXPECT_EQ(after.status, 200u) << after.body;
        }
    }
}

TEST_F(Routes, VerifyPassesTheAuthorizersRefusals) {
    const Key client = security::test::raw_keygen("EC", "P-256");
    const Key other_platform = security::test::raw_keygen("ED25519");
    // Takes a new challenge each time. With a spent one the answer would be about the challenge
    // and not about the grant.
    const auto attempt = [&](const Key& signer, json::object claims) {
        const auto challenge = json::parse(call(host, &M::challenge_route, http::verb::post).body);
        const std::string nonce(json::sv(challenge.at("nonce").as_string()));
        json::object body;
        body["grant"] = sign_grant(signer, claims, client);
        body["challengeId"] = challenge.at("challengeId");
        body["clientSignature"] = security::test::url_b64(security::test::raw_ecdsa_sign(client, nonce));
        return call(host, &M::verify_route, http::verb::post, json::write_file(body));
    };
    // Each of these changes one claim and leaves the rest valid, so the reason can be tied to that
    // claim. Version 0 lies below the binding's version 1.
    auto expired = grant_claims(host, {});
    expired["expiresAt"] = 5;
    auto older = grant_claims(host, {});
    older["grantVersion"] = 0;
    auto elsewhere = grant_claims(host, {});
    elsewhere["deviceId"] = "qv_other";
    const std::tuple<const char*, Key, json::object, const char*> cases[] = {
        {"another platform key", other_platform, grant_claims(host, {}), "Grant signature is invalid"},
        {"expired", host.platform_key, expired, "Grant is expired"},
        {"older grant version", host.platform_key, older, "Grant version was revoked"},
        {"another device", host.platform_key, elsewhere, "Grant targets another device"},
    };
    for (const auto& [name, signer, claims, reason] : cases) {
        SCOPED_TRACE(name);
        const auto answer = attempt(signer, claims);
        EXPECT_EQ(answer.status, 401u);
        EXPECT_EQ(answer.body, reason);
    }
    // None of the four refusals may leave a session behind.
    EXPECT_EQ(host.authorizer().session_count(), 0u);
}

TEST_F(Routes, VerifyChecksTheAuthorizationAgainAfterTheBody) {
    auto request = platform::WebRequest(http::verb::post, "POST", "/local/v3/auth/verify", {}, "127.0.0.1", 1,
                                        [this]() -> platform::awaitable<std::string> {
                                            // The request starts while authorized, so it passes
                                            // the first check. Without a second check the body {}
                                            // would be judged and end in 401 for a missing member
                                            // instead of 503.
                                            host.cloud().authorized = false;  // lost while the body arrives
                                            co_return std::string("{}");
                                        });
    const auto answer = call(host, &M::verify_route, request);
    EXPECT_EQ(answer.status, 503u);
    EXPECT_EQ(answer.body, "Quorvel Cloud authorization is offline");
}

TEST_F(Routes, ConnectionInformationForAnySession) {
    // The session is opened with an empty permission list, which is enough to read the address.
    const auto answer = call(host, &M::connection_info_route, http::verb::get, "", open_session(host, {}));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, R"({"moonrakerUrl": "http://127.0.0.1:7125"})");
}

// ---------------------------------------------------------------- remote G-code

TEST_F(Routes, RemoteGcodeSwitch) {
    const std::string token = open_session(host, {"remote_gcode"});
    const auto policy_file = host.config().data_dir / "remote-gcode-policy.json";
    EXPECT_EQ(call(host, &M::remote_gcode_policy_route, http::verb::get, "", token).body, R"({"enabled": false})");
    // Only a JSON boolean counts. The number 1, the text "true" and a bare true outside an object
    // are refused with the same message as broken JSON.
    for (const char* body : {"", "[]", "{}", R"({"enabled": 1})", R"({"enabled": "true"})", R"({"enabled": null})",
                             "true", "{bad"}) {
        SCOPED_TRACE(body);
        const auto answer = call(host, &M::update_remote_gcode_policy_route, http::verb::put, body, token);
        EXPECT_EQ(answer.status, 400u);
        EXPECT_EQ(answer.body, "A boolean enabled value is required");
    }
    // Checked before the first valid change, so the file written later can come only from that
    // change.
    EXPECT_FALSE(std::filesystem::exists(policy_file));

    const auto changed =
        call(host, &M::update_remote_gcode_policy_route, http::verb::put, R"({"enabled": true, "x": 1})", token);
    EXPECT_EQ(changed.status, 200u);
    EXPECT_EQ(changed.body, R"({"enabled": true})");
    // The file holds the compact form, while the answer to the client has a space after the colon.
    // The unknown member "x" is accepted but not saved.
    EXPECT_EQ(security::test::read_all(policy_file), R"({"enabled":true})");
    EXPECT_EQ(call(host, &M::remote_gcode_policy_route, http::verb::get, "", token).body, R"({"enabled": true})");
}

TEST_F(Routes, RemoteGcodeChangeRefusedWhenTheAuthorizationMovedDuringTheBody) {
    const std::string token = open_session(host, {"remote_gcode"});
    const auto send = [&](std::string body) {
        // The epoch moves when the body is read, so it differs from the one in force when the
        // request began, although the host is authorized at both moments.
        auto request = body_after(token, std::move(body), [this] { host.reauthorize(); });
        return call(host, &M::update_remote_gcode_policy_route, request);
    };
    const auto moved = send(R"({"enabled": true})");
    EXPECT_EQ(moved.status, 503u);
    EXPECT_EQ(moved.body, "Quorvel Cloud authorization changed during operation");
    // The refusal has to leave the running value alone too, not just the file.
    EXPECT_FALSE(host.remote_gcode_enabled());
    // The body is judged first.
    EXPECT_EQ(send(R"({"enabled": 0})").status, 400u);
}

TEST_F(Routes, ASessionEndedWhileTheBodyArrivesChangesNothing) {
    // The printer is idle and fresh, so an order that got through would be queued.
    host.manual_clock.set_wall_ms(platform::system_wall_ms());
    host.observe_printer("standby");
    // One route that changes a setting and one that queues an update. Both orders are valid, so
    // nothing but the ended session can stop them.
    const std::pair<Route, std::string> changes[] = {
        {&M::update_remote_gcode_policy_route, R"({"enabled": true})"},
        {&M::agent_update_route, R"({"requestId": "req-0001", "targetVersion": "0.1.0", "downloadToken": ")" +
                                     std::string(40, 't') + R"("})"},
    };
    for (const auto& [route, body] : changes) {
        // Opened inside the loop because the previous round has ended all sessions.
        const std::string token = open_session(host, {"remote_gcode", "agent_update"});
        // The grant version rises while the epoch stays. The expected answer is therefore 401 for
        // the session and not 503 for a changed authorization.
        auto request = body_after(token, body, [this] { host.revoke_sessions(); });
        const auto answer = call(host, route, request);
        EXPECT_EQ(answer.status, 401u) << body;
        EXPECT_EQ(answer.body, "Valid local session required");
    }
    // Checks the running value and both files, since either change could otherwise be half done
    // behind a 401.
    EXPECT_FALSE(host.remote_gcode_enabled());
    EXPECT_FALSE(std::filesystem::exists(host.config().data_dir / "remote-gcode-policy.json"));
    EXPECT_FALSE(std::filesystem::exists(host.config().data_dir / "update-request.json"));
}

// ---------------------------------------------------------------- agent update

class UpdateRoutes : public Routes {
protected:
    std::string token;
    std::filesystem::path request_file;
    void SetUp() override {
        // The request file's age is judged by its modification time: real time here.
        host.manual_clock.set_wall_ms(platform::system_wall_ms());
        // Has to follow the clock change. An observation made before it would be dated by the old
        // time and look stale to the update route.
        host.observe_printer("standby");
        token = open_session(host, {"agent_update"});
        request_file = host.config().data_dir / "update-request.json";
    }
    // The values are pasted in as raw JSON, so a test can pass a number or true. Text has to go
    // through quoted() first.
    static std::string order(std::string request_id, std::string target, std::string download_token) {
        return R"({"requestId": )" + request_id + R"(, "targetVersion": )" + target + R"(, "downloadToken": )" +
               download_token + "}";
    }
    static std::string quoted(const std::string& text) { return "\"" + text + "\""; }
    platform::WebResponse request_update(const std::string& body) { return post(&M::agent_update_route, body, token); }
    json::object status() {
        const auto answer = call(host, &M::agent_update_status_route, http::verb::get, "", token);
        EXPECT_EQ(answer.status, 200u);
        return json::parse(answer.body).as_object();
    }
};

// Forty characters is the shortest download token accepted in these tests, and 39 are refused.
const std::string TOKEN40(40, 't');

TEST_F(UpdateRoutes, QueuesAnOrderAndShowsItQueued) {
    // With no request file in the data directory the state is idle.
    EXPECT_EQ(status().at("state"), "idle");
    EXPECT_EQ(status().at("currentVersion"), "0.0.32");

    const auto answer = request_update(order(quoted("req-0001"), quoted("0.1.0"), quoted(TOKEN40)));
    ASSERT_EQ(answer.status, 202u) << answer.body;
    const json::object queued = json::parse(answer.body).as_object();
    // The manual clock stands still during the test, so startedAt and updatedAt can be compared
    // exactly. The fields hold whole seconds.
    const std::int64_t now = host.manual_clock.wall_ms() / 1000;
    EXPECT_EQ(json::write_file(queued),
              R"({"requestId":"req-0001","state":"queued","phase":"preparing","progress":5,"currentVersion":"0.0.32",)"
              R"("targetVersion":"0.1.0","message":"Update queued","startedAt":)" + std::to_string(now) +
                  R"(,"updatedAt":)" + std::to_string(now) + "}");
    // The file is compact and its members are in alphabetical order. It holds the download token,
    // which the answer to the client leaves out.
    EXPECT_EQ(security::test::read_all(request_file),
              R"({"downloadToken":")" + TOKEN40 + R"(","requestId":"req-0001","targetVersion":"0.1.0"})");
    const json::object shown = status();
    EXPECT_EQ(shown.at("state"), "queued");
    EXPECT_EQ(shown.at("requestId"), "req-0001");

    // The second order is complete and names a newer version, so the 409 comes only from the one
    // still waiting.
    const auto again = request_update(order(quoted("req-0002"), quoted("0.2.0"), quoted(TOKEN40)));
    EXPECT_EQ(again.status, 409u);
    EXPECT_EQ(again.body, "An Agent update is already in progress");
}

TEST_F(UpdateRoutes, RefusedOrders) {
    // A row with a null text checks the status alone. The too-long target has 5 + 3835 = 3840
    // characters, so the request file would need 54 + 80 + 3840 + 128 = 4102 bytes, over the 4096
    // shown to fit in the next test.
    const std::tuple<const char*, std::string, unsigned, const char*> cases[] = {
        {"empty body", "", 400, nullptr},
        {"array", "[]", 400, "Update request must be a JSON object"},
        {"no request id", R"({"targetVersion": "0.1.0", "downloadToken": "x"})", 400, "'requestId'"},
        {"no token", R"({"requestId": "req-0001", "targetVersion": "0.1.0"})", 400, "'downloadToken'"},
        {"short request id", order(quoted("req-001"), quoted("0.1.0"), quoted(TOKEN40)), 400,
         "A valid requestId is required"},
        {"request id as true", order("true", quoted("0.1.0"), quoted(TOKEN40)), 400, "A valid requestId is required"},
        {"not X.Y.Z", order(quoted("req-0001"), quoted("1.2"), quoted(TOKEN40)), 400, "Agent version must use X.Y.Z"},
        {"the running version", order(quoted("req-0001"), quoted("0.0.32"), quoted(TOKEN40)), 400,
         "Target version must be newer than the installed version"},
        {"short token", order(quoted("req-0001"), quoted("0.1.0"), quoted(std::string(39, 't'))), 400,
         "A valid downloadToken is required"},
        {"a target version no request file can hold",
         order(quoted(std::string(80, 'r')), quoted("1.0.1" + std::string(3835, '0')), quoted(std::string(128, 't'))),
         400, "Target version is too long"},
    };
    for (const auto& [name, body, status, text] : cases) {
        SCOPED_TRACE(name);
        const auto answer = request_update(body);
        EXPECT_EQ(answer.status, status);
        if (text) {
            EXPECT_EQ(answer.body, text);
        }
        // Besides proving the refusal this keeps the rows apart, because a file left behind would
        // turn the next answer into a 409.
        EXPECT_FALSE(std::filesystem::exists(request_file));
    }
}

TEST_F(UpdateRoutes, TheLongestOrderTheReadersAcceptIsQueued) {
    // 54 + 80 + 3834 + 128 = 4096 bytes of request file.
    const std::string target = "1.0.1" + std::string(3829, '0');
    const auto answer = request_update(order(quoted(std::string(80, 'r')), quoted(target), quoted(std::string(128, 't'))));
    ASSERT_EQ(answer.status, 202u) << answer.body;
    EXPECT_EQ(std::filesystem::file_size(request_file), 4096u);
    // The status route has to read the full 4096 bytes back, so the writer and the reader must
    // agree on the limit.
    EXPECT_EQ(json::sv(status().at("targetVersion").as_string()), target);
}

TEST_F(UpdateRoutes, IntegerRequestIdsCountAsTheirDigits) {
    // Thirty digits do not fit a 64-bit integer. The id must come through digit by digit, without
    // rounding or a change to exponent form.
    const auto answer = request_update(order("123456789012345678901234567890", quoted("0.1.0"), quoted(TOKEN40)));
    ASSERT_EQ(answer.status, 202u) << answer.body;
    EXPECT_EQ(json::parse(answer.body).at("requestId"), "123456789012345678901234567890");
    // Removing the request file is what frees the route for another order. The next id has eight
    // digits, the smallest length accepted, while the seven characters of "req-001" are refused
    // above.
    std::filesystem::remove(request_file);
    EXPECT_EQ(request_update(order("12345678", quoted("0.1.0"), quoted(TOKEN40))).status, 202u);
}

TEST_F(UpdateRoutes, IdleAndFreshPrinterBeforeTheOrderIsJudged) {
    // An observation may be at most 5000 ms old and may not lie in the future. The accepted row
    // comes last because its queued order would make any later row fail for another reason.
    const std::tuple<const char*, const char*, std::int64_t, unsigned> cases[] = {
        {"5001 ms old", "standby", 5001, 409},
        {"in the future", "ready", -1, 409},
        {"printing", "printing", 0, 409},
        {"5000 ms old", "complete", 5000, 202},
    };
    for (const auto& [name, state, age, status] : cases) {
        SCOPED_TRACE(name);
        // A negative age moves the clock back after the observation, which puts the observation 1
        // ms into the future.
        host.observe_printer(state, age);
        const auto answer = request_update(order(quoted("req-0001"), quoted("0.1.0"), quoted(TOKEN40)));
        EXPECT_EQ(answer.status, status);
        if (status == 409) {
            EXPECT_EQ(answer.body, "Printer must be idle with a fresh state before update");
        }
    }
    std::filesystem::remove(request_file);
    host.observe_printer("printing");
    // The request id is invalid, but the busy printer is reported first. A missing member, as in
    // the next request, is reported even before the printer.
    EXPECT_EQ(request_update(order(quoted("bad"), quoted("0.1.0"), quoted(TOKEN40))).status, 409u);
    EXPECT_EQ(request_update(R"({"targetVersion": "0.1.0"})").status, 400u);
    EXPECT_FALSE(std::filesystem::exists(request_file));
}

TEST_F(UpdateRoutes, AnAuthorizationChangeDuringTheBodyWritesNothing) {
    // The order itself is valid and the printer idle, so only the epoch that moved during the body
    // can cause the 503.
    auto request = body_after(token, order(quoted("req-0001"), quoted("0.1.0"), quoted(TOKEN40)),
                              [this] { host.reauthorize(); });
    const auto answer = call(host, &M::agent_update_route, request);
    EXPECT_EQ(answer.status, 503u);
    EXPECT_EQ(answer.body, "Quorvel Cloud authorization changed during operation");
    EXPECT_FALSE(std::filesystem::exists(request_file));
}

// ---------------------------------------------------------------- result reports

TEST(ConfigResult, DurationAndMessage) {
    // Times are in seconds and the result in milliseconds, cut off and not rounded: 0.4 ms becomes
    // 0 and 1234.5 ms becomes 1234. An end before the start gives 0.
    EXPECT_EQ(detail::reported_duration_ms(10.0, 10.0004), 0);
    EXPECT_EQ(detail::reported_duration_ms(10.0, 9.0), 0);
    EXPECT_EQ(detail::reported_duration_ms(10.0, 11.2345), 1234);
    // 86405 seconds are capped at one day, 86400000 ms. For 1e300 the cap has to come before the
    // conversion to an integer, which could not hold the value.
    EXPECT_EQ(detail::reported_duration_ms(0.0, 86400.0 + 5), 86400000);
    EXPECT_EQ(detail::reported_duration_ms(0.0, 1e300), 86400000);

    platform::ManualClock clock(1'700'000'000'123);
    const json::object message = detail::config_result_message("restore", "rolled_back", 42, "prn_1", 99, clock.clock());
    std::vector<std::string> keys;
    for (const auto& member : message) keys.emplace_back(member.key());
    // The order of the members is part of the expectation, so a member added or moved in the
    // message has to be changed here too.
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "id", "type", "printerId", "connectionEpoch", "stateSessionId",
                                              "sequence", "timestamp", "observedAt", "replyTo", "data"}));
    EXPECT_EQ(message.at("type"), "config.restore.result");
    EXPECT_EQ(message.at("printerId"), "prn_1");
    EXPECT_EQ(message.at("connectionEpoch"), 99);
    // timestamp and observedAt show the same clock value, and replyTo is null because the message
    // answers no request.
    EXPECT_EQ(message.at("timestamp"), 1'700'000'000'123);
    EXPECT_EQ(message.at("observedAt"), 1'700'000'000'123);
    EXPECT_TRUE(message.at("replyTo").is_null());
    EXPECT_EQ(json::write_file(message.at("data")), R"({"state":"rolled_back","durationMs":42})");
    // The first argument becomes the middle part of the type, so one function serves both kinds of
    // report.
    EXPECT_EQ(detail::config_result_message("backup", "failed", 0, "p", 1, clock.clock()).at("type"),
              "config.backup.result");
}

TEST_F(Routes, AReportWithoutARelaySocketSendsNothingAndNeverFails) {
    // run rethrows what the body throws, so an exception from the report would fail the test even
    // though no value is checked.
    run(io, [&]() -> platform::awaitable<void> { co_await host.management.report_config_result("backup", "failed", 0); });
    SUCCEED();
}

// ---------------------------------------------------------------- backup

class BackupRoute : public Routes {
protected:
    // Built on the io_context inherited from Routes, so the fake cloud and the routes take turns
    // on the same loop.
    FakeCloud cloud{io};
    std::string token;
    void SetUp() override {
        host.config_.cloud_http_url = cloud.url();
        // Both permissions are granted because the restore fixture and a few backup tests use this
        // token on both routes.
        token = open_session(host, {"config_backup", "config_restore"});
    }
    platform::WebResponse backup() { return post(&M::config_backup_route, "ignored", token); }
};

// Rebuilds the signed text on its own: four header values, the method, the path and the hex
// SHA-256 of the body, joined by line feeds with none at the end. The path is an argument because
// the target on the wire can carry a prefix that is not signed.
std::string signed_text(const quorvel::testing::RawRequest& request, std::string_view path) {
    return request.header("X-Quorvel-Device") + "\n" + request.header("X-Quorvel-Timestamp") + "\n" +
           request.header("X-Quorvel-Nonce") + "\n" + request.header("X-Quorvel-Public-Key") + "\n" +
           request.method + "\n" + std::string(path) + "\n" +
           security::test::hex(security::test::raw_sha256(request.body));
}

bool signature_verifies(const quorvel::testing::RawRequest& request, std::string_view path) {
    // The header holds the PEM text of the key in standard base64, while the signature uses the
    // URL alphabet. Swapping the two decoders would break the check.
    const Key key = security::test::raw_load_public_pem(
        security::test::std_b64_decode(request.header("X-Quorvel-Public-Key")));
    return security::test::raw_ed25519_verify(key, signed_text(request, path),
                                              security::test::url_b64_decode(request.header("X-Quorvel-Signature")));
}

TEST_F(BackupRoute, UploadsTheSignedArchiveAndPassesTheCloudsAnswer) {
    // "@SIZE@" is replaced by the real length of the upload, which is not known beforehand. The
    // unknown members and the capital UUID are there to show that the answer is passed on with its
    // order and spelling.
    cloud.answers.push_back(
        {201, R"({"zeta": 1, "sizeBytes": @SIZE@, "backupId": "6F1C2E4A-0B1D-4C3E-9F2A-1B2C3D4E5F60", "alpha": [true, null]})"});
    const auto answer = backup();
    // The cloud answers 201, but the route itself gives 200.
    ASSERT_EQ(answer.status, 200u) << answer.body;
    const std::string size = std::to_string(cloud.requests.at(0).body.size());
    EXPECT_EQ(answer.body, R"({"zeta": 1, "sizeBytes": )" + size +
                               R"(, "backupId": "6F1C2E4A-0B1D-4C3E-9F2A-1B2C3D4E5F60", "alpha": [true, null]})");

    ASSERT_EQ(cloud.requests.size(), 1u);
    const auto& request = cloud.requests[0];
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.target, "/api/v3/device/config-backup");
    EXPECT_EQ(request.header("Content-Type"), "application/zip");
    EXPECT_EQ(request.header("X-Quorvel-Device"), "qv_unit_device01");
    EXPECT_EQ(request.header("X-Quorvel-Credential"), "credential-0001");
    EXPECT_TRUE(signature_verifies(request, "/api/v3/device/config-backup"));
    // The upload is read with the same function that a restore uses, so the backup is shown to be
    // one that can be restored.
    const ConfigFileMap files = read_config_archive(request.body);
    ASSERT_EQ(files.size(), 3u);
    // The files are in path order. printer.cfg.bak, which the fake printer also has, is missing
    // because its suffix is not one of a configuration file.
    EXPECT_EQ(files[0].path, "macros/park.cfg");
    EXPECT_EQ(files[1].path, "moonraker.conf");
    EXPECT_EQ(files[2].path, "printer.cfg");
    EXPECT_EQ(files[2].content, host.fake_moonraker->files["printer.cfg"]);
    // The listing is read with a bound.
    EXPECT_EQ(host.fake_moonraker->listing_bound, CONFIG_LISTING_MAX_BYTES);
    EXPECT_TRUE(host.fake_moonraker->changes().empty());
}

TEST_F(BackupRoute, SignsTheFixedPathWhateverTheBaseUrlCarries) {
    // The trailing slashes are dropped and "/base" stays in the request target. The signature
    // still covers the path without "/base".
    host.config_.cloud_http_url = cloud.url() + "/base//";
    backup();
    ASSERT_EQ(cloud.requests.size(), 1u);
    EXPECT_EQ(cloud.requests[0].target, "/base/api/v3/device/config-backup");
    EXPECT_TRUE(signature_verifies(cloud.requests[0], "/api/v3/device/config-backup"));
}

TEST_F(BackupRoute, RefusalsBeforeTheUpload) {
    auto& moonraker = *host.fake_moonraker;
    host.config_.cloud_http_url = "";
    // Would make any Moonraker call fail with another error. The answer about the missing cloud
    // URL therefore shows that it is checked before the files are read.
    moonraker.before = [](const std::string&) { throw ConnectionError("Moonraker is down"); };
    auto answer = backup();
    EXPECT_EQ(answer.status, 503u);
    EXPECT_EQ(answer.body, "Quorvel Cloud is not configured");
    moonraker.before = {};
    host.config_.cloud_http_url = cloud.url();

    // The 10485761 equal letters shrink to little when deflated, so only the limit on the contents
    // can refuse them. The 140000 random bytes hardly shrink at all and exceed the 131072 bytes
    // allowed for the archive.
    const std::tuple<const char*, std::map<std::string, std::string>, unsigned, const char*> cases[] = {
        {"no configuration files", {{"notes.txt", "x"}}, 422, "No .cfg or .conf files found"},
        {"contents over 10 MiB", {{"a.cfg", std::string(10485761, 'a')}}, 413, "Configuration files exceed 10 MiB"},
        {"archive over 128 KiB", {{"a.cfg", quorvel::random::bytes(140000)}}, 413,
         "Configuration backup archive exceeds 128 KiB"},
    };
    for (const auto& [name, files, status, text] : cases) {
        SCOPED_TRACE(name);
        moonraker.files = files;
        answer = backup();
        EXPECT_EQ(answer.status, status);
        EXPECT_EQ(answer.body, text);
    }
    // An absolute path in Moonraker's own listing is refused like one in an archive, and with 400
    // here.
    moonraker.listing = json::parse(R"({"result": [{"path": "/etc/printer.cfg"}]})");
    answer = backup();
    EXPECT_EQ(answer.status, 400u);
    EXPECT_EQ(answer.body, "Invalid configuration path");

    // A new authorization while the files are read.
    moonraker.listing.reset();
    moonraker.files = {{"a.cfg", "a"}};
    // The epoch moves after the listing and during the read of the only file, so the route has to
    // compare it again before it uploads.
    moonraker.before = [this](const std::string& call) {
        if (call == "get a.cfg") host.reauthorize();
    };
    answer = backup();
    EXPECT_EQ(answer.status, 503u);
    EXPECT_EQ(answer.body, "Quorvel Cloud authorization changed during operation");
    EXPECT_TRUE(cloud.requests.empty());
}

TEST_F(BackupRoute, MoonrakerFailuresAnswer502AndNameTheFile) {
    auto& moonraker = *host.fake_moonraker;
    // Makes a hook that fails at one named call and lets the others pass, so each row decides how
    // far the backup gets.
    const auto failing = [](std::string at, std::function<void()> fail) {
        return [at, fail](const std::string& call) {
            if (call == at) fail();
        };
    };
    const auto status = [](unsigned code) { return [code] { throw platform::HttpStatusError(code, "Status"); }; };
    const auto dropped = [] { throw ConnectionError("Server disconnected"); };
    const auto slow = [] { throw TimeoutError("Moonraker request timed out"); };
    const std::string listing_text = "Unable to list configuration files from Moonraker";
    // macros/park.cfg comes first in path order. The message names the file that failed, whatever
    // the kind of failure was.
    const std::string file_text = "Unable to read configuration file 'macros/park.cfg' from Moonraker";
    // A failed connection, status or timeout becomes 502. A listing that is not JSON keeps its own
    // message and ends in 400.
    const std::tuple<const char*, std::function<void(const std::string&)>, unsigned, std::string> cases[] = {
        {"listing 500", failing("list", status(500)), 502, listing_text},
        {"listing dropped", failing("list", dropped), 502, listing_text},
        {"listing not JSON", failing("list", [] { throw ValueError("Invalid JSON"); }), 400, "Invalid JSON"},
        {"file 404", failing("get macros/park.cfg", status(404)), 502, file_text},
        {"file 500", failing("get macros/park.cfg", status(500)), 502, file_text},
        {"file cut short", failing("get macros/park.cfg", dropped), 502, file_text},
        {"file timed out", failing("get macros/park.cfg", slow), 502, file_text},
    };
    for (const auto& [name, before, code, text] : cases) {
        SCOPED_TRACE(name);
        moonraker.before = before;
        const auto answer = backup();
        EXPECT_EQ(answer.status, code);
        EXPECT_EQ(answer.body, text);
    }
    moonraker.before = {};
    // Valid JSON, but "result" is an object where a list is needed. Unlike broken JSON this counts
    // as a failure of Moonraker and gives 502.
    moonraker.listing = json::parse(R"({"result": {"path": "printer.cfg"}})");
    const auto answer = backup();
    EXPECT_EQ(answer.status, 502u);
    EXPECT_EQ(answer.body, listing_text);
    EXPECT_TRUE(cloud.requests.empty());
}

TEST_F(BackupRoute, ASessionEndedMidwayUploadsNothing) {
    host.fake_moonraker->before = [this](const std::string& call) {
        // The second of the three files, so the session ends when part of the configuration has
        // already been read.
        if (call == "get moonraker.conf") host.revoke_sessions();
    };
    const auto answer = backup();
    EXPECT_EQ(answer.status, 401u);
    EXPECT_EQ(answer.body, "Valid local session required");
    EXPECT_TRUE(cloud.requests.empty());
}

TEST_F(BackupRoute, CloudAnswers) {
    const std::string html = "<html>moved</html>";
    // A body that is not JSON is reported before the redirect, as the two 302 rows show. A detail
    // is passed on as text or, if it is an object, as compact JSON. A success counts only with a
    // UUID as text and a sizeBytes number equal to the bytes sent.
    const std::tuple<const char*, CloudAnswer, unsigned, const char*> cases[] = {
        {"redirect, empty body", {302, "", "", {{"Location", "https://elsewhere.example/"}}}, 502,
         "Quorvel Cloud redirects are not allowed"},
        {"redirect, html body", {302, html, "text/html"}, 502, "Unable to upload configuration backup to Quorvel Cloud"},
        {"too large", {413, R"({"detail": "big"})"}, 413, "Configuration backup archive exceeds 128 KiB"},
        {"server error with detail", {500, R"({"detail": "Storage is full"})"}, 502, "Storage is full"},
        {"server error, detail not text", {500, R"({"detail": {"code": 7}})"}, 502, R"({"code":7})"},
        {"server error without detail", {500, R"({"error": "x"})"}, 502, "Cloud backup failed"},
        {"server error, empty body", {500, ""}, 502, "Cloud backup failed"},
        {"payment required", {402, R"({"detail": "Plan limit reached"})"}, 502, "Plan limit reached"},
        {"payment required, no detail", {402, "null"}, 502, "Cloud backup failed"},
        {"not json", {200, "<html/>", "text/html"}, 502, "Unable to upload configuration backup to Quorvel Cloud"},
        {"no content", {204, ""}, 502, "Quorvel Cloud returned an invalid backup response"},
        {"an array", {200, "[1]"}, 502, "Quorvel Cloud returned an invalid backup response"},
        {"an answer over its bound", {200, "{\"x\": \"" + std::string(CLOUD_ANSWER_MAX_BYTES, 'x') + "\"}"}, 502,
         "Unable to upload configuration backup to Quorvel Cloud"},
        // A backup the restore cannot name, or that the cloud did not take whole.
        {"an empty object", {200, "{}"}, 502, "Quorvel Cloud returned an invalid backup response"},
        {"no backup id", {201, R"({"foo": 1, "sizeBytes": @SIZE@})"}, 502,
         "Quorvel Cloud returned an invalid backup response"},
        {"a backup id that is no UUID", {201, R"({"backupId": "not-a-uuid", "sizeBytes": @SIZE@})"}, 502,
         "Quorvel Cloud returned an invalid backup response"},
        {"a backup id that is a number", {201, R"({"backupId": 12345678901234567890123456789012, "sizeBytes": @SIZE@})"},
         502, "Quorvel Cloud returned an invalid backup response"},
        {"no size", {201, R"({"backupId": "6f1c2e4a-0b1d-4c3e-9f2a-1b2c3d4e5f60"})"}, 502,
         "Quorvel Cloud returned an invalid backup response"},
        {"another size", {201, R"({"backupId": "6f1c2e4a-0b1d-4c3e-9f2a-1b2c3d4e5f60", "sizeBytes": 1})"}, 502,
         "Quorvel Cloud returned an invalid backup response"},
        {"the size as text", {201, R"({"backupId": "6f1c2e4a-0b1d-4c3e-9f2a-1b2c3d4e5f60", "sizeBytes": "@SIZE@"})"},
         502, "Quorvel Cloud returned an invalid backup response"},
    };
    for (const auto& [name, cloud_answer, status, text] : cases) {
        SCOPED_TRACE(name);
        // One answer for one upload. An upload that was not sent would leave it in the queue and
        // shift the following rows.
        cloud.answers.push_back(cloud_answer);
        const auto answer = backup();
        EXPECT_EQ(answer.status, status);
        EXPECT_EQ(answer.body, text);
    }
    // Of the rows above none is a 403, and no other status, not even 402, may take the binding
    // away.
    EXPECT_EQ(host.clear_binding_calls, 0);
    EXPECT_TRUE(host.binding().has_value());
}

TEST_F(BackupRoute, ACloud403RevokesTheBindingFirst) {
    cloud.answers.push_back({403, R"({"detail": "Binding revoked"})"});
    const auto answer = backup();
    EXPECT_EQ(answer.status, 403u);
    EXPECT_EQ(answer.body, "Device binding was revoked");
    // The binding is cleared through the host and is gone by the time the client has its answer.
    EXPECT_EQ(host.clear_binding_calls, 1);
    EXPECT_FALSE(host.binding().has_value());
}

TEST_F(BackupRoute, ALate403ForAnOlderBindingLeavesTheNewOne) {
    // While the upload waits for its answer the binding is revoked and a new
    // one made; the 403 that then arrives is about the old one.
    cloud.answers.push_back({403, R"({"detail": "Binding revoked"})"});
    // Runs after the upload has arrived and before the 403 goes out, so the request was made with
    // the old binding and the answer meets the new one.
    cloud.on_request = [this](const quorvel::testing::RawRequest&) {
        host.binding_ = security::DeviceBinding{"bnd_unit_0002", "credential-0002", 1};
    };
    const auto answer = backup();
    EXPECT_EQ(answer.status, 403u);
    EXPECT_EQ(answer.body, "Device binding was revoked");
    // The route must compare the current binding with the one it used for the request. Clearing
    // without this comparison would remove a binding that the cloud has not refused.
    EXPECT_EQ(host.clear_binding_calls, 0);
    ASSERT_TRUE(host.binding().has_value());
    EXPECT_EQ(host.binding()->binding_id, "bnd_unit_0002");
    // The same binding id with another credential is another binding too.
    cloud.answers.push_back({403, ""});
    // Only the credential changes and the id stays, so a comparison of ids alone would not notice.
    // This round goes through the restore route, which has to make the same comparison.
    cloud.on_request = [this](const quorvel::testing::RawRequest&) { host.binding_->credential = "credential-0003"; };
    EXPECT_EQ(post(&M::config_restore_route, restore_body(), token).status, 403u);
    EXPECT_EQ(host.clear_binding_calls, 0);
    EXPECT_TRUE(host.binding().has_value());
}

TEST_F(BackupRoute, OneBackupOrRestoreAtATime) {
    platform::AsyncEvent release;
    // File reads wait for this event while listings do not, so the first backup stops at its first
    // file and keeps the route busy.
    host.fake_moonraker->hold = &release;
    std::optional<platform::WebResponse> first;
    // Kept in a local because the route takes the request by reference and the task is still using
    // it during the calls below.
    auto request = make_request(http::verb::post, "/x", "", token);
    auto task = platform::Task::spawn(io.get_executor(), [&]() -> platform::awaitable<void> {
        first = co_await host.management.config_backup_route(request);
    });
    run(io, [&]() -> platform::awaitable<void> {
        // Until the first call to Moonraker is seen, the backup may not have started, and the
        // requests below could get in before it.
        co_await quorvel::testing::wait_until([&] { return !host.fake_moonraker->calls.empty(); });
    });
    // Both routes share one lock, so a running backup shuts out a restore as well as another
    // backup.
    for (Route route : {Route(&M::config_backup_route), Route(&M::config_restore_route)}) {
        const auto busy = post(route, restore_body(), token);
        EXPECT_EQ(busy.status, 409u);
        EXPECT_EQ(busy.body, "A configuration backup or restore is already in progress");
    }
    // Cleared before the event is set, so that later reads do not wait at all.
    host.fake_moonraker->hold = nullptr;
    release.set();
    run(io, [&]() -> platform::awaitable<void> { co_await task.join(); });
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->status, 200u);
    // The finished backup has to release the lock, or this one would get 409.
    EXPECT_EQ(backup().status, 200u);  // free again
}

// ---------------------------------------------------------------- restore

class RestoreRoute : public BackupRoute {
protected:
    // A copy of the printer's files from before the test. A test that changes them itself has to
    // renew the copy, or the comparison would report its own change.
    std::map<std::string, std::string> before_restore;
    void SetUp() override {
        BackupRoute::SetUp();
        before_restore = host.fake_moonraker->files;
    }
    // printer.cfg replaces an existing file and extra/new.conf is new to the printer.
    // macros/park.cfg and moonraker.conf are absent, so a full restore uploads two files and
    // deletes two.
    std::string backup_archive() {
        RawArchive archive;
        for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
                 {"printer.cfg", "[printer]\nrestored\n"}, {"extra/new.conf", "new\n"}}) {
            RawEntry entry;
            entry.name = name;
            entry.content = content;
            archive.entries.push_back(entry);
        }
        return build_zip(archive);
    }
    // Queues one download. Each restore that gets as far as the cloud uses one up, so a test with
    // several restores has to call this again.
    void serve_backup() { cloud.answers.push_back({200, backup_archive(), "application/zip"}); }
    platform::WebResponse restore(std::string body) { return post(&M::config_restore_route, std::move(body), token); }
    platform::WebResponse restore() { return restore(restore_body()); }
    // Looks at the calls as well as the contents, since a change that was made and undone would
    // leave the files equal. The call log covers the whole test, so this fits only while no change
    // has happened yet.
    void expect_untouched() {
        EXPECT_TRUE(host.fake_moonraker->changes().empty());
        EXPECT_EQ(host.fake_moonraker->files, before_restore);
    }
};

TEST_F(RestoreRoute, RestoresTheBackupAndRestartsOnce) {
    serve_backup();
    // Braces, capitals and an unknown member are accepted. The answer and the cloud path use the
    // plain lower-case form.
    const auto answer = restore(R"({"backupId": "{6F1C2E4A-0B1D-4C3E-9F2A-1B2C3D4E5F60}", "other": 1})");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.body, R"({"backupId": ")" + std::string(BACKUP_ID) + R"(", "restoredFiles": 2, "state": "restarted"})");
    auto& moonraker = *host.fake_moonraker;
    // Uploads follow the order of the archive, deletions come after them in path order, and there
    // is a single restart at the end.
    EXPECT_EQ(moonraker.changes(), (std::vector<std::string>{"upload printer.cfg", "upload extra/new.conf",
                                                             "delete macros/park.cfg", "delete moonraker.conf",
                                                             "gcode RESTART"}));
    // printer.cfg.bak stays although the backup lacks it, because files that are no configuration
    // files are not part of the snapshot.
    EXPECT_EQ(moonraker.files, (std::map<std::string, std::string>{{"printer.cfg", "[printer]\nrestored\n"},
                                                                   {"extra/new.conf", "new\n"},
                                                                   {"printer.cfg.bak", "old\n"}}));
    ASSERT_EQ(cloud.requests.size(), 1u);
    const auto& request = cloud.requests[0];
    const std::string path = "/api/v3/device/config-backups/" + std::string(BACKUP_ID) + "/download";
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, path);
    EXPECT_EQ(request.body, "");
    EXPECT_EQ(request.header("X-Quorvel-Credential"), "credential-0001");
    // Unlike the upload, the signed path contains the backup's id, and the digest is that of an
    // empty body.
    EXPECT_TRUE(signature_verifies(request, path));
    EXPECT_EQ(moonraker.listing_bound, CONFIG_LISTING_MAX_BYTES);
}

TEST_F(RestoreRoute, BackupIdentifiers) {
    // A valid id leaves 32 hexadecimal digits once prefix, braces and hyphens are gone, wherever
    // the hyphens stand. An integer counts by its digits, and its minus sign drops out like a
    // hyphen. A fraction, 31 digits or a single brace is refused.
    const std::pair<const char*, bool> cases[] = {
        {R"({"backupId": "6F1C2E4A-0B1D-4C3E-9F2A-1B2C3D4E5F60"})", true},
        {R"({"backupId": "urn:uuid:6f1c2e4a-0b1d-4c3e-9f2a-1b2c3d4e5f60"})", true},
        {R"({"backupId": "6f1c2e4a0b1d4c3e9f2a1b2c3d4e5f60"})", true},
        {R"({"backupId": "6f1c-2e4a0b1d4c3e9f2a1b2c3d4e5f6-0"})", true},
        {R"({"backupId": 12345678901234567890123456789012})", true},
        {R"({"backupId": -12345678901234567890123456789012})", true},
        {R"({"backupId": "6f1c2e4a-0b1d-4c3e-9f2a-1b2c3d4e5f6"})", false},
        {R"({"backupId": "{6f1c2e4a-0b1d-4c3e-9f2a-1b2c3d4e5f60"})", false},
        {R"({"backupId": "6f1c2e4a-0b1d-4c3e-9f2a-1b2c3d4e5f6g"})", false},
        {R"({"backupId": 1234567890123456789012345678901})", false},
        {R"({"backupId": 1.2345678901234567e31})", false},
        {R"({"backupId": null})", false},
        {R"({"id": "6f1c2e4a-0b1d-4c3e-9f2a-1b2c3d4e5f60"})", false},
        {R"(["6f1c2e4a-0b1d-4c3e-9f2a-1b2c3d4e5f60"])", false},
        {R"("6f1c2e4a-0b1d-4c3e-9f2a-1b2c3d4e5f60")", false},
        {"42", false},
        {"null", false},
        {"", false},
        {"{broken", false},
    };
    for (const auto& [body, valid] : cases) {
        SCOPED_TRACE(body);
        // A valid id then ends in 502 after the request to the cloud, so the id is tested without
        // restoring anything.
        cloud.answers.push_back({404, R"({"detail": "Not found"})"});
        const std::size_t before = cloud.requests.size();
        const auto answer = restore(body);
        if (valid) {
            ASSERT_EQ(cloud.requests.size(), before + 1);
            EXPECT_TRUE(cloud.requests.back().target.starts_with("/api/v3/device/config-backups/"));
            // 36 is the length of a UUID with its four hyphens, so the short and the long
            // spellings must all have been brought to that form.
            EXPECT_EQ(cloud.requests.back().target.size(), std::string("/api/v3/device/config-backups//download").size() + 36);
            EXPECT_EQ(answer.status, 502u);
        } else {
            // An invalid id sends nothing, so the queued answer is still there and would be given
            // to a later request.
            cloud.answers.clear();
            EXPECT_EQ(answer.status, 400u);
            EXPECT_EQ(answer.body, "A valid backupId is required");
            EXPECT_EQ(cloud.requests.size(), before);
        }
    }
    // Index 4 is the fifth valid row, the integer. Its 32 digits are grouped 8-4-4-4-12 like any
    // other id.
    EXPECT_EQ(cloud.requests[4].target, "/api/v3/device/config-backups/12345678-9012-3456-7890-123456789012/download");
    expect_untouched();
}

TEST_F(RestoreRoute, IdleAndFreshPrinterOnly) {
    // The same limits as for an update: 5000 ms is accepted and 5001 is not. A paused print counts
    // as busy.
    const std::tuple<const char*, const char*, std::int64_t, unsigned> cases[] = {
        {"idle, 5000 ms old", "standby", 5000, 200},
        {"idle, 5001 ms old", "complete", 5001, 409},
        {"observed in the future", "standby", -1, 409},
        {"printing", "printing", 0, 409},
        {"paused", "paused", 0, 409},
    };
    for (const auto& [name, state, age, status] : cases) {
        SCOPED_TRACE(name);
        // The first row really restores, so the files are put back before each row.
        host.fake_moonraker->files = before_restore;
        host.observe_printer(state, age);
        // Refused rows do not reach the cloud. An archive queued for them would stay behind.
        if (status == 200) serve_backup();
        const auto answer = restore();
        EXPECT_EQ(answer.status, status);
        if (status == 409) {
            EXPECT_EQ(answer.body, "Printer must be idle with a fresh state before restore");
        }
    }
    // A busy printer comes before a bad body, the permission before both.
    host.observe_printer("printing");
    EXPECT_EQ(restore("{broken").status, 409u);
    // This session may make backups only. Its broken body and the busy printer are both passed
    // over for the missing permission.
    const auto no_permission = post(&M::config_restore_route, "{broken", open_session(host, {"config_backup"}));
    EXPECT_EQ(no_permission.status, 403u);
    EXPECT_EQ(no_permission.body, "Configuration restore permission is required");
}

TEST_F(RestoreRoute, APrintStartedWhileTheSnapshotIsTakenStopsTheRestoreUnchanged) {
    serve_backup();
    // The printer was idle when the request came in and starts printing while its files are read.
    // The state must be checked again after the snapshot and before the first upload.
    host.fake_moonraker->before = [this](const std::string& call) {
        if (call == "get printer.cfg") host.observe_printer("printing");
    };
    const auto answer = restore();
    EXPECT_EQ(answer.status, 409u);
    EXPECT_EQ(answer.body, "Printer must be idle with a fresh state before restore");
    expect_untouched();
    // So does a state that went stale meanwhile.
    host.observe_printer("standby");
    serve_backup();
    host.fake_moonraker->before = [this](const std::string& call) {
        // No new status arrives, but the clock passes the 5000 ms limit, so the earlier
        // observation no longer proves that the printer is idle.
        if (call == "get printer.cfg") host.manual_clock.advance_ms(5001);
    };
    EXPECT_EQ(restore().status, 409u);
    expect_untouched();
}

TEST_F(RestoreRoute, DownloadFailuresChangeNothing) {
    // One byte over the limit. Doubled and combined with a stalled connection it also shows that
    // reading stops at the limit, since the end of such a body never comes.
    const std::string big(MAX_CONFIG_ARCHIVE_BYTES + 1, 'z');
    // Failures of the cloud give 502 and a bad archive gives 422. The detail of a 402 is not
    // passed on here, unlike in a backup. The row that declares 268435456 bytes must be refused by
    // its header, because the body does not follow.
    const std::tuple<const char*, CloudAnswer, unsigned, const char*> cases[] = {
        {"redirect", {302, "", "", {{"Location", "https://elsewhere.example/"}}}, 502,
         "Quorvel Cloud redirects are not allowed"},
        {"not found", {404, R"({"detail": "Not found"})"}, 502,
         "Unable to download configuration backup from Quorvel Cloud"},
        {"server error", {500, "oops", "text/plain"}, 502, "Unable to download configuration backup from Quorvel Cloud"},
        {"payment required", {402, R"({"detail": "Plan limit"})"}, 502,
         "Unable to download configuration backup from Quorvel Cloud"},
        {"empty archive", {200, "", "application/zip"}, 422, "Configuration archive size is invalid"},
        {"one byte too many", {200, big, "application/zip"}, 422, "Configuration archive size is invalid"},
        {"too many and never ending", {200, big + big, "application/zip", {}, true}, 422,
         "Configuration archive size is invalid"},
        {"declared too large, never sent",
         {200, "PK", "application/zip", {{"Content-Length", "268435456"}}, true}, 422,
         "Configuration archive size is invalid"},
        {"not a zip", {200, "hello", "application/zip"}, 422, "Configuration archive is not a ZIP file"},
    };
    for (const auto& [name, cloud_answer, status, text] : cases) {
        SCOPED_TRACE(name);
        cloud.answers.push_back(cloud_answer);
        const auto answer = restore();
        EXPECT_EQ(answer.status, status);
        EXPECT_EQ(answer.body, text);
    }
    EXPECT_EQ(host.clear_binding_calls, 0);
    expect_untouched();

    // Queued apart from the table because this status clears the binding, and the rows before it
    // need one.
    cloud.answers.push_back({403, ""});
    const auto revoked = restore();
    EXPECT_EQ(revoked.status, 403u);
    EXPECT_EQ(revoked.body, "Device binding was revoked");
    EXPECT_EQ(host.clear_binding_calls, 1);
    expect_untouched();
}

TEST_F(RestoreRoute, FailuresBeforeTheFirstChangeSayNothingWasChanged) {
    serve_backup();
    // The archive has been downloaded and is good, but the printer's files cannot be listed.
    // Without a snapshot there would be nothing to go back to, so the restore stops.
    host.fake_moonraker->before = [](const std::string& call) {
        if (call == "list") throw platform::HttpStatusError(503, "Service Unavailable");
    };
    auto answer = restore();
    EXPECT_EQ(answer.status, 502u);
    EXPECT_EQ(answer.body, "Configuration restore failed before any file was changed");
    host.fake_moonraker->before = {};

    serve_backup();
    // No configuration file means an empty snapshot, which also counts as a failure before the
    // first change.
    host.fake_moonraker->files = {{"notes.txt", "x"}};
    before_restore = host.fake_moonraker->files;
    answer = restore();
    EXPECT_EQ(answer.status, 502u);
    EXPECT_EQ(answer.body, "Configuration restore failed before any file was changed");
    expect_untouched();

    serve_backup();
    host.fake_moonraker->files = {{"printer.cfg", "x"}};
    before_restore = host.fake_moonraker->files;
    // The epoch moves during the listing. This refusal keeps its own status 503 and is not turned
    // into the general 502 of the two failures above.
    host.fake_moonraker->before = [this](const std::string& call) {
        if (call == "list") host.reauthorize();
    };
    answer = restore();
    EXPECT_EQ(answer.status, 503u);
    EXPECT_EQ(answer.body, "Quorvel Cloud authorization changed during operation");
    expect_untouched();
}

TEST_F(RestoreRoute, AnAuthorizationChangeDuringTheUploadsIsRolledBack) {
    serve_backup();
    host.fake_moonraker->before = [this](const std::string& call) {
        // The hook runs as the first upload starts. The change is noticed before the second one,
        // so extra/new.conf is not sent.
        if (call == "upload printer.cfg") host.reauthorize();
    };
    // failure_of gives the exception itself. The HTTP answer carries only the general text, while
    // the original reason and the state of the rollback are in its cause.
    const std::exception_ptr failure = failure_of(host, &M::config_restore_route, restore_body(), token);
    try {
        std::rethrow_exception(failure);
    } catch (const CausedWebError& error) {
        EXPECT_EQ(error.status(), 502u);
        EXPECT_EQ(error.text(), "Configuration restore failed and rollback was attempted");
        try {
            std::rethrow_exception(error.cause);
        } catch (const ConfigRestoreError& restore_error) {
            EXPECT_TRUE(restore_error.rollback_succeeded);
            EXPECT_STREQ(restore_error.what(), "Quorvel Cloud authorization changed during operation");
        }
    }
    // The compensation runs although the authorization has moved on, since stopping there would
    // leave a mixed configuration. It deletes extra/new.conf, puts the three snapshot files back
    // in path order and restarts.
    EXPECT_EQ(host.fake_moonraker->changes(),
              (std::vector<std::string>{"upload printer.cfg", "delete extra/new.conf", "upload macros/park.cfg",
                                        "upload moonraker.conf", "upload printer.cfg", "gcode RESTART"}));
    EXPECT_EQ(host.fake_moonraker->files, before_restore);
}

TEST_F(RestoreRoute, AFailedCompensationIsReportedAsFailed) {
    serve_backup();
    host.fake_moonraker->before = [](const std::string& call) {
        // Fails both restarts, the one after the uploads and the one that ends the compensation.
        if (call == "gcode RESTART") throw platform::HttpStatusError(500, "Internal Server Error");
    };
    const std::exception_ptr failure = failure_of(host, &M::config_restore_route, restore_body(), token);
    try {
        std::rethrow_exception(failure);
    } catch (const CausedWebError& error) {
        EXPECT_EQ(error.text(), "Configuration restore failed and rollback was attempted");
        try {
            std::rethrow_exception(error.cause);
        } catch (const ConfigRestoreError& restore_error) {
            // All files may be back, but a failed restart still makes the rollback a failure. The
            // text for the client is the same as after a good rollback, and only the cause tells
            // them apart.
            EXPECT_FALSE(restore_error.rollback_succeeded);
        }
    }
}

TEST_F(RestoreRoute, AFileTheListingLacksIsPutBackNotDeleted) {
    // Moonraker's listing leaves hidden folders out; the backup names a file
    // in one that the printer has, and one that it lacks.
    auto& moonraker = *host.fake_moonraker;
    moonraker.files[".hidden/keep.cfg"] = "[keep]\nbefore\n";
    // Lists two files only. The hidden file and macros/park.cfg exist on the printer without being
    // named here.
    moonraker.listing = json::parse(R"({"result": [{"path": "printer.cfg"}, {"path": "moonraker.conf"}]})");
    before_restore = moonraker.files;
    RawArchive archive;
    // Three cases: on the printer but not listed, on the printer and listed, and not on the
    // printer at all.
    for (const char* name : {".hidden/keep.cfg", "printer.cfg", "extra/new.conf"}) {
        RawEntry entry;
        entry.name = name;
        entry.content = "[restored]\n";
        archive.entries.push_back(entry);
    }
    cloud.answers.push_back({200, build_zip(archive), "application/zip"});
    int restarts = 0;
    moonraker.before = [&restarts](const std::string& call) {
        // Only the first restart fails. It starts the compensation, whose own restart then passes.
        // The counter moves only on restart calls, because the comparison comes first.
        if (call == "gcode RESTART" && restarts++ == 0) throw platform::HttpStatusError(500, "Internal Server Error");
    };
    const auto answer = restore();
    EXPECT_EQ(answer.status, 502u);
    EXPECT_EQ(answer.body, "Configuration restore failed and rollback was attempted");
    EXPECT_EQ(moonraker.files, before_restore);
    const auto& calls = moonraker.calls;
    // Reading extra/new.conf is how the restore learns that the printer lacks it. It stands after
    // .hidden/keep.cfg in the archive.
    const auto last_read = std::find(calls.begin(), calls.end(), "get extra/new.conf");
    ASSERT_NE(last_read, calls.end());
    EXPECT_TRUE(std::none_of(calls.begin(), last_read, [](const std::string& call) {
        return call.starts_with("upload ") || call.starts_with("delete ");
    })) << "the unlisted files are read before the first change";
    // A deletion would be the compensation for a file that was new. The hidden file existed, so it
    // has to be uploaded again with its old text, while extra/new.conf is deleted once.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "delete .hidden/keep.cfg"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "delete extra/new.conf"), 1);
}

TEST_F(RestoreRoute, ASessionEndedMidwayChangesNothingOrIsRolledBack) {
    // Before the first change: refused, nothing touched.
    serve_backup();
    host.fake_moonraker->before = [this](const std::string& call) {
        // printer.cfg is read for the snapshot, so the session ends before the first change and
        // the answer is the plain 401.
        if (call == "get printer.cfg") host.revoke_sessions();
    };
    auto answer = restore();
    EXPECT_EQ(answer.status, 401u);
    EXPECT_EQ(answer.body, "Valid local session required");
    expect_untouched();

    // During the uploads: the compensation still runs.
    token = open_session(host, {"config_restore"});
    serve_backup();
    host.fake_moonraker->before = [this](const std::string& call) {
        if (call == "upload printer.cfg") host.revoke_sessions();
    };
    answer = restore();
    EXPECT_EQ(answer.status, 502u);
    // The client's right to restore is gone, but putting the old files back must not depend on it.
    EXPECT_EQ(host.fake_moonraker->files, before_restore);
    EXPECT_EQ(host.fake_moonraker->changes().back(), "gcode RESTART");
}

TEST_F(RestoreRoute, AFailedCompensationKeepsTheSnapshotOnDisk) {
    const auto data_dir = host.config().data_dir;
    // Sorted by name, which is also the order in time because the name carries date and time from
    // the largest unit to the smallest.
    const auto snapshots = [&] {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(data_dir)) {
            if (entry.path().filename().string().starts_with("config-snapshot-")) found.push_back(entry.path());
        }
        std::sort(found.begin(), found.end());
        return found;
    };
    auto& moonraker = *host.fake_moonraker;
    // The backup's upload fails, and so does putting moonraker.conf back.
    moonraker.before = [](const std::string& call) {
        // extra/new.conf is only in the backup, so it fails on the way forward. moonraker.conf is
        // only in the snapshot, so it fails on the way back.
        if (call == "upload extra/new.conf" || call == "upload moonraker.conf") {
            throw platform::HttpStatusError(500, "Internal Server Error");
        }
    };
    serve_backup();
    ::testing::internal::CaptureStderr();
    const auto answer = restore();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer.status, 502u);
    // Everything else is back; no file is lost.
    auto expected = before_restore;
    // moonraker.conf is intact even though its upload failed. Deletions come after all uploads,
    // and the failed upload kept the restore from reaching them.
    EXPECT_EQ(moonraker.files, expected);
    // Neither direction gets to a restart: the uploads failed before it, and the failed
    // compensation leaves it out.
    EXPECT_EQ(std::count(moonraker.calls.begin(), moonraker.calls.end(), "gcode RESTART"), 0);
    const auto kept = snapshots();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].filename(), "config-snapshot-20231114-221320-000.zip");
    // Readable and writable for the owner only, because the snapshot holds the printer's full
    // configuration.
    EXPECT_EQ(std::filesystem::status(kept[0]).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const ConfigFileMap saved = read_config_archive(security::test::read_all(kept[0]));
    // The saved snapshot is an ordinary configuration archive in path order, so index 1 is
    // moonraker.conf with its old content.
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved[1].path, "moonraker.conf");
    EXPECT_EQ(saved[1].content, before_restore.at("moonraker.conf"));
    // The warning has to name both the place of the snapshot and the files still missing, since
    // the client's answer tells neither.
    EXPECT_EQ(log, "warning: a failed configuration restore could not be undone; the previous configuration files "
                   "are kept in " + kept[0].string() + "; files not put back: moonraker.conf\n");

    // The newest five stay.
    for (int i = 0; i < 6; ++i) {
        // A second apart gives each snapshot its own name. The printer is observed again each time
        // so that its state stays fresh.
        host.manual_clock.advance_ms(1000);
        host.observe_printer("standby");
        serve_backup();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(restore().status, 502u);
        ::testing::internal::GetCapturedStderr();
    }
    const auto left = snapshots();
    ASSERT_EQ(left.size(), 5u);
    // Together with the first there were seven, from 22:13:20 to 22:13:26. The two oldest are
    // removed, which leaves 22 to 26.
    EXPECT_EQ(left.back().filename(), "config-snapshot-20231114-221326-000.zip");
    EXPECT_EQ(left.front().filename(), "config-snapshot-20231114-221322-000.zip");
}

TEST_F(RestoreRoute, AnAuthorizationChangeAfterTheRestartIsStillASuccess) {
    serve_backup();
    host.fake_moonraker->before = [this](const std::string& call) {
        // The restart is the last step. A change noticed after it must not undo a restore that is
        // already complete, so the answer stays 200.
        if (call == "gcode RESTART") host.reauthorize();
    };
    const auto answer = restore();
    EXPECT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(host.fake_moonraker->files.at("printer.cfg"), "[printer]\nrestored\n");
}

}  // namespace
}  // namespace quorvel::management::testing
