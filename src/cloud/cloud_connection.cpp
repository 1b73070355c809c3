#include "cloud/cloud_connection.hpp"

#include <chrono>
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

}  // namespace quorvel::cloud
