#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraBufferEndpointNode.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>

namespace LumoraNodes
{
/** Plays a stretch of an audio buffer held by its owner into a processing graph.

    Each block copies the buffer's samples from the read position on into the
    node's output: channels the buffer lacks, and samples past the buffer's end,
    are silent. The node never moves the read position; the owner places it before
    a block is processed. A negative read position counts as 0.

    The node keeps a plain pointer to the buffer: the owner keeps it alive, and
    unchanged in size, while it is attached, and changes buffer and position only
    between blocks. Nodes of this type are built by code that assembles its own
    graph; the canvas never shows them.

    Threads: configuration on the owner's thread between blocks; process on the
    thread of the node player, without locking or allocating. */
class LumoraAudioSourceNode : public LumoraBufferEndpointNode
{
public:
    explicit LumoraAudioSourceNode (std::uint32_t nodeId);
    ~LumoraAudioSourceNode() override;

    /** Attaches the buffer with the sample index where the next block starts,
        and turns the node on. */
    void setSourceBuffer (juce::AudioBuffer<float>* buffer, int readPosition);

    /** Detaches the buffer, puts the read position back to 0 and turns the node off. */
    void clearSourceBuffer();

    void setReadPosition (int readPosition) noexcept { readPos.store (readPosition, std::memory_order_release); }
    int getReadPosition() const noexcept             { return readPos.load (std::memory_order_acquire); }

    bool isActive() const noexcept                   { return active.load (std::memory_order_acquire); }

    //==============================================================================
    std::vector<lumora::graph::Node*> getDirectInputNodes() override;
    lumora::graph::NodeProperties getNodeProperties() override;

    /** Once prepared. */
    bool isReadyToProcess() override;

    void process (lumora::graph::Node::ProcessContext& context) override;

private:
    std::atomic<juce::AudioBuffer<float>*> sourceBuffer { nullptr };
    std::atomic<int> readPos { 0 };
    std::atomic<bool> active { false };
};
} // namespace LumoraNodes
