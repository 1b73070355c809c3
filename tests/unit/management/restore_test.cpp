// Reading a configuration archive back (the hostile-archive table) and
// applying it with compensation.
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "management/config_restore.hpp"
#include "management/zip_archive.hpp"
#include "platform/async.hpp"

namespace quorvel::management::testing {
namespace {

// Builds ZIP archives in memory from hand-set fields, passes them to read_config_archive and
// compares the outcome text with the expected error. A second group drives apply_config_archive
// with callbacks made by Operations, which log a line first and then pass, fail or wait, so the
// order of uploads, deletions, restarts and compensation can be read from the log. apply runs one
// such restore on its own io_context and keeps the error it ends with, which restore_error and
// text_of then open for the checks.
RawEntry file(std::string name, std::string content = "[x]\n") {
    RawEntry entry;
    entry.name = std::move(name);
    entry.content = std::move(content);
    return entry;
}

// Leaves the archive-level fields at their defaults, so a case that sets one of them afterwards,
// such as disk or entry_count, differs from a well-formed archive in that field alone.
RawArchive with(std::vector<RawEntry> entries) {
    RawArchive archive;
    archive.entries = std::move(entries);
    return archive;
}

// The expected texts carry the error's type before the message because outcome reports both.
// Damage to the ZIP structure ends in NOT_ZIP, while a readable entry that breaks a rule of the
// configuration archive ends in one of the others.
constexpr const char* NOT_ZIP = "ValueError: Configuration archive is not a ZIP file";
constexpr const char* INVALID = "ValueError: Configuration archive contains an invalid entry";
constexpr const char* BAD_PATH = "ValueError: Invalid configuration path";
constexpr const char* EXPANDS = "ValueError: Configuration archive expands beyond the limit";
constexpr const char* EMPTY = "ValueError: Configuration archive is empty";
constexpr const char* SIZE = "ValueError: Configuration archive size is invalid";

std::string overlapping() {
    // Entry b's local header and data sit inside the stored data of entry a.
    const std::string inner = build_zip(with({file("b.cfg")}));
    // Cuts at the first central directory signature, which leaves b's local header and data and
    // drops the directory and end record that follow them.
    const std::string inner_local = inner.substr(0, inner.find(std::string("PK\x01\x02", 4)));
    RawEntry a = file("a.cfg", "[a]\n" + inner_local);
    // Stored, not deflated, so that b's header stands byte for byte inside a's data and the offset
    // below can point at it.
    a.method = 0;
    RawEntry b = file("b.cfg");
    // b is listed in the central directory but writes no local header of its own, so the only one
    // it has is the copy within a.
    b.local_header = false;
    b.offset = 30 + 5 + 4;  // a's header, name and "[a]\n"
    return build_zip(with({a, b}));
}

std::string sized_archive(std::size_t length) {
    // One stored entry padded so that the archive is exactly `length` bytes.
    RawEntry entry = file("pad.cfg", "");
    // With method 0 one byte of content adds one byte to the archive. The overhead measured with
    // empty content therefore stays the same after padding. The length must be at least that
    // overhead, or the unsigned subtraction below wraps around.
    entry.method = 0;
    const std::size_t overhead = build_zip(with({entry})).size();
    entry.content = std::string(length - overhead, 'x');
    return build_zip(with({entry}));
}

// Each object built here breaks one thing. The first table expects NOT_ZIP with a cause, the
// second names its own error, then the size limits are probed, and the last table holds unusual
// archives that must still be read.
TEST(ReadConfigArchive, HostileArchives) {
    RawEntry encrypted = file("a.cfg");
    // Bit 0 of the flags marks an encrypted entry in the ZIP format.
    encrypted.flags = 0x0001;
    RawEntry link = file("a.cfg");
    // The upper 16 bits of the external attributes hold the Unix mode, and 0120000 in that mode is
    // the file type of a symbolic link.
    link.external_attributes = 0120777u << 16;
    RawEntry bad_crc = file("a.cfg");
    bad_crc.crc = 0x12345678;
    RawEntry renamed = file("a.cfg");
    renamed.local_name = "b.cfg";
    RawEntry short_data = file("a.cfg", "[x]\n");
    // The content is 4 bytes long, so 9 declares too many and the 2 used below declares too few.
    // Both are found only by comparing with what the decoder really gives.
    short_data.uncompressed_size = 9;
    RawEntry long_data = file("a.cfg", "[x]\n");
    long_data.uncompressed_size = 2;
    RawEntry stored_short = file("a.cfg", "[x]\n");
    stored_short.method = 0;
    stored_short.uncompressed_size = 9;
    RawEntry bzip2 = file("a.cfg");
    bzip2.method = 12;
    RawEntry ratio = file("a.cfg");
    // Deflate expands by a factor of roughly 1032 at most, so the few compressed bytes of this
    // entry cannot become the declared 1048576.
    ratio.uncompressed_size = 1048576;
    RawEntry truncated = file("a.cfg", std::string(500, 'z') + "tail");
    truncated.data = deflate_bytes(truncated.content).substr(0, 4);
    RawEntry garbage = file("a.cfg");
    // The three lowest bits of the first byte are set, which announces a final block of the
    // reserved type, so decoding fails at once.
    garbage.data = std::string("\xff\xff\xff\xff\xff\xff", 6);
    RawEntry trailing = file("a.cfg");
    // The deflate stream ends properly, but the compressed size also covers the four bytes after
    // it. A reader that stops at the end of the stream would miss them.
    trailing.data = deflate_bytes(trailing.content) + "junk";
    RawEntry bad_utf8 = file("caf\xe9.cfg");
    // Bit 11 declares the name to be UTF-8, and 0xe9 followed by a full stop is no valid UTF-8
    // sequence. Without the flag such a byte would be read as code page 437.
    bad_utf8.flags = 0x0800;
    RawEntry out_of_bounds = file("a.cfg");
    out_of_bounds.compressed_size = 4000;
    RawEntry bomb = file("bomb.cfg", std::string(100000, '\0'));
    // One byte over ten mebibytes (10 * 1048576 + 1) in the declaration only, while the content
    // has 100000 bytes. The declared size alone has to be enough for the refusal.
    bomb.uncompressed_size = 10485761;
    // Two halves of 5242880 bytes make exactly 10485760, which is accepted further down, and
    // one_more raises the sum to 10485761. The limit therefore counts all entries together.
    RawEntry half_a = file("a.cfg", std::string(5242880, '\0'));
    RawEntry half_b = file("b.cfg", std::string(5242880, '\0'));
    RawEntry one_more = file("c.cfg", "x");
    RawEntry dir_climb = file("../outside/");
    // Cleared because file() would otherwise put its default text into what should be a directory
    // entry, marked as such by the slash at the end of its name.
    dir_climb.content = "";
    RawArchive disks = with({file("a.cfg")});
    disks.disk = 1;
    RawArchive zip64 = with({file("a.cfg")});
    zip64.zip64_locator = true;
    RawArchive far_directory = with({file("a.cfg")});
    far_directory.directory_offset = 100000;
    RawArchive missing_entry = with({file("a.cfg")});
    missing_entry.entry_count = 2;
    RawArchive commented = with({file("a.cfg")});
    commented.comment = "made by hand";
    RawEntry described = file("a.cfg", "[with descriptor]\n");
    described.data_descriptor = true;

    const std::pair<const char*, std::string> cases_and_archives[] = {
        {"not a zip", "hello, this is not an archive at all"},
        {"bad crc", build_zip(with({bad_crc}))},
        {"local name differs", build_zip(with({renamed}))},
        {"overlapping entries", overlapping()},
        {"data beyond the directory", build_zip(with({out_of_bounds}))},
        {"directory out of bounds", build_zip(far_directory)},
        {"entry count beyond the directory", build_zip(missing_entry)},
        {"second disk", build_zip(disks)},
        {"zip64", build_zip(zip64)},
        {"unknown compression", build_zip(with({bzip2}))},
        {"impossible ratio", build_zip(with({ratio}))},
        {"truncated stream", build_zip(with({truncated}))},
        {"undecodable stream", build_zip(with({garbage}))},
        {"bytes after the stream", build_zip(with({trailing}))},
        {"flagged name not utf-8", build_zip(with({bad_utf8}))},
    };
    for (const auto& [name, archive] : cases_and_archives) {
        SCOPED_TRACE(name);
        EXPECT_EQ(outcome([&archive = archive] { read_config_archive(archive); }), NOT_ZIP);
        // outcome gives only text, so the archive is read a second time to look at the exception
        // object. Its cause must hold the underlying error.
        try {
            read_config_archive(archive);
        } catch (const CausedValueError& error) {
            EXPECT_TRUE(error.cause != nullptr);
        }
    }

    // Absolute and climbing names have an error of their own, and other malformed names share
    // INVALID. The name with a NUL is built with an explicit length of 7, since a plain literal
    // would end at the NUL.
    const std::tuple<const char*, RawArchive, const char*> cases[] = {
        {"absolute name", with({file("/etc/a.cfg")}), BAD_PATH},
        {"climbing name", with({file("a/../../b.cfg")}), BAD_PATH},
        {"dot component", with({file("./a.cfg")}), INVALID},
        {"double slash", with({file("a//b.cfg")}), INVALID},
        {"backslash", with({file("a\\b.cfg")}), INVALID},
        {"wrong suffix", with({file("notes.txt")}), INVALID},
        {"backup suffix", with({file("printer.cfg.bak")}), INVALID},
        {"only a suffix", with({file(".cfg")}), INVALID},
        {"duplicate after a good entry", with({file("a.cfg"), file("b.cfg"), file("a.cfg")}), INVALID},
        {"encrypted", with({encrypted}), INVALID},
        {"symbolic link", with({link}), INVALID},
        {"quote in name", with({file("a\".cfg")}), INVALID},
        {"line feed in name", with({file("a\n.cfg")}), INVALID},
        {"carriage return in name", with({file("a\r.cfg")}), INVALID},
        {"nul in name", with({file(std::string("a\0b.cfg", 7))}), INVALID},
        {"deflated data shorter than declared", with({short_data}), INVALID},
        {"deflated data longer than declared", with({long_data}), INVALID},
        {"stored data shorter than declared", with({stored_short}), INVALID},
        {"declared bomb", with({bomb}), EXPANDS},
        {"one byte over ten mebibytes", with({half_a, half_b, one_more}), EXPANDS},
        {"no entries", with({}), EMPTY},
        {"directories only", with({dir_climb, file("sub/", "")}), EMPTY},
    };
    for (const auto& [name, archive, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(outcome([&archive = archive] { read_config_archive(build_zip(archive)); }), expected);
    }

    // Empty input is a size error and not an empty archive. The upper limit is 131072 bytes: that
    // length is read and one byte more is refused.
    EXPECT_EQ(outcome([] { read_config_archive(""); }), std::string(SIZE));
    EXPECT_EQ(outcome([] { read_config_archive(sized_archive(131073)); }), std::string(SIZE));
    EXPECT_EQ(read_config_archive(sized_archive(131072)).size(), 1u);

    // What a careful reader still accepts.
    const std::pair<const char*, RawArchive> accepted[] = {
        {"ten mebibytes exactly", with({half_a, half_b})},
        {"a directory that climbs is skipped", with({dir_climb, file("a.cfg")})},
        {"archive comment", commented},
        {"data descriptor", with({described})},
        {"no unix attributes", with({[] { auto e = file("a.cfg"); e.external_attributes = 0; return e; }()})},
    };
    // The climbing directory passes here because directories are skipped before their path is
    // judged. Alone it gave the empty-archive error above, so it does not count as a file either.
    for (const auto& [name, archive] : accepted) {
        SCOPED_TRACE(name);
        EXPECT_EQ(outcome([&archive = archive] { read_config_archive(build_zip(archive)); }), "ok");
    }
}

TEST(ReadConfigArchive, KeepsNamesAndOrderAndDecodesCodePage437) {
    RawEntry legacy = file("caf\x82.cfg", "legacy\n");  // 0x82 is e-acute in code page 437
    RawEntry utf8 = file("Sub/Caf\xc3\xa9.conf", "utf8\n");
    utf8.flags = 0x0800;
    // zeta.cfg is put before printer.CFG to show that the result keeps the archive's order and is
    // not sorted. The capital suffix shows that .cfg is matched without regard to case.
    const ConfigFileMap files =
        read_config_archive(build_zip(with({file("zeta.cfg"), file("printer.CFG"), legacy, utf8})));
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[0].path, "zeta.cfg");
    EXPECT_EQ(files[1].path, "printer.CFG");
    EXPECT_EQ(files[2].path, "caf\xc3\xa9.cfg");
    EXPECT_EQ(files[2].content, "legacy\n");
    EXPECT_EQ(files[3].path, "Sub/Caf\xc3\xa9.conf");
}

// ---------------------------------------------------------------- apply

struct Operations {
    std::vector<std::string> log;
    // Compared with the whole line, so it has to include the tag and, for an upload, the content,
    // as in "rollback upload a.cfg=old".
    std::string fail_on;          // a log line whose operation fails
    int failures_left = 1;
    platform::AsyncEvent* hold = nullptr;  // waited for by every upload

    // The line is logged before the failure, so a failed operation shows in the log too.
    // failures_left goes down only on a matching line. With its default of 1 the first match fails
    // and a later identical one passes.
    void step(std::string line) {
        log.push_back(line);
        if (line == fail_on && failures_left-- > 0) throw RuntimeError("failed: " + line);
    }
    // The tag tells compensation from forward steps within one log. The callback keeps a pointer
    // to this object, which must outlive the restore.
    UploadOperation upload(std::string tag = "") {
        return [this, tag](std::string path, std::string content) -> platform::awaitable<void> {
            step(tag + "upload " + path + "=" + content);
            // The wait comes after the log entry, so a test can see that an upload has begun while
            // it is still held.
            if (hold) co_await hold->wait();
        };
    }
    DeleteOperation remove(std::string tag = "") {
        return [this, tag](std::string path) -> platform::awaitable<void> {
            step(tag + "delete " + path);
            co_return;
        };
    }
    RestartOperation restart(std::string tag = "") {
        return [this, tag]() -> platform::awaitable<void> {
            step(tag + "restart");
            co_return;
        };
    }
};

std::string archive_of(std::vector<std::pair<std::string, std::string>> files) {
    RawArchive archive;
    for (auto& [name, content] : files) archive.entries.push_back(file(name, content));
    return build_zip(archive);
}

struct Applied {
    std::size_t restored = 0;
    std::exception_ptr error;
};

// Without rollback_ops the three compensation callbacks are left out and the forward ones serve
// for both directions, so the log then has no "rollback " lines.
Applied apply(Operations& ops, const std::string& backup, const std::string& snapshot, bool rollback_ops = true) {
    asio::io_context io;
    Applied applied;
    run(io, [&]() -> platform::awaitable<void> {
        auto op = rollback_ops ? apply_config_archive(backup, snapshot, ops.upload(), ops.remove(), ops.restart(),
                                                      ops.upload("rollback "), ops.remove("rollback "),
                                                      ops.restart("rollback "))
                               : apply_config_archive(backup, snapshot, ops.upload(), ops.remove(), ops.restart());
        try {
            applied.restored = co_await std::move(op);
        } catch (...) {
            // Kept instead of passed on, because run would rethrow it and the test could not look
            // at the log and the error together.
            applied.error = std::current_exception();
        }
    });
    return applied;
}

// applied must hold a ConfigRestoreError, since another type leaves this function as an exception.
// The reference refers to the object that applied.error keeps alive, so applied must outlive it.
const ConfigRestoreError& restore_error(const Applied& applied) {
    try {
        std::rethrow_exception(applied.error);
    } catch (const ConfigRestoreError& error) {
        return error;
    }
}

std::string text_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Backup and snapshot are the same bytes. Equal contents are still uploaded, and nothing is
// deleted because no path is in the snapshot alone.
TEST(ApplyConfigArchive, IdenticalBackupUploadsEveryFileAndRestartsOnce) {
    Operations ops;
    const std::string archive = archive_of({{"printer.cfg", "p"}, {"moonraker.conf", "m"}});
    const Applied applied = apply(ops, archive, archive);
    EXPECT_FALSE(applied.error);
    EXPECT_EQ(applied.restored, 2u);
    EXPECT_EQ(ops.log, (std::vector<std::string>{"upload printer.cfg=p", "upload moonraker.conf=m", "restart"}));
}

TEST(ApplyConfigArchive, EveryUploadComesBeforeTheFirstDeletion) {
    Operations ops;
    // new2.cfg is in both archives and is overwritten. old1.cfg is only in the snapshot, so it is
    // deleted, but after both uploads.
    const Applied applied = apply(ops, archive_of({{"new1.cfg", "1"}, {"new2.cfg", "2"}}),
                                  archive_of({{"old1.cfg", "a"}, {"new2.cfg", "b"}}));
    EXPECT_FALSE(applied.error);
    EXPECT_EQ(ops.log, (std::vector<std::string>{"upload new1.cfg=1", "upload new2.cfg=2", "delete old1.cfg",
                                                 "restart"}));
}

TEST(ApplyConfigArchive, FirstUploadFailingIsCompensatedWholeWithNothingDeleted) {
    Operations ops;
    ops.fail_on = "upload new1.cfg=1";
    const Applied applied = apply(ops, archive_of({{"new1.cfg", "1"}, {"new2.cfg", "2"}}),
                                  archive_of({{"old1.cfg", "a"}, {"old2.cfg", "b"}}));
    // Compensation does not track how far the uploads got. It deletes both paths that only the
    // backup has, although new2.cfg was never sent, then uploads the whole snapshot and restarts.
    EXPECT_EQ(ops.log, (std::vector<std::string>{
                           "upload new1.cfg=1",
                           "rollback delete new1.cfg", "rollback delete new2.cfg",
                           "rollback upload old1.cfg=a", "rollback upload old2.cfg=b", "rollback restart"}));
    const ConfigRestoreError& error = restore_error(applied);
    EXPECT_TRUE(error.rollback_succeeded);
    // When compensation succeeds, cause and original are the same exception. It differs when a
    // compensation step fails, as a later test shows.
    EXPECT_EQ(error.original, error.cause);
    EXPECT_EQ(text_of(error.original), "failed: upload new1.cfg=1");
    EXPECT_STREQ(error.what(), "failed: upload new1.cfg=1");
    EXPECT_EQ(error.kind(), "ConfigRestoreError");
}

TEST(ApplyConfigArchive, AFailedRestartIsCompensatedWithAnotherRestart) {
    Operations ops;
    ops.fail_on = "restart";
    const Applied applied = apply(ops, archive_of({{"a.cfg", "new"}}), archive_of({{"a.cfg", "old"}}), false);
    EXPECT_EQ(ops.log, (std::vector<std::string>{"upload a.cfg=new", "restart", "upload a.cfg=old", "restart"}));
    EXPECT_TRUE(restore_error(applied).rollback_succeeded);
}

TEST(ApplyConfigArchive, AFailedCompensationStepSkipsOnlyTheRestart) {
    Operations ops;
    const std::string backup = archive_of({{"b.cfg", "x"}});
    const std::string snapshot = archive_of({{"s1.cfg", "1"}, {"s2.cfg", "2"}, {"s3.cfg", "3"}, {"s4.cfg", "4"}, {"s5.cfg", "5"}});
    // A second Operations object takes the forward steps, so the log of ops holds compensation
    // only. Its restart fails after the upload and the deletions have been done.
    Operations forward_fails;
    forward_fails.fail_on = "restart";
    std::vector<std::string> log;
    asio::io_context io;
    Applied applied;
    int compensations = 0;
    UploadOperation rollback_upload = [&](std::string path, std::string) -> platform::awaitable<void> {
        log.push_back("rollback upload " + path);
        // The second upload is s2.cfg, so s2.cfg and s4.cfg fail while s1, s3 and s5 go through.
        if (++compensations == 2 || path == "s4.cfg") throw RuntimeError("compensation failed: " + path);
        co_return;
    };
    ops.fail_on = "rollback delete b.cfg";
    run(io, [&]() -> platform::awaitable<void> {
        auto op = apply_config_archive(backup, snapshot, forward_fails.upload(), forward_fails.remove(),
                                       forward_fails.restart(), rollback_upload, ops.remove("rollback "),
                                       ops.restart("rollback "));
        try {
            co_await std::move(op);
        } catch (...) {
            applied.error = std::current_exception();
        }
    });
    // One failing step keeps none of the others from putting their file back.
    EXPECT_EQ(log, (std::vector<std::string>{"rollback upload s1.cfg", "rollback upload s2.cfg",
                                             "rollback upload s3.cfg", "rollback upload s4.cfg",
                                             "rollback upload s5.cfg"}));
    EXPECT_EQ(ops.log, (std::vector<std::string>{"rollback delete b.cfg"}));  // no restart
    const ConfigRestoreError& error = restore_error(applied);
    EXPECT_FALSE(error.rollback_succeeded);
    EXPECT_EQ(text_of(error.original), "failed: restart");
    // original is the failure that started the compensation, and cause is the first compensation
    // step that failed. unrestored_paths lists the failed paths in the order they were tried.
    EXPECT_EQ(text_of(error.cause), "failed: rollback delete b.cfg");
    EXPECT_EQ(error.unrestored_paths, (std::vector<std::string>{"b.cfg", "s2.cfg", "s4.cfg"}));
}

TEST(ApplyConfigArchive, InvalidArchivesFailBeforeAnyOperation) {
    Operations ops;
    const std::string good = archive_of({{"a.cfg", "a"}});
    const Applied bad_snapshot = apply(ops, good, archive_of({{"notes.txt", "x"}}));
    EXPECT_EQ(text_of(bad_snapshot.error), "Configuration archive contains an invalid entry");
    const Applied bad_backup = apply(ops, "garbage", good);
    EXPECT_EQ(text_of(bad_backup.error), "Configuration archive is not a ZIP file");
    // Both calls share this log. Its being empty shows that both archives are read before the
    // first upload, even the snapshot, which is needed only for deletions and compensation.
    EXPECT_TRUE(ops.log.empty());
}

TEST(ApplyConfigArchive, CancellationStopsAtOnceWithoutCompensation) {
    Operations ops;
    // Left unset, so the first upload stays suspended until the task is cancelled.
    platform::AsyncEvent never;
    ops.hold = &never;
    asio::io_context io;
    const std::string backup = archive_of({{"a.cfg", "new"}, {"b.cfg", "new"}});
    const std::string snapshot = archive_of({{"a.cfg", "old"}});
    platform::Task task = platform::Task::spawn(io.get_executor(), [&]() -> platform::awaitable<void> {
        auto op = apply_config_archive(backup, snapshot, ops.upload(), ops.remove(), ops.restart(), ops.upload("r "),
                                       ops.remove("r "), ops.restart("r "));
        co_await std::move(op);
    });
    run(io, [&]() -> platform::awaitable<void> {
        // Cancelling before the first log line would prove nothing, because the restore might not
        // have started. The join then lets the loop deliver the cancellation before the locals the
        // task refers to go away.
        co_await quorvel::testing::wait_until([&] { return !ops.log.empty(); });
        task.cancel();
        co_await task.join();
    });
    EXPECT_TRUE(task.cancelled());
    EXPECT_EQ(ops.log, (std::vector<std::string>{"upload a.cfg=new"}));
}

}  // namespace
}  // namespace quorvel::management::testing
