#pragma once
// Puts a configuration archive back onto the printer: reads and checks it
// whole, then replaces the current files through operations the caller
// supplies, and puts the snapshot of the current files back when a change
// fails. Knows nothing of Moonraker, the cloud or HTTP.
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "management/config_backup.hpp"
#include "platform/async.hpp"
#include "platform/errors.hpp"

namespace quorvel::management {

struct ConfigFile {
    std::string path;     // normal form, a configuration file
    std::string content;  // exactly the declared size
};
// In the archive's central-directory order; paths unique; at least one.
using ConfigFileMap = std::vector<ConfigFile>;

// An invalid-value error raised while another error was handled, which it
// keeps as its cause.
class CausedValueError : public ValueError {
public:
    CausedValueError(const std::string& message, std::exception_ptr cause)
        : ValueError(message), cause(std::move(cause)) {}
    std::string_view kind() const noexcept override { return "ValueError"; }
    std::exception_ptr cause;
};

// Checks the whole archive and returns its files. ValueError with one of:
// "Configuration archive size is invalid" (empty or over 131072 bytes),
// "Configuration archive is not a ZIP file" (the reader found it malformed;
// a CausedValueError), "Invalid configuration path" (an absolute name, a
// ".." component, nothing left), "Configuration archive contains an invalid
// entry" (no configuration suffix, a name not in normal form, a repeated
// name, a name that a multipart header cannot carry, an encrypted entry, a
// symbolic link, data whose length disagrees with the declared size),
// "Configuration archive expands beyond the limit" (declared sizes over
// 10485760 bytes in all, found before anything is decompressed),
// "Configuration archive is empty" (no entry but directories).
ConfigFileMap read_config_archive(std::string_view archive);

// The restore phase failed. `original` is what stopped it; `cause` is
// `original` when the compensation completed, else the first compensation
// step that failed. The message is the text of `original`.
class ConfigRestoreError : public RuntimeError {
public:
    ConfigRestoreError(std::exception_ptr original, bool rollback_succeeded, std::exception_ptr cause,
                       std::vector<std::string> unrestored_paths = {});
    std::string_view kind() const noexcept override { return "ConfigRestoreError"; }

    std::exception_ptr original;
    bool rollback_succeeded;
    std::exception_ptr cause;
    // The files whose compensation step failed, in the order tried.
    std::vector<std::string> unrestored_paths;
};

using UploadOperation = std::function<platform::awaitable<void>(std::string path, std::string content)>;
using DeleteOperation = std::function<platform::awaitable<void>(std::string path)>;
using RestartOperation = std::function<platform::awaitable<void>()>;

// Reads both archives (their ValueErrors pass before anything is called),
// then uploads every backup file in order, deletes every snapshot file that
// the backup lacks and restarts once; returns the number of backup files.
// When a step fails: deletes every backup file that the snapshot lacks,
// uploads every snapshot file and restarts once (with the rollback_*
// operations where given), then raises ConfigRestoreError. A failing
// compensation step skips none of the other deletions and uploads, only the
// restart. A cancellation passes at once, in either phase, without
// compensation.
platform::awaitable<std::size_t> apply_config_archive(std::string archive, std::string rollback_archive,
                                                      UploadOperation upload, DeleteOperation remove,
                                                      RestartOperation restart, UploadOperation rollback_upload = {},
                                                      DeleteOperation rollback_delete = {},
                                                      RestartOperation rollback_restart = {});

}  // namespace quorvel::management
