#pragma once
// Helpers of the application tests: a loop to run coroutines on, a fake mDNS
// responder that records its calls, and an application over a fresh data
// directory with a manual clock.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/advertisement.hpp"
#include "app/app.hpp"
#include "key_fixtures.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "security/openssl.hpp"

namespace quorvel::app::testing {

using core::testing::key_fixtures;
using core::testing::KeyFixtures;
using core::testing::TempDir;

// One turn of the loop; a loop that ran out of work is made ready again.
inline void turn(boost::asio::io_context& io) {
    if (io.run_one() == 0) io.restart();
}

// Runs `op` on `io` until it has finished; rethrows its error.
template <class T>
T run_on(boost::asio::io_context& io, platform::awaitable<T> op) {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
        error = e;
        if (!e) result.emplace(std::move(value));
        done = true;
    });
    while (!done) turn(io);
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

void run_on(boost::asio::io_context& io, platform::awaitable<void> op);

// Turns the loop until `condition` holds (each turn may block for the next event).
void run_until(boost::asio::io_context& io, const std::function<bool()>& condition);

// What a FakeResponder saw, shared with the test after the responder is handed over.
struct ResponderLog {
    std::mutex mutex;
    std::vector<std::string> calls;             // "register", "update", "unregister", "close"
    std::vector<ServiceRecord> records;         // of register and update, in order
    std::atomic<int> created{0};
    std::atomic<int> fail_creates{0};           // the next n creations throw
    std::atomic<int> fail_registers{0};         // the next n registrations throw
    std::atomic<int> fail_updates{0};           // the next n updates throw
    // The next n registrations or updates find their service (host) name taken.
    std::atomic<int> collide_services{0};
    std::atomic<int> collide_hosts{0};
    std::atomic<bool> in_call{false};
    std::atomic<bool> overlapped{false};        // two threads were inside at once
    std::atomic<int> call_delay_ms{0};

    std::vector<std::string> snapshot_calls();
    std::optional<ServiceRecord> last_record();
};

class FakeResponder : public Responder {
public:
    explicit FakeResponder(std::shared_ptr<ResponderLog> log) : log_(std::move(log)) {}
    void register_service(const ServiceRecord& record) override;
    void update_service(const ServiceRecord& record) override;
    void unregister_service(const ServiceRecord& record) override;
    void close() override;

private:
    void enter(const std::string& call, const ServiceRecord* record, std::atomic<int>* fail);
    std::shared_ptr<ResponderLog> log_;
};

ResponderFactory fake_factory(const std::shared_ptr<ResponderLog>& log);

// A platform Ed25519 key pair, with the public half written to `dir`.
struct PlatformKeyPair {
    security::PKey key;
    std::string public_path;
    // "payload.signature" of compact JSON claims.
    std::string sign(const json::object& claims) const;
};
PlatformKeyPair make_platform_key(const TempDir& dir);

// An application over a fresh data directory, with a fake responder and a
// manual clock. The loop is destroyed before the application, so no
// coroutine frame outlives what it refers to.
class AppHarness {
public:
    struct Settings {
        bool cloud_ws_url = false;
        bool cloud_http_url = false;
        bool platform_key = false;
        std::optional<security::DeviceBinding> binding = std::nullopt;
        // The cloud HTTP URL when set (instead of an unreachable one).
        std::string cloud_http_origin = {};
        // The Moonraker URL when set (instead of an unreachable one).
        std::string moonraker_url = {};
        platform::Duration emergency_stop_shutdown_wait = EMERGENCY_STOP_SHUTDOWN_WAIT;
        platform::Duration binding_file_retry_interval = std::chrono::seconds(30);
        platform::Duration record_retry_interval = std::chrono::milliseconds(20);
    };
    AppHarness();
    explicit AppHarness(Settings settings);
    ~AppHarness();

    AgentApp& app() { return *app_; }
    boost::asio::io_context& io() { return *io_; }
    platform::ManualClock clock;
    std::shared_ptr<ResponderLog> responder = std::make_shared<ResponderLog>();
    TempDir dir;
    std::string data_dir;
    std::optional<PlatformKeyPair> platform;
    Config config;

    platform::WebResponse call(platform::awaitable<platform::WebResponse> (AgentApp::*route)(platform::WebRequest&),
                               platform::WebRequest request);
    // Health answer as (status, body).
    std::pair<unsigned, json::object> health();
    // A ticket for this device with `claims` laid over the valid ones.
    std::string ticket(const json::object& overrides = {}) const;

private:
    std::optional<AgentApp> app_;
    std::unique_ptr<boost::asio::io_context> io_;
};

}  // namespace quorvel::app::testing
