#pragma once
// A fake root for the update process: recording stand-ins for dpkg, gpg,
// gpgconf, curl, systemctl, apt-get and the installed agent, files served by
// the fake curl, and UpdaterPaths pointing at all of it.
#include <filesystem>
#include <string>
#include <vector>

#include "support.hpp"
#include "update/programs.hpp"
#include "update/updater.hpp"

namespace quorvel::update::testing {

inline const std::string TOKEN = "tok_" + std::string(40, 'k');
inline constexpr const char* BASE_URL = "https://cloud.example";

class FakeRoot {
public:
    FakeRoot();

    ScratchDir dir;
    std::filesystem::path bin;  // the fake programs
    std::filesystem::path www;  // files the fake curl serves, by their last URL component
    std::filesystem::path tmp;  // the run's temporary base

    UpdaterPaths paths() const;
    Environment environment() const;  // PATH, QUORVEL_CLOUD_HTTP_URL=BASE_URL

    // Replaces a fake program: a shell script that records its call first.
    void program(const std::string& name, const std::string& body) const;
    // Sets a control file of the fakes (see fake_root.cpp).
    void set(const std::string& name, const std::string& content) const;

    // Every recorded call: the program's name, then its arguments.
    std::vector<std::vector<std::string>> calls() const;
    std::vector<std::vector<std::string>> calls_of(const std::string& name) const;
    // Lines the fakes logged besides calls (headers seen, environments, ...).
    std::vector<std::string> notes() const;

    // Writes a valid request file for 0.1.0 and serves a matching release.
    void queue_request(const std::string& version = "0.1.0") const;
    void serve_release(const std::string& version = "0.1.0", const std::string& arch = "amd64") const;
    // The manifest the release is served with, before any change.
    std::string manifest(const std::string& version, const std::string& arch, const std::string& digest) const;
};

}  // namespace quorvel::update::testing
