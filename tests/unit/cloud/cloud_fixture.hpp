#pragma once
// Stand-ins for the cloud connection's tests: a relay socket that records
// what is written and plays the peer, a Moonraker client without a server,
// a host over a fresh data directory with a manual clock, and a loop to
// drive them.
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "cloud/cloud_connection.hpp"
#include "core/printer_runtime.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/websocket_client.hpp"
#include "security/authorizer.hpp"
#include "security/identity.hpp"

namespace quorvel::cloud::testing {

using namespace std::chrono_literals;

inline constexpr const char* DEVICE_ID = "qv_unit_device01";
inline constexpr const char* PRINTER_ID = "prn_unit_01";
inline constexpr std::int64_t CLOUD_EPOCH = 1'800'000'000'000;

// A relay socket in memory. The test plays the cloud: it queues frames
// (`push_text`, `push_binary`), closes as the peer (`peer_close`), and reads
// what the agent wrote (`sent`) and how the agent closed (`closes`).
class FakeSocket final : public platform::WebSocket {
public:
    struct Close {
        std::uint16_t code;
        std::string reason;
    };

    boost::asio::awaitable<platform::WsMessage> receive() override;
    boost::asio::awaitable<void> send_text(std::string_view text) override;
    boost::asio::awaitable<void> close(std::uint16_t code, std::string_view reason) override;
    void abort() noexcept override;
    void abort_with(std::uint16_t code) noexcept override;
    bool closed() const noexcept override { return finished_; }
    std::optional<std::uint16_t> close_code() const noexcept override { return close_code_; }
    const std::string& close_reason() const noexcept override { return close_reason_; }
    bool closed_by_peer() const noexcept override { return by_peer_; }
    const std::string& protocol() const noexcept override { return protocol_; }
    bool deflate_active() const noexcept override { return true; }

    void push_text(std::string text);
    void push_json(const json::value& value);
    void push_binary(std::string data);
    // The cloud closes: `code` (none: the transport breaks without a close frame).
    void peer_close(std::optional<std::uint16_t> code);

    // Messages written, parsed, in order; and their frames as written.
    std::vector<json::object> sent;
    std::vector<std::string> frames;
    std::vector<Close> closes;
    bool aborted = false;
    // Writes fail with ConnectionError, or never finish until cancelled or
    // the socket is shut.
    bool fail_writes = false;
    bool hang_writes = false;
    // Writes wait for `release_writes`. As the platform socket's, a write
    // cancelled while it waits (or hangs) breaks the socket, and one under
    // way when the socket is shut fails.
    bool hold_writes = false;
    // `fail`: the held writes then fail, as on a transport reset meanwhile.
    void release_writes(bool fail = false) {
        released_ = true;
        release_fails_ = fail;
        write_wake_.set();
    }
    // Writes begun and not yet finished.
    int writing = 0;
    // Code the peer answers our close with (none: it echoes ours).
    std::optional<std::uint16_t> close_answer;
    // Runs after each message is written (the peer's reaction to it).
    std::function<void(FakeSocket&)> on_send;

    // Types of the messages written, in order.
    std::vector<std::string> sent_types() const;

private:
    void finish() noexcept;

    std::deque<platform::WsMessage> inbox_;
    platform::AsyncEvent arrived_;
    bool released_ = false;
    bool release_fails_ = false;
    platform::AsyncEvent write_wake_;
    bool finished_ = false;
    bool by_peer_ = false;
    std::optional<std::uint16_t> close_code_;
    std::string close_reason_;
    std::string protocol_ = "quorvel-device-v4";
};

// A Moonraker client that records the subscriptions it is handed and answers
// resource requests through `resource` (default: an answer of the right keys).
class FakeMoonraker final : public moonraker::MoonrakerClient {
public:
    FakeMoonraker() = default;
    void set_relay_subscription(const json::object& subscription) override { subscriptions.push_back(subscription); }
    boost::asio::awaitable<json::object> relay_resource(std::string_view kind, const json::object& data) override;

    std::vector<json::object> subscriptions;
    std::vector<std::pair<std::string, json::object>> resource_calls;
    std::function<boost::asio::awaitable<json::object>(std::string kind, json::object data)> resource;
};

// A parked coroutine that the test lets go.
class Gate {
public:
    boost::asio::awaitable<void> wait() { co_await opened_.wait(); }
    void open() { opened_.set(); }

private:
    platform::AsyncEvent opened_;
};

class FakeHost final : public CloudHost, public core::RuntimeHost {
public:
    FakeHost();

    const core::Config& config() const override { return config_; }
    bool remote_gcode_enabled() const override { return false; }
    const platform::Clock& clock() const override { return clock_; }
    const security::DeviceIdentity& identity() const override { return *identity_; }
    const std::optional<security::DeviceBinding>& binding() const override { return binding_; }
    security::LocalAuthorizer& authorizer() override { return authorizer_; }
    core::PrinterRuntime& printer() override { return *printer_; }
    platform::HttpSession& http() const override;
    const std::shared_ptr<moonraker::MoonrakerClient>& moonraker() const override;
    boost::asio::awaitable<json::object> execute_command(json::object request,
                                                         std::function<void()> before_execute) override;
    commands::Recall recall_command(const json::object& request) const override {
        return recall ? recall(request) : commands::Recall{};
    }
    void apply_grant_version(std::int64_t version) override;
    boost::asio::awaitable<void> clear_binding(platform::Task current) override;
    void require_local_management_available() override;
    boost::asio::awaitable<json::object> run_command(json::object request, std::function<void()> before_execute);

    platform::ManualClock manual_clock;
    core::Config config_;
    std::optional<security::DeviceBinding> binding_ = security::DeviceBinding{"bnd_unit", "cred-unit-0001", 1};
    std::shared_ptr<FakeMoonraker> fake_moonraker = std::make_shared<FakeMoonraker>();
    std::shared_ptr<moonraker::MoonrakerClient> moonraker_client = fake_moonraker;
    // Runs a command; default: calls the check, then answers "succeeded".
    std::function<boost::asio::awaitable<json::object>(json::object, std::function<void()>)> executor;
    std::vector<json::object> executed;
    // Requests handed to the executor, recorded at the call (where the
    // executor claims their ids), before their runs start.
    std::vector<json::object> claimed;
    // What a request at the cap is answered; default: its id is new.
    std::function<commands::Recall(const json::object&)> recall;
    std::vector<std::int64_t> grant_versions;
    std::vector<platform::Task> clear_binding_calls;
    // Set by the harness: clear_binding clears this connection's authorization.
    CloudConnection* connection = nullptr;

private:
    std::string data_dir_;
    platform::Clock clock_;
    std::optional<security::DeviceIdentity> identity_;
    security::LocalAuthorizer authorizer_;
    std::unique_ptr<core::PrinterRuntime> printer_;
};

// What a harness's simulated sleep saw: each wait in seconds. Waits beyond
// `allowed` stay parked until cancelled.
struct SleepLog {
    std::vector<double> waits;
    // The connection's last error as each wait began.
    std::vector<std::string> errors;
    std::size_t allowed = 1000;
};

// A host, a connection on it, and the loop. Every sleep of the connection is
// simulated; the socket connector hands out the sockets of `sockets` (a
// ConnectionError once they are used up).
class Harness {
public:
    Harness();
    ~Harness();

    boost::asio::io_context& io() { return *io_; }
    FakeHost host;
    std::unique_ptr<CloudConnection> owned;
    CloudConnection& connection;
    std::shared_ptr<SleepLog> sleeps = std::make_shared<SleepLog>();

    // Sockets the connector hands out, first to last; a null entry refuses.
    std::deque<std::shared_ptr<FakeSocket>> sockets;
    // Options of every connection attempt, in order.
    std::vector<platform::WebSocketOptions> attempts;
    std::vector<std::string> urls;

    // Turns the loop until `condition` holds; fails the test after `limit`.
    bool run_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s);
    // Turns the loop until nothing is ready to run.
    void settle();
    // Runs `op` to its end and returns (or rethrows) its outcome.
    template <class T>
    T run(boost::asio::awaitable<T> op);
    void run(boost::asio::awaitable<void> op);
    platform::Task spawn(boost::asio::awaitable<void> op);

    // A socket made current as the loop would make it, welcomed or not.
    std::shared_ptr<FakeSocket> current_socket(bool welcomed = true);
    // Hands `message` to the dispatch as the loop would.
    void deliver(const std::shared_ptr<FakeSocket>& ws, const json::value& message);
    // The same, returning the text of the error it raised ("" for none).
    std::string deliver_error(const std::shared_ptr<FakeSocket>& ws, const json::value& message);

private:
    std::vector<platform::Task> spawned_;
    std::unique_ptr<boost::asio::io_context> io_;
};

// A cloud message: an envelope of the relay version for this printer.
json::object cloud_message(std::string_view type, json::object data = {}, json::object overrides = {});
json::object welcome_message(std::int64_t grant_version = 1, std::int64_t connection_epoch = CLOUD_EPOCH);

template <class T>
T Harness::run(boost::asio::awaitable<T> op) {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    boost::asio::co_spawn(*io_, std::move(op), [&](std::exception_ptr e, T value) {
        error = e;
        if (!e) result.emplace(std::move(value));
        done = true;
    });
    if (!run_until([&] { return done; })) throw std::runtime_error("operation did not finish");
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

}  // namespace quorvel::cloud::testing
