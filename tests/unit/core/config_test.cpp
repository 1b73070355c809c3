#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "key_fixtures.hpp"
#include "platform/errors.hpp"

namespace quorvel::core {
namespace {

using testing::key_fixtures;
using testing::TempDir;

using Env = std::map<std::string, std::string>;

EnvironmentLookup lookup(const Env& env) {
    return [env](std::string_view name) -> std::optional<std::string> {
        auto found = env.find(std::string(name));
        if (found == env.end()) return std::nullopt;
        return found->second;
    };
}

const std::string DEVICE_MESSAGE = "QUORVEL_DEVICE_ID must start with 'qv_' and contain a stable identifier";
const std::string SHAPE_MESSAGE =
    "Cloud URLs must use an HTTP origin and the /ws/v4/device WebSocket path (or the prior /ws/v3/device setting)";
const std::string PORT_MESSAGE = "Cloud URLs contain an invalid port";
const std::string ORIGIN_MESSAGE = "Cloud HTTP and device WebSocket URLs must use the same origin";
const std::string WSS_MESSAGE = "QUORVEL_CLOUD_WS_URL must be an absolute wss URL without credentials";
const std::string HTTPS_MESSAGE = "QUORVEL_CLOUD_HTTP_URL must be an absolute https URL without credentials";
const std::string MOONRAKER_MESSAGE =
    "QUORVEL_MOONRAKER_URL must be an absolute http/https URL without credentials";
const std::string RANGE_MESSAGE = "QUORVEL_LISTEN_PORT must be between 1 and 65535";
const std::string DEVICE_TEXT_MESSAGE =
    "QUORVEL_DEVICE_ID must be at most 64 printable ASCII characters, without spaces";
const std::string MOONRAKER_EMPTY_MESSAGE = "QUORVEL_MOONRAKER_URL must not be empty";
const std::string MOONRAKER_PORT_MESSAGE = "QUORVEL_MOONRAKER_URL contains an invalid port";
const std::string PORT_TEXT_MESSAGE = "QUORVEL_LISTEN_PORT must be an integer between 1 and 65535";

class ConfigTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string key_path = dir.write("platform.pem", key_fixtures().ed25519_public);

    // A valid environment; each case changes it.
    Env valid() const {
        return {{"QUORVEL_DEVICE_ID", "qv_abcde"},
                {"QUORVEL_CLOUD_WS_URL", "wss://cloud.example/ws/v4/device"},
                {"QUORVEL_DATA_DIR", dir.path()},
                {"QUORVEL_PLATFORM_PUBLIC_KEY", key_path}};
    }
};

TEST_F(ConfigTest, NothingSetGivesDefaultsAndTheirMessages) {
    const Config config = Config::from_env(lookup({}));
    EXPECT_EQ(config.device_id, "dev_local");
    EXPECT_EQ(config.printer_id, "dev_local");
    EXPECT_EQ(config.moonraker_url, "http://127.0.0.1:7125");
    EXPECT_EQ(config.listen_host, "0.0.0.0");
    EXPECT_EQ(config.listen_port, 7130);
    EXPECT_EQ(config.data_dir, "/var/lib/quorvel-agent");
    EXPECT_EQ(config.cloud_ws_url, std::nullopt);
    EXPECT_EQ(config.cloud_http_url, std::nullopt);
    EXPECT_EQ(config.platform_public_key, std::nullopt);
    EXPECT_EQ(config.relay_ws_url(), std::nullopt);

    std::vector<std::string> expected = {DEVICE_MESSAGE, "QUORVEL_CLOUD_WS_URL is required",
                                         "QUORVEL_CLOUD_HTTP_URL is required"};
    struct stat st {};
    if (::stat("/var/lib/quorvel-agent", &st) != 0 || !S_ISDIR(st.st_mode)) {
        expected.push_back("QUORVEL_DATA_DIR is not a directory: /var/lib/quorvel-agent");
    } else if (::access("/var/lib/quorvel-agent", R_OK | W_OK | X_OK) != 0) {
        expected.push_back("QUORVEL_DATA_DIR is not readable and writable: /var/lib/quorvel-agent");
    }
    expected.push_back("QUORVEL_PLATFORM_PUBLIC_KEY is required");
    EXPECT_EQ(config.validate(), expected);
}

TEST_F(ConfigTest, ValidEnvironmentHasNoMessages) {
    const Config config = Config::from_env(lookup(valid()));
    EXPECT_EQ(config.validate(), std::vector<std::string>{});
    EXPECT_EQ(config.printer_id, "qv_abcde");
    EXPECT_EQ(config.cloud_http_url, "https://cloud.example");
    EXPECT_EQ(config.relay_ws_url(), "wss://cloud.example/ws/v4/device");
}

struct EnvCase {
    std::string name;
    Env changes;  // a value of "<unset>" removes the variable
    std::vector<std::string> messages;
};

TEST_F(ConfigTest, EnvironmentTableGivesOrderedMessages) {
    const std::string file = dir.write("plain-file", "x");
    const std::string missing = dir.path() + "/missing";
    const std::string dangling = dir.path() + "/dangling";
    ASSERT_EQ(::symlink(missing.c_str(), dangling.c_str()), 0);
    const std::string loop = dir.path() + "/loop";
    ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);

    const std::vector<EnvCase> cases = {
        {"device id of 7 characters", {{"QUORVEL_DEVICE_ID", "qv_abcd"}}, {DEVICE_MESSAGE}},
        {"device id in capitals", {{"QUORVEL_DEVICE_ID", "QV_abcde"}}, {DEVICE_MESSAGE}},
        {"device id of 8 code points in more bytes", {{"QUORVEL_DEVICE_ID", "qv_\u00e9\u00e9\u00e9\u00e9\u00e9"}},
         {DEVICE_TEXT_MESSAGE}},
        {"device id of 7 code points in 11 bytes", {{"QUORVEL_DEVICE_ID", "qv_\u00e9\u00e9\u00e9\u00e9"}}, {DEVICE_MESSAGE}},
        {"device id of 64 bytes", {{"QUORVEL_DEVICE_ID", "qv_" + std::string(61, 'a')}}, {}},
        {"device id of 65 bytes", {{"QUORVEL_DEVICE_ID", "qv_" + std::string(62, 'a')}}, {DEVICE_TEXT_MESSAGE}},
        {"device id with punctuation", {{"QUORVEL_DEVICE_ID", "qv_a.b-c_d~e:f"}}, {}},
        {"device id with a line feed", {{"QUORVEL_DEVICE_ID", "qv_abcde\n"}}, {DEVICE_TEXT_MESSAGE}},
        {"device id with a carriage return", {{"QUORVEL_DEVICE_ID", "qv_abc\rde"}}, {DEVICE_TEXT_MESSAGE}},
        {"device id with a space", {{"QUORVEL_DEVICE_ID", "qv_abc de"}}, {DEVICE_TEXT_MESSAGE}},
        {"device id with a tab", {{"QUORVEL_DEVICE_ID", "qv_abcde\t"}}, {DEVICE_TEXT_MESSAGE}},
        {"device id with DEL", {{"QUORVEL_DEVICE_ID", "qv_abcde\x7f"}}, {DEVICE_TEXT_MESSAGE}},
        {"empty printer id", {{"QUORVEL_PRINTER_ID", ""}}, {"QUORVEL_PRINTER_ID must not be empty"}},
        {"empty moonraker url", {{"QUORVEL_MOONRAKER_URL", ""}}, {MOONRAKER_EMPTY_MESSAGE}},
        {"moonraker url of slashes", {{"QUORVEL_MOONRAKER_URL", "//"}}, {MOONRAKER_EMPTY_MESSAGE}},
        {"moonraker port of letters", {{"QUORVEL_MOONRAKER_URL", "http://127.0.0.1:abc"}}, {MOONRAKER_PORT_MESSAGE}},
        {"moonraker port above range", {{"QUORVEL_MOONRAKER_URL", "http://127.0.0.1:70000"}}, {MOONRAKER_PORT_MESSAGE}},
        {"moonraker port 0", {{"QUORVEL_MOONRAKER_URL", "http://127.0.0.1:0"}}, {MOONRAKER_PORT_MESSAGE}},
        {"moonraker port empty", {{"QUORVEL_MOONRAKER_URL", "http://127.0.0.1:/"}}, {MOONRAKER_PORT_MESSAGE}},
        {"moonraker ipv6 port empty", {{"QUORVEL_MOONRAKER_URL", "http://[::1]:"}}, {MOONRAKER_PORT_MESSAGE}},
        {"moonraker ports 1 and 65535", {{"QUORVEL_MOONRAKER_URL", "https://[::1]:65535/sub"}}, {}},
        {"moonraker port 1", {{"QUORVEL_MOONRAKER_URL", "http://printer.local:1"}}, {}},
        {"moonraker without port", {{"QUORVEL_MOONRAKER_URL", "http://printer.local"}}, {}},
        {"moonraker without scheme and port of letters", {{"QUORVEL_MOONRAKER_URL", "printer:abc"}}, {MOONRAKER_MESSAGE}},
        {"moonraker ftp", {{"QUORVEL_MOONRAKER_URL", "ftp://printer"}}, {MOONRAKER_MESSAGE}},
        {"moonraker with user", {{"QUORVEL_MOONRAKER_URL", "http://user@printer"}}, {MOONRAKER_MESSAGE}},
        {"moonraker with password", {{"QUORVEL_MOONRAKER_URL", "http://:pw@printer"}}, {MOONRAKER_MESSAGE}},
        {"moonraker with empty credentials", {{"QUORVEL_MOONRAKER_URL", "https://:@printer:7125"}}, {}},
        {"moonraker without host", {{"QUORVEL_MOONRAKER_URL", "http:///printer"}}, {MOONRAKER_MESSAGE}},
        {"port 0", {{"QUORVEL_LISTEN_PORT", "0"}}, {RANGE_MESSAGE}},
        {"port 65536", {{"QUORVEL_LISTEN_PORT", "65536"}}, {RANGE_MESSAGE}},
        {"port 1", {{"QUORVEL_LISTEN_PORT", "1"}}, {}},
        {"port 65535", {{"QUORVEL_LISTEN_PORT", "65535"}}, {}},
        {"port with sign and spaces", {{"QUORVEL_LISTEN_PORT", " +7130\t"}}, {}},
        {"negative port", {{"QUORVEL_LISTEN_PORT", "-1"}}, {RANGE_MESSAGE}},
        {"port of 20 digits", {{"QUORVEL_LISTEN_PORT", "99999999999999999999"}}, {RANGE_MESSAGE}},
        {"port of 20 digits, negative", {{"QUORVEL_LISTEN_PORT", "-99999999999999999999"}}, {RANGE_MESSAGE}},
        {"data dir empty", {{"QUORVEL_DATA_DIR", ""}}, {"QUORVEL_DATA_DIR must not be empty"}},
        {"data dir of the current directory", {{"QUORVEL_DATA_DIR", "."}}, {}},
        {"data dir a file", {{"QUORVEL_DATA_DIR", file}}, {"QUORVEL_DATA_DIR is not a directory: " + file}},
        {"data dir missing", {{"QUORVEL_DATA_DIR", missing + "/"}}, {"QUORVEL_DATA_DIR is not a directory: " + missing}},
        {"data dir dangling link", {{"QUORVEL_DATA_DIR", dangling}}, {"QUORVEL_DATA_DIR is not a directory: " + dangling}},
        {"data dir link loop", {{"QUORVEL_DATA_DIR", loop}}, {"QUORVEL_DATA_DIR is not a directory: " + loop}},
        {"only the http origin",
         {{"QUORVEL_CLOUD_WS_URL", "<unset>"}, {"QUORVEL_CLOUD_HTTP_URL", "https://cloud.example"}},
         {"QUORVEL_CLOUD_WS_URL is required"}},
        {"empty cloud urls count as unset",
         {{"QUORVEL_CLOUD_WS_URL", ""}, {"QUORVEL_CLOUD_HTTP_URL", ""}},
         {"QUORVEL_CLOUD_WS_URL is required", "QUORVEL_CLOUD_HTTP_URL is required"}},
        {"only an http origin that is plain http",
         {{"QUORVEL_CLOUD_WS_URL", "<unset>"}, {"QUORVEL_CLOUD_HTTP_URL", "http://cloud.example"}},
         {"QUORVEL_CLOUD_WS_URL is required", HTTPS_MESSAGE}},
        {"ws scheme", {{"QUORVEL_CLOUD_WS_URL", "ws://cloud.example/ws/v4/device"}},
         {WSS_MESSAGE, HTTPS_MESSAGE, ORIGIN_MESSAGE}},
        {"ws url with credentials", {{"QUORVEL_CLOUD_WS_URL", "wss://u:p@cloud.example/ws/v4/device"}},
         {WSS_MESSAGE, HTTPS_MESSAGE}},
        {"ws url with query", {{"QUORVEL_CLOUD_WS_URL", "wss://cloud.example/ws/v4/device?x=1"}}, {SHAPE_MESSAGE}},
        {"ws url with fragment", {{"QUORVEL_CLOUD_WS_URL", "wss://cloud.example/ws/v4/device#f"}}, {SHAPE_MESSAGE}},
        {"ws url with bare query", {{"QUORVEL_CLOUD_WS_URL", "wss://cloud.example/ws/v4/device?"}}, {}},
        {"ws url with another path", {{"QUORVEL_CLOUD_WS_URL", "wss://cloud.example/ws/v5/device"}}, {SHAPE_MESSAGE}},
        {"http origin with a path", {{"QUORVEL_CLOUD_HTTP_URL", "https://cloud.example/api"}}, {SHAPE_MESSAGE}},
        {"http origin with a slash", {{"QUORVEL_CLOUD_HTTP_URL", "https://cloud.example/"}}, {}},
        {"port above range", {{"QUORVEL_CLOUD_WS_URL", "wss://cloud.example:65536/ws/v4/device"}}, {PORT_MESSAGE}},
        {"port of letters", {{"QUORVEL_CLOUD_HTTP_URL", "https://cloud.example:abc"}}, {PORT_MESSAGE}},
        {"explicit 443 against no port", {{"QUORVEL_CLOUD_WS_URL", "wss://cloud.example:443/ws/v4/device"},
                                          {"QUORVEL_CLOUD_HTTP_URL", "https://cloud.example"}}, {}},
        {"8443 against an explicit origin without port",
         {{"QUORVEL_CLOUD_WS_URL", "wss://cloud.example:8443/ws/v4/device"},
          {"QUORVEL_CLOUD_HTTP_URL", "https://cloud.example"}},
         {ORIGIN_MESSAGE}},
        {"8443 with a derived origin", {{"QUORVEL_CLOUD_WS_URL", "wss://cloud.example:8443/ws/v4/device"}}, {}},
        {"hosts differ in case only", {{"QUORVEL_CLOUD_WS_URL", "wss://Cloud.EXAMPLE/ws/v3/device"},
                                       {"QUORVEL_CLOUD_HTTP_URL", "https://cloud.example"}}, {}},
        {"hosts differ", {{"QUORVEL_CLOUD_HTTP_URL", "https://other.example"}}, {ORIGIN_MESSAGE}},
        {"bracketed ipv6 hosts", {{"QUORVEL_CLOUD_WS_URL", "wss://[::1]:9443/ws/v4/device"},
                                  {"QUORVEL_CLOUD_HTTP_URL", "https://[::1]:9443"}}, {}},
        {"key missing", {{"QUORVEL_PLATFORM_PUBLIC_KEY", "<unset>"}}, {"QUORVEL_PLATFORM_PUBLIC_KEY is required"}},
        {"key empty", {{"QUORVEL_PLATFORM_PUBLIC_KEY", ""}}, {"QUORVEL_PLATFORM_PUBLIC_KEY is required"}},
        {"several at once",
         {{"QUORVEL_DEVICE_ID", "x"}, {"QUORVEL_PRINTER_ID", ""}, {"QUORVEL_LISTEN_PORT", "0"}},
         {DEVICE_MESSAGE, "QUORVEL_PRINTER_ID must not be empty", RANGE_MESSAGE}},
        {"port of letters among others",
         {{"QUORVEL_MOONRAKER_URL", ""}, {"QUORVEL_LISTEN_PORT", "abc"}, {"QUORVEL_DATA_DIR", ""}},
         {MOONRAKER_EMPTY_MESSAGE, PORT_TEXT_MESSAGE, "QUORVEL_DATA_DIR must not be empty"}},
    };
    for (const auto& c : cases) {
        Env env = valid();
        for (const auto& [key, value] : c.changes) {
            if (value == "<unset>") {
                env.erase(key);
            } else {
                env[key] = value;
            }
        }
        try {
            EXPECT_EQ(Config::from_env(lookup(env)).validate(), c.messages) << c.name;
        } catch (const std::exception& error) {
            ADD_FAILURE() << c.name << ": " << error.what();
        }
    }
}

TEST_F(ConfigTest, StoredValues) {
    Env env = valid();
    env["QUORVEL_MOONRAKER_URL"] = "http://printer:7125///";
    env["QUORVEL_LISTEN_PORT"] = " -0012 ";
    env["QUORVEL_DATA_DIR"] = "a//b/./c/../";
    env["QUORVEL_CLOUD_WS_URL"] = "WSS://u@Cloud.Example:8443/ws/v3/device?q#f";
    env["QUORVEL_PLATFORM_PUBLIC_KEY"] = "/etc//quorvel/./key.pem";
    env["QUORVEL_PRINTER_ID"] = "";
    const Config config = Config::from_env(lookup(env));
    EXPECT_EQ(config.moonraker_url, "http://printer:7125");
    EXPECT_EQ(config.listen_port, -12);
    EXPECT_EQ(config.data_dir, "a/b/c/..");
    EXPECT_EQ(config.cloud_http_url, "https://u@Cloud.Example:8443");
    EXPECT_EQ(config.relay_ws_url(), "wss://u@Cloud.Example:8443/ws/v4/device?q#f");
    EXPECT_EQ(config.platform_public_key, "/etc/quorvel/key.pem");
    EXPECT_EQ(config.printer_id, "");

    env["QUORVEL_MOONRAKER_URL"] = "/";
    EXPECT_EQ(Config::from_env(lookup(env)).moonraker_url, "");
}

TEST_F(ConfigTest, PortThatIsNoIntegerIsAMessage) {
    for (const char* port : {"abc", "1.5", "", " ", "+", "7 130", "0x10", "+-1", "1e3", "\xff" "7130", "7_130"}) {
        Env env = valid();
        env["QUORVEL_LISTEN_PORT"] = port;
        const Config config = Config::from_env(lookup(env));
        EXPECT_TRUE(config.listen_port_unreadable) << "'" << port << "'";
        EXPECT_EQ(config.validate(), std::vector<std::string>{PORT_TEXT_MESSAGE}) << "'" << port << "'";
    }
}

TEST_F(ConfigTest, UrlsThatCannotBeSplitFail) {
    Env env = valid();
    env["QUORVEL_CLOUD_WS_URL"] = "wss://[::1/ws/v4/device";
    EXPECT_THROW(Config::from_env(lookup(env)), ValueError);  // deriving the origin

    env["QUORVEL_CLOUD_HTTP_URL"] = "https://[::1]";
    const Config config = Config::from_env(lookup(env));
    EXPECT_THROW(config.validate(), ValueError);

    env = valid();
    env["QUORVEL_MOONRAKER_URL"] = "http://[printer]:7125";
    EXPECT_THROW(Config::from_env(lookup(env)).validate(), ValueError);
}

TEST_F(ConfigTest, PlatformKeyFiles) {
    const auto& keys = key_fixtures();
    const std::string ed25519 = "QUORVEL_PLATFORM_PUBLIC_KEY must contain an Ed25519 public key";
    const std::string invalid = "QUORVEL_PLATFORM_PUBLIC_KEY is invalid: ";
    struct KeyCase {
        std::string name;
        std::string path;
        std::string message_start;  // empty: valid
    };
    const std::vector<KeyCase> cases = {
        {"ed25519", key_path, ""},
        {"certificate then key", dir.write("both.pem", keys.ed25519_certificate + keys.ed25519_public), ""},
        {"rsa spki", dir.write("rsa.pem", keys.rsa_public), ed25519},
        {"rsa pkcs1", dir.write("rsa1.pem", keys.rsa_pkcs1_public), ed25519},
        {"certificate", dir.write("cert.pem", keys.ed25519_certificate), invalid},
        {"private key", dir.write("private.pem", keys.ed25519_private), invalid},
        {"garbage", dir.write("garbage.pem", "not a key"), invalid},
        {"broken body", dir.write("broken.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"), invalid},
        {"missing", dir.path() + "/none.pem", invalid + "[Errno 2] No such file or directory: '" + dir.path() + "/none.pem'"},
        {"directory", dir.path(), invalid + "[Errno 21] Is a directory: '" + dir.path() + "'"},
    };
    for (const auto& c : cases) {
        Env env = valid();
        env["QUORVEL_PLATFORM_PUBLIC_KEY"] = c.path;
        const auto messages = Config::from_env(lookup(env)).validate();
        if (c.message_start.empty()) {
            EXPECT_EQ(messages, std::vector<std::string>{}) << c.name;
        } else {
            ASSERT_EQ(messages.size(), 1u) << c.name;
            EXPECT_EQ(messages[0].substr(0, c.message_start.size()), c.message_start) << c.name;
            if (c.message_start == invalid) {
                EXPECT_GT(messages[0].size(), invalid.size()) << c.name;
            }
        }
    }
}

TEST_F(ConfigTest, DataDirectoryWithoutAccess) {
    // A directory without write access, and one whose parent cannot be searched.
    const std::string locked = dir.path() + "/locked";
    ASSERT_EQ(::mkdir(locked.c_str(), 0500), 0);
    const std::string hidden = dir.path() + "/closed/inner";
    ASSERT_EQ(::mkdir((dir.path() + "/closed").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(hidden.c_str(), 0700), 0);
    ASSERT_EQ(::chmod((dir.path() + "/closed").c_str(), 0), 0);
    std::vector<Config> configs;
    for (const auto& path : {locked, hidden}) {
        Env env = valid();
        env["QUORVEL_DATA_DIR"] = path;
        configs.push_back(Config::from_env(lookup(env)));
    }
    auto all_refused = [&] {
        return configs[0].validate() ==
                   std::vector<std::string>{"QUORVEL_DATA_DIR is not readable and writable: " + locked} &&
               configs[1].validate() ==
                   std::vector<std::string>{"QUORVEL_DATA_DIR is not readable and writable: " + hidden};
    };
    if (::getuid() != 0 && ::geteuid() != 0) {
        EXPECT_TRUE(all_refused());
    } else {
        // Root may use any directory: check as an unprivileged user in a
        // child, which still reaches the key file and the test directory.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
            ::_exit(!dropped ? 2 : all_refused() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "2: privileges not dropped; 1: other messages";
    }
    ::chmod((dir.path() + "/closed").c_str(), 0700);  // so that the directory can be removed
}

TEST(SplitUrl, Parts) {
    struct Case {
        std::string url;
        std::string scheme;
        std::optional<std::string> authority;
        std::string path, query, fragment;
        std::optional<std::string> username, password;
        std::string host;
        std::optional<std::string> port_text;
    };
    const std::vector<Case> cases = {
        {"wss://cloud.example/ws/v4/device", "wss", "cloud.example", "/ws/v4/device", "", "", {}, {}, "cloud.example", {}},
        {"HTTPS://User:Pw@Host.Example:0443/p?q=1#f", "https", "User:Pw@Host.Example:0443", "/p", "q=1", "f",
         "User", "Pw", "host.example", "0443"},
        {"http://a@b@host:", "http", "a@b@host:", "", "", "", "a@b", {}, "host", {}},
        {"http://[::1]:8080/x", "http", "[::1]:8080", "/x", "", "", {}, {}, "::1", "8080"},
        {"http://[v1.fe]/", "http", "[v1.fe]", "/", "", "", {}, {}, "v1.fe", {}},
        {"http://[FE80::1%Eth0]", "http", "[FE80::1%Eth0]", "", "", "", {}, {}, "fe80::1%Eth0", {}},
        {"//host/p", "", "host", "/p", "", "", {}, {}, "host", {}},
        {"host:80", "host", {}, "80", "", "", {}, {}, "", {}},
        {"1http://x", "", {}, "1http://x", "", "", {}, {}, "", {}},
        {"http://host:80:90", "http", "host:80:90", "", "", "", {}, {}, "host", "80:90"},
        {"http://h?#", "http", "h", "", "", "", {}, {}, "h", {}},
        {"http://h#a?b", "http", "h", "", "", "a?b", {}, {}, "h", {}},
        {"http://", "http", "", "", "", "", {}, {}, "", {}},
        {"", "", {}, "", "", "", {}, {}, "", {}},
    };
    for (const auto& c : cases) {
        const SplitUrl u = split_url(c.url);
        SCOPED_TRACE(c.url);
        EXPECT_EQ(u.scheme, c.scheme);
        EXPECT_EQ(u.authority, c.authority);
        EXPECT_EQ(u.path, c.path);
        EXPECT_EQ(u.query, c.query);
        EXPECT_EQ(u.fragment, c.fragment);
        EXPECT_EQ(u.username, c.username);
        EXPECT_EQ(u.password, c.password);
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port_text, c.port_text);
    }
    EXPECT_EQ(split_url("http://h:0443").port(), 443);
    EXPECT_EQ(split_url("http://h:65535").port(), 65535);
    EXPECT_EQ(split_url("http://h:65536").port(), std::nullopt);
    EXPECT_EQ(split_url("http://h:+80").port(), std::nullopt);
    EXPECT_EQ(split_url("http://h:99999999999999999999").port(), std::nullopt);

    for (const char* bad : {"http://[::1", "http://::1]", "http://[1.2.3.4]/", "http://[zz]/", "http://[v1.]/",
                            "http://[]/", "http://[::1%]/", "http://u[ser@host/"}) {
        EXPECT_THROW(split_url(bad), ValueError) << bad;
    }
}

TEST(NormalPath, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "."}, {".", "."}, {"./", "."}, {"/", "/"}, {"//", "/"}, {"/var/lib/", "/var/lib"},
        {"a//b/./c/../", "a/b/c/.."}, {"../x", "../x"}, {"./a/.", "a"}, {"/./..", "/.."},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normal_path(in).string(), out) << in;
}

TEST(CloudHttpUrl, Table) {
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"wss://a:b@Host:1/x?y#z", "https://a:b@Host:1"},
        {"ws://h/ws/v4/device", "http://h"},
        {"FTP://h/x", "ftp://h"},
        {"wss:", "https:"},
        {"wss:foo", "https:"},
        {"wss://", "https:"},
        {"just-text", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(cloud_http_url(in), out) << in.value_or("<absent>");
}

TEST(RelayWsUrl, PathIsAlwaysTheCurrentOne) {
    Config config;
    config.cloud_ws_url = "wss://h/ws/v4/device";
    EXPECT_EQ(config.relay_ws_url(), "wss://h/ws/v4/device");
    config.cloud_ws_url = "WSS://H:9/ws/v3/device";
    EXPECT_EQ(config.relay_ws_url(), "wss://H:9/ws/v4/device");
    config.cloud_ws_url = "wss://h/other";
    try {
        config.relay_ws_url();
        ADD_FAILURE() << "no error";
    } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), "Invalid Cloud relay endpoint");
    }
}

}  // namespace
}  // namespace quorvel::core
