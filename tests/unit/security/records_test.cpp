/*
 * Checks the loading, saving and clearing of small JSON records in a data directory, the atomic
 * replacement of files and the sweep of left-over temporaries. Each test makes its own TempDir,
 * plants exact bytes or file-system objects in it, calls the code under test, then checks the
 * returned value, the problem text or the directory itself. No files pass from one test to
 * another. Within a test one path is often reused for several cases, so the removals between them
 * must keep their order.
 */
#include <gtest/gtest.h>

#include <tuple>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "security/files.hpp"
#include "security/identity.hpp"
#include "security/records.hpp"
#include "support.hpp"

namespace quorvel::security {
namespace {
using namespace test;
namespace fs = std::filesystem;

// One grantVersion literal to splice into an otherwise valid record, so that this member alone
// decides the outcome.
struct GrantVersionCase {
    const char* member;  // JSON text of grantVersion, or nullptr for no member
    std::optional<std::int64_t> expected;  // nullopt: the whole file is absent
};

TEST(BindingReader, GrantVersionIsReadLikeAnInteger) {
    const GrantVersionCase cases[] = {
        {nullptr, 1},         {"0", 1},         {"-5", 1},          {"false", 1},
        {"true", 1},          {"2.9", 2},       {"\"7\"", 7},       {"\" +7 \"", 7},
        {"\"-3\"", 1},        {"5", 5},         {"9223372036854775807", 9223372036854775807LL},
        {"null", std::nullopt}, {"[]", std::nullopt}, {"{}", std::nullopt},
        {"\"1_2\"", 12},      {"\"seven\"", std::nullopt}, {"\"7.0\"", std::nullopt}, {"\"\"", std::nullopt},
        {"\"_7\"", std::nullopt}, {"\"7_\"", std::nullopt}, {"\"1__2\"", std::nullopt},
        {"NaN", std::nullopt}, {"Infinity", std::nullopt},
        // Beyond the 64-bit range the record cannot hold the version.
        {"1e300", std::nullopt}, {"\"99999999999999999999\"", std::nullopt},
    };
    TempDir dir;
    for (const auto& c : cases) {
        // The object is left open here so that the member can follow; for 5 the finished text ends
        // in ,"grantVersion":5}.
        std::string text = R"({"bindingId":"b-1","credential":"secret")";
        if (c.member) text += std::string(",\"grantVersion\":") + c.member;
        text += "}";
        write_all(dir / BINDING_FILE, text);
        auto binding = load_device_binding(dir.path());
        SCOPED_TRACE(text);
        if (!c.expected) {
            EXPECT_FALSE(binding.has_value());
            continue;
        }
        // ASSERT rather than EXPECT, because the lines below dereference the optional.
        ASSERT_TRUE(binding.has_value());
        EXPECT_EQ(binding->binding_id, "b-1");
        EXPECT_EQ(binding->credential, "secret");
        EXPECT_EQ(binding->grant_version, *c.expected);
    }
}

// Goes through the pending reader, which must turn down broken records with nullopt and not with
// an exception. Valid JSON is not enough: it must be an object holding both members, neither of
// them empty.
TEST(BindingReader, AbsentForMalformedFiles) {
    const std::string cases[] = {
        R"({"bindingId":"","credential":"c"})",
        R"({"bindingId":"b","credential":""})",
        R"({"credential":"c"})",
        R"({"bindingId":"b"})",
        R"(["b","c"])",
        R"("text")",
        "42",
        "",
        "{not json",
        "\xEF\xBB\xBF{\"bindingId\":\"b\",\"credential\":\"c\"}",  // byte-order mark
        "{\"bindingId\":\"b\xff\",\"credential\":\"c\"}",         // invalid UTF-8
    };
    TempDir dir;
    for (const auto& text : cases) {
        write_all(dir / PENDING_BINDING_FILE, text);
        EXPECT_FALSE(load_pending_device_binding(dir.path()).has_value()) << text;
        EXPECT_TRUE(fs::exists(dir / PENDING_BINDING_FILE)) << "the file is left in place";
    }
}

// Pins the overload with a problem argument. A file that is there but unusable yields its path, a
// space and the reason; a usable or missing file yields an empty string. A caller can thus tell a
// device never bound from one whose record is damaged.
TEST(BindingReader, SaysWhyAFileThatIsThereCannotBeUsed) {
    TempDir dir;
    const std::string path = (dir / BINDING_FILE).string();
    // An empty reason marks the case that must load.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"bindingId":"b","credential":"c","grantVersion":2})", ""},
        {R"({"bindingId":"","credential":"c"})", "holds an empty bindingId or credential"},
        {R"({"bindingId":"b"})", "lacks bindingId or credential"},
        {R"({"bindingId":"b","credential":"c","grantVersion":"two"})", "holds a value of the wrong kind"},
        {R"({"bindingId":"b","credential":"c","grantVersion":1e300})", "holds a grantVersion that is no integer"},
        {R"(["b","c"])", "is not a JSON object"},
        {"{not json", "is not JSON"},
        {"{\"bindingId\":\"b\xff\",\"credential\":\"c\"}", "is not UTF-8 text"},
    };
    for (const auto& [text, reason] : cases) {
        write_all(dir / BINDING_FILE, text);
        // Starts with old text on purpose: a reader that leaves the argument alone on success
        // would pass with an empty string but fails here.
        std::string problem = "stale";
        const bool loaded = load_device_binding(dir.path(), problem).has_value();
        EXPECT_EQ(loaded, reason.empty()) << text;
        EXPECT_EQ(problem, reason.empty() ? "" : path + " " + reason) << text;
    }
    fs::remove(dir / BINDING_FILE);
    std::string problem = "stale";
    EXPECT_FALSE(load_device_binding(dir.path(), problem));
    EXPECT_EQ(problem, "") << "a missing file is no problem";
    // The name exists but reading it fails, so the message ends with the system's own text for the
    // error.
    fs::create_directory(dir / BINDING_FILE);
    EXPECT_FALSE(load_device_binding(dir.path(), problem));
    EXPECT_EQ(problem, path + " cannot be read: Is a directory");
    // A link is there even when what it names is not: dangling, or a loop.
    fs::remove(dir / BINDING_FILE);
    fs::create_symlink(dir / "nowhere", dir / BINDING_FILE);
    EXPECT_FALSE(load_device_binding(dir.path(), problem));
    EXPECT_EQ(problem, path + " is a symbolic link that leads to no file");
    // Removes the link itself, not what it names. Without this the next create_symlink would fail
    // because the name is taken.
    fs::remove(dir / BINDING_FILE);
    // A relative target is resolved from the directory holding the link, so this link names itself
    // and following it never ends.
    fs::create_symlink(BINDING_FILE, dir / BINDING_FILE);
    EXPECT_FALSE(load_device_binding(dir.path(), problem));
    EXPECT_EQ(problem, path + " is a symbolic link that leads to no file");
}

TEST(BindingReader, AcceptsAnyLayoutAndIgnoresOtherMembers) {
    TempDir dir;
    write_all(dir / BINDING_FILE,
              "\n { \"extra\" : [1, 2],\n \"grantVersion\" : 4 , \"credential\":\"c\\u00e9\", \"bindingId\":\"b\" }\n");
    auto binding = load_device_binding(dir.path());
    ASSERT_TRUE(binding);
    // The parentheses around the braced value keep the preprocessor from splitting it into several
    // macro arguments at its commas.
    EXPECT_EQ(*binding, (DeviceBinding{"b", "c\xC3\xA9", 4}));
}

// A number or a boolean is not refused in these two members but taken as it would be written in
// JSON, so 42 becomes the text "42".
TEST(BindingReader, NonTextIdsBecomeTheirJsonText) {
    TempDir dir;
    write_all(dir / BINDING_FILE, R"({"bindingId":42,"credential":true})");
    auto binding = load_device_binding(dir.path());
    ASSERT_TRUE(binding);
    EXPECT_EQ(binding->binding_id, "42");
    EXPECT_EQ(binding->credential, "true");
}

// The overload without a problem argument must return nullopt in these cases and not throw. Each
// object is removed before the next is made, since all of them use the same name.
TEST(BindingReader, MissingOrUnreadableFileIsAbsent) {
    TempDir dir;
    EXPECT_FALSE(load_device_binding(dir.path()));                    // no such file
    EXPECT_FALSE(load_device_binding(dir / "missing-dir"));          // no such directory
    write_all(dir / "plain", "x");
    EXPECT_FALSE(load_device_binding(dir / "plain"));                // a component is a file
    fs::create_symlink(dir / "nowhere", dir / BINDING_FILE);
    EXPECT_FALSE(load_device_binding(dir.path()));                    // dangling link
    fs::remove(dir / BINDING_FILE);
    fs::create_symlink(BINDING_FILE, dir / BINDING_FILE);
    EXPECT_FALSE(load_device_binding(dir.path()));                    // link loop
    fs::remove(dir / BINDING_FILE);
    fs::create_directory(dir / BINDING_FILE);
    EXPECT_FALSE(load_device_binding(dir.path()));                    // a directory cannot be read
}

// Absence covers only the cases of the test above; another failure while looking for the file must
// not pass for a device without a binding. The policy reader differs, as false is its answer to
// every failure here.
TEST(BindingReader, OtherFailuresOfTheExistenceTestReachTheCaller) {
    TempDir dir;
    // Linux file systems commonly allow 255 bytes in one name, so 300 fail whoever runs the test.
    // A failure built on permissions would not show up under root.
    const fs::path too_long = dir / std::string(300, 'x');  // ENAMETOOLONG, even for root
    EXPECT_THROW(load_device_binding(too_long), OSError);
    EXPECT_THROW(load_pending_device_binding(too_long), OSError);
    EXPECT_FALSE(load_remote_gcode_policy(too_long)) << "the policy reader never fails";
}

TEST(BindingWriter, WritesCompactAsciiAndRoundTrips) {
    TempDir dir;
    // The literal is split before the d because a hex escape takes in every hex digit after it, so
    // \xA9d would be read as one escape.
    const DeviceBinding binding{"bind-\xF0\x9F\x98\x80", "cr\xC3\xA9" "d", 3};
    save_device_binding(dir.path(), binding);
    EXPECT_EQ(read_all(dir / BINDING_FILE),
              R"({"bindingId":"bind-\ud83d\ude00","credential":"cr\u00e9d","grantVersion":3})");
    EXPECT_EQ(file_mode(dir / BINDING_FILE), 0600u);
    EXPECT_EQ(load_device_binding(dir.path()), binding);
    // Saving the active binding must not make a pending one appear; the two live in separate
    // files.
    EXPECT_FALSE(load_pending_device_binding(dir.path()));

    save_pending_device_binding(dir.path(), DeviceBinding{"p", "q", 1});
    EXPECT_EQ(read_all(dir / PENDING_BINDING_FILE), R"({"bindingId":"p","credential":"q","grantVersion":1})");
    // Besides the two names this shows that neither save left a temporary behind. The expected
    // names stand in the sorted order list_dir returns.
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{BINDING_FILE, PENDING_BINDING_FILE}));
}

// Clearing is repeatable: the second call finds nothing and still succeeds, so a caller need not
// check first.
TEST(BindingWriter, ClearRemovesOnlyItsFileAndIgnoresAMissingOne) {
    TempDir dir;
    save_device_binding(dir.path(), DeviceBinding{"b", "c", 1});
    save_pending_device_binding(dir.path(), DeviceBinding{"b", "c", 1});
    clear_device_binding(dir.path());
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{PENDING_BINDING_FILE});
    EXPECT_NO_THROW(clear_device_binding(dir.path()));
    clear_pending_device_binding(dir.path());
    EXPECT_NO_THROW(clear_pending_device_binding(dir.path()));
    EXPECT_TRUE(list_dir(dir.path()).empty());

    // The directory is empty on purpose. std::filesystem::remove would delete an empty directory
    // without complaint, so both the exception and the surviving directory are checked.
    fs::create_directory(dir / BINDING_FILE);
    EXPECT_THROW(clear_device_binding(dir.path()), OSError) << "a directory at the path is an error";
    EXPECT_TRUE(fs::is_directory(dir / BINDING_FILE));
}

// The switch stays off unless the file says otherwise beyond doubt: 1, "true" and null do not
// count, nor does a true behind a byte-order mark.
TEST(RemoteGcodePolicy, OnlyABooleanTrueEnables) {
    const std::pair<const char*, bool> cases[] = {
        {R"({"enabled":true})", true},     {R"({"enabled":false})", false},
        {R"({"enabled":1})", false},       {R"({"enabled":"true"})", false},
        {R"({"enabled":null})", false},    {R"({})", false},
        {R"([true])", false},              {"not json", false},
        {" {\"enabled\" : true , \"x\":1} ", true},
        {"\xEF\xBB\xBF{\"enabled\":true}", false},
    };
    TempDir dir;
    // Must come before the loop, whose first pass creates the file.
    EXPECT_FALSE(load_remote_gcode_policy(dir.path()));  // missing file
    for (const auto& [text, expected] : cases) {
        write_all(dir / REMOTE_GCODE_POLICY_FILE, text);
        EXPECT_EQ(load_remote_gcode_policy(dir.path()), expected) << text;
    }
    fs::remove(dir / REMOTE_GCODE_POLICY_FILE);
    fs::create_directory(dir / REMOTE_GCODE_POLICY_FILE);
    EXPECT_FALSE(load_remote_gcode_policy(dir.path()));
}

// The result and the problem text are read together. False with no problem means switched off or
// never set, while false with a reason means the file was there but gave no usable answer.
TEST(RemoteGcodePolicy, SaysWhyAFileThatIsThereCannotBeUsed) {
    TempDir dir;
    const std::string path = (dir / REMOTE_GCODE_POLICY_FILE).string();
    const std::tuple<std::string, bool, std::string> cases[] = {
        {R"({"enabled":true})", true, ""},
        {R"({"enabled":false})", false, ""},
        {R"({"enabled":tr)", false, "is not JSON"},  // cut short
        {"", false, "is not JSON"},
        {R"({"enabled":"true"})", false, "holds no boolean enabled"},
        {R"({})", false, "holds no boolean enabled"},
        {R"([true])", false, "is not a JSON object"},
        {"{\"enabled\":true,\"x\":\"\xff\"}", false, "is not UTF-8 text"},
    };
    // Expects the switch and the reason from a single call, so a broken file must both report
    // itself and leave the switch off.
    for (const auto& [text, enabled, reason] : cases) {
        write_all(dir / REMOTE_GCODE_POLICY_FILE, text);
        std::string problem = "stale";
        EXPECT_EQ(load_remote_gcode_policy(dir.path(), problem), enabled) << text;
        EXPECT_EQ(problem, reason.empty() ? "" : path + " " + reason) << text;
    }
    fs::remove(dir / REMOTE_GCODE_POLICY_FILE);
    std::string problem = "stale";
    EXPECT_FALSE(load_remote_gcode_policy(dir.path(), problem));
    EXPECT_EQ(problem, "") << "a switch never set is no problem";
    fs::create_directory(dir / REMOTE_GCODE_POLICY_FILE);
    EXPECT_FALSE(load_remote_gcode_policy(dir.path(), problem));
    EXPECT_EQ(problem, path + " cannot be read: Is a directory");
    fs::remove(dir / REMOTE_GCODE_POLICY_FILE);
    fs::create_symlink(dir / "nowhere", dir / REMOTE_GCODE_POLICY_FILE);
    EXPECT_FALSE(load_remote_gcode_policy(dir.path(), problem));
    EXPECT_EQ(problem, path + " is a symbolic link that leads to no file");
}

// The second save replaces the first, so turning the switch off rewrites the file with false and
// does not delete it.
TEST(RemoteGcodePolicy, SaveWritesTheCompactObject) {
    TempDir dir;
    save_remote_gcode_policy(dir.path(), true);
    EXPECT_EQ(read_all(dir / REMOTE_GCODE_POLICY_FILE), R"({"enabled":true})");
    EXPECT_TRUE(load_remote_gcode_policy(dir.path()));
    save_remote_gcode_policy(dir.path(), false);
    EXPECT_EQ(read_all(dir / REMOTE_GCODE_POLICY_FILE), R"({"enabled":false})");
    EXPECT_EQ(file_mode(dir / REMOTE_GCODE_POLICY_FILE), 0600u);
}

TEST(AtomicWrite, ReplacesAnExistingFileWithMode0600AndLeavesNoTemporary) {
    TempDir dir;
    // The old content is longer than the new, so writing over it in place without truncation would
    // leave a visible tail. The mode starts as 0644 so that 0600 at the end cannot be left from
    // before.
    write_all(dir / "target", "old content that is longer");
    fs::permissions(dir / "target", fs::perms(0644));
    // The mask belongs to the whole process, so the old one is kept and put back straight after
    // the write, ahead of the checks.
    const mode_t old_mask = ::umask(0);  // a permissive umask must not widen the mode
    detail::atomic_write_bytes(dir.path(), dir / "target", "new");
    ::umask(old_mask);
    EXPECT_EQ(read_all(dir / "target"), "new");
    EXPECT_EQ(file_mode(dir / "target"), 0600u);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"target"});
}

// The target cannot be replaced, so the write has to fail and clean up after itself. The listing
// must show the target alone, and the file inside it must be unharmed.
TEST(AtomicWrite, FailedRenameOntoADirectoryRemovesTheTemporary) {
    TempDir dir;
    fs::create_directory(dir / "target");
    write_all(dir / "target" / "inside", "keep");
    EXPECT_THROW(detail::atomic_write_bytes(dir.path(), dir / "target", "new"), OSError);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"target"});
    EXPECT_EQ(read_all(dir / "target" / "inside"), "keep");

    // An empty directory too (rename(2) refuses a file over any directory).
    fs::create_directory(dir / "empty");
    EXPECT_THROW(detail::atomic_write_bytes(dir.path(), dir / "empty", "new"), OSError);
    EXPECT_TRUE(fs::is_directory(dir / "empty"));
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"empty", "target"}));
}

// The same failure reached through a public save: the error must get to the caller instead of
// being swallowed, with the directory as clean as after a direct call.
TEST(AtomicWrite, SavingOverADirectoryFailsAndLeavesNoTemporary) {
    TempDir dir;
    fs::create_directory(dir / BINDING_FILE);
    EXPECT_THROW(save_device_binding(dir.path(), DeviceBinding{"b", "c", 1}), OSError);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{BINDING_FILE});
}

// None of the three levels exists beforehand, so a first save on a new device needs no separate
// step to make the directory.
TEST(AtomicWrite, CreatesAMissingDataDirectoryWithParents) {
    TempDir dir;
    const fs::path data = dir / "a" / "b" / "c";
    save_remote_gcode_policy(data, true);
    EXPECT_TRUE(load_remote_gcode_policy(data));
    EXPECT_EQ(list_dir(data), std::vector<std::string>{REMOTE_GCODE_POLICY_FILE});
}

// Covers a file standing where the directory should be and a file standing where its parent should
// be. Neither may be replaced to make room.
TEST(AtomicWrite, DataDirectoryThatIsAFileIsAnError) {
    TempDir dir;
    write_all(dir / "file", "x");
    EXPECT_THROW(save_remote_gcode_policy(dir / "file", true), OSError);
    EXPECT_THROW(save_remote_gcode_policy(dir / "file" / "sub", true), OSError);
    EXPECT_EQ(read_all(dir / "file"), "x");
}

// A save removes its own temporary only. The stale one has the form of a real one but stays, as
// clearing such files is the task of remove_interrupted_writes.
TEST(AtomicWrite, LeavesAStaleTemporaryOfAnEarlierCrashAlone) {
    TempDir dir;
    const std::string stale = ".device-binding.json.0123456789abcdef.tmp";
    write_all(dir / stale, "half");
    save_device_binding(dir.path(), DeviceBinding{"b", "c", 2});
    // The stale name comes first because a dot sorts before letters.
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{stale, BINDING_FILE}));
    EXPECT_EQ(load_device_binding(dir.path())->grant_version, 2);
}

// A name qualifies when it is a dot, one of the agent's file names, a dot, exactly 16 lower-case
// hex digits and .tmp. What matches must also be a regular file.
TEST(InterruptedWrites, OnlyTheTemporariesOfTheAgentsOwnFilesGo) {
    TempDir dir;
    TempDir elsewhere;
    const std::string removed[] = {
        ".device-ed25519.pem.0123456789abcdef.tmp",      ".tls-ecdsa-p256.pem.fedcba9876543210.tmp",
        ".tls-cert.pem.00000000000000ff.tmp",            ".device-binding.json.a1b2c3d4e5f60718.tmp",
        ".device-binding.pending.json.0000000000000000.tmp", ".remote-gcode-policy.json.9999999999999999.tmp",
    };
    // Two live files, then names that each miss the pattern in some way, such as 15 or 17 digits,
    // a changed ending or a file name that is not on the list.
    std::vector<std::string> kept = {
        BINDING_FILE,
        DEVICE_KEY_FILE,
        ".device-binding.json.0123456789ABCDEF.tmp",   // upper-case digits
        ".device-binding.json.0123456789abcde.tmp",    // 15 digits
        ".device-binding.json.0123456789abcdef0.tmp",  // 17 digits
        ".device-binding.json.0123456789abcdef.tmp~",
        ".device-binding.json.0123456789abcdef.temp",
        "device-binding.json.0123456789abcdef.tmp",    // no leading dot
        ".device-binding.json..0123456789abcdef.tmp",
        ".device-binding.0123456789abcdef.tmp",        // another name
        ".notes.txt.0123456789abcdef.tmp",
        ".update-request.json.0123456789abcdef.tmp",
    };
    for (const std::string& name : removed) write_all(dir / name, "secret");
    for (const std::string& name : kept) write_all(dir / name, "kept");
    // Right names, but no file the agent wrote: a link (never followed) and a directory.
    write_all(elsewhere / "target", "outside");
    const std::string link = ".device-binding.pending.json.0123456789abcdef.tmp";
    fs::create_symlink(elsewhere / "target", dir / link);
    const std::string directory = ".remote-gcode-policy.json.0123456789abcdef.tmp";
    fs::create_directory(dir / directory);
    write_all(dir / directory / "inside", "kept");

    // The six removed files are not named in the result, and the skipped link and directory add
    // nothing to it either.
    EXPECT_EQ(remove_interrupted_writes(dir.path()), std::vector<std::string>{});
    kept.push_back(link);
    kept.push_back(directory);
    // The link and the directory were appended at the end, while list_dir returns sorted names, so
    // the expected list has to be sorted before they are compared.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(list_dir(dir.path()), kept);
    EXPECT_EQ(read_all(elsewhere / "target"), "outside");
    EXPECT_EQ(read_all(dir / directory / "inside"), "kept");

    // The data directory itself may not exist yet, which must give an empty result and not an
    // exception.
    EXPECT_EQ(remove_interrupted_writes(dir / "missing"), std::vector<std::string>{}) << "nothing to remove";
}

}  // namespace
}  // namespace quorvel::security
