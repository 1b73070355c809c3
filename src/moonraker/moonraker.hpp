#pragma once
// The agent's only client of the local Moonraker server: bounded JSON
// requests over the platform HTTP session, printer discovery, console
// history, files and job queue, relay resources, Spoolman spools, printer
// commands, configuration files, and the status event stream over
// Moonraker's WebSocket JSON-RPC.
#include "moonraker/moonraker_checks.hpp"
#include "moonraker/moonraker_events.hpp"
#include "moonraker/moonraker_shapes.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::moonraker {

template <class T = void>
using awaitable = platform::awaitable<T>;

// The configuration-file read's size error (also raised by the backup
// archive builder of the local management API, which reuses this type).
QUORVEL_ERROR_KIND(ConfigBackupTooLarge, ValueError);

// Moonraker's answer when Klippy is not connected, and the bound of its body.
inline constexpr unsigned KLIPPY_UNAVAILABLE_STATUS = 503;
inline constexpr std::size_t KLIPPY_UNAVAILABLE_MAX_BYTES = 1048576;

// Reads that the callers leave unbounded still stop here.
inline constexpr std::size_t MAX_UNBOUNDED_RESPONSE_BYTES = 64 * 1024 * 1024;

// Durations of the event stream; tests shorten them.
struct MoonrakerTimings {
    platform::Duration pass_pause = std::chrono::seconds(2);
    platform::Duration query_interval = std::chrono::seconds(2);
    std::chrono::milliseconds heartbeat{25'000};
    std::size_t max_message_bytes = 4194304;
    std::chrono::milliseconds close_timeout{10'000};
    // Limit of each read before a connection (Klippy state, objects,
    // settings, features) and of the WebSocket upgrade: a Moonraker that
    // answers slowly is left for the next pass, not waited on for the
    // session's 300 seconds.
    std::chrono::milliseconds connect_read_limit{7'500};
};

// The stream of Moonraker events. It never ends on its own: next() waits
// for the next event (the socket is not read while the consumer holds one)
// and throws only on the caller's cancellation. After close() (or a
// cancellation) next() gives nullopt. close() leaves the connection: the
// periodic queries stop, then the WebSocket is closed.
class MoonrakerEventStream {
public:
    virtual ~MoonrakerEventStream() = default;
    virtual awaitable<std::optional<MoonrakerEvent>> next() = 0;
    virtual awaitable<void> close() = 0;
};

class MoonrakerClient {
public:
    // `base_url`: the configured http(s) URL of Moonraker; trailing "/" are
    // dropped. The session is owned by the caller and carries every request.
    MoonrakerClient(std::string_view base_url, std::shared_ptr<platform::HttpSession> session,
                    platform::Clock clock = platform::Clock::system(), MoonrakerTimings timings = {});
    virtual ~MoonrakerClient();
    MoonrakerClient(const MoonrakerClient&) = delete;
    MoonrakerClient& operator=(const MoonrakerClient&) = delete;

    const std::string& base_url() const noexcept { return base_url_; }
    const std::shared_ptr<platform::HttpSession>& session() const noexcept { return session_; }
    // Help texts of Klipper's G-code commands, rebuilt by feature_support.
    const GcodeHelp& gcode_help() const noexcept { return gcode_help_; }
    // The cloud's current subscription (a private copy), absent until the first one.
    const json::object* relay_subscription() const noexcept { return relay_subscription_.get(); }
    // The same as a shared value that is replaced, never changed, on each
    // change: requests keep it to recognise answers to an older subscription.
    std::shared_ptr<const json::object> relay_subscription_revision() const noexcept { return relay_subscription_; }

    // Set when the relay subscription changes, and by the observer when its
    // relay state fails its limits: the next status request subscribes afresh.
    platform::AsyncEvent subscription_changed;
    // Subscribe and query requests the event stream has sent so far; each
    // answer's status event carries the count at its request's sending.
    std::uint64_t status_requests_sent = 0;

    // --- Printer discovery and feature support
    virtual awaitable<ObjectSet> objects();
    // A 503 answer in Moonraker's error form ("Klippy Host not connected",
    // "Klippy Disconnected") is Klippy "disconnected" with that message.
    virtual awaitable<PrinterInfo> printer_info();
    // Settings of the printer configuration; nullopt on every failure but cancellation.
    virtual awaitable<std::optional<json::object>> configuration_settings();
    // Six feature flags; rebuilds gcode_help. Fails only by cancellation.
    virtual awaitable<FeatureFlags> feature_support(const ObjectSet& objects);

    // --- Console history, files, job queue
    virtual awaitable<json::array> gcode_history(long long limit = 100);
    virtual awaitable<GcodeFileList> gcode_files();
    // (wall-clock milliseconds of the reading, {"queueState", "jobs", "truncated"}).
    virtual awaitable<std::pair<std::int64_t, json::object>> job_queue();

    // --- Relay subscription and resources
    // Keeps a copy and sets subscription_changed unless it equals the one held.
    virtual void set_relay_subscription(const json::object& subscription);
    // The objects map of the next subscribe/query request.
    json::object requested_objects(const ObjectSet& available) const;
    // {"available": true, "spools": [...]} or an error.
    virtual awaitable<json::object> relay_spools();
    // Answer of a cloud resource request of type `kind` with its validated `data`.
    virtual awaitable<json::object> relay_resource(std::string_view kind, const json::object& data);

    // --- The event stream. The client must outlive it.
    virtual std::unique_ptr<MoonrakerEventStream> status_events();

    // --- Printer commands
    virtual awaitable<void> gcode(std::string script);
    virtual awaitable<void> emergency_stop();
    virtual awaitable<void> start_print(std::string filename);
    virtual awaitable<void> delete_gcode(std::string filename);
    virtual awaitable<void> add_queue_job(std::string filename);
    virtual awaitable<void> remove_queue_job(std::string job_id);
    virtual awaitable<void> clear_job_queue();
    virtual awaitable<void> pause_job_queue();
    virtual awaitable<void> start_job_queue();
    virtual awaitable<void> jump_queue_job(std::string job_id);

    // --- Configuration files (paths relative to the "config" root, in normal form)
    // The file's bytes; ConfigBackupTooLarge once more than max_bytes arrive.
    virtual awaitable<std::string> config_file_bytes(std::string path, std::size_t max_bytes);
    virtual awaitable<void> upload_config_file(std::string path, std::string content);
    // A file that is already gone (404, or Moonraker's 400) counts as deleted.
    virtual awaitable<void> delete_config_file(std::string path);

    // --- JSON requests. `path` follows base_url and may carry a query.
    // Without max_bytes: any JSON value of a JSON-typed answer (null for an
    // empty body). With max_bytes: a JSON object, whatever the media type.
    virtual awaitable<json::value> get_json(std::string path, std::optional<std::size_t> max_bytes = std::nullopt);
    virtual awaitable<json::value> post_json(std::string path, json::object body);
    virtual awaitable<json::value> delete_json(std::string path, json::object body);

protected:
    // For fakes of other subsystems' tests: no session, no requests.
    MoonrakerClient();

private:
    friend class StatusStream;

    // Sends one request and reads the answer's header; refuses 3xx and
    // statuses of 400 or more with HttpStatusError.
    awaitable<platform::HttpResponse> send(std::string method, std::string_view path, std::string body = {},
                                           platform::HttpHeaders headers = {});
    // The same without looking at the status.
    awaitable<platform::HttpResponse> send_unchecked(std::string method, std::string_view path,
                                                     std::string body = {}, platform::HttpHeaders headers = {});
    awaitable<json::value> send_json(std::string method, std::string path, const json::object& body);

    std::string base_url_;
    std::shared_ptr<platform::HttpSession> session_;
    platform::Clock clock_;
    MoonrakerTimings timings_;
    GcodeHelp gcode_help_;
    std::shared_ptr<const json::object> relay_subscription_;
    // File-list reads under way, and whether one of them read a large list.
    std::size_t file_list_reads_ = 0;
    bool large_file_list_read_ = false;
};

// Parses the bytes of a bounded answer: UTF-8 (a leading byte-order mark is
// skipped), or UTF-16/UTF-32 recognised by their first bytes.
json::value parse_json_bytes(std::string_view bytes);

}  // namespace quorvel::moonraker
