#include "double_fixture.hpp"

#include "platform/errors.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/url/parse.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quorvel::moonraker::testing {

DoubleProcess* DoubleTest::process_ = nullptr;

void DoubleProcess::start() {
    char pattern[] = "/tmp/moonraker-double-XXXXXX";
    const char* dir = mkdtemp(pattern);
    ASSERT_NE(dir, nullptr);
    port_file_ = std::string(dir) + "/port";
    std::string script = std::string(QUORVEL_SOURCE_DIR) + "/tests/e2e/doubles/moonraker_double.py";
    std::vector<std::string> args{"/usr/bin/python3", script, "--host", "127.0.0.1", "--port", "0",
                                  "--port-file", port_file_, "--exit-with-parent"};
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ);
    ASSERT_EQ(rc, 0) << "cannot start the Moonraker double";
    for (int i = 0; i < 300; ++i) {
        std::ifstream in(port_file_);
        if (in && (in >> port_) && port_ > 0) {
            return;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            FAIL() << "the Moonraker double exited at start-up";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the Moonraker double did not report its port";
}

void DoubleProcess::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (!port_file_.empty()) {
        std::remove(port_file_.c_str());
        std::string dir = port_file_.substr(0, port_file_.rfind('/'));
        rmdir(dir.c_str());
    }
}

awaitable<json::value> DoubleControl::call(std::string method, std::string path, json::value body) {
    platform::HttpRequest request;
    request.method = std::move(method);
    std::string target = url_ + path;
    auto url = boost::urls::parse_uri(target);
    if (!url) {
        throw ValueError("bad control URL " + path);
    }
    request.url = *url;
    if (!body.is_null()) {
        request.body = json::write_local(body);
        request.headers.emplace_back("Content-Type", "application/json");
    }
    auto response = co_await session_->request(std::move(request));
    unsigned status = response.status();
    json::value answer = co_await response.read_json(false);
    if (status >= 400) {
        throw RuntimeError("control request " + path + " failed: " + json::write_local(answer));
    }
    co_return answer;
}

awaitable<json::value> DoubleControl::post(std::string path, std::string_view body_json) {
    co_return co_await call("POST", std::move(path), json::parse(body_json));
}

awaitable<json::array> DoubleControl::log(std::string_view kind, std::int64_t since) {
    auto answer = co_await get("/_double/log?kind=" + std::string(kind) + "&since=" + std::to_string(since));
    co_return answer.at("entries").as_array();
}

awaitable<std::int64_t> DoubleControl::log_next() {
    auto answer = co_await get("/_double/log?since=1000000000");
    co_return answer.at("next").to_number<std::int64_t>();
}

awaitable<json::array> DoubleControl::wait_log(std::string_view filter_json) {
    auto answer = co_await post("/_double/log/wait", filter_json);
    co_return answer.at("entries").as_array();
}

awaitable<std::vector<std::string>> DoubleControl::sent_frames(std::int64_t since) {
    std::vector<std::string> frames;
    for (const auto& entry : co_await log("ws", since)) {
        const auto& object = entry.as_object();
        if (object.at("dir") == "in" && object.at("type") == "text") {
            frames.emplace_back(object.at("data").as_string());
        }
    }
    co_return frames;
}

MoonrakerTimings fast_timings() {
    MoonrakerTimings timings;
    timings.pass_pause = std::chrono::milliseconds(100);
    timings.query_interval = std::chrono::milliseconds(200);
    timings.close_timeout = std::chrono::milliseconds(1000);
    return timings;
}

void DoubleTest::SetUpTestSuite() {
    process_ = new DoubleProcess();
    process_->start();
}

void DoubleTest::TearDownTestSuite() {
    if (process_ != nullptr) {
        process_->stop();
        delete process_;
        process_ = nullptr;
    }
}

void DoubleTest::run(std::function<awaitable<void>(Env&)> body, MoonrakerTimings timings, std::chrono::seconds limit) {
    ASSERT_NE(process_, nullptr);
    ASSERT_GT(process_->port(), 0);
    asio::io_context io;
    Env env;
    env.executor = io.get_executor();
    env.url = process_->url();
    env.session = platform::HttpSession::create(io.get_executor());
    env.client = std::make_unique<MoonrakerClient>(env.url + "/", env.session, platform::Clock::system(), timings);
    env.control = std::make_unique<DoubleControl>(env.url, platform::HttpSession::create(io.get_executor()));
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            co_await env.control->post("/_double/reset");
            co_await body(env);
        },
        [&](std::exception_ptr error) {
            failure = error;
            done = true;
        });
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        io.run_for(std::chrono::milliseconds(50));
    }
    env.session->close();
    io.run_for(std::chrono::milliseconds(20));
    if (!done) {
        ADD_FAILURE() << "test body did not finish in time";
        return;
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "test body failed: " << error_kind(error) << ": " << error.what();
        }
    }
}

awaitable<void> eventually(std::function<bool()> ready, std::string what, platform::Duration limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw TimeoutError("waited in vain for " + what);
        }
        co_await platform::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace quorvel::moonraker::testing
