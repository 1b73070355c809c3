#pragma once
// The command line of quorvel-agent: -h/--help, --version, --check-config and
// the hidden --perform-update, read the way Python's argparse reads them
// (unique-prefix abbreviations, -h and --version acting as soon as they are
// read, unknown words reported after all options).
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::app {

inline constexpr std::string_view PROGRAM_NAME = "quorvel-agent";

struct CommandLine {
    bool check_config = false;
    bool perform_update = false;
};

// What parsing decided: either arguments to run with, or an exit with its
// status and the texts for standard output and standard error.
struct CommandLineOutcome {
    std::optional<CommandLine> arguments;  // set when the program goes on
    int exit_status = 0;
    std::string out;
    std::string err;
};

// Parses the words after the program name.
CommandLineOutcome parse_command_line(std::span<const std::string> args);

std::string usage_text();  // "usage: quorvel-agent [-h] [--version] [--check-config]\n"
std::string help_text();
std::string version_text();  // "quorvel-agent <version>\n"

}  // namespace quorvel::app
