#pragma once
// The executor of remote commands: de-duplication, lanes, expiry, the run of
// one command through the Moonraker client, and its result.
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "commands/commands_policy.hpp"
#include "moonraker/moonraker.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/json.hpp"

namespace quorvel::commands {

// The Moonraker operations remote commands need: gcode, emergency_stop,
// start_print, delete_gcode, job_queue, add_queue_job, remove_queue_job,
// clear_job_queue, pause_job_queue, start_job_queue and jump_queue_job, all
// virtual, so that tests give a fake (through the client's protected
// constructor). Failures are exceptions: a cancellation passes through, an
// HTTP error status is platform::HttpStatusError, anything else is another
// error. Two calls may be in progress at once (an emergency stop beside
// another command).
using MoonrakerCommandClient = moonraker::MoonrakerClient;

// The command names the cloud may send ("raw.gcode" is accepted besides them).
inline constexpr std::array<std::string_view, 28> REMOTE_COMMANDS = {
    "printer.emergency_stop", "print.start", "file.delete", "job_queue.add", "job_queue.remove",
    "job_queue.clear", "job_queue.start", "job_queue.pause", "job_queue.jump", "motion.jog",
    "extruder.manual_move", "print.pause", "print.resume", "print.cancel", "print.exclude_object",
    "motion.home", "motion.disable_motors", "motion.set_speed_factor", "motion.set_extrude_factor",
    "extruder.set_pressure_advance", "heater.set_target", "fan.set_speed", "tool.select", "spool.assign",
    "lighting.set", "macro.execute", "klipper.restart", "firmware.restart",
};
// How far after arrival `expiresAt` may lie.
inline constexpr std::int64_t REMOTE_COMMAND_MAX_TTL_MS = 10000;
inline constexpr std::int64_t EMERGENCY_STOP_MAX_TTL_MS = 5000;
// The statuses with which Moonraker rejects a command for good.
inline constexpr std::array<unsigned, 23> DEFINITIVE_HTTP_REJECTIONS = {
    400, 401, 403, 404, 405, 406, 407, 409, 410, 411, 412, 413,
    414, 415, 416, 417, 421, 422, 423, 424, 426, 428, 431,
};

// The request id of a command request: text of 1 to 80 code points without
// white space; ValueError "Invalid requestId" otherwise.
std::string required_request_id(const json::object& values);
// Whether a value is text the executor takes as a request id.
bool acceptable_request_id(const json::value& value) noexcept;

// The cloud's clock as the agent sees it: its current reading, and how far
// it runs from the local wall clock (cloud minus local), in milliseconds.
struct CloudTime {
    std::int64_t now_ms = 0;
    std::int64_t offset_ms = 0;
};
using CloudTimeProvider = std::function<CloudTime()>;

// What the executor answers a request without running anything: nothing
// yet (`fresh`: a new request id), nothing now (`running`: its run is going
// and answers it), or `result` (`answered`: stored for the same command, or
// the refusal of a request id used for another one).
struct Recall {
    enum class Kind { fresh, running, answered };
    Kind kind = Kind::fresh;
    json::object result;
};

using StateProvider = std::function<StateObservation()>;
using RawGcodeProvider = std::function<bool()>;
// The feature map the runtime holds at the call, not a copy.
using FeatureProvider = std::function<const json::object&()>;
// The printer's macro set as the runtime shares it; null while unknown.
using MacroProvider = std::function<std::shared_ptr<const protocol::GcodeMacroSet>()>;

// The results of the last 256 request ids, oldest first, each with the
// command it answered (a digest of its name and parameters).
class ResultCache {
public:
    static constexpr std::size_t CAPACITY = 256;
    const json::object* find(const std::string& request_id) const;
    // The command the stored result of `request_id` answered; null when none is stored.
    const std::string* command_of(const std::string& request_id) const;
    // Stores the result as the newest entry and drops the oldest beyond CAPACITY.
    const json::object& store(const std::string& request_id, json::object result, std::string command = {});
    std::size_t size() const noexcept { return order_.size(); }

private:
    struct Entry {
        std::string request_id;
        json::object result;
        std::string command;
    };
    std::list<Entry> order_;
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// The command a request asks for, as the executor compares requests that
// share an id: a digest of its name and parameters (not its expiry).
std::string command_fingerprint(const json::object& request);

class CommandExecutor {
public:
    // Any provider may be empty: the policy then treats what it gives as unknown.
    CommandExecutor(std::shared_ptr<MoonrakerCommandClient> moonraker, StateProvider state_provider,
                    RawGcodeProvider raw_gcode_enabled, FeatureProvider feature_provider,
                    MacroProvider macro_provider, platform::Clock clock = platform::Clock::system());
    CommandExecutor(const CommandExecutor&) = delete;
    CommandExecutor& operator=(const CommandExecutor&) = delete;

    // Runs one command request at most once and returns its result record
    // (`requestId`, `state`, `message`): a known request id gets its stored
    // result, one still running joins that run, and one used for another
    // command gets a failed result without running. The request id is looked
    // up and claimed at the call, before anything waits, so requests are
    // told apart in the order of the calls. `before_execute` is called
    // inside the lane right before the policy check; it refuses by throwing
    // (a PermissionError, ValueError, TypeError or KeyError becomes a failed
    // result with its text). Throws ValueError "Invalid requestId" at the
    // call for an unacceptable request id; the awaitable ends with the
    // cancellation when the caller is cancelled or the run it joined was
    // cancelled before dispatch. A claim whose awaitable is dropped unawaited
    // is given up as a run cancelled before dispatch.
    platform::awaitable<json::object> execute(json::object request, std::function<void()> before_execute = {});

    // What a request that cannot run now is answered, without running it.
    Recall recall(const json::object& request) const;

    // The emergency stops sent to Moonraker and not yet answered. Each runs
    // in a task of its own that outlives the command that sent it (and fails
    // when the request does), so that shut-down can let it finish.
    std::vector<platform::Task> emergency_stops_in_flight() const;

    std::shared_ptr<MoonrakerCommandClient> moonraker;
    StateProvider state_provider;
    RawGcodeProvider raw_gcode_enabled;
    FeatureProvider feature_provider;
    MacroProvider macro_provider;
    // Expiries are the cloud's wall-clock times and are judged by its clock;
    // empty: the local wall clock, taken as the cloud's.
    CloudTimeProvider cloud_time;
    ResultCache results;

private:
    using Callback = std::function<void()>;
    class Claim;
    struct InFlight {
        platform::SharedFuture<json::object> future;
        std::string command;
    };

    // What is known of a request id for `command`, its fingerprint.
    Recall recall(const std::string& request_id, const std::string& command) const;
    platform::awaitable<json::object> own(Claim claim, json::object request, Callback before_execute);
    platform::awaitable<json::object> execute_once(const std::string& request_id, const json::object& request,
                                                   const Callback& before_execute, const Callback& mark_dispatched);
    platform::awaitable<json::object> run_steps(const std::string& request_id, const json::object& request,
                                                const Callback& before_execute, const Callback& dispatch);
    // Waits for the lane until `expires_at` (cloud time); no guard once it has passed.
    platform::awaitable<std::optional<platform::AsyncMutex::Guard>> wait_for_lane(platform::AsyncMutex& lane,
                                                                                std::int64_t expires_at);
    CloudTime cloud_now() const;
    void authorize(std::string_view name, const json::object& parameters);
    // A print start answered "succeeded" or "unknown" counts as an active
    // print until a status observed after it says otherwise.
    void note_outcome(std::string_view name, std::string_view state);
    json::object remember(const std::string& request_id, std::string_view state, std::string_view message = {});

    platform::awaitable<void> execute_emergency_stop();
    platform::awaitable<void> execute_job_queue(std::string_view name, const json::object& parameters,
                                                const Callback& mark_dispatched);
    platform::awaitable<void> save_gcode_state(const std::string& name);
    // What became of a move sent between saving and restoring the G-code
    // state `name` (the save's own failure is thrown).
    struct MoveErrors {
        std::exception_ptr move;
        std::exception_ptr restore;
    };
    platform::awaitable<MoveErrors> move_under_saved_state(const std::string& name, std::string move);
    // Send `move`, a jog's or an extrusion's script, under a saved G-code state.
    platform::awaitable<void> execute_jog(std::string move);
    platform::awaitable<void> execute_manual_extrude(std::string move, const std::string& request_id);

    platform::Clock clock_;
    platform::AsyncMutex normal_lock_;
    platform::AsyncMutex emergency_lock_;
    // Claimed request ids whose run is going. Looked up and claimed without
    // waiting, so no lock guards it.
    std::unordered_map<std::string, InFlight> in_flight_;
    std::vector<platform::Task> emergency_stops_;
    // The observation time of the printer state when a print start was
    // answered; cleared once a later observation is seen.
    std::optional<std::int64_t> print_start_observed_at_;
};

}  // namespace quorvel::commands
