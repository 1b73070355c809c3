#include "management/config_backup.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "management/zip_archive.hpp"
#include "platform/errors.hpp"
#include "platform/unicode.hpp"

namespace quorvel::management {

std::string safe_config_path(std::string_view value) {
    std::string path(value);
    std::replace(path.begin(), path.end(), '\\', '/');
    const bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string_view> parts;
    std::string_view rest = path;
    while (true) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    const bool climbs = std::find(parts.begin(), parts.end(), "..") != parts.end();
    if (absolute || climbs || parts.empty()) throw ValueError("Invalid configuration path");
    std::string normal;
    for (const std::string_view part : parts) {
        if (!normal.empty()) normal += '/';
        normal += part;
    }
    return normal;
}

std::string_view config_suffix(std::string_view path) noexcept {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    return name.substr(dot);
}

bool is_config_file(std::string_view path) {
    const std::string_view suffix = config_suffix(path);
    if (suffix.empty()) return false;
    std::string lowered;
    try {
        lowered = unicode::to_lower(suffix);
    } catch (const ValueError&) {
        return false;  // not UTF-8: no configuration suffix
    }
    return std::find(CONFIG_EXTENSIONS.begin(), CONFIG_EXTENSIONS.end(), lowered) != CONFIG_EXTENSIONS.end();
}

bool is_transferable_path(std::string_view path) noexcept {
    return path.find_first_of(std::string_view("\"\r\n\0", 4)) == std::string_view::npos;
}

std::vector<std::string> config_backup_paths(const json::array& items) {
    // Byte order of UTF-8 is code-point order.
    std::set<std::string> found;
    for (const json::value& item : items) {
        if (!item.is_object()) continue;
        const json::value* path = item.get_object().if_contains("path");
        if (path == nullptr || !path->is_string()) continue;
        std::string normal = safe_config_path(json::sv(path->get_string()));
        if (is_config_file(normal)) found.insert(std::move(normal));
    }
    return {found.begin(), found.end()};
}

platform::awaitable<ConfigBackup> create_config_backup(std::vector<std::string> paths, ReadConfigFile read_file,
                                                       std::size_t max_bytes, std::size_t max_archive_bytes,
                                                       platform::Clock clock) {
    zip::ZipWriter writer(clock.wall_ms);
    ConfigBackup backup;
    for (const std::string& given : paths) {
        std::string path = safe_config_path(given);
        if (!is_config_file(path)) continue;
        // A file that could be backed up but never restored fails the backup.
        if (!is_transferable_path(path)) throw ValueError("Invalid configuration path");
        const std::size_t budget = max_bytes > backup.total_bytes ? max_bytes - backup.total_bytes : 0;
        auto read = read_file(path, budget);
        const std::string content = co_await std::move(read);
        backup.total_bytes += content.size();
        if (backup.total_bytes > max_bytes) throw ConfigBackupTooLarge("Configuration files exceed 10 MiB");
        writer.add(path, content);
        ++backup.file_count;
    }
    std::string archive = writer.finish();
    if (backup.file_count == 0) throw FileNotFoundError("No .cfg or .conf files found");
    if (archive.size() > max_archive_bytes) {
        throw ConfigBackupTooLarge("Configuration backup archive exceeds 128 KiB");
    }
    backup.archive = std::move(archive);
    co_return backup;
}

}  // namespace quorvel::management
