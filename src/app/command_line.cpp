#include "app/command_line.hpp"

#include <array>
#include <cstdio>
#include <vector>

#include "platform/version.hpp"

namespace quorvel::app {

namespace {

enum class Action { help, version, check_config, perform_update };

struct OptionString {
    std::string_view text;
    Action action;
};

// In declaration order, as argparse lists them when a prefix is ambiguous.
constexpr std::array<OptionString, 5> OPTION_STRINGS = {{
    {"-h", Action::help},
    {"--help", Action::help},
    {"--version", Action::version},
    {"--check-config", Action::check_config},
    {"--perform-update", Action::perform_update},
}};

std::string_view display_name(Action action) {
    switch (action) {
        case Action::help: return "-h/--help";
        case Action::version: return "--version";
        case Action::check_config: return "--check-config";
        case Action::perform_update: return "--perform-update";
    }
    return {};
}

const OptionString* exact(std::string_view text) {
    for (const auto& option : OPTION_STRINGS) {
        if (option.text == text) return &option;
    }
    return nullptr;
}

// Python's repr() of a text, as argparse quotes an ignored argument.
std::string python_repr(std::string_view s) {
    const bool has_single = s.find('\'') != std::string_view::npos;
    const bool has_double = s.find('"') != std::string_view::npos;
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    for (unsigned char c : s) {
        if (c == static_cast<unsigned char>(quote) || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += quote;
    return out;
}

struct UsageError {
    std::string message;
};

// One command-line word as argparse classifies it.
struct Word {
    std::string_view text;
    bool positional = false;
    const OptionString* option = nullptr;  // null for an unknown option
    std::optional<std::string_view> explicit_arg;
};

bool looks_negative_number(std::string_view s) {
    // ^-\d+$|^-\d*\.\d+$
    if (s.size() < 2 || s[0] != '-') return false;
    auto digits = [](std::string_view t) {
        for (char c : t) {
            if (c < '0' || c > '9') return false;
        }
        return true;
    };
    const std::string_view rest = s.substr(1);
    if (digits(rest)) return true;
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) return false;
    return digits(rest.substr(0, dot)) && rest.size() > dot + 1 && digits(rest.substr(dot + 1));
}

Word classify(std::string_view arg) {
    Word word;
    word.text = arg;
    if (arg.empty() || arg[0] != '-') {
        word.positional = true;
        return word;
    }
    if (const auto* option = exact(arg)) {
        word.option = option;
        return word;
    }
    if (arg.size() == 1) {
        word.positional = true;
        return word;
    }
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
        if (const auto* option = exact(arg.substr(0, eq))) {
            word.option = option;
            word.explicit_arg = arg.substr(eq + 1);
            return word;
        }
    }

    struct Match {
        const OptionString* option;
        std::optional<std::string_view> explicit_arg;
    };
    std::vector<Match> matches;
    if (arg[1] == '-') {
        std::string_view prefix = arg;
        std::optional<std::string_view> explicit_arg;
        if (const auto eq = arg.find('='); eq != std::string_view::npos) {
            prefix = arg.substr(0, eq);
            explicit_arg = arg.substr(eq + 1);
        }
        for (const auto& option : OPTION_STRINGS) {
            if (option.text.starts_with(prefix)) matches.push_back({&option, explicit_arg});
        }
    } else {
        const std::string_view short_prefix = arg.substr(0, 2);
        for (const auto& option : OPTION_STRINGS) {
            if (option.text == short_prefix) {
                matches.push_back({&option, arg.substr(2)});
            } else if (option.text.starts_with(arg)) {
                matches.push_back({&option, std::nullopt});
            }
        }
    }
    if (matches.size() > 1) {
        std::string names;
        for (const auto& match : matches) {
            if (!names.empty()) names += ", ";
            names += match.option->text;
        }
        throw UsageError{"ambiguous option: " + std::string(arg) + " could match " + names};
    }
    if (matches.size() == 1) {
        word.option = matches.front().option;
        word.explicit_arg = matches.front().explicit_arg;
        return word;
    }
    if (looks_negative_number(arg) || arg.find(' ') != std::string_view::npos) {
        word.positional = true;
        return word;
    }
    return word;  // an unknown option
}

Word positional_word(std::string_view arg) {
    Word word;
    word.text = arg;
    word.positional = true;
    return word;
}

// The actions one option word stands for: "-hh" is -h twice. A flag given a
// value is an error.
std::vector<Action> word_actions(const Word& word) {
    std::vector<Action> actions;
    const OptionString* option = word.option;
    std::optional<std::string_view> explicit_arg = word.explicit_arg;
    std::string option_text(option->text);
    while (explicit_arg) {
        // Only a single-dash flag can be followed by more flags in one word.
        if (option_text[1] != '-' && !explicit_arg->empty()) {
            actions.push_back(option->action);
            const std::string next = std::string(1, option_text[0]) + (*explicit_arg)[0];
            if (const auto* following = exact(next)) {
                option = following;
                option_text = next;
                explicit_arg = explicit_arg->size() > 1 ? std::optional(explicit_arg->substr(1))
                                                        : std::nullopt;
                continue;
            }
        }
        throw UsageError{"argument " + std::string(display_name(option->action)) +
                         ": ignored explicit argument " + python_repr(*explicit_arg)};
    }
    actions.push_back(option->action);
    return actions;
}

}  // namespace

std::string usage_text() {
    return "usage: quorvel-agent [-h] [--version] [--check-config]\n";
}

std::string help_text() {
    return usage_text() +
           "\n"
           "options:\n"
           "  -h, --help      show this help message and exit\n"
           "  --version       show program's version number and exit\n"
           "  --check-config  validate configuration without creating identity data or\n"
           "                  starting services\n";
}

std::string version_text() {
    return std::string(PROGRAM_NAME) + " " + std::string(AGENT_VERSION) + "\n";
}

CommandLineOutcome parse_command_line(std::span<const std::string> args) {
    CommandLineOutcome outcome;
    try {
        // Every word is classified before any acts, as argparse does; after
        // "--" every word is a plain argument.
        std::vector<Word> words;
        bool rest_positional = false;
        for (const auto& arg : args) {
            if (rest_positional) {
                words.push_back(positional_word(arg));
            } else if (arg == "--") {
                words.push_back(positional_word(arg));
                rest_positional = true;
            } else {
                words.push_back(classify(arg));
            }
        }

        CommandLine parsed;
        std::vector<std::string_view> unrecognized;
        for (const auto& word : words) {
            if (word.positional || word.option == nullptr) {
                unrecognized.push_back(word.text);
                continue;
            }
            for (Action action : word_actions(word)) {
                switch (action) {
                    case Action::help:
                        outcome.out = help_text();
                        return outcome;
                    case Action::version:
                        outcome.out = version_text();
                        return outcome;
                    case Action::check_config:
                        parsed.check_config = true;
                        break;
                    case Action::perform_update:
                        parsed.perform_update = true;
                        break;
                }
            }
        }
        if (!unrecognized.empty()) {
            std::string message = "unrecognized arguments:";
            for (auto word : unrecognized) {
                message += ' ';
                message += word;
            }
            throw UsageError{message};
        }
        outcome.arguments = parsed;
        return outcome;
    } catch (const UsageError& error) {
        outcome.exit_status = 2;
        outcome.out.clear();
        outcome.err = usage_text() + std::string(PROGRAM_NAME) + ": error: " + error.message + "\n";
        return outcome;
    }
}

}  // namespace quorvel::app
