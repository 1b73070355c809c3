/*
 * Builds and takes apart ZIP archives held in memory as strings. On the writing side, add()
 * compresses a content and appends it behind a local header, keeping the header values in
 * entries_; finish() then writes the central directory from those values and hands the archive
 * over, so it comes after the last add(). On the reading side, the constructor works from the
 * back: it finds the end record, walks the central directory and checks each entry against its
 * local header. The offsets and sizes it settles there are what read() uses without checking
 * bounds again, so read() must be given entries of the same reader.
 */
#include "management/zip_archive.hpp"

#include <algorithm>
#include <ctime>
#include <limits>
#include <memory>
#include <utility>

#include <unicode/ucnv.h>
#include <zlib.h>

#include "platform/text.hpp"

namespace quorvel::management::zip {

namespace {

// The signatures are written as little-endian numbers, so this one appears in the archive as the
// bytes 50 4b 03 04, which is "PK" followed by 3 and 4.
constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::uint32_t DESCRIPTOR_SIGNATURE = 0x08074b50;
// The header sizes count the fixed part alone; name, extra field and comment follow it and have to
// be added from their length fields.
constexpr std::size_t LOCAL_HEADER_SIZE = 30;
constexpr std::size_t CENTRAL_HEADER_SIZE = 46;
constexpr std::size_t END_RECORD_SIZE = 22;
constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
// The largest value the end record's 16-bit comment length can hold. It bounds how far back the
// reader searches for that record.
constexpr std::size_t MAX_COMMENT = 65535;
// No deflate stream produces more than 1032 bytes per compressed byte (a
// 258-byte match in two bits); a larger declared size is a lie.
constexpr std::uint64_t MAX_DEFLATE_RATIO = 1032;

// ZIP numbers are little-endian, so the low byte goes first whatever the host's byte order: 0x1234
// is written as 34 12.
void put16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>(value >> 8));
}

void put32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// Does no bounds check: the caller must know that both bytes exist. The casts to unsigned char
// matter where char is signed, as a byte of 0xff would otherwise widen to -1 and set all the
// higher bits.
std::uint16_t get16(std::string_view data, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(data[at]) |
                                      (static_cast<unsigned char>(data[at + 1]) << 8));
}

std::uint32_t get32(std::string_view data, std::size_t at) {
    return static_cast<std::uint32_t>(get16(data, at)) | (static_cast<std::uint32_t>(get16(data, at + 2)) << 16);
}

// Empty content gives 0, the starting value. Each piece continues from the CRC of the one before,
// so the split does not change the result.
std::uint32_t crc_of(std::string_view data) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes uInt lengths; feed large contents in pieces.
    while (!data.empty()) {
        const auto piece = static_cast<uInt>(std::min<std::size_t>(data.size(), 1u << 30));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), piece);
        data.remove_prefix(piece);
    }
    return static_cast<std::uint32_t>(crc);
}

// Raw deflate (no zlib header) at level 6, memory level 8: zlib's defaults.
std::string deflate_raw(std::string_view content) {
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw RuntimeError("Cannot start a deflate stream");
    }
    // Ends the stream on each way out, including the throw below.
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, deflateEnd);
    std::string out;
    // deflateBound gives the worst-case output size, which is what lets the single Z_FINISH call
    // below complete. With a smaller buffer deflate would stop early and the call would count as
    // failed.
    out.resize(deflateBound(&stream, static_cast<uLong>(content.size())) + 16);
    // zlib declares its input pointer without const but does not write through it, so the cast
    // leaves the caller's data untouched.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw RuntimeError("Deflate did not finish");
    out.resize(stream.total_out);
    return out;
}

// Code page 437, the ZIP names' encoding without the UTF-8 flag. The lower
// half is ASCII; ICU's table swaps a few control characters there.
std::string decode_cp437(std::string_view raw) {
    std::string out;
    UErrorCode status = U_ZERO_ERROR;
    // One converter serves the whole name; opening it is the costly part, so it stays outside the
    // loop.
    std::unique_ptr<UConverter, void (*)(UConverter*)> converter(ucnv_open("ibm-437", &status), ucnv_close);
    if (U_FAILURE(status)) throw RuntimeError("Code page 437 is not available");
    for (const char byte : raw) {
        const auto b = static_cast<unsigned char>(byte);
        if (b < 0x80) {
            out.push_back(byte);
            continue;
        }
        UChar unit = 0;
        // ICU functions return at once when handed a failed status, and a successful call may
        // leave a warning in it, so it is reset for each byte.
        status = U_ZERO_ERROR;
        // Each byte stands for one character in this code page, so room for one UTF-16 unit is
        // enough. For example, byte 0x82 becomes U+00E9, which is appended as the UTF-8 bytes c3
        // a9.
        const int32_t n = ucnv_toUChars(converter.get(), &unit, 1, &byte, 1, &status);
        if (U_FAILURE(status) || n != 1) throw BadZipFile("Entry name cannot be decoded");
        text::append_utf8(out, static_cast<char32_t>(unit));
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- writer

DosTimestamp dos_timestamp(std::int64_t wall_ms) {
    // Rounds down also before 1970: -1 ms gives second -1, where plain division would give 0.
    const std::time_t seconds = static_cast<std::time_t>(wall_ms >= 0 ? wall_ms / 1000 : (wall_ms - 999) / 1000);
    std::tm local{};
    // ZIP timestamps carry no time zone, so the fields hold the local time of the machine that
    // writes them.
    if (localtime_r(&seconds, &local) == nullptr) throw ValueError("Time cannot be written in a ZIP archive");
    const int year = local.tm_year + 1900;
    // The year has seven bits counted from 1980, so 127 is the largest value and 2107 the last
    // year.
    if (year < 1980 || year > 2107) throw ValueError("ZIP archives cannot hold times before 1980 or after 2107");
    DosTimestamp stamp;
    // Seconds are kept in steps of two: 13:45:31 becomes 26624 + 1440 + 15 = 28079 and reads back
    // as 13:45:30. A leap second of 60 is taken as 59, so the field stays at 29 or below.
    stamp.time = static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (std::min(local.tm_sec, 59) / 2));
    // tm_mon counts from 0 and the ZIP month from 1. 9 March 2024 becomes (44 << 9) + (3 << 5) + 9
    // = 22633.
    stamp.date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    return stamp;
}

// The clock is asked once per add(), so entries of one archive can carry different times.
ZipWriter::ZipWriter(std::function<std::int64_t()> wall_ms) : wall_ms_(std::move(wall_ms)) {}

// Checks, compression and timestamp all come before the first byte is appended, so an entry
// refused by one of them leaves the archive as it was and further entries can be added. Names are
// not compared with earlier ones: adding a name twice gives two entries.
void ZipWriter::add(std::string_view name, std::string_view content) {
    // The size fields have 32 bits, and their highest value is the ZIP64 marker, which is why the
    // tests below refuse it too.
    constexpr std::size_t max32 = std::numeric_limits<std::uint32_t>::max();
    if (name.size() > 0xffff) throw ValueError("ZIP entry name is too long");
    if (content.size() >= max32) throw ValueError("ZIP entry is too large");
    if (entries_.size() >= 0xffff) throw ValueError("ZIP archive holds too many entries");
    const std::string compressed = deflate_raw(content);
    if (compressed.size() >= max32 || out_.size() >= max32) throw ValueError("ZIP archive is too large");

    Written entry;
    entry.name = std::string(name);
    // Pure ASCII names read the same with and without the flag; other names must be passed in as
    // UTF-8, since the flag declares them so.
    entry.flags = text::is_ascii(name) ? 0 : FLAG_UTF8_NAME;
    entry.modified = dos_timestamp(wall_ms_());
    entry.crc32 = crc_of(content);
    entry.compressed_size = static_cast<std::uint32_t>(compressed.size());
    entry.uncompressed_size = static_cast<std::uint32_t>(content.size());
    // The position of the local header, taken before anything of this entry is written. finish()
    // copies it into the central record.
    entry.offset = static_cast<std::uint32_t>(out_.size());

    put32(out_, LOCAL_SIGNATURE);
    put_shared_fields(entry);
    out_ += name;
    out_ += compressed;
    entries_.push_back(std::move(entry));
}

// The fields a local header and its central directory record share, from
// the version needed to the extra field's length.
void ZipWriter::put_shared_fields(const Written& entry) {
    // These fields take 26 bytes. With the signature they make the 30-byte local header; with the
    // signature, the version made by and 14 further bytes they make the 46-byte central record.
    // Adding a field here changes both layouts.
    put16(out_, VERSION_NEEDED);
    put16(out_, entry.flags);
    put16(out_, METHOD_DEFLATED);
    put16(out_, entry.modified.time);
    put16(out_, entry.modified.date);
    put32(out_, entry.crc32);
    put32(out_, entry.compressed_size);
    put32(out_, entry.uncompressed_size);
    put16(out_, static_cast<std::uint16_t>(entry.name.size()));
    put16(out_, 0);  // extra field length
}

// Without entries the result is just the 22-byte end record. Afterwards the writer is empty again,
// and offsets of a following archive start at 0.
std::string ZipWriter::finish() {
    const std::size_t directory_offset = out_.size();
    for (const Written& entry : entries_) {
        put32(out_, CENTRAL_SIGNATURE);
        put16(out_, VERSION_MADE_BY);
        put_shared_fields(entry);
        put16(out_, 0);  // comment length
        put16(out_, 0);  // disk number start
        put16(out_, 0);  // internal attributes
        put32(out_, EXTERNAL_ATTRIBUTES);
        put32(out_, entry.offset);
        out_ += entry.name;
    }
    // Measured before the end record is appended, because the reader expects the directory to stop
    // exactly where that record begins.
    const std::size_t directory_size = out_.size() - directory_offset;
    // Offset and size of the directory are both at most the length tested here, so the two casts
    // below lose nothing.
    if (out_.size() >= std::numeric_limits<std::uint32_t>::max()) throw ValueError("ZIP archive is too large");
    put32(out_, END_SIGNATURE);
    put16(out_, 0);  // this disk
    put16(out_, 0);  // disk of the central directory
    // add() stops at 65535 entries, so the count fits. It is written twice, for this disk and for
    // the whole archive, which are the same here.
    put16(out_, static_cast<std::uint16_t>(entries_.size()));
    put16(out_, static_cast<std::uint16_t>(entries_.size()));
    put32(out_, static_cast<std::uint32_t>(directory_size));
    put32(out_, static_cast<std::uint32_t>(directory_offset));
    put16(out_, 0);  // comment length
    entries_.clear();
    return std::exchange(out_, std::string());
}

// ---------------------------------------------------------------- reader

ZipReader::ZipReader(std::string_view archive) : archive_(archive) {
    const std::size_t size = archive.size();
    if (size < END_RECORD_SIZE) throw BadZipFile("File is not a ZIP archive");

    // The end record is the last one whose comment runs exactly to the end.
    std::size_t end = std::string_view::npos;
    // For an archive of 100000 bytes the search starts at 99978 and goes down to 34443, with both
    // positions tested. Small archives are searched down to 0.
    const std::size_t lowest = size - END_RECORD_SIZE > MAX_COMMENT ? size - END_RECORD_SIZE - MAX_COMMENT : 0;
    for (std::size_t at = size - END_RECORD_SIZE + 1; at-- > lowest;) {
        // The length test rejects a signature that merely occurs inside the comment. With 205
        // bytes and a candidate at 178, the comment length must be 5, as 178 + 22 + 5 = 205.
        if (get32(archive, at) == END_SIGNATURE && at + END_RECORD_SIZE + get16(archive, at + 20) == size) {
            end = at;
            break;
        }
    }
    if (end == std::string_view::npos) throw BadZipFile("File is not a ZIP archive");
    // A ZIP64 locator sits directly in front of the end record, so this one position is enough to
    // look at.
    if (end >= ZIP64_LOCATOR_SIZE && get32(archive, end - ZIP64_LOCATOR_SIZE) == ZIP64_LOCATOR_SIGNATURE) {
        throw BadZipFile("ZIP64 archives are not supported");
    }
    const std::uint16_t disk = get16(archive, end + 4);
    const std::uint16_t directory_disk = get16(archive, end + 6);
    const std::uint16_t entries_on_disk = get16(archive, end + 8);
    const std::uint16_t entry_count = get16(archive, end + 10);
    const std::uint32_t directory_size = get32(archive, end + 12);
    const std::uint32_t directory_offset = get32(archive, end + 16);
    if (disk != 0 || directory_disk != 0 || entries_on_disk != entry_count) {
        throw BadZipFile("Archives that span disks are not supported");
    }
    // The first test keeps the subtraction from wrapping. The directory must also end right at the
    // end record, which refuses archives with data put in front unless their offsets were
    // adjusted.
    if (directory_offset > end || end - directory_offset != directory_size) {
        throw BadZipFile("Central directory is out of bounds");
    }

    std::size_t at = directory_offset;
    for (std::size_t i = 0; i < entry_count; ++i) {
        // Position `at` does not pass `end`, because each record is tested against the remaining
        // bytes before it is skipped; the subtraction therefore cannot wrap.
        if (end - at < CENTRAL_HEADER_SIZE || get32(archive, at) != CENTRAL_SIGNATURE) {
            throw BadZipFile("Central directory is damaged");
        }
        ZipEntry entry;
        entry.version_made_by = get16(archive, at + 4);
        entry.flags = get16(archive, at + 8);
        entry.method = get16(archive, at + 10);
        entry.mod_time = get16(archive, at + 12);
        entry.mod_date = get16(archive, at + 14);
        entry.crc32 = get32(archive, at + 16);
        entry.compressed_size = get32(archive, at + 20);
        entry.uncompressed_size = get32(archive, at + 24);
        const std::size_t name_length = get16(archive, at + 28);
        const std::size_t extra_length = get16(archive, at + 30);
        const std::size_t comment_length = get16(archive, at + 32);
        const std::uint16_t start_disk = get16(archive, at + 34);
        entry.internal_attributes = get16(archive, at + 36);
        entry.external_attributes = get32(archive, at + 38);
        entry.local_header_offset = get32(archive, at + 42);
        // The three lengths have 16 bits each, so a record is at most 46 + 3 * 65535 = 196651
        // bytes and the sum cannot overflow.
        const std::size_t record = CENTRAL_HEADER_SIZE + name_length + extra_length + comment_length;
        if (end - at < record) throw BadZipFile("Central directory is damaged");
        if (start_disk != 0) throw BadZipFile("Archives that span disks are not supported");
        // The undecoded bytes are kept because the local header's name is compared with them
        // further down; the decoded name may differ from them.
        entry.raw_name = std::string(archive.substr(at + CENTRAL_HEADER_SIZE, name_length));
        at += record;

        if ((entry.flags & FLAG_UTF8_NAME) != 0) {
            if (!text::valid_utf8(entry.raw_name)) throw BadZipFile("Entry name is not valid UTF-8");
            entry.name = entry.raw_name;
        } else {
            entry.name = decode_cp437(entry.raw_name);
        }
        entries_.push_back(std::move(entry));
    }
    // Catches a count in the end record that is lower than the number of records, which would
    // leave some of them unread.
    if (at != end) throw BadZipFile("Central directory size does not match its entries");

    // Every local header and data range lies before the central directory,
    // agrees with its central entry, and no two entries share a byte.
    std::vector<std::pair<std::size_t, std::size_t>> extents;
    for (ZipEntry& entry : entries_) {
        const std::size_t local = entry.local_header_offset;
        // The order matters: the offset is compared first so that the subtraction cannot wrap, and
        // the signature is read only once a whole header is known to fit.
        if (local > directory_offset || directory_offset - local < LOCAL_HEADER_SIZE ||
            get32(archive, local) != LOCAL_SIGNATURE) {
            throw BadZipFile("Local file header is damaged");
        }
        const std::uint16_t local_flags = get16(archive, local + 6);
        const std::uint16_t local_method = get16(archive, local + 8);
        const std::uint32_t local_crc = get32(archive, local + 14);
        const std::uint32_t local_compressed = get32(archive, local + 18);
        const std::uint32_t local_uncompressed = get32(archive, local + 22);
        // The local extra field may have another length than the central one, so the start of the
        // data has to be computed from the local lengths.
        const std::size_t name_length = get16(archive, local + 26);
        const std::size_t extra_length = get16(archive, local + 28);
        if (directory_offset - local - LOCAL_HEADER_SIZE < name_length + extra_length) {
            throw BadZipFile("Local file header is damaged");
        }
        if (archive.substr(local + LOCAL_HEADER_SIZE, name_length) != entry.raw_name) {
            throw BadZipFile("Local file name differs from the central directory");
        }
        if (local_flags != entry.flags || local_method != entry.method) {
            throw BadZipFile("Local file header differs from the central directory");
        }
        const bool descriptor = (entry.flags & FLAG_DATA_DESCRIPTOR) != 0;
        // An archiver that streams its output does not know CRC and sizes when it writes the local
        // header, so it leaves zeros and adds a descriptor after the data. With that flag 0 is
        // accepted; a nonzero value must still match.
        const auto agrees = [descriptor](std::uint32_t local_value, std::uint32_t central_value) {
            return local_value == central_value || (descriptor && local_value == 0);
        };
        if (!agrees(local_crc, entry.crc32) || !agrees(local_compressed, entry.compressed_size) ||
            !agrees(local_uncompressed, entry.uncompressed_size)) {
            throw BadZipFile("Local file header differs from the central directory");
        }
        entry.data_offset = local + LOCAL_HEADER_SIZE + name_length + extra_length;
        // The name and extra field were tested to end before the directory, so this subtraction
        // cannot wrap.
        if (directory_offset - entry.data_offset < entry.compressed_size) {
            throw BadZipFile("Entry data is out of bounds");
        }
        std::size_t data_end = entry.data_offset + entry.compressed_size;
        if (descriptor) {
            // Optional signature, then CRC-32 and both sizes, equal to the central ones.
            std::size_t d = data_end;
            // The descriptor is 12 bytes long, or 16 with its signature.
            if (directory_offset - d >= 4 && get32(archive, d) == DESCRIPTOR_SIGNATURE) d += 4;
            if (directory_offset - d < 12 || get32(archive, d) != entry.crc32 ||
                get32(archive, d + 4) != entry.compressed_size || get32(archive, d + 8) != entry.uncompressed_size) {
                throw BadZipFile("Data descriptor is damaged");
            }
            data_end = d + 12;
        }
        // The range runs from the local header to the end of the data or descriptor, with the end
        // itself not included.
        extents.emplace_back(local, data_end);
    }
    // Once sorted by start, comparing neighbours finds every overlap. (0, 50) and (50, 90) pass,
    // while (0, 50) and (40, 90) are refused. Gaps between entries are allowed.
    std::sort(extents.begin(), extents.end());
    for (std::size_t i = 1; i < extents.size(); ++i) {
        if (extents[i].first < extents[i - 1].second) throw BadZipFile("Entries overlap");
    }
}

// Returns at most one byte more than the entry declares. The CRC is compared only when the length
// matches, so a caller has to compare the result's size with uncompressed_size to notice a
// disagreement.
std::string ZipReader::read(const ZipEntry& entry) const {
    if (entry.encrypted()) throw BadZipFile("Entry is encrypted");
    const std::string_view data = archive_.substr(entry.data_offset, entry.compressed_size);
    // One byte more than declared is enough to tell that the data disagree.
    const std::size_t cap = static_cast<std::size_t>(entry.uncompressed_size) + 1;
    std::string out;

    if (entry.method == METHOD_STORED) {
        out = std::string(data.substr(0, std::min(data.size(), cap)));
    } else if (entry.method == METHOD_DEFLATED) {
        // Tested before the buffer is allocated, so a tiny entry cannot claim a huge one: 10
        // compressed bytes allow at most 10320 declared bytes. The product is computed in 64 bits.
        if (entry.uncompressed_size > MAX_DEFLATE_RATIO * entry.compressed_size) {
            throw BadZipFile("Entry declares more data than its compressed size can hold");
        }
        z_stream stream{};
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw RuntimeError("Cannot start an inflate stream");
        std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);
        // The spare byte also leaves room in the output while inflate reads the end marker. A
        // correct entry of 100 bytes thus ends with Z_STREAM_END, 100 bytes produced and one left
        // over.
        out.resize(cap);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        stream.avail_in = static_cast<uInt>(data.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(cap);
        int result = Z_OK;
        while (result == Z_OK && stream.avail_out > 0) result = inflate(&stream, Z_NO_FLUSH);
        const std::size_t produced = cap - stream.avail_out;
        // Cuts the buffer to what was really produced. If 100 bytes are declared and the stream
        // holds 5000, output stops at 101 and that length is returned.
        out.resize(produced);
        if (result == Z_STREAM_END) {
            // The stream must use up the whole compressed size; bytes left behind its end mean
            // that the size in the headers is wrong.
            if (stream.avail_in != 0) throw BadZipFile("Compressed data continue after the end of the stream");
        } else if (produced < cap) {
            // Not cut by our cap, so the stream is broken or ends too early.
            if (result == Z_BUF_ERROR) throw BadZipFile("Compressed data end before the end of the stream");
            throw BadZipFile("Compressed data are invalid");
        }
    } else {
        throw BadZipFile("Unsupported compression method " + std::to_string(entry.method));
    }

    if (out.size() == entry.uncompressed_size && crc_of(out) != entry.crc32) {
        throw BadZipFile("Bad CRC-32 for entry " + entry.name);
    }
    return out;
}

}  // namespace quorvel::management::zip
