/*
 * Coroutine plumbing on top of Asio: cancellable tasks, one-shot completions, a first-come mutex
 * for coroutines, a sleep and a count of the work offloaded to a thread pool. Joining a task,
 * waiting for a completion and queueing for the mutex all come down to park(), which suspends a
 * coroutine until its waiter is woken or its cancellation slot fires. Waking posts the handler to
 * the coroutine's executor and does not resume it inline. Cancellation travels as an
 * operation_aborted exception, which finish() turns into the cancelled state. Apart from the
 * offload counter nothing here takes a thread lock, so calls on one task, completion or mutex must
 * not run concurrently.
 */
#include "platform/async.hpp"

#include <condition_variable>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/system_error.hpp>

namespace quorvel::platform {

// ---------------------------------------------------------------- cancellation

namespace {

// Made once: every cancellation throws this same object, so that a
// cancellation formats no text nobody reads.
const std::exception_ptr& the_cancellation() {
    static const std::exception_ptr error =
        std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted, "cancelled"));
    return error;
}

}  // namespace

void throw_cancelled() { std::rethrow_exception(the_cancellation()); }

std::exception_ptr cancelled_exception() { return the_cancellation(); }

bool is_cancellation(const std::exception& error) noexcept {
    const auto* system = dynamic_cast<const boost::system::system_error*>(&error);
    return system != nullptr && system->code() == asio::error::operation_aborted;
}

bool is_cancellation(const std::exception_ptr& error) noexcept {
    if (!error) return false;
    // Comparing pointers spares a rethrow for cancellations made here. Those Asio raises itself,
    // such as an aborted timer wait in sleep_for(), are other objects and are recognised by their
    // error code below.
    if (error == the_cancellation()) return true;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return is_cancellation(e);
    } catch (...) {
        return false;
    }
}

// Hands a failure back as a value, null on success. A cancellation is rethrown instead, so that
// the calling coroutine still ends as cancelled.
awaitable<std::exception_ptr> failure_of(awaitable<void> operation) {
    std::exception_ptr failure;
    try {
        co_await std::move(operation);
    } catch (...) {
        failure = std::current_exception();
    }
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    co_return failure;
}

namespace detail {

// ---------------------------------------------------------------- Waiter

struct Waiter::Parked {
    virtual ~Parked() = default;
    // Runs the handler with `ec` on a later turn of its executor.
    virtual void post(boost::system::error_code ec) = 0;
};

namespace {

template <class Handler>
struct ParkedHandler final : Waiter::Parked {
    explicit ParkedHandler(Handler h) : handler(std::move(h)) {}
    // Works once: the handler moves into the posted function, which then owns it, so this object
    // may be destroyed as soon as the call returns.
    void post(boost::system::error_code ec) override {
        auto executor = asio::get_associated_executor(handler);
        asio::post(executor, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
    }
    Handler handler;
};

}  // namespace

// The coroutines parked on one execution context. Its shutdown destroys
// their handlers, as it does the pending operations of Asio's own objects;
// a parked handler would otherwise keep its coroutine (which holds the
// waiter) alive for ever.
class ParkingLot final : public asio::execution_context::service {
public:
    // The key under which use_service() finds the one lot of an execution context, creating it on
    // first use.
    static asio::execution_context::id id;
    explicit ParkingLot(asio::execution_context& context) : service(context) {}

    void add(Waiter& waiter) noexcept {
        waiter.lot_ = this;
        waiter.prev_ = nullptr;
        waiter.next_ = first_;
        if (first_ != nullptr) first_->prev_ = &waiter;
        first_ = &waiter;
    }

    // The waiter must be linked. One without a predecessor is the head, so first_ moves on; the
    // cleared lot_ tells ~Waiter that nothing is left to unlink.
    void remove(Waiter& waiter) noexcept {
        if (waiter.prev_ != nullptr) {
            waiter.prev_->next_ = waiter.next_;
        } else {
            first_ = waiter.next_;
        }
        if (waiter.next_ != nullptr) waiter.next_->prev_ = waiter.prev_;
        waiter.lot_ = nullptr;
        waiter.prev_ = waiter.next_ = nullptr;
    }

private:
    void shutdown() override {
        // Starts from first_ again each round, because destroying one handler can destroy further
        // waiters, which unlink themselves. The waiter is unlinked and its handler moved to a
        // local first, so nothing touches the waiter once it may be gone.
        while (first_ != nullptr) {
            Waiter& waiter = *first_;
            remove(waiter);
            // Destroying the handler may destroy the waiter too.
            auto parked = std::move(waiter.parked_);
        }
    }

    Waiter* first_ = nullptr;
};

asio::execution_context::id ParkingLot::id;

// A waiter destroyed while parked takes itself out of the list, which would otherwise keep a
// dangling pointer.
Waiter::~Waiter() {
    if (lot_ != nullptr) lot_->remove(*this);
}

void Waiter::wake() {
    if (woken) return;
    woken = true;
    complete({});
}

// Resumes the coroutine without setting woken, which is how park() tells a cancellation from a
// wake.
void Waiter::abandon() {
    if (!woken) complete(asio::error::operation_aborted);
}

// Whichever of wake() and abandon() comes first takes the handler; the second finds parked_ empty
// and does nothing, so the coroutine is resumed once.
void Waiter::complete(boost::system::error_code ec) {
    if (!parked_) return;
    lot_->remove(*this);
    auto parked = std::move(parked_);
    parked->post(ec);
}

awaitable<void> park(std::shared_ptr<Waiter> waiter, std::function<void()> on_abandon) {
    auto executor = co_await asio::this_coro::executor;
    auto& lot = asio::use_service<ParkingLot>(asio::query(executor, asio::execution::context));
    auto hold = [&waiter, &lot](auto handler) {
        // The slot is cleared when the handler runs, which the frame
        // holding `waiter` outlives.
        auto slot = asio::get_associated_cancellation_slot(handler);
        // The slot has to be read from the handler before the handler is moved into parked_.
        if (slot.is_connected()) {
            slot.assign([raw = waiter.get()](asio::cancellation_type) { raw->abandon(); });
        }
        waiter->parked_ = std::make_unique<ParkedHandler<decltype(handler)>>(std::move(handler));
        lot.add(*waiter);
        // A wake that came before parking found no handler to run, so it is made up for here;
        // otherwise the coroutine would sleep on.
        if (waiter->woken) waiter->complete({});
    };
    // With as_tuple the error code comes back as a value instead of being thrown, leaving the
    // decision to the woken flag.
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<const decltype(token), void(boost::system::error_code)>(hold, token);
    (void)ec;
    // The flag outranks the error code: if a wake arrives after abandon() has posted but before
    // the coroutine resumes, the wait still succeeds. For AsyncMutex this matters, as release()
    // has by then handed over the lock and removed the queue entry that on_abandon would erase.
    if (waiter->woken) co_return;
    if (on_abandon) on_abandon();
    throw_cancelled();
}

// ---------------------------------------------------------------- Completion

void Completion::complete() {
    // Setting done_ first lets later calls to wait() return at once; a second complete() does
    // nothing.
    if (done_) return;
    done_ = true;
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& waiter : waiters) waiter->wake();
}

awaitable<void> Completion::wait() {
    if (done_) co_return;
    auto waiter = std::make_shared<Waiter>();
    waiters_.push_back(waiter);
    // The saved position must survive other waiters being added and erased, so the container needs
    // stable iterators. The completion itself must outlive the wait.
    auto position = std::prev(waiters_.end());
    co_await park(waiter, [this, position] { waiters_.erase(position); });
}

// ---------------------------------------------------------------- TaskState

struct TaskState : std::enable_shared_from_this<TaskState> {
    explicit TaskState(Executor ex) : executor(std::move(ex)) {}

    Executor executor;
    asio::cancellation_signal signal;
    bool started = false;
    bool cancel_requested = false;
    bool finished = false;
    bool was_cancelled = false;
    std::exception_ptr error;
    Completion completion;
    std::vector<Task::Callback> callbacks;

    // Records the outcome once; later calls are ignored. A cancellation sets was_cancelled and
    // leaves error null, so failed() is false and exception() is null for a cancelled task.
    void finish(const Task& self, std::exception_ptr failure) {
        if (finished) return;
        finished = true;
        if (failure) {
            if (is_cancellation(failure)) {
                was_cancelled = true;
            } else {
                error = std::move(failure);
            }
        }
        completion.complete();
        // The callbacks run from a local list in the order they were registered. One that calls
        // on_done() on this task finds it finished and has its callback posted.
        auto pending = std::move(callbacks);
        callbacks.clear();
        for (auto& callback : pending) {
            try {
                callback(self);
            } catch (...) {
                // A done callback must not break the loop.
            }
        }
    }
};

}  // namespace detail

// ---------------------------------------------------------------- Task

namespace {

// Stores the body's exception through `failure`, which the completion handler in spawn() keeps
// alive until the coroutine has ended.
awaitable<void> run_task_body(awaitable<void> body, std::exception_ptr* failure) {
    try {
        co_await std::move(body);
    } catch (...) {
        *failure = std::current_exception();
    }
}

}  // namespace

// The body starts on a later turn of the executor, not inside this call, so the caller can still
// cancel it beforehand. The posted function and then the completion handler hold the state, so the
// task runs on even if the returned Task is dropped.
Task Task::spawn(const Executor& ex, awaitable<void> body) {
    Task task;
    task.state_ = std::make_shared<detail::TaskState>(ex);
    auto state = task.state_;
    asio::post(ex, [state, body = std::move(body)]() mutable {
        Task self;
        self.state_ = state;
        if (state->cancel_requested) {
            // Cancelled before it began: the body never runs.
            state->finish(self, cancelled_exception());
            return;
        }
        // From here on cancel() goes through the signal; before this point it only leaves the flag
        // that was checked above.
        state->started = true;
        auto failure = std::make_shared<std::exception_ptr>();
        asio::co_spawn(state->executor, run_task_body(std::move(body), failure.get()),
                       asio::bind_cancellation_slot(
                           state->signal.slot(), [self, failure](std::exception_ptr escaped) {
                               // run_task_body catches everything; `escaped`
                               // is only set if Asio itself failed.
                               self.state_->finish(self, *failure ? *failure : escaped);
                           }));
    });
    return task;
}

// Only requests the end; use join() to wait for it. On an empty or finished task it does nothing.
void Task::cancel() const {
    if (!state_ || state_->finished) return;
    state_->cancel_requested = true;
    if (!state_->started) return;  // the start checks the flag
    // Emitted on a later turn so a task may cancel itself (or be cancelled
    // from inside a handler of its own operation) safely.
    auto state = state_;
    asio::post(state->executor, [state] {
        // Checked again because the task may have finished between the request and this turn.
        if (!state->finished) state->signal.emit(asio::cancellation_type::terminal);
    });
}

bool Task::done() const noexcept { return state_ && state_->finished; }

// Tells how the task ended, not what was asked: a body that catches the cancellation and returns
// normally counts as completed.
bool Task::cancelled() const noexcept { return state_ && state_->finished && state_->was_cancelled; }

bool Task::failed() const noexcept { return state_ && state_->finished && state_->error != nullptr; }

std::exception_ptr Task::exception() const noexcept { return state_ ? state_->error : nullptr; }

// Waits for the end without rethrowing the task's failure. Cancelling the caller gives up the wait
// only; the task goes on.
awaitable<void> Task::join() const {
    if (!state_) co_return;
    auto state = state_;  // keeps the state alive while waiting
    co_await state->completion.wait();
}

void Task::on_done(Callback callback) const {
    if (!state_ || !callback) return;
    if (!state_->finished) {
        state_->callbacks.push_back(std::move(callback));
        return;
    }
    // A finished task's callback is posted rather than called here, so on_done() does not run it
    // inside the caller.
    Task self = *this;
    asio::post(state_->executor, [self, callback = std::move(callback)] {
        try {
            callback(self);
        } catch (...) {
        }
    });
}

std::string task_status(const Task* task) {
    if (task == nullptr || !*task) return "stopped";
    if (task->cancelled()) return "cancelled";
    // A task that has not begun yet, or was asked to cancel but has not ended, also counts as
    // running.
    if (!task->done()) return "running";
    if (task->failed()) return "failed";
    return "completed";
}

awaitable<void> join_all(std::vector<Task> tasks) {
    // Joining in turn takes as long as the slowest task: with tasks of 3 s and 1 s, the second
    // join returns at once.
    for (const auto& task : tasks) co_await task.join();
}

// ---------------------------------------------------------------- AsyncMutex

awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    // A newcomer may not overtake the queue. If A holds the lock while B and C wait, release()
    // passes it to B with locked_ still true, and a new D queues behind C.
    if (!locked_ && queue_.empty()) {
        locked_ = true;
        co_return Guard(this);
    }
    auto waiter = std::make_shared<detail::Waiter>();
    queue_.push_back(waiter);
    auto position = std::prev(queue_.end());
    // Cancelled while queued, the waiter erases its own entry, so release() cannot hand the lock
    // to a coroutine that has left.
    co_await detail::park(waiter, [this, position] { queue_.erase(position); });
    // release() handed the lock over to us before waking.
    co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    if (locked_ || !queue_.empty()) return std::nullopt;
    locked_ = true;
    return Guard(this);
}

void AsyncMutex::release() noexcept {
    if (queue_.empty()) {
        locked_ = false;
        return;
    }
    // Hand over directly: the lock stays taken for the first waiter.
    auto next = std::move(queue_.front());
    queue_.pop_front();
    try {
        next->wake();
    } catch (...) {
        locked_ = false;
    }
}

// ---------------------------------------------------------------- sleep_for

awaitable<void> sleep_for(Duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    // A cancelled wait throws operation_aborted, which is_cancellation() recognises.
    co_await timer.async_wait(asio::use_awaitable);
}

// ---------------------------------------------------------------- offload

namespace detail {

asio::thread_pool& offload_pool() {
    // Created on first use, with two threads; further work queues in the pool.
    static asio::thread_pool pool(2);
    return pool;
}

namespace {
std::mutex offload_mutex;
std::condition_variable offload_idle;
std::size_t offloads_running = 0;
}  // namespace

void offload_begin() noexcept {
    std::lock_guard lock(offload_mutex);
    ++offloads_running;
}

void offload_end() noexcept {
    std::lock_guard lock(offload_mutex);
    // Each call must match an earlier offload_begin(): the counter is unsigned, so an extra
    // decrement at 0 would wrap to a huge value and wait_for_offloads() would not return.
    if (--offloads_running == 0) offload_idle.notify_all();
}

}  // namespace detail

void wait_for_offloads() {
    std::unique_lock lock(detail::offload_mutex);
    // Blocks the calling thread, not just a coroutine. The count is tested under the mutex before
    // sleeping, so it returns at once when nothing runs and cannot miss the last notification.
    detail::offload_idle.wait(lock, [] { return detail::offloads_running == 0; });
}

}  // namespace quorvel::platform
