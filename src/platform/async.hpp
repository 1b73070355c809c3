#pragma once
// The async kit of the agent's single event loop: tasks, a FIFO lock, an
// event, time limits, a shared future and a worker pool for blocking calls.
//
// Cancellation model
// ------------------
// A task is cancelled with Task::cancel(). The cancellation lands at the
// task's next wait (any co_await of an Asio operation or of another
// awaitable), never in the middle of plain code. The coroutine sees it as a
// boost::system::system_error whose code is
// boost::asio::error::operation_aborted; use is_cancellation() to tell it
// apart from every other failure (TimeoutError is a quorvel::Error, so a
// time limit never looks like a cancellation).
//
// After a cancellation the coroutine's cancellation state stays set, so every
// further co_await throws again. Code that must keep awaiting after it was
// cancelled (clean-up, a compensating request) resets the state first. A
// co_await is not allowed inside a catch block, so capture and await after:
//
//     std::exception_ptr error;
//     try {
//         co_await move_head();
//     } catch (...) {
//         error = std::current_exception();
//     }
//     if (error && is_cancellation(error)) {
//         // Must be spelled out here: a helper coroutine would itself be
//         // refused at the co_await that enters it.
//         co_await boost::asio::this_coro::reset_cancellation_state();
//         co_await restore_state();   // a second cancel() still aborts this
//     }
//     if (error) std::rethrow_exception(error);
//
// Everything here belongs to the loop thread, except offload(), whose
// function runs on a worker thread.
//
// Compiler trap (g++ 12): a lambda or an aggregate created directly inside a
// co_await expression is destroyed twice, so its captures are released
// twice (use after free). Name it first:
//
//     co_await offload([responder] { responder->close(); });   // broken
//     auto close = [responder] { responder->close(); };
//     co_await offload(std::move(close));                       // fine
//
// Lambdas that capture only references are trivially destroyed and safe;
// values returned by functions are safe too.
//
// Likewise a co_await whose result has a destructor, tested straight in a
// condition (`if (co_await failure_of(...))`), can reach a trap at run time:
// name the result first.
#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/errors.hpp"

namespace quorvel::platform {

namespace asio = boost::asio;

template <class T = void>
using awaitable = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Duration = std::chrono::steady_clock::duration;

// ---------------------------------------------------------------- cancellation

// True for the exception a cancelled wait throws (operation_aborted).
bool is_cancellation(const std::exception& error) noexcept;
bool is_cancellation(const std::exception_ptr& error) noexcept;
// The exception a cancelled wait throws; for primitives of our own.
[[noreturn]] void throw_cancelled();
std::exception_ptr cancelled_exception();

// Awaits `operation` and hands back its failure instead of throwing it (null
// when it succeeded), for code that answers a failure with further waits,
// which a catch block cannot hold. A cancellation is no failure of the
// operation: it passes on. `operation` is an awaitable, or a callable that
// gives one (a lambda capturing by reference, for several steps at once).
awaitable<std::exception_ptr> failure_of(awaitable<void> operation);

template <class T>
awaitable<std::exception_ptr> failure_of(awaitable<T> operation) {
    co_return co_await failure_of([&operation]() -> awaitable<void> { co_await std::move(operation); });
}

template <class F>
    requires std::is_invocable_r_v<awaitable<void>, F&>
awaitable<std::exception_ptr> failure_of(F body) {
    co_return co_await failure_of(body());
}

namespace detail {

class ParkingLot;

// One parked coroutine: its completion handler is held here, without a
// timer, until wake() posts it; a cancellation of the waiting coroutine
// posts it with operation_aborted instead. The flag tells a wake-up apart
// from that cancellation.
class Waiter {
public:
    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter();

    bool woken = false;
    void wake();

    // The parked handler, type-erased (defined where park() is).
    struct Parked;

private:
    friend class ParkingLot;
    friend awaitable<void> park(std::shared_ptr<Waiter> waiter, std::function<void()> on_abandon);
    void abandon();
    void complete(boost::system::error_code ec);

    std::unique_ptr<Parked> parked_;
    ParkingLot* lot_ = nullptr;
    Waiter* prev_ = nullptr;
    Waiter* next_ = nullptr;
};

// Parks the calling coroutine on `waiter` until woken. Returns normally when
// woken; throws the cancellation when the coroutine is cancelled first.
// `on_abandon` runs before the throw so the caller can unlink the waiter.
awaitable<void> park(std::shared_ptr<Waiter> waiter, std::function<void()> on_abandon);

// A one-shot (or re-armable) completion with any number of waiters.
class Completion {
public:
    bool done() const noexcept { return done_; }
    // Marks done and wakes every waiter; no effect when already done.
    void complete();
    // Back to not done (AsyncEvent::clear); waiters stay parked.
    void reset() noexcept { done_ = false; }
    // Returns once done; throws only when the waiting coroutine is cancelled.
    awaitable<void> wait();

private:
    bool done_ = false;
    std::list<std::shared_ptr<Waiter>> waiters_;
};

struct TaskState;

}  // namespace detail

// ---------------------------------------------------------------- Task

// A coroutine running on the loop with its own cancellation signal. The
// handle is shared: copies refer to the same task, so sets of tasks can be
// held and copied. A default-constructed handle refers to no task.
//
// spawn() never runs the body inline: the body starts on a later turn of the
// loop, so a caller can store the handle (e.g. in a `task` field that the
// body reads to know its own task) before the body's first line runs.
// No exception ever leaves the task: its failure is kept in the handle.
class Task {
public:
    using Callback = std::function<void(const Task&)>;

    Task() noexcept = default;

    static Task spawn(const Executor& ex, awaitable<void> body);

    // Keeps the callable (and its captures) alive while its coroutine runs.
    template <class F>
        requires std::is_invocable_r_v<awaitable<void>, F&>
    static Task spawn(const Executor& ex, F body) {
        return spawn(ex, call_owned(std::move(body)));
    }

    explicit operator bool() const noexcept { return state_ != nullptr; }

    // Asks the task to stop at its next wait. No effect on an empty handle
    // or a finished task. A task cancelled before its body started never
    // runs it. Each call is delivered: a task that caught one cancellation
    // and reset its state is stopped again by the next call.
    void cancel() const;
    // Finished in any way (completed, failed or cancelled).
    bool done() const noexcept;
    // Finished by a cancellation (not merely asked to stop).
    bool cancelled() const noexcept;
    // Finished with an error other than a cancellation.
    bool failed() const noexcept;
    // The error the task failed with; null unless failed().
    std::exception_ptr exception() const noexcept;

    // Waits until the task has finished. Never rethrows the task's error or
    // cancellation; throws only when the joining coroutine itself is
    // cancelled, and that never cancels the task.
    awaitable<void> join() const;

    // Runs `callback` once the task has finished (at once, on a later turn
    // of the loop, when it already has). Exceptions from it are dropped.
    void on_done(Callback callback) const;

    friend bool operator==(const Task& a, const Task& b) noexcept { return a.state_ == b.state_; }
    std::size_t hash() const noexcept { return std::hash<const void*>{}(state_.get()); }

private:
    template <class F>
    static awaitable<void> call_owned(F body) {
        co_await body();
    }

    std::shared_ptr<detail::TaskState> state_;
};

struct TaskHash {
    std::size_t operator()(const Task& task) const noexcept { return task.hash(); }
};

// "stopped" (no task), "cancelled", "running", "failed" or "completed",
// tested in this order.
std::string task_status(const Task* task);

// Waits until every task has finished; their errors and cancellations are
// dropped. Throws only when the waiting coroutine is cancelled.
awaitable<void> join_all(std::vector<Task> tasks);

// ---------------------------------------------------------------- AsyncMutex

// A FIFO lock for coroutines of the loop. Ownership passes straight to the
// longest waiter on unlock; a waiter that is cancelled leaves the queue.
// The mutex must outlive its guards.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() noexcept = default;
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                mutex_ = std::exchange(other.mutex_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        explicit operator bool() const noexcept { return mutex_ != nullptr; }
        // Releases early; no effect when already released.
        void unlock() noexcept {
            if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->release();
        }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex) noexcept : mutex_(mutex) {}
        AsyncMutex* mutex_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits for the lock; throws the cancellation (and leaves the queue)
    // when the waiting coroutine is cancelled first.
    awaitable<Guard> lock();
    // Takes the lock only when it is free and nobody waits for it.
    std::optional<Guard> try_lock();
    bool locked() const noexcept { return locked_; }
    std::size_t waiting() const noexcept { return queue_.size(); }

private:
    void release() noexcept;

    bool locked_ = false;
    std::list<std::shared_ptr<detail::Waiter>> queue_;
};

// ---------------------------------------------------------------- AsyncEvent

class AsyncEvent {
public:
    // Wakes every waiter; the event stays set until clear().
    void set() { completion_.complete(); }
    void clear() noexcept { completion_.reset(); }
    bool is_set() const noexcept { return completion_.done(); }
    // Returns at once when set; throws only on the waiter's cancellation.
    awaitable<void> wait() { return completion_.wait(); }

private:
    detail::Completion completion_;
};

// ---------------------------------------------------------------- sleep_for

// Throws the cancellation when cancelled during the sleep.
awaitable<void> sleep_for(Duration duration);

// ---------------------------------------------------------------- with_timeout

namespace detail {
template <class T>
awaitable<std::optional<T>> wrap_optional(awaitable<T> op) {
    co_return std::optional<T>(co_await std::move(op));
}
inline awaitable<int> wrap_void(awaitable<void> op) {
    co_await std::move(op);
    co_return 0;
}
}  // namespace detail

// Runs `op` with a time limit. When the limit passes first, `op` is
// cancelled, waited for, and TimeoutError("Operation timed out") is thrown,
// unless `op` still finished without error, whose result then wins. When
// the calling coroutine is cancelled, `op` is cancelled and waited for and
// the cancellation is thrown, never a TimeoutError. Otherwise returns the
// result of `op` or rethrows its error.
template <class T>
awaitable<T> with_timeout(Duration limit, awaitable<T> op) {
    namespace ex = asio::experimental;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, int, std::optional<T>> result{};
    std::array<std::size_t, 2> order{};
    boost::system::error_code timer_ec;
    if constexpr (std::is_void_v<T>) {
        std::tie(order, error, result, timer_ec) =
            co_await ex::make_parallel_group(
                asio::co_spawn(executor, detail::wrap_void(std::move(op)), asio::deferred),
                timer.async_wait(asio::deferred))
                .async_wait(ex::wait_for_one(), asio::use_awaitable);
    } else {
        std::tie(order, error, result, timer_ec) =
            co_await ex::make_parallel_group(
                asio::co_spawn(executor, detail::wrap_optional<T>(std::move(op)), asio::deferred),
                timer.async_wait(asio::deferred))
                .async_wait(ex::wait_for_one(), asio::use_awaitable);
    }
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw_cancelled();
    if (!error) {
        if constexpr (std::is_void_v<T>) {
            co_return;
        } else {
            co_return std::move(*result);
        }
    }
    if (order[0] == 1 && !timer_ec) throw TimeoutError("Operation timed out");
    std::rethrow_exception(error);
}

// ---------------------------------------------------------------- SharedFuture

// A result that several coroutines can wait for. Waiting is shielded: a
// waiter's cancellation ends only its own wait and never touches the
// future; whoever produces the value completes it. The first completion
// wins; later ones return false. Copies share one state.
template <class T>
class SharedFuture {
    static_assert(!std::is_void_v<T>, "use SharedFuture<std::monostate> for no value");

public:
    SharedFuture() : state_(std::make_shared<State>()) {}

    bool done() const noexcept { return state_->completion.done(); }
    bool cancelled() const noexcept { return state_->cancelled; }

    bool set_result(T value) {
        if (done()) return false;
        state_->value.emplace(std::move(value));
        state_->completion.complete();
        return true;
    }
    bool set_exception(std::exception_ptr error) {
        if (done()) return false;
        state_->error = std::move(error);
        state_->completion.complete();
        return true;
    }
    // Completes the future as cancelled: its waiters end with a cancellation.
    bool cancel() {
        if (done()) return false;
        state_->cancelled = true;
        state_->completion.complete();
        return true;
    }

    // Returns a copy of the value, rethrows the error, or throws the
    // cancellation when the future was cancelled or the waiter is.
    awaitable<T> wait() const {
        auto state = state_;
        co_await state->completion.wait();
        if (state->cancelled) throw_cancelled();
        if (state->error) std::rethrow_exception(state->error);
        co_return *state->value;
    }

    friend bool operator==(const SharedFuture& a, const SharedFuture& b) noexcept {
        return a.state_ == b.state_;
    }

private:
    struct State {
        detail::Completion completion;
        std::optional<T> value;
        std::exception_ptr error;
        bool cancelled = false;
    };
    std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------- offload

namespace detail {
// The two worker threads of the agent (used only for blocking Avahi calls).
asio::thread_pool& offload_pool();
// Counts functions handed to the pool that have not yet posted back.
void offload_begin() noexcept;
void offload_end() noexcept;

template <class R>
struct OffloadState {
    explicit OffloadState(Executor work) : loop(std::move(work)) {}
    Executor loop;  // tracks outstanding work until the result is back
    Completion completion;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    std::exception_ptr error;
};
}  // namespace detail

// Runs the blocking `fn` on a worker thread and resumes on the loop with its
// result or its exception. When the awaiting coroutine is cancelled it
// stops waiting at once, while `fn` runs on to its end and its result is
// dropped. The loop keeps outstanding work until `fn` has returned, so
// io_context::run() does not return under a running function.
template <class F>
auto offload(F fn) -> awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<detail::OffloadState<R>>(
        asio::prefer(executor, asio::execution::outstanding_work.tracked));
    detail::offload_begin();
    asio::post(detail::offload_pool(), [state, fn = std::move(fn)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
            } else {
                state->value.emplace(fn());
            }
        } catch (...) {
            state->error = std::current_exception();
        }
        {
            // Every executor copy and this thread's share of the state go
            // before offload_end(): once it returns the loop may be destroyed.
            auto loop = state->loop;
            asio::post(loop, [state = std::move(state)]() mutable {
                state->completion.complete();
                state->loop = Executor();
            });
        }
        detail::offload_end();
    });
    co_await state->completion.wait();
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*state->value);
}

// Blocks the calling thread until every offloaded function has returned and
// posted its result back. For the end of a run, after the loop has stopped,
// so that no worker posts to a loop that is being destroyed.
void wait_for_offloads();

}  // namespace quorvel::platform
