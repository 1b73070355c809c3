/*
 * Reads small files within a size bound, checks the content of an update request, and replaces
 * files by writing a temporary and renaming it. Reads go through snapshot_file, which takes
 * identity and content from one open descriptor; read_small_file reduces its result to the bytes.
 * request_from_file opens nothing and judges bytes already read. In write_file_replacing the order
 * is write, sync, close, rename, so that a reader of the path meets the old content or the new,
 * never a part.
 */
#include "update/update_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include "platform/errors.hpp"
#include "platform/text.hpp"
#include "update/agent_update.hpp"

namespace quorvel::update::detail {

namespace {

// One write may take only part of the content, so the view shrinks by what was taken until nothing
// is left: of 10 bytes with 4 accepted, 6 go to the next pass. An interrupted call is repeated
// with the same bytes; another error throws under the name in what.
void write_all(int fd, std::string_view content, const std::string& what) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error(what, errno);
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The result is ignored, so a missing file is no error. errno may change here, so a caller that
// still needs it saves it first.
void unlink_if_present(const std::filesystem::path& path) noexcept {
    ::unlink(path.c_str());
}

}  // namespace

Descriptor::~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    // Without this check a self-move would close the descriptor that is meant to stay in use.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// fd_ is -1 before the close runs, so the destructor does not close the same number again, not
// even after a reported failure.
int Descriptor::close() { return ::close(std::exchange(fd_, -1)); }

std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\n' && s[i] != '\r') continue;
        lines.push_back(s.substr(start, i - start));
        // "a\r\nb" gives "a" and "b" with no empty line between them. The views point into s,
        // which must outlive them.
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < s.size()) lines.push_back(s.substr(start));
    return lines;
}

std::string first_characters(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    while (n > 0 && i < s.size()) {
        char32_t cp;
        const std::size_t len = text::decode_one(s.substr(i), cp, true);
        // A decoded length of 0 is taken as one byte, so the loop moves on whatever the bytes are.
        i += len == 0 ? 1 : len;
        --n;
    }
    return std::string(s.substr(0, i));
}

std::optional<FileSnapshot> snapshot_file(const std::filesystem::path& path, std::size_t max_bytes,
                                          bool follow_links) {
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
    Descriptor fd(::open(path.c_str(), flags));
    struct stat status {};
    if (fd.get() < 0) {
        // Something that cannot be opened (a link not followed, a socket) is
        // still a file; a link is only taken for what the open refused.
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) return std::nullopt;
        if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
        // ELOOP was the refusal of a link, so finding something else now means that the path
        // changed between the two calls; its identity would not belong to what was refused.
        if (error == ELOOP && !S_ISLNK(status.st_mode)) return std::nullopt;
        return FileSnapshot{status.st_dev, status.st_ino, static_cast<std::int64_t>(status.st_mtim.tv_sec), {}};
    }
    if (::fstat(fd.get(), &status) != 0) return std::nullopt;
    FileSnapshot found{status.st_dev, status.st_ino, static_cast<std::int64_t>(status.st_mtim.tv_sec), {}};
    // Identity without content tells a caller that something is there but not usable, which
    // nullopt would hide.
    if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) > max_bytes) return found;
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return found;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > max_bytes) return found;  // grew while read
    }
    found.content = std::move(content);
    return found;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes,
                                           bool follow_links, std::int64_t* modified) {
    std::optional<FileSnapshot> found = snapshot_file(path, max_bytes, follow_links);
    if (!found || !found->content) return std::nullopt;
    if (modified) *modified = found->modified;
    return std::move(found->content);
}

std::optional<RequestFields> request_from_file(std::string_view content) {
    if (!text::is_ascii(content)) return std::nullopt;
    json::value value;
    try {
        value = parse_update_json(content);
    } catch (const Error&) {
        return std::nullopt;
    }
    if (!value.is_object()) return std::nullopt;
    const json::object& object = value.get_object();
    static const std::set<std::string_view> KEYS{"downloadToken", "requestId", "targetVersion"};
    // With equal counts and each member's key in the set, all three keys are present, so the at()
    // calls below find theirs.
    if (object.size() != KEYS.size()) return std::nullopt;
    for (const auto& member : object) {
        if (!KEYS.contains(json::sv(member.key()))) return std::nullopt;
    }
    RequestFields fields{value_text(object.at("requestId")), value_text(object.at("targetVersion")),
                         value_text(object.at("downloadToken"))};
    if (!is_request_id(fields.request_id) || !is_version(fields.target_version) ||
        !is_download_token(fields.download_token)) {
        return std::nullopt;
    }
    return fields;
}

void write_file_replacing(const std::filesystem::path& path, std::string_view content, mode_t mode,
                          bool set_mode, Leftover leftover) {
    // The temporary lies beside the target because rename cannot cross file systems. For
    // "status.json" and process 42 it is ".status.json.42".
    const std::filesystem::path temporary =
        path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()));
    const auto create = [&] { return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode); };
    int fd = create();
    if (fd < 0 && errno == EEXIST && leftover == Leftover::replace) {
        unlink_if_present(temporary);
        fd = create();
    }
    if (fd < 0) {
        const int error = errno;
        if (leftover == Leftover::remove) unlink_if_present(temporary);
        throw_os_error(temporary.string(), error);
    }
    Descriptor file(fd);
    try {
        write_all(file.get(), content, temporary.string());
        // The bytes are synced before the rename, or a crash could leave the final name on an
        // incomplete file. The close is checked too, since some file systems report a failed write
        // only there.
        if (::fsync(file.get()) != 0) throw_os_error(temporary.string(), errno);
        if (file.close() != 0) throw_os_error(temporary.string(), errno);
        if (::rename(temporary.c_str(), path.c_str()) != 0) throw_os_error(path.string(), errno);
        // The umask has already cut the mode at creation: 0640 under a umask of 077 gave 0600. If
        // this step fails, the call throws although the new content is already in place.
        if (set_mode && ::chmod(path.c_str(), mode) != 0) throw_os_error(path.string(), errno);
    } catch (...) {
        unlink_if_present(temporary);
        throw;
    }
    unlink_if_present(temporary);
}

}  // namespace quorvel::update::detail
