/*
 * Reads, writes and removes files with POSIX calls, and replaces a file by filling a hidden
 * temporary in the data directory and renaming it over the target. atomic_write_bytes and
 * remove_interrupted_writes depend on one name pattern: the first builds it, the second recognises
 * it through is_temporary_of, so both must change together. Failed reads, writes and removals are
 * thrown with the errno of the call that failed, while the clean-up of leftovers collects
 * sentences instead of throwing.
 */
#include "security/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include "platform/errors.hpp"
#include "platform/random.hpp"

namespace quorvel::security::detail {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void os_fail(const std::string& what, const fs::path& path, int error_number) {
    throw_os_error(what + " " + path.string(), error_number);
}

// Closes a descriptor, retrying nothing: after EINTR the descriptor is gone on Linux.
int close_fd(int fd) noexcept { return ::close(fd); }

// The name atomic_write_bytes gives its temporary for a file called `name`.
bool is_temporary_of(std::string_view entry, std::string_view name) {
    constexpr std::string_view suffix = ".tmp";
    constexpr std::size_t digits = 16;
    // The exact length is checked first, which keeps the index and substr calls below in range.
    // For "tls-cert.pem" (12 bytes) it is 1 + 12 + 1 + 16 + 4 = 34, with the hex digits starting
    // at offset 14.
    if (entry.size() != 1 + name.size() + 1 + digits + suffix.size()) return false;
    if (!entry.starts_with('.') || entry.substr(1, name.size()) != name || entry[1 + name.size()] != '.' ||
        !entry.ends_with(suffix)) {
        return false;
    }
    const std::string_view hex = entry.substr(2 + name.size(), digits);
    return hex.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string reason(int error_number) { return std::generic_category().message(error_number); }

}  // namespace

bool file_exists(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    int e = errno;
    if (e == ENOENT || e == ENOTDIR || e == ELOOP) return false;
    os_fail("Cannot check", path, e);
}

bool is_symbolic_link(const fs::path& path) noexcept {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string read_file(const fs::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) os_fail("Cannot open", path, errno);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close may overwrite errno, so the error of the read is kept before the descriptor is
            // released.
            int e = errno;
            close_fd(fd);
            os_fail("Cannot read", path, e);
        }
        // Zero bytes means end of file. The size is not asked for beforehand, so the result is
        // whatever the reads delivered.
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    close_fd(fd);
    return out;
}

void make_directories(const fs::path& dir) {
    if (dir.empty()) return;
    if (::mkdir(dir.c_str(), 0777) == 0) return;
    int e = errno;
    // A missing parent is created by recursion and the mkdir is then tried once more. With only
    // "a" present, "a/b/c" fails, the call for "a/b" succeeds, and the second attempt makes "c".
    // The comparison with dir ends the recursion at a root, which is its own parent.
    if (e == ENOENT) {
        fs::path parent = dir.parent_path();
        if (!parent.empty() && parent != dir) {
            make_directories(parent);
            if (::mkdir(dir.c_str(), 0777) == 0) return;
            e = errno;
        }
    }
    // EEXIST also arises when another process creates the directory in between, so a directory
    // found here counts as success. stat follows links, which lets a link to a directory pass too.
    if (e == EEXIST) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    }
    os_fail("Cannot create directory", dir, e);
}

void atomic_write_bytes(const fs::path& data_dir, const fs::path& path, std::string_view content) {
    make_directories(data_dir);
    // The temporary lies in data_dir because rename cannot cross file systems. The random digits
    // keep two writes of the same file from sharing a temporary.
    const fs::path temp =
        data_dir / ("." + path.filename().string() + "." + random::hex_digits(16) + ".tmp");

    int fd;
    do {
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) os_fail("Cannot create", temp, errno);

    // From here on the temporary exists; every failure removes it before reporting.
    std::optional<std::pair<std::string, int>> failure;
    // Keeps only the first failure, since that is the cause; a later error, such as one from
    // close, must not hide it. Each following step except close and unlink is skipped once a
    // failure is set.
    auto fail_with = [&](const char* what, const fs::path& p, int e) {
        if (!failure) failure.emplace(std::string(what) + " " + p.string(), e);
    };

    // write may take fewer bytes than offered, so the loop resumes at the first unwritten one: if
    // 4096 of 10000 go out, the next call offers 5904. Empty content skips the loop and yields an
    // empty file.
    std::size_t done = 0;
    while (!failure && done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_with("Cannot write", temp, errno);
        } else {
            done += static_cast<std::size_t>(n);
        }
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // pointing at an incomplete file.
    if (!failure && ::fsync(fd) != 0) fail_with("Cannot sync", temp, errno);
    if (close_fd(fd) != 0) fail_with("Cannot close", temp, errno);

    if (!failure && ::rename(temp.c_str(), path.c_str()) != 0) fail_with("Cannot replace", path, errno);
    // The umask can only take bits away from the mode given to open, so chmod sets 0600 exactly.
    // From here on an error is still thrown, although path already holds the new content.
    if (!failure && ::chmod(path.c_str(), 0600) != 0) fail_with("Cannot set the mode of", path, errno);
    if (!failure) {
        // The rename is a change to the directory, which needs its own fsync to survive a power
        // loss.
        int dir_fd;
        do {
            dir_fd = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        } while (dir_fd < 0 && errno == EINTR);
        if (dir_fd < 0) {
            fail_with("Cannot open directory", data_dir, errno);
        } else {
            if (::fsync(dir_fd) != 0) fail_with("Cannot sync directory", data_dir, errno);
            close_fd(dir_fd);
        }
    }

    // Normally already renamed away; a missing temporary is success.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) os_fail("Cannot remove", temp, errno);
    if (failure) throw_os_error(failure->first, failure->second);
}

void remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) == 0) return;
    int e = errno;
    if (e == ENOENT) return;
    os_fail("Cannot remove", path, e);
}

// Must not run while atomic_write_bytes is working in the same directory: a temporary still being
// written looks just like a leftover, and deleting it makes the pending rename fail.
std::vector<std::string> remove_interrupted_writes(const fs::path& data_dir,
                                                   const std::vector<std::string_view>& names) {
    std::vector<std::string> problems;
    const auto unlisted = [&](int e) {
        problems.push_back("data directory " + data_dir.string() + " cannot be searched for temporary files: " +
                           reason(e));
    };
    const auto kept = [&](std::string_view name, int e) {
        problems.push_back("temporary file " + (data_dir / name).string() + " cannot be removed: " + reason(e));
    };
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(data_dir.c_str()), ::closedir);
    if (!dir) {
        if (const int e = errno; e != ENOENT) unlisted(e);
        return problems;
    }
    // This descriptor belongs to the DIR and is closed with it. Working relative to it keeps the
    // checks and deletions in the directory that was opened, even if its path is renamed
    // meanwhile.
    const int dir_fd = ::dirfd(dir.get());
    for (;;) {
        // readdir returns null both at the end and on error; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (const int e = errno; e != 0) unlisted(e);
            return problems;
        }
        const std::string_view name = entry->d_name;
        const bool own = std::any_of(names.begin(), names.end(),
                                     [name](std::string_view own_name) { return is_temporary_of(name, own_name); });
        if (!own) continue;
        struct stat st {};
        // Never through a symbolic link: only a regular file of that very name goes.
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished since it was listed needs no deletion, so ENOENT is not
            // reported.
            if (const int e = errno; e != ENOENT) kept(name, e);
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        if (::unlinkat(dir_fd, entry->d_name, 0) != 0) {
            if (const int e = errno; e != ENOENT) kept(name, e);
        }
    }
}

}  // namespace quorvel::security::detail
