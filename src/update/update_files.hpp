#pragma once
// File access shared by the agent's update records and the update process:
// bounded reads that never block on a pipe, the request file's rules, and the
// replace-by-rename write of both update files.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::update::detail {

// An open file descriptor (or -1), closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
    ~Descriptor();
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return fd_; }
    // Closes now, reporting the failure.
    int close();

private:
    int fd_;
};

// Lines split at a line feed, a carriage return, or both together; no empty
// last line for a text that ends with a break.
std::vector<std::string_view> split_lines(std::string_view text);

// The first n characters, a lone surrogate kept by the JSON reader counting
// as one character.
std::string first_characters(std::string_view text, std::size_t n);

// The whole content of a regular file of at most max_bytes bytes, or nullopt
// for anything else (missing, unreadable, not a regular file, too large). A
// named pipe is opened without waiting for a writer. With follow_links false,
// a symbolic link in the last component counts as a fault. modified receives
// the modification time in whole seconds (cut toward zero).
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes,
                                           bool follow_links, std::int64_t* modified = nullptr);

// What a reader found at a path: which file (device and inode; with
// follow_links false, a symbolic link itself) and, as read_small_file reads
// it, its content.
struct FileSnapshot {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t modified = 0;  // whole seconds, cut toward zero
    std::optional<std::string> content;

    // The same file holding the same bytes; times do not count.
    bool same_as(const FileSnapshot& other) const {
        return device == other.device && inode == other.inode && content == other.content;
    }
};

// The snapshot of `path`; nullopt when nothing is there (or it cannot be
// told which file it is).
std::optional<FileSnapshot> snapshot_file(const std::filesystem::path& path, std::size_t max_bytes,
                                          bool follow_links);

// The three texts of a request file.
struct RequestFields {
    std::string request_id;
    std::string target_version;
    std::string download_token;
};

// A request file's content checked as both readers check it: ASCII, a JSON
// object with exactly the keys downloadToken, requestId and targetVersion,
// each value (as text) matching its pattern. nullopt for any fault.
std::optional<RequestFields> request_from_file(std::string_view content);

// How a temporary file whose name is already taken is treated.
enum class Leftover {
    remove,   // the request file: removed, so that the next attempt succeeds
    replace,  // the status file, whose one writer holds a lock: a leftover of
              // an earlier process with this id, removed and the create retried
};

// Replaces `path` with `content` through "<dir>/.<name>.<pid>", created
// exclusively with `mode` (less the umask), written, synced and renamed over
// `path`. With set_mode the final file is then set to exactly `mode`. The
// temporary is removed afterwards whatever happened. The directory is not
// synced. Errors are OSError.
void write_file_replacing(const std::filesystem::path& path, std::string_view content, mode_t mode,
                          bool set_mode, Leftover leftover = Leftover::remove);

}  // namespace quorvel::update::detail
