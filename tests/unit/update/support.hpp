#pragma once
// Scratch directories and file helpers of the update tests: the security
// tests' own, and the file times the stale-request checks need.
#include <filesystem>

#include "../security/support.hpp"

namespace quorvel::update::testing {

using ScratchDir = security::test::TempDir;
using security::test::file_mode;
using security::test::read_all;
using security::test::write_all;

void set_mtime(const std::filesystem::path& path, long seconds);

}  // namespace quorvel::update::testing
