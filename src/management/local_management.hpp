#pragma once
// The local management API: sessions, connection information, the remote
// G-code switch, update requests, configuration backup and restore.
//
// NOT DONE: this is the skeleton the route table needs. Every route answers
// 501 "Not implemented" until its handler is written here, in place.
#include <optional>

#include "cloud/cloud_connection.hpp"
#include "platform/async.hpp"
#include "platform/http_server.hpp"
#include "security/records.hpp"

namespace quorvel::management {

// What local management uses of the application; grows with the routes.
class ManagementHost {
public:
    // Present when the device is bound.
    virtual const std::optional<security::DeviceBinding>& binding() const = 0;
    virtual cloud::CloudConnection& cloud() = 0;

protected:
    ~ManagementHost() = default;
};

class LocalManagement {
public:
    explicit LocalManagement(ManagementHost& host);
    LocalManagement(const LocalManagement&) = delete;
    LocalManagement& operator=(const LocalManagement&) = delete;

    // 403 "Agent is not bound", then 503 "Quorvel Cloud authorization is
    // offline" (platform::WebError); returns when both hold.
    void require_local_management_available();

    using Response = platform::awaitable<platform::WebResponse>;
    Response challenge_route(platform::WebRequest& request);
    Response verify_route(platform::WebRequest& request);
    Response connection_info_route(platform::WebRequest& request);
    Response config_backup_route(platform::WebRequest& request);
    Response config_restore_route(platform::WebRequest& request);
    Response remote_gcode_policy_route(platform::WebRequest& request);
    Response update_remote_gcode_policy_route(platform::WebRequest& request);
    Response agent_update_status_route(platform::WebRequest& request);
    Response agent_update_route(platform::WebRequest& request);

    ManagementHost& host;
};

}  // namespace quorvel::management
