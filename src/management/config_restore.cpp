/*
 * Reads ZIP archives into lists of checked configuration files and swaps one list for another on
 * the printer. apply_config_archive parses both archives before the first operation runs, so a bad
 * one of either kind changes nothing. replace_files then goes from the snapshot to the backup; if
 * it fails, put_back goes the other way over the same two lists, and the outcome leaves as a
 * ConfigRestoreError. The steps are awaited one at a time, in list order.
 */
#include "management/config_restore.hpp"

#include <set>
#include <utility>

#include "management/zip_archive.hpp"
#include "platform/errors.hpp"

namespace quorvel::management {

namespace {

// The Unix mode sits in the upper 16 bits of a ZIP entry's external attributes, and its top four
// bits are the file type: 0xA1FF masked gives 0xA000, a link, while 0x81A4 gives 0x8000, a regular
// file.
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
        // Comparing with entry.name refuses a name that safe_config_path had to change, instead of
        // storing the file under another name.
        if (!is_config_file(path) || path != entry.name || seen.contains(path) || entry.encrypted() ||
            (mode & FILE_TYPE_MASK) == SYMBOLIC_LINK || !is_transferable_path(path)) {
            invalid_entry();
        }
        // Added before the read, so the entry that passes the limit is not read: 6000000 and then
        // 5000000 bytes make 11000000, over 10485760.
        declared += entry.uncompressed_size;
        if (declared > MAX_CONFIG_BACKUP_BYTES) throw ValueError("Configuration archive expands beyond the limit");
        std::string content = reader.read(entry);
        // The limit above counted declared sizes, so it holds only if the data is as long as
        // declared.
        if (content.size() != entry.uncompressed_size) invalid_entry();
        // Must come before the next line, which moves the path away.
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

// Makes the printer's files `target` where they are `current`: uploads all
// of `target` first, so that a failing upload comes before any file is gone,
// then deletes what `target` lacks and restarts. Each operation is made
// before it is awaited (no temporaries inside co_await).
platform::awaitable<void> replace_files(const ConfigFileMap& target, const ConfigFileMap& current,
                                        const UploadOperation& upload, const DeleteOperation& remove,
                                        const RestartOperation& restart) {
    for (const ConfigFile& file : target) {
        auto step = upload(file.path, file.content);
        co_await std::move(step);
    }
    for (const ConfigFile& file : current) {
        if (contains(target, file.path)) continue;
        auto step = remove(file.path);
        co_await std::move(step);
    }
    auto step = restart();
    co_await std::move(step);
}

struct Compensation {
    // Set alone, with failed_paths empty, when every file step went through and only the restart
    // failed.
    std::exception_ptr first_failure;
    std::vector<std::string> failed_paths;
};

// Puts `snapshot` back where the restore left `restored`: deletes what the
// snapshot lacks, uploads every snapshot file, and restarts only when all of
// that went through. A failing step skips none of the others, so one bad
// file leaves the rest in place.
platform::awaitable<Compensation> put_back(const ConfigFileMap& snapshot, const ConfigFileMap& restored,
                                          const UploadOperation& upload, const DeleteOperation& remove,
                                          const RestartOperation& restart) {
    Compensation result;
    const auto note = [&result](std::exception_ptr failure, const std::string& path) {
        if (!failure) return;
        if (!result.first_failure) result.first_failure = failure;
        result.failed_paths.push_back(path);
    };
    for (const ConfigFile& file : restored) {
        if (contains(snapshot, file.path)) continue;
        auto step = remove(file.path);
        // Held as a pointer, not thrown, so the loop goes on to the next file.
        const std::exception_ptr failure = co_await platform::failure_of(std::move(step));
        note(failure, file.path);
    }
    for (const ConfigFile& file : snapshot) {
        auto step = upload(file.path, file.content);
        const std::exception_ptr failure = co_await platform::failure_of(std::move(step));
        note(failure, file.path);
    }
    if (!result.first_failure) {
        auto step = restart();
        result.first_failure = co_await platform::failure_of(std::move(step));
    }
    co_return result;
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
    // Reached by an archive that holds only directories, or no entries at all.
    if (files.empty()) throw ValueError("Configuration archive is empty");
    return files;
}

// The base class is initialised before the members, so error_text still reads the pointer before
// it is moved into original.
ConfigRestoreError::ConfigRestoreError(std::exception_ptr original_error, bool succeeded, std::exception_ptr cause_error,
                                       std::vector<std::string> failed_paths)
    : RuntimeError(error_text(original_error)),
      original(std::move(original_error)),
      rollback_succeeded(succeeded),
      cause(std::move(cause_error)),
      unrestored_paths(std::move(failed_paths)) {}

platform::awaitable<std::size_t> apply_config_archive(std::string archive, std::string rollback_archive,
                                                      UploadOperation upload, DeleteOperation remove,
                                                      RestartOperation restart, UploadOperation rollback_upload,
                                                      DeleteOperation rollback_delete,
                                                      RestartOperation rollback_restart) {
    const ConfigFileMap desired = read_config_archive(archive);
    const ConfigFileMap rollback = read_config_archive(rollback_archive);
    // Each operation falls back on its own, so a caller may replace just one; the references point
    // at parameters kept in the coroutine frame.
    const UploadOperation& compensate_upload = rollback_upload ? rollback_upload : upload;
    const DeleteOperation& compensate_delete = rollback_delete ? rollback_delete : remove;
    const RestartOperation& compensate_restart = rollback_restart ? rollback_restart : restart;

    // The failure is fetched as a value because C++ allows no co_await in a catch handler, and
    // put_back must be awaited.
    const std::exception_ptr original =
        co_await platform::failure_of(replace_files(desired, rollback, upload, remove, restart));
    if (!original) co_return desired.size();

    Compensation compensation =
        co_await put_back(rollback, desired, compensate_upload, compensate_delete, compensate_restart);
    if (compensation.first_failure) {
        throw ConfigRestoreError(original, false, compensation.first_failure,
                                 std::move(compensation.failed_paths));
    }
    throw ConfigRestoreError(original, true, original);
}

}  // namespace quorvel::management
