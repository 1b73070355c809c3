/*
 * Lets clients of the local API prove themselves and hold a session. create_challenge() hands out
 * a nonce, verify() and verify_json() trade that challenge, a platform-signed grant and the
 * client's signature over the nonce for a session token, and permissions() looks the token up
 * later. verify_binding_ticket() checks another kind of platform-signed token against the same
 * public key and leaves the stored state alone. A grant passes only once binding_id and
 * grant_version are set and match it. Challenges live in three maps that must change together, so
 * single removals go through drop_challenge().
 */
#include "security/authorizer.hpp"

#include "platform/errors.hpp"
#include "platform/text.hpp"
#include "platform/random.hpp"
#include "security/files.hpp"
#include "security/integer.hpp"
#include "security/signed_headers.hpp"

namespace quorvel::security {

namespace detail {

PlatformToken split_platform_token(std::string_view token) {
    const std::size_t dot = token.find('.');
    if (dot == std::string_view::npos) throw ValueError("Platform token is malformed");
    PlatformToken out;
    // The signature is later checked over these decoded bytes, not over their Base64 text. A
    // second "." stays in the signature half: "a.b.c" splits into "a" and "b.c".
    out.payload = b64url_decode(token.substr(0, dot));
    out.signature = b64url_decode(token.substr(dot + 1));
    return out;
}

}  // namespace detail

namespace {

// Parses the signed payload; TypeError when it is not a JSON object (the
// first member lookup of a non-object).
json::object parse_payload(const std::string& payload) {
    json::value doc = json::parse(payload);
    if (!doc.is_object()) throw TypeError("Token payload is not a JSON object");
    return std::move(doc.get_object());
}

// Exact comparison: the member must be a text equal to `expected`.
bool text_equals(const json::object& o, std::string_view key, std::string_view expected) {
    // A missing member, a non-text one and a different text all give false, so callers refuse the
    // three with one message.
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_string()) return false;
    return json::sv(it->value().get_string()) == expected;
}

detail::Integer integer_member(const json::object& o, std::string_view key, std::int64_t absent) {
    auto it = o.find(key);
    // An absent member counts as exact, so `absent` must be a value the caller's own test refuses:
    // 0 for an expiry, which lies in the past, and -1 for a grant version, which
    // update_grant_version() never accepts.
    if (it == o.end()) return {absent, true};
    return detail::to_integer(it->value());
}

std::string_view required_text(const json::value& value, const char* refusal) {
    const auto text = json::text(value);
    if (!text) throw TypeError(refusal);
    return *text;
}

// `expiresAt` counts as expired from its own second on; values beyond int64 saturate.
bool expired(const json::object& o, std::int64_t now_s) {
    return integer_member(o, "expiresAt", 0).value <= now_s;
}

}  // namespace

LocalAuthorizer::LocalAuthorizer(std::string device_id,
                                 const std::optional<std::filesystem::path>& platform_public_key_path,
                                 platform::Clock clock)
    : device_id_(std::move(device_id)), clock_(std::move(clock)) {
    // Without a path or a file the key stays unset, and construction still succeeds; verify_json()
    // then refuses each call before it touches a challenge.
    if (platform_public_key_path && detail::file_exists(*platform_public_key_path)) {
        // Read outside the try block, so a read failure keeps its own error; only a PEM failure is
        // reworded to name the file.
        const std::string pem = detail::read_file(*platform_public_key_path);
        try {
            platform_public_key_ = detail::load_public_key_pem(pem);
        } catch (const ValueError&) {
            throw ValueError("Platform public key file " + platform_public_key_path->string() +
                             " holds no PEM public key");
        }
    }
}

LocalAuthorizer::Challenge LocalAuthorizer::drop_challenge(std::map<std::string, Challenge, std::less<>>::iterator it) {
    // Moved out before the erase, which invalidates `it`; the sequence and client needed for the
    // other two maps are then read from the moved copy.
    Challenge dropped = std::move(it->second);
    challenges_.erase(it);
    challenge_order_.erase(dropped.sequence);
    if (auto held = client_challenges_.find(dropped.client); held != client_challenges_.end()) {
        held->second.erase(dropped.sequence);
        // An emptied set goes too, so the map holds names of clients with a live challenge rather
        // than of all that ever asked.
        if (held->second.empty()) client_challenges_.erase(held);
    }
    return dropped;
}

json::object LocalAuthorizer::create_challenge(std::string_view client) {
    std::string challenge_id = random::token_urlsafe(18);
    std::string nonce = random::token_urlsafe(32);
    const double now_s = clock_.monotonic();

    if (auto existing = challenges_.find(challenge_id); existing != challenges_.end()) drop_challenge(existing);
    for (;;) {
        // Looked up anew on each round, because drop_challenge() may erase the client's entry.
        // With 8 held, one drop leaves 7 and the new challenge makes 8 again.
        auto held = client_challenges_.find(client);
        if (held == client_challenges_.end() || held->second.size() < MAX_CHALLENGES_PER_CLIENT) break;
        drop_challenge(challenges_.find(challenge_order_.at(*held->second.begin())));
    }
    if (challenges_.size() >= MAX_CHALLENGES) {
        // Expired challenges go first, so a live one is given up only if the table is still full.
        // At 4096 live ones the oldest goes, leaving 4095 and room for one.
        purge();
        while (challenges_.size() >= MAX_CHALLENGES) {
            auto oldest = challenges_.find(challenge_order_.begin()->second);
            drop_challenge(oldest);
        }
    }
    // Sequences only grow, so the first element of challenge_order_ and of each client's set is
    // the oldest challenge.
    const std::uint64_t sequence = next_sequence_++;
    challenges_.emplace(challenge_id,
                        Challenge{nonce, now_s + static_cast<double>(CHALLENGE_TTL_S), sequence, std::string(client)});
    challenge_order_.emplace(sequence, challenge_id);
    client_challenges_[std::string(client)].insert(sequence);
    // Cannot remove the new challenge, whose deadline lies 30 seconds ahead; it also clears
    // expired sessions.
    purge();

    json::object out;
    out["challengeId"] = challenge_id;
    out["nonce"] = nonce;
    return out;
}

std::string LocalAuthorizer::verify(std::string_view grant, std::string_view challenge_id,
                                    std::string_view client_signature) {
    return verify_json(json::value(grant), json::value(challenge_id), json::value(client_signature));
}

std::string LocalAuthorizer::verify_json(const json::value& grant, const json::value& challenge_id,
                                         const json::value& client_signature) {
    if (!platform_public_key_) throw PermissionError("Platform public key is not configured");

    // Used up from here on, whatever follows.
    std::optional<Challenge> challenge;
    if (const auto id = json::text(challenge_id)) {
        if (auto it = challenges_.find(*id); it != challenges_.end()) challenge = drop_challenge(it);
    }
    // The deadline itself still counts as valid: a challenge made at 100.0 passes at 130.0 and
    // fails at 130.5. Unknown, already used and late challenges get the same message.
    if (!challenge || challenge->deadline_s < clock_.monotonic())
        throw PermissionError("Challenge is invalid or expired");

    const detail::PlatformToken token = detail::split_platform_token(required_text(grant, "Grant must be text"));
    if (!detail::is_ed25519(platform_public_key_)) throw PermissionError("Platform key must be Ed25519");
    if (!detail::ed25519_verify(platform_public_key_, token.payload, token.signature))
        throw InvalidSignature("Grant signature is invalid");
    // Parsed after the signature check, so the members read below are the ones the platform
    // signed.
    const json::object payload = parse_payload(token.payload);

    if (!text_equals(payload, "deviceId", device_id_)) throw PermissionError("Grant targets another device");
    // An unset or empty binding id matches nothing, so a grant carrying an empty "bindingId"
    // cannot pass on an unbound device.
    if (!binding_id || binding_id->empty() || !text_equals(payload, "bindingId", *binding_id))
        throw PermissionError("Grant belongs to another binding");
    if (expired(payload, clock_.unix_seconds())) throw PermissionError("Grant is expired");
    if (!grant_version) throw PermissionError("Grant version was revoked");
    const detail::Integer version = integer_member(payload, "grantVersion", -1);
    // The exact flag matters here: a member that converts only approximately is refused even if
    // the converted value equals the current version.
    if (!version.exact || version.value != *grant_version) throw PermissionError("Grant version was revoked");

    auto key_it = payload.find("clientPublicKey");
    if (key_it == payload.end()) throw KeyError("'clientPublicKey'");
    if (!key_it->value().is_string()) throw TypeError("Client public key is not text");
    const std::string_view key_text = json::sv(key_it->value().get_string());
    if (!text::is_ascii(key_text)) throw ValueError("Client public key is not ASCII");
    const PKey client_key = detail::load_public_key_pem(key_text);
    if (!detail::is_p256(client_key)) throw PermissionError("Client key must be ECDSA P-256");

    const std::string signature = b64url_decode(required_text(client_signature, "Client signature must be text"));
    // What the client signs is the nonce text as it was sent, not bytes decoded from it.
    if (!detail::ecdsa_sha256_verify(client_key, challenge->nonce, signature))
        throw InvalidSignature("Client signature is invalid");

    // Only text elements can name a permission; anything else opens nothing.
    PermissionSet granted;
    // A missing or non-array member still opens a session, with an empty permission set. Repeated
    // names collapse, so ["a", 5, "a"] grants just "a".
    if (auto it = payload.find("permissions"); it != payload.end() && it->value().is_array()) {
        for (const json::value& element : it->value().get_array())
            if (element.is_string()) granted.emplace(json::sv(element.get_string()));
    }
    std::string session_token = random::token_urlsafe(32);
    sessions_[session_token] = Session{std::move(granted), clock_.monotonic() + static_cast<double>(SESSION_TTL_S)};
    purge();
    return session_token;
}

json::object LocalAuthorizer::verify_binding_ticket(std::string_view ticket, std::string_view device_id,
                                                    std::string_view printer_id, std::string_view spki_sha256,
                                                    std::string_view tls_spki_sha256) const {
    // Unlike verify_json(), this gives a key of another type the "not configured" message too.
    if (!detail::is_ed25519(platform_public_key_))
        throw PermissionError("Platform public key is not configured");
    const detail::PlatformToken token = detail::split_platform_token(ticket);
    if (!detail::ed25519_verify(platform_public_key_, token.payload, token.signature))
        throw InvalidSignature("Ticket signature is invalid");
    json::object claims = parse_payload(token.payload);

    if (!text_equals(claims, "purpose", "device-binding")) throw PermissionError("Ticket purpose is invalid");
    if (!text_equals(claims, "deviceId", device_id) || !text_equals(claims, "printerId", printer_id))
        throw PermissionError("Ticket targets another device");
    if (!text_equals(claims, "deviceSpkiSha256", spki_sha256))
        throw PermissionError("Ticket public key does not match this Agent");
    if (!text_equals(claims, "deviceTlsSpkiSha256", tls_spki_sha256))
        throw PermissionError("Ticket TLS public key does not match this Agent");
    if (expired(claims, clock_.unix_seconds())) throw PermissionError("Ticket is expired");
    return claims;
}

std::optional<PermissionSet> LocalAuthorizer::permissions(std::string_view token) {
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return std::nullopt;
    // Looking a session up does not extend it; the deadline set in verify_json() stands. The
    // caller gets a copy of the set, which later removals leave untouched.
    if (it->second.deadline_s < clock_.monotonic()) {
        sessions_.erase(it);
        return std::nullopt;
    }
    return it->second.permissions;
}

void LocalAuthorizer::update_grant_version(std::int64_t value) {
    if (value < 1) throw ValueError("Grant version is invalid");
    if (grant_version && value < *grant_version) throw ValueError("Grant version cannot move backwards");
    // Both checks come before this, so a refused value changes nothing. From version 3, setting 3
    // keeps the sessions, 4 drops them and 2 throws.
    if (!grant_version || value != *grant_version) sessions_.clear();
    grant_version = value;
}

void LocalAuthorizer::clear_local_access() noexcept {
    // The three challenge maps are emptied together, since create_challenge() follows entries from
    // one into another. The sequence counter runs on.
    challenges_.clear();
    challenge_order_.clear();
    client_challenges_.clear();
    sessions_.clear();
}

void LocalAuthorizer::purge() {
    const double now_s = clock_.monotonic();
    for (auto it = challenges_.begin(); it != challenges_.end();) {
        // Taken before the drop: erasing from a std::map invalidates just the erased iterator, so
        // `next` stays usable.
        auto next = std::next(it);
        if (it->second.deadline_s < now_s) drop_challenge(it);
        it = next;
    }
    std::erase_if(sessions_, [now_s](const auto& entry) { return entry.second.deadline_s < now_s; });
}

}  // namespace quorvel::security
