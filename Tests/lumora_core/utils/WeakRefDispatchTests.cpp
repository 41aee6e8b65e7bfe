/*
 * Checks how calls posted to a dispatch thread are counted, run, dropped and waited for. A shared
 * QuiesceState carries the pending counts and the destruction flag, and it outlives the object the
 * calls aim at, so a test can still read the count once that object is gone. Target is used where
 * a test drives the state by hand; Owner goes through the whole teardown in its destructor. Calls
 * land on the JUCE message thread, or on a HeadlessMessageThread worker while one is alive, so a
 * test pumps the JUCE loop itself wherever a call or a lock depends on it.
 */
#include <gtest/gtest.h>

#include "Support/DispatchTestHelpers.h"
#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_core/utils/MessageLoopGate.h"
#include "lumora_core/utils/WeakRefDispatchHelper.h"

#include <string>
#include <vector>

using lumora::threading::HeadlessMessageThread;
using lumora::threading::WeakRefDispatchHelper;
using QuiesceState = WeakRefDispatchHelper::QuiesceState;
using namespace lumora::test::dispatch;
using lumora::test::pumpMessagesUntilPostedAreDelivered;
using lumora::test::pumpMessagesUntil;
using namespace std::chrono_literals;

namespace
{
// Has no teardown that waits, so a test can let it go out of scope while a call is still queued.
struct Target
{
    std::atomic<int> calls { 0 };
    JUCE_DECLARE_WEAK_REFERENCEABLE (Target)
};

/** An object that posts to the message thread and applies the destruction
    protocol: flag, stop its own posters, wait unless on the dispatch target,
    clear the weak-reference master. */
class Owner
{
public:
    // The limit bounds the wait in the destructor. Tests compare the teardown time with it: 2000
    // ms allowed but under 1000 ms taken means that no wait ran to its end.
    explicit Owner (int waitLimitMs = 2000) : waitLimit (waitLimitMs) {}

    ~Owner()
    {
        // Raised before anything else, so that posts made from here on are refused and the pending
        // count can only fall.
        state->isBeingDestroyed = true;

        // The poster threads use this object through their captured pointer, so they must have
        // ended before any member is destroyed.
        stopPosters = true;
        for (auto& poster : posters)
            poster.join();

        // On the dispatch target the queued calls could only run after this destructor returns, so
        // a wait would use up the whole limit. They are left in the queue and do nothing when
        // their turn comes.
        if (! WeakRefDispatchHelper::isCurrentThreadAsyncDispatchTarget())
            WeakRefDispatchHelper::cvWaitUntilZero (state, waitLimit);

        // Cleared explicitly while the members still exist, and either on the message thread or
        // with its lock held, so that this cannot overlap with a call running in the JUCE loop.
        if (lumora::message_loop::isJuceMessageThread())
            masterReference.clear();
        else
        {
            lumora::message_loop::ScopedMessageThreadLock lock;
            masterReference.clear();
        }
    }

    // Runs fn before returning when called on the dispatch thread, otherwise queues it. Returns
    // false when the post is refused, in which case fn never runs.
    template <typename F>
    bool post (F&& fn)
    {
        return WeakRefDispatchHelper::postWeakRefAsync (this, state, std::forward<F> (fn));
    }

    // Goes through the queue even on the dispatch thread, which is how a test gets a call that is
    // still pending when the owner is destroyed.
    template <typename F>
    bool postQueued (F&& fn)
    {
        return WeakRefDispatchHelper::postWeakRefAsyncQueued (this, state, std::forward<F> (fn));
    }

    /** Threads of its own that keep posting until the owner is destroyed. */
    void startPosters (int count)
    {
        for (int i = 0; i < count; ++i)
            posters.emplace_back ([this]
            {
                // Only stopPosters ends the loop. Between the raising of the destruction flag and
                // the join, the threads keep posting and are refused, which puts the refusal under
                // load.
                while (! stopPosters)
                {
                    post ([] (Owner* self) { ++self->calls; });
                    std::this_thread::yield();
                }
            });
    }

    // Shared and public so that a test can keep its own copy and read the count after the owner is
    // gone.
    std::shared_ptr<QuiesceState> state = std::make_shared<QuiesceState>();
    std::atomic<int> calls { 0 };

private:
    std::chrono::milliseconds waitLimit;
    std::atomic<bool> stopPosters { false };
    std::vector<std::thread> posters;

    JUCE_DECLARE_WEAK_REFERENCEABLE (Owner)
};

class WeakRefDispatchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The inline and queued expectations hold only if the test thread is the JUCE message
        // thread and no headless worker is left over, since such a worker would draw the posts to
        // itself.
        ASSERT_TRUE (lumora::message_loop::isJuceMessageThread());
        ASSERT_EQ (HeadlessMessageThread::activeInstance.load(), nullptr);
    }
};
} // namespace

TEST_F (WeakRefDispatchTest, PostedCallRunsWithItsTargetAndGivesItsCountBack)
{
    Target target;
    auto state = std::make_shared<QuiesceState>();
    int countInside = -1;
    bool onMessageThread = false;

    // The post comes from another thread, and get() waits for that thread without pumping the
    // loop. The call is therefore still queued when the count is read as 1 below.
    const bool accepted = std::async (std::launch::async, [&]
    {
        return WeakRefDispatchHelper::postWeakRefAsync (&target, state, [&] (Target* t)
        {
            countInside = state->pendingCallbacks.load();
            onMessageThread = lumora::message_loop::isJuceMessageThread();
            ++t->calls;
        });
    }).get();

    ASSERT_TRUE (accepted);
    EXPECT_EQ (state->pendingCallbacks.load(), 1) << "counted while queued";

    // The call runs on this thread inside the pump, so once the condition is seen to hold the call
    // has returned and its count can be expected at 0.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return target.calls.load() == 1; }, 2000));
    EXPECT_GE (countInside, 1) << "the call's own guard is alive while it runs";
    EXPECT_TRUE (onMessageThread);
    EXPECT_EQ (state->pendingCallbacks.load(), 0);
}

TEST_F (WeakRefDispatchTest, RefusedPosts)
{
    Target target;
    auto state = std::make_shared<QuiesceState>();
    const auto fn = [] (Target* t) { ++t->calls; };

    // The cast gives the template a target type to deduce, which a plain nullptr would not.
    EXPECT_FALSE (WeakRefDispatchHelper::postWeakRefAsync (static_cast<Target*> (nullptr), state, fn));
    EXPECT_FALSE (WeakRefDispatchHelper::postWeakRefAsync (&target, std::shared_ptr<QuiesceState> {}, fn));

    // From here the target and the state are both valid, so the flag is the only ground for
    // refusing.
    state->isBeingDestroyed = true;
    EXPECT_FALSE (WeakRefDispatchHelper::postWeakRefAsync (&target, state, fn));
    EXPECT_FALSE (WeakRefDispatchHelper::postWeakRefAsyncQueued (&target, state, fn));
    EXPECT_EQ (state->pendingCallbacks.load(), 0) << "a refused post leaves the count as it was";

    // Pumping shows that a post which returned false did not queue its call all the same.
    ASSERT_TRUE (pumpMessagesUntilPostedAreDelivered());
    EXPECT_EQ (target.calls.load(), 0);
}

TEST_F (WeakRefDispatchTest, InlineOnTheMessageThreadQueuedLater)
{
    Target target;
    auto state = std::make_shared<QuiesceState>();

    // Posted on the dispatch thread itself, so the call has run and given its count back by the
    // time the post returns: calls 1, pending 0.
    EXPECT_TRUE (WeakRefDispatchHelper::postWeakRefAsync (&target, state, [] (Target* t) { ++t->calls; }));
    EXPECT_EQ (target.calls.load(), 1);
    EXPECT_EQ (state->pendingCallbacks.load(), 0);

    // The same thread, but through the queue: calls stays at 1 and pending rises to 1 until the
    // loop is pumped.
    EXPECT_TRUE (WeakRefDispatchHelper::postWeakRefAsyncQueued (&target, state, [] (Target* t) { ++t->calls; }));
    EXPECT_EQ (target.calls.load(), 1);
    EXPECT_EQ (state->pendingCallbacks.load(), 1);

    ASSERT_TRUE (pumpMessagesUntil ([&] { return target.calls.load() == 2; }, 2000));
    EXPECT_EQ (state->pendingCallbacks.load(), 0);
}

TEST_F (WeakRefDispatchTest, CallWhoseTargetIsGoneDoesNothing)
{
    auto state = std::make_shared<QuiesceState>();
    // Counted outside the target, because the target no longer exists when the call would run.
    std::atomic<int> ran { 0 };

    {
        // The scope ends with the call still queued. Its weak reference is null at delivery, so
        // the body is skipped, yet the count must still come back to 0.
        Target target;
        ASSERT_TRUE (WeakRefDispatchHelper::postWeakRefAsyncQueued (&target, state, [&ran] (Target*) { ++ran; }));
        EXPECT_EQ (state->pendingCallbacks.load(), 1);
    }

    ASSERT_TRUE (pumpMessagesUntilPostedAreDelivered());
    EXPECT_EQ (ran.load(), 0);
    EXPECT_EQ (state->pendingCallbacks.load(), 0);
}

TEST_F (WeakRefDispatchTest, CallArrivingAfterDestructionStartedDoesNothing)
{
    Target target;
    auto state = std::make_shared<QuiesceState>();

    ASSERT_TRUE (WeakRefDispatchHelper::postWeakRefAsyncQueued (&target, state, [] (Target* t) { ++t->calls; }));
    // The target stays alive, so its weak reference is still valid. Only a second look at the flag
    // at delivery can stop a call that was accepted earlier.
    state->isBeingDestroyed = true;

    ASSERT_TRUE (pumpMessagesUntilPostedAreDelivered());
    EXPECT_EQ (target.calls.load(), 0);
    EXPECT_EQ (state->pendingCallbacks.load(), 0);
}

//==============================================================================
TEST_F (WeakRefDispatchTest, WaitReturnsWhenThePostedCallFinishesAndNotBefore)
{
    Target target;
    auto state = std::make_shared<QuiesceState>();
    std::atomic<bool> finished { false };

    // The worker posts and waits while this thread pumps, so the call can run here during the
    // wait.
    const auto [finishedAtReturn, elapsed] = runOnWorkerWhilePumping ([&]
    {
        WeakRefDispatchHelper::postWeakRefAsync (&target, state, [&finished] (Target*)
        {
            // Long enough that a wait returning when the call starts, rather than when it ends,
            // would read finished as false.
            std::this_thread::sleep_for (100ms);
            finished = true;
        });

        const Stopwatch stopwatch;
        // A result well below the 5000 ms limit shows that the falling count woke the waiter, not
        // the timeout.
        WeakRefDispatchHelper::cvWaitUntilZero (state, 5000ms);
        return std::make_pair (finished.load(), stopwatch.elapsedMs());
    });

    EXPECT_TRUE (finishedAtReturn);
    EXPECT_LT (elapsed, 4000.0);
    EXPECT_EQ (state->pendingCallbacks.load(), 0);
}

TEST_F (WeakRefDispatchTest, WaitWithNothingPendingReturnsAtOnce)
{
    const int before = failedAssertions();
    const Stopwatch stopwatch;
    // Each of the three waits is allowed 2000 ms, so a total under 500 ms means that none of them
    // ran to its limit. A null state counts as nothing pending.
    WeakRefDispatchHelper::cvWaitUntilZero (std::make_shared<QuiesceState>(), 2000ms);
    WeakRefDispatchHelper::cvWaitUntilWorkersZero (std::make_shared<QuiesceState>(), 2000ms);
    WeakRefDispatchHelper::cvWaitUntilZero (nullptr, 2000ms);
    EXPECT_LT (stopwatch.elapsedMs(), 500.0);
    EXPECT_EQ (failedAssertions(), before);
}

TEST_F (WeakRefDispatchTest, WaitThatRunsOutOfTimeIsReported)
{
    Target target;
    auto state = std::make_shared<QuiesceState>();

    ASSERT_TRUE (WeakRefDispatchHelper::postWeakRefAsyncQueued (&target, state, [] (Target* t) { ++t->calls; }));

    const int before = failedAssertions();
    const Stopwatch stopwatch;
    WeakRefDispatchHelper::cvWaitUntilZero (state, 50ms); // the loop is not running: it cannot drain
    // The bound lies a little below the 50 ms limit to leave room for timer rounding.
    EXPECT_GE (stopwatch.elapsedMs(), 45.0);
    // A timeout shows up as exactly one failed assertion, and the call keeps its place in the
    // queue and its count.
    EXPECT_EQ (failedAssertions(), before + 1);
    EXPECT_EQ (state->pendingCallbacks.load(), 1);

    // Drains the call while target and state still exist, so that nothing is left over for the
    // next test.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return state->pendingCallbacks.load() == 0; }, 2000));
}

TEST_F (WeakRefDispatchTest, WorkerWaitThatRunsOutOfTimeIsReportedOnce)
{
    const int before = failedAssertions();
    WeakRefDispatchHelper::cvWaitUntilWorkersZero (nullptr, 5000ms); // no state: at once, nothing reported
    EXPECT_EQ (failedAssertions(), before);

    auto state = std::make_shared<QuiesceState>();
    // Set by hand with no guard to take it back, so the wait can only time out. It must leave the
    // count at 1 rather than reset it.
    state->pendingDetachedWorkers = 1; // a worker that never ends

    const Stopwatch stopwatch;
    WeakRefDispatchHelper::cvWaitUntilWorkersZero (state, 50ms);
    EXPECT_GE (stopwatch.elapsedMs(), 45.0);
    EXPECT_EQ (failedAssertions(), before + 1);
    EXPECT_EQ (state->pendingDetachedWorkers.load(), 1);
}

TEST_F (WeakRefDispatchTest, WorkerGuardCountsDownOnceAndWakesTheWaiter)
{
    auto state = std::make_shared<QuiesceState>();

    // The guard gives back a count that was raised beforehand and does not raise one itself. With
    // 1 here, a second release() that counted again would give -1.
    state->pendingDetachedWorkers = 1;
    {
        WeakRefDispatchHelper::SharedWorkerGuard guard (state);
        guard.release();
        guard.release();
        EXPECT_EQ (state->pendingDetachedWorkers.load(), 0);
    }
    EXPECT_EQ (state->pendingDetachedWorkers.load(), 0) << "the destructor after release() does nothing";

    state->pendingDetachedWorkers = 1;
    // The closure is moved into the thread's storage and the guard moves along with it. A
    // moved-from guard must not count down, or the wait would end before the sleep does.
    std::thread ([guard = WeakRefDispatchHelper::SharedWorkerGuard (state)]() mutable
    {
        std::this_thread::sleep_for (50ms);
    }).detach();

    const Stopwatch stopwatch;
    WeakRefDispatchHelper::cvWaitUntilWorkersZero (state, 5000ms);
    EXPECT_EQ (state->pendingDetachedWorkers.load(), 0);
    // The stopwatch starts after the thread, so the measured time can fall slightly short of the
    // 50 ms sleep.
    EXPECT_GE (stopwatch.elapsedMs(), 40.0);
    EXPECT_LT (stopwatch.elapsedMs(), 4000.0);
}

//==============================================================================
TEST_F (WeakRefDispatchTest, DispatchTargetThreads)
{
    using H = WeakRefDispatchHelper;
    const auto onOtherThread = [] { return std::async (std::launch::async, [] { return H::isCurrentThreadAsyncDispatchTarget(); }).get(); };

    EXPECT_TRUE (H::isCurrentThreadAsyncDispatchTarget()) << "the JUCE message thread";
    EXPECT_FALSE (onOtherThread());
    EXPECT_TRUE (runOnWorkerWhilePumping ([]
    {
        // Another thread gains this lock only while the message loop is running, hence the pumping
        // around it.
        juce::MessageManagerLock lock;
        return lock.lockWasGained() && H::isCurrentThreadAsyncDispatchTarget();
    })) << "a holder of the message-manager lock keeps posted calls from running";

    // From this point posts go to the worker, which turns the answer for the JUCE message thread
    // from true to false.
    HeadlessMessageThread headless;
    bool onWorker = false;
    EXPECT_TRUE (headless.invokeBlocking ([&] { onWorker = H::isCurrentThreadAsyncDispatchTarget(); return true; }, 5000));
    EXPECT_TRUE (onWorker);
    EXPECT_FALSE (onOtherThread());
    EXPECT_FALSE (H::isCurrentThreadAsyncDispatchTarget())
        << "while a headless worker runs, posts go to it, so the JUCE message thread may wait for them";
}

TEST_F (WeakRefDispatchTest, OwnerDestroyedOnTheMessageThreadDoesNotWaitForItsOwnCalls)
{
    auto owner = std::make_unique<Owner> (2000);
    auto state = owner->state;
    std::atomic<int> ran { 0 };

    ASSERT_TRUE (owner->postQueued ([&ran] (Owner*) { ++ran; }));

    const Stopwatch stopwatch;
    // This thread cannot pump while it is in the destructor, so a wait here would take the full
    // 2000 ms.
    owner.reset();
    EXPECT_LT (stopwatch.elapsedMs(), 1000.0);

    ASSERT_TRUE (pumpMessagesUntilPostedAreDelivered());
    EXPECT_EQ (ran.load(), 0);
    EXPECT_EQ (state->pendingCallbacks.load(), 0);
}

TEST_F (WeakRefDispatchTest, OwnerDestroyedOnTheHeadlessWorkerDoesNotWaitForItsOwnCalls)
{
    HeadlessMessageThread headless;
    auto owner = std::make_unique<Owner> (2000);
    auto state = owner->state;
    std::atomic<int> ran { 0 };
    double destroyMs = -1.0;

    // The owner clears its weak-reference master under the message-thread
    // lock, so the JUCE message thread keeps running its loop meanwhile.
    const bool taskDone = runOnWorkerWhilePumping ([&]
    {
        return headless.invokeBlocking ([&]
        {
            EXPECT_TRUE (owner->postQueued ([&ran] (Owner*) { ++ran; }));
            const Stopwatch stopwatch;
            // The queued call sits behind the task that is running now, so waiting for it on this
            // worker could never succeed.
            owner.reset();
            destroyMs = stopwatch.elapsedMs();
            return true;
        }, 10000);
    });
    ASSERT_TRUE (taskDone);

    EXPECT_GE (destroyMs, 0.0);
    EXPECT_LT (destroyMs, 1000.0);
    // This task passes through the same queue behind the earlier call, so once it returns that
    // call has had its turn. The check relies on the worker taking tasks in order.
    EXPECT_TRUE (headless.invokeBlocking ([] { return true; }, 5000));
    EXPECT_EQ (ran.load(), 0);
    EXPECT_EQ (state->pendingCallbacks.load(), 0);
}

TEST_F (WeakRefDispatchTest, OwnerDestroyedOnTheMessageThreadWaitsForACallRunningOnTheHeadlessWorker)
{
    HeadlessMessageThread headless;
    auto owner = std::make_unique<Owner> (5000);
    std::mutex eventsMutex;
    std::vector<std::string> events;
    const auto note = [&] (const char* e)
    {
        const std::lock_guard<std::mutex> lock (eventsMutex);
        events.emplace_back (e);
    };

    // Posted from the JUCE message thread: goes to the headless worker.
    ASSERT_TRUE (owner->post ([&] (Owner* self)
    {
        note ("call started");
        std::this_thread::sleep_for (80ms);
        // This would touch a destroyed object if the destructor did not wait for the running call.
        ++self->calls; // touches the owner
        note ("call finished");
    }));
    // The call must have started before the owner goes. Otherwise the raised flag could make it do
    // nothing, and the first two events would be missing.
    ASSERT_TRUE (waitUntil ([&] { const std::lock_guard<std::mutex> lock (eventsMutex); return ! events.empty(); }));

    // While the worker exists, this thread is not the dispatch target, so the destructor waits
    // here for the call to finish.
    owner.reset();
    note ("owner destroyed");

    const std::lock_guard<std::mutex> lock (eventsMutex);
    EXPECT_EQ (events, (std::vector<std::string> { "call started", "call finished", "owner destroyed" }));
}

TEST_F (WeakRefDispatchTest, QueuedCallDroppedAtShutdownGivesItsCountBack)
{
    auto headless = std::make_unique<HeadlessMessageThread>();
    Gate gate;
    // Holds the worker inside a task, so that the call posted next stays in the queue.
    ASSERT_TRUE (headless->invokeAsyncQueued ([&gate] { gate.wait(); }));

    Target target;
    auto state = std::make_shared<QuiesceState>();
    ASSERT_TRUE (WeakRefDispatchHelper::postWeakRefAsync (&target, state, [] (Target* t) { ++t->calls; }));
    EXPECT_EQ (state->pendingCallbacks.load(), 1);

    // The queued call is dropped once destruction has begun, when the worker
    // takes no further task.
    const auto handle = HeadlessMessageThread::getActive();
    // Destruction has to get past the task blocked at the gate, and this thread opens the gate, so
    // the reset runs on a thread of its own.
    std::thread destroyer ([&headless] { headless.reset(); });
    ASSERT_TRUE (waitUntil ([&] { return ! handle.isWorkerRunning(); }));
    // Opened only after the worker has been told to stop. Any earlier, and it could go on to run
    // the queued call.
    gate.open();
    destroyer.join();

    EXPECT_EQ (target.calls.load(), 0);
    EXPECT_EQ (state->pendingCallbacks.load(), 0);
}

TEST_F (WeakRefDispatchTest, OwnerWithBusyPostersTearsDownCleanly)
{
    // Posters run on threads of the owner; the posted calls run on the
    // headless worker while the owner is destroyed on the JUCE message thread.
    for (int round = 0; round < 20; ++round)
    {
        // Everything is made afresh in each round, so the teardown meets the posters at varying
        // moments.
        HeadlessMessageThread headless;
        auto owner = std::make_unique<Owner> (5000);
        auto state = owner->state;
        owner->startPosters (3);
        std::this_thread::sleep_for (2ms);

        owner.reset();

        EXPECT_EQ (state->pendingCallbacks.load(), 0) << round;
        Target other;
        // The flag stays raised in the state after its owner is gone, so even a live target is
        // refused.
        EXPECT_FALSE (WeakRefDispatchHelper::postWeakRefAsync (&other, state, [] (Target*) {}));
    }
}
