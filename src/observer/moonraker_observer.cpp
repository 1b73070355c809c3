/*
 * Follows one printer through its Moonraker event stream and turns what arrives into relay state
 * changes and broadcast messages. run() repeats passes; a pass has one stream consumed, and
 * on_event routes its events by type to the handlers. Beside it, one side task flushes the relay
 * state periodically, one keeps the spools current, and a third asks again for incomplete fan
 * settings. Status, marking, console and flush work holds the printer's state_publish_lock from
 * the state change through its broadcasts, so that messages leave in the order of the changes.
 * Data tied to one stream lives in a Frame, data tied to one run in a RunState.
 */
#include "observer/moonraker_observer.hpp"

#include "platform/log.hpp"
#include "protocol/protocol_catalog.hpp"
#include "protocol/protocol_console.hpp"
#include "protocol/protocol_moonraker.hpp"
#include "protocol/protocol_wire.hpp"
#include "relay/relay_protocol.hpp"
#include "relay/relay_state.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::observer {

namespace asio = boost::asio;
using moonraker::MoonrakerEvent;
using platform::awaitable;
using platform::Task;

namespace {

// Webhooks states that make on_status publish a Klippy marking instead of the status; any other
// text, or no state at all, is handled as a normal status.
constexpr std::array<std::string_view, 4> KLIPPY_FAULT_STATES = {"startup", "error", "disconnected", "shutdown"};
constexpr long long CONSOLE_HISTORY_COUNT = 100;

// Lives as long as the program, so a function can return a reference to it for an absent value.
const json::value NULL_VALUE;

// A limit or shape error of the relay state or of Moonraker's data: a type,
// value or overflow error (an overflow error is a value error).
bool is_refusal(const std::exception& error) noexcept {
    // The pointer form of dynamic_cast gives null on a mismatch instead of throwing, which fits
    // noexcept.
    return dynamic_cast<const ValueError*>(&error) != nullptr || dynamic_cast<const TypeError*>(&error) != nullptr;
}

// OverflowError is tested first because it is also a ValueError and would otherwise lose its own
// name. The last return takes whatever is left, so the caller checks is_refusal before.
std::string_view refusal_kind(const std::exception& error) noexcept {
    if (dynamic_cast<const OverflowError*>(&error) != nullptr) return "OverflowError";
    if (dynamic_cast<const TypeError*>(&error) != nullptr) return "TypeError";
    return "ValueError";
}

// Rethrows the pointer to get at the error's type, so it must not be null. Something thrown that
// is not a std::exception is named "Exception".
std::string kind_name(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return std::string(error_kind(e));
    } catch (...) {
        return "Exception";
    }
}

// multitool.spool_ids of a status, null when absent.
const json::value& spool_ids(const json::object& status) {
    const json::value* multitool = status.if_contains("multitool");
    const json::value* ids = multitool != nullptr ? json::find(*multitool, "spool_ids") : nullptr;
    return ids != nullptr ? *ids : NULL_VALUE;
}

// The default flags with the event's flags laid over them.
json::object next_features(const std::optional<moonraker::FeatureFlags>& features) {
    // A flag the event does not mention keeps its default, and a name unknown to the defaults is
    // added.
    json::object flags = core::default_moonraker_features();
    if (features) {
        for (const auto& [name, enabled] : *features) flags[name] = enabled;
    }
    return flags;
}

// No help at all becomes JSON null, while help without commands becomes an empty object, so the
// two stay distinguishable.
json::value gcode_help_value(const std::shared_ptr<const moonraker::GcodeHelp>& help) {
    if (!help) return nullptr;
    json::object commands;
    commands.reserve(help->size());
    for (const auto& [name, text] : *help) commands.emplace(name, text);
    return commands;
}

// A state message of webhooks as text: text as it is, "" when absent, any
// other value in its compact JSON form.
std::string message_text(const json::value* message) {
    if (message == nullptr) return {};
    if (auto text = json::text(*message)) return std::string(*text);
    return json::write_file(*message);
}

// The history lines the console store can take: a line it would refuse
// (text that is not valid UTF-8) would otherwise refuse the whole history.
json::array storable_lines(json::array history) {
    // The normalizing call serves as a check and its result is not used. Lines that pass keep
    // their order, which the overlap check later depends on.
    json::array lines;
    lines.reserve(history.size());
    for (auto& line : history) {
        try {
            protocol::normalize_console_message(line);
        } catch (const ValueError&) {
            continue;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// The texts of the history's lines that Moonraker also streams: its record
// of the commands it was sent is not among them.
std::vector<std::string> streamed_texts(const json::array& lines) {
    // Order and duplicates are kept, since ConsoleOverlap compares sequences of texts and not
    // single lines. Lines without a text message are skipped.
    std::vector<std::string> texts;
    for (const auto& line : lines) {
        const json::value* type = json::find(line, "type");
        if (type != nullptr && json::text(*type) == "command") continue;
        const json::value* message = json::find(line, "message");
        if (auto text = message != nullptr ? json::text(*message) : std::nullopt) texts.emplace_back(*text);
    }
    return texts;
}

}  // namespace

void ObserverHost::warn(const std::string& text) { platform::warn(text); }

// An initial status is accepted whatever its time and sets the new reference, even to none. After
// that, with 10.0 as the reference, 9.5 is rejected and 10.0 kept, a second 10.0 is accepted, and
// a status without a time is accepted and leaves 10.0 in place.
EventTimeDecision accept_status_event_time(std::optional<double> previous, std::optional<double> incoming,
                                           bool initial) {
    if (initial) return {true, incoming};
    if (incoming && previous && *incoming < *previous) return {false, previous};
    return {true, incoming ? incoming : previous};
}

// Starts a new comparison of streamed lines with a history just read. Lines still held from an
// earlier overlap are discarded, so a caller that wants them published must first take them from
// close().
void ConsoleOverlap::open(std::vector<std::string> history, std::uint64_t requests_sent) {
    open_ = true;
    requests_sent_ = requests_sent;
    history_ = std::move(history);
    received_.clear();
    held_.clear();
}

// Tells whether the received texts equal the beginning of the last `length` history texts. With
// history A B C and B received, length 2 compares B with the start of B C and holds, while length
// 1 compares it with C and fails. The size checks come first because they keep the iterators
// within both ranges.
bool ConsoleOverlap::repeats_end(std::size_t length) const {
    if (length > history_.size() || received_.size() > length) return false;
    return std::equal(received_.begin(), received_.end(), history_.end() - static_cast<std::ptrdiff_t>(length));
}

// Decides whether a streamed line is already in the history. With history A B C, a streamed B is
// held, since it may begin a repeat of B C; if C follows, both are dropped. If X follows instead,
// the repeat is disproved: the overlap closes and B and X are returned, in that order. An empty
// result means there is nothing to publish yet.
std::vector<json::object> ConsoleOverlap::take(json::object line) {
    const json::value* message = line.if_contains("message");
    const auto text = message != nullptr ? json::text(*message) : std::nullopt;
    bool held = false;
    // A line without text cannot be compared, so it counts as new and ends the overlap.
    if (text) {
        // Texts stay here even after a complete match, so that repeated texts are counted: with
        // history A A and a stream of A A A, two lines are dropped and the third is published.
        received_.emplace_back(*text);
        if (repeats_end(received_.size())) {
            // Everything received since the read repeats the history's end.
            held_.clear();
            return {};
        }
        // Looks for a longer ending of the history that the received texts could still grow into.
        // If there is one, the line is kept back until later lines decide.
        for (std::size_t length = received_.size() + 1; length <= history_.size() && !held; ++length) {
            held = repeats_end(length);
        }
    }
    if (held) {
        held_.push_back(std::move(line));
        return {};
    }
    // Held lines came before this one, so they go in front of it.
    std::vector<json::object> lines = close();
    lines.push_back(std::move(line));
    return lines;
}

// Returns the held lines and publishes nothing, so a caller that ignores the result loses them.
// The exchange leaves held_ empty for the next open().
std::vector<json::object> ConsoleOverlap::close() {
    open_ = false;
    history_.clear();
    received_.clear();
    return std::exchange(held_, {});
}

// Returns after the task has ended, so whatever the task uses may be released afterwards. An empty
// task is ignored, and a failure of the task is rethrown to the caller.
awaitable<void> cancel_task(Task task) {
    if (!task) co_return;
    task.cancel();
    co_await task.join();
    if (task.failed()) std::rethrow_exception(task.exception());
}

// What lives as long as one run: its side tasks, and the event that wakes
// the run when the current stream's consumer ends or the flush task fails.
struct MoonrakerObserver::RunState {
    platform::Executor executor;
    Task spool_task;
    Task flush_task;
    // Shared, because the tasks' done callbacks hold their own copy and may still set it when the
    // RunState is gone.
    std::shared_ptr<platform::AsyncEvent> attention = std::make_shared<platform::AsyncEvent>();
};

// What lives as long as one stream is consumed.
struct MoonrakerObserver::Frame {
    // The reference for accept_status_event_time; empty means that the next status is accepted
    // whatever its time.
    std::optional<double> last_event_time;
    // Started by an initial status with incomplete fan settings. The next initial status, a Klippy
    // fault, a disconnection or the end of the stream cancels it.
    Task retry_task;
    ConsoleOverlap console_overlap;
};

// The cloud is taken to know the default flags at the start, so the first initial status announces
// capabilities if its flags differ from them.
MoonrakerObserver::MoonrakerObserver(ObserverHost& observer_host, ObserverTimings timings)
    : host(observer_host), timings_(timings), announced_features_(core::default_moonraker_features()) {}

// ---------------------------------------------------------------- run

awaitable<void> MoonrakerObserver::run() {
    // The loop below has no normal exit: run ends by cancellation or by an exception, which is
    // rethrown once the clean-up is done.
    RunState run;
    run.executor = co_await asio::this_coro::executor;
    auto start_flush = [this, &run] {
        run.flush_task = Task::spawn(run.executor, flush_state());
        // The callback takes the shared event and not `run`, whose lifetime ends with this
        // coroutine. It signals failures only.
        run.flush_task.on_done([attention = run.attention](const Task& flush) {
            if (flush.failed()) attention->set();
        });
    };
    run.spool_task = Task::spawn(run.executor, observe_spoolman());
    start_flush();

    std::exception_ptr error;
    try {
        for (;;) {
            co_await pass(run);
            // A flush task that failed failed its pass; the next pass has a new one.
            if (run.flush_task.done()) start_flush();
            // Applies after a stream that ended by itself as well as after a failed pass, so a
            // stream that keeps ending at once is not reopened in a tight loop.
            co_await platform::sleep_for(timings_.stream_pause);
        }
    } catch (...) {
        error = std::current_exception();
    }
    // A cancellation is not a printer fault, so last_error keeps whatever reason it had.
    if (!platform::is_cancellation(error)) last_error = kind_name(error);

    // Clean-up runs every step whatever the one before met: a side task that
    // failed must not leave the other running or the printer marked online.
    co_await asio::this_coro::reset_cancellation_state();
    // The flush task ends before the offline marking below; otherwise it could still send a delta
    // after the printer was reported offline.
    try {
        co_await cancel_task(run.flush_task);
    } catch (...) {
    }
    try {
        co_await cancel_task(run.spool_task);
    } catch (...) {
    }
    host.printer().gcode_macros.reset();
    try {
        auto guard = co_await host.printer().state_publish_lock.lock();
        json::object message = host.printer().state.mark_offline();
        co_await host.broadcast(std::move(message));
    } catch (...) {
    }
    // The caller gets the error that ended the loop, cancellation included, and not one met during
    // the clean-up.
    std::rethrow_exception(error);
}

awaitable<void> MoonrakerObserver::pass(RunState& run) {
    // The flush task may have failed during the pause before this pass.
    bool flush_failed = run.flush_task.failed();
    if (!flush_failed) {
        std::shared_ptr<moonraker::MoonrakerClient> client = host.moonraker();
        std::shared_ptr<moonraker::MoonrakerEventStream> events = client->status_events();
        // Cleared before the consumer starts: the previous pass may have left it set, and clearing
        // it later could erase the signal of a consumer that ended at once.
        run.attention->clear();
        Task consumer =
            Task::spawn(run.executor, [this, events]() -> awaitable<void> { co_await consume(*events); });
        consumer.on_done([attention = run.attention](const Task&) { attention->set(); });

        std::exception_ptr interrupted;
        try {
            // Returns when the consumer has ended or the flush task has failed, and throws when
            // run itself is cancelled.
            co_await run.attention->wait();
        } catch (...) {
            interrupted = std::current_exception();
        }
        // The event does not tell who set it, so the flush task is asked directly.
        flush_failed = run.flush_task.failed();
        consumer.cancel();
        // A coroutine that was cancelled would have its next awaits cut short too. Resetting the
        // state lets the join and the close finish before the interruption is rethrown.
        if (interrupted) co_await asio::this_coro::reset_cancellation_state();
        co_await consumer.join();
        // The stream is closed before anything else happens.
        co_await events->close();
        if (interrupted) std::rethrow_exception(interrupted);

        if (consumer.failed()) {
            // A refused state is recoverable; any other failure ends the run.
            try {
                std::rethrow_exception(consumer.exception());
            } catch (const InvalidMoonrakerState& refused) {
                // on_status throws this with the kind of refusal, such as "TypeError". The pass
                // then goes on to the offline marking, and run opens a new stream after its pause.
                last_error = std::string(refused.what());
            }
        } else if (!flush_failed) {
            // No marking is sent on this path: the printer keeps its last published state until
            // the next stream reports.
            co_return;  // the stream ended by itself
        }
    }
    // Deltas would stop while the printer looks observed: a failed flush
    // task fails the pass.
    if (flush_failed) last_error = kind_name(run.flush_task.exception());
    auto guard = co_await host.printer().state_publish_lock.lock();
    co_await send_marking(nullptr);
}

// ---------------------------------------------------------------- events

awaitable<void> MoonrakerObserver::consume(moonraker::MoonrakerEventStream& events) {
    // Created anew for the stream, so event times and the console overlap do not carry over from
    // the one before.
    Frame frame;
    std::exception_ptr error;
    try {
        for (;;) {
            std::optional<MoonrakerEvent> event = co_await events.next();
            if (!event) break;
            co_await on_event(frame, *event);
        }
    } catch (...) {
        error = std::current_exception();
    }
    // Without this, a cancelled consumer could not wait for its retry task to end.
    if (platform::is_cancellation(error)) co_await asio::this_coro::reset_cancellation_state();
    std::exception_ptr retry_error;
    try {
        co_await cancel_task(std::exchange(frame.retry_task, Task()));
    } catch (...) {
        retry_error = std::current_exception();
    }
    // The stream's own error comes first; a failure of the retry task is reported only if the
    // stream ended without one.
    if (error) std::rethrow_exception(error);
    if (retry_error) std::rethrow_exception(retry_error);
}

awaitable<void> MoonrakerObserver::on_event(Frame& frame, const MoonrakerEvent& event) {
    if (std::holds_alternative<moonraker::MoonrakerDisconnectedEvent>(event)) {
        co_await on_disconnected(frame);
    } else if (const auto* klippy = std::get_if<moonraker::MoonrakerKlippyStateEvent>(&event)) {
        co_await on_klippy_state(frame, *klippy);
    } else if (const auto* console = std::get_if<moonraker::MoonrakerConsoleEvent>(&event)) {
        co_await on_console(frame, *console);
    } else if (std::holds_alternative<moonraker::MoonrakerSpoolEvent>(event)) {
        // Only wakes observe_spoolman, which does the fetching, so the stream's events do not wait
        // for it.
        host.printer().spool_refresh_requested.set();
    } else if (const auto* history = std::get_if<moonraker::MoonrakerPrintHistoryEvent>(&event)) {
        co_await on_change("printer.print_history.changed", history->action);
    } else if (const auto* queue = std::get_if<moonraker::MoonrakerJobQueueEvent>(&event)) {
        co_await on_change("printer.job_queue.changed", queue->action);
    } else if (const auto* status = std::get_if<moonraker::MoonrakerStatusEvent>(&event)) {
        co_await on_status(frame, *status);
    }
}

awaitable<void> MoonrakerObserver::on_status(Frame& frame, const moonraker::MoonrakerStatusEvent& event) {
    // Done before the event time is judged, so that held console lines are released even if the
    // status is then rejected as too old.
    if (event.authoritative && (event.initial || frame.console_overlap.ended_by(event.request_serial))) {
        co_await end_console_overlap(frame);
    }
    const EventTimeDecision decision = accept_status_event_time(frame.last_event_time, event.event_time, event.initial);
    frame.last_event_time = decision.time;
    if (!decision.accepted) co_return;
    if (event.initial) co_await cancel_task(std::exchange(frame.retry_task, Task()));

    const json::object& status = event.status;
    const json::value* webhooks = status.if_contains("webhooks");
    const json::value* state_value = webhooks != nullptr ? json::find(*webhooks, "state") : nullptr;
    const auto webhook_state = state_value != nullptr ? json::text(*state_value) : std::nullopt;
    // The status itself is not put into the relay state in this case; the Klippy marking stands in
    // for it.
    if (webhook_state &&
        std::find(KLIPPY_FAULT_STATES.begin(), KLIPPY_FAULT_STATES.end(), *webhook_state) !=
            KLIPPY_FAULT_STATES.end()) {
        // Klippy is not usable: the health route keeps showing why.
        last_error = std::string(*webhook_state);
        // The retry task takes the publish lock too, so it is ended before the lock is taken here.
        co_await cancel_task(std::exchange(frame.retry_task, Task()));
        const KlippyState klippy{std::string(*webhook_state), message_text(json::find(*webhooks, "state_message"))};
        auto guard = co_await host.printer().state_publish_lock.lock();
        co_await send_marking(&klippy);
        co_return;
    }
    // Cleared for a usable status; it is set again below while values are being refused.
    last_error.reset();

    core::PrinterRuntime& printer = host.printer();
    relay::RelayState& state = printer.state;
    const json::value& settings = event.settings ? *event.settings : NULL_VALUE;
    // Filled under the lock, but the task starts after the lock's scope has ended.
    std::optional<std::pair<std::shared_ptr<const moonraker::ObjectSet>, std::string>> retry;
    {
        auto guard = co_await printer.state_publish_lock.lock();
        // A copy, because spool_ids returns a reference into the state that accept() changes
        // below.
        const json::value previous_spool_ids = spool_ids(state.status());
        std::shared_ptr<const moonraker::ObjectSet> objects;
        json::object features;
        bool capabilities_changed = false;
        if (event.initial) {
            // An initial status without objects gets an empty set, so the dereferences below are
            // valid. For other statuses `objects` stays null and must not be dereferenced.
            objects = event.objects && !event.objects->empty() ? event.objects
                                                               : std::make_shared<const moonraker::ObjectSet>();
            features = next_features(event.features);
            // Against what the cloud was last told, so that a refused status
            // cannot swallow a change.
            capabilities_changed = !json::equal(features, announced_features_);
            printer.moonraker_features = features;
            printer.gcode_macros = std::make_shared<const protocol::GcodeMacroSet>(
                protocol::gcode_macro_commands(*objects));

            std::shared_ptr<moonraker::MoonrakerClient> client = host.moonraker();
            json::array history;
            auto read_history = [&]() -> awaitable<void> {
                history = co_await client->gcode_history(CONSOLE_HISTORY_COUNT);
            };
            // Without its history the console starts empty.
            co_await platform::failure_of(read_history);
            json::array lines = storable_lines(std::move(history));
            // Every request counted now went out before the history was read.
            frame.console_overlap.open(streamed_texts(lines), client->status_requests_sent);
            std::vector<std::string> macros = protocol::console_macro_names(*objects);
            json::array catalog = protocol::macro_catalog(*objects, settings, gcode_help_value(event.gcode_help));
            // The console goes out before the status is checked, so the history is published even
            // when the status is refused.
            json::object console = printer.console.replace(lines, macros, catalog);
            co_await host.broadcast(std::move(console));
        }

        std::vector<json::object> messages;
        std::optional<std::string_view> refused;
        // A value the relay cannot carry is repaired or left out; the rest goes on.
        relay::RefusedValues refused_values;
        // A position field that fails validation refuses the whole status, unlike single values
        // that admit_status can repair or leave out.
        try {
            protocol::validate_position_fields(status);
            json::object cut;
            const json::object& safe = relay::admit_status(status, cut, refused_values);
            messages = state.accept(safe, {.initial = event.initial,
                                           .authoritative = event.authoritative,
                                           .objects = event.objects.get(),
                                           .settings = event.settings.get()});
        } catch (const std::exception& error) {
            if (!is_refusal(error)) throw;
            // The view points to a string literal, so it stays valid after the error object is
            // gone.
            refused = refusal_kind(error);
        }
        // Leaving by exception releases the lock and ends the consumer; pass() catches this type
        // and marks the printer offline.
        if (refused) throw InvalidMoonrakerState(std::string(*refused));
        refused_values.add(state.take_refusals());
        // An initial status without refusals ends the refusing state and lets the same values be
        // warned about again. Any other status without refusals leaves refusing_ set, and
        // last_error is restored below.
        if (refused_values.empty() && event.initial) {
            refusing_ = false;
            warned_.clear();
        }
        note_refused(std::move(refused_values));
        if (refusing_) last_error = std::string(REFUSED_VALUES);

        // If a tool's spool changes from 3 to 7, the spool records are read again at once instead
        // of after the usual wait.
        if (!json::equal(spool_ids(state.status()), previous_spool_ids)) printer.spool_refresh_requested.set();
        co_await send_all(std::move(messages));
        // Testing `initial` first also protects the dereference of `objects`. The session id lets
        // the retry task recognize later that its state has been replaced.
        if (event.initial && !protocol::fan_configuration_settings_complete(*objects, settings)) {
            retry.emplace(objects, state.session_id());
        }
        if (event.initial && capabilities_changed) {
            json::object message = protocol::envelope("capabilities.snapshot", host.config().printer_id,
                                                      printer.capabilities());
            co_await host.broadcast(std::move(message));
            // Updated after the broadcast has returned: if the status was refused or the broadcast
            // failed, the next initial status still finds the difference and announces it.
            announced_features_ = std::move(features);
        }
    }
    if (retry) {
        auto executor = co_await asio::this_coro::executor;
        frame.retry_task =
            Task::spawn(executor, retry_configuration(std::move(retry->first), std::move(retry->second)));
    }
}

awaitable<void> MoonrakerObserver::on_disconnected(Frame& frame) {
    co_await end_console_overlap(frame);
    co_await cancel_task(std::exchange(frame.retry_task, Task()));
    // The next stream of times may start lower, so the old reference must not reject it.
    frame.last_event_time.reset();
    last_error = "disconnected";
    auto guard = co_await host.printer().state_publish_lock.lock();
    co_await send_marking(nullptr);
}

// Takes the same steps as on_disconnected, but the marking carries the state and message from the
// event.
awaitable<void> MoonrakerObserver::on_klippy_state(Frame& frame, const moonraker::MoonrakerKlippyStateEvent& event) {
    co_await end_console_overlap(frame);
    co_await cancel_task(std::exchange(frame.retry_task, Task()));
    frame.last_event_time.reset();
    last_error = event.state;
    const KlippyState klippy{event.state, event.message};
    auto guard = co_await host.printer().state_publish_lock.lock();
    co_await send_marking(&klippy);
}

awaitable<void> MoonrakerObserver::on_console(Frame& frame, const moonraker::MoonrakerConsoleEvent& event) {
    // During an overlap one streamed line can yield none, itself, or itself after the lines held
    // before it. Outside an overlap it passes straight through.
    std::vector<json::object> lines = frame.console_overlap.is_open() ? frame.console_overlap.take(event.message)
                                                                       : std::vector<json::object>(1, event.message);
    co_await append_console(std::move(lines));
}

awaitable<void> MoonrakerObserver::append_console(std::vector<json::object> lines) {
    if (lines.empty()) co_return;
    // Held for the whole batch, so no other publisher's message gets between its lines.
    auto guard = co_await host.printer().state_publish_lock.lock();
    for (const auto& line : lines) {
        json::object message;
        bool stored = true;
        try {
            message = host.printer().console.append(line);
        } catch (const ValueError&) {
            // A line the console store cannot hold (no text, not UTF-8) is dropped.
            stored = false;
        }
        // Outside the try, so a ValueError from the broadcast is not mistaken for a line that
        // cannot be stored.
        if (stored) co_await host.broadcast(std::move(message));
    }
}

awaitable<void> MoonrakerObserver::end_console_overlap(Frame& frame) {
    // Does nothing when no overlap is open, so handlers may call it without checking.
    if (frame.console_overlap.is_open()) co_await append_console(frame.console_overlap.close());
}

awaitable<void> MoonrakerObserver::on_change(std::string_view type, const std::string& action) {
    // Three readings of one moment: nothing waits between them.
    const relay::RelayState& state = host.printer().state;
    const std::int64_t epoch = state.connection_epoch();
    const std::string session = state.session_id();
    const std::int64_t observed_at = state.observed_at();
    json::object data;
    // The message carries the action alone, not the changed history or queue. Nothing in the relay
    // state changes here, and the lock is not taken.
    data["action"] = action;
    json::object message = protocol::envelope(
        type, host.config().printer_id, std::move(data),
        {.connection_epoch = epoch, .state_session_id = session, .observed_at = observed_at});
    co_await host.broadcast(std::move(message));
}

// ---------------------------------------------------------------- markings and sends

awaitable<void> MoonrakerObserver::send_marking(const KlippyState* klippy) {
    // Klipper may come back with other macros: none count until its object
    // list is read again.
    host.printer().gcode_macros.reset();
    // Callers hold state_publish_lock; it is not taken here. A null `klippy` marks the printer
    // offline, otherwise Klippy is marked unavailable with its state and message.
    relay::RelayState& state = host.printer().state;
    json::object message;
    bool unsendable = false;
    try {
        message = klippy != nullptr ? state.mark_klippy_unavailable(klippy->state, klippy->message)
                                    : state.mark_offline();
    } catch (const std::exception& error) {
        if (!is_refusal(error)) throw;
        unsendable = true;
    }
    // If the marking was refused, for example over the Klippy text, an offline marking goes out in
    // its place, so the cloud still learns that the printer is not usable.
    if (unsendable) message = mark_unsendable();
    co_await host.broadcast(std::move(message));
}

// The fallback for a state the relay refuses. It changes the state but does not broadcast: the
// caller sends the returned message while still holding the lock.
json::object MoonrakerObserver::mark_unsendable() {
    last_error = std::string(RELAY_STATE_LIMIT);
    json::object message = host.printer().state.mark_offline();
    host.moonraker()->subscription_changed.set();
    return message;
}

void MoonrakerObserver::note_refused(relay::RefusedValues refused) {
    if (refused.empty()) return;
    refusing_ = true;
    last_error = std::string(REFUSED_VALUES);
    // Each refusal once: the same value comes again with every complete status.
    constexpr std::size_t MOST_WARNED = 256;
    std::string line;
    for (const relay::RefusedValue& value : refused.kept()) {
        // Object "toolhead" with field "position" gives "toolhead.position (left out)"; an empty
        // field gives "toolhead (left out)". The suffix is part of the entry, so a repair and an
        // omission of the same field are warned about separately.
        std::string entry = value.object + (value.field.empty() ? "" : "." + value.field) +
                            (value.refusal == relay::Refusal::repaired ? " (text repaired)" : " (left out)");
        // Once 256 entries are remembered, new ones are no longer logged until an initial status
        // without refusals empties the set. This bounds both memory and log output.
        if (warned_.size() >= MOST_WARNED || !warned_.insert(entry).second) continue;
        line += (line.empty() ? "" : ", ") + entry;
    }
    if (line.empty()) return;
    // The count can exceed the kept entries: with 300 refused and 20 kept, the line ends in ", and
    // 280 more".
    if (refused.count() > refused.kept().size()) {
        line += ", and " + std::to_string(refused.count() - refused.kept().size()) + " more";
    }
    host.warn("printer values the relay cannot carry as they came: " + line);
}

awaitable<void> MoonrakerObserver::send_all(std::vector<json::object> messages) {
    // Waits for each broadcast before starting the next, which keeps the messages in order.
    for (auto& message : messages) co_await host.broadcast(std::move(message));
}

// ---------------------------------------------------------------- side tasks

awaitable<void> MoonrakerObserver::flush_state() {
    core::PrinterRuntime& printer = host.printer();
    for (;;) {
        // The guard below belongs to one turn of the loop, so the lock is free during this sleep.
        co_await platform::sleep_for(timings_.flush_period);
        auto guard = co_await printer.state_publish_lock.lock();
        std::vector<json::object> messages;
        bool unsendable = false;
        try {
            messages = printer.state.flush();
        } catch (const std::exception& error) {
            // Any other error fails this task; its done callback then wakes pass(), which marks
            // the printer offline, and run starts a new flush task.
            if (!is_refusal(error)) throw;
            unsendable = true;
        }
        if (unsendable) messages.push_back(mark_unsendable());
        note_refused(printer.state.take_refusals());
        co_await send_all(std::move(messages));
    }
}

awaitable<void> MoonrakerObserver::observe_spoolman() {
    core::PrinterRuntime& printer = host.printer();
    for (;;) {
        // Cleared before the fetch: a request that arrives while the fetch is running stays set
        // and makes the wait below return at once.
        printer.spool_refresh_requested.clear();
        std::shared_ptr<moonraker::MoonrakerClient> client = host.moonraker();
        json::object next;
        auto fetch = [&]() -> awaitable<void> { next = co_await client->relay_spools(); };
        const std::exception_ptr failure = co_await platform::failure_of(fetch);
        if (failure) {
            // Unreachable: the spools last fetched stay published.
            const json::value* known = printer.spoolman_state.if_contains("spools");
            // Before any successful fetch there are no known spools, and the list is empty.
            next = json::object();
            next["available"] = false;
            next["spools"] = known != nullptr ? *known : json::value(json::array());
        }
        const json::value* next_spools = next.if_contains("spools");
        // Only the spool records the relay can carry enter the relay state.
        const json::array spools = next_spools != nullptr && next_spools->is_array()
                                       ? relay::relayable_spools(next_spools->get_array())
                                       : json::array();
        // Compares the whole answer, so a change in "available" alone counts, while the check
        // below looks only at the spools held by the relay state.
        const bool changed = !json::equal(next, printer.spoolman_state);
        // An offline or Klippy marking empties the relay state's spools: put
        // them back even when Spoolman's answer is unchanged.
        const json::value* published = printer.state.metadata().if_contains("spools");
        const bool missing = published == nullptr || !json::equal(*published, spools);
        // This move ends the use of `next` and of pointers into it; `spools` is an array of its
        // own and remains usable.
        if (changed) printer.spoolman_state = std::move(next);
        if (changed || missing) {
            auto guard = co_await printer.state_publish_lock.lock();
            printer.state.update_metadata({.spools = &spools});
        }
        // A timeout is the normal periodic refresh; a set event ends the wait early.
        try {
            co_await platform::with_timeout(timings_.spoolman_wait, printer.spool_refresh_requested.wait());
        } catch (const TimeoutError&) {
        }
    }
}

awaitable<void> MoonrakerObserver::retry_configuration(std::shared_ptr<const moonraker::ObjectSet> objects,
                                                       std::string state_session_id) {
    core::PrinterRuntime& printer = host.printer();
    for (;;) {
        co_await platform::sleep_for(timings_.configuration_retry);
        std::shared_ptr<moonraker::MoonrakerClient> client = host.moonraker();
        std::optional<json::object> fetched;
        auto fetch = [&]() -> awaitable<void> { fetched = co_await client->configuration_settings(); };
        const std::exception_ptr failure = co_await platform::failure_of(fetch);
        // A failed fetch, an empty answer and, below, an incomplete one all lead to another sleep
        // and another try.
        if (failure || !fetched) continue;
        const json::value settings = std::move(*fetched);
        if (!protocol::fan_configuration_settings_complete(*objects, settings)) continue;

        // Taken after the fetch, so a slow answer does not hold up other publishers.
        auto guard = co_await printer.state_publish_lock.lock();
        relay::RelayState& state = printer.state;
        const json::object projection = state.state();
        const json::value* online = projection.if_contains("online");
        // Checked under the lock: with another session, or a printer no longer online, these
        // settings belong to a state that is gone, so the task ends without publishing them.
        if (state.session_id() != state_session_id || online == nullptr || !online->is_bool() || !online->get_bool()) {
            co_return;
        }
        std::vector<json::object> messages;
        bool unsendable = false;
        try {
            state.update_metadata({.settings = &settings});
            // Forced so that the completed settings go out now, in the same hold of the lock.
            messages = state.flush({.force = true});
        } catch (const std::exception& error) {
            if (!is_refusal(error)) throw;
            unsendable = true;
        }
        if (unsendable) messages.push_back(mark_unsendable());
        note_refused(state.take_refusals());
        co_await send_all(std::move(messages));
        // One complete set of settings is enough; a later initial status starts a new task if it
        // needs one.
        co_return;
    }
}

}  // namespace quorvel::observer
