#include "lumora_engine_bridge/HeadlessBatch/HeadlessBatchProcessor.h"

#include <iostream>

#include "lumora_core/utils/LameBitrateIndex.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/OutputRenderSettings.h"
#include "lumora_core/render/RenderOutputSwapGuard.h"
#include "lumora_core/render/RenderPipelineBuilder.h"
#include "lumora_core/utils/ConsoleProgressReporter.h"
#include "lumora_core/utils/FileNamingUtility.h"
#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraFormatManager.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/MessageLoopGate.h"
#include "lumora_core/utils/MessageThreadInvoker.h"
#include "lumora_core/utils/MetadataPreservationUtility.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <exception>

// The render side of a batch: render contexts and progress for a run, the
// per-output render on a leased context, and the insert-mode render through the
// offline pipeline with its in-place swap and metadata files.

namespace
{
constexpr const char* logCategory = "HeadlessBatchProcessor";
constexpr int leaseTimeoutMs = 30000;
constexpr int selectionTimeoutMs = 5000;
constexpr int messageThreadStartupMs = 5000;
constexpr const char* fileRecordTaskName = "Batch Processing";

bool headlessTraceEnabled()
{
    return LumoraDebug::debugLevel.load (std::memory_order_relaxed) >= 3
        || lumora::environment::isTruthyEnvFlag ("LUMORA_HEADLESS_TRACE")
        || lumora::environment::isTruthyEnvFlag ("LUMORA_TRACE_LOGS")
        || lumora::environment::isTruthyEnvFlag ("LUMORA_VERBOSE_LOGS");
}

void trace (const juce::String& text)
{
    if (headlessTraceEnabled())
        lumora::logging::write (lumora::logging::Severity::Trace, logCategory, text);
}

void warn (const juce::String& text) { lumora::logging::write (lumora::logging::Severity::Warn, logCategory, text); }

juce::String joinIds (const juce::Array<NodeID>& ids, const juce::String& separator)
{
    juce::StringArray parts;
    for (const auto id : ids)
        parts.add (juce::String (id));
    return parts.joinIntoString (separator);
}

/** The default target of a normalisation type given without a target. */
float defaultTargetFor (LumoraNodes::NormalizationType type, float current)
{
    switch (type)
    {
        case LumoraNodes::NormalizationType::Peak: return -1.0f;
        case LumoraNodes::NormalizationType::RMS:  return -20.0f;
        case LumoraNodes::NormalizationType::LUFS: return -14.0f;
        case LumoraNodes::NormalizationType::None: return current;
    }
    return 0.0f;
}

/** Lets a render's progress through only when its whole percentage or its
    stage changes. The render reports every block (about two thousand times
    for ten seconds of audio), the dispatcher shows a few records a second,
    and every record queued takes the dispatcher's lock, which the workers
    share. Used by the one thread that runs the render. */
class ProgressThinner
{
public:
    bool shouldPass (float fraction, const juce::String& stage)
    {
        const int percent = juce::jlimit (0, 100, (int) std::floor (fraction * 100.0f));
        if (percent == lastPercent && stage == lastStage)
            return false;
        lastPercent = percent;
        lastStage = stage;
        return true;
    }

private:
    int lastPercent = -1;
    juce::String lastStage;
};

/** The share of a file's progress that the output being rendered on this
    thread covers: a file rendered through n outputs reports output i's
    fraction f as (i + f) / n, so that its progress runs once from 0 to 1.
    Set around each output's render by the thread that renders it. */
struct OutputShare
{
    int index = 0;
    int count = 1;

    float of (float fraction) const noexcept
    {
        return ((float) index + juce::jlimit (0.0f, 1.0f, fraction)) / (float) std::max (1, count);
    }
};

thread_local OutputShare currentOutputShare;

/** Sets the share for one output's render and restores the previous one. */
struct ScopedOutputShare
{
    ScopedOutputShare (int index, int count) : previous (currentOutputShare) { currentOutputShare = { index, count }; }
    ~ScopedOutputShare() { currentOutputShare = previous; }
    const OutputShare previous;
};

/** Remembers and restores a graph's change-message suppression. */
struct ChangeMessageScope
{
    LumoraNodeGraph* graph = nullptr;
    bool engaged = false;

    ~ChangeMessageScope()
    {
        if (graph == nullptr)
            return;
        graph->setBypassSwapThrottling (false);
        if (engaged)
            graph->setChangeNotificationsSuppressed (false);
    }
};
} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Render contexts and progress for a run

bool HeadlessBatchProcessor::ensureOwnHeadlessMessageThread()
{
    const std::lock_guard<std::mutex> lock (headlessMessageThreadMutex);
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        return false;
    if (headlessMessageThread != nullptr && headlessMessageThread->isWorkerRunning())
        return false;
    if (lumora::threading::HeadlessMessageThread::getActive().isWorkerRunning())
        return false;
    headlessMessageThread.reset();
    headlessMessageThread = std::make_unique<lumora::threading::HeadlessMessageThread> (
        lumora::threading::HeadlessMessageThread::ThreadFactory {}, std::chrono::milliseconds (messageThreadStartupMs));
    return true;
}

bool HeadlessBatchProcessor::ownsHeadlessMessageThread() const
{
    const std::lock_guard<std::mutex> lock (headlessMessageThreadMutex);
    return headlessMessageThread != nullptr;
}

bool HeadlessBatchProcessor::initializeResourcePool (juce::String& errorText)
{
    logDebug ("Initializing render context pool...", verbose);
    try
    {
        // Work posted to the message thread needs someone to run it: the JUCE
        // loop, or a headless message thread made once, before any job starts.
        ensureOwnHeadlessMessageThread();

        int threads = threadCount > 0 ? threadCount : (int) std::thread::hardware_concurrency();
        threads = std::max (1, threads);
        const auto initial = (size_t) std::min (threads, 8);
        const auto maximum = (size_t) std::min (threads, 256);

        renderContextPool.reset();
        if (engine == nullptr)
        {
            errorText = "Exception during resource pool initialization: no engine";
            return false;
        }
        // Batch contexts own an Edit each (not cache-owned); the preset is loaded
        // into every leased context from the run's preset data.
        renderContextPool = std::make_unique<RenderContextPool> (*engine, initial, maximum, false, coreContext);
        logDebug ("Render context pool initialized with " + juce::String ((int) initial) + " initial contexts, max "
                      + juce::String ((int) maximum),
                  verbose);
        return true;
    }
    catch (const std::exception& e)
    {
        errorText = "Exception during resource pool initialization: " + juce::String (e.what());
        return false;
    }
}

void HeadlessBatchProcessor::initializeProgressDispatcher (const ProcessingOptions& options)
{
    try
    {
        if (progressDispatcher != nullptr)
            progressDispatcher->stop (5000);
        ProgressDispatcher::DispatchConfig config;
        config.updatesPerSecond = 5.0;
        config.coalesceUpdates = true;
        config.useMessageThread = false;
        // The console reporter, when there is one, is the one that shows
        // progress and failures: two writers on one console line garble it
        // and print every failure twice.
        config.enableConsoleOutput = options.progress && progressReporter == nullptr;
        config.verboseConsole = options.verbose;
        config.maxQueueSize = 100;
        progressDispatcher = std::make_unique<ProgressDispatcher> (config);
        progressCallback = options.progressCallback;
        auto user = options.progressCallback;
        progressDispatcher->start ([this, user] (const ProgressDispatcher::ProgressInfo& info)
                                   { forwardProgressRecord (info, user); });
    }
    catch (const std::exception& e)
    {
        logDebug ("Warning: Failed to initialize progress dispatcher: " + juce::String (e.what()), verbose);
    }
}

void HeadlessBatchProcessor::setProgressReporterForTesting (std::unique_ptr<ConsoleProgressReporter> reporter)
{
    progressReporter = std::move (reporter);
}

void HeadlessBatchProcessor::forwardProgressRecord (
    const ProgressDispatcher::ProgressInfo& info,
    const std::function<void (const ProgressDispatcher::ProgressInfo&)>& userCallback)
{
    // A file's own records carry its render's fraction and phase. The run's
    // records of finished files ("Batch Processing", a count of files) reach
    // the reporter directly from the jobs, as completions and failures: taken
    // as a fraction of a file they would count the finished file twice.
    if (progressReporter != nullptr && info.currentFile.isNotEmpty() && info.taskName != fileRecordTaskName)
    {
        try
        {
            const auto file = juce::File::isAbsolutePath (info.currentFile)
                                ? juce::File (info.currentFile)
                                : juce::File::getCurrentWorkingDirectory().getChildFile (info.currentFile);
            progressReporter->processingPhaseForFile (file, (float) info.progress, info.taskName);
        }
        catch (...)
        {
            logDebug ("Processing: " + info.currentFile + " (" + juce::String (info.completedItems) + "/"
                          + juce::String (info.totalItems) + ")",
                      verbose);
        }
    }

    // The file jobs hand their own "Batch Processing" records to the user's
    // callback directly, in booking order; the dispatcher brings it the rest
    // (render phases), so that every record reaches it once.
    if (! userCallback || info.taskName == fileRecordTaskName)
        return;
    try
    {
        userCallback (info);
    }
    catch (const std::exception& e)
    {
        logDebug ("Warning: User progress callback threw exception: " + juce::String (e.what()), verbose);
    }
    catch (...)
    {
        logDebug ("Warning: User progress callback threw unknown exception", verbose);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// One output on a leased context

RenderContextPool::ContextLease HeadlessBatchProcessor::acquireAndInitializeContext (
    juce::String& errorText, juce::uint32 outputNodeId, int timeoutMs, const RenderContextPool::GraphRequest& request)
{
    if (renderContextPool == nullptr)
    {
        errorText = "Render context pool not initialized";
        return {};
    }
    if (presetData.isVoid())
    {
        errorText = "No preset data available for context initialization - preset must be loaded first";
        return {};
    }
    auto lease = renderContextPool->acquireContext (timeoutMs);
    if (! lease.isValid())
    {
        errorText = "Failed to acquire render context from pool (timeout or shutdown)";
        return {};
    }
    if (const auto initialised = renderContextPool->initializeContext (*lease.get(), presetData, outputNodeId, request);
        initialised.failed())
    {
        errorText = "Failed to initialize render context with preset data: " + initialised.getErrorMessage();
        lease.release();
        return {};
    }
    return lease;
}

bool HeadlessBatchProcessor::setContextActiveOutputNode (RenderContextPool::ContextLease& lease,
                                                         unsigned int outputNodeId, juce::String& errorText)
{
    if (! lease.isValid())
    {
        errorText = "Invalid render context provided for output selection";
        return false;
    }
    auto* graph = lease->nodeGraph.get();
    if (graph == nullptr)
    {
        errorText = "Render context is missing a node graph";
        return false;
    }
    lumora::IRenderPipelineGraph& view = *graph;
    const auto previous = view.getActiveOutputSettings().nodeId;
    if (previous == outputNodeId)
        return true;

    bool selected = false;
    if (headlessMode || juce::MessageManager::getInstanceWithoutCreating() == nullptr)
    {
        selected = view.selectOutputForRender ((NodeID) outputNodeId);
    }
    else if (juce::MessageManager::getInstanceWithoutCreating()->isThisTheMessageThread())
    {
        selected = view.selectOutputForRender ((NodeID) outputNodeId);
    }
    else
    {
        // The invoker answers whether the work ran; its own answer comes back
        // through shared state. Work that has not started in time never runs,
        // and work that has started is waited for, so the graph outlives it.
        const auto answer = std::make_shared<std::atomic<bool>> (false);
        const bool ran = MessageThreadInvoker::invokeBlocking (
            [&view, outputNodeId, answer] { answer->store (view.selectOutputForRender ((NodeID) outputNodeId)); },
            selectionTimeoutMs, "HeadlessBatchProcessor::setContextActiveOutputNode");
        selected = ran && answer->load();
    }

    if (! selected && view.getActiveOutputSettings().nodeId != outputNodeId)
    {
        errorText = "Failed to activate output node " + juce::String (outputNodeId) + " in render context";
        return false;
    }

    if (headlessTraceEnabled())
    {
        const auto fingerprint = view.computeGraphFingerprint();
        const auto outputs = view.getOutputNodes();
        trace ("Pre-reprime state: activeOutputNode=" + juce::String (view.getActiveOutputSettings().nodeId)
               + ", nodeCount=" + juce::String (fingerprint.nodeCount) + ", connectionCount="
               + juce::String (fingerprint.connectionCount)
               + ", outputNodes=" + (outputs.isEmpty() ? juce::String ("(none)") : joinIds (outputs, " ")));
        trace ("Re-priming graph for output node " + juce::String (outputNodeId) + " (was " + juce::String (previous)
               + ")");
    }
    if (const auto primed = graph->primeForOfflineRender(); primed.failed())
        logDebug ("Priming for output node " + juce::String (outputNodeId) + " did not complete: "
                      + primed.getErrorMessage() + " (the render builds its own graph)",
                  verbose);
    trace ("Post-reprime state: activeOutputNode=" + juce::String (view.getActiveOutputSettings().nodeId)
           + ", completed outputNode=" + juce::String (outputNodeId));
    return true;
}

std::optional<juce::File> HeadlessBatchProcessor::determineOutputFileWithContext (
    RenderContextPool::ContextLease& lease, const juce::File& source, const ProcessingOptions& options,
    int outputNodeId, const LumoraNodes::RenderSettings& settings, juce::String& errorText)
{
    errorText.clear();
    if (lease.isValid() && lease->fileNaming != nullptr && lease->nodeGraph != nullptr)
    {
        const auto active = lease->nodeGraph->getActiveOutputSettings();
        return lumora::resolveOutputPath (*lease->fileNaming, active, source, options, (juce::uint32) outputNodeId,
                                          settings, errorText);
    }
    return source.getSiblingFile (source.getFileNameWithoutExtension() + "_output_" + juce::String (outputNodeId)
                                  + ".wav");
}

LumoraNodes::RenderSettings HeadlessBatchProcessor::settingsWithOverrides (const lumora::OutputRenderSettings& active,
                                                                           const ProcessingOptions& options,
                                                                           int outputNodeId, bool announce) const
{
    auto settings = active.renderSettings;
    bool normalizationOverridden = false, targetOverridden = false;
    const auto noteKey = [&] (const juce::String& key)
    {
        const auto canonical = key.trim().toLowerCase();
        normalizationOverridden = normalizationOverridden || canonical == "normalization";
        targetOverridden = targetOverridden || canonical == "target-loudness";
    };
    const auto& keys = options.renderOverrides.getAllKeys();
    const auto& values = options.renderOverrides.getAllValues();
    for (int i = 0; i < keys.size(); ++i)
    {
        HeadlessBatchInternal::applyOverrideToRenderSettings (settings, keys[i], values[i]);
        noteKey (keys[i]);
        if (announce)
            logDebug ("Applied CLI override: " + keys[i] + "=" + values[i], true);
    }
    for (const auto& entry : options.outputOverrides)
    {
        if (! HeadlessBatchInternal::matchesOutputSelector (entry.target, (juce::uint32) outputNodeId, active.displayName))
            continue;
        HeadlessBatchInternal::applyOverrideToRenderSettings (settings, entry.key, entry.value);
        noteKey (entry.key);
        if (announce)
            logDebug ("Applied per-output override for '" + active.displayName + "': " + entry.key + "="
                          + entry.value.trim(),
                      true);
    }
    if (normalizationOverridden && ! targetOverridden)
        settings.targetLoudness = defaultTargetFor (settings.normalizationType, settings.targetLoudness);
    return settings;
}

void HeadlessBatchProcessor::logAlreadyClaimed (const juce::File& target)
{
    // A skipped output is the user's business: it goes to standard error as
    // well as to the run's log, in one write so that workers' lines never mix.
    const auto line = "Skipping: output path already claimed by another file in this batch: " + target.getFullPathName();
    std::cerr << (line + "\n").toStdString() << std::flush;
    if (juce::Logger::getCurrentLogger() != nullptr)
        juce::Logger::writeToLog (line);
}

void HeadlessBatchProcessor::waitForEarlierFilesToClaim()
{
    // The pool starts its jobs in the order they were submitted, the run's file
    // order, and a job stays listed until it has finished: a file listed before
    // this one that has not claimed yet will claim or finish. Which of two
    // sources naming one path writes it so follows the file order, not the
    // threads' timing. Nothing here holds a render context, so the earlier
    // files can always get one.
    auto* self = dynamic_cast<FileProcessingJob*> (juce::ThreadPoolJob::getCurrentThreadPoolJob());
    auto* pool = threadPool.get();
    if (self == nullptr || pool == nullptr)
        return;
    while (! isCancellationRequested())
    {
        const int listedBefore = pool->getNumJobs();
        bool found = false, waiting = false;
        for (int i = 0; ! found && ! waiting; ++i)
        {
            auto* job = pool->getJob (i);
            if (job == nullptr)
                break;
            found = job == self;
            if (auto* file = dynamic_cast<FileProcessingJob*> (job); ! found && file != nullptr)
                waiting = ! outputReservations.claimOf (file->getSource()).has_value();
        }
        if (! waiting && (! found || pool->getNumJobs() == listedBefore))
            return; // a scan that no removal shifted saw every earlier file claimed
        if (waiting)
            outputReservations.waitForNextClaim (10);
    }
}

lumora::OutputPathReservationSet::SourceClaim HeadlessBatchProcessor::claimOutputsOfSource (
    const juce::File& source, const ProcessingOptions& options, int outputNodeId,
    const RenderContextPool::GraphRequest& request)
{
    if (auto made = outputReservations.claimOf (source))
        return *made;

    // The outputs of the file: as the options list them (the sequential path
    // and the all-outputs loop list every one), else this one alone.
    juce::Array<juce::uint32> ids;
    if (options.outputNodeIds.contains ((juce::uint32) outputNodeId))
        ids = options.outputNodeIds;
    else
        ids.add ((juce::uint32) outputNodeId);

    // The paths are named on a context only read: each output is selected in
    // turn and the selection put back, so the context keeps its prepared graph
    // for the renders. An output that cannot be selected is left out; its
    // render tells why.
    lumora::OutputPathReservationSet::SourceClaim proposal;
    juce::String leaseError;
    auto readRequest = request;
    readRequest.readOnly = true;
    auto lease = acquireAndInitializeContext (leaseError, (juce::uint32) outputNodeId, leaseTimeoutMs, readRequest);
    if (lease.isValid())
    {
        auto& graph = *lease->nodeGraph;
        const auto outputs = graph.getOutputNodes();
        const auto previousActive = graph.getActiveOutputNode();
        lumora::OutputPathReservationSet ownPaths; // two outputs of this file naming one path
        for (const auto id : ids)
        {
            if (proposal.targets.count (id) != 0 || proposal.refusals.count (id) != 0 || ! outputs.contains ((NodeID) id)
                || ! graph.selectOutputForRender ((NodeID) id) || graph.getActiveOutputNode() != (NodeID) id)
                continue;
            const auto active = graph.getActiveOutputSettings();
            const auto settings = settingsWithOverrides (active, options, (int) id, false);

            // The path is named once (a counter token counts once per output), as
            // if existing files were replaced: a file an earlier source of this
            // batch has written is that source's claim, not a file to keep.
            auto naming = options;
            naming.useOutputPathTemplates = HeadlessBatchInternal::hasExplicitCliPathTemplateOverride (options, id,
                                                                                                      active.displayName);
            if (! settings.overwriteSource)
                naming.overwriteOutputs = true;
            juce::String error;
            const auto target = determineOutputFileWithContext (lease, source, naming, (int) id, settings, error);
            if (! target.has_value())
                proposal.refusals[id] = error;
            else if (! ownPaths.claim (*target))
            {
                logAlreadyClaimed (*target);
                proposal.refusals[id] = {};
            }
            else
                proposal.targets[id] = *target;
        }
        if (previousActive != 0)
            graph.selectOutputForRender (previousActive);
        else
            graph.clearActiveOutputSelection();
    }
    lease.release();

    // A held path whose file exists and may not be replaced is skipped, once
    // the path is this source's: no source of the batch has written it.
    const auto keepsExisting = [&source, &options] (juce::uint32, const juce::File& target)
    {
        return HeadlessBatchInternal::keepsExistingOutput (target, HeadlessBatchInternal::targetIsSource (target, source),
                                                           options);
    };
    waitForEarlierFilesToClaim();
    auto claim = outputReservations.claimForSource (source, std::move (proposal), keepsExisting);
    for (const auto& taken : claim.taken)
        logAlreadyClaimed (taken);
    return claim;
}

HeadlessBatchProcessor::RenderResult HeadlessBatchProcessor::renderWithResourcePoolForNode (
    const juce::File& source, const ProcessingOptions& options, int outputNodeId, juce::String& errorText)
{
    if (isCancellationRequested())
    {
        errorText = "Processing cancelled";
        return RenderResult::Cancelled;
    }
    if (renderContextPool == nullptr)
    {
        errorText = "Render context pool not initialized";
        return RenderResult::Failed;
    }
    // Id 0 is every selected output, each rendered by a call of its own.
    if (outputNodeId == 0)
        return renderSelectedOutputs (source, options, errorText);
    {
        const std::lock_guard<std::mutex> lock (metadataPresetMutex);
        metadataPresetName = getPresetNameForMetadata (options);
    }

    // A render names its source's format, so that a context whose graph last
    // rendered this preset for a source like it keeps that graph.
    RenderContextPool::GraphRequest request;
    if (const auto reader = lumora::LumoraFormatManager::createReaderFor (source))
        request.sourceFormat = RenderContextPool::formatKeyOf (*reader);

    // The source claims the paths of all its outputs in one step before the
    // first of them renders, so that of two sources naming the same files one
    // writes them all and the other none (each output claiming on its own, two
    // sources rendered at once could each win one and both end up skipped).
    std::optional<juce::File> output;
    const auto claim = claimOutputsOfSource (source, options, outputNodeId, request);
    if (! claim.granted)
        return RenderResult::Skipped;
    if (const auto refusal = claim.refusals.find ((juce::uint32) outputNodeId); refusal != claim.refusals.end())
    {
        errorText = refusal->second;
        return errorText.isEmpty() ? RenderResult::Skipped : RenderResult::Failed;
    }
    if (const auto held = claim.targets.find ((juce::uint32) outputNodeId); held != claim.targets.end())
    {
        output = outputReservations.takeTarget (source, (juce::uint32) outputNodeId);
        if (! output.has_value())
        {
            // A render of this output took its path before.
            logAlreadyClaimed (held->second);
            return RenderResult::Skipped;
        }
    }

    auto lease = acquireAndInitializeContext (errorText, (juce::uint32) std::max (outputNodeId, 0), leaseTimeoutMs, request);
    if (! lease.isValid())
    {
        errorText << " (for node " << juce::String (outputNodeId) << ")";
        return RenderResult::Failed;
    }
    struct LeaseRelease
    {
        RenderContextPool::ContextLease& lease;
        ~LeaseRelease() { lease.release(); }
    } releaseOnExit { lease };

    lumora::IRenderPipelineGraph& graph = *lease->nodeGraph;

    const auto outputs = graph.getOutputNodes();
    if (! outputs.contains ((NodeID) outputNodeId))
    {
        errorText = "Target output node " + juce::String (outputNodeId)
                  + " not found in initialized graph. Available outputs: [" + joinIds (outputs, ", ")
                  + "]. Graph may have stale state from previous render.";
        return RenderResult::Failed;
    }
    if (! setContextActiveOutputNode (lease, (unsigned int) outputNodeId, errorText))
        return RenderResult::Failed;

    const auto active = graph.getActiveOutputSettings();
    if ((int) active.nodeId != outputNodeId)
    {
        errorText = "Output node " + juce::String (outputNodeId) + " not found in context's nodeGraph";
        return RenderResult::Failed;
    }

    const auto settings = settingsWithOverrides (active, options, outputNodeId, verbose);
    if (! output.has_value())
    {
        // An output the source's claim left out (it could not be selected
        // then, or it was not among the source's outputs) claims alone.
        auto naming = options;
        naming.useOutputPathTemplates = HeadlessBatchInternal::hasExplicitCliPathTemplateOverride (
            options, (juce::uint32) outputNodeId, active.displayName);
        juce::String pathError;
        output = determineOutputFileWithContext (lease, source, naming, outputNodeId, settings, pathError);
        if (! output.has_value())
        {
            errorText = pathError;
            return pathError.isEmpty() ? RenderResult::Skipped : RenderResult::Failed;
        }
        if (! outputReservations.claim (*output))
        {
            logAlreadyClaimed (*output);
            return RenderResult::Skipped;
        }
    }
    lease.setProcessingFiles (source.getFullPathName(), output->getFullPathName());

    // A render called for one output alone takes its place among the outputs
    // the options list; the fan-out sets the share itself.
    auto share = currentOutputShare;
    if (const int listed = options.outputNodeIds.indexOf ((juce::uint32) outputNodeId); share.count <= 1 && listed >= 0)
        share = { listed, options.outputNodeIds.size() };
    const ScopedOutputShare outputShare (share.index, share.count);

    bool cancelled = false;
    if (renderWithStreamingIfNeeded (lease, source, *output, settings, (unsigned int) outputNodeId, errorText,
                                     cancelled, options.overwriteOutputs))
    {
        RenderContextPool::markRenderCompleted (*lease.get(), request.sourceFormat);
        if (progressReporter != nullptr)
            progressReporter->outputWrittenForFile (source, *output);
        return RenderResult::Success;
    }
    if (cancelled)
        return RenderResult::Cancelled;
    return errorText.isEmpty() ? RenderResult::Skipped : RenderResult::Failed;
}

// ---------------------------------------------------------------------------------------------------------------
// A file's outputs

juce::Array<NodeID> HeadlessBatchProcessor::selectOutputs (const ProcessingOptions& options, juce::String& error,
                                                           juce::StringArray* unmatchedOut) const
{
    const auto graphOutputs = getOutputNodeIds();
    juce::Array<NodeID> selected;
    juce::StringArray unmatched;
    if (! options.outputNodeIds.isEmpty())
    {
        for (const auto id : options.outputNodeIds)
        {
            if (graphOutputs.contains ((NodeID) id))
                selected.add ((NodeID) id);
            else
                unmatched.add ("id:" + juce::String (id));
        }
    }
    else if (nodeGraph != nullptr)
    {
        selected = HeadlessBatchInternal::resolveOutputSelection (options.outputSelectors, *nodeGraph, unmatched);
    }
    if (unmatchedOut != nullptr)
        unmatchedOut->addArray (unmatched);
    else
        for (const auto& entry : unmatched)
            warn ("Output selector did not match any node: " + entry);

    if (selected.isEmpty())
        error = (graphOutputs.isEmpty() || (options.outputSelectors.isEmpty() && options.outputNodeIds.isEmpty()))
                  ? "No output nodes found in preset"
                  : "No output nodes matched selection";
    return selected;
}

HeadlessBatchProcessor::RenderResult HeadlessBatchProcessor::renderSelectedOutputs (const juce::File& source,
                                                                                    const ProcessingOptions& options,
                                                                                    juce::String& error)
{
    try
    {
        if (nodeGraph == nullptr || presetData.isVoid())
        {
            error = "No preset data available for context initialization - preset must be loaded first";
            return RenderResult::Failed;
        }
        OutputsJob job { source, options, selectOutputs (options, error) };
        if (job.outputs.isEmpty())
            return RenderResult::Failed;
        job.options.outputNodeIds.clearQuick();
        for (const auto id : job.outputs)
            job.options.outputNodeIds.add ((juce::uint32) id);
        return renderOutputs (job, CancelToken (*this, getActiveBatchRun()), error);
    }
    catch (const std::exception& e)
    {
        error = "Processing exception: " + juce::String (e.what());
        return RenderResult::Failed;
    }
}

HeadlessBatchProcessor::RenderResult HeadlessBatchProcessor::renderOutputs (const OutputsJob& job, const CancelToken& cancel,
                                                                            juce::String& error)
{
    const auto count = job.outputs.size();
    logDebug ("Found " + juce::String (count) + " output nodes", verbose);
    trace ("Processing " + juce::String (count) + " output node(s): " + joinIds (job.outputs, " "));

    juce::StringArray failures;
    juce::String lastError; // the one output's error, or why the outputs stopped
    bool anySkipped = false, anyCancelled = false;
    for (int index = 0; index < count; ++index)
    {
        const auto id = job.outputs.getUnchecked (index);
        // A cancel stops the outputs not yet started, whichever path renders them.
        if (cancel.isCancelled())
        {
            lastError = "Processing cancelled";
            anyCancelled = true;
            break;
        }
        logDebug ("Processing output node: " + juce::String (id), verbose);
        juce::String outputError;
        const ScopedOutputShare share (index, count);
        const auto result = renderFile (job.source, job.options, (juce::uint32) id, outputError);
        lastError = outputError;
        if (result == RenderResult::Success)
        {
            trace ("Render succeeded for output node " + juce::String (id));
        }
        else if (result == RenderResult::Skipped)
        {
            warn ("Render skipped for output node " + juce::String (id));
            anySkipped = true;
        }
        else if (result == RenderResult::Cancelled)
        {
            warn ("Render cancelled for output node " + juce::String (id));
            anyCancelled = true;
            break;
        }
        else
        {
            // The file's error carries this reason and is told once by the run.
            trace ("Render failed for output node " + juce::String (id) + ": " + outputError);
            failures.add ("Node " + juce::String (id) + ": " + outputError);
            if (job.options.failFast)
            {
                cancel.stopAfterFailure();
                break;
            }
        }
    }

    if (! failures.isEmpty())
    {
        // One output fails with its own reason; several name every failure.
        error = count == 1 ? lastError : HeadlessBatchInternal::multiOutputFailure (failures, count);
        if (count > 1)
            logDebug ("Multi-output processing completed with errors: " + juce::String (failures.size()) + " failures",
                      verbose);
        return RenderResult::Failed;
    }
    if (anyCancelled)
    {
        error = lastError.isNotEmpty() ? lastError : juce::String ("Processing cancelled");
        return RenderResult::Cancelled;
    }
    if (count == 1)
        error = lastError;
    return anySkipped ? RenderResult::Skipped : RenderResult::Success;
}

// ---------------------------------------------------------------------------------------------------------------
// Streaming and insert-mode render

HeadlessBatchProcessor::WriterChoice HeadlessBatchProcessor::chooseWriter (const LumoraNodes::RenderSettings& settings,
                                                                          int effectiveBitDepth)
{
    using Format = LumoraNodes::RenderSettings::FileFormat;
    switch (settings.fileFormat)
    {
        case Format::AIFF: return { "aiff", effectiveBitDepth, 0 };
        case Format::FLAC: return { "flac", effectiveBitDepth, 0 };
        case Format::OggVorbis: return { "ogg", 16, (int) (settings.quality * 10.0f) };
        case Format::MP3:
            return { "mp3", 16,
                     settings.hasMp3Bitrate ? LumoraUtils::lameCbrIndexForBitrateKbps (settings.mp3Bitrate)
                                            : (int) ((1.0f - settings.quality) * 9.0f) };
        case Format::WAV:
        default: return { "wav", effectiveBitDepth, 0 };
    }
}

std::optional<LumoraNodes::RenderSettings::FileFormat> HeadlessBatchProcessor::preservedFormatFor (
    const juce::String& extension)
{
    using Format = LumoraNodes::RenderSettings::FileFormat;
    const auto ext = extension.trimCharactersAtStart (".").toLowerCase();
    if (ext == "wav" || ext == "bwf")
        return Format::WAV;
    if (ext == "aiff" || ext == "aif")
        return Format::AIFF;
    if (ext == "flac")
        return Format::FLAC;
    if (ext == "ogg")
        return Format::OggVorbis;
    if (ext == "mp3")
        return Format::MP3;
    return std::nullopt;
}

bool HeadlessBatchProcessor::renderWithStreamingIfNeeded (RenderContextPool::ContextLease& lease,
                                                          const juce::File& source, const juce::File& output,
                                                          const LumoraNodes::RenderSettings& settings,
                                                          unsigned int outputNodeId, juce::String& errorText,
                                                          bool& cancelled, bool mayReplace)
{
    if (verbose)
        logDebug ("Rendering file: " + source.getFileName(), verbose);

    HeadlessBatchInternal::RenderOutputSwapGuard guard (source, output, output.getParentDirectory().getFullPathName());
    if (! guard.prepare (errorText))
        return false;

    // Names on this file system are case-sensitive: compare paths exactly.
    const bool inPlace = guard.renderTarget.getFullPathName() != guard.destination.getFullPathName();
    PriorDestinationInfo prior;
    prior.known = inPlace;
    prior.mayReplace = mayReplace;
    if (inPlace && guard.destination.existsAsFile())
        prior.existingBytes = guard.destination.getSize();

    if (ensureOwnHeadlessMessageThread())
        logDebug ("Created HeadlessMessageThread for insert-mode rendering", verbose);

    bool rendered = false;
    {
        const lumora::message_loop::ScopedAllowOffThreadGraphBuild allowBuild (true);
        const lumora::message_loop::ScopedExclusiveAccessThread exclusive (true);
        rendered = renderWithInsertMode (lease, source, guard.renderTarget, settings, outputNodeId, errorText, prior,
                                         cancelled);
    }
    if (! rendered)
        return false;

    if (! guard.renderTarget.existsAsFile())
    {
        errorText = "Render completed but output file was not created: " + guard.renderTarget.getFullPathName();
        return false;
    }
    if (! guard.commit (errorText))
        return false;

    if (inPlace)
    {
        const auto temporarySidecar = HeadlessBatchInternal::RenderOutputSwapGuard::sidecarOf (guard.renderTarget);
        const auto finalSidecar = HeadlessBatchInternal::RenderOutputSwapGuard::sidecarOf (guard.destination);
        if (temporarySidecar.existsAsFile() && ! temporarySidecar.moveFileTo (finalSidecar))
        {
            logDebug ("=== WARNING: Failed to rename in-place sidecar from " + temporarySidecar.getFullPathName() + " to "
                          + finalSidecar.getFullPathName() + " ===",
                      verbose);
            temporarySidecar.deleteFile();
        }
    }
    if (verbose)
        logDebug ("Render completed for: " + guard.destination.getFullPathName(), verbose);
    return true;
}

bool HeadlessBatchProcessor::renderWithInsertMode (RenderContextPool::ContextLease& lease, const juce::File& source,
                                                   const juce::File& target, const LumoraNodes::RenderSettings& settings,
                                                   unsigned int outputNodeId, juce::String& errorText,
                                                   const PriorDestinationInfo& prior, bool& cancelled)
{
    if (verbose)
        logDebug ("=== INSERT MODE BATCH: Using BufferSourceNode approach for " + source.getFileName() + " ===", verbose);

    ChangeMessageScope scope;
    try
    {
        int sourceBitDepth = 0;
        double sourceRate = 0.0;
        {
            auto& formats = lumora::LumoraFormatManager::shared();
            std::unique_ptr<juce::AudioFormatReader> reader;
            for (int i = 0; i < formats.getNumKnownFormats() && reader == nullptr; ++i)
            {
                auto* format = formats.getKnownFormat (i);
                if (format == nullptr || ! format->canHandleFile (source))
                    continue;
                if (auto stream = source.createInputStream())
                    reader.reset (format->createReaderFor (stream.release(), true));
            }
            if (reader == nullptr)
            {
                errorText = "Failed to open input file: " + source.getFullPathName();
                return false;
            }
            sourceBitDepth = reader->usesFloatingPointData ? 32 : (reader->bitsPerSample > 0 ? (int) reader->bitsPerSample : 24);
            sourceRate = reader->sampleRate;
        }

        auto* graph = lease.isValid() ? lease->nodeGraph.get() : nullptr;
        if (graph == nullptr)
        {
            errorText = "Context or node graph not initialized in context";
            return false;
        }
        scope.graph = graph;
        if (juce::MessageManager::getInstanceWithoutCreating() == nullptr && ! graph->areChangeNotificationsSuppressed())
        {
            graph->setChangeNotificationsSuppressed (true);
            scope.engaged = true;
        }
        graph->setBypassSwapThrottling (true);

        const auto effective = resolveEffectiveFormat (settings, sourceRate, sourceBitDepth, source);
        auto effectiveSettings = settings;
        if (settings.preserveOriginalFormat)
        {
            const auto extension = effective.extension.trimCharactersAtStart (".");
            if (const auto preserved = preservedFormatFor (extension))
            {
                effectiveSettings.fileFormat = *preserved;
            }
            else
            {
                if (lumora::LumoraFormatManager::findWriterCapableFormat (extension) != nullptr)
                    errorText = "Cannot preserve original format '." + extension
                              + "': it has a writer but no output-format mapping, so "
                              + "--preserve-format cannot honor it without mislabeling the "
                              + "output. Choose a different output format (e.g. --output-format "
                              + "wav) or omit --preserve-format.";
                else
                    errorText = "Cannot preserve original format '." + extension
                              + "': no writer is registered for that container on this "
                              + "platform, so --preserve-format cannot honor it. Choose a "
                              + "different output format (e.g. --output-format wav) or omit " + "--preserve-format.";
                return false;
            }
        }

        const auto writer = chooseWriter (effectiveSettings, effective.bitDepth);
        auto* writerFormat = lumora::LumoraFormatManager::findWriterCapableFormat (writer.extension);
        if (writerFormat == nullptr)
            writerFormat = lumora::LumoraFormatManager::resolveWriterFormatWithLosslessFallback (writer.extension);
        if (writerFormat == nullptr)
        {
            errorText = LumoraUtils::noWriterRegisteredMessage (writer.extension);
            return false;
        }

        lumora::RenderPipelineInputs inputs;
        inputs.processingGraph = graph;
        inputs.sourceFile = source;
        inputs.destinationFile = target;
        inputs.expectedCanonicalParent = target.getParentDirectory().getFullPathName();
        inputs.renderSettings = effectiveSettings;
        inputs.outputNodeId = outputNodeId;
        inputs.bitDepth = nearestWritableBitDepth (*writerFormat, writer.bitDepth);
        inputs.sampleRate = effective.sampleRate;
        inputs.outputFormat = writerFormat;
        inputs.qualityOptionIndex = writer.qualityOptionIndex;
        // The settings the file is written with: under --preserve-format its
        // format label is the preserved format, not the output node's.
        inputs.metadata = lumora::MetadataPreservationUtility::collectMetadataForWriter (source, effectiveSettings,
                                                                                          settings.preserveSourceMetadata);
        // Asked on every block: the run this render belongs to is held here rather
        // than looked up under the processor's mutex each time.
        inputs.shouldCancel = [this, run = getActiveBatchRun()] { return isCancellationRequested (run.get()); };
        // Each record names the file it belongs to (its full path, as the
        // run's own records do) and gives the file's share, so that the console
        // shows it beside the right file.
        const auto thinner = std::make_shared<ProgressThinner>();
        const auto share = currentOutputShare;
        const auto send = [this, thinner, share, path = source.getFullPathName(),
                           name = source.getFileName()] (float fraction, const juce::String& stage)
        {
            if (progressDispatcher == nullptr || ! thinner->shouldPass (fraction, stage))
                return;
            ProgressDispatcher::ProgressInfo info;
            info.taskName = stage;
            info.currentFile = path;
            info.message = name;
            info.progress = share.of (fraction);
            progressDispatcher->updateProgress (info);
        };
        inputs.progressCallback = [send] (float fraction) { send (fraction, "Rendering"); };
        inputs.progressWithStatusCallback = send;
        inputs.throttleBypassSwaps = true;
        inputs.hasPriorDestinationSize = prior.known;
        inputs.priorDestinationSize = prior.existingBytes;
        inputs.replaceExistingDestination = prior.mayReplace;

        lumora::RenderPipelineBuilder pipeline;
        const auto result = pipeline.run (inputs);

        if (result.success)
        {
            if (settings.writeMetadataFiles && target.existsAsFile())
            {
                try
                {
                    using Metadata = lumora::MetadataPreservationUtility;
                    Metadata::SidecarIdentity identity;
                    identity.parameterHash = juce::String::toHexString ((juce::int64) graph->computeGraphFingerprint().hash);
                    {
                        const std::lock_guard<std::mutex> lock (metadataPresetMutex);
                        identity.presetName = metadataPresetName;
                    }
                    if (settings.customMetadata.isNotEmpty())
                        identity.customMetadata = Metadata::processCustomMetadata (settings.customMetadata, source, settings);
                    const auto loudness = Metadata::analyzeRenderedFileLoudness (target);
                    // The audio is committed either way; what is missing is named on the batch's stderr.
                    if (Metadata::writeLoudnessSidecar (target, loudness, identity))
                        logDebug ("=== INSERT MODE: Wrote .metadata.json sidecar for " + target.getFileName() + " ===",
                                  verbose);
                    else
                        warn ("Failed to write .metadata.json sidecar for " + target.getFullPathName());
                    if (! Metadata::embedLoudnessTagsIfWav (target, loudness, identity.presetName))
                        warn ("Failed to embed loudness tags into " + target.getFullPathName());
                }
                catch (const std::exception& e)
                {
                    warn ("Failed to write the metadata of " + target.getFullPathName() + ": " + juce::String (e.what()));
                }
                catch (...)
                {
                    warn ("Failed to write the metadata of " + target.getFullPathName() + ": unknown exception");
                }
            }
            logDebug ("=== INSERT MODE: Successfully wrote output file: " + target.getFullPathName() + " ===", verbose);
            return true;
        }
        if (result.cancelled)
        {
            logDebug ("=== INSERT MODE: Rendering cancelled ===", verbose);
            errorText = "Rendering cancelled";
            cancelled = true;
            return false;
        }
        if (result.destinationAlreadyExists)
        {
            // Another run wrote the output during this render: it stays, and this one is a skip.
            juce::Logger::writeToLog ("Skipping: output already exists (use --overwrite-outputs to replace): "
                                      + target.getFullPathName());
            errorText = {};
            return false;
        }
        errorText = result.errorMessage;
        logDebug ("=== INSERT MODE: Render error: " + errorText + " ===", verbose);
        return false;
    }
    catch (const std::exception& e)
    {
        errorText = "Insert mode rendering exception: " + juce::String (e.what());
        return false;
    }
}
