/*
 * Carries out one remote command against Moonraker and answers with a record of request id, state
 * and message. execute looks the id up in the stored results and the running commands before any
 * waiting, so a repeated request gets the stored answer or joins the run, and only a new id is
 * claimed. A claimed run goes through own, execute_once and run_steps, which check it, wait for a
 * lane, authorize it and send it. The dispatch callback marks the point after which Moonraker may
 * have acted: a refusal before it is "failed" with its own text, while one raised after it is
 * "unknown". The in-flight entry has to outlive the storing of the result, because remember reads
 * the command's fingerprint from it.
 */
#include "commands/commands_executor.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <variant>

#include "commands/commands_compiler.hpp"
#include "platform/http_client.hpp"
#include "platform/text.hpp"
#include "platform/unicode.hpp"
#include "security/openssl.hpp"

namespace quorvel::commands {

namespace asio = boost::asio;
using platform::awaitable;

namespace {

// Messages of stored or returned results. They stand in for the text of a Moonraker or connection
// error, which is not passed on to the requester.
constexpr std::string_view UNCONFIRMED = "Moonraker result was not confirmed";
constexpr std::string_view REJECTED = "Moonraker rejected command";
constexpr std::string_view REFUSED_CONNECTION = "Moonraker refused the connection";
constexpr std::string_view ID_REUSED = "Request id was already used for another command";

// The longest a lane is waited for before the expiry is read again.
constexpr std::int64_t LANE_WAIT_SLICE_MS = 60'000;

// The outcome of a command after dispatch could not be confirmed.
QUORVEL_ERROR_KIND(CommandResultUnknown, Error);

// T is deduced from both arguments and has to come out the same, so a std::string must be turned
// into a string_view before it is looked up in an array of views.
template <std::size_t N, class T>
bool contains(const std::array<T, N>& set, const T& value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

// Expiries far beyond any clock reading are held here, which keeps every
// comparison with the clock as it was and far from overflow.
constexpr std::int64_t EXPIRY_BOUND = std::int64_t{1} << 62;

// Both bounds are powers of two and exact as doubles, so the cast always gets a value that fits:
// 1e300 becomes 2^62. NaN would pass through the clamp, which is why expiry_of refuses values that
// are not finite first.
std::int64_t bounded(double value) {
    return static_cast<std::int64_t>(std::clamp(value, -static_cast<double>(EXPIRY_BOUND),
                                                static_cast<double>(EXPIRY_BOUND)));
}

// `expiresAt` as whole milliseconds; 0 when absent. Numbers are cut toward
// zero, booleans give 0 or 1, and text must spell a whole decimal number.
std::int64_t expiry_of(const json::object& request) {
    const json::value* value = request.if_contains("expiresAt");
    // With a clock reading after 1970 a 0 lies in the past, so run_steps answers a request without
    // an expiry as "expired".
    if (value == nullptr) return 0;
    switch (value->kind()) {
    case json::kind::bool_:
        return value->get_bool() ? 1 : 0;
    case json::kind::int64:
        return value->get_int64();
    case json::kind::uint64:
        // Compared while still unsigned: a value of 2^63 or more has no signed counterpart and
        // would turn negative in the cast.
        return value->get_uint64() > static_cast<std::uint64_t>(EXPIRY_BOUND) ? EXPIRY_BOUND
                                                                                : static_cast<std::int64_t>(value->get_uint64());
    case json::kind::double_: {
        const double number = value->get_double();
        if (!std::isfinite(number)) throw ValueError("Invalid expiresAt");
        // The fraction goes before the bounds are applied: 1500.9 gives 1500 and -0.5 gives 0.
        return bounded(std::trunc(number));
    }
    case json::kind::string: {
        std::string_view digits = text::strip(json::sv(value->get_string()));
        bool negative = false;
        // One sign at most is taken off. In "+-5" the second sign then fails the digit check, and
        // a lone "-" leaves nothing and is refused as empty.
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
            negative = digits.front() == '-';
            digits.remove_prefix(1);
        }
        if (digits.empty()) throw ValueError("Invalid expiresAt");
        std::int64_t magnitude = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') throw ValueError("Invalid expiresAt");
            // The test comes before the multiplication, so nothing overflows. 2^62 / 10 is
            // 461168601842738790; the largest magnitude still multiplied ends in 789 and gives at
            // most 4611686018427387899, just under 2^62. Once at the bound the value stays there,
            // yet the loop reads on, so a stray letter after many digits is still refused.
            magnitude = magnitude >= EXPIRY_BOUND / 10 ? EXPIRY_BOUND : magnitude * 10 + (c - '0');
        }
        return negative ? -magnitude : magnitude;
    }
    default:
        // Null, arrays and objects end here. Nothing has been dispatched at this point, so
        // execute_once reports the text as a failure.
        throw TypeError("Invalid expiresAt");
    }
}

// MOVE=0 brings back the saved G-code state without travelling to the saved position, so a
// finished jog stays where it went.
std::string restore_script(const std::string& state_name) {
    return "RESTORE_GCODE_STATE NAME=" + state_name + " MOVE=0";
}

// The first 24 letters and digits of the request id.
std::string extrusion_state_name(std::string_view request_id) {
    // Other characters are dropped because the name becomes a parameter in a G-code line:
    // "job-42/a" gives QUORVEL_EXTRUDE_job42a. Ids that differ only in punctuation or after the
    // 24th kept character share a name; the normal lane keeps their runs from overlapping. An id
    // with no letter or digit leaves the bare prefix.
    std::string name = "QUORVEL_EXTRUDE_";
    std::size_t kept = 0;
    while (!request_id.empty() && kept < 24) {
        char32_t cp = 0;
        const std::size_t length = text::decode_one(request_id, cp);
        // Without this stop a sequence that cannot be decoded would remove zero bytes per round
        // and the loop would never end.
        if (length == 0) break;
        if (unicode::is_alnum(cp)) {
            text::append_utf8(name, cp);
            ++kept;
        }
        request_id.remove_prefix(length);
    }
    return name;
}

// Gives an empty view instead of throwing when the name is missing or not text, so it can be used
// while an error is being sorted. The view points into the request, which has to outlive it.
std::string_view name_of(const json::object& request) {
    const json::value* name = request.if_contains("name");
    return name != nullptr && name->is_string() ? json::sv(name->get_string()) : std::string_view();
}

json::object result_record(const std::string& request_id, std::string_view state, std::string_view message) {
    json::object result;
    result["requestId"] = request_id;
    result["state"] = state;
    result["message"] = message;
    return result;
}

// execute is an ordinary function that returns an awaitable, so an answer known at once has to be
// wrapped in one.
awaitable<json::object> ready(json::object result) { co_return result; }

// The future is taken by value: the coroutine keeps its own handle, and the owner may erase the
// in-flight entry before the joiner resumes.
awaitable<json::object> join(platform::SharedFuture<json::object> future) {
    // Shielded: a joiner's cancellation never reaches the owner's run.
    co_return co_await future.wait();
}

// The cause is rethrown first because throw_with_nested attaches the exception being handled at
// that moment. The new type makes execute_once answer "unknown" whatever the cause was.
[[noreturn]] void raise_unknown(std::exception_ptr cause) {
    try {
        std::rethrow_exception(cause);
    } catch (...) {
        std::throw_with_nested(CommandResultUnknown(std::string(UNCONFIRMED)));
    }
}

}  // namespace

// Accepts 1 to 80 characters, counted as code points and not bytes, so 80 two-byte letters pass
// with 160 bytes. White space is refused anywhere in the id, not just at its ends.
bool acceptable_request_id(const json::value& value) noexcept {
    if (!value.is_string()) return false;
    std::string_view rest = json::sv(value.get_string());
    std::size_t count = 0;
    while (!rest.empty()) {
        char32_t cp = 0;
        // Text without a UTF-8 form could never travel back in a result.
        const std::size_t length = text::decode_one(rest, cp);
        if (length == 0 || text::is_strip_space(cp) || ++count > 80) return false;
        rest.remove_prefix(length);
    }
    return count >= 1;
}

// Throws out of execute itself, at the call: without a usable id there is nothing to store a
// result under or to join.
std::string required_request_id(const json::object& values) {
    const json::value* value = values.if_contains("requestId");
    if (value == nullptr || !acceptable_request_id(*value)) throw ValueError("Invalid requestId");
    return std::string(json::sv(value->get_string()));
}

// ---------------------------------------------------------------- ResultCache

const json::object* ResultCache::find(const std::string& request_id) const {
    // The pointer leads into the list entry and holds until a store replaces or drops that id.
    // Looking a result up does not renew it; its age counts from when it was stored.
    const auto found = index_.find(request_id);
    return found == index_.end() ? nullptr : &found->second->result;
}

const std::string* ResultCache::command_of(const std::string& request_id) const {
    const auto found = index_.find(request_id);
    return found == index_.end() ? nullptr : &found->second->command;
}

const json::object& ResultCache::store(const std::string& request_id, json::object result, std::string command) {
    // An id stored again loses its old entry first, so it moves to the back of the list as the
    // newest and the index never points at an erased entry.
    if (const auto found = index_.find(request_id); found != index_.end()) {
        order_.erase(found->second);
        index_.erase(found);
    }
    order_.push_back({request_id, std::move(result), std::move(command)});
    index_.emplace(request_id, std::prev(order_.end()));
    while (order_.size() > CAPACITY) {
        // The index entry has to go first, since its key is read from the list entry that
        // pop_front destroys. The front is the oldest stored result.
        index_.erase(order_.front().request_id);
        order_.pop_front();
    }
    return order_.back().result;
}

std::string command_fingerprint(const json::object& request) {
    json::array command;
    const json::value* name = request.if_contains("name");
    const json::value* parameters = request.if_contains("parameters");
    // Only name and parameters count. A resend with a later expiresAt therefore still matches its
    // first sending, and a missing field counts the same as a null one.
    command.push_back(name != nullptr ? *name : json::value());
    command.push_back(parameters != nullptr ? *parameters : json::value());
    try {
        // A digest keeps 256 stored results small whatever the parameters hold.
        return security::detail::sha256(json::write_file(command));
    } catch (const ValueError&) {
        // Text without a UTF-8 form is refused by every command; such a
        // request matches no other.
        static std::uint64_t unmatched = 0;
        // The counter gives even an identical resend a new text: the first is "!1", the second
        // "!2", so the second is answered as a reused id while the first is running or stored.
        return "!" + std::to_string(++unmatched);
    }
}

// ---------------------------------------------------------------- CommandExecutor

CommandExecutor::CommandExecutor(std::shared_ptr<MoonrakerCommandClient> moonraker_client, StateProvider state,
                                 RawGcodeProvider raw_gcode, FeatureProvider features, MacroProvider macros,
                                 platform::Clock clock)
    : moonraker(std::move(moonraker_client)),
      state_provider(std::move(state)),
      raw_gcode_enabled(std::move(raw_gcode)),
      feature_provider(std::move(features)),
      macro_provider(std::move(macros)),
      clock_(std::move(clock)) {}

// An owner's hold on its request id: the in-flight entry and the future its
// joiners wait for. Released by the run's end, or, when the run never ran
// (its awaitable dropped, its task cancelled before it started), by the
// destructor, as a run cancelled before dispatch.
class CommandExecutor::Claim {
public:
    // The in-flight entry shares this claim's future, so setting it here reaches the joiners that
    // copied it from the map. The member is named with this-> because the parameter of the same
    // name has already been moved from.
    Claim(CommandExecutor& executor, std::string request_id, std::string command)
        : executor_(&executor), request_id(std::move(request_id)) {
        executor_->in_flight_.emplace(this->request_id, InFlight{future, std::move(command)});
    }
    // The source is left without an executor, so its destructor does nothing and the id is freed
    // once, by the claim that ends up in own's frame.
    Claim(Claim&& other) noexcept
        : executor_(std::exchange(other.executor_, nullptr)),
          request_id(std::move(other.request_id)),
          future(other.future) {}
    Claim& operator=(Claim&&) = delete;
    ~Claim() { release(); }

    // Joiners still waiting end with a cancellation; the id is free again.
    void release() noexcept {
        // A null executor means the claim was moved away or released before, which lets own
        // release early and the destructor run afterwards.
        if (executor_ == nullptr) return;
        future.cancel();
        auto& in_flight = std::exchange(executor_, nullptr)->in_flight_;
        // Comparing the futures makes sure that only the entry this claim made is erased, never
        // one that another claim holds under the same id.
        if (const auto running = in_flight.find(request_id); running != in_flight.end() && running->second.future == future) {
            in_flight.erase(running);
        }
    }

private:
    CommandExecutor* executor_;

public:
    const std::string request_id;
    platform::SharedFuture<json::object> future;
};

// A plain function and not a coroutine, which is why its body runs at the call. Called twice with
// the same id and command before either is awaited, the first call claims the id and the second
// joins it.
awaitable<json::object> CommandExecutor::execute(json::object request, std::function<void()> before_execute) {
    // Everything up to the claim happens at the call, without waiting: the
    // order of the calls is the order in which requests are told apart.
    std::string request_id = required_request_id(request);
    std::string command = command_fingerprint(request);
    Recall known = recall(request_id, command);
    if (known.kind == Recall::Kind::answered) return ready(std::move(known.result));
    // The entry is certain to exist: recall has just found it, and nothing is awaited in between.
    if (known.kind == Recall::Kind::running) return join(in_flight_.at(request_id).future);
    Claim claim(*this, std::move(request_id), std::move(command));
    return own(std::move(claim), std::move(request), std::move(before_execute));
}

// Looks a request up without claiming its id. An unusable id gives the default Recall, the same as
// an id that is not known.
Recall CommandExecutor::recall(const json::object& request) const {
    const json::value* id = request.if_contains("requestId");
    if (id == nullptr || !acceptable_request_id(*id)) return {};
    return recall(std::string(json::sv(id->get_string())), command_fingerprint(request));
}

Recall CommandExecutor::recall(const std::string& request_id, const std::string& command) const {
    // Stored results go first, because for a short while a finished run is both stored and still
    // in flight. An id known for another command falls through to the last line: if "a1" was used
    // for print.start, a file.delete under "a1" gets a failed answer. That answer is not stored,
    // so the first command keeps its result.
    if (const json::object* stored = results.find(request_id)) {
        if (*results.command_of(request_id) == command) return {Recall::Kind::answered, *stored};
    } else if (const auto running = in_flight_.find(request_id); running == in_flight_.end()) {
        return {};
    } else if (running->second.command == command) {
        return {Recall::Kind::running, {}};
    }
    return {Recall::Kind::answered, result_record(request_id, "failed", ID_REUSED)};
}

awaitable<json::object> CommandExecutor::own(Claim claim, json::object request, Callback before_execute) {
    // Needed for cancellation alone, which reaches this coroutine as an error and not as a result.
    // Other failures are sorted by the flag in execute_once.
    bool dispatched = false;
    const Callback mark_dispatched = [&dispatched] { dispatched = true; };
    std::optional<json::object> result;
    std::exception_ptr error;
    try {
        // Request id, request and callbacks are passed by reference; they live in this coroutine's
        // frame until the run has ended.
        result = co_await execute_once(claim.request_id, request, before_execute, mark_dispatched);
    } catch (...) {
        error = std::current_exception();
    }
    if (result) {
        note_outcome(name_of(request), json::sv(result->at("state").get_string()));
        claim.future.set_result(*result);
    } else if (platform::is_cancellation(error)) {
        // A run cancelled after dispatch stores "unknown" for joiners and later repeats, while its
        // own caller still gets the cancellation. Cancelled before dispatch, it stores nothing:
        // release cancels the joiners and the id can be used again.
        if (dispatched) {
            note_outcome(name_of(request), "unknown");
            claim.future.set_result(remember(claim.request_id, "unknown", UNCONFIRMED));
        }
    } else {
        claim.future.set_exception(error);
    }
    // Comes after the result is stored and the future is set. Released earlier, remember would
    // find no in-flight entry to take the fingerprint from.
    claim.release();
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
}

json::object CommandExecutor::remember(const std::string& request_id, std::string_view state, std::string_view message) {
    // Only a claimed run stores: its claim names the command it answers.
    const auto running = in_flight_.find(request_id);
    // Without an entry the fingerprint is empty, so a later repeat of the command would not be
    // recognised as the same one.
    std::string command = running != in_flight_.end() ? running->second.command : std::string();
    return results.store(request_id, result_record(request_id, state, message), std::move(command));
}

CloudTime CommandExecutor::cloud_now() const {
    // Without a cloud time source the local clock stands in with an offset of 0, which also leaves
    // an emergency stop no extra slack.
    if (cloud_time) return cloud_time();
    return {clock_.wall_ms(), 0};
}

// "unknown" counts like "succeeded", since the print may have started. The stamp of the status
// seen at that moment is kept, and authorize compares it with later ones to tell whether a newer
// status has come in.
void CommandExecutor::note_outcome(std::string_view name, std::string_view state) {
    if ((name == "print.start" || name == "job_queue.start") && (state == "succeeded" || state == "unknown") &&
        state_provider) {
        print_start_observed_at_ = state_provider().second;
    }
}

awaitable<json::object> CommandExecutor::execute_once(const std::string& request_id, const json::object& request,
                                                      const Callback& before_execute, const Callback& mark_dispatched) {
    // One callback sets this flag and the one in own: this one decides between "failed" and
    // "unknown" for errors, the other what a cancellation leaves behind.
    bool dispatched = false;
    const Callback dispatch = [&dispatched, &mark_dispatched] {
        dispatched = true;
        mark_dispatched();
    };
    std::optional<json::object> result;
    auto run = [&]() -> awaitable<void> { result = co_await run_steps(request_id, request, before_execute, dispatch); };
    const std::exception_ptr error = co_await platform::failure_of(run);
    if (!error) co_return std::move(*result);
    try {
        std::rethrow_exception(error);
    } catch (const CommandResultUnknown&) {
        co_return remember(request_id, "unknown", UNCONFIRMED);
    } catch (const platform::HttpStatusError& failure) {
        // A redirect is never followed: Moonraker did not act on the request.
        const bool redirect = failure.status() >= 300 && failure.status() < 400;
        // A 302, for example, is "failed". A status that is neither a redirect nor in the list
        // leaves open whether Moonraker acted, so it becomes "unknown".
        if (redirect || contains(DEFINITIVE_HTTP_REJECTIONS, failure.status())) {
            co_return remember(request_id, "failed", REJECTED);
        }
        co_return remember(request_id, "unknown", UNCONFIRMED);
    } catch (const ConnectionError& failure) {
        // A stop goes out whenever Moonraker may answer; when its connection
        // was refused, nothing reached it, and the answer says so.
        if (failure.error_number() == ECONNREFUSED && contains(STOPPING_COMMANDS, name_of(request))) {
            co_return remember(request_id, "failed", REFUSED_CONNECTION);
        }
        co_return remember(request_id, "unknown", UNCONFIRMED);
    } catch (const ValueError& refusal) {
        // The same type means two things. Thrown by a validator before dispatch it is a refusal
        // and its text is the answer; thrown once a request may be out, it says nothing certain
        // about the printer. The next three handlers follow the same rule.
        co_return remember(request_id, dispatched ? "unknown" : "failed", dispatched ? UNCONFIRMED : refusal.what());
    } catch (const TypeError& refusal) {
        co_return remember(request_id, dispatched ? "unknown" : "failed", dispatched ? UNCONFIRMED : refusal.what());
    } catch (const KeyError& refusal) {
        co_return remember(request_id, dispatched ? "unknown" : "failed", dispatched ? UNCONFIRMED : refusal.what());
    } catch (const PermissionError& refusal) {
        co_return remember(request_id, dispatched ? "unknown" : "failed", dispatched ? UNCONFIRMED : refusal.what());
    } catch (const std::exception&) {
        // Has to stay last, because handlers are tried in order. An error of no type named above
        // gives no ground to claim a refusal, so it is "unknown" even before dispatch.
        co_return remember(request_id, "unknown", UNCONFIRMED);
    }
}

awaitable<json::object> CommandExecutor::run_steps(const std::string& request_id, const json::object& request,
                                                   const Callback& before_execute, const Callback& dispatch) {
    const std::int64_t expires_at = expiry_of(request);
    // The expiry is the cloud's time: judged by the cloud's clock, not ours.
    const CloudTime cloud = cloud_now();
    const std::int64_t now_ms = cloud.now_ms;
    // An expiry equal to the current time has already passed.
    if (expires_at <= now_ms) co_return remember(request_id, "expired");
    const std::string name = required_string(request, "name");
    // raw.gcode is admitted beside the list; the setting that governs it is handed to the policy
    // check in authorize.
    if (name != "raw.gcode" && !contains(REMOTE_COMMANDS, std::string_view(name))) {
        co_return remember(request_id, "failed", "Unsupported command");
    }
    const json::value* parameters_value = request.if_contains("parameters");
    if (parameters_value == nullptr || !parameters_value->is_object()) {
        co_return remember(request_id, "failed", "Invalid parameters");
    }
    const json::object& parameters = parameters_value->get_object();
    const bool emergency = name == "printer.emergency_stop";
    if (emergency && !parameters.empty()) {
        co_return remember(request_id, "failed", "Emergency stop parameters must be empty");
    }
    // A stop is never refused for an expiry that looks too far ahead by no
    // more than the measured distance between the two clocks.
    const std::int64_t stop_slack = cloud.offset_ms < 0 ? -cloud.offset_ms : cloud.offset_ms;
    // With the five seconds named in the message and an offset of -800 ms, the slack is 800 ms: a
    // stop expiring 5600 ms ahead passes and one 5900 ms ahead is refused.
    if (emergency && expires_at > now_ms + EMERGENCY_STOP_MAX_TTL_MS + stop_slack) {
        co_return remember(request_id, "failed", "Emergency stop expiry exceeds five seconds");
    }
    if (!emergency && expires_at > now_ms + REMOTE_COMMAND_MAX_TTL_MS) {
        co_return remember(request_id, "failed", "Command expiry exceeds ten seconds");
    }

    // An emergency stop waits only for other emergency stops; a run whose
    // expiry passes while it waits ends then.
    auto lane = co_await wait_for_lane(emergency ? emergency_lock_ : normal_lock_, expires_at);
    // The clock is read anew, as the lane may come free just when the expiry passes. The guard
    // lives in this coroutine's frame, so the lane stays held until the command's result is
    // stored.
    if (!lane || expires_at <= cloud_now().now_ms) co_return remember(request_id, "expired");
    if (before_execute) before_execute();
    // Checked once the lane is held, so the decision rests on the printer state at the command's
    // turn and not on the state when it arrived.
    authorize(name, parameters);

    if (emergency) {
        // Dispatch is marked before the request is awaited, in every branch: a failure or
        // cancellation during the await must already count as possibly sent.
        dispatch();
        co_await execute_emergency_stop();
    } else if (name == "print.start" || name == "file.delete") {
        std::string filename = safe_gcode_path(parameters, "filename");
        dispatch();
        if (name == "print.start") {
            co_await moonraker->start_print(std::move(filename));
        } else {
            co_await moonraker->delete_gcode(std::move(filename));
        }
    } else if (name.starts_with("job_queue.")) {
        // Gets the callback instead of being marked here, because removing or jumping a job first
        // reads the queue, and a failure there is still a plain refusal.
        co_await execute_job_queue(name, parameters, dispatch);
    } else if (name == "motion.jog") {
        // The whole script is built before dispatch, so a bad axis, distance or speed is refused
        // with its own text.
        std::string move = jog_script(jog_values(parameters));
        dispatch();
        co_await execute_jog(std::move(move));
    } else if (name == "extruder.manual_move") {
        std::string move = manual_extrude_script(manual_extrude_values(parameters));
        dispatch();
        co_await execute_manual_extrude(std::move(move), request_id);
    } else {
        std::string script = command_script(name, parameters);
        dispatch();
        co_await moonraker->gcode(std::move(script));
    }
    co_return remember(request_id, "succeeded");
}

awaitable<std::optional<platform::AsyncMutex::Guard>> CommandExecutor::wait_for_lane(platform::AsyncMutex& lane,
                                                                                     std::int64_t expires_at) {
    for (;;) {
        // With 4000 ms left the wait lasts 4000 ms. After the timeout the clock is read again: if
        // it was set back and shows 300 ms left, the wait goes on, otherwise the caller gets no
        // guard.
        const std::int64_t remaining = expires_at - cloud_now().now_ms;
        if (remaining <= 0) co_return std::nullopt;
        const std::chrono::milliseconds slice(std::min(remaining, LANE_WAIT_SLICE_MS));
        try {
            co_return co_await platform::with_timeout(slice, lane.lock());
        } catch (const TimeoutError&) {
            // The expiry is read again: the cloud's clock may have been measured anew.
        }
    }
}

void CommandExecutor::authorize(std::string_view name, const json::object& parameters) {
    PolicyContext context;
    if (state_provider) context.state_observation = state_provider();
    // Bridges the gap between a print start and the first status that shows it. If the start was
    // noted with a status stamped 1000, a check that still sees stamp 1000 and no active print is
    // told that a print is starting; a status stamped 1500 clears the note.
    if (print_start_observed_at_ && context.state_observation) {
        // Once a status shows the print, or any status comes after the
        // answer, the observed state decides again.
        if (context.state_observation->second == *print_start_observed_at_ &&
            !print_is_active(context.state_observation->first)) {
            context.print_starting = true;
        } else {
            print_start_observed_at_.reset();
        }
    }
    if (feature_provider) context.features = &feature_provider();
    if (raw_gcode_enabled) context.raw_gcode_enabled = raw_gcode_enabled();
    // Held for the check: a new object list may replace the runtime's set.
    const std::shared_ptr<const protocol::GcodeMacroSet> macros = macro_provider ? macro_provider() : nullptr;
    context.gcode_macros = macros.get();
    // The policy check gets the local wall clock, unlike the expiry checks, which use the cloud's
    // time.
    context.now_ms = clock_.wall_ms();
    authorize_command(name, parameters, context);
}

awaitable<void> CommandExecutor::execute_emergency_stop() {
    // Once sent, the stop runs to Moonraker's answer even when this command's
    // task is cancelled (a relay drop cancels every command task): cutting
    // the request short could leave the printer running.
    platform::SharedFuture<std::monostate> answered;
    // Client and future are captured by value, because the task may outlive the coroutine that
    // started it.
    auto send = [client = moonraker, answered]() mutable -> awaitable<void> {
        std::exception_ptr error;
        try {
            co_await client->emergency_stop();
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            // The error goes to the waiting command through the future and is then rethrown, so
            // that the task itself also ends with it.
            answered.set_exception(error);
            std::rethrow_exception(error);
        }
        answered.set_result({});
    };
    const auto executor = co_await asio::this_coro::executor;
    // Finished tasks are cleared out with each new stop, which keeps the list from growing.
    std::erase_if(emergency_stops_, [](const platform::Task& task) { return task.done(); });
    emergency_stops_.push_back(platform::Task::spawn(executor, std::move(send)));
    co_await answered.wait();
}

std::vector<platform::Task> CommandExecutor::emergency_stops_in_flight() const {
    std::vector<platform::Task> running;
    for (const platform::Task& task : emergency_stops_) {
        // A finished stop stays in the list until the next one is sent, so it has to be filtered
        // out here.
        if (!task.done()) running.push_back(task);
    }
    return running;
}

awaitable<void> CommandExecutor::execute_job_queue(std::string_view name, const json::object& parameters,
                                                   const Callback& mark_dispatched) {
    if (name == "job_queue.add") {
        std::string filename = safe_gcode_path(parameters, "filename");
        require_exact_keys(parameters, {"filename"});
        mark_dispatched();
        co_await moonraker->add_queue_job(std::move(filename));
        co_return;
    }
    if (name == "job_queue.remove" || name == "job_queue.jump") {
        std::string job_id = safe_job_id(parameters);
        require_exact_keys(parameters, {"jobId"});
        json::object snapshot;
        try {
            // Reading the queue changes nothing on the printer, so dispatch is not marked yet.
            snapshot = std::move((co_await moonraker->job_queue()).second);
        } catch (const std::exception& error) {
            // A cancellation must keep its type, or own would take it for an ordinary refusal.
            // Other errors become a ValueError, so a lost connection here reads as "failed" and
            // not as "unknown".
            if (platform::is_cancellation(error)) throw;
            std::throw_with_nested(ValueError("Unable to validate queue state; command was not sent"));
        }
        bool queued = false;
        if (const json::value* jobs = snapshot.if_contains("jobs"); jobs != nullptr && jobs->is_array()) {
            for (const json::value& job : jobs->get_array()) {
                const json::value* id = job.is_object() ? job.get_object().if_contains("jobId") : nullptr;
                if (id != nullptr && id->is_string() && id->get_string() == job_id) queued = true;
            }
        }
        // A snapshot without a jobs array, or with entries lacking a text jobId, also ends here:
        // only a job seen in the queue is acted on.
        if (!queued) throw ValueError("Queue job is no longer available");
        mark_dispatched();
        if (name == "job_queue.remove") {
            co_await moonraker->remove_queue_job(std::move(job_id));
        } else {
            co_await moonraker->jump_queue_job(std::move(job_id));
        }
        co_return;
    }
    // The remaining commands take no parameters, so a single extra key refuses them before
    // anything is sent.
    require_exact_keys(parameters, {});
    if (name == "job_queue.clear") {
        mark_dispatched();
        co_await moonraker->clear_job_queue();
    } else if (name == "job_queue.pause") {
        mark_dispatched();
        co_await moonraker->pause_job_queue();
    } else if (name == "job_queue.start") {
        mark_dispatched();
        co_await moonraker->start_job_queue();
    } else {
        throw ValueError("Unsupported command");
    }
}

awaitable<void> CommandExecutor::save_gcode_state(const std::string& name) {
    // The error is kept and handled after the block because co_await is not allowed inside a catch
    // handler.
    std::exception_ptr error;
    try {
        co_await moonraker->gcode("SAVE_GCODE_STATE NAME=" + name);
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    // Any other failure ends here without a restore, and move_under_saved_state then never sends
    // the move.
    if (!platform::is_cancellation(error)) std::rethrow_exception(error);
    // The save may have reached Klipper: put its state back before giving up.
    co_await asio::this_coro::reset_cancellation_state();
    try {
        co_await moonraker->gcode(restore_script(name));
    } catch (...) {
        // The cancellation goes on whatever the restore gave.
    }
    std::rethrow_exception(error);
}

awaitable<CommandExecutor::MoveErrors> CommandExecutor::move_under_saved_state(const std::string& name,
                                                                               std::string move) {
    co_await save_gcode_state(name);
    // Both errors are handed back instead of thrown, since a jog and an extrusion weigh them
    // differently.
    MoveErrors errors;
    try {
        co_await moonraker->gcode(std::move(move));
    } catch (...) {
        errors.move = std::current_exception();
    }
    // The restore is sent whatever became of the move, also after one cancellation.
    if (errors.move && platform::is_cancellation(errors.move)) co_await asio::this_coro::reset_cancellation_state();
    try {
        co_await moonraker->gcode(restore_script(name));
    } catch (...) {
        // A second cancellation can still cut the restore short; it is then recorded here like any
        // other error.
        errors.restore = std::current_exception();
    }
    co_return errors;
}

awaitable<void> CommandExecutor::execute_jog(std::string move) {
    const std::string name = "QUORVEL_JOG_" + std::to_string(clock_.wall_ms());
    const auto [move_error, restore_error] = co_await move_under_saved_state(name, std::move(move));
    // The restore's error outranks the move's. If both fail, the answer is "unknown" even when
    // Moonraker clearly rejected the move.
    if (restore_error) {
        if (platform::is_cancellation(restore_error)) std::rethrow_exception(restore_error);
        // The move was sent and the toolhead may have moved: a rejected
        // restore must not read as a refusal that invites a second jog.
        raise_unknown(restore_error);
    }
    // With the state put back, the move's error keeps its type, so a definitive rejection is
    // reported as "failed".
    if (move_error) std::rethrow_exception(move_error);
}

awaitable<void> CommandExecutor::execute_manual_extrude(std::string move, const std::string& request_id) {
    const std::string name = extrusion_state_name(request_id);
    const auto [move_error, restore_error] = co_await move_under_saved_state(name, std::move(move));
    // Cancellations go first and unchanged, so that own recognises them and records "unknown" for
    // the joiners.
    if (move_error && platform::is_cancellation(move_error)) std::rethrow_exception(move_error);
    if (restore_error && platform::is_cancellation(restore_error)) std::rethrow_exception(restore_error);
    // Unlike a jog, a rejected extrusion is "unknown" even when the restore worked. If both
    // failed, the move's error is the one kept as the cause.
    if (move_error || restore_error) raise_unknown(move_error ? move_error : restore_error);
}

}  // namespace quorvel::commands
