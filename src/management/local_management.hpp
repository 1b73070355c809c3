#pragma once
// The local management API: sessions, connection information, the remote
// G-code switch, update requests, configuration backup and restore.
//
// NOT DONE: this is the skeleton the route table needs. Every route answers
// 501 "Not implemented" until its handler is written here, in place.
#include "platform/async.hpp"
#include "platform/http_server.hpp"

namespace quorvel::management {

// What local management uses of the application; grows with the routes.
class ManagementHost {
protected:
    ~ManagementHost() = default;
};

class LocalManagement {
public:
    explicit LocalManagement(ManagementHost& host);
    LocalManagement(const LocalManagement&) = delete;
    LocalManagement& operator=(const LocalManagement&) = delete;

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
