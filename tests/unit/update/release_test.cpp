// Manifest selection, the signed checksum list and the installer failure summary.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/json.hpp"
#include "support.hpp"
#include "update/updater.hpp"

namespace quorvel::update {
namespace {

using testing::ScratchDir;
using testing::write_all;

// Forty hex digits, handed to select_release as the trusted key. The manifest has to name the same
// key, though lowercase digits match too, as the last check of the Table test shows.
const std::string FPR = "0123456789ABCDEF0123456789ABCDEF01234567";
const std::string DIGEST(64, 'a');
const std::string BASE = "https://cloud.example";
// The URLs of the good manifest start with this text, so a case can spoil one part, such as the
// scheme, the host or a slash, and leave the rest valid.
const std::string PREFIX = BASE + "/api/v3/agent-releases/1.2.3/";
const std::string PACKAGE = "quorvel-agent_1.2.3_amd64.deb";

// Builds the manifest anew on each call. The unknown member extra and the plain string under arm64
// must not disturb the selection of amd64, which succeeds beside them.
json::value good_manifest() {
    return json::parse(R"({"schemaVersion":1,"product":"quorvel-agent","version":"1.2.3","tag":"agent-v1.2.3",
        "minimumGlibc":"2.31","signingKey":{"fingerprint":")" + FPR + R"("},
        "checksums":{"url":")" + PREFIX + R"(SHA256SUMS","signatureUrl":")" + PREFIX + R"(SHA256SUMS.asc"},
        "architectures":{"amd64":{"package":")" + PACKAGE + R"(","sha256":")" + DIGEST + R"(","url":")" +
                       PREFIX + PACKAGE + R"(","signatureUrl":")" + PREFIX + PACKAGE + R"(.asc"},
                         "arm64":"ignored"},"extra":[1]})");
}

// Sets one member, addressed by a path of keys, to a value given as JSON text
// (or removes it when the text is empty).
json::value changed(const std::vector<std::string>& path, const std::string& replacement) {
    json::value manifest = good_manifest();
    json::value* target = &manifest;
    // The walk stops one key short, so that target is the parent of the member to change:
    // architectures, amd64, url ends at the amd64 object, and a path of one key stays at the root.
    // The path must not be empty, because back() is read below.
    for (std::size_t i = 0; i + 1 < path.size(); ++i) target = &target->as_object()[path[i]];
    json::object& parent = target->as_object();
    if (replacement.empty()) {
        // Removal rebuilds the parent without the named key. Since parent is a reference into
        // manifest, assigning the copy back changes the manifest that is returned.
        json::object copy;
        for (const auto& member : parent) {
            if (member.key() != path.back()) copy[member.key()] = member.value();
        }
        parent = std::move(copy);
    } else {
        // The sha256 case of 64 ones is far too large for a 64-bit integer. Taken as text, its
        // digits stay exact, and the expected result repeats all 64 of them.
        parent[path.back()] = json::parse(replacement, json::DEFAULT_MAX_DEPTH, json::BigIntegers::as_text);
    }
    return manifest;
}

// Folds the endings into one string for the tables: ok and the digest for a selection, the message
// for an UpdateFailure, and only the kind, such as TypeError, for another Error.
std::string outcome(const json::value& manifest, const std::string& arch = "amd64", const std::string& base = BASE) {
    try {
        const Release release = select_release(manifest, arch, FPR, base);
        return "ok " + release.sha256;
    } catch (const UpdateFailure& failure) {
        return failure.what();
    } catch (const Error& error) {
        return std::string(error.kind());
    }
}

TEST(SelectRelease, TheGoodManifest) {
    // The base ends in two slashes here, yet the expected URLs have just the one in PREFIX, so
    // trailing slashes must not count.
    const Release release = select_release(good_manifest(), "amd64", FPR, BASE + "//");
    EXPECT_EQ(release, (Release{"1.2.3", PACKAGE, DIGEST, PREFIX + PACKAGE, PREFIX + PACKAGE + ".asc",
                                PREFIX + "SHA256SUMS", PREFIX + "SHA256SUMS.asc"}));
}

TEST(SelectRelease, Table) {
    const std::string unsupported = "Unsupported Agent release manifest";
    const std::string bad_version = "Invalid Agent stable version";
    const std::string glibc = "Unexpected Agent glibc contract";
    const std::string untrusted = "Stable release signing key is not trusted";
    const std::string name = "Unexpected Agent package name";
    const std::string checksum = "Invalid Agent package checksum";
    const std::string url = "Stable release contains an unexpected download URL";
    struct Case {
        std::vector<std::string> path;
        std::string value;
        std::string expected;
    };
    // Each case changes one member, so the result belongs to that member alone. A missing
    // architectures member reads as an unsupported architecture, but an explicit null is a
    // TypeError. Letter case is forgiven in the digest, which comes back in lowercase, but not in
    // a URL: a capital in the host, a doubled slash or an added query is refused.
    const Case cases[] = {
        {{"schemaVersion"}, "1.0", "ok " + DIGEST},
        {{"schemaVersion"}, "true", "ok " + DIGEST},  // JSON true equals 1
        {{"schemaVersion"}, R"("1")", unsupported},
        {{"schemaVersion"}, "2", unsupported},
        {{"schemaVersion"}, "", unsupported},
        {{"product"}, R"("Quorvel-Agent")", unsupported},
        {{"version"}, R"("1.02.3")", bad_version},
        {{"version"}, R"("1.2")", bad_version},
        {{"version"}, R"("v1.2.3")", bad_version},
        {{"version"}, "null", bad_version},
        {{"tag"}, R"("1.2.3")", bad_version},
        {{"tag"}, R"("agent-v1.2.4")", bad_version},
        {{"minimumGlibc"}, R"("2.31.0")", glibc},
        {{"minimumGlibc"}, R"("2.32")", glibc},
        {{"minimumGlibc"}, "2.31", glibc},
        {{"signingKey"}, "", "Stable release does not support amd64"},
        {{"checksums"}, "[]", "Stable release does not support amd64"},
        {{"architectures", "amd64"}, "", "Stable release does not support amd64"},
        {{"architectures"}, "", "Stable release does not support amd64"},
        {{"architectures"}, "null", "TypeError"},
        {{"signingKey", "fingerprint"}, "\"" + FPR.substr(0, 20) + " " + FPR.substr(20) + "\"", untrusted},
        {{"signingKey", "fingerprint"}, "\"\"", untrusted},
        {{"signingKey", "fingerprint"}, "[]", untrusted},
        {{"architectures", "amd64", "package"}, R"("quorvel-agent_1.2.4_amd64.deb")", name},
        {{"architectures", "amd64", "package"}, R"("quorvel-agent_1.2.3_arm64.deb")", name},
        {{"architectures", "amd64", "sha256"}, "\"" + std::string(64, 'A') + "\"", "ok " + std::string(64, 'a')},
        {{"architectures", "amd64", "sha256"}, "\"" + std::string(63, 'a') + "\"", checksum},
        {{"architectures", "amd64", "sha256"}, "\"" + std::string(65, 'a') + "\"", checksum},
        {{"architectures", "amd64", "sha256"}, "\"" + std::string(63, 'a') + "g\"", checksum},
        // A number counts as its digits: 64 decimal digits are a well-formed digest.
        {{"architectures", "amd64", "sha256"}, std::string(64, '1'), "ok " + std::string(64, '1')},
        {{"architectures", "amd64", "url"}, "\"" + BASE + "//api/v3/agent-releases/1.2.3/" + PACKAGE + "\"", url},
        {{"architectures", "amd64", "url"}, "\"" + PREFIX + PACKAGE + "?x=1\"", url},
        {{"architectures", "amd64", "url"}, "\"http://cloud.example/api/v3/agent-releases/1.2.3/" + PACKAGE + "\"", url},
        {{"architectures", "amd64", "url"}, "\"https://Cloud.example/api/v3/agent-releases/1.2.3/" + PACKAGE + "\"", url},
        {{"architectures", "amd64", "signatureUrl"}, "\"" + PREFIX + PACKAGE + ".sig\"", url},
        {{"checksums", "url"}, "\"https://evil.example/api/v3/agent-releases/1.2.3/SHA256SUMS\"", url},
        {{"checksums", "signatureUrl"}, "", url},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.back() + " = " + c.value);
        EXPECT_EQ(outcome(changed(c.path, c.value)), c.expected);
    }
    // The arm64 entry exists but is a string, which counts as unsupported; the top-level array in
    // the next check is a TypeError instead.
    EXPECT_EQ(outcome(good_manifest(), "arm64"), "Stable release does not support arm64");
    EXPECT_EQ(outcome(json::parse("[]")), "TypeError");
    EXPECT_EQ(outcome(changed({"signingKey", "fingerprint"}, "\"" + std::string("0123456789abcdef0123456789abcdef01234567") + "\"")),
              "ok " + DIGEST);
}

TEST(VerifyChecksums, Grammar) {
    ScratchDir dir;
    const auto path = dir / "SHA256SUMS";
    const std::string expected(64, 'b');
    const std::string other(64, 'c');
    auto check = [&](const std::string& content) {
        write_all(path, content);
        try {
            verify_checksums(path, PACKAGE, expected);
            return std::string("ok");
        } catch (const UpdateFailure& failure) {
            return std::string(failure.what());
        } catch (const Error& error) {
            return std::string(error.kind());
        }
    };
    // A wrong digest gives the same text as an absent package: the first case on repeated names
    // ends this way although the package is listed.
    const std::string missing = "Signed checksums do not contain the selected package";
    struct Case {
        std::string content;
        std::string expected;
    };
    // A lone carriage return ends a line as a newline does, so the case with a.deb holds three
    // lines: another package, the wanted one and junk, which is passed over. A word after the name
    // spoils its line. The é fails the whole list, even after a good line and though it is valid
    // UTF-8.
    const Case cases[] = {
        {expected + "  " + PACKAGE + "\n", "ok"},
        {expected + " *" + PACKAGE, "ok"},
        {expected + "\t" + PACKAGE + "\r\n", "ok"},
        {expected + " **" + PACKAGE + "\r", "ok"},
        {std::string(64, 'B') + "  " + PACKAGE + "\n", "ok"},
        {"  " + expected + "  " + PACKAGE + "  \n", "ok"},
        {other + "  a.deb\r" + expected + "  " + PACKAGE + "\rtrailing junk here\n", "ok"},
        // The last line for a name wins.
        {expected + "  " + PACKAGE + "\n" + other + "  " + PACKAGE + "\n", missing},
        {other + "  " + PACKAGE + "\n" + expected + "  " + PACKAGE + "\n", "ok"},
        {expected + "  " + PACKAGE + " extra\n", missing},
        {other + "  other.deb\n", missing},
        {"", missing},
        {expected + "  " + PACKAGE + "\n\xc3\xa9\n", "UnicodeDecodeError"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check(c.content), c.expected) << c.content;
    }
    // With the file gone the error has to be a FileNotFoundError, not the message for a list that
    // lacks the package. ADD_FAILURE catches the case that nothing is thrown.
    std::filesystem::remove(path);
    try {
        verify_checksums(path, PACKAGE, expected);
        ADD_FAILURE();
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), "FileNotFoundError");
    }
}

TEST(PackageInstallFailure, Summary) {
    const std::string prefix = "Agent package installation failed: ";
    const std::string tmp_path = "/tmp/quorvel-agent-update-abc123/quorvel-agent_1.2.3_amd64.deb";
    struct Case {
        std::string stderr_text;
        std::string expected;
    };
    // Wrapper lines and the bare package path are dropped. Of the rest, the first line naming a
    // cause such as no space left, in any letter case, is taken, otherwise the last line: after W:
    // first, that is E: the real reason. With nothing left the sentence stands without a colon,
    // and a line that already begins with Agent package gets no prefix.
    const Case cases[] = {
        {"", "Agent package installation failed"},
        {"\n  \n", "Agent package installation failed"},
        {"E: Sub-process /usr/bin/dpkg returned an error code (1)\nErrors were encountered while processing:\n " +
             tmp_path + "\n",
         "Agent package installation failed"},
        {"dpkg: error processing archive x (--install):\n unable to create '/usr/bin/x': No Space Left On Device\n"
         "dpkg: error: read-only file system\n",
         prefix + "unable to create '/usr/bin/x': No Space Left On Device"},
        // A marker wins even on a path into the run's directory.
        {tmp_path + ": Permission denied\nlater line\n", prefix + tmp_path + ": Permission denied"},
        {"W: first\nE: the real reason\nErrors were encountered while processing:\n " + tmp_path + "\n",
         prefix + "E: the real reason"},
        {"Agent package is broken\r\n", "Agent package is broken"},
        {"dpkg: dependency problems prevent configuration\n", prefix + "dpkg: dependency problems prevent configuration"},
        {"dpkg-deb: error: paste subprocess was killed by signal (Broken pipe)\nreason\n", prefix + "reason"},
        {"/not/the/run/dir: oops\n", prefix + "/not/the/run/dir: oops"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(package_install_failure(c.stderr_text), c.expected) << c.stderr_text;
    }
}

}  // namespace
}  // namespace quorvel::update
