// MoonrakerClient's HTTP operations against the Moonraker double.
#include "double_fixture.hpp"

#include "platform/base64.hpp"
#include "platform/errors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace quorvel::moonraker::testing {
namespace {

using json::parse;

// Turns the outcome of an operation into a value: the exception it threw, or null when it
// completed, in which case its result is dropped. The tests need this because co_await is not
// allowed inside a catch handler, and because one test can then check several failures in a row.
template <class T>
awaitable<std::exception_ptr> failure_of(awaitable<T> operation) {
    std::exception_ptr failure;
    try {
        co_await std::move(operation);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return failure;
}

// Passes only when the failure is an Error, or a type derived from it, whose message matches in
// full. A null failure has to be handled first, since rethrowing a null exception_ptr is
// undefined. The Error handler must stay ahead of the std::exception one, which would otherwise
// take the expected errors too.
template <class Error>
void expect_error(std::exception_ptr failure, std::string_view message) {
    if (!failure) {
        ADD_FAILURE() << "no error, expected " << message;
        return;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        EXPECT_EQ(std::string_view(error.what()), message);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected " << error_kind(error) << ": " << error.what() << ", expected " << message;
    }
}

// Counterpart of expect_error for HTTP failures: it compares the status number and leaves the
// message alone. A ValueError raised while reading the body would land in the second handler and
// fail the test, so this also shows that the status was reported ahead of any complaint about the
// content.
void expect_status(std::exception_ptr failure, unsigned status) {
    if (!failure) {
        ADD_FAILURE() << "no error, expected HTTP status " << status;
        return;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const platform::HttpStatusError& error) {
        EXPECT_EQ(error.status(), status);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected " << error_kind(error) << ": " << error.what();
    }
}

// A missing member and one that is not a string both give an empty string, so a comparison with ""
// cannot tell an absent text from an empty one. The null test comes first because the lookup may
// find nothing.
std::string text_of(const json::value& entry, std::string_view key) {
    const json::value* member = json::find(entry, key);
    return member != nullptr && member->is_string() ? std::string(member->as_string()) : std::string();
}

// Headers are logged as pairs of name and value. The first pair with exactly this spelling wins,
// as the comparison is case-sensitive, and an absent header gives an empty string.
std::string header_of(const json::value& entry, std::string_view name) {
    for (const auto& header : entry.at("headers").as_array()) {
        if (header.as_array()[0].as_string() == name) {
            return std::string(header.as_array()[1].as_string());
        }
    }
    return {};
}

class ClientTest : public DoubleTest {};

// Pins the wire format of the command methods: method, path, body text and content type. Bodies
// are compared as text, so a change in key order, spacing or escaping fails here even when the
// JSON means the same.
TEST_F(ClientTest, CommandRequestsAreExact) {
    run([](Env& env) -> awaitable<void> {
        // Puts both job ids into the queue before the client jumps to one and removes the other.
        // This control call does not appear in the expected list below, so the count also relies
        // on the log holding the client's requests alone.
        co_await env.control->post("/_double/job_queue",
                                   R"({"jobs": [{"filename": "cube_prusa.gcode", "job_id": "00000000000000AB"},
                                                {"filename": "bracket_orca.gcode", "job_id": "00000000000000AC"}]})");
        auto& client = *env.client;
        co_await client.pause_job_queue();
        co_await client.jump_queue_job("00000000000000AC");
        co_await client.remove_queue_job("00000000000000AB");
        co_await client.add_queue_job("cube_prusa.gcode");
        co_await client.clear_job_queue();
        co_await client.start_print("cube_prusa.gcode");
        co_await client.gcode("M117 caf\xc3\xa9\nM115");
        co_await client.emergency_stop();

        struct Expected {
            const char* method;
            const char* path;
            const char* body;
        };
        // Listed in the order of the calls above, because requests are matched by index. Removing
        // one job and clearing the queue share a method and path and differ only in the body: a
        // list of ids against "all": true.
        const Expected expected[] = {
            {"POST", "/server/job_queue/pause", "{}"},
            {"POST", "/server/job_queue/jump", R"({"job_id": "00000000000000AC"})"},
            {"DELETE", "/server/job_queue/job", R"({"job_ids": ["00000000000000AB"]})"},
            {"POST", "/server/job_queue/job", R"({"filenames": ["cube_prusa.gcode"], "reset": false})"},
            {"DELETE", "/server/job_queue/job", R"({"all": true})"},
            {"POST", "/printer/print/start", R"({"filename": "cube_prusa.gcode"})"},
            {"POST", "/printer/gcode/script", R"({"script": "M117 caf\u00e9\nM115"})"},
            {"POST", "/printer/emergency_stop", "{}"},
        };
        auto requests = co_await env.control->http_requests();
        EXPECT_EQ(requests.size(), std::size(expected));
        // Bounded by both lengths, so a missing or extra request shows up as a failed count and
        // not as a read past the end.
        for (std::size_t i = 0; i < std::size(expected) && i < requests.size(); ++i) {
            EXPECT_EQ(text_of(requests[i], "method"), expected[i].method) << i;
            EXPECT_EQ(text_of(requests[i], "path"), expected[i].path) << i;
            EXPECT_EQ(text_of(requests[i], "body_text"), expected[i].body) << i;
            EXPECT_EQ(header_of(requests[i], "Content-Type"), "application/json") << i;
        }
    });
}

// Paths and ids are checked before a request is built. The empty log at the end is the real point:
// an error alone would not show that nothing had reached the printer first.
TEST_F(ClientTest, RefusedArgumentsSendNothing) {
    run([](Env& env) -> awaitable<void> {
        auto& client = *env.client;
        expect_error<ValueError>(co_await failure_of(client.start_print("../printer.cfg")), "Invalid G-code path");
        expect_error<ValueError>(co_await failure_of(client.add_queue_job("/etc/passwd")), "Invalid G-code path");
        expect_error<ValueError>(co_await failure_of(client.delete_gcode("a/../b.gcode")), "Invalid G-code path");
        // An id made of spaces counts as blank, and the next one is refused for its line break.
        // Both give the same message, so a caller cannot tell the two reasons apart.
        expect_error<ValueError>(co_await failure_of(client.remove_queue_job("   ")), "Invalid job id");
        expect_error<ValueError>(co_await failure_of(client.jump_queue_job("a\nb")), "Invalid job id");
        EXPECT_TRUE((co_await env.control->http_requests()).empty());
    });
}

TEST_F(ClientTest, DeleteGcodeEncodesThePath) {
    run([](Env& env) -> awaitable<void> {
        // Creates the file through its encoded path. An unencoded "#" would start a URL fragment
        // and cut the name short.
        co_await env.control->call("PUT", "/_double/files/gcodes/sub%20dir/a%23b.gcode", nullptr);
        co_await env.client->delete_gcode("sub dir/a#b.gcode");
        auto requests = co_await env.control->http_requests();
        EXPECT_EQ(requests.size(), 1u);
        if (!requests.empty()) {
            EXPECT_EQ(text_of(requests[0], "method"), "DELETE");
            // The log holds the decoded path. Had the client sent the "#" as it stands, this would
            // read "/server/files/gcodes/sub dir/a", so the full name shows that the encoding
            // survived the trip.
            EXPECT_EQ(text_of(requests[0], "path"), "/server/files/gcodes/sub dir/a#b.gcode");
            EXPECT_EQ(text_of(requests[0], "body_text"), "");
        }
        // Asks the double for its remaining files, so the deletion is confirmed by its effect as
        // well as by the request that was sent.
        auto files = co_await env.control->get("/_double/files?root=gcodes");
        for (const auto& file : files.at("files").as_array()) {
            EXPECT_NE(file.at("path"), "sub dir/a#b.gcode");
        }
        // Gone already: Moonraker's error status reaches the caller.
        expect_status(co_await failure_of(env.client->delete_gcode("sub dir/a#b.gcode")), 400);
    });
}

TEST_F(ClientTest, ErrorStatusesCarryTheirStatus) {
    run([](Env& env) -> awaitable<void> {
        // A G-code error raised by the printer reaches the client as HTTP 400 and is reported by
        // status, not as a result.
        co_await env.control->post("/_double/gcode/rules",
                                   R"({"match": "G28", "result": "error", "message": "Must home axis first"})");
        expect_status(co_await failure_of(env.client->gcode("G28")), 400);
        // The rule has no count, so it stays in force for both reads that follow: one without a
        // bound and one limited to 1000 bytes. They have to report the same status.
        co_await env.control->post("/_double/faults/http", R"({"path": "/printer/info", "status": 404})");
        expect_status(co_await failure_of(env.client->get_json("/printer/info")), 404);
        expect_status(co_await failure_of(env.client->get_json("/printer/info", 1000)), 404);
        // The body is deliberately not JSON. The expected failure is still the 500, which shows
        // that the status is looked at before any attempt to parse the answer.
        co_await env.control->post("/_double/faults/http",
                                   R"({"path": "/server/job_queue/job", "status": 500, "body_text": "not json"})");
        json::object empty;
        expect_status(co_await failure_of(env.client->delete_json("/server/job_queue/job", empty)), 500);
    });
}

// A 307 keeps the method and body, so a client that followed this one would post to the emergency
// stop after sending a harmless script. The status must come back as an error, and the log must
// hold the first request alone.
TEST_F(ClientTest, RedirectsAreNotFollowed) {
    run([](Env& env) -> awaitable<void> {
        co_await env.control->post(
            "/_double/faults/http",
            R"({"path": "/printer/gcode/script", "status": 307, "headers": {"Location": "/printer/emergency_stop"}})");
        expect_status(co_await failure_of(env.client->gcode("G28")), 307);
        auto requests = co_await env.control->http_requests();
        EXPECT_EQ(requests.size(), 1u);
    });
}

TEST_F(ClientTest, EmergencyStopDoesNotWaitBehindALongScript) {
    run([](Env& env) -> awaitable<void> {
        // The hold rule keeps the answer to a matching script open until the release call below,
        // standing in for a command that runs for a long time.
        co_await env.control->post("/_double/gcode/rules", R"({"match": "G4", "result": "hold"})");
        // Runs the script in a task of its own, so this coroutine can go on to the emergency stop
        // while the answer is pending.
        auto slow = platform::Task::spawn(env.executor, [&env]() -> awaitable<void> {
            co_await env.client->gcode("G4 P600000");
        });
        // Waits until the script request has arrived. Without this the stop could be sent first,
        // and the test would pass without the two ever overlapping.
        co_await env.control->wait_log(R"({"kind": "http", "path": "/printer/gcode/script", "timeout": 5})");
        // If the stop queued behind the held script it would never finish, so the time limit turns
        // that hang into a failure after three seconds.
        co_await platform::with_timeout(std::chrono::seconds(3), env.client->emergency_stop());
        // The script must still be pending here, which proves that the stop overtook it and did
        // not merely run after it.
        EXPECT_FALSE(slow.done());
        // The release has to come before the join, because the held request cannot finish until
        // then.
        co_await env.control->post("/_double/gcode/release");
        co_await slow.join();
        EXPECT_FALSE(slow.failed());
    });
}

TEST_F(ClientTest, BoundedAndUnboundedReads) {
    run([](Env& env) -> awaitable<void> {
        auto& client = *env.client;
        // Rules without a count stay active across requests, so the steps below pair fault() with
        // clear(). A rule left behind could answer the requests of the next step.
        auto fault = [&](std::string rule) { return env.control->post("/_double/faults/http", rule); };
        auto clear = [&] { return env.control->call("DELETE", "/_double/faults/http"); };
        const std::string limit_error = "Moonraker response exceeds the configured limit";

        // A body of exactly the bound passes; one byte more fails, whether
        // it is counted while reading or declared up front.
        co_await fault(R"({"path": "/server/info", "body": {"result": {}}, "pad_to": 100})");
        EXPECT_EQ(co_await client.get_json("/server/info", 100), parse(R"({"result": {}})"));
        // The rule still pads the body to 100 bytes, so lowering the bound by one is enough to
        // turn the same answer into a refusal.
        expect_error<ValueError>(co_await failure_of(client.get_json("/server/info", 99)), limit_error);
        co_await clear();
        // A chunked answer carries no total length, so the excess can only be found by counting.
        // With chunks of 10 bytes, the 101st byte arrives in the eleventh chunk, after ten that
        // were within the bound.
        co_await fault(R"({"path": "/server/info", "body": {"result": {}}, "pad_to": 101, "chunked": true,
                           "chunk_size": 10})");
        expect_error<ValueError>(co_await failure_of(client.get_json("/server/info", 100)), limit_error);
        co_await clear();
        // The actual body is only 14 bytes, well under the bound. The refusal therefore rests on
        // the declared length alone.
        co_await fault(R"({"path": "/server/info", "body": {"result": {}}, "declared_length": 101})");
        expect_error<ValueError>(co_await failure_of(client.get_json("/server/info", 100)), limit_error);
        co_await clear();
        // Reads the callers leave unbounded stop at 64 MiB.
        co_await fault(R"({"path": "/server/info", "body": {"result": {}}, "declared_length": 67108865})");
        // 64 MiB is 67108864 bytes, so the declared length is one more than is allowed. Declaring
        // it spares the test from sending a body of that size.
        expect_error<ValueError>(co_await failure_of(client.get_json("/server/info")), limit_error);
        // Scripts go out by POST, and this shows that their answers are held to the same ceiling.
        // The clear below removes both rules.
        co_await fault(R"({"path": "/printer/gcode/script", "body": {"result": "ok"}, "declared_length": 67108865})");
        expect_error<ValueError>(co_await failure_of(client.gcode("M115")), limit_error);
        co_await clear();

        // Only a bounded read insists on an object.
        for (const char* body : {"[1, 2]", "\"text\"", "5", "null", "NaN"}) {
            // The body is itself JSON text, so it is written as a JSON string to sit inside the
            // rule. For example, the four characters null become "null" in quotes, and inner
            // quotes get escaped.
            co_await fault(std::string(R"({"path": "/server/info", "body_text": )") + json::write_local(body) + "}");
            expect_error<ValueError>(co_await failure_of(client.get_json("/server/info", 1000)),
                                     "Moonraker returned an invalid JSON object");
            auto value = co_await client.get_json("/server/info");
            // NaN never compares equal to itself, so it needs its own check. For the other bodies,
            // equality with the parsed text is enough.
            if (std::string_view(body) == "NaN") {
                EXPECT_TRUE(value.is_double() && std::isnan(value.get_double()));
            } else {
                EXPECT_EQ(value, parse(body));
            }
            co_await clear();
        }
        co_await fault(R"({"path": "/server/info", "body_text": "{\"a\": NaN}"})");
        // A bare NaN fails a bounded read only because it is not an object. Inside an object it is
        // accepted and arrives as a double.
        auto with_nan = co_await client.get_json("/server/info", 1000);
        EXPECT_TRUE(std::isnan(with_nan.at("a").as_double()));
        co_await clear();

        // The media type matters only without a bound.
        co_await fault(R"({"path": "/server/info", "body_text": "{\"result\": {}}", "content_type": "text/plain"})");
        EXPECT_EQ(co_await client.get_json("/server/info", 1000), parse(R"({"result": {}})"));
        // The same body and media type passed just above with a bound of 1000. Leaving the bound
        // out is the only difference, and it brings in the content-type check.
        auto type_failure = co_await failure_of(client.get_json("/server/info"));
        EXPECT_TRUE(type_failure);
        // The empty handler is the passing case. Only the error type matters here, so
        // expect_error, which also compares the message, does not fit.
        try {
            if (type_failure) std::rethrow_exception(type_failure);
        } catch (const platform::ContentTypeError&) {
        } catch (const std::exception& error) {
            ADD_FAILURE() << "expected a content-type error, got " << error.what();
        }
        co_await clear();

        // An empty answer is null, for posts too.
        co_await fault(R"({"path": "/printer/gcode/script", "body_text": ""})");
        EXPECT_TRUE((co_await client.post_json("/printer/gcode/script", parse(R"({"script": "M115"})").as_object()))
                        .is_null());
        co_await clear();

        // Byte-order marks and UTF-16 on bounded reads.
        co_await fault(std::string(R"({"path": "/server/info", "body_b64": ")") +
                       base64::encode("\xEF\xBB\xBF{\"result\": {\"x\": \"\xC3\xA9\"}}") + "\"}");
        // The body was supplied in base64, which carries the byte-order mark through the JSON rule
        // unchanged. The mark must vanish and the accented character must survive decoding.
        EXPECT_EQ(co_await client.get_json("/server/info", 1000), parse("{\"result\": {\"x\": \"\xC3\xA9\"}}"));
        co_await clear();
        // Builds little-endian UTF-16 without a mark by putting a zero after each ASCII byte, so
        // the encoding has to be recognised from the position of the zeros.
        std::string utf16;
        for (char c : std::string("{\"a\": 1}")) {
            utf16 += c;
            utf16 += '\0';
        }
        co_await fault(std::string(R"({"path": "/server/info", "body_b64": ")") + base64::encode(utf16) + "\"}");
        EXPECT_EQ(co_await client.get_json("/server/info", 1000), parse(R"({"a": 1})"));
    });
}

// Walks through what the client asks after connecting: objects, printer state, settings and
// features. The healthy answers come first, and then single reads are made to fail to see which
// results depend on them.
TEST_F(ClientTest, DiscoveryAndFeatureSupport) {
    run([](Env& env) -> awaitable<void> {
        auto& client = *env.client;
        auto objects = co_await client.objects();
        EXPECT_TRUE(objects.contains("extruder"));
        EXPECT_TRUE(objects.contains("output_pin caselight"));
        auto info = co_await client.printer_info();
        EXPECT_EQ(info, (PrinterInfo{"ready", "Printer is ready"}));
        auto settings = co_await client.configuration_settings();
        // CO_ASSERT is needed because the plain ASSERT macros leave with a bare return, which a
        // coroutine does not allow. It stops here when there are no settings, since the next check
        // dereferences them.
        CO_ASSERT_TRUE(settings);
        EXPECT_TRUE(settings->contains("extruder"));
        auto flags = co_await client.feature_support(objects);
        EXPECT_EQ(flags, (FeatureFlags{{"excludeObject", true}, {"printHistory", true}, {"jobQueue", true},
                                       {"toolchanger", false}, {"spoolman", true}, {"lighting", true}}));
        EXPECT_TRUE(client.gcode_help().contains("EXCLUDE_OBJECT"));

        // A failed server-info read leaves the help read standing, and the reverse.
        co_await env.control->post("/_double/faults/http", R"({"path": "/server/info", "status": 500})");
        // Losing the server info turns off printHistory, jobQueue and spoolman. excludeObject and
        // lighting stay true, so they are worked out from the other inputs: the object set passed
        // in and the G-code help.
        flags = co_await client.feature_support(objects);
        EXPECT_EQ(flags, (FeatureFlags{{"excludeObject", true}, {"printHistory", false}, {"jobQueue", false},
                                       {"toolchanger", false}, {"spoolman", false}, {"lighting", true}}));
        co_await env.control->call("DELETE", "/_double/faults/http");
        // The rule drops the request to the help endpoint instead of answering it with a status,
        // so a transport failure has to be absorbed as well.
        co_await env.control->post("/_double/faults/http", R"({"path": "/printer/gcode/help", "action": "drop"})");
        flags = co_await client.feature_support(objects);
        EXPECT_FALSE(flags.at("excludeObject"));
        EXPECT_TRUE(flags.at("printHistory"));
        // The help from the earlier successful read is discarded when a later read fails.
        // Otherwise gcode_help() would go on listing commands while the excludeObject flag says
        // they are unavailable.
        EXPECT_TRUE(client.gcode_help().empty());
        co_await env.control->call("DELETE", "/_double/faults/http");

        // Settings: every failure gives none.
        co_await env.control->post("/_double/faults/http",
                                   R"({"path": "/printer/objects/query", "count": 1, "status": 404})");
        // A count of 1 uses the rule up in a single request, so no clearing is needed before the
        // next step.
        EXPECT_FALSE(co_await client.configuration_settings());
        co_await env.control->post("/_double/faults/http",
                                   R"({"path": "/printer/objects/query", "count": 1, "pad_to": 4194305})");
        // The answer is padded to 4194305 bytes, one more than 4 MiB. Being too large gives an
        // empty result here, where get_json with a bound would throw.
        EXPECT_FALSE(co_await client.configuration_settings());

        // A shutdown still comes back as an ordinary result with its state and message, so
        // printer_info() does not throw merely because the printer is not ready.
        co_await env.control->post("/_double/klippy", R"({"state": "shutdown", "message": "MCU shutdown"})");
        info = co_await client.printer_info();
        EXPECT_EQ(info, (PrinterInfo{"shutdown", "MCU shutdown"}));
    });
}

TEST_F(ClientTest, KlippyNotConnectedIsAStateNotAFailure) {
    run([](Env& env) -> awaitable<void> {
        auto& client = *env.client;
        // Klippy stopped or restarting: Moonraker answers 503 in its own error form.
        co_await env.control->post("/_double/klippy", R"({"state": "disconnected"})");
        // The 503 is turned into the state "disconnected", and the message of the error becomes
        // the state's message, so callers can show it like any other printer state.
        auto info = co_await client.printer_info();
        EXPECT_EQ(info, (PrinterInfo{"disconnected", "Klippy Host not connected"}));

        // A request in flight when Klippy's connection closes, as recorded.
        co_await env.control->post("/_double/klippy", R"({"state": "ready"})");
        co_await env.control->post("/_double/faults/http", R"({"path": "/printer/info", "count": 1, "status": 503,
            "body": {"error": {"code": 503, "message": "Klippy Disconnected", "traceback": "..."}}})");
        info = co_await client.printer_info();
        EXPECT_EQ(info, (PrinterInfo{"disconnected", "Klippy Disconnected"}));

        // Any other answer still fails: a 503 that is not Moonraker's (a proxy
        // in front of a stopped Moonraker), and Moonraker's other errors.
        const char* failures[] = {
            R"({"path": "/printer/info", "count": 1, "status": 503, "body_text": "<html>unavailable</html>",
                "content_type": "text/html"})",
            R"({"path": "/printer/info", "count": 1, "status": 503, "body": {"result": {"state": "ready"}}})",
            R"({"path": "/printer/info", "count": 1, "status": 500})",
            R"({"path": "/printer/info", "count": 1, "status": 302, "headers": {"Location": "/x"}})",
        };
        // The four answers are an HTML 503, a JSON 503 without an error member, a 500 and a
        // redirect. They have to surface as HttpStatusError, because reporting them as
        // "disconnected" would blame Klippy for a failure elsewhere.
        for (const char* failure : failures) {
            co_await env.control->post("/_double/faults/http", failure);
            bool failed = false;
            // The flag is set only by an HttpStatusError. A normal return leaves it false, and the
            // message then names the rule that was not refused.
            try {
                co_await client.printer_info();
            } catch (const platform::HttpStatusError&) {
                failed = true;
            }
            EXPECT_TRUE(failed) << failure;
        }
        // The rules each had a count of 1 and are used up, so this read gets the double's own
        // answer. It also shows that earlier failures leave nothing behind in the client.
        info = co_await client.printer_info();
        EXPECT_EQ(info, (PrinterInfo{"ready", "Printer is ready"}));
    });
}

TEST_F(ClientTest, ConsoleHistoryFilesAndQueue) {
    run([](Env& env) -> awaitable<void> {
        // The middle entry is blank and has to disappear from the history. The last one keeps its
        // surrounding spaces, so blank entries are filtered out but the others are not trimmed.
        co_await env.control->post("/_double/console", R"({"lines": ["// hello", "   ", "  echo: hi  "]})");
        auto history = co_await env.client->gcode_history(500);
        std::vector<std::string> messages;
        for (const auto& entry : history) {
            messages.emplace_back(entry.at("message").as_string());
            EXPECT_TRUE(entry.as_object().contains("time"));
        }
        EXPECT_EQ(messages, (std::vector<std::string>{"// hello", "  echo: hi  "}));
        auto requests = co_await env.control->http_requests();
        CO_ASSERT_EQ(requests.size(), 1u);
        // The caller asked for 500 entries, and the client lowered that to 200 before sending.
        EXPECT_EQ(text_of(requests[0], "query"), "count=200");

        auto files = co_await env.client->gcode_files();
        EXPECT_FALSE(files.truncated);
        // The two files under new/ differ only in the fraction of a second. Both times are cut to
        // 1900000000, which makes them a tie that the path has to settle: "new/b.gcode" sorts
        // after "new/a.gcode", so in descending order it comes first.
        co_await env.control->call("PUT", "/_double/files/gcodes/new/b.gcode?modified=1900000000.9", nullptr);
        co_await env.control->call("PUT", "/_double/files/gcodes/new/a.gcode?modified=1900000000.2", nullptr);
        co_await env.control->call("PUT", "/_double/files/gcodes/old.gcode?modified=1000", nullptr);
        files = co_await env.client->gcode_files();
        std::vector<std::string> paths;
        for (const auto& file : files.files) {
            paths.emplace_back(file.at("path").as_string());
        }
        // Three files were there from the start and three were added. The indexes below rely on
        // this count, and the file dated 1000 must come last.
        CO_ASSERT_EQ(paths.size(), 6u);
        // Newest first; equal whole seconds by path, descending.
        EXPECT_EQ(paths[0], "new/b.gcode");
        EXPECT_EQ(paths[1], "new/a.gcode");
        EXPECT_EQ(paths[5], "old.gcode");
        EXPECT_EQ(files.files[0].at("modified"), 1900000000);

        // The list is read up to 4 MiB, exactly as much passes; one byte
        // more is refused, counted or declared.
        const std::string limit_error = "Moonraker response exceeds the configured limit";
        co_await env.control->post("/_double/faults/http",
                                   R"({"path": "/server/files/list", "count": 1, "pad_to": 4194304})");
        // 4194304 is exactly 4 MiB. The padding does not alter the list, so the same six files
        // come back.
        CO_ASSERT_EQ((co_await env.client->gcode_files()).files.size(), 6u);
        // The first rule is chunked and has to be caught by counting; the second only declares its
        // length. As each applies once, no rule is left for the requests after the loop.
        for (const char* oversize : {R"({"path": "/server/files/list", "count": 1, "pad_to": 4194305,
                                         "chunked": true})",
                                     R"({"path": "/server/files/list", "count": 1, "declared_length": 4194305})"}) {
            co_await env.control->post("/_double/faults/http", oversize);
            expect_error<ValueError>(co_await failure_of(env.client->gcode_files()), limit_error);
        }

        // A second client shares the address and session but reads a manual clock, so the time
        // returned with the queue can be compared exactly.
        platform::ManualClock clock(1'797'458'400'123);
        MoonrakerClient client(env.url, env.session, clock.clock());
        // The second job's path climbs out of the G-code folder. It is left out of the snapshot,
        // which is why one job remains below, and truncated stays false because the list was not
        // cut for length.
        co_await env.control->post("/_double/job_queue",
                                   R"({"queue_state": "ready", "jobs": [
                                      {"filename": "cube_prusa.gcode", "job_id": "00000000000000AB"},
                                      {"filename": "../escape.gcode", "job_id": "00000000000000AC"}]})");
        // The time and the snapshot come back as a pair, so a caller can tell how old the queue
        // data is.
        auto [taken_at, snapshot] = co_await client.job_queue();
        EXPECT_EQ(taken_at, 1'797'458'400'123);
        EXPECT_EQ(snapshot.at("queueState"), "ready");
        CO_ASSERT_EQ(snapshot.at("jobs").as_array().size(), 1u);
        EXPECT_EQ(snapshot.at("jobs").as_array()[0].at("jobId"), "00000000000000AB");
        EXPECT_EQ(snapshot.at("truncated"), false);
    });
}

// relay_resource() picks the operation by request name and takes its arguments as a JSON object.
// The steps cover files, temperatures, print history and the queue, and check how Moonraker's
// answers are reshaped.
TEST_F(ClientTest, RelayResources) {
    run([](Env& env) -> awaitable<void> {
        auto& client = *env.client;
        auto files = co_await client.relay_resource("printer.files.request", parse(R"({"root": "gcodes"})").as_object());
        EXPECT_EQ(files.at("files").as_array().size(), 3u);
        EXPECT_EQ(files.at("truncated"), false);

        co_await env.control->post("/_double/temperature_store",
                                   R"({"store": {"extruder": {"temperatures": [20, 21, 22], "targets": [0, 0, 200],
                                                              "powers": [0, 0, 1]}}})");
        // The expected values are the tail of the posted series, so the double's own sampling is
        // switched off before they are read.
        co_await env.control->post("/_double/settings", R"({"temperature_sampling": false})");
        auto temperatures = co_await client.relay_resource(
            "printer.temperature_history.request",
            parse(R"({"objectNames": ["extruder", "heater_bed"], "maxSamples": 2})").as_object());
        // With maxSamples 2 the newest two of three samples remain: 20, 21, 22 becomes 21, 22, and
        // the targets 0, 0, 200 become 0, 200. The posted powers are not passed on.
        EXPECT_EQ(temperatures.at("result").at("extruder"), parse(R"({"temperatures": [21, 22], "targets": [0, 200]})"));

        co_await env.control->post("/_double/history",
                                   R"({"jobs": [{"filename": "cube_prusa.gcode", "status": "completed"},
                                                {"filename": "benchy_cura.gcode", "status": "cancelled"},
                                                {"filename": "bracket_orca.gcode", "status": "completed"}]})");
        // Marks the current end of the log, so the count below covers the history requests and not
        // the file and temperature requests made before.
        auto since = co_await env.control->log_next();
        auto history = co_await client.relay_resource(
            "printer.print_history.request",
            parse(R"({"start": 0, "limit": 1, "includeTotals": true})").as_object());
        auto requests = co_await env.control->http_requests(since);
        CO_ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(text_of(requests[0], "path"), "/server/history/list");
        // The caller's limit of 1 is sent as 2. The extra job is passed along while the answer
        // still reports limit 1, so finding two jobs tells the receiver that another page exists.
        EXPECT_EQ(text_of(requests[0], "query"), "start=0&limit=2&order=desc");
        EXPECT_EQ(text_of(requests[1], "path"), "/server/history/totals");
        EXPECT_EQ(history.at("result").at("jobs").as_array().size(), 2u);
        EXPECT_EQ(history.at("limit"), 1);
        // The totals cover the whole history, so they count all three posted jobs and not the two
        // in this page.
        EXPECT_TRUE(json::equal(history.at("totals").at("job_totals").at("total_jobs"), 3));
        for (const auto& job : history.at("result").at("jobs").as_array()) {
            EXPECT_FALSE(job.as_object().contains("metadata"));
        }

        // Failed totals still give the jobs.
        co_await env.control->post("/_double/faults/http", R"({"path": "/server/history/totals", "status": 500})");
        // Starting at 1 skips one of the three jobs and leaves two, well within the limit of 5.
        // The rule for the totals has no effect on the list request.
        history = co_await client.relay_resource("printer.print_history.request",
                                                 parse(R"({"start": 1, "limit": 5, "includeTotals": true})").as_object());
        EXPECT_TRUE(history.at("totals").is_null());
        EXPECT_EQ(history.at("result").at("jobs").as_array().size(), 2u);

        json::object no_data;
        auto queue = co_await client.relay_resource("printer.job_queue.request", no_data);
        // Compared as compact text, which fixes the key order and the missing spaces of the relay
        // format. An empty queue still has its job list and its truncated member.
        EXPECT_EQ(json::write_relay(queue), R"({"result":{"queue_state":"paused","queued_jobs":[],"truncated":false}})");
    });
}

TEST_F(ClientTest, SpoolmanSpools) {
    run([](Env& env) -> awaitable<void> {
        // The spool carries a comment that must not be relayed, and a nested filament and vendor
        // that must, so both the filtering and the copying of inner objects are covered.
        co_await env.control->post("/_double/spoolman", R"({"mode": "running", "spools": [
            {"id": 1, "remaining_weight": 750.0, "comment": "drop me",
             "filament": {"id": 3, "name": "PLA", "vendor": {"id": 2, "name": "Acme"}}}]})");
        auto spools = co_await env.client->relay_spools();
        EXPECT_EQ(spools.at("available"), true);
        CO_ASSERT_EQ(spools.at("spools").as_array().size(), 1u);
        const auto& spool = spools.at("spools").as_array()[0].as_object();
        EXPECT_EQ(spool.at("id"), 1);
        EXPECT_FALSE(spool.contains("comment"));
        EXPECT_EQ(spool.at("filament").at("vendor").at("name"), "Acme");
        auto requests = co_await env.control->http_requests();
        CO_ASSERT_TRUE(!requests.empty());
        EXPECT_EQ(text_of(requests[0], "path"), "/server/spoolman/proxy");
        // The GET to Spoolman travels inside the body of a request to Moonraker's proxy, so the
        // path to look for is in this text and not in the logged path above.
        EXPECT_EQ(text_of(requests[0], "body_text"),
                  R"({"request_method": "GET", "path": "/v1/spool", "use_v2_response": true})");

        co_await env.control->post("/_double/spoolman", R"({"mode": "not_running"})");
        // A configured Spoolman that is not running becomes a ValueError with a fixed message.
        // When it is not configured at all, the request itself fails, and the 404 reaches the
        // caller unchanged.
        expect_error<ValueError>(co_await failure_of(env.client->relay_spools()), "Spoolman is unavailable");
        co_await env.control->post("/_double/spoolman", R"({"mode": "not_configured"})");
        expect_status(co_await failure_of(env.client->relay_spools()), 404);
    });
}

TEST_F(ClientTest, ConfigurationFileReads) {
    run([](Env& env) -> awaitable<void> {
        auto& client = *env.client;
        // Creates an empty file with a space and an accented character in its path. It serves the
        // zero-byte read below and is deleted later on.
        co_await env.control->call("PUT", "/_double/files/config/sub%20dir/caf%C3%A9.cfg", nullptr);
        std::string content = co_await client.config_file_bytes("printer.cfg", 10 * 1024 * 1024);
        EXPECT_NE(content.find("[printer]"), std::string::npos);
        // The bound is inclusive: a file exactly as long as the limit is returned whole, and one
        // byte less is refused. The message speaks of 10 MiB whatever limit was passed in.
        EXPECT_EQ(co_await client.config_file_bytes("printer.cfg", content.size()), content);
        expect_error<ConfigBackupTooLarge>(co_await failure_of(client.config_file_bytes("printer.cfg", content.size() - 1)),
                                           "Configuration files exceed 10 MiB");
        // A limit of zero is valid and lets an empty file through, so a caller that has used up
        // its allowance can still read one.
        EXPECT_EQ(co_await client.config_file_bytes("sub dir/caf\xc3\xa9.cfg", 0), "");
        expect_status(co_await failure_of(client.config_file_bytes("missing.cfg", 1000)), 404);

        // Already gone counts as deleted: a real Moonraker answers 400 for a
        // missing file, others 404.
        co_await client.delete_config_file("missing.cfg");
        co_await env.control->post("/_double/faults/http",
                                   R"({"method": "DELETE", "path": "/server/files/config/missing.cfg", "status": 404})");
        // Taken after the first deletion, so only the next two are counted. The 404 rule names
        // missing.cfg alone, and the second of them goes through to the real file.
        auto since = co_await env.control->log_next();
        co_await client.delete_config_file("missing.cfg");
        co_await client.delete_config_file("sub dir/caf\xc3\xa9.cfg");
        auto requests = co_await env.control->http_requests(since);
        CO_ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(text_of(requests[1], "method"), "DELETE");
        EXPECT_EQ(text_of(requests[1], "path"), "/server/files/config/sub dir/caf\xc3\xa9.cfg");
        // Reading the file back gives 404, which shows that the deletion took effect and did not
        // merely return without an error.
        expect_status(co_await failure_of(client.config_file_bytes("sub dir/caf\xc3\xa9.cfg", 1000)), 404);
        co_await env.control->call("DELETE", "/_double/faults/http");
        // Only 400 and 404 count as already deleted. A 500 leaves it open whether the file still
        // exists, so it has to reach the caller.
        co_await env.control->post("/_double/faults/http",
                                   R"({"path_prefix": "/server/files/config/", "method": "DELETE", "status": 500})");
        expect_status(co_await failure_of(client.delete_config_file("printer.cfg")), 500);
    });
}

TEST_F(ClientTest, ConfigurationFileUploads) {
    run([](Env& env) -> awaitable<void> {
        auto& client = *env.client;
        struct Case {
            const char* path;
            const char* directory;
            const char* filename;
        };
        // A path is split at its last slash into a directory and a file name. The last case shows
        // the tidying: the leading "./", the doubled slash and the trailing slash all disappear. A
        // dot in a directory name, as in dir.v2, has no effect on the split.
        const Case cases[] = {
            {"printer.cfg", "", "printer.cfg"},
            {"macros/extra/park.cfg", "macros/extra", "park.cfg"},
            {"dir.v2/x.cfg", "dir.v2", "x.cfg"},
            {"./sub dir//caf\xc3\xa9.cfg/", "sub dir", "caf\xc3\xa9.cfg"},
        };
        for (const auto& c : cases) {
            auto since = co_await env.control->log_next();
            // Mixes both kinds of line ending with a control byte and 0xFF, which is never valid
            // in UTF-8. Any handling of the upload as text would alter it and fail the comparison
            // below.
            std::string content = std::string("# ") + c.path + "\r\n[gcode_macro X]\n\x01\xff";
            co_await client.upload_config_file(c.path, content);
            auto requests = co_await env.control->http_requests(since);
            EXPECT_EQ(requests.size(), 1u) << c.path;
            // Goes on to the next case when nothing was logged, since the checks below index the
            // first request.
            if (requests.empty()) continue;
            EXPECT_EQ(text_of(requests[0], "path"), "/server/files/upload");
            const auto& parts = requests[0].at("parts").as_array();
            // The three parts are checked by position: root, path, file. The path part is sent
            // even for a file at the top level, where its text is empty.
            CO_ASSERT_EQ(parts.size(), 3u);
            EXPECT_EQ(parts[0].at("name"), "root");
            EXPECT_EQ(parts[0].at("text"), "config");
            EXPECT_EQ(parts[1].at("name"), "path");
            EXPECT_EQ(parts[1].at("text"), c.directory) << c.path;
            EXPECT_EQ(parts[2].at("name"), "file");
            EXPECT_EQ(parts[2].at("filename"), c.filename) << c.path;
            EXPECT_EQ(parts[2].at("content_type"), "application/octet-stream");
            EXPECT_EQ(base64::decode(std::string(parts[2].at("data_b64").as_string())), content);
            // Testing the first character of the directory tells whether it is empty. The slash is
            // added only when it is not, so the first case reads "printer.cfg" and not
            // "/printer.cfg".
            std::string stored_path = std::string(c.directory) + (*c.directory ? "/" : "") + c.filename;
            EXPECT_EQ(co_await client.config_file_bytes(stored_path, 1000), content);
        }

        // A name from an archive cannot break the part header.
        auto since = co_await env.control->log_next();
        // A line break in the name would end the header and start another. The NUL case needs its
        // length of 11 given, or the string would stop after "dir/a".
        const std::vector<std::string> bad_names{"evil\r\nContent-Type: text-html.cfg", "a\nb.cfg",
                                                 std::string("dir/a\0b.cfg", 11)};
        for (const auto& path : bad_names) {
            auto failure = co_await failure_of(client.upload_config_file(path, "x"));
            expect_error<ValueError>(failure, "Invalid configuration file name");
            // The name is written as JSON so that its control characters show up as escapes in the
            // failure text.
            EXPECT_TRUE(failure) << json::write_local(json::value(path));
        }
        EXPECT_TRUE((co_await env.control->http_requests(since)).empty());
        // Quotes and backslashes are allowed in a name, unlike line breaks, and are escaped with a
        // backslash so that the quoted value does not end early. The log position is still the one
        // from before the refused names, so the count of one covers those as well.
        co_await client.upload_config_file("we\"ird\\name.cfg", "x");
        auto requests = co_await env.control->http_requests(since);
        CO_ASSERT_EQ(requests.size(), 1u);
        EXPECT_NE(text_of(requests[0], "body_text").find(R"(filename="we\"ird\\name.cfg")"), std::string::npos);

        // An error status fails the upload.
        co_await env.control->post("/_double/faults/http", R"({"path": "/server/files/upload", "status": 507})");
        expect_status(co_await failure_of(client.upload_config_file("printer.cfg", "x")), 507);
    });
}

}  // namespace
}  // namespace quorvel::moonraker::testing
