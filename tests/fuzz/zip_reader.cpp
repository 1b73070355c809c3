// Fuzzes the configuration archive reader. Every input either yields files
// that keep the archive's promises (normal-form configuration paths, unique,
// at most 10 MiB in all) and survive a round trip through the writer, or is
// refused with an invalid-value error; the ZIP reader underneath never reads
// beyond the bytes it was given and never yields more than declared plus one
// (it is asked for no more than the restore route decompresses).
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "management/config_backup.hpp"
#include "management/config_restore.hpp"
#include "management/zip_archive.hpp"

namespace {

namespace management = quorvel::management;
namespace zip = quorvel::management::zip;

void check(bool condition) {
    if (!condition) std::abort();
}

void check_reader(std::string_view archive) {
    try {
        const zip::ZipReader reader(archive);
        // The restore route decompresses nothing once the declared sizes
        // pass its bound; past it the reader would hold up to 1032 times
        // the input, and the fuzzer would stop at its memory limit.
        std::size_t declared = 0;
        for (const zip::ZipEntry& entry : reader.entries()) {
            check(entry.data_offset <= archive.size());
            declared += entry.uncompressed_size;
            if (declared > management::MAX_CONFIG_BACKUP_BYTES) break;
            try {
                const std::string content = reader.read(entry);
                check(content.size() <= static_cast<std::size_t>(entry.uncompressed_size) + 1);
            } catch (const zip::BadZipFile&) {
            }
        }
    } catch (const zip::BadZipFile&) {
    }
}

void check_archive(std::string_view archive) {
    management::ConfigFileMap files;
    try {
        files = management::read_config_archive(archive);
    } catch (const quorvel::ValueError&) {
        return;
    }
    check(!files.empty());
    std::set<std::string> seen;
    std::size_t total = 0;
    zip::ZipWriter writer([] { return std::int64_t{1'700'000'000'000}; });
    for (const management::ConfigFile& file : files) {
        check(management::safe_config_path(file.path) == file.path);
        check(management::is_config_file(file.path));
        check(seen.insert(file.path).second);
        total += file.content.size();
        writer.add(file.path, file.content);
    }
    check(total <= management::MAX_CONFIG_BACKUP_BYTES);
    const std::string again = writer.finish();
    if (again.size() > management::MAX_CONFIG_ARCHIVE_BYTES) return;
    const management::ConfigFileMap reread = management::read_config_archive(again);
    check(reread.size() == files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        check(reread[i].path == files[i].path && reread[i].content == files[i].content);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view archive(reinterpret_cast<const char*>(data), size);
    check_reader(archive);
    check_archive(archive);
    return 0;
}
