#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/command_line.hpp"

namespace quorvel::app {
namespace {

const std::string USAGE = "usage: quorvel-agent [-h] [--version] [--check-config]\n";
const std::string HELP = USAGE +
                         "\n"
                         "options:\n"
                         "  -h, --help      show this help message and exit\n"
                         "  --version       show program's version number and exit\n"
                         "  --check-config  validate configuration without creating identity data or\n"
                         "                  starting services\n";
const std::string VERSION = "quorvel-agent 0.0.32\n";

std::string error(const std::string& reason) { return USAGE + "quorvel-agent: error: " + reason + "\n"; }

struct Case {
    std::vector<std::string> argv;
    int status;
    std::string out;
    std::string err;
    bool check_config = false;
    bool perform_update = false;
};

std::string joined(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) out += "[" + a + "]";
    return out;
}

TEST(CommandLine, BehavesLikeArgparse) {
    const std::vector<Case> cases = {
        {{}, 0, "", ""},
        {{"--check-config"}, 0, "", "", true},
        {{"--check"}, 0, "", "", true},
        {{"--c"}, 0, "", "", true},
        {{"--perform"}, 0, "", "", false, true},
        {{"--perform-update", "--check-config"}, 0, "", "", true, true},
        {{"--check-config", "--check-config"}, 0, "", "", true},
        {{"-h"}, 0, HELP, ""},
        {{"--help"}, 0, HELP, ""},
        {{"--he"}, 0, HELP, ""},
        {{"-hh"}, 0, HELP, ""},
        {{"--version"}, 0, VERSION, ""},
        {{"--v"}, 0, VERSION, ""},
        // -h and --version act when read, before unknown words are reported.
        {{"junk", "--version"}, 0, VERSION, ""},
        {{"--version", "junk"}, 0, VERSION, ""},
        {{"--bogus", "--version"}, 0, VERSION, ""},
        {{"junk", "-h"}, 0, HELP, ""},
        {{"--version", "--check-config=1"}, 0, VERSION, ""},
        // A flag given a value fails where it stands.
        {{"--check-config=1"}, 2, "", error("argument --check-config: ignored explicit argument '1'")},
        {{"--check-config=1", "--version"}, 2, "", error("argument --check-config: ignored explicit argument '1'")},
        {{"--check=1"}, 2, "", error("argument --check-config: ignored explicit argument '1'")},
        {{"--p=1"}, 2, "", error("argument --perform-update: ignored explicit argument '1'")},
        {{"--version="}, 2, "", error("argument --version: ignored explicit argument ''")},
        {{"--version=x=y"}, 2, "", error("argument --version: ignored explicit argument 'x=y'")},
        {{"--version=it's"}, 2, "", error("argument --version: ignored explicit argument \"it's\"")},
        {{"-hx"}, 2, "", error("argument -h/--help: ignored explicit argument 'x'")},
        {{"-h=1"}, 2, "", error("argument -h/--help: ignored explicit argument '1'")},
        {{"-h-"}, 2, "", error("argument -h/--help: ignored explicit argument '-'")},
        // Unknown words, reported together in order after all options.
        {{"junk"}, 2, "", error("unrecognized arguments: junk")},
        {{"junk", "--bogus", "other"}, 2, "", error("unrecognized arguments: junk --bogus other")},
        {{"-", "--check-config"}, 2, "", error("unrecognized arguments: -")},
        {{"-1", "--check-config"}, 2, "", error("unrecognized arguments: -1")},
        {{"-v"}, 2, "", error("unrecognized arguments: -v")},
        {{"-c"}, 2, "", error("unrecognized arguments: -c")},
        {{"--Check"}, 2, "", error("unrecognized arguments: --Check")},
        {{"---"}, 2, "", error("unrecognized arguments: ---")},
        {{"--bogus=1"}, 2, "", error("unrecognized arguments: --bogus=1")},
        {{"--check config"}, 2, "", error("unrecognized arguments: --check config")},
        {{""}, 2, "", error("unrecognized arguments: ")},
        // After "--" every word is an argument, "--" included.
        {{"--"}, 2, "", error("unrecognized arguments: --")},
        {{"--", "--version"}, 2, "", error("unrecognized arguments: -- --version")},
        {{"--check-config", "--", "a"}, 2, "", error("unrecognized arguments: -- a")},
        // An ambiguous prefix fails before any option acts.
        {{"--version", "--=x"}, 2, "",
         error("ambiguous option: --=x could match --help, --version, --check-config, --perform-update")},
    };
    for (const auto& c : cases) {
        const CommandLineOutcome outcome = parse_command_line(c.argv);
        SCOPED_TRACE(joined(c.argv));
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, c.err);
        if (c.status == 0 && c.out.empty()) {
            ASSERT_TRUE(outcome.arguments.has_value());
            EXPECT_EQ(outcome.arguments->check_config, c.check_config);
            EXPECT_EQ(outcome.arguments->perform_update, c.perform_update);
        } else {
            EXPECT_FALSE(outcome.arguments.has_value());
            EXPECT_EQ(outcome.exit_status, c.status);
        }
    }
}

TEST(CommandLine, HelpNeverMentionsTheHiddenOption) {
    EXPECT_EQ(help_text().find("perform"), std::string::npos);
    EXPECT_EQ(usage_text().find("perform"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::app
