// Playback: preparing the nodes for a rate and block size, the Input nodes'
// feeds, the transport debounce and the audio callback.

#include "lumora_core/Models/LumoraNodeGraph.h"

#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraInputNode.h"
#include "lumora_core/Models/NodeRegistry.h"

//==============================================================================
// Preparation

bool LumoraNodeGraph::isInTransportDebounce() const noexcept
{
    const auto now = static_cast<std::int64_t> (juce::Time::getMillisecondCounter());
    return transportDebounceDeadlineMs.load (std::memory_order_acquire) > now;
}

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
    preparedSampleRate.store (sampleRate);
    preparedBlockSize.store (blockSize);
    preparedToPlay.store (sampleRate > 0.0 && blockSize > 0, std::memory_order_release);

    if (sampleRate > 0.0 && blockSize > 0)
        prepareAllNodesForPlayback (sampleRate, blockSize);

    if (rebuildCoordinator->hasDeferredOperationTimer() && ! isOfflineRenderClone.load (std::memory_order_acquire)
        && juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        rebuildCoordinator->startDeferredOperationTimer (10);
}

//==============================================================================
// The audio callback

bool LumoraNodeGraph::shouldProcessAudioNow() const noexcept
{
    return preparedToPlay.load (std::memory_order_seq_cst)
        && preparedSampleRate.load (std::memory_order_seq_cst) != 0.0
        && processingEnabled.load (std::memory_order_seq_cst)
        && playerSwapManager->isPlayerEnabled()
        && ! beingDestroyed.load (std::memory_order_seq_cst);
}

void LumoraNodeGraph::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    bool expected = false;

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

    if (! rendered)
        buffer.clear();

    activelyProcessing.store (false, std::memory_order_seq_cst);
}
