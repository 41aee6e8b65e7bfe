/*
 * Pins down on which thread a function runs when it is handed to the message thread, and what the
 * caller learns if it never runs. The tests act as the JUCE message thread themselves, so a
 * function posted to its loop from a worker runs only while they pump. runOnWorkerWhilePumping
 * does both at once, while a plain get on a future leaves the loop idle, which the time-out tests
 * need. A live HeadlessMessageThread takes over as the target of posts and serves them on its own
 * worker. The last group covers the per-thread permissions and the lock that go with this routing.
 */
#include <gtest/gtest.h>

#include "Support/DispatchTestHelpers.h"
#include "Support/ThreadBlockWait.h"
#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_core/utils/MessageLoopGate.h"
#include "lumora_core/utils/MessageThreadInvoker.h"

#include <stdexcept>
#include <string>
#include <vector>

using lumora::threading::HeadlessMessageThread;
using namespace lumora::message_loop;
using namespace lumora::test::dispatch;
using lumora::test::pumpMessagesFor;
using lumora::test::pumpMessagesUntilPostedAreDelivered;
using lumora::test::pumpMessagesUntil;
using namespace std::chrono_literals;

namespace
{
bool onJuceMessageThread()
{
    return juce::MessageManager::getInstance()->isThisTheMessageThread();
}

/** Records the thread on which it was destroyed. */
struct DestructionProbe
{
    explicit DestructionProbe (std::shared_ptr<std::thread::id> where) : destroyedOn (std::move (where)) {}
    // Moving empties the source, so a moved-from probe reports nothing and only the last holder
    // writes its thread. The shared pointer keeps the slot alive wherever that happens.
    DestructionProbe (DestructionProbe&& other) noexcept : destroyedOn (std::move (other.destroyedOn)) {}
    // Makes a lambda that captures a probe move-only as well, which std::function could not hold.
    DestructionProbe (const DestructionProbe&) = delete;

    ~DestructionProbe()
    {
        if (destroyedOn != nullptr)
            *destroyedOn = std::this_thread::get_id();
    }

    std::shared_ptr<std::thread::id> destroyedOn;
};

class MessageThreadDispatchTest : public ::testing::Test
{
protected:
    // A failed ASSERT here makes googletest skip the test body, so the tests can count on being
    // the message thread and on having no headless target at the start.
    void SetUp() override
    {
        ASSERT_TRUE (onJuceMessageThread());
        ASSERT_EQ (HeadlessMessageThread::activeInstance.load(), nullptr);
        pumpMessagesFor (5); // nothing left over from earlier tests
    }
};
} // namespace

//==============================================================================
TEST_F (MessageThreadDispatchTest, GuiModeIsOff)
{
    EXPECT_FALSE (MessageThreadInvoker::isGuiMode());
}

TEST_F (MessageThreadDispatchTest, AsyncOnTheMessageThreadRunsNowQueuedRunsAfterEarlierMessages)
{
    std::vector<std::string> order;

    juce::MessageManager::callAsync ([&order] { order.push_back ("earlier"); });
    EXPECT_TRUE (MessageThreadInvoker::invokeAsyncQueued ([&order] { order.push_back ("queued"); }));
    // Handed over last but first to run: on the message thread invokeAsync calls the function
    // before it returns, while invokeAsyncQueued takes its place in the queue behind messages
    // posted earlier.
    EXPECT_TRUE (MessageThreadInvoker::invokeAsync ([&order] { order.push_back ("inline"); }));

    ASSERT_EQ (order, std::vector<std::string> { "inline" });
    ASSERT_TRUE (pumpMessagesUntil ([&] { return order.size() == 3; }, 2000));
    EXPECT_EQ (order, (std::vector<std::string> { "inline", "earlier", "queued" }));
}

TEST_F (MessageThreadDispatchTest, AsyncFromAWorkerRunsOnTheMessageThreadInOrder)
{
    std::vector<int> order;
    std::atomic<bool> allOnMessageThread { true };

    const bool allAccepted = runOnWorkerWhilePumping ([&]
    {
        bool accepted = true;
        // The call stands to the left of the && so that a refused post does not stop the later
        // ones from being made. While these functions run, order needs no lock because only the
        // message thread touches it.
        for (int i = 0; i < 100; ++i)
            accepted = MessageThreadInvoker::invokeAsync ([&order, &allOnMessageThread, i]
            {
                allOnMessageThread = allOnMessageThread && onJuceMessageThread();
                order.push_back (i);
            }) && accepted;
        return accepted;
    });

    EXPECT_TRUE (allAccepted);
    ASSERT_TRUE (pumpMessagesUntil ([&] { return order.size() == 100; }, 2000));
    EXPECT_TRUE (allOnMessageThread.load());
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ (order[(size_t) i], i);
}

TEST_F (MessageThreadDispatchTest, MoveOnlyFunctionIsDestroyedOnTheThreadThatRanIt)
{
    auto destroyedOn = std::make_shared<std::thread::id>();
    auto value = std::make_unique<int> (7);
    int seen = 0;

    const bool accepted = runOnWorkerWhilePumping ([&]
    {
        // The lambda left behind in the worker has been moved from, so its probe stays silent when
        // the worker destroys it.
        return MessageThreadInvoker::invokeAsync ([probe = DestructionProbe (destroyedOn), v = std::move (value), &seen]
        {
            seen = *v;
        });
    });

    ASSERT_TRUE (accepted);
    // The function writes seen before it is destroyed, so both are awaited; a default thread id
    // means that no probe has reported yet.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return seen == 7 && *destroyedOn != std::thread::id {}; }, 2000));
    EXPECT_EQ (*destroyedOn, std::this_thread::get_id()) << "destroyed on the message thread right after running";
}

TEST_F (MessageThreadDispatchTest, EmptyFunctionsAreRefused)
{
    EXPECT_FALSE (MessageThreadInvoker::invokeAsync (std::function<void()> {}));
    EXPECT_FALSE (MessageThreadInvoker::invokeAsyncQueued (std::function<void()> {}));
    EXPECT_FALSE (MessageThreadInvoker::invokeBlocking (std::function<void()> {}, 100));
}

//==============================================================================
TEST_F (MessageThreadDispatchTest, BlockingFromAWorkerRunsOnTheMessageThread)
{
    int result = 0;
    const bool ok = runOnWorkerWhilePumping ([&]
    {
        // 1 means it ran on the message thread, -1 on another one, and 0 that it never ran. The
        // reference to result stays valid because the call returns only once the function is done
        // or given up.
        return MessageThreadInvoker::invokeBlocking ([&result] { result = onJuceMessageThread() ? 1 : -1; }, 5000,
                                                     "test");
    });

    EXPECT_TRUE (ok);
    EXPECT_EQ (result, 1);
}

TEST_F (MessageThreadDispatchTest, BlockingOnTheMessageThreadRunsInline)
{
    bool ranInline = false;
    EXPECT_TRUE (MessageThreadInvoker::invokeBlocking ([&ranInline] { ranInline = true; }, 1));
    EXPECT_TRUE (ranInline);
}

TEST_F (MessageThreadDispatchTest, BlockingAgainstABusyMessageThreadTimesOutAndNeverRuns)
{
    std::atomic<bool> ran { false };

    // The message thread does not run its loop while the worker waits.
    auto call = std::async (std::launch::async, [&ran]
    {
        const Stopwatch stopwatch;
        const bool ok = MessageThreadInvoker::invokeBlocking ([&ran] { ran = true; }, 200, "busy");
        return std::make_pair (ok, stopwatch.elapsedMs());
    });

    // Blocks the message thread until the worker has given up. The lower bound of 190 ms leaves 10
    // ms of slack under the 200 ms limit; the upper one catches a wait that ignores it.
    const auto [ok, elapsed] = call.get();
    EXPECT_FALSE (ok);
    EXPECT_GE (elapsed, 190.0);
    EXPECT_LT (elapsed, 3000.0);

    // Freeing the message thread later does not run the abandoned function.
    ASSERT_TRUE (pumpMessagesUntilPostedAreDelivered());
    EXPECT_FALSE (ran.load());
}

TEST_F (MessageThreadDispatchTest, BlockingWaitsForAFunctionAlreadyRunningOnTheMessageThread)
{
    const auto [ok, written, elapsed] = runOnWorkerWhilePumping ([]
    {
        int writtenByMessageThread = 0; // in this caller's frame
        const Stopwatch stopwatch;
        // The 20 ms limit runs out while the function is asleep. Once it has started, the call
        // waits for its end and counts as a success, because an early return would leave it
        // writing 42 into a frame that is gone.
        const bool result = MessageThreadInvoker::invokeBlocking ([&writtenByMessageThread]
        {
            std::this_thread::sleep_for (150ms);
            writtenByMessageThread = 42;
        }, 20, "slow");
        return std::make_tuple (result, writtenByMessageThread, stopwatch.elapsedMs());
    });

    EXPECT_TRUE (ok);
    EXPECT_EQ (written, 42);
    EXPECT_GE (elapsed, 140.0);
}

TEST_F (MessageThreadDispatchTest, BlockingFunctionThatThrowsGivesFalseAndIsReported)
{
    const int before = failedAssertions();

    // Posted to the message loop: the caller gets its answer at once rather
    // than waiting for its limit.
    const auto [ok, elapsed] = runOnWorkerWhilePumping ([]
    {
        const Stopwatch stopwatch;
        const bool result = MessageThreadInvoker::invokeBlocking ([] { throw std::runtime_error ("posted"); }, 10000);
        return std::make_pair (result, stopwatch.elapsedMs());
    });
    EXPECT_FALSE (ok);
    // Well under the limit of 10000 ms, so the answer came from the exception and not from a
    // time-out.
    EXPECT_LT (elapsed, 5000.0);

    // Inline on the message thread.
    EXPECT_FALSE (MessageThreadInvoker::invokeBlocking ([] { throw std::runtime_error ("inline"); }, 100));

    EXPECT_EQ (failedAssertions(), before + 2);
}

TEST_F (MessageThreadDispatchTest, AsyncInlineExceptionReachesTheCaller)
{
    // Unlike invokeBlocking, which turns an exception into false, an inline invokeAsync lets it
    // through, so callers on the message thread must expect it.
    EXPECT_THROW (MessageThreadInvoker::invokeAsync ([] { throw std::runtime_error ("inline"); }), std::runtime_error);
}

TEST_F (MessageThreadDispatchTest, BlockingWhileHoldingTheMessageManagerLockRunsInline)
{
    const auto [ok, ranOnCaller] = runOnWorkerWhilePumping ([]
    {
        // While this thread holds the lock the message thread is stopped, so a posted function
        // would sit there until the limit of 1000 ms. Running it in place avoids that wait.
        juce::MessageManagerLock lock;
        bool onCaller = false;
        const auto caller = std::this_thread::get_id();
        const bool result = lock.lockWasGained()
                         && MessageThreadInvoker::invokeBlocking ([&] { onCaller = std::this_thread::get_id() == caller; }, 1000);
        return std::make_pair (result, onCaller);
    });

    EXPECT_TRUE (ok);
    EXPECT_TRUE (ranOnCaller);
}

TEST_F (MessageThreadDispatchTest, ManyConcurrentBlockingCallersWithShortLimits)
{
    std::atomic<int> ran { 0 };
    std::atomic<int> succeeded { 0 };
    std::atomic<int> mismatches { 0 };

    runOnWorkerWhilePumping ([&]
    {
        std::vector<std::thread> callers;
        for (int c = 0; c < 4; ++c)
            callers.emplace_back ([&]
            {
                for (int i = 0; i < 100; ++i)
                {
                    int flag = 0;
                    // The limits run through 1, 2 and 3 ms, short enough for time-outs to race
                    // with functions about to start. Whichever wins, the result must be true
                    // exactly when flag was set.
                    const bool ok = MessageThreadInvoker::invokeBlocking ([&flag, &ran] { flag = 1; ++ran; }, 1 + (i % 3));
                    succeeded += ok ? 1 : 0;
                    if (ok != (flag == 1))
                        ++mismatches;
                }
            });
        for (auto& t : callers)
            t.join();
        return 0;
    });

    // Gives abandoned posts a last chance to run; one that did would raise ran above the number of
    // calls that reported success.
    pumpMessagesFor (50);
    EXPECT_EQ (mismatches.load(), 0);
    EXPECT_EQ (ran.load(), succeeded.load());
}

//==============================================================================
TEST_F (MessageThreadDispatchTest, BlockingResultSaysWhyTheFunctionDidNotRun)
{
    // Inline on the message thread, and from a worker through the loop.
    bool ranInline = false;
    EXPECT_TRUE (MessageThreadInvoker::invokeBlockingResult ([&ranInline] { ranInline = onJuceMessageThread(); }, 1, "inline").wasOk());
    EXPECT_TRUE (ranInline);

    int result = 0;
    const auto posted = runOnWorkerWhilePumping ([&result]
    {
        return MessageThreadInvoker::invokeBlockingResult ([&result] { result = onJuceMessageThread() ? 1 : -1; }, 5000, "posted");
    });
    EXPECT_TRUE (posted.wasOk()) << posted.getErrorMessage();
    EXPECT_EQ (result, 1);

    // The message thread does not run its loop while the worker waits: the
    // failure names the time limit and the operation, and the function never runs.
    std::atomic<bool> ran { false };
    const auto timedOut = std::async (std::launch::async, [&ran]
    {
        return MessageThreadInvoker::invokeBlockingResult ([&ran] { ran = true; }, 100, "busy loop");
    }).get();
    EXPECT_EQ (timedOut.getErrorMessage(), "Timed out waiting for message thread after 100 ms to run \"busy loop\"");
    ASSERT_TRUE (pumpMessagesUntilPostedAreDelivered());
    EXPECT_FALSE (ran.load());

    const int before = failedAssertions();
    // The text names the operation but leaves out the exception's own message, so the caller
    // cannot learn it from the result. The exception is still reported once.
    EXPECT_EQ (MessageThreadInvoker::invokeBlockingResult ([] { throw std::runtime_error ("inline"); }, 100, "thrower").getErrorMessage(),
               "\"thrower\" threw an exception on the message thread");
    EXPECT_EQ (failedAssertions(), before + 1);

    EXPECT_EQ (MessageThreadInvoker::invokeBlockingResult (std::function<void()> {}, 100, "nothing").getErrorMessage(),
               "No function was given for \"nothing\"");
}

TEST_F (MessageThreadDispatchTest, BlockingResultThroughABusyHeadlessWorkerNamesTheTimeOut)
{
    HeadlessMessageThread headless;
    juce::WaitableEvent release;
    std::atomic<bool> workerBusy { false };
    // Occupies the worker until release is signalled, or for 10 s at most, so that the next call
    // can only wait in the queue.
    ASSERT_TRUE (headless.invokeAsync ([&] { workerBusy = true; release.wait (10000); }));
    ASSERT_TRUE (waitUntil ([&] { return workerBusy.load(); }));

    std::atomic<bool> ran { false };
    const auto timedOut = std::async (std::launch::async, [&ran]
    {
        return MessageThreadInvoker::invokeBlockingResult ([&ran] { ran = true; }, 100, "queued behind");
    }).get();
    release.signal();

    EXPECT_EQ (timedOut.getErrorMessage(), "Timed out waiting for message thread after 100 ms to run \"queued behind\"");
    EXPECT_TRUE (headless.invokeBlocking ([] { return true; }, 5000)); // everything before it has been served
    EXPECT_FALSE (ran.load());

    const auto onWorker = std::async (std::launch::async, []
    {
        return MessageThreadInvoker::invokeBlockingResult ([] {}, 5000, "served");
    }).get();
    EXPECT_TRUE (onWorker.wasOk()) << onWorker.getErrorMessage();
}

//==============================================================================
TEST_F (MessageThreadDispatchTest, RoutingWhileAHeadlessMessageThreadRuns)
{
    HeadlessMessageThread headless;
    const auto workerId = headless.getWorkerId();

    // Async from the JUCE message thread goes to the headless worker.
    std::atomic<bool> asyncOnWorker { false };
    // Without a headless instance this would run inline on the JUCE message thread; with one it is
    // posted to the worker, so the test has to wait for it, and needs no pumping.
    EXPECT_TRUE (MessageThreadInvoker::invokeAsync ([&] { asyncOnWorker = std::this_thread::get_id() == workerId; }));
    EXPECT_TRUE (waitUntil ([&] { return asyncOnWorker.load(); }));

    // Blocking from the JUCE message thread runs inline.
    std::thread::id blockingRanOn;
    EXPECT_TRUE (MessageThreadInvoker::invokeBlocking ([&] { blockingRanOn = std::this_thread::get_id(); }, 1000));
    EXPECT_EQ (blockingRanOn, std::this_thread::get_id());

    // Blocking from another thread runs on the worker; from the worker, inline.
    const auto fromOther = std::async (std::launch::async, [&]
    {
        std::thread::id outer, nested;
        // The inner call is made by the worker itself. Queued, it would wait for the very task
        // that is making it, so it must run in place and leave the same id in nested as in outer.
        const bool ok = MessageThreadInvoker::invokeBlocking ([&]
        {
            outer = std::this_thread::get_id();
            MessageThreadInvoker::invokeBlocking ([&] { nested = std::this_thread::get_id(); }, 1000);
        }, 5000);
        return ok && outer == workerId && nested == workerId;
    }).get();
    EXPECT_TRUE (fromOther);

    // A function that throws on the worker gives false and is reported.
    const int before = failedAssertions();
    const bool threw = std::async (std::launch::async, []
    {
        return MessageThreadInvoker::invokeBlocking ([] { throw std::runtime_error ("worker"); }, 5000);
    }).get();
    EXPECT_FALSE (threw);
    EXPECT_EQ (failedAssertions(), before + 1);

    // Async from the worker runs inline (before the task that posted it ends).
    std::vector<int> order;
    // Running in place gives 1, 2; a queued function would push its 1 only after this task had
    // pushed 2.
    EXPECT_TRUE (headless.invokeBlocking ([&]
    {
        MessageThreadInvoker::invokeAsync ([&] { order.push_back (1); });
        order.push_back (2);
        return true;
    }, 5000));
    EXPECT_EQ (order, (std::vector<int> { 1, 2 }));
}

TEST_F (MessageThreadDispatchTest, RoutingFollowsTheHeadlessThreadAsItComesAndGoes)
{
    std::thread::id ranOn;
    {
        // The target is looked up for each call from the instance alive at that time, so the same
        // kind of call goes elsewhere once this block ends.
        HeadlessMessageThread headless;
        EXPECT_TRUE (MessageThreadInvoker::invokeAsyncQueued ([&] { ranOn = std::this_thread::get_id(); }));
        EXPECT_TRUE (headless.invokeBlocking ([] { return true; }, 5000)); // everything before it has run
        EXPECT_EQ (ranOn, headless.getWorkerId());
    }

    // Gone: the JUCE message loop is the target again.
    ranOn = {};
    EXPECT_TRUE (MessageThreadInvoker::invokeAsyncQueued ([&] { ranOn = std::this_thread::get_id(); }));
    ASSERT_TRUE (pumpMessagesUntil ([&] { return ranOn != std::thread::id {}; }, 2000));
    EXPECT_EQ (ranOn, std::this_thread::get_id());
}

//==============================================================================
TEST_F (MessageThreadDispatchTest, NoTargetAtAllRefusesEverything)
{
    // In this style the test binary is started again for the child process, so deleting the
    // message manager there does not touch this process.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    // Each of the three calls is made only if the one before it was refused, so exit code 0 stands
    // for three refusals and no run. _Exit ends the child without running static destructors.
    EXPECT_EXIT (
        {
            juce::MessageManager::deleteInstance();
            bool ran = false;
            const bool any = MessageThreadInvoker::invokeAsync ([&] { ran = true; })
                          || MessageThreadInvoker::invokeAsyncQueued ([&] { ran = true; })
                          || MessageThreadInvoker::invokeBlocking ([&] { ran = true; }, 100);
            std::_Exit (! any && ! ran ? 0 : 1);
        },
        ::testing::ExitedWithCode (0), "");
}

TEST_F (MessageThreadDispatchTest, QuittingMessageLoopRefusesPostsAndDropsTheFunction)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    // A refused post must not keep the function: its probe has to report the calling thread by the
    // time invokeAsyncQueued returns. The loop is stopped in the child only, so later tests in
    // this process still have one.
    EXPECT_EXIT (
        {
            juce::MessageManager::getInstance()->stopDispatchLoop();
            auto destroyedOn = std::make_shared<std::thread::id>();
            bool ran = false;

            const bool queued = MessageThreadInvoker::invokeAsyncQueued ([&ran, probe = DestructionProbe (destroyedOn)] { ran = true; });
            const bool droppedHere = *destroyedOn == std::this_thread::get_id();
            const bool fromWorker = std::async (std::launch::async, [&ran]
            {
                // The worker has no inline route here, so both calls depend on the loop that is
                // quitting. Even with a limit of -1 the blocking call must come back with false,
                // or the child never exits with 0.
                return MessageThreadInvoker::invokeAsync ([&ran] { ran = true; })
                    || MessageThreadInvoker::invokeBlocking ([&ran] { ran = true; }, -1);
            }).get();

            std::_Exit (! queued && droppedHere && ! fromWorker && ! ran ? 0 : 1);
        },
        ::testing::ExitedWithCode (0), "");
}

//==============================================================================
TEST (MessageLoopGate, ProcessMainThreadIsRecordedOnceOnly)
{
    EXPECT_EQ (detail::g_processMainThreadId.load(), std::this_thread::get_id());
    EXPECT_TRUE (detail::isProcessMainThread());

    EXPECT_FALSE (detail::recordProcessMainThreadId()) << "a second record never replaces the first";
    // Asks from another thread, which can neither take over the record nor pass as the main
    // thread.
    const bool fromOther = std::async (std::launch::async, []
    {
        return detail::recordProcessMainThreadId() || detail::isProcessMainThread();
    }).get();
    EXPECT_FALSE (fromOther);
    EXPECT_EQ (detail::g_processMainThreadId.load(), std::this_thread::get_id());
}

TEST (MessageLoopGate, ThreadFlagsAreScopedAndPerThread)
{
    EXPECT_FALSE (detail::t_allowOffThreadGraphBuild);
    EXPECT_FALSE (detail::t_exclusiveAccessThread);
    {
        ScopedAllowOffThreadGraphBuild allow;
        ScopedExclusiveAccessThread exclusive;
        EXPECT_TRUE (detail::t_allowOffThreadGraphBuild);
        EXPECT_TRUE (detail::t_exclusiveAccessThread);
        {
            // A nested scope can also switch the permission off. At its end the earlier value
            // comes back, which is true here and not a fixed default.
            ScopedAllowOffThreadGraphBuild disallow (false);
            EXPECT_FALSE (detail::t_allowOffThreadGraphBuild);
        }
        EXPECT_TRUE (detail::t_allowOffThreadGraphBuild);
        EXPECT_FALSE (std::async (std::launch::async, [] { return detail::t_allowOffThreadGraphBuild; }).get());
    }
    EXPECT_FALSE (detail::t_allowOffThreadGraphBuild);
    EXPECT_FALSE (detail::t_exclusiveAccessThread);
}

TEST (MessageLoopGate, CurrentThreadAllowed)
{
    ASSERT_EQ (HeadlessMessageThread::activeInstance.load(), nullptr);
    EXPECT_TRUE (isCurrentThreadAllowed());

    // The permission is per thread, so it is set inside the worker task; set out here it would not
    // reach the check.
    const auto onWorker = [] (bool allow)
    {
        return std::async (std::launch::async, [allow]
        {
            ScopedAllowOffThreadGraphBuild scope (allow);
            return isCurrentThreadAllowed();
        }).get();
    };

    EXPECT_FALSE (onWorker (false)) << "a message manager exists";
    EXPECT_TRUE (onWorker (true));

    // A running headless worker adds one more allowed thread and takes none away. Other threads
    // still need the permission.
    HeadlessMessageThread headless;
    EXPECT_TRUE (isCurrentThreadAllowed()) << "the JUCE message thread stays allowed";
    EXPECT_FALSE (onWorker (false));
    EXPECT_TRUE (onWorker (true));

    bool workerAllowed = false;
    EXPECT_TRUE (headless.invokeBlocking ([&] { workerAllowed = isCurrentThreadAllowed(); return true; }, 5000));
    EXPECT_TRUE (workerAllowed);
}

TEST (MessageLoopGate, LockOnTheMessageThreadHoldsNothing)
{
    ScopedMessageThreadLock lock;
    // False does not mean failure here: this thread already is the message thread, so there is
    // nothing to hold. Code that tests lockWasGained must tell this from a wait that was given up.
    EXPECT_FALSE (lock.lockWasGained());
}

TEST (MessageLoopGate, LockFromAWorkerHoldsTheMessageThread)
{
    for (const auto mode : { Interruptibility::Interruptible, Interruptibility::NonInterruptible })
    {
        const bool heldWhileLocked = runOnWorkerWhilePumping ([mode]
        {
            ScopedMessageThreadLock lock (mode);
            return lock.lockWasGained() && juce::MessageManager::getInstance()->currentThreadHasLockedMessageManager();
        });
        EXPECT_TRUE (heldWhileLocked) << static_cast<int> (mode);
    }
}

TEST (MessageLoopGate, InterruptibleLockGivesUpWhenItsThreadIsAskedToExit)
{
    struct Locker : juce::Thread
    {
        Locker() : juce::Thread ("locker") {}
        void run() override
        {
            // Stored before started, so the test thread never reads the initial 0. finished is set
            // last, when gained already holds the answer.
            threadId = lumora::test::currentThreadId();
            started = true;
            ScopedMessageThreadLock lock (Interruptibility::Interruptible);
            gained = lock.lockWasGained();
            finished = true;
        }
        // gained starts as true, so a false at the end can come only from the lock.
        std::atomic<bool> started { false }, gained { true }, finished { false };
        std::atomic<pid_t> threadId { 0 };
    };

    Locker locker;
    locker.startThread();
    ASSERT_TRUE (waitUntil ([&] { return locker.started.load(); }));

    // The message thread is not running its loop, so the locker waits.
    EXPECT_TRUE (lumora::test::waitUntilThreadBlocks (locker.threadId, [&] { return locker.finished.load(); }));

    // Sent after the wait for the thread to block, so the request meets a lock that is waiting and
    // not one that has yet to begin. The loop stays idle, so giving up is the only way out.
    locker.signalThreadShouldExit();
    EXPECT_TRUE (waitUntil ([&] { return locker.finished.load(); }, 5000));
    EXPECT_FALSE (locker.gained.load());
    EXPECT_TRUE (locker.stopThread (5000));
    pumpMessagesFor (20);
}
