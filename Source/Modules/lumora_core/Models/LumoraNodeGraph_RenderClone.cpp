// Offline rendering: priming the graph for a render, and building and preparing
// render clones.

#include "lumora_core/Models/LumoraNodeGraph.h"

#include "lumora_core/Models/GraphSerializer.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraOutputNode.h"
#include "lumora_core/Models/MessageThreadWatchdogCounter.h"
#include "lumora_core/Models/NodeRegistry.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/MessageLoopGate.h"
#include "lumora_core/utils/MessageThreadInvoker.h"

namespace
{
// Bounds the hand-over to the message thread in primeUnifiedGraphForOfflineRender; the same number
// appears in the failure text when the work did not start in time.
constexpr int primingDispatchLimitMs = 2000;
constexpr int cloneStepLimitMs = 5000;

// The check sits inside, so callers still build their text while tracing is off.
void traceGraph (const juce::String& text)
{
    if (lumora::graphTraceEnabled())
        juce::Logger::writeToLog (text);
}

/** Clone building runs on the calling thread in a headless process. Anywhere
    else its steps go through the message thread, which may be a running
    headless message thread: that thread then serves them in turn with the
    other message-thread work instead of the caller racing it. */
bool shouldUseHeadlessRenderClonePath()
{
    return lumora::environment::isHeadlessProcess();
}
} // namespace

//==============================================================================
// Offline render priming

void LumoraNodeGraph::flushPendingParameterChangesForRender()
{
    // Shared handles are gathered under graphLock and flushed after it is released. They keep the
    // nodes alive if one is removed in between, and node code runs without this function holding
    // the lock.
    std::vector<std::shared_ptr<LumoraNodes::LumoraAudioNode>> audioNodes;
    {
        const Lock::ScopedLockType sl (graphLock);

        for (auto id : nodeRegistry->getAllNodeIds())
            if (auto node = std::dynamic_pointer_cast<LumoraNodes::LumoraAudioNode> (nodeRegistry->tryGetNodeHandle (id)))
                audioNodes.push_back (std::move (node));
    }

    for (auto& node : audioNodes)
        node->flushPendingParameterChangesForRender();
}

// Sizes the output to its connections, rebuilds, and returns true only if a new processing graph
// was really built. Failures leave their reason in lastPrimingFailure, which primingWorkLock
// guards.
bool LumoraNodeGraph::runPrimingRebuildWork (std::uint64_t capturedGuardGeneration)
{
    // Copies of the work never overlap (the headless fallback may run while a
    // copy handed to the message thread finishes).
    const std::lock_guard<std::mutex> workGuard (primingWorkLock);

    // The caller captured the generation before handing the work over. A failed priming advances
    // it, so a copy that starts late stops here instead of rebuilding a graph its caller has given
    // up on.
    if (! rebuildCoordinator->isGuardGenerationCurrent (capturedGuardGeneration))
    {
        traceGraph ("primeUnifiedGraphForOfflineRender: guard generation mismatch, returning false");
        lastPrimingFailure = "Offline render priming went stale before its rebuild ran";
        return false;
    }

    auto outputId = getActiveOutputNode();

    // Zero means that no output is active. The search is then a fallback, and if it finds nothing
    // either, the channel sizing is skipped and the rebuild still goes ahead.
    if (outputId == 0)
        outputId = findOutputNodeId();

    traceGraph ("primeUnifiedGraphForOfflineRender: output node " + juce::String (outputId));

    if (outputId != 0)
    {
        if (auto* output = dynamic_cast<LumoraNodes::LumoraOutputNode*> (getUnifiedNode (outputId)))
        {
            const auto connections = getAllConnections();
            // Stays at -1 when no connection reaches the output node, which keeps the node's
            // channel count as it is.
            int highestChannel = -1;

            for (const auto& c : connections)
                if (c.destNodeId == outputId)
                    highestChannel = juce::jmax (highestChannel, c.destChannel);

            traceGraph ("primeUnifiedGraphForOfflineRender: " + juce::String (connections.size())
                        + " connections, highest output channel " + juce::String (highestChannel));

            // Channels are counted from zero, so the count needed is the highest index plus one:
            // with 2 channels and a connection into channel 5, the node grows to 6. It is not
            // shrunk here when fewer are connected.
            if (highestChannel >= 0 && highestChannel >= output->getNodeProperties().numberOfChannels)
                output->setOutputChannelCount (highestChannel + 1);

            // Read again because the step above may have raised it; the graph's own channel count
            // has to follow the node's before the rebuild.
            const auto channels = output->getNodeProperties().numberOfChannels;

            if (channels >= 1 && channels != getOutputChannelCount())
                setOutputChannelCount (channels);
        }
    }

    // A rebuild can report success and yet be deferred. Comparing the completed build count before
    // and after tells the two apart.
    const auto buildsBefore = getCompletedUnifiedBuildCount();
    const auto result = rebuildGraphTopologyWithValidation (static_cast<GraphRebuildCoordinator::RebuildReason> (0),
                                                            ChangeOrigin::External);

    if (! result.ok())
    {
        juce::Logger::writeToLog ("primeUnifiedGraphForOfflineRender: REBUILD FAILED - Error: " + result.message);
        lastPrimingFailure = result.message;
        return false;
    }

    if (getCompletedUnifiedBuildCount() == buildsBefore)
    {
        // Deferred: the processing graph still shows the previous topology.
        lastPrimingFailure = "Offline render rebuild was deferred; the processing graph was not rebuilt";
        return false;
    }

    traceGraph ("primeUnifiedGraphForOfflineRender: rebuild succeeded");
    // Clears the reason of an earlier failed attempt, so that it can't be reported for this one.
    lastPrimingFailure = {};
    return true;
}

// Picks the thread for runPrimingRebuildWork: the caller's when it is the message thread or the
// graph is a render clone, otherwise the message thread through a blocking call. Without a message
// manager the blocking call is tried first and the caller's thread is the fallback.
bool LumoraNodeGraph::primeUnifiedGraphForOfflineRender()
{
    traceGraph ("primeUnifiedGraphForOfflineRender: begin");
    flushPendingParameterChangesForRender();

    // Captured before any dispatch, so a change of generation between here and the start of the
    // work is noticed.
    const auto captured = rebuildCoordinator->getGuardGeneration();
    const bool clone = isOfflineRenderClone.load (std::memory_order_acquire);
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();

    bool outcome = false;
    bool workRan = false;
    bool workResult = false;

    // The work writes these on whichever thread runs it; a started work is
    // always waited for, so they stay valid.
    auto work = [this, captured, &workRan, &workResult]
    {
        // Set before the work itself, so a work that ran and failed can be told from one that did
        // not start. Only the second gets the time-out message or the headless fallback.
        workRan = true;
        workResult = runPrimingRebuildWork (captured);
    };

    if (mm != nullptr && mm->isThisTheMessageThread())
    {
        // Called directly, since this thread would otherwise block waiting for itself.
        outcome = runPrimingRebuildWork (captured);
    }
    else if (mm != nullptr && clone)
    {
        traceGraph ("primeUnifiedGraphForOfflineRender: offline clone detected, rebuilding on caller thread");
        outcome = runPrimingRebuildWork (captured);
    }
    else if (mm != nullptr)
    {
        MessageThreadInvoker::invokeBlocking (work, primingDispatchLimitMs, "primeUnifiedGraphForOfflineRender");
        outcome = workRan && workResult;

        if (! workRan)
        {
            // lastPrimingFailure is written under the same mutex as in the work. The mutex is not
            // recursive, so it must be taken only here, outside runPrimingRebuildWork.
            const std::lock_guard<std::mutex> workGuard (primingWorkLock);
            lastPrimingFailure = "Offline render rebuild did not run on the message thread within "
                               + juce::String (primingDispatchLimitMs) + " ms";
        }
    }
    else
    {
        MessageThreadInvoker::invokeBlocking (work, primingDispatchLimitMs, "primeUnifiedGraphForOfflineRender(headless)");

        // Only a work that never began runs here; one that ran has its outcome.
        outcome = workRan ? workResult : runPrimingRebuildWork (captured);
    }

    // Makes the captured generation stale, so a leftover copy of this work is refused by the check
    // at its start.
    if (! outcome)
        rebuildCoordinator->advanceGuardGeneration();

    traceGraph ("primeUnifiedGraphForOfflineRender: end, rebuilt " + juce::String (outcome ? "yes" : "no"));
    return outcome;
}

juce::Result LumoraNodeGraph::primeForOfflineRender()
{
    if (primeUnifiedGraphForOfflineRender())
        return juce::Result::ok();

    // The priming call has released the lock by now, so taking it again can't deadlock. The reason
    // is copied out while the lock is held.
    const std::lock_guard<std::mutex> workGuard (primingWorkLock);
    return juce::Result::fail (lastPrimingFailure.isNotEmpty() ? lastPrimingFailure
                                                               : juce::String ("Offline render priming failed"));
}

//==============================================================================
// Render clones

lumora::RenderClonePayload LumoraNodeGraph::createRenderClonePayload() const
{
    lumora::RenderClonePayload payload;
    payload.forceUnifiedInputPassthrough = true;
    payload.isOfflineRenderClone = true;

    // If the state is not an object, the payload's tree is left unset and buildOfflineRenderClone
    // returns no clone for it.
    const auto state = saveCompletePresetState();

    if (state.isObject())
    {
        juce::ValueTree tree ("RenderClonePayload");
        tree.setProperty ("presetVar", state, nullptr);
        payload.tree = tree;
    }

    return payload;
}

// Loads the payload into a fresh graph but does not build its processing graph;
// prepareOfflineRenderClone does that. Returns null when the payload is unusable, the load times
// out or the load fails.
std::unique_ptr<LumoraNodeGraph> LumoraNodeGraph::buildOfflineRenderClone (const lumora::RenderClonePayload& payload,
                                                                           lumora::LumoraCoreContext* coreContext)
{
    if (! payload.tree.isValid())
        return {};

    const auto presetVar = payload.tree.getProperty ("presetVar");

    if (! presetVar.isObject())
    {
        juce::Logger::writeToLog ("buildOfflineRenderClone: payload missing or empty presetVar");
        return {};
    }

    const GlobalMessageThreadWatchdog::ScopedSuppression suppressWatchdogBreaks;
    const bool headlessPath = shouldUseHeadlessRenderClonePath();

    auto clone = std::make_unique<LumoraNodeGraph> (lumora::sharedNullUndoHost(), coreContext);
    clone->isOfflineRenderClone.store (payload.isOfflineRenderClone, std::memory_order_release);
    clone->setForceUnifiedInputPassthrough (payload.forceUnifiedInputPassthrough);
    // Batch mode is entered before the load, so that the changes made by loading don't each ask
    // for a rebuild.
    clone->beginBatchOperation();

    bool loaded = false;

    if (headlessPath)
    {
        loaded = clone->loadCompletePresetState (presetVar, true);
    }
    else
    {
        // The load works on the clone, the state and the outcome on this stack:
        // a load that has begun is always waited for; one that has not begun in
        // time is abandoned and never runs.
        auto* target = clone.get();
        // Two outcomes are kept apart: ran tells whether the load took place at all, loaded
        // whether it succeeded. A failed load is dealt with further down, after batch mode has
        // been left.
        const bool ran = MessageThreadInvoker::invokeBlocking ([target, &presetVar, &loaded]
        {
            loaded = target->loadCompletePresetState (presetVar, true);
        }, cloneStepLimitMs, "buildOfflineRenderClone::loadCompletePresetState");

        if (! ran)
        {
            juce::Logger::writeToLog ("buildOfflineRenderClone: message thread invocation timed out");
            clone->endBatchOperation();
            return {};
        }
    }

    // Leave batch mode without the rebuild its end would ask for: the clone is
    // built once it is prepared.
    {
        const Lock::ScopedLockType sl (clone->graphLock);
        // The depth is set to zero directly, whatever nesting the load left behind, and under the
        // clone's lock together with the flag so that the two agree.
        clone->batchDepth = 0;
        clone->batchOperationActive.store (false, std::memory_order_release);
    }

    const auto copied = clone->connectionManager->copyConnections();

    if (! copied.empty())
    {
        juce::Array<NodeConnection> list;

        for (const auto& c : copied)
            list.add (c);

        // The whole loaded set is tested at once. On a cycle all connections are dropped, not just
        // the offending one, and the topology is marked dirty so that the next build sees the
        // change.
        if (clone->connectionManager->wouldCreateCycle (list))
        {
            clone->connectionManager->clearConnections();
            clone->markConnectionTopologyDirty();
        }
    }

    // Loading may have scheduled deferred work; stopping the timer keeps it from touching the
    // clone before it is prepared.
    clone->rebuildCoordinator->stopDeferredOperationTimer();

    if (! loaded)
        return {};

    return clone;
}

void LumoraNodeGraph::enableForOfflineRendering()
{
    playerSwapManager->setPlayerEnabled (true);
    processingEnabled.store (true, std::memory_order_release);

    setForceUnifiedInputPassthrough (true);
    isOfflineRenderClone.store (true, std::memory_order_release);

    // An output that is already active is kept. The search runs only when there is none, and
    // finding nothing is logged here without failing the call.
    if (getActiveOutputNode() != 0)
        return;

    if (const auto outputId = findOutputNodeId(); outputId != 0)
        setActiveOutputNode (outputId);
    else
        juce::Logger::writeToLog ("WARNING: LumoraNodeGraph::enableForOfflineRendering - No output node found! Graph may fail to build.");
}

// Takes a built clone to the point where it can render. On failure error holds the reason and
// false is returned; error is cleared only at the very end.
bool LumoraNodeGraph::prepareOfflineRenderClone (double sampleRate, int blockSize, juce::String& error)
{
    auto fail = [&error] (const juce::String& text)
    {
        error = text;
        juce::Logger::writeToLog ("LumoraNodeGraph::prepareOfflineRenderClone - FAILED: " + text);
        return false;
    };

    // Written as a negated comparison so that a NaN sample rate is refused too; sampleRate <= 0.0
    // would let it through.
    if (! (sampleRate > 0.0) || blockSize < 1)
        return fail ("Invalid playback settings (sampleRate/blockSize)");

    // Must be set before the priming below, which reads this flag to rebuild on the calling thread
    // instead of dispatching to the message thread.
    isOfflineRenderClone.store (true, std::memory_order_release);

    rebuildCoordinator->stopDeferredOperationTimer();

    // Both scopes last until the function returns, so they cover the preparation, the two rebuilds
    // and the ownership move.
    const lumora::message_loop::ScopedAllowOffThreadGraphBuild allowOffThread;
    const lumora::message_loop::ScopedExclusiveAccessThread exclusiveAccess;

    prepareToPlay (sampleRate, blockSize);

    // Asked after prepareToPlay, which is where the plugins are prepared, and before any rebuild,
    // so one failed plugin ends the call early with its error in the text.
    if (const auto errors = getExternalPluginPreparationErrors(); ! errors.isEmpty())
        return fail ("External plugin(s) failed to prepare: " + errors.joinIntoString (", "));

    enableForOfflineRendering();

    // Its rebuild runs on this thread; the validated rebuild below decides.
    primeUnifiedGraphForOfflineRender();

    const auto rebuilt = rebuildGraphTopologyWithValidation (GraphRebuildCoordinator::NodeAdded, ChangeOrigin::External);

    if (! rebuilt.ok())
        return fail ("Topology rebuild failed: " + rebuilt.message);

    auto* manager = getGenerationManager();

    if (manager == nullptr)
        return fail ("Generation manager unavailable after sync");

    // This thread may build graphs: an ownership move a swap left open is
    // completed here.
    manager->drainPendingOwnershipTransfer();

    // A rebuild that reports success is not enough: there must also be a published generation to
    // connect the nodes to.
    if (! manager->hasUsablePublishedGeneration() || manager->getCurrentGenerationShared() == nullptr)
        return fail ("No current generation after sync");

    connectUnifiedNodesToCoreSnapshot (manager->snapshotCurrentGenerationCores());
    error.clear();
    return true;
}
