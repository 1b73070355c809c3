#include "management/config_restore.hpp"

#include <set>
#include <utility>

#include "management/zip_archive.hpp"
#include "platform/errors.hpp"

namespace quorvel::management {

namespace {

constexpr std::uint32_t FILE_TYPE_MASK = 0xF000;
constexpr std::uint32_t SYMBOLIC_LINK = 0xA000;

[[noreturn]] void invalid_entry() { throw ValueError("Configuration archive contains an invalid entry"); }

ConfigFileMap read_entries(const zip::ZipReader& reader) {
    ConfigFileMap files;
    std::set<std::string, std::less<>> seen;
    std::size_t declared = 0;
    for (const zip::ZipEntry& entry : reader.entries()) {
        if (entry.is_directory()) continue;
        std::string path = safe_config_path(entry.name);
        const std::uint32_t mode = entry.external_attributes >> 16;
        if (!is_config_file(path) || path != entry.name || seen.contains(path) || entry.encrypted() ||
            (mode & FILE_TYPE_MASK) == SYMBOLIC_LINK || !is_transferable_path(path)) {
            invalid_entry();
        }
        declared += entry.uncompressed_size;
        if (declared > MAX_CONFIG_BACKUP_BYTES) throw ValueError("Configuration archive expands beyond the limit");
        std::string content = reader.read(entry);
        if (content.size() != entry.uncompressed_size) invalid_entry();
        seen.insert(path);
        files.push_back(ConfigFile{std::move(path), std::move(content)});
    }
    return files;
}

bool contains(const ConfigFileMap& files, std::string_view path) {
    for (const ConfigFile& file : files) {
        if (file.path == path) return true;
    }
    return false;
}

// Makes the printer's files `target` where they are `current`: deletes what
// `target` lacks, uploads all of `target`, then restarts. Each operation is
// made before it is awaited (no temporaries inside co_await).
platform::awaitable<void> replace_files(const ConfigFileMap& target, const ConfigFileMap& current,
                                        const UploadOperation& upload, const DeleteOperation& remove,
                                        const RestartOperation& restart) {
    for (const ConfigFile& file : current) {
        if (contains(target, file.path)) continue;
        auto step = remove(file.path);
        co_await std::move(step);
    }
    for (const ConfigFile& file : target) {
        auto step = upload(file.path, file.content);
        co_await std::move(step);
    }
    auto step = restart();
    co_await std::move(step);
}

}  // namespace

ConfigFileMap read_config_archive(std::string_view archive) {
    if (archive.empty() || archive.size() > MAX_CONFIG_ARCHIVE_BYTES) {
        throw ValueError("Configuration archive size is invalid");
    }
    ConfigFileMap files;
    try {
        const zip::ZipReader reader(archive);
        files = read_entries(reader);
    } catch (const zip::BadZipFile&) {
        throw CausedValueError("Configuration archive is not a ZIP file", std::current_exception());
    }
    if (files.empty()) throw ValueError("Configuration archive is empty");
    return files;
}

ConfigRestoreError::ConfigRestoreError(std::exception_ptr original_error, bool succeeded, std::exception_ptr cause_error)
    : RuntimeError(error_text(original_error)),
      original(std::move(original_error)),
      rollback_succeeded(succeeded),
      cause(std::move(cause_error)) {}

platform::awaitable<std::size_t> apply_config_archive(std::string archive, std::string rollback_archive,
                                                      UploadOperation upload, DeleteOperation remove,
                                                      RestartOperation restart, UploadOperation rollback_upload,
                                                      DeleteOperation rollback_delete,
                                                      RestartOperation rollback_restart) {
    const ConfigFileMap desired = read_config_archive(archive);
    const ConfigFileMap rollback = read_config_archive(rollback_archive);
    const UploadOperation& compensate_upload = rollback_upload ? rollback_upload : upload;
    const DeleteOperation& compensate_delete = rollback_delete ? rollback_delete : remove;
    const RestartOperation& compensate_restart = rollback_restart ? rollback_restart : restart;

    const std::exception_ptr original =
        co_await platform::failure_of(replace_files(desired, rollback, upload, remove, restart));
    if (!original) co_return desired.size();

    const std::exception_ptr compensation_error = co_await platform::failure_of(
        replace_files(rollback, desired, compensate_upload, compensate_delete, compensate_restart));
    if (compensation_error) throw ConfigRestoreError(original, false, compensation_error);
    throw ConfigRestoreError(original, true, original);
}

}  // namespace quorvel::management
