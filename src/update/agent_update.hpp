#pragma once
// The agent's side of the self-update: the update request and status records
// it shares with the update process, the queueing of a request and the
// effective status shown to local clients. The agent and the update process
// meet only through two files, each replaced whole by a rename: the request
// file (written here) and the status file (written by the update process).
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/json.hpp"

namespace quorvel::update {

inline constexpr std::string_view UPDATE_REQUEST_FILENAME = "update-request.json";
inline constexpr std::string_view UPDATE_STATUS_PATH = "/var/lib/quorvel-agent-update/status.json";
inline constexpr std::string_view DEFAULT_DATA_DIR = "/var/lib/quorvel-agent";

inline constexpr std::array<std::string_view, 2> ACTIVE_UPDATE_STATES{"queued", "running"};
inline constexpr std::array<std::string_view, 5> VALID_UPDATE_STATES{"idle", "queued", "running",
                                                                     "succeeded", "failed"};
inline constexpr std::array<std::string_view, 8> VALID_UPDATE_PHASES{
    "idle", "preparing", "downloading", "verifying", "installing", "restarting", "health_check", "complete"};

// The three text rules, always matched against the whole text, ASCII only.
inline constexpr std::string_view VERSION_PATTERN =
    R"((?:0|[1-9][0-9]*)\.(?:0|[1-9][0-9]*)\.(?:0|[1-9][0-9]*))";
inline constexpr std::string_view REQUEST_ID_PATTERN = "[A-Za-z0-9_-]{8,80}";
inline constexpr std::string_view DOWNLOAD_TOKEN_PATTERN = "[A-Za-z0-9_-]{40,128}";
bool is_version(std::string_view text) noexcept;
bool is_request_id(std::string_view text) noexcept;
bool is_download_token(std::string_view text) noexcept;

inline constexpr std::size_t MAX_REQUEST_FILE_BYTES = 4096;
inline constexpr std::size_t MAX_STATUS_FILE_BYTES = 16384;
inline constexpr std::size_t MAX_STATUS_MESSAGE_CHARS = 500;

// An update process that died (killed, power loss) leaves a "queued" or
// "running" status or its request file behind. Once neither has been written
// for this long, they no longer hold back a new request.
inline constexpr std::int64_t STALE_UPDATE_SECONDS = 1800;
// What such a record is shown with.
inline constexpr std::string_view STOPPED_UPDATE_MESSAGE = "Agent update process stopped responding";

// A version's three numbers as decimal digits without leading zeros, so that
// they have no upper bound; ordered numerically, major first.
struct VersionTuple {
    std::string major;
    std::string minor;
    std::string patch;
    bool operator==(const VersionTuple&) const = default;
    std::strong_ordering operator<=>(const VersionTuple& other) const;
};

// ValueError "Agent version must use X.Y.Z" unless value is a whole version.
VersionTuple version_tuple(std::string_view value);

// The nine-member update status record.
struct UpdateStatus {
    std::string request_id;
    std::string state;
    std::string phase;
    std::int64_t progress = 0;
    std::string current_version;
    std::string target_version;
    std::string message;
    std::int64_t started_at = 0;
    std::int64_t updated_at = 0;

    bool operator==(const UpdateStatus&) const = default;
    // Members in record order: requestId, state, phase, progress,
    // currentVersion, targetVersion, message, startedAt, updatedAt.
    json::object to_json() const;
};

// The idle record, stamped with the current time.
UpdateStatus idle_update_status(std::string_view current_version,
                                const platform::Clock& clock = platform::Clock::system());
// The queued record of a request; checks nothing.
UpdateStatus queued_update_status(std::string_view current_version, std::string_view request_id,
                                  std::string_view target_version, std::int64_t queued_at);

// Reads an update file's JSON: the agent's reader, except that an integer
// beyond 64 bits becomes a string of its digits, which the rules below read
// exactly as they read the integer. ValueError when it is not JSON.
json::value parse_update_json(std::string_view text);

// A value "as text": a string as it is, an integer as its decimal digits, any
// other value as Python would print it ("True", "None", "1.5", ...), a text
// that none of the three patterns accepts.
std::string value_text(const json::value& value);
// A value as an integer: a string holding a decimal integer with an optional
// sign (white space around it ignored), an integer, a number with a fraction
// cut toward zero, true 1, false 0; nullopt for anything else or beyond 64 bits.
std::optional<std::int64_t> value_integer(const json::value& value);

// The record in the status file, with the agent's own version; the idle
// record for any file that is missing, unreadable or breaks a rule.
UpdateStatus read_update_status(const std::filesystem::path& path, std::string_view current_version,
                                const platform::Clock& clock = platform::Clock::system());

// The queued record of a valid request file (stamped with its modification
// time), or nullopt. The last path component is never followed as a link and
// never opened as a blocking pipe.
std::optional<UpdateStatus> read_pending_update_status(const std::filesystem::path& path,
                                                       std::string_view current_version);

// The record to show: the pending request, unless there is none or the status
// file already reports that request (the same id, written no earlier than the
// request). A queued or running record whose last write is stale shows as
// failed.
UpdateStatus read_effective_update_status(const std::filesystem::path& data_dir,
                                          const std::filesystem::path& status_path,
                                          std::string_view current_version,
                                          const platform::Clock& clock = platform::Clock::system());

// Validates an order and writes it as data_dir/update-request.json (mode 0600,
// atomically). Returns the queued record. Fails with ValueError ("A valid
// requestId is required", "Agent version must use X.Y.Z", "Target version must
// be newer than the installed version", "A valid downloadToken is required"),
// FileExistsError "An Agent update is already in progress" while an update is
// queued or running or a request file waits (unless stale, see
// STALE_UPDATE_SECONDS), and passes file-system errors on as OSError.
UpdateStatus queue_update(const std::filesystem::path& data_dir, const std::filesystem::path& status_path,
                          std::string_view current_version, std::string_view request_id,
                          std::string_view target_version, std::string_view download_token,
                          const platform::Clock& clock = platform::Clock::system());

}  // namespace quorvel::update
