/*
 * Runs a CloudConnection in memory, without network or real back-off waits. The Harness owns an
 * io_context that advances only while the test calls into it, and replaces the connection's sleep
 * and connect hooks with scripted ones that record each call. FakeSocket queues what the peer
 * sends and records what the agent writes, while FakeHost and FakeMoonraker record requests and
 * give canned answers unless a test installs its own handler. Tests either queue sockets for the
 * connect hook to hand out, or install one with current_socket and feed messages straight to
 * handle_message.
 */
#include "cloud_fixture.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/errors.hpp"
#include "platform/http_server.hpp"
#include "protocol/protocol_wire.hpp"

namespace quorvel::cloud::testing {

namespace asio = boost::asio;

// ---------------------------------------------------------------- FakeSocket

asio::awaitable<platform::WsMessage> FakeSocket::receive() {
    // The inbox is looked at before finished_, so messages queued before a peer_close or an abort
    // are still delivered, and the closed message comes after them.
    for (;;) {
        if (!inbox_.empty()) {
            platform::WsMessage message = std::move(inbox_.front());
            inbox_.pop_front();
            co_return message;
        }
        if (finished_) co_return platform::WsMessage{platform::WsMessageType::closed, {}};
        // Cleared before waiting, since an event still set from an earlier push would end the wait
        // at once and make this loop spin. Nothing suspends between the inbox check and the wait,
        // so no push is missed.
        arrived_.clear();
        co_await arrived_.wait();
    }
}

asio::awaitable<void> FakeSocket::send_text(std::string_view text) {
    if (finished_) throw ConnectionError("WebSocket is closed");
    if (fail_writes) throw ConnectionError("WebSocket write failed: broken pipe");
    // hang_writes parks the write until the socket finishes; hold_writes parks it until released_
    // is set or the socket finishes. Meanwhile writing counts the parked writes, so a test can
    // wait for one to get stuck.
    if (hang_writes || hold_writes) {
        ++writing;
        // Kept rather than rethrown at once, so that the count of parked writes drops on both
        // paths.
        std::exception_ptr error;
        try {
            while (!finished_ && (hang_writes || !released_)) {
                write_wake_.clear();
                co_await write_wake_.wait();
            }
        } catch (...) {
            error = std::current_exception();
        }
        --writing;
        if (error) {
            // As the platform socket: a cancelled write leaves the socket unusable.
            abort();
            std::rethrow_exception(error);
        }
        if (finished_ || release_fails_) {
            // As the platform socket: a write that fails while its coroutine
            // is noted cancelled reports the cancellation.
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
                abort();
                platform::throw_cancelled();
            }
            throw ConnectionError(finished_ ? "WebSocket write failed: Operation canceled"
                                            : "WebSocket write failed: Connection reset by peer");
        }
    }
    // Reached only by writes that went through. The text must be a JSON object, or the parsing
    // throws into the sender. on_send runs last, so it already finds the message in sent.
    frames.emplace_back(text);
    sent.push_back(json::parse(text).as_object());
    if (on_send) on_send(*this);
}

asio::awaitable<void> FakeSocket::close(std::uint16_t code, std::string_view reason) {
    // Calls on a finished socket are recorded too, but only a close that ends the socket sets its
    // code.
    closes.push_back({code, std::string(reason)});
    if (!finished_) {
        // Our close: what is still queued is never read, the peer echoes.
        inbox_.clear();
        // The peer echoes our code unless close_answer names another: close(1000) with
        // close_answer 1001 leaves 1001.
        close_code_ = close_answer.value_or(code);
        by_peer_ = false;
        finish();
    }
    co_return;
}

void FakeSocket::abort() noexcept {
    aborted = true;
    finish();
}

// A code that is already known is kept; this one only fills the gap.
void FakeSocket::abort_with(std::uint16_t code) noexcept {
    if (!finished_ && !close_code_) close_code_ = code;
    abort();
}

void FakeSocket::push_text(std::string text) {
    inbox_.push_back({platform::WsMessageType::text, std::move(text)});
    arrived_.set();
}

void FakeSocket::push_json(const json::value& value) { push_text(json::write_relay(value)); }

void FakeSocket::push_binary(std::string data) {
    inbox_.push_back({platform::WsMessageType::binary, std::move(data)});
    arrived_.set();
}

void FakeSocket::peer_close(std::optional<std::uint16_t> code) {
    // The first ending wins: a later peer_close changes neither the code nor by_peer_.
    if (finished_) return;
    close_code_ = code;
    // No code means that the connection dropped without a close frame, which does not count as a
    // close by the peer.
    by_peer_ = code.has_value();
    finish();
}

// Wakes the parked reader and the parked writers alike; each checks finished_ again in its own
// loop. Repeating the call does no harm, as it only sets flags and events.
void FakeSocket::finish() noexcept {
    finished_ = true;
    arrived_.set();
    write_wake_.set();
}

std::vector<std::string> FakeSocket::sent_types() const {
    std::vector<std::string> types;
    for (const auto& message : sent) types.emplace_back(json::sv(message.at("type").as_string()));
    return types;
}

// ---------------------------------------------------------------- FakeMoonraker

asio::awaitable<json::object> FakeMoonraker::relay_resource(std::string_view kind, const json::object& data) {
    // Recorded before the handler runs, so a request whose handler throws is listed too.
    resource_calls.emplace_back(std::string(kind), data);
    if (resource) co_return co_await resource(std::string(kind), data);
    if (kind == "printer.files.request") {
        co_return json::parse(R"({"files":[{"path":"cube.gcode","size":1200,"modified":1700000000.5}],"truncated":false})")
            .as_object();
    }
    if (kind == "printer.temperature_history.request") {
        co_return json::parse(R"({"result":{"extruder":{"temperatures":[25.0,25.5],"targets":[0.0,0.0]}}})").as_object();
    }
    if (kind == "printer.print_history.request") {
        co_return json::parse(R"({"result":[],"totals":null,"limit":10})").as_object();
    }
    // The queue answer serves every kind not matched above, unknown ones included.
    co_return json::parse(R"({"result":{"queued_jobs":[],"truncated":false,"queue_state":"ready"}})").as_object();
}

// ---------------------------------------------------------------- FakeHost

namespace {

std::string make_data_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-cloud-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real directory name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

}  // namespace

FakeHost::FakeHost()
    : data_dir_(make_data_dir()),
      clock_(manual_clock.clock()),
      authorizer_(DEVICE_ID, std::nullopt, clock_) {
    config_.device_id = DEVICE_ID;
    config_.printer_id = PRINTER_ID;
    config_.moonraker_url = "http://127.0.0.1:9";
    config_.listen_host = "127.0.0.1";
    config_.listen_port = 7130;
    config_.data_dir = data_dir_;
    config_.cloud_ws_url = "wss://relay.quorvel.test/ws/v3/device";
    identity_.emplace(security::ensure_device_identity(data_dir_, DEVICE_ID, clock_));
    // The directory is needed only while the identity is being made. From here on the identity is
    // held in memory, and data_dir names a path that does not exist.
    std::filesystem::remove_all(data_dir_);
    printer_ = std::make_unique<core::PrinterRuntime>(*this, clock_);
    authorizer_.grant_version = 1;
}

// No HTTP client is offered: code that asks for one gets an exception instead of reaching the
// network.
platform::HttpSession& FakeHost::http() const { throw RuntimeError("Agent HTTP client has not started"); }

const std::shared_ptr<moonraker::MoonrakerClient>& FakeHost::moonraker() const {
    if (!moonraker_client) throw RuntimeError("Moonraker client has not started");
    return moonraker_client;
}

// Not a coroutine itself: claimed grows at the call, whereas run_command, whose body starts only
// when awaited, adds to executed. A request that was claimed but not awaited is therefore in the
// first list alone.
asio::awaitable<json::object> FakeHost::execute_command(json::object request, std::function<void()> before_execute) {
    claimed.push_back(request);
    return run_command(std::move(request), std::move(before_execute));
}

asio::awaitable<json::object> FakeHost::run_command(json::object request, std::function<void()> before_execute) {
    executed.push_back(request);
    if (executor) co_return co_await executor(std::move(request), std::move(before_execute));
    // Runs before the result is built, so if it throws, the request is listed in executed but no
    // success is reported. An installed executor receives the callback and decides itself when to
    // call it.
    before_execute();
    json::object result;
    result["requestId"] = request.at("requestId");
    result["state"] = "succeeded";
    result["message"] = "Command completed";
    co_return result;
}

void FakeHost::apply_grant_version(std::int64_t version) {
    authorizer_.update_grant_version(version);
    grant_versions.push_back(version);
}

// Leaves the host unbound and, if there is a connection, that connection without authorization or
// a current socket. The current task is only recorded, for the test to inspect.
asio::awaitable<void> FakeHost::clear_binding(platform::Task current) {
    clear_binding_calls.push_back(current);
    binding_.reset();
    if (connection) {
        connection->clear_authorization();
        connection->websocket.reset();
    }
    co_return;
}

void FakeHost::require_local_management_available() {
    // Checked first, so an unbound host answers 403 even when it is offline as well.
    if (!binding_) throw platform::WebError(403, "Agent is not bound");
    if (!connection || !connection->authorized) throw platform::WebError(503, "Quorvel Cloud authorization is offline");
}

// ---------------------------------------------------------------- Harness

Harness::Harness()
    : owned(std::make_unique<CloudConnection>(host)),
      connection(*owned),
      io_(std::make_unique<asio::io_context>()) {
    host.connection = &connection;
    auto log = sleeps;
    // The hooks capture this, so the harness must stay where it is while the connection can call
    // them. The waits are logged in seconds, and errors[i] holds the last_error seen when waits[i]
    // began.
    connection.timings.sleep = [log, this](platform::Duration duration) -> asio::awaitable<void> {
        log->waits.push_back(std::chrono::duration<double>(duration).count());
        log->errors.push_back(connection.last_error);
        // The first allowed waits return at once and the next one parks until it is cancelled.
        // With allowed at 2, the third wait stops a reconnect loop that would otherwise spin.
        if (log->waits.size() > log->allowed) {
            for (;;) co_await platform::sleep_for(std::chrono::hours(1));
        }
        co_return;
    };
    connection.timings.connect = [this](std::string url,
                                        platform::WebSocketOptions options) -> asio::awaitable<RelaySocket> {
        // Noted before the outcome is known, so failed attempts are counted too.
        urls.push_back(url);
        attempts.push_back(std::move(options));
        // The queue is the script: an empty one fails like an unreachable host, a null entry is a
        // handshake refused with 403, and anything else is the socket to use.
        if (sockets.empty()) throw ConnectionError("Cannot connect to host relay.quorvel.test:443");
        auto socket = sockets.front();
        sockets.pop_front();
        if (!socket) throw platform::WebSocketHandshakeError(403, "Forbidden");
        co_return socket;
    };
}

Harness::~Harness() {
    // Every task ends before the loop goes, so nothing parked outlives it.
    std::vector<platform::Task> tasks = spawned_;
    tasks.push_back(connection.task);
    tasks.insert(tasks.end(), connection.command_tasks.begin(), connection.command_tasks.end());
    tasks.insert(tasks.end(), connection.resource_tasks.begin(), connection.resource_tasks.end());
    for (const auto& task : tasks) task.cancel();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline &&
           !std::all_of(tasks.begin(), tasks.end(), [](const platform::Task& t) { return !t || t.done(); })) {
        // An io_context that ran out of work stays stopped and would run nothing more until
        // restarted.
        if (io_->stopped()) io_->restart();
        io_->run_one_for(std::chrono::milliseconds(5));
    }
    settle();
    // Done here rather than left to member destruction, so that handlers destroyed with the
    // context still find the connection and the host alive.
    io_.reset();
}

// Measures real time, not the manual clock. The condition is tested before any handler runs, and
// the 5 ms slices let the deadline be noticed even when nothing is ready. A timeout records a test
// failure and returns false instead of throwing.
bool Harness::run_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "condition not reached in time";
            return false;
        }
        if (io_->stopped()) io_->restart();
        io_->run_one_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs whatever is ready and returns once a poll finds nothing. It does not wait for timers, so a
// task in a long sleep stays parked.
void Harness::settle() {
    for (int round = 0; round < 1000; ++round) {
        if (io_->stopped()) io_->restart();
        if (io_->poll() == 0) return;
    }
}

// Drives the loop until op ends and rethrows its exception in the caller, which is what lets
// deliver_error catch it.
void Harness::run(asio::awaitable<void> op) {
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(*io_, std::move(op), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    if (!run_until([&] { return done; })) throw std::runtime_error("operation did not finish");
    if (error) std::rethrow_exception(error);
}

platform::Task Harness::spawn(asio::awaitable<void> op) {
    // The harness keeps its own handle, so the destructor can cancel the task even if the test
    // dropped the returned one.
    spawned_.push_back(platform::Task::spawn(io_->get_executor(), std::move(op)));
    return spawned_.back();
}

// Installs the socket directly, bypassing the connect hook. Whatever the welcome made the agent
// send is cleared, so a test sees only the frames that follow.
std::shared_ptr<FakeSocket> Harness::current_socket(bool welcomed) {
    auto socket = std::make_shared<FakeSocket>();
    connection.websocket = socket;
    if (welcomed) deliver(socket, welcome_message());
    socket->sent.clear();
    socket->frames.clear();
    return socket;
}

void Harness::deliver(const std::shared_ptr<FakeSocket>& ws, const json::value& message) {
    run(connection.handle_message(ws, message));
}

// Returns the text of the exception that handling the message threw, or an empty string if it
// threw none.
std::string Harness::deliver_error(const std::shared_ptr<FakeSocket>& ws, const json::value& message) {
    try {
        deliver(ws, message);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// ---------------------------------------------------------------- messages

json::object cloud_message(std::string_view type, json::object data, json::object overrides) {
    json::object message = protocol::envelope(type, PRINTER_ID, std::move(data));
    message["v"] = 4;
    // Applied last, so an override can replace any envelope member, v and timestamp included, or
    // add a new one.
    for (auto& member : overrides) message[member.key()] = member.value();
    return message;
}

json::object welcome_message(std::int64_t grant_version, std::int64_t connection_epoch) {
    // grantVersion belongs inside data, but connectionEpoch sits beside it at the top level and so
    // goes in as an override.
    return cloud_message("client.welcome", json::object{{"grantVersion", grant_version}},
                         json::object{{"connectionEpoch", connection_epoch}});
}

}  // namespace quorvel::cloud::testing
