/*
 * Tests a dispatcher that queues progress records and passes them to a callback at a limited rate
 * from its own thread. A test starts it with a callback, sends records with updateProgress, waits
 * for an event or a Recorder, and stops it before checking the counters. To get a known queue,
 * some tests block the dispatcher's thread inside the first callback while further records are
 * sent. Errors and completions are the records that must survive a full queue and the rate limit;
 * plain ones may be dropped. Others cover the configuration fallback, console texts and delivery
 * on the message thread.
 */
#include <gtest/gtest.h>

#include "Support/LoggingTestHelpers.h"
#include "lumora_core/render/ProgressDispatcher.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

namespace
{
using Info = ProgressDispatcher::ProgressInfo;
using Config = ProgressDispatcher::DispatchConfig;

// Fields are given by position: the three false values turn off message thread delivery, console
// output and verbose console output.
Config quietConfig (double perSecond, bool coalesce = true, int maxQueue = 100)
{
    return { perSecond, coalesce, false, false, false, maxQueue };
}

/** Keeps every record the callback is given; wait() returns once a record that
    satisfies the predicate has arrived. */
struct Recorder
{
    std::mutex lock;
    std::vector<Info> records;
    // Manual reset: a signal sent between the scan and the wait in waitFor stays set, so the wait
    // returns at once.
    juce::WaitableEvent arrived { true };

    ProgressDispatcher::ProgressCallback callback()
    {
        // The callback keeps a pointer to the recorder, so the dispatcher has to be stopped before
        // the recorder goes out of scope.
        return [this] (const Info& info)
        {
            {
                // The record is stored before the signal, and the lock is released first so that
                // the woken test thread can take it.
                const std::lock_guard guard (lock);
                records.push_back (info);
            }
            arrived.signal();
        };
    }

    template <typename Predicate>
    bool waitFor (Predicate predicate)
    {
        // Gives up after 1000 waits of at most 20 ms, about 20 seconds, so a missing record fails
        // the test instead of hanging it.
        for (int i = 0; i < 1000; ++i)
        {
            {
                const std::lock_guard guard (lock);
                for (const auto& r : records)
                    if (predicate (r))
                        return true;
            }
            arrived.wait (20);
            // Resetting after the wait loses nothing: a record whose signal is wiped here is
            // already in the list, and the next turn scans the list before it waits.
            arrived.reset();
        }
        return false;
    }

    std::vector<Info> snapshot()
    {
        const std::lock_guard guard (lock);
        return records;
    }
};
} // namespace

TEST (ProgressDispatcherTest, AnInvalidConfigurationIsReplacedByTheFallbackInFull)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The fields other than the faulty one also differ from the fallback, so a dispatcher that
    // corrected just the bad value would fail the checks below. NaN has its own row because it
    // compares false with both limits and would slip past a test for too small or too large.
    const Config invalid[] = {
        { 0.0, false, true, false, true, 5 },
        { -1.0, false, true, false, true, 5 },
        { 101.0, false, true, false, true, 5 },
        { nan, false, true, false, true, 5 },
        { 20.0, false, true, false, true, 0 },
    };

    for (const auto& c : invalid)
    {
        SCOPED_TRACE (juce::String (c.updatesPerSecond) + " / " + juce::String (c.maxQueueSize));
        const ProgressDispatcher dispatcher (c);
        const auto& used = dispatcher.getConfig();
        EXPECT_EQ (used.updatesPerSecond, 10.0);
        EXPECT_TRUE (used.coalesceUpdates);
        EXPECT_FALSE (used.useMessageThread);
        EXPECT_TRUE (used.enableConsoleOutput);
        EXPECT_FALSE (used.verboseConsole);
        EXPECT_EQ (used.maxQueueSize, 100);
        EXPECT_EQ (dispatcher.getDispatchIntervalMs(), 100);
    }

    struct Rate { double perSecond; std::int64_t intervalMs; };
    // The interval is 1000 ms divided by the rate, with the fraction cut off: 3 per second gives
    // 333. 100 per second is the highest rate accepted, as 101 is refused above.
    for (const auto r : { Rate { 100.0, 10 }, Rate { 3.0, 333 }, Rate { 5.0, 200 } })
    {
        const ProgressDispatcher dispatcher (quietConfig (r.perSecond, false, 7));
        EXPECT_EQ (dispatcher.getDispatchIntervalMs(), r.intervalMs);
        EXPECT_FALSE (dispatcher.getConfig().coalesceUpdates); // a valid configuration is kept
        EXPECT_EQ (dispatcher.getConfig().maxQueueSize, 7);
    }
}

TEST (ProgressDispatcherTest, ConsoleTextsFollowTheRecord)
{
    auto record = [] (juce::String task, juce::String file, double progress, int done, int total, double eta)
    {
        Info info;
        info.taskName = task;
        info.currentFile = file;
        info.progress = progress;
        info.completedItems = done;
        info.totalItems = total;
        info.etaSeconds = eta;
        info.message = "never printed";
        return info;
    };

    struct Case { Info info; const char* expected; };
    // This record is marked as both error and complete, and the error text must win.
    Info error = record ("Batch Processing", "/a.wav", 0.5, 1, 2, 0.0);
    error.isError = true;
    error.isComplete = true;
    error.errorMessage = "disk full";
    Info complete = record ("Batch Processing", "/a.wav", 1.0, 2, 2, 0.0);
    complete.isComplete = true;

    // Item counts replace the percentage when there is a total: 3 of 10 is shown although progress
    // says 0.9. Remaining time is cut to whole seconds, so 59.9 prints as 00:59, and hours appear
    // from 3600 on: 3725.5 is 1 hour, 2 minutes and 5 seconds. Zero or negative times print no
    // ETA.
    const Case cases[] = {
        { record ("Batch Processing", "/in/x.wav", 0.9, 3, 10, 0.0), "Batch Processing - /in/x.wav [3/10]" },
        { record ("Rendering", "", 0.456, 0, 0, 0.0), "Rendering [45.6%]" },
        { record ("Rendering", "", 0.5, 0, 0, 59.9), "Rendering [50.0%] ETA: 00:59" },
        { record ("Rendering", "", 0.5, 0, 0, 3600.0), "Rendering [50.0%] ETA: 01:00:00" },
        { record ("Rendering", "", 0.5, 0, 0, 3725.5), "Rendering [50.0%] ETA: 01:02:05" },
        { record ("Rendering", "", 0.5, 0, 0, -4.0), "Rendering [50.0%]" },
        { error, "Batch Processing: Error - disk full" },
        { complete, "Batch Processing: Complete" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (ProgressDispatcher::formatConsoleText (c.info), juce::String (c.expected));
}

TEST (ProgressDispatcherTest, RecordsOutsideARunAreIgnoredAndARestartDispatchesWhatWasLeft)
{
    ProgressDispatcher dispatcher (quietConfig (100.0));
    // A record sent while the dispatcher is not running is neither queued nor counted as received.
    dispatcher.updateProgress ("Rendering", 0.1, "before start");
    EXPECT_EQ (dispatcher.getUpdatesReceived(), 0);

    Recorder recorder;
    // An empty callback is refused and leaves the dispatcher stopped, so the next start can
    // succeed. A second start while it runs is refused as well.
    EXPECT_FALSE (dispatcher.start ({}));
    ASSERT_TRUE (dispatcher.start (recorder.callback()));
    EXPECT_FALSE (dispatcher.start (recorder.callback()));

    dispatcher.updateProgress ("Rendering", 0.2, "first");
    ASSERT_TRUE (recorder.waitFor ([] (const Info& r) { return r.message == "first"; }));
    dispatcher.stop (1000);
    EXPECT_FALSE (dispatcher.isRunning());

    dispatcher.updateProgress ("Rendering", 0.3, "after stop");
    // Still 1: of the three records sent, the one between start and stop is the only one counted.
    EXPECT_EQ (dispatcher.getUpdatesReceived(), 1);
    EXPECT_EQ (dispatcher.getQueuedCount(), 0u);
}

TEST (ProgressDispatcherTest, AFullQueueDropsItsOldestPlainRecordButKeepsErrorsAndCompletion)
{
    // Stopped dispatchers keep their queue: fill it while the thread is held in the callback.
    ProgressDispatcher dispatcher (quietConfig (100.0, true, 3));
    juce::WaitableEvent release, entered;
    // The callback blocks until release is signalled, for at most 10 seconds. Meanwhile the
    // dispatcher's thread takes nothing from the queue.
    ASSERT_TRUE (dispatcher.start ([&] (const Info&) { entered.signal(); release.wait (10000); }));

    dispatcher.updateProgress ("Rendering", 0.0, "hold");
    // Once this returns, "hold" has left the queue and is in the callback, so the three places are
    // free for the records below.
    ASSERT_TRUE (entered.wait (10000));

    Info error;
    error.taskName = "Batch Processing";
    error.isError = true;
    error.errorMessage = "e1";
    dispatcher.updateProgress (error);
    dispatcher.updateProgress ("Rendering", 0.1, "p1");
    dispatcher.updateProgress ("Rendering", 0.2, "p2");
    dispatcher.updateProgress ("Rendering", 0.3, "p3"); // drops p1, not the error
    Info complete;
    complete.taskName = "Batch Processing";
    complete.isComplete = true;
    dispatcher.updateProgress (complete); // drops p2
    dispatcher.updateProgress (error);    // drops p3; the queue holds only records that must arrive
    dispatcher.updateProgress ("Rendering", 0.4, "p4"); // nothing plain left to drop: p4 itself goes

    // The 8 received are 1 held in the callback, 3 queued and 4 dropped. The queue ends as error,
    // complete, error.
    EXPECT_EQ (dispatcher.getUpdatesReceived(), 8);
    EXPECT_EQ (dispatcher.getUpdatesDropped(), 4);
    EXPECT_EQ (dispatcher.getQueuedCount(), 3u);
    release.signal();
    dispatcher.stop (5000);
}

TEST (ProgressDispatcherTest, ErrorAndCompleteRecordsBehindAThrottledOneAreDeliveredInOrder)
{
    // One record per second: everything after the first in a pass is throttled.
    ProgressDispatcher dispatcher (quietConfig (1.0));
    Recorder recorder;
    juce::WaitableEvent release, entered;
    std::atomic<bool> holdFirst { true };

    ASSERT_TRUE (dispatcher.start ([&] (const Info& info)
    {
        // exchange returns the old value, so the first call alone blocks and later ones go
        // straight to the recorder. The first record is noted after its release, yet still ahead
        // of the others, which the same thread delivers.
        if (holdFirst.exchange (false))
        {
            entered.signal();
            release.wait (10000);
        }
        recorder.callback() (info);
    }));

    dispatcher.updateProgress ("Rendering", 0.0, "first");
    ASSERT_TRUE (entered.wait (10000));

    // Queued while the first is in its callback, so one pass takes them all.
    dispatcher.updateProgress ("Rendering", 0.5, "plain");
    Info error;
    error.taskName = "Batch Processing";
    error.currentFile = "/in/b.wav";
    error.isError = true;
    error.errorMessage = "Cancelled";
    dispatcher.updateProgress (error);
    dispatcher.updateProgress ("Rendering", 0.7, "plain later");
    Info complete;
    complete.taskName = "Batch Processing";
    complete.isComplete = true;
    dispatcher.updateProgress (complete);
    release.signal();

    // The completion was sent last, so its arrival means that the records before it have been
    // delivered or passed over.
    ASSERT_TRUE (recorder.waitFor ([] (const Info& r) { return r.isComplete; }));
    // Stopping comes before the snapshot, so the exact count below is not taken while the thread
    // may still be adding records.
    dispatcher.stop (5000);

    const auto records = recorder.snapshot();
    ASSERT_GE (records.size(), 3u);
    EXPECT_EQ (records[0].message, "first");
    EXPECT_TRUE (records[1].isError);
    EXPECT_EQ (records[1].errorMessage, "Cancelled");
    EXPECT_TRUE (records[2].isComplete);
    EXPECT_EQ (records.size(), 3u); // the throttled plain records are stale behind them
}

TEST (ProgressDispatcherTest, AHeldBackRecordWaitsForItsWindowWithoutPolling)
{
    // Five records per second: the second record waits about 200 ms for its turn.
    ProgressDispatcher dispatcher (quietConfig (5.0));
    Recorder recorder;
    ASSERT_TRUE (dispatcher.start (recorder.callback()));

    dispatcher.updateProgress ("Rendering", 0.1, "first");
    ASSERT_TRUE (recorder.waitFor ([] (const Info& r) { return r.message == "first"; }));
    // Read as soon as the first callback has run, when that pass may still be finishing; the limit
    // below is therefore a small bound and not an exact number.
    const auto passesBefore = dispatcher.getDispatchPasses();
    dispatcher.updateProgress ("Rendering", 0.2, "second");

    ASSERT_TRUE (recorder.waitFor ([] (const Info& r) { return r.message == "second"; }));
    // The held-back record is put back once and taken again when its window
    // closes: a handful of passes, not one per turn of a polling loop.
    EXPECT_LE (dispatcher.getDispatchPasses() - passesBefore, 4);
    // The recorder was declared after the dispatcher and is destroyed before it, so the thread
    // that calls into it has to end here.
    dispatcher.stop (5000);
}

TEST (ProgressDispatcherTest, AnErrorLineGoesToStandardErrorAndThrowingCallbacksAreCounted)
{
    ProgressDispatcher dispatcher ({ 100.0, true, false, true, false, 100 });
    std::atomic<int> calls { 0 };
    juce::WaitableEvent done;

    lumora::test::CapturingLogger logger;
    const lumora::test::ScopedCurrentLogger installLogger (&logger);
    // The logger and the capture are in place before the dispatcher starts, so no line of the run
    // can escape them.
    lumora::test::StderrCapture capture;

    ASSERT_TRUE (dispatcher.start ([&] (const Info&)
    {
        // fetch_add returns the count before the addition, so 1 means the second call. The signal
        // has to come before the throw, which leaves the lambda.
        if (calls.fetch_add (1) == 1)
            done.signal();
        throw std::runtime_error ("boom");
    }));

    Info error;
    error.taskName = "Batch Processing";
    error.isError = true;
    error.errorMessage = "unreadable file";
    dispatcher.updateProgress (error);
    Info complete;
    complete.taskName = "Batch Processing";
    complete.isComplete = true;
    dispatcher.updateProgress (complete);

    ASSERT_TRUE (done.wait (10000));
    // done is signalled before the second exception has been caught and counted, so the counters
    // and the captured text are read only after the stop.
    dispatcher.stop (5000);
    const auto written = capture.finish();

    EXPECT_TRUE (written.contains ("[ERROR] Batch Processing: Error - unreadable file\n")) << written;
    EXPECT_FALSE (written.contains ("Complete")); // the complete line goes to standard output
    EXPECT_EQ (dispatcher.getCallbackExceptions(), 2);
    // A record whose callback throws still counts as dispatched, and the first exception does not
    // keep the second record from being delivered.
    EXPECT_EQ (dispatcher.getUpdatesDispatched(), 2);
    EXPECT_TRUE (logger.getLines().contains ("ProgressDispatcher: Callback exception - boom"));
}

TEST (ProgressDispatcherTest, MessageThreadCallbacksRunThereAndNotAfterDestruction)
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    // The test pumps the message loop itself, which only the message thread may do, so it is
    // skipped elsewhere.
    if (mm == nullptr || ! mm->isThisTheMessageThread())
        GTEST_SKIP() << "needs the test's message thread";

    // Declared outside the dispatcher's scope because they are read after its destruction, and a
    // callback that still ran then would write to them.
    std::atomic<int> onMessageThread { 0 }, calls { 0 };

    {
        ProgressDispatcher dispatcher ({ 100.0, true, true, false, false, 100 });
        ASSERT_TRUE (dispatcher.start ([&] (const Info&)
        {
            calls.fetch_add (1);
            if (juce::MessageManager::getInstance()->isThisTheMessageThread())
                onMessageThread.fetch_add (1);
        }));

        dispatcher.updateProgress ("Rendering", 0.1, "one");

        // Pumps the loop in steps of 10 ms, at most 500 times, until the posted callback has run.
        for (int i = 0; i < 500 && calls.load() == 0; ++i)
            mm->runDispatchLoopUntil (10);

        EXPECT_EQ (calls.load(), 1);
        EXPECT_EQ (onMessageThread.load(), 1);

        // Posted now, run only after the dispatcher is gone: nothing happens.
        dispatcher.updateProgress ("Rendering", 0.2, "two");
        // Waits without running the message loop, since that would deliver the second record. The
        // count reaches 2 all the same, so a record counts as dispatched when it is posted, not
        // when its callback runs.
        while (dispatcher.getUpdatesDispatched() < 2)
            std::this_thread::yield();
    }

    // Gives the message still waiting its chance to run; the count must stay at 1.
    mm->runDispatchLoopUntil (50);
    EXPECT_EQ (calls.load(), 1);
}
