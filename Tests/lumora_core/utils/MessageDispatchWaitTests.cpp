/*
 * Exercises a wait that dispatches JUCE messages until a condition holds or a time limit passes,
 * and returns whether it held. The tests end it by a worker's wake call, by the limit and by
 * messages already in the queue. Two of them skip themselves when not run on the message thread.
 */
#include <gtest/gtest.h>

#include "lumora_core/utils/MessageDispatchWait.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <thread>

using lumora::message_loop::dispatchMessagesUntil;
using lumora::message_loop::wakeMessageDispatchWait;

namespace
{
bool onMessageThread()
{
    return juce::MessageManager::getInstance()->isThisTheMessageThread();
}

double millisecondsSince (std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
}
} // namespace

TEST (MessageDispatchWaitTest, ServesAWorkersLockRequestsAndEndsWhenTheWorkIsDone)
{
    if (! onMessageThread())
        GTEST_SKIP() << "needs the test's message thread";

    constexpr int locks = 200;
    std::atomic<int> gained { 0 };
    std::atomic<bool> done { false };

    std::thread worker ([&]
    {
        for (int i = 0; i < locks; ++i)
        {
            // The lock is granted only when the message thread dispatches the request, so a main
            // thread that went straight to join would leave both waiting.
            const juce::MessageManagerLock lock;

            if (lock.lockWasGained())
                gained.fetch_add (1);
        }

        // Set before the wake call, so that the condition is already true when the woken wait
        // checks it again.
        done.store (true);
        wakeMessageDispatchWait();
    });

    bool finished = false;

    for (int i = 0; i < 100 && ! finished; ++i) // at most 10 s
        finished = dispatchMessagesUntil (100, [&] { return done.load(); });

    worker.join();
    EXPECT_TRUE (finished);
    EXPECT_EQ (gained.load(), locks);
}

TEST (MessageDispatchWaitTest, AConditionThatNeverHoldsEndsTheWaitAtItsLimit)
{
    for (const bool messageThread : { true, false })
    {
        SCOPED_TRACE (messageThread ? "message thread" : "other thread");

        if (messageThread && ! onMessageThread())
            continue;

        // Starts as true so that the false expected below must come from the call.
        bool answer = true;
        double elapsed = 0.0;
        const auto wait = [&]
        {
            const auto start = std::chrono::steady_clock::now();
            answer = dispatchMessagesUntil (40, [] { return false; });
            elapsed = millisecondsSince (start);
        };

        if (messageThread)
            wait();
        else
            std::thread (wait).join();

        EXPECT_FALSE (answer);
        // Leaves one millisecond of slack below the limit of 40.
        EXPECT_GE (elapsed, 39.0);
    }
}

TEST (MessageDispatchWaitTest, MessagesPostedBeforeTheWaitAreDispatchedByIt)
{
    if (! onMessageThread())
        GTEST_SKIP() << "needs the test's message thread";

    std::atomic<int> ran { 0 };

    for (int i = 0; i < 5; ++i)
        juce::MessageManager::callAsync ([&ran] { ran.fetch_add (1); });

    EXPECT_TRUE (dispatchMessagesUntil (5000, [&] { return ran.load() == 5; }));
}
