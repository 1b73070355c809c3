#pragma once
// File access of the data directory: existence test, whole-file reads,
// directory creation and the atomic write every data-directory file goes through.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::security::detail {

// Follows symbolic links. False when the file does not exist: no such file, a
// component that is not a directory, a symbolic-link loop, a dangling link.
// Any other failure (permission denied on a directory, ...) throws OSError.
bool file_exists(const std::filesystem::path& path);

// Whether `path` itself is a symbolic link (not followed); false on any failure.
bool is_symbolic_link(const std::filesystem::path& path) noexcept;

// The whole file; OSError on any failure.
std::string read_file(const std::filesystem::path& path);

// Creates the directory and missing parents (mode 0777 less the umask). An
// existing directory is accepted; an existing non-directory throws OSError.
void make_directories(const std::filesystem::path& dir);

// Replaces `path` (inside `data_dir`) with `content` so that a reader sees the
// complete old or the complete new bytes. The temporary
// "<data_dir>/.<name>.<16 hex>.tmp" is created exclusively with mode 0600,
// written, synced and renamed over `path`; `path` is then set to 0600 and
// the directory is synced. The temporary never survives a failure. Errors are
// OSError (RuntimeError if the random source fails).
void atomic_write_bytes(const std::filesystem::path& data_dir, const std::filesystem::path& path,
                        std::string_view content);

// Deletes `path`; a missing file is no error, any other failure throws OSError.
void remove_file(const std::filesystem::path& path);

// Deletes the temporaries that atomic_write_bytes leaves when the process
// dies before its rename: regular files directly in `data_dir` named exactly
// ".<name>.<16 lower-case hex digits>.tmp" for one of `names`. Anything else,
// a symbolic link of such a name included, stays. A missing directory holds
// none. Returns a sentence for each that cannot be deleted ("temporary file
// <path> cannot be removed: <reason>"), and for a directory that cannot be
// listed.
std::vector<std::string> remove_interrupted_writes(const std::filesystem::path& data_dir,
                                                   const std::vector<std::string_view>& names);

}  // namespace quorvel::security::detail
