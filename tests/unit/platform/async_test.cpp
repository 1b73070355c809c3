/*
 * Checks the coroutine helpers for tasks, locks, events, futures, timeouts and worker threads by
 * running them on real Asio loops. Nearly all tests pass a coroutine to run_loop, which drives a
 * fresh loop until no work is left and then rethrows what the coroutine threw. Inside a coroutine,
 * settle() lets spawned tasks reach their first wait, short sleeps let timers pass, and join()
 * comes before a task's final state is examined. Tasks often write to the coroutine's locals by
 * reference, so they have to end before those locals go. Coroutine bodies use the EXPECT macros
 * because a failing ASSERT does a plain return, which a coroutine may not contain.
 */
#include "platform/async.hpp"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;

// Runs `body` on a fresh loop to its end and rethrows what it threw.
template <class F>
void run_loop(F body) {
    asio::io_context io;
    std::exception_ptr failure;
    bool finished = false;
    // The handler gets a null pointer when the body returned normally. That alone cannot tell a
    // body that ended well from one that never ended, hence the separate flag.
    asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr error) {
        failure = error;
        finished = true;
    });
    // run() returns when no work is left, not when the body ends. A pending 24 hour timer that
    // nobody cancels would keep the test here, so bodies cancel their endless sleepers before they
    // finish.
    io.run();
    // A failed ASSERT leaves only run_loop, not the calling test. It catches a body parked on
    // something that no remaining handler will wake.
    ASSERT_TRUE(finished) << "the loop ran out of work before the test body finished";
    if (failure) std::rethrow_exception(failure);
}

// Lets every ready handler run a few times over.
awaitable<void> settle() {
    // Posting puts this coroutine behind the handlers already queued, so they run first. Twenty
    // rounds cover chains in which one handler queues the next, but timers that are not yet due
    // are not waited for.
    for (int i = 0; i < 20; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// In these tests it ends by cancellation, which is thrown out of the sleep.
awaitable<void> forever() { co_await sleep_for(24h); }

TEST(AsyncCancellation, IsCancellationTellsCancellationApart) {
    EXPECT_TRUE(is_cancellation(cancelled_exception()));
    EXPECT_FALSE(is_cancellation(std::make_exception_ptr(TimeoutError("Operation timed out"))));
    EXPECT_FALSE(is_cancellation(std::make_exception_ptr(std::runtime_error("x"))));
    // A null pointer means no exception at all. It has to be tested before any rethrow, since
    // rethrowing a null exception_ptr is undefined.
    EXPECT_FALSE(is_cancellation(std::exception_ptr()));
    // An int does not derive from std::exception, so the check has to cope with thrown values of
    // other types.
    EXPECT_FALSE(is_cancellation(std::make_exception_ptr(42)));
    // Every cancellation throws one object made once: none formats a text.
    EXPECT_EQ(cancelled_exception(), cancelled_exception());
    std::exception_ptr thrown;
    try {
        throw_cancelled();
    } catch (...) {
        thrown = std::current_exception();
    }
    // Comparing exception pointers compares the identity of the object, so a second exception of
    // the same type and text would not pass.
    EXPECT_EQ(thrown, cancelled_exception());
}

TEST(AsyncCancellation, FailureOfHandsBackFailuresAndPassesCancellationOn) {
    run_loop([](Executor ex) -> awaitable<void> {
        auto fail = []() -> awaitable<int> {
            // The wait makes the error arise after a suspension, not during the first run of the
            // coroutine.
            co_await sleep_for(1ms);
            throw ValueError("bad");
        };
        auto answer = []() -> awaitable<int> { co_return 42; };
        std::exception_ptr failure = co_await failure_of(fail());
        EXPECT_TRUE(failure);
        // The guard keeps a failed expectation from turning into a rethrow of a null pointer.
        if (failure) {
            EXPECT_THROW(std::rethrow_exception(failure), ValueError);
        }
        // The value 42 is dropped here: failure_of reports only whether there was an error, and
        // null means success.
        failure = co_await failure_of(answer());
        EXPECT_FALSE(failure);
        // Several steps at once, through a lambda that captures by reference.
        int got = 0;
        auto steps = [&]() -> awaitable<void> { got = co_await answer() + co_await answer(); };
        // The lambda itself is passed, not the result of calling it, so failure_of accepts a
        // callable as well as an awaitable.
        failure = co_await failure_of(steps);
        EXPECT_FALSE(failure);
        EXPECT_EQ(got, 84);

        // A cancellation of the awaiting task is no failure: it passes on.
        bool passed_on = false;
        bool handed_back = false;
        Task waiting = Task::spawn(ex, [&]() -> awaitable<void> {
            try {
                // If the cancellation were treated as a failure, caught would be non-null and
                // handed_back would turn true. Instead the co_await throws and the assignment
                // below is skipped.
                const std::exception_ptr caught = co_await failure_of(forever());
                handed_back = caught != nullptr;
            } catch (const std::exception& error) {
                passed_on = is_cancellation(error);
            }
        });
        // The task must be parked in forever() before the cancel. Cancelled before its start it
        // would not run its body, and passed_on would stay false.
        co_await settle();
        waiting.cancel();
        co_await waiting.join();
        EXPECT_TRUE(passed_on);
        EXPECT_FALSE(handed_back);
    });
}

TEST(AsyncTask, StatusesInTheirTestOrder) {
    run_loop([](Executor ex) -> awaitable<void> {
        // A null pointer and an empty Task give the same status, so callers need not tell them
        // apart.
        EXPECT_EQ(task_status(nullptr), "stopped");
        Task empty;
        EXPECT_EQ(task_status(&empty), "stopped");

        // spawn takes a ready-made awaitable here and a callable in the next statement.
        Task running = Task::spawn(ex, forever());
        Task failing = Task::spawn(ex, []() -> awaitable<void> {
            co_await sleep_for(1ms);
            throw ValueError("bad");
        });
        Task completing = Task::spawn(ex, []() -> awaitable<void> { co_return; });
        Task cancelled = Task::spawn(ex, forever());
        // Catches its cancellation and returns: completed, not cancelled.
        Task swallowing = Task::spawn(ex, []() -> awaitable<void> {
            try {
                co_await forever();
            } catch (const std::exception&) {
            }
        });

        EXPECT_EQ(task_status(&completing), "running");  // not started yet
        // Five milliseconds outlast the 1ms sleep in failing and let the others start. The
        // swallowing task in particular must be inside its try block, or the cancel would end it
        // before its body ran and its status would be cancelled.
        co_await sleep_for(5ms);
        cancelled.cancel();
        swallowing.cancel();
        co_await cancelled.join();
        co_await swallowing.join();
        co_await failing.join();

        EXPECT_EQ(task_status(&running), "running");
        EXPECT_EQ(task_status(&failing), "failed");
        EXPECT_EQ(task_status(&completing), "completed");
        EXPECT_EQ(task_status(&cancelled), "cancelled");
        EXPECT_EQ(task_status(&swallowing), "completed");

        EXPECT_TRUE(cancelled.done());
        // A cancelled task is done but not failed, and it exposes no exception. Code that looks
        // only at exception() cannot tell it from a completed one.
        EXPECT_FALSE(cancelled.failed());
        EXPECT_EQ(cancelled.exception(), nullptr);
        EXPECT_TRUE(failing.exception());
        EXPECT_THROW(std::rethrow_exception(failing.exception()), ValueError);

        // Cancelling a finished task changes nothing.
        completing.cancel();
        co_await settle();
        EXPECT_EQ(task_status(&completing), "completed");

        // Ends the last endless sleeper so that the loop can run out of work.
        running.cancel();
        co_await running.join();
        EXPECT_TRUE(running.cancelled());
    });
}

TEST(AsyncTask, CancelledBeforeStartNeverRunsItsBody) {
    run_loop([](Executor ex) -> awaitable<void> {
        bool ran = false;
        Task task = Task::spawn(ex, [&ran]() -> awaitable<void> {
            ran = true;
            co_return;
        });
        // Nothing has been awaited since the spawn, so the loop has had no turn in which to start
        // the body. The join must still complete.
        task.cancel();
        co_await task.join();
        EXPECT_FALSE(ran);
        EXPECT_TRUE(task.cancelled());
    });
}

TEST(AsyncTask, BodyStartsAfterSpawnReturns) {
    run_loop([](Executor ex) -> awaitable<void> {
        Task stored;
        bool saw_itself = false;
        Task task = Task::spawn(ex, [&]() -> awaitable<void> {
            // An empty stored would mean that the body ran inside spawn, before the assignment
            // below. Starting later lets a body find its own handle where the spawner put it.
            saw_itself = (stored == Task()) ? false : true;
            co_return;
        });
        stored = task;
        co_await task.join();
        EXPECT_TRUE(saw_itself);
    });
}

TEST(AsyncTask, CleanUpAfterCancellationAndSecondCancelAborts) {
    run_loop([](Executor ex) -> awaitable<void> {
        std::vector<std::string> steps;
        auto body = [&steps]() -> awaitable<void> {
            // The exception is carried out of the handler because co_await is not allowed inside a
            // catch block.
            std::exception_ptr error;
            try {
                co_await forever();
            } catch (...) {
                error = std::current_exception();
            }
            steps.push_back(is_cancellation(error) ? "cancelled" : "other");
            // The delivered cancellation stays recorded in the coroutine's state, and the next
            // co_await would throw again at once. Resetting the state lets the clean-up wait and
            // makes room for a second cancel.
            co_await asio::this_coro::reset_cancellation_state();
            co_await sleep_for(1ms);  // clean-up may await again
            steps.push_back("cleaned");
            try {
                co_await forever();  // a second cancel still lands
            } catch (...) {
                steps.push_back(is_cancellation(std::current_exception()) ? "cancelled again" : "other");
                // Rethrowing is what makes the final status cancelled. A body that swallows the
                // exception counts as completed.
                throw;
            }
        };
        Task task = Task::spawn(ex, body);
        co_await sleep_for(2ms);
        task.cancel();
        // Waits until the clean-up is in its second wait, however busy the machine.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Two entries, "cancelled" and "cleaned", mean the clean-up sleep is over. The body goes
        // from the second entry into forever() without another wait between them.
        while (steps.size() < 2 && !task.done() && std::chrono::steady_clock::now() < deadline) {
            co_await sleep_for(1ms);
        }
        EXPECT_FALSE(task.done());
        task.cancel();
        co_await task.join();
        EXPECT_EQ(steps, (std::vector<std::string>{"cancelled", "cleaned", "cancelled again"}));
        EXPECT_EQ(task_status(&task), "cancelled");
    });
}

TEST(AsyncTask, JoinNeverRethrowsAndJoinerCancelLeavesTaskRunning) {
    run_loop([](Executor ex) -> awaitable<void> {
        Task failing = Task::spawn(ex, []() -> awaitable<void> {
            co_await sleep_for(1ms);
            throw RuntimeError("boom");
        });
        co_await failing.join();  // must not throw
        EXPECT_TRUE(failing.failed());

        // The worker runs until released, so a slow machine cannot end it early.
        auto release = std::make_shared<AsyncEvent>();
        Task worker = Task::spawn(ex, [release]() -> awaitable<void> { co_await release->wait(); });
        // The joiner holds its own copy of the handle, which refers to the same task. Cancelling
        // the joiner ends only its wait.
        Task joiner = Task::spawn(ex, [worker]() -> awaitable<void> { co_await worker.join(); });
        co_await settle();
        joiner.cancel();
        co_await joiner.join();
        EXPECT_TRUE(joiner.cancelled());
        EXPECT_FALSE(worker.done());
        release->set();
        co_await worker.join();
        EXPECT_EQ(task_status(&worker), "completed");

        // join_all waits for all and drops their errors.
        std::vector<Task> tasks{Task::spawn(ex, []() -> awaitable<void> { throw ValueError("x"); }),
                                Task::spawn(ex, forever()),
                                Task::spawn(ex, []() -> awaitable<void> { co_await sleep_for(3ms); })};
        // Without this cancel join_all would wait for the 24 hour sleep.
        tasks[1].cancel();
        co_await join_all(tasks);
        for (const auto& task : tasks) EXPECT_TRUE(task.done());
    });
}

TEST(AsyncTask, DoneCallbacksRunOnceAndExceptionsDoNotEscape) {
    run_loop([](Executor ex) -> awaitable<void> {
        std::vector<std::string> calls;
        Task task = Task::spawn(ex, []() -> awaitable<void> {
            co_await sleep_for(1ms);
            throw std::runtime_error("escapes nothing");
        });
        task.on_done([&](const Task& t) { calls.push_back(std::string("first:") + task_status(&t)); });
        // Registered after the recording callback. Its exception must reach neither the joiner nor
        // the loop.
        task.on_done([&](const Task&) { throw std::runtime_error("callback failure is dropped"); });
        co_await task.join();
        // Callbacks may run after the joiner has resumed, so they get some turns before a late one
        // is added.
        co_await settle();
        task.on_done([&](const Task&) { calls.push_back("late"); });
        EXPECT_EQ(calls.size(), 1u);  // a late callback runs on a later turn
        co_await settle();
        EXPECT_EQ(calls, (std::vector<std::string>{"first:failed", "late"}));
    });
}

TEST(AsyncTask, CallableCapturesStayAlive) {
    run_loop([](Executor ex) -> awaitable<void> {
        std::string seen;
        {
            auto text = std::make_shared<std::string>("captured");
            // The closure is a temporary that dies with this statement, while the body starts
            // later and reads text through it. spawn therefore has to keep a closure of its own
            // for as long as the task runs.
            Task task = Task::spawn(ex, [text, &seen]() -> awaitable<void> {
                co_await sleep_for(2ms);
                seen = *text;
            });
            // Leaves the task's closure as the only owner of the string before the body has run.
            text.reset();
            co_await task.join();
        }
        EXPECT_EQ(seen, "captured");
    });
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
    run_loop([](Executor ex) -> awaitable<void> {
        AsyncMutex mutex;
        std::vector<int> order;
        // Holding the lock makes the five tasks queue instead of getting it one after another.
        auto first = co_await mutex.lock();
        std::vector<Task> tasks;
        for (int i = 0; i < 5; ++i) {
            // The index is captured by value because the loop variable changes before the body
            // reads it.
            tasks.push_back(Task::spawn(ex, [&mutex, &order, i]() -> awaitable<void> {
                auto guard = co_await mutex.lock();
                order.push_back(i);
                co_await sleep_for(1ms);
            }));
            co_await settle();  // queue them in this order
        }
        EXPECT_EQ(mutex.waiting(), 5u);
        // A newcomer never jumps the queue.
        EXPECT_FALSE(mutex.try_lock().has_value());
        // Passes the lock to task 0. As its guard goes at the end of the body, the lock moves on
        // to task 1 and so forth, which gives 0 to 4.
        first.unlock();
        co_await join_all(tasks);
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
        EXPECT_FALSE(mutex.locked());
        auto again = mutex.try_lock();
        EXPECT_TRUE(again.has_value());
        EXPECT_TRUE(mutex.locked());
    });
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
    run_loop([](Executor ex) -> awaitable<void> {
        AsyncMutex mutex;
        std::vector<std::string> got;
        auto held = co_await mutex.lock();
        // Both coroutines read the captures through this one closure, so it has to outlive b and
        // c. The name is a by-value parameter and lives in the coroutine itself.
        auto waiter = [&](std::string name) -> awaitable<void> {
            auto guard = co_await mutex.lock();
            got.push_back(name);
        };
        Task b = Task::spawn(ex, waiter("b"));
        co_await settle();
        Task c = Task::spawn(ex, waiter("c"));
        co_await settle();
        EXPECT_EQ(mutex.waiting(), 2u);
        // Cancels the waiter at the front, so the later unlock has to reach c and not the place b
        // had.
        b.cancel();
        co_await b.join();
        EXPECT_TRUE(b.cancelled());
        EXPECT_EQ(mutex.waiting(), 1u);
        // A waiter leaving the queue must not release the lock, which held still owns.
        EXPECT_TRUE(mutex.locked());
        held.unlock();
        co_await c.join();
        EXPECT_EQ(got, (std::vector<std::string>{"c"}));
        EXPECT_FALSE(mutex.locked());
    });
}

TEST(AsyncMutex, GuardReleasesOnErrorAndHandOverSurvivesCancel) {
    run_loop([](Executor ex) -> awaitable<void> {
        AsyncMutex mutex;
        Task failing = Task::spawn(ex, [&mutex]() -> awaitable<void> {
            auto guard = co_await mutex.lock();
            co_await sleep_for(1ms);
            throw ValueError("inside the lock");
        });
        // The error unwinds the coroutine and destroys its guard, which gives the lock back before
        // the join returns.
        co_await failing.join();
        EXPECT_FALSE(mutex.locked());

        // The lock is handed to a waiter that is cancelled before it resumes:
        // it must still come free.
        auto held = co_await mutex.lock();
        Task waiter = Task::spawn(ex, [&mutex]() -> awaitable<void> {
            auto guard = co_await mutex.lock();
            co_await sleep_for(1ms);
        });
        co_await settle();
        held.unlock();
        // No co_await stands between the unlock and this cancel, so the waiter cannot resume in
        // between. The checks below look only at the lock, not at how the waiter ended.
        waiter.cancel();
        co_await waiter.join();
        EXPECT_FALSE(mutex.locked());
        EXPECT_EQ(mutex.waiting(), 0u);
    });
}

TEST(AsyncEvent, SetWakesAllAndClearRearms) {
    run_loop([](Executor ex) -> awaitable<void> {
        AsyncEvent event;
        int woken = 0;
        std::vector<Task> tasks;
        for (int i = 0; i < 3; ++i) {
            tasks.push_back(Task::spawn(ex, [&]() -> awaitable<void> {
                co_await event.wait();
                ++woken;
            }));
        }
        // Parks the three tasks first, so that set() has real waiters to wake.
        co_await settle();
        EXPECT_EQ(woken, 0);
        event.set();
        co_await join_all(tasks);
        EXPECT_EQ(woken, 3);
        EXPECT_TRUE(event.is_set());
        co_await event.wait();  // returns at once while set
        event.clear();
        EXPECT_FALSE(event.is_set());
        // After clear() a new wait parks again, although the event was set before.
        Task late = Task::spawn(ex, [&]() -> awaitable<void> { co_await event.wait(); });
        co_await settle();
        EXPECT_FALSE(late.done());
        late.cancel();
        co_await late.join();
        EXPECT_TRUE(late.cancelled());
    });
}

TEST(AsyncEvent, WaitersStillParkedGoWithTheirLoop) {
    // Like the pending operations of Asio's own objects: what a parked
    // coroutine holds is released when its loop is destroyed, even while
    // the event or lock it waits for lives on.
    AsyncEvent event;
    AsyncMutex mutex;
    // try_lock needs no running loop. The guard keeps the lock taken so that wait_lock has to
    // queue, and being declared after the mutex it is destroyed before it.
    auto guard = mutex.try_lock();
    ASSERT_TRUE(guard);
    std::weak_ptr<int> event_waiter;
    std::weak_ptr<int> lock_waiter;
    {
        asio::io_context io;
        auto held_by_event_waiter = std::make_shared<int>(1);
        auto held_by_lock_waiter = std::make_shared<int>(2);
        event_waiter = held_by_event_waiter;
        lock_waiter = held_by_lock_waiter;
        // The closure becomes the only owner of the integer, so the weak pointer expires exactly
        // when the parked coroutine's closure is released.
        auto wait_event = [held = std::move(held_by_event_waiter), &event]() -> awaitable<void> {
            co_await event.wait();
        };
        auto wait_lock = [held = std::move(held_by_lock_waiter), &mutex]() -> awaitable<void> {
            auto locked = co_await mutex.lock();
        };
        asio::co_spawn(io, std::move(wait_event), asio::detached);
        asio::co_spawn(io, std::move(wait_lock), asio::detached);
        // poll() runs what is ready and returns without blocking, which leaves both coroutines
        // parked in their waits.
        io.poll();
        EXPECT_FALSE(event_waiter.expired());
        EXPECT_EQ(mutex.waiting(), 1u);
    }
    EXPECT_TRUE(event_waiter.expired());
    EXPECT_TRUE(lock_waiter.expired());
    event.set();  // wakes nobody: its waiter is gone
}

TEST(AsyncTimeout, TimeoutIsToldApartFromOuterCancellation) {
    run_loop([](Executor ex) -> awaitable<void> {
        // Result in time.
        int value = co_await with_timeout(10s, []() -> awaitable<int> {
            co_await sleep_for(1ms);
            co_return 7;
        }());
        EXPECT_EQ(value, 7);

        // The operation's own error passes unchanged.
        EXPECT_THROW(co_await with_timeout(10s, []() -> awaitable<void> {
                         co_await sleep_for(1ms);
                         throw KeyError("k");
                     }()),
                     KeyError);

        // Own timeout: TimeoutError, and the operation was cancelled first.
        bool inner_cancelled = false;
        auto slow = [&]() -> awaitable<void> {
            try {
                co_await forever();
            } catch (...) {
                inner_cancelled = is_cancellation(std::current_exception());
                // Rethrown so that with_timeout sees the operation end by cancellation.
                throw;
            }
        };
        std::string outcome;
        try {
            co_await with_timeout(5ms, slow());
        } catch (const TimeoutError& error) {
            outcome = error.what();
        }
        EXPECT_EQ(outcome, "Operation timed out");
        EXPECT_TRUE(inner_cancelled);

        // Outer cancellation: a cancellation, never a TimeoutError.
        inner_cancelled = false;
        std::string seen;
        Task outer = Task::spawn(ex, [&]() -> awaitable<void> {
            try {
                co_await with_timeout(10s, slow());
            } catch (const TimeoutError&) {
                seen = "timeout";
                throw;
            } catch (...) {
                seen = is_cancellation(std::current_exception()) ? "cancelled" : "other";
                throw;
            }
        });
        // Lets outer get into slow() while its own limit of 10 seconds is still far off, so the
        // only cause of the end is the outer cancel.
        co_await sleep_for(2ms);
        outer.cancel();
        co_await outer.join();
        EXPECT_EQ(seen, "cancelled");
        EXPECT_TRUE(inner_cancelled);
        EXPECT_TRUE(outer.cancelled());
    });
}

TEST(AsyncTimeout, LockWithTimeLimit) {
    run_loop([](Executor) -> awaitable<void> {
        AsyncMutex mutex;
        auto held = co_await mutex.lock();
        EXPECT_THROW(co_await with_timeout(5ms, mutex.lock()), TimeoutError);
        // The timed-out attempt must leave the queue, or the unlock below could hand the lock to a
        // waiter that no longer exists.
        EXPECT_EQ(mutex.waiting(), 0u);
        held.unlock();
        auto guard = co_await with_timeout(5ms, mutex.lock());
        // The guard comes out through with_timeout still owning the lock.
        EXPECT_TRUE(guard);
        EXPECT_TRUE(mutex.locked());
    });
}

TEST(AsyncFuture, WaitIsShielded) {
    run_loop([](Executor ex) -> awaitable<void> {
        SharedFuture<std::string> future;
        std::string second;
        // The copies captured by the tasks share one state with the local future, so a result set
        // here reaches both.
        Task first_waiter = Task::spawn(ex, [future]() -> awaitable<void> { co_await future.wait(); });
        Task second_waiter = Task::spawn(ex, [future, &second]() -> awaitable<void> {
            second = co_await future.wait();
        });
        co_await settle();
        first_waiter.cancel();
        co_await first_waiter.join();
        EXPECT_TRUE(first_waiter.cancelled());
        EXPECT_FALSE(future.done());  // the waiter's cancel never reaches the future
        EXPECT_TRUE(future.set_result("result"));
        // The first outcome stays: a later one is refused with false, and the waits below still
        // give "result".
        EXPECT_FALSE(future.set_result("later"));
        co_await second_waiter.join();
        EXPECT_EQ(second, "result");
        EXPECT_EQ(co_await future.wait(), "result");
    });
}

TEST(AsyncFuture, CancelledFutureAndErrorReachEveryWaiter) {
    run_loop([](Executor ex) -> awaitable<void> {
        SharedFuture<int> cancelled;
        Task waiter = Task::spawn(ex, [cancelled]() -> awaitable<void> { co_await cancelled.wait(); });
        co_await settle();
        EXPECT_TRUE(cancelled.cancel());
        // The waiter was not cancelled itself. The cancellation comes out of its wait on the
        // future and then counts as its own.
        co_await waiter.join();
        EXPECT_TRUE(waiter.cancelled());
        EXPECT_TRUE(cancelled.cancelled());

        SharedFuture<int> failed;
        failed.set_exception(std::make_exception_ptr(ValueError("v")));
        EXPECT_THROW(co_await failed.wait(), ValueError);
        // The second wait throws the same kind of error, so waiting does not use up the stored
        // outcome.
        EXPECT_THROW(co_await failed.wait(), ValueError);
        EXPECT_FALSE(failed.cancel());
    });
}

TEST(AsyncOffload, ResultExceptionAndAbandonedWait) {
    run_loop([](Executor ex) -> awaitable<void> {
        const auto loop_thread = std::this_thread::get_id();
        std::thread::id worker_thread;
        // Capturing locals by reference works here because the coroutine stays suspended until the
        // function has returned.
        int value = co_await offload([&] {
            worker_thread = std::this_thread::get_id();
            return 41 + 1;
        });
        EXPECT_EQ(value, 42);
        EXPECT_NE(worker_thread, loop_thread);
        EXPECT_EQ(std::this_thread::get_id(), loop_thread);  // resumed on the loop

        EXPECT_THROW(co_await offload([]() -> int { throw OSError("no daemon"); }), OSError);
        co_await offload([] {});

        // The waiter gives up; the function still runs to its end.
        auto release = std::make_shared<std::atomic<bool>>(false);
        auto finished = std::make_shared<std::atomic<bool>>(false);
        Task waiter = Task::spawn(ex, [release, finished]() -> awaitable<void> {
            // The flags are captured as shared copies because the function outlives the cancelled
            // coroutine. References to that coroutine's locals would dangle.
            auto work = [release, finished] {
                while (!release->load()) std::this_thread::sleep_for(1ms);
                finished->store(true);
            };
            co_await offload(std::move(work));
        });
        co_await sleep_for(5ms);
        waiter.cancel();
        co_await waiter.join();
        EXPECT_TRUE(waiter.cancelled());
        // The function spins until release is set, so it cannot have finished yet even on a slow
        // machine.
        EXPECT_FALSE(finished->load());
        release->store(true);
        while (!finished->load()) co_await sleep_for(1ms);
    });
    // The finished flag turns true just before the function returns, so the worker may still be
    // busy when the loop ends. The test waits for it before leaving.
    wait_for_offloads();
}

TEST(AsyncSleep, CancelledSleepThrowsCancellation) {
    run_loop([](Executor ex) -> awaitable<void> {
        std::exception_ptr error;
        Task sleeper = Task::spawn(ex, [&]() -> awaitable<void> {
            try {
                co_await sleep_for(10s);
            } catch (...) {
                error = std::current_exception();
                throw;
            }
        });
        // Gives the sleeper time to enter its sleep. A cancel before the start would skip the body
        // and leave error null.
        co_await sleep_for(1ms);
        sleeper.cancel();
        co_await sleeper.join();
        EXPECT_TRUE(is_cancellation(error));
    });
}

}  // namespace
}  // namespace quorvel::platform
