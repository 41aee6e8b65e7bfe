/*
 * Takes progress records from producer threads, queues them under queueMutex and hands them on
 * from one dispatcher thread. That thread sleeps in dispatchLoop, moves records out of the queue
 * in processQueuedUpdates and passes those the throttle lets through to deliver, which reaches the
 * callback directly or by a post to the message thread. lastDispatchTime is read and written only
 * on the dispatcher thread, so it needs no lock. The flag running gates new records and start, and
 * its fall at the end of dispatchLoop is what stop waits for before it joins.
 */
#include "lumora_core/render/ProgressDispatcher.h"

#include "lumora_core/utils/MessageLoopGate.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace
{
// The steady clock can't jump when the system time is changed, so a throttle window keeps its
// length.
std::int64_t steadyNowNs() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

void logLine (const juce::String& text)
{
    if (juce::Logger::getCurrentLogger() != nullptr)
        juce::Logger::writeToLog (text);
    else
        std::fprintf (stderr, "%s\n", text.toRawUTF8());
}
} // namespace

ProgressDispatcher::DispatchConfig ProgressDispatcher::fallbackConfig() noexcept
{
    // The values go by field order in DispatchConfig, so reordering that struct changes their
    // meaning.
    return { 10.0, true, false, true, false, 100 };
}

ProgressDispatcher::ProgressDispatcher (const DispatchConfig& requested)
    : config (requested)
{
    const bool validRate = requested.updatesPerSecond > 0.0 && requested.updatesPerSecond <= 100.0; // false for NaN

    // One bad value discards the whole request: 60 updates per second with a queue size of 0
    // becomes 10 per second with a queue of 100.
    if (! validRate || requested.maxQueueSize < 1)
        config = fallbackConfig();

    // Cut to whole milliseconds: 30 updates per second give 33 ms. The upper limit of 100 keeps
    // the interval at 10 ms or more.
    dispatchIntervalMs = (std::int64_t) (1000.0 / config.updatesPerSecond);
    quiesceState = std::make_shared<lumora::threading::WeakRefDispatchHelper::QuiesceState>();
}

ProgressDispatcher::~ProgressDispatcher()
{
    using Helper = lumora::threading::WeakRefDispatchHelper;

    quiesceState->isBeingDestroyed.store (true, std::memory_order_seq_cst);
    stop (5000);

    // On the thread the posted calls run on, waiting would block those very calls, so the wait is
    // skipped there.
    if (! Helper::isCurrentThreadAsyncDispatchTarget())
        Helper::cvWaitUntilZero (quiesceState, std::chrono::milliseconds (2000));

    {
        // From here weak references to this object read as null; the lock keeps that from
        // happening in the middle of work on the message thread.
        const lumora::message_loop::ScopedMessageThreadLock lock;
        masterReference.clear();
    }
}

bool ProgressDispatcher::start (ProgressCallback newCallback)
{
    if (running.load (std::memory_order_acquire) || ! newCallback)
        return false;

    // Callback and flags are set before the thread exists, so its first look sees them. A
    // shouldStop left true by an earlier stop would end the loop at once.
    callback = std::move (newCallback);
    shouldStop.store (false, std::memory_order_release);
    running.store (true, std::memory_order_release);

    try
    {
        dispatcherThread = std::make_unique<std::thread> ([this] { dispatchLoop(); });
    }
    catch (...)
    {
        // The thread could not be created; with running left true, later calls of start would be
        // refused.
        running.store (false, std::memory_order_release);
        throw;
    }

    return true;
}

// Must be called from a thread other than the dispatcher's, as a thread can't join itself; a
// callback that runs there may not call it.
void ProgressDispatcher::stop (int timeoutMs)
{
    if (dispatcherThread == nullptr)
    {
        running.store (false, std::memory_order_release);
        return;
    }

    {
        // Set under the queue's mutex so that the change can't fall between the dispatcher's test
        // of its wait condition and its going to sleep, where the notification would be lost.
        const std::lock_guard lock (queueMutex);
        shouldStop.store (true, std::memory_order_release);
    }
    queueCondition.notify_all();

    if (dispatcherThread->joinable())
    {
        const auto firstPoll = std::chrono::steady_clock::now();

        while (running.load (std::memory_order_acquire))
        {
            if (std::chrono::steady_clock::now() - firstPoll > std::chrono::milliseconds (timeoutMs))
            {
                // Producers are turned away from here on, though the thread may still be busy.
                running.store (false, std::memory_order_release);
                break;
            }

            // A dispatcher thread that was woken ends within a millisecond or
            // two; a longer nap here only delays the end of every batch.
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }

        dispatcherThread->join();
    }

    dispatcherThread.reset();
    running.store (false, std::memory_order_release);
}

void ProgressDispatcher::enqueueLocked (const ProgressInfo& info)
{
    // With a limit of 3 and plain, error, plain queued, a new complete record pushes out the first
    // plain one and the size stays 3. With three error records queued, a fourth is still appended,
    // so the limit bounds plain records only.
    if ((int) queue.size() >= config.maxQueueSize)
    {
        auto oldestPlain = std::find_if (queue.begin(), queue.end(), [] (const ProgressInfo& r) { return ! r.mustBeDelivered(); });

        if (oldestPlain != queue.end())
        {
            queue.erase (oldestPlain);
            updatesDropped.fetch_add (1);
        }
        else if (! info.mustBeDelivered())
        {
            updatesDropped.fetch_add (1);
            return;
        }
    }

    queue.push_back (info);
}

void ProgressDispatcher::updateProgress (const ProgressInfo& info)
{
    if (! running.load (std::memory_order_acquire))
        return;

    // Counts records that enqueueLocked may then drop, so received can exceed dispatched.
    updatesReceived.fetch_add (1);
    bool wake = false;

    {
        const std::lock_guard lock (queueMutex);
        // The dispatcher sleeps on an empty queue, or until the throttle window
        // of a held-back record closes; only a first record or one that must be
        // delivered needs to wake it earlier.
        wake = queue.empty() || info.mustBeDelivered();
        enqueueLocked (info);
    }

    if (wake)
        queueCondition.notify_one();
}

void ProgressDispatcher::updateProgress (const juce::String& taskName, double progress, const juce::String& message)
{
    ProgressInfo info;
    info.taskName = taskName;
    info.progress = progress;
    info.message = message;
    updateProgress (info);
}

size_t ProgressDispatcher::getQueuedCount() const
{
    const std::lock_guard lock (queueMutex);
    return queue.size();
}

// The caller holds queueMutex; the wait in dispatchLoop also uses this as its condition.
bool ProgressDispatcher::hasRecordToDeliverLocked() const
{
    return std::any_of (queue.begin(), queue.end(), [] (const ProgressInfo& r) { return r.mustBeDelivered(); });
}

void ProgressDispatcher::dispatchLoop()
{
    const auto stopping = [this] { return shouldStop.load (std::memory_order_acquire); };

    while (! stopping())
    {
        std::unique_lock lock (queueMutex);

        if (queue.empty())
        {
            // The wait also ends after one interval without a record, so an idle dispatcher still
            // makes, and counts, a pass each interval.
            queueCondition.wait_for (lock, std::chrono::milliseconds (dispatchIntervalMs),
                                     [&] { return ! queue.empty() || stopping(); });
        }
        else if (lastDispatchTime != 0 && ! hasRecordToDeliverLocked())
        {
            // Only plain records wait, and the last one was put back by the
            // throttle: sleep until its window closes instead of polling.
            const auto dueNs = lastDispatchTime + dispatchIntervalMs * 1000000;
            // With a 100 ms interval and the last delivery 40 ms ago, this leaves 60 ms in
            // nanoseconds. Zero or less means the window has closed and the pass goes ahead at
            // once.
            const auto waitNs = dueNs - steadyNowNs();

            if (waitNs > 0)
                queueCondition.wait_for (lock, std::chrono::nanoseconds (waitNs),
                                         [&] { return stopping() || hasRecordToDeliverLocked(); });
        }

        if (stopping())
            break;

        // processQueuedUpdates locks the same non-recursive mutex itself, so holding it here would
        // deadlock.
        lock.unlock();
        dispatchPasses.fetch_add (1);
        processQueuedUpdates();
    }

    running.store (false, std::memory_order_release);
}

void ProgressDispatcher::processQueuedUpdates()
{
    std::vector<ProgressInfo> taken;

    {
        const std::lock_guard lock (queueMutex);

        // Coalescing empties the queue in one pass, otherwise a pass takes just the front record.
        // Either way the records are moved out first, so producers can queue more while a slow
        // callback runs.
        if (config.coalesceUpdates)
        {
            taken.assign (std::make_move_iterator (queue.begin()), std::make_move_iterator (queue.end()));
            queue.clear();
        }
        else if (! queue.empty())
        {
            taken.push_back (std::move (queue.front()));
            queue.pop_front();
        }
    }

    bool throttled = false;
    // Points into taken, which doesn't change during the loop. For plain A, plain B, complete C
    // inside the window: A is held back, B is discarded, then C is delivered and A is forgotten.
    const ProgressInfo* heldBack = nullptr;

    for (const auto& info : taken)
    {
        if (info.mustBeDelivered())
        {
            // Delivered whatever the throttle says; a plain record held back
            // before it is stale now and goes.
            heldBack = nullptr;
            deliver (info);
            continue;
        }

        if (throttled)
            continue; // behind a throttled record: discarded

        // Read anew for each plain record, because a delivery earlier in the same batch opens a
        // new window: of two plain records taken together, the second is normally held back.
        const auto elapsedMs = (steadyNowNs() - lastDispatchTime) / 1000000;

        if (lastDispatchTime != 0 && elapsedMs < dispatchIntervalMs)
        {
            throttled = true;
            heldBack = &info;
            continue;
        }

        deliver (info);
    }

    if (heldBack != nullptr)
    {
        // Producers may have refilled the queue meanwhile, so the record goes through the size
        // limit again.
        const std::lock_guard lock (queueMutex);
        enqueueLocked (*heldBack);
    }
}

void ProgressDispatcher::deliver (const ProgressInfo& info)
{
    if (! config.useMessageThread)
    {
        invokeCallback (info);
    }
    else
    {
        auto* mm = juce::MessageManager::getInstanceWithoutCreating();

        if (mm != nullptr && mm->isThisTheMessageThread())
            invokeCallback (info);
        else
            dispatchOnMessageThread (info);
    }

    if (config.enableConsoleOutput)
        writeConsoleLine (info);

    // Counts the handover: a posted callback may not have run yet.
    updatesDispatched.fetch_add (1);
    // Taken after the callback returns, so its running time adds to the spacing. Error and
    // complete records restart the window too.
    lastDispatchTime = steadyNowNs();
}

void ProgressDispatcher::invokeCallback (const ProgressInfo& info)
{
    if (! callback)
        return;

    // An exception leaving the dispatcher thread would end the process, so it is counted and
    // logged here.
    try
    {
        callback (info);
    }
    catch (const std::exception& e)
    {
        callbackExceptions.fetch_add (1);
        logLine ("ProgressDispatcher: Callback exception - " + juce::String (e.what()));
    }
    catch (...)
    {
        callbackExceptions.fetch_add (1);
        logLine ("ProgressDispatcher: Unknown callback exception");
    }
}

void ProgressDispatcher::dispatchOnMessageThread (const ProgressInfo& info)
{
    // The record is copied into the posted call because info refers to the batch, which may be
    // gone by the time it runs.
    lumora::threading::WeakRefDispatchHelper::postWeakRefAsync (this, quiesceState, [record = info] (ProgressDispatcher* self)
    {
        self->invokeCallback (record);
    });
}

juce::String ProgressDispatcher::formatEta (double etaSeconds)
{
    // Each part is cut, not rounded: 3725.9 seconds give 01:02:05 and 59.9 give 00:59.
    const int hours = (int) (etaSeconds / 3600.0);
    const int minutes = (int) ((etaSeconds - hours * 3600.0) / 60.0);
    const int seconds = (int) (etaSeconds - hours * 3600.0 - minutes * 60.0);
    char text[48];

    if (hours >= 1)
        std::snprintf (text, sizeof (text), "%02d:%02d:%02d", hours, minutes, seconds);
    else
        std::snprintf (text, sizeof (text), "%02d:%02d", minutes, seconds);

    return text;
}

juce::String ProgressDispatcher::formatConsoleText (const ProgressInfo& info)
{
    // Error wins when a record is both error and complete.
    if (info.isError)
        return info.taskName + ": Error - " + info.errorMessage;

    if (info.isComplete)
        return info.taskName + ": Complete";

    auto text = info.taskName;

    if (info.currentFile.isNotEmpty())
        text << " - " << info.currentFile;

    char part[64];

    // Item counts take precedence over the fraction; without them a progress of 0.425 shows as
    // [42.5%].
    if (info.totalItems >= 1)
        std::snprintf (part, sizeof (part), " [%d/%d]", info.completedItems, info.totalItems);
    else
        std::snprintf (part, sizeof (part), " [%.1f%%]", info.progress * 100.0);

    text << part;

    if (info.etaSeconds > 0.0)
        text << " ETA: " << formatEta (info.etaSeconds);

    return text;
}

void ProgressDispatcher::writeConsoleLine (const ProgressInfo& info) const
{
    const auto text = formatConsoleText (info);

    if (info.isError)
    {
        std::fprintf (stderr, "[ERROR] %s\n", text.toRawUTF8());
        std::fflush (stderr);
    }
    else if (config.verboseConsole)
    {
        std::fprintf (stdout, "[PROGRESS] %s\n", text.toRawUTF8());
        std::fflush (stdout);
    }
    else
    {
        // The carriage return lets each record overwrite the line before it, and only a complete
        // record ends the line. Without a newline the text could sit in the buffer, hence the
        // flush.
        std::fprintf (stdout, "\r%s", text.toRawUTF8());

        if (info.isComplete)
            std::fputc ('\n', stdout);

        std::fflush (stdout);
    }
}
