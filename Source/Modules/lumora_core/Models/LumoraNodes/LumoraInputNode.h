#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace LumoraNodes
{
/** The graph's Input node (id 1): it stands for the file being processed.

    This is the part of the node that the graph model relies on: the tracktion
    node that feeds it, the playback-speed callback, and its two work buffers,
    which graph teardown releases. Reading the file, speed, fades and input
    normalisation belong to the node's own processing. */
class LumoraInputNode : public LumoraAudioNode
{
public:
    using PlaybackSpeedChangedCallback = std::function<void (double newSpeed)>;

    explicit LumoraInputNode (unsigned int nodeIdToUse)
        : LumoraAudioNode (nodeIdToUse, "Input", {}, false)
    {
    }

    /** Sets, or with null removes, the node that feeds this node. */
    void setInternalInputNode (lumora::graph::Node* node) noexcept { internalInputNode.store (node, std::memory_order_release); }
    lumora::graph::Node* getInternalInputNode() const noexcept { return internalInputNode.load (std::memory_order_acquire); }

    void setPlaybackSpeedChangedCallback (PlaybackSpeedChangedCallback callback)
    {
        const std::lock_guard<std::mutex> guard (callbackMutex);
        speedCallback = std::move (callback);
    }

    /** Hands a speed change to the installed callback (nothing when none). */
    void notifyPlaybackSpeedChanged (double newSpeed)
    {
        PlaybackSpeedChangedCallback callback;
        {
            const std::lock_guard<std::mutex> guard (callbackMutex);
            callback = speedCallback;
        }

        if (callback)
            callback (newSpeed);
    }

    /** Sizes the multichannel work buffer for the block size. */
    bool prepareProcessing (double, int blockSize) override
    {
        workBuffer.setSize (juce::jmax (1, getNumOutputChannels()), blockSize, false, true, false);
        return true;
    }

    /** Frees the memory of both work buffers; graph teardown calls it under the
        graph lock. The second buffer is emptied when either counter is positive
        or it still holds memory, and both counters end at 0. */
    void releaseWorkBuffers()
    {
        if (workBuffer.getNumChannels() > 0 || workBuffer.getNumSamples() > 0)
            workBuffer.setSize (0, 0);

        if (scratchValidChannels.load() > 0 || scratchValidSamples.load() > 0
            || scratchBuffer.getNumChannels() > 0 || scratchBuffer.getNumSamples() > 0)
        {
            scratchBuffer.setSize (0, 0);
            scratchValidChannels.store (0);
            scratchValidSamples.store (0);
        }
    }

    const juce::AudioBuffer<float>& getWorkBuffer() const noexcept { return workBuffer; }
    const juce::AudioBuffer<float>& getScratchBuffer() const noexcept { return scratchBuffer; }
    std::int32_t getScratchValidChannels() const noexcept { return scratchValidChannels.load(); }
    std::int32_t getScratchValidSamples() const noexcept { return scratchValidSamples.load(); }

protected:
    juce::AudioBuffer<float> workBuffer;
    juce::AudioBuffer<float> scratchBuffer;
    std::atomic<std::int32_t> scratchValidChannels { 0 };
    std::atomic<std::int32_t> scratchValidSamples { 0 };

private:
    std::atomic<lumora::graph::Node*> internalInputNode { nullptr };
    std::mutex callbackMutex;
    PlaybackSpeedChangedCallback speedCallback;

    JUCE_DECLARE_NON_COPYABLE (LumoraInputNode)
};
} // namespace LumoraNodes
