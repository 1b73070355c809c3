// The update process against a fake root of recording programs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <vector>

#include "fake_root.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "update/updater.hpp"

namespace quorvel::update {
namespace {

namespace fs = std::filesystem;
using testing::BASE_URL;
using testing::FakeRoot;
using testing::read_all;
using testing::TOKEN;
using testing::write_all;

// Records every status write (after it is in place) and never really sleeps.
class RecordingUpdater : public Updater {
public:
    // The three hooks capture this, so they are tied to this very object: a copy's hooks would
    // still add to the original's slept and error_output and read its clock. The object must
    // therefore stay where it was built.
    RecordingUpdater(UpdaterPaths p, Environment e) : Updater(std::move(p), std::move(e)) {
        sleep = [this](double seconds) { slept += seconds; };
        now = [this] { return clock; };
        write_error = [this](std::string_view text) { error_output += text; };
    }
    // The base class writes the file first, then the file is read back, so a record holds what a
    // reader of the status would see. When the base throws, as when the installed program is
    // missing, no record is added.
    void atomic_status(const UpdateRequest& request, std::string_view state, std::string_view phase,
                       std::int64_t progress, std::string_view message) override {
        Updater::atomic_status(request, state, phase, progress, message);
        records.push_back(json::parse(read_all(paths.status)).as_object());
    }
    std::vector<json::object> records;
    double slept = 0;
    std::int64_t clock = 1'700'000'000;
    std::string error_output;
};

// Gives the member as JSON text, so a string comes with its quotes and has to be compared with
// them, while a number such as 1700000000 is bare.
std::string field(const json::object& record, const char* key) { return json::write_file(record.at(key)); }

std::string summary(const json::object& record) {
    return std::string(json::sv(record.at("state").as_string())) + " " +
           std::string(json::sv(record.at("phase").as_string())) + " " + field(record, "progress") + " " +
           std::string(json::sv(record.at("message").as_string()));
}

// Turns the ending of fn into a string: the bare message of an UpdateFailure, kind and message of
// another Error, or no failure. Tests that also need a returned value throw it themselves as an
// UpdateFailure inside fn, so success and failure go through the same comparison.
template <class Fn>
std::string failure_of(Fn&& fn) {
    try {
        fn();
    } catch (const UpdateFailure& failure) {
        return failure.what();
    } catch (const Error& error) {
        return std::string(error.kind()) + ": " + error.what();
    }
    return "no failure";
}

bool contains_token(const std::vector<std::vector<std::string>>& calls) {
    for (const auto& call : calls) {
        for (const auto& argument : call) {
            if (argument.find(TOKEN) != std::string::npos) return true;
        }
    }
    return false;
}

class UpdaterTest : public ::testing::Test {
protected:
    // Declared before updater, because members are built in this order and the updater takes its
    // paths and environment from root.
    FakeRoot root;
    RecordingUpdater updater{root.paths(), root.environment()};

    std::vector<std::string> summaries() const {
        std::vector<std::string> out;
        for (const auto& record : updater.records) out.push_back(summary(record));
        return out;
    }
    bool temporary_left() const { return !fs::is_empty(root.tmp); }
};

// --- program runner --------------------------------------------------------

TEST_F(UpdaterTest, RunnerResultsAndFailureTexts) {
    const fs::path program = root.bin / "tool";
    struct Case {
        std::string body;
        bool capture;
        std::string expected;
    };
    // The failure text is the last line of standard error that is not blank: second wins over
    // first. Without error output it names the command. Death by a signal is a failure like exit 2
    // and still gives the program's text. On success the captured output is trimmed at both ends,
    // and without capture the result is empty.
    const Case cases[] = {
        {"echo ' out '; echo first >&2; echo second >&2; exit 2\n", true, "second"},
        {"exit 1\n", false, "Command failed: " + program.string()},
        {"echo 'partial line' >&2; kill -9 $$\n", false, "partial line"},
        {"echo ignored\n", false, ""},
        {"printf '  spaced out\\n\\n'\n", true, "spaced out"},
        // Standard input is the null device.
        {"cat\n", true, ""},
    };
    for (const auto& c : cases) {
        root.program("tool", c.body);
        EXPECT_EQ(failure_of([&] {
                      const std::string out = updater.run({program.string()}, c.capture);
                      throw UpdateFailure(out);
                  }),
                  c.expected)
            << c.body;
    }

    // curl puts advice after its error line; the error line is the failure.
    root.program("curl", "echo 'curl: (60) SSL certificate problem: unable to get local issuer certificate' >&2\n"
                         "echo 'More details here: https://curl.se/docs/sslcerts.html' >&2; echo >&2\n"
                         "echo 'how to fix it, please visit the web page mentioned above.' >&2; exit 60\n");
    // By the rule of the last line this would report the how to fix it text, so curl's own error
    // line has to take precedence.
    EXPECT_EQ(failure_of([&] { updater.run({(root.bin / "curl").string()}); }),
              "curl: (60) SSL certificate problem: unable to get local issuer certificate");

    // Octal 377 is the byte 0xff, which no UTF-8 text contains, so the captured output must not be
    // returned. The rfind with position 0 tests for a prefix and leaves the rest of the message
    // open.
    root.program("tool", "printf '\\377'\n");
    EXPECT_EQ(failure_of([&] { updater.run({program.string()}, true); }).rfind("UnicodeDecodeError", 0), 0u);
    EXPECT_EQ(failure_of([&] { updater.run({(root.bin / "missing").string()}); }).rfind("FileNotFoundError", 0), 0u);
}

// Four MiB go to one pipe, then four to the other, far more than a pipe holds by default. A runner
// that read standard output to its end before turning to standard error would wait for ever, with
// the program stuck writing to the full second pipe.
TEST_F(UpdaterTest, RunnerDrainsBothPipesAtOnce) {
    root.program("tool", "head -c 4194304 /dev/zero | tr '\\0' o; head -c 4194304 /dev/zero | tr '\\0' e >&2\n"
                         "head -c 10 /dev/zero | tr '\\0' o\n");
    ProgramCall call({(root.bin / "tool").string()});
    call.out = Output::capture;
    // Both streams together come to 8388618 bytes, ten above this limit, while the larger alone
    // has 4194314. That output_exceeded stays false shows that the limit counts for each stream by
    // itself.
    call.output_limit = 8388608;
    const ProgramResult result = run_program(call);
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(result.output_exceeded);
    EXPECT_EQ(result.out.size(), 4194314u);
    EXPECT_EQ(result.err.size(), 4194304u);
}

// A program that prints past the bound is stopped there (endless output
// included) and fails with its own text; up to the bound it runs as usual.
TEST_F(UpdaterTest, RunnerBoundsCapturedOutput) {
    const fs::path program = root.bin / "tool";
    const std::string exceeded = "Output of " + program.string() + " exceeds 65536 bytes";
    // The bound is inclusive: 65536 bytes on both streams pass, one byte more on either fails. The
    // case that also exits with 1 shows that passing the bound decides the message, not the exit
    // status. The two cases with yes would not end unless the program were stopped.
    const std::pair<std::string, std::string> cases[] = {
        {"head -c 65536 /dev/zero | tr '\\0' o; head -c 65536 /dev/zero | tr '\\0' e >&2\n", "65536"},
        {"head -c 65537 /dev/zero | tr '\\0' o\n", exceeded},
        {"head -c 65537 /dev/zero | tr '\\0' e >&2; exit 1\n", exceeded},
        {"yes\n", exceeded},
        {"yes >&2\n", exceeded},
    };
    for (const auto& [body, expected] : cases) {
        root.program("tool", body);
        EXPECT_EQ(failure_of([&] { throw UpdateFailure(std::to_string(updater.run({program.string()}, true).size())); }),
                  expected)
            << body;
    }

    // Beyond the bound, the program is killed at once.
    root.program("tool", "yes\n");
    ProgramCall call({program.string()});
    call.out = Output::capture;
    call.output_limit = 1000;
    ProgramResult result = run_program(call);
    EXPECT_TRUE(result.output_exceeded);
    // Death by a signal is reported the way a shell does it, as 128 plus the signal number: 137
    // for SIGKILL.
    EXPECT_EQ(result.status, 128 + SIGKILL);
    // Up to 65536 bytes beyond the limit are allowed for, so out may be longer than output_limit.
    // Whether the limit was passed is told by output_exceeded.
    EXPECT_LE(result.out.size(), 1000u + 65536u);

    // Keeping the tail: the program runs to its end, and the last bytes stay.
    root.program("tool", "yes 0123456789 | head -c 110000 >&2; echo last >&2; touch '" + (root.dir / "ended").string() +
                             "'; exit 3\n");
    // The call object is used again, so the limit of 1000 still holds. The program writes 110000
    // bytes in lines of 11 and then five more; of these 110005 the last 1000 must stay. The status
    // is the program's own 3, not 137, and the file ended shows that it was not stopped, though
    // output_exceeded is true.
    call.out = Output::discard;
    call.keep_tail = true;
    result = run_program(call);
    EXPECT_TRUE(result.output_exceeded);
    EXPECT_EQ(result.status, 3);
    EXPECT_TRUE(fs::exists(root.dir / "ended"));
    ASSERT_EQ(result.err.size(), 1000u);
    EXPECT_TRUE(result.err.ends_with("0123456789\nlast\n"));
}

TEST_F(UpdaterTest, InstalledVersion) {
    // The version counts only behind the program's name and with exit status 0; the other answers
    // give an empty string. Space around the line is trimmed. A missing program is different: it
    // throws, which in a later test keeps main from recording any status.
    const std::pair<std::string, std::string> cases[] = {
        {"echo 'quorvel-agent 1.2.3'", "1.2.3"},
        {"echo '  quorvel-agent 1.2.3  '", "1.2.3"},
        {"echo '1.2.3'", ""},
        {"echo 'quorvel-agent'", ""},
        {"echo 'quorvel-agent 1.2.3'; exit 1", ""},
    };
    for (const auto& [body, expected] : cases) {
        root.program("quorvel-agent", body + "\n");
        EXPECT_EQ(updater.installed_version(), expected) << body;
    }
    fs::remove(root.bin / "quorvel-agent");
    EXPECT_THROW(updater.installed_version(), FileNotFoundError);
}

// --- request and status files ------------------------------------------------

TEST_F(UpdaterTest, LoadRequest) {
    root.queue_request();
    const UpdateRequest request = updater.load_request();
    EXPECT_EQ(request.request_id, "req-0001");
    EXPECT_EQ(request.target_version, "0.1.0");
    EXPECT_EQ(request.download_token, TOKEN);

    // Valid JSON, but without targetVersion. This, the missing file and the link below end in the
    // same message, so the text does not tell them apart.
    const fs::path path = updater.paths.request;
    write_all(path, R"({"downloadToken":")" + TOKEN + R"(","requestId":"req-0001"})");
    EXPECT_EQ(failure_of([&] { updater.load_request(); }), "Invalid Agent update request");
    fs::remove(path);
    EXPECT_EQ(failure_of([&] { updater.load_request(); }), "Invalid Agent update request");
    root.queue_request();
    fs::rename(path, root.dir / "real.json");
    fs::create_symlink(root.dir / "real.json", path);
    EXPECT_EQ(failure_of([&] { updater.load_request(); }), "Invalid Agent update request");
}

// A named pipe at the request path is refused without waiting for a writer.
TEST_F(UpdaterTest, LoadRequestDoesNotBlockOnAPipe) {
    const fs::path path = updater.paths.request;
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto result = std::async(std::launch::async, [&] { return failure_of([&] { updater.load_request(); }); });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // The future from std::async waits for its task when destroyed, so leaving the test with
        // the reader still blocked would hang. Opening the pipe for writing lets the reader's open
        // return.
        const int fd = ::open(path.c_str(), O_WRONLY);  // releases the blocked reader
        ::close(fd);
        FAIL() << "load_request waited for a writer";
    }
    EXPECT_EQ(result.get(), "Invalid Agent update request");
}

// The update process looks for the request in the data directory the service
// is configured with, not only the default one.
TEST(UpdaterPaths, RequestFollowsTheConfiguredDataDirectory) {
    EXPECT_EQ(UpdaterPaths::installed(Environment()).request, fs::path(REQUEST_PATH));
    // The setting moves the request alone; status, trusted key and curl keep their fixed places,
    // as the checks below show. A doubled or trailing slash in the setting leads to the same file.
    EXPECT_EQ(UpdaterPaths::installed(Environment({"QUORVEL_DATA_DIR=/srv/agent//data/"})).request,
              fs::path("/srv/agent/data/update-request.json"));
    const UpdaterPaths paths = UpdaterPaths::installed(Environment({"QUORVEL_DATA_DIR=/srv/agent"}));
    EXPECT_EQ(paths.status, fs::path(STATUS_PATH));
    EXPECT_EQ(paths.trusted_key, fs::path(TRUSTED_KEY));
    EXPECT_EQ(paths.curl, "/usr/bin/curl");
}

TEST_F(UpdaterTest, AtomicStatusFileForm) {
    // This mask would take the group's read permission from a new file, so the 0640 found below
    // must have been set explicitly. The mask belongs to the whole process and is put back right
    // after the write.
    const mode_t old_mask = ::umask(077);
    const UpdateRequest request{"req-0001", "0.1.0", TOKEN};
    std::string message = "ü";
    // One character of two bytes and 600 of one byte make 601 characters. The expected text keeps
    // 500 of them, the ü and 499 m, so the cut counts characters; at 500 bytes only 498 m would
    // remain.
    message += std::string(600, 'm');
    updater.atomic_status(request, "running", "verifying", 55, message);
    ::umask(old_mask);
    const fs::path status = updater.paths.status;
    EXPECT_EQ(read_all(status), R"({"currentVersion":"0.0.32","message":"\u00fc)" + std::string(499, 'm') +
                                     R"(","phase":"verifying","progress":55,"requestId":"req-0001","startedAt":1700000000,)"
                                     R"("state":"running","targetVersion":"0.1.0","updatedAt":1700000000})");
    EXPECT_EQ(testing::file_mode(status), 0640u);
    EXPECT_EQ(testing::file_mode(status.parent_path()), 0700u);  // 0750 less the umask

    // Each write 30 s after the one before: the start it takes.
    const UpdateRequest other{"req-0002", "0.2.0", TOKEN};
    // The clock moves on by 30 before each row: the first write falls on 1700000030, the fourth on
    // 1700000120. The start is kept when the id matches the previous record, except where running
    // follows failed; so the third row, failed after running, still shows the 1700000060 of the
    // second.
    const struct {
        UpdateRequest request;
        const char* state;
        const char* started;
    } writes[] = {
        {request, "running", "1700000000"},  // the same request keeps its start
        {other, "running", "1700000060"},    // another starts anew
        {other, "failed", "1700000060"},
        {other, "running", "1700000120"},    // a new run under an id whose run has ended starts anew
        {other, "failed", "1700000120"},
        {UpdateRequest{}, "failed", "1700000180"},  // the placeholder's empty id matches a previous
        {UpdateRequest{}, "failed", "1700000180"},  // empty id, never a missing one
    };
    for (const auto& write : writes) {
        updater.clock += 30;
        updater.atomic_status(write.request, write.state, "complete", 100, "x");
        EXPECT_EQ(field(updater.records.back(), "startedAt"), write.started) << write.request.request_id << write.state;
        EXPECT_EQ(field(updater.records.back(), "updatedAt"), std::to_string(updater.clock));
    }
    // None of these gives a start to keep: the first has no requestId, so its 5 must not be taken;
    // the second cannot be parsed; the third has the matching empty id but no startedAt. Each
    // write then falls back to the current time instead of failing.
    for (const char* previous : {R"({"state":"running","startedAt":5})", "not json", "{\"requestId\":\"\",\"x\":\"\xc3\xa9\"}"}) {
        write_all(status, previous);
        updater.clock += 1;
        updater.atomic_status(UpdateRequest{}, "failed", "complete", 100, "x");
        EXPECT_EQ(field(updater.records.back(), "startedAt"), std::to_string(updater.clock)) << previous;
    }

    // An existing directory keeps its mode; the file is set to 0640 whatever the umask.
    fs::permissions(status.parent_path(), fs::perms::owner_all | fs::perms::group_all | fs::perms::others_exec);
    updater.atomic_status(request, "running", "verifying", 55, "x");
    EXPECT_EQ(testing::file_mode(status.parent_path()), 0771u);
    EXPECT_EQ(testing::file_mode(status), 0640u);
    EXPECT_EQ(std::distance(fs::directory_iterator(status.parent_path()), fs::directory_iterator()), 1);
}

// What a power loss during a write leaves with this process id is stale: the
// status has one writer at a time.
TEST_F(UpdaterTest, AtomicStatusReplacesATakenTemporaryName) {
    const UpdateRequest request{"req-0001", "0.1.0", TOKEN};
    updater.atomic_status(request, "running", "preparing", 10, "first");
    const fs::path status = updater.paths.status;
    // Repeats the updater's own naming for its temporary file. The write has to get past the name
    // being taken and leave nothing under it. Should the naming change, the file with crash would
    // stay and the last check would fail.
    const fs::path leftover = status.parent_path() / (".status.json." + std::to_string(::getpid()));
    write_all(leftover, "crash");
    updater.atomic_status(request, "running", "verifying", 55, "second");
    EXPECT_NE(read_all(status).find("second"), std::string::npos);
    EXPECT_FALSE(fs::exists(leftover));
}

// --- signatures, downloads, identity, installation ---------------------------

TEST_F(UpdaterTest, FingerprintListing) {
    const fs::path home = root.dir / "home";
    fs::create_directory(home);
    // The fingerprint is the tenth field of the first fpr line that has one, put into uppercase.
    // In the second case the first line has too few fields and is passed over; in the third no
    // line qualifies.
    const std::pair<std::string, std::string> cases[] = {
        {"fpr:::::::::abcdef0123:\nfpr:::::::::FFFF:\n", "ABCDEF0123"},
        {"fpr:::::::\nfpr:::::::::1234abcd\n", "1234ABCD"},
        {"pub:u:255:22\nfpr:::::\n", "Trusted release key has no fingerprint"},
        {"", "Trusted release key has no fingerprint"},
    };
    for (const auto& [listing, expected] : cases) {
        root.set("listing", listing);
        EXPECT_EQ(failure_of([&] { throw UpdateFailure(updater.fingerprint(root.dir / "release.asc", home)); }),
                  expected);
    }
    const auto gpg = root.calls_of("gpg");
    ASSERT_GE(gpg.size(), 2u);
    EXPECT_EQ(gpg[0], (std::vector<std::string>{"gpg", "--batch", "--quiet", "--homedir", home.string(), "--import",
                                                (root.dir / "release.asc").string()}));
    EXPECT_EQ(gpg[1], (std::vector<std::string>{"gpg", "--batch", "--homedir", home.string(), "--with-colons",
                                                "--fingerprint"}));
    root.set("import-fails", "");
    // The listing is still the empty one from the last case, so an ignored import failure would
    // show up as the no fingerprint message instead.
    EXPECT_EQ(failure_of([&] { updater.fingerprint(root.dir / "release.asc", home); }),
              "gpg: no valid OpenPGP data found.");
}

TEST_F(UpdaterTest, DownloadArgumentsAndTheTokenFile) {
    write_all(root.www / "file.bin", std::string(1000, 'x'));
    const fs::path destination = root.dir / "file.bin";
    updater.download("https://cloud.example/r/file.bin", destination, 1000, TOKEN);
    EXPECT_EQ(fs::file_size(destination), 1000u);
    const auto curl = root.calls_of("curl");
    ASSERT_EQ(curl.size(), 1u);
    std::vector<std::string> arguments = curl[0];
    // The token travels in a private file that is gone after the call.
    const auto header = std::find(arguments.begin(), arguments.end(), "--header");
    ASSERT_NE(header, arguments.end());
    // curl reads headers from the file named after the @, so the path starts one character in. The
    // name is checked on its own here and then replaced by @FILE, so that the whole argument list
    // can be compared.
    const std::string header_file = header[1].substr(1);
    EXPECT_EQ(header[1][0], '@');
    EXPECT_FALSE(fs::exists(header_file));
    EXPECT_EQ(fs::path(header_file).parent_path(), destination.parent_path());  // the run's private directory
    header[1] = "@FILE";
    // With --max-redirs 0 a redirect is a failure even though --location is given, and =https
    // admits no other protocol, so the header is not carried on to another address.
    EXPECT_EQ(arguments, (std::vector<std::string>{
                             "curl", "--fail", "--silent", "--show-error", "--location", "--max-redirs", "0", "--proto",
                             "=https", "--proto-redir", "=https", "--tlsv1.2", "--header", "@FILE", "--max-filesize",
                             "1000", "--connect-timeout", "30", "--max-time", "120", "--speed-limit", "1",
                             "--speed-time", "30", "--output", destination.string(), "https://cloud.example/r/file.bin"}));
    EXPECT_EQ(root.notes(), (std::vector<std::string>{"header 600 Authorization: Bearer " + TOKEN}));
    EXPECT_FALSE(contains_token(root.calls()));

    // The time limit depends on the size bound: 120 seconds for 1000 bytes above, 1200 for the
    // package limit. The element after the found option is its value.
    updater.download("https://cloud.example/r/file.bin", destination, PACKAGE_MAX_BYTES, TOKEN);
    const auto package_call = root.calls_of("curl").back();
    EXPECT_EQ(*(std::find(package_call.begin(), package_call.end(), "--max-time") + 1), "1200");
}

TEST_F(UpdaterTest, DownloadSizeBounds) {
    const fs::path destination = root.dir / "file.bin";
    write_all(root.www / "file.bin", std::string(1000, 'x'));
    EXPECT_EQ(failure_of([&] { updater.download("https://c/file.bin", destination, 999, TOKEN); }),
              "Downloaded update file exceeds its size limit");
    EXPECT_EQ(failure_of([&] { updater.download("https://c/missing.bin", destination, 999, TOKEN); }),
              "curl: (22) The requested URL returned error: 404");

    // A body without a length is stopped one byte past the bound, not after
    // it has filled the disk.
    root.program("curl", "while [ $# -gt 2 ]; do shift; done; head -c 67108864 /dev/zero > \"$1\"\n");
    // The program drops arguments until the last two, destination and URL, are left, and then
    // writes 64 MiB without looking at --max-filesize. So the bound has to hold without curl's
    // help.
    EXPECT_EQ(failure_of([&] { updater.download("https://c/file.bin", destination, 1000, TOKEN); }),
              "Downloaded update file exceeds its size limit");
    EXPECT_EQ(fs::file_size(destination), 1001u);
    // The limit was only the program's: this process writes as before.
    write_all(root.dir / "big", std::string(100000, 'b'));
    // 100000 bytes are far above the 1001 that the program could write. A file-size limit set on
    // this process instead of the child would cut this file short or kill the test.
    EXPECT_EQ(fs::file_size(root.dir / "big"), 100000u);
}

TEST_F(UpdaterTest, LocalIdentityVersion) {
    struct Case {
        std::string defaults;
        std::string local;
        std::string address;
    };
    const Case cases[] = {
        {"", "", "127.0.0.1:7130"},
        {"QUORVEL_LISTEN_PORT=7443\n", "QUORVEL_LISTEN_PORT=8443\n", "127.0.0.1:8443"},
        {"QUORVEL_LISTEN_PORT=8443\n", "QUORVEL_LISTEN_PORT=7443\n", "127.0.0.1:7443"},
        {"QUORVEL_LISTEN_PORT=7443\nQUORVEL_LISTEN_PORT=0\nQUORVEL_LISTEN_PORT=65536\n", "", "127.0.0.1:7443"},
        {"QUORVEL_LISTEN_PORT=8443x\nQUORVEL_LISTEN_PORT=\"8443\"\nQUORVEL_LISTEN_PORT=8443 # c\n", "", "127.0.0.1:7130"},
        {"  QUORVEL_LISTEN_PORT= 9443  \r\nQUORVEL_LISTEN_PORT =1\nexport QUORVEL_LISTEN_PORT=2\n", "",
         "127.0.0.1:9443"},
        {"QUORVEL_LISTEN_PORT=0000065535\n", "", "127.0.0.1:65535"},
        {"QUORVEL_LISTEN_PORT=1\n", "QUORVEL_LISTEN_PORT=99999999999999999999\n", "127.0.0.1:1"},
        // The host the agent listens on; loopback for a wildcard.
        {"QUORVEL_LISTEN_HOST=0.0.0.0\n", "QUORVEL_LISTEN_HOST=127.0.0.2\n", "127.0.0.2:7130"},
        {"QUORVEL_LISTEN_HOST=192.168.7.5\n", "QUORVEL_LISTEN_HOST= 0.0.0.0 \n", "127.0.0.1:7130"},
        {"QUORVEL_LISTEN_HOST=10.0.0.1\nQUORVEL_LISTEN_HOST=\n", "", "127.0.0.1:7130"},
        {"QUORVEL_LISTEN_HOST=::\n", "", "[::1]:7130"},
        {"QUORVEL_LISTEN_HOST=fd00::5\n", "QUORVEL_LISTEN_PORT=8443\n", "[fd00::5]:8443"},
        {"QUORVEL_LISTEN_HOST=printer.local\n", "QUORVEL_LISTEN_HOST=a/b@c\nQUORVEL_LISTEN_HOST=-x\n",
         "printer.local:7130"},
    };
    for (const auto& c : cases) {
        // Both files go first, because a case with empty text stands for a missing file, not an
        // empty one.
        fs::remove(updater.paths.defaults_env);
        fs::remove(updater.paths.local_env);
        if (!c.defaults.empty()) write_all(updater.paths.defaults_env, c.defaults);
        if (!c.local.empty()) write_all(updater.paths.local_env, c.local);
        EXPECT_EQ(updater.local_identity_version(), "0.0.32");
        const auto call = root.calls_of("curl").back();
        EXPECT_EQ(call, (std::vector<std::string>{"curl", "--fail", "--silent", "--show-error", "--insecure",
                                                  "--connect-timeout", "2", "--max-time", "2", "--max-filesize",
                                                  "65536", "https://" + c.address + "/local/v3/identity"}))
            << c.defaults << c.local;
    }
    // A directory in place of a file is passed over.
    fs::remove(updater.paths.local_env);
    fs::create_directory(updater.paths.local_env);
    EXPECT_EQ(updater.local_identity_version(), "0.0.32");

    // Only an object with an agent member gives a version. The other answers, valid JSON or not,
    // give an empty string instead of an error, so a stray answer reads as the wrong version and
    // no more.
    const std::pair<std::string, std::string> answers[] = {
        {R"({"agent": "1.2.3", "deviceId": "x"})", "1.2.3"},
        {R"({"deviceId": "x"})", ""},
        {R"(["1.2.3"])", ""},
        {"<html>error</html>", ""},
    };
    for (const auto& [answer, expected] : answers) {
        root.set("identity", answer);
        EXPECT_EQ(updater.local_identity_version(), expected) << answer;
    }
    root.program("curl", "echo 'curl: (28) Operation timed out' >&2; exit 28\n");
    EXPECT_EQ(updater.local_identity_version(), "");
    // Whoever holds the port cannot make this process hold more than the bound.
    root.program("curl", "printf '{\"agent\": \"1.2.3\", \"pad\": \"'; head -c 65536 /dev/zero | tr '\\0' x; "
                         "printf '\"}'\n");
    // This answer is well-formed and names 1.2.3, but the padding alone fills the 65536 bytes, so
    // the whole is too long and has to be refused rather than parsed.
    EXPECT_EQ(updater.local_identity_version(), "");
    root.program("curl", "yes\n");
    EXPECT_EQ(updater.local_identity_version(), "");
    // Unlike a bad port, which is skipped, a byte that is not UTF-8 fails the reading of the
    // settings file and throws out of the call.
    write_all(updater.paths.defaults_env, "QUORVEL_LISTEN_PORT=\xff\n");
    EXPECT_THROW(updater.local_identity_version(), UnicodeDecodeError);
}

TEST_F(UpdaterTest, InstallPackage) {
    const fs::path package = root.dir / "quorvel-agent_0.1.0_amd64.deb";
    updater.install_package(package);
    EXPECT_EQ(root.calls_of("apt-get").back(),
              (std::vector<std::string>{"apt-get", "install", "-y", "-o", "Dpkg::Options::=--force-confold",
                                        package.string()}));
    EXPECT_EQ(root.notes().back(), "apt env DEBIAN_FRONTEND=noninteractive QUORVEL_AGENT_DEFER_RESTART=1 KEEP=kept");
    // The installer's variables must not leak into the updater's own environment, which still says
    // dialog; the KEEP entry above shows that the rest is passed on.
    EXPECT_EQ(updater.environment.get("DEBIAN_FRONTEND"), "dialog");
    EXPECT_EQ(updater.error_output, "");

    // A failure: the tail of its error output goes to standard error, one line to the status.
    std::string output = "E: first\n";
    // The é takes two bytes, so a tail measured in bytes would hold fewer characters than
    // INSTALLER_ERROR_TAIL and fail the count below.
    for (int i = 0; i < 1000; ++i) output += "dpkg: noise line " + std::to_string(i) + " é\n";
    output += "E: Sub-process /usr/bin/dpkg returned an error code (1)\n";
    root.set("apt-stderr", output);
    root.set("apt-status", "100");
    EXPECT_EQ(failure_of([&] { updater.install_package(package); }),
              "Agent package installation failed: dpkg: noise line 999 é");
    const std::string stripped = output.substr(0, output.size() - 1);
    ASSERT_EQ(updater.error_output.back(), '\n');
    const std::string tail = updater.error_output.substr(0, updater.error_output.size() - 1);
    EXPECT_TRUE(stripped.ends_with(tail));
    EXPECT_EQ(text::code_points(tail), INSTALLER_ERROR_TAIL);

    updater.error_output.clear();
    root.set("apt-stderr", "");
    EXPECT_EQ(failure_of([&] { updater.install_package(package); }), "Agent package installation failed");
    EXPECT_EQ(updater.error_output, "");
}

// The installer is never stopped for its output (that would leave packages
// half configured): only the end of a long error output is kept, from its
// first whole line on, and still gives the reason and the tail.
TEST_F(UpdaterTest, InstallerErrorOutputBeyondTheBound) {
    const fs::path package = root.dir / "quorvel-agent_0.1.0_amd64.deb";
    const std::string ended = (root.dir / "ended").string();
    root.program("apt-get", "yes 'dpkg: warning: noise \xe2\x82\xac' | head -n 130000 >&2\n"
                            "echo 'E: the real reason' >&2; touch '" + ended + "'; exit 100\n");
    // 130000 lines of 25 bytes make 3250000 bytes. A runner that stopped the program at a bound
    // would not let it write its last line or the file ended, and the reason is found because the
    // end is what is kept.
    EXPECT_EQ(failure_of([&] { updater.install_package(package); }),
              "Agent package installation failed: E: the real reason");
    EXPECT_TRUE(fs::exists(ended));
    EXPECT_TRUE(updater.error_output.ends_with("noise \xe2\x82\xac\nE: the real reason\n"));
    EXPECT_EQ(text::code_points(updater.error_output), INSTALLER_ERROR_TAIL + 1);

    // One long line, its kept end starting inside a character.
    root.program("apt-get", "yes '\xe2\x82\xac' | tr -d '\\n' | head -c 3145728 >&2; exit 100\n");
    // The sentence with its colon and space takes 35 bytes and one euro sign three, which makes
    // 38. The message must start with a whole character, so the broken piece at the start of the
    // kept end has to be dropped.
    EXPECT_EQ(failure_of([&] { updater.install_package(package); }).substr(0, 38),
              "Agent package installation failed: \xe2\x82\xac");
}

// --- the whole run -----------------------------------------------------------

TEST_F(UpdaterTest, ASuccessfulRun) {
    root.queue_request();
    root.serve_release();
    EXPECT_EQ(updater.main(), 0);
    EXPECT_EQ(summaries(), (std::vector<std::string>{
                               "running preparing 10 Preparing update",
                               "running downloading 20 Downloading stable release manifest",
                               "running downloading 35 Downloading Agent package",
                               "running verifying 55 Verifying signatures and checksum",
                               "running installing 70 Installing Agent package",
                               "running restarting 85 Restarting Agent service",
                               "running health_check 95 Verifying Agent service",
                               "succeeded complete 100 Agent update completed",
                           }));
    for (std::size_t i = 0; i < updater.records.size(); ++i) {
        // The version in a record is the one installed at that write. The first five records, up
        // to installing, come before the installer has run and show the old one; from restarting
        // on it is the new one.
        EXPECT_EQ(field(updater.records[i], "currentVersion"), i < 5 ? "\"0.0.32\"" : "\"0.1.0\"") << i;
        EXPECT_EQ(field(updater.records[i], "requestId"), "\"req-0001\"");
        EXPECT_EQ(field(updater.records[i], "targetVersion"), "\"0.1.0\"");
    }
    EXPECT_FALSE(fs::exists(updater.paths.request));
    EXPECT_FALSE(temporary_left());
    EXPECT_FALSE(contains_token(root.calls()));

    std::vector<std::string> order;
    for (const auto& call : root.calls()) {
        if (call[0] == "quorvel-agent") continue;
        std::string label = call[0] + " " + call[1];
        // The gpg subcommand has no fixed place: with --quiet as the third word it has index 5, as
        // in the import, otherwise index 4, as in listing and verifying.
        if (call[0] == "gpg") label = "gpg " + call[call[2] == "--quiet" ? 5 : 4];
        order.push_back(label);
    }
    // The key is read before anything is downloaded, and both signatures are verified before
    // apt-get runs; a step moved behind the installer would let an unverified package in. The
    // first five curl calls are the downloads, the last two the local probe and the completion.
    EXPECT_EQ(order, (std::vector<std::string>{
                         "dpkg --print-architecture", "gpg --import", "gpg --with-colons", "curl --fail", "curl --fail",
                         "curl --fail", "curl --fail", "curl --fail", "gpg --verify", "gpg --verify",
                         "apt-get install", "gpgconf --homedir", "systemctl daemon-reload", "systemctl restart",
                         "systemctl is-active", "curl --fail", "curl --fail"}));
    // The gpg-agent of the private home is stopped while the home still exists.
    const auto notes = root.notes();
    EXPECT_NE(std::find(notes.begin(), notes.end(), "gpgconf home present"), notes.end());
    EXPECT_EQ(root.calls_of("gpgconf").front()[4], "all");

    // The completion: once, with its own private header file and time limits.
    const auto completion = root.calls_of("curl").back();
    EXPECT_EQ(completion.back(), std::string(BASE_URL) + "/api/v3/agent-downloads/complete");
    EXPECT_EQ(std::find(completion.begin(), completion.end(), "--retry"), completion.end());
    EXPECT_NE(std::find(completion.begin(), completion.end(), "--connect-timeout"), completion.end());
    EXPECT_EQ(*(std::find(completion.begin(), completion.end(), "--max-time") + 1), "60");
    EXPECT_EQ(*(std::find(completion.begin(), completion.end(), "--data") + 1), R"({"version":"0.1.0"})");
    EXPECT_EQ(notes.back(), R"(complete {"version":"0.1.0"})");
    EXPECT_EQ(notes[notes.size() - 2], "header 600 Authorization: Bearer " + TOKEN);
}

// A healthy install whose completion call fails is a completed update with a warning.
TEST_F(UpdaterTest, AFailedCompletionCallIsAWarning) {
    root.queue_request();
    root.serve_release();
    root.set("complete-fails", "");
    EXPECT_EQ(updater.main(), 0);
    // Still succeeded, with exit 0: the new version is already running and healthy, so only the
    // message mentions the failed report.
    EXPECT_EQ(summaries().back(),
              "succeeded complete 100 Agent update completed; reporting the download to Quorvel Cloud failed: "
              "curl: (22) The requested URL returned error: 500");
    EXPECT_EQ(root.calls_of("curl").size(), 7u);  // five downloads, one probe, one completion
}

TEST_F(UpdaterTest, FailuresEndTheRunAndInstallNothing) {
    const std::string package = "quorvel-agent_0.1.0_amd64.deb";
    struct Case {
        const char* name;
        std::function<void(FakeRoot&)> setup;
        std::string message;
        std::size_t records;  // written before the failure record
        std::size_t downloads;
        std::size_t verifications;
    };
    // The counts show how far each run gets. One record means it ended while preparing, two at the
    // manifest, three at the package, four while verifying. With a bad signature on the checksum
    // list one verification has run, with a bad package signature two, so the list is verified
    // first; the digest is compared after both.
    const Case cases[] = {
        {"architecture", [](FakeRoot& r) { r.set("arch", "armhf\n"); }, "Unsupported architecture: armhf", 1, 0, 0},
        {"key import", [](FakeRoot& r) { r.set("import-fails", ""); }, "gpg: no valid OpenPGP data found.", 1, 0, 0},
        {"manifest missing", [](FakeRoot& r) { std::filesystem::remove(r.www / "agent-stable.json"); },
         "curl: (22) The requested URL returned error: 404", 2, 1, 0},
        {"manifest not JSON", [](FakeRoot& r) { write_all(r.www / "agent-stable.json", "{"); },
         "Invalid Agent release manifest", 2, 1, 0},
        {"manifest not UTF-8", [](FakeRoot& r) { write_all(r.www / "agent-stable.json", "\"\xff\""); },
         "Invalid Agent release manifest", 2, 1, 0},
        {"manifest not an object", [](FakeRoot& r) { write_all(r.www / "agent-stable.json", "[]"); }, "TypeError", 2,
         1, 0},
        {"other version", [](FakeRoot& r) { r.serve_release("0.2.0"); },
         "Requested version is no longer the stable release", 2, 1, 0},
        {"package missing", [&](FakeRoot& r) { std::filesystem::remove(r.www / package); },
         "curl: (22) The requested URL returned error: 404", 3, 2, 0},
        {"checksum list signature",
         [](FakeRoot& r) { write_all(r.www / "SHA256SUMS.asc", "forged"); }, "gpg: BAD signature from \"Test\"", 4, 5,
         1},
        {"package signature", [&](FakeRoot& r) { write_all(r.www / (package + ".asc"), "forged"); },
         "gpg: BAD signature from \"Test\"", 4, 5, 2},
        {"package digest", [&](FakeRoot& r) { write_all(r.www / package, "other bytes"); },
         "Agent package checksum does not match the manifest", 4, 5, 2},
        {"checksum list", [](FakeRoot& r) { write_all(r.www / "SHA256SUMS", std::string(64, 'a') + "  x.deb\n"); },
         "Signed checksums do not contain the selected package", 4, 5, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own root, since the counts below would otherwise include the calls of
        // the cases before.
        FakeRoot fresh;
        fresh.queue_request();
        fresh.serve_release();
        c.setup(fresh);
        RecordingUpdater run(fresh.paths(), fresh.environment());
        EXPECT_EQ(run.main(), 1);
        ASSERT_EQ(run.records.size(), c.records + 1);
        EXPECT_EQ(summary(run.records.back()), "failed complete 100 " + c.message);
        EXPECT_EQ(field(run.records.back(), "requestId"), "\"req-0001\"");
        EXPECT_EQ(fresh.calls_of("curl").size(), c.downloads);
        std::size_t verifications = 0;
        for (const auto& call : fresh.calls_of("gpg")) verifications += call[4] == "--verify";
        EXPECT_EQ(verifications, c.verifications);
        EXPECT_TRUE(fresh.calls_of("apt-get").empty());
        EXPECT_TRUE(fresh.calls_of("systemctl").empty());
        // A failed run cleans up like a successful one and uses up its request, so the next start
        // does not repeat it.
        EXPECT_TRUE(fs::is_empty(fresh.tmp));
        EXPECT_FALSE(fs::exists(run.paths.request));
    }
}

TEST_F(UpdaterTest, TheCloudBaseUrlMustBeABareHttpsOrigin) {
    struct Case {
        const char* url;
        bool accepted;
    };
    // Accepted are https in either letter case, a host, perhaps a port from 1 to 65535, and
    // trailing slashes. A path, query, fragment or user name, an unclosed bracket or a missing
    // host is refused.
    const Case cases[] = {
        {"https://cloud.example", true},       {"https://cloud.example///", true},
        {"HTTPS://cloud.example", true},       {"https://cloud.example:1", true},
        {"https://cloud.example:65535", true}, {"https://[::1]:8443", true},
        {"", false},                           {"http://cloud.example", false},
        {"https://cloud.example/api", false},  {"https://cloud.example?x=1", false},
        {"https://cloud.example#f", false},    {"https://user@cloud.example", false},
        {"https://u:p@cloud.example", false},  {"https://cloud.example:0", false},
        {"https://cloud.example:65536", false}, {"https://cloud.example:x", false},
        {"https://[::1", false},               {"https://", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        FakeRoot fresh;
        fresh.queue_request();
        RecordingUpdater run(fresh.paths(), fresh.environment().with("QUORVEL_CLOUD_HTTP_URL", c.url));
        // Both kinds fail, because no release is served, so the exit code cannot tell them apart.
        // The records do: preparing, downloading and failed for an accepted URL, just preparing
        // and failed for a refused one.
        EXPECT_EQ(run.main(), 1);
        if (c.accepted) {
            // It gets as far as the manifest (which the fake does not serve).
            ASSERT_EQ(run.records.size(), 3u);
            EXPECT_EQ(fresh.calls_of("curl").size(), 1u);
        } else {
            ASSERT_EQ(run.records.size(), 2u);
            EXPECT_EQ(summary(run.records.back()), "failed complete 100 Invalid Quorvel Cloud update URL");
        }
    }
    FakeRoot fresh;
    fresh.queue_request();
    // No address is set at all here: the run ends as with a bad one, with no default to fall back
    // on.
    RecordingUpdater run(fresh.paths(), Environment({"PATH=/usr/bin:/bin"}));
    EXPECT_EQ(run.main(), 1);
    EXPECT_EQ(summary(run.records.back()), "failed complete 100 Invalid Quorvel Cloud update URL");
}

TEST_F(UpdaterTest, AfterTheInstall) {
    struct Case {
        const char* name;
        std::function<void(FakeRoot&)> setup;
        std::string last;
        double slept;
        int attempts = HEALTH_ATTEMPTS;
    };
    // One second is slept after each failed attempt, the last one included. Healthy on the 30th
    // means 29 failures and 29 seconds; not healthy within 30 attempts means 30. The cases with
    // two attempts give 2. A failure of the installer or of the restart ends the run before the
    // first attempt, with no sleep.
    const Case cases[] = {
        {"installer fails",
         [](FakeRoot& r) {
             r.set("apt-status", "100");
             r.set("apt-stderr", "E: Could not open lock file /var/lib/dpkg/lock-frontend - open (13: Permission denied)\n");
         },
         "failed complete 100 Agent package installation failed: E: Could not open lock file "
         "/var/lib/dpkg/lock-frontend - open (13: Permission denied)",
         0},
        {"healthy on the 30th attempt", [](FakeRoot& r) { r.set("active-from", "30"); },
         "succeeded complete 100 Agent update completed", 29},
        {"never active", [](FakeRoot& r) { r.set("active-from", "31"); },
         "failed complete 100 Updated Agent service did not become healthy", 30},
        {"old version still installed", [](FakeRoot& r) { r.set("new-version", "0.0.32"); },
         "failed complete 100 Updated Agent service did not become healthy", 2, 2},
        {"identity answers another version", [](FakeRoot& r) { r.set("identity", R"({"agent":"0.0.32"})"); },
         "failed complete 100 Updated Agent service did not become healthy", 2, 2},
        {"restart fails",
         [](FakeRoot& r) {
             r.program("systemctl", "[ \"$1\" = restart ] && { echo 'Job failed.' >&2; exit 1; }; exit 0\n");
         },
         "failed complete 100 Job failed.", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRoot fresh;
        fresh.queue_request();
        fresh.serve_release();
        c.setup(fresh);
        RecordingUpdater run(fresh.paths(), fresh.environment());
        run.health_attempts = c.attempts;
        run.main();
        EXPECT_EQ(summary(run.records.back()), c.last);
        EXPECT_EQ(run.slept, c.slept);
        EXPECT_TRUE(fs::is_empty(fresh.tmp));
    }
    // While the installed program still reports the old version, the local API is not asked.
    FakeRoot fresh;
    fresh.queue_request();
    fresh.serve_release();
    fresh.set("new-version", "0.0.32");
    RecordingUpdater run(fresh.paths(), fresh.environment());
    run.health_attempts = 2;
    run.main();
    // Five are the downloads alone: neither the local probe nor the completion has been called.
    EXPECT_EQ(fresh.calls_of("curl").size(), 5u);
}

TEST_F(UpdaterTest, MainRecordsAnInvalidRequestAndRemovesItOnceRecorded) {
    // Missing: an empty id; a second run keeps the first one's start.
    EXPECT_EQ(updater.main(), 1);
    updater.clock += 100;
    EXPECT_EQ(updater.main(), 1);
    ASSERT_EQ(updater.records.size(), 2u);
    EXPECT_EQ(json::write_file(updater.records.back()),
              R"({"currentVersion":"0.0.32","message":"Invalid Agent update request","phase":"complete",)"
              R"("progress":100,"requestId":"","startedAt":1700000000,"state":"failed","targetVersion":"",)"
              R"("updatedAt":1700000100})");

    // A link is removed itself, not what it points at.
    root.queue_request();
    const fs::path request = updater.paths.request;
    fs::rename(request, root.dir / "target.json");
    fs::create_symlink(root.dir / "target.json", request);
    EXPECT_EQ(updater.main(), 1);
    EXPECT_FALSE(fs::is_symlink(request));
    EXPECT_TRUE(fs::exists(root.dir / "target.json"));

    // When even the failure record cannot be written, the error ends the
    // process, and the request stays for the next run.
    root.queue_request();
    // The status holds the installed version, so without the program no record can be made, not
    // even the one for the failure. With nothing recorded, the request has to survive.
    fs::remove(root.bin / "quorvel-agent");
    EXPECT_THROW(updater.main(), FileNotFoundError);
    EXPECT_TRUE(fs::exists(request));
}

// What killed runs left in the temporary base goes at the next start, the
// gpg-agent of an OpenPGP home stopped first; a directory that a running
// process holds, and what is not this updater's, stay.
TEST_F(UpdaterTest, MainRemovesWhatKilledRunsLeft) {
    const fs::path killed = root.tmp / "quorvel-agent-update-Kq3xZ1";
    const fs::path held = root.tmp / "quorvel-agent-update-Hd8pW2";
    const fs::path legacy = root.tmp / "quorvel-agent-auth-Xy12ab";
    const fs::path foreign = root.tmp / "quorvel-agent-update-Fo4rgn";
    fs::create_directories(killed / "gnupg");
    write_all(killed / "authorization-a1b2c3", "Authorization: Bearer " + TOKEN + "\n");
    fs::create_directories(held);
    fs::create_directories(foreign);
    // Giving the directory away takes privileges. Where it works, the directory belongs to another
    // user and must stay; where it does not, it is this user's own leftover and must go. The later
    // check on foreign compares with this result.
    const bool owned_by_another = ::chown(foreign.c_str(), 65534, 65534) == 0;
    write_all(legacy, "Authorization: Bearer " + TOKEN + "\n");
    write_all(root.tmp / "unrelated", "x");
    // An flock belongs to the open directory, not to the process, so this one blocks the updater
    // although both run in the same process, just as a lock held by another process would.
    const int holder = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    EXPECT_EQ(updater.main(), 1);  // no request
    ::close(holder);

    EXPECT_FALSE(fs::exists(killed));
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(fs::exists(root.tmp / "unrelated"));
    EXPECT_EQ(fs::exists(foreign), owned_by_another);
    EXPECT_EQ(root.calls_of("gpgconf"), (std::vector<std::vector<std::string>>{
                                            {"gpgconf", "--homedir", (killed / "gnupg").string(), "--kill", "all"}}));
}

// A second update process leaves the status and the request to the one that
// holds the status directory.
TEST_F(UpdaterTest, OneUpdateProcessAtATime) {
    root.queue_request();
    root.serve_release();
    fs::create_directories(updater.paths.status.parent_path());
    const int holder = ::open(updater.paths.status.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    EXPECT_EQ(updater.main(), 1);
    EXPECT_EQ(updater.error_output, "Another Agent update process is running\n");
    // Not even the version of the installed program has been asked for, so the lock is tried
    // before the first step.
    EXPECT_TRUE(root.calls().empty());
    EXPECT_FALSE(fs::exists(updater.paths.status));
    EXPECT_TRUE(fs::exists(updater.paths.request));
    ::close(holder);
    EXPECT_EQ(updater.main(), 0);
    EXPECT_FALSE(fs::exists(updater.paths.request));
}

// A run that has not written its status for long counts as dead to the agent,
// which then accepts a new order and renames it over the request file while
// the run goes on. A run removes only the file it loaded, holding the bytes it
// read: a new order stays for the next run.
TEST_F(UpdaterTest, OnlyTheLoadedRequestIsRemoved) {
    const fs::path request = updater.paths.request;
    root.queue_request();
    const std::string first = read_all(request);
    const std::string next = R"({"downloadToken":")" + TOKEN + R"(","requestId":"req-0002","targetVersion":"0.2.0"})";
    const std::string set_r = "r='" + request.string() + "'\n";
    struct Case {
        const char* name;
        bool queued;          // a request waits when the run starts
        std::string program;  // the fake that changes the request path, and how
        std::string change;
        int exit;
        std::optional<std::string> left;  // at the request path afterwards
    };
    // Both the file and its bytes count. cp and mv bring the same bytes in a new file, and the
    // order stays; cat puts new bytes into the same file, and it stays too. The dpkg case prints
    // armhf to make the run fail as an unsupported architecture. In the quorvel-agent case the
    // test with -f is needed, as that program can run more than once while there is just one file
    // to move.
    const Case cases[] = {
        {"a new order during the run", true, "apt-get", R"(mv "$c/next" "$r")", 0, next},
        {"the same order again", true, "apt-get", R"(cp "$r" "$c/again"; mv "$c/again" "$r")", 0, first},
        {"rewritten in place", true, "apt-get", R"(cat "$c/next" > "$r")", 0, next},
        {"a new order during a failing run", true, "dpkg", R"(mv "$c/next" "$r"; echo armhf; exit 0)", 1, next},
        {"removed during the run", true, "apt-get", R"(rm "$r")", 0, std::nullopt},
        {"an order after a run that found none", false, "quorvel-agent", R"([ -f "$c/next" ] && mv "$c/next" "$r")",
         1, next},
        {"untouched", true, "apt-get", "", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRoot fresh;
        if (c.queued) fresh.queue_request();
        fresh.serve_release();
        fresh.set("next", next);
        fresh.set("hook-" + c.program, "r='" + fresh.paths().request.string() + "'\n" + c.change + "\n");
        RecordingUpdater run(fresh.paths(), fresh.environment());
        EXPECT_EQ(run.main(), c.exit);
        // The status goes on naming the order the run began with, even when another already lies
        // at the request path.
        EXPECT_EQ(field(run.records.back(), "requestId"), c.queued ? "\"req-0001\"" : "\"\"");
        if (c.left) {
            EXPECT_EQ(read_all(run.paths.request), *c.left);
        } else {
            EXPECT_FALSE(fs::exists(run.paths.request));
        }
    }

    // The next run carries out the new order and removes it.
    root.set("next", next);
    // Once the first run has moved the file, the test with -f keeps the installer call of the
    // second run from moving anything.
    root.set("hook-apt-get", set_r + R"([ -f "$c/next" ] && mv "$c/next" "$r")" + "\n");
    root.serve_release();
    EXPECT_EQ(updater.main(), 0);
    EXPECT_EQ(read_all(request), next);
    // The new order asks for 0.2.0, and a run accepts only the version that is currently the
    // stable release. The installed program has to report it too, or the health check would fail.
    root.serve_release("0.2.0");
    root.set("new-version", "0.2.0");
    RecordingUpdater later(root.paths(), root.environment());
    EXPECT_EQ(later.main(), 0);
    EXPECT_EQ(summary(later.records.back()), "succeeded complete 100 Agent update completed");
    EXPECT_EQ(field(later.records.back(), "requestId"), "\"req-0002\"");
    EXPECT_EQ(field(later.records.back(), "targetVersion"), "\"0.2.0\"");
    EXPECT_FALSE(fs::exists(request));
}

}  // namespace
}  // namespace quorvel::update
