// Entry of quorvel-agent: command line, configuration check, then the agent.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/command_line.hpp"
#include "core/config.hpp"
#include "platform/errors.hpp"
#include "update/updater.hpp"

namespace {

void write(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

int run(const std::vector<std::string>& args) {
    using namespace quorvel::app;
    using quorvel::core::Config;
    const CommandLineOutcome outcome = parse_command_line(args);
    write(stdout, outcome.out);
    write(stderr, outcome.err);
    if (!outcome.arguments) return outcome.exit_status;

    // The update process takes over before any configuration is read.
    if (outcome.arguments->perform_update) return quorvel::update::run_update_process();

    const Config config = Config::from_env();
    const std::vector<std::string> errors = config.validate();
    if (!errors.empty()) {
        for (const auto& message : errors) write(stderr, "error: " + message + "\n");
        return 2;
    }
    if (outcome.arguments->check_config) {
        write(stdout, "configuration is valid\n");
        return 0;
    }

    return run_agent(config);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    } catch (const std::exception& error) {
        write(stderr, std::string(quorvel::app::PROGRAM_NAME) + ": " +
                          std::string(quorvel::error_kind(error)) + ": " + error.what() + "\n");
        return 1;
    } catch (...) {
        write(stderr, std::string(quorvel::app::PROGRAM_NAME) + ": unknown error\n");
        return 1;
    }
}
