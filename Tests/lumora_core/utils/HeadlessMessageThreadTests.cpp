/*
 * Checks a task queue served by one worker thread, where the first instance whose worker starts in
 * time becomes the active one for the process. Work reaches an instance directly or through a
 * handle from getActive, and many tests hold the worker at a gate so that queueing, time limits
 * and destruction happen in a known order. The central rule is that a blocking call's task either
 * ends before the call returns or never runs, which is what lets it write to the caller's frame.
 * The active instance is static state shared by all tests, so each test has to leave it null.
 */
#include <gtest/gtest.h>

#include "Support/DispatchTestHelpers.h"
#include "lumora_core/utils/HeadlessMessageThread.h"

#include <stdexcept>
#include <vector>

using lumora::threading::HeadlessMessageThread;
using namespace lumora::test::dispatch;
using namespace std::chrono_literals;

namespace
{
/** A factory whose thread starts the worker body only after a delay. */
HeadlessMessageThread::ThreadFactory delayedFactory (std::chrono::milliseconds delay)
{
    // The body is moved into the new thread's own closure, because the factory returns long before
    // the delay ends and its parameter is gone by then.
    return [delay] (std::function<void()> body)
    {
        return std::thread ([delay, body = std::move (body)]
        {
            std::this_thread::sleep_for (delay);
            body();
        });
    };
}

/** Occupies the worker until the gate opens; returns once the task has started. */
void occupyWorker (HeadlessMessageThread& thread, Gate& gate)
{
    // Shared ownership keeps the flag alive for the task, which goes on running after this
    // function returns. The gate is captured by reference instead, so the caller has to keep it
    // alive until the task has left it, and has to open it before the instance can finish its
    // destruction.
    auto started = std::make_shared<std::atomic<bool>> (false);
    ASSERT_TRUE (thread.invokeAsyncQueued ([&gate, started]
    {
        started->store (true);
        gate.wait();
    }));
    ASSERT_TRUE (waitUntil ([&] { return started->load(); }));
}

// An instance left over from one test would keep the next test's instance from becoming active.
// Checking on both sides puts the failure at the test that caused it.
class HeadlessMessageThreadTest : public ::testing::Test
{
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a foreign
    // active instance.
    void SetUp() override
    {
        // Every test starts without an active instance.
        ASSERT_EQ (HeadlessMessageThread::activeInstance.load(), nullptr);
    }

    void TearDown() override
    {
        EXPECT_EQ (HeadlessMessageThread::activeInstance.load(), nullptr);
    }
};
} // namespace

TEST_F (HeadlessMessageThreadTest, FirstStartedInstanceBecomesActiveAndRunsTasksInOrder)
{
    std::vector<int> order;
    std::thread::id workerSeen;

    {
        HeadlessMessageThread thread;
        EXPECT_EQ (HeadlessMessageThread::activeInstance.load(), &thread);
        EXPECT_TRUE (thread.isRunning());
        EXPECT_TRUE (thread.isWorkerRunning());
        EXPECT_FALSE (thread.isCallerWorker());
        EXPECT_FALSE (HeadlessMessageThread::isCurrentThreadTheWorker());

        for (int i = 0; i < 50; ++i)
            EXPECT_TRUE (thread.invokeAsyncQueued ([&order, i] { order.push_back (i); }));

        // Doubles as a barrier: tasks run in the order they were queued, so once this call
        // returns, the 50 before it have run.
        EXPECT_TRUE (thread.invokeBlocking ([&]
        {
            workerSeen = std::this_thread::get_id();
            return HeadlessMessageThread::isCurrentThreadTheWorker() && thread.isCallerWorker();
        }, 5000));

        EXPECT_EQ (workerSeen, thread.getWorkerId());
        EXPECT_NE (workerSeen, std::this_thread::get_id());
    }

    // Read after the instance is gone, when no task can still append; that is why the vector needs
    // no lock.
    ASSERT_EQ (order.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ (order[(size_t) i], i);
}

// The static isCurrentThreadTheWorker asks about the active instance, while isCallerWorker asks
// about the instance it is called on. On the second instance's worker the two therefore give
// different answers.
TEST_F (HeadlessMessageThreadTest, LaterInstanceServesOnlyItsOwnQueue)
{
    HeadlessMessageThread first;
    HeadlessMessageThread second;

    EXPECT_EQ (HeadlessMessageThread::activeInstance.load(), &first);
    EXPECT_TRUE (second.isWorkerRunning());

    // Both flags start with the opposite of the expected value, so a task that never ran could not
    // pass the test.
    bool secondSeesItselfActive = true;
    bool secondSeesOwnWorker = false;
    EXPECT_TRUE (second.invokeBlocking ([&]
    {
        secondSeesItselfActive = HeadlessMessageThread::isCurrentThreadTheWorker();
        secondSeesOwnWorker = second.isCallerWorker();
        // A blocking call to its own instance from its own worker runs inline
        // instead of waiting for itself.
        return second.invokeBlocking ([] { return true; }, 1000);
    }, 5000));

    EXPECT_FALSE (secondSeesItselfActive);
    EXPECT_TRUE (secondSeesOwnWorker);
}

// The worker is held at the gate, so the task cannot start within its 50 ms. The call then returns
// false and withdraws the task, whose references may point into a frame that is about to end.
TEST_F (HeadlessMessageThreadTest, BlockingCallAbandonsTaskThatHasNotStartedWhenTimeRunsOut)
{
    HeadlessMessageThread thread;
    Gate gate;
    occupyWorker (thread, gate);

    std::atomic<bool> ran { false };
    const Stopwatch stopwatch;
    const bool result = thread.invokeBlocking ([&ran] { ran = true; return true; }, 50);
    const double elapsed = stopwatch.elapsedMs();

    EXPECT_FALSE (result);
    // The lower bound leaves 5 ms for coarse timers, and the wide upper bound allows for slow
    // machines.
    EXPECT_GE (elapsed, 45.0);
    EXPECT_LT (elapsed, 2000.0);

    gate.open();
    // Lets the worker get past the withdrawn entry first. Without this wait the check on "ran"
    // could pass merely because the worker had not come to it yet.
    thread.drain (2000);
    EXPECT_TRUE (thread.isQueueEmpty());
    EXPECT_FALSE (ran.load()) << "an abandoned task must never run";
}

// The limit covers the wait for the task to start, not its run time. With a limit of 20 ms and a
// task of 150 ms, the call still returns after the task's end, with the task's own result.
TEST_F (HeadlessMessageThreadTest, BlockingCallWaitsForATaskThatHasAlreadyStarted)
{
    HeadlessMessageThread thread;

    // The task writes into the caller's frame after the caller's limit has
    // passed; the call must not have returned by then.
    int writtenByTask = 0;
    const Stopwatch stopwatch;
    const bool result = thread.invokeBlocking ([&writtenByTask]
    {
        std::this_thread::sleep_for (150ms);
        writtenByTask = 42;
        return true;
    }, 20);

    EXPECT_TRUE (result) << "the task ran to its end, and its outcome is reported";
    EXPECT_GE (stopwatch.elapsedMs(), 140.0);
    EXPECT_EQ (writtenByTask, 42);
}

TEST_F (HeadlessMessageThreadTest, DestroyingFailsQueuedTasksAndReleasesBlockedCallers)
{
    auto thread = std::make_unique<HeadlessMessageThread>();
    Gate gate;
    occupyWorker (*thread, gate);

    std::atomic<bool> blockingRan { false };
    std::atomic<bool> asyncRan { false };

    auto blocked = std::async (std::launch::async, [&]
    {
        // With -1 there is no time limit, so while the worker is held, only the destruction can
        // release this caller.
        return thread->invokeBlocking ([&blockingRan] { blockingRan = true; return true; }, -1);
    });
    // Waits until the blocking task is really queued. Otherwise the destruction could begin before
    // the call was made, and the test would not cover a caller that is already waiting.
    ASSERT_TRUE (waitUntil ([&] { return ! thread->isQueueEmpty(); }));
    ASSERT_TRUE (thread->invokeAsyncQueued ([&asyncRan] { asyncRan = true; }));

    // Taken before the destroyer starts, because from then on "thread" is being reset by another
    // thread and must not be used here. The handle can still be asked during and after the
    // destruction.
    const auto handle = HeadlessMessageThread::getActive();
    std::thread destroyer ([&thread] { thread.reset(); });

    // The destructor waits for the running task; let it finish once
    // destruction has begun (from then on the worker takes no further task).
    ASSERT_TRUE (waitUntil ([&] { return ! handle.isWorkerRunning(); }));
    gate.open();
    destroyer.join();

    EXPECT_FALSE (blocked.get());
    EXPECT_FALSE (blockingRan.load());
    EXPECT_FALSE (asyncRan.load());
}

// The destructor runs on the very thread it would normally wait for. Waiting there would never
// end, so destruction must complete without it and still fail the tasks left in the queue.
TEST_F (HeadlessMessageThreadTest, DestroyedByATaskOnItsOwnWorker)
{
    auto thread = std::make_unique<HeadlessMessageThread>();
    Gate gate;
    occupyWorker (*thread, gate);

    std::atomic<bool> destroyed { false };
    std::atomic<bool> lateTaskRan { false };

    ASSERT_TRUE (thread->invokeAsyncQueued ([&]
    {
        thread.reset();
        // Runs after the instance is gone and still uses the captures, so the running function
        // must not be stored in anything the destructor frees.
        destroyed = true;
    }));
    // The late task holds a token: it is released when the task is done with,
    // run or failed.
    auto token = std::make_shared<int> (0);
    const std::weak_ptr<int> lateTaskAlive = token;
    // Moving the token in makes the queued function its sole owner, so the weak pointer expires at
    // the moment that function is dropped.
    ASSERT_TRUE (thread->invokeAsyncQueued ([&lateTaskRan, token = std::move (token)] { lateTaskRan = true; }));

    // From here on only the worker touches the instance.
    gate.open();

    // Waits for both conditions: "destroyed" alone says nothing about the task behind it, which
    // may be dropped later.
    ASSERT_TRUE (waitUntil ([&] { return destroyed.load() && lateTaskAlive.expired(); }));
    EXPECT_FALSE (lateTaskRan.load()) << "a task queued behind the destruction is failed, not run";
    EXPECT_EQ (HeadlessMessageThread::activeInstance.load(), nullptr);

    const auto none = HeadlessMessageThread::getActive();
    EXPECT_FALSE (none);
    // Without an active instance the handle is empty and refuses all three kinds of call; the
    // blocking one has nothing to wait for.
    EXPECT_FALSE (none.invokeAsync ([] {}) || none.invokeAsyncQueued ([] {}) || none.invokeBlocking ([] { return true; }, 10));
}

// A handle does not keep its instance alive. After the reset it reports that no worker is running
// and turns work away with false, so holders need not be told about the destruction.
TEST_F (HeadlessMessageThreadTest, HandleOutlivesInstanceAndRefusesWork)
{
    auto thread = std::make_unique<HeadlessMessageThread>();
    const auto handle = HeadlessMessageThread::getActive();
    ASSERT_TRUE (handle);
    EXPECT_TRUE (handle.isWorkerRunning());

    std::atomic<bool> ran { false };
    EXPECT_TRUE (handle.invokeBlocking ([&ran] { ran = true; return true; }, 5000));
    EXPECT_TRUE (ran.load());

    thread.reset();

    EXPECT_FALSE (handle.isWorkerRunning());
    EXPECT_FALSE (handle.invokeAsync ([] {}));
    EXPECT_FALSE (handle.invokeAsyncQueued ([] {}));
    EXPECT_FALSE (handle.invokeBlocking ([] { return true; }, 100));
}

TEST_F (HeadlessMessageThreadTest, NestedCallsOnTheWorker)
{
    HeadlessMessageThread thread;
    Gate gate;
    occupyWorker (thread, gate);

    std::vector<std::string> order;
    bool blockingFalse = true;
    bool blockingTrue = false;
    bool queueEmptyInside = false;

    // This task and B below are both queued while the gate is shut. If the worker were free, this
    // one could run first and put "queued" ahead of B. On the worker, invokeAsync runs its
    // function at once, so "nested" lands between A1 and A2, whereas invokeAsyncQueued goes to the
    // back of the queue, behind B.
    ASSERT_TRUE (thread.invokeAsyncQueued ([&]
    {
        order.push_back ("A1");
        EXPECT_TRUE (thread.invokeAsync ([&] { order.push_back ("nested"); }));
        EXPECT_TRUE (thread.invokeAsyncQueued ([&] { order.push_back ("queued"); }));
        blockingFalse = thread.invokeBlocking ([] { return false; }, 1000);
        blockingTrue = thread.invokeBlocking ([] { return true; }, 1000);
        order.push_back ("A2");
    }));
    ASSERT_TRUE (thread.invokeAsyncQueued ([&] { queueEmptyInside = thread.isQueueEmpty(); order.push_back ("B"); }));

    gate.open();
    // The first barrier may overtake "queued" (queued only while A runs); the
    // second comes after it.
    EXPECT_TRUE (thread.invokeBlocking ([] { return true; }, 5000));
    EXPECT_TRUE (thread.invokeBlocking ([] { return true; }, 5000));

    const std::vector<std::string> expected { "A1", "nested", "A2", "B", "queued" };
    EXPECT_EQ (order, expected);
    EXPECT_FALSE (blockingFalse) << "the function's own false comes back without queueing";
    EXPECT_TRUE (blockingTrue);
    EXPECT_FALSE (queueEmptyInside) << "\"queued\" still waited behind B";
}

// A blocking call gives false when its function throws. invokeAsync still gives true, because its
// result says that the work was accepted and not how it ended. An exception must not leave the
// worker either, or the process would be terminated.
TEST_F (HeadlessMessageThreadTest, ExceptionsGiveFalseAndInlineOnesAreReported)
{
    HeadlessMessageThread thread;

    const int before = failedAssertions();
    EXPECT_FALSE (thread.invokeBlocking ([]() -> bool { throw std::runtime_error ("queued"); }, 5000));
    EXPECT_EQ (failedAssertions(), before) << "a queued task that throws is caught silently";

    bool asyncAccepted = false;
    bool inlineBlocking = true;
    EXPECT_TRUE (thread.invokeBlocking ([&]
    {
        asyncAccepted = thread.invokeAsync ([] { throw std::runtime_error ("inline async"); });
        inlineBlocking = thread.invokeBlocking ([]() -> bool { throw std::runtime_error ("inline blocking"); }, 1000);
        return true;
    }, 5000));

    EXPECT_TRUE (asyncAccepted);
    EXPECT_FALSE (inlineBlocking);
    // The count covers the two inline calls, one report each; the queued task at the start added
    // none.
    EXPECT_EQ (failedAssertions(), before + 2);

    // The worker keeps serving after all of that.
    EXPECT_TRUE (thread.invokeBlocking ([] { return true; }, 5000));
}

TEST_F (HeadlessMessageThreadTest, EmptyFunctions)
{
    HeadlessMessageThread thread;
    EXPECT_FALSE (thread.invokeAsync ({}));
    EXPECT_FALSE (thread.invokeAsyncQueued ({}));
    // With nothing to run, the blocking call counts as done and gives true, while the two
    // asynchronous calls refuse an empty function.
    EXPECT_TRUE (thread.invokeBlocking ({}, 100));
}

TEST_F (HeadlessMessageThreadTest, InstanceWhoseWorkerStartsLateIsNotMadeActive)
{
    // The second argument is how long the constructor waits for the worker. Waiting 0 ms cannot
    // cover a start delayed by 60 ms, so the instance is passed over, and it is not reconsidered
    // once the worker runs.
    HeadlessMessageThread late (delayedFactory (60ms), 0ms);

    EXPECT_EQ (HeadlessMessageThread::activeInstance.load(), nullptr);
    EXPECT_FALSE (late.isWorkerRunning());

    // Work is accepted and queued meanwhile, and served once the worker runs;
    // the instance still never becomes active.
    std::atomic<bool> ran { false };
    EXPECT_TRUE (late.invokeAsyncQueued ([&ran] { ran = true; }));
    ASSERT_TRUE (waitUntil ([&] { return ran.load(); }));
    EXPECT_TRUE (late.isWorkerRunning());
    EXPECT_EQ (HeadlessMessageThread::activeInstance.load(), nullptr);
    EXPECT_FALSE (HeadlessMessageThread::getActive());
}

// The factory's exception leaves the constructor, and no half-made instance may stay registered.
// The second half repeats this with an active instance present, which must be neither cleared nor
// replaced.
TEST_F (HeadlessMessageThreadTest, FactoryThatThrowsLeavesActiveInstanceAlone)
{
    const auto throwing = [] (std::function<void()>) -> std::thread { throw std::runtime_error ("no thread"); };

    EXPECT_THROW (HeadlessMessageThread failing (throwing), std::runtime_error);
    EXPECT_EQ (HeadlessMessageThread::activeInstance.load(), nullptr);

    HeadlessMessageThread active;
    EXPECT_THROW (HeadlessMessageThread failing (throwing), std::runtime_error);
    EXPECT_EQ (HeadlessMessageThread::activeInstance.load(), &active);
}

TEST_F (HeadlessMessageThreadTest, EnsureActiveInSlot)
{
    // A worker that does not start in time is not kept.
    {
        std::unique_ptr<HeadlessMessageThread> slot;
        // The worker needs 100 ms and gets 10 ms, so the call gives nullptr and discards the
        // instance instead of leaving a late one in the slot.
        EXPECT_EQ (HeadlessMessageThread::ensureActiveInSlot (slot, delayedFactory (100ms), 10ms), nullptr);
        EXPECT_EQ (slot, nullptr);
        EXPECT_EQ (HeadlessMessageThread::activeInstance.load(), nullptr);
    }

    // A fresh one is made active, kept in the slot and reused.
    {
        std::unique_ptr<HeadlessMessageThread> slot;
        // The empty factory stands for the default way of starting a thread.
        auto* made = HeadlessMessageThread::ensureActiveInSlot (slot, {}, 5000ms);
        ASSERT_NE (made, nullptr);
        EXPECT_EQ (made, slot.get());
        EXPECT_EQ (HeadlessMessageThread::activeInstance.load(), made);
        EXPECT_EQ (HeadlessMessageThread::ensureActiveInSlot (slot, {}, 5000ms), made);

        // With an instance already active, another slot stays empty.
        std::unique_ptr<HeadlessMessageThread> other;
        // The same slow factory failed above. Getting the active instance here shows that no new
        // worker is attempted while one is active.
        EXPECT_EQ (HeadlessMessageThread::ensureActiveInSlot (other, delayedFactory (100ms), 10ms), made);
        EXPECT_EQ (other, nullptr);
    }
}

// In this process the instance would stay active and make the null check of every later test in
// the fixture fail.
TEST_F (HeadlessMessageThreadTest, EnsureActiveKeepsOneInstanceForTheProcess)
{
    // Run in a child process: the instance lives until the process ends.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    // The outcome travels as the exit code, since expectations inside the child would not reach
    // the parent's results. The null check comes first in the condition, so "first" is not
    // dereferenced when no instance was made.
    EXPECT_EXIT (
        {
            auto* first = HeadlessMessageThread::ensureActive();
            auto* second = HeadlessMessageThread::ensureActive();
            const bool ok = first != nullptr && first == second && HeadlessMessageThread::activeInstance.load() == first
                         && first->invokeBlocking ([] { return HeadlessMessageThread::isCurrentThreadTheWorker(); }, 5000);
            std::exit (ok ? 0 : 1);
        },
        ::testing::ExitedWithCode (0), "");
}

TEST_F (HeadlessMessageThreadTest, DrainWaitsForQueuedWork)
{
    HeadlessMessageThread thread;

    // Idle: returns at once (from a thread that is not the message thread, so
    // no dispatch-loop step follows).
    const double idleMs = std::async (std::launch::async, [&]
    {
        const Stopwatch stopwatch;
        thread.drain (1000);
        return stopwatch.elapsedMs();
    }).get();
    EXPECT_LT (idleMs, 500.0);

    std::atomic<int> done { 0 };
    for (int i = 0; i < 5; ++i)
        thread.invokeAsyncQueued ([&done] { std::this_thread::sleep_for (10ms); ++done; });

    // The five tasks sleep 10 ms each, so draining has to wait for about 50 ms. A count of 5 also
    // shows that it waits for the last running task and not just for an empty queue.
    std::async (std::launch::async, [&] { thread.drain (5000); }).get();
    EXPECT_EQ (done.load(), 5);
    EXPECT_TRUE (thread.isQueueEmpty());
}

// Four callers make 300 calls each with limits of 1 or 2 ms, while every third task sleeps for 200
// microseconds. Calls can thus run out of time close to the moment their task starts, which is
// where withdrawing a task and starting it compete.
TEST_F (HeadlessMessageThreadTest, ConcurrentCallersWithShortLimitsNeverSeeAnAbandonedTaskRun)
{
    HeadlessMessageThread thread;
    constexpr int callers = 4;
    constexpr int callsEach = 300;

    std::atomic<int> ranTotal { 0 };
    std::atomic<int> trueTotal { 0 };
    std::atomic<int> mismatches { 0 };
    std::atomic<int> asyncRan { 0 };

    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c)
    {
        threads.emplace_back ([&, c]
        {
            for (int i = 0; i < callsEach; ++i)
            {
                int localFlag = 0; // lives in this caller's frame
                // The task holds a reference to this turn's "localFlag". If it ran after the call
                // had returned, it would write to a variable that no longer exists.
                const bool result = thread.invokeBlocking ([&localFlag, &ranTotal, i]
                {
                    if (i % 3 == 0)
                        std::this_thread::sleep_for (std::chrono::microseconds (200));
                    localFlag = 1;
                    ++ranTotal;
                    return true;
                }, 1 + (i % 2));

                if (result)
                    ++trueTotal;

                // Whatever the outcome, the task either finished before the call
                // returned or never runs: the flag cannot change after this point.
                if (result != (localFlag == 1))
                    ++mismatches;

                // Only the first caller sends asynchronous work as well, so the expected total is
                // 300 and not 1200.
                if (c == 0)
                    thread.invokeAsync ([&asyncRan] { ++asyncRan; });
            }
        });
    }

    for (auto& t : threads)
        t.join();

    // The blocking tasks are settled once the callers have joined, but asynchronous ones may still
    // be queued, so the queue is drained before "asyncRan" is read.
    std::async (std::launch::async, [&] { thread.drain (5000); }).get();

    EXPECT_EQ (mismatches.load(), 0);
    EXPECT_EQ (ranTotal.load(), trueTotal.load()) << "only tasks whose callers got true ran";
    EXPECT_EQ (asyncRan.load(), callsEach);
}
