#pragma once
// Scratch directories and file helpers of the update tests.
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace quorvel::update::testing {

// A fresh private directory, removed with everything in it at the end.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void write_text(const std::filesystem::path& path, const std::string& content);
std::string read_text(const std::filesystem::path& path);
mode_t file_mode(const std::filesystem::path& path);  // permission bits only
void set_mtime(const std::filesystem::path& path, long seconds);

}  // namespace quorvel::update::testing
