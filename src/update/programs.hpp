#pragma once
// Outside programs of the update process: started by absolute path with an
// argument vector (never through a shell), standard input from the null
// device, both output pipes drained together, waited for.
#include <sys/resource.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::update {

// A process environment as "NAME=value" entries.
class Environment {
public:
    Environment() = default;
    explicit Environment(std::vector<std::string> entries) : entries_(std::move(entries)) {}
    // The environment of this process.
    static Environment process();

    // The value of the first entry named `name`, or nullopt.
    std::optional<std::string> get(std::string_view name) const;
    // A copy with `name` set to `value` (added, or replacing every entry of that name).
    Environment with(std::string_view name, std::string_view value) const;
    const std::vector<std::string>& entries() const { return entries_; }

private:
    std::vector<std::string> entries_;
};

// Thrown (not an Error) when SIGINT or SIGTERM arrives while the update
// process waits; `signal` is its number.
struct Interrupted {
    int signal = 0;
};

// Installs the SIGINT and SIGTERM handlers that make waits throw Interrupted.
void install_interrupt_handler();
// The number of the signal that arrived, 0 while none has.
int interrupt_signal() noexcept;
// While one lives no wait throws Interrupted: for the final record, which a
// signal must not cut short.
class InterruptsHeld {
public:
    InterruptsHeld() noexcept;
    ~InterruptsHeld();
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;

private:
    int previous_;
};
// Sleeps, throwing Interrupted when a signal arrives.
void interruptible_sleep(double seconds);

// Bytes kept of each captured stream of a program, unless its call says
// otherwise: far more than any of the update's programs prints.
inline constexpr std::size_t MAX_PROGRAM_OUTPUT = 65536;

enum class Output {
    discard,  // to the null device
    capture,  // collected
    inherit,  // the update process's own stream
};

struct ProgramCall {
    ProgramCall(std::vector<std::string> arguments_, const Environment* environment_ = nullptr)
        : arguments(std::move(arguments_)), environment(environment_) {}

    std::vector<std::string> arguments;  // the program's absolute path first
    const Environment* environment;      // this process's own when null
    Output out = Output::discard;
    Output err = Output::capture;
    Output in = Output::discard;  // only discard (null device) or inherit
    // Largest file the program may write; writing beyond it fails with EFBIG.
    std::optional<rlim_t> file_size_limit;
    // Bytes kept of each captured stream. Beyond them the program is killed
    // (ProgramResult::output_exceeded), or with keep_tail it runs on and the
    // last output_limit bytes are kept.
    std::size_t output_limit = MAX_PROGRAM_OUTPUT;
    bool keep_tail = false;
    // False for clean-up that must run even after a signal.
    bool interruptible = true;
};

struct ProgramResult {
    int status = 0;  // exit status, or 128 + the signal number
    std::string out;
    std::string err;
    // A captured stream went past the call's output_limit.
    bool output_exceeded = false;
};

// Starts the program and waits for it. Throws OSError when it cannot be
// started, Interrupted on a signal (after killing and reaping the program).
ProgramResult run_program(const ProgramCall& call);

}  // namespace quorvel::update
