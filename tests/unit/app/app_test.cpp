#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

#include "app_fixture.hpp"
#include "app/app.hpp"
#include "platform/version.hpp"
#include "platform/websocket_client.hpp"
#include "security/records.hpp"

namespace quorvel::app {
namespace {

using namespace std::chrono_literals;
using platform::Task;
using testing::AppHarness;
using testing::run_on;
using testing::run_until;
namespace http = boost::beast::http;

const security::DeviceBinding BOUND{"bnd_0001", "credential-0001", 4};

platform::awaitable<void> idle() {
    for (;;) co_await platform::sleep_for(1h);
}

TEST(TaskStatus, TellsEveryStateApart) {
    boost::asio::io_context io;
    EXPECT_EQ(task_status(Task()), "stopped");

    Task running = Task::spawn(io.get_executor(), idle());
    Task cancelled = Task::spawn(io.get_executor(), idle());
    Task failed = Task::spawn(io.get_executor(), []() -> platform::awaitable<void> {
        throw ValueError("broken");
        co_return;
    });
    Task completed = Task::spawn(io.get_executor(), []() -> platform::awaitable<void> { co_return; });
    run_until(io, [&] { return failed.done() && completed.done(); });
    cancelled.cancel();
    run_until(io, [&] { return cancelled.done(); });

    EXPECT_EQ(task_status(running), "running");
    EXPECT_EQ(task_status(cancelled), "cancelled");
    EXPECT_EQ(task_status(failed), "failed");
    EXPECT_EQ(task_status(completed), "completed");
    running.cancel();
    run_until(io, [&] { return running.done(); });
}

TEST(AgentApp, ConstructionLoadsTheBindingAndPolicyAndStartsNothing) {
    AppHarness unbound;
    EXPECT_FALSE(unbound.app().binding());
    EXPECT_FALSE(unbound.app().authorizer().binding_id);
    EXPECT_FALSE(unbound.app().authorizer().grant_version);
    EXPECT_FALSE(unbound.app().remote_gcode_enabled());
    EXPECT_FALSE(unbound.app().observer().task);
    EXPECT_FALSE(unbound.app().cloud().task);
    EXPECT_EQ(unbound.responder->created, 0);

    AppHarness bound({.binding = BOUND});
    EXPECT_EQ(bound.app().binding(), BOUND);
    EXPECT_EQ(bound.app().authorizer().binding_id, "bnd_0001");
    EXPECT_EQ(bound.app().authorizer().grant_version, 4);
    EXPECT_FALSE(bound.app().observer().task);
}

TEST(AgentApp, OnlyTheBooleanTrueEnablesRemoteGcode) {
    for (const auto& [content, expected] : std::vector<std::pair<std::string, bool>>{
             {R"({"enabled":true})", true}, {R"({"enabled":"true"})", false}, {"not json", false}}) {
        testing::TempDir dir;
        std::filesystem::create_directory(dir.path() + "/data");
        dir.write("data/remote-gcode-policy.json", content);
        Config config;
        config.device_id = "qv_printer01";
        config.printer_id = "prn_01";
        config.listen_port = 7130;
        config.data_dir = dir.path() + "/data";
        boost::asio::io_context io;
        AgentApp app(config, io.get_executor(), {.make_responder = testing::fake_factory(
                                                      std::make_shared<testing::ResponderLog>())});
        EXPECT_EQ(app.remote_gcode_enabled(), expected) << content;
    }
}

TEST(AgentApp, ABindingFileThatCannotBeUsedIsReportedAndTheAgentStartsUnbound) {
    testing::TempDir dir;
    std::filesystem::create_directory(dir.path() + "/data");
    const std::string binding_file = dir.write("data/device-binding.json", R"({"bindingId":"bnd_0001"})");
    Config config;
    config.device_id = "qv_printer01";
    config.printer_id = "prn_01";
    config.listen_port = 7130;
    config.data_dir = dir.path() + "/data";
    boost::asio::io_context io;
    ::testing::internal::CaptureStderr();
    std::optional<AgentApp> app;
    app.emplace(config, io.get_executor(),
                AppOptions{.make_responder = testing::fake_factory(std::make_shared<testing::ResponderLog>())});
    const std::string warning = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(warning, "warning: binding file " + binding_file +
                           " lacks bindingId or credential; the agent starts unbound\n");
    EXPECT_FALSE(app->binding());
    EXPECT_FALSE(app->authorizer().binding_id);
    EXPECT_TRUE(std::filesystem::exists(binding_file)) << "the file is left for the operator";
    app.reset();

    // A missing file is the ordinary unbound state: nothing to say.
    std::filesystem::remove(binding_file);
    ::testing::internal::CaptureStderr();
    app.emplace(config, io.get_executor(),
                AppOptions{.make_responder = testing::fake_factory(std::make_shared<testing::ResponderLog>())});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // A link to nothing is no missing file: someone put it there.
    std::filesystem::create_symlink(dir.path() + "/elsewhere.json", binding_file);
    app.reset();
    ::testing::internal::CaptureStderr();
    app.emplace(config, io.get_executor(),
                AppOptions{.make_responder = testing::fake_factory(std::make_shared<testing::ResponderLog>())});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "warning: binding file " + binding_file +
                  " is a symbolic link that leads to no file; the agent starts unbound\n");
    EXPECT_FALSE(app->binding());
}

// Enough configuration to build the application over `data_dir`.
Config bare_config(const std::string& data_dir) {
    Config config;
    config.device_id = "qv_printer01";
    config.printer_id = "prn_01";
    config.listen_port = 7130;
    config.data_dir = data_dir;
    return config;
}

TEST(AgentApp, APolicyFileThatCannotBeUsedIsReportedAndRemoteGcodeStaysDisabled) {
    testing::TempDir dir;
    std::filesystem::create_directory(dir.path() + "/data");
    const std::string policy_file = dir.write("data/remote-gcode-policy.json", R"({"enabled":tr)");
    const Config config = bare_config(dir.path() + "/data");
    boost::asio::io_context io;
    ::testing::internal::CaptureStderr();
    std::optional<AgentApp> app;
    app.emplace(config, io.get_executor(),
                AppOptions{.make_responder = testing::fake_factory(std::make_shared<testing::ResponderLog>())});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "warning: remote G-code policy file " + policy_file + " is not JSON; remote G-code stays disabled\n");
    EXPECT_FALSE(app->remote_gcode_enabled());
    app.reset();

    std::filesystem::remove(policy_file);
    ::testing::internal::CaptureStderr();
    app.emplace(config, io.get_executor(),
                AppOptions{.make_responder = testing::fake_factory(std::make_shared<testing::ResponderLog>())});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a switch never set is nothing to report";
}

// A host without a real-time clock starts in 1970: the agent says the clock
// looks wrong, and the certificate made then is made again, for the same
// key, at the first start with the right time.
TEST(AgentApp, AClockBeforeTheBuildDayIsReportedAndItsCertificateIsMadeAgainLater) {
    testing::TempDir dir;
    const std::string data_dir = dir.path() + "/data";
    std::filesystem::create_directory(data_dir);
    const Config config = bare_config(data_dir);
    boost::asio::io_context io;
    platform::ManualClock clock(12'000);
    const auto build = [&] {
        ::testing::internal::CaptureStderr();
        AgentApp app(config, io.get_executor(),
                     {.clock = clock.clock(),
                      .make_responder = testing::fake_factory(std::make_shared<testing::ResponderLog>()),
                      .build_date = "2025-03-01"});
        return std::pair(::testing::internal::GetCapturedStderr(), app.identity().tls_spki_sha256());
    };
    const auto certificate = [&] {
        std::ifstream in(data_dir + "/tls-cert.pem", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    const auto [early_log, early_digest] = build();
    EXPECT_EQ(early_log,
              "warning: the system clock reads 1970-01-01T00:00:12Z, before this agent was built (2025-03-01): it "
              "looks wrong; TLS certificates and expiry times are judged wrongly until it is set, and the device "
              "certificate made now is made again at the first start after that\n");
    const std::string made_in_1970 = certificate();

    clock.set_wall_ms(1'750'000'000'000);  // June 2025
    const auto [later_log, later_digest] = build();
    EXPECT_EQ(later_log, "");
    EXPECT_NE(certificate(), made_in_1970);
    EXPECT_EQ(later_digest, early_digest) << "the pinned key stays";
    const std::string made_in_2025 = certificate();
    build();
    EXPECT_EQ(certificate(), made_in_2025) << "a valid certificate is kept";
}

TEST(WrongClockWarning, OnlyBeforeTheBuildDay) {
    const std::int64_t day = 1'740'787'200;  // 2025-03-01T00:00:00Z
    EXPECT_TRUE(detail::wrong_clock_warning(day - 1, "2025-03-01"));
    EXPECT_FALSE(detail::wrong_clock_warning(day, "2025-03-01"));
    EXPECT_FALSE(detail::wrong_clock_warning(day + 86400 * 400, "2025-03-01"));
    EXPECT_FALSE(detail::wrong_clock_warning(0, ""));
    EXPECT_FALSE(detail::wrong_clock_warning(0, "@QUORVEL_BUILD_DATE@"));
}

TEST(AgentApp, StartingRemovesInterruptedWritesAndWarnsOfPrivateKeysOthersCanRead) {
    testing::TempDir dir;
    const std::string data_dir = dir.path() + "/data";
    std::filesystem::create_directory(data_dir);
    Config config;
    config.device_id = "qv_printer01";
    config.printer_id = "prn_01";
    config.listen_port = 7130;
    config.data_dir = data_dir;
    boost::asio::io_context io;
    const auto build = [&] {
        ::testing::internal::CaptureStderr();
        AgentApp app(config, io.get_executor(), {.make_responder = testing::fake_factory(
                                                     std::make_shared<testing::ResponderLog>())});
        return ::testing::internal::GetCapturedStderr();
    };
    EXPECT_EQ(build(), "") << "new keys are the owner's alone";

    // A crash between creating and renaming a temporary leaves it behind.
    const std::string leftover = dir.write("data/.tls-ecdsa-p256.pem.0123456789abcdef.tmp", "-----BEGIN PRIVATE KEY");
    const std::string foreign = dir.write("data/.notes.txt.0123456789abcdef.tmp", "someone else's");
    const std::string device_key = data_dir + "/device-ed25519.pem";
    const std::string tls_key = data_dir + "/tls-ecdsa-p256.pem";
    std::filesystem::permissions(device_key, std::filesystem::perms(0640));
    std::filesystem::permissions(tls_key, std::filesystem::perms(0604));
    EXPECT_EQ(build(), "warning: private key file " + device_key +
                           " is readable by group or others (mode 0640); restrict it to its owner (chmod 600)\n"
                           "warning: private key file " + tls_key +
                           " is readable by group or others (mode 0604); restrict it to its owner (chmod 600)\n");
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_TRUE(std::filesystem::exists(foreign));
    EXPECT_EQ(std::filesystem::status(device_key).permissions(), std::filesystem::perms(0640))
        << "the operator decides";
}

TEST(AgentApp, AccessorsFailUntilStarted) {
    AppHarness harness;
    auto& app = harness.app();
    const auto message = [](auto&& read) {
        try {
            read();
        } catch (const RuntimeError& error) {
            return std::string(error.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message([&] { app.http(); }), "Agent HTTP client has not started");
    EXPECT_EQ(message([&] { app.moonraker(); }), "Moonraker client has not started");
    EXPECT_EQ(message([&] { app.commands(); }), "Command executor has not started");
}

TEST(AgentApp, StartBuildsClientsAndProvidersThatReadTheLiveState) {
    AppHarness harness;
    auto& app = harness.app();
    run_on(harness.io(), app.start());
    EXPECT_FALSE(app.http().closed());
    EXPECT_EQ(app.moonraker()->base_url(), "http://127.0.0.1:9");
    auto& commands = app.commands();
    EXPECT_EQ(commands.moonraker, app.moonraker());

    const auto [projection, observed_at] = commands.state_provider();
    EXPECT_EQ(observed_at, 0);
    EXPECT_EQ(json::write_file(projection), json::write_file(app.printer().state.state()));
    EXPECT_EQ(&commands.feature_provider(), &app.printer().moonraker_features);
    EXPECT_FALSE(commands.raw_gcode_enabled());
    app.set_remote_gcode_enabled(true);
    EXPECT_TRUE(commands.raw_gcode_enabled());
    // The runtime's macro set itself, unknown until the observer reads one.
    EXPECT_EQ(commands.macro_provider(), nullptr);
    app.printer().gcode_macros = std::make_shared<const protocol::GcodeMacroSet>(protocol::GcodeMacroSet{"PURGE"});
    EXPECT_EQ(commands.macro_provider(), app.printer().gcode_macros);

    // Unbound: no observer or cloud task, but the record and its refresh task.
    EXPECT_FALSE(app.observer().task);
    EXPECT_EQ(task_status(app.discovery_task()), "running");
    EXPECT_EQ(harness.responder->snapshot_calls(), std::vector<std::string>{"register"});

    run_on(harness.io(), app.stop());
    EXPECT_TRUE(app.http().closed());
    EXPECT_EQ(task_status(app.discovery_task()), "cancelled");
    EXPECT_EQ(harness.responder->snapshot_calls(),
              (std::vector<std::string>{"register", "unregister", "close"}));
}

TEST(AgentApp, TheCloudSessionRefusesEveryRedirect) {
    AppHarness harness;
    auto& app = harness.app();
    run_on(harness.io(), app.start());
    namespace asio = boost::asio;
    using asio::ip::tcp;
    tcp::acceptor acceptor(harness.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    // One redirect to a path of the same server, which would count a second request.
    int requests = 0;
    auto serve = [&]() -> platform::awaitable<void> {
        for (;;) {
            tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
            asio::streambuf buffer;
            co_await asio::async_read_until(socket, buffer, "\r\n\r\n", asio::use_awaitable);
            ++requests;
            const std::string answer = "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(port) +
                                       "/moved\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
        }
    };
    const Task server = Task::spawn(harness.io().get_executor(), serve);

    std::string message;
    run_on(harness.io(), [](AgentApp& a, std::uint16_t p, std::string& m) -> platform::awaitable<void> {
        platform::HttpRequest request;
        request.url = *boost::urls::parse_uri("http://127.0.0.1:" + std::to_string(p) + "/start");
        try {
            co_await a.http().request(std::move(request));
        } catch (const RuntimeError& error) {
            m = error.what();
        }
    }(app, port, message));
    EXPECT_EQ(message, "Quorvel Cloud redirects are not allowed");
    EXPECT_EQ(requests, 1) << "the redirect target is never asked";

    server.cancel();
    run_until(harness.io(), [&] { return server.done(); });
    run_on(harness.io(), app.stop());
}

TEST(AgentApp, StopWaitsForEveryTaskAndSurvivesAFailedOne) {
    AppHarness harness({.cloud_ws_url = true, .binding = BOUND});
    auto& app = harness.app();
    run_on(harness.io(), app.start());
    ASSERT_EQ(task_status(app.observer().task), "running");
    ASSERT_EQ(task_status(app.cloud().task), "running");

    // The running observer ends first (its clean-up included); a failed one takes its place.
    Task observer = app.observer().task;
    observer.cancel();
    run_on(harness.io(), observer.join());
    app.observer().task = Task::spawn(harness.io().get_executor(), []() -> platform::awaitable<void> {
        throw ValueError("observer broke");
        co_return;
    });
    Task command = Task::spawn(harness.io().get_executor(), idle());
    app.cloud().command_tasks.insert(command);
    const auto epoch = app.cloud().authorization_epoch;
    app.cloud().authorized = true;

    run_on(harness.io(), app.stop());
    EXPECT_EQ(task_status(app.observer().task), "failed");
    EXPECT_EQ(task_status(app.cloud().task), "cancelled");
    EXPECT_EQ(task_status(command), "cancelled");
    EXPECT_FALSE(app.cloud().authorized);
    // Cleared by the hook and again by the relay loop as it ends.
    EXPECT_GT(app.cloud().authorization_epoch, epoch);
}

// A Moonraker on loopback that holds its answer to the first request until
// `release` is set. Its port is taken before the application exists, which
// needs the URL.
class HeldMoonraker {
public:
    HeldMoonraker() : probe_(setup_, endpoint()) {}

    std::string url() const { return "http://127.0.0.1:" + std::to_string(probe_.local_endpoint().port()); }

    void serve(boost::asio::io_context& io) {
        namespace asio = boost::asio;
        acceptor_.emplace(io, asio::ip::tcp::v4(), probe_.release());
        server_ = Task::spawn(io.get_executor(), [this]() -> platform::awaitable<void> {
            asio::ip::tcp::socket socket = co_await acceptor_->async_accept(asio::use_awaitable);
            asio::streambuf buffer;
            co_await asio::async_read_until(socket, buffer, "\r\n\r\n", asio::use_awaitable);
            ++requests;
            co_await release.wait();
            const std::string body = R"({"result": "ok"})";
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body;
            co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
            co_await idle();
        });
    }

    // Before the loop goes, which the acceptor belongs to.
    void close(boost::asio::io_context& io) {
        server_.cancel();
        run_until(io, [&] { return server_.done(); });
        acceptor_.reset();
    }

    int requests = 0;
    platform::AsyncEvent release;

private:
    static boost::asio::ip::tcp::endpoint endpoint() {
        return {boost::asio::ip::make_address("127.0.0.1"), 0};
    }
    boost::asio::io_context setup_;
    boost::asio::ip::tcp::acceptor probe_;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
    Task server_;
};

// Sends an emergency stop through the executor as a command task of the
// cloud connection would, once Moonraker has it: its one send in flight.
Task dispatch_emergency_stop(AppHarness& harness, HeldMoonraker& moonraker) {
    auto& app = harness.app();
    // The printer counts as online: the policy lets the stop through.
    app.commands().state_provider = [] {
        json::object state;
        state["online"] = true;
        return commands::StateObservation{std::move(state), 0};
    };
    json::object request;
    request["requestId"] = "stop-at-shutdown";
    request["name"] = "printer.emergency_stop";
    request["parameters"] = json::object();
    request["expiresAt"] = harness.clock.wall_ms() + 5000;
    Task command = Task::spawn(harness.io().get_executor(), [&app, request]() -> platform::awaitable<void> {
        co_await app.commands().execute(request);
    });
    app.cloud().command_tasks.insert(command);
    run_until(harness.io(), [&] { return moonraker.requests == 1; });
    return command;
}

// A failure that escapes the loop while the application holds a socket of
// it: raised from serve(), then everything goes in order. The loop's
// services outlive the socket (a sanitizer run sees any touch of a
// destroyed one).
TEST(AgentLoop, AFailureEscapingTheLoopIsRaisedAndEverythingEndsInOrder) {
    namespace asio = boost::asio;
    namespace websocket = boost::beast::websocket;
    struct Escaped : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    AppHarness harness;
    Config config = harness.config;
    config.listen_port = 0;
    AppOptions options;
    options.make_responder = testing::fake_factory(harness.responder);
    options.local_ipv4 = [] { return std::string("192.0.2.7"); };
    std::optional<AgentLoop> loop;
    loop.emplace(config, std::move(options));
    asio::io_context& io = loop->io();

    // A WebSocket peer that accepts and waits.
    std::optional<asio::ip::tcp::acceptor> acceptor(std::in_place, io,
                                                    asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor->local_endpoint().port();
    asio::co_spawn(io, [&acceptor]() -> platform::awaitable<void> {
        websocket::stream<boost::beast::tcp_stream> peer(co_await acceptor->async_accept(asio::use_awaitable));
        co_await peer.async_accept(asio::use_awaitable);
        boost::beast::flat_buffer buffer;
        co_await peer.async_read(buffer, asio::use_awaitable);
    }, asio::detached);
    // The cloud connection's socket open to it, then a handler that throws.
    auto session = platform::HttpSession::create(io.get_executor());
    bool connected = false;
    asio::co_spawn(io, [&]() -> platform::awaitable<void> {
        platform::WebSocketOptions ws_options;
        ws_options.heartbeat = 1h;
        loop->app().cloud().websocket = co_await platform::websocket_connect(
            *session, boost::urls::url("ws://127.0.0.1:" + std::to_string(port) + "/ws/v4/device"), ws_options);
        connected = true;
        asio::post(io, [] { throw Escaped("escaped the loop"); });
    }, asio::detached);

    EXPECT_THROW(loop->serve(), Escaped);
    EXPECT_TRUE(connected);
    acceptor.reset();
    session.reset();
    loop.reset();
}

TEST(AgentApp, StopKeepsTheMoonrakerSessionOpenUntilADispatchedEmergencyStopIsAnswered) {
    HeldMoonraker moonraker;
    AppHarness harness({.moonraker_url = moonraker.url()});
    auto& app = harness.app();
    moonraker.serve(harness.io());
    run_on(harness.io(), app.start());
    const Task command = dispatch_emergency_stop(harness, moonraker);
    const std::vector<Task> sends = app.commands().emergency_stops_in_flight();
    ASSERT_EQ(sends.size(), 1u);

    // Moonraker answers only once the hook has come to the sessions.
    const Task stopping = Task::spawn(harness.io().get_executor(), app.stop());
    run_until(harness.io(), [&] {
        const auto calls = harness.responder->snapshot_calls();
        return stopping.done() || std::find(calls.begin(), calls.end(), "close") != calls.end();
    });
    moonraker.release.set();
    run_until(harness.io(), [&] { return stopping.done(); });

    EXPECT_EQ(task_status(command), "cancelled");
    EXPECT_EQ(task_status(sends[0]), "completed") << "the stop was cut short";
    EXPECT_TRUE(app.commands().emergency_stops_in_flight().empty());
    EXPECT_TRUE(app.http().closed());
    moonraker.close(harness.io());
}

TEST(AgentApp, StopWaitsForAnUnansweredEmergencyStopOnlyForAWhile) {
    HeldMoonraker moonraker;
    AppHarness harness({.moonraker_url = moonraker.url(), .emergency_stop_shutdown_wait = 50ms});
    auto& app = harness.app();
    moonraker.serve(harness.io());
    run_on(harness.io(), app.start());
    dispatch_emergency_stop(harness, moonraker);
    const std::vector<Task> sends = app.commands().emergency_stops_in_flight();
    ASSERT_EQ(sends.size(), 1u);

    run_on(harness.io(), app.stop());
    EXPECT_TRUE(app.http().closed());
    run_until(harness.io(), [&] { return sends[0].done(); });
    EXPECT_NE(task_status(sends[0]), "completed") << "closing the session ends the request";
    moonraker.close(harness.io());
}

TEST(AgentApp, AnMdnsFailureNeitherStopsStartNorEndsTheRefreshTask) {
    AppHarness harness;
    auto& app = harness.app();
    harness.responder->fail_creates = 3;
    ::testing::internal::CaptureStderr();
    run_on(harness.io(), app.start());
    EXPECT_FALSE(app.advertisement().registered());
    EXPECT_EQ(task_status(app.discovery_task()), "running");
    // The task runs, but health says that nothing is registered, and why.
    EXPECT_EQ(harness.health().second.at("lastErrors").at("discovery"), "no mDNS daemon");

    // Each refresh tries again; the third finds the responder.
    run_on(harness.io(), [](AgentApp& a) -> platform::awaitable<void> {
        for (int i = 0; i < 3; ++i) co_await platform::offload([&a] { a.refresh_advertisement(); });
    }(app));
    EXPECT_TRUE(app.advertisement().registered());
    EXPECT_EQ(task_status(app.discovery_task()), "running");
    EXPECT_EQ(harness.health().second.at("lastErrors").at("discovery"), "");
    run_on(harness.io(), app.stop());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "warning: mDNS advertisement failed: no mDNS daemon\n");
}

TEST(AgentApp, TheRefreshTaskRebuildsTheRecordEachInterval) {
    testing::TempDir dir;
    std::filesystem::create_directory(dir.path() + "/data");
    Config config;
    config.device_id = "qv_printer01";
    config.printer_id = "prn_01";
    config.listen_port = 7130;
    config.data_dir = dir.path() + "/data";
    auto log = std::make_shared<testing::ResponderLog>();
    log->fail_updates = 1;
    int lookups = 0;
    {
        std::optional<AgentApp> app;
        boost::asio::io_context io;
        app.emplace(config, io.get_executor(),
                    AppOptions{.make_responder = testing::fake_factory(log),
                               .local_ipv4 = [&lookups] { return "192.0.2." + std::to_string(++lookups); },
                               .advertisement_interval = 10ms});
        run_on(io, app->start());
        // register, a failed update, a new register, then updates.
        run_until(io, [&] { return log->snapshot_calls().size() >= 5; });
        EXPECT_EQ(task_status(app->discovery_task()), "running");
        run_on(io, app->stop());
        platform::wait_for_offloads();
    }
    const auto calls = log->snapshot_calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 5),
              (std::vector<std::string>{"register", "update", "close", "register", "update"}));
    EXPECT_NE(log->records.front().address, log->records.back().address);
}

// ---------------------------------------------------------------- identity and health

TEST(IdentityRoute, ReportsTheDeviceAndItsBindingWord) {
    AppHarness harness;
    auto& app = harness.app();
    const auto identity = [&] {
        auto response = harness.call(&AgentApp::identity_route,
                                     platform::WebRequest::make(http::verb::get, "/local/v3/identity"));
        EXPECT_EQ(response.status, 200u);
        return json::parse(response.body).as_object();
    };
    auto body = identity();
    std::vector<std::string> keys;
    for (const auto& member : body) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"deviceId", "printerId", "protocol", "agent", "binding", "spkiSha256",
                                              "tlsSpkiSha256", "publicKey"}));
    EXPECT_EQ(body.at("deviceId"), "qv_printer01");
    EXPECT_EQ(body.at("printerId"), "prn_01");
    EXPECT_TRUE(body.at("protocol").is_int64());
    EXPECT_EQ(body.at("protocol").as_int64(), 3);
    EXPECT_EQ(body.at("agent"), std::string(AGENT_VERSION).c_str());
    EXPECT_EQ(body.at("binding"), "unbound");
    EXPECT_EQ(body.at("spkiSha256"), app.identity().spki_sha256().c_str());
    EXPECT_EQ(body.at("tlsSpkiSha256"), app.identity().tls_spki_sha256().c_str());
    EXPECT_EQ(body.at("publicKey"), app.identity().public_key_pem().c_str());

    security::save_pending_device_binding(harness.data_dir, {"bnd_0002", "pending-credential", 1});
    EXPECT_EQ(identity().at("binding"), "pending");
    EXPECT_EQ(harness.health().second.at("binding"), "unbound");
}

struct HealthCase {
    const char* name;
    bool bound;
    bool observer;           // observer task running
    bool cloud_url;
    bool authorized;
    std::int64_t age_ms;     // now - observed_at; negative: observed in the future
    bool moonraker_online;
    unsigned status;
    std::int64_t reported_age;
};

TEST(HealthRoute, CountsBindingObserverCloudAndStateAge) {
    const HealthCase cases[] = {
        {"all well, no cloud URL", true, true, false, false, 1000, true, 200, 1000},
        {"cloud URL, not authorized", true, true, true, false, 1000, true, 503, 1000},
        {"cloud URL, authorized", true, true, true, true, 1000, true, 200, 1000},
        {"age 5000", true, true, false, false, 5000, true, 200, 5000},
        {"age 5001", true, true, false, false, 5001, true, 503, 5001},
        {"observed in the future", true, true, false, false, -3000, true, 200, 0},
        {"moonraker offline", true, true, false, false, 0, false, 200, 0},
        {"observer not running", true, false, false, false, 0, true, 503, 0},
        {"unbound", false, false, false, false, 0, true, 503, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppHarness::Settings settings{.cloud_ws_url = c.cloud_url};
        if (c.bound) settings.binding = BOUND;
        AppHarness harness(settings);
        auto& app = harness.app();
        if (c.observer) app.activate_binding();
        // The flag is set by hand here: no relay loop may clear it.
        const Task cloud = app.cloud().task;
        cloud.cancel();
        run_until(harness.io(), [&] { return !cloud || cloud.done(); });
        app.cloud().authorized = c.authorized;
        auto& state = app.printer().state;
        if (c.moonraker_online) {
            state.mark_klippy_unavailable("startup");
        } else {
            state.mark_offline();
        }
        harness.clock.advance_ms(c.age_ms);

        const auto [status, body] = harness.health();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(body.at("status"), c.status == 200 ? "ok" : "degraded");
        EXPECT_EQ(body.at("binding"), c.bound ? "bound" : "unbound");
        EXPECT_EQ(body.at("moonraker"), c.moonraker_online ? "online" : "offline");
        EXPECT_EQ(body.at("cloud"), c.authorized ? "online" : "offline");
        EXPECT_EQ(body.at("stateAgeMs").as_int64(), c.reported_age);
        EXPECT_EQ(body.at("tasks").as_object().at("state"), c.observer ? "running" : "stopped");
    }
}

TEST(HealthRoute, NoObservationMakesTheWholeEpochTheAge) {
    AppHarness harness({.binding = BOUND});
    harness.app().activate_binding();
    const auto [status, body] = harness.health();
    EXPECT_EQ(status, 503u);
    EXPECT_EQ(body.at("stateAgeMs").as_int64(), harness.clock.wall_ms());
}

TEST(HealthRoute, ReportsTaskWordsAndLastErrorsInOrder) {
    AppHarness harness({.cloud_ws_url = true, .binding = BOUND});
    auto& app = harness.app();
    app.observer().task = Task::spawn(harness.io().get_executor(), []() -> platform::awaitable<void> {
        throw ValueError("observer broke");
        co_return;
    });
    run_until(harness.io(), [&] { return app.observer().task.done(); });
    app.observer().last_error = "Moonraker is unreachable";
    app.cloud().last_error = "Relay closed";
    app.printer().state.mark_klippy_unavailable("ready");

    const auto [status, body] = harness.health();
    EXPECT_EQ(status, 503u);
    EXPECT_EQ(json::write_file(body.at("tasks")), R"({"state":"failed","cloud":"stopped","discovery":"stopped"})");
    EXPECT_EQ(json::write_file(body.at("lastErrors")),
              R"({"moonraker":"Moonraker is unreachable","cloud":"Relay closed","discovery":""})");
    std::vector<std::string> keys;
    for (const auto& member : body) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "binding", "moonraker", "cloud", "stateAgeMs", "tasks",
                                              "lastErrors"}));
}

// A host clock seconds away from the cloud's shows in health; one in step does not.
TEST(HealthRoute, ShowsTheCloudClockOffsetOnlyWhenTheClockIsOff) {
    AppHarness harness({.binding = BOUND});
    auto& clock = harness.app().cloud().cloud_clock;
    clock.observe(harness.clock.wall_ms() + 1500);
    EXPECT_FALSE(harness.health().second.contains("cloudClockOffsetMs"));
    clock.restart();
    clock.observe(harness.clock.wall_ms() - 7000);
    EXPECT_EQ(harness.health().second.at("cloudClockOffsetMs").as_int64(), -7000);
}

}  // namespace
}  // namespace quorvel::app
