#pragma once
// The application object: builds and owns every long-lived part of the
// agent, serves the identity, health and bind routes, drives the binding
// life cycle and the mDNS advertisement, and is the host of the observer,
// the cloud connection and local management.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "cloud/cloud_connection.hpp"
#include "commands/commands_executor.hpp"
#include "app/advertisement.hpp"
#include "core/config.hpp"
#include "core/printer_runtime.hpp"
#include "management/local_management.hpp"
#include "moonraker/moonraker.hpp"
#include "observer/moonraker_observer.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "platform/build_date.hpp"
#include "platform/json.hpp"
#include "security/authorizer.hpp"
#include "security/identity.hpp"
#include "security/records.hpp"

namespace quorvel::app {

using core::Config;
using core::PrinterRuntime;
using core::RuntimeHost;

// A printer state at most this old counts as fresh for health.
inline constexpr std::int64_t HEALTH_STATE_MAX_AGE_MS = 5000;
// The cloud's answer to a binding completion is read up to this size.
inline constexpr std::size_t BINDING_ANSWER_MAX_BYTES = 1048576;
// Binding ids travel in a signed URL path and in the binding file.
inline constexpr std::size_t BINDING_ID_MAX_BYTES = 128;
// How long shut-down keeps the Moonraker session open for an emergency stop
// that was sent and not yet answered.
inline constexpr std::chrono::seconds EMERGENCY_STOP_SHUTDOWN_WAIT{5};

// What tests and the entry point may set; the defaults are the real ones.
struct AppOptions {
    platform::Clock clock = platform::Clock::system();
    // Makes the mDNS responder (IPv4 only).
    ResponderFactory make_responder = {};
    // The IPv4 address the record carries, as dotted text.
    std::function<std::string()> local_ipv4 = {};
    platform::Duration advertisement_interval = std::chrono::seconds(60);
    platform::Duration emergency_stop_shutdown_wait = EMERGENCY_STOP_SHUTDOWN_WAIT;
    // How often a revoked binding file that could not be removed is tried again.
    platform::Duration binding_file_retry_interval = std::chrono::seconds(30);
    // How often a binding record that could not be written is written again.
    platform::Duration record_retry_interval = std::chrono::seconds(5);
    // "YYYY-MM-DD": a wall clock before this day is wrong (the build's day).
    std::string build_date = std::string(BUILD_DATE);
};

class AgentApp final : public RuntimeHost,
                       public observer::ObserverHost,
                       public cloud::CloudHost,
                       public management::ManagementHost {
public:
    // Loads or creates the device identity (blocking file work), loads the
    // binding and the remote G-code policy, and builds the runtime, the cloud
    // connection, the observer and local management. Starts nothing.
    AgentApp(Config config, platform::Executor executor, AppOptions options = {});
    AgentApp(const AgentApp&) = delete;
    AgentApp& operator=(const AgentApp&) = delete;
    ~AgentApp();

    // The route table with start() and stop() as its hooks.
    platform::WebApp web_app();
    // Start-up hook: HTTP sessions, Moonraker client, command executor, the
    // bound device's tasks, the advertisement and its refresh task.
    platform::awaitable<void> start();
    // Clean-up hook: cancels and waits for every task, clears the cloud
    // authorization, withdraws the advertisement, gives an emergency stop in
    // flight up to EMERGENCY_STOP_SHUTDOWN_WAIT to be answered, closes both
    // sessions.
    platform::awaitable<void> stop();

    // RuntimeError until start() has made them.
    platform::HttpSession& http() const override;
    const std::shared_ptr<moonraker::MoonrakerClient>& moonraker() const override;
    commands::CommandExecutor& commands() const;
    // A remote command through the executor, which claims its request id at
    // the call (its errors, or "Command executor has not started", go to the
    // caller).
    platform::awaitable<json::object> execute_command(json::object request,
                                                      std::function<void()> before_execute) override;
    commands::Recall recall_command(const json::object& request) const override;

    platform::awaitable<platform::WebResponse> identity_route(platform::WebRequest& request);
    platform::awaitable<platform::WebResponse> health_route(platform::WebRequest& request);
    platform::awaitable<platform::WebResponse> bind_route(platform::WebRequest& request);

    // Starts the observer task and, with a cloud WebSocket URL, the cloud
    // task, when bound and not already running. Never suspends.
    void activate_binding();
    // Takes a grant version from the cloud: the authorizer first (its
    // ValueErrors go to the caller), then the stored binding when it changed.
    // A binding file that cannot be written is reported and written again
    // until it is saved; the version holds meanwhile.
    void apply_grant_version(std::int64_t version) override;
    // Stores the switch, then applies it (OSError leaves it unchanged).
    void set_remote_gcode_enabled(bool enabled) override;
    // The observer's messages go out through the cloud connection.
    platform::awaitable<void> broadcast(json::object message) override;
    void require_local_management_available() override { management_.require_local_management_available(); }
    // Unbinds. `current` is the task that makes the call (or none): it is
    // neither cancelled nor waited for nor forgotten. A binding made while it
    // waited for the tasks gets its tasks again.
    platform::awaitable<void> clear_binding(platform::Task current) override;

    // The record as it would be registered now.
    ServiceRecord advertisement_info() const;
    // Blocking; run on a worker thread. Failures are reported, not raised.
    void advertise();
    void refresh_advertisement();
    void close_advertisement();
    // Refreshes the advertisement every interval, for ever.
    platform::awaitable<void> refresh_advertisement_loop();

    // Fields of the application.
    const Config& config() const override { return config_; }
    const security::DeviceIdentity& identity() const override { return identity_; }
    security::LocalAuthorizer& authorizer() override { return authorizer_; }
    const std::optional<security::DeviceBinding>& binding() const override { return binding_; }
    bool remote_gcode_enabled() const override { return remote_gcode_enabled_; }
    PrinterRuntime& printer() override { return printer_; }
    cloud::CloudConnection& cloud() override { return cloud_; }
    observer::MoonrakerObserver& observer() { return observer_; }
    management::LocalManagement& management() { return management_; }
    const Advertisement& advertisement() const { return advertisement_; }
    const platform::Task& discovery_task() const { return discovery_task_; }
    const platform::Task& binding_cleanup_task() const { return binding_cleanup_task_; }
    // Writes the binding file again until it is saved (none when it is).
    const platform::Task& binding_save_task() const { return binding_save_task_; }
    const platform::Clock& clock() const override { return options_.clock; }

private:
    platform::awaitable<void> refresh_advertisement_async();
    platform::awaitable<void> wait_for_emergency_stops();
    // Removes a binding file of a revoked binding; one that cannot go now is
    // logged and kept for remove_stale_binding_files.
    void remove_revoked_file(const std::filesystem::path& path);
    // Retries each stale file while it still holds what it held when the
    // binding was revoked.
    platform::awaitable<void> remove_stale_binding_files();
    void report_advertisement_error(const std::string& message);
    // Why the last registration or refresh failed; empty once registered.
    std::string advertisement_error() const;
    void save_binding();
    platform::awaitable<void> save_binding_later();

    Config config_;
    platform::Executor executor_;
    AppOptions options_;
    security::DeviceIdentity identity_;
    security::LocalAuthorizer authorizer_;
    std::optional<security::DeviceBinding> binding_;
    // Whether bound, for the record builder on worker threads.
    std::atomic<bool> bound_{false};
    bool remote_gcode_enabled_ = false;
    std::shared_ptr<platform::HttpSession> cloud_http_;
    std::shared_ptr<platform::HttpSession> moonraker_http_;
    std::shared_ptr<moonraker::MoonrakerClient> moonraker_;
    std::unique_ptr<commands::CommandExecutor> commands_;
    PrinterRuntime printer_;
    cloud::CloudConnection cloud_;
    observer::MoonrakerObserver observer_;
    management::LocalManagement management_;
    Advertisement advertisement_;
    platform::Task discovery_task_;
    struct StaleFile {
        std::filesystem::path path;
        std::string bytes;
    };
    std::vector<StaleFile> stale_binding_files_;
    platform::Task binding_cleanup_task_;
    platform::Task binding_save_task_;
    std::string binding_save_error_;  // the failure last reported
    // Bind requests exchange with the cloud one at a time.
    platform::AsyncMutex bind_lock_;
    mutable std::mutex report_mutex_;
    std::string last_advertisement_error_;
};

// The agent's event loop and the application on it. However the loop ends,
// a failure escaping it included, they go in the one safe order: the
// handlers still queued (coroutine frames, which may refer to the
// application), then the application (its sockets and timers use the
// loop's services), then the loop.
class AgentLoop {
public:
    explicit AgentLoop(Config config, AppOptions options = {});
    ~AgentLoop();
    AgentLoop(const AgentLoop&) = delete;
    AgentLoop& operator=(const AgentLoop&) = delete;

    boost::asio::io_context& io() noexcept;
    AgentApp& app() noexcept { return *app_; }
    // Serves the local API, with the application's start and stop hooks,
    // until SIGINT or SIGTERM. What escapes the loop is raised once the
    // worker threads have returned.
    void serve();

private:
    struct Loop;
    std::unique_ptr<Loop> io_;
    std::optional<AgentApp> app_;
};

// Serves the agent until SIGINT or SIGTERM; returns the exit status (0).
// Errors of construction, start-up and serving are raised (the entry point
// reports them in one line).
int run_agent(Config config);

// "stopped" for no task, else "cancelled", "running", "failed", "completed".
std::string task_status(const platform::Task& task);

// The local API's TLS context: the device certificate and TLS key, TLS 1.2+.
boost::asio::ssl::context ssl_context(const security::DeviceIdentity& identity);

namespace detail {

// The binding id of verified ticket claims, or nullopt when it is missing,
// not text, empty, longer than BINDING_ID_MAX_BYTES or holds a character
// outside A-Z a-z 0-9 . _ ~ -.
std::optional<std::string> ticket_binding_id(const json::object& claims);

// A completion answer member "as text": strings as they are, integers in
// decimal, anything else as compact JSON.
std::string answer_text(const json::value& value);

// The warning for a wall clock that reads before `build_date` ("YYYY-MM-DD"),
// or nullopt when it does not (or the date cannot be read).
std::optional<std::string> wrong_clock_warning(std::int64_t unix_now, std::string_view build_date);

// The 502 reason of a completion answer that fails its checks, or nullopt
// when it confirms the binding id and both key digests.
std::optional<std::string> completion_problem(const json::object& answer, std::string_view binding_id,
                                              std::string_view spki_sha256, std::string_view tls_spki_sha256);

// `grantVersion` taken as an integer: 1 when absent, otherwise read as the
// platform's tokens read their integers (security::detail::to_integer).
// ValueError (TypeError for null, arrays and objects) when the value cannot
// be taken as a 64-bit integer.
std::int64_t answer_grant_version(const json::object& answer);

}  // namespace detail

}  // namespace quorvel::app
