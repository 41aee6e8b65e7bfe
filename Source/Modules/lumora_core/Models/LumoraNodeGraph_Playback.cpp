// Playback: preparing the nodes for a rate and block size, the Input nodes'
// feeds, the transport debounce and the audio callback.

#include "lumora_core/Models/LumoraNodeGraph.h"

#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraInputNode.h"
#include "lumora_core/Models/IUnifiedGraphBuilder.h"
#include "lumora_core/Models/LumoraGraphRebuildUpdater.h"
#include "lumora_core/Models/LumoraNodes/LumoraOutputNode.h"
#include "lumora_core/Models/NodeRegistry.h"
#include "lumora_core/Models/SilentGraphNodes.h"

#include <cmath>

//==============================================================================
// Preparation

bool LumoraNodeGraph::isInTransportDebounce() const noexcept
{
    // The unsigned counter is widened to 64 bits to match the signed deadline. The deadline itself
    // lies outside the debounce: with a deadline of 5000, a counter of 4999 still counts as
    // debouncing and 5000 does not.
    const auto now = static_cast<std::int64_t> (juce::Time::getMillisecondCounter());
    return playerSwapManager->getTransportDebounceUntilMs() > now;
}

// Walks the registry and prepares only the nodes that are not prepared yet, so a repeated call
// does no work on the rest. A node that is already prepared keeps its state, whatever rate and
// block size are passed in.
void LumoraNodeGraph::prepareAllNodesForPlayback (double sampleRate, int blockSize)
{
    nodeRegistry->forEachAudioNode ([this, sampleRate, blockSize] (NodeID, LumoraNodes::LumoraAudioNode& node)
    {
        if (node.isProcessingPrepared())
            return;

        const lumora::graph::PlaybackInitialisationInfo info { sampleRate, blockSize, *preparationGraph };
        node.prepareToPlay (info);
    });
}

// Clears the feed pointer of the Input nodes in the registry and leaves other node types alone.
// The walk runs under graphLock, the lock prepareToPlay also holds while it walks the same
// registry.
void LumoraNodeGraph::detachInputNodeFeeds()
{
    const Lock::ScopedLockType sl (graphLock);

    nodeRegistry->forEachAudioNode ([] (NodeID, LumoraNodes::LumoraAudioNode& node)
    {
        if (auto* input = dynamic_cast<LumoraNodes::LumoraInputNode*> (&node))
            input->setInternalInputNode (nullptr);
    });
}

void LumoraNodeGraph::prepareToPlay (double sampleRate, int blockSize)
{
    assertMessageThreadOrExclusiveAccess();

    if (isNodeGraphBeingDestroyed())
        return;

    // Lock order is ownerLock first, then graphLock. Both are taken again further down this call,
    // by updateNodePlayerFromGeneration and publishFallbackGenerationIfNeeded, so both must stay
    // re-entrant.
    const Lock::ScopedLockType rebuildScope (rebuildCoordinator->ownerLock);

    // Teardown may have begun while this thread waited for the lock, so the first check is no
    // longer enough.
    if (isNodeGraphBeingDestroyed())
        return;

    const Lock::ScopedLockType sl (graphLock);

    // A format change is judged against the last format that scheduled a
    // rebuild, so a repeat, or a return to it after an invalid call, schedules nothing.
    const bool sameAsRecorded = sampleRate == preparedSampleRate.load (std::memory_order_acquire)
                             && blockSize == preparedBlockSize.load (std::memory_order_acquire);
    // The lastPrepared pair moves only when a rebuild is scheduled below. If 48000/512 scheduled
    // one, then 44100/512 arrives without a session and 48000/512 returns, the format differs from
    // the recorded one but equals the last scheduled one, so this is false.
    const bool formatChanged = ! sameAsRecorded
                            && (sampleRate != lastPreparedSampleRate || blockSize != lastPreparedBlockSize);

    // Rate and block size are stored before the prepared flag, so a thread that reads the flag as
    // true with acquire order also sees the matching format. They are recorded before the range
    // check, so an out-of-range format is stored too.
    preparedSampleRate.store (sampleRate, std::memory_order_release);
    preparedBlockSize.store (blockSize, std::memory_order_release);
    preparedToPlay.store (true, std::memory_order_release);

    auto* session = getAudioSession();

    if (formatChanged && isUnifiedGraphMode() && session != nullptr)
    {
        rebuildCoordinator->stopDebounceTimer();
        // The waiting debounced request is folded into the rebuild scheduled here. If it carried
        // any reasons its origin is kept; otherwise the rebuild counts as Internal.
        const auto taken = rebuildCoordinator->debounceRequest.take();
        scheduleUnifiedRebuild (GraphRebuildCoordinator::GraphTopologyChanged,
                                taken.reasons != 0 ? taken.origin : ChangeOrigin::Internal);
        lastPreparedSampleRate = sampleRate;
        lastPreparedBlockSize = blockSize;
    }

    // The message manager is only looked up, never created as a side effect. Without one, or in an
    // offline render clone, the timer is not started.
    if (rebuildCoordinator->hasDeferredOperationTimer() && ! isOfflineRenderClone.load (std::memory_order_acquire)
        && juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        rebuildCoordinator->startDeferredOperationTimer (10);

    // The limits are inclusive: 32 to 8192 samples and 22050 to 192000 Hz. A block of 16 samples
    // therefore ends the call below, before any node is prepared or a player ensured.
    const bool formatValid = blockSize >= 32 && blockSize <= 8192 && std::isfinite (sampleRate)
                          && sampleRate >= 22050.0 && sampleRate <= 192000.0;

    if (! formatValid)
        return;

    // While the graph plays its offline input, a whole block of 2 channels can be staged without allocating.
    if (forceUnifiedInputPassthrough.load (std::memory_order_acquire))
    {
        auto& staged = offlineInputStaging.buffer;

        // Each dimension only grows. A staging buffer of 1 channel and 1024 samples meeting a
        // block of 512 becomes 2 channels and keeps its 1024 samples.
        if (staged.getNumChannels() < 2 || staged.getNumSamples() < blockSize)
            staged.setSize (juce::jmax (2, staged.getNumChannels()), juce::jmax (blockSize, staged.getNumSamples()), true, true, true);
    }

    prepareAllNodesForPlayback (sampleRate, blockSize);

    // An id of 0 means there is no output node. A node that reports fewer than 1 channel leaves
    // the previous channel count in place.
    if (const auto outputId = findOutputNodeId(); outputId != 0)
    {
        if (auto* output = dynamic_cast<LumoraNodes::LumoraOutputNode*> (nodeRegistry->getNode (outputId)))
        {
            const auto channels = output->getNodeProperties().numberOfChannels;

            if (channels >= 1 && channels != outputChannelCount.load())
                outputChannelCount.store (channels);
        }
    }

    playerSwapManager->ensurePlayer (playerRateRange());

    // Whether a postponed rebuild may run now.
    bool mayBuild = false;

    if (session != nullptr && (session->isOfflineRenderingMode() || forceUnifiedInputPassthrough.load (std::memory_order_acquire)
                               || session->hasEdit()))
        mayBuild = true;
    else if (GraphRebuildCoordinator::isHeadlessProcess())
        mayBuild = true;
    else
        mayBuild = isOfflineRenderClone.load (std::memory_order_acquire);

    // When building is not allowed yet, for example in a live session without an edit, the pending
    // flag stays set and a later call can still run the rebuild.
    if (isUnifiedGraphMode() && mayBuild && isTopologyRebuildPending() && ! isBatchOperationActive())
    {
        // Cleared before the rebuild starts, so that a request raised while it runs stays pending
        // instead of being wiped afterwards.
        rebuildCoordinator->pendingTopologyRebuild.store (false, std::memory_order_release);

        if (session != nullptr && ! session->isOfflineRenderingMode()
            && ! (unifiedGraphBuilder != nullptr && unifiedGraphBuilder->isInsertMode()))
        {
            if (transportContextManager != nullptr)
                transportContextManager->ensureContextAllocated ("prepareToPlay in unified mode", false);
            else
                session->ensurePlaybackContextAllocated();
        }

        if (rebuildUpdater != nullptr)
            rebuildUpdater->flushIfPending();

        rebuildGraphTopology();
    }

    // The refresh comes first and may return early, as it does for the live unified graph. The
    // fallback check then runs regardless of what the refresh did.
    updateNodePlayerFromGeneration();
    publishFallbackGenerationIfNeeded();
}

// Works in steps: leave a usable generation alone, otherwise try one real rebuild, and only if
// that publishes nothing usable build a silent generation by hand.
void LumoraNodeGraph::publishFallbackGenerationIfNeeded()
{
    auto* manager = getGenerationManager();

    // A render clone that could not be built must fail its render, not render
    // silence: it gets no fallback.
    if (manager == nullptr || isOfflineRenderClone.load (std::memory_order_acquire) || hasUsablePublishedGeneration())
        return;

    if (rebuildUpdater != nullptr)
        rebuildUpdater->flushIfPending();

    rebuildGraphTopology();

    if (hasUsablePublishedGeneration())
        return;

    // Nothing could be built: the audio side still gets a generation, whose
    // root plays silence.
    auto generation = std::make_shared<GraphGenerationManager::Generation>();
    {
        const Lock::ScopedLockType sl (graphLock);
        const auto connections = connectionManager->getAllConnections();
        generation->connections.assign (connections.begin(), connections.end());
    }

    auto root = std::make_unique<lumora::EmptyNode>();
    // The generation owns the node through graphNodes, while rootNode only points at it. The
    // pointer must be read before the move, which empties root.
    generation->rootNode = root.get();
    generation->graphNodes.push_back (std::move (root));

    publishCandidateAndSwap (std::move (generation));
}

//==============================================================================
// The audio callback

bool LumoraNodeGraph::shouldProcessAudioNow() const noexcept
{
    // Sequentially consistent loads are needed because processBlock pairs these flags with its
    // claim on activelyProcessing; weaker ordering would let teardown and the callback miss each
    // other's writes.
    return preparedToPlay.load (std::memory_order_seq_cst)
        && preparedSampleRate.load (std::memory_order_seq_cst) != 0.0
        && processingEnabled.load (std::memory_order_seq_cst)
        && playerSwapManager->isPlayerEnabled()
        && ! beingDestroyed.load (std::memory_order_seq_cst);
}

void LumoraNodeGraph::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    processBlock (buffer, buffer, midi);
}

void LumoraNodeGraph::processBlock (const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // The incoming block is staged before the output buffer is touched (they may be one buffer).
    if (forceUnifiedInputPassthrough.load (std::memory_order_acquire))
    {
        // The smaller size wins on both axes: an input of 2 channels by 512 frames and a buffer of
        // 1 by 480 stage 1 by 480, so neither block is read past its end.
        const int channels = juce::jmin (input.getNumChannels(), buffer.getNumChannels());
        const int frames = juce::jmin (input.getNumSamples(), buffer.getNumSamples());
        offlineInputStaging.stage (lumora::graph::ConstAudioView (input.getArrayOfReadPointers(), (size_t) channels, 0, (size_t) frames));
    }
    else
    {
        // Without passthrough, a block staged earlier must not be taken for current input.
        offlineInputStaging.sourceReady.store (false, std::memory_order_release);
    }

    bool expected = false;

    // The strong exchange cannot fail spuriously, which would drop a block. A second call that
    // overlaps a running one gets silence instead of waiting, and leaves the flag alone because
    // the first call still owns it.
    if (! shouldProcessAudioNow()
        || ! activelyProcessing.compare_exchange_strong (expected, true, std::memory_order_seq_cst))
    {
        buffer.clear();
        return;
    }

    // Checked again after claiming the flag: teardown clears the flags before it
    // reads the claim, so either it sees the claim or this sees the cleared flags.
    bool rendered = false;

    if (shouldProcessAudioNow())
        rendered = playerSwapManager->processWithPublishedPlayer (buffer, midi);

    // Covers both a flag that changed after the claim and a player that did not render, so no old
    // buffer content is heard.
    if (! rendered)
        buffer.clear();

    // Released last, once the buffer is no longer touched, because teardown reads this flag to
    // learn whether a callback is still at work.
    activelyProcessing.store (false, std::memory_order_seq_cst);
}
