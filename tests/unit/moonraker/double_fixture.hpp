#pragma once
// Runs the Moonraker double as a child process and drives it through its
// control API; runs test coroutines on a fresh io_context.
#include "moonraker/moonraker.hpp"
#include "platform/async.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// Fatal checks inside test coroutines (ASSERT_* cannot return from them):
// the failure is recorded and the coroutine ends with an error.
#define CO_ASSERT_TRUE(condition)                                                                    \
    do {                                                                                             \
        if (!(condition)) {                                                                          \
            ADD_FAILURE() << "required: " #condition;                                               \
            throw ::quorvel::RuntimeError("requirement failed at line " + std::to_string(__LINE__)); \
        }                                                                                            \
    } while (0)
#define CO_ASSERT_EQ(a, b)                                                                           \
    do {                                                                                             \
        EXPECT_EQ(a, b);                                                                             \
        if (!((a) == (b))) {                                                                         \
            throw ::quorvel::RuntimeError("requirement failed at line " + std::to_string(__LINE__)); \
        }                                                                                            \
    } while (0)

namespace quorvel::moonraker::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The double's process: started once per test suite.
class DoubleProcess {
public:
    void start();
    void stop();
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string port_file_;
};

// Control API calls over a session of their own.
class DoubleControl {
public:
    DoubleControl(std::string url, std::shared_ptr<platform::HttpSession> session)
        : url_(std::move(url)), session_(std::move(session)) {}

    // Answer of a control request; fails the test on a status of 400 or more.
    awaitable<json::value> call(std::string method, std::string path, json::value body = nullptr);
    awaitable<json::value> post(std::string path, std::string_view body_json = "{}");
    awaitable<json::value> get(std::string path) { return call("GET", std::move(path)); }
    // Log entries of one kind ("http" or "ws") from `since` on.
    awaitable<json::array> log(std::string_view kind, std::int64_t since = 0);
    // Next sequence number of the log.
    awaitable<std::int64_t> log_next();
    // Waits until `count` log entries match; the matching entries.
    awaitable<json::array> wait_log(std::string_view filter_json);
    // Texts of the JSON-RPC frames the agent sent (dir "in"), from `since` on.
    awaitable<std::vector<std::string>> sent_frames(std::int64_t since = 0);
    // HTTP requests the agent made (control calls are not logged).
    awaitable<json::array> http_requests(std::int64_t since = 0) { return log("http", since); }

private:
    std::string url_;
    std::shared_ptr<platform::HttpSession> session_;
};

// The per-test environment handed to test bodies.
struct Env {
    asio::any_io_executor executor;
    std::shared_ptr<platform::HttpSession> session;  // the client's
    std::unique_ptr<MoonrakerClient> client;
    std::unique_ptr<DoubleControl> control;
    std::string url;
};

// Short durations so that stream scenarios take a fraction of a second.
MoonrakerTimings fast_timings();

class DoubleTest : public ::testing::Test {
public:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

protected:
    // Resets the double, builds a client and runs `body` on a new io_context;
    // fails the test when it throws or runs past `limit`.
    void run(std::function<awaitable<void>(Env&)> body, MoonrakerTimings timings = fast_timings(),
             std::chrono::seconds limit = std::chrono::seconds(30));

    static DoubleProcess* process_;
};

// Waits until `ready()` holds, checking every few milliseconds; fails with
// `what` after `limit`.
awaitable<void> eventually(std::function<bool()> ready, std::string what,
                           platform::Duration limit = std::chrono::seconds(10));

}  // namespace quorvel::moonraker::testing
