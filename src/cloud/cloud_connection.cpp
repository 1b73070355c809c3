#include "cloud/cloud_connection.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>

#include "commands/commands_executor.hpp"
#include "platform/base64.hpp"
#include "platform/errors.hpp"
#include "platform/http_server.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"
#include "platform/version.hpp"
#include "protocol/protocol_wire.hpp"
#include "security/integer.hpp"
#include "security/signed_headers.hpp"

namespace quorvel::cloud {

using platform::Task;
namespace asio = boost::asio;

namespace {

// An ordinary command finds a place while fewer tasks run; an emergency
// stop while fewer than the larger limit do.
constexpr std::size_t COMMAND_TASK_LIMIT = 64;
constexpr std::size_t EMERGENCY_STOP_TASK_LIMIT = 68;
constexpr std::size_t REQUEST_ID_MAX_CHARS = 80;
constexpr int BACKOFF_MAX_SECONDS = 30;

// The agent's own close codes.
constexpr std::uint16_t CLOSE_PROTOCOL_VERSION = 4410;
constexpr std::uint16_t CLOSE_INVALID_ENVELOPE = 4400;
constexpr std::uint16_t CLOSE_PRINTER_MISMATCH = 4403;
constexpr std::uint16_t CLOSE_SEND_FAILED = 1011;

// Close codes of the cloud.
constexpr std::uint16_t CLOUD_UNBINDS = 4403;
constexpr std::uint16_t CLOUD_SUBSCRIPTION_REQUIRED = 4411;
constexpr std::uint16_t CLOUD_ACCOUNT_SUSPENDED = 4412;

constexpr std::string_view RESOURCE_REQUESTS[] = {
    "printer.files.request",
    "printer.temperature_history.request",
    "printer.print_history.request",
    "printer.job_queue.request",
};

platform::Duration seconds(double value) {
    return std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(value));
}

double system_uniform() {
    static std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

std::string_view text_member(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    if (value == nullptr || !value->is_string()) return {};
    return json::sv(value->get_string());
}

// An integer of the JSON value's own kind (never a boolean or a real) that
// fits in 64 signed bits.
std::optional<std::int64_t> exact_int64(const json::value& value) {
    if (value.is_int64()) return value.get_int64();
    if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(value.get_uint64());
    }
    return std::nullopt;
}

bool int_between(const json::value& value, std::int64_t low, std::int64_t high) {
    const auto number = exact_int64(value);
    return number && *number >= low && *number <= high;
}

bool exact_keys(const json::object& object, std::initializer_list<std::string_view> keys) {
    if (object.size() != keys.size()) return false;
    return std::all_of(keys.begin(), keys.end(), [&](std::string_view key) { return object.contains(key); });
}

bool flag_set(const json::object& features, std::string_view name) {
    const json::value* value = features.if_contains(name);
    return value != nullptr && value->is_bool() && value->get_bool();
}

// "printer.files.request" with ".snapshot" -> "printer.files.snapshot".
std::string reply_type(std::string_view request_type, std::string_view suffix) {
    constexpr std::string_view request = ".request";
    std::string type(request_type.substr(0, request_type.size() - request.size()));
    type += suffix;
    return type;
}

bool is_resource_request(std::string_view type) {
    return std::find(std::begin(RESOURCE_REQUESTS), std::end(RESOURCE_REQUESTS), type) != std::end(RESOURCE_REQUESTS);
}

bool resource_request_id(const json::value* value) {
    if (value == nullptr || !value->is_string()) return false;
    const std::size_t length = text::code_points(json::sv(value->get_string()));
    return length >= 1 && length <= REQUEST_ID_MAX_CHARS;
}

}  // namespace

// ---------------------------------------------------------------- module functions

json::object command_result_envelope(std::string_view printer_id, const json::object& result,
                                     const json::value& reply_to, const platform::Clock& clock) {
    const json::value* state = result.if_contains("state");
    if (state == nullptr) throw KeyError("'state'");
    const auto state_text = json::text(*state);
    if (!state_text) throw TypeError("Command result state must be text");
    return protocol::envelope("printer.command." + std::string(*state_text), printer_id, result,
                              {.reply_to = reply_to}, clock);
}

platform::HttpHeaders relay_handshake_headers(const security::DeviceIdentity& identity, std::string_view device_id,
                                              std::string_view credential, const platform::Clock& clock) {
    if (!text::is_ascii(device_id)) throw ValueError("Device id must be ASCII");
    const std::string timestamp = std::to_string(clock.unix_seconds());
    const std::string nonce = security::b64url_encode(random::bytes(18));
    const std::string public_key = base64::encode(identity.public_key_pem());
    std::string signed_text(device_id);
    signed_text += '\n';
    signed_text += timestamp;
    signed_text += '\n';
    signed_text += nonce;
    signed_text += '\n';
    signed_text += public_key;
    const std::string signature = security::b64url_encode(identity.sign(signed_text));
    return {
        {"X-Quorvel-Device", std::string(device_id)},
        {"X-Quorvel-Timestamp", timestamp},
        {"X-Quorvel-Nonce", nonce},
        {"X-Quorvel-Public-Key", public_key},
        {"X-Quorvel-Signature", signature},
        {"X-Quorvel-Credential", std::string(credential)},
    };
}

double backoff_seconds(int delay, double uniform) noexcept {
    const double spread = std::min(1.0, 0.2 * delay);
    return delay + std::clamp(uniform, 0.0, 1.0) * spread;
}

namespace detail {

bool valid_resource_request(std::string_view kind, const json::object& data, const json::object& features) {
    if (kind == "printer.files.request") {
        return exact_keys(data, {"requestId", "root"}) && text_member(data, "root") == "gcodes" &&
               data.at("root").is_string();
    }
    if (kind == "printer.temperature_history.request") {
        if (!exact_keys(data, {"requestId", "objectNames", "maxSamples"})) return false;
        const json::array* names = data.at("objectNames").if_array();
        if (names == nullptr || names->empty() || names->size() > 18) return false;
        std::set<std::string_view> seen;
        for (const json::value& name : *names) {
            if (!relay::allowed_object(name)) return false;
            if (!seen.insert(json::sv(name.get_string())).second) return false;
        }
        return int_between(data.at("maxSamples"), 1, 1200);
    }
    if (kind == "printer.print_history.request") {
        return exact_keys(data, {"requestId", "start", "limit", "includeTotals"}) &&
               int_between(data.at("start"), 0, 1000000) && int_between(data.at("limit"), 1, 50) &&
               data.at("includeTotals").is_bool() && flag_set(features, "printHistory");
    }
    if (kind == "printer.job_queue.request") {
        return exact_keys(data, {"requestId"}) && flag_set(features, "jobQueue");
    }
    return false;
}


}  // namespace detail

// ---------------------------------------------------------------- the connection object

CloudConnection::CloudConnection(CloudHost& cloud_host, CloudTimings cloud_timings)
    : host(cloud_host), timings(std::move(cloud_timings)), cloud_clock(cloud_host.clock()) {
    if (!timings.uniform) timings.uniform = system_uniform;
    if (!timings.sleep) timings.sleep = platform::sleep_for;
}

std::string CloudConnection::printer_id() const { return host.config().printer_id; }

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

bool CloudConnection::authorization_is_current(const RelaySocket& ws, std::int64_t epoch) const {
    return ws != nullptr && ws == websocket && authorized && epoch == authorization_epoch;
}

void CloudConnection::require_authorization_epoch(std::int64_t expected) {
    host.require_local_management_available();
    if (authorization_epoch != expected) {
        throw platform::WebError(503, "Quorvel Cloud authorization changed during operation");
    }
}

// ---------------------------------------------------------------- sending

// One timer serves every write of the connection, since the write lock lets
// one write run at a time. A write only records its socket and deadline
// here; the timer is started when none is waiting and, when it fires before
// the deadline of the write then in progress, waits again, so a stream of
// quick sends costs no timer operation of its own. The pending wait holds
// this state, so nothing of it outlives the loop.
struct CloudConnection::WriteDeadline {
    WriteDeadline(const platform::Executor& executor, CloudConnection& connection)
        : timer(executor), owner(&connection) {}

    // Waits until the timer's expiry and then acts on the write in progress.
    static void wait(std::shared_ptr<WriteDeadline> self) {
        self->waiting = true;
        const std::uint64_t id = ++self->wait_id;
        asio::steady_timer& timer = self->timer;
        timer.async_wait([self = std::move(self), id](boost::system::error_code) {
            if (id != self->wait_id) return;  // replaced by a wait for an earlier deadline
            self->waiting = false;
            if (self->socket == nullptr || self->owner == nullptr) return;
            if (std::chrono::steady_clock::now() < self->due) {
                self->timer.expires_at(self->due);
                wait(self);
                return;
            }
            self->owner->expire_write(*self);
        });
    }

    asio::steady_timer timer;
    CloudConnection* owner;  // null once the connection is gone
    // The write in progress, when `socket` is set: its socket, the task of
    // its sender and its deadline.
    platform::WebSocket* socket = nullptr;
    const Task* spare = nullptr;
    TimePoint due{};
    bool waiting = false;
    std::uint64_t wait_id = 0;
};

CloudConnection::~CloudConnection() {
    if (const std::shared_ptr<WriteDeadline> deadline = write_deadline_.lock()) deadline->owner = nullptr;
}

platform::awaitable<bool> CloudConnection::send_json(RelaySocket ws, json::object payload,
                                                     std::optional<std::int64_t> epoch) {
    return send_from(std::move(ws), std::move(payload), epoch, Task());
}

platform::awaitable<bool> CloudConnection::send_from(RelaySocket ws, json::object payload,
                                                     std::optional<std::int64_t> epoch, Task spare) {
    if (ws == nullptr) co_return false;
    if (epoch && !authorization_is_current(ws, *epoch)) co_return false;
    // One limit for the wait for the lock, the building and the write.
    const TimePoint deadline = std::chrono::steady_clock::now() + timings.send_timeout;
    std::exception_ptr error;
    bool cancelled = false;
    bool write_failed = false;
    try {
        platform::AsyncMutex::Guard guard;
        if (std::optional<platform::AsyncMutex::Guard> free = write_lock.try_lock()) {
            guard = std::move(*free);
        } else {
            guard = co_await wait_for_write_lock(deadline);
        }
        // Checked again under the lock: a message whose session ended while it
        // waited is never written.
        if (epoch && !authorization_is_current(ws, *epoch)) co_return false;
        payload["v"] = PROTOCOL_VERSION;
        const json::value* connection_epoch = payload.if_contains("connectionEpoch");
        if (connection_epoch == nullptr || connection_epoch->is_null()) {
            payload["connectionEpoch"] = host.printer().state.connection_epoch();
        }
        const json::value message(std::move(payload));
        if (!relay::bounded_json(message)) throw ValueError("Relay message exceeds limits");
        const std::string frame = json::write_relay(message);
        if (std::chrono::steady_clock::now() >= deadline) throw TimeoutError("Operation timed out");

        // The frame goes out whole: half a frame would break the socket for
        // every later message. While it is written the caller's cancellation
        // is only noted, and only the deadline cuts the write short, taking
        // the socket down with it.
        // A caller cancelled just as the lock came to it stops here, unwritten.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
            platform::throw_cancelled();
        }
        const std::shared_ptr<WriteDeadline> limit =
            arm_write_deadline(co_await asio::this_coro::executor, *ws, spare, deadline);
        {
            // The caller's filters come back in this one scope, which every
            // path leaves through: nothing in it throws.
            const bool throwing = co_await asio::this_coro::throw_if_cancelled();
            co_await asio::this_coro::reset_cancellation_state(asio::enable_terminal_cancellation(),
                                                               asio::disable_cancellation());
            co_await asio::this_coro::throw_if_cancelled(false);
            try {
                co_await ws->send_text(frame);
            } catch (...) {
                // Whatever it says, even a cancellation noted meanwhile:
                // the caller's cancellation never reaches the write.
                write_failed = true;
            }
            limit->socket = nullptr;
            limit->spare = nullptr;
            cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
            co_await asio::this_coro::reset_cancellation_state();
            co_await asio::this_coro::throw_if_cancelled(throwing);
        }
    } catch (...) {
        error = std::current_exception();
    }
    const bool aborted = error && platform::is_cancellation(error);
    // A broken socket goes whatever became of its sender; a cancellation
    // that came during the write passes on after that.
    const bool failed = write_failed || (error && !aborted);
    if (failed) co_await invalidate_websocket(std::move(ws), std::move(spare));
    if (aborted) std::rethrow_exception(error);
    if (cancelled) platform::throw_cancelled();
    co_return !failed;
}

platform::awaitable<platform::AsyncMutex::Guard> CloudConnection::wait_for_write_lock(TimePoint deadline) {
    // Only senders take the lock, all with one limit and in their order of
    // arrival, so the write in progress ends by a deadline no later than
    // ours and the wait needs no timer of its own. A holder that is not
    // writing yet gives no such bound.
    bool bounded = false;
    if (const std::shared_ptr<WriteDeadline> ahead = write_deadline_.lock()) {
        bounded = ahead->socket != nullptr && ahead->due <= deadline;
    }
    if (bounded) co_return co_await write_lock.lock();
    co_return co_await platform::with_timeout(deadline - std::chrono::steady_clock::now(), write_lock.lock());
}

std::shared_ptr<CloudConnection::WriteDeadline> CloudConnection::arm_write_deadline(const platform::Executor& executor,
                                                                                    platform::WebSocket& ws,
                                                                                    const Task& spare, TimePoint due) {
    std::shared_ptr<WriteDeadline> deadline = write_deadline_.lock();
    if (!deadline) {
        deadline = std::make_shared<WriteDeadline>(executor, *this);
        write_deadline_ = deadline;
    }
    if (!deadline->waiting || deadline->timer.expiry() > due) {
        deadline->timer.expires_at(due);
        WriteDeadline::wait(deadline);
    }
    deadline->socket = &ws;
    deadline->spare = &spare;
    deadline->due = due;
    return deadline;
}

void CloudConnection::expire_write(WriteDeadline& deadline) {
    platform::WebSocket* ws = std::exchange(deadline.socket, nullptr);
    // Forgotten before it is taken down, as after a failed write: its reader
    // must not see the socket end while it still looks current. The writer
    // then closes it as after any failed write; the socket ends with the
    // code of that close (our cause, not the cloud's), which its reader may
    // ask for before the close runs.
    if (ws == websocket.get()) {
        websocket.reset();
        clear_authorization(*deadline.spare);
    }
    ws->abort_with(CLOSE_SEND_FAILED);
}

platform::awaitable<void> CloudConnection::invalidate_websocket(RelaySocket ws, Task spare) {
    if (ws == websocket) {
        websocket.reset();
        clear_authorization(spare);
    }
    // A close that fails or hangs changes nothing more: the socket is gone.
    co_await platform::failure_of(
        platform::with_timeout(timings.send_timeout, ws->close(CLOSE_SEND_FAILED, "cloud websocket send failed")));
}

platform::awaitable<void> CloudConnection::broadcast(json::object message) {
    RelaySocket ws = websocket;
    if (ws == nullptr) co_return;
    co_await send_json(std::move(ws), std::move(message), authorization_epoch);
}

// ---------------------------------------------------------------- the connection loop

platform::awaitable<RelaySocket> CloudConnection::open_socket(const security::DeviceBinding& binding) {
    const core::Config& config = host.config();
    const std::optional<std::string> url = config.relay_ws_url();
    if (!url) throw ValueError("Invalid Cloud relay endpoint");
    platform::WebSocketOptions options;
    options.headers = relay_handshake_headers(host.identity(), config.device_id, binding.credential, host.clock());
    options.protocols = {std::string(RELAY_SUBPROTOCOL)};
    options.deflate = true;
    options.deflate_window_bits = 15;
    options.max_message_bytes = RELAY_MAX_MESSAGE_BYTES;
    options.heartbeat = std::chrono::milliseconds(25'000);
    if (timings.connect) co_return co_await timings.connect(*url, std::move(options));
    auto parsed = boost::urls::parse_uri(*url);
    if (!parsed) throw ValueError("Invalid Cloud relay endpoint");
    co_return co_await platform::websocket_connect(host.http(), boost::urls::url(*parsed), std::move(options));
}

platform::awaitable<void> CloudConnection::run() {
    // The handle the application stored before this body began.
    const Task self = task;
    int delay = 1;
    for (;;) {
        RelaySocket ws;
        std::exception_ptr error;
        bool ended = false;         // no binding: the loop ends
        bool unbound = false;       // the cloud closed with 4403
        std::optional<double> wait;
        bool reset_after_wait = false;
        try {
            const std::optional<security::DeviceBinding> binding = host.binding();
            if (!binding) {
                ended = true;
            } else {
                ws = co_await open_socket(*binding);
                // The certificate's dates passed: the clock is right again.
                if (last_error == WRONG_CLOCK) last_error.clear();
                auto& state = host.printer().state;
                state.begin_connection();
                host.moonraker()->set_relay_subscription(state.subscription());

                const security::DeviceIdentity& identity = host.identity();
                json::object hello_data;
                hello_data["devicePublicKey"] = identity.public_key_pem();
                hello_data["tlsSpkiSha256"] = identity.tls_spki_sha256();
                hello_data["agentVersion"] = std::string(AGENT_VERSION);
                json::object hello = protocol::envelope("client.hello", printer_id(), std::move(hello_data),
                                                        {.connection_epoch = state.connection_epoch()}, host.clock());
                // A hello that fails on a socket the cloud has just closed
                // ends as the cloud's close frame says, as any of its closes.
                const bool hello_sent = co_await send_json(ws, std::move(hello));
                if (!hello_sent && !ws->closed_by_peer()) throw ConnectionError("Unable to send Cloud handshake");
                if (hello_sent) websocket = ws;

                while (hello_sent) {
                    platform::WsMessage frame = co_await ws->receive();
                    if (frame.type == platform::WsMessageType::closed) break;
                    // Binary frames and the socket's own failures are skipped;
                    // after a failure the next read reports the close.
                    if (frame.type != platform::WsMessageType::text) continue;
                    json::value message = json::parse(frame.data);
                    const std::uint64_t welcomes = welcomes_accepted_;
                    co_await handle_message(ws, std::move(message));
                    // The back-off starts over only once the cloud has accepted
                    // this socket, so a relay that accepts and drops at once
                    // meets a growing wait.
                    if (welcomes_accepted_ != welcomes) delay = 1;
                }

                websocket.reset();
                clear_authorization();
                const std::optional<std::uint16_t> code = ws->close_code();
                // Only the cloud's own 4403 ends the binding; our 4403 for a
                // message naming another printer comes back as the echo.
                if (code == CLOUD_UNBINDS && ws->closed_by_peer()) {
                    unbound = true;
                } else if (code == CLOUD_SUBSCRIPTION_REQUIRED) {
                    last_error = "subscription_required";
                    wait = SUBSCRIPTION_RECONNECT_SECONDS;
                    reset_after_wait = true;
                } else if (code == CLOUD_ACCOUNT_SUSPENDED) {
                    last_error = "account_suspended";
                    wait = ACCOUNT_SUSPENDED_RECONNECT_SECONDS;
                    reset_after_wait = true;
                } else if (code == AGENT_TLS_IDENTITY_MISMATCH) {
                    last_error = "tls_identity_mismatch";
                    wait = TLS_IDENTITY_MISMATCH_RECONNECT_SECONDS;
                    reset_after_wait = true;
                } else {
                    last_error = "cloud_closed_" + (code ? std::to_string(*code) : std::string("unknown"));
                    wait = backoff_seconds(delay, timings.uniform());
                }
                if (unbound) co_await host.clear_binding(self);
            }
        } catch (...) {
            error = std::current_exception();
        }

        // The end of every attempt.
        websocket.reset();
        clear_authorization();
        if (error && platform::is_cancellation(error)) {
            if (ws) ws->abort();
            std::rethrow_exception(error);
        }
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const platform::CertificateDateError& failure) {
                // Said once while it lasts; the back-off retries meanwhile.
                if (last_error != WRONG_CLOCK) {
                    platform::warn(
                        platform::certificate_date_warning(failure, "Quorvel Cloud", host.clock().unix_seconds()));
                }
                last_error = std::string(WRONG_CLOCK);
            } catch (const std::exception& failure) {
                last_error = std::string(error_kind(failure));
            } catch (...) {
                last_error = "Exception";
            }
            wait = backoff_seconds(delay, timings.uniform());
            reset_after_wait = false;
        }
        if (ws && !ws->closed()) co_await ws->close();
        if (ended) co_return;
        // After the cloud's 4403 the next attempt finds no binding and ends,
        // unless a new binding was made meanwhile.
        if (unbound && !error) continue;
        co_await timings.sleep(seconds(*wait));
        delay = reset_after_wait ? 1 : std::min(2 * delay, BACKOFF_MAX_SECONDS);
    }
}

// ---------------------------------------------------------------- inbound dispatch

platform::awaitable<void> CloudConnection::handle_message(RelaySocket ws, json::value message) {
    const json::object* envelope = message.if_object();
    if (envelope == nullptr) throw TypeError("Relay message must be a JSON object");
    const json::value* version = envelope->if_contains("v");
    if (version == nullptr || !json::equal(*version, json::value(PROTOCOL_VERSION))) {
        co_await ws->close(CLOSE_PROTOCOL_VERSION, "protocol v4 required");
        co_return;
    }
    if (!relay::validate_relay_envelope(message)) {
        co_await ws->close(CLOSE_INVALID_ENVELOPE, "invalid protocol envelope");
        co_return;
    }
    if (text_member(*envelope, "printerId") != printer_id()) {
        co_await ws->close(CLOSE_PRINTER_MISMATCH, "printer identity mismatch");
        co_return;
    }

    const std::string type(text_member(*envelope, "type"));
    const json::object& data = envelope->at("data").get_object();
    if (type == "client.welcome") {
        co_await handle_welcome(ws, *envelope);
    } else if (type == "telemetry.profile.set") {
        co_await handle_profile(data);
    } else if (type == "printer.subscribe") {
        co_await send_snapshots(ws, true, true);
    } else if (type == "printer.state.resync.request") {
        co_await send_snapshots(ws, false, true);
    } else if (type == "printer.console.resync.request") {
        co_await send_snapshots(ws, true, false);
    } else if (type == "heartbeat.ping") {
        json::object pong = protocol::envelope("heartbeat.pong", printer_id(), json::object{}, {}, host.clock());
        co_await send_json(ws, std::move(pong), authorization_epoch);
    } else if (type == "printer.command.request") {
        co_await admit_command(ws, *envelope);
    } else if (is_resource_request(type)) {
        co_await admit_resource(ws, *envelope);
    } else if (type == "local.grant.version") {
        apply_grant_version_message(data);
    }
}

platform::awaitable<void> CloudConnection::handle_welcome(const RelaySocket& ws, const json::object& message) {
    if (ws != websocket) {
        co_await ws->close(CLOSE_INVALID_ENVELOPE, "stale cloud connection");
        co_return;
    }
    // Each welcome begins the measure of the cloud's clock anew.
    cloud_clock.restart();
    observe_cloud_time(message);
    const json::object& data = message.at("data").get_object();
    const json::value* grant = data.if_contains("grantVersion");
    const std::optional<std::int64_t> grant_version = grant ? exact_int64(*grant) : std::nullopt;
    if (!grant_version) throw ValueError("Grant version is invalid");
    const std::optional<std::int64_t> connection_epoch = exact_int64(message.at("connectionEpoch"));
    if (!connection_epoch || *connection_epoch < 1) throw ValueError("Cloud connection epoch is invalid");
    host.apply_grant_version(*grant_version);

    // The publish lock comes before the authorization: a publisher holding
    // it across a wait (the console history of a fresh Moonraker
    // subscription) would otherwise send on the new authorization under the
    // old connection epoch, ahead of the snapshots below.
    core::PrinterRuntime& printer = host.printer();
    auto guard = co_await printer.state_publish_lock.lock();
    // A failed send may have dropped the socket meanwhile.
    if (ws != websocket) co_return;
    authorization_epoch += 1;
    authorized = true;
    welcomes_accepted_ += 1;
    printer.state.begin_connection(*connection_epoch);
    std::vector<json::object> messages;
    messages.push_back(protocol::envelope("capabilities.snapshot", printer_id(), printer.capabilities(), {},
                                          host.clock()));
    messages.push_back(printer.console.snapshot());
    messages.push_back(printer.state.snapshot());
    for (json::object& out : messages) {
        if (!co_await send_json(ws, std::move(out), authorization_epoch)) break;
    }
}

platform::awaitable<void> CloudConnection::handle_profile(const json::object& data) {
    if (!authorized || !relay::valid_subscription(json::value(data))) co_return;
    core::PrinterRuntime& printer = host.printer();
    auto guard = co_await printer.state_publish_lock.lock();
    printer.state.subscribe(data);
    host.moonraker()->set_relay_subscription(data);
}

platform::awaitable<void> CloudConnection::send_snapshots(const RelaySocket& ws, bool console, bool state) {
    core::PrinterRuntime& printer = host.printer();
    auto guard = co_await printer.state_publish_lock.lock();
    std::vector<json::object> messages;
    if (console) messages.push_back(printer.console.snapshot());
    if (state) messages.push_back(printer.state.snapshot());
    for (json::object& out : messages) {
        if (!co_await send_json(ws, std::move(out), authorization_epoch)) break;
    }
}

void CloudConnection::apply_grant_version_message(const json::object& data) {
    const json::value* value = data.if_contains("grantVersion");
    const security::detail::Integer version = value ? security::detail::to_integer(*value)
                                                    : security::detail::Integer{0, true};
    if (!version.exact) throw ValueError("Grant version is invalid");
    host.apply_grant_version(version.value);
}

// ---------------------------------------------------------------- command and resource tasks

platform::Task CloudConnection::start_task(const platform::Executor& executor, TaskSet& set,
                                           std::function<platform::awaitable<void>(TaskSlot)> body) {
    auto slot = std::make_shared<Task>();
    Task started = Task::spawn(executor, [body = std::move(body), slot]() -> platform::awaitable<void> {
        co_await body(slot);
    });
    *slot = started;
    set.insert(started);
    started.on_done([&set](const Task& finished) { set.erase(finished); });
    return started;
}

void CloudConnection::observe_cloud_time(const json::object& message) {
    if (const std::optional<std::int64_t> sent = exact_int64(message.at("timestamp"))) cloud_clock.observe(*sent);
}

platform::awaitable<void> CloudConnection::admit_command(const RelaySocket& ws, const json::object& message) {
    observe_cloud_time(message);
    const json::object& data = message.at("data").get_object();
    const bool emergency = text_member(data, "name") == "printer.emergency_stop";
    const std::size_t limit = emergency ? EMERGENCY_STOP_TASK_LIMIT : COMMAND_TASK_LIMIT;
    if (command_tasks.size() < limit) {
        const std::int64_t epoch = authorization_epoch;
        std::function<void()> before_execute = [this, ws, epoch] {
            if (!authorization_is_current(ws, epoch)) {
                throw PermissionError("Cloud authorization changed before command execution");
            }
        };
        // The executor claims the request id now, in the order the requests
        // came, so that a duplicate at the cap below finds it.
        std::shared_ptr<platform::awaitable<json::object>> run;
        try {
            run = std::make_shared<platform::awaitable<json::object>>(
                host.execute_command(data, std::move(before_execute)));
        } catch (const std::exception&) {
            // The executor refused the request outright: the cloud learns nothing.
            co_return;
        }
        const platform::Executor executor = co_await asio::this_coro::executor;
        start_task(executor, command_tasks, [this, ws, epoch, message, run](TaskSlot self) {
            return execute_command(ws, epoch, message, run, std::move(self));
        });
        co_return;
    }
    // At the cap a request id that is known gets what the executor holds for
    // it (nothing now while its run is going: that run answers), so that
    // one id never gets two different answers; only a new id is refused.
    const commands::Recall known = host.recall_command(data);
    if (known.kind == commands::Recall::Kind::running) co_return;
    if (known.kind == commands::Recall::Kind::answered) {
        co_await send_command_result(ws, message, known.result);
        co_return;
    }
    // Only an id the executor would accept goes back to the cloud.
    const json::value* id = data.if_contains("requestId");
    json::object record;
    record["requestId"] = id != nullptr && commands::acceptable_request_id(*id) ? *id : json::value("");
    record["state"] = "failed";
    record["message"] = "Command queue is full";
    co_await send_command_result(ws, message, record);
}

platform::awaitable<void> CloudConnection::send_command_result(const RelaySocket& ws, const json::object& message,
                                                               const json::object& record) {
    json::object reply = command_result_envelope(printer_id(), record, message.at("id"), host.clock());
    co_await send_json(ws, std::move(reply), authorization_epoch);
}

platform::awaitable<void> CloudConnection::admit_resource(const RelaySocket& ws, const json::object& message) {
    const json::object& data = message.at("data").get_object();
    const json::value* id = data.if_contains("requestId");
    if (!resource_request_id(id)) co_return;
    const auto pending = std::count_if(resource_tasks.begin(), resource_tasks.end(),
                                       [](const Task& running) { return !running.done(); });
    if (static_cast<std::size_t>(pending) >= CLOUD_RESOURCE_MAX_PENDING) {
        json::object refusal_data;
        refusal_data["requestId"] = *id;
        refusal_data["message"] = "Too many pending resource requests";
        json::object refusal = protocol::envelope(reply_type(text_member(message, "type"), ".failed"), printer_id(),
                                                  std::move(refusal_data), {}, host.clock());
        co_await send_json(ws, std::move(refusal), authorization_epoch);
        co_return;
    }
    const platform::Executor executor = co_await asio::this_coro::executor;
    const std::int64_t epoch = authorization_epoch;
    start_task(executor, resource_tasks, [this, ws, epoch, message](TaskSlot self) {
        return load_resource(ws, epoch, message, std::move(self));
    });
}

platform::awaitable<void> CloudConnection::execute_command(RelaySocket ws, std::int64_t epoch, json::object message,
                                                           std::shared_ptr<platform::awaitable<json::object>> run,
                                                           TaskSlot self) {
    json::object result;
    auto execute = [&]() -> platform::awaitable<void> { result = co_await std::move(*run); };
    const std::exception_ptr refused = co_await platform::failure_of(execute);
    // The executor refused the request outright: the cloud learns nothing.
    if (refused) co_return;
    if (!authorization_is_current(ws, epoch)) co_return;
    json::object reply = command_result_envelope(printer_id(), result, message.at("id"), host.clock());
    co_await send_from(ws, std::move(reply), epoch, *self);
}

platform::awaitable<void> CloudConnection::load_resource(RelaySocket ws, std::int64_t authorization, json::object request,
                                                         TaskSlot self) {
    relay::RelayState& state = host.printer().state;
    const std::int64_t epoch = state.connection_epoch();
    const std::string session = state.session_id();
    const std::string kind(text_member(request, "type"));
    const json::object data = request.at("data").get_object();
    const json::value request_id = data.at("requestId");
    const json::value reply_to = request.at("id");
    const protocol::EnvelopeOptions bound{.connection_epoch = epoch, .state_session_id = session, .reply_to = reply_to};

    if (!authorization_is_current(ws, authorization)) co_return;
    json::object reply;
    auto load = [&]() -> platform::awaitable<void> {
        if (!detail::valid_resource_request(kind, data, host.printer().moonraker_features)) {
            throw ValueError("Invalid resource request");
        }
        const std::shared_ptr<moonraker::MoonrakerClient> client = host.moonraker();
        json::object answer = co_await platform::with_timeout(timings.resource_timeout, client->relay_resource(kind, data));
        if (state.connection_epoch() != epoch || state.session_id() != session) {
            throw ValueError("State session changed");
        }
        json::object body;
        body["requestId"] = request_id;
        for (auto& member : answer) body[member.key()] = std::move(member.value());
        reply = protocol::envelope(reply_type(kind, ".snapshot"), printer_id(), std::move(body), bound, host.clock());
        reply["v"] = PROTOCOL_VERSION;
        json::value checked(std::move(reply));
        if (!relay::validate_relay_envelope(checked)) throw ValueError("Resource exceeds relay limits");
        reply = std::move(checked.get_object());
    };
    const std::exception_ptr error = co_await platform::failure_of(load);
    if (error) {
        // Whatever went wrong, the cloud sees one message.
        json::object failure;
        failure["requestId"] = request_id;
        failure["message"] = "Moonraker resource is unavailable";
        reply = protocol::envelope(reply_type(kind, ".failed"), printer_id(), std::move(failure), bound, host.clock());
    }
    co_await send_from(ws, std::move(reply), authorization, *self);
}

}  // namespace quorvel::cloud
