#pragma once
// The outbound relay connection to Quorvel Cloud.
//
// NOT DONE: this is the skeleton the application core needs (construction,
// the fields the application and the health route read, clearing of the
// authorization, a run that idles until cancelled). The relay socket,
// dispatch, resources and command tasks are still to be written here.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "platform/async.hpp"
#include "platform/json.hpp"
#include "platform/websocket_client.hpp"
#include "security/authorizer.hpp"

namespace quorvel::cloud {

// What the cloud connection uses of the application.
class CloudHost {
public:
    virtual security::LocalAuthorizer& authorizer() = 0;
    // Unbinds the device; `current` is the task that makes the call, which
    // clear_binding neither cancels nor waits for.
    virtual platform::awaitable<void> clear_binding(platform::Task current) = 0;
    // 403 "Agent is not bound", then 503 "Quorvel Cloud authorization is
    // offline", as platform::WebError; returns when local management may act.
    virtual void require_local_management_available() = 0;

protected:
    ~CloudHost() = default;
};

using TaskSet = std::unordered_set<platform::Task, platform::TaskHash>;

class CloudConnection {
public:
    explicit CloudConnection(CloudHost& host);
    CloudConnection(const CloudConnection&) = delete;
    CloudConnection& operator=(const CloudConnection&) = delete;

    // Connects to the relay again and again while the device is bound.
    platform::awaitable<void> run();

    // Ends the current authorization: raises the epoch, drops every local
    // challenge and session, and cancels every command and resource task
    // except `spare` without waiting for them. Never suspends.
    void clear_authorization(const platform::Task& spare = {});
    // Whether `ws` is the current socket, the connection is authorized and
    // `epoch` is the current authorization epoch. Never suspends.
    bool authorization_is_current(const std::shared_ptr<platform::WebSocket>& ws, std::int64_t epoch) const;
    // Returns when local management is available and the epoch is still
    // `expected`; otherwise throws platform::WebError (403 or 503).
    void require_authorization_epoch(std::int64_t expected);
    // Writes one message on `ws`, under the epoch when one is given; true
    // when the frame was handed to the socket. Only cancellation passes on.
    platform::awaitable<bool> send_json(std::shared_ptr<platform::WebSocket> ws, json::object payload,
                                        std::optional<std::int64_t> authorization_epoch = std::nullopt);
    // Sends on the current socket under the current epoch, or drops the
    // message when there is no socket.
    platform::awaitable<void> broadcast(json::object message);

    CloudHost& host;
    // Set and cleared only by the application (activate, clear, stop).
    platform::Task task;
    std::shared_ptr<platform::WebSocket> websocket;
    bool authorized = false;
    std::int64_t authorization_epoch = 0;
    platform::AsyncMutex write_lock;
    TaskSet command_tasks;
    TaskSet resource_tasks;
    // Short reason of the last disconnect, "" when there was none.
    std::string last_error;
};

}  // namespace quorvel::cloud
