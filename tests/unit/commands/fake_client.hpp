#pragma once
// A recording Moonraker command client whose answers a test scripts, and a
// harness that runs an executor on its own io_context in simulated time.
#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/commands_executor.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"

namespace quorvel::commands::testing {

// How the fake answers one call.
struct Answer {
    enum Kind { OK, STATUS, CONNECTION_ERROR, CONNECTION_REFUSED, VALUE_ERROR };
    Kind kind = OK;
    unsigned status = 0;
    // When set, the call waits for it first (an outstanding request).
    std::shared_ptr<platform::AsyncEvent> gate;

    static Answer ok() { return {}; }
    static Answer http(unsigned status) { return {STATUS, status, nullptr}; }
    static Answer lost() { return {CONNECTION_ERROR, 0, nullptr}; }
    // Moonraker's port refuses the connection: nothing was sent.
    static Answer unreachable() { return {CONNECTION_REFUSED, 0, nullptr}; }
    static Answer refused() { return {VALUE_ERROR, 0, nullptr}; }
    Answer held(std::shared_ptr<platform::AsyncEvent> event) && {
        gate = std::move(event);
        return std::move(*this);
    }
};

class FakeClient final : public MoonrakerCommandClient {
public:
    FakeClient() = default;

    struct Call {
        std::string operation;
        std::string argument;
        // "pending", "ok", "failed" or "cancelled".
        std::string end = "pending";
    };

    // Answers for the next calls, in order; later calls answer OK.
    std::deque<Answer> answers;
    std::vector<Call> calls;
    // What job_queue() returns (or how it fails).
    json::object queue = json::parse(R"({"queueState": "ready", "jobs": [], "truncated": false})").as_object();
    std::optional<Answer> queue_answer;
    std::vector<std::string> scripts() const {
        std::vector<std::string> out;
        for (const auto& call : calls) {
            if (call.operation == "gcode") out.push_back(call.argument);
        }
        return out;
    }
    std::vector<std::string> operations() const {
        std::vector<std::string> out;
        for (const auto& call : calls) out.push_back(call.argument.empty() ? call.operation : call.operation + " " + call.argument);
        return out;
    }

    platform::awaitable<void> gcode(std::string script) override { return act("gcode", std::move(script)); }
    platform::awaitable<void> emergency_stop() override { return act("emergency_stop", ""); }
    platform::awaitable<void> start_print(std::string filename) override { return act("start_print", std::move(filename)); }
    platform::awaitable<void> delete_gcode(std::string filename) override { return act("delete_gcode", std::move(filename)); }
    platform::awaitable<std::pair<std::int64_t, json::object>> job_queue() override {
        calls.push_back({"job_queue", "", "pending"});
        const std::size_t index = calls.size() - 1;
        if (queue_answer) {
            Answer answer = *queue_answer;
            co_await finish(index, answer);
        }
        calls[index].end = "ok";
        co_return std::pair<std::int64_t, json::object>{0, queue};
    }
    platform::awaitable<void> add_queue_job(std::string filename) override { return act("add_queue_job", std::move(filename)); }
    platform::awaitable<void> remove_queue_job(std::string job_id) override { return act("remove_queue_job", std::move(job_id)); }
    platform::awaitable<void> clear_job_queue() override { return act("clear_job_queue", ""); }
    platform::awaitable<void> pause_job_queue() override { return act("pause_job_queue", ""); }
    platform::awaitable<void> start_job_queue() override { return act("start_job_queue", ""); }
    platform::awaitable<void> jump_queue_job(std::string job_id) override { return act("jump_queue_job", std::move(job_id)); }

private:
    platform::awaitable<void> act(std::string operation, std::string argument) {
        calls.push_back({std::move(operation), std::move(argument), "pending"});
        const std::size_t index = calls.size() - 1;
        Answer answer;
        if (!answers.empty()) {
            answer = std::move(answers.front());
            answers.pop_front();
        }
        co_await finish(index, answer);
        calls[index].end = "ok";
    }

    platform::awaitable<void> finish(std::size_t index, const Answer& answer) {
        if (answer.gate) {
            try {
                co_await answer.gate->wait();
            } catch (...) {
                calls[index].end = "cancelled";
                throw;
            }
        }
        if (answer.kind == Answer::OK) co_return;
        calls[index].end = "failed";
        if (answer.kind == Answer::STATUS) throw platform::HttpStatusError(answer.status, "Refused");
        if (answer.kind == Answer::CONNECTION_ERROR) throw ConnectionError("Connection lost");
        if (answer.kind == Answer::CONNECTION_REFUSED) throw ConnectionError("Connection refused", ECONNREFUSED);
        throw ValueError("Invalid G-code path");
    }
};

// The outcome of one execute() call run as a task.
struct Outcome {
    bool done = false;
    std::optional<json::object> result;
    std::exception_ptr error;

    bool cancelled() const { return done && error && platform::is_cancellation(error); }
    std::string state() const {
        return result ? std::string(result->at("state").as_string()) : std::string(done ? "<error>" : "<running>");
    }
    std::string message() const { return result ? std::string(result->at("message").as_string()) : std::string(); }
};

class Harness {
public:
    static constexpr std::int64_t START_MS = 1'700'000'000'000;

    Harness()
        : executor(
              client, [this] { return StateObservation{state, observed_at ? *observed_at : clock.wall_ms()}; },
              [this] { return raw_gcode; }, [this]() -> const json::object& { return features; },
              [this] { return macros; }, clock.clock()) {}
    ~Harness() {
        for (const auto& task : tasks) task.cancel();
        settle();
    }

    platform::ManualClock clock{START_MS};
    std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
    json::object state = json::parse(R"({
        "online": true, "connection": {"moonraker": "online", "klippy": "ready"},
        "print": {"state": "standby"}, "motion": {"activeExtruder": "extruder"},
        "heaters": {"extruder": {"canExtrude": true}}, "excludeObject": {}})").as_object();
    // Observation time; the clock's current reading when unset (always fresh).
    std::optional<std::int64_t> observed_at;
    bool raw_gcode = true;
    json::object features = json::parse(R"({"faultRecoveryRestart": true, "macroParameters": true,
        "excludeObject": true, "printHistory": true, "jobQueue": true, "toolchanger": true, "spoolman": true,
        "lighting": true})").as_object();
    // The printer's macros as Klipper's command names; null for unknown.
    std::shared_ptr<const protocol::GcodeMacroSet> macros =
        std::make_shared<const protocol::GcodeMacroSet>(protocol::GcodeMacroSet{"PRINT_START", "CLEAN_NOZZLE"});
    CommandExecutor executor;

    // A command request expiring `ttl_ms` after now.
    json::object request(std::string id, std::string name, json::object parameters = {}, std::int64_t ttl_ms = 5000) {
        json::object out;
        out["requestId"] = std::move(id);
        out["name"] = std::move(name);
        out["parameters"] = std::move(parameters);
        out["expiresAt"] = clock.wall_ms() + ttl_ms;
        return out;
    }

    // Starts execute() as a task; the outcome fills in as it runs.
    std::shared_ptr<Outcome> start(json::object request, std::function<void()> before_execute = {}) {
        auto outcome = std::make_shared<Outcome>();
        auto body = [this, outcome, request = std::move(request),
                     before = std::move(before_execute)]() mutable -> platform::awaitable<void> {
            try {
                outcome->result = co_await executor.execute(std::move(request), std::move(before));
            } catch (...) {
                outcome->error = std::current_exception();
            }
            outcome->done = true;
        };
        tasks.push_back(platform::Task::spawn(io.get_executor(), std::move(body)));
        return outcome;
    }

    // Runs every handler that is ready until none is left.
    void settle() {
        io.restart();
        while (io.poll() > 0) {
        }
    }

    // Runs one request to its end.
    Outcome run(json::object request, std::function<void()> before_execute = {}) {
        auto outcome = start(std::move(request), std::move(before_execute));
        settle();
        return *outcome;
    }

    // Runs the loop in real time until `done` holds or `limit` has passed.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        io.restart();
        while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(10));
        return done();
    }

    std::vector<platform::Task> tasks;
    // Last, so that it goes first: frames it still holds release their locks
    // into an executor that is still alive.
    boost::asio::io_context io;
};

}  // namespace quorvel::commands::testing
