#include "management/local_management.hpp"

namespace quorvel::management {

namespace {
platform::awaitable<platform::WebResponse> not_implemented() {
    co_return platform::WebResponse::error(501, "Not implemented");
}
}  // namespace

LocalManagement::LocalManagement(ManagementHost& management_host) : host(management_host) {}

void LocalManagement::require_local_management_available() {
    if (!host.binding()) throw platform::WebError(403, "Agent is not bound");
    if (!host.cloud().authorized) throw platform::WebError(503, "Quorvel Cloud authorization is offline");
}

LocalManagement::Response LocalManagement::challenge_route(platform::WebRequest&) { return not_implemented(); }
LocalManagement::Response LocalManagement::verify_route(platform::WebRequest&) { return not_implemented(); }
LocalManagement::Response LocalManagement::connection_info_route(platform::WebRequest&) { return not_implemented(); }
LocalManagement::Response LocalManagement::config_backup_route(platform::WebRequest&) { return not_implemented(); }
LocalManagement::Response LocalManagement::config_restore_route(platform::WebRequest&) { return not_implemented(); }
LocalManagement::Response LocalManagement::remote_gcode_policy_route(platform::WebRequest&) {
    return not_implemented();
}
LocalManagement::Response LocalManagement::update_remote_gcode_policy_route(platform::WebRequest&) {
    return not_implemented();
}
LocalManagement::Response LocalManagement::agent_update_status_route(platform::WebRequest&) {
    return not_implemented();
}
LocalManagement::Response LocalManagement::agent_update_route(platform::WebRequest&) { return not_implemented(); }

}  // namespace quorvel::management
