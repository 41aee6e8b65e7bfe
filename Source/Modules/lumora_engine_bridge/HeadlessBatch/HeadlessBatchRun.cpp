/*
 * Renders a batch of audio files through a node-graph preset and returns the counts, errors and
 * cause of ending. executeProcessing admits one run at a time, validates the options, then plans a
 * dry run or sets up the preset and resources and renders on a thread pool or file by file. Both
 * render paths move the results into a shared BatchRunContext, which tests for cancellation and
 * books outcomes under one lock, and move them back once the files are done. Clean-up follows an
 * admitted run however it ends, and jobs must have ended before the reporters and render contexts
 * they use are destroyed. A waiting message thread keeps serving messages, because render workers
 * may need it.
 */
#include "lumora_engine_bridge/HeadlessBatch/HeadlessBatchProcessor.h"

#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/OutputRenderSettings.h"
#include "lumora_core/utils/ShutdownRequest.h"
#include "lumora_core/utils/AudioFileDiscovery.h"
#include "lumora_core/utils/AudioFileExtensions.h"
#include "lumora_core/utils/ConsoleProgressReporter.h"
#include "lumora_core/utils/FileNamingContext.h"
#include "lumora_core/utils/FileNamingUtility.h"
#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/MessageDispatchWait.h"
#include "lumora_core/utils/LumoraFormatManager.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/MessageLoopGate.h"
#include "lumora_core/utils/SafeAudioIngestor.h"
#include "lumora_core/utils/TokenRegistry.h"
#include "lumora_engine/engine/Engine.h"
#include "lumora_engine/engine/ThreadPoolEnding.h"
#include "lumora_engine_bridge/Models/AudioSystemManager.h"
#include "lumora_engine_bridge/utils/RenderContextPool.h"
#include "lumora_engine_bridge/Models/TracktionProcessedFileCache.h"

#include <cstdio>
#include <future>
#include <iostream>
#include <limits>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace
{
using RenderResult = HeadlessBatchProcessor::RenderResult;
using lumora::TerminationCause;

// Deadlines are set and tested with this one clock. Being steady, it does not jump when the system
// time is changed, so a time limit keeps its length.
std::int64_t steadyNowNs() noexcept
{
    return (std::int64_t) std::chrono::duration_cast<std::chrono::nanoseconds> (
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/** Removes every job of the pool, asking running ones to stop, and waits up to
    timeoutMs (without limit when negative) until each has ended; true when they
    all have. On the message thread the wait keeps serving its messages (the
    helper the run's own wait uses): a running job may be waiting for the
    message thread, as a worker building graph nodes takes the message manager's
    lock, and a wait that did not serve it would never end. */
bool removeAllJobsServingMessages (juce::ThreadPool& pool, int timeoutMs)
{
    // With a timeout of 0 this drops the queued jobs and signals the running ones without waiting.
    // It answers true at once when no job was running.
    if (pool.removeAllJobs (true, 0))
        return true;

    // Only running jobs are left in the pool now; each leaves it as it ends.
    const auto allEnded = [&pool] { return pool.getNumJobs() == 0; };
    const auto start = juce::Time::getMillisecondCounter();

    while (! allEnded())
    {
        // The unsigned subtraction stays right when the millisecond counter wraps: a start of
        // 4294967290 and a current value of 10 give 16 ms elapsed. A negative timeout skips the
        // test, so the loop then ends only when the pool is empty.
        if (timeoutMs >= 0 && juce::Time::getMillisecondCounter() - start >= (juce::uint32) timeoutMs)
            return false;

        // Waiting in short turns brings control back to the timeout test above even when no job
        // ends.
        lumora::message_loop::dispatchMessagesUntil (10, allEnded);
    }

    return true;
}

bool headlessEnvironment()
{
    return lumora::environment::isHeadlessProcess();
}

/** The thread-local marks of a thread that renders graph clones in place of
    the message thread. */
struct ScopedRenderWorkerMarks
{
    // Both marks last as long as this object, so it has to be created on the rendering thread
    // itself, as the pool job and the sequential path's async task do.
    lumora::message_loop::ScopedAllowOffThreadGraphBuild allow { true };
    lumora::message_loop::ScopedExclusiveAccessThread exclusive { true };
};

/** Counts one file's outcome into the results; answers the error prefix of a
    failed or cancelled file (empty otherwise). */
juce::String countOutcome (HeadlessBatchProcessor::ProcessingResults& results, RenderResult outcome)
{
    // One counter grows per call, so the completed sum in progressRecord rises by one for each
    // booked file. The prefix doubles as the sign that an error entry is due: bookOutcome adds one
    // only when it is not empty.
    switch (outcome)
    {
        case RenderResult::Success:   ++results.successfulFiles; return {};
        case RenderResult::Skipped:   ++results.skippedFiles; return {};
        case RenderResult::Failed:    ++results.failedFiles; return "Failed to process ";
        case RenderResult::Cancelled: ++results.cancelledFiles; return "Cancelled: ";
    }
    return {};
}

ProgressDispatcher::ProgressInfo progressRecord (const HeadlessBatchProcessor::ProcessingResults& results,
                                                 const juce::File& source, RenderResult outcome,
                                                 const juce::String& message)
{
    ProgressDispatcher::ProgressInfo info;
    info.taskName = "Batch Processing";
    info.currentFile = source.getFullPathName();
    // Skipped and cancelled files count as completed too. With 6 successful, 1 failed and 1
    // skipped out of 10, this gives 8 and a progress of 0.8.
    info.completedItems = results.successfulFiles + results.failedFiles + results.skippedFiles + results.cancelledFiles;
    info.totalItems = results.totalFiles;
    // A total of 0 would divide by zero, so it reports 0.0. isComplete is still true then, as 0 >=
    // 0.
    info.progress = results.totalFiles < 1 ? 0.0 : (double) info.completedItems / (double) results.totalFiles;
    info.isComplete = info.completedItems >= results.totalFiles;
    info.isError = outcome == RenderResult::Failed || outcome == RenderResult::Cancelled;
    if (info.isError)
        info.errorMessage = message;
    return info;
}

/** A cancelled run counts every file it did not finish as cancelled. */
void countUnfinishedFilesAsCancelled (HeadlessBatchProcessor::ProcessingResults& results)
{
    // The count is computed afresh rather than added to, so calling this twice changes nothing. Of
    // 10 files with 1 skipped, 5 successful and 1 failed, 3 are cancelled, however many
    // cancellations were booked before. jmax keeps the result from going below zero.
    if (results.terminationCause == lumora::TerminationCause::Cancelled && results.totalFiles >= 1)
        results.cancelledFiles = juce::jmax (0, results.totalFiles - results.skippedFiles - results.successfulFiles
                                                    - results.failedFiles);
}

/** Why the files that fail-fast stopped were not rendered. */
constexpr const char* stoppedAfterFailure = "Stopped after the first failure";

/** One line about the whole run, through the console reporter when there is one. */
void announce (ConsoleProgressReporter* reporter, const juce::String& text)
{
    if (reporter != nullptr)
        reporter->printNotice (text);
    else
        std::cout << text << std::endl;
}

/** Tells the console how one file ended, each failure once: through the
    reporter when there is one, else a failure or cancellation as an "ERROR: "
    line. Files stopped by fail-fast are not errors: the run says once that it
    stopped (stopAnnounced), and the summary counts them. */
void reportOutcome (ConsoleProgressReporter* reporter, const std::function<void (const juce::String&)>& reportError,
                    const juce::File& source, RenderResult outcome, const juce::String& prefix,
                    const juce::String& message, bool& stopAnnounced)
{
    // The message text is what tells a fail-fast stop from a user's cancellation; bookOutcome puts
    // this constant in place of the job's own message.
    const bool stoppedByFailure = outcome == RenderResult::Cancelled && message == stoppedAfterFailure;
    if (stoppedByFailure && ! stopAnnounced)
    {
        // The flag belongs to the run and is shared by its jobs. Callers hold the run's
        // resultsLock, so two jobs cannot both announce the stop.
        stopAnnounced = true;
        announce (reporter, stoppedAfterFailure);
    }

    // The reporter is told about files stopped by fail-fast as well, with that reason as the
    // message. Only the plain error line below leaves them out.
    if (reporter != nullptr)
    {
        switch (outcome)
        {
            case RenderResult::Success:   reporter->processingCompletedForFile (source, source); break;
            case RenderResult::Skipped:   reporter->processingSkippedForFile (source); break;
            case RenderResult::Failed:    reporter->processingFailedForFile (source, message); break;
            case RenderResult::Cancelled: reporter->processingCancelledForFile (source, message); break;
        }
    }
    else if (prefix.isNotEmpty() && ! stoppedByFailure && reportError)
    {
        reportError (prefix + source.getFileName() + ": " + message);
    }
}

void addBatchError (HeadlessBatchProcessor::ProcessingResults& results, const juce::File& file,
                    const juce::String& message, const juce::String& category)
{
    // The list is made on first use, so callers need not know whether these results still own one.
    // Results whose content was moved away no longer do.
    if (results.batchErrors == nullptr)
        results.batchErrors = std::make_unique<BatchProcessingErrors>();
    results.batchErrors->addError (file, message, category);
}

/** The error list's category of a file that did not finish. A cancelled file
    did not fail: its own category keeps it apart from the failures in the
    report. A failure is classed by its reason, with the error list's own rule
    (an empty category is derived from the message: "File System", "Format",
    "Processing", else "Unknown"). */
juce::String categoryOfUnfinishedFile (RenderResult outcome)
{
    return outcome == RenderResult::Cancelled ? juce::String ("Cancelled") : juce::String();
}
} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Run context and tickets

void HeadlessBatchProcessor::BatchRunContext::cancel()
{
    // The flags are set before the wake, so a thread that wakes finds the cancellation already
    // visible. Nothing here waits for jobs to end; they notice the flags when they next test them.
    cancelled.store (true, std::memory_order_release);
    if (jobContext != nullptr)
        jobContext->cancel();
    wake();
}

// Reads the two flags and calls no callback. The isCancelled function that startRunContext
// installs calls this method, so asking shouldStop from here would recurse without end.
bool HeadlessBatchProcessor::BatchRunContext::cancelFlagged() const noexcept
{
    return cancelled.load (std::memory_order_acquire) || (jobContext != nullptr && jobContext->isCancelled());
}

// Besides the run's own flags this asks isCancelled, which brings in the processor-wide reasons: a
// cancel request, process shutdown, the deadline and the caller's callback.
bool HeadlessBatchProcessor::BatchRunContext::shouldStop() const
{
    return cancelFlagged() || (isCancelled && isCancelled());
}

void HeadlessBatchProcessor::BatchRunContext::stopAfterFailure()
{
    // The reason is stored before the cancellation. A job that stops because of the cancel then
    // also sees failFastTriggered in bookOutcome and is booked as stopped by the failure, not by
    // the user.
    failFastTriggered.store (true, std::memory_order_release);
    cancel();
}

void HeadlessBatchProcessor::BatchRunContext::bookOutcome (const juce::File& source, RenderResult outcome,
                                                           juce::String message, bool failFast)
{
    {
        // Counting, error entries, console output and progress notices for one file form one step
        // under this lock. Notices from parallel jobs therefore arrive one at a time, with counts
        // that never go backwards. A progress callback runs with the lock held, so it must not
        // wait for another file to be booked.
        const juce::ScopedLock sl (resultsLock);
        // A file that fail-fast stopped, before or during its render, says so.
        if (outcome == RenderResult::Cancelled && failFastTriggered.load (std::memory_order_acquire))
            message = stoppedAfterFailure;
        const auto prefix = countOutcome (results, outcome);
        if (prefix.isNotEmpty())
        {
            results.errors.add (prefix + source.getFileName() + ": " + message);
            addBatchError (results, source, message, categoryOfUnfinishedFile (outcome));
        }
        reportOutcome (progressReporter, reportError, source, outcome, prefix, message, stopAfterFailureAnnounced);

        // Built after countOutcome, so the record already includes this file; the last of 10 files
        // reports 10 of 10.
        const auto info = progressRecord (results, source, outcome, message);
        if (progressCallback)
        {
            // An exception from the callback is dropped here, so it can neither end the run nor
            // keep the dispatcher below from getting the record.
            try
            {
                progressCallback (info);
            }
            catch (...)
            {
            }
        }
        if (progressDispatcher != nullptr)
            progressDispatcher->updateProgress (info);
    }

    // This runs after resultsLock is released, since cancelling wakes other threads and takes
    // further locks. A cancelled file does not trigger it; only a failed one does.
    if (failFast && outcome == RenderResult::Failed)
        stopAfterFailure();
}

void HeadlessBatchProcessor::BatchRunContext::wake()
{
    {
        // Setting the flag under the mutex closes the gap between a waiter's test of it and its
        // going to sleep. Without the lock, a wake falling in that gap would be missed until the
        // waiter's timeout.
        const std::lock_guard<std::mutex> lock (wakeMutex);
        wakePending.store (true, std::memory_order_release);
    }
    wakeCondition.notify_all();
    // The condition variable reaches a waiter that is not the message thread. A message thread
    // waits in the dispatch loop instead and needs this second wake.
    lumora::message_loop::wakeMessageDispatchWait();
}

// A ticket registers one job with the run's job context, whose number of outstanding jobs
// runThreadPoolPath waits on. It is taken when the job is constructed, before the job is queued,
// so files that have not started yet are counted too.
HeadlessBatchProcessor::BatchRunContext::SubmittedJobTicket::SubmittedJobTicket (std::shared_ptr<BatchRunContext> r)
    : run (std::move (r))
{
    if (run != nullptr)
        scopedJob = std::make_unique<lumora::JobContext::ScopedJob> (run->jobContext);
}

HeadlessBatchProcessor::BatchRunContext::SubmittedJobTicket::~SubmittedJobTicket()
{
    release();
}

// Several owners may call this for the same ticket: the end of runJob, its guard, and the
// destructors of job and ticket. The first call does the work and the later ones return at once.
void HeadlessBatchProcessor::BatchRunContext::SubmittedJobTicket::release()
{
    if (released)
        return;
    released = true;
    // The registration ends before the wake, so the woken thread reads a job count that no longer
    // includes this job.
    scopedJob.reset();
    if (run != nullptr)
        run->wake();
}

// ---------------------------------------------------------------------------------------------------------------
// File processing job

HeadlessBatchProcessor::FileProcessingJob::FileProcessingJob (std::shared_ptr<BatchRunContext> runToUse,
                                                              const juce::File& sourceFile,
                                                              const ProcessingOptions& optionsToUse)
    : juce::ThreadPoolJob ("ProcessFile_" + sourceFile.getFileName()),
      run (runToUse),
      source (sourceFile),
      ticket (std::make_unique<BatchRunContext::SubmittedJobTicket> (runToUse)),
      options (optionsToUse)
{
}

// A job removed from the queue before it ran gives its ticket back here, as runJob never got the
// chance. The ticket goes before the run because releasing it wakes that run.
HeadlessBatchProcessor::FileProcessingJob::~FileProcessingJob()
{
    if (ticket != nullptr)
        ticket->release();
    ticket.reset();
    run.reset();
}

// Turns one file into one booked outcome, whether it was rendered, cancelled or ended by an
// exception. It answers jobHasFinished on each path, so the pool does not run the job again.
juce::ThreadPoolJob::JobStatus HeadlessBatchProcessor::FileProcessingJob::runJob()
{
    // Gives the ticket back on every way out, including the early return and an exception while
    // booking. Otherwise the run would keep waiting for a job that has already ended.
    struct TicketReleaseGuard
    {
        std::unique_ptr<BatchRunContext::SubmittedJobTicket>& held;
        ~TicketReleaseGuard()
        {
            if (held != nullptr)
                held->release();
        }
    } guard { ticket };

    // The local shared pointer keeps the run alive for the whole of this call.
    const auto current = run;
    if (current == nullptr || ! hasActiveTicket())
        return jobHasFinished;

    juce::String message;
    RenderResult outcome = RenderResult::Failed;
    // Tested before any work, so files still queued when a cancellation arrives pass through
    // quickly and are booked as cancelled instead of rendered.
    if (current->shouldStop())
    {
        message = "Processing cancelled by user";
        // The reporter is told of a start even for a file that will not be rendered, so the
        // cancelled notice from bookOutcome follows a start.
        if (current->progressReporter != nullptr && current->engine != nullptr)
            current->progressReporter->processingStartedForFile (source);
        outcome = RenderResult::Cancelled;
    }
    else if (current->isTearingDown && current->isTearingDown())
    {
        message = "Processing cancelled because processor teardown started";
        outcome = RenderResult::Cancelled;
    }
    else if (current->engine != nullptr && current->renderFile)
    {
        if (current->progressReporter != nullptr)
            current->progressReporter->processingStartedForFile (source);
        // An exception becomes an ordinary failure of this file. It is booked with its text, and
        // triggers fail-fast like any other failure.
        try
        {
            outcome = processFileThreadSafe (source, options, message);
        }
        catch (const std::exception& e)
        {
            outcome = RenderResult::Failed;
            message = "Exception during processing: " + juce::String (e.what());
        }
        catch (...)
        {
            outcome = RenderResult::Failed;
            message = "Unknown exception during processing";
        }
    }
    else
    {
        message = "Processing services are not available";
        outcome = RenderResult::Failed;
    }

    // Booking comes before the ticket is released, so a thread that sees the job count drop finds
    // this outcome already in the results.
    current->bookOutcome (source, outcome, message, options.failFast);

    ticket->release();
    return jobHasFinished;
}

HeadlessBatchProcessor::RenderResult HeadlessBatchProcessor::FileProcessingJob::processFileThreadSafe (
    const juce::File& sourceFile, const ProcessingOptions& optionsToUse, juce::String& error)
{
    const auto current = run;
    if (current == nullptr)
    {
        error = "Processing context unavailable";
        return RenderResult::Failed;
    }
    // Asked again because this method does not rely on its caller having tested; it also catches a
    // cancellation that came after runJob's own test.
    if (current->shouldStop())
    {
        error = "Processing cancelled by user";
        return RenderResult::Cancelled;
    }

    // A file passes or fails alike on every path, whatever the thread count.
    if (! inspectSourceFile (sourceFile, error))
        return RenderResult::Failed;

    // The marks cover the render alone; the inspection above does not need them. They are taken
    // off again when this scope ends, so a pool thread does not keep them between files.
    const ScopedRenderWorkerMarks marks;
    if (! current->renderFile)
    {
        error = "Processing services are not available";
        return RenderResult::Failed;
    }
    try
    {
        return current->renderFile (sourceFile, optionsToUse, 0, error);
    }
    catch (const std::exception& e)
    {
        // Standard exceptions end here with their own wording. Anything else passes on to the
        // catch-all in runJob.
        error = "Thread-safe processing exception: " + juce::String (e.what());
        return RenderResult::Failed;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Active run, cancellation

std::shared_ptr<HeadlessBatchProcessor::BatchRunContext> HeadlessBatchProcessor::getActiveBatchRun() const
{
    // The caller gets its own shared pointer, so it can go on using the run after the lock is
    // released, even if the run is cleared meanwhile.
    const std::lock_guard<std::mutex> lock (activeRunMutex);
    return activeBatchRun;
}

void HeadlessBatchProcessor::setActiveBatchRun (std::shared_ptr<BatchRunContext> run)
{
    const std::lock_guard<std::mutex> lock (activeRunMutex);
    activeBatchRun = std::move (run);
}

// Clears the active run only if it is still the given one, so a late call for an older run cannot
// remove a newer one.
void HeadlessBatchProcessor::clearActiveBatchRunIf (const std::shared_ptr<BatchRunContext>& run)
{
    const std::lock_guard<std::mutex> lock (activeRunMutex);
    if (activeBatchRun == run)
        activeBatchRun.reset();
}

bool HeadlessBatchProcessor::isCancellationRequested() const
{
    const auto run = getActiveBatchRun();
    return isCancellationRequested (run.get());
}

// Goes from plain flag reads to the caller's callback, which is asked last and only when nothing
// else has cancelled. Pool jobs get here through the run's isCancelled, so the callback has to
// cope with calls from several threads at once.
bool HeadlessBatchProcessor::isCancellationRequested (const BatchRunContext* run) const
{
    if (run != nullptr && run->cancelFlagged())
        return true;
    if (cancelRequested.load (std::memory_order_acquire))
        return true;
    if (lumora::shutdown::detail::getShutdownFlag().load (std::memory_order_acquire))
        return true;
    // A deadline of 0 means that the run has no time limit.
    const auto limit = deadline.load (std::memory_order_acquire);
    if (limit != 0 && steadyNowNs() > limit)
        return true;
    return cancellationCallback ? cancellationCallback() : false;
}

// Asks for the stop and returns without waiting for it. With no run in progress the request stays
// set, so the next executeProcessing ends at once as cancelled and then clears it.
void HeadlessBatchProcessor::cancelProcessing()
{
    cancelRequested.store (true, std::memory_order_release);
    if (const auto run = getActiveBatchRun())
        run->cancel();
    // The local copy keeps the job context alive during the call.
    if (const auto jobs = jobContext)
        jobs->cancel();
    logDebug ("Batch processing cancellation requested", verbose);
}

// ---------------------------------------------------------------------------------------------------------------
// Clean-up

void HeadlessBatchProcessor::teardownProgressReporting()
{
    // The dispatcher is stopped and destroyed before the reporter, so it cannot still be sending
    // updates when the reporter goes.
    if (progressDispatcher != nullptr)
    {
        logDebug ("HeadlessBatchProcessor: Stopping progress dispatcher before reporter teardown", verbose);
        progressDispatcher->stop (5000);
        progressDispatcher.reset();
    }
    progressReporter.reset();
}

// Releases what a run has built in dependency order: cancel and end the jobs, then the progress
// reporting, then the render contexts, and last the content of the graph. Changing that order
// would let a running job reach something already destroyed.
void HeadlessBatchProcessor::cleanupAfterProcessing()
{
    // executeProcessing resets this flag at the start of each run, so one run is cleaned up once
    // and a repeated call does nothing.
    if (cleanupPerformed)
        return;

    const bool headless = headlessEnvironment();
    const auto run = getActiveBatchRun();
    // After an ordinary end finishRunContext has already cleared the active run. One is still
    // found here when the file loop was cut short, for instance by an exception.
    if (run != nullptr)
        run->cancel();

    if (threadPool != nullptr || progressReporter != nullptr || progressDispatcher != nullptr
        || renderContextPool != nullptr)
    {
        logDebug ("HeadlessBatchProcessor::cleanupAfterProcessing - releasing processing resources", verbose);
        if (const auto active = lumora::threading::HeadlessMessageThread::activeInstance.load())
            if (active->isRunning())
                active->drainPending (50);

        // Jobs that poll for cancellation now get a yes from the processor as well as from their
        // run. The finish step of executeProcessing takes the request back afterwards.
        if (headless)
            cancelRequested.store (true, std::memory_order_release);

        if (threadPool != nullptr)
        {
            const int limit = headless ? 1000 : 5000;
            // The time limit decides only when the delay is logged. The second call waits as long
            // as it takes, since jobs hold pointers into this processor and must not outlive its
            // resources.
            if (! removeAllJobsServingMessages (*threadPool, limit))
            {
                logDebug (headless ? "HeadlessBatchProcessor: Thread pool did not drain within 1000ms; blocking before "
                                     "teardown because jobs still reference processor resources"
                                   : "HeadlessBatchProcessor: Thread pool did not stop within timeout; blocking before "
                                     "teardown because jobs still reference processor resources",
                          verbose);
                removeAllJobsServingMessages (*threadPool, -1);
                if (jobContext != nullptr)
                    jobContext->waitForJobs (-1);
            }
            if (run != nullptr && run->jobContext != nullptr)
                run->jobContext->waitForJobs (-1);
            // The pool holds no jobs by now, so what is left to end are idle threads.
            lumora::engine::endPoolThreadsTogether (*threadPool);
            threadPool.reset();
        }
        // The run gives its jobs plain pointers to the reporter and dispatcher, so these may go
        // only after the pool has.
        teardownProgressReporting();
        if (renderContextPool != nullptr)
        {
            // Contexts can be taken back by force here because the workers that borrowed them have
            // ended.
            renderContextPool->forceReleaseAllContexts();
            if (! renderContextPool->shutdown (headless ? 750 : 2000) && headless)
                logDebug ("HeadlessBatchProcessor: RenderContextPool shutdown timed out after 750ms", verbose);
            renderContextPool.reset();
        }
    }

    // The graph stays for the next run: emptied and disconnected here, loaded
    // and reconnected by that run's preset and infrastructure steps.
    if (nodeGraph != nullptr)
    {
        // The nodes' worker threads end together instead of one by one as
        // each node goes (each wait for a running thread naps 2 ms).
        nodeGraph->signalNodeWorkerThreadsToExit();
        nodeGraph->connectToAudioSession (nullptr);
        nodeGraph->beginBatchOperation();
        nodeGraph->clearGraph();
        nodeGraph->endBatchOperation();
    }
    // In a headless process the message thread is kept for later runs; elsewhere it is given up
    // with the run.
    if (! headless)
        headlessMessageThread.reset();

    clearActiveBatchRunIf (run);
    cleanupPerformed = true;
}

// ---------------------------------------------------------------------------------------------------------------
// One source file

bool HeadlessBatchProcessor::inspectSourceFile (const juce::File& source, juce::String& error)
{
    // The tests go from name to kind to content, so the file is not opened until the first two
    // have passed. The first one that fails sets the error text.
    if (AudioFileDiscovery::isUndecodableName (source))
    {
        error = "file name is not valid UTF-8: " + source.getFullPathName();
        return false;
    }
    // Opening a FIFO or device would block the batch, so it is never opened.
    if (source.exists() && ! AudioFileExtensions::isRegularFile (source))
    {
        // Reached only for something that exists. A missing path goes on to the inspection below
        // and gets its error there.
        error = "not a regular file: " + source.getFullPathName();
        return false;
    }

    // Two of the limits are the largest value of their type, so they turn no file away; the other
    // three do bound what is accepted.
    const lumora::IngestLimits limits { std::numeric_limits<std::int64_t>::max(), 64,
                                        std::numeric_limits<std::int64_t>::max(), 8000.0, 384000.0 };
    const lumora::SafeAudioIngestor ingestor (lumora::LumoraFormatManager::shared(),
                                              lumora::SafeAudioIngestor::ReaderSource::SharedRegistry);
    const auto inspection = ingestor.inspect (source, limits);
    if (inspection.ok)
        return true;
    // The separator is written as UTF-8 bytes, and CharPointer_UTF8 makes juce::String read them
    // as such rather than as plain ASCII.
    error = "Failed to read input file: " + source.getFileName() + juce::String (juce::CharPointer_UTF8 (" \xe2\x80\x94 "))
          + inspection.message;
    return false;
}

// The sequential path's entry for one file. The pool's jobs do the same inspection themselves and
// come through renderFile with id 0, so both paths meet in renderSelectedOutputs.
HeadlessBatchProcessor::RenderResult HeadlessBatchProcessor::processFile (const juce::File& source,
                                                                          const ProcessingOptions& options,
                                                                          juce::String& error)
{
    if (! inspectSourceFile (source, error))
        return RenderResult::Failed;
    return renderSelectedOutputs (source, options, error);
}

// Unlike processFile, this does not inspect the source first; a caller that needs that check has
// to make it.
HeadlessBatchProcessor::RenderResult HeadlessBatchProcessor::processFileWithMultipleOutputs (
    const juce::File& source, const ProcessingOptions& options, juce::String& error)
{
    logDebug ("=== MULTI-OUTPUT: Processing file with multiple output nodes ===", verbose);
    return renderSelectedOutputs (source, options, error);
}

// The run context's renderFile function leads here. An id other than 0 renders that single output
// node, through the replacement if one is set and otherwise through the render context pool.
HeadlessBatchProcessor::RenderResult HeadlessBatchProcessor::renderFile (const juce::File& source,
                                                                         const ProcessingOptions& options,
                                                                         juce::uint32 nodeId, juce::String& error)
{
    // Id 0 is every selected output: the fan-out is the same on every path,
    // and the replaced render (tests) is always asked for one output.
    if (nodeId == 0)
        return renderSelectedOutputs (source, options, error);
    if (renderOverrideForTesting)
        return renderOverrideForTesting (source, options, nodeId, error);
    return renderWithResourcePoolForNode (source, options, (int) nodeId, error);
}

// ---------------------------------------------------------------------------------------------------------------
// The run driver

namespace
{
/** Sets the process-wide metadata preset name for its lifetime and puts the
    previous one back; an empty name leaves it alone. */
class PresetMetadataScope
{
public:
    // The earlier name is read in the initialiser list, before the body replaces it. Because each
    // scope puts back the name it found, scopes must nest: two that merely overlap would leave the
    // wrong name behind.
    explicit PresetMetadataScope (const juce::String& name)
        : restore (name.isNotEmpty()), previous (TracktionProcessedFileCache::getMetadataPresetName())
    {
        if (restore)
            TracktionProcessedFileCache::setMetadataPresetName (name);
    }

    ~PresetMetadataScope()
    {
        if (restore)
            TracktionProcessedFileCache::setMetadataPresetName (previous);
    }

private:
    const bool restore;
    const juce::String previous;

    JUCE_DECLARE_NON_COPYABLE (PresetMetadataScope)
};
} // namespace

// Gives back the claim that executeProcessing makes on the processor and wakes threads waiting for
// the run to end. It acts when executeProcessing returns, after the clean-up, so a woken thread
// finds the run's resources already released.
struct HeadlessBatchProcessor::RunGuard
{
    HeadlessBatchProcessor& owner;
    bool engaged = true;
    ~RunGuard()
    {
        // A guard that was disengaged leaves the claim as it is.
        if (! engaged)
            return;
        {
            const std::lock_guard<std::mutex> lock (owner.stateMutex);
            if (owner.activeExecuteCalls > 0)
                --owner.activeExecuteCalls;
        }
        owner.stateCondition.notify_all();
    }
};

// Runs one batch from start to end on the calling thread and returns only when its jobs have
// ended. Errors come back in the results, with terminationCause telling a configuration error, a
// cancellation, a fail-fast stop and an exception apart.
HeadlessBatchProcessor::ProcessingResults HeadlessBatchProcessor::executeProcessing (const ProcessingOptions& options)
{
    ProcessingResults results;
    results.batchErrors = std::make_unique<BatchProcessingErrors>();

    {
        // The test and the claim happen under one lock, so of two threads calling at the same time
        // only one gets in. The refused call returns without any clean-up, since the resources
        // belong to the run in progress.
        std::unique_lock<std::mutex> lock (stateMutex);
        if (shuttingDown || teardownStarted.load (std::memory_order_acquire) || activeExecuteCalls != 0)
        {
            lock.unlock();
            results.failedFiles = 1;
            results.terminationCause = TerminationCause::ConfigError;
            results.errors.add ("Batch processor is already processing or tearing down");
            return results;
        }
        activeExecuteCalls = 1;
    }
    // In place from the moment of the claim, so each return below gives it back.
    RunGuard guard { *this };
    cleanupPerformed = false;
    outputReservations.clear();
    HeadlessBatchInternal::resetWarnOnce();

    // The way out for every return after the claim. It moves the results away, so nothing may read
    // them afterwards, and it clears cancelRequested after the clean-up because the clean-up may
    // have set it.
    const auto finish = [this, &results]() -> ProcessingResults
    {
        cleanupAfterProcessing();
        // A run leaves neither its time limit nor a cancel request (its own
        // clean-up's included) behind: the next run starts afresh.
        deadline.store (0, std::memory_order_release);
        cancelRequested.store (false, std::memory_order_release);
        return std::move (results);
    };

    const auto previousDeadline = deadline.load (std::memory_order_acquire);
    // A request made, or a deadline passed, before the run began is honoured: the results come
    // back as cancelled before the options are even validated.
    if (cancelRequested.load (std::memory_order_acquire) || lumora::shutdown::detail::getShutdownFlag().load (std::memory_order_acquire)
        || (previousDeadline != 0 && steadyNowNs() > previousDeadline))
    {
        logDebug ("=== BATCH: Pre-cancelled or deadline exceeded, returning immediately ===", verbose);
        results.terminationCause = TerminationCause::Cancelled;
        return finish();
    }

    cancelRequested.store (false, std::memory_order_release);
    // The run's cancellation test includes this context, so a context that an earlier run left
    // cancelled would stop the new run at once. A fresh one replaces it.
    if (jobContext == nullptr || jobContext->isCancelled())
        jobContext = std::make_shared<lumora::JobContext>();
    // The limit becomes an absolute moment: 30 seconds is stored as the current reading plus
    // 30,000,000,000 ns.
    deadline.store (options.timeLimit.has_value()
                        ? steadyNowNs() + (std::int64_t) std::chrono::duration_cast<std::chrono::nanoseconds> (*options.timeLimit).count()
                        : 0,
                    std::memory_order_release);
    cancellationCallback = options.cancellationCallback;
    verbose = options.verbose;
    progressCallback = options.progressCallback;

    const bool headlessEnv = headlessEnvironment();
    // Forced headless mode wins here even when the full graph is forced as well. With both set,
    // headlessMode is true but forcedHeadlessMode below is false. In a headless environment with
    // only the full graph forced, both are false.
    headlessMode = options.forceHeadlessMode || (headlessEnv && ! options.forceFullGraphProcessing);
    forcedHeadlessMode = options.forceHeadlessMode && ! options.forceFullGraphProcessing;
    logDebug ("=== BATCH: executeProcessing started, headlessMode=" + juce::String (headlessMode ? "YES" : "NO") + " ===",
              verbose);
    if (headlessEnv && options.forceFullGraphProcessing)
        logDebug ("=== BATCH: Headless environment detected but forceFullGraphProcessing requested - using full "
                  "infrastructure ===",
                  verbose);

    const auto startMs = juce::Time::currentTimeMillis();
    bool realRunReached = false;
    bool cancellationObserved = false;
    try
    {
        logDebug ("=== BATCH DEBUG: Validating processing options ===", verbose);
        logDebug ("Input path: " + options.inputPath.getFullPathName(), verbose);
        logDebug ("Input exists: " + juce::String (options.inputPath != juce::File() && options.inputPath.exists() ? "YES" : "NO"),
                  verbose);
        if (options.presetArgument.isNotEmpty())
            logDebug ("Preset argument: " + options.presetArgument, verbose);
        logDebug ("Preset file: " + options.presetFile.getFullPathName(), verbose);
        logDebug ("Preset exists: " + juce::String (options.presetFile.existsAsFile() ? "YES" : "NO"), verbose);
        logDebug ("Output directory: " + options.outputDirectory.getFullPathName(), verbose);
        logDebug ("Dry run: " + juce::String (options.dryRun ? "YES" : "NO"), verbose);

        const auto discovery = validateOptions (options);
        if (! discovery.valid)
        {
            logDebug ("=== BATCH DEBUG: VALIDATION FAILED ===", verbose);
            logDebug ("Error message: " + discovery.errorMessage, verbose);
            results.terminationCause = TerminationCause::ConfigError;
            results.errors.add ("Validation failed: " + discovery.errorMessage);
            addBatchError (results, juce::File(), discovery.errorMessage, "Validation");
            return finish();
        }
        if (options.dryRun)
        {
            // The dry run plans from the same list of discovered files that a real run would
            // render, and ends before any preset is loaded here.
            planDryRun (options, discovery.files, results);
            return finish();
        }
        logDebug ("=== BATCH DEBUG: Validation successful ===", verbose);

        realRunReached = true;
        runRealBatch (options, discovery, results, cancellationObserved);
        // runRealBatch reports a configuration error before any file is started, so there is no
        // summary to print and no count to settle.
        if (results.terminationCause == TerminationCause::ConfigError)
            return finish();

        // Counts that add up, whichever way the run ended.
        if (results.terminationCause == TerminationCause::FailFast)
        {
            // After fail-fast, the files that were not finished count as skipped and none as
            // cancelled. Of 10 files with 3 successful, 1 failed and 2 skipped, 4 are added, and 3
            // + 1 + 6 makes 10 again.
            results.skippedFiles += juce::jmax (0, results.totalFiles - results.skippedFiles - results.failedFiles
                                                       - results.successfulFiles);
            results.cancelledFiles = 0;
        }
        // A run without failures becomes cancelled if a file was booked so, or if the loop stopped
        // early and left files without an outcome, such as 4 accounted for out of 10. A
        // cancellation noticed after the last file finished leaves it completed.
        if (results.terminationCause == TerminationCause::Completed && results.failedFiles == 0)
        {
            const int accounted = results.successfulFiles + results.cancelledFiles + results.skippedFiles;
            if (results.cancelledFiles > 0 || (cancellationObserved && accounted < results.totalFiles))
                results.terminationCause = TerminationCause::Cancelled;
        }
        results.processingTimeSeconds = (double) (juce::Time::currentTimeMillis() - startMs) * 0.001;
        // The summary counts the files a cancellation left, as the results do.
        countUnfinishedFilesAsCancelled (results);

        if (progressReporter != nullptr)
            progressReporter->batchProcessingCompleted();
        else if (! options.progress)
        {
            juce::String text = juce::String::formatted ("Processing complete: %d successful, %d failed",
                                                         results.successfulFiles, results.failedFiles);
            if (results.cancelledFiles > 0)
                text << juce::String::formatted (", %d cancelled", results.cancelledFiles);
            if (results.skippedFiles > 0)
                text << juce::String::formatted (", %d skipped", results.skippedFiles);
            text << juce::String::formatted (", %.1f seconds total", results.processingTimeSeconds);
            reportProgress (text, false);
        }
    }
    catch (const std::exception& e)
    {
        realRunReached = true;
        // The missing error list shows that startRunContext had already moved the results into the
        // run. They are taken back from there, so the outcomes booked before the exception are
        // kept.
        if (results.batchErrors == nullptr)
            if (const auto run = getActiveBatchRun())
            {
                const juce::ScopedLock sl (run->resultsLock);
                results = std::move (run->results);
            }
        if (results.batchErrors == nullptr)
            results.batchErrors = std::make_unique<BatchProcessingErrors>();
        const auto text = "Processing exception: " + juce::String (e.what());
        results.errors.add (text);
        addBatchError (results, juce::File(), text, "Unknown");
        reportError (text);
        results.terminationCause = TerminationCause::Fatal;
    }
    catch (...)
    {
        realRunReached = true;
        if (results.batchErrors == nullptr)
            results.batchErrors = std::make_unique<BatchProcessingErrors>();
        const juce::String text ("Processing exception: unknown");
        results.errors.add (text);
        addBatchError (results, juce::File(), text, "Unknown");
        reportError (text);
        results.terminationCause = TerminationCause::Fatal;
    }

    if (realRunReached)
    {
        // Switched off while the context pool still exists; the clean-up in finish destroys it.
        if (renderContextPool != nullptr)
        {
            renderContextPool->disableSharedCounter();
            logDebug ("=== BATCH: Disabled shared counter after batch completion ===", verbose);
        }
        countUnfinishedFilesAsCancelled (results);
        logDebug ("HeadlessBatchProcessor: About to return results", verbose);
    }
    return finish();
}

// Sets up in a fixed order: reporter, preset, output selection, thread count, render contexts,
// dispatcher, overrides, then the files. A configuration error on the way sets ConfigError and
// returns before any file is started.
void HeadlessBatchProcessor::runRealBatch (const ProcessingOptions& options, const BatchDiscoveryResult& discovery,
                                           ProcessingResults& results, bool& cancellationObserved)
{
    // Verbose output needs the reporter too, so one can exist without the progress option. Later
    // code therefore tests the pointer as well as the option.
    if (options.progress || options.verbose)
    {
        progressReporter = std::make_unique<ConsoleProgressReporter> (
            options.verbose ? ConsoleProgressReporter::OutputMode::Verbose : ConsoleProgressReporter::OutputMode::ProgressBar);
        progressReporter->setTotalFiles (discovery.files.size());
        if (options.logFile.isNotEmpty())
            progressReporter->setLogToLogger (true);
    }

    if (! loadPreset (options.presetFile, false))
    {
        const auto text = "Failed to load preset: " + options.presetFile.getFullPathName();
        results.errors.add (text);
        addBatchError (results, options.presetFile, text, "File System");
        results.terminationCause = TerminationCause::ConfigError;
        return;
    }

    // The run's preset name goes into the metadata of every render for as long
    // as the run lasts, and the earlier name comes back however the run ends.
    const PresetMetadataScope presetMetadata (getPresetNameForMetadata (options).trim());

    // A selection that names no output node is a configuration error, as in
    // the dry run: nothing is rendered, rather than every file failing alike.
    if (nodeGraph != nullptr)
        if (const auto selectionError = HeadlessBatchInternal::unmatchedSelectionError (options.outputSelectors, *nodeGraph);
            selectionError.isNotEmpty())
        {
            results.errors.add (selectionError);
            addBatchError (results, options.presetFile, selectionError, "Validation");
            results.terminationCause = TerminationCause::ConfigError;
            return;
        }

    if (options.maxThreads > 0)
        threadCount = options.maxThreads;
    // The count is settled before the resource pool is initialised. Values outside 1 to 256 move
    // to the nearest bound, so 300 becomes 256; without a positive maxThreads the earlier count is
    // kept and bounded the same way.
    threadCount = juce::jlimit (1, 256, threadCount);

    logDebug ("[BATCH_EXEC] About to call initializeResourcePool", verbose);
    if (juce::String poolError; ! initializeResourcePool (poolError))
    {
        results.terminationCause = TerminationCause::ConfigError;
        results.errors.add ("Failed to initialize resource pool: " + poolError);
        addBatchError (results, juce::File(), poolError, "Resource");
        return;
    }
    initializeProgressDispatcher (options);
    applyRenderOverridesToOutputNodes (options);

    // Once overrides have been applied to the output nodes, the cached preset is rewritten from
    // the live graph, so later readers of either see the same settings. Without overrides the
    // preset stays as loaded.
    if (nodeGraph != nullptr && (options.renderOverrides.size() > 0 || ! options.outputOverrides.isEmpty()))
    {
        const auto graphState = nodeGraph->saveGraphToJSON();
        if (auto* object = presetData.getDynamicObject())
        {
            // The object is changed in place, so the preset's other properties stay.
            object->setProperty ("graph", graphState);
            logDebug ("[VERBOSE] Updated 'graph' property in cached preset with render overrides", verbose);
        }
        else
        {
            // The cached preset was not an object, so a new one is made that holds just the graph.
            // release() hands it over to the var, which keeps it alive by reference counting.
            auto wrapper = std::make_unique<juce::DynamicObject>();
            wrapper->setProperty ("graph", graphState);
            presetData = juce::var (wrapper.release());
            logDebug ("[VERBOSE] Created new preset wrapper with render overrides", verbose);
        }
    }

    if (! options.progress)
    {
        reportProgress ("Loaded preset: " + options.presetFile.getFileName(), verbose);
        if (options.renderOverrides.size() > 0)
            reportProgress ("Applied " + juce::String (options.renderOverrides.size()) + " render overrides", verbose);
    }
    if (renderContextPool != nullptr)
    {
        renderContextPool->enableSharedCounter (1);
        logDebug ("=== BATCH: Enabled shared counter starting at 1 for parallel processing ===", verbose);
    }

    reportTemplateProblems (options, discovery.files);
    reportUnmatchedOverrideTargets (options);

    const auto files = discovery.files;
    // Set before the results move into the run context, because the progress of each booked file
    // is measured against this total.
    results.totalFiles = files.size();
    if (progressReporter != nullptr)
        progressReporter->batchProcessingStarted();

    // Without a positive maxThreads the files are rendered one by one, even if threadCount is
    // higher. Otherwise the lower of the two counts: 300 asked for with a threadCount of 256 gives
    // 256.
    int threads = options.maxThreads < 1 ? 1 : options.maxThreads;
    if (threadCount > 0 && threadCount < threads)
        threads = threadCount;

    // A pool is used only when at least two threads have at least two files to share.
    if (threads >= 2 && files.size() >= 2)
    {
        runThreadPoolPath (options, files, threads, results, cancellationObserved);
        return;
    }
    logDebug (threads == 1 ? "=== SEQUENTIAL: Using single-threaded processing (maxThreads=1) ==="
                           : "=== SEQUENTIAL: Using single-threaded processing (only 1 file) ===",
              verbose);
    runSequentialPath (options, files, results, cancellationObserved);
}

// Builds the context that both render paths work through and makes it the active run, so that
// cancelProcessing can reach it. Its functions capture this processor, which must therefore
// outlive the run's jobs.
std::shared_ptr<HeadlessBatchProcessor::BatchRunContext> HeadlessBatchProcessor::startRunContext (ProcessingResults& results)
{
    auto run = std::make_shared<BatchRunContext> (jobContext);
    // From here until finishRunContext the results live in the run, and the caller's own object
    // must not be read or added to.
    run->results = std::move (results);
    run->engine = engine;
    // Plain pointers: the processor keeps ownership, and its clean-up ends the jobs before it
    // destroys either object.
    run->progressReporter = progressReporter.get();
    run->progressDispatcher = progressDispatcher.get();
    run->progressCallback = progressCallback;
    // The function below is stored inside the run itself. A shared pointer in it would make the
    // run own itself and never be freed, so it holds a weak one.
    std::weak_ptr<BatchRunContext> weakRun = run;
    run->isCancelled = [this, weakRun]
    {
        // A run that is already gone counts as cancelled.
        const auto current = weakRun.lock();
        if (current == nullptr || current->cancelFlagged())
            return true;
        return isCancellationRequested();
    };
    run->isTearingDown = [this] { return teardownStarted.load (std::memory_order_acquire); };
    run->reportError = [] (const juce::String& text) { reportError (text); };
    run->renderFile = [this] (const juce::File& source, const ProcessingOptions& o, juce::uint32 nodeId, juce::String& error)
    { return renderFile (source, o, nodeId, error); };
    setActiveBatchRun (run);
    return run;
}

// Ends what startRunContext began. No job may still be running, since an outcome booked after the
// move would be lost to the caller.
void HeadlessBatchProcessor::finishRunContext (const std::shared_ptr<BatchRunContext>& run, ProcessingResults& results)
{
    const bool failFast = run->failFastTriggered.load (std::memory_order_acquire);
    {
        const juce::ScopedLock sl (run->resultsLock);
        results = std::move (run->results);
    }
    // The cause set here is what makes executeProcessing count the unfinished files as skipped
    // instead of cancelled.
    if (failFast)
    {
        results.terminationCause = TerminationCause::FailFast;
        reportProgress ("Fail-fast: stopping after first render failure", false);
    }
    clearActiveBatchRunIf (run);
}

// Submits the files, waits until their tickets are back, empties the pool and only then collects
// the results. A cancellation, a passed deadline and a fail-fast stop all take the same draining
// route inside the wait.
void HeadlessBatchProcessor::runThreadPoolPath (const ProcessingOptions& options, const juce::Array<juce::File>& files,
                                                int threads, ProcessingResults& results, bool& cancellationObserved)
{
    logDebug ("=== THREAD POOL: Using " + juce::String (threads) + " threads for parallel processing ===", verbose);
    threadPool = std::make_unique<juce::ThreadPool> (threads);
    const auto run = startRunContext (results);

    std::vector<std::unique_ptr<FileProcessingJob>> jobs;
    // With room for every file reserved, push_back below cannot reallocate, and so cannot throw,
    // once the pool already holds the job's pointer.
    jobs.reserve ((size_t) files.size());
    for (const auto& file : files)
    {
        // Files not submitted by now get no booked outcome; cancellationObserved lets
        // executeProcessing see that the run fell short.
        if (isCancellationRequested())
        {
            logDebug ("=== THREAD POOL: Deadline/cancellation detected, stopping job submission after "
                          + juce::String ((int) jobs.size()) + " files ===",
                      verbose);
            cancellationObserved = true;
            break;
        }
        auto job = std::make_unique<FileProcessingJob> (run, file, options);
        // A job without a ticket would not be counted by the wait below and would do nothing in
        // runJob, so it is dropped and submission ends.
        if (! job->hasActiveTicket())
        {
            job.reset();
            if (run->cancelFlagged() || isCancellationRequested())
                cancellationObserved = true;
            run->cancel();
            logDebug ("=== THREAD POOL: Job context cancelled before submission could complete ===", verbose);
            break;
        }
        // The false leaves ownership with the jobs vector. The pool must therefore have let go of
        // a job before its entry is destroyed, which is why each clear() below follows a full
        // drain.
        threadPool->addJob (job.get(), false);
        jobs.push_back (std::move (job));
    }
    logDebug ("=== THREAD POOL: Waiting for " + juce::String ((int) jobs.size()) + " jobs to complete ===", verbose);

    bool drained = false, cancelSeen = false;
    // Workers building graph nodes take the message manager's lock, headless or
    // not: the waiting message thread keeps serving it.
    const bool dispatchMessages = lumora::message_loop::isJuceMessageThread();
    // Waits for tickets rather than for the pool, since a ticket is returned and the waiter woken
    // as soon as a file's outcome is booked.
    while (run->jobContext != nullptr && run->jobContext->outstandingJobs() > 0)
    {
        // Handled once per run. The test includes the active run's own flag, so a fail-fast stop
        // set by a worker is noticed here as well.
        if (! cancelSeen && isCancellationRequested())
        {
            cancelSeen = true;
            logDebug ("=== THREAD POOL: Cancellation requested, draining submitted jobs before releasing run context ===",
                      verbose);
            run->cancel();
            if (! removeAllJobsServingMessages (*threadPool, 5000))
            {
                logDebug ("=== THREAD POOL: Cancellation drain exceeded 5000ms; blocking until worker jobs finish ===",
                          verbose);
                removeAllJobsServingMessages (*threadPool, -1);
            }
            // Queued jobs that were removed never ran and still hold their tickets. Destroying
            // them gives the tickets back; without this the outstanding count would stay above
            // zero and the loop would not end.
            jobs.clear();
            drained = true;
            cancellationObserved = true;
        }
        if (dispatchMessages)
        {
            // Serves the workers' message-thread requests as they come; a job
            // that ends wakes the wait at once (BatchRunContext::wake).
            lumora::message_loop::dispatchMessagesUntil (10, [&run] {
                // Reading the flag also clears it, so one wake ends one wait and the next turn
                // starts fresh.
                return run->wakePending.exchange (false, std::memory_order_acq_rel);
            });

            // Once the last files are under way, the contexts of the workers that
            // have run out of files are torn down while the others still render.
            if (renderContextPool != nullptr && run->jobContext != nullptr && ! cancelSeen)
                renderContextPool->retireFreeContexts ((size_t) std::max (0, run->jobContext->outstandingJobs()));
        }
        else
        {
            std::unique_lock<std::mutex> lock (run->wakeMutex);
            // The 10 ms limit matters even if no job ends, because the loop has to come back and
            // test for a cancellation or a passed deadline.
            run->wakeCondition.wait_for (lock, std::chrono::milliseconds (10),
                                         [&run] { return run->wakePending.load (std::memory_order_acquire); });
            run->wakePending.store (false, std::memory_order_release);
        }
    }

    if (! drained)
    {
        // A job returns its ticket shortly before runJob returns, so the pool may still be busy
        // with it when the count reaches zero. The jobs are destroyed only after the pool has let
        // go of them.
        if (! removeAllJobsServingMessages (*threadPool, 1000))
        {
            logDebug ("=== THREAD POOL: Pool tidy-up exceeded 1000ms after active jobs drained; waiting indefinitely "
                      "before destroying job storage ===",
                      verbose);
            removeAllJobsServingMessages (*threadPool, -1);
        }
        jobs.clear();
    }

    // The jobs are gone by now, so nothing can book an outcome while the results are moved out.
    finishRunContext (run, results);
    // Said only of a run whose every job ended well: not after a cancel, a
    // fail-fast stop or a failed or cancelled file.
    if (! cancellationObserved && results.terminationCause == TerminationCause::Completed && results.failedFiles == 0
        && results.cancelledFiles == 0)
        logDebug ("=== THREAD POOL: All jobs completed successfully ===", verbose);
}

// Renders one file at a time on a helper thread while the calling thread waits, so a calling
// message thread stays free to serve what the render asks of it.
void HeadlessBatchProcessor::runSequentialPath (const ProcessingOptions& options, const juce::Array<juce::File>& files,
                                                ProcessingResults& results, bool& cancellationObserved)
{
    // The same run context as the pool's: one cancellation test, one booking,
    // and a fail-fast stop that cancels the run from inside a file's outputs.
    const auto run = startRunContext (results);
    const bool dispatchMessages = lumora::message_loop::isJuceMessageThread();
    for (const auto& file : files)
    {
        // The run is passed along so that its own flag is tested first, together with the
        // processor-wide reasons.
        if (isCancellationRequested (run.get()))
        {
            logDebug ("=== SEQUENTIAL: Cancellation requested, stopping batch processing ===", verbose);
            cancellationObserved = true;
            break;
        }
        if (progressReporter != nullptr)
            progressReporter->processingStartedForFile (file);

        juce::String errorText;
        // The task refers to the loop's file and errorText. That holds because the loop does not
        // leave this pass before the future is ready.
        auto future = std::async (std::launch::async,
                                  [this, &file, &options, &errorText]
                                  {
                                      const ScopedRenderWorkerMarks marks;
                                      const struct WakeOnExit
                                      {
                                          // Wakes the waiting thread on return and on an exception
                                          // alike. It fires just before the future turns ready, so
                                          // the waiter may find it not ready yet and see the
                                          // result on a later look.
                                          ~WakeOnExit() { lumora::message_loop::wakeMessageDispatchWait(); }
                                      } wakeOnExit;
                                      return processFile (file, options, errorText);
                                  });
        // Work the render posts to the message thread is served while waiting.
        const auto ready = [&future] { return future.wait_for (std::chrono::seconds (0)) == std::future_status::ready; };
        // This relies on std::launch::async: a deferred task would never report ready to a zero
        // wait, and the loop would not end.
        while (! ready())
        {
            if (dispatchMessages)
                lumora::message_loop::dispatchMessagesUntil (10, ready);
            else
                future.wait_for (std::chrono::milliseconds (10));
        }

        RenderResult outcome = RenderResult::Failed;
        try
        {
            // get() rethrows what the render threw. The outcome then stays Failed, so the
            // exception is booked as this file's failure and counts for fail-fast.
            outcome = future.get();
        }
        catch (const std::exception& e)
        {
            errorText = "Processing exception: " + juce::String (e.what());
        }

        // With fail-fast set, booking a failure also cancels the run and records the reason that
        // finishRunContext reads.
        run->bookOutcome (file, outcome, errorText, options.failFast);
        if (outcome == RenderResult::Failed && options.failFast)
        {
            // The files after this one are never started: the run says once
            // that it stopped, as the pool's path does for the files it stops.
            if (&file != &files.getReference (files.size() - 1))
            {
                // Nothing is announced when the failing file was the last one, as no file was
                // stopped. The test compares addresses, so it holds even if the same path is
                // listed twice.
                const juce::ScopedLock sl (run->resultsLock);
                // exchange sets the flag and tells whether the stop had been announced before, so
                // the notice appears once.
                if (! std::exchange (run->stopAfterFailureAnnounced, true))
                    announce (progressReporter.get(), stoppedAfterFailure);
            }
            break;
        }
    }
    finishRunContext (run, results);
}

// ---------------------------------------------------------------------------------------------------------------
// Warnings before rendering

void HeadlessBatchProcessor::reportTemplateProblems (const ProcessingOptions& options, const juce::Array<juce::File>& files)
{
    // Checks the filename template of each output and prints what it finds to the error stream.
    // Nothing is added to the results, and the run goes on whatever is found.
    if (nodeGraph == nullptr || namingUtility == nullptr)
        return;
    auto& graph = *nodeGraph;
    // The loop selects one output after another to read its settings, so the earlier selection is
    // kept here and put back at the end.
    const auto previousActive = graph.getActiveOutputNode();
    const auto& registry = TokenRegistry::forContext (coreContext);
    for (const auto id : getOutputNodeIds())
    {
        // An output that could not be made active is passed over; reading on would report another
        // output's template under the wrong name.
        if (! graph.selectOutputForRender (id) || graph.getActiveOutputNode() != id)
            continue;
        const auto output = graph.getActiveOutputSettings();
        const auto name = output.displayName;
        // An output without a template is checked as if it had "$filename".
        const auto templateText = output.renderSettings.filenameTemplate.isEmpty() ? juce::String ("$filename")
                                                                                   : output.renderSettings.filenameTemplate;
        // The first file stands in for the whole batch, so a template is checked once per output
        // rather than once per file. With no files an empty one is used.
        FileNamingContext context (files.isEmpty() ? juce::File() : files.getFirst(), name);
        LumoraUtils::injectUserTokenOverrides (context, options.userTokens);
        const auto validation = namingUtility->validateTemplateWithContext (templateText, context,
                                                                            FileNamingUtility::TokenUsage::Filename);
        for (const auto& e : validation.errors)
            std::cerr << "Warning: Template error in output '" << name << "': " << e << std::endl;
        for (const auto& w : validation.warnings)
            std::cerr << "Warning: Template warning in output '" << name << "': " << w << std::endl;
        // A known token that has no value yet is left unmentioned; the warning is for names that
        // the registry does not know.
        for (const auto& token : validation.unresolvedTokens)
            if (! registry.isKnownToken (token.name))
                std::cerr << "Warning: Unresolved token '$" << token.name << "' in output '" << name
                          << "' (requires: " << token.source << ")" << std::endl;
    }
    // An id of 0 means no output was active before, so the selection is cleared instead of
    // restored.
    if (previousActive != 0)
        graph.selectOutputForRender (previousActive);
    else
        graph.clearActiveOutputSelection();
}

void HeadlessBatchProcessor::reportUnmatchedOverrideTargets (const ProcessingOptions& options) const
{
    if (nodeGraph == nullptr || options.outputOverrides.isEmpty())
        return;
    // Several overrides may name the same target, and this set keeps the warning to one for each
    // unmatched name.
    std::set<juce::String> reported;
    const auto outputs = getOutputNodeIds();
    for (const auto& override : options.outputOverrides)
    {
        // The trimmed text is both matched and remembered, so " Main" and "Main" count as one
        // target. Blank targets are passed over without a warning.
        const auto target = override.target.trim();
        if (target.isEmpty() || reported.count (target) > 0)
            continue;
        bool matched = false;
        for (const auto id : outputs)
        {
            // A node without info is offered with an empty name, which leaves its id to match on.
            const auto info = nodeGraph->getNodeInfo (id);
            if (HeadlessBatchInternal::matchesOutputSelector (target, (juce::uint32) id,
                                                              info.has_value() ? info->name : juce::String()))
            {
                matched = true;
                break;
            }
        }
        if (matched)
            continue;
        reported.insert (target);
        // The warning goes to the log and to the error stream, so it is seen whether or not a log
        // is being read.
        lumora::logging::write (lumora::logging::Severity::Warn, "HeadlessBatchProcessor",
                                "--output-override target did not match any output node: " + target);
        std::cerr << "WARNING: --output-override target '" << target
                  << "' did not match any output node; it will not apply." << std::endl;
    }
}
