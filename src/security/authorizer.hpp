#pragma once
// Who may use the local management API: single-use challenges, platform-signed
// grants naming a client key, sessions with permissions, and binding tickets.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "security/openssl.hpp"

namespace quorvel::security {

using PermissionSet = std::set<std::string, std::less<>>;

inline constexpr std::int64_t CHALLENGE_TTL_S = 30;
inline constexpr std::int64_t SESSION_TTL_S = 1800;
// Challenges need no session, so a flood must not grow memory without bound.
inline constexpr std::size_t MAX_CHALLENGES = 4096;
// Nor may one client's flood void another's: each holds only its newest.
inline constexpr std::size_t MAX_CHALLENGES_PER_CLIENT = 8;

// Errors of verify() and verify_binding_ticket(): PermissionError with the
// fixed texts below; ValueError for malformed tokens, Base64, JSON or keys;
// TypeError for a payload or member of the wrong JSON type; KeyError (message
// "'clientPublicKey'") for a grant without a client key; InvalidSignature for
// a platform or client signature that does not verify.
class LocalAuthorizer {
public:
    // Loads the platform public key (any key type) when a path is given and a
    // file exists there. OSError when the file cannot be read, ValueError
    // naming the file when it holds no PEM public key.
    LocalAuthorizer(std::string device_id, const std::optional<std::filesystem::path>& platform_public_key_path,
                    platform::Clock clock = platform::Clock{});

    // {"challengeId": 24 chars, "nonce": 43 chars}, valid for 30 seconds, one use.
    // `client` names who asked (its address): a client's new challenge over
    // its share gives up that client's oldest, one over the overall bound
    // the oldest of all.
    json::object create_challenge(std::string_view client);

    // Checks the grant and the client's signature over the challenge's nonce;
    // returns a new session token (43 chars) valid for 1800 seconds. The
    // challenge is used up by every call that gets past the platform-key test.
    std::string verify(std::string_view grant, std::string_view challenge_id, std::string_view client_signature);
    // The same for JSON members of a request body, in the same order of
    // checks: a challenge id that is not text names no challenge; a grant or
    // a client signature that is not text fails with TypeError at the step
    // that reads it, after the challenge is used up.
    std::string verify_json(const json::value& grant, const json::value& challenge_id,
                            const json::value& client_signature);

    // The claims of a valid binding ticket; changes no state.
    json::object verify_binding_ticket(std::string_view ticket, std::string_view device_id,
                                       std::string_view printer_id, std::string_view spki_sha256,
                                       std::string_view tls_spki_sha256) const;

    // The session's permissions, or nullopt for an unknown or expired token
    // (an expired session is removed).
    std::optional<PermissionSet> permissions(std::string_view token);

    // ValueError "Grant version is invalid" (< 1) or "Grant version cannot move
    // backwards"; a changed version drops every session, challenges stay.
    void update_grant_version(std::int64_t value);

    // Drops every challenge and every session; binding id and version stay.
    void clear_local_access() noexcept;

    const std::string& device_id() const noexcept { return device_id_; }
    const PKey& platform_public_key() const noexcept { return platform_public_key_; }
    std::size_t challenge_count() const noexcept { return challenges_.size(); }
    std::size_t session_count() const noexcept { return sessions_.size(); }

    // Assigned directly by the application object as well.
    std::optional<std::string> binding_id;
    std::optional<std::int64_t> grant_version;

private:
    // Deadlines are read on the monotonic clock: they never leave the
    // process, and a step of the wall clock must neither stretch nor end them.
    struct Challenge {
        std::string nonce;
        double deadline_s;
        std::uint64_t sequence;  // creation order, for dropping the oldest
        std::string client;
    };
    struct Session {
        PermissionSet permissions;
        double deadline_s;
    };

    void purge();
    // Removes a challenge with its places in the orders; returns it.
    Challenge drop_challenge(std::map<std::string, Challenge, std::less<>>::iterator it);

    std::string device_id_;
    PKey platform_public_key_;
    platform::Clock clock_;
    std::map<std::string, Challenge, std::less<>> challenges_;
    std::map<std::uint64_t, std::string> challenge_order_;
    // Each client's challenges by creation order.
    std::map<std::string, std::set<std::uint64_t>, std::less<>> client_challenges_;
    std::uint64_t next_sequence_ = 0;
    std::map<std::string, Session, std::less<>> sessions_;
};

namespace detail {
struct PlatformToken {
    std::string payload;    // decoded payload bytes
    std::string signature;  // decoded signature bytes
};
// Splits at the first "." and decodes both parts (ValueError on failure).
PlatformToken split_platform_token(std::string_view token);
}  // namespace detail

}  // namespace quorvel::security
