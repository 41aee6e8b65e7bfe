/*
 * Checks one-shot delayed calls on the message loop, made either directly through the process-wide
 * GlobalTimerManager or through a TimerTracker that belongs to an object. A test registers calls
 * that write to its local variables, pumps the loop on the test thread, then looks at the
 * variables and at isTimerPending. To show that something did not run, it pumps until a later
 * marker call has fired. The manager is one instance for the whole process, so ids carry over
 * between tests; only the first test, which starts a child process, expects an exact id.
 */
#include <gtest/gtest.h>

#include "Support/LumoraTestSupport.h"
#include "lumora_core/utils/TimerCompat.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>
#include <vector>

using TimerCompat::GlobalTimerManager;
using lumora::test::pumpMessagesUntil;

namespace
{
constexpr const char* freshProcessSwitch = "LUMORA_TEST_TIMER_FRESH_PROCESS";

// Members are destroyed in reverse order, so the weak references to an Owner go null before its
// tracker is destroyed.
struct Owner
{
    TimerCompat::TimerTracker tracker;
    JUCE_DECLARE_WEAK_REFERENCEABLE (Owner)
};

/** Runs the message loop until a call registered now with the given delay has
    run. Calls fire in the order in which they fall due, so every call due
    earlier has had its turn by then. */
bool pumpUntilCallDueIn (int delayMs)
{
    // The flag is shared with the callback because the wait can time out first, and the callback
    // would then write to it after this function has returned.
    auto reached = std::make_shared<std::atomic<bool>> (false);
    GlobalTimerManager::getInstance().registerTimer (delayMs, [reached] { reached->store (true); });
    return pumpMessagesUntil ([reached] { return reached->load(); }, 5000 + delayMs);
}
} // namespace

TEST (GlobalTimerManager, FirstIdInFreshProcessIsOne)
{
    // The same test body serves both processes: the child finds the variable set, does the real
    // check and returns before it could start a child of its own.
    if (std::getenv (freshProcessSwitch) != nullptr)
    {
        // Child run: nothing has registered a delayed call in this process yet.
        bool ran = false;
        const int id = GlobalTimerManager::getInstance().registerTimer (1, [&ran] { ran = true; });
        EXPECT_EQ (id, 1);
        EXPECT_TRUE (pumpMessagesUntil ([&ran] { return ran; }, 5000));
        return;
    }

    const lumora::test::ScopedEnv childSwitch (freshProcessSwitch, "1");
    const auto exe = juce::File::getSpecialLocation (juce::File::currentExecutableFile);

    juce::ChildProcess child;
    ASSERT_TRUE (child.start (juce::StringArray { exe.getFullPathName(),
                                                  "--gtest_filter=GlobalTimerManager.FirstIdInFreshProcessIsOne" }));
    // Output is read to its end before the wait, since a child whose pipe is full would block and
    // never exit.
    const auto output = child.readAllProcessOutput();
    ASSERT_TRUE (child.waitForProcessToFinish (60000));
    EXPECT_EQ (child.getExitCode(), 0u) << output;
    // A filter that matches no test also exits with 0, so the text has to show that one test ran.
    EXPECT_TRUE (output.contains ("[  PASSED  ] 1 test")) << output;
}

TEST (GlobalTimerManager, IdsFromManyThreadsNeverCollideAndCallsRunOnMessageThread)
{
    auto& manager = GlobalTimerManager::getInstance();
    constexpr int threadCount = 4;
    constexpr int perThread = 25;

    std::atomic<int> ranOnMessageThread { 0 };
    std::atomic<int> ranElsewhere { 0 };
    // Each thread appends only to its own inner vector and the outer one never changes size, so no
    // lock is needed.
    std::vector<std::vector<int>> idsPerThread (threadCount);
    std::vector<std::thread> threads;

    for (int t = 0; t < threadCount; ++t)
    {
        threads.emplace_back ([&, t]
        {
            // Delays cycle through 1 to 5 ms; i = 7 gives 1 + 2 = 3.
            for (int i = 0; i < perThread; ++i)
                idsPerThread[(size_t) t].push_back (manager.registerTimer (1 + i % 5, [&]
                {
                    if (juce::MessageManager::getInstance()->isThisTheMessageThread())
                        ++ranOnMessageThread;
                    else
                        ++ranElsewhere;
                }));
        });
    }

    for (auto& th : threads)
        th.join();

    std::set<int> unique;
    for (const auto& ids : idsPerThread)
        unique.insert (ids.begin(), ids.end());

    // A set drops duplicates, so 4 * 25 = 100 registrations leave 100 entries only if no two of
    // them got the same id.
    EXPECT_EQ (unique.size(), (size_t) (threadCount * perThread));
    EXPECT_GE (*unique.begin(), 1);

    // A call on another thread is not counted here: the total would stop short of 100, the wait
    // would time out and the next check would give the number.
    EXPECT_TRUE (pumpMessagesUntil ([&] { return ranOnMessageThread.load() == threadCount * perThread; }, 5000));
    EXPECT_EQ (ranElsewhere.load(), 0);

    for (const int id : unique)
        EXPECT_FALSE (manager.isTimerPending (id));
}

TEST (GlobalTimerManager, CallWaitsForItsDelayAndRunsOnce)
{
    auto& manager = GlobalTimerManager::getInstance();
    int runs = 0;
    const int id = manager.registerTimer (400, [&runs] { ++runs; });

    EXPECT_TRUE (manager.isTimerPending (id));
    // The marker is due after 30 ms, far ahead of the 400 ms call, so the loop has really run
    // while that call was still waiting.
    ASSERT_TRUE (pumpUntilCallDueIn (30));
    EXPECT_EQ (runs, 0);

    EXPECT_TRUE (pumpMessagesUntil ([&runs] { return runs > 0; }, 5000));
    ASSERT_TRUE (pumpUntilCallDueIn (30));
    EXPECT_EQ (runs, 1);
    EXPECT_FALSE (manager.isTimerPending (id));
}

TEST (GlobalTimerManager, CancelledBeforeItsDelayNeverRuns)
{
    auto& manager = GlobalTimerManager::getInstance();
    bool cancelledRan = false;
    bool otherRan = false;

    const int cancelled = manager.registerTimer (40, [&cancelledRan] { cancelledRan = true; });
    const int other = manager.registerTimer (60, [&otherRan] { otherRan = true; });
    EXPECT_NE (cancelled, other);

    manager.cancelTimerById (cancelled);
    EXPECT_FALSE (manager.isTimerPending (cancelled));
    EXPECT_TRUE (manager.isTimerPending (other));

    // A second cancel of the same id, and an id that never existed, change nothing.
    manager.cancelTimerById (cancelled);
    manager.cancelTimerById (-12345);
    EXPECT_TRUE (manager.isTimerPending (other));

    // Pump well past both delays: the cancelled call's timer fires and does nothing.
    EXPECT_TRUE (pumpMessagesUntil ([&otherRan] { return otherRan; }, 5000));
    ASSERT_TRUE (pumpUntilCallDueIn (60));
    EXPECT_FALSE (cancelledRan);
}

TEST (GlobalTimerManager, CallThatCancelsItselfCompletesAndLeavesNoEntry)
{
    auto& manager = GlobalTimerManager::getInstance();
    int selfId = 0;
    bool completed = false;
    bool nestedRan = false;

    // The callback captures selfId by reference because the id exists only once registerTimer has
    // returned. It cannot run before the assignment, as calls run from the message loop, which is
    // pumped further down.
    selfId = manager.registerTimer (5, [&]
    {
        manager.cancelTimerById (selfId);
        // The registry is not locked while a call runs: registering from here works.
        manager.registerTimer (5, [&nestedRan] { nestedRan = true; });
        completed = true;
    });

    EXPECT_TRUE (pumpMessagesUntil ([&] { return completed && nestedRan; }, 5000));
    EXPECT_FALSE (manager.isTimerPending (selfId));
}

TEST (GlobalTimerManager, AcceptsMoveOnlyCallables)
{
    auto& manager = GlobalTimerManager::getInstance();
    int seen = 0;
    auto payload = std::make_unique<int> (42);

    // The captured unique_ptr makes the lambda impossible to copy, so this compiles only if the
    // manager accepts callables by move; std::function would refuse it.
    manager.registerTimer (1, [&seen, p = std::move (payload)] { seen = *p; });
    EXPECT_TRUE (pumpMessagesUntil ([&seen] { return seen == 42; }, 5000));
}

TEST (TimerTracker, DestroyingTheOwnerBeforeTheDelayCancelsEveryCall)
{
    auto& manager = GlobalTimerManager::getInstance();
    int runs = 0;
    std::vector<int> ids;

    {
        Owner owner;
        ids.push_back (owner.tracker.callAfterDelay (30, juce::WeakReference<Owner> (&owner), [&runs] { ++runs; }));
        ids.push_back (owner.tracker.callAfterDelay (40, juce::WeakReference<Owner> (&owner), [&runs] { ++runs; }));
        EXPECT_TRUE (manager.isTimerPending (ids[0]));
        EXPECT_TRUE (manager.isTimerPending (ids[1]));
    }

    EXPECT_FALSE (manager.isTimerPending (ids[0]));
    EXPECT_FALSE (manager.isTimerPending (ids[1]));
    ASSERT_TRUE (pumpUntilCallDueIn (80)); // past both delays
    EXPECT_EQ (runs, 0);
}

TEST (TimerTracker, CallRunsOnlyWhileItsOwnerExists)
{
    // The tracker outlives the owner here, so only the weak reference stops the call.
    TimerCompat::TimerTracker tracker;
    auto alive = std::make_unique<Owner>();
    auto doomed = std::make_unique<Owner>();
    bool aliveRan = false;
    bool doomedRan = false;

    tracker.callAfterDelay (10, juce::WeakReference<Owner> (alive.get()), [&aliveRan] { aliveRan = true; });
    tracker.callAfterDelay (10, juce::WeakReference<Owner> (doomed.get()), [&doomedRan] { doomedRan = true; });
    // This owner dies with its call still pending. The other owner's call has the same delay and
    // shows that the tracker itself keeps working.
    doomed.reset();

    EXPECT_TRUE (pumpMessagesUntil ([&aliveRan] { return aliveRan; }, 5000));
    ASSERT_TRUE (pumpUntilCallDueIn (30));
    EXPECT_FALSE (doomedRan);
}

TEST (TimerTracker, CancellingFiredIdsAtDestructionIsHarmless)
{
    bool ran = false;
    auto owner = std::make_unique<Owner>();
    owner->tracker.callAfterDelay (1, juce::WeakReference<Owner> (owner.get()), [&ran] { ran = true; });

    EXPECT_TRUE (pumpMessagesUntil ([&ran] { return ran; }, 5000));
    owner.reset(); // cancels an id that has already fired

    bool laterRan = false;
    GlobalTimerManager::getInstance().registerTimer (1, [&laterRan] { laterRan = true; });
    EXPECT_TRUE (pumpMessagesUntil ([&laterRan] { return laterRan; }, 5000));
}
