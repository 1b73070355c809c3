#pragma once
// Fakes of the local management tests: a host over a fresh data directory
// with a manual clock, a Moonraker client that keeps its configuration files
// in memory, a scripted cloud HTTP server on loopback, sessions opened
// through the real challenge and verify routes, and a ZIP builder that
// writes every header field as told (for hostile archives).
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "cloud/cloud_connection.hpp"
#include "core/printer_runtime.hpp"
#include "management/local_management.hpp"
#include "moonraker/moonraker.hpp"
#include "../platform/net_test_support.hpp"
#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "security/authorizer.hpp"
#include "security/identity.hpp"
#include "../security/support.hpp"

namespace quorvel::management::testing {

namespace asio = boost::asio;
using security::test::Key;

// Configuration files in memory, every call logged ("get", "list", "upload
// path", "delete path", "gcode SCRIPT"); `before` runs at the start of each
// call and may throw to fail it.
class FakeMoonraker : public moonraker::MoonrakerClient {
public:
    FakeMoonraker() = default;

    std::map<std::string, std::string> files;
    std::vector<std::string> calls;
    std::function<void(const std::string& call)> before;
    // Replaces the listing's answer when set.
    std::optional<json::value> listing;
    // Waited for by every file read while set.
    platform::AsyncEvent* hold = nullptr;

    platform::awaitable<json::value> get_json(std::string path, std::optional<std::size_t> max_bytes) override;
    platform::awaitable<std::string> config_file_bytes(std::string path, std::size_t max_bytes) override;
    platform::awaitable<void> upload_config_file(std::string path, std::string content) override;
    platform::awaitable<void> delete_config_file(std::string path) override;
    platform::awaitable<void> gcode(std::string script) override;

    // The calls that change something (upload, delete, gcode).
    std::vector<std::string> changes() const;
    std::optional<std::size_t> listing_bound;  // max_bytes of the last listing

private:
    void enter(const std::string& call);
};

// One scripted answer of the fake cloud.
struct CloudAnswer {
    CloudAnswer(unsigned status_code, std::string answer_body, std::string type = "application/json",
                std::vector<std::pair<std::string, std::string>> extra_headers = {}, bool stalls = false)
        : status(status_code),
          body(std::move(answer_body)),
          content_type(std::move(type)),
          headers(std::move(extra_headers)),
          stall(stalls) {}

    unsigned status;
    std::string body;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    // Send the body without a length and then hold the connection open.
    bool stall;
};

// A plain-HTTP stand-in for the cloud API on loopback.
class FakeCloud {
public:
    explicit FakeCloud(asio::io_context& io);
    std::string url() const { return server_.url("", "http"); }
    std::vector<quorvel::testing::RawRequest> requests;
    // Used first to last; when empty, a backup's answer confirming what was
    // sent. "@SIZE@" in a body becomes the length of the request's body.
    std::deque<CloudAnswer> answers;
    // Runs when a request has arrived, before it is answered.
    std::function<void(const quorvel::testing::RawRequest&)> on_request;

private:
    quorvel::testing::TestServer server_;
};

// The host: bound, authorized, with an idle printer observed just now,
// a cloud URL pointing at `cloud_url` when given, and the fake Moonraker.
class FakeHost final : public ManagementHost, public core::RuntimeHost, public cloud::CloudHost {
public:
    explicit FakeHost(asio::io_context& io);
    ~FakeHost();

    // ManagementHost
    const core::Config& config() const override { return config_; }
    const security::DeviceIdentity& identity() const override { return *identity_; }
    const std::optional<security::DeviceBinding>& binding() const override { return binding_; }
    security::LocalAuthorizer& authorizer() override { return *authorizer_; }
    bool remote_gcode_enabled() const override { return remote_gcode_; }
    void set_remote_gcode_enabled(bool enabled) override;
    core::PrinterRuntime& printer() override { return *printer_; }
    cloud::CloudConnection& cloud() override { return *cloud_; }
    platform::HttpSession& http() const override { return *http_; }
    const std::shared_ptr<moonraker::MoonrakerClient>& moonraker() const override { return moonraker_client_; }
    platform::awaitable<void> clear_binding(platform::Task current) override;
    const platform::Clock& clock() const override { return clock_; }
    // CloudHost
    void require_local_management_available() override { management.require_local_management_available(); }
    platform::awaitable<json::object> execute_command(json::object, std::function<void()>) override {
        throw RuntimeError("Command executor has not started");
    }
    commands::Recall recall_command(const json::object&) const override { return {}; }
    void apply_grant_version(std::int64_t) override {}

    // Sets the printer's status (webhooks ready, print_stats state) as
    // observed now, and moves the clock on by `age_ms` afterwards.
    void observe_printer(std::string_view print_state, std::int64_t age_ms = 0);
    // A new authorization: the epoch moves on, sessions stay.
    void reauthorize() { cloud_->authorization_epoch += 1; }
    // A new grant version from the cloud: every session ends, the epoch stays.
    void revoke_sessions() {
        binding_->grant_version += 1;
        authorizer_->update_grant_version(binding_->grant_version);
    }

    asio::io_context& io;
    security::test::TempDir dir;
    core::Config config_;
    platform::ManualClock manual_clock;
    std::optional<security::DeviceBinding> binding_ = security::DeviceBinding{"bnd_unit_0001", "credential-0001", 1};
    bool remote_gcode_ = false;
    int clear_binding_calls = 0;
    Key platform_key;
    std::shared_ptr<FakeMoonraker> fake_moonraker = std::make_shared<FakeMoonraker>();
    std::shared_ptr<platform::HttpSession> http_;
    LocalManagement management{*this};

private:
    platform::Clock clock_;
    std::unique_ptr<security::DeviceIdentity> identity_;
    std::unique_ptr<security::LocalAuthorizer> authorizer_;
    std::unique_ptr<core::PrinterRuntime> printer_;
    std::unique_ptr<cloud::CloudConnection> cloud_;
    std::shared_ptr<moonraker::MoonrakerClient> moonraker_client_;
};

// Runs `body` on `io` to its end (at most 30 s) and rethrows its error.
void run(asio::io_context& io, std::function<platform::awaitable<void>()> body);

// A request for a handler, with the session's bearer token when given.
platform::WebRequest make_request(boost::beast::http::verb method, std::string target, std::string body = {},
                                  std::optional<std::string> token = std::nullopt);

// Calls a route and gives its answer, the HTTP errors turned into answers as
// the server does.
using Route = platform::awaitable<platform::WebResponse> (LocalManagement::*)(platform::WebRequest&);
platform::WebResponse call(FakeHost& host, Route route, platform::WebRequest& request);
platform::WebResponse call(FakeHost& host, Route route, boost::beast::http::verb method, std::string body = {},
                           std::optional<std::string> token = std::nullopt);
// The error a route ends with (null when it answers).
std::exception_ptr failure_of(FakeHost& host, Route route, std::string body, std::optional<std::string> token);

// A grant for this host's device, signed by its platform key.
json::object grant_claims(const FakeHost& host, const json::array& permissions);
std::string sign_grant(const Key& platform_key, const json::object& claims, const Key& client_key);
// Opens a session through the challenge and verify routes.
std::string open_session(FakeHost& host, const std::vector<std::string>& permissions);

// One entry of a hand-made archive; every field can be set. Unset sizes and
// CRC are computed from `content` and `data`.
struct RawEntry {
    std::string name;
    std::string content;               // uncompressed
    std::uint16_t method = 8;          // 8: `data` defaults to deflate(content); 0: to content
    std::optional<std::string> data;   // stored bytes as they go into the archive
    std::uint16_t flags = 0;
    std::optional<std::uint32_t> crc;
    std::optional<std::uint32_t> compressed_size;
    std::optional<std::uint32_t> uncompressed_size;
    std::uint32_t external_attributes = 0600u << 16;
    std::optional<std::string> local_name;       // name in the local header
    std::optional<std::uint32_t> offset;         // local header offset in the central entry
    bool in_central = true;
    bool local_header = true;                    // written to the data area
    bool data_descriptor = false;                // sizes and CRC after the data (flag bit 3)
};
struct RawArchive {
    std::vector<RawEntry> entries;
    std::uint16_t disk = 0;
    std::optional<std::uint32_t> directory_offset;
    std::optional<std::uint16_t> entry_count;
    std::string comment;
    bool zip64_locator = false;
    std::string before_directory;  // bytes between the data and the central directory
};
std::string build_zip(const RawArchive& archive);
std::string deflate_bytes(std::string_view content);
std::uint32_t crc_of(std::string_view content);

using security::test::outcome;

}  // namespace quorvel::management::testing
