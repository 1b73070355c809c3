#pragma once
// The configuration backup archive: which files of Moonraker's "config"
// root count as configuration, the one path form they are stored and sent
// under, and the ZIP archive that holds them. Talks to nobody: the caller
// passes the operation that reads a file.
#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "moonraker/moonraker.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

namespace quorvel::management {

// Largest sum of the contents of one archive, and largest archive.
inline constexpr std::size_t MAX_CONFIG_BACKUP_BYTES = 10485760;
inline constexpr std::size_t MAX_CONFIG_ARCHIVE_BYTES = 131072;
inline constexpr std::array<std::string_view, 2> CONFIG_EXTENSIONS = {".cfg", ".conf"};

// The size error; Moonraker's bounded configuration-file read raises it too.
using moonraker::ConfigBackupTooLarge;

// The normal form of a configuration path: backslashes become "/", empty and
// "." components go, and what is left must be relative, free of ".." and not
// empty (else ValueError "Invalid configuration path"). Case and every other
// character stay.
std::string safe_config_path(std::string_view value);

// The suffix of a path's last component from its last "." on, when that "."
// is neither the component's first nor its last character; else empty.
std::string_view config_suffix(std::string_view path) noexcept;
// Whether the path's suffix, lower-cased, is ".cfg" or ".conf".
bool is_config_file(std::string_view path);

// Whether a configuration file can travel under this path: its name goes
// into a multipart header on restore, which a '"', CR, LF or NUL would break
// or bend. The writer and the restore reader both hold to it, so that every
// backup can be restored.
bool is_transferable_path(std::string_view path) noexcept;

// The configuration files of a Moonraker listing ("result" of
// /server/files/list?root=config): normal forms, without duplicates, sorted
// by code point. Elements that are not objects with a text "path" are
// skipped; any invalid path fails the whole call.
std::vector<std::string> config_backup_paths(const json::array& items);

// Reads one file (path in normal form) given the bytes it may still return.
using ReadConfigFile = std::function<platform::awaitable<std::string>(std::string path, std::size_t budget)>;

struct ConfigBackup {
    std::string archive;
    std::size_t file_count = 0;
    std::size_t total_bytes = 0;
};

// Reads each configuration file of `paths` in order (others are skipped
// unread) and writes them into a ZIP archive. Fails with ValueError "Invalid
// configuration path" for a configuration file whose path is not
// transferable (before that file is read), with ConfigBackupTooLarge
// "Configuration files exceed 10 MiB" once the contents pass max_bytes,
// FileNotFoundError "No .cfg or .conf files found" when nothing was read,
// ConfigBackupTooLarge "Configuration backup archive exceeds 128 KiB" for an
// archive over max_archive_bytes, and with whatever read_file raises.
platform::awaitable<ConfigBackup> create_config_backup(std::vector<std::string> paths, ReadConfigFile read_file,
                                                       std::size_t max_bytes = MAX_CONFIG_BACKUP_BYTES,
                                                       std::size_t max_archive_bytes = MAX_CONFIG_ARCHIVE_BYTES,
                                                       platform::Clock clock = platform::Clock::system());

}  // namespace quorvel::management
