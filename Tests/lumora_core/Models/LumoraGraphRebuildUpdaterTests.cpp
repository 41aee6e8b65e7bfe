/*
 * Checks how requests to rebuild a node graph are collected and carried out. A trigger adds a
 * reason bit and an origin to the pending batch, and a drain hands the whole batch to a handler,
 * normally on the message thread, or at once on a thread that is allowed to build. A destructive
 * reset drops collected requests, ignores new ones and waits for a drain running on another
 * thread. Further tests cover handlers that throw or trigger again, and busy locks, which must put
 * a drain off without blocking the message thread.
 */
#include <gtest/gtest.h>

#include "Support/LoggingTestHelpers.h"
#include "Support/LumoraTestSupport.h"
#include "Support/ThreadBlockWait.h"
#include "lumora_core/Models/LumoraGraphRebuildUpdater.h"
#include "lumora_core/utils/MessageLoopGate.h"

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using lumora::test::pumpMessagesUntilPostedAreDelivered;
using lumora::test::pumpMessagesUntil;

namespace
{
// One call of the handler: the merged reason bits, the merged origin and the thread it ran on.
struct Drain
{
    std::uint32_t bits = 0;
    ChangeOrigin origin = ChangeOrigin::Internal;
    std::thread::id thread;
};

/** Records every drain the updater runs. */
struct DrainRecorder
{
    LumoraGraphRebuildUpdater::DrainHandler handler()
    {
        // The returned function refers to this recorder, so the recorder must outlive the updater;
        // the tests declare it first.
        return [this] (std::uint32_t bits, ChangeOrigin origin)
        {
            // A drain can run on a worker while the test thread reads the list, so both sides take
            // the mutex.
            const std::lock_guard<std::mutex> lock (mutex);
            drains.push_back ({ bits, origin, std::this_thread::get_id() });
        };
    }

    // Returns a copy, so a test can look through the drains without holding the mutex.
    std::vector<Drain> snapshot() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return drains;
    }

    size_t count() const { return snapshot().size(); }

    mutable std::mutex mutex;
    std::vector<Drain> drains;
};
} // namespace

TEST (LumoraGraphRebuildUpdater, TriggersBeforeTheDrainCoalesceIntoOneDrain)
{
    DrainRecorder recorder;
    LumoraGraphRebuildUpdater updater (recorder.handler());

    updater.trigger (LumoraGraphRebuildUpdater::nodeAdded, ChangeOrigin::Internal);
    updater.trigger (LumoraGraphRebuildUpdater::connectionTopology, ChangeOrigin::External);
    EXPECT_TRUE (updater.isUpdatePending());
    EXPECT_EQ (recorder.count(), 0u); // posted, not run inline on the message thread

    EXPECT_TRUE (pumpMessagesUntil ([&recorder] { return recorder.count() > 0; }, 5000));
    // The first drain has been seen by now. Delivering the rest of the queue would bring out a
    // second one if each trigger had posted its own.
    ASSERT_TRUE (pumpMessagesUntilPostedAreDelivered());

    const auto drains = recorder.snapshot();
    ASSERT_EQ (drains.size(), 1u);
    // nodeAdded is 2 and connectionTopology is 8, so the merged batch carries 10.
    EXPECT_EQ (drains[0].bits, 2u | 8u);
    // One external request makes the whole batch external, although the first trigger was
    // internal.
    EXPECT_EQ (drains[0].origin, ChangeOrigin::External);
    EXPECT_EQ (drains[0].thread, std::this_thread::get_id());

    // The next batch starts empty and keeps an all-internal origin.
    updater.trigger (LumoraGraphRebuildUpdater::pendingUnifiedRebuild, ChangeOrigin::Internal);
    EXPECT_TRUE (pumpMessagesUntil ([&recorder] { return recorder.count() == 2; }, 5000));
    // Only the new bit: the 2 and 8 of the first batch were cleared when it was taken.
    EXPECT_EQ (recorder.snapshot()[1].bits, 128u);
    EXPECT_EQ (recorder.snapshot()[1].origin, ChangeOrigin::Internal);
}

TEST (LumoraGraphRebuildUpdater, TriggerFromWorkerThreadDrainsOnMessageThread)
{
    DrainRecorder recorder;
    LumoraGraphRebuildUpdater updater (recorder.handler());

    std::thread worker ([&updater] { updater.trigger (LumoraGraphRebuildUpdater::topologyRebuildRequested, ChangeOrigin::External); });
    // The worker can end before anything is pumped, which shows that its trigger only posts and
    // does not wait for the drain.
    worker.join();

    EXPECT_TRUE (pumpMessagesUntil ([&recorder] { return recorder.count() > 0; }, 5000));
    const auto drains = recorder.snapshot();
    ASSERT_EQ (drains.size(), 1u);
    EXPECT_EQ (drains[0].bits, 16u);
    EXPECT_EQ (drains[0].thread, std::this_thread::get_id());
}

TEST (LumoraGraphRebuildUpdater, ThreadAllowedToBuildDrainsAtOnceAndCancelsPostedDrain)
{
    DrainRecorder recorder;
    LumoraGraphRebuildUpdater updater (recorder.handler());

    updater.trigger (LumoraGraphRebuildUpdater::activeOutputChanged, ChangeOrigin::Internal); // posted

    // A plain variable is enough, as it is read only after the worker has been joined.
    std::thread::id workerId;
    std::thread worker ([&]
                        {
                            workerId = std::this_thread::get_id();
                            // The permission covers this scope. Without it the trigger would only
                            // post, as in the worker test above.
                            const lumora::message_loop::ScopedAllowOffThreadGraphBuild allow;
                            updater.trigger (LumoraGraphRebuildUpdater::nodeRemoved, ChangeOrigin::Internal);
                        });
    worker.join();

    auto drains = recorder.snapshot();
    ASSERT_EQ (drains.size(), 1u);
    // The worker's drain takes along the bit 1 that the test thread had left pending, so one batch
    // covers both requests.
    EXPECT_EQ (drains[0].bits, 1u | 4u);
    EXPECT_EQ (drains[0].thread, workerId);
    EXPECT_FALSE (updater.isUpdatePending());

    ASSERT_TRUE (pumpMessagesUntilPostedAreDelivered());
    // The drain posted by the first trigger must not run as well, since its work is already done.
    EXPECT_EQ (recorder.count(), 1u);
}

TEST (LumoraGraphRebuildUpdater, DestructiveResetDropsRequestsAndNests)
{
    DrainRecorder recorder;
    LumoraGraphRebuildUpdater updater (recorder.handler());

    updater.trigger (LumoraGraphRebuildUpdater::nodeAdded, ChangeOrigin::External); // collected before the reset
    updater.beginDestructiveReset();
    EXPECT_TRUE (updater.isDestructiveResetActive());
    // Beginning the reset throws away the request collected just before, so nothing is left to
    // drain.
    EXPECT_FALSE (updater.isUpdatePending());

    updater.trigger (LumoraGraphRebuildUpdater::nodeRemoved, ChangeOrigin::External);
    updater.beginDestructiveReset(); // nested on the same thread
    // Closes the inner level only. The outer reset is still active, so the next trigger is dropped
    // too.
    updater.endDestructiveReset();
    EXPECT_TRUE (updater.isDestructiveResetActive());
    updater.trigger (LumoraGraphRebuildUpdater::connectionTopology, ChangeOrigin::External);

    ASSERT_TRUE (pumpMessagesUntilPostedAreDelivered());
    EXPECT_EQ (recorder.count(), 0u);

    updater.endDestructiveReset();
    EXPECT_FALSE (updater.isDestructiveResetActive());
    updater.endDestructiveReset(); // unbalanced: no effect

    // Shows that the extra end did no harm: a request after the reset is accepted and drained as
    // usual.
    updater.trigger (LumoraGraphRebuildUpdater::debounceTimerFired, ChangeOrigin::Internal);
    EXPECT_TRUE (pumpMessagesUntil ([&recorder] { return recorder.count() > 0; }, 5000));
    EXPECT_EQ (recorder.snapshot()[0].bits, 32u); // nothing from inside the reset
    // The dropped requests were external, so the origin is forgotten together with their bits.
    EXPECT_EQ (recorder.snapshot()[0].origin, ChangeOrigin::Internal);
}

TEST (LumoraGraphRebuildUpdater, EndFromAnotherThreadDoesNotEndTheReset)
{
    LumoraGraphRebuildUpdater updater ({});
    updater.beginDestructiveReset();

    // Only the thread that began the reset can end it; a call from elsewhere leaves it active.
    std::thread other ([&updater] { updater.endDestructiveReset(); });
    other.join();
    EXPECT_TRUE (updater.isDestructiveResetActive());

    updater.endDestructiveReset();
    EXPECT_FALSE (updater.isDestructiveResetActive());
}

TEST (LumoraGraphRebuildUpdater, SecondThreadWaitsForTheResetOwner)
{
    LumoraGraphRebuildUpdater updater ({});
    updater.beginDestructiveReset();

    std::atomic<bool> entered { false };
    // 0 means that the thread has not given its id yet.
    std::atomic<pid_t> otherId { 0 };
    std::thread other ([&]
                       {
                           // Published before the call that blocks, so the test knows which thread
                           // to watch.
                           otherId = lumora::test::currentThreadId();
                           updater.beginDestructiveReset();
                           entered = true;
                           updater.endDestructiveReset();
                       });

    while (otherId == 0)
        std::this_thread::yield();

    // Watches for the thread to block instead of sleeping for a guessed time, so the check below
    // does not simply run before the thread got that far.
    EXPECT_TRUE (lumora::test::waitUntilThreadBlocks (otherId, [&] { return entered.load(); }));
    EXPECT_FALSE (entered.load());

    // Ending the outer reset is what lets the second thread in; joining it before this would never
    // return.
    updater.endDestructiveReset();
    other.join();
    EXPECT_TRUE (entered.load());
    EXPECT_FALSE (updater.isDestructiveResetActive());
}

TEST (LumoraGraphRebuildUpdater, ResetWaitsForDrainRunningOnAnotherThread)
{
    // A promise can be fulfilled only once, so this test relies on the handler running a single
    // time.
    std::promise<void> drainStarted;
    std::promise<void> releaseDrain;
    auto release = releaseDrain.get_future().share();
    std::atomic<bool> drainFinished { false };

    LumoraGraphRebuildUpdater updater ([&] (std::uint32_t, ChangeOrigin)
                                       {
                                           drainStarted.set_value();
                                           release.wait();
                                           // Set as the handler's last step, so a reset that sees
                                           // it true came in after the handler's work was done.
                                           drainFinished = true;
                                       });

    std::thread builder ([&]
                         {
                             // Makes the trigger run the handler on this thread, so the drain is
                             // in progress here while the test goes on.
                             const lumora::message_loop::ScopedAllowOffThreadGraphBuild allow;
                             updater.trigger (LumoraGraphRebuildUpdater::nodeAdded, ChangeOrigin::External);
                         });
    // Without this wait the reset could begin first and find no drain to wait for.
    drainStarted.get_future().wait();

    std::atomic<bool> resetEntered { false };
    std::atomic<bool> drainDoneWhenEntered { false };
    std::atomic<pid_t> resetterId { 0 };
    std::thread resetter ([&]
                          {
                              resetterId = lumora::test::currentThreadId();
                              updater.beginDestructiveReset();
                              // Read as soon as the reset has begun, so it proves the order of the
                              // two and not just that both ended.
                              drainDoneWhenEntered = drainFinished.load();
                              resetEntered = true;
                              updater.endDestructiveReset();
                          });

    while (resetterId == 0)
        std::this_thread::yield();

    EXPECT_TRUE (lumora::test::waitUntilThreadBlocks (resetterId, [&] { return resetEntered.load(); }));
    EXPECT_FALSE (resetEntered.load());

    // Must come before the joins: the builder waits for it inside the handler, and the resetter
    // waits for the builder's drain.
    releaseDrain.set_value();
    builder.join();
    resetter.join();
    EXPECT_TRUE (resetEntered.load());
    EXPECT_TRUE (drainDoneWhenEntered.load());
}

TEST (LumoraGraphRebuildUpdater, ResetInsideOwnDrainDoesNotWaitForItself)
{
    bool resetRan = false;
    // The handler needs the updater, which does not exist yet when the handler is made. The
    // pointer is filled in before the first trigger.
    LumoraGraphRebuildUpdater* self = nullptr;
    LumoraGraphRebuildUpdater updater ([&] (std::uint32_t, ChangeOrigin)
                                       {
                                           // A reset waits for a running drain, but this one is
                                           // its own caller; waiting for it would never end.
                                           self->beginDestructiveReset();
                                           resetRan = true;
                                           self->endDestructiveReset();
                                       });
    self = &updater;

    // Lets the trigger drain before it returns, so resetRan can be checked without pumping
    // messages.
    const lumora::message_loop::ScopedAllowOffThreadGraphBuild allow;
    updater.trigger (LumoraGraphRebuildUpdater::nodeAdded, ChangeOrigin::Internal);
    EXPECT_TRUE (resetRan);
}

TEST (LumoraGraphRebuildUpdater, ThrowingDrainLeavesNoRunningDrainBehind)
{
    LumoraGraphRebuildUpdater updater ([] (std::uint32_t, ChangeOrigin) { throw std::runtime_error ("rebuild failed"); });

    std::thread builder ([&updater]
                         {
                             const lumora::message_loop::ScopedAllowOffThreadGraphBuild allow;
                             // The drain catches what the rebuild throws.
                             EXPECT_NO_THROW (updater.trigger (LumoraGraphRebuildUpdater::nodeAdded, ChangeOrigin::Internal));
                         });
    builder.join();

    // Would wait forever if the thrown drain were still counted as running.
    auto reset = std::async (std::launch::async, [&updater]
                             {
                                 // Runs on a different thread from the one that drained, because a
                                 // reset does not wait for a drain of its own thread and would
                                 // show nothing there.
                                 updater.beginDestructiveReset();
                                 updater.endDestructiveReset();
                             });
    EXPECT_EQ (reset.wait_for (std::chrono::seconds (10)), std::future_status::ready);
}

TEST (LumoraGraphRebuildUpdater, ThrowingRebuildIsLoggedAndALaterRequestStillDrains)
{
    lumora::test::CapturingLogger logger;
    // Declared after the logger, so it is destroyed first, while the logger still exists.
    const lumora::test::ScopedCurrentLogger installed (&logger);

    // Needs no atomic: both triggers are drained on the message thread, which is also the thread
    // that reads it.
    int calls = 0;
    LumoraGraphRebuildUpdater updater ([&calls] (std::uint32_t, ChangeOrigin)
    {
        if (++calls == 1)
            throw std::runtime_error ("x");
    });

    updater.trigger (LumoraGraphRebuildUpdater::nodeAdded, ChangeOrigin::External);
    ASSERT_TRUE (pumpMessagesUntil ([&] { return calls == 1; }, 5000));
    EXPECT_TRUE (logger.getLines().contains ("LumoraGraphRebuildUpdater: rebuild drain threw: x"));
    // The failed batch is not kept for another try, so nothing is latched after the throw.
    EXPECT_FALSE (updater.hasLatchedWork());

    updater.trigger (LumoraGraphRebuildUpdater::nodeRemoved, ChangeOrigin::External);
    ASSERT_TRUE (pumpMessagesUntil ([&] { return calls == 2; }, 5000));
    EXPECT_FALSE (updater.hasLatchedWork());
}

TEST (LumoraGraphRebuildUpdater, RequestLatchedByAThrowingBatchIsDispatchedAgain)
{
    lumora::test::CapturingLogger logger;
    const lumora::test::ScopedCurrentLogger installed (&logger);

    DrainRecorder recorder;
    LumoraGraphRebuildUpdater* self = nullptr;
    int calls = 0;
    LumoraGraphRebuildUpdater updater ([&] (std::uint32_t bits, ChangeOrigin origin)
    {
        if (++calls == 1)
        {
            // This request arrives while the first batch is running and must not be lost when that
            // batch throws.
            self->trigger (LumoraGraphRebuildUpdater::connectionTopology, ChangeOrigin::Internal);
            // An int has no message to log, so the drain must report an unknown exception.
            throw 42; // not a standard exception
        }
        recorder.handler() (bits, origin);
    });
    self = &updater;

    updater.trigger (LumoraGraphRebuildUpdater::nodeAdded, ChangeOrigin::External);
    ASSERT_TRUE (pumpMessagesUntil ([&] { return recorder.snapshot().size() == 1; }, 5000));
    // Only the request made inside the handler comes back. The nodeAdded of the failed batch is
    // not repeated, and its external origin does not carry over.
    EXPECT_EQ (recorder.snapshot()[0].bits, (std::uint32_t) LumoraGraphRebuildUpdater::connectionTopology);
    EXPECT_EQ (recorder.snapshot()[0].origin, ChangeOrigin::Internal);
    EXPECT_TRUE (logger.getLines().contains ("LumoraGraphRebuildUpdater: rebuild drain threw an unknown exception"));
}

TEST (LumoraGraphRebuildUpdater, RequestFromInsideABatchIsTheSameDrainsNextBatch)
{
    std::vector<Drain> drains;
    LumoraGraphRebuildUpdater* self = nullptr;
    LumoraGraphRebuildUpdater updater ([&] (std::uint32_t bits, ChangeOrigin origin)
    {
        drains.push_back ({ bits, origin, std::this_thread::get_id() });

        // Triggers during the first batch only; doing so each time would keep the drain going for
        // ever.
        if (drains.size() == 1)
            self->trigger (LumoraGraphRebuildUpdater::nodeRemoved, ChangeOrigin::Internal);
    });
    self = &updater;

    updater.trigger (LumoraGraphRebuildUpdater::nodeAdded, ChangeOrigin::External);
    updater.flushIfPending(); // on the message thread: drains the posted update now

    // Both batches are there without any pumping, so the request from inside the handler was
    // picked up by the same flush.
    ASSERT_EQ (drains.size(), 2u);
    EXPECT_EQ (drains[0].origin, ChangeOrigin::External);
    EXPECT_EQ (drains[1].bits, (std::uint32_t) LumoraGraphRebuildUpdater::nodeRemoved);
    // Each batch has its own origin, so the external one before it leaves no trace here.
    EXPECT_EQ (drains[1].origin, ChangeOrigin::Internal);
    EXPECT_FALSE (updater.isUpdatePending());
}

TEST (LumoraGraphRebuildUpdater, FlushIfPendingDrainsAtOnceAndDoesNothingWithoutWork)
{
    DrainRecorder recorder;
    LumoraGraphRebuildUpdater updater (recorder.handler());

    updater.flushIfPending();
    EXPECT_TRUE (recorder.snapshot().empty());

    updater.trigger (LumoraGraphRebuildUpdater::nodeAdded, ChangeOrigin::Internal);
    ASSERT_TRUE (updater.isUpdatePending());
    updater.flushIfPending();
    ASSERT_EQ (recorder.snapshot().size(), 1u);
    EXPECT_FALSE (updater.isUpdatePending());

    // A worker thread neither drains nor disturbs the posted update.
    updater.trigger (LumoraGraphRebuildUpdater::nodeRemoved, ChangeOrigin::Internal);
    std::thread worker ([&updater] { updater.flushIfPending(); });
    worker.join();
    EXPECT_EQ (recorder.snapshot().size(), 1u);
    // The request is still held after the worker's flush, and the pump below delivers it on the
    // message thread.
    EXPECT_TRUE (updater.hasLatchedWork());
    ASSERT_TRUE (pumpMessagesUntil ([&] { return recorder.snapshot().size() == 2; }, 5000));
}

TEST (LumoraGraphRebuildUpdater, BusyHostLockPostponesTheDrainWithoutBlocking)
{
    // Declared before the updater, which is given a pointer to it.
    lumora::threading::PriorityInheritingRecursiveMutex hostLock;
    DrainRecorder recorder;
    LumoraGraphRebuildUpdater updater (recorder.handler());
    updater.setHostLock (&hostLock);

    std::atomic<bool> held { false };
    std::atomic<bool> release { false };
    std::thread holder ([&]
    {
        // Has to be taken on another thread, since a recursive lock would let the test thread
        // straight in.
        hostLock.enter();
        held.store (true);
        while (! release.load())
            std::this_thread::yield();
        hostLock.exit();
    });

    while (! held.load())
        std::this_thread::yield();

    updater.trigger (LumoraGraphRebuildUpdater::nodeAdded, ChangeOrigin::Internal);
    // Called directly, so that exactly one attempt at draining can be watched. With the lock busy
    // it must return without calling the handler.
    updater.handleAsyncUpdate();
    EXPECT_TRUE (recorder.snapshot().empty());
    EXPECT_TRUE (updater.isUpdatePending()); // posted again

    release.store (true);
    holder.join();
    // The request was kept, so it drains once the lock is free, with no new trigger.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return recorder.snapshot().size() == 1; }, 5000));

    // The message thread holding the lock itself drains (the lock is recursive).
    hostLock.enter();
    updater.trigger (LumoraGraphRebuildUpdater::nodeRemoved, ChangeOrigin::Internal);
    updater.flushIfPending();
    hostLock.exit();
    EXPECT_EQ (recorder.snapshot().size(), 2u);
}

// A render context loads its preset on a worker: the loader holds the graph lock
// while a node it constructs waits for the message thread, and a rebuild of that
// graph posted earlier is due on the message thread. The drain must not wait for
// the graph lock there (the two would wait for each other for ever); it runs once
// the loader is done.
TEST (LumoraGraphRebuildUpdater, DrainDoesNotWaitForAGraphLockWhoseHolderWaitsForTheMessageThread)
{
    lumora::threading::PriorityInheritingRecursiveMutex hostLock;
    lumora::threading::PriorityInheritingRecursiveMutex graphLock;

    std::atomic<bool> drainGaveUp { false };
    std::atomic<int> drainsWithTheGraph { 0 };
    // Starts true and is cleared only if the probe finds the lock taken.
    std::atomic<bool> hostLockFreeWhileDeferred { true };

    // The rebuild reads the graph under its lock. The wait is bounded only so that
    // the inversion fails the test instead of hanging it.
    LumoraGraphRebuildUpdater updater ([&] (std::uint32_t, ChangeOrigin)
    {
        // Gives up after 10 seconds, half of the 20 the pump below allows, so a wrong wait is
        // reported as such before the pump runs out.
        const auto giveUpAt = juce::Time::getMillisecondCounterHiRes() + 10000.0;

        // If the handler were called while the loader holds the graph, the message thread would
        // spin here, and the loader could not get the message thread it needs to finish.
        while (! graphLock.tryEnter())
        {
            if (juce::Time::getMillisecondCounterHiRes() > giveUpAt)
            {
                drainGaveUp.store (true);
                return;
            }

            std::this_thread::yield();
        }

        drainsWithTheGraph.fetch_add (1);
        graphLock.exit();
    });
    updater.setHostLock (&hostLock);
    updater.setGraphLock (&graphLock);

    // Posted before the load starts, as a request made before the context's reload.
    updater.trigger (LumoraGraphRebuildUpdater::nodeAdded, ChangeOrigin::Internal);
    ASSERT_TRUE (updater.isUpdatePending());

    std::atomic<bool> loaderHoldsGraph { false };
    std::atomic<bool> loaderDone { false };
    std::thread loader ([&]
    {
        // Held until the loader ends, so it covers the whole time in which the loader waits for
        // the message thread.
        const lumora::threading::PriorityInheritingRecursiveMutex::ScopedLockType graph (graphLock);
        loaderHoldsGraph.store (true);

        {
            // A node's construction off the message thread locks the message thread.
            const juce::MessageManagerLock messageThread;

            // While the drain is deferred it holds neither lock.
            std::thread probe ([&]
            {
                // This thread holds neither lock, so the try succeeds only if nobody else has the
                // host lock.
                if (! hostLock.tryEnter())
                    hostLockFreeWhileDeferred.store (false);
                else
                    hostLock.exit();
            });
            // Joined inside this scope, so the probe looks while the message thread is still
            // stopped by the loader.
            probe.join();
        }

        loaderDone.store (true);
    });

    // Makes sure the graph lock is taken before the pump starts, so the posted drain is sure to
    // meet a busy lock.
    while (! loaderHoldsGraph.load())
        std::this_thread::yield();

    const bool finished = pumpMessagesUntil ([&]
    {
        // Waits for the drain as well as the loader, as the drain can follow only when the graph
        // lock is free. Giving up also ends the wait, so that the checks below can report it.
        return loaderDone.load() && (drainsWithTheGraph.load() == 1 || drainGaveUp.load());
    }, 20000);
    loader.join();

    EXPECT_TRUE (finished);
    EXPECT_FALSE (drainGaveUp.load()) << "the drain waited for the graph lock its holder could not release";
    // Putting the drain off must neither lose the request nor run it twice.
    EXPECT_EQ (drainsWithTheGraph.load(), 1);
    EXPECT_TRUE (hostLockFreeWhileDeferred.load());
    EXPECT_FALSE (updater.hasLatchedWork());
}
