/*
 * Exercises a manager that postpones cleanup functions until a shared reader counter falls to
 * zero, and that forces or drops them in other cases. Tasks normally enter through queueCleanup
 * and are handled by polls on the message loop, so those tests pump messages and skip without an
 * interactive loop. Limits are checked by giving hand-made tasks to processCleanupTask. The
 * manager is one shared instance, which is why the fixture shuts it down around each test.
 */
#include <gtest/gtest.h>

#include "Support/LumoraTestSupport.h"
#include "lumora_core/Models/DeferredCleanupManager.h"
#include "lumora_core/utils/LumoraEnvironment.h"

#include <atomic>
#include <memory>

using lumora::test::ScopedEnv;

namespace
{
/** Gives each test a fresh instance and ends it the way the application's shutdown does. */
class DeferredCleanupManagerTest : public ::testing::Test
{
protected:
    // Shutting down before the test as well as after it keeps tasks left in the shared instance by
    // other code out of the first counts.
    void SetUp() override { DeferredCleanupManager::shutdownInstance(); }
    void TearDown() override { DeferredCleanupManager::shutdownInstance(); }

    static bool interactive() { return DeferredCleanupManager::isInteractive(); }
};
} // namespace

TEST_F (DeferredCleanupManagerTest, ATaskWithoutReadersRunsOnTheNextPollAndThePollStops)
{
    if (! interactive())
        GTEST_SKIP() << "needs an interactive message loop (run under Xvfb)";

    auto& manager = DeferredCleanupManager::getInstance();
    auto counter = std::make_shared<std::atomic<int32_t>> (0);
    int runs = 0;

    manager.queueCleanup (counter, [&runs] { ++runs; }, 1);
    EXPECT_EQ (runs, 0); // queued, not run inline
    EXPECT_TRUE (manager.isPolling());

    // Polls need the message loop, so the task cannot run until messages are pumped here.
    EXPECT_TRUE (lumora::test::pumpMessagesUntil ([&] { return runs == 1; }, 2000));
    EXPECT_EQ (manager.getNumPendingTasks(), 0);
    EXPECT_FALSE (manager.isPolling());
}

TEST_F (DeferredCleanupManagerTest, ABlockedTaskStaysInPlaceWhileAFreeOneRunsAndIsForcedAtItsLimit)
{
    if (! interactive())
        GTEST_SKIP() << "needs an interactive message loop (run under Xvfb)";

    auto& manager = DeferredCleanupManager::getInstance();
    // A counter of 1 means that a reader is still active, which blocks the task; 0 leaves the
    // other one free to run.
    auto blocked = std::make_shared<std::atomic<int32_t>> (1);
    auto free = std::make_shared<std::atomic<int32_t>> (0);
    int blockedRuns = 0, freeRuns = 0;

    manager.queueCleanup (blocked, [&] { ++blockedRuns; }, 1);
    manager.queueCleanup (free, [&] { ++freeRuns; }, 2);

    // The free task was queued second, so it can only run if the poll passes over the blocked one.
    EXPECT_TRUE (lumora::test::pumpMessagesUntil ([&] { return freeRuns == 1; }, 2000));
    EXPECT_EQ (blockedRuns, 0);
    EXPECT_EQ (manager.getNumPendingTasks(), 1);

    // Forced on its hundredth unsuccessful poll (or after 10 s).
    EXPECT_TRUE (lumora::test::pumpMessagesUntil ([&] { return blockedRuns == 1; }, 15000));
    // Forcing runs the function in spite of the reader and does not touch the counter.
    EXPECT_EQ (blocked->load(), 1);
    EXPECT_EQ (manager.getNumPendingTasks(), 0);
}

TEST_F (DeferredCleanupManagerTest, AttemptAndTimeLimitsForceATask)
{
    if (! interactive())
        GTEST_SKIP() << "the limits apply only with an interactive message loop";

    auto& manager = DeferredCleanupManager::getInstance();
    auto counter = std::make_shared<std::atomic<int32_t>> (1);

    struct Case
    {
        int attempts;
        std::int64_t ageMs;
        bool finished;
    };

    // The attempts are those made before this call: 98 and this one make 99, still under the
    // limit, while 99 and this one make the hundredth. An age of 10000 ms forces the task on its
    // first attempt.
    for (const auto& c : { Case { 0, 0, false }, Case { 98, 0, false }, Case { 99, 0, true }, Case { 0, 10000, true } })
    {
        int runs = 0;
        // A hand-made task can start with any age and attempt count, which saves waiting for real
        // polls. Its start time is set back by the wanted age.
        DeferredCleanupManager::CleanupTask task { counter, [&runs] { ++runs; },
                                                   juce::Time::currentTimeMillis() - c.ageMs, c.attempts, 7 };

        EXPECT_EQ (manager.processCleanupTask (task, false), c.finished) << c.attempts << " / " << c.ageMs;
        EXPECT_EQ (runs, c.finished ? 1 : 0);
    }
}

TEST_F (DeferredCleanupManagerTest, ATaskWhoseCounterIsGoneIsDroppedWithoutRunning)
{
    auto& manager = DeferredCleanupManager::getInstance();
    auto counter = std::make_shared<std::atomic<int32_t>> (1);
    int runs = 0;

    if (interactive())
    {
        manager.queueCleanup (counter, [&runs] { ++runs; }, 1);
        // This was the only shared pointer to the counter. The task is dropped only because the
        // manager does not keep the counter alive itself.
        counter.reset();
        EXPECT_TRUE (lumora::test::pumpMessagesUntil ([&] { return manager.getNumPendingTasks() == 0; }, 2000));
    }
    else
    {
        DeferredCleanupManager::CleanupTask task { counter, [&runs] { ++runs; }, 0, 0, 1 };
        counter.reset();
        // Passing true does not run the function either; the task just counts as finished.
        EXPECT_TRUE (manager.processCleanupTask (task, true));
    }

    EXPECT_EQ (runs, 0);
}

TEST_F (DeferredCleanupManagerTest, WithoutAnInteractiveLoopTheFunctionRunsBeforeQueueingReturns)
{
    // Must be in force before the task is queued, since queueCleanup then runs the function
    // directly.
    const ScopedEnv headless ("LUMORA_HEADLESS", "1");
    auto& manager = DeferredCleanupManager::getInstance();
    auto counter = std::make_shared<std::atomic<int32_t>> (1); // readers do not matter here
    int runs = 0;

    manager.queueCleanup (counter, [&runs] { ++runs; }, 1);
    EXPECT_EQ (runs, 1);
    EXPECT_EQ (manager.getNumPendingTasks(), 0);
    EXPECT_FALSE (manager.isPolling());
}

TEST_F (DeferredCleanupManagerTest, AfterShutdownBeganNothingRunsOrIsQueued)
{
    auto& manager = DeferredCleanupManager::getInstance();
    auto counter = std::make_shared<std::atomic<int32_t>> (0);
    auto captured = std::make_shared<int> (0);
    std::weak_ptr<int> watch = captured;
    int runs = 0;

    manager.beginShutdown();
    manager.queueCleanup (counter, [&runs, captured] { ++runs; }, 1);
    // From here on only the queued function could keep the value alive, so the expired weak
    // pointer below proves that the function is gone.
    captured.reset();

    EXPECT_EQ (runs, 0);
    EXPECT_EQ (manager.getNumPendingTasks(), 0);
    EXPECT_TRUE (watch.expired()); // the function was destroyed without a call
}

TEST_F (DeferredCleanupManagerTest, ForceCleanupAllRunsEveryTaskWhoseCounterExists)
{
    if (! interactive())
        GTEST_SKIP() << "needs an interactive message loop (run under Xvfb)";

    auto& manager = DeferredCleanupManager::getInstance();
    auto alive = std::make_shared<std::atomic<int32_t>> (3);
    auto gone = std::make_shared<std::atomic<int32_t>> (3);
    int aliveRuns = 0, goneRuns = 0;

    manager.queueCleanup (alive, [&] { ++aliveRuns; }, 1);
    manager.queueCleanup (gone, [&] { ++goneRuns; }, 2);
    gone.reset();

    // The remaining counter still stands at 3, so this runs its task without waiting for readers;
    // the task with the vanished counter is discarded.
    manager.forceCleanupAll();
    EXPECT_EQ (aliveRuns, 1);
    EXPECT_EQ (goneRuns, 0);
    EXPECT_EQ (manager.getNumPendingTasks(), 0);
}
