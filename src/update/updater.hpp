#pragma once
// The update process, started as `quorvel-agent --perform-update`: one
// synchronous run that loads the queued request, fetches the stable-release
// manifest, downloads the package with its detached signature and the signed
// checksum list, verifies both signatures against the release key installed
// with the agent and the package digest, installs the package, restarts the
// service, waits until the new version answers, tells the cloud and records
// every phase in the status file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"
#include "platform/json.hpp"
#include "update/agent_update.hpp"
#include "update/programs.hpp"
#include "update/update_files.hpp"

namespace quorvel::update {

inline constexpr std::string_view REQUEST_PATH = "/var/lib/quorvel-agent/update-request.json";
inline constexpr std::string_view STATUS_PATH = "/var/lib/quorvel-agent-update/status.json";
inline constexpr std::string_view TRUSTED_KEY = "/usr/share/quorvel-agent/quorvel-agent-release.asc";

// Byte bounds of the release files.
inline constexpr std::uint64_t MANIFEST_MAX_BYTES = 65536;
inline constexpr std::uint64_t PACKAGE_MAX_BYTES = 268435456;
inline constexpr std::uint64_t SIGNATURE_MAX_BYTES = 1048576;

// Time limits of curl, in seconds. The longest gap between two status writes
// during the downloads (package plus three small files) stays below
// STALE_UPDATE_SECONDS.
inline constexpr int CURL_CONNECT_TIMEOUT = 30;
inline constexpr int SMALL_DOWNLOAD_TIMEOUT = 120;
inline constexpr int PACKAGE_DOWNLOAD_TIMEOUT = 1200;
inline constexpr int COMPLETION_TIMEOUT = 60;
// A transfer that moves less than one byte a second for this long has stalled.
inline constexpr int STALL_SECONDS = 30;
inline constexpr int HEALTH_ATTEMPTS = 30;
inline constexpr int IDENTITY_PROBE_TIMEOUT = 2;
inline constexpr std::size_t INSTALLER_ERROR_TAIL = 8192;
// The installer's error output kept for its failure summary: its last bytes,
// far more than it prints even when many packages fail.
inline constexpr std::size_t INSTALLER_ERROR_BYTES = 1048576;

// The update process's expected failures; the text is what the status shows.
QUORVEL_ERROR_KIND(UpdateFailure, RuntimeError);
// Output of an outside program, or a text file, that is not valid in its encoding.
QUORVEL_ERROR_KIND(UnicodeDecodeError, ValueError);

// The loaded request. The placeholder used before one is loaded has empty
// texts and no token.
struct UpdateRequest {
    std::string request_id;
    std::string target_version;
    std::optional<std::string> download_token;
};

// The release chosen from a manifest.
struct Release {
    std::string version;
    std::string package;
    std::string sha256;
    std::string package_url;
    std::string package_signature_url;
    std::string checksums_url;
    std::string checksums_signature_url;
    bool operator==(const Release&) const = default;
};

// Every fixed path the update process reaches, programs included. Tests point
// it at a fake root; nothing outside the code can change it.
struct UpdaterPaths {
    std::filesystem::path request{REQUEST_PATH};
    std::filesystem::path status{STATUS_PATH};
    std::filesystem::path trusted_key{TRUSTED_KEY};
    std::filesystem::path defaults_env{"/usr/lib/quorvel-agent/defaults.env"};
    std::filesystem::path local_env{"/etc/quorvel-agent/agent.env"};
    // Where the run's private directory goes; empty: TMPDIR, else /tmp.
    std::filesystem::path temporary_base;
    std::string agent = "/usr/bin/quorvel-agent";
    std::string dpkg = "/usr/bin/dpkg";
    std::string gpg = "/usr/bin/gpg";
    std::string gpgconf = "/usr/bin/gpgconf";
    std::string curl = "/usr/bin/curl";
    std::string systemctl = "/usr/bin/systemctl";
    std::string apt_get = "/usr/bin/apt-get";

    // The installed paths, the request file in the data directory that
    // QUORVEL_DATA_DIR names (the service's own setting), by default
    // /var/lib/quorvel-agent.
    static UpdaterPaths installed(const Environment& environment);
};

// Chooses the release for `architecture` from a decoded manifest, or fails
// with UpdateFailure; TypeError for a manifest (or architectures member) that
// is not an object.
Release select_release(const json::value& manifest, std::string_view architecture,
                       std::string_view trusted_fingerprint, std::string_view cloud_base_url);

// Checks that the signed checksum list names `package` with `expected`.
void verify_checksums(const std::filesystem::path& path, std::string_view package, std::string_view expected);

// One line that says why the package installation failed.
std::string package_install_failure(std::string_view stderr_text);

// Lower-case hexadecimal SHA-256 of a file.
std::string file_sha256(const std::filesystem::path& path);

class Updater {
public:
    Updater(UpdaterPaths paths, Environment environment);
    virtual ~Updater() = default;
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    UpdaterPaths paths;
    Environment environment;
    // The pause between health attempts.
    std::function<void(double seconds)> sleep = interruptible_sleep;
    // Wall-clock Unix seconds.
    std::function<std::int64_t()> now;
    // The update process's standard error.
    std::function<void(std::string_view)> write_error;
    int health_attempts = HEALTH_ATTEMPTS;

    // Locks the status directory (another update process holding it: 1 at
    // once, nothing touched), removes what killed runs left, loads the
    // request, runs the update and records a failure or an interruption;
    // then removes the request file it loaded (a new order written over it
    // meanwhile stays for the next run). When no final record can be written
    // the request stays and the error passes on. 0 when the update
    // completed, 1 when it failed, 128 + the signal's number when a signal
    // ended it.
    int main();
    void perform_update(const UpdateRequest& request);

    // Also remembers which file it read, for main's removal.
    UpdateRequest load_request();
    // A record of state running that follows an ended record (succeeded or
    // failed) of the same request id begins a new run: it starts anew.
    virtual void atomic_status(const UpdateRequest& request, std::string_view state, std::string_view phase,
                       std::int64_t progress, std::string_view message);
    std::string installed_version();
    // Runs a program, failing with UpdateFailure on a non-zero exit status;
    // returns its trimmed standard output when captured.
    std::string run(const std::vector<std::string>& arguments, bool capture = false);
    std::string fingerprint(const std::filesystem::path& key, const std::filesystem::path& home);
    void download(std::string_view url, const std::filesystem::path& destination, std::uint64_t max_bytes,
                  std::string_view token);
    std::string local_identity_version();
    void install_package(const std::filesystem::path& package_path);

private:
    std::string run_checked(const ProgramCall& call);
    std::filesystem::path temporary_base() const;
    void remove_loaded_request();
    // The private directories that killed runs left in the temporary base
    // (and their gpg-agents), once no process holds them.
    void remove_leftovers();
    // Steps from the architecture to the installation; the cloud base URL.
    std::string install_release(const UpdateRequest& request);
    std::string cloud_base_url() const;

    // What load_request found at the request path (nullopt: nothing).
    std::optional<detail::FileSnapshot> loaded_request_;
};

// The entry of `quorvel-agent --perform-update`: the installed paths and this
// process's environment; returns the exit status.
int run_update_process();

}  // namespace quorvel::update
