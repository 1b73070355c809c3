// The status event stream: one connection pass after another over
// Moonraker's WebSocket, turned into MoonrakerEvent records.
#include "moonraker/moonraker.hpp"

#include "platform/text.hpp"
#include "platform/websocket_client.hpp"
#include "protocol/protocol_moonraker.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <map>

namespace quorvel::moonraker {

namespace asio = boost::asio;

namespace {

inline constexpr std::size_t MAX_UNANSWERED_REQUESTS = 3;

struct PendingRequest {
    bool initial = false;
    // The relay subscription the request was made under (null: none).
    std::shared_ptr<const json::object> revision;
    std::uint64_t serial = 0;
};

bool same_revision(const std::shared_ptr<const json::object>& a, const std::shared_ptr<const json::object>& b) {
    if (a == b) {
        return true;
    }
    if (!a || !b) {
        return false;
    }
    return json::equal(*a, *b);
}

// The subscribe and query requests of one connection: the first request is
// written on entering, the later ones by a query task; answers are matched
// through `pending`.
class StatusRequests : public std::enable_shared_from_this<StatusRequests> {
public:
    StatusRequests(MoonrakerClient& client, std::shared_ptr<platform::WebSocket> ws,
                   std::shared_ptr<const ObjectSet> objects, platform::Duration interval)
        : client_(client), ws_(std::move(ws)), objects_(std::move(objects)), interval_(interval) {}

    std::map<std::int64_t, PendingRequest> pending;

    // Sends the subscription request with id 1 and starts the query task.
    awaitable<void> enter() {
        client_.subscription_changed.clear();
        co_await send(1, true);
        auto executor = co_await asio::this_coro::executor;
        task_ = platform::Task::spawn(executor, refresh(shared_from_this()));
    }

    // Stops the query task and waits for it.
    awaitable<void> leave() {
        task_.cancel();
        co_await task_.join();
    }

private:
    awaitable<void> send(std::int64_t request_id, bool initial) {
        if (pending.size() >= MAX_UNANSWERED_REQUESTS) {
            throw TimeoutError("Moonraker authority query timed out");
        }
        auto revision = client_.relay_subscription_revision();
        pending[request_id] = PendingRequest{initial, revision, ++client_.status_requests_sent};
        // The map depends only on the subscription and the objects of this
        // connection; merging a large subscription at every query is costly.
        if (!requested_ || requested_for_ != revision) {
            requested_ = client_.requested_objects(*objects_);
            requested_for_ = std::move(revision);
        }
        json::object params;
        params["objects"] = *requested_;
        json::object message;
        message["jsonrpc"] = "2.0";
        message["method"] = initial ? "printer.objects.subscribe" : "printer.objects.query";
        message["params"] = std::move(params);
        message["id"] = request_id;
        co_await ws_->send_text(json::write_local(message));
    }

    // Holds its scope alive while it runs.
    static awaitable<void> refresh(std::shared_ptr<StatusRequests> self) { co_await self->queries(); }

    awaitable<void> queries() {
        // Too many unanswered requests or a failed write: end the connection.
        co_await platform::failure_of(send_queries());
        co_await ws_->close();
    }

    // Sends a query at each interval, at once when the subscription changes; ends only by failing.
    awaitable<void> send_queries() {
        std::int64_t request_id = 1;
        for (;;) {
            bool initial = false;
            try {
                co_await platform::with_timeout(interval_, client_.subscription_changed.wait());
                initial = true;
            } catch (const TimeoutError&) {
                initial = false;
            }
            if (initial) {
                client_.subscription_changed.clear();
            }
            ++request_id;
            co_await send(request_id, initial);
        }
    }

    MoonrakerClient& client_;
    std::shared_ptr<platform::WebSocket> ws_;
    std::shared_ptr<const ObjectSet> objects_;
    platform::Duration interval_;
    platform::Task task_;
    // The objects last requested, and the subscription they were made for.
    std::optional<json::object> requested_;
    std::shared_ptr<const json::object> requested_for_;
};

// Reads the socket for the stream, one message when asked. The read runs
// as a coroutine of its own that no cancellation reaches: a cancelled
// consumer leaves the socket usable for the closing handshake, and the
// message of a read it stopped waiting for is the next one handed out.
class MessageReader : public std::enable_shared_from_this<MessageReader> {
public:
    MessageReader(std::shared_ptr<platform::WebSocket> ws, platform::Executor executor)
        : ws_(std::move(ws)), executor_(std::move(executor)) {}

    // The next message; nothing is read before it is asked for. A message of
    // kind closed once the socket has ended, or after interrupt().
    awaitable<platform::WsMessage> next() {
        if (!slot_ && !ended_ && !interrupted_) {
            if (!reading_) {
                start();
            }
            co_await arrived_.wait();
        }
        if (!slot_) {
            co_return platform::WsMessage{};
        }
        platform::WsMessage message = std::move(*slot_);
        slot_.reset();
        ended_ = message.type == platform::WsMessageType::closed || message.type == platform::WsMessageType::error;
        co_return message;
    }

    // Ends a wait of next() (the stream is being closed).
    void interrupt() {
        interrupted_ = true;
        arrived_.set();
    }

    // Whether a read is under way.
    bool reading() const noexcept { return reading_; }

    // Waits until no read is under way (the socket has been shut).
    awaitable<void> finish() {
        while (reading_) {
            co_await landed_.wait();
        }
    }

private:
    void start() {
        reading_ = true;
        landed_.clear();
        arrived_.clear();
        asio::co_spawn(executor_, read(shared_from_this()), asio::detached);
    }

    static awaitable<void> read(std::shared_ptr<MessageReader> self) {
        platform::WsMessage message;
        try {
            message = co_await self->ws_->receive();
        } catch (...) {
            message = platform::WsMessage{};  // as the socket's end
        }
        self->slot_ = std::move(message);
        self->reading_ = false;
        self->landed_.set();
        self->arrived_.set();
    }

    std::shared_ptr<platform::WebSocket> ws_;
    platform::Executor executor_;
    std::optional<platform::WsMessage> slot_;
    bool reading_ = false;
    bool ended_ = false;
    bool interrupted_ = false;
    platform::AsyncEvent arrived_;  // a read ended, or interrupt()
    platform::AsyncEvent landed_;   // a read ended
};

// What one connection pass opened.
struct Connection {
    std::shared_ptr<platform::WebSocket> ws;
    std::shared_ptr<StatusRequests> requests;
    std::shared_ptr<MessageReader> reader;
};

}  // namespace

// The state of one stream. The consumer's next() reads and handles the
// messages of an open connection itself; the other steps of a pass (the
// HTTP reads, connecting, leaving a connection, the pauses) run as a task
// of their own that close() can stop. Leaving a connection is a task of its
// own too, which no cancellation cuts short: the closing handshake always
// completes.
class StatusStream : public std::enable_shared_from_this<StatusStream> {
public:
    explicit StatusStream(MoonrakerClient& client) : client_(client) {}
    // The last task that held the stream may end with a connection open.
    ~StatusStream() { start_leaving(); }

    awaitable<std::optional<MoonrakerEvent>> next() {
        if (!executor_) {
            executor_ = co_await asio::this_coro::executor;
        }
        while (!closed_) {
            if (phase_ == Phase::receiving) {
                co_await receive_one();
            } else {
                co_await advance_in_task();
            }
            if (event_ && !closed_) {
                std::optional<MoonrakerEvent> event(std::move(event_));
                event_.reset();
                co_return std::move(event);
            }
        }
        co_return std::nullopt;
    }

    awaitable<void> close() {
        closed_ = true;
        if (connection_) {
            connection_->reader->interrupt();
        }
        if (work_ && !work_.done()) {
            work_.cancel();
            co_await work_.join();
        }
        start_leaving();
        co_await leaving_.join();
    }

    // The owner is gone without close(): stop, and leave the connection.
    void abandon() {
        closed_ = true;
        if (connection_) {
            connection_->reader->interrupt();
        }
        if (work_ && !work_.done()) {
            work_.cancel();  // its end leaves the connection (see advance_in_task)
        } else {
            start_leaving();
        }
    }

private:
    // receiving: a connection is open and its messages are read;
    // leaving: the connection of the pass is to be left (after its end or a failure);
    // pause: two seconds, then a pass; pass: a new connection pass.
    enum class Phase { pass, receiving, leaving, pause };

    void emit(MoonrakerEvent event) { event_.emplace(std::move(event)); }

    // ------------------------------------------------------------ the consumer's side

    // Reads and handles one message of the open connection.
    awaitable<void> receive_one() {
        std::shared_ptr<MessageReader> reader = connection_->reader;
        std::exception_ptr interrupted;
        platform::WsMessage message;
        try {
            message = co_await reader->next();
        } catch (...) {
            interrupted = std::current_exception();
        }
        if (interrupted) {
            // The consumer was cancelled: so is the stream.
            abandon();
            std::rethrow_exception(interrupted);
        }
        if (closed_) {
            co_return;
        }
        if (message.type == platform::WsMessageType::closed || message.type == platform::WsMessageType::error) {
            phase_ = Phase::leaving;
            co_return;
        }
        if (message.type != platform::WsMessageType::text) {
            co_return;
        }
        try {
            // The message's values live in an arena of their own, which the
            // events made of them keep alive.
            json::value payload = json_reader_.parse(message.data, arenas_.next());
            if (!payload.is_object()) {
                throw ValueError("Moonraker sent a message that is not a JSON object");
            }
            handle(payload.get_object(), *connection_->requests);
        } catch (...) {
            failed_ = true;
            phase_ = Phase::leaving;
        }
    }

    // The steps between connections, in a task that close() can stop.
    awaitable<void> advance_in_task() {
        work_ = platform::Task::spawn(*executor_, advance(shared_from_this()));
        // Stopped, even before it began: a connection it holds is left.
        work_.on_done([weak = weak_from_this()](const platform::Task&) {
            auto self = weak.lock();
            if (self && self->closed_) {
                self->start_leaving();
            }
        });
        std::exception_ptr interrupted;
        try {
            co_await work_.join();
        } catch (...) {
            interrupted = std::current_exception();
        }
        if (interrupted) {
            // The consumer was cancelled: so is the stream.
            abandon();
            std::rethrow_exception(interrupted);
        }
        if (work_.failed()) {
            abandon();  // nothing but a cancellation ends it: give up
        }
    }

    // ------------------------------------------------------------ the steps between connections

    // Runs the steps until an event is ready or a connection is open.
    static awaitable<void> advance(std::shared_ptr<StatusStream> self) { co_await self->steps(); }

    awaitable<void> steps() {
        while (!event_ && !closed_ && phase_ != Phase::receiving) {
            switch (phase_) {
            case Phase::pause:
                co_await platform::sleep_for(client_.timings_.pass_pause);
                phase_ = Phase::pass;
                break;
            case Phase::pass:
                co_await pass();
                break;
            case Phase::leaving:
                co_await leave();
                break;
            case Phase::receiving:
                break;
            }
        }
    }

    awaitable<void> pass() {
        reconnect_immediately_ = false;
        const std::exception_ptr failure = co_await platform::failure_of(open_connection());
        if (failure) {
            failed_ = true;
            phase_ = Phase::leaving;
        }
    }

    // Reads what a connection needs and opens it, or pauses while Klippy is not ready.
    awaitable<void> open_connection() {
        const platform::Duration limit = client_.timings_.connect_read_limit;
        PrinterInfo info = co_await platform::with_timeout(limit, client_.printer_info());
        if (info.state != "ready") {
            disconnected_emitted_ = false;
            pending_ready_confirmations_ = 0;
            pending_klippy_fault_ = MoonrakerKlippyStateEvent{info.state, info.state_message};
            emit_held_fault();
            phase_ = Phase::pause;
            co_return;
        }
        // Read once per connection and shared by every event it gives.
        objects_ = std::make_shared<const ObjectSet>(co_await platform::with_timeout(limit, client_.objects()));
        std::optional<json::object> settings =
            co_await platform::with_timeout(limit, client_.configuration_settings());
        settings_ = settings ? std::make_shared<const json::value>(std::move(*settings)) : nullptr;
        features_ = co_await platform::with_timeout(limit, client_.feature_support(*objects_));
        gcode_help_ = std::make_shared<const GcodeHelp>(client_.gcode_help_);

        std::string url_text = websocket_url(client_.base_url());
        auto url = boost::urls::parse_uri(url_text);
        if (!url) {
            throw ValueError("Invalid Moonraker URL");
        }
        platform::WebSocketOptions options;
        options.heartbeat = client_.timings_.heartbeat;
        options.max_message_bytes = client_.timings_.max_message_bytes;
        options.close_timeout = client_.timings_.close_timeout;
        options.handshake_timeout = client_.timings_.connect_read_limit;
        auto ws = co_await platform::websocket_connect(*client_.session_, *url, std::move(options));
        // Kept first, so that a failure from here on leaves the connection.
        connection_ = Connection{ws,
                                 std::make_shared<StatusRequests>(client_, ws, objects_,
                                                                  client_.timings_.query_interval),
                                 std::make_shared<MessageReader>(ws, *executor_)};
        co_await connection_->requests->enter();
        phase_ = Phase::receiving;
    }

    // Leaves the connection of the pass (if one is open), then: error
    // recovery after a failure, the next pass at once after a Klippy
    // notification or fault, or the disconnection event and the pause.
    awaitable<void> leave() {
        start_leaving();
        co_await leaving_.join();
        if (failed_) {
            failed_ = false;
            phase_ = Phase::pause;
            co_await recover();
        } else if (reconnect_immediately_) {
            phase_ = Phase::pass;
        } else {
            phase_ = Phase::pause;
            emit_disconnected();
        }
    }

    // The queries stop first, then the socket closes, then the read ends.
    void start_leaving() {
        if (!connection_) {
            return;
        }
        leaving_ = platform::Task::spawn(*executor_, leave_connection(std::move(*connection_)));
        connection_.reset();
    }

    static awaitable<void> leave_connection(Connection connection) {
        co_await connection.requests->leave();
        co_await connection.ws->close();
        if (connection.reader->reading()) {
            connection.ws->abort();
        }
        co_await connection.reader->finish();
    }

    awaitable<void> recover() {
        std::optional<PrinterInfo> info;
        auto read_info = [&]() -> awaitable<void> {
            info = co_await platform::with_timeout(client_.timings_.connect_read_limit, client_.printer_info());
        };
        co_await platform::failure_of(read_info);
        if (!info) {
            pending_klippy_fault_.reset();
            pending_ready_confirmations_ = 0;
            emit_disconnected();
        } else if (info->state != "ready") {
            disconnected_emitted_ = false;
            pending_ready_confirmations_ = 0;
            pending_klippy_fault_ = MoonrakerKlippyStateEvent{info->state, info->state_message};
            emit_held_fault();
        } else if (pending_klippy_fault_) {
            pending_ready_confirmations_ = 0;
            emit_held_fault();
        } else {
            emit_disconnected();
        }
    }

    void emit_held_fault() { emit(*pending_klippy_fault_); }

    void emit_disconnected() {
        if (!disconnected_emitted_) {
            disconnected_emitted_ = true;
            emit(MoonrakerDisconnectedEvent());
        }
    }

    // ------------------------------------------------------------ messages

    // Handles one message; ends the connection (phase leaving) where the
    // receive loop ends.
    void handle(json::object& payload, StatusRequests& requests) {
        if (const json::value* id = payload.if_contains("id"); id != nullptr && id->is_int64()) {
            auto found = requests.pending.find(id->get_int64());
            if (found != requests.pending.end()) {
                PendingRequest request = std::move(found->second);
                requests.pending.erase(found);
                answer(payload, request);
                return;
            }
        }
        const json::value* method_value = payload.if_contains("method");
        auto method = method_value != nullptr ? json::text(*method_value) : std::nullopt;
        if (!method) {
            return;
        }
        static const json::array NO_PARAMS;
        json::value* params_value = payload.if_contains("params");
        json::array* params = params_value != nullptr && params_value->is_array() ? &params_value->get_array() : nullptr;
        const json::array& args = params != nullptr ? *params : NO_PARAMS;
        const json::value* first = !args.empty() ? &args[0] : nullptr;
        const json::value* second = args.size() > 1 ? &args[1] : nullptr;

        if (*method == "notify_status_update") {
            if (first == nullptr || !first->is_object()) {
                return;
            }
            protocol::validate_position_fields(*first);
            if (auto fault = detail::klippy_fault_event(*first)) {
                hold_fault(std::move(*fault));
                return;
            }
            if (pending_klippy_fault_) {
                return;
            }
            // Moved, never copied: the event keeps the message's arena.
            emit(MoonrakerStatusEvent{.status = std::move((*params)[0].get_object()),
                                      .initial = false,
                                      .event_time = detail::finite_event_time(second)});
            return;
        }
        if (*method == "notify_gcode_response") {
            auto line = first != nullptr ? json::text(*first) : std::nullopt;
            if (!line || !text::valid_utf8(*line) || text::is_blank(*line)) {
                return;
            }
            // Made in default storage: a console line is kept long after its message.
            json::object console;
            console["message"] = *first;
            if (second != nullptr) {
                console["time"] = *second;
            } else {
                console["time"] = static_cast<double>(client_.clock_.wall_ms()) / 1000.0;
            }
            emit(MoonrakerConsoleEvent{std::move(console)});
            return;
        }
        if (*method == "notify_klippy_disconnected" || *method == "notify_klippy_shutdown" ||
            *method == "notify_klippy_error" || *method == "notify_klippy_ready") {
            pending_ready_confirmations_ = 0;
            if (*method == "notify_klippy_ready") {
                pending_klippy_fault_.reset();
            } else {
                std::string state = *method == "notify_klippy_shutdown" ? "shutdown"
                                    : *method == "notify_klippy_error"  ? "error"
                                                                        : "disconnected";
                pending_klippy_fault_ = MoonrakerKlippyStateEvent{state, ""};
                emit_held_fault();
            }
            end_connection_for_klippy();
            return;
        }
        if (*method == "notify_active_spool_set" || *method == "notify_spoolman_status_changed") {
            emit(MoonrakerSpoolEvent());
            return;
        }
        if (*method == "notify_history_changed") {
            emit(MoonrakerPrintHistoryEvent{action_of(first, HISTORY_ACTIONS)});
            return;
        }
        if (*method == "notify_job_queue_changed") {
            emit(MoonrakerJobQueueEvent{action_of(first, QUEUE_ACTIONS)});
            return;
        }
    }

    static constexpr std::array<std::string_view, 2> HISTORY_ACTIONS = {"added", "finished"};
    static constexpr std::array<std::string_view, 4> QUEUE_ACTIONS = {"jobs_added", "jobs_removed", "job_loaded",
                                                                      "state_changed"};

    template <std::size_t N>
    static std::string action_of(const json::value* first, const std::array<std::string_view, N>& accepted) {
        const json::value* action = first != nullptr ? json::find(*first, "action") : nullptr;
        auto action_text = action != nullptr ? json::text(*action) : std::nullopt;
        if (action_text) {
            for (std::string_view name : accepted) {
                if (*action_text == name) {
                    return std::string(name);
                }
            }
        }
        return "unknown";
    }

    // A Klippy notification or fault ends the connection; the next pass starts at once.
    void end_connection_for_klippy() {
        reconnect_immediately_ = true;
        phase_ = Phase::leaving;
    }

    void hold_fault(MoonrakerKlippyStateEvent fault) {
        pending_klippy_fault_ = std::move(fault);
        pending_ready_confirmations_ = 0;
        emit_held_fault();
        end_connection_for_klippy();
    }

    // The answer to one of our requests.
    void answer(json::object& payload, const PendingRequest& request) {
        if (!same_revision(request.revision, client_.relay_subscription_revision())) {
            return;  // asked under an older subscription
        }
        if (payload.contains("error")) {
            throw ValueError("Moonraker object request failed");
        }
        disconnected_emitted_ = false;
        json::object empty;
        json::object* result = &empty;
        if (json::value* member = payload.if_contains("result")) {
            if (!member->is_object()) {
                throw TypeError("Moonraker returned an invalid object status");
            }
            result = &member->get_object();
        }
        static const json::value NO_STATUS = json::object();
        json::value* status = result->if_contains("status");
        protocol::validate_position_fields(status != nullptr ? *status : NO_STATUS);
        if (auto fault = detail::klippy_fault_event(status != nullptr ? *status : NO_STATUS)) {
            hold_fault(std::move(*fault));
            return;
        }
        if (pending_klippy_fault_) {
            ++pending_ready_confirmations_;
            if (pending_ready_confirmations_ < KLIPPY_READY_CONFIRMATIONS) {
                emit_held_fault();
                end_connection_for_klippy();
                return;
            }
            pending_klippy_fault_.reset();
            pending_ready_confirmations_ = 0;
        }
        // Moved, never copied: the event keeps the message's arena.
        emit(MoonrakerStatusEvent{.status = status != nullptr ? std::move(status->get_object()) : json::object(),
                                  .initial = request.initial,
                                  .objects = objects_,
                                  .settings = settings_,
                                  .features = features_,
                                  .event_time = detail::finite_event_time(result->if_contains("eventtime")),
                                  .gcode_help = gcode_help_,
                                  .authoritative = true,
                                  .request_serial = request.serial});
    }

    MoonrakerClient& client_;
    std::optional<platform::Executor> executor_;
    Phase phase_ = Phase::pass;
    bool closed_ = false;
    bool failed_ = false;  // the pass ended with an error: recovery follows
    std::optional<MoonrakerEvent> event_;
    std::optional<Connection> connection_;
    platform::Task work_;
    platform::Task leaving_;
    json::Reader json_reader_;
    json::ArenaPool arenas_;

    std::optional<MoonrakerKlippyStateEvent> pending_klippy_fault_;
    bool disconnected_emitted_ = false;
    int pending_ready_confirmations_ = 0;
    bool reconnect_immediately_ = false;
    std::shared_ptr<const ObjectSet> objects_;
    std::shared_ptr<const json::value> settings_;
    FeatureFlags features_;
    std::shared_ptr<const GcodeHelp> gcode_help_;
};

namespace {

// The consumer's side of the stream.
class EventStream final : public MoonrakerEventStream {
public:
    explicit EventStream(MoonrakerClient& client) : state_(std::make_shared<StatusStream>(client)) {}
    ~EventStream() override { state_->abandon(); }

    awaitable<std::optional<MoonrakerEvent>> next() override {
        auto state = state_;
        co_return co_await state->next();
    }

    awaitable<void> close() override {
        auto state = state_;
        co_await state->close();
    }

private:
    std::shared_ptr<StatusStream> state_;
};

}  // namespace

std::unique_ptr<MoonrakerEventStream> MoonrakerClient::status_events() { return std::make_unique<EventStream>(*this); }

}  // namespace quorvel::moonraker
