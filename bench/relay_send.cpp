// Cost of writing one relay message through CloudConnection::send_json (the
// authorization tests, the time limit, the write lock, the bounds check and
// the serialisation) onto a socket that only counts bytes, against a baseline
// measured in the same run: copying the same message and writing its relay
// JSON once.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "cloud/cloud_connection.hpp"
#include "platform/errors.hpp"
#include "protocol/protocol_wire.hpp"

namespace {

using namespace quorvel;
namespace asio = boost::asio;

class CountingSocket final : public platform::WebSocket {
public:
    asio::awaitable<platform::WsMessage> receive() override { co_return platform::WsMessage{}; }
    asio::awaitable<void> send_text(std::string_view text) override {
        bytes += text.size();
        co_return;
    }
    asio::awaitable<void> close(std::uint16_t, std::string_view) override { co_return; }
    void abort() noexcept override {}
    bool closed() const noexcept override { return false; }
    std::optional<std::uint16_t> close_code() const noexcept override { return std::nullopt; }
    const std::string& close_reason() const noexcept override { return empty_; }
    bool closed_by_peer() const noexcept override { return false; }
    const std::string& protocol() const noexcept override { return empty_; }
    bool deflate_active() const noexcept override { return false; }

    std::size_t bytes = 0;

private:
    std::string empty_;
};

// Only what sending reads: the configuration and the printer runtime.
class SendHost final : public cloud::CloudHost, public core::RuntimeHost {
public:
    SendHost() : printer_(*this) { config_.printer_id = "prn_bench_01"; }
    const core::Config& config() const override { return config_; }
    bool remote_gcode_enabled() const override { return false; }
    const platform::Clock& clock() const override { return clock_; }
    const security::DeviceIdentity& identity() const override { throw RuntimeError("not used"); }
    const std::optional<security::DeviceBinding>& binding() const override { return binding_; }
    security::LocalAuthorizer& authorizer() override { throw RuntimeError("not used"); }
    core::PrinterRuntime& printer() override { return printer_; }
    platform::HttpSession& http() const override { throw RuntimeError("not used"); }
    const std::shared_ptr<moonraker::MoonrakerClient>& moonraker() const override { throw RuntimeError("not used"); }
    asio::awaitable<json::object> execute_command(json::object, std::function<void()>) override {
        throw RuntimeError("not used");
    }
    commands::Recall recall_command(const json::object&) const override { return {}; }
    void apply_grant_version(std::int64_t) override {}
    asio::awaitable<void> clear_binding(platform::Task) override { co_return; }
    void require_local_management_available() override {}

private:
    core::Config config_;
    platform::Clock clock_;
    std::optional<security::DeviceBinding> binding_;
    core::PrinterRuntime printer_;
};

// A state delta of about `bytes` bytes: temperatures, positions and fans.
json::object delta_message(std::size_t bytes) {
    json::object status;
    int i = 0;
    while (json::wire_bytes(json::value(status)) < bytes) {
        status["temperature_sensor sensor_" + std::to_string(i)] =
            json::object{{"temperature", 24.5 + i * 0.37}, {"measured_min_temp", 21.25}, {"measured_max_temp", 48.125}};
        ++i;
    }
    return protocol::envelope("printer.state.delta", "prn_bench_01", json::object{{"status", std::move(status)}},
                              {.connection_epoch = 1'800'000'000'000, .state_session_id = "session", .sequence = 7});
}

void BM_CopyAndWriteRelayJson(benchmark::State& state) {
    const json::object message = delta_message(static_cast<std::size_t>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        json::object copy = message;
        copy["v"] = 4;
        bytes += json::write_relay(json::value(std::move(copy))).size();
    }
    benchmark::DoNotOptimize(bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_SendJson(benchmark::State& state) {
    const json::object message = delta_message(static_cast<std::size_t>(state.range(0)));
    SendHost host;
    cloud::CloudConnection connection(host);
    auto socket = std::make_shared<CountingSocket>();
    connection.websocket = socket;
    connection.authorized = true;
    connection.authorization_epoch = 3;
    asio::io_context io;
    bool all_sent = true;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (auto _ : state) {
                json::object copy = message;
                all_sent = co_await connection.send_json(socket, std::move(copy), 3) && all_sent;
            }
        },
        // The connection's write deadline may still wait; the sends are done.
        [&](std::exception_ptr) { io.stop(); });
    io.run();
    if (!all_sent) state.SkipWithError("a message was not sent");
    state.SetBytesProcessed(static_cast<std::int64_t>(socket->bytes));
}

BENCHMARK(BM_CopyAndWriteRelayJson)->Arg(256)->Arg(2048)->Arg(65536);
BENCHMARK(BM_SendJson)->Arg(256)->Arg(2048)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
