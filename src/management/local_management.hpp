#pragma once
// The local management API: sessions opened with a challenge and a
// platform-signed grant, connection information, the remote G-code switch,
// update requests, and configuration backup and restore through the cloud.
//
// Every route first runs, in this order: binding (403 "Agent is not
// bound"), cloud authorization (503 "Quorvel Cloud authorization is
// offline"), and for all but challenge and verify the session (401 "Valid
// local session required") and the route's permission (403).
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_connection.hpp"
#include "core/config.hpp"
#include "core/printer_runtime.hpp"
#include "moonraker/moonraker.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "platform/json.hpp"
#include "security/authorizer.hpp"
#include "security/identity.hpp"
#include "security/records.hpp"

namespace quorvel::management {

// Backup and restore read this much of Moonraker's configuration listing.
inline constexpr std::size_t CONFIG_LISTING_MAX_BYTES = 4194304;
// The cloud's answer to a backup upload is read up to this size.
inline constexpr std::size_t CLOUD_ANSWER_MAX_BYTES = 1048576;
// Seconds a local session lives; the verify route reports it.
inline constexpr std::int64_t SESSION_LIFETIME_SECONDS = 1800;
// A report's duration is capped at one day.
inline constexpr std::int64_t MAX_REPORTED_DURATION_MS = 86400000;

// What local management uses of the application.
class ManagementHost {
public:
    virtual const core::Config& config() const = 0;
    virtual const security::DeviceIdentity& identity() const = 0;
    // Present when the device is bound.
    virtual const std::optional<security::DeviceBinding>& binding() const = 0;
    virtual security::LocalAuthorizer& authorizer() = 0;
    virtual bool remote_gcode_enabled() const = 0;
    // Stores the switch in the data directory, then sets it; a failed write
    // (OSError) leaves it unchanged.
    virtual void set_remote_gcode_enabled(bool enabled) = 0;
    virtual core::PrinterRuntime& printer() = 0;
    virtual cloud::CloudConnection& cloud() = 0;
    // The cloud HTTP session; RuntimeError before start-up.
    virtual platform::HttpSession& http() const = 0;
    // RuntimeError before start-up.
    virtual const std::shared_ptr<moonraker::MoonrakerClient>& moonraker() const = 0;
    // Forgets the binding and tears the relay connection down; `current`
    // (here always none) is spared.
    virtual platform::awaitable<void> clear_binding(platform::Task current) = 0;
    virtual const platform::Clock& clock() const = 0;

protected:
    ~ManagementHost() = default;
};

// An HTTP error answer raised while another error was handled; the restore
// route's report reads the cause.
class CausedWebError : public platform::WebError {
public:
    CausedWebError(unsigned status, std::string text, std::exception_ptr cause)
        : platform::WebError(status, std::move(text)), cause(std::move(cause)) {}
    std::exception_ptr cause;
};

class LocalManagement {
public:
    explicit LocalManagement(ManagementHost& host);
    LocalManagement(const LocalManagement&) = delete;
    LocalManagement& operator=(const LocalManagement&) = delete;

    using Response = platform::awaitable<platform::WebResponse>;
    Response challenge_route(platform::WebRequest& request);
    Response verify_route(platform::WebRequest& request);

    // The session's permission set (possibly empty); throws the answers of
    // the checks as platform::WebError.
    security::PermissionSet require_session(const platform::WebRequest& request);
    // 403 "Agent is not bound".
    void require_bound();
    // require_bound, then 503 "Quorvel Cloud authorization is offline".
    void require_local_management_available();

    Response connection_info_route(platform::WebRequest& request);
    Response remote_gcode_policy_route(platform::WebRequest& request);
    Response update_remote_gcode_policy_route(platform::WebRequest& request);
    Response agent_update_status_route(platform::WebRequest& request);
    Response agent_update_route(platform::WebRequest& request);

    // Sends "config.<operation>.result" with the state and the duration since
    // `started_at` (monotonic seconds) on the current relay socket under the
    // current authorization, when there is one; never fails but by
    // cancellation.
    platform::awaitable<void> report_config_result(std::string operation, std::string state, double started_at);

    Response config_backup_route(platform::WebRequest& request);
    Response config_restore_route(platform::WebRequest& request);

    ManagementHost& host;

private:
    Response do_config_backup_route(platform::WebRequest& request);
    Response do_config_restore_route(platform::WebRequest& request);
    // The epoch test of the cloud connection, then 401 "Valid local session
    // required" when the session of `token` has ended meanwhile.
    void require_unchanged_access(std::int64_t epoch, std::string_view token);
    // Clears the binding after the cloud refused `signed_with`, unless that
    // is no longer the binding the agent holds.
    platform::awaitable<void> revoke_binding(std::optional<security::DeviceBinding> signed_with);
    // Writes the snapshot of a restore whose rollback failed into the data
    // directory (the newest few are kept) and logs where, and which files
    // were not put back.
    void keep_snapshot(const std::string& archive, const std::vector<std::string>& unrestored);
    // 409 while another backup or restore runs.
    platform::AsyncMutex::Guard claim_config_operation();
    // 409 unless the printer is known idle with a state at most 5000 ms old.
    void require_idle_printer(const char* refusal);

    // Backup and restore run one at a time.
    platform::AsyncMutex config_lock_;
};

namespace detail {

// "Bearer <token>" with exactly that prefix gives the token, anything else "".
std::string bearer_token(const platform::WebRequest& request);

// The canonical lower-case 8-4-4-4-12 form of a UUID written as 32
// hexadecimal digits of either case with any hyphens, optionally in braces
// or after "urn:uuid:"; nullopt for anything else.
std::optional<std::string> canonical_uuid(std::string_view text);

// The duration report's whole milliseconds, 0 to MAX_REPORTED_DURATION_MS.
std::int64_t reported_duration_ms(double started_at, double now);

// The relay message of a configuration result.
json::object config_result_message(std::string_view operation, std::string_view state, std::int64_t duration_ms,
                                   std::string_view printer_id, std::int64_t connection_epoch,
                                   const platform::Clock& clock);

}  // namespace detail

}  // namespace quorvel::management
