#pragma once
// The printer state observer: reads the Moonraker client's event stream and,
// under the printer runtime's publish lock, feeds the relay state, the
// console store and the feature flags, handing every message this produces to
// the cloud connection. Side tasks flush held-back state, follow Spoolman and
// fetch configuration settings that arrived incomplete.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/printer_runtime.hpp"
#include "moonraker/moonraker.hpp"
#include "platform/async.hpp"
#include "platform/errors.hpp"
#include "platform/json.hpp"
#include "relay/relay_protocol.hpp"

namespace quorvel::observer {

// What the observer uses of the application.
class ObserverHost {
public:
    virtual const core::Config& config() const = 0;
    virtual core::PrinterRuntime& printer() = 0;
    // The Moonraker client; the observer runs only after start-up made it.
    virtual const std::shared_ptr<moonraker::MoonrakerClient>& moonraker() const = 0;
    // Sends one complete message on the current authorized relay socket, or
    // drops it when there is none. Only cancellation passes on.
    virtual platform::awaitable<void> broadcast(json::object message) = 0;
    // One line for the operator, "warning: " and `text`, on standard error.
    virtual void warn(const std::string& text);

protected:
    ~ObserverHost() = default;
};

// The relay state refused what Moonraker reported; the message is the name of
// the refusal's kind ("TypeError", "ValueError" or "OverflowError").
QUORVEL_ERROR_KIND(InvalidMoonrakerState, ValueError);

// Seconds between two fetches of incomplete configuration settings.
inline constexpr int CONFIGURATION_RETRY_SECONDS = 30;
// The observer's last error after the relay state could not build a message.
inline constexpr std::string_view RELAY_STATE_LIMIT = "relay_state_limit";
// The observer's last error while values of the printer are repaired or left
// out on their way into the relay state (the kind of their refusal).
inline constexpr std::string_view REFUSED_VALUES = "ValueError";

// The observer's waits; tests shorten them.
struct ObserverTimings {
    platform::Duration stream_pause = std::chrono::seconds(2);
    platform::Duration flush_period = std::chrono::milliseconds(200);
    platform::Duration spoolman_wait = std::chrono::seconds(60);
    platform::Duration configuration_retry = std::chrono::seconds(CONFIGURATION_RETRY_SECONDS);
};

// Whether a status event may be applied, so that status never moves back in
// time, and the event time to keep: an initial event always passes; an
// event older than the previous one does not; an equal time passes.
struct EventTimeDecision {
    bool accepted;
    std::optional<double> time;
    bool operator==(const EventTimeDecision&) const = default;
};
EventTimeDecision accept_status_event_time(std::optional<double> previous, std::optional<double> incoming,
                                           bool initial);

// Console lines that would arrive twice. The console history, read after the
// answer to a subscription, already holds the lines printed between that
// answer and the read, and the stream delivers them after the answer all the
// same: lines that repeat, in order, the end of the history are dropped. A
// line that may still turn out to be such a repeat is held until it is known.
// Every repeat comes before the answer to the first status request sent after
// the read: that answer ends the overlap.
class ConsoleOverlap {
public:
    // Starts over with the message texts of the history's lines, oldest
    // first, and the client's count of status requests sent after the read.
    void open(std::vector<std::string> history, std::uint64_t requests_sent);
    bool is_open() const noexcept { return open_; }
    // Whether an answer to the request of this serial ends the overlap.
    bool ended_by(std::uint64_t request_serial) const noexcept {
        return open_ && request_serial > requests_sent_;
    }
    // A console line that arrived while open: the lines to append now, in
    // their order (held lines first). Once a line cannot be a repeat the
    // overlap ends.
    std::vector<json::object> take(json::object line);
    // Ends the overlap: the held lines, to append.
    std::vector<json::object> close();

private:
    // Whether the texts received so far are the first of the last `length` lines of the history.
    bool repeats_end(std::size_t length) const;

    bool open_ = false;
    std::uint64_t requests_sent_ = 0;
    std::vector<std::string> history_;
    std::vector<std::string> received_;
    std::vector<json::object> held_;
};

// Cancels `task` (when there is one) and waits for its end. Its cancellation
// is swallowed; another failure it ended with is rethrown.
platform::awaitable<void> cancel_task(platform::Task task);

class MoonrakerObserver {
public:
    explicit MoonrakerObserver(ObserverHost& host, ObserverTimings timings = {});
    MoonrakerObserver(const MoonrakerObserver&) = delete;
    MoonrakerObserver& operator=(const MoonrakerObserver&) = delete;

    // The observer's endless loop: ends only by cancellation or by a failure
    // it cannot recover from, after marking the printer offline.
    platform::awaitable<void> run();

    ObserverHost& host;
    // Set and cleared only by the application (activate, clear, stop).
    platform::Task task;
    // Short reason of the latest failure: "" at start, none (null) after a
    // status event that was applied.
    std::optional<std::string> last_error = std::string();

private:
    struct RunState;
    struct Frame;
    struct KlippyState {
        std::string state;
        std::string message;
    };

    platform::awaitable<void> pass(RunState& run);
    platform::awaitable<void> consume(moonraker::MoonrakerEventStream& events);
    platform::awaitable<void> on_event(Frame& frame, const moonraker::MoonrakerEvent& event);
    platform::awaitable<void> on_status(Frame& frame, const moonraker::MoonrakerStatusEvent& event);
    platform::awaitable<void> on_disconnected(Frame& frame);
    platform::awaitable<void> on_klippy_state(Frame& frame, const moonraker::MoonrakerKlippyStateEvent& event);
    platform::awaitable<void> on_console(Frame& frame, const moonraker::MoonrakerConsoleEvent& event);
    // Appends the lines to the console store and sends each, under the publish lock.
    platform::awaitable<void> append_console(std::vector<json::object> lines);
    // Ends the frame's console overlap, appending the lines it held.
    platform::awaitable<void> end_console_overlap(Frame& frame);
    platform::awaitable<void> on_change(std::string_view type, const std::string& action);
    platform::awaitable<void> flush_state();
    platform::awaitable<void> observe_spoolman();
    platform::awaitable<void> retry_configuration(std::shared_ptr<const moonraker::ObjectSet> objects,
                                                  std::string state_session_id);
    // Marks the printer offline (or Klippy unavailable, when given) and sends
    // the snapshot; the caller holds the publish lock. A relay limit error is
    // answered by mark_unsendable().
    platform::awaitable<void> send_marking(const KlippyState* klippy);
    // The relay state cannot build a message within the relay limits: the
    // printer is marked offline and Moonraker asked for a fresh status. The
    // caller holds the publish lock.
    json::object mark_unsendable();
    platform::awaitable<void> send_all(std::vector<json::object> messages);
    // Values refused on their way into the relay state, with those the relay
    // state left out since: they show in last_error, and each once in a
    // warning line until a status with no refusal starts the printer afresh.
    void note_refused(relay::RefusedValues refused);

    ObserverTimings timings_;
    // The feature flags the observer last announced with capabilities.snapshot.
    json::object announced_features_;
    // Values have been refused since the last initial status without refusals.
    bool refusing_ = false;
    std::set<std::string> warned_;  // the refusals warned of meanwhile
};

}  // namespace quorvel::observer
