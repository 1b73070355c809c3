#include "fake_root.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace quorvel::update::testing {

namespace fs = std::filesystem;

namespace {

// Control files (all under control/):
//   arch                dpkg --print-architecture output
//   installed-version   what the installed agent reports; agent-fails makes --version exit 1
//   listing             gpg --with-colons --fingerprint output; import-fails fails the import
//   active-from         first is-active probe that answers active (default 1)
//   apt-status, apt-stderr, new-version   the installer's outcome
//   identity            the local identity answer (default: the installed version)
//   complete-fails      the completion call answers an error
//   hook-NAME           shell commands the fake NAME runs first, at every call
const char* const PROLOGUE = R"SH(#!/bin/sh
root=@ROOT@
c=$root/control
{ printf '%s' "${0##*/}"; for a in "$@"; do printf '\037%s' "$a"; done; printf '\n'; } >> "$root/calls.log"
note() { printf '%s\n' "$*" >> "$root/notes.log"; }
[ -f "$c/hook-${0##*/}" ] && . "$c/hook-${0##*/}"
)SH";

const char* const DPKG = R"SH(cat "$c/arch"
)SH";

const char* const AGENT = R"SH([ -f "$c/agent-fails" ] && exit 1
printf 'quorvel-agent %s\n' "$(cat "$c/installed-version")"
)SH";

const char* const GPG = R"SH(case "$*" in
  *--import*) [ -f "$c/import-fails" ] && { echo "gpg: no valid OpenPGP data found." >&2; exit 2; }
              touch "$4/pubring.kbx"; exit 0;;
  *--fingerprint*) cat "$c/listing"; exit 0;;
  *--verify*) sig=$5
     if [ "$(cat "$sig")" = "good signature" ]; then echo "gpg: Good signature" >&2; exit 0; fi
     echo "gpg: Signature made today" >&2; echo "gpg: BAD signature from \"Test\"" >&2; exit 1;;
esac
exit 2
)SH";

const char* const GPGCONF = R"SH(if [ -d "$2" ]; then note "gpgconf home present"; else note "gpgconf home gone"; fi
)SH";

const char* const SYSTEMCTL = R"SH(if [ "$1" = is-active ]; then
  n=$(( $(cat "$c/probes" 2>/dev/null || echo 0) + 1 )); echo $n > "$c/probes"
  [ $n -ge "$(cat "$c/active-from" 2>/dev/null || echo 1)" ] && exit 0
  exit 3
fi
)SH";

const char* const APT_GET = R"SH(note "apt env DEBIAN_FRONTEND=$DEBIAN_FRONTEND QUORVEL_AGENT_DEFER_RESTART=$QUORVEL_AGENT_DEFER_RESTART KEEP=$KEEP"
if [ -f "$c/apt-status" ]; then cat "$c/apt-stderr" >&2; exit "$(cat "$c/apt-status")"; fi
cp "$c/new-version" "$c/installed-version"
)SH";

const char* const CURL = R"SH(out=; url=; header=; data=
while [ $# -gt 0 ]; do
  case "$1" in
    --output) out=$2; shift;;
    --header) case "$2" in @*) header=${2#@};; esac; shift;;
    --data) data=$2; shift;;
    --max-filesize|--max-redirs|--proto|--proto-redir|--connect-timeout|--max-time|--speed-limit|--speed-time|--retry) shift;;
    -*) ;;
    *) url=$1;;
  esac
  shift
done
[ -n "$header" ] && note "header $(stat -c %a "$header") $(cat "$header")"
case "$url" in
  */local/v3/identity)
    if [ -f "$c/identity" ]; then cat "$c/identity"; else printf '{"agent": "%s"}' "$(cat "$c/installed-version")"; fi
    exit 0;;
  */agent-downloads/complete)
    note "complete $data"
    [ -f "$c/complete-fails" ] && { echo "curl: (22) The requested URL returned error: 500" >&2; exit 22; }
    exit 0;;
esac
name=${url##*/}
[ -f "$root/www/$name" ] || { echo "curl: (22) The requested URL returned error: 404" >&2; exit 22; }
cat "$root/www/$name" > "$out"
)SH";

void write_file(const fs::path& path, const std::string& content, fs::perms perms = fs::perms::owner_read |
                                                                                    fs::perms::owner_write) {
    write_all(path, content);
    fs::permissions(path, perms);
}

std::vector<std::string> lines_of(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

FakeRoot::FakeRoot() : bin(dir / "bin"), www(dir / "www"), tmp(dir / "tmp") {
    for (const auto& d : {bin, www, tmp, dir / "control", dir / "data", dir / "usr", dir / "etc"}) {
        fs::create_directories(d);
    }
    program("dpkg", DPKG);
    program("quorvel-agent", AGENT);
    program("gpg", GPG);
    program("gpgconf", GPGCONF);
    program("systemctl", SYSTEMCTL);
    program("apt-get", APT_GET);
    program("curl", CURL);
    set("arch", "amd64\n");
    set("installed-version", "0.0.32");
    set("new-version", "0.1.0");
    set("listing", "tru::1:1700000000:0:3:1:5\npub:u:255:22:AAAA:1700000000:::u:::scSC::::::23::0:\n"
                   "fpr:::::::::0123456789ABCDEF0123456789ABCDEF01234567:\nuid:u::::1700000000::X::Test::::::::::0:\n");
    write_all(dir / "release.asc", "key");
}

UpdaterPaths FakeRoot::paths() const {
    UpdaterPaths p;
    p.request = dir / "data" / "update-request.json";
    p.status = dir / "status-dir" / "status.json";
    p.trusted_key = dir / "release.asc";
    p.defaults_env = dir / "usr" / "defaults.env";
    p.local_env = dir / "etc" / "agent.env";
    p.temporary_base = tmp;
    p.agent = (bin / "quorvel-agent").string();
    p.dpkg = (bin / "dpkg").string();
    p.gpg = (bin / "gpg").string();
    p.gpgconf = (bin / "gpgconf").string();
    p.curl = (bin / "curl").string();
    p.systemctl = (bin / "systemctl").string();
    p.apt_get = (bin / "apt-get").string();
    return p;
}

Environment FakeRoot::environment() const {
    return Environment({"PATH=/usr/bin:/bin", std::string("QUORVEL_CLOUD_HTTP_URL=") + BASE_URL, "KEEP=kept",
                        "DEBIAN_FRONTEND=dialog"});
}

void FakeRoot::program(const std::string& name, const std::string& body) const {
    std::string prologue = PROLOGUE;
    prologue.replace(prologue.find("@ROOT@"), 6, dir.path().string());
    write_file(bin / name, prologue + body, fs::perms::owner_all);
}

void FakeRoot::set(const std::string& name, const std::string& content) const {
    write_all(dir / "control" / name, content);
}

std::vector<std::vector<std::string>> FakeRoot::calls() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& line : lines_of(dir / "calls.log")) {
        std::vector<std::string> call;
        std::stringstream stream(line);
        for (std::string part; std::getline(stream, part, '\x1f');) call.push_back(part);
        out.push_back(call);
    }
    return out;
}

std::vector<std::vector<std::string>> FakeRoot::calls_of(const std::string& name) const {
    std::vector<std::vector<std::string>> out;
    for (auto& call : calls()) {
        if (!call.empty() && call[0] == name) out.push_back(call);
    }
    return out;
}

std::vector<std::string> FakeRoot::notes() const { return lines_of(dir / "notes.log"); }

void FakeRoot::queue_request(const std::string& version) const {
    write_all(dir / "data" / "update-request.json",
               R"({"downloadToken":")" + TOKEN + R"(","requestId":"req-0001","targetVersion":")" + version + R"("})");
}

std::string FakeRoot::manifest(const std::string& version, const std::string& arch, const std::string& digest) const {
    const std::string prefix = std::string(BASE_URL) + "/api/v3/agent-releases/" + version + "/";
    const std::string package = "quorvel-agent_" + version + "_" + arch + ".deb";
    return R"({"schemaVersion":1,"product":"quorvel-agent","version":")" + version + R"(","tag":"agent-v)" + version +
           R"(","minimumGlibc":"2.31","signingKey":{"fingerprint":"0123456789abcdef0123456789abcdef01234567"},)"
           R"("checksums":{"url":")" + prefix + R"(SHA256SUMS","signatureUrl":")" + prefix + R"(SHA256SUMS.asc"},)"
           R"("architectures":{")" + arch + R"(":{"package":")" + package + R"(","sha256":")" + digest +
           R"(","url":")" + prefix + package + R"(","signatureUrl":")" + prefix + package + R"(.asc"}}})";
}

void FakeRoot::serve_release(const std::string& version, const std::string& arch) const {
    const std::string package = "quorvel-agent_" + version + "_" + arch + ".deb";
    write_all(www / package, "package bytes of " + version);
    const std::string digest = file_sha256(www / package);
    write_all(www / "agent-stable.json", manifest(version, arch, digest));
    write_all(www / (package + ".asc"), "good signature");
    write_all(www / "SHA256SUMS", digest + "  " + package + "\n");
    write_all(www / "SHA256SUMS.asc", "good signature");
}

}  // namespace quorvel::update::testing
