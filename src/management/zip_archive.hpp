#pragma once
// A small ZIP writer and a strict ZIP reader of our own on zlib. The
// configuration archive fixes its header fields exactly, and an archive that
// comes back from the cloud must be refused whole, before anything is
// written, when it is malformed or hostile.
//
// Only what the configuration archive needs: one disk, no ZIP64, stored or
// deflated entries. The reader checks the structure when it opens the
// archive (end record, central directory, every local header, bounds and
// overlaps) and each entry's data when it is read (decoding, size, CRC-32).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"

namespace quorvel::management::zip {

// A malformed archive, told apart from every other failure.
QUORVEL_ERROR_KIND(BadZipFile, Error);

inline constexpr std::uint16_t FLAG_ENCRYPTED = 0x0001;
inline constexpr std::uint16_t FLAG_DATA_DESCRIPTOR = 0x0008;
inline constexpr std::uint16_t FLAG_UTF8_NAME = 0x0800;
inline constexpr std::uint16_t METHOD_STORED = 0;
inline constexpr std::uint16_t METHOD_DEFLATED = 8;
// Version needed to extract a deflated entry (2.0).
inline constexpr std::uint16_t VERSION_NEEDED = 20;
// Version 2.0, made on Unix.
inline constexpr std::uint16_t VERSION_MADE_BY = 0x0314;
// Unix mode 0600 in the upper half, no MS-DOS attributes.
inline constexpr std::uint32_t EXTERNAL_ATTRIBUTES = 0600u << 16;

// The MS-DOS time and date of a local wall-clock time (seconds halved).
struct DosTimestamp {
    std::uint16_t time = 0;
    std::uint16_t date = 0;
};
// ValueError for a time that the format cannot hold (before 1980, after 2107).
DosTimestamp dos_timestamp(std::int64_t wall_ms);

// Writes deflated entries (raw deflate, zlib level 6) into memory.
class ZipWriter {
public:
    // `wall_ms` is read when each entry is added, for its modification time.
    explicit ZipWriter(std::function<std::int64_t()> wall_ms);

    // ValueError for a name longer than 65535 bytes, content of 4 GiB or
    // more, or more than 65535 entries; nothing is added then.
    void add(std::string_view name, std::string_view content);
    // Appends the central directory and the end record; returns the archive.
    std::string finish();
    std::size_t size() const noexcept { return entries_.size(); }

private:
    struct Written {
        std::string name;
        std::uint16_t flags;
        DosTimestamp modified;
        std::uint32_t crc32;
        std::uint32_t compressed_size;
        std::uint32_t uncompressed_size;
        std::uint32_t offset;
    };
    void put_shared_fields(const Written& entry);
    std::function<std::int64_t()> wall_ms_;
    std::string out_;
    std::vector<Written> entries_;
};

struct ZipEntry {
    std::string name;      // UTF-8: as stored when flagged so, else decoded from code page 437
    std::string raw_name;  // the stored bytes
    std::uint16_t version_made_by = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t mod_time = 0;
    std::uint16_t mod_date = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t compressed_size = 0;
    std::uint32_t uncompressed_size = 0;
    std::uint16_t internal_attributes = 0;
    std::uint32_t external_attributes = 0;
    std::uint32_t local_header_offset = 0;
    std::size_t data_offset = 0;  // first byte of the stored data

    bool is_directory() const noexcept { return !name.empty() && name.back() == '/'; }
    bool encrypted() const noexcept { return (flags & FLAG_ENCRYPTED) != 0; }
};

class ZipReader {
public:
    // Views `archive`, which must outlive the reader, and checks its whole
    // structure. BadZipFile when it is not a ZIP archive, spans disks, needs
    // ZIP64, or holds a damaged or out-of-bounds central directory, local
    // header or data range, a local name that differs from the central one,
    // entries whose data overlap, or a flagged name that is not UTF-8.
    explicit ZipReader(std::string_view archive);

    // Central-directory entries in directory order, duplicates included.
    const std::vector<ZipEntry>& entries() const noexcept { return entries_; }

    // The entry's content, never more than its declared uncompressed size
    // plus one byte: a result of another length than the declared one means
    // that the data disagree with it. A result of the declared length has
    // passed its CRC-32. BadZipFile for an encrypted entry, an unknown
    // method, a declared size that no deflate stream can reach from its
    // compressed size, a stream that does not decode or is cut short,
    // bytes after the stream's end, and a CRC-32 mismatch.
    std::string read(const ZipEntry& entry) const;

private:
    std::string_view archive_;
    std::vector<ZipEntry> entries_;
};

}  // namespace quorvel::management::zip
