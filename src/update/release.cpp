// The pure checks of the update process: manifest selection, the signed
// checksum list and the installer failure summary; and the package digest.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <memory>

#include "platform/text.hpp"
#include "platform/unicode.hpp"
#include "security/files.hpp"
#include "update/update_files.hpp"
#include "update/updater.hpp"

namespace quorvel::update {

namespace {

// A manifest member read as text: a string as it is, a number in decimal,
// a missing member as the empty text; nullopt for any other type.
std::optional<std::string> member_text(const json::value& object, std::string_view key) {
    const json::value* member = json::find(object, key);
    // Callers need no separate test for absence: an empty version or sha256 fails the format
    // checks in select_release.
    if (member == nullptr) return std::string();
    if (member->is_string() || json::is_number(*member)) return value_text(*member);
    return std::nullopt;
}

// Converts nothing, unlike member_text: a number or a missing member does not match, whatever text
// is expected.
bool member_is(const json::value& object, std::string_view key, std::string_view expected) {
    const json::value* member = json::find(object, key);
    return member != nullptr && member->is_string() && json::sv(member->get_string()) == expected;
}

// Text that is not valid UTF-8 comes back unchanged, so callers then compare the raw bytes.
std::string upper(std::string_view s) {
    return text::valid_utf8(s) ? unicode::to_upper(s) : std::string(s);
}

// Program output may hold arbitrary bytes; a line that is not valid UTF-8 is searched in its
// original case.
std::string lower(std::string_view s) {
    return text::valid_utf8(s) ? unicode::to_lower(s) : std::string(s);
}

// Also true for an empty text, so the caller has to check the length itself.
bool is_lower_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The cast keeps bytes above 127 from turning negative where char is signed.
bool is_ascii_space(char c) { return text::is_strip_space(static_cast<unsigned char>(c)); }

// The results are views into line, whose text must outlive them. A line of only white space gives
// an empty vector.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_ascii_space(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_ascii_space(line[i])) ++i;
        // After trailing white space start equals i at the end of the line; the test keeps that
        // from becoming an empty field.
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Searched for in the lower-cased line, so a new entry has to be written in lower case.
constexpr std::array<std::string_view, 5> ACTIONABLE_MARKERS{
    "read-only file system", "no space left on device", "permission denied", "dependency problems",
    "trying to overwrite"};
// Compared with the start of the stripped line in its original case, so these must be spelled
// exactly as printed.
constexpr std::array<std::string_view, 4> IGNORED_PREFIXES{
    "E: Sub-process /usr/bin/dpkg returned an error code", "Errors were encountered while processing:",
    "dpkg: error while cleaning up:", "dpkg-deb: error: paste subprocess was killed by signal"};
constexpr std::string_view TEMPORARY_PREFIX = "quorvel-agent-update-";
constexpr std::string_view INSTALL_FAILED = "Agent package installation failed";

}  // namespace

// Returns a Release only after every check has passed; each failed check throws. Package name and
// URLs are built here from the version, architecture and base address, and the manifest must
// repeat them exactly, so it cannot direct a download elsewhere. A manifest or architectures
// member of the wrong type is a TypeError, other mismatches are an UpdateFailure.
Release select_release(const json::value& manifest, std::string_view architecture,
                       std::string_view trusted_fingerprint, std::string_view cloud_base_url) {
    if (!manifest.is_object()) throw TypeError("Agent release manifest is not an object");
    const json::value* schema = json::find(manifest, "schemaVersion");
    if (schema == nullptr || !json::equal(*schema, json::value(1)) || !member_is(manifest, "product", "quorvel-agent")) {
        throw UpdateFailure("Unsupported Agent release manifest");
    }

    const std::optional<std::string> version = member_text(manifest, "version");
    const std::optional<std::string> tag = member_text(manifest, "tag");
    // Version 1.4.2 needs the tag agent-v1.4.2. The format check must come before the version is
    // put into the file name and URLs below, since it admits only digits and dots.
    if (!version || !tag || !is_version(*version) || *tag != "agent-v" + *version) {
        throw UpdateFailure("Invalid Agent stable version");
    }

    if (!member_is(manifest, "minimumGlibc", "2.31")) throw UpdateFailure("Unexpected Agent glibc contract");

    const json::value* signing = json::find(manifest, "signingKey");
    const json::value* checksums = json::find(manifest, "checksums");
    const json::value* architectures = json::find(manifest, "architectures");
    if (architectures != nullptr && !architectures->is_object()) {
        throw TypeError("Agent release manifest architectures is not an object");
    }
    // A missing architectures member leaves artifact null and ends in the same failure as an
    // architecture that is not listed.
    const json::value* artifact = architectures ? json::find(*architectures, architecture) : nullptr;
    if (signing == nullptr || !signing->is_object() || checksums == nullptr || !checksums->is_object() ||
        artifact == nullptr || !artifact->is_object()) {
        throw UpdateFailure("Stable release does not support " + std::string(architecture));
    }

    const std::optional<std::string> fingerprint = member_text(*signing, "fingerprint");
    // Only the manifest's side is converted, so trusted_fingerprint must already be in upper case.
    if (!fingerprint || upper(*fingerprint) != trusted_fingerprint) {
        throw UpdateFailure("Stable release signing key is not trusted");
    }

    // Version 1.4.2 on amd64 gives quorvel-agent_1.4.2_amd64.deb.
    const std::string package = "quorvel-agent_" + *version + "_" + std::string(architecture) + ".deb";
    if (!member_is(*artifact, "package", package)) throw UpdateFailure("Unexpected Agent package name");

    const std::optional<std::string> sha256 = member_text(*artifact, "sha256");
    // Upper-case digits in the manifest are accepted, but Release carries the lower-case form,
    // which verify_checksums needs as its expected value.
    const std::string digest = sha256 ? lower(*sha256) : std::string();
    if (!sha256 || digest.size() != 64 || !is_lower_hex(digest)) throw UpdateFailure("Invalid Agent package checksum");

    // The URLs are compared as plain text, so a base address ending in a slash would otherwise
    // give a double slash and match nothing.
    std::string_view base = cloud_base_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    const std::string prefix = std::string(base) + "/api/v3/agent-releases/" + *version + "/";
    // The return statement picks these by index, so a changed order would fill the fields of
    // Release with the wrong URLs.
    const std::pair<const json::value*, std::pair<std::string_view, std::string>> urls[] = {
        {artifact, {"url", prefix + package}},
        {artifact, {"signatureUrl", prefix + package + ".asc"}},
        {checksums, {"url", prefix + "SHA256SUMS"}},
        {checksums, {"signatureUrl", prefix + "SHA256SUMS.asc"}},
    };
    for (const auto& [object, expected] : urls) {
        if (!member_is(*object, expected.first, expected.second)) {
            throw UpdateFailure("Stable release contains an unexpected download URL");
        }
    }
    return Release{*version,
                   package,
                   digest,
                   urls[0].second.second,
                   urls[1].second.second,
                   urls[2].second.second,
                   urls[3].second.second};
}

// Judges the content alone; the signature of the list is not checked here.
void verify_checksums(const std::filesystem::path& path, std::string_view package, std::string_view expected) {
    const std::string content = security::detail::read_file(path);
    if (!text::is_ascii(content)) throw UnicodeDecodeError("Signed checksums are not ASCII text");
    std::map<std::string, std::string, std::less<>> digests;
    for (std::string_view line : detail::split_lines(content)) {
        const std::vector<std::string_view> parts = fields(line);
        // Blank lines, and lines with a space inside the file name, are skipped rather than
        // refused.
        if (parts.size() != 2) continue;
        // sha256sum puts an asterisk before the name of a file read in binary mode.
        std::string_view name = parts[1];
        while (!name.empty() && name.front() == '*') name.remove_prefix(1);
        std::string digest(parts[0]);
        std::transform(digest.begin(), digest.end(), digest.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        // When a name is listed twice, the later line wins.
        digests[std::string(name)] = std::move(digest);
    }
    const auto found = digests.find(package);
    // Only the list's digests were lower-cased; expected is compared as it stands.
    if (found == digests.end() || found->second != expected) {
        throw UpdateFailure("Signed checksums do not contain the selected package");
    }
}

// Searches twice: from the top for a line with a known cause, then from the bottom for the last
// line that is neither an ignored message nor a temporary path. The result always begins with
// "Agent package".
std::string package_install_failure(std::string_view stderr_text) {
    std::vector<std::string_view> lines;
    for (std::string_view line : detail::split_lines(stderr_text)) {
        line = text::strip(line);
        if (!line.empty()) lines.push_back(line);
    }
    for (std::string_view line : lines) {
        const std::string lowered = lower(line);
        for (std::string_view marker : ACTIONABLE_MARKERS) {
            if (lowered.find(marker) != std::string::npos) {
                // The match ignores case, but the line is reported as printed: "No space left on
                // device" gives "Agent package installation failed: No space left on device".
                return std::string(INSTALL_FAILED) + ": " + std::string(line);
            }
        }
    }
    // Stays as it is when no line qualifies, for instance on empty output.
    std::string detail(INSTALL_FAILED);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const std::string_view line = *it;
        const bool ignored = std::any_of(IGNORED_PREFIXES.begin(), IGNORED_PREFIXES.end(),
                                         [&](std::string_view prefix) { return line.starts_with(prefix); });
        const bool temporary_path = line.starts_with('/') && line.find(TEMPORARY_PREFIX) != std::string_view::npos;
        if (!ignored && !temporary_path) {
            detail = std::string(line);
            break;
        }
    }
    // Keeps the default text, or a line that already begins this way, from getting the prefix a
    // second time.
    if (detail.starts_with("Agent package")) return detail;
    return std::string(INSTALL_FAILED) + ": " + detail;
}

// Reads in blocks of 64 KiB, so memory use does not grow with the package. No object owns the
// descriptor, so each way out after the open has to close it.
std::string file_sha256(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_os_error(path.string(), errno);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        ::close(fd);
        throw RuntimeError("SHA-256 is not available");
    }
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // close may change errno, so the read error is saved first.
            const int error = errno;
            ::close(fd);
            throw_os_error(path.string(), error);
        }
        if (n == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    // SHA-256 sets length to 32, which gives 64 hexadecimal characters.
    return text::hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace quorvel::update
