// The status event stream: one connection pass after another over
// Moonraker's WebSocket, turned into MoonrakerEvent records.
#include "moonraker/moonraker.hpp"

#include "platform/text.hpp"
#include "platform/websocket_client.hpp"
#include "protocol/protocol_moonraker.hpp"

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
        pending[request_id] = PendingRequest{initial, revision};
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
        std::int64_t request_id = 1;
        std::exception_ptr failure;
        try {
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
        } catch (...) {
            failure = std::current_exception();
        }
        if (platform::is_cancellation(failure)) {
            std::rethrow_exception(failure);
        }
        // Too many unanswered requests or a failed write: end the connection.
        co_await ws_->close();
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

// Reads the socket on behalf of the stream, one message per request, so
// that the stream's own cancellation never interrupts a read: the socket
// then stays usable for the closing handshake.
class MessageReader {
public:
    explicit MessageReader(std::shared_ptr<platform::WebSocket> ws) : ws_(std::move(ws)) {}

    static awaitable<void> run(std::shared_ptr<MessageReader> self) {
        for (;;) {
            co_await self->wanted_.wait();
            self->wanted_.clear();
            platform::WsMessage message = co_await self->ws_->receive();
            bool end = message.type == platform::WsMessageType::closed ||
                       message.type == platform::WsMessageType::error;
            self->slot_ = std::move(message);
            self->ready_.set();
            if (end) {
                co_return;
            }
        }
    }

    // The next message; nothing is read before it is asked for.
    awaitable<platform::WsMessage> next() {
        if (ended_) {
            co_return platform::WsMessage{};
        }
        wanted_.set();
        co_await ready_.wait();
        ready_.clear();
        platform::WsMessage message = std::move(*slot_);
        slot_.reset();
        ended_ = message.type == platform::WsMessageType::closed || message.type == platform::WsMessageType::error;
        co_return message;
    }

private:
    std::shared_ptr<platform::WebSocket> ws_;
    platform::AsyncEvent wanted_;
    platform::AsyncEvent ready_;
    std::optional<platform::WsMessage> slot_;
    bool ended_ = false;
};

}  // namespace

// The producer side of the stream: runs as a task of its own and hands each
// event over only when the consumer asks for it.
class StatusStream {
public:
    explicit StatusStream(MoonrakerClient& client) : client_(client) {}

    bool finished = false;
    std::optional<MoonrakerEvent> slot;
    platform::AsyncEvent produced;
    platform::AsyncEvent demanded;
    platform::Task producer;

    // Holds the stream's state alive while the producer runs.
    static awaitable<void> run(std::shared_ptr<StatusStream> self) { co_await self->produce(); }

    awaitable<void> produce() {
        std::exception_ptr failure;
        try {
            co_await passes();
        } catch (...) {
            failure = std::current_exception();
        }
        finished = true;
        produced.set();
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

private:
    enum class Next { pause, immediately };

    awaitable<void> emit(MoonrakerEvent event) {
        slot = std::move(event);
        demanded.clear();
        produced.set();
        co_await demanded.wait();
    }

    awaitable<void> passes() {
        for (;;) {
            std::exception_ptr failure;
            Next next = Next::pause;
            try {
                next = co_await pass();
            } catch (...) {
                failure = std::current_exception();
            }
            if (platform::is_cancellation(failure)) {
                std::rethrow_exception(failure);
            }
            if (failure) {
                co_await recover();
            }
            if (failure || next == Next::pause) {
                co_await platform::sleep_for(client_.timings_.pass_pause);
            }
        }
    }

    awaitable<void> recover() {
        std::optional<PrinterInfo> info;
        try {
            info = co_await client_.printer_info();
        } catch (const std::exception& error) {
            if (platform::is_cancellation(error)) {
                throw;
            }
        }
        if (!info) {
            pending_klippy_fault_.reset();
            pending_ready_confirmations_ = 0;
            co_await emit_disconnected();
        } else if (info->state != "ready") {
            disconnected_emitted_ = false;
            pending_ready_confirmations_ = 0;
            pending_klippy_fault_ = MoonrakerKlippyStateEvent{info->state, info->state_message};
            co_await emit_held_fault();
        } else if (pending_klippy_fault_) {
            pending_ready_confirmations_ = 0;
            co_await emit_held_fault();
        } else {
            co_await emit_disconnected();
        }
    }

    awaitable<void> emit_held_fault() {
        MoonrakerEvent event = *pending_klippy_fault_;
        co_await emit(std::move(event));
    }

    awaitable<void> emit_disconnected() {
        if (!disconnected_emitted_) {
            disconnected_emitted_ = true;
            MoonrakerEvent event = MoonrakerDisconnectedEvent();
            co_await emit(std::move(event));
        }
    }

    awaitable<Next> pass() {
        reconnect_immediately_ = false;
        PrinterInfo info = co_await client_.printer_info();
        if (info.state != "ready") {
            disconnected_emitted_ = false;
            pending_ready_confirmations_ = 0;
            pending_klippy_fault_ = MoonrakerKlippyStateEvent{info.state, info.state_message};
            co_await emit_held_fault();
            co_return Next::pause;
        }
        // Read once per connection and shared by every event it gives.
        objects_ = std::make_shared<const ObjectSet>(co_await client_.objects());
        std::optional<json::object> settings = co_await client_.configuration_settings();
        settings_ = settings ? std::make_shared<const json::value>(std::move(*settings)) : nullptr;
        features_ = co_await client_.feature_support(*objects_);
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
        auto ws = co_await platform::websocket_connect(*client_.session_, *url, std::move(options));

        auto requests = std::make_shared<StatusRequests>(client_, ws, objects_, client_.timings_.query_interval);
        auto reader = std::make_shared<MessageReader>(ws);
        auto executor = co_await asio::this_coro::executor;
        auto reader_task = platform::Task::spawn(executor, MessageReader::run(reader));
        std::exception_ptr failure;
        try {
            co_await requests->enter();
            co_await receive(*reader, *requests);
        } catch (...) {
            failure = std::current_exception();
        }
        // Leave the connection in every case, on a task of its own: a
        // cancellation that arrives meanwhile waits until it is left, so it
        // never strands the reader with the socket open.
        auto leaving = platform::Task::spawn(executor, leave_connection(requests, ws, reader_task));
        std::exception_ptr interrupted;
        while (!leaving.done()) {
            if (platform::is_cancellation(failure) || interrupted) {
                co_await asio::this_coro::reset_cancellation_state();
            }
            try {
                co_await leaving.join();
            } catch (...) {
                interrupted = std::current_exception();
            }
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
        if (interrupted) {
            std::rethrow_exception(interrupted);
        }
        if (reconnect_immediately_) {
            co_return Next::immediately;
        }
        co_await emit_disconnected();
        co_return Next::pause;
    }

    // The queries stop first, then the socket closes, then the reader ends.
    static awaitable<void> leave_connection(std::shared_ptr<StatusRequests> requests,
                                            std::shared_ptr<platform::WebSocket> ws, platform::Task reader) {
        co_await requests->leave();
        co_await ws->close();
        reader.cancel();
        co_await reader.join();
    }

    awaitable<void> receive(MessageReader& reader, StatusRequests& requests) {
        for (;;) {
            platform::WsMessage message = co_await reader.next();
            if (message.type == platform::WsMessageType::closed || message.type == platform::WsMessageType::error) {
                co_return;
            }
            if (message.type != platform::WsMessageType::text) {
                continue;
            }
            json::value payload = json::parse(message.data);
            if (!payload.is_object()) {
                throw ValueError("Moonraker sent a message that is not a JSON object");
            }
            bool end = co_await handle(payload.get_object(), requests);
            if (end) {
                co_return;
            }
        }
    }

    // Handles one message; true ends the receive loop.
    awaitable<bool> handle(json::object& payload, StatusRequests& requests) {
        if (const json::value* id = payload.if_contains("id"); id != nullptr && id->is_int64()) {
            auto found = requests.pending.find(id->get_int64());
            if (found != requests.pending.end()) {
                PendingRequest request = std::move(found->second);
                requests.pending.erase(found);
                co_return co_await answer(payload, request);
            }
        }
        const json::value* method_value = payload.if_contains("method");
        auto method = method_value != nullptr ? json::text(*method_value) : std::nullopt;
        if (!method) {
            co_return false;
        }
        static const json::array NO_PARAMS;
        const json::value* params_value = payload.if_contains("params");
        json::array* params = params_value != nullptr && params_value->is_array()
                                  ? &payload.at("params").get_array()
                                  : nullptr;
        const json::array& args = params != nullptr ? *params : NO_PARAMS;
        const json::value* first = !args.empty() ? &args[0] : nullptr;
        const json::value* second = args.size() > 1 ? &args[1] : nullptr;

        if (*method == "notify_status_update") {
            if (first == nullptr || !first->is_object()) {
                co_return false;
            }
            protocol::validate_position_fields(*first);
            if (auto fault = detail::klippy_fault_event(*first)) {
                co_return co_await hold_fault(std::move(*fault));
            }
            if (pending_klippy_fault_) {
                co_return false;
            }
            MoonrakerStatusEvent event;
            event.event_time = detail::finite_event_time(second);
            event.status = std::move((*params)[0].get_object());
            event.initial = false;
            co_await emit(std::move(event));
            co_return false;
        }
        if (*method == "notify_gcode_response") {
            auto line = first != nullptr ? json::text(*first) : std::nullopt;
            if (!line || !text::valid_utf8(*line) || text::is_blank(*line)) {
                co_return false;
            }
            json::object console;
            console["message"] = *first;
            if (second != nullptr) {
                console["time"] = *second;
            } else {
                console["time"] = static_cast<double>(client_.clock_.wall_ms()) / 1000.0;
            }
            MoonrakerEvent event = MoonrakerConsoleEvent{std::move(console)};
            co_await emit(std::move(event));
            co_return false;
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
                co_await emit_held_fault();
            }
            reconnect_immediately_ = true;
            co_return true;
        }
        if (*method == "notify_active_spool_set" || *method == "notify_spoolman_status_changed") {
            MoonrakerEvent event = MoonrakerSpoolEvent();
            co_await emit(std::move(event));
            co_return false;
        }
        if (*method == "notify_history_changed") {
            MoonrakerEvent event = MoonrakerPrintHistoryEvent{action_of(first, HISTORY_ACTIONS)};
            co_await emit(std::move(event));
            co_return false;
        }
        if (*method == "notify_job_queue_changed") {
            MoonrakerEvent event = MoonrakerJobQueueEvent{action_of(first, QUEUE_ACTIONS)};
            co_await emit(std::move(event));
            co_return false;
        }
        co_return false;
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

    awaitable<bool> hold_fault(MoonrakerKlippyStateEvent fault) {
        pending_klippy_fault_ = std::move(fault);
        pending_ready_confirmations_ = 0;
        co_await emit_held_fault();
        reconnect_immediately_ = true;
        co_return true;
    }

    // The answer to one of our requests; true ends the receive loop.
    awaitable<bool> answer(json::object& payload, const PendingRequest& request) {
        if (!same_revision(request.revision, client_.relay_subscription_revision())) {
            co_return false;  // asked under an older subscription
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
        json::value status = json::object();
        if (json::value* member = result->if_contains("status")) {
            status = std::move(*member);
        }
        protocol::validate_position_fields(status);
        if (auto fault = detail::klippy_fault_event(status)) {
            co_return co_await hold_fault(std::move(*fault));
        }
        if (pending_klippy_fault_) {
            ++pending_ready_confirmations_;
            if (pending_ready_confirmations_ < KLIPPY_READY_CONFIRMATIONS) {
                co_await emit_held_fault();
                reconnect_immediately_ = true;
                co_return true;
            }
            pending_klippy_fault_.reset();
            pending_ready_confirmations_ = 0;
        }
        MoonrakerStatusEvent event;
        event.status = std::move(status.get_object());
        event.initial = request.initial;
        event.objects = objects_;
        event.settings = settings_;
        event.features = features_;
        event.event_time = detail::finite_event_time(result->if_contains("eventtime"));
        event.gcode_help = gcode_help_;
        event.authoritative = true;
        co_await emit(std::move(event));
        co_return false;
    }

    MoonrakerClient& client_;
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
    ~EventStream() override { stop_producer(); }

    awaitable<std::optional<MoonrakerEvent>> next() override {
        auto state = state_;
        if (closed_ || state->finished) {
            co_return std::nullopt;
        }
        if (!state->producer) {
            auto executor = co_await asio::this_coro::executor;
            state->producer = platform::Task::spawn(executor, StatusStream::run(state));
        }
        state->demanded.set();
        std::exception_ptr failure;
        try {
            co_await state->produced.wait();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // The consumer was cancelled: so is the stream.
            closed_ = true;
            stop_producer();
            std::rethrow_exception(failure);
        }
        state->produced.clear();
        if (!state->slot) {
            co_return std::nullopt;
        }
        std::optional<MoonrakerEvent> event = std::move(state->slot);
        state->slot.reset();
        co_return event;
    }

    awaitable<void> close() override {
        closed_ = true;
        auto state = state_;
        stop_producer();
        co_await state->producer.join();
    }

private:
    // Once only: a second cancellation would cut the producer's own
    // clean-up (the closing handshake) short.
    void stop_producer() {
        if (!producer_stopped_) {
            producer_stopped_ = true;
            state_->producer.cancel();
        }
    }

    bool producer_stopped_ = false;
    std::shared_ptr<StatusStream> state_;
    bool closed_ = false;
};

}  // namespace

std::unique_ptr<MoonrakerEventStream> MoonrakerClient::status_events() { return std::make_unique<EventStream>(*this); }

}  // namespace quorvel::moonraker
