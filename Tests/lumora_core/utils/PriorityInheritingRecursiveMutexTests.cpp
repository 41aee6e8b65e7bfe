/*
 * Checks a recursive mutex from the owner's side and from a second thread. Since the owner can
 * always enter again, exclusion only shows from elsewhere, so the tests probe with a short-lived
 * thread. They also mix the enter/exit and lock/unlock names, which must act on the same hold
 * count.
 */
#include <gtest/gtest.h>

#include "lumora_core/utils/PriorityInheritingRecursiveMutex.h"

#include <mutex>
#include <thread>
#include <vector>

using lumora::threading::PriorityInheritingRecursiveMutex;

namespace
{
/** tryEnter from a fresh thread (which never holds the mutex before). */
bool otherThreadCanEnter (const PriorityInheritingRecursiveMutex& mutex)
{
    bool entered = false;

    // The lambda writes entered and join orders that write before the read below, so a plain bool
    // is enough.
    std::thread other ([&]
    {
        entered = mutex.tryEnter();

        // The probe must give its hold back on its own thread, or the mutex would stay owned by a
        // thread that has ended.
        if (entered)
            mutex.exit();
    });

    other.join();
    return entered;
}
} // namespace

TEST (PriorityInheritingRecursiveMutex, UsesPriorityInheritanceOnThisSystem)
{
    // glibc on Linux supports PTHREAD_PRIO_INHERIT; the fallback is only for systems without it.
    const PriorityInheritingRecursiveMutex mutex;
    EXPECT_TRUE (mutex.isPriorityInheriting());
}

TEST (PriorityInheritingRecursiveMutex, OwnerReentersAndOthersWaitUntilEveryHoldIsReleased)
{
    const PriorityInheritingRecursiveMutex mutex;

    mutex.enter();
    ASSERT_TRUE (mutex.tryEnter()); // the owner takes it again without blocking
    // Third hold: enter, tryEnter and lock each added one.
    mutex.lock();

    EXPECT_FALSE (otherThreadCanEnter (mutex));

    // Two releases bring the count from 3 to 1, whichever name is used for them.
    mutex.unlock();
    mutex.exit();
    EXPECT_FALSE (otherThreadCanEnter (mutex)); // one hold remains

    mutex.exit();
    EXPECT_TRUE (otherThreadCanEnter (mutex));
}

TEST (PriorityInheritingRecursiveMutex, ExcludesOtherThreadsThroughBothLockInterfaces)
{
    const PriorityInheritingRecursiveMutex mutex;
    long counter = 0; // deliberately not atomic: only the mutex protects it
    constexpr int threadCount = 4;
    constexpr int iterations = 20000;

    std::vector<std::thread> threads;

    for (int t = 0; t < threadCount; ++t)
    {
        threads.emplace_back ([&, t]
        {
            for (int i = 0; i < iterations; ++i)
            {
                // Even threads block through nested guards, odd ones spin on try_lock, so both
                // ways of acquiring compete for the same counter.
                if (t % 2 == 0)
                {
                    const PriorityInheritingRecursiveMutex::ScopedLockType outer (mutex);
                    const std::lock_guard inner (mutex); // nested hold on the same thread
                    ++counter;
                }
                else
                {
                    std::unique_lock guard (mutex, std::defer_lock);

                    while (! guard.try_lock())
                        std::this_thread::yield();

                    ++counter;
                }
            }
        });
    }

    for (auto& thread : threads)
        thread.join();

    // 4 threads times 20000 rounds give 80000; a lost update would leave the sum lower.
    EXPECT_EQ (counter, static_cast<long> (threadCount) * iterations);
    EXPECT_TRUE (otherThreadCanEnter (mutex));
}

TEST (PriorityInheritingRecursiveMutex, ScopedUnlockReleasesForItsScope)
{
    const PriorityInheritingRecursiveMutex mutex;
    const PriorityInheritingRecursiveMutex::ScopedLockType hold (mutex);

    {
        // Gives up the single hold taken above, then takes it back when the block ends, as the
        // last check confirms.
        const PriorityInheritingRecursiveMutex::ScopedUnlockType release (mutex);
        EXPECT_TRUE (otherThreadCanEnter (mutex));
    }

    EXPECT_FALSE (otherThreadCanEnter (mutex));
}
