/*
 * Tests how a device becomes bound to the cloud, how its grant version moves and how the binding
 * is dropped again. The first tests call the checks of tickets and cloud answers as plain
 * functions; the later ones build an AppHarness, call the bind route or the app's methods, and
 * drive coroutines on the harness's io context with run_on and run_until. State is then compared
 * where it is held: app.binding(), the authorizer, the task handles and the JSON files in
 * data_dir. A Task is a handle that can be copied, so tests keep a copy before an action and
 * compare it with the app's field afterwards to tell a kept task from a replaced one. Several
 * tests depend on what is changed between two runs of the io context.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "app_fixture.hpp"
#include "app/app.hpp"
#include "security/records.hpp"

namespace quorvel::app {
namespace {

using namespace std::chrono_literals;
using platform::Task;
using platform::WebRequest;
using testing::AppHarness;
using testing::run_on;
using testing::run_until;
namespace fs = std::filesystem;
namespace http = boost::beast::http;

// The version of 4 is the starting point of the grant version tests: 4 is the held version there,
// and 6 is a step forward.
const security::DeviceBinding BOUND{"bnd_0001", "credential-0001", 4};

// ---------------------------------------------------------------- checks of ticket and answer

TEST(TicketBindingId, AcceptsOnlyShortUnreservedText) {
    // The limit is inclusive: 128 characters pass and the same text with one more, 129, is
    // refused.
    const std::string longest(128, 'a');
    // Values that are not text are refused, not converted, so 42 does not become "42". A lone "."
    // or ".." is made of allowed characters but is a dot segment in a URL path, so it is refused
    // as a whole, while "..." and ".a" are ordinary names. The last text case ends in a two-byte
    // UTF-8 letter, which is outside the allowed set.
    const std::pair<json::value, bool> cases[] = {
        {"bnd_0001", true},
        {"A-z.0_9~", true},
        {json::value(longest), true},
        {json::value(longest + "a"), false},
        {"", false},
        {"a/b", false},
        {"a b", false},
        {"a%2Fb", false},
        {"..?x", false},
        {".", false},
        {"..", false},
        {"...", true},
        {".a", true},
        {"bnd\xc3\xa9", false},
        {42, false},
        {nullptr, false},
    };
    for (const auto& [value, accepted] : cases) {
        json::object claims{{"bindingId", value}};
        EXPECT_EQ(detail::ticket_binding_id(claims).has_value(), accepted) << json::write_file(value);
    }
    // A missing claim gives the same empty result as a bad one; the caller gets no exception to
    // handle.
    EXPECT_FALSE(detail::ticket_binding_id(json::object{}));
}

TEST(CompletionAnswer, ChecksBindingIdThenBothDigests) {
    const std::string id = "bnd_0001", device = "DEVICE=", tls = "TLS=";
    // The extra text starts with its own comma because it is placed after the TLS digest, inside
    // the same object. With no extra text the answer simply lacks a device digest.
    const auto answer = [&](const char* extra) {
        return json::parse(std::string(R"({"bindingId":"bnd_0001","agentTlsSpkiSha256":"TLS=")") + extra + "}")
            .as_object();
    };
    const std::string invalid = "Quorvel Cloud returned an invalid binding response";
    const std::string device_problem = "Quorvel Cloud confirmed an invalid device identity";
    const std::string tls_problem = "Quorvel Cloud confirmed an invalid TLS identity";
    // The order of the checks shows in bodies with two defects. The one with bnd_0002 also lacks
    // the TLS digest, yet the wrong id is what gets reported. The last body has the right id and
    // device digest, so only there does the TLS message appear.
    const std::pair<json::object, std::optional<std::string>> cases[] = {
        {answer(R"(,"agentDeviceSpkiSha256":"DEVICE=")"), std::nullopt},
        {answer(R"(,"agentSpkiSha256":"DEVICE=")"), std::nullopt},
        // Present but null: the fallback is not read.
        {answer(R"(,"agentDeviceSpkiSha256":null,"agentSpkiSha256":"DEVICE=")"), device_problem},
        {answer(R"(,"agentDeviceSpkiSha256":"OTHER=")"), device_problem},
        {answer(""), device_problem},
        {json::parse(R"({"agentDeviceSpkiSha256":"DEVICE=","agentTlsSpkiSha256":"TLS="})").as_object(), invalid},
        {json::parse(R"({"bindingId":"bnd_0002","agentDeviceSpkiSha256":"DEVICE="})").as_object(), invalid},
        {json::parse(R"({"bindingId":"bnd_0001","agentDeviceSpkiSha256":"DEVICE="})").as_object(), tls_problem},
    };
    for (const auto& [body, expected] : cases) {
        EXPECT_EQ(detail::completion_problem(body, id, device, tls), expected) << json::write_file(body);
    }
    // The id is compared in its text form: the JSON number 5 matches the expected "5".
    EXPECT_EQ(detail::completion_problem(json::parse(R"({"bindingId":5})").as_object(), "5", "", ""), std::nullopt);
}

TEST(CompletionAnswer, GrantVersionIsTakenAsAnInteger) {
    // A missing version counts as 1. Fractions are cut towards zero, so 3.9 gives 3 and -0.5 gives
    // 0, and booleans count as 1 and 0. Text may have spaces around it and single underscores
    // between digits, so "1_000" is 1000.
    const std::pair<const char*, std::int64_t> accepted[] = {
        {"{}", 1},
        {R"({"grantVersion":3})", 3},
        {R"({"grantVersion":3.9})", 3},
        {R"({"grantVersion":-0.5})", 0},
        {R"({"grantVersion":true})", 1},
        {R"({"grantVersion":false})", 0},
        {R"({"grantVersion":" 12 "})", 12},
        {R"({"grantVersion":"1_000"})", 1000},
        {R"({"grantVersion":"-4"})", -4},
    };
    for (const auto& [text, expected] : accepted) {
        EXPECT_EQ(detail::answer_grant_version(json::parse(text).as_object()), expected) << text;
    }
    // A null is an error, unlike a missing key. Text must be a whole number, so "3.0" fails
    // although the number 3.9 passes. An underscore may not lead or be doubled. Values beyond a
    // signed 64-bit integer, such as 18446744073709551615 against a maximum of
    // 9223372036854775807, must throw and not wrap to a negative version.
    for (const char* text : {R"({"grantVersion":null})", R"({"grantVersion":"3.0"})", R"({"grantVersion":"x"})",
                             R"({"grantVersion":"_1"})", R"({"grantVersion":"1__0"})", R"({"grantVersion":[]})",
                             R"({"grantVersion":1e300})", R"({"grantVersion":NaN})",
                             R"({"grantVersion":"99999999999999999999"})",
                             R"({"grantVersion":18446744073709551615})"}) {
        EXPECT_THROW(detail::answer_grant_version(json::parse(text).as_object()), Error) << text;
    }
}

// ---------------------------------------------------------------- bind route without the cloud

WebRequest bind_request(std::string body) {
    // The request goes straight to the handler through harness.call, so these tests need no server
    // or TLS connection.
    return WebRequest::make(http::verb::post, "/local/v3/bind", std::move(body));
}

std::string ticket_body(const std::string& ticket) { return json::write_file(json::object{{"bindingTicket", ticket}}); }

TEST(BindRoute, ABoundDeviceRefusesEveryRequestAndTouchesNoFile) {
    // The harness has no cloud URL, and the bodies below range from unreadable to a proper ticket.
    // All get 409, so the bound state is checked before the body and before the cloud settings.
    AppHarness harness({.platform_key = true, .binding = BOUND});
    // The write time reveals a rewrite even when the new contents would be identical.
    const auto before = fs::last_write_time(harness.data_dir + "/device-binding.json");
    for (const std::string& body : std::vector<std::string>{"", "not json", ticket_body(harness.ticket())}) {
        const auto response = harness.call(&AgentApp::bind_route, bind_request(body));
        EXPECT_EQ(response.status, 409u);
        EXPECT_EQ(response.body, "Agent is already bound");
    }
    EXPECT_FALSE(fs::exists(harness.data_dir + "/device-binding.pending.json"));
    EXPECT_EQ(fs::last_write_time(harness.data_dir + "/device-binding.json"), before);
}

TEST(BindRoute, RefusesBadRequestsAndTicketsWith401) {
    AppHarness harness({.cloud_http_url = true, .platform_key = true});
    const std::string long_id(129, 'b');
    // An empty reason means that the wording is not fixed for that case; the loop then only asks
    // for some text in the body. Each ticket made by the harness changes one claim, so the reason
    // given belongs to that claim.
    const std::pair<std::string, std::string> cases[] = {
        {"not json", ""},
        {"[1]", "Bind request must be a JSON object"},
        {"{}", "Binding ticket is required"},
        {R"({"bindingTicket":5})", "Binding ticket must be text"},
        {ticket_body("no-dot"), ""},
        {ticket_body(harness.ticket({{"purpose", "other"}})), "Ticket purpose is invalid"},
        {ticket_body(harness.ticket({{"deviceId", "qv_other0001"}})), "Ticket targets another device"},
        {ticket_body(harness.ticket({{"expiresAt", 1}})), "Ticket is expired"},
        {ticket_body(harness.ticket({{"bindingId", nullptr}})), "Ticket binding id is invalid"},
        {ticket_body(harness.ticket({{"bindingId", ""}})), "Ticket binding id is invalid"},
        {ticket_body(harness.ticket({{"bindingId", 7}})), "Ticket binding id is invalid"},
        {ticket_body(harness.ticket({{"bindingId", "../../admin"}})), "Ticket binding id is invalid"},
        {ticket_body(harness.ticket({{"bindingId", long_id}})), "Ticket binding id is invalid"},
    };
    for (const auto& [body, reason] : cases) {
        const auto response = harness.call(&AgentApp::bind_route, bind_request(body));
        EXPECT_EQ(response.status, 401u) << body;
        if (!reason.empty()) {
            EXPECT_EQ(response.body, reason) << body;
        }
        EXPECT_FALSE(response.body.empty());
    }
    // A ticket signed by another key.
    auto other = testing::make_platform_key(harness.dir);
    // The forged ticket keeps the valid claims before the dot and takes what follows the dot from
    // a ticket that the other key signed over an empty object. Since the claims would pass, the
    // refusal comes from the signature.
    auto forged = harness.ticket();
    forged = forged.substr(0, forged.find('.')) + "." + other.sign(json::object{}).substr(other.sign({}).find('.') + 1);
    EXPECT_EQ(harness.call(&AgentApp::bind_route, bind_request(ticket_body(forged))).status, 401u);
    // This covers every request above: a refused ticket must not leave a pending credential on
    // disk.
    EXPECT_FALSE(fs::exists(harness.data_dir + "/device-binding.pending.json"));
}

TEST(BindRoute, WithoutACloudUrlAValidTicketGets503AndNoPendingFile) {
    // The ticket is checked first and the cloud settings second, which is why the malformed "x.y"
    // at the end still gets 401 here. The 503 must come before a pending record is saved.
    AppHarness harness({.platform_key = true});
    const auto response = harness.call(&AgentApp::bind_route, bind_request(ticket_body(harness.ticket())));
    EXPECT_EQ(response.status, 503u);
    EXPECT_EQ(response.body, "Quorvel Cloud is not configured");
    EXPECT_FALSE(fs::exists(harness.data_dir + "/device-binding.pending.json"));
    EXPECT_EQ(harness.call(&AgentApp::bind_route, bind_request(ticket_body("x.y"))).status, 401u);
}

TEST(BindRoute, AnUnreachableCloudKeepsOnePendingCredentialPerBindingId) {
    AppHarness harness({.cloud_http_url = true, .platform_key = true});
    run_on(harness.io(), harness.app().start());
    // Returns the record as read back from disk, so the comparisons below are about what would
    // survive a restart and not about state in memory.
    const auto bind = [&](const char* id) {
        const auto response =
            harness.call(&AgentApp::bind_route, bind_request(ticket_body(harness.ticket({{"bindingId", id}}))));
        EXPECT_EQ(response.status, 502u);
        EXPECT_EQ(response.body, "Unable to complete binding with Quorvel Cloud");
        return security::load_pending_device_binding(harness.data_dir);
    };
    const auto first = bind("bnd_0001");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->binding_id, "bnd_0001");
    EXPECT_EQ(first->credential.size(), 43u);
    EXPECT_EQ(first->grant_version, 1);
    const auto written = fs::last_write_time(harness.data_dir + "/device-binding.pending.json");
    // A repeated attempt for the same id must present the same credential, so the stored record is
    // reused. The unchanged write time shows that it is not even written again.
    EXPECT_EQ(bind("bnd_0001"), first);
    EXPECT_EQ(fs::last_write_time(harness.data_dir + "/device-binding.pending.json"), written);
    // There is room for one pending record: another id replaces the earlier one and gets a
    // credential of its own.
    const auto other = bind("bnd_0002");
    EXPECT_EQ(other->binding_id, "bnd_0002");
    EXPECT_NE(other->credential, first->credential);
    // A failed completion leaves the app unbound. The observer field still equals a default Task,
    // so no background work was started for the pending record.
    EXPECT_FALSE(harness.app().binding());
    EXPECT_EQ(harness.app().observer().task, Task());
    run_on(harness.io(), harness.app().stop());
}

// ---------------------------------------------------------------- bind route over the server

// A TLS client of the local API (the device certificate is self-signed).
class LocalClient {
public:
    explicit LocalClient(const platform::Executor& ex)
        : context_(boost::asio::ssl::context::tls_client), stream_(ex, context_) {
        stream_.set_verify_mode(boost::asio::ssl::verify_none);
    }

    // The TCP connection has to stand before the TLS handshake can run over it.
    platform::awaitable<void> connect(std::uint16_t port) {
        co_await boost::beast::get_lowest_layer(stream_).async_connect(
            {boost::asio::ip::make_address("127.0.0.1"), port}, boost::asio::use_awaitable);
        co_await stream_.async_handshake(boost::asio::ssl::stream_base::client, boost::asio::use_awaitable);
    }
    // The text is taken by value so that it lives in the coroutine frame. The asio buffer is only
    // a view, and a reference to a caller's temporary could dangle while the write is suspended.
    platform::awaitable<void> write(std::string data) {
        co_await boost::asio::async_write(stream_, boost::asio::buffer(data), boost::asio::use_awaitable);
    }
    platform::awaitable<http::response<http::string_body>> read() {
        http::response<http::string_body> response;
        // The buffer is a member because a read may take in more bytes than one response needs;
        // the surplus has to be there for the next read.
        co_await http::async_read(stream_, buffer_, response, boost::asio::use_awaitable);
        co_return response;
    }
    // True when the server ends the connection without answering.
    platform::awaitable<bool> closed_by_peer() {
        char byte = 0;
        // With as_tuple the end of the connection arrives as an error code and not as an
        // exception. An error with no byte read means closed; a single byte is enough to show that
        // the server answered.
        auto [ec, n] = co_await stream_.async_read_some(boost::asio::buffer(&byte, 1),
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return ec && n == 0;
    }

private:
    // The context must be declared before the stream, which is constructed from it and refers to
    // it: members are initialised in the order of declaration and destroyed in reverse.
    boost::asio::ssl::context context_;
    boost::beast::ssl_stream<boost::beast::tcp_stream> stream_;
    boost::beast::flat_buffer buffer_;
};

// The length is counted from the body, so this request is framed correctly, unlike the
// hand-written ones in the test below.
std::string bind_post(const std::string& body) {
    return "POST /local/v3/bind HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

TEST(BindRoute, AStalledBodyHoldsUpNoOtherBindAndBadFramingGets400) {
    AppHarness harness({.cloud_http_url = true, .platform_key = true});
    const platform::WebApp routes = harness.app().web_app();
    auto tls = ssl_context(harness.app().identity());
    platform::WebServerOptions options;
    options.host = "127.0.0.1";
    options.handle_signals = false;
    options.print_banner = false;
    // Long enough that the other bind is answered first on a loaded machine.
    options.body_timeout = 10s;
    platform::HttpServer server(harness.io().get_executor(), routes, tls, options);
    // The server shares the io context with the clients below, so it makes progress whenever they
    // are suspended.
    const Task serving = Task::spawn(harness.io().get_executor(), server.run());

    // Both the watcher and the main coroutine append to this list, so its order is the order in
    // which things happened, which is what the test is about.
    std::vector<std::string> events;
    run_on(harness.io(), [&]() -> platform::awaitable<void> {
        while (!server.listening() && !serving.done()) co_await platform::sleep_for(2ms);
        const auto ex = co_await boost::asio::this_coro::executor;
        // Announces 100 bytes of body and sends none.
        LocalClient stalled(ex);
        co_await stalled.connect(server.port());
        co_await stalled.write("POST /local/v3/bind HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n");
        // The watcher runs as its own task so that the second client can go on meanwhile. It holds
        // references to the stalled client and the list, so it has to be joined before this
        // coroutine ends.
        const Task watch = Task::spawn(ex, [&]() -> platform::awaitable<void> {
            const bool closed = co_await stalled.closed_by_peer();
            events.push_back(closed ? "stalled closed" : "stalled answered");
        });
        co_await platform::sleep_for(100ms);  // the stalled request reaches the route

        LocalClient other(ex);
        co_await other.connect(server.port());
        co_await other.write(bind_post(ticket_body(harness.ticket())));
        const auto answer = co_await other.read();
        events.push_back("bind answered " + std::to_string(answer.result_int()) + " " + answer.body());
        // Waits until the body timeout closes the stalled connection. Only after that may the
        // later entries be added, or the expected order would not be fixed.
        co_await watch.join();

        // Framing the server cannot read is the client's fault, not the route's.
        for (const char* framing : {"Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
                                    "Transfer-Encoding: gzip\r\n\r\n{}"}) {
            LocalClient client(ex);
            co_await client.connect(server.port());
            // The first framing announces a chunk whose size "zz" is not hexadecimal. The second
            // names a transfer coding that does not end in chunked, so the length of the body
            // cannot be known.
            co_await client.write(std::string("POST /local/v3/bind HTTP/1.1\r\nHost: localhost\r\n") + framing);
            const auto refused = co_await client.read();
            events.push_back(std::to_string(refused.result_int()) + " " + refused.body());
        }
    }());
    server.stop();
    // The io context has to run on after stop(), because run() can only finish there, and it uses
    // the server object until it has.
    run_until(harness.io(), [&] { return serving.done(); });
    // The complete ticket gets 502 because no cloud answers in this test; what counts is that it
    // comes before the stalled connection ends. In the last entries the first 400 is the status
    // and the rest, "400: Bad Request", is the body.
    EXPECT_EQ(events, (std::vector<std::string>{"bind answered 502 Unable to complete binding with Quorvel Cloud",
                                                "stalled closed", "400 400: Bad Request", "400 400: Bad Request"}));
}

// ---------------------------------------------------------------- life cycle

TEST(ActivateBinding, StartsEachTaskOnceAndOnlyWhenBound) {
    // A cloud address alone starts nothing: without a binding both tasks stay empty.
    AppHarness unbound({.cloud_ws_url = true});
    unbound.app().activate_binding();
    EXPECT_FALSE(unbound.app().observer().task);
    EXPECT_FALSE(unbound.app().cloud().task);

    // The observer needs only the binding, while the cloud task also needs an address to connect
    // to.
    AppHarness without_cloud({.binding = BOUND});
    without_cloud.app().activate_binding();
    EXPECT_TRUE(without_cloud.app().observer().task);
    EXPECT_FALSE(without_cloud.app().cloud().task);

    AppHarness harness({.cloud_ws_url = true, .binding = BOUND});
    auto& app = harness.app();
    app.activate_binding();
    const Task observer = app.observer().task;
    const Task cloud = app.cloud().task;
    // A second activation must leave running tasks alone; the handles kept above would differ if
    // either had been started again.
    app.activate_binding();
    EXPECT_EQ(app.observer().task, observer);
    EXPECT_EQ(app.cloud().task, cloud);

    observer.cancel();
    // Cancelling is only a request. The task counts as finished once the io context has let it
    // unwind, and activation replaces a finished task, not one that is still ending.
    run_until(harness.io(), [&] { return observer.done(); });
    app.activate_binding();
    // Each task is judged by itself: the finished observer is replaced while the running cloud
    // task keeps its handle.
    EXPECT_NE(app.observer().task, observer);
    EXPECT_EQ(task_status(app.observer().task), "running");
    EXPECT_EQ(app.cloud().task, cloud);
}

TEST(ApplyGrantVersion, MovesOnlyForwardAndStoresChanges) {
    AppHarness harness({.binding = BOUND});
    auto& app = harness.app();
    const std::string file = harness.data_dir + "/device-binding.json";

    // With the file gone, any write at all would show as the file coming back.
    fs::remove(file);
    app.apply_grant_version(4);  // the held version: nothing written
    EXPECT_FALSE(fs::exists(file));

    // Versions may skip numbers, here from 4 to 6. The binding, the authorizer and the file must
    // all end at the same value.
    app.apply_grant_version(6);
    EXPECT_EQ(app.binding()->grant_version, 6);
    EXPECT_EQ(app.authorizer().grant_version, 6);
    EXPECT_EQ(security::load_device_binding(harness.data_dir),
              (security::DeviceBinding{"bnd_0001", "credential-0001", 6}));

    // Turns the outcome into text. Only ValueError is caught, so an error of another kind escapes
    // and fails the test.
    const auto refused = [&](std::int64_t version) {
        try {
            app.apply_grant_version(version);
        } catch (const ValueError& error) {
            return std::string(error.what());
        }
        return std::string("accepted");
    };
    EXPECT_EQ(refused(5), "Grant version cannot move backwards");
    // Zero is also below the held 6 but gets its own message, so the range is checked before the
    // direction. Neither refusal may change the held version.
    EXPECT_EQ(refused(0), "Grant version is invalid");
    EXPECT_EQ(app.binding()->grant_version, 6);
    EXPECT_EQ(app.authorizer().grant_version, 6);

    // Without a binding there is no record to store, yet the authorizer still takes the version.
    AppHarness unbound;
    unbound.app().apply_grant_version(2);
    EXPECT_EQ(unbound.app().authorizer().grant_version, 2);
    EXPECT_FALSE(fs::exists(unbound.data_dir + "/device-binding.json"));
}

// A directory in the binding file's place makes its writes fail, even for
// root; removing it lets them through. Returns the file's path.
std::string block_binding_file(const AppHarness& harness) {
    const std::string file = harness.data_dir + "/device-binding.json";
    fs::remove(file);
    // The inner directory keeps the outer one from being empty, so that a plain remove cannot
    // clear it; the tests use remove_all to unblock the path.
    fs::create_directories(file + "/keep");
    return file;
}

// A full or read-only disk while the cloud changes the grant version: the
// version holds (its revocation of local sessions too), the relay link is
// not dropped for it, and the file catches up once it can be written.
TEST(ApplyGrantVersion, AFailedWriteIsReportedAndRepeatedUntilSaved) {
    AppHarness harness({.binding = BOUND});
    auto& app = harness.app();
    const std::string file = block_binding_file(harness);

    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(app.apply_grant_version(6));
    EXPECT_NO_THROW(app.apply_grant_version(7));  // the same failure is said once
    // Memory moves on although neither write succeeded. The authorizer must already hold 7, since
    // sessions are judged by it and cannot wait for the disk.
    EXPECT_EQ(app.binding()->grant_version, 7);
    EXPECT_EQ(app.authorizer().grant_version, 7);
    const Task retry = app.binding_save_task();
    ASSERT_TRUE(retry);
    // Some attempts fail while the directory is there.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    // Lets the retry run against the blocked path for 100 ms. It must still be running afterwards:
    // failures do not end it.
    run_until(harness.io(), [&] { return std::chrono::steady_clock::now() > until; });
    EXPECT_EQ(task_status(retry), "running");
    fs::remove_all(file);
    run_until(harness.io(), [&] { return retry.done(); });
    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(security::load_device_binding(harness.data_dir),
              (security::DeviceBinding{"bnd_0001", "credential-0001", 7}));
    // The rfind call with position 0 tests whether the log begins with this text. The failure is
    // reported with version 6, the first that could not be saved, and not again for 7. The closing
    // line names 7, because the retry stores the version held when it succeeds and not the one it
    // started with.
    const std::string first = "warning: binding file " + file + " cannot be saved with grant version 6: ";
    EXPECT_EQ(log.rfind(first, 0), 0u) << log;
    EXPECT_NE(log.find("; writing it again until it is saved\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("grant version 7:"), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with("\nwarning: binding file saved with grant version 7\n")) << log;

    // Saved at once: no retry.
    app.apply_grant_version(8);
    // The same finished handle is still in place, so a write that succeeds directly starts no new
    // task.
    EXPECT_TRUE(app.binding_save_task() == retry);
    EXPECT_EQ(security::load_device_binding(harness.data_dir)->grant_version, 8);
}

// Unbinding while the record waits for the disk: the retry writes nothing back.
TEST(ApplyGrantVersion, AnUnbindingEndsTheRetry) {
    AppHarness harness({.binding = BOUND});
    auto& app = harness.app();
    const std::string file = block_binding_file(harness);
    ::testing::internal::CaptureStderr();
    app.apply_grant_version(6);
    const Task retry = app.binding_save_task();
    // The path is freed before the unbinding, so a retry that still wrote would succeed and the
    // file would appear. That makes its absence at the end meaningful.
    fs::remove_all(file);
    // An empty Task tells clear_binding that the caller is none of the app's own tasks.
    run_on(harness.io(), app.clear_binding(Task()));
    run_until(harness.io(), [&] { return retry.done(); });
    ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(file));
}

TEST(SetRemoteGcodeEnabled, AFailedWriteLeavesTheSwitch) {
    AppHarness harness;
    auto& app = harness.app();
    app.set_remote_gcode_enabled(true);
    EXPECT_TRUE(app.remote_gcode_enabled());
    EXPECT_TRUE(security::load_remote_gcode_policy(harness.data_dir));

    // A directory in the file's place makes the write fail, even for root.
    fs::remove(harness.data_dir + "/remote-gcode-policy.json");
    fs::create_directory(harness.data_dir + "/remote-gcode-policy.json");
    fs::create_directory(harness.data_dir + "/remote-gcode-policy.json/keep");
    // Unlike a grant version, a failed change of this switch is reported by an exception, and the
    // value in memory stays as it was, in step with what was last stored.
    EXPECT_THROW(app.set_remote_gcode_enabled(false), OSError);
    EXPECT_TRUE(app.remote_gcode_enabled());
}

TEST(ClearBinding, FromALocalRequestCancelsWaitsForAndForgetsBothTasks) {
    AppHarness harness({.cloud_ws_url = true, .binding = BOUND});
    auto& app = harness.app();
    run_on(harness.io(), app.start());
    // A pending record is put beside the binding so that the test can see both files go.
    security::save_pending_device_binding(harness.data_dir, {"bnd_0009", "pending", 1});
    const Task observer = app.observer().task;
    const Task cloud = app.cloud().task;
    // This command never ends by itself, so it can only be finished by a cancellation.
    const Task command = Task::spawn(harness.io().get_executor(), []() -> platform::awaitable<void> {
        for (;;) co_await platform::sleep_for(1h);
    });
    app.cloud().command_tasks.insert(command);
    app.cloud().authorized = true;

    // With an empty Task as caller, clear_binding can wait for both background tasks. The checks
    // below follow without another run of the io context, so the tasks must have ended before it
    // returned.
    run_on(harness.io(), app.clear_binding(Task()));
    EXPECT_FALSE(app.binding());
    EXPECT_FALSE(fs::exists(harness.data_dir + "/device-binding.json"));
    EXPECT_FALSE(fs::exists(harness.data_dir + "/device-binding.pending.json"));
    EXPECT_FALSE(app.authorizer().binding_id);
    // The version becomes empty and not zero: an unbound authorizer holds no version at all.
    EXPECT_FALSE(app.authorizer().grant_version);
    EXPECT_FALSE(app.cloud().authorized);
    EXPECT_TRUE(observer.cancelled());
    EXPECT_TRUE(cloud.cancelled());
    EXPECT_TRUE(command.cancelled());
    EXPECT_FALSE(app.observer().task);
    EXPECT_FALSE(app.cloud().task);
    // Reads the last property of the last record by position, so it depends on the binding state
    // being written at the end of the record.
    EXPECT_EQ(harness.responder->last_record()->properties.back().second, "unbound");

    // Files already gone are no error.
    run_on(harness.io(), app.clear_binding(Task()));
    run_on(harness.io(), app.stop());
}

// Sets or clears the immutable attribute, which keeps even root from
// removing the file (as a read-only card does); false where the file system
// has no such attribute.
bool set_immutable(const std::string& path, bool immutable) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        // The flags are read first and only this bit is changed, so other attributes of the file
        // survive. Setting the bit needs a Linux capability, so a false result can also mean that
        // the process lacks it.
        flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

struct ImmutableUntilTheEnd {
    std::string path;
    // A destructor also runs when an ASSERT leaves the test early, where a call at the end of the
    // test would be skipped.
    ~ImmutableUntilTheEnd() { set_immutable(path, false); }
};

TEST(ClearBinding, ABindingFileThatCannotGoStopsNoPartOfTheTeardownAndGoesLater) {
    // The short retry interval lets the cleanup task notice within milliseconds that the file can
    // be removed.
    AppHarness harness({.cloud_ws_url = true, .binding = BOUND, .binding_file_retry_interval = 10ms});
    auto& app = harness.app();
    run_on(harness.io(), app.start());
    const std::string binding_file = harness.data_dir + "/device-binding.json";
    const std::string pending_file = harness.data_dir + "/device-binding.pending.json";
    security::save_pending_device_binding(harness.data_dir, {"bnd_0009", "pending", 1});
    if (!set_immutable(binding_file, true)) {
        // The app is already started, so it is stopped before the skip returns from the test.
        run_on(harness.io(), app.stop());
        GTEST_SKIP() << "no immutable files on this file system";
    }
    // A failing check must not leave a file behind that nobody can remove.
    const ImmutableUntilTheEnd unlock{binding_file};
    app.cloud().authorized = true;
    const Task observer = app.observer().task;
    const Task cloud = app.cloud().task;

    ::testing::internal::CaptureStderr();
    run_on(harness.io(), app.clear_binding(Task()));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(app.binding());
    EXPECT_TRUE(fs::exists(binding_file));
    // The pending file goes even though the binding file could not: one failed removal must not
    // end the teardown before the remaining steps.
    EXPECT_FALSE(fs::exists(pending_file));
    EXPECT_FALSE(app.cloud().authorized);
    EXPECT_FALSE(app.authorizer().binding_id);
    EXPECT_FALSE(app.authorizer().grant_version);
    EXPECT_TRUE(observer.cancelled());
    EXPECT_TRUE(cloud.cancelled());
    EXPECT_FALSE(app.observer().task);
    EXPECT_FALSE(app.cloud().task);
    EXPECT_EQ(harness.responder->last_record()->properties.back().second, "unbound");
    // The whole log is compared, so a second warning from the same call would fail the test too.
    EXPECT_EQ(log, "warning: Cannot remove " + binding_file +
                       ": Operation not permitted; the binding is dropped all the same, and the file is removed as "
                       "soon as it can be\n");

    // Tried again until it goes.
    set_immutable(binding_file, false);
    run_until(harness.io(), [&] { return app.binding_cleanup_task().done(); });
    EXPECT_FALSE(fs::exists(binding_file));

    // A binding written since is not the revoked one: it stays.
    security::save_device_binding(harness.data_dir, BOUND);
    ASSERT_TRUE(set_immutable(binding_file, true));
    ::testing::internal::CaptureStderr();
    // The file cannot be removed, so this call leaves a new cleanup task behind for the old
    // binding.
    run_on(harness.io(), app.clear_binding(Task()));
    ::testing::internal::GetCapturedStderr();
    set_immutable(binding_file, false);
    // The new binding is saved before the io context runs again, so the cleanup task finds it in
    // the place of bnd_0001. It has to look at the contents and end without removing the file,
    // since the path alone cannot tell the two apart.
    security::save_device_binding(harness.data_dir, {"bnd_0010", "credential-0010", 1});
    run_until(harness.io(), [&] { return app.binding_cleanup_task().done(); });
    ASSERT_TRUE(fs::exists(binding_file));
    EXPECT_EQ(security::load_device_binding(harness.data_dir)->binding_id, "bnd_0010");
    run_on(harness.io(), app.stop());
}

TEST(ClearBinding, InsideTheCloudTaskNeitherWaitsForNorForgetsIt) {
    AppHarness harness({.cloud_ws_url = true, .binding = BOUND});
    auto& app = harness.app();
    run_on(harness.io(), app.start());
    EXPECT_EQ(harness.responder->last_record()->properties.back().second, "bound");
    const Task observer = app.observer().task;
    // The cloud task that start() made is cancelled so that the coroutine below can take its place
    // in the field.
    app.cloud().task.cancel();
    bool cleared = false;
    // The body reads its own handle from the field, as the relay loop does.
    app.cloud().task = Task::spawn(harness.io().get_executor(), [&app, &cleared]() -> platform::awaitable<void> {
        // Passes the running task's own handle. Waiting for it here would mean waiting for itself,
        // which could never end, so clear_binding has to recognise the caller and leave it out.
        co_await app.clear_binding(app.cloud().task);
        cleared = true;
    });
    const Task cloud = app.cloud().task;
    run_until(harness.io(), [&] { return cloud.done(); });

    EXPECT_TRUE(cleared);
    // The status is completed and not cancelled, so the caller was allowed to run to its end after
    // the teardown.
    EXPECT_EQ(task_status(cloud), "completed");
    EXPECT_TRUE(observer.cancelled());
    EXPECT_FALSE(app.observer().task);
    // The field still holds the caller's handle, while the observer, which is not the caller, was
    // cancelled and forgotten as usual.
    EXPECT_EQ(app.cloud().task, cloud);
    EXPECT_FALSE(app.cloud().websocket);
    EXPECT_FALSE(app.binding());
    EXPECT_FALSE(fs::exists(harness.data_dir + "/device-binding.json"));
    EXPECT_EQ(harness.responder->last_record()->properties.back().second, "unbound");

    // A finished cloud task is replaced by the next activation.
    run_on(harness.io(), app.stop());
}

// Answers one binding completion over plain HTTP with a confirmation of
// `identity` and closes.
platform::awaitable<void> confirm_one_binding(boost::asio::ip::tcp::acceptor& acceptor,
                                              const security::DeviceIdentity& identity, std::string binding_id) {
    namespace asio = boost::asio;
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::streambuf buffer;
    // The read may go past the blank line. The returned count covers the headers and the blank
    // line only; whatever else is in the buffer is already part of the body.
    const std::size_t head = co_await asio::async_read_until(socket, buffer, "\r\n\r\n", asio::use_awaitable);
    const std::string text(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + head);
    const auto length_at = text.find("Content-Length: ");
    // The 16 is the length of "Content-Length: ", and stoul stops at the line end that follows the
    // digits. A request without the header counts as having no body.
    const std::size_t length = length_at == std::string::npos ? 0 : std::stoul(text.substr(length_at + 16));
    // Reads only what is still missing. With a head of 200 bytes, 250 bytes buffered and a length
    // of 80, 50 body bytes are there and 30 remain to be read.
    if (buffer.size() - head < length) {
        co_await asio::async_read(socket, buffer, asio::transfer_exactly(length - (buffer.size() - head)),
                                  asio::use_awaitable);
    }
    // Both digests come from the identity passed in, so the answer passes the completion check for
    // that device. The id is echoed from the parameter and not taken from the request.
    const std::string body = json::write_file(json::object{{"bindingId", binding_id},
                                                           {"agentDeviceSpkiSha256", identity.spki_sha256()},
                                                           {"agentTlsSpkiSha256", identity.tls_spki_sha256()},
                                                           {"grantVersion", 1}});
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    // The answer is a named local because the buffer only points at it and the write may suspend.
    co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
}

TEST(ClearBinding, ABindThatCompletesWhileItWaitsKeepsItsTasks) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    // The port is taken before the application exists, which needs its URL.
    asio::io_context reserve;
    // Port 0 lets the system pick a free port.
    tcp::acceptor reserved(reserve, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = reserved.local_endpoint().port();
    AppHarness harness({.cloud_ws_url = true,
                        .platform_key = true,
                        .binding = BOUND,
                        .cloud_http_origin = "http://127.0.0.1:" + std::to_string(port)});
    // Releasing hands over the listening socket without closing it, so the port stays taken while
    // it moves to the harness's io context.
    tcp::acceptor acceptor(harness.io(), tcp::v4(), reserved.release());
    auto& app = harness.app();
    run_on(harness.io(), app.start());

    // An observer that takes its time to finish once cancelled, as one that
    // sends its last offline message does.
    platform::AsyncEvent finish;
    // The real observer is cancelled and replaced by a slow one, which gives the test control over
    // how long clear_binding has to wait.
    app.observer().task.cancel();
    const Task slow = Task::spawn(harness.io().get_executor(), [&finish]() -> platform::awaitable<void> {
        std::exception_ptr stopped;
        try {
            for (;;) co_await platform::sleep_for(1h);
        } catch (...) {
            // An await is not allowed inside a catch handler, so the exception is kept and thrown
            // again after the wait.
            stopped = std::current_exception();
        }
        // Once a coroutine is cancelled, its next await would throw at once. Resetting the state
        // lets it really suspend on the event.
        co_await boost::asio::this_coro::reset_cancellation_state();
        co_await finish.wait();
        // Throwing the kept exception again makes the task end as cancelled, which is checked
        // below.
        std::rethrow_exception(stopped);
    });
    app.observer().task = slow;
    // Spawned and not passed to run_on, which would wait for an end that only finish.set() further
    // down makes possible.
    const Task clearing = Task::spawn(harness.io().get_executor(), app.clear_binding(Task()));
    // The binding is dropped from memory before the wait for the tasks. This stops exactly in that
    // gap, where a new bind is no longer refused with 409.
    run_until(harness.io(), [&] { return !app.binding(); });

    const Task server = Task::spawn(harness.io().get_executor(),
                                    confirm_one_binding(acceptor, app.identity(), "bnd_0042"));
    const auto response = harness.call(&AgentApp::bind_route,
                                       bind_request(ticket_body(harness.ticket({{"bindingId", "bnd_0042"}}))));
    ASSERT_EQ(response.status, 200u) << response.body;
    // The slow observer has not been released, so the whole bind took place while the clearing was
    // still waiting.
    EXPECT_FALSE(clearing.done());

    finish.set();
    run_until(harness.io(), [&] { return clearing.done() && server.done(); });
    // When the clearing resumes, it may forget only the tasks it set out to end. The binding and
    // both tasks that the new bind brought in must survive it; clearing the fields blindly would
    // leave a bound device with nothing running.
    ASSERT_TRUE(app.binding());
    EXPECT_EQ(app.binding()->binding_id, "bnd_0042");
    EXPECT_TRUE(slow.cancelled());
    EXPECT_NE(app.observer().task, slow);
    EXPECT_EQ(task_status(app.observer().task), "running");
    EXPECT_EQ(task_status(app.cloud().task), "running");
    run_on(harness.io(), app.stop());
}

}  // namespace
}  // namespace quorvel::app
