// Commands through the agent's real Moonraker client to the Moonraker
// double: the exact requests that reach it and the results they give.
#include "../moonraker/double_fixture.hpp"

#include <gtest/gtest.h>

#include "commands/commands_executor.hpp"
#include "support.hpp"

namespace quorvel::moonraker::testing {
namespace {

using commands::CommandExecutor;
using commands::StateObservation;
using commands::testing::object;

// One recorded request cut down to the parts the tests compare. The body is kept as text and not
// parsed, so a comparison also covers key order, spacing and the way characters are escaped.
struct Sent {
    std::string method;
    std::string path;
    std::string body;
};

// An absent member and one that is not a string both come back as "". That is what lets the GET
// row of the exact-request test expect an empty body, and it also means that an empty field here
// does not prove the double recorded one.
std::string text_of(const json::value& entry, std::string_view key) {
    const json::value* member = json::find(entry, key);
    return member != nullptr && member->is_string() ? std::string(member->as_string()) : std::string();
}

// Tests compare this list by index and by size, so it keeps the order in which the double returns
// its records. The set-up posts under /_double are not expected in it: the exact test seeds a job
// first and still expects the G28 script as entry 0.
awaitable<std::vector<Sent>> sent(Env& env) {
    std::vector<Sent> out;
    for (const auto& entry : co_await env.control->http_requests()) {
        out.push_back({text_of(entry, "method"), text_of(entry, "path"), text_of(entry, "body_text")});
    }
    co_return out;
}

// An executor over the real client that always sees a fresh, idle, online printer.
std::unique_ptr<CommandExecutor> executor_for(Env& env, bool raw_gcode = true) {
    auto client = std::make_shared<MoonrakerClient>(env.url, env.session);
    // Static because the features callback below returns a reference to it: the executor outlives
    // this function, and a local object would leave that reference dangling.
    static const json::object features = object(R"({"faultRecoveryRestart": true, "macroParameters": true,
        "jobQueue": true, "excludeObject": true, "toolchanger": true, "spoolman": true, "lighting": true})");
    // The executor pulls state, the raw G-code switch, features and macros through callbacks.
    // PURGE_LINE is the one known macro, so a macro.execute with another name falls under the raw
    // G-code rules.
    return std::make_unique<CommandExecutor>(
        client,
        [] {
            // Built anew with the current time on each call, so the observation cannot age during
            // a slow test. It is also fixed: it still says standby after print.start has
            // succeeded.
            return StateObservation{object(R"({"online": true, "connection": {"moonraker": "online", "klippy": "ready"},
                "print": {"state": "standby"}, "motion": {"activeExtruder": "extruder"},
                "heaters": {"extruder": {"canExtrude": true}}, "excludeObject": {}})"),
                                    platform::system_wall_ms()};
        },
        [raw_gcode] { return raw_gcode; }, []() -> const json::object& { return features; },
        [] { return std::make_shared<const protocol::GcodeMacroSet>(protocol::GcodeMacroSet{"PURGE_LINE"}); });
}

// The parameters are JSON text, parsed here, so escapes in a raw string literal reach the parser
// as written.
json::object request(const std::string& id, const std::string& name, const std::string& parameters) {
    json::object out;
    out["requestId"] = id;
    out["name"] = name;
    out["parameters"] = json::parse(parameters);
    // Wall-clock milliseconds, five seconds ahead. Build the request right where it is executed,
    // or the window runs down before the executor sees it.
    out["expiresAt"] = platform::system_wall_ms() + 5000;
    return out;
}

// Unlike text_of these have no fallback: a result must hold both members as strings.
std::string state_of(const json::object& result) { return std::string(result.at("state").as_string()); }
std::string message_of(const json::object& result) { return std::string(result.at("message").as_string()); }

class CommandsDoubleTest : public DoubleTest {};

TEST_F(CommandsDoubleTest, CommandsReachMoonrakerExactly) {
    run([](Env& env) -> awaitable<void> {
        // Removing a job reads the queue status before it sends the DELETE, so the job has to be
        // in the double's queue first.
        co_await env.control->post("/_double/job_queue",
                                   R"({"jobs": [{"filename": "cube_prusa.gcode", "job_id": "00000000000000AB"}]})");
        auto executor = executor_for(env);
        // The inputs are chosen to show what changes on the way: "yx" keeps its order and becomes
        // "G28 Y X", argument names are upper-cased and their values quoted, and the blanks around
        // the bracket file name are trimmed.
        const std::pair<std::string, std::string> commands[] = {
            {"motion.home", R"({"axes": "yx"})"},
            {"heater.set_target", R"({"heater": "extruder", "target": 215.25})"},
            {"macro.execute", R"({"name": "PURGE_LINE", "arguments": {"length": "20", "note": "caf\u00e9"}})"},
            {"job_queue.add", R"({"filename": " bracket_orca.gcode "})"},
            {"job_queue.remove", R"({"jobId": "00000000000000AB"})"},
            {"print.start", R"({"filename": "cube_prusa.gcode"})"},
            {"printer.emergency_stop", "{}"},
        };
        int index = 0;
        for (const auto& [name, parameters] : commands) {
            auto result = co_await executor->execute(request("r" + std::to_string(index++), name, parameters));
            EXPECT_EQ(state_of(result), "succeeded") << name << " " << message_of(result);
        }
        const std::vector<Sent> expected = {
            {"POST", "/printer/gcode/script", R"({"script": "G28 Y X"})"},
            {"POST", "/printer/gcode/script", R"({"script": "SET_HEATER_TEMPERATURE HEATER=extruder TARGET=215.25"})"},
            {"POST", "/printer/gcode/script",
             R"({"script": "PURGE_LINE LENGTH='20' NOTE='caf\u00e9'"})"},
            {"POST", "/server/job_queue/job", R"({"filenames": ["bracket_orca.gcode"], "reset": false})"},
            {"GET", "/server/job_queue/status", ""},
            {"DELETE", "/server/job_queue/job", R"({"job_ids": ["00000000000000AB"]})"},
            {"POST", "/printer/print/start", R"({"filename": "cube_prusa.gcode"})"},
            {"POST", "/printer/emergency_stop", "{}"},
        };
        const auto requests = co_await sent(env);
        EXPECT_EQ(requests.size(), expected.size());
        // The size check above does not end the test, so the loop is bounded by both lists. The
        // ASSERT macros are no option here, as they use a plain return, which a coroutine cannot
        // contain.
        for (std::size_t i = 0; i < expected.size() && i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].method, expected[i].method) << i;
            EXPECT_EQ(requests[i].path, expected[i].path) << i;
            EXPECT_EQ(requests[i].body, expected[i].body) << i;
        }
    });
}

TEST_F(CommandsDoubleTest, JogIsBracketedBySavedState) {
    run([](Env& env) -> awaitable<void> {
        auto executor = executor_for(env);
        auto result = co_await executor->execute(
            request("jog", "motion.jog", R"({"axis": "z", "distanceMm": -0.05, "speedMmPerSecond": 5})"));
        EXPECT_EQ(state_of(result), "succeeded") << message_of(result);
        const auto requests = co_await sent(env);
        EXPECT_EQ(requests.size(), 3u);
        if (requests.size() == 3) {
            // Just the start of the saved state's name is compared; the rest of it is left open.
            EXPECT_TRUE(requests[0].body.starts_with(R"({"script": "SAVE_GCODE_STATE NAME=QUORVEL_JOG_)"));
            // G91 makes the move relative, hence the save and restore around it. G-code feed rates
            // are per minute: 5 mm/s * 60 = F300. The \n is the JSON escape, so both lines travel
            // in one script.
            EXPECT_EQ(requests[1].body, R"({"script": "G91\nG0 Z-0.05 F300"})");
            EXPECT_TRUE(requests[2].body.starts_with(R"({"script": "RESTORE_GCODE_STATE NAME=QUORVEL_JOG_)"));
            // With MOVE=0 the restore brings back the modes without moving the head back, which
            // would undo the jog.
            EXPECT_TRUE(requests[2].body.ends_with(R"( MOVE=0"})"));
        }
    });
}

TEST_F(CommandsDoubleTest, MoonrakerRefusalsBecomeResults) {
    run([](Env& env) -> awaitable<void> {
        auto executor = executor_for(env);
        // Klipper's own error answers 400: rejected for good.
        co_await env.control->post("/_double/gcode/rules",
                                   R"({"match": "G28", "result": "error", "message": "Must home axis first"})");
        auto rejected = co_await executor->execute(request("a", "motion.home", R"({"axes": "x"})"));
        EXPECT_EQ(state_of(rejected), "failed");
        EXPECT_EQ(message_of(rejected), "Moonraker rejected command");
        // A redirect is never followed: Moonraker did not act on the request.
        co_await env.control->post("/_double/faults/http",
                                   R"({"path": "/printer/gcode/script", "status": 307, "count": 1,
                                       "headers": {"Location": "/printer/emergency_stop"}})");
        // The fault has a count of 1 and is used up by this request, leaving the path clear for
        // the next fault.
        auto redirected = co_await executor->execute(request("b", "print.pause", "{}"));
        EXPECT_EQ(state_of(redirected), "failed");
        EXPECT_EQ(message_of(redirected), "Moonraker rejected command");
        co_await env.control->post("/_double/faults/http", R"({"path": "/printer/gcode/script", "status": 502, "count": 1})");
        auto unconfirmed = co_await executor->execute(request("c", "print.pause", "{}"));
        // A 502 comes from a gateway and does not tell whether the script ran, so the result may
        // claim neither success nor failure.
        EXPECT_EQ(state_of(unconfirmed), "unknown");
        const auto requests = co_await sent(env);
        // One request per command: nothing was retried, and the redirect's target, the emergency
        // stop, was not called.
        EXPECT_EQ(requests.size(), 3u);
        for (const auto& entry : requests) EXPECT_EQ(entry.path, "/printer/gcode/script");
    });
}

// A value the validators pass is one the client sends; a value they refuse
// fails before anything reaches Moonraker, never as "unknown" after dispatch.
TEST_F(CommandsDoubleTest, ValidatorsAndClientAgreeOnPathsAndJobIds) {
    run([](Env& env) -> awaitable<void> {
        auto executor = executor_for(env);
        // The raw literal hands the JSON parser an escaped half of a surrogate pair, which has no
        // valid UTF-8 form. The parser lets it through, so the refusal has to come from the
        // filename check.
        auto lone_surrogate = co_await executor->execute(request("a", "print.start", R"({"filename": "\ud800.gcode"})"));
        EXPECT_EQ(state_of(lone_surrogate), "failed");
        EXPECT_EQ(message_of(lone_surrogate), "Invalid filename");
        auto bad_job = co_await executor->execute(request("b", "job_queue.jump", R"({"jobId": "\udc00"})"));
        EXPECT_EQ(state_of(bad_job), "failed");
        EXPECT_EQ(message_of(bad_job), "Invalid jobId");
        EXPECT_TRUE((co_await sent(env)).empty());
    });
}

TEST_F(CommandsDoubleTest, RawGcodeSwitchOffSendsNothing) {
    run([](Env& env) -> awaitable<void> {
        auto executor = executor_for(env, /*raw_gcode=*/false);
        int index = 0;
        // The first pair spells out its type because the element type of the list is deduced from
        // it. The three cases are raw G-code itself, a name read as an M command, and a command
        // that is not among the known macros.
        for (const auto& [name, parameters] : {std::pair<std::string, std::string>{"raw.gcode", R"({"script": "M112"})"},
                                               {"macro.execute", R"({"name": "M104", "arguments": {"s": "280"}})"},
                                               {"macro.execute", R"({"name": "FIRMWARE_RESTART"})"}}) {
            auto result = co_await executor->execute(request("r" + std::to_string(index++), name, parameters));
            EXPECT_EQ(message_of(result), "Remote raw G-code is disabled locally") << parameters;
        }
        EXPECT_TRUE((co_await sent(env)).empty());
    });
}

}  // namespace
}  // namespace quorvel::moonraker::testing
