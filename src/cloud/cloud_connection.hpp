#pragma once
// The outbound relay connection to Quorvel Cloud: the signed WebSocket and
// its reconnect policy, the authorization epoch that guards every
// session-bound action, the writing of every relay message, the dispatch of
// inbound messages, and the command and resource tasks they start.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "cloud/cloud_clock.hpp"
#include "commands/commands_executor.hpp"
#include "core/config.hpp"
#include "core/printer_runtime.hpp"
#include "moonraker/moonraker.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/websocket_client.hpp"
#include "relay/relay_protocol.hpp"
#include "security/authorizer.hpp"
#include "security/identity.hpp"
#include "security/records.hpp"

namespace quorvel::cloud {

// The relay protocol version (not the envelope builder's local version 3).
inline constexpr std::int64_t PROTOCOL_VERSION = relay::VERSION;

inline constexpr int SUBSCRIPTION_RECONNECT_SECONDS = 900;
inline constexpr int ACCOUNT_SUSPENDED_RECONNECT_SECONDS = 900;
inline constexpr int TLS_IDENTITY_MISMATCH_RECONNECT_SECONDS = 900;
inline constexpr std::uint16_t AGENT_TLS_IDENTITY_MISMATCH = 4424;
inline constexpr double CLOUD_RESOURCE_TIMEOUT_SECONDS = 7.5;
inline constexpr std::size_t CLOUD_RESOURCE_MAX_PENDING = 4;
inline constexpr double CLOUD_RESPONSE_SEND_TIMEOUT_SECONDS = 3.0;

// last_error of an attempt whose TLS handshake refused the cloud's
// certificate for its dates: the host clock is off, not the cloud.
inline constexpr std::string_view WRONG_CLOCK = "the system clock looks wrong";

// Subprotocol offered on the relay socket, and the size cap of what it reads.
inline constexpr std::string_view RELAY_SUBPROTOCOL = "quorvel-device-v4";
inline constexpr std::size_t RELAY_MAX_MESSAGE_BYTES = 1048576;

// What the cloud connection uses of the application.
class CloudHost {
public:
    virtual const core::Config& config() const = 0;
    virtual const platform::Clock& clock() const = 0;
    virtual const security::DeviceIdentity& identity() const = 0;
    // Present when the device is bound.
    virtual const std::optional<security::DeviceBinding>& binding() const = 0;
    virtual security::LocalAuthorizer& authorizer() = 0;
    virtual core::PrinterRuntime& printer() = 0;
    // The cloud HTTP session; RuntimeError "Agent HTTP client has not started"
    // before start-up.
    virtual platform::HttpSession& http() const = 0;
    // RuntimeError "Moonraker client has not started" before start-up.
    virtual const std::shared_ptr<moonraker::MoonrakerClient>& moonraker() const = 0;
    // Runs one remote command through the command executor and returns its
    // result record. The executor claims the request id at the call, so
    // requests are told apart in the order of the calls; RuntimeError
    // "Command executor has not started" before start-up, the executor's
    // own errors otherwise, may be thrown at the call or by the awaitable.
    virtual platform::awaitable<json::object> execute_command(json::object request,
                                                              std::function<void()> before_execute) = 0;
    // What the executor answers a request without running it (nothing
    // known before start-up).
    virtual commands::Recall recall_command(const json::object& request) const = 0;
    // ValueError "Grant version is invalid" / "Grant version cannot move
    // backwards"; saves a changed grant version with the binding.
    virtual void apply_grant_version(std::int64_t version) = 0;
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
using RelaySocket = std::shared_ptr<platform::WebSocket>;

// Waits and limits of the connection; tests replace them to run in simulated time.
struct CloudTimings {
    // Waits between attempts (back-off and the 900-second waits).
    std::function<platform::awaitable<void>(platform::Duration)> sleep = platform::sleep_for;
    // A draw from [0, 1] for the back-off jitter.
    std::function<double()> uniform;
    platform::Duration send_timeout =
        std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(CLOUD_RESPONSE_SEND_TIMEOUT_SECONDS));
    platform::Duration resource_timeout =
        std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(CLOUD_RESOURCE_TIMEOUT_SECONDS));
    // Opens the relay socket; unset means through the host's cloud HTTP session.
    std::function<platform::awaitable<RelaySocket>(std::string url, platform::WebSocketOptions options)> connect;
};

// The "printer.command." result message of a command result record.
// KeyError when the result has no `state`, TypeError when it is not text.
json::object command_result_envelope(std::string_view printer_id, const json::object& result,
                                     const json::value& reply_to,
                                     const platform::Clock& clock = platform::Clock::system());

// The handshake headers of one attempt, in sending order: device id, a fresh
// timestamp and nonce, the public key and the signature over those four,
// then the binding credential. ValueError when the device id is not ASCII.
platform::HttpHeaders relay_handshake_headers(const security::DeviceIdentity& identity, std::string_view device_id,
                                              std::string_view credential, const platform::Clock& clock);

// The back-off wait before the next attempt: `delay` seconds plus up to
// min(1, 0.2 * delay) seconds scaled by `uniform` (a draw from [0, 1]).
double backoff_seconds(int delay, double uniform) noexcept;

class CloudConnection {
public:
    explicit CloudConnection(CloudHost& host, CloudTimings timings = {});
    ~CloudConnection();
    CloudConnection(const CloudConnection&) = delete;
    CloudConnection& operator=(const CloudConnection&) = delete;

    // Connects to the relay again and again while the device is bound. Ends
    // when there is no binding at the start of an attempt, or by cancellation.
    platform::awaitable<void> run();

    // Ends the current authorization: raises the epoch, drops every local
    // challenge and session, and cancels every command and resource task
    // except `spare` without waiting for them. Never suspends.
    void clear_authorization(const platform::Task& spare = {});
    // Whether `ws` is the current socket, the connection is authorized and
    // `epoch` is the current authorization epoch. Never suspends.
    bool authorization_is_current(const RelaySocket& ws, std::int64_t epoch) const;
    // Returns when local management is available and the epoch is still
    // `expected`; otherwise throws platform::WebError (403 or 503).
    void require_authorization_epoch(std::int64_t expected);
    // Writes one message on `ws`, under the epoch when one is given; true
    // when the frame was handed to the socket. A failed write closes `ws`
    // with 1011 and clears the authorization when `ws` was current, also
    // when the caller was cancelled meanwhile. Only cancellation passes on,
    // after a frame already going out is finished; the caller's
    // cancellation state is left at its default filters on every path.
    platform::awaitable<bool> send_json(RelaySocket ws, json::object payload,
                                        std::optional<std::int64_t> authorization_epoch = std::nullopt);
    // Sends on the current socket under the current epoch, or drops the
    // message when there is no socket.
    platform::awaitable<void> broadcast(json::object message);
    // Acts on one decoded message read from `ws`, which may no longer be the
    // current socket. Closes `ws` for a message that breaks the protocol;
    // throws for a frame that is not an object and for a refused welcome or
    // grant version, which ends the connection.
    platform::awaitable<void> handle_message(RelaySocket ws, json::value message);

    CloudHost& host;
    // Set and cleared only by the application (activate, clear, stop).
    platform::Task task;
    RelaySocket websocket;
    bool authorized = false;
    std::int64_t authorization_epoch = 0;
    platform::AsyncMutex write_lock;
    TaskSet command_tasks;
    TaskSet resource_tasks;
    // Short reason of the last disconnect or failed attempt; never cleared,
    // except WRONG_CLOCK once a socket has passed the TLS handshake.
    std::string last_error;
    CloudTimings timings;
    // The cloud's clock, measured from the welcome and each command request.
    CloudClock cloud_clock;

private:
    // A handle a task body reads to learn its own task once it runs.
    using TaskSlot = std::shared_ptr<platform::Task>;

    using TimePoint = std::chrono::steady_clock::time_point;
    struct WriteDeadline;

    platform::awaitable<RelaySocket> open_socket(const security::DeviceBinding& binding);
    platform::awaitable<bool> send_from(RelaySocket ws, json::object payload, std::optional<std::int64_t> epoch,
                                        platform::Task spare);
    platform::awaitable<platform::AsyncMutex::Guard> wait_for_write_lock(TimePoint deadline);
    // The deadline of the write about to start on `ws`; returns the state
    // that the writer holds while it writes.
    std::shared_ptr<WriteDeadline> arm_write_deadline(const platform::Executor& executor, platform::WebSocket& ws,
                                                      const platform::Task& spare, TimePoint due);
    // The write in progress outlasted its deadline.
    void expire_write(WriteDeadline& deadline);
    platform::awaitable<void> invalidate_websocket(RelaySocket ws, platform::Task spare);

    platform::awaitable<void> handle_welcome(const RelaySocket& ws, const json::object& message);
    platform::awaitable<void> handle_profile(const json::object& data);
    platform::awaitable<void> send_snapshots(const RelaySocket& ws, bool console, bool state);
    platform::awaitable<void> admit_command(const RelaySocket& ws, const json::object& message);
    platform::awaitable<void> admit_resource(const RelaySocket& ws, const json::object& message);
    void apply_grant_version_message(const json::object& data);

    platform::awaitable<void> execute_command(RelaySocket ws, std::int64_t epoch, json::object message,
                                              std::shared_ptr<platform::awaitable<json::object>> run, TaskSlot self);
    // Sends `record` as the result message answering `message`.
    platform::awaitable<void> send_command_result(const RelaySocket& ws, const json::object& message,
                                                  const json::object& record);
    void observe_cloud_time(const json::object& message);
    platform::awaitable<void> load_resource(RelaySocket ws, std::int64_t epoch, json::object request, TaskSlot self);

    // Starts `body` as a task of `set`, which it leaves when it ends.
    platform::Task start_task(const platform::Executor& executor, TaskSet& set,
                              std::function<platform::awaitable<void>(TaskSlot)> body);

    std::string printer_id() const;

    // Welcomes accepted so far: the loop resets its back-off once the cloud
    // has accepted a socket, not merely opened it.
    std::uint64_t welcomes_accepted_ = 0;
    // Owned by its timer's pending wait, so it goes with the loop.
    std::weak_ptr<WriteDeadline> write_deadline_;
};

namespace detail {
// Resource request data checked strictly for its type (exact keys, ranges,
// the feature flag of print history and job queue).
bool valid_resource_request(std::string_view kind, const json::object& data, const json::object& features);
}  // namespace detail

}  // namespace quorvel::cloud
