// Runs the built quorvel-agent and checks exit statuses and exact output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "key_fixtures.hpp"

namespace quorvel::app {
namespace {

using core::testing::key_fixtures;
using core::testing::TempDir;

struct AgentRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Exit status of an isolated child that could not make its namespace.
constexpr int NO_NAMESPACE = 77;

// In a forked child: a private mount namespace (with a user namespace of its
// own when not root) where /var/lib and /usr/bin are empty scratch file
// systems, so that the update process changes nothing on this machine and
// finds no installed agent. Only system calls: the parent prepared the texts.
void isolate_or_exit(bool root, const std::string& uid_map, const std::string& gid_map) {
    if (::unshare(CLONE_NEWNS | (root ? 0 : CLONE_NEWUSER)) != 0) ::_exit(NO_NAMESPACE);
    auto write_proc = [](const char* path, const std::string& text) {
        const int fd = ::open(path, O_WRONLY);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(NO_NAMESPACE);
        ::close(fd);
    };
    if (!root) {
        write_proc("/proc/self/setgroups", "deny");
        write_proc("/proc/self/uid_map", uid_map);
        write_proc("/proc/self/gid_map", gid_map);
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") != 0 ||
        ::mount("tmpfs", "/usr/bin", "tmpfs", 0, "mode=0755") != 0) {
        ::_exit(NO_NAMESPACE);
    }
}

// Starts the agent with exactly these arguments and environment and collects
// both output streams until it exits (killed after 30 s without output).
AgentRun run_agent(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                   bool isolated = false) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};

    std::vector<std::string> argv_text = {QUORVEL_AGENT_BIN};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int spawned = 0;
    if (isolated) {
        const bool root = ::geteuid() == 0;
        const std::string uid_map = "0 " + std::to_string(::geteuid()) + " 1";
        const std::string gid_map = "0 " + std::to_string(::getegid()) + " 1";
        pid = ::fork();
        if (pid == 0) {
            isolate_or_exit(root, uid_map, gid_map);
            ::dup2(out_pipe[1], STDOUT_FILENO);
            ::dup2(err_pipe[1], STDERR_FILENO);
            ::execve(QUORVEL_AGENT_BIN, argv.data(), envp.data());
            ::_exit(127);
        }
        if (pid < 0) spawned = errno;
    } else {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
        spawned = posix_spawn(&pid, QUORVEL_AGENT_BIN, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    AgentRun run;
    if (spawned != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return run;
    }

    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open_count = 2;
    while (open_count > 0) {
        if (::poll(fds, 2, 30000) <= 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    // An agent still running after the time limit has failed the test.
    if (open_count > 0) ::kill(pid, SIGKILL);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return run;
}

const std::string USAGE = "usage: quorvel-agent [-h] [--version] [--check-config]\n";

class Executable : public ::testing::Test {
protected:
    TempDir dir;
    std::string data_dir() const {
        const std::string path = dir.path() + "/data";
        std::filesystem::create_directories(path);
        return path;
    }
    std::map<std::string, std::string> valid_env{
        {"QUORVEL_DEVICE_ID", "qv_device1"},
        {"QUORVEL_CLOUD_WS_URL", "wss://cloud.example/ws/v4/device"},
        {"QUORVEL_DATA_DIR", data_dir()},
        {"QUORVEL_PLATFORM_PUBLIC_KEY", dir.write("platform.pem", key_fixtures().ed25519_public)},
    };
    // Three problems: device id, printer id and port.
    std::map<std::string, std::string> invalid_env() const {
        auto env = valid_env;
        env["QUORVEL_DEVICE_ID"] = "bad";
        env["QUORVEL_PRINTER_ID"] = "";
        env["QUORVEL_LISTEN_PORT"] = "70000";
        return env;
    }
};

TEST_F(Executable, VersionHelpAndUsageErrors) {
    AgentRun r = run_agent({"--version"}, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "quorvel-agent 0.0.32\n");
    EXPECT_EQ(r.err, "");

    r = run_agent({"junk", "--version"}, invalid_env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "quorvel-agent 0.0.32\n");

    r = run_agent({"-h"}, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(USAGE, 0), 0u);
    EXPECT_EQ(r.out.find("perform"), std::string::npos);

    r = run_agent({"--check-config=1"}, valid_env);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, USAGE + "quorvel-agent: error: argument --check-config: ignored explicit argument '1'\n");

    r = run_agent({"junk"}, valid_env);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, USAGE + "quorvel-agent: error: unrecognized arguments: junk\n");
}

// The update process takes over before the configuration is read: an
// invalid configuration is never reported. In its isolated root it finds no
// request and no installed agent to ask for the version of its status record.
TEST_F(Executable, PerformUpdateReadsNoConfiguration) {
    for (const auto& args : {std::vector<std::string>{"--perform-update", "--check-config"},
                             std::vector<std::string>{"--perform"}}) {
        auto env = invalid_env();
        env["QUORVEL_LISTEN_PORT"] = "abc";  // would stop a configuration read at once
        const AgentRun r = run_agent(args, env, true);
        if (r.status == NO_NAMESPACE) GTEST_SKIP() << "no private mount namespace here";
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "quorvel-agent: FileNotFoundError: /usr/bin/quorvel-agent: No such file or directory\n");
    }
}

TEST_F(Executable, ConfigurationErrorsAreListedInOrder) {
    for (const auto& args : {std::vector<std::string>{"--check-config"}, std::vector<std::string>{}}) {
        const AgentRun r = run_agent(args, invalid_env());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "error: QUORVEL_DEVICE_ID must start with 'qv_' and contain a stable identifier\n"
                  "error: QUORVEL_PRINTER_ID must not be empty\n"
                  "error: QUORVEL_LISTEN_PORT must be between 1 and 65535\n");
    }
}

// Settings that cannot work are configuration errors too, reported together,
// and the agent creates nothing (an empty data directory would be the
// working directory).
TEST_F(Executable, UnusableSettingsAreConfigurationErrors) {
    auto env = valid_env;
    env["QUORVEL_DEVICE_ID"] = "qv_device1\r\nX-Injected: 1";
    env["QUORVEL_MOONRAKER_URL"] = "http://127.0.0.1:70000";
    env["QUORVEL_LISTEN_PORT"] = "abc";
    env["QUORVEL_DATA_DIR"] = "";
    for (const auto& args : {std::vector<std::string>{"--check-config"}, std::vector<std::string>{}}) {
        const std::filesystem::path before = std::filesystem::current_path();
        const AgentRun r = run_agent(args, env);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "error: QUORVEL_DEVICE_ID must be at most 64 printable ASCII characters, without spaces\n"
                  "error: QUORVEL_MOONRAKER_URL contains an invalid port\n"
                  "error: QUORVEL_LISTEN_PORT must be an integer between 1 and 65535\n"
                  "error: QUORVEL_DATA_DIR must not be empty\n");
        EXPECT_FALSE(std::filesystem::exists(before / "device-ed25519.pem"));
    }
}

TEST_F(Executable, CheckConfigWithAValidConfiguration) {
    const AgentRun r = run_agent({"--check-config"}, valid_env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "configuration is valid\n");
    EXPECT_EQ(r.err, "");
    // Nothing was created in the data directory.
    EXPECT_TRUE(std::filesystem::is_empty(data_dir()));
}

TEST_F(Executable, UncaughtErrorsEndWithStatusOneAndNoErrorLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"QUORVEL_MOONRAKER_URL", "http://[::1"},
    };
    for (const auto& [key, value] : cases) {
        auto env = valid_env;
        env[key] = value;
        const AgentRun r = run_agent({"--check-config"}, env);
        EXPECT_EQ(r.status, 1) << key;
        EXPECT_EQ(r.out, "") << key;
        EXPECT_FALSE(r.err.empty()) << key;
        EXPECT_NE(r.err.rfind("error: ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.find("\nerror: "), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace quorvel::app
