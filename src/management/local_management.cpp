/*
 * Answers the agent's local HTTP routes: opening a session, connection info, the remote G-code
 * switch, agent updates, and configuration backup to and restore from the cloud. A session comes
 * from the challenge and verify routes; the other routes start at require_session. Host state can
 * change whenever a coroutine waits, so routes that wait before acting note the authorization
 * epoch and the token first and call require_unchanged_access afterwards. Backup and restore share
 * config_lock_, which lets one of them run at a time, and each has an outer route that reports the
 * outcome over the cloud's websocket.
 */
#include "management/local_management.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>

#include "commands/commands_policy.hpp"
#include "management/config_backup.hpp"
#include "management/config_restore.hpp"
#include "platform/errors.hpp"
#include "platform/log.hpp"
#include "platform/version.hpp"
#include "protocol/protocol_wire.hpp"
#include "security/files.hpp"
#include "security/signed_headers.hpp"
#include "update/agent_update.hpp"

namespace quorvel::management {

using platform::WebError;
using platform::WebRequest;
using platform::WebResponse;

namespace {

constexpr std::string_view CONFIG_LISTING_PATH = "/server/files/list?root=config";
constexpr std::string_view BACKUP_UPLOAD_PATH = "/api/v3/device/config-backup";
constexpr std::string_view CONFIG_BUSY_TEXT = "A configuration backup or restore is already in progress";
// The answer to a failed restore depends on how far it got: this text once files may have changed,
// the download text before the archive has arrived, and the unchanged text in between.
constexpr std::string_view RESTORE_ROLLBACK_TEXT = "Configuration restore failed and rollback was attempted";
constexpr std::string_view RESTORE_DOWNLOAD_TEXT = "Unable to download configuration backup from Quorvel Cloud";
constexpr std::string_view RESTORE_UNCHANGED_TEXT = "Configuration restore failed before any file was changed";

constexpr std::string_view SNAPSHOT_PREFIX = "config-snapshot-";
constexpr std::string_view SNAPSHOT_SUFFIX = ".zip";
// Snapshots of failed rollbacks kept in the data directory, newest first.
constexpr std::size_t KEPT_SNAPSHOTS = 5;

// Unset and empty count alike, so a caller that got true may use the value directly.
bool configured(const std::optional<std::string>& url) { return url && !url->empty(); }

// "config-snapshot-20250314-101502-123.zip" (UTC): names sort as times do.
std::string snapshot_name(std::int64_t wall_ms) {
    // Whole seconds go into the date and the remainder into the last field: 1741947302123 gives
    // 1741947302 seconds, which is 2025-03-14 10:15:02, and 123 milliseconds.
    const std::time_t seconds = static_cast<std::time_t>(wall_ms / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    // The usual name takes 39 characters: 16 for the prefix, 19 for date, time and milliseconds
    // with their dashes, and 4 for the suffix. The string_view constants are printed with an
    // explicit length, as %s alone would need a terminator.
    char name[64];
    std::snprintf(name, sizeof name, "%.*s%04d%02d%02d-%02d%02d%02d-%03d%.*s", static_cast<int>(SNAPSHOT_PREFIX.size()),
                  SNAPSHOT_PREFIX.data(), utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                  utc.tm_sec, static_cast<int>(wall_ms % 1000), static_cast<int>(SNAPSHOT_SUFFIX.size()),
                  SNAPSHOT_SUFFIX.data());
    return name;
}

// Removes all but the newest KEPT_SNAPSHOTS snapshots; failures are left be.
void prune_snapshots(const std::filesystem::path& data_dir) {
    // The error_code overloads report through this variable instead of throwing, so a directory
    // that cannot be opened simply yields nothing to remove.
    std::error_code error;
    std::vector<std::filesystem::path> kept;
    for (std::filesystem::directory_iterator it(data_dir, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(SNAPSHOT_PREFIX) && name.ends_with(SNAPSHOT_SUFFIX) &&
            it->is_regular_file(error)) {
            kept.push_back(it->path());
        }
    }
    // All paths share one directory, so sorting them sorts the names, which puts the oldest first.
    std::sort(kept.begin(), kept.end());
    // Written as a sum because kept.size() - KEPT_SNAPSHOTS would wrap round with fewer than five
    // files. With 7 files, indexes 0 and 1 go; with 3, the loop does not start.
    for (std::size_t i = 0; i + KEPT_SNAPSHOTS < kept.size(); ++i) std::filesystem::remove(kept[i], error);
}

// Rethrows `failure` as it is when it is an answer already or an invalid
// value (the route words those itself), else as 502 `text`.
[[noreturn]] void rethrow_as_gateway_error(const std::exception_ptr& failure, const std::string& text) {
    try {
        std::rethrow_exception(failure);
    } catch (const WebError&) {
        throw;
    } catch (const ValueError&) {
        throw;
    } catch (...) {
        throw WebError(502, text);
    }
}

// The paths appended to the result start with a slash, so a base that ends in one or more slashes
// must not add its own. A string of nothing but slashes becomes empty.
std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// A signed request to the cloud: the exact `path` is signed, whatever path
// the configured base URL carries itself.
platform::HttpRequest cloud_request(ManagementHost& host, std::string method, std::string_view path,
                                    std::string body) {
    const core::Config& config = host.config();
    // Without a configured URL the target is the bare path, which has no scheme; parse_uri refuses
    // it and the caller gets the ValueError.
    const std::string target = without_trailing_slashes(config.cloud_http_url.value_or("")) + std::string(path);
    auto url = boost::urls::parse_uri(target);
    if (!url) throw ValueError("Invalid Quorvel Cloud URL");
    // An agent without a binding signs with an empty credential; whether a binding is required is
    // left to the routes.
    const std::string credential = host.binding() ? host.binding()->credential : std::string();
    platform::HttpRequest request;
    request.method = method;
    request.url = *url;
    // The headers are computed over the method, path and body, so the body may be moved into the
    // request only after this loop.
    for (auto& header : security::device_request_headers(host.identity(), config.device_id, method, path, body,
                                                         credential, host.clock())) {
        request.headers.push_back(std::move(header));
    }
    request.body = std::move(body);
    // The signature is for this one path, so a redirect is not followed: the 3xx status comes back
    // to the route, which answers 502.
    request.follow_redirects = false;
    return request;
}

// The listing's "result" array (none counts as empty).
json::array listing_items(const json::value& listing) {
    const json::value* items = json::find(listing, "result");
    if (items == nullptr) return {};
    // Not a ValueError on purpose of the mapping in the callers: they pass a ValueError on as the
    // requester's or the archive's problem, while this one ends as a 502.
    if (!items->is_array()) throw RuntimeError("Moonraker returned an invalid file listing");
    return items->get_array();
}

// The downloaded archive, read to one byte past the limit at most.
platform::awaitable<std::string> read_archive(platform::HttpResponse& response) {
    const auto refuse = [] { throw ValueError("Configuration archive size is invalid"); };
    // A declared length allows refusal before anything is read. It may be absent, so the loop
    // below keeps its own count.
    if (const auto declared = response.content_length(); declared && *declared > MAX_CONFIG_ARCHIVE_BYTES) refuse();
    std::string archive;
    for (;;) {
        // Always at least 1, because a longer archive has been refused by then; a read of zero
        // bytes could not be told from the end. At exactly 131072 bytes the room is 1: an empty
        // piece then accepts the archive, and one more byte refuses it.
        const std::size_t room = MAX_CONFIG_ARCHIVE_BYTES + 1 - archive.size();
        std::string piece = co_await response.read_chunk(std::min(room, platform::DEFAULT_CHUNK_BYTES));
        if (piece.empty()) break;
        archive += piece;
        if (archive.size() > MAX_CONFIG_ARCHIVE_BYTES) refuse();
    }
    co_return archive;
}

// A request body as JSON, with integers beyond 64 bits as the text of their
// digits: the routes take such values "as text".
platform::awaitable<json::value> read_request_json(WebRequest& request) {
    const std::string body = co_await request.read_body();
    co_return json::parse(body, json::DEFAULT_MAX_DEPTH, json::BigIntegers::as_text);
}

// The configuration files of Moonraker's listing. Moonraker failing to
// answer is a bad gateway; a listing that is no valid JSON, or a path that
// climbs out of the root, stays a ValueError.
platform::awaitable<std::vector<std::string>> read_config_listing(
    std::shared_ptr<moonraker::MoonrakerClient> moonraker) {
    // Lives outside the lambda because failure_of hands back only the failure; the result has to
    // travel through a captured variable. The lambda is awaited in this frame, so its references
    // stay valid.
    json::array items;
    auto list = [&]() -> platform::awaitable<void> {
        auto get = moonraker->get_json(std::string(CONFIG_LISTING_PATH), CONFIG_LISTING_MAX_BYTES);
        const json::value listing = co_await std::move(get);
        items = listing_items(listing);
    };
    const std::exception_ptr failure = co_await platform::failure_of(list);
    if (failure) rethrow_as_gateway_error(failure, "Unable to list configuration files from Moonraker");
    // Runs outside failure_of, so what it throws about a path reaches the caller unchanged.
    co_return config_backup_paths(items);
}

// One configuration file for a backup; Moonraker's failures name the file.
platform::awaitable<std::string> read_config_file(std::shared_ptr<moonraker::MoonrakerClient> moonraker,
                                                  std::string path, std::size_t budget) {
    std::string content;
    auto read = [&]() -> platform::awaitable<void> {
        // The path is passed as a copy, since the error text below still needs it.
        auto get = moonraker->config_file_bytes(path, budget);
        content = co_await std::move(get);
    };
    const std::exception_ptr failure = co_await platform::failure_of(read);
    if (failure) {
        rethrow_as_gateway_error(failure, "Unable to read configuration file '" + path + "' from Moonraker");
    }
    co_return content;
}

// The files of `backup_paths` that `listed` lacks and Moonraker has, read
// whole; a 404 means the printer has no such file.
platform::awaitable<std::map<std::string, std::string>> read_unlisted_files(
    std::shared_ptr<moonraker::MoonrakerClient> moonraker, std::vector<std::string> backup_paths,
    std::vector<std::string> listed) {
    std::map<std::string, std::string> found;
    for (std::string& path : backup_paths) {
        // Files in the listing are read later, when the snapshot is built, so fetching them here
        // would read them twice.
        if (std::find(listed.begin(), listed.end(), path) != listed.end()) continue;
        std::string content;
        auto read = [&]() -> platform::awaitable<void> {
            auto get = moonraker->config_file_bytes(path, MAX_CONFIG_BACKUP_BYTES);
            content = co_await std::move(get);
        };
        const std::exception_ptr failure = co_await platform::failure_of(read);
        if (!failure) {
            // The path is moved only after a successful read; the lambda and the search above used
            // it in place. The vector is this coroutine's own parameter, so emptying its strings
            // affects nobody else.
            found.emplace(std::move(path), std::move(content));
            continue;
        }
        try {
            std::rethrow_exception(failure);
        } catch (const platform::HttpStatusError& error) {
            // Only a 404 lets the loop go on. With any other failure the file may well exist, and
            // a snapshot without it would make a rollback delete it, so the whole restore stops
            // here, before the first change.
            if (error.status() != 404) throw;
        }
    }
    co_return found;
}

// A snapshot file: its content when it was read already, else Moonraker's.
platform::awaitable<std::string> snapshot_file(std::shared_ptr<moonraker::MoonrakerClient> moonraker,
                                               std::optional<std::string> known, std::string path,
                                               std::size_t budget) {
    // Content that was fetched while looking for unlisted files is used again, so the snapshot
    // holds the same bytes that were found then.
    if (known) co_return std::move(*known);
    auto read = moonraker->config_file_bytes(std::move(path), budget);
    co_return co_await std::move(read);
}

// The cloud's answer to an upload: an object whose `backupId` is a UUID and
// whose `sizeBytes` is the length uploaded.
bool confirms_backup(const json::value& answer, std::size_t uploaded_bytes) {
    if (!answer.is_object()) return false;
    const json::value* id = answer.get_object().if_contains("backupId");
    const json::value* size = answer.get_object().if_contains("sizeBytes");
    // A bool is ruled out before the comparison, so that true cannot pass for a length of 1,
    // whatever json::equal makes of the two.
    return id != nullptr && id->is_string() && detail::canonical_uuid(json::sv(id->get_string())) &&
           size != nullptr && !size->is_bool() &&
           json::equal(*size, json::value(static_cast<std::uint64_t>(uploaded_bytes)));
}

// Turns the cloud's "detail" into an error message. A string is taken without its JSON quotes and
// an integer as its digits; everything else, such as a list or an object, is written out as JSON.
std::string detail_text(const json::value& detail) {
    if (detail.is_string()) return std::string(json::sv(detail.get_string()));
    if (detail.is_int64()) return std::to_string(detail.get_int64());
    if (detail.is_uint64()) return std::to_string(detail.get_uint64());
    return json::write_file(detail);
}

}  // namespace

// ---------------------------------------------------------------- helpers

namespace detail {

// The scheme is matched exactly, with its case and one space: "Bearer abc" gives "abc". A missing
// header or another scheme gives an empty string, which callers hand to the authorizer like any
// other token, so the refusal happens in one place.
std::string bearer_token(const WebRequest& request) {
    constexpr std::string_view prefix = "Bearer ";
    const std::string value = request.header("Authorization").value_or("");
    if (value.size() < prefix.size() || std::string_view(value).substr(0, prefix.size()) != prefix) return {};
    return value.substr(prefix.size());
}

// Accepts a UUID in braces or after "urn:uuid:", but not both, with hyphens anywhere or nowhere
// and in either case, and returns the lower-case 8-4-4-4-12 form.
// "{0123456789ABCDEF0123456789ABCDEF}" gives "01234567-89ab-cdef-0123-456789abcdef". The result
// holds only hex digits and hyphens, which the restore route relies on when it builds a URL path
// from it.
std::optional<std::string> canonical_uuid(std::string_view text) {
    constexpr std::string_view urn = "urn:uuid:";
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, text.size() - 2);
    } else if (text.substr(0, urn.size()) == urn) {
        text.remove_prefix(urn.size());
    }
    std::string digits;
    for (const char c : text) {
        if (c == '-') continue;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        // A 33rd digit ends the scan at once, so the buffer never grows past 32 however long the
        // text is.
        if (!hex || digits.size() == 32) return std::nullopt;
        digits.push_back(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
    }
    if (digits.size() != 32) return std::nullopt;
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
           digits.substr(16, 4) + "-" + digits.substr(20);
}

// Turns two monotonic times in seconds into whole milliseconds within 0 and
// MAX_REPORTED_DURATION_MS: 10.0 and 12.5 give 2500, and a start later than the end gives 0.
std::int64_t reported_duration_ms(double started_at, double now) {
    const double elapsed = std::trunc((now - started_at) * 1000.0);
    // Written as a negated comparison because NaN fails every ordering test; `elapsed <= 0` would
    // let it through.
    if (!(elapsed > 0)) return 0;  // negative or NaN
    // The cap is tested while the value is still a double, since converting one that is out of
    // range to an integer is undefined behaviour.
    if (elapsed >= static_cast<double>(MAX_REPORTED_DURATION_MS)) return MAX_REPORTED_DURATION_MS;
    return static_cast<std::int64_t>(elapsed);
}

// Wraps the outcome in a protocol envelope whose type is built from the operation: "restore" gives
// "config.restore.result".
json::object config_result_message(std::string_view operation, std::string_view state, std::int64_t duration_ms,
                                   std::string_view printer_id, std::int64_t connection_epoch,
                                   const platform::Clock& clock) {
    json::object data;
    data["state"] = state;
    data["durationMs"] = duration_ms;
    const std::string type = "config." + std::string(operation) + ".result";
    return protocol::envelope(type, printer_id, std::move(data), {.connection_epoch = connection_epoch}, clock);
}

}  // namespace detail

// ---------------------------------------------------------------- checks

LocalManagement::LocalManagement(ManagementHost& management_host) : host(management_host) {}

void LocalManagement::require_bound() {
    if (!host.binding()) throw WebError(403, "Agent is not bound");
}

// The binding is tested first, so an unbound agent answers 403 even while the cloud is offline,
// and 503 means a bound agent whose authorization is missing at the moment.
void LocalManagement::require_local_management_available() {
    require_bound();
    if (!host.cloud().authorized) throw WebError(503, "Quorvel Cloud authorization is offline");
}

// Returns what the session may do; it does not judge whether that is enough. Each route that needs
// a certain permission looks for it in the returned set and answers 403 itself, so 401 means no
// valid session and 403 a session without the right.
security::PermissionSet LocalManagement::require_session(const WebRequest& request) {
    require_local_management_available();
    const std::string token = detail::bearer_token(request);
    std::optional<security::PermissionSet> permissions = host.authorizer().permissions(token);
    if (!permissions) throw WebError(401, "Valid local session required");
    return std::move(*permissions);
}

// To be called after a wait and before acting on what was checked earlier. The epoch and the token
// must have been taken before that wait, or a change during it would go unnoticed.
void LocalManagement::require_unchanged_access(std::int64_t epoch, std::string_view token) {
    host.cloud().require_authorization_epoch(epoch);
    // A new grant version ends sessions without moving the epoch.
    if (!host.authorizer().permissions(token)) throw WebError(401, "Valid local session required");
}

// Refuses with 409 instead of queueing behind the running operation. The caller must keep the
// returned guard in a local variable for as long as it works: the lock is free again as soon as
// the guard is destroyed.
platform::AsyncMutex::Guard LocalManagement::claim_config_operation() {
    std::optional<platform::AsyncMutex::Guard> guard = config_lock_.try_lock();
    if (!guard) throw WebError(409, std::string(CONFIG_BUSY_TEXT));
    return std::move(*guard);
}

void LocalManagement::require_idle_printer(const char* refusal) {
    const relay::RelayState& state = host.printer().state;
    const std::int64_t state_age = host.clock().wall_ms() - state.observed_at();
    // A negative age means an observation dated after the present, as when the wall clock was set
    // back; its real age is unknown, so it counts as stale. An age of exactly STATE_MAX_AGE_MS
    // still passes.
    if (!commands::printer_is_known_idle(state.state()) || state_age < 0 || state_age > commands::STATE_MAX_AGE_MS) {
        throw WebError(409, refusal);
    }
}

platform::awaitable<void> LocalManagement::revoke_binding(std::optional<security::DeviceBinding> signed_with) {
    // The cloud's word is about the binding the request was signed with; one
    // made since (after a revocation on the relay) stays.
    const std::optional<security::DeviceBinding>& current = host.binding();
    // Both the id and the credential must match the copy taken at signing; if either differs, or
    // no binding is left, there is nothing to clear and the call ends quietly.
    if (!current || !signed_with || current->binding_id != signed_with->binding_id ||
        current->credential != signed_with->credential) {
        co_return;
    }
    co_await host.clear_binding(platform::Task());
}

// Called when a rollback failed, to write the old files' archive into the data directory and log
// where it is and which files need attention. Exceptions derived from std::exception end up in the
// log text, so a full disk does not replace the answer the route is about to give.
void LocalManagement::keep_snapshot(const std::string& archive, const std::vector<std::string>& unrestored) {
    const std::filesystem::path data_dir = host.config().data_dir;
    std::string kept;
    try {
        // If the name is taken, the time is moved on one millisecond at a time, so an earlier
        // snapshot is not overwritten: after "-123.zip" comes "-124.zip".
        std::int64_t wall_ms = host.clock().wall_ms();
        std::filesystem::path path = data_dir / snapshot_name(wall_ms);
        while (security::detail::file_exists(path)) path = data_dir / snapshot_name(++wall_ms);
        security::detail::atomic_write_bytes(data_dir, path, archive);
        kept = "kept in " + path.string();
        // Runs after the write, so the new snapshot is among those counted and the limit holds
        // when this returns.
        prune_snapshots(data_dir);
    } catch (const std::exception& error) {
        kept = "could not be kept: " + std::string(error.what());
    }
    std::string files;
    // The list stays empty when all file steps of the rollback worked and only the restart failed,
    // which is why the message below has two endings.
    for (const std::string& path : unrestored) files += (files.empty() ? "" : ", ") + path;
    platform::warn("a failed configuration restore could not be undone; the previous configuration files are " + kept +
                (files.empty() ? "; every file was put back, but Klipper was not restarted"
                               : "; files not put back: " + files));
}

// ---------------------------------------------------------------- sessions

LocalManagement::Response LocalManagement::challenge_route(WebRequest& request) {
    // Asks for no token, since this is the first step towards one; a bound agent with cloud
    // authorization is enough.
    require_local_management_available();
    co_return WebResponse::json(host.authorizer().create_challenge(request.remote()));
}

LocalManagement::Response LocalManagement::verify_route(WebRequest& request) {
    require_local_management_available();
    json::value body;
    try {
        body = co_await request.read_json();
    } catch (const ValueError& error) {
        throw WebError(401, error.what());
    }
    // Repeated because the binding or the authorization may have gone while the body was being
    // received.
    require_local_management_available();

    if (!body.is_object()) throw WebError(401, "Verify request must be a JSON object");
    const json::object& fields = body.get_object();
    // Every member is present before the authorizer sees any; their kinds
    // are its to judge, in its own order of checks.
    std::vector<const json::value*> values;
    // A missing member is answered with its quoted name alone, for example 'grant'. The collected
    // pointers refer into `body`, which therefore must stay unchanged until verify_json has
    // returned.
    for (const std::string_view key : {"grant", "challengeId", "clientSignature"}) {
        const json::value* value = fields.if_contains(key);
        if (value == nullptr) throw WebError(401, "'" + std::string(key) + "'");
        values.push_back(value);
    }
    std::string token;
    try {
        token = host.authorizer().verify_json(*values[0], *values[1], *values[2]);
    } catch (const Error& error) {
        throw WebError(401, error.what());
    }
    json::object answer;
    answer["sessionToken"] = token;
    answer["expiresIn"] = SESSION_LIFETIME_SECONDS;
    co_return WebResponse::json(answer);
}

LocalManagement::Response LocalManagement::connection_info_route(WebRequest& request) {
    // The returned permissions are ignored: any valid session may ask for this.
    require_session(request);
    json::object answer;
    answer["moonrakerUrl"] = host.config().moonraker_url;
    co_return WebResponse::json(answer);
}

// ---------------------------------------------------------------- remote G-code

LocalManagement::Response LocalManagement::remote_gcode_policy_route(WebRequest& request) {
    if (!require_session(request).contains("remote_gcode")) {
        throw WebError(403, "Remote G-code management permission is required");
    }
    json::object answer;
    answer["enabled"] = host.remote_gcode_enabled();
    co_return WebResponse::json(answer);
}

LocalManagement::Response LocalManagement::update_remote_gcode_policy_route(WebRequest& request) {
    if (!require_session(request).contains("remote_gcode")) {
        throw WebError(403, "Remote G-code management permission is required");
    }
    cloud::CloudConnection& cloud = host.cloud();
    // Taken together with the token before the body is awaited, so that the check further down
    // covers the time spent receiving it.
    const std::int64_t epoch = cloud.authorization_epoch;
    const std::string token = detail::bearer_token(request);

    constexpr std::string_view refusal = "A boolean enabled value is required";
    json::value body;
    try {
        body = co_await request.read_json();
    } catch (const ValueError&) {
        throw WebError(400, std::string(refusal));
    }
    const json::value* enabled = json::find(body, "enabled");
    // Only a JSON true or false is accepted; 1 or "true" gets the same 400 as a missing member or
    // a body that cannot be parsed.
    if (enabled == nullptr || !enabled->is_bool()) throw WebError(400, std::string(refusal));

    // Nothing waits between this check and the change, so the switch is set under the access that
    // was just confirmed.
    require_unchanged_access(epoch, token);
    host.set_remote_gcode_enabled(enabled->get_bool());

    // The shared_ptr copy keeps the socket alive during the send. The message is built after the
    // switch was set, so the capabilities are read from the new state. Without a connection there
    // is nobody to tell and the step is skipped.
    if (std::shared_ptr<platform::WebSocket> socket = cloud.websocket) {
        json::object message = protocol::envelope("capabilities.snapshot", host.config().printer_id,
                                                  host.printer().capabilities(), {}, host.clock());
        auto send = cloud.send_json(std::move(socket), std::move(message), epoch);
        co_await std::move(send);
    }
    json::object answer;
    answer["enabled"] = host.remote_gcode_enabled();
    co_return WebResponse::json(answer);
}

// ---------------------------------------------------------------- agent update

LocalManagement::Response LocalManagement::agent_update_status_route(WebRequest& request) {
    if (!require_session(request).contains("agent_update")) {
        throw WebError(403, "Agent update permission is required");
    }
    const update::UpdateStatus status = update::read_effective_update_status(
        host.config().data_dir, update::UPDATE_STATUS_PATH, AGENT_VERSION, host.clock());
    co_return WebResponse::json(status.to_json());
}

LocalManagement::Response LocalManagement::agent_update_route(WebRequest& request) {
    if (!require_session(request).contains("agent_update")) {
        throw WebError(403, "Agent update permission is required");
    }
    const std::int64_t epoch = host.cloud().authorization_epoch;
    const std::string token = detail::bearer_token(request);

    std::string texts[3];
    try {
        // Integers too large for 64 bits arrive as text here, so value_text can still turn them
        // into the digits the client sent.
        const json::value body = co_await read_request_json(request);
        if (!body.is_object()) throw WebError(400, "Update request must be a JSON object");
        const char* keys[] = {"requestId", "targetVersion", "downloadToken"};
        for (std::size_t i = 0; i < 3; ++i) {
            const json::value* value = body.get_object().if_contains(keys[i]);
            // The members are tested in the order of `keys`, so a body that lacks several is
            // answered with the first. This WebError passes the handler below, which rewords only
            // ValueErrors.
            if (value == nullptr) throw WebError(400, "'" + std::string(keys[i]) + "'");
            texts[i] = update::value_text(*value);
        }
    } catch (const ValueError& error) {
        throw WebError(400, error.what());
    }
    const auto& [request_id, target_version, download_token] = texts;

    // From here to the written request nothing waits, so the checks and the
    // file see one state.
    require_unchanged_access(epoch, token);
    require_idle_printer("Printer must be idle with a fresh state before update");
    // The request file's readers refuse a file over their size limit: an
    // order that would make one could never run.
    constexpr std::size_t request_file_frame = 54;
    // The length counts only when all three values are well formed. A malformed one skips this
    // answer and goes on to queue_update, whose ValueError is turned into a 400 with its own text.
    if (update::is_request_id(request_id) && update::is_version(target_version) &&
        update::is_download_token(download_token) &&
        request_file_frame + request_id.size() + target_version.size() + download_token.size() >
            update::MAX_REQUEST_FILE_BYTES) {
        throw WebError(400, "Target version is too long");
    }
    update::UpdateStatus queued;
    try {
        queued = update::queue_update(host.config().data_dir, update::UPDATE_STATUS_PATH, AGENT_VERSION, request_id,
                                      target_version, download_token, host.clock());
    } catch (const FileExistsError& error) {
        throw WebError(409, error.what());
    } catch (const ValueError& error) {
        throw WebError(400, error.what());
    }
    // 202 rather than 200, because the update has only been queued at this point; the status route
    // tells how it goes on.
    co_return WebResponse::json(queued.to_json(), 202);
}

// ---------------------------------------------------------------- result reports

platform::awaitable<void> LocalManagement::report_config_result(std::string operation, std::string state,
                                                                double started_at) {
    cloud::CloudConnection& cloud = host.cloud();
    std::shared_ptr<platform::WebSocket> socket = cloud.websocket;
    // Without a connection the report is dropped, not stored for later.
    if (!socket) co_return;
    const std::int64_t duration_ms = detail::reported_duration_ms(started_at, host.clock().monotonic());
    json::object message = detail::config_result_message(operation, state, duration_ms, host.config().printer_id,
                                                         host.printer().state.connection_epoch(), host.clock());
    // The epoch is read at the moment of sending, not when the operation began, so an outcome is
    // still offered to the connection after the authorization has changed during the operation.
    auto send = cloud.send_json(std::move(socket), std::move(message), cloud.authorization_epoch);
    // A report is a notice: only a cancellation of the request goes on.
    co_await platform::failure_of(std::move(send));
}

// ---------------------------------------------------------------- backup

LocalManagement::Response LocalManagement::config_backup_route(WebRequest& request) {
    // Measured from before the session check, so the reported duration covers the whole request.
    const double started_at = host.clock().monotonic();
    std::optional<WebResponse> response;
    auto backup = [&]() -> platform::awaitable<void> { response = co_await do_config_backup_route(request); };
    // The failure is kept as a value because the report has to be awaited, which C++ does not
    // allow in a catch handler. Refusals such as a missing permission or a busy lock come from the
    // inner route and are reported as failed too.
    const std::exception_ptr failure = co_await platform::failure_of(backup);
    if (failure) {
        auto report = report_config_result("backup", "failed", started_at);
        co_await std::move(report);
        // The report does not alter the answer: the client gets the inner route's own error.
        std::rethrow_exception(failure);
    }
    auto report = report_config_result("backup", "succeeded", started_at);
    co_await std::move(report);
    co_return std::move(*response);
}

LocalManagement::Response LocalManagement::do_config_backup_route(WebRequest& request) {
    if (!require_session(request).contains("config_backup")) throw WebError(403);
    // Held until this inner coroutine ends. The outer route sends its report after that, so a slow
    // report does not keep the next backup or restore waiting.
    const platform::AsyncMutex::Guard guard = claim_config_operation();
    const std::int64_t epoch = host.cloud().authorization_epoch;
    const std::string token = detail::bearer_token(request);
    if (!configured(host.config().cloud_http_url)) throw WebError(503, "Quorvel Cloud is not configured");

    std::string archive;
    try {
        const std::shared_ptr<moonraker::MoonrakerClient> moonraker = host.moonraker();
        auto list = read_config_listing(moonraker);
        std::vector<std::string> paths = co_await std::move(list);
        require_unchanged_access(epoch, token);
        // The client is captured as a shared_ptr copy, so every file is read through the one that
        // gave the listing, and it stays alive for as long as the reader does.
        ReadConfigFile read = [moonraker](std::string path, std::size_t budget) {
            return read_config_file(moonraker, std::move(path), budget);
        };
        auto build = create_config_backup(std::move(paths), std::move(read), MAX_CONFIG_BACKUP_BYTES,
                                          MAX_CONFIG_ARCHIVE_BYTES, host.clock());
        archive = (co_await std::move(build)).archive;
        require_unchanged_access(epoch, token);
    } catch (const ConfigBackupTooLarge& error) {
        throw WebError(413, error.what());
    } catch (const FileNotFoundError& error) {
        throw WebError(422, error.what());
    } catch (const ValueError& error) {
        throw WebError(400, error.what());
    }

    constexpr std::string_view unreachable = "Unable to upload configuration backup to Quorvel Cloud";
    // Taken before the archive is moved into the request; the cloud's confirmation is compared
    // with it later.
    const std::size_t uploaded_bytes = archive.size();
    // A copy, since the host's binding can be replaced while the upload waits; a 403 must be
    // matched against the binding that signed this request.
    const std::optional<security::DeviceBinding> signed_with = host.binding();
    platform::HttpRequest upload;
    try {
        upload = cloud_request(host, "PUT", BACKUP_UPLOAD_PATH, std::move(archive));
    } catch (const ValueError&) {
        throw WebError(502, std::string(unreachable));
    }
    upload.headers.emplace_back("Content-Type", "application/zip");
    require_unchanged_access(epoch, token);

    unsigned status = 0;
    json::value answer;
    auto upload_archive = [&]() -> platform::awaitable<void> {
        // The request is moved out, so the lambda can run only once; there is no second attempt.
        auto send = host.http().request(std::move(upload));
        platform::HttpResponse response = co_await std::move(send);
        status = response.status();
        // Read as JSON whatever its type, before the status is looked at.
        auto read = response.read_json(false, CLOUD_ANSWER_MAX_BYTES);
        answer = co_await std::move(read);
    };
    const std::exception_ptr failure = co_await platform::failure_of(upload_archive);
    // A body that read_json refuses ends here as well, whatever the status was, so the tests below
    // see only statuses that came with a readable answer.
    if (failure) throw WebError(502, std::string(unreachable));
    if (status >= 300 && status <= 399) throw WebError(502, "Quorvel Cloud redirects are not allowed");
    if (status == 413) throw WebError(413, "Configuration backup archive exceeds 128 KiB");
    if (status == 403) {
        auto revoke = revoke_binding(signed_with);
        const std::exception_ptr unbound = co_await platform::failure_of(std::move(revoke));
        // If the binding cannot be cleared, the client is not told that it was revoked; it gets
        // the general upload error instead.
        if (unbound) throw WebError(502, std::string(unreachable));
        throw WebError(403, "Device binding was revoked");
    }
    // 413 and 403 have been answered above with their own status; the other errors of the cloud
    // become a 502 that carries its "detail" where there is one.
    if (status >= 400) {
        const json::value* detail = json::find(answer, "detail");
        throw WebError(502, detail != nullptr ? detail_text(*detail) : std::string("Cloud backup failed"));
    }
    // A backup is only of use when the restore can name it and the cloud
    // holds what was sent.
    if (!confirms_backup(answer, uploaded_bytes)) {
        throw WebError(502, "Quorvel Cloud returned an invalid backup response");
    }
    co_return WebResponse::json(answer);
}

// ---------------------------------------------------------------- restore

LocalManagement::Response LocalManagement::config_restore_route(WebRequest& request) {
    const double started_at = host.clock().monotonic();
    std::optional<WebResponse> response;
    auto restore = [&]() -> platform::awaitable<void> { response = co_await do_config_restore_route(request); };
    const std::exception_ptr failure = co_await platform::failure_of(restore);
    if (failure) {
        // Becomes "rolled_back" only when the failure is a CausedWebError whose cause is a
        // ConfigRestoreError with a completed rollback. Every other path through the nested
        // handlers leaves "failed", including a refusal before anything was changed.
        std::string state = "failed";
        try {
            std::rethrow_exception(failure);
        } catch (const CausedWebError& error) {
            try {
                if (error.cause) std::rethrow_exception(error.cause);
            } catch (const ConfigRestoreError& restore_error) {
                if (restore_error.rollback_succeeded) state = "rolled_back";
            } catch (...) {
            }
        } catch (...) {
        }
        auto report = report_config_result("restore", state, started_at);
        co_await std::move(report);
        std::rethrow_exception(failure);
    }
    auto report = report_config_result("restore", "succeeded", started_at);
    co_await std::move(report);
    co_return std::move(*response);
}

LocalManagement::Response LocalManagement::do_config_restore_route(WebRequest& request) {
    if (!require_session(request).contains("config_restore")) {
        throw WebError(403, "Configuration restore permission is required");
    }
    const platform::AsyncMutex::Guard guard = claim_config_operation();
    const std::int64_t epoch = host.cloud().authorization_epoch;
    const std::string token = detail::bearer_token(request);
    constexpr const char* not_idle = "Printer must be idle with a fresh state before restore";
    // An early refusal that spares the download and the snapshot; the test is made again just
    // before the first change, because both take time.
    require_idle_printer(not_idle);

    std::optional<std::string> backup_id;
    try {
        const json::value body = co_await read_request_json(request);
        if (const json::value* value = json::find(body, "backupId")) {
            backup_id = detail::canonical_uuid(update::value_text(*value));
        }
    } catch (const ValueError&) {
    }
    // One answer for a missing member, a value that is no UUID and a body that is not valid JSON:
    // in each case backup_id was left empty.
    if (!backup_id) throw WebError(400, "A valid backupId is required");
    require_unchanged_access(epoch, token);
    if (!configured(host.config().cloud_http_url) || !host.binding()) {
        throw WebError(503, "Quorvel Cloud is not configured");
    }
    const std::string path = "/api/v3/device/config-backups/" + *backup_id + "/download";
    // Copied for the same reason as in the backup: a 403 may clear only the binding that signed
    // the download.
    const std::optional<security::DeviceBinding> signed_with = host.binding();
    platform::HttpRequest download = cloud_request(host, "GET", path, std::string());

    // What a failure before the first change is answered with: no rollback
    // was attempted there.
    std::string_view unchanged = RESTORE_DOWNLOAD_TEXT;
    std::size_t restored = 0;
    // What a compensation that fails leaves on disk for a person to put back.
    std::string snapshot_kept;
    std::exception_ptr failure;
    try {
        std::string archive;
        {
            // The response exists only inside this block, so it is gone before the work on the
            // printer begins.
            auto send = host.http().request(std::move(download));
            platform::HttpResponse response = co_await std::move(send);
            const unsigned status = response.status();
            if (status >= 300 && status <= 399) throw WebError(502, "Quorvel Cloud redirects are not allowed");
            if (status == 403) {
                response.release();
                auto revoke = revoke_binding(signed_with);
                co_await std::move(revoke);
                throw WebError(403, "Device binding was revoked");
            }
            // Other error statuses are thrown here and end in the last handler below, as a 502
            // with the download text.
            response.raise_for_status();
            auto read = read_archive(response);
            archive = co_await std::move(read);
        }
        // The archive has arrived, so a later failure that is not worded elsewhere must no longer
        // be blamed on the download.
        unchanged = RESTORE_UNCHANGED_TEXT;
        require_unchanged_access(epoch, token);

        const std::shared_ptr<moonraker::MoonrakerClient> moonraker = host.moonraker();
        auto list = moonraker->get_json(std::string(CONFIG_LISTING_PATH), CONFIG_LISTING_MAX_BYTES);
        const json::value listing = co_await std::move(list);
        require_unchanged_access(epoch, token);
        std::vector<std::string> rollback_paths = config_backup_paths(listing_items(listing));
        // The listing need not show every file the backup names (Moonraker
        // leaves hidden folders out): those the printer has go into the
        // snapshot too, so that a rollback puts them back instead of
        // deleting them.
        std::vector<std::string> backup_paths;
        // Parsing the archive here also validates it before the snapshot is read.
        // apply_config_archive parses it once more, since it takes archives and not file lists.
        for (ConfigFile& file : read_config_archive(archive)) backup_paths.push_back(std::move(file.path));
        // rollback_paths is passed as a copy, because the files that turn up are appended to it
        // below.
        auto unlisted = read_unlisted_files(moonraker, std::move(backup_paths), rollback_paths);
        std::map<std::string, std::string> found = co_await std::move(unlisted);
        // Has to come before `found` is moved into the reader in the next statement.
        for (const auto& entry : found) rollback_paths.push_back(entry.first);
        ReadConfigFile read = [moonraker, found = std::move(found)](std::string file, std::size_t budget) {
            // Looked up before the name is moved into snapshot_file. The content is copied, not
            // moved, because the captured map is const inside this lambda.
            const auto known = found.find(file);
            return snapshot_file(moonraker, known == found.end() ? std::nullopt : std::optional(known->second),
                                 std::move(file), budget);
        };
        auto snapshot = create_config_backup(std::move(rollback_paths), std::move(read), MAX_CONFIG_BACKUP_BYTES,
                                             MAX_CONFIG_ARCHIVE_BYTES, host.clock());
        std::string rollback = (co_await std::move(snapshot)).archive;
        require_unchanged_access(epoch, token);
        // A copy has to be kept, as the original is moved into apply_config_archive and would be
        // gone when keep_snapshot needs it.
        snapshot_kept = rollback;
        // A print may have started while the backup and the snapshot were
        // fetched; nothing is written before this test, and nothing waits
        // between it and the first change.
        require_idle_printer(not_idle);

        // Access is checked again before each single step. If the session or the authorization
        // ends halfway through, the next step throws and apply_config_archive starts the rollback,
        // so the printer is not left with a mixture of files.
        UploadOperation upload = [this, epoch, token](std::string file,
                                                      std::string content) -> platform::awaitable<void> {
            require_unchanged_access(epoch, token);
            auto step = host.moonraker()->upload_config_file(std::move(file), std::move(content));
            co_await std::move(step);
        };
        DeleteOperation remove = [this, epoch, token](std::string file) -> platform::awaitable<void> {
            require_unchanged_access(epoch, token);
            auto step = host.moonraker()->delete_config_file(std::move(file));
            co_await std::move(step);
        };
        // Runs after the uploads and deletions. If it fails, the new files are already in place,
        // and the rollback has to undo all of them.
        RestartOperation restart = [this, epoch, token]() -> platform::awaitable<void> {
            require_unchanged_access(epoch, token);
            auto step = host.moonraker()->gcode("RESTART");
            co_await std::move(step);
        };
        // The compensation runs without the authorization test, so that a
        // restore broken off by a change of authorization is still undone.
        UploadOperation rollback_upload = [this](std::string file, std::string content) {
            return host.moonraker()->upload_config_file(std::move(file), std::move(content));
        };
        DeleteOperation rollback_delete = [this](std::string file) {
            return host.moonraker()->delete_config_file(std::move(file));
        };
        RestartOperation rollback_restart = [this] { return host.moonraker()->gcode("RESTART"); };
        auto apply = apply_config_archive(std::move(archive), std::move(rollback), std::move(upload),
                                          std::move(remove), std::move(restart), std::move(rollback_upload),
                                          std::move(rollback_delete), std::move(rollback_restart));
        restored = co_await std::move(apply);
    } catch (...) {
        // Collects failures from before and after the first change alike; the handlers below tell
        // them apart by type.
        failure = std::current_exception();
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const WebError&) {
            // These already carry their answer, such as the 409 for a busy printer or the 403 for
            // a revoked binding. One thrown by a restore step does not arrive here, since it is
            // wrapped in a ConfigRestoreError.
            throw;
        } catch (const ValueError& error) {
            // Mostly an archive that did not pass the checks; these are made before the first
            // change, so no rollback is mentioned.
            throw CausedWebError(422, error.what(), failure);
        } catch (const ConfigRestoreError& error) {
            // The snapshot goes to disk only if the rollback failed. It was filled in before the
            // operations could run, so it is present whenever this error occurs.
            if (!error.rollback_succeeded) keep_snapshot(snapshot_kept, error.unrestored_paths);
            // The failure travels along as the cause, from which the outer route works out whether
            // to report "rolled_back" or "failed".
            throw CausedWebError(502, std::string(RESTORE_ROLLBACK_TEXT), failure);
        } catch (...) {
            // A cancellation must go on as it is; wrapped in a WebError it would look like an
            // ordinary answer.
            if (platform::is_cancellation(failure)) throw;
            throw CausedWebError(502, std::string(unchanged), failure);
        }
    }

    // Files written and Klipper restarted: a restore that succeeded, whatever
    // the authorization has done since.
    json::object answer;
    answer["backupId"] = *backup_id;
    // Counts the files in the backup archive, including those that were the same on the printer
    // before; deleted files are not part of it.
    answer["restoredFiles"] = restored;
    answer["state"] = "restarted";
    co_return WebResponse::json(answer);
}

}  // namespace quorvel::management
