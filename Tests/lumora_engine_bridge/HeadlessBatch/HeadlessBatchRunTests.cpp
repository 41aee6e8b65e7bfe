/*
 * Runs whole batches through a HeadlessBatchProcessor with the real rendering replaced by a fake
 * function, then checks the counts, termination cause, exit code, console text and error records
 * that come back. Most tests follow one path: a BatchFixture writes input files, batchOptions
 * writes a preset and points at those files, the fake render goes in through
 * setRenderFunctionForTesting, and execute runs the batch while capturing standard output and
 * error. A thread count of 1 takes the sequential path and a higher one takes the pool, so several
 * tests repeat a scenario on both. The shutdown flag and the metadata preset name are
 * process-wide, so a test that changes either must put it back before it ends.
 */
#include <gtest/gtest.h>

#include "HeadlessBatchTestSupport.h"

#include "lumora_core/utils/ShutdownRequest.h"
#include "lumora_core/utils/CliExitCode.h"
#include "lumora_engine_bridge/Models/AudioSystemManager.h"
#include "lumora_engine_bridge/Models/TracktionProcessedFileCache.h"

#include <atomic>
#include <mutex>
#include <future>
#include <set>
#include <thread>

using namespace lumora::test;
using Processor = HeadlessBatchProcessor;
using lumora::TerminationCause;

namespace
{
/** A render that records every call and answers success. */
struct RecordingRender
{
    // Guards calls, because on the pool path several renders can record at the same moment.
    std::mutex lock;
    std::vector<std::pair<juce::String, juce::uint32>> calls;
    // Chooses the result for a source file; while it is empty, renders answer Success. It is read
    // without the lock, so set it before a run starts and leave it alone until the run returns.
    std::function<Processor::RenderResult (const juce::File&)> answer;

    // The returned function keeps a pointer to this object, so the object must stay in place for
    // as long as a run may call the function.
    Processor::RenderFunction function()
    {
        return [this] (const juce::File& source, const Processor::ProcessingOptions&, juce::uint32 nodeId, juce::String& error)
        {
            {
                // The lock covers just the recording and is released before answer is called, so a
                // slow answer does not make parallel renders wait for one another.
                const std::lock_guard<std::mutex> guard (lock);
                calls.emplace_back (source.getFileName(), nodeId);
            }
            if (answer)
            {
                const auto result = answer (source);
                // A failed render has to give a reason through error, since the batch builds its
                // failure message from it.
                if (result == Processor::RenderResult::Failed)
                    error = "render refused";
                return result;
            }
            return Processor::RenderResult::Success;
        };
    }

    // Takes the lock, so it may be called while renders are running. Tests that read calls
    // directly do so after executeProcessing has returned.
    size_t count()
    {
        const std::lock_guard<std::mutex> guard (lock);
        return calls.size();
    }
};

// What one run left behind: the captured console text, the results, and the dry-run setting that
// exitCode needs along with them.
struct BatchRun
{
    juce::String out, err;
    Processor::ProcessingResults results;
    bool dryRun = false;
    // Works the exit code out from the counts on each call. In these tests a completed run without
    // failures gives 0, a run with a failed file 1, a configuration error 2 and a cancelled run
    // 130.
    int exitCode() const
    {
        return lumora::computeCliExitCode (results.terminationCause, results.totalFiles, results.successfulFiles,
                                           results.failedFiles, results.skippedFiles, results.cancelledFiles, false,
                                           dryRun);
    }
};

// Runs the batch on the calling thread and returns when it has ended. The streams are captured
// just for this call, so test output written afterwards goes to the normal console again.
BatchRun execute (BatchFixture& f, const Processor::ProcessingOptions& options)
{
    BatchRun run;
    run.dryRun = options.dryRun;
    CapturedStream out (std::cout), err (std::cerr);
    run.results = f.processor->executeProcessing (options);
    // The text must be copied out here, because the two captures are destroyed when the function
    // returns.
    run.out = out.text();
    run.err = err.text();
    return run;
}

// Builds options for a folder that writeWavs has filled under the same name. It writes the preset
// file as a side effect, so a test that needs another graph replaces presetFile afterwards.
Processor::ProcessingOptions batchOptions (BatchFixture& f, const juce::String& inputFolder, int threads)
{
    Processor::ProcessingOptions options;
    options.inputPath = f.temp.child (inputFolder);
    // The smallest graph that can render: node 1 is the input and node 2 the single output.
    options.presetFile = f.writePreset ("gain.lumorafx", presetJson ({ { 1, "Input", "In" }, { 2, "Output", "Out" } }));
    options.outputDirectory = f.temp.child ("out");
    options.maxThreads = threads;
    return options;
}

/** Restores the process-wide shutdown flag that a test raised. */
struct ScopedShutdownFlag
{
    // The destructor stores false whatever the flag was before, so two of these must not overlap:
    // the inner one would lower the flag for the outer one as well.
    ScopedShutdownFlag() { lumora::shutdown::detail::getShutdownFlag().store (true); }
    ~ScopedShutdownFlag() { lumora::shutdown::detail::getShutdownFlag().store (false); }
};
} // namespace

// The same processor and options are used for both passes, so anything the first run leaves
// behind, such as a cancelled state or old counts, would show up in the second.
TEST (HeadlessBatchRunTest, OneProcessorRunsTheSameBatchTwiceOnEitherPath)
{
    for (const int threads : { 1, 2 })
    {
        BatchFixture f;
        f.writeWavs ("in", 2);
        RecordingRender render;
        f.processor->setRenderFunctionForTesting (render.function());
        const auto options = batchOptions (f, "in", threads);

        for (int pass = 0; pass < 2; ++pass)
        {
            const auto run = execute (f, options);
            EXPECT_EQ (run.results.terminationCause, TerminationCause::Completed) << threads << " " << run.err;
            EXPECT_EQ (run.results.totalFiles, 2);
            EXPECT_EQ (run.results.successfulFiles, 2) << run.results.errors.joinIntoString ("\n");
            EXPECT_EQ (run.exitCode(), 0);
            EXPECT_TRUE (run.out.contains ("Loaded preset: gain.lumorafx\n")) << run.out;
            EXPECT_TRUE (run.out.contains ("Processing complete: 2 successful, 0 failed, ")) << run.out;
            // The elapsed time differs from run to run, so just the text before and after it is
            // compared.
            EXPECT_TRUE (run.out.trimEnd().endsWith (" seconds total")) << run.out;
            // Clean-up has run by the time executeProcessing returns, yet the node graph is still
            // there for the next pass to use.
            EXPECT_TRUE (f.processor->isCleanupPerformed());
            ASSERT_NE (f.processor->getNodeGraph(), nullptr);
        }
        // Two files in each of two passes make 4 renders, so the second pass renders its files
        // again instead of reusing the first pass's results.
        EXPECT_EQ (render.count(), 4u) << threads;
    }
}

// Checks both halves of the cycle: the end of a run cuts the graph off from the audio session but
// keeps both objects, and the next set-up joins them again.
TEST (HeadlessBatchRunTest, AKeptGraphIsReconnectedToTheIsolatedSessionByTheNextRun)
{
    BatchFixture f;
    f.writeWavs ("in", 1);
    RecordingRender render;
    f.processor->setRenderFunctionForTesting (render.function());
    auto options = batchOptions (f, "in", 1);
    options.forceFullGraphProcessing = true; // the isolated audio session, not the headless shortcut

    for (int pass = 0; pass < 2; ++pass)
    {
        const auto run = execute (f, options);
        EXPECT_EQ (run.results.successfulFiles, 1) << run.results.errors.joinIntoString ("\n") << run.err;
        ASSERT_NE (f.processor->getAudioSession(), nullptr);
        // The clean-up disconnects the graph; it no longer feeds the session.
        EXPECT_EQ (f.processor->getNodeGraph()->getAudioSession(), nullptr);
    }
    EXPECT_EQ (render.count(), 2u);

    juce::String error;
    // Calls the set-up step without a run around it, because a complete run would disconnect the
    // graph again before the connection could be seen.
    ASSERT_TRUE (f.processor->initializeRenderingInfrastructure (error, false)) << error;
    // The graph hands back the interface pointer and the processor the concrete session, so the
    // cast gives both sides the same type for the comparison.
    EXPECT_EQ (f.processor->getNodeGraph()->getAudioSession(),
               static_cast<lumora::IAudioSession*> (f.processor->getAudioSession()));
}

TEST (HeadlessBatchRunTest, AnOverlappingCallIsRefused)
{
    BatchFixture f;
    f.writeWavs ("in", 1);
    const auto options = batchOptions (f, "in", 1);
    // Stays empty if the render is never called, which keeps that case apart from a nested call
    // that was refused.
    std::optional<Processor::ProcessingResults> nested;
    f.processor->setRenderFunctionForTesting (
        [&] (const juce::File&, const Processor::ProcessingOptions& o, juce::uint32, juce::String&)
        {
            // This call comes from inside a render the outer run is waiting for. It has to be
            // refused at once, because waiting for the outer run to finish would never end.
            nested = f.processor->executeProcessing (o);
            return Processor::RenderResult::Success;
        });

    const auto run = execute (f, options);
    ASSERT_TRUE (nested.has_value());
    EXPECT_EQ (nested->terminationCause, TerminationCause::ConfigError);
    // The refusal reports one failed file in its own results; the outer run's counts, checked
    // below, stay untouched by it.
    EXPECT_EQ (nested->failedFiles, 1);
    EXPECT_EQ (nested->errors, juce::StringArray ("Batch processor is already processing or tearing down"));
    EXPECT_EQ (run.results.terminationCause, TerminationCause::Completed);
    EXPECT_EQ (run.results.successfulFiles, 1);
}

TEST (HeadlessBatchRunTest, AShutdownSignalBeforeTheStartCancelsWithNothingCounted)
{
    BatchFixture f;
    f.writeWavs ("in", 2);
    RecordingRender render;
    f.processor->setRenderFunctionForTesting (render.function());
    // Declared outside the block so that the flag is already lowered when the results are checked.
    BatchRun run;
    {
        const ScopedShutdownFlag shutdown;
        run = execute (f, batchOptions (f, "in", 2));
    }
    EXPECT_EQ (run.results.terminationCause, TerminationCause::Cancelled);
    // A stop before the start leaves the total at 0, whereas a stop during a run still counts the
    // files it did not reach.
    EXPECT_EQ (run.results.totalFiles, 0);
    EXPECT_EQ (run.exitCode(), 130);
    EXPECT_EQ (render.count(), 0u);
}

// An expired time limit must end its own run and leave no cancelled state in the processor for the
// next one.
TEST (HeadlessBatchRunTest, ARunWhoseTimeLimitRanOutDoesNotRefuseTheNext)
{
    BatchFixture f;
    f.writeWavs ("in", 3);
    RecordingRender render;
    f.processor->setRenderFunctionForTesting (render.function());
    auto options = batchOptions (f, "in", 1);
    // A limit of zero has run out before the first file can start, so all 3 files end up cancelled
    // without any timing in the test.
    options.timeLimit = std::chrono::milliseconds (0);

    const auto expired = execute (f, options);
    EXPECT_EQ (expired.results.terminationCause, TerminationCause::Cancelled);
    EXPECT_EQ (expired.results.cancelledFiles, 3);
    EXPECT_EQ (expired.exitCode(), 130);

    // Without a value there is no time limit, so the second run on the same processor has to
    // complete.
    options.timeLimit.reset();
    const auto next = execute (f, options);
    EXPECT_EQ (next.results.terminationCause, TerminationCause::Completed);
    EXPECT_EQ (next.results.successfulFiles, 3);
}

// Crosses both ways of stopping with both execution paths. The first render triggers the stop and
// still succeeds, so at least one file counts as successful.
TEST (HeadlessBatchRunTest, ACancelRequestOrShutdownSignalMidRunCountsTheRestAsCancelled)
{
    for (const bool bySignal : { false, true })
        for (const int threads : { 1, 2 })
        {
            BatchFixture f;
            f.writeWavs ("in", 4);
            // Atomic because pool threads call the render at the same time.
            std::atomic<int> calls { 0 };
            f.processor->setRenderFunctionForTesting (
                [&] (const juce::File&, const Processor::ProcessingOptions&, juce::uint32, juce::String&)
                {
                    // fetch_add returns the value before the increment, so exactly one render sees
                    // 0 and triggers the stop.
                    if (calls.fetch_add (1) == 0)
                    {
                        if (bySignal)
                            lumora::shutdown::detail::getShutdownFlag().store (true);
                        else
                            f.processor->cancelProcessing();
                    }
                    return Processor::RenderResult::Success;
                });
            const auto run = execute (f, batchOptions (f, "in", threads));
            // Lowered straight after the run, since the flag is process-wide and would cancel the
            // next loop pass before it started.
            lumora::shutdown::detail::getShutdownFlag().store (false);
            EXPECT_EQ (run.results.terminationCause, TerminationCause::Cancelled) << threads << bySignal;
            EXPECT_EQ (run.results.totalFiles, 4);
            EXPECT_GE (run.results.successfulFiles, 1);
            // On the pool a second file may already be rendering when the stop arrives, so the
            // exact number is not fixed. The bounds allow 1 to 3 successes, and the next check
            // ties the rest to cancelled: 2 successes, for example, need 2 cancelled files.
            EXPECT_LT (run.results.successfulFiles, 4) << threads << bySignal;
            EXPECT_EQ (run.results.successfulFiles + run.results.cancelledFiles, 4) << threads << bySignal;
            EXPECT_EQ (run.exitCode(), 130);
            // The summary line counts the cancelled files too.
            EXPECT_TRUE (run.out.contains ("Processing complete: " + juce::String (run.results.successfulFiles)
                                           + " successful, 0 failed, " + juce::String (run.results.cancelledFiles)
                                           + " cancelled, "))
                << run.out;
        }
}

// Exercises the run context without starting a batch: which run is registered as active, how
// tickets count outstanding jobs, and how a cancel spreads.
TEST (HeadlessBatchRunTest, RunContextBookkeeping)
{
    BatchFixture f;
    auto jobs = std::make_shared<lumora::JobContext>();
    auto active = std::make_shared<Processor::BatchRunContext> (jobs);
    // Shares the job context with active, so the two differ in nothing but identity, which is what
    // clearActiveBatchRunIf has to compare.
    auto other = std::make_shared<Processor::BatchRunContext> (jobs);
    f.processor->setActiveBatchRun (active);
    // Clearing with a context that is not the active one must do nothing, otherwise one run could
    // remove another run's registration.
    f.processor->clearActiveBatchRunIf (other);
    EXPECT_EQ (f.processor->getActiveBatchRun(), active);
    EXPECT_FALSE (f.processor->isCancellationRequested());

    {
        // A ticket holds the job context's count until it is released, once.
        Processor::BatchRunContext::SubmittedJobTicket ticket (active);
        EXPECT_TRUE (ticket.isActive());
        EXPECT_EQ (jobs->outstandingJobs(), 1);
        ticket.release();
        // The second release must not count again; if it did, the outstanding jobs would drop from
        // 0 to -1.
        ticket.release();
        EXPECT_EQ (jobs->outstandingJobs(), 0);
        // Releasing a ticket also marks a wake-up as pending on its run.
        EXPECT_TRUE (active->wakePending.load());
    }

    // One cancel on the run is seen in two places: the processor's own query, through the active
    // run, and the job context that the tickets count in.
    active->cancel();
    EXPECT_TRUE (f.processor->isCancellationRequested());
    EXPECT_TRUE (jobs->isCancelled());
    // A ticket taken after the cancel is inactive and leaves the count at 0, so no new work can
    // join a stopped run.
    Processor::BatchRunContext::SubmittedJobTicket late (active);
    EXPECT_FALSE (late.isActive());
    EXPECT_EQ (jobs->outstandingJobs(), 0);

    f.processor->clearActiveBatchRunIf (active);
    EXPECT_EQ (f.processor->getActiveBatchRun(), nullptr);
}

TEST (HeadlessBatchRunTest, AJobOfACancelledRunBooksNothingAndOneOfARunWithoutServicesFails)
{
    BatchFixture f;
    const auto source = f.writeWavs ("in", 1).getFirst();
    Processor::ProcessingOptions options;

    // Cancelled before the job is built, so the job gets no active ticket. Running it anyway must
    // leave the three counters at 0.
    auto cancelled = std::make_shared<Processor::BatchRunContext> (std::make_shared<lumora::JobContext>());
    cancelled->cancel();
    Processor::FileProcessingJob refused (cancelled, source, options);
    EXPECT_FALSE (refused.hasActiveTicket());
    refused.runJob();
    EXPECT_EQ (cancelled->results.successfulFiles + cancelled->results.failedFiles + cancelled->results.cancelledFiles, 0);

    // This context is given a job context and nothing else, so the job finds no processing
    // services and must book a failure with a message.
    auto bare = std::make_shared<Processor::BatchRunContext> (std::make_shared<lumora::JobContext>());
    bare->results.totalFiles = 1;
    juce::StringArray reported;
    // Collects the reported text so that it can be compared with the text stored in the results;
    // both must be the same single message.
    bare->reportError = [&reported] (const juce::String& text) { reported.add (text); };
    Processor::FileProcessingJob job (bare, source, options);
    job.runJob();
    EXPECT_EQ (bare->results.failedFiles, 1);
    EXPECT_EQ (reported, juce::StringArray ("Failed to process take1.wav: Processing services are not available"));
    EXPECT_EQ (bare->results.errors, reported);
    // The job object still exists here, so the count was brought back to 0 by runJob itself and
    // not by the job's destruction.
    EXPECT_EQ (bare->jobContext->outstandingJobs(), 0);
}

TEST (HeadlessBatchRunTest, AnUnreadableSourceFailsAlikeOnBothPathsAndFailFastStopsTheRest)
{
    struct Case
    {
        int threads;
        bool failFast;
        TerminationCause cause;
        int successful, failed, skipped;
    };
    // With one thread and fail-fast, take1 succeeds, take2 fails and the remaining three are
    // skipped, giving 1, 1 and 3. With four threads and no fail-fast, the other four files still
    // render, giving 4, 1 and 0.
    const Case cases[] = {
        { 1, true, TerminationCause::FailFast, 1, 1, 3 },
        { 4, false, TerminationCause::Completed, 4, 1, 0 },
    };

    for (const auto& c : cases)
    {
        BatchFixture f;
        const auto files = f.writeWavs ("in", 5);
        // The second file is take2.wav. The assertion stops the test if the overwrite fails, since
        // a readable file would make the expected counts meaningless.
        ASSERT_TRUE (files[1].replaceWithText ("this is no audio at all"));
        RecordingRender render;
        f.processor->setRenderFunctionForTesting (render.function());
        auto options = batchOptions (f, "in", c.threads);
        options.failFast = c.failFast;

        const auto run = execute (f, options);
        EXPECT_EQ (run.results.terminationCause, c.cause) << c.threads;
        EXPECT_EQ (run.results.successfulFiles, c.successful) << c.threads;
        EXPECT_EQ (run.results.failedFiles, c.failed) << c.threads;
        EXPECT_EQ (run.results.skippedFiles, c.skipped) << c.threads;
        EXPECT_EQ (run.results.cancelledFiles, 0);
        // One failed file is enough for exit code 1, even in the second case, where the
        // termination cause is Completed.
        EXPECT_EQ (run.exitCode(), 1);
        // The escaped bytes form one UTF-8 character, so the literal must go through fromUTF8 to
        // match the captured text. The reason that follows it is left unchecked.
        EXPECT_TRUE (run.err.contains (juce::String::fromUTF8 (
            "ERROR: Failed to process take2.wav: Failed to read input file: take2.wav \xe2\x80\x94 ")))
            << run.err;
        EXPECT_EQ (run.out.contains ("Fail-fast: stopping after first render failure\n"), c.failFast) << run.out;
        // One line per failure on standard error, however the log is set up.
        int failureLines = 0;
        for (const auto& line : juce::StringArray::fromLines (run.err))
            failureLines += line.startsWith ("ERROR: Failed to process take2.wav") ? 1 : 0;
        EXPECT_EQ (failureLines, 1) << run.err;
        ASSERT_EQ (run.results.errors.size(), 1);
        EXPECT_TRUE (run.results.errors[0].startsWith ("Failed to process take2.wav: Failed to read input file: take2.wav "));
        // The garbage file never reached the render.
        for (const auto& call : render.calls)
            EXPECT_NE (call.first, "take2.wav");
    }
}

// The callback throws on each report, and the run must still finish its files and go on reporting.
TEST (HeadlessBatchRunTest, AProgressCallbackThatThrowsDoesNotStopTheRun)
{
    for (const int threads : { 1, 2 })
    {
        BatchFixture f;
        f.writeWavs ("in", 3);
        RecordingRender render;
        f.processor->setRenderFunctionForTesting (render.function());
        auto options = batchOptions (f, "in", threads);
        std::mutex lock;
        std::vector<int> completed;
        options.progressCallback = [&] (const ProgressDispatcher::ProgressInfo& info)
        {
            {
                const std::lock_guard<std::mutex> guard (lock);
                // Recorded before the throw, so the list shows every report that arrived.
                completed.push_back (info.completedItems);
                EXPECT_EQ (info.totalItems, 3);
                EXPECT_EQ (info.taskName, "Batch Processing");
            }
            throw std::runtime_error ("listener broke");
        };
        const auto run = execute (f, options);
        EXPECT_EQ (run.results.successfulFiles, 3) << threads;
        // The order is exact on the pool path too: progress arrives once per finished file and
        // counts upwards, whichever file finishes first.
        EXPECT_EQ (completed, (std::vector<int> { 1, 2, 3 })) << threads;
    }
}

TEST (HeadlessBatchRunTest, AGraphWithSeveralOutputsRendersEachSelectedOutputOnTheSequentialPath)
{
    BatchFixture f;
    f.writeWavs ("in", 1);
    RecordingRender render;
    f.processor->setRenderFunctionForTesting (render.function());
    auto options = batchOptions (f, "in", 1);
    // Replaces the one-output preset of batchOptions with three outputs, nodes 2, 3 and 4, so one
    // file needs three renders.
    options.presetFile = f.writePreset ("three.lumorafx", presetJson ({ { 1, "Input", "In" }, { 2, "Output", "A" },
                                                                        { 3, "Output", "B" }, { 4, "Output", "C" } }));
    render.answer = [] (const juce::File&) { return Processor::RenderResult::Success; };

    const auto all = execute (f, options);
    // The three renders belong to one file, so they count as one success.
    EXPECT_EQ (all.results.successfulFiles, 1) << all.results.errors.joinIntoString ("\n");
    // An assertion rather than an expectation, because the next lines index into the list.
    ASSERT_EQ (render.calls.size(), 3u);
    EXPECT_EQ (render.calls[0].second, 2u);
    EXPECT_EQ (render.calls[1].second, 3u);
    EXPECT_EQ (render.calls[2].second, 4u);

    // A selection of no output node is the configuration's error, refused
    // before anything renders, as the dry run refuses it.
    options.outputSelectors = { "Nowhere" };
    const auto none = execute (f, options);
    EXPECT_EQ (none.results.terminationCause, TerminationCause::ConfigError);
    EXPECT_EQ (none.results.failedFiles, 0);
    ASSERT_EQ (none.results.errors.size(), 1);
    EXPECT_EQ (none.results.errors[0], "No output nodes matched selection: Nowhere");
    EXPECT_EQ (none.exitCode(), 2);
    // Still the 3 calls of the first run, so the refused selection rendered nothing.
    EXPECT_EQ (render.calls.size(), 3u);
    options.dryRun = true;
    EXPECT_EQ (execute (f, options).exitCode(), 2);
}

TEST (HeadlessBatchRunTest, AFailingOutputAmongSeveralFailsTheFileWithEveryReason)
{
    BatchFixture f;
    f.writeWavs ("in", 1);
    auto options = batchOptions (f, "in", 1);
    options.presetFile = f.writePreset ("three.lumorafx", presetJson ({ { 1, "Input", "In" }, { 2, "Output", "A" },
                                                                        { 3, "Output", "B" }, { 4, "Output", "C" } }));
    std::vector<juce::uint32> rendered;
    f.processor->setRenderFunctionForTesting (
        [&] (const juce::File&, const Processor::ProcessingOptions&, juce::uint32 nodeId, juce::String& error)
        {
            rendered.push_back (nodeId);
            // Node 3 is the middle output, so the test can tell whether the one after it is still
            // rendered.
            if (nodeId != 3)
                return Processor::RenderResult::Success;
            error = "disk full";
            return Processor::RenderResult::Failed;
        });

    const auto run = execute (f, options);
    // Without fail-fast the loop goes on after the failure, so node 4 is rendered although node 3
    // failed.
    EXPECT_EQ (rendered, (std::vector<juce::uint32> { 2, 3, 4 }));
    ASSERT_EQ (run.results.errors.size(), 1);
    // One error entry for the file: a summary with the number of failed outputs, then a line with
    // the failing node and its own reason.
    EXPECT_EQ (run.results.errors[0], "Failed to process take1.wav: Multi-output processing failed: 1 of 3 outputs failed\nNode 3: disk full");

    // Cleared so that the next check sees the renders of the fail-fast run alone, which stop at
    // node 3.
    rendered.clear();
    options.failFast = true;
    execute (f, options);
    EXPECT_EQ (rendered, (std::vector<juce::uint32> { 2, 3 }));
}

TEST (HeadlessBatchRunTest, IsolatedInfrastructureIsBuiltOnceAndSaysSoOnce)
{
    BatchFixture f;
    HeadlessBatchProcessorTestAccess::setVerbose (*f.processor, true);
    // In place before the first set-up, so the zero count below covers everything logged while the
    // infrastructure is being built.
    ScopedCapturingLogger log;
    juce::String error;
    ASSERT_TRUE (f.processor->initializeRenderingInfrastructure (error, false)) << error;
    auto* session = f.processor->getAudioSession();
    auto* adapter = f.processor->getDeviceAdapter();
    ASSERT_NE (session, nullptr);
    ASSERT_NE (adapter, nullptr);
    EXPECT_TRUE (adapter->isOfflineMode());
    EXPECT_TRUE (session->isOfflineRenderingMode());
    EXPECT_TRUE (session->hasEdit());
    EXPECT_EQ (f.processor->getNodeGraph()->getAudioSession(), static_cast<lumora::IAudioSession*> (session));
    EXPECT_EQ (log.count ("=== BATCH: Isolated infrastructure already initialized ==="), 0);

    ASSERT_TRUE (f.processor->initializeRenderingInfrastructure (error, false)) << error;
    ASSERT_TRUE (f.processor->initializeRenderingInfrastructure (error, true)) << error; // quiet: no line
    // Of the two repeated calls just the one that is not quiet logs the line, which makes 1.
    EXPECT_EQ (log.count ("=== BATCH: Isolated infrastructure already initialized ==="), 1);
    // The same pointers as before, so the repeated calls reused the session and the adapter
    // instead of building new ones.
    EXPECT_EQ (f.processor->getAudioSession(), session);
    EXPECT_EQ (f.processor->getDeviceAdapter(), adapter);
}

TEST (HeadlessBatchRunTest, CancelProcessingWithoutARunOnlyMarksTheRequest)
{
    BatchFixture f;
    EXPECT_FALSE (f.processor->isCancellationRequested());
    f.processor->cancelProcessing();
    EXPECT_TRUE (f.processor->isCancellationRequested());
    // The request cancels the next run before its start, and only that one.
    f.writeWavs ("in", 1);
    RecordingRender render;
    f.processor->setRenderFunctionForTesting (render.function());
    const auto cancelled = execute (f, batchOptions (f, "in", 1));
    EXPECT_EQ (cancelled.results.terminationCause, TerminationCause::Cancelled);
    // The pending request stops the run before its files are counted, so the total is 0 although
    // one file is waiting.
    EXPECT_EQ (cancelled.results.totalFiles, 0);
    EXPECT_EQ (cancelled.exitCode(), 130);
    EXPECT_EQ (render.count(), 0u);

    // The cancelled run used the request up; if it stayed set, this run would be cancelled as
    // well.
    const auto next = execute (f, batchOptions (f, "in", 1));
    EXPECT_EQ (next.results.terminationCause, TerminationCause::Completed);
    EXPECT_EQ (next.results.successfulFiles, 1);
}

// The first render starts a thread that destroys the processor, then waits until it sees the
// cancel. The destructor has to request that cancel and keep the object alive until the run has
// returned.
TEST (HeadlessBatchRunTest, DestroyingTheProcessorMidRunCancelsTheRunAndWaitsForIt)
{
    BatchFixture f;
    f.writeWavs ("in", 3);
    // The render must use this raw pointer, because f.processor is being reset on the other thread
    // at the same time.
    auto* processor = f.processor.get();
    std::thread destroyer;
    std::atomic<bool> destroyed { false }, renderReturned { false }, destroyedBeforeRunEnded { false };
    // std::function needs a copyable callable and an atomic cannot be copied, so the flag sits
    // behind a shared pointer that the copies share.
    processor->setRenderFunctionForTesting (
        [&, first = std::make_shared<std::atomic<bool>> (true)] (const juce::File&, const Processor::ProcessingOptions&,
                                                                 juce::uint32, juce::String& error)
        {
            // exchange returns true once, so a single destroyer thread is started however many
            // renders follow.
            if (first->exchange (false))
            {
                // The processor goes away on another thread while this render runs.
                destroyer = std::thread ([&] {
                    f.processor.reset();
                    destroyed = true;
                });
                while (! processor->isCancellationRequested())
                    std::this_thread::yield();
            }
            error = "stopped";
            renderReturned = true;
            return Processor::RenderResult::Cancelled;
        });

    const auto results = processor->executeProcessing (batchOptions (f, "in", 1));
    // Read before the message loop below is run, so a true value would mean that the destruction
    // had not waited for the run.
    destroyedBeforeRunEnded = destroyed.load();
    // The destruction needs the message thread for the graph's last steps.
    while (! destroyed.load())
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    // Joined before the thread object and the flags it writes to go out of scope; destroying a
    // thread that is still joinable would end the program.
    destroyer.join();

    EXPECT_TRUE (renderReturned.load());
    EXPECT_FALSE (destroyedBeforeRunEnded.load());
    EXPECT_EQ (results.terminationCause, TerminationCause::Cancelled);
    // The run still returns complete counts: the file that was rendering and the two that never
    // started add up to 3 cancelled.
    EXPECT_EQ (results.totalFiles, 3);
    EXPECT_EQ (results.cancelledFiles, 3);
}

// Both execution paths fan a file out over its outputs through one loop: a
// cancel during the first output stops the file's other outputs, a failing
// output under --fail-fast stops the run, and only a run whose every output
// succeeded says it completed successfully.
TEST (HeadlessBatchRunTest, BothPathsStopAFilesOutputsAlike)
{
    enum class Scenario
    {
        CancelDuringFirstOutput,
        FailFastWithAFailingOutput,
        AllSucceed
    };
    struct Case
    {
        int threads; // 1: the sequential path; 2: the pool
        Scenario scenario;
        // written counts outputs rendered successfully; the other four count files.
        int written, successful, failed, skipped, cancelled;
        TerminationCause cause;
        int exitCode;
        bool saysAllCompleted;
        const char* failureCategory; // of the failed file's error record; empty: no file failed
    };
    // In the cancel cases no output succeeds and both files are cancelled. In the fail-fast cases
    // take1 renders node 2 and fails at node 3, so 1 is written, while take2 counts as skipped and
    // not as cancelled. When everything succeeds, 2 files with 3 outputs each make 6.
    const Case cases[] = {
        { 1, Scenario::CancelDuringFirstOutput, 0, 0, 0, 0, 2, TerminationCause::Cancelled, 130, false, "" },
        { 2, Scenario::CancelDuringFirstOutput, 0, 0, 0, 0, 2, TerminationCause::Cancelled, 130, false, "" },
        { 1, Scenario::FailFastWithAFailingOutput, 1, 0, 1, 1, 0, TerminationCause::FailFast, 1, false, "File System" },
        { 2, Scenario::FailFastWithAFailingOutput, 1, 0, 1, 1, 0, TerminationCause::FailFast, 1, false, "File System" },
        { 1, Scenario::AllSucceed, 6, 2, 0, 0, 0, TerminationCause::Completed, 0, false, "" }, // the pool's line only
        { 2, Scenario::AllSucceed, 6, 2, 0, 0, 0, TerminationCause::Completed, 0, true, "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.threads << " threads, scenario " << (int) c.scenario);
        BatchFixture f;
        f.writeWavs ("in", 2);
        auto options = batchOptions (f, "in", c.threads);
        options.presetFile = f.writePreset ("three.lumorafx", presetJson ({ { 1, "Input", "In" }, { 2, "Output", "A" },
                                                                            { 3, "Output", "B" }, { 4, "Output", "C" } }));
        options.failFast = c.scenario == Scenario::FailFastWithAFailingOutput;
        options.verbose = true;

        auto* processor = f.processor.get();
        // A render running beside the one that stops the run sees the stop as
        // a real render does: it ends cancelled (or, should the stop never
        // come, succeeds after a while, which the counts then show).
        const auto cancelledOnceStopped = [processor]
        {
            // The wait is bounded so that a missing stop shows up as wrong counts instead of a
            // hanging test.
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds (5);
            while (! processor->isCancellationRequested() && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            // Asked again because the loop can end for either reason, the stop or the time limit.
            return processor->isCancellationRequested() ? Processor::RenderResult::Cancelled
                                                        : Processor::RenderResult::Success;
        };
        std::mutex lock;
        std::vector<std::pair<juce::String, juce::uint32>> calls;
        std::atomic<int> written { 0 };
        std::atomic<bool> first { true };
        processor->setRenderFunctionForTesting (
            [&] (const juce::File& source, const Processor::ProcessingOptions&, juce::uint32 nodeId, juce::String& error)
            {
                {
                    const std::lock_guard<std::mutex> guard (lock);
                    calls.emplace_back (source.getFileName(), nodeId);
                }
                auto result = Processor::RenderResult::Success;
                if (c.scenario == Scenario::CancelDuringFirstOutput)
                {
                    // The first render asks for the cancel and then, like any render beside it,
                    // goes through the wait below, so none of them reports success.
                    if (first.exchange (false))
                        processor->cancelProcessing();
                    result = cancelledOnceStopped();
                }
                else if (c.scenario == Scenario::FailFastWithAFailingOutput)
                {
                    if (source.getFileName() == "take1.wav" && nodeId == 3)
                    {
                        error = "disk full";
                        // Returns at once so that the reason stays "disk full"; the code below
                        // would replace it with the text for a cancelled render.
                        return Processor::RenderResult::Failed;
                    }
                    // On the pool take2 may be rendering beside take1. Holding it until the stop
                    // keeps it from succeeding first and changing the counts.
                    if (source.getFileName() == "take2.wav")
                        result = cancelledOnceStopped();
                }
                if (result == Processor::RenderResult::Success)
                    ++written;
                else
                    error = "Rendering cancelled";
                return result;
            });

        ScopedCapturingLogger log;
        const auto run = execute (f, options);
        EXPECT_EQ (written.load(), c.written);
        EXPECT_EQ (run.results.successfulFiles, c.successful) << run.results.errors.joinIntoString ("\n");
        EXPECT_EQ (run.results.failedFiles, c.failed);
        EXPECT_EQ (run.results.skippedFiles, c.skipped);
        EXPECT_EQ (run.results.cancelledFiles, c.cancelled);
        EXPECT_EQ (run.results.terminationCause, c.cause);
        EXPECT_EQ (run.exitCode(), c.exitCode);
        EXPECT_EQ (log.count ("=== THREAD POOL: All jobs completed successfully ==="), c.saysAllCompleted ? 1 : 0);

        // Every render went to one output of one file; a stopped file rendered
        // no output after the one that stopped it.
        for (const auto& [file, node] : calls)
        {
            EXPECT_NE (node, 0u) << file;
            if (c.scenario == Scenario::CancelDuringFirstOutput)
            {
                // Both files may have started on the pool, but neither may get past its first
                // output, node 2.
                EXPECT_EQ (node, 2u) << file;
            }
            if (c.scenario == Scenario::FailFastWithAFailingOutput)
            {
                EXPECT_FALSE (file == "take1.wav" && node == 4) << "an output after the failing one was rendered";
            }
        }

        // The failure is classed by its reason; a file a stop left unfinished
        // (the one cancelled, or one fail-fast stopped) is "Cancelled".
        ASSERT_NE (run.results.batchErrors, nullptr);
        const auto& errors = *run.results.batchErrors;
        auto categories = errors.getAllCategories();
        // Removed before the comparison so that what is left is the category of the real failure,
        // or nothing when no file failed.
        categories.removeString ("Cancelled");
        EXPECT_EQ (categories, *c.failureCategory == '\0' ? juce::StringArray() : juce::StringArray (c.failureCategory)) << errors.getAllCategories().joinIntoString (", ");
        if (c.scenario == Scenario::CancelDuringFirstOutput)
        {
            EXPECT_GE (errors.getErrorsByCategory ("Cancelled").size(), 1);
        }
    }
}

// A file whose preset has no output node fails with the one message for it,
// whichever entry renders it.
TEST (HeadlessBatchRunTest, NoOutputNodeIsToldWithOneMessage)
{
    BatchFixture f;
    const auto source = f.writeWavs ("in", 1).getFirst();
    // Loaded directly, because the two entry points below are called without a batch run that
    // would load the preset. The graph has an input and a gain node but no output.
    ASSERT_TRUE (f.processor->loadPreset (
        f.writePreset ("none.lumorafx", presetJson ({ { 1, "Input", "In" }, { 3, "Gain", "Trim" } })), false));
    // This render would succeed, so the Failed results below come from the missing output node and
    // not from rendering.
    f.processor->setRenderFunctionForTesting (
        [] (const juce::File&, const Processor::ProcessingOptions&, juce::uint32, juce::String&)
        { return Processor::RenderResult::Success; });
    const Processor::ProcessingOptions options;

    juce::String single, multiple;
    EXPECT_EQ (f.processor->processFile (source, options, single), Processor::RenderResult::Failed);
    EXPECT_EQ (f.processor->processFileWithMultipleOutputs (source, options, multiple), Processor::RenderResult::Failed);
    EXPECT_EQ (single, "No output nodes found in preset");
    EXPECT_EQ (multiple, single);
}

TEST (HeadlessBatchRunTest, TheRunHoldsItsPresetNameForTheMetadataOfItsRendersAndPutsTheEarlierOneBack)
{
    // The name is process-wide, so it is kept here and put back on the last line for the tests
    // that follow.
    const auto earlier = TracktionProcessedFileCache::getMetadataPresetName();
    // A known value that differs from the preset's name, so the check after each run can tell that
    // it was restored.
    TracktionProcessedFileCache::setMetadataPresetName ("Earlier");

    for (const bool renderThrows : { false, true })
    {
        BatchFixture f;
        f.writeWavs ("in", 2);
        std::mutex lock;
        juce::StringArray seen;
        f.processor->setRenderFunctionForTesting (
            [&] (const juce::File&, const Processor::ProcessingOptions&, juce::uint32, juce::String&)
            {
                {
                    const std::lock_guard<std::mutex> guard (lock);
                    // Read inside the render, the moment at which the run's own preset name has to
                    // be in place.
                    seen.add (TracktionProcessedFileCache::getMetadataPresetName());
                }
                if (renderThrows)
                    throw std::runtime_error ("render broke");
                return Processor::RenderResult::Success;
            });
        auto options = batchOptions (f, "in", 1);
        // The expected name is the file name without its extension, here "Warm".
        options.presetFile = f.writePreset ("Warm.lumorafx", presetJson ({ { 1, "Input", "In" }, { 2, "Output", "Out" } }));
        // The test is about the preset name alone, so it accepts a render exception that leaves
        // the run as well as one that is handled inside it.
        try
        {
            execute (f, options);
        }
        catch (const std::exception&)
        {
        }

        // Two entries are expected in both passes, so a render that throws on the first file does
        // not keep the second from being rendered.
        EXPECT_EQ (seen, juce::StringArray ("Warm", "Warm")) << renderThrows;
        EXPECT_EQ (TracktionProcessedFileCache::getMetadataPresetName(), "Earlier") << renderThrows;
    }

    TracktionProcessedFileCache::setMetadataPresetName (earlier);
}
