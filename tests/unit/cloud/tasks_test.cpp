/*
 * Delivers relay messages to CloudConnection and checks the tasks they start, commands in
 * command_tasks and resource reads in resource_tasks. A command goes through the host's executor
 * and a resource read through the fake Moonraker client; the answer returns on the requesting
 * socket only while the session it began in still holds. Gates keep tasks unfinished so that the
 * limits of 64 and 68 commands and of 4 resource requests can be reached, and tests wait for a set
 * to empty before counting answers. A gate is declared before its Harness, because the harness
 * ends the tasks parked on it and so must be destroyed first.
 */
#include <gtest/gtest.h>

#include "cloud_fixture.hpp"
#include "relay/relay_protocol.hpp"

namespace quorvel::cloud {
namespace {

using namespace testing;
using platform::Task;

// Does not finish by itself, so a task running it keeps its place in a set until it is cancelled.
platform::awaitable<void> idle() {
    for (;;) co_await platform::sleep_for(std::chrono::hours(1));
}

json::value text(const std::string& s) { return json::value(std::string_view(s)); }

json::object command_request(json::value request_id, std::string_view name = "printer.pause") {
    json::object data{{"name", name}, {"parameters", json::object{}}, {"expiresAt", 1'900'000'000'000}};
    // A null id leaves the field out altogether instead of sending a JSON null, which is how the
    // tests below build a request without requestId.
    if (!request_id.is_null()) data["requestId"] = std::move(request_id);
    return cloud_message("printer.command.request", std::move(data));
}

// Executors whose commands run until the test lets them finish.
struct HeldCommands {
    // One gate is shared by the held commands, so a single open() lets them all go on.
    Gate finish;
    // Counts the commands whose executor body has started and is not lowered when they finish, so
    // it also shows that refused requests never got there.
    int running = 0;
    std::function<platform::awaitable<json::object>(json::object, std::function<void()>)> executor() {
        // The lambda keeps a pointer to this object and uses it again after the wait, so the
        // object must stay where it is and outlive the running commands.
        return [this](json::object request, std::function<void()> before) -> platform::awaitable<json::object> {
            ++running;
            co_await finish.wait();
            // Called after the wait, as the last step before the command would take effect, so it
            // judges the session as it is then and not as it was on arrival.
            before();
            co_return json::object{{"requestId", request.at("requestId")}, {"state", "succeeded"}, {"message", "ok"}};
        };
    }
};

// ---------------------------------------------------------------- commands

TEST(CommandResultEnvelope, NamesTheStateAndCarriesTheRecordUnchanged) {
    const json::object result{{"requestId", "req-1"}, {"state", "unknown"}, {"message", "Moonraker result was not confirmed"}};
    const json::object message = command_result_envelope(PRINTER_ID, result, json::value("msg-1"));
    // The type is built from the record's state: "unknown" gives printer.command.unknown.
    EXPECT_EQ(message.at("type"), "printer.command.unknown");
    EXPECT_EQ(message.at("data"), result);
    EXPECT_EQ(message.at("replyTo"), "msg-1");
    // Left null here; send_json fills in a null connectionEpoch when the message goes out.
    EXPECT_TRUE(message.at("connectionEpoch").is_null());
    // A record without a state has no message type to be sent under, so it raises KeyError instead
    // of yielding an envelope.
    EXPECT_THROW(command_result_envelope(PRINTER_ID, json::object{{"requestId", "x"}}, nullptr), KeyError);
}

TEST(CommandTasks, AResultGoesBackOnTheRequestsSocketAndEpoch) {
    Harness harness;
    auto socket = harness.current_socket();
    const json::object request = command_request("req-ok");
    harness.deliver(socket, request);
    // An empty set means the task has sent its reply and been removed, so the checks below see the
    // final state.
    harness.run_until([&] { return harness.connection.command_tasks.empty(); });

    ASSERT_EQ(socket->sent_types(), std::vector<std::string>{"printer.command.succeeded"});
    EXPECT_EQ(socket->sent[0].at("replyTo"), request.at("id"));
    EXPECT_EQ(socket->sent[0].at("data"),
              (json::object{{"requestId", "req-ok"}, {"state", "succeeded"}, {"message", "Command completed"}}));
    // The executor receives only the request's data, without the envelope around it.
    EXPECT_EQ(harness.host.executed.at(0), request.at("data"));
}

// Three ways for a command to end in silence: it was admitted without a session, its session was
// replaced while it ran, or the executor threw on its id.
TEST(CommandTasks, NoResultLeavesWhenTheSessionEndedOrTheExecutorRefused) {
    // Admitted before the welcome: the executor's check refuses it.
    {
        Harness harness;
        std::string refusal;
        harness.host.executor = [&](json::object, std::function<void()> before) -> platform::awaitable<json::object> {
            try {
                // Before the welcome this throws PermissionError. The executor turns that into a
                // failed record, and even that record is not sent, because there is no session to
                // answer in.
                before();
            } catch (const PermissionError& error) {
                refusal = error.what();
            }
            co_return json::object{{"requestId", "r"}, {"state", "failed"}, {"message", refusal}};
        };
        auto socket = harness.current_socket(false);
        harness.deliver(socket, command_request("req-early"));
        harness.run_until([&] { return harness.connection.command_tasks.empty(); });
        EXPECT_EQ(refusal, "Cloud authorization changed before command execution");
        EXPECT_TRUE(socket->sent.empty());
    }
    // A second welcome while the command runs: its result is dropped.
    {
        HeldCommands held;
        Harness harness;
        // This executor ignores its callback, so only the check made before the reply can drop the
        // result.
        harness.host.executor = [&](json::object request, std::function<void()>) -> platform::awaitable<json::object> {
            co_await held.finish.wait();
            co_return json::object{{"requestId", request.at("requestId")}, {"state", "succeeded"}, {"message", "ok"}};
        };
        auto socket = harness.current_socket();
        harness.deliver(socket, command_request("req-late"));
        // Lets the command reach the gate, so that the second welcome arrives while it is running
        // and not before it starts.
        harness.settle();
        harness.deliver(socket, welcome_message());
        // Removes what the welcome itself may have caused to be sent, so that a late result would
        // be the only entry.
        socket->sent.clear();
        held.finish.open();
        harness.run_until([&] { return harness.connection.command_tasks.empty(); });
        EXPECT_TRUE(socket->sent.empty());
    }
    // The executor refuses the request id: no trace at all.
    {
        Harness harness;
        harness.host.executor = [](json::object, std::function<void()>) -> platform::awaitable<json::object> {
            throw ValueError("Invalid requestId");
            // Not reached, but its presence makes the lambda a coroutine. Without it the exception
            // would leave the call itself instead of being raised when the result is awaited.
            co_return json::object{};
        };
        auto socket = harness.current_socket();
        harness.deliver(socket, command_request(nullptr));
        harness.run_until([&] { return harness.connection.command_tasks.empty(); });
        EXPECT_TRUE(socket->sent.empty());
        // A refused id is the request's problem and is not recorded as an error of the connection.
        EXPECT_EQ(harness.connection.last_error, "");
    }
}

// Ordinary commands stop at 64 tasks. Four more places are kept for emergency stops, so a full
// queue of ordinary commands cannot shut a stop out until 68 are running.
TEST(CommandTasks, SixtyFourRunningRefuseOrdinaryCommandsAndSixtyEightRefuseEmergencyStops) {
    HeldCommands held;
    Harness harness;
    harness.host.executor = held.executor();
    auto socket = harness.current_socket();
    for (int i = 0; i < 64; ++i) harness.deliver(socket, command_request(text("req-" + std::to_string(i))));
    EXPECT_EQ(harness.connection.command_tasks.size(), 64u);

    const json::object refused = command_request("req-over");
    harness.deliver(socket, refused);
    // The refusal is written while the message is being handled and needs no task, so it is there
    // although no command has finished.
    ASSERT_EQ(socket->sent_types(), std::vector<std::string>{"printer.command.failed"});
    EXPECT_EQ(socket->sent[0].at("data"),
              (json::object{{"requestId", "req-over"}, {"state", "failed"}, {"message", "Command queue is full"}}));
    EXPECT_EQ(socket->sent[0].at("replyTo"), refused.at("id"));

    // These bring the count from 64 to 68 even though an ordinary command has just been refused.
    for (int i = 0; i < 4; ++i) harness.deliver(socket, command_request(text("stop-" + std::to_string(i)), "printer.emergency_stop"));
    EXPECT_EQ(harness.connection.command_tasks.size(), 68u);
    harness.deliver(socket, command_request("stop-over", "printer.emergency_stop"));
    EXPECT_EQ(socket->sent.size(), 2u);
    EXPECT_EQ(socket->sent[1].at("data").at("requestId"), "stop-over");

    harness.settle();
    EXPECT_EQ(held.running, 68) << "refused requests never reach the executor";
    held.finish.open();
    harness.run_until([&] { return harness.connection.command_tasks.empty(); });
    // The 2 refusals, req-over and stop-over, plus the results of the 68 commands that ran.
    EXPECT_EQ(socket->sent.size(), 70u);
}

// At the cap one request id never gets two answers: an id the executor
// knows gets what it holds, and only a new one is refused.
TEST(CommandTasks, AtTheCapAKnownRequestIdGetsItsOwnAnswer) {
    HeldCommands held;
    Harness harness;
    harness.host.executor = held.executor();
    const json::object stored{{"requestId", "req-done"}, {"state", "succeeded"}, {"message", ""}};
    // Plays the executor's memory of request ids with its three answers: still running, already
    // answered with a stored record, and, as the default value, not known.
    harness.host.recall = [&](const json::object& data) {
        const json::value& id = data.at("requestId");
        if (id == "req-0") return commands::Recall{commands::Recall::Kind::running, {}};
        if (id == "req-done") return commands::Recall{commands::Recall::Kind::answered, stored};
        return commands::Recall{};
    };
    auto socket = harness.current_socket();
    for (int i = 0; i < 64; ++i) harness.deliver(socket, command_request(text("req-" + std::to_string(i))));
    ASSERT_EQ(harness.host.claimed.size(), 64u);

    harness.deliver(socket, command_request("req-0"));
    // A refusal here would give req-0 a second and contradictory answer, since the running command
    // will still send its result.
    EXPECT_TRUE(socket->sent.empty()) << "its run answers it";
    const json::object again = command_request("req-done");
    harness.deliver(socket, again);
    harness.deliver(socket, command_request("req-new"));
    ASSERT_EQ(socket->sent_types(), (std::vector<std::string>{"printer.command.succeeded", "printer.command.failed"}));
    EXPECT_EQ(socket->sent[0].at("data"), stored);
    // The stored record is sent unchanged, but as a reply to the repeated message rather than to
    // an earlier one.
    EXPECT_EQ(socket->sent[0].at("replyTo"), again.at("id"));
    EXPECT_EQ(socket->sent[1].at("data").at("message"), "Command queue is full");
    // Still the 64 from the loop: the repeat of a running id, the repeat of an answered one and
    // the refused new one were handled without a claim.
    EXPECT_EQ(harness.host.claimed.size(), 64u) << "nothing more reached the executor";
}

// The request that takes the last place is claimed by the executor in the
// dispatch itself: its duplicate, handled next, finds it running even
// before its task has started.
TEST(CommandTasks, TheLastPlaceIsClaimedBeforeTheNextMessage) {
    HeldCommands held;
    Harness harness;
    harness.host.executor = held.executor();
    // Reports an id as running once it is in the host's claimed list, so the test depends on the
    // claim being made during dispatch and not when the task first runs.
    harness.host.recall = [&](const json::object& data) {
        for (const json::object& claimed : harness.host.claimed) {
            if (claimed.at("requestId") == data.at("requestId")) return commands::Recall{commands::Recall::Kind::running, {}};
        }
        return commands::Recall{};
    };
    auto socket = harness.current_socket();
    // One below the limit: the first req-last takes place 64, and its duplicate meets a full
    // queue.
    for (int i = 0; i < 63; ++i) harness.deliver(socket, command_request(text("req-" + std::to_string(i))));
    // Both messages are handled back to back in one coroutine, so the test itself does not wait
    // for the first one's task before passing in the second.
    harness.run([&]() -> platform::awaitable<void> {
        co_await harness.connection.handle_message(socket, command_request("req-last"));
        co_await harness.connection.handle_message(socket, command_request("req-last"));
    }());
    // The text after << is evaluated only when the check fails, so at(0) is not called on the
    // empty list.
    EXPECT_TRUE(socket->sent.empty()) << json::write_file(socket->sent.at(0));
    held.finish.open();
    harness.run_until([&] { return harness.connection.command_tasks.empty(); });
    // The 63 commands plus one result for req-last; the duplicate adds neither a refusal nor a
    // second result.
    EXPECT_EQ(socket->sent.size(), 64u);
}

// An id that breaks the rules is replaced by an empty string, so the refusal still goes out but
// does not carry unchecked or oversized content back.
TEST(CommandTasks, TheQueueFullRefusalEchoesOnlyAValidRequestId) {
    struct Case {
        json::value request_id;
        json::value echoed;
    };
    // An id is echoed if it is a string of 1 to 80 characters without whitespace or control
    // characters. Other scripts are allowed, but a no-break space is refused like a plain one, and
    // 81 characters, a number or an object all become "".
    const Case cases[] = {
        {"req-1", "req-1"},
        {text(std::string(80, 'r')), text(std::string(80, 'r'))},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {nullptr, ""},  // absent
        {text(std::string(81, 'r')), ""},
        {"", ""},
        {"req 1", ""},
        {"req\xc2\xa0" "1", ""},
        {"req\x1c", ""},
        {42, ""},
        {json::object{{"huge", std::string(1000, 'x')}}, ""},
    };
    Harness harness;
    auto socket = harness.current_socket();
    // Fills the 64 places directly with tasks that do not end, so each case below meets a full
    // queue without the executor being involved.
    for (int i = 0; i < 64; ++i) harness.connection.command_tasks.insert(harness.spawn(idle()));
    for (const auto& c : cases) {
        socket->sent.clear();
        harness.deliver(socket, command_request(c.request_id));
        ASSERT_EQ(socket->sent.size(), 1u) << json::write_file(c.request_id);
        EXPECT_EQ(socket->sent[0].at("data").at("requestId"), c.echoed) << json::write_file(c.request_id);
    }
}

// A failed reply ends the session from inside a command task. That task is itself in
// command_tasks, so ending the session must spare it while cancelling the rest.
TEST(CommandTasks, AFailedSendCancelsTheOtherTasksButNotItsOwn) {
    // The reply's write fails, or outlasts the send's deadline.
    for (const bool hangs : {false, true}) {
        Gate finish_first;
        Harness harness;
        harness.connection.timings.send_timeout = std::chrono::milliseconds(50);
        // Only req-first can finish, and it does so when the gate opens. The other sleeps, so
        // within the test it can end only by being cancelled.
        harness.host.executor = [&](json::object request, std::function<void()>) -> platform::awaitable<json::object> {
            if (request.at("requestId") == "req-first") {
                co_await finish_first.wait();
            } else {
                for (;;) co_await platform::sleep_for(std::chrono::hours(1));
            }
            co_return json::object{{"requestId", request.at("requestId")}, {"state", "succeeded"}, {"message", "ok"}};
        };
        auto socket = harness.current_socket();
        harness.deliver(socket, command_request("req-first"));
        harness.deliver(socket, command_request("req-second"));
        harness.settle();
        // The handles are copied because the tasks leave the set as they end, and their outcome is
        // read after that.
        std::vector<Task> tasks(harness.connection.command_tasks.begin(), harness.connection.command_tasks.end());
        ASSERT_EQ(tasks.size(), 2u);

        (hangs ? socket->hang_writes : socket->fail_writes) = true;
        finish_first.open();
        harness.run_until([&] { return tasks[0].done() && tasks[1].done(); });
        // The task whose reply failed runs to its end; the other is cancelled.
        const int cancelled = static_cast<int>(tasks[0].cancelled()) + static_cast<int>(tasks[1].cancelled());
        // Counted rather than looked up by index, because the set's order need not be the order of
        // delivery.
        EXPECT_EQ(cancelled, 1) << hangs;
        // A reply that could not be sent is an ordinary end for the task: it returns without an
        // exception.
        EXPECT_FALSE(tasks[0].failed() || tasks[1].failed()) << hangs;
        ASSERT_EQ(socket->closes.size(), 1u) << hangs;
        EXPECT_EQ(socket->closes[0].code, 1011) << hangs;
        EXPECT_FALSE(harness.connection.authorized) << hangs;
    }
}

// ---------------------------------------------------------------- resources

json::object features(bool history, bool queue) {
    // Starts from the default flags so that only the two under test differ.
    json::object flags = core::default_moonraker_features();
    flags["printHistory"] = history;
    flags["jobQueue"] = queue;
    return flags;
}

TEST(ResourceRequests, DataIsCheckedStrictlyForItsType) {
    // Produces distinct names that each pass the name check, so the number of names alone decides
    // whether a list is accepted.
    const auto names = [](int count) {
        json::array list;
        for (int i = 0; i < count; ++i) list.emplace_back("temperature_sensor s" + std::to_string(i));
        return list;
    };
    struct Case {
        const char* kind;
        const char* data;
        bool valid;
    };
    const json::object all = features(true, true);
    // Lists on either side of the limit: 18 names are accepted and 19 are not.
    const std::string eighteen = json::write_file(names(18));
    const std::string nineteen = json::write_file(names(19));
    // objectNames must be a list of 1 to 18 different names of temperature objects, and maxSamples
    // an integer from 1 to 1200. The types are strict: 12.0 and true are refused although both
    // could be read as numbers.
    const std::vector<std::pair<std::string, bool>> temperature = {
        {R"({"requestId":"r","objectNames":)" + eighteen + R"(,"maxSamples":1})", true},
        {R"({"requestId":"r","objectNames":)" + nineteen + R"(,"maxSamples":1})", false},
        {R"({"requestId":"r","objectNames":["extruder","heater_bed"],"maxSamples":1200})", true},
        {R"({"requestId":"r","objectNames":[],"maxSamples":5})", false},
        {R"({"requestId":"r","objectNames":["extruder","extruder"],"maxSamples":5})", false},
        {R"({"requestId":"r","objectNames":["printer"],"maxSamples":5})", false},
        {R"({"requestId":"r","objectNames":[5],"maxSamples":5})", false},
        {R"({"requestId":"r","objectNames":"extruder","maxSamples":5})", false},
        {R"({"requestId":"r","objectNames":["extruder"],"maxSamples":0})", false},
        {R"({"requestId":"r","objectNames":["extruder"],"maxSamples":1201})", false},
        {R"({"requestId":"r","objectNames":["extruder"],"maxSamples":12.0})", false},
        {R"({"requestId":"r","objectNames":["extruder"],"maxSamples":true})", false},
        {R"({"requestId":"r","objectNames":["extruder"]})", false},
    };
    for (const auto& [data, valid] : temperature) {
        EXPECT_EQ(detail::valid_resource_request("printer.temperature_history.request", json::parse(data).as_object(), all),
                  valid)
            << data;
    }
    // File requests accept only the gcodes root. History takes a start from 0 to 1000000, a limit
    // from 1 to 50 and a real boolean for includeTotals. An extra or missing field refuses the
    // request, as does a type that is not one of the known resources.
    const Case cases[] = {
        {"printer.files.request", R"({"requestId":"r","root":"gcodes"})", true},
        {"printer.files.request", R"({"requestId":"r","root":"config"})", false},
        {"printer.files.request", R"({"requestId":"r","root":"gcodes","path":""})", false},
        {"printer.files.request", R"({"requestId":"r"})", false},
        {"printer.print_history.request", R"({"requestId":"r","start":0,"limit":50,"includeTotals":true})", true},
        {"printer.print_history.request", R"({"requestId":"r","start":1000000,"limit":1,"includeTotals":false})", true},
        {"printer.print_history.request", R"({"requestId":"r","start":1000001,"limit":1,"includeTotals":false})", false},
        {"printer.print_history.request", R"({"requestId":"r","start":-1,"limit":1,"includeTotals":false})", false},
        {"printer.print_history.request", R"({"requestId":"r","start":0,"limit":51,"includeTotals":false})", false},
        {"printer.print_history.request", R"({"requestId":"r","start":0,"limit":0,"includeTotals":false})", false},
        {"printer.print_history.request", R"({"requestId":"r","start":0,"limit":5,"includeTotals":1})", false},
        {"printer.print_history.request", R"({"requestId":"r","start":false,"limit":5,"includeTotals":true})", false},
        {"printer.job_queue.request", R"({"requestId":"r"})", true},
        {"printer.job_queue.request", R"({"requestId":"r","x":1})", false},
        {"printer.gcode.request", R"({"requestId":"r"})", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::valid_resource_request(c.kind, json::parse(c.data).as_object(), all), c.valid) << c.data;
    }
    // A well-formed request for a feature Moonraker lacks.
    EXPECT_FALSE(detail::valid_resource_request(
        "printer.print_history.request",
        json::parse(R"({"requestId":"r","start":0,"limit":5,"includeTotals":true})").as_object(), features(false, true)));
    // The history flag is on here, so the refusal comes from the job queue's own flag.
    EXPECT_FALSE(detail::valid_resource_request("printer.job_queue.request", json::parse(R"({"requestId":"r"})").as_object(),
                                                features(true, false)));
    json::object truthy = features(true, true);
    // The flag has to be the boolean true; a 1 does not turn the feature on.
    truthy["jobQueue"] = 1;
    EXPECT_FALSE(detail::valid_resource_request("printer.job_queue.request", json::parse(R"({"requestId":"r"})").as_object(),
                                                truthy));
}

TEST(ResourceRequests, AnswersCarryTheRequestAndTheSessionOfTheirStart) {
    Harness harness;
    auto socket = harness.current_socket();
    const auto& state = harness.host.printer().state;
    const json::object files = cloud_message("printer.files.request", json::object{{"requestId", "files-1"}, {"root", "gcodes"}});
    // This root fails the check, so the request is answered with a failure without reaching
    // Moonraker.
    const json::object config = cloud_message("printer.files.request", json::object{{"requestId", "files-2"}, {"root", "config"}});
    harness.deliver(socket, files);
    // Letting each request finish before the next is delivered fixes the order of the two answers.
    harness.run_until([&] { return harness.connection.resource_tasks.empty(); });
    harness.deliver(socket, config);
    harness.run_until([&] { return harness.connection.resource_tasks.empty(); });

    ASSERT_EQ(socket->sent_types(), (std::vector<std::string>{"printer.files.snapshot", "printer.files.failed"}));
    const json::object& snapshot = socket->sent[0];
    EXPECT_TRUE(relay::validate_relay_envelope(snapshot));
    EXPECT_EQ(snapshot.at("replyTo"), files.at("id"));
    EXPECT_EQ(snapshot.at("connectionEpoch"), state.connection_epoch());
    EXPECT_EQ(snapshot.at("stateSessionId"), json::value(state.session_id()));
    // Compared as written text, so the field order and the form of the number 1700000000.5 are
    // checked as well as the values.
    EXPECT_EQ(json::write_relay(snapshot.at("data")),
              R"({"requestId":"files-1","files":[{"path":"cube.gcode","size":1200,"modified":1700000000.5}],"truncated":false})");
    const json::object& failure = socket->sent[1];
    EXPECT_EQ(failure.at("replyTo"), config.at("id"));
    // The message does not say that the root was invalid; the reply reads the same as for a
    // Moonraker failure.
    EXPECT_EQ(failure.at("data"), (json::object{{"requestId", "files-2"}, {"message", "Moonraker resource is unavailable"}}));
    EXPECT_EQ(failure.at("stateSessionId"), json::value(state.session_id()));
    // The Moonraker client was asked only for the valid request.
    EXPECT_EQ(harness.host.fake_moonraker->resource_calls.size(), 1u);
}

// Errors, malformed answers, timeouts, a changed state session and a missing client all give one
// fixed text, so the cause does not show in the reply.
TEST(ResourceRequests, EveryFailureGivesTheSameReply) {
    struct Case {
        const char* name;
        std::function<platform::awaitable<json::object>(std::string, json::object)> answer;
        bool change_session = false;
        bool no_client = false;
    };
    const Case cases[] = {
        {"Moonraker fails",
         [](std::string, json::object) -> platform::awaitable<json::object> {
             throw ConnectionError("Cannot connect to host");
             co_return json::object{};
         }},
        {"answer of the wrong shape",
         [](std::string, json::object) -> platform::awaitable<json::object> {
             co_return json::object{{"files", json::array{}}, {"truncated", false}, {"extra", 1}};
         }},
        {"answer past the time limit",
         [](std::string, json::object) -> platform::awaitable<json::object> {
             co_await platform::sleep_for(std::chrono::hours(1));
             co_return json::object{};
         }},
        {"session changed meanwhile", {}, true},
        {"no Moonraker client", {}, false, true},
    };
    for (const auto& c : cases) {
        Harness harness;
        // Short enough that the answer sleeping for an hour runs into the limit quickly.
        harness.connection.timings.resource_timeout = std::chrono::milliseconds(50);
        harness.host.fake_moonraker->resource = c.answer;
        if (c.change_session) {
            // The cloud changes the object selection while Moonraker answers.
            harness.host.fake_moonraker->resource = [&harness](std::string, json::object)
                -> platform::awaitable<json::object> {
                // A new object selection gives the printer state a new session id, so the answer
                // returned next belongs to a session other than the one the request started in.
                harness.host.printer().state.subscribe(
                    json::parse(R"({"profile":"dashboard","objects":{"fan":["speed"]}})").as_object());
                co_return json::object{{"files", json::array{}}, {"truncated", false}};
            };
        }
        if (c.no_client) harness.host.moonraker_client.reset();
        auto socket = harness.current_socket();
        // Read before delivery, because one case changes it during the answer. The failure must
        // carry the id from the start of the request.
        const std::string session = harness.host.printer().state.session_id();
        harness.deliver(socket, cloud_message("printer.files.request", json::object{{"requestId", "f"}, {"root", "gcodes"}}));
        harness.run_until([&] { return harness.connection.resource_tasks.empty(); });
        ASSERT_EQ(socket->sent_types(), std::vector<std::string>{"printer.files.failed"}) << c.name;
        EXPECT_EQ(socket->sent[0].at("data").at("message"), "Moonraker resource is unavailable") << c.name;
        EXPECT_EQ(socket->sent[0].at("stateSessionId"), json::value(session)) << c.name;
    }
}

TEST(ResourceRequests, FourPendingRefuseTheFifthAndBadIdsAreIgnored) {
    Gate answer;
    Harness harness;
    harness.host.fake_moonraker->resource = [&](std::string, json::object) -> platform::awaitable<json::object> {
        co_await answer.wait();
        // A complete job queue answer, so that the held requests succeed with snapshots once the
        // gate opens.
        co_return json::object{{"result", json::object{{"queued_jobs", json::array{}}, {"truncated", false},
                                                       {"queue_state", "ready"}}}};
    };
    // The feature has to be on for these requests to pass the check and wait for Moonraker instead
    // of failing at once.
    harness.host.printer().moonraker_features = features(true, true);
    auto socket = harness.current_socket();
    const auto request = [](json::value id) {
        return cloud_message("printer.job_queue.request", json::object{{"requestId", std::move(id)}});
    };
    // An empty, overlong or non-string id leaves nothing usable to reply under, so it starts no
    // task and sends no message. The exact list of sent types further down would show a stray
    // reply.
    for (const json::value& bad : {json::value(""), json::value(std::string(81, 'q')), json::value(5)}) {
        harness.deliver(socket, request(bad));
    }
    EXPECT_TRUE(harness.connection.resource_tasks.empty());
    // 80 characters of two bytes each count as 80.
    std::string long_id;
    // This id is 160 bytes long but 80 characters, which is just within the limit; a count of
    // bytes would have refused it.
    for (int i = 0; i < 80; ++i) long_id += "\xc3\xa9";
    harness.deliver(socket, request(text(long_id)));
    for (int i = 1; i < 4; ++i) harness.deliver(socket, request(text("q-" + std::to_string(i))));
    // The long id and the three short ones fill the four places while the gate is closed.
    EXPECT_EQ(harness.connection.resource_tasks.size(), 4u);

    harness.deliver(socket, request("q-5"));
    ASSERT_EQ(socket->sent_types(), std::vector<std::string>{"printer.job_queue.failed"});
    EXPECT_EQ(socket->sent[0].at("data"),
              (json::object{{"requestId", "q-5"}, {"message", "Too many pending resource requests"}}));
    // Unlike the answers of a task, this refusal does not point to the message it replies to; only
    // requestId in the data links the two.
    EXPECT_TRUE(socket->sent[0].at("replyTo").is_null());

    answer.open();
    harness.run_until([&] { return harness.connection.resource_tasks.empty(); });
    // One refusal and four snapshots. The finished tasks have left the set, so the next request is
    // admitted again.
    EXPECT_EQ(socket->sent.size(), 5u);
    harness.deliver(socket, request("q-6"));
    harness.run_until([&] { return harness.connection.resource_tasks.empty(); });
    EXPECT_EQ(socket->sent.back().at("type"), "printer.job_queue.snapshot");
}

TEST(ResourceRequests, FinishedTasksStillInTheSetDoNotCount) {
    Harness harness;
    auto socket = harness.current_socket();
    for (int i = 0; i < 4; ++i) {
        // Each task has ended before it is inserted, and it is inserted by hand, so the set holds
        // four entries of which none is pending.
        const Task finished = harness.spawn([]() -> platform::awaitable<void> { co_return; }());
        harness.run_until([&] { return finished.done(); });
        harness.connection.resource_tasks.insert(finished);
    }
    harness.deliver(socket, cloud_message("printer.files.request", json::object{{"requestId", "f"}, {"root", "gcodes"}}));
    // Waits for a return to 4 and not for an empty set: the request's own task is removed when it
    // ends, but the hand-made entries stay.
    harness.run_until([&] { return harness.connection.resource_tasks.size() == 4; });
    EXPECT_EQ(socket->sent_types(), std::vector<std::string>{"printer.files.snapshot"});
}

TEST(ResourceRequests, AClearedSessionCancelsThemAndNothingIsSent) {
    Gate never;
    Harness harness;
    harness.host.fake_moonraker->resource = [&](std::string, json::object) -> platform::awaitable<json::object> {
        co_await never.wait();
        co_return json::object{};
    };
    auto socket = harness.current_socket();
    harness.deliver(socket, cloud_message("printer.files.request", json::object{{"requestId", "f"}, {"root", "gcodes"}}));
    // Lets the request get as far as waiting for Moonraker, so the cancellation interrupts a read
    // that is under way.
    harness.settle();
    // Copied before the session is cleared, because clearing empties the set and the outcome is
    // read afterwards.
    const Task task = *harness.connection.resource_tasks.begin();
    harness.connection.clear_authorization();
    harness.run_until([&] { return task.done(); });
    EXPECT_TRUE(task.cancelled());
    EXPECT_TRUE(harness.connection.resource_tasks.empty());
    EXPECT_TRUE(socket->sent.empty());

    // Admitted while unauthorized: no reply and no Moonraker call.
    harness.host.fake_moonraker->resource_calls.clear();
    // The task is still admitted, but it finds no session when it starts and ends before asking
    // Moonraker or replying.
    harness.deliver(socket, cloud_message("printer.files.request", json::object{{"requestId", "g"}, {"root", "gcodes"}}));
    harness.run_until([&] { return harness.connection.resource_tasks.empty(); });
    EXPECT_TRUE(harness.host.fake_moonraker->resource_calls.empty());
    EXPECT_TRUE(socket->sent.empty());
}

}  // namespace
}  // namespace quorvel::cloud
