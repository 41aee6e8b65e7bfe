#pragma once

#include "lumora_engine/graph/Node.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace LumoraNodes
{
/** What the nodes that play from or record into an owner's buffer share: the
    node id they keep, the output channel count they announce and the preparation
    the player gives them.

    Threads: setNumChannels between blocks on the owner's thread; prepareToPlay on
    the thread of the node player. */
class LumoraBufferEndpointNode : public lumora::graph::Node
{
public:
    /** The output channel count the node announces; 0 or less counts as 2. */
    void setNumChannels (int numChannels) noexcept     { channelCount.store (numChannels, std::memory_order_release); }
    int getNumChannels() const noexcept;

    bool isPrepared() const noexcept                   { return prepared.load (std::memory_order_acquire); }
    double getPreparedSampleRate() const noexcept      { return sampleRate; }
    int getPreparedBlockSize() const noexcept          { return blockSize; }
    std::uint32_t getNodeId() const noexcept           { return nodeId; }

    void prepareToPlay (const lumora::graph::PlaybackInitialisationInfo& info) override;

protected:
    explicit LumoraBufferEndpointNode (std::uint32_t id) : nodeId (id) {}

    /** Audio without MIDI on getNumChannels channels, without latency, under the given id. */
    lumora::graph::NodeProperties makeNodeProperties (std::size_t reportedNodeId) const;

    /** Fills the first channels of the block with frames samples each from
        channelSource (ch), a pointer to the samples of channel ch, and clears
        the rest of the block. Takes no lock and allocates nothing. */
    template <typename ChannelSource>
    static void fillBlockFrom (lumora::graph::AudioView& block, int channels, int frames, ChannelSource&& channelSource)
    {
        const auto numChannels = (int) block.getNumChannels();
        const auto numSamples = (int) block.getNumSamples();

        for (int ch = 0; ch < channels; ++ch)
        {
            auto* dest = block.getChannelPointer ((size_t) ch);

            if (frames > 0)
                juce::FloatVectorOperations::copy (dest, channelSource (ch), frames);

            if (frames < numSamples)
                juce::FloatVectorOperations::clear (dest + frames, numSamples - frames);
        }

        for (int ch = std::max (0, channels); ch < numChannels; ++ch)
            if (numSamples > 0)
                juce::FloatVectorOperations::clear (block.getChannelPointer ((size_t) ch), numSamples);
    }

private:
    const std::uint32_t nodeId;
    std::atomic<int> channelCount { 2 };
    double sampleRate = 0.0;
    int blockSize = 0;
    std::atomic<bool> prepared { false };
};
} // namespace LumoraNodes
