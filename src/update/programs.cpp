/*
 * Starts outside programs with posix_spawn, collects their output through pipes and turns SIGINT
 * and SIGTERM into an Interrupted exception at chosen points. The handler only records a signal
 * number; sleeping and waiting code looks at it after waking and throws, unless an InterruptsHeld
 * object lives or the call is not interruptible. run_program prepares the file actions, blocks
 * both signals, lowers the file size limit around the spawn, drains the pipes and reaps the child.
 * The interrupt state belongs to the whole process, and install_interrupt_handler has to run
 * before a signal can end a wait this way.
 */
#include "update/programs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "platform/errors.hpp"

extern char** environ;

namespace quorvel::update {

namespace {

// The first signal that arrived, and whether waits still give way to it.
volatile sig_atomic_t interrupted = 0;
volatile sig_atomic_t held = 0;

// Does nothing but store to a volatile sig_atomic_t, which a handler is allowed to do; the throw
// happens later, in ordinary code.
extern "C" void on_interrupt(int signal) {
    // The first number stays: SIGINT followed by SIGTERM is still reported as SIGINT.
    if (interrupted == 0) interrupted = signal;
}

// The recorded signal is not cleared by throwing, so later checks throw again unless held is set.
void throw_if_interrupted() {
    if (interrupted != 0 && held == 0) throw Interrupted{interrupted};
}

// SIGINT and SIGTERM held back while a program is started and its output
// read: they are let in only inside ppoll, so that a signal arriving just
// before the wait still ends it.
class InterruptsBlocked {
public:
    InterruptsBlocked() {
        sigemptyset(&blocked_);
        sigaddset(&blocked_, SIGINT);
        sigaddset(&blocked_, SIGTERM);
        // SIG_BLOCK adds to the current mask, so a signal the caller had already blocked is still
        // blocked after release().
        if (::pthread_sigmask(SIG_BLOCK, &blocked_, &original_) != 0) throw_os_error("pthread_sigmask", EINVAL);
    }
    ~InterruptsBlocked() { release(); }
    InterruptsBlocked(const InterruptsBlocked&) = delete;
    InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;
    // The mask the process had before, which the program starts with.
    const sigset_t& original() const { return original_; }
    // run_program calls this before its final wait; active_ then keeps the destructor from setting
    // the mask a second time.
    void release() noexcept {
        if (active_) ::pthread_sigmask(SIG_SETMASK, &original_, nullptr);
        active_ = false;
    }

private:
    sigset_t blocked_;
    sigset_t original_;
    bool active_ = true;
};

// Both ends are close-on-exec, so the child keeps only the copy that dup2 puts on its standard
// stream. The value -1 marks a closed end, which keeps a second close from hitting a descriptor
// number that was reused meanwhile.
class Pipe {
public:
    Pipe() {
        if (::pipe2(fds_, O_CLOEXEC) != 0) throw_os_error("pipe", errno);
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    void close_read() {
        if (fds_[0] >= 0) ::close(fds_[0]);
        fds_[0] = -1;
    }
    void close_write() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }

private:
    int fds_[2] = {-1, -1};
};

// Ties the spawn actions to a scope, so that they are destroyed also when a later step of
// run_program throws.
class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// The program's own limit on file sizes, and SIGXFSZ ignored, so that a write
// beyond it fails with EFBIG. Both are inherited at the start and put back
// here right after; the update process is single-threaded.
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::optional<rlim_t> limit) {
        if (!limit) return;
        if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) throw_os_error("getrlimit", errno);
        rlimit lowered = saved_;
        // setrlimit refuses a soft limit above the hard one: with a hard limit of 1000 and a
        // request for 5000, the soft limit becomes 1000.
        lowered.rlim_cur = saved_.rlim_max == RLIM_INFINITY ? *limit : std::min(*limit, saved_.rlim_max);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        if (::sigaction(SIGXFSZ, &ignore, &saved_action_) != 0) throw_os_error("sigaction", errno);
        if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0) {
            // The destructor does not run for a constructor that throws, so SIGXFSZ is put back by
            // hand, with errno saved before that call can change it.
            const int error = errno;
            ::sigaction(SIGXFSZ, &saved_action_, nullptr);
            throw_os_error("setrlimit", error);
        }
        active_ = true;
    }
    ~FileSizeLimit() {
        if (!active_) return;
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::sigaction(SIGXFSZ, &saved_action_, nullptr);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    bool active_ = false;
    rlimit saved_{};
    struct sigaction saved_action_ {};
};

// Kills and reaps the child when the wait is left by an exception.
void kill_and_reap(pid_t pid) noexcept {
    ::kill(pid, SIGKILL);
    int ignored = 0;
    // Repeats only on EINTR; another error, such as ECHILD for a child already reaped, ends the
    // loop.
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

Environment Environment::process() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
    return Environment(std::move(entries));
}

std::optional<std::string> Environment::get(std::string_view name) const {
    for (const auto& entry : entries_) {
        // The size test comes first so that the character after the name exists, and the '=' test
        // keeps "PATH" from matching "PATHEXT=x". An entry "LANG=" yields an empty string, not
        // nullopt.
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
            return entry.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

Environment Environment::with(std::string_view name, std::string_view value) const {
    std::vector<std::string> entries;
    entries.reserve(entries_.size() + 1);
    for (const auto& entry : entries_) {
        const bool same = entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
                          entry[name.size()] == '=';
        if (!same) entries.push_back(entry);
    }
    // The new entry goes last, whatever place the old one had.
    entries.push_back(std::string(name) + "=" + std::string(value));
    return Environment(std::move(entries));
}

void install_interrupt_handler() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: waits return EINTR and look at the flag
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

// Ignores held, so a signal that arrived while throwing was suspended can still be seen here.
int interrupt_signal() noexcept { return interrupted; }

// Keeps the former value instead of assuming 0, so objects can nest: the inner one restores 1, and
// only the outermost lets waits throw again.
InterruptsHeld::InterruptsHeld() noexcept : previous_(held) { held = 1; }

InterruptsHeld::~InterruptsHeld() { held = previous_; }

void interruptible_sleep(double seconds) {
    // 1.5 becomes 1 second and 500000000 nanoseconds.
    timespec left{static_cast<time_t>(seconds), static_cast<long>(std::fmod(seconds, 1.0) * 1e9)};
    // nanosleep writes the time remaining back into left, so after a signal that must not throw
    // the sleep goes on with the rest, not from the start.
    while (::nanosleep(&left, &left) != 0) {
        if (errno != EINTR) break;
        throw_if_interrupted();
    }
    // A signal handled just before nanosleep began does not shorten the sleep; it is noticed here.
    throw_if_interrupted();
}

ProgramResult run_program(const ProgramCall& call) {
    // Hides the namespace function of the same name, so that each check below respects
    // call.interruptible.
    auto throw_if_interrupted = [&] {
        if (call.interruptible) quorvel::update::throw_if_interrupted();
    };
    throw_if_interrupted();
    if (call.arguments.empty()) throw ValueError("No program to run");
    const std::string& program = call.arguments.front();

    FileActions actions;
    std::optional<Pipe> out_pipe;
    std::optional<Pipe> err_pipe;
    // With inherit no action is added, and the child keeps this process's own descriptor.
    auto direct = [&](Output output, int target, std::optional<Pipe>& pipe, int open_flags) {
        if (output == Output::capture) {
            pipe.emplace();
            posix_spawn_file_actions_adddup2(actions.get(), pipe->write_end(), target);
        } else if (output == Output::discard) {
            posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", open_flags, 0);
        }
    };
    std::optional<Pipe> no_input;
    // Input cannot be collected, so capture is treated as discard and no_input stays empty.
    direct(call.in == Output::inherit ? Output::inherit : Output::discard, STDIN_FILENO, no_input, O_RDONLY);
    direct(call.out, STDOUT_FILENO, out_pipe, O_WRONLY);
    direct(call.err, STDERR_FILENO, err_pipe, O_WRONLY);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with default signal handling, SIGINT and SIGTERM
    // included, and the signal mask this process had before the block.
    InterruptsBlocked blocked;
    // SIGXFSZ is not in this set: resetting it would undo the ignored state that FileSizeLimit
    // passes on to the child.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &blocked.original());
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // argv and envp hold pointers into these copies, so the strings must stay alive and unchanged
    // until posix_spawn returns.
    std::vector<std::string> argument_text = call.arguments;
    std::vector<char*> argv;
    for (auto& a : argument_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment_text =
        call.environment ? call.environment->entries() : Environment::process().entries();
    std::vector<char*> envp;
    for (auto& e : environment_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int spawned = 0;
    {
        FileSizeLimit limit(call.file_size_limit);
        spawned = ::posix_spawn(&pid, program.c_str(), actions.get(), &attributes, argv.data(), envp.data());
    }
    posix_spawnattr_destroy(&attributes);
    // While this process holds a write end open, read never reports end of file and the loop below
    // would not finish.
    if (out_pipe) out_pipe->close_write();
    if (err_pipe) err_pipe->close_write();
    // posix_spawn returns its error number instead of setting errno. The test waits until the
    // attributes are destroyed, so a failed start frees them too.
    if (spawned != 0) throw_os_error(program, spawned);

    ProgramResult result;
    try {
        // The three arrays share one index. With only the error stream captured, that stream has
        // index 0.
        pollfd fds[2];
        std::string* sinks[2];
        std::optional<Pipe>* pipes[2];
        nfds_t count = 0;
        if (out_pipe) {
            fds[count] = {out_pipe->read_end(), POLLIN, 0};
            sinks[count] = &result.out;
            pipes[count++] = &out_pipe;
        }
        if (err_pipe) {
            fds[count] = {err_pipe->read_end(), POLLIN, 0};
            sinks[count] = &result.err;
            pipes[count++] = &err_pipe;
        }
        nfds_t open_count = count;
        while (open_count > 0) {
            throw_if_interrupted();
            // The wait has no timeout. A signal makes it fail with EINTR, and continue leads back
            // to the check at the top of the loop.
            if (::ppoll(fds, count, nullptr, &blocked.original()) < 0) {
                if (errno == EINTR) continue;
                throw_os_error("ppoll", errno);
            }
            for (nfds_t i = 0; i < count; ++i) {
                // A hang-up without data also sets revents; read then returns 0 and the pipe is
                // closed below.
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                char buffer[65536];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    std::string& sink = *sinks[i];
                    sink.append(buffer, static_cast<std::size_t>(n));
                    // Exactly output_limit bytes are still accepted. The flag is set in both
                    // modes; with keep_tail it tells the caller that the beginning is missing.
                    if (sink.size() > call.output_limit) {
                        result.output_exceeded = true;
                        if (!call.keep_tail) {
                            kill_and_reap(pid);
                            result.status = 128 + SIGKILL;
                            return result;
                        }
                        // With a limit of 100 and 130 bytes collected, the first 30 go.
                        sink.erase(0, sink.size() - call.output_limit);
                    }
                } else if (n == 0 || errno != EINTR) {
                    (*pipes[i])->close_read();
                    // ppoll skips a negative descriptor, so the other stream keeps its index and
                    // count need not change.
                    fds[i].fd = -1;
                    --open_count;
                }
            }
        }
        // Both pipes are closed: the program is ending.
        blocked.release();
        int wait_status = 0;
        // With both signals unblocked again, one arriving during waitpid ends it with EINTR and is
        // checked for; a call that is not interruptible simply waits on.
        for (;;) {
            throw_if_interrupted();
            if (::waitpid(pid, &wait_status, 0) >= 0) break;
            if (errno != EINTR) throw_os_error("waitpid", errno);
        }
        // Exit status 3 gives 3; death by SIGKILL, signal 9, gives 137.
        result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    } catch (...) {
        // Reached by Interrupted and system errors alike, so that no running child or zombie is
        // left behind.
        kill_and_reap(pid);
        throw;
    }
    // A program that ended because the same signal reached it too does not
    // fail the update: the signal does.
    throw_if_interrupted();
    return result;
}

}  // namespace quorvel::update
