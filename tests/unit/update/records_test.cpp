// Update request and status records, queueing and the effective status.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/json.hpp"
#include "support.hpp"
#include "update/agent_update.hpp"

namespace quorvel::update {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::ScratchDir;
using testing::set_mtime;
using testing::write_all;

const std::string TOKEN(40, 't');
constexpr std::int64_t NOW = 1'700'000'000;

platform::ManualClock clock_at(std::int64_t seconds) { return platform::ManualClock(seconds * 1000 + 999); }

std::string request_text(const std::string& id, const std::string& version, const std::string& token) {
    return R"({"downloadToken":")" + token + R"(","requestId":")" + id + R"(","targetVersion":")" + version + R"("})";
}

template <class Fn>
std::string error_message(Fn&& fn) {
    try {
        fn();
    } catch (const Error& error) {
        return std::string(error.kind()) + ": " + error.what();
    }
    return "no error";
}

TEST(UpdateRecords, Versions) {
    for (const char* good : {"0.0.0", "10.20.30", "1.10.0", "123456789012345678901234567890.0.1"}) {
        EXPECT_TRUE(is_version(good)) << good;
        EXPECT_NO_THROW(version_tuple(good)) << good;
    }
    for (const char* bad : {"01.2.3", "1.02.3", "1.2", "1.2.3.4", "1.2.3-rc1", " 1.2.3", "1.2.3 ", "1.2.3\n", "",
                            "1..3", "a.b.c", "1.2.٣"}) {
        EXPECT_FALSE(is_version(bad)) << bad;
        EXPECT_EQ(error_message([&] { version_tuple(bad); }), "ValueError: Agent version must use X.Y.Z") << bad;
    }
    EXPECT_GT(version_tuple("1.10.0"), version_tuple("1.9.9"));
    EXPECT_EQ(version_tuple("2.0.0"), version_tuple("2.0.0"));
    // Numbers beyond 64 bits still compare numerically.
    EXPECT_GT(version_tuple("0.0.100000000000000000000"), version_tuple("0.0.99999999999999999999"));
    EXPECT_LT(version_tuple("0.18446744073709551616.0"), version_tuple("1.0.0"));
}

TEST(UpdateRecords, IdentifierAndTokenPatterns) {
    struct Case {
        std::string text;
        bool id;
        bool token;
    };
    const Case cases[] = {
        {std::string(7, 'a'), false, false},
        {std::string(8, 'a'), true, false},
        {std::string(80, 'Z'), true, true},
        {std::string(81, '_'), false, true},
        {std::string(39, '-'), true, false},
        {std::string(40, '9'), true, true},
        {std::string(128, 'x'), false, true},
        {std::string(129, 'x'), false, false},
        {"abcd.efgh", false, false},
        {"abcd+efgh", false, false},
        {"abcdéfgh", false, false},
        {"abcdefg\n", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_request_id(c.text), c.id) << c.text;
        EXPECT_EQ(is_download_token(c.text), c.token) << c.text;
    }
}

TEST(UpdateRecords, BuiltInRecordsAndTheirOrder) {
    auto clock = clock_at(NOW);
    const UpdateStatus idle = idle_update_status("0.0.32", clock.clock());
    EXPECT_EQ(idle, (UpdateStatus{"", "idle", "idle", 0, "0.0.32", "", "", 0, NOW}));
    clock.advance_ms(1000);
    const UpdateStatus later = idle_update_status("0.0.32", clock.clock());
    EXPECT_EQ(later.updated_at, NOW + 1);
    EXPECT_EQ((UpdateStatus{later.request_id, later.state, later.phase, later.progress, later.current_version,
                            later.target_version, later.message, later.started_at, NOW}),
              idle);

    const UpdateStatus queued = queued_update_status("0.0.32", "req-0001", "0.1.0", 77);
    EXPECT_EQ(json::write_file(queued.to_json()),
              R"({"requestId":"req-0001","state":"queued","phase":"preparing","progress":5,)"
              R"("currentVersion":"0.0.32","targetVersion":"0.1.0","message":"Update queued",)"
              R"("startedAt":77,"updatedAt":77})");
}

TEST(UpdateRecords, ValueConversions) {
    EXPECT_EQ(value_text(json::value("x")), "x");
    EXPECT_EQ(value_text(json::value(-12)), "-12");
    EXPECT_EQ(value_text(json::value(true)), "True");
    EXPECT_EQ(value_text(json::value(nullptr)), "None");
    EXPECT_EQ(value_text(json::value(1.5)), "1.5");
    // Non-finite numbers must not turn into an identifier-shaped text.
    EXPECT_EQ(value_text(json::parse("-Infinity")), "-inf");
    EXPECT_EQ(value_text(json::parse("[1]")), "[1]");

    struct Case {
        const char* json;
        std::optional<std::int64_t> integer;
    };
    const Case cases[] = {
        {"50", 50},        {"50.9", 50},  {"-0.5", 0},       {"true", 1},     {"false", 0},
        {R"(" -5 ")", -5}, {R"("+7")", 7}, {R"("5.0")", {}}, {R"("")", {}},  {"null", {}},
        {"[]", {}},        {"NaN", {}},   {"1e300", {}},     {R"("9223372036854775808")", {}},
        {R"("-9223372036854775808")", INT64_MIN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(value_integer(json::parse(c.json)), c.integer) << c.json;
    }
}

class StatusFile : public ::testing::Test {
protected:
    ScratchDir dir;
    fs::path path = dir / "status.json";
    platform::ManualClock clock = clock_at(NOW);
    UpdateStatus read() { return read_update_status(path, "0.0.32", clock.clock()); }
    UpdateStatus idle() { return idle_update_status("0.0.32", clock.clock()); }
    static std::string record(const std::string& members) {
        return R"({"requestId":"req-0001","state":"running","phase":"verifying","progress":55,)" +
               members + R"("currentVersion":"9.9.9","targetVersion":"0.1.0","startedAt":10,"updatedAt":20})";
    }
};

TEST_F(StatusFile, UnusableFilesGiveTheIdleRecord) {
    EXPECT_EQ(read(), idle());  // missing
    const std::string unusable[] = {
        "not json",
        "[]",
        R"({"state":"running","phase":"verifying","progress":101})",
        R"({"state":"running","phase":"verifying","progress":-1})",
        R"({"state":"running","phase":"verifying"})",
        R"({"phase":"verifying","progress":5})",
        R"({"state":"paused","phase":"verifying","progress":5})",
        R"({"state":"running","phase":"verifying","progress":5,"requestId":"short"})",
        R"({"state":"running","phase":"verifying","progress":5,"requestId":null})",
        R"({"state":"running","phase":"verifying","progress":5,"targetVersion":"1.2"})",
        R"({"state":"running","phase":"verifying","progress":5,"targetVersion":null})",
        R"({"state":"running","phase":"verifying","progress":5,"startedAt":null})",
        R"({"state":"running","phase":"verifying","progress":5,"updatedAt":"soon"})",
        R"({"state":"running","phase":"verifying","progress":NaN})",
        std::string(20, '[') + std::string(20, ']'),
    };
    for (const auto& content : unusable) {
        write_all(path, content);
        EXPECT_EQ(read(), idle()) << content;
    }
    // 16384 bytes are read, 16385 are not.
    std::string padded = record(R"("message":"m",)");
    padded.insert(padded.size() - 1, ",\"pad\":\"" + std::string(16384 - padded.size() - 9, 'p') + "\"");
    ASSERT_EQ(padded.size(), 16384u);
    write_all(path, padded);
    EXPECT_EQ(read().state, "running");
    padded.insert(padded.size() - 2, "p");
    write_all(path, padded);
    EXPECT_EQ(read(), idle());
    // A directory, or a pipe with no writer, is no status either (and does not block).
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_EQ(read(), idle());
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(read(), idle());
}

TEST_F(StatusFile, LenientReadings) {
    write_all(path, record(R"("message":"Verifying",)"));
    EXPECT_EQ(read(), (UpdateStatus{"req-0001", "running", "verifying", 55, "0.0.32", "0.1.0", "Verifying", 10, 20}));

    write_all(path, R"({"state":"idle","phase":"installing","progress":50.9,"startedAt":-5,"updatedAt":"12"})");
    EXPECT_EQ(read(), (UpdateStatus{"", "idle", "installing", 50, "0.0.32", "", "", 0, 12}));

    write_all(path, R"({"state":"failed","phase":"complete","progress":true,"message":")" + std::string(600, 'x') +
                         R"("})");
    const UpdateStatus long_message = read();
    EXPECT_EQ(long_message.progress, 1);
    EXPECT_EQ(long_message.message, std::string(500, 'x'));

    // 500 characters, not bytes; a lone surrogate counts as one.
    std::string escaped;
    for (int i = 0; i < 499; ++i) escaped += "\\u00e9";
    escaped += "\\ud800zz";
    write_all(path, R"({"state":"failed","phase":"complete","progress":100,"message":")" + escaped + R"("})");
    const UpdateStatus accented = read();
    EXPECT_EQ(accented.message.size(), 499u * 2 + 3);
    EXPECT_NO_THROW(json::write_local(accented.to_json()));

    // A request id written as a long integer keeps its digits.
    write_all(path, R"({"state":"running","phase":"preparing","progress":10,"requestId":123456789012345678901234567890})");
    EXPECT_EQ(read().request_id, "123456789012345678901234567890");
}

class Queue : public ::testing::Test {
protected:
    ScratchDir dir;
    fs::path data = dir.path();
    fs::path status_path = dir / "status.json";
    fs::path request_path = dir / "update-request.json";
    platform::ManualClock clock = clock_at(platform::system_unix_seconds());

    UpdateStatus queue(const std::string& id = "req-0001", const std::string& version = "0.1.0",
                       const std::string& token = TOKEN, const std::string& current = "0.0.32") {
        return queue_update(data, status_path, current, id, version, token, clock.clock());
    }
    std::string queue_error(const std::string& id = "req-0001", const std::string& version = "0.1.0",
                            const std::string& token = TOKEN, const std::string& current = "0.0.32") {
        return error_message([&] { queue(id, version, token, current); });
    }
    void write_status(const std::string& state, std::int64_t updated_at) {
        write_all(status_path, R"({"state":")" + state +
                                    R"(","phase":"installing","progress":70,"requestId":"req-older1","updatedAt":)" +
                                    std::to_string(updated_at) + "}");
    }
};

TEST_F(Queue, WritesTheRequestFile) {
    const mode_t old_mask = ::umask(0);
    const UpdateStatus queued = queue("abcdefgh", "1.2.3");
    ::umask(old_mask);
    EXPECT_EQ(queued, queued_update_status("0.0.32", "abcdefgh", "1.2.3", clock.clock().unix_seconds()));
    const std::string text = read_all(request_path);
    EXPECT_EQ(text, request_text("abcdefgh", "1.2.3", TOKEN));
    EXPECT_EQ(text.size(), 107u);
    EXPECT_EQ(testing::file_mode(request_path), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);

    // The GET side shows it, stamped with the file's modification time.
    set_mtime(request_path, 1234);
    EXPECT_EQ(read_effective_update_status(data, status_path, "0.0.32", clock.clock()),
              queued_update_status("0.0.32", "abcdefgh", "1.2.3", 1234));
}

TEST_F(Queue, ValidationInOrder) {
    EXPECT_EQ(queue_error("bad id", "x", "y"), "ValueError: A valid requestId is required");
    EXPECT_EQ(queue_error("req-0001", "1.2", "y"), "ValueError: Agent version must use X.Y.Z");
    EXPECT_EQ(queue_error("req-0001", "0.0.32"), "ValueError: Target version must be newer than the installed version");
    EXPECT_EQ(queue_error("req-0001", "0.0.31"), "ValueError: Target version must be newer than the installed version");
    EXPECT_EQ(queue_error("req-0001", "0.1.0", "short"), "ValueError: A valid downloadToken is required");
    // A running agent whose own version is not X.Y.Z refuses every request.
    EXPECT_EQ(queue_error("req-0001", "9.0.0", TOKEN, "0.0.32-dev"), "ValueError: Agent version must use X.Y.Z");
    EXPECT_FALSE(fs::exists(request_path));
    EXPECT_EQ(queue("req-0001", "1.10.0", TOKEN, "1.9.9").state, "queued");
}

TEST_F(Queue, RefusedWhileAnUpdateIsActive) {
    const std::int64_t now = clock.clock().unix_seconds();
    for (const char* state : {"queued", "running"}) {
        write_status(state, now - 60);
        EXPECT_EQ(queue_error(), "FileExistsError: An Agent update is already in progress") << state;
    }
    for (const char* state : {"idle", "succeeded", "failed"}) {
        write_status(state, now - 60);
        EXPECT_EQ(queue().state, "queued") << state;
        fs::remove(request_path);
    }
    write_all(status_path, "broken");  // an unusable status file counts as idle
    EXPECT_EQ(queue().state, "queued");

    // While a request file waits, whatever it holds, nothing else is queued.
    EXPECT_EQ(queue_error("req-0002"), "FileExistsError: An Agent update is already in progress");
    write_all(request_path, "garbage");
    EXPECT_FALSE(read_pending_update_status(request_path, "0.0.32"));
    EXPECT_EQ(queue_error("req-0002"), "FileExistsError: An Agent update is already in progress");
    EXPECT_EQ(read_all(request_path), "garbage");

    // A dangling link is nothing.
    fs::remove(request_path);
    fs::create_symlink(dir / "gone", request_path);
    EXPECT_EQ(queue("req-0003").request_id, "req-0003");
    EXPECT_FALSE(fs::is_symlink(request_path));
}

// An update process that died leaves "running" and its request behind; after
// the stale bound they no longer block a new request.
TEST_F(Queue, LeftoversOfADeadUpdateProcessTurnStale) {
    const std::int64_t now = clock.clock().unix_seconds();
    write_status("running", now - STALE_UPDATE_SECONDS);
    EXPECT_EQ(queue_error(), "FileExistsError: An Agent update is already in progress");
    write_status("running", now - STALE_UPDATE_SECONDS - 1);
    EXPECT_EQ(queue().state, "queued");
    // A clock set back far does not hold updates back either.
    write_status("running", now + STALE_UPDATE_SECONDS + 1);
    set_mtime(request_path, now - STALE_UPDATE_SECONDS);
    EXPECT_EQ(queue_error("req-0002"), "FileExistsError: An Agent update is already in progress");
    set_mtime(request_path, now - STALE_UPDATE_SECONDS - 1);
    EXPECT_EQ(queue("req-0002").request_id, "req-0002");
    EXPECT_EQ(read_all(request_path), request_text("req-0002", "0.1.0", TOKEN));
}

TEST_F(Queue, ATakenTemporaryNameFailsOnceThenIsGone) {
    const fs::path leftover = dir / (".update-request.json." + std::to_string(::getpid()));
    write_all(leftover, "crash");
    const std::string error = queue_error();
    EXPECT_EQ(error.rfind("FileExistsError: ", 0), 0u) << error;
    EXPECT_NE(error.find("File exists"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_FALSE(fs::exists(request_path));
    EXPECT_EQ(queue().state, "queued");
}

TEST_F(Queue, AFileSystemErrorPassesUnchanged) {
    // A data directory that is a file.
    write_all(dir / "file", "");
    data = dir / "file";
    // (a path below a file counts as absent, so the write is what fails)
    EXPECT_EQ(queue_error(), "OSError: " + (data / ".update-request.json.").string() + std::to_string(::getpid()) +
                                 ": Not a directory");
    // A data directory that is gone: the write fails.
    data = dir / "missing";
    EXPECT_EQ(queue_error().rfind("FileNotFoundError: ", 0), 0u);
}

TEST_F(Queue, AnOverlongVersionIsWrittenButNeverRead) {
    const std::string version = "1.0." + std::string(4100, '1');
    EXPECT_EQ(queue("req-0001", version).target_version, version);
    EXPECT_FALSE(read_pending_update_status(request_path, "0.0.32"));
    EXPECT_EQ(read_effective_update_status(data, status_path, "0.0.32", clock.clock()).state, "idle");
}

TEST(PendingRequest, FileRules) {
    ScratchDir dir;
    const fs::path path = dir / "update-request.json";
    auto pending = [&] { return read_pending_update_status(path, "0.0.32"); };
    EXPECT_FALSE(pending());

    // 4096 bytes are read, 4097 are not.
    std::string text = request_text("req-0001", "0.1.0", TOKEN);
    text.insert(1, std::string(4096 - text.size(), ' '));
    write_all(path, text);
    EXPECT_TRUE(pending());
    write_all(path, " " + text);
    EXPECT_FALSE(pending());

    const std::string refused[] = {
        R"({"downloadToken":")" + TOKEN + R"(","requestId":"req-0001","targetVersion":"0.1.0","x":1})",
        R"({"requestId":"req-0001","targetVersion":"0.1.0"})",
        "[]",
        R"({"downloadToken":")" + TOKEN + R"(","requestId":"req-0001","targetVersion":"0.1.0 "})",
        R"({"downloadToken":")" + TOKEN + R"(","requestId":"req-0001","targetVersion":"0.1.0","requestId":"é"})",
        R"({"downloadToken":")" + TOKEN + R"(","requestId":"req-0001","targetVersion":"0.1.0","é":1})",
        R"({"downloadToken":")" + TOKEN + R"(","requestId":true,"targetVersion":"0.1.0"})",
        R"({"downloadToken":")" + TOKEN + R"(","requestId":"req\u00e9001","targetVersion":"0.1.0"})",
    };
    for (const auto& content : refused) {
        write_all(path, content);
        EXPECT_FALSE(pending()) << content;
    }

    // Integers count as their digits, also beyond 64 bits.
    for (const char* id : {"12345678", "123456789012345678901234567890"}) {
        write_all(path, R"({"downloadToken":")" + TOKEN + R"(","requestId":)" + id + R"(,"targetVersion":"0.1.0"})");
        ASSERT_TRUE(pending()) << id;
        EXPECT_EQ(pending()->request_id, id);
    }

    // A link in the last component is refused even when it points at a valid file.
    write_all(dir / "real.json", request_text("req-0001", "0.1.0", TOKEN));
    fs::remove(path);
    fs::create_symlink(dir / "real.json", path);
    EXPECT_FALSE(pending());
    // A pipe with no writer is refused at once.
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_FALSE(pending());
}

TEST(EffectiveStatus, PendingRequestAgainstStatusFile) {
    ScratchDir dir;
    const fs::path status_path = dir / "status.json";
    auto clock = clock_at(NOW);
    auto effective = [&] { return read_effective_update_status(dir.path(), status_path, "0.0.32", clock.clock()); };
    const std::int64_t queued_at = NOW - 100;
    write_all(dir / "update-request.json", request_text("req-0002", "0.2.0", TOKEN));
    set_mtime(dir / "update-request.json", queued_at);
    const UpdateStatus queued = queued_update_status("0.0.32", "req-0002", "0.2.0", queued_at);
    const auto status = [&](const char* id, const char* state, std::int64_t at) {
        write_all(status_path, std::string(R"({"requestId":")") + id + R"(","state":")" + state +
                                   R"(","phase":"preparing","progress":10,"startedAt":)" + std::to_string(at) +
                                   R"(,"updatedAt":)" + std::to_string(at) + "}");
    };

    EXPECT_EQ(effective(), queued);  // no status file (idle)
    status("req-0001", "succeeded", queued_at + 50);
    EXPECT_EQ(effective(), queued);  // another request's status loses
    status("req-0002", "running", queued_at + 50);
    EXPECT_EQ(effective(), (UpdateStatus{"req-0002", "running", "preparing", 10, "0.0.32", "", "", queued_at + 50,
                                         queued_at + 50}));
    status("req-0002", "running", queued_at);  // written in the second it was queued
    EXPECT_EQ(effective().state, "running");
    // The record of an earlier run whose id the new request reuses.
    status("req-0002", "failed", queued_at - 1);
    EXPECT_EQ(effective(), queued);
    fs::remove(dir / "update-request.json");
    EXPECT_EQ(effective().state, "failed");

    // A run that stopped writing for longer than any step takes has died.
    for (const char* state : {"running", "queued"}) {
        status("req-0002", state, NOW - STALE_UPDATE_SECONDS);
        EXPECT_EQ(effective().state, state);
        status("req-0002", state, NOW - STALE_UPDATE_SECONDS - 1);
        EXPECT_EQ(effective(), (UpdateStatus{"req-0002", "failed", "complete", 100, "0.0.32", "",
                                             "Agent update process stopped responding", NOW - STALE_UPDATE_SECONDS - 1,
                                             NOW - STALE_UPDATE_SECONDS - 1}));
        status("req-0002", state, NOW + STALE_UPDATE_SECONDS + 1);  // the clock was set back
        EXPECT_EQ(effective().state, "failed");
    }
}

}  // namespace
}  // namespace quorvel::update
