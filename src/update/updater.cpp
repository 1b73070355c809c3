/*
 * Carries one requested agent update from the request file to a restarted and checked service,
 * recording each stage in the status file. main takes the lock on the state directory, clears what
 * dead runs left, loads the request and passes it to perform_update, which goes through
 * install_release unless the wanted version is already installed. External programs do the work; a
 * non-zero exit becomes an UpdateFailure whose text reaches the status record. The final status is
 * written before the request is removed. Private directories, token files and locks are held by
 * objects, so they are released on exceptions too.
 */
#include "update/updater.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

#include "core/config.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "update/update_files.hpp"

namespace quorvel::update {

namespace {

constexpr std::string_view SERVICE = "quorvel-agent.service";
constexpr std::string_view INVALID_REQUEST = "Invalid Agent update request";
constexpr std::string_view INTERRUPTED = "Agent update was interrupted";
// The name prefix of a run's private directory, and of the token files that
// earlier versions left beside such directories.
constexpr std::string_view PRIVATE_PREFIX = "quorvel-agent-update-";
constexpr std::string_view LEGACY_AUTHORIZATION_PREFIX = "quorvel-agent-auth-";
// The longest version whose package signature, "quorvel-agent_" + version +
// "_amd64.deb.asc" (arm64 is as long), is still a file name.
constexpr std::size_t MAX_VERSION_CHARS = NAME_MAX - 14 - 14;

using detail::Descriptor;

// A directory opened for its lock (not following a link); throws OSError.
Descriptor open_directory(const std::filesystem::path& path) {
    // The flock taken on this descriptor lasts as long as the descriptor stays open, so the caller
    // keeps the returned object for as long as it needs the lock. O_CLOEXEC keeps started programs
    // from inheriting it and holding the lock on after this process has ended.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) throw_os_error(path.string(), errno);
    return fd;
}

// Stops the gpg-agent that GnuPG starts for an OpenPGP home. Best effort:
// the home goes regardless.
void stop_gpg_agent(const std::string& gpgconf, const std::filesystem::path& home, const Environment& environment) {
    // This is called from a destructor, possibly while an interrupt is already unwinding the run.
    // The call is therefore marked as not interruptible, and no exception may get out, since one
    // leaving a destructor would end the process.
    try {
        ProgramCall call{{gpgconf, "--homedir", home.string(), "--kill", "all"}, &environment};
        call.err = Output::discard;
        call.interruptible = false;
        run_program(call);
    } catch (...) {
    }
}

// The host of the local identity probe for a QUORVEL_LISTEN_HOST value, as it
// stands in a URL: loopback for a wildcard (the agent then listens there
// too), else the host itself. nullopt for a value the agent cannot listen on.
std::optional<std::string> probe_host(std::string_view value) {
    const std::string text(value);
    if (text.empty()) return "127.0.0.1";
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return v4.s_addr == htonl(INADDR_ANY) ? "127.0.0.1" : text;
    in6_addr v6{};
    // An IPv6 address needs brackets in a URL, or its colons would run into the one before the
    // port: "::" becomes "[::1]".
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_UNSPECIFIED(&v6) ? "[::1]" : "[" + text + "]";
    // The narrow set of characters keeps "/", "@", ":" and the like out of the URL that the host
    // is pasted into. 253 is the longest a DNS name can be in text form. front() is valid here
    // because the empty value has returned above.
    const bool name = text.size() <= 253 && text.front() != '-' && text.front() != '.' &&
                      std::all_of(text.begin(), text.end(), [](char c) {
                          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                 c == '-' || c == '.';
                      });
    if (name) return text;
    return std::nullopt;
}

// Passes the text through unchanged or throws with the program's name. Later steps cut such texts
// by whole characters and put them into the status record, so they rely on valid UTF-8.
std::string decoded(std::string text, const std::string& program) {
    if (!text::valid_utf8(text)) throw UnicodeDecodeError("Output of " + program + " is not UTF-8");
    return text;
}

// The failure text of a program that exited non-zero: the last line of its
// error output. curl may follow its "curl: (N) ..." line with advice; that
// line is the one that says what went wrong.
std::string failure_text(const std::string& program, std::string_view error_output) {
    // Stripping comes first, so that trailing line breaks do not leave an empty last line as the
    // message. Output of nothing but white space gives no lines and so the general text with the
    // program's name.
    const std::vector<std::string_view> lines = detail::split_lines(text::strip(error_output));
    if (lines.empty()) return "Command failed: " + program;
    if (std::filesystem::path(program).filename() == "curl") {
        // The search runs backwards, so the last such line wins if there are several. If curl
        // wrote none, the last line is used as for other programs.
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            if (it->starts_with("curl: (")) return std::string(*it);
        }
    }
    return std::string(lines.back());
}

// The last n characters.
std::string_view last_characters(std::string_view s, std::size_t n) {
    // Counts all characters once, then drops count - n of them from the front: of 10 characters
    // with n = 4, six are skipped. A text of n characters or fewer comes back whole. The result is
    // a view into s.
    std::size_t count = text::code_points(s);
    std::size_t i = 0;
    while (count > n && i < s.size()) {
        char32_t cp;
        const std::size_t len = text::decode_one(s.substr(i), cp);
        i += len == 0 ? 1 : len;
        --count;
    }
    return s.substr(i);
}

// The end of a cut output from its first whole line on; without a line
// break, from its first whole character on.
std::string from_first_whole_line(std::string tail) {
    // What stands before the first break may be the rest of a cut line and is dropped: "ror 5\nE:
    // failed" becomes "E: failed". At a "\r\n" only the "\r" goes with it and the "\n" stays in
    // front.
    std::size_t start = tail.find_first_of("\r\n");
    if (start != std::string::npos) {
        ++start;
    } else {
        // Bytes of the form 10xxxxxx continue a UTF-8 character whose start was cut off. Left in,
        // they would make decoded reject the whole text.
        start = 0;
        while (start < tail.size() && (static_cast<unsigned char>(tail[start]) & 0xC0) == 0x80) ++start;
    }
    tail.erase(0, start);
    return tail;
}

// Supplies what main records for an exception that is not an UpdateFailure: the kind of error,
// without its details. The project's own errors name their kind themselves and are asked first. A
// std::filesystem error is a system_error and so counts as "OSError".
std::string_view kind_name(const std::exception& error) {
    if (dynamic_cast<const Error*>(&error) != nullptr) return error_kind(error);
    if (dynamic_cast<const std::system_error*>(&error) != nullptr) return "OSError";
    if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return "MemoryError";
    return "Exception";
}

void validate_cloud_base_url(const std::string& base) {
    const UpdateFailure invalid("Invalid Quorvel Cloud update URL");
    core::SplitUrl url;
    try {
        url = core::split_url(base);
    } catch (const ValueError&) {
        throw invalid;
    }
    // A port may be left out, but one that is written must be readable as a port and not be 0.
    if (url.port_text && (!url.port() || *url.port() == 0)) throw invalid;
    if (url.scheme != "https" || url.host.empty() || url.username || url.password) throw invalid;
    // Callers append paths such as "/api/v3/..." directly to the base. After a query or a fragment
    // that text would become part of it and no longer be a path, so the base must end with the
    // host or port.
    if (!url.path.empty() || !url.query.empty() || !url.fragment.empty()) throw invalid;
}

// A file, readable by this process alone, holding the one header line that
// carries the download token, so that the token never stands in an argument
// list. It lies in the run's private directory, which goes with whatever a
// killed run leaves; the file itself is removed when the object goes.
class AuthorizationFile {
public:
    AuthorizationFile(const std::filesystem::path& directory, std::string_view token) {
        std::string pattern = (directory / "authorization-XXXXXX").string();
        // mkstemp replaces the X characters in pattern with the name it chose, so path_ can be set
        // only after this call.
        const int fd = ::mkstemp(pattern.data());  // mode 0600
        if (fd < 0) throw_os_error(pattern, errno);
        path_ = pattern;
        const std::string line = "Authorization: Bearer " + std::string(token) + "\n";
        std::string_view rest = line;
        while (!rest.empty()) {
            const ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // A destructor does not run for an object whose constructor throws, so the file
                // has to be closed and removed here. errno is saved first because both calls may
                // change it.
                const int error = errno;
                ::close(fd);
                ::unlink(path_.c_str());
                throw_os_error(path_.string(), error);
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(fd);
    }
    ~AuthorizationFile() { ::unlink(path_.c_str()); }
    AuthorizationFile(const AuthorizationFile&) = delete;
    AuthorizationFile& operator=(const AuthorizationFile&) = delete;
    // curl reads header lines from a file when the argument of --header starts with "@"; the
    // process list then shows the path and not the token.
    std::string header_argument() const { return "@" + path_.string(); }

private:
    std::filesystem::path path_;
};

// The run's private directory, locked while it is in use so that a later
// run removes it only once this one is gone. When it goes, the gpg-agent that
// GnuPG started for the OpenPGP home inside it is stopped first, then
// everything is removed.
class TemporaryDirectory {
public:
    TemporaryDirectory(const std::filesystem::path& base, const std::string& gpgconf, const Environment& environment)
        : gpgconf_(gpgconf), environment_(environment) {
        std::string pattern = (base / (std::string(PRIVATE_PREFIX) + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw_os_error(pattern, errno);
        path_ = pattern;
        // If the lock cannot be taken, the constructor fails and the destructor will not run, so
        // the new directory is removed here.
        try {
            lock_ = open_directory(path_);
            if (::flock(lock_.get(), LOCK_EX) != 0) throw_os_error(path_.string(), errno);
        } catch (...) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
            throw;
        }
    }
    ~TemporaryDirectory() {
        // The agent is stopped while its home still exists, since gpgconf finds it through that
        // directory. home_ is set only after make_home has created the home, so a run without one
        // starts no program here. The lock is a member and is released after this body, when the
        // directory has been removed.
        if (home_) stop_gpg_agent(gpgconf_, *home_, environment_);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // Creates the OpenPGP home inside (mode 0700).
    std::filesystem::path make_home() {
        const std::filesystem::path home = path_ / "gnupg";
        // A second call on the same object fails here, because the directory already exists.
        if (::mkdir(home.c_str(), 0700) != 0) throw_os_error(home.string(), errno);
        home_ = home;
        return home;
    }

private:
    std::filesystem::path path_;
    Descriptor lock_;
    std::optional<std::filesystem::path> home_;
    std::string gpgconf_;
    // A reference, not a copy: the Environment must outlive this object, because the destructor
    // still starts gpgconf with it. The Updater's own member does.
    const Environment& environment_;
};

// Makes sure the directory exists without touching the mode of one already there. Anything else
// under that name is reported as EEXIST.
void make_status_directory(const std::filesystem::path& directory) {
    struct stat status {};
    if (::stat(directory.c_str(), &status) == 0) {
        if (!S_ISDIR(status.st_mode)) throw_os_error(directory.string(), EEXIST);
        return;
    }
    std::error_code error;
    // Missing parents get the default mode; only the last directory is created with 0750, less the
    // umask.
    if (directory.has_parent_path()) std::filesystem::create_directories(directory.parent_path(), error);
    if (error) throw_os_error(directory.parent_path().string(), error.value());
    if (::mkdir(directory.c_str(), 0750) != 0) {
        const int mkdir_error = errno;
        // Another process may have created the directory between the stat and the mkdir. That is
        // as good as having made it here, provided it is a directory.
        if (mkdir_error == EEXIST && ::stat(directory.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return;
        throw_os_error(directory.string(), mkdir_error);
    }
}

}  // namespace

UpdaterPaths UpdaterPaths::installed(const Environment& environment) {
    UpdaterPaths paths;
    // The request lies in the data directory the service is configured with.
    const std::filesystem::path data_dir =
        core::normal_path(environment.get("QUORVEL_DATA_DIR").value_or(std::string(DEFAULT_DATA_DIR)));
    paths.request = data_dir / UPDATE_REQUEST_FILENAME;
    return paths;
}

Updater::Updater(UpdaterPaths paths_, Environment environment_)
    : paths(std::move(paths_)), environment(std::move(environment_)) {
    now = platform::system_unix_seconds;
    write_error = [](std::string_view text) {
        while (!text.empty()) {
            const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            // Error output is best effort: a closed or full stream loses the message but does not
            // fail the update.
            if (n <= 0) return;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    };
}

// A path set explicitly wins, then TMPDIR if it names an existing directory, then /tmp.
// remove_leftovers asks the same method, so it finds the directories of a dead run only while the
// choice comes out the same as it did then.
std::filesystem::path Updater::temporary_base() const {
    if (!paths.temporary_base.empty()) return paths.temporary_base;
    const std::optional<std::string> tmpdir = environment.get("TMPDIR");
    std::error_code ignored;
    if (tmpdir && !tmpdir->empty() && std::filesystem::is_directory(*tmpdir, ignored)) return *tmpdir;
    return "/tmp";
}

std::string Updater::run_checked(const ProgramCall& call) {
    ProgramResult result = run_program(call);
    const std::string& program = call.arguments.front();
    // This check comes before the decoding, because an output cut at the limit may end inside a
    // character and would then be reported as bad UTF-8 instead of as too long.
    if (result.output_exceeded) {
        throw UpdateFailure("Output of " + program + " exceeds " + std::to_string(call.output_limit) + " bytes");
    }
    const std::string error_output = decoded(std::move(result.err), program);
    const std::string output = decoded(std::move(result.out), program);
    // Both streams are decoded before the status is looked at, so undecodable output throws even
    // for a program that exited with 0.
    if (result.status != 0) throw UpdateFailure(failure_text(program, error_output));
    return call.out == Output::capture ? std::string(text::strip(output)) : std::string();
}

// Success is the only result of a call without capture; the returned string is then empty. A
// non-zero exit throws, so callers need no check of their own.
std::string Updater::run(const std::vector<std::string>& arguments, bool capture) {
    ProgramCall call{arguments, &environment};
    call.out = capture ? Output::capture : Output::discard;
    return run_checked(call);
}

UpdateRequest Updater::load_request() {
    // The snapshot is stored before it is judged. A request that is then refused can thus still be
    // removed by remove_loaded_request and does not fail each later run again. A symbolic link is
    // recorded as itself, without content, and so is refused too.
    loaded_request_ = detail::snapshot_file(paths.request, MAX_REQUEST_FILE_BYTES, false);
    if (!loaded_request_ || !loaded_request_->content) throw UpdateFailure(std::string(INVALID_REQUEST));
    std::optional<detail::RequestFields> fields = detail::request_from_file(*loaded_request_->content);
    if (!fields) throw UpdateFailure(std::string(INVALID_REQUEST));
    return UpdateRequest{std::move(fields->request_id), std::move(fields->target_version),
                         std::move(fields->download_token)};
}

// Writes a complete new record each time; the previous one is read only to carry startedAt on. The
// installed version is found by starting the agent binary, so each call also runs a program.
void Updater::atomic_status(const UpdateRequest& request, std::string_view state, std::string_view phase,
                            std::int64_t progress, std::string_view message) {
    make_status_directory(paths.status.parent_path());
    const std::int64_t time = now();

    json::value previous = json::object();
    // A previous record that is missing, not ASCII or not readable as JSON counts as an empty
    // object. A damaged status file therefore costs the start time but does not stop the update.
    if (auto content = detail::read_small_file(paths.status, std::numeric_limits<std::size_t>::max(), true);
        content && text::is_ascii(*content)) {
        try {
            previous = parse_update_json(*content);
        } catch (const Error&) {
        }
    }
    std::int64_t started_at = time;
    const auto previous_text = [&](std::string_view key) -> std::optional<std::string_view> {
        const json::value* value = json::find(previous, key);
        if (value == nullptr || !value->is_string()) return std::nullopt;
        return json::sv(value->get_string());
    };
    const std::optional<std::string_view> previous_state = previous_text("state");
    const bool previous_ended = previous_state == "succeeded" || previous_state == "failed";
    // The start time is kept while one request moves through its stages and when it ends. If the
    // same request is run again after it "failed" or "succeeded", the new "running" record starts
    // a new time.
    if (previous_text("requestId") == request.request_id && !(previous_ended && state == "running")) {
        if (const json::value* started = json::find(previous, "startedAt")) {
            // A startedAt that cannot be read as an integer is replaced by the current time.
            started_at = value_integer(*started).value_or(time);
        }
    }

    json::object record;
    record["requestId"] = request.request_id;
    record["state"] = state;
    record["phase"] = phase;
    record["progress"] = progress;
    // Asked anew for each record, so the value changes from the old version to the new one by
    // itself once the package is installed.
    record["currentVersion"] = installed_version();
    record["targetVersion"] = request.target_version;
    record["message"] = detail::first_characters(message, MAX_STATUS_MESSAGE_CHARS);
    record["startedAt"] = started_at;
    record["updatedAt"] = time;
    // The record is written as ASCII, which is what the check on the previous record expects at
    // the next call.
    detail::write_file_replacing(paths.status, json::write_sorted_ascii(record), 0640, true, detail::Leftover::replace);
}

// An empty result means that the version could not be learnt, either because the command failed or
// because its output lacks the prefix. "quorvel-agent 1.2.3" gives "1.2.3".
std::string Updater::installed_version() {
    std::string output;
    try {
        output = run({paths.agent, "--version"}, true);
    } catch (const UpdateFailure&) {
        return "";
    }
    constexpr std::string_view prefix = "quorvel-agent ";
    return output.starts_with(prefix) ? output.substr(prefix.size()) : std::string();
}

// The home must be empty beforehand, because the listing shows all keys in it and the first
// fingerprint found is returned. In gpg's listing a primary key's record comes before those of its
// subkeys, so that is the primary key's.
std::string Updater::fingerprint(const std::filesystem::path& key, const std::filesystem::path& home) {
    run({paths.gpg, "--batch", "--quiet", "--homedir", home.string(), "--import", key.string()});
    const std::string listing = run({paths.gpg, "--batch", "--homedir", home.string(), "--with-colons", "--fingerprint"}, true);
    for (std::string_view line : detail::split_lines(listing)) {
        std::vector<std::string_view> fields;
        std::size_t start = 0;
        for (;;) {
            const std::size_t colon = line.find(':', start);
            // Empty fields are kept, because their position counts: "fpr:::::::::ABCD:" has "fpr"
            // as field 0 and "ABCD" as field 9, the place of the fingerprint. The last field runs
            // to the end of the line.
            fields.push_back(line.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
            if (colon == std::string_view::npos) break;
            start = colon + 1;
        }
        if (fields.size() >= 10 && fields[0] == "fpr") {
            std::string value(fields[9]);
            for (char& c : value) {
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            }
            return value;
        }
    }
    throw UpdateFailure("Trusted release key has no fingerprint");
}

void Updater::download(std::string_view url, const std::filesystem::path& destination, std::uint64_t max_bytes,
                       std::string_view token) {
    // The time allowed follows from the size bound and not from the kind of file: a bound up to
    // SIGNATURE_MAX_BYTES gets the short time, a larger one the long time.
    const int total_time = max_bytes > SIGNATURE_MAX_BYTES ? PACKAGE_DOWNLOAD_TIMEOUT : SMALL_DOWNLOAD_TIMEOUT;
    // The token file lies beside the destination, so that must be inside a private directory. It
    // lives until this method returns and is therefore there for as long as curl runs.
    const AuthorizationFile authorization(destination.parent_path(), token);
    // With --location and no redirects allowed, a redirect is an error; without --location curl
    // would count such an answer as a success. It also means that the token is not sent on to
    // another address. The speed options end a transfer that stays below one byte per second for
    // STALL_SECONDS, well before a long total time would.
    ProgramCall call{{paths.curl, "--fail", "--silent", "--show-error", "--location", "--max-redirs", "0", "--proto",
                      "=https", "--proto-redir", "=https", "--tlsv1.2", "--header", authorization.header_argument(),
                      "--max-filesize", std::to_string(max_bytes), "--connect-timeout",
                      std::to_string(CURL_CONNECT_TIMEOUT), "--max-time", std::to_string(total_time), "--speed-limit",
                      "1", "--speed-time", std::to_string(STALL_SECONDS), "--output", destination.string(),
                      std::string(url)},
                     &environment};
    // curl does not hold a body without a length (chunked) to --max-filesize:
    // the file system stops it one byte past the bound.
    call.file_size_limit = static_cast<rlim_t>(max_bytes + 1);
    // The spare byte lets the file's size tell the cases apart: with a bound of 100 the file can
    // reach 101, which is over it, while a file of exactly 100 bytes passes.
    const UpdateFailure too_large("Downloaded update file exceeds its size limit");
    // Only what this transfer writes counts against the bound.
    if (::unlink(destination.c_str()) != 0 && errno != ENOENT) throw_os_error(destination.string(), errno);
    try {
        run_checked(call);
    } catch (const UpdateFailure&) {
        // A transfer stopped by the file size limit looks like any other failed program. The size
        // on disk shows whether the bound was the cause; if it was not, curl's own message is
        // passed on.
        std::error_code error;
        const auto size = std::filesystem::file_size(destination, error);
        if (!error && size > max_bytes) throw too_large;
        throw;
    }
    // A successful transfer is measured as well. This form of file_size throws when there is no
    // file, so a success without a file does not go unnoticed.
    if (std::filesystem::file_size(destination) > max_bytes) throw too_large;
}

// Works out where the service listens from two settings files, then asks it for its version. The
// files are read in order and each usable line overwrites the value before it, so local_env wins
// over defaults_env and a later line over an earlier one. An empty result means that no version
// was obtained, which the health check takes as not healthy yet.
std::string Updater::local_identity_version() {
    int port = 7130;
    std::string host = "127.0.0.1";
    for (const auto& file : {paths.defaults_env, paths.local_env}) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        std::string content;
        bool failed = false;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) failed = true;
            if (n <= 0) break;
            content.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        // A file read only in part is not used at all, because its last line might be a cut port
        // number.
        if (failed) continue;
        if (!text::valid_utf8(content)) throw UnicodeDecodeError(file.string() + " is not UTF-8");
        constexpr std::string_view prefix = "QUORVEL_LISTEN_PORT=";
        constexpr std::string_view host_prefix = "QUORVEL_LISTEN_HOST=";
        for (std::string_view line : detail::split_lines(content)) {
            line = text::strip(line);
            if (line.starts_with(host_prefix)) {
                // A value that probe_host refuses leaves the host found so far in place.
                if (auto found = probe_host(text::strip(line.substr(host_prefix.size())))) host = std::move(*found);
                continue;
            }
            if (!line.starts_with(prefix)) continue;
            const std::string_view candidate = text::strip(line.substr(prefix.size()));
            if (candidate.empty() ||
                !std::all_of(candidate.begin(), candidate.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                continue;
            }
            // Leading zeros go before the length is checked, so "007130" is 7130 and not six
            // digits long. For "000" nothing is found and min turns npos into the length, which
            // leaves an empty text: port 0 is ignored. Five digits at most also keep stoi from
            // overflowing.
            const std::string_view digits = candidate.substr(std::min(candidate.find_first_not_of('0'), candidate.size()));
            if (digits.empty() || digits.size() > 5) continue;
            const int value = std::stoi(std::string(digits));
            // Five digits can still exceed the range of a port: 70000 is dropped here and the
            // earlier port stays.
            if (value <= 65535) port = value;
        }
    }
    std::string output;
    try {
        // Whatever listens on the port answers: its answer is bounded by curl
        // and, for one without a length, by the runner.
        output = run({paths.curl, "--fail", "--silent", "--show-error", "--insecure", "--connect-timeout",
                      std::to_string(IDENTITY_PROBE_TIMEOUT), "--max-time", std::to_string(IDENTITY_PROBE_TIMEOUT),
                      "--max-filesize", std::to_string(MAX_PROGRAM_OUTPUT),
                      "https://" + host + ":" + std::to_string(port) + "/local/v3/identity"},
                     true);
    } catch (const UpdateFailure&) {
        return "";
    } catch (const UnicodeDecodeError&) {
        // Bytes that are not UTF-8 in the answer count as no answer, so the health check can try
        // again. The same fault in a settings file throws from the loop above and ends the update.
        return "";
    }
    const std::optional<json::value> identity = json::try_parse(output);
    // An answer that is not a JSON object gives no version, just like no answer at all.
    if (!identity || !identity->is_object()) return "";
    const json::value* agent = json::find(*identity, "agent");
    return agent ? value_text(*agent) : std::string();
}

void Updater::install_package(const std::filesystem::path& package_path) {
    // The noninteractive setting keeps debconf from waiting for answers that nobody can give, and
    // --force-confold keeps configuration files that were changed on the machine. The restart
    // follows in perform_update. call holds the address of this object, so it must live until the
    // program has ended.
    const Environment installer_environment =
        environment.with("DEBIAN_FRONTEND", "noninteractive").with("QUORVEL_AGENT_DEFER_RESTART", "1");
    ProgramCall call{{paths.apt_get, "install", "-y", "-o", "Dpkg::Options::=--force-confold", package_path.string()},
                     &installer_environment};
    // Stopping the installer midway would leave the packages half
    // configured: it runs on, and only the end of a long error output is kept.
    call.output_limit = INSTALLER_ERROR_BYTES;
    call.keep_tail = true;
    // run_program is used directly because run_checked would treat a long output as a failure of
    // its own and reduce the error text to one line.
    ProgramResult result = run_program(call);
    if (result.status == 0) return;
    // Only a cut output can begin in the middle of a line. An output kept whole must not lose its
    // first line.
    if (result.output_exceeded) result.err = from_first_whole_line(std::move(result.err));
    const std::string error_output = decoded(std::move(result.err), paths.apt_get);
    const std::string_view detail = text::strip(error_output);
    // The longer tail goes to the error output, while the status record gets the text that
    // package_install_failure makes from the whole of what was kept.
    if (!detail.empty()) write_error(std::string(last_characters(detail, INSTALLER_ERROR_TAIL)) + "\n");
    throw UpdateFailure(package_install_failure(detail));
}

std::string Updater::cloud_base_url() const {
    // Paths are appended with a leading slash, so all trailing ones go, however many there are. An
    // unset variable leaves an empty text, which the validation then refuses.
    std::string base = environment.get("QUORVEL_CLOUD_HTTP_URL").value_or("");
    while (!base.empty() && base.back() == '/') base.pop_back();
    validate_cloud_base_url(base);
    return base;
}

// Fetches, verifies and installs the requested release, and returns the base URL so that the later
// report goes to the same place. The steps build on each other: the key gives the fingerprint, the
// manifest is selected against it, and the package is installed only after the signatures and
// checksums have passed. All downloads lie in the private directory and are gone on return.
std::string Updater::install_release(const UpdateRequest& request) {
    const std::string architecture = run({paths.dpkg, "--print-architecture"}, true);
    if (architecture != "amd64" && architecture != "arm64") {
        throw UpdateFailure("Unsupported architecture: " + architecture);
    }

    TemporaryDirectory temporary(temporary_base(), paths.gpgconf, environment);
    const std::filesystem::path home = temporary.make_home();
    // The home now holds just what the key file contains. The --verify calls further down use the
    // same home, so a signature by another key makes gpg fail.
    const std::string trusted_fingerprint = fingerprint(paths.trusted_key, home);
    const std::string base_url = cloud_base_url();

    const std::string token = request.download_token.value_or("");
    const std::string manifest_url = base_url + "/api/v3/agent-releases/" + request.target_version + "/agent-stable.json";
    const std::filesystem::path manifest_path = temporary.path() / "agent-stable.json";

    atomic_status(request, "running", "downloading", 20, "Downloading stable release manifest");
    download(manifest_url, manifest_path, MANIFEST_MAX_BYTES, token);
    json::value manifest;
    try {
        // No second size bound is needed here, as download has already held the file to
        // MANIFEST_MAX_BYTES.
        const std::optional<std::string> content =
            detail::read_small_file(manifest_path, std::numeric_limits<std::size_t>::max(), true);
        if (!content || !text::valid_utf8(*content)) throw ValueError("unreadable");
        manifest = parse_update_json(*content);
    } catch (const Error&) {
        // Unreadable content, bad UTF-8 and faulty JSON all end in this one message for the status
        // record.
        throw UpdateFailure("Invalid Agent release manifest");
    }
    const Release release = select_release(manifest, architecture, trusted_fingerprint, base_url);
    // The stable release may have moved on since the request was made. Another version must not be
    // installed in its place, and it would fail the health check anyway, which compares with the
    // requested one.
    if (release.version != request.target_version) {
        throw UpdateFailure("Requested version is no longer the stable release");
    }

    const std::filesystem::path package_path = temporary.path() / release.package;
    const std::filesystem::path package_signature = temporary.path() / (release.package + ".asc");
    const std::filesystem::path checksums = temporary.path() / "SHA256SUMS";
    const std::filesystem::path checksums_signature = temporary.path() / "SHA256SUMS.asc";
    atomic_status(request, "running", "downloading", 35, "Downloading Agent package");
    download(release.package_url, package_path, PACKAGE_MAX_BYTES, token);
    download(release.package_signature_url, package_signature, SIGNATURE_MAX_BYTES, token);
    download(release.checksums_url, checksums, SIGNATURE_MAX_BYTES, token);
    download(release.checksums_signature_url, checksums_signature, SIGNATURE_MAX_BYTES, token);

    atomic_status(request, "running", "verifying", 55, "Verifying signatures and checksum");
    // gpg reports a bad signature through its exit status, which run turns into an UpdateFailure.
    // The checksum list is verified here before verify_checksums relies on its content.
    run({paths.gpg, "--batch", "--homedir", home.string(), "--verify", checksums_signature.string(),
         checksums.string()});
    run({paths.gpg, "--batch", "--homedir", home.string(), "--verify", package_signature.string(),
         package_path.string()});
    // The package's own hash is compared with the manifest first. The call after it then takes the
    // manifest's value to the signed checksum list, so that the package, the manifest and the list
    // must agree.
    if (file_sha256(package_path) != release.sha256) {
        throw UpdateFailure("Agent package checksum does not match the manifest");
    }
    verify_checksums(checksums, release.package, release.sha256);

    atomic_status(request, "running", "installing", 70, "Installing Agent package");
    install_package(package_path);
    return base_url;
}

// Takes the request through all stages and returns only when the service runs the requested
// version. Progress goes 10, 20, 35, 55, 70, 85, 95, 100; when nothing needs installing it jumps
// from 10 to 85. Failures leave as exceptions, and the "failed" record is then main's work.
void Updater::perform_update(const UpdateRequest& request) {
    atomic_status(request, "running", "preparing", 10, "Preparing update");
    // Its files would be named after it.
    if (request.target_version.size() > MAX_VERSION_CHARS) {
        throw UpdateFailure("Requested version is too long for a package file name");
    }
    // A request that waited (left by a killed run, or while the agent was
    // upgraded by hand) may find its version or a newer one installed: an
    // older one is never installed, the same one only restarted and checked.
    bool install = true;
    // If the installed version cannot be learnt or read as a version, there is nothing to compare
    // with and the install goes ahead.
    if (const std::string installed = installed_version(); is_version(installed)) {
        const auto order = version_tuple(request.target_version) <=> version_tuple(installed);
        if (order < 0) throw UpdateFailure("Requested version is older than the installed version");
        install = order != 0;
    }
    // Without an install the base URL is still checked here, so a bad setting ends the run before
    // the service is restarted and not after.
    const std::string base_url = install ? install_release(request) : cloud_base_url();

    atomic_status(request, "running", "restarting", 85, "Restarting Agent service");
    // systemd keeps unit files in memory. Without the reload the restart could still use the unit
    // from before the package was installed.
    run({paths.systemctl, "daemon-reload"});
    run({paths.systemctl, "restart", std::string(SERVICE)});

    atomic_status(request, "running", "health_check", 95, "Verifying Agent service");
    bool healthy = false;
    for (int attempt = 0; attempt < health_attempts && !healthy; ++attempt) {
        // A non-zero exit is an ordinary answer here, meaning not active yet. run would turn it
        // into an exception and end the waiting.
        ProgramCall probe{{paths.systemctl, "is-active", "--quiet", std::string(SERVICE)}, &environment};
        probe.in = probe.out = probe.err = Output::inherit;
        const bool active = run_program(probe).status == 0;
        // The checks run in this order and stop at the first that fails: the unit is active, the
        // installed binary reports the version, and the running service itself answers with it.
        // The last one tells a process of the old version from a new one.
        healthy = active && installed_version() == request.target_version &&
                  local_identity_version() == request.target_version;
        if (!healthy) sleep(1.0);
    }
    // This is also reached when health_attempts is 0, since the loop then makes no check at all.
    if (!healthy) throw UpdateFailure("Updated Agent service did not become healthy");

    // The new version is installed and healthy: a failed report to the cloud
    // is a warning on the completed update, not a failed update. It is sent
    // once (no retries, which could repeat it). The header file needs a
    // private directory of its own: the run's first one is gone.
    std::string warning;
    {
        TemporaryDirectory temporary(temporary_base(), paths.gpgconf, environment);
        const AuthorizationFile authorization(temporary.path(), request.download_token.value_or(""));
        json::object body;
        body["version"] = request.target_version;
        try {
            run({paths.curl, "--fail", "--silent", "--show-error", "--location", "--max-redirs", "0", "--proto",
                 "=https", "--proto-redir", "=https", "--tlsv1.2", "--connect-timeout",
                 std::to_string(CURL_CONNECT_TIMEOUT), "--max-time", std::to_string(COMPLETION_TIMEOUT), "--header",
                 authorization.header_argument(), "--header", "Content-Type: application/json", "--data",
                 json::write_file(body), base_url + "/api/v3/agent-downloads/complete"});
        } catch (const UpdateFailure& failure) {
            // The text is kept beyond the block, so the token file and its directory are already
            // gone when the final record is written.
            warning = failure.what();
        }
    }
    // A long warning needs no cutting here; atomic_status limits the message itself.
    atomic_status(request, "succeeded", "complete", 100,
                  warning.empty() ? "Agent update completed"
                                  : "Agent update completed; reporting the download to Quorvel Cloud failed: " + warning);
}

// A run whose status has not been written for long counts as dead to the
// agent, which then takes a new order and renames it over the request file.
// That order is another file (or, were the inode number reused, other bytes):
// it stays for the next run.
void Updater::remove_loaded_request() {
    // Nothing was loaded when no file was found, so there is nothing of this run's to remove.
    if (!loaded_request_) return;
    // The bound and the link rule must match those in load_request. Otherwise the same file could
    // give a snapshot with content once and without it the other time, and same_as would take them
    // for different files.
    const std::optional<detail::FileSnapshot> present =
        detail::snapshot_file(paths.request, MAX_REQUEST_FILE_BYTES, false);
    if (!present || !present->same_as(*loaded_request_)) return;
    // If the file has gone in the meantime, the aim is reached; other errors are reported.
    if (::unlink(paths.request.c_str()) != 0 && errno != ENOENT) throw_os_error(paths.request.string(), errno);
}

// Clears what earlier runs left behind. main calls it while it holds the state directory's lock
// and before this run creates a directory of its own.
void Updater::remove_leftovers() {
    const std::filesystem::path base = temporary_base();
    std::vector<std::filesystem::path> found;
    std::error_code error;
    // The paths are collected before anything is deleted, because a directory iterator gives no
    // promise about entries that change while it runs. An error ends the listing, and what was
    // found up to then is still handled.
    for (std::filesystem::directory_iterator it(base, error), end; !error && it != end; it.increment(error)) {
        found.push_back(it->path());
    }
    for (const auto& path : found) {
        const std::string name = path.filename().string();
        struct stat status {};
        // The temporary directory may be shared, so entries of other users are left alone. lstat
        // looks at a link itself and not at its target, so a link matches neither of the two kinds
        // below.
        if (::lstat(path.c_str(), &status) != 0 || status.st_uid != ::geteuid()) continue;
        if (name.starts_with(PRIVATE_PREFIX) && S_ISDIR(status.st_mode)) {
            Descriptor lock;
            try {
                lock = open_directory(path);
            } catch (const OSError&) {
                continue;
            }
            // The kernel drops a flock when its holder ends, so getting it shows that no live
            // process still has the directory. Not waiting matters: a directory in use is passed
            // over. The lock is held until the end of this branch, through the removal.
            if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a run holds it
            const std::filesystem::path home = path / "gnupg";
            // An agent left by the dead run may still be using the home, so it is stopped before
            // the files go.
            if (std::filesystem::is_directory(home, error)) stop_gpg_agent(paths.gpgconf, home, environment);
            std::filesystem::remove_all(path, error);
        } else if (name.starts_with(LEGACY_AUTHORIZATION_PREFIX) && S_ISREG(status.st_mode)) {
            ::unlink(path.c_str());
        }
    }
}

// Runs one update under an exclusive lock and returns the exit status: 0 for success, 1 for a
// failure or a second process, 128 plus the signal number for an interrupt. Once the lock is held
// and the leftovers are cleared, failures of the update are turned into a status record instead of
// leaving as exceptions.
int Updater::main() {
    loaded_request_.reset();
    // One update process at a time: a second one leaves the status and the
    // request to the first.
    const std::filesystem::path state_directory = paths.status.parent_path();
    make_status_directory(state_directory);
    // The object must live until main returns, since closing it would release the lock and let a
    // second process in.
    const Descriptor lock = open_directory(state_directory);
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        // Only EWOULDBLOCK means that somebody else holds the lock; any other error is a failure
        // of the call itself.
        if (error != EWOULDBLOCK) throw_os_error(state_directory.string(), error);
        write_error("Another Agent update process is running\n");
        return 1;
    }
    remove_leftovers();

    // Declared outside the try block because the failed record needs it. If loading throws, its
    // texts are still empty, and the record is written with them.
    UpdateRequest request;
    std::string failure;
    int result = 0;
    try {
        request = load_request();
        perform_update(request);
    } catch (const Interrupted& interrupted) {
        failure = INTERRUPTED;
        // Follows the shell's convention for a process ended by a signal: SIGTERM, number 15,
        // gives 143.
        result = 128 + interrupted.signal;
    } catch (const std::exception& error) {
        const auto* update_failure = dynamic_cast<const UpdateFailure*>(&error);
        // An UpdateFailure carries a text meant for the record. From other exceptions only the
        // kind is taken.
        failure = update_failure ? std::string(update_failure->what()) : std::string(kind_name(error));
        result = 1;
    }
    // After a success there is nothing to write, because perform_update has recorded the end
    // itself.
    if (result != 0) {
        // A signal does not cut the record short. When it cannot be written
        // the request stays, so that the update is not lost behind a record
        // that says it goes on.
        const InterruptsHeld held;
        atomic_status(request, "failed", "complete", 100, failure);
    }
    // The request goes after a failure as well as after a success, so a failed update is not
    // repeated by the next run without a new order.
    remove_loaded_request();
    return result;
}

// The interrupt handler is installed before anything else, so that a signal during the run can be
// turned into an Interrupted exception and the destructors get to clean up.
int run_update_process() {
    install_interrupt_handler();
    const Environment environment = Environment::process();
    Updater updater(UpdaterPaths::installed(environment), environment);
    try {
        return updater.main();
    } catch (const Interrupted& interrupted) {
        // This catches an interrupt outside main's own try block, for example while leftovers are
        // removed. No status record is written in that case; only the exit status tells of it.
        // Other exceptions go on to the caller.
        return 128 + interrupted.signal;
    }
}

}  // namespace quorvel::update
