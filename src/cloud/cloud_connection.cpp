#include "cloud/cloud_connection.hpp"

#include "platform/http_server.hpp"

#include <chrono>
#include <utility>
#include <vector>

namespace quorvel::cloud {

CloudConnection::CloudConnection(CloudHost& cloud_host) : host(cloud_host) {}

platform::awaitable<void> CloudConnection::run() {
    // Idles until cancelled; the relay connection comes with the cloud's own work.
    for (;;) co_await platform::sleep_for(std::chrono::hours(24));
}

void CloudConnection::clear_authorization(const platform::Task& spare) {
    authorization_epoch += 1;
    authorized = false;
    host.authorizer().clear_local_access();
    // Copies: a cancelled task may leave its set while we go through it.
    const std::vector<platform::Task> commands(command_tasks.begin(), command_tasks.end());
    const std::vector<platform::Task> resources(resource_tasks.begin(), resource_tasks.end());
    for (const auto* tasks : {&commands, &resources}) {
        for (const auto& task : *tasks) {
            if (!(spare && task == spare)) task.cancel();
        }
    }
}

bool CloudConnection::authorization_is_current(const std::shared_ptr<platform::WebSocket>& ws,
                                               std::int64_t epoch) const {
    return ws != nullptr && ws == websocket && authorized && epoch == authorization_epoch;
}

void CloudConnection::require_authorization_epoch(std::int64_t expected) {
    host.require_local_management_available();
    if (authorization_epoch != expected) {
        throw platform::WebError(503, "Quorvel Cloud authorization changed during operation");
    }
}

platform::awaitable<bool> CloudConnection::send_json(std::shared_ptr<platform::WebSocket>, json::object,
                                                     std::optional<std::int64_t>) {
    // The relay socket is not written yet.
    co_return false;
}

platform::awaitable<void> CloudConnection::broadcast(json::object) { co_return; }

}  // namespace quorvel::cloud
