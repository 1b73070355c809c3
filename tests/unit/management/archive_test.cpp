// The ZIP writer and the configuration backup archive: paths, listing,
// budgets and limits, exact header fields (also against Python's zipfile),
// and the round trip through the reader.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <ctime>

#include "fakes.hpp"
#include "management/config_backup.hpp"
#include "management/config_restore.hpp"
#include "management/zip_archive.hpp"

// Declared here because POSIX leaves that to the program; the zipfile test hands it to posix_spawn
// so the child Python inherits this process's environment.
extern char** environ;

namespace quorvel::management::testing {
namespace {

namespace http = boost::beast::http;

// Counted in milliseconds, so the Python comparison divides it by 1000 before calling localtime_r.
constexpr std::int64_t WALL = 1'700'000'000'000;  // 2023-11-14

// Reads two bytes, low byte first: 14 03 gives 0x0314. Each char passes through unsigned char
// because a plain char of 0x80 or more may be negative, and its sign bits would then overwrite the
// high byte.
std::uint16_t u16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}
// The high half is widened to 32 unsigned bits before the shift; as an int, a half of 0x8000 or
// more would not fit after moving up 16 bits. Bytes 50 4b 03 04 give 0x04034b50.
std::uint32_t u32(const std::string& s, std::size_t at) { return u16(s, at) | static_cast<std::uint32_t>(u16(s, at + 2)) << 16; }

// Runs the backup writer over in-memory files, logging the reads.
struct Reads {
    // Keyed by the normalised path, since that is the form in which the backup asks for a file.
    std::map<std::string, std::string> files;
    // Path and budget of each read, in call order. An entry is added before the lookup, so reads
    // that fail are logged too.
    std::vector<std::pair<std::string, std::size_t>> log;
    ReadConfigFile reader() {
        // The lambda holds a pointer to this object, so the Reads must outlive the function it
        // returns. Path and budget are taken by value and therefore live in the coroutine itself.
        return [this](std::string path, std::size_t budget) -> platform::awaitable<std::string> {
            log.emplace_back(path, budget);
            auto found = files.find(path);
            if (found == files.end()) throw RuntimeError("no file " + path);
            // A file exactly as large as the budget passes, so an empty file can still be read
            // when the budget is 0.
            if (found->second.size() > budget) throw ConfigBackupTooLarge("Configuration files exceed 10 MiB");
            co_return found->second;
        };
    }
};

// Runs one backup to its end on a private io_context, with the clock fixed at WALL so that equal
// input gives an equal archive. A failure leaves through run, which lets the tests wrap the whole
// call in outcome.
ConfigBackup backup_of(std::vector<std::string> paths, Reads& reads, std::size_t max_bytes = MAX_CONFIG_BACKUP_BYTES,
                       std::size_t max_archive = MAX_CONFIG_ARCHIVE_BYTES) {
    asio::io_context io;
    ConfigBackup result;
    platform::ManualClock clock(WALL);
    run(io, [&]() -> platform::awaitable<void> {
        auto op = create_config_backup(paths, reads.reader(), max_bytes, max_archive, clock.clock());
        result = co_await std::move(op);
    });
    return result;
}

// A null expected value marks a path that must be refused. Backslashes count as slashes before the
// checks, so \printer.cfg is refused as absolute, and a .. component is refused even where the
// path would stay inside the root, as in macros/../printer.cfg.
TEST(SafeConfigPath, NormalFormsAndRefusals) {
    const std::pair<const char*, const char*> cases[] = {
        {"printer.cfg", "printer.cfg"},
        {"macros\\park.cfg", "macros/park.cfg"},
        {"./printer.cfg", "printer.cfg"},
        {"macros/", "macros"},
        {"a//b/./c.CFG", "a/b/c.CFG"},
        {"Sub Dir/Caf\xc3\xa9.conf", "Sub Dir/Caf\xc3\xa9.conf"},
        {"", nullptr},
        {".", nullptr},
        {"./", nullptr},
        {"/printer.cfg", nullptr},
        {"\\printer.cfg", nullptr},
        {"../printer.cfg", nullptr},
        {"macros/../printer.cfg", nullptr},
        {"macros/..", nullptr},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        if (expected) {
            EXPECT_EQ(safe_config_path(input), expected);
        } else {
            // The init capture gives the lambda an ordinary reference, because not every compiler
            // accepts capturing a structured binding by its name.
            EXPECT_EQ(outcome([&input = input] { safe_config_path(input); }), "ValueError: Invalid configuration path");
        }
    }
}

// The suffix keeps its letter case while the configuration check ignores it. A name whose only dot
// is its first character has no suffix, so .cfg is not configuration but .hidden.cfg is.
TEST(ConfigSuffix, OnlyTheLastComponentsSuffixCounts) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"printer.cfg", ".cfg", true},
        {"printer.CFG", ".CFG", true},
        {"moonraker.Conf", ".Conf", true},
        {"sub.cfg/notes", "", false},
        {".cfg", "", false},
        {"dir/.conf", "", false},
        {"printer.cfg.bak", ".bak", false},
        {"printer.", "", false},
        {".hidden.cfg", ".cfg", true},
        {"noext", "", false},
    };
    for (const auto& [path, suffix, config] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(config_suffix(path), suffix);
        EXPECT_EQ(is_config_file(path), config);
    }
}

TEST(ConfigBackupPaths, SelectsNormalisesDeduplicatesAndSorts) {
    const auto items = json::parse(R"([
        3, {"size": 1}, {"path": 7}, {"path": "macros"}, {"path": "printer.cfg.bak-before-enrich"},
        {"path": "printer.cfg"}, {"path": "./printer.cfg"}, {"path": "macros\\park.cfg"}, {"path": "macros.cfg"},
        {"path": "Zeta.CFG"}, {"path": ".moonraker.conf.bkp"}, {"path": "moonraker.conf"}, {"path": ".cfg"}
    ])").as_array();
    EXPECT_EQ(config_backup_paths(items),
              (std::vector<std::string>{"Zeta.CFG", "macros.cfg", "macros/park.cfg", "moonraker.conf", "printer.cfg"}));
    // One path out of the root fails the whole listing, whatever its suffix.
    for (const char* bad : {"../notes.txt", "/etc/passwd", "a/../../b.cfg"}) {
        SCOPED_TRACE(bad);
        // Each bad path is added to a fresh copy, so it is the only reason that listing can fail.
        json::array listing = items;
        listing.push_back(json::object{{"path", bad}});
        EXPECT_EQ(outcome([&] { config_backup_paths(listing); }), "ValueError: Invalid configuration path");
    }
}

TEST(CreateConfigBackup, ReadsOnlyConfigurationFilesInOrderAndRoundTrips) {
    Reads reads;
    reads.files = {{"printer.cfg", "[printer]\n"}, {"sub/caf\xc3\xa9.conf", "x = 1\n"}, {"empty.cfg", ""}};
    const auto backup = backup_of({"printer.cfg", "notes.txt", "./sub/caf\xc3\xa9.conf", "empty.cfg"}, reads);
    EXPECT_EQ(backup.file_count, 3u);
    EXPECT_EQ(backup.total_bytes, 16u);
    // Each budget is the limit less the bytes already read: 10 for the first file, then 6 more,
    // which leaves the limit minus 16 for the empty one. The text file has no entry because it is
    // never read, and the leading ./ is gone before the reader sees the path.
    EXPECT_EQ(reads.log, (std::vector<std::pair<std::string, std::size_t>>{
                             {"printer.cfg", MAX_CONFIG_BACKUP_BYTES},
                             {"sub/caf\xc3\xa9.conf", MAX_CONFIG_BACKUP_BYTES - 10},
                             {"empty.cfg", MAX_CONFIG_BACKUP_BYTES - 16}}));
    // The checks by index below rely on the reader keeping the order in which the files were
    // written.
    const ConfigFileMap files = read_config_archive(backup.archive);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].path, "printer.cfg");
    EXPECT_EQ(files[1].path, "sub/caf\xc3\xa9.conf");
    EXPECT_EQ(files[1].content, "x = 1\n");
    EXPECT_EQ(files[2].path, "empty.cfg");
    EXPECT_EQ(files[2].content, "");
}

TEST(CreateConfigBackup, FailuresAndLimits) {
    Reads none;
    EXPECT_EQ(outcome([&] { backup_of({}, none); }), "FileNotFoundError: No .cfg or .conf files found");
    EXPECT_EQ(outcome([&] { backup_of({"notes.txt", "printer.cfg.bak"}, none); }),
              "FileNotFoundError: No .cfg or .conf files found");
    EXPECT_TRUE(none.log.empty());
    // Paths are checked one at a time as the loop reaches them. Here the missing a.cfg fails
    // first; below, where a.cfg can be read, the same list gets as far as the bad second path.
    EXPECT_EQ(outcome([&] { backup_of({"a.cfg", "../b.cfg"}, none); }), "RuntimeError: no file a.cfg");
    Reads some;
    some.files = {{"a.cfg", "a"}};
    EXPECT_EQ(outcome([&] { backup_of({"a.cfg", "../b.cfg"}, some); }), "ValueError: Invalid configuration path");
    // A name the restore could never send back fails the backup, unread; a
    // file that is not configuration may be called anything.
    for (const std::string& name :
         std::vector<std::string>{"q\"uote.cfg", "line\nbreak.cfg", "sub\r/a.cfg", std::string("nul\0.cfg", 8)}) {
        Reads odd;
        odd.files = {{"a.cfg", "a"}, {name, "x"}};
        EXPECT_EQ(outcome([&] { backup_of({"a.cfg", name}, odd); }), "ValueError: Invalid configuration path")
            << name;
        // The one logged read is a.cfg, which shows that the odd name was refused before its own
        // read.
        EXPECT_EQ(odd.log.size(), 1u) << name;
    }
    EXPECT_EQ(backup_of({"a.cfg", "q\"uote.txt"}, some).file_count, 1u);

    // The content budget: exactly full passes, and a later read gets budget 0.
    Reads budget;
    // The sizes fill a limit of 100 exactly: 60 and 40 leave 0, which the empty c.cfg fits and the
    // single byte of d.cfg does not.
    budget.files = {{"a.cfg", std::string(60, 'a')}, {"b.cfg", std::string(40, 'b')}, {"c.cfg", ""}, {"d.cfg", "d"}};
    EXPECT_EQ(backup_of({"a.cfg", "b.cfg", "c.cfg"}, budget, 100).total_bytes, 100u);
    EXPECT_EQ(budget.log.back(), (std::pair<std::string, std::size_t>{"c.cfg", 0}));
    EXPECT_EQ(outcome([&] { backup_of({"a.cfg", "b.cfg", "d.cfg"}, budget, 100); }),
              "ConfigBackupTooLarge: Configuration files exceed 10 MiB");
    // A reader that returns more than its budget is caught by the total.
    Reads liar;
    liar.files = {{"a.cfg", std::string(101, 'a')}};
    auto honest = liar.reader();
    // Swaps the real budget of 100 for 1000, so the fake's own check lets 101 bytes through and
    // the backup has to notice the excess itself.
    const ReadConfigFile lying = [&](std::string p, std::size_t) { return honest(std::move(p), 1000); };
    EXPECT_EQ(outcome([&] {
                  asio::io_context io;
                  run(io, [&]() -> platform::awaitable<void> {
                      auto op = create_config_backup({"a.cfg"}, lying, 100);
                      co_await std::move(op);
                  });
              }),
              "ConfigBackupTooLarge: Configuration files exceed 10 MiB");

    // The archive limit holds at its exact length.
    Reads sized;
    sized.files = {{"a.cfg", "some configuration\n"}};
    // The first run only measures. Content and clock stay the same, so the next runs produce the
    // same length and can be held to that limit and to one byte less.
    const std::size_t length = backup_of({"a.cfg"}, sized).archive.size();
    EXPECT_EQ(backup_of({"a.cfg"}, sized, MAX_CONFIG_BACKUP_BYTES, length).archive.size(), length);
    EXPECT_EQ(outcome([&] { backup_of({"a.cfg"}, sized, MAX_CONFIG_BACKUP_BYTES, length - 1); }),
              "ConfigBackupTooLarge: Configuration backup archive exceeds 128 KiB");

    // Duplicates are written twice, and the reader refuses that archive.
    const auto twice = backup_of({"a.cfg", "./a.cfg"}, sized);
    EXPECT_EQ(twice.file_count, 2u);
    EXPECT_EQ(outcome([&] { read_config_archive(twice.archive); }),
              "ValueError: Configuration archive contains an invalid entry");
}

TEST(CreateConfigBackup, TenMebibytesOfContentPassTheDefaultBudget) {
    Reads reads;
    // Two files of 5,242,880 bytes make exactly 10 MiB, and c.cfg is the one byte too many. Each
    // file repeats a single character so that it deflates to a few KiB and the archive limit does
    // not get in the way.
    reads.files = {{"a.cfg", std::string(5242880, '\n')}, {"b.cfg", std::string(5242880, ' ')}, {"c.cfg", "c"}};
    const auto backup = backup_of({"a.cfg", "b.cfg"}, reads);
    EXPECT_EQ(backup.total_bytes, MAX_CONFIG_BACKUP_BYTES);
    const ConfigFileMap files = read_config_archive(backup.archive);
    EXPECT_EQ(files[1].content, reads.files["b.cfg"]);
    EXPECT_EQ(outcome([&] { backup_of({"a.cfg", "b.cfg", "c.cfg"}, reads); }),
              "ConfigBackupTooLarge: Configuration files exceed 10 MiB");
}

TEST(ZipWriter, HeaderFieldsAreExact) {
    // The writer and the expected stamp use the same instant, so the comparison holds in whatever
    // time zone the test runs.
    zip::ZipWriter writer([] { return WALL; });
    writer.add("printer.cfg", "[printer]\n");
    writer.add("caf\xc3\xa9.cfg", "");
    const std::string archive = writer.finish();
    const zip::DosTimestamp stamp = zip::dos_timestamp(WALL);

    // First local header.
    EXPECT_EQ(u32(archive, 0), 0x04034b50u);
    EXPECT_EQ(u16(archive, 4), 20);      // version needed
    EXPECT_EQ(u16(archive, 6), 0);       // flags: ASCII name
    EXPECT_EQ(u16(archive, 8), 8);       // deflate
    EXPECT_EQ(u16(archive, 10), stamp.time);
    EXPECT_EQ(u16(archive, 12), stamp.date);
    EXPECT_EQ(u32(archive, 14), crc_of("[printer]\n"));
    const std::string compressed = deflate_bytes("[printer]\n");
    EXPECT_EQ(u32(archive, 18), compressed.size());
    EXPECT_EQ(u32(archive, 22), 10u);
    EXPECT_EQ(u16(archive, 26), 11);     // name length
    EXPECT_EQ(u16(archive, 28), 0);      // no extra field
    EXPECT_EQ(archive.substr(30, 11), "printer.cfg");
    EXPECT_EQ(archive.substr(41, compressed.size()), compressed);

    // Second local header: UTF-8 flag, an empty file as a deflated empty stream.
    const std::size_t second = 41 + compressed.size();
    EXPECT_EQ(u16(archive, second + 6), 0x0800);
    EXPECT_EQ(u16(archive, second + 8), 8);
    EXPECT_EQ(u32(archive, second + 18), 2u);
    EXPECT_EQ(u32(archive, second + 22), 0u);
    // The name takes 9 bytes, as the accented letter is two bytes in UTF-8. The literal needs its
    // length because it ends in a zero byte.
    EXPECT_EQ(archive.substr(second + 30 + 9, 2), std::string("\x03\x00", 2));

    // Central directory entries and the end record.
    const std::size_t end = archive.size() - 22;
    EXPECT_EQ(u32(archive, end), 0x06054b50u);
    EXPECT_EQ(u16(archive, end + 4), 0);
    EXPECT_EQ(u16(archive, end + 6), 0);
    EXPECT_EQ(u16(archive, end + 8), 2);
    EXPECT_EQ(u16(archive, end + 10), 2);
    EXPECT_EQ(u16(archive, end + 20), 0);  // no comment
    std::size_t at = u32(archive, end + 16);
    EXPECT_EQ(u32(archive, end + 12), end - at);
    // Pairs the expected flags with the offset of the local header: the ASCII name at 0, then the
    // UTF-8 name at the second header.
    for (const auto& [flags, offset] : {std::pair<int, std::size_t>{0, 0}, {0x0800, second}}) {
        EXPECT_EQ(u32(archive, at), 0x02014b50u);
        EXPECT_EQ(u16(archive, at + 4), 0x0314);  // made by: 2.0 on Unix
        EXPECT_EQ(u16(archive, at + 6), 20);
        EXPECT_EQ(u16(archive, at + 8), flags);
        EXPECT_EQ(u16(archive, at + 10), 8);
        EXPECT_EQ(u16(archive, at + 30), 0);      // extra
        EXPECT_EQ(u16(archive, at + 32), 0);      // comment
        EXPECT_EQ(u16(archive, at + 34), 0);      // disk
        EXPECT_EQ(u16(archive, at + 36), 0);      // internal attributes
        // The upper 16 bits carry the Unix mode, here read and write for the owner alone.
        EXPECT_EQ(u32(archive, at + 38), 0600u << 16);
        EXPECT_EQ(u32(archive, at + 42), offset);
        // An entry is 46 fixed bytes plus its name; the extra and comment lengths were checked to
        // be 0 above. The walk must therefore stop exactly at the end record.
        at += 46 + u16(archive, at + 28);
    }
    EXPECT_EQ(at, end);
}

// DOS time counts seconds in steps of two, so 59 is stored as 29, and the year counts from 1980,
// so 2024 is stored as 44.
TEST(ZipWriter, DosTimestamps) {
    std::tm local{};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 1;
    local.tm_mday = 29;
    local.tm_hour = 23;
    local.tm_min = 59;
    local.tm_sec = 59;
    // Lets mktime work out daylight saving itself, so the result is 23:59:59 local time in the
    // zone of the machine.
    local.tm_isdst = -1;
    // The extra 999 ms must be cut off; rounding up would move the stamp into 1 March.
    const std::int64_t leap_day = static_cast<std::int64_t>(mktime(&local)) * 1000 + 999;
    const auto stamp = zip::dos_timestamp(leap_day);
    EXPECT_EQ(stamp.time, (23 << 11) | (59 << 5) | 29);
    EXPECT_EQ(stamp.date, (44 << 9) | (2 << 5) | 29);
    EXPECT_EQ(outcome([] { zip::dos_timestamp(0); }),
              "ValueError: ZIP archives cannot hold times before 1980 or after 2107");
}

// Writes the same entries with Python's zipfile; the bytes must be equal.
TEST(ZipWriter, SameBytesAsPythonsZipfile) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    security::test::TempDir dir;
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"printer.cfg", "[printer]\nkinematics: none\n" + std::string(3000, '#') + "\n"},
        {"sub dir/caf\xc3\xa9.conf", "x = 1\n"},
        {"empty.cfg", ""},
    };
    zip::ZipWriter writer([] { return WALL; });
    json::array described;
    for (const auto& [name, content] : entries) {
        writer.add(name, content);
        // The count of names so far serves as the file name, giving 0.in, 1.in and 2.in, which
        // match the index from enumerate in the script.
        security::test::write_all(dir / (std::to_string(described.size()) + ".in"), content);
        described.push_back(json::string(name));
    }
    const std::string ours = writer.finish();
    const std::time_t seconds = WALL / 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    // Python receives the broken-down local time instead of the instant, so it does no time zone
    // conversion of its own.
    json::array when{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
    security::test::write_all(dir / "names.json", json::write_file(json::object{{"names", described}, {"when", when}}));

    const std::string script = R"(
import json, sys, zipfile
d = sys.argv[1]
wanted = json.load(open(d + "/names.json"))
with zipfile.ZipFile(d + "/python.zip", "w") as z:
    for i, name in enumerate(wanted["names"]):
        info = zipfile.ZipInfo(name, tuple(wanted["when"]))
        info.compress_type = zipfile.ZIP_DEFLATED
        info.external_attr = 0o600 << 16
        z.writestr(info, open("%s/%d.in" % (d, i), "rb").read())
)";
    const std::string dir_text = dir.path().string();
    const char* argv[] = {"/usr/bin/python3", "-c", script.c_str(), dir_text.c_str(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself, with 0 for success. The argument array must end
    // in a null pointer, and the strings it points to must stay alive through this call.
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit code means something only after a normal exit. An exception in the script exits
    // with 1 and stops the test here, before python.zip is read.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Compared as hex so that a mismatch prints as readable text.
    EXPECT_EQ(security::test::hex(ours), security::test::hex(security::test::read_all(dir / "python.zip")));
}

}  // namespace
}  // namespace quorvel::management::testing
