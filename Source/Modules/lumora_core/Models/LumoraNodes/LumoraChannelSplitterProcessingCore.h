#pragma once

#include "lumora_core/Models/LumoraNodes/ChannelSplitterParameters.h"
#include "lumora_core/Models/LumoraNodes/LumoraProcessingCore.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace LumoraNodes
{
class LumoraChannelSplitterNode;
}

/** The processing core of the channel splitter node: offers each of the first
    channels of its input (at most 8) as a mono signal on an output pin of its own.

    The block it is handed passes through unchanged; each processed block is
    copied into one mono buffer per pin, which the fan-out wrapper nodes behind
    the core's graph node read (hasFanOutData, getFanOutChannel) after the block.
    While it splits, the core meters every output's peak into the connected node.
    The core's bypass flag does not affect splitting.

    Threads: construction, connection, channel-count and parameter changes and
    state loads run on the message thread; prepareProcessing inside the core's
    prepare scope; processBuffer and the wrappers' reads on the processing thread.
    The buffers only grow, never on the processing thread; processBuffer takes no
    lock and allocates nothing. */
class LumoraChannelSplitterProcessingCore : public LumoraProcessingCore
{
public:
    static constexpr int maximumOutputs = (int) LumoraNodes::ChannelSplitterParameters::outputCount.maximum;

    explicit LumoraChannelSplitterProcessingCore (uint32_t nodeId);
    ~LumoraChannelSplitterProcessingCore() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    //==============================================================================
    bool prepareProcessing (double sampleRate, int blockSize) override;
    using LumoraProcessingCore::prepareProcessing;

    void processBuffer (const lumora::graph::AudioView& block) override;

    /** The graph's resolved input channel count; counts outside 1..8 are ignored. */
    void setResolvedInputChannelCount (int numChannels) override;

    /** "numChannels": truncated and limited to 1..8; the node is not told. */
    void setParameterImpl (const juce::String& parameterId, float value) override;
    float getParameter (const juce::String& parameterId) const override;

    /** -1: the core takes whatever the input carries. */
    int getNumInputChannels() const override;

    /** The number of channels being split. */
    int getNumOutputChannels() const override;

    bool loadState (const juce::ValueTree& state) override;

    juce::String getCoreType() const override;
    bool isRoutingCore() const override;
    bool supportsMultiOutputFanOut() const override;

    void onConnectedToUnifiedNode (std::shared_ptr<LumoraNodes::LumoraNode> node) override;
    void disconnectFromUnifiedNode() override;

    //==============================================================================
    /** Connects the node and takes over its input channel count (at most 8). */
    void setUnifiedNode (const std::shared_ptr<LumoraNodes::LumoraChannelSplitterNode>& node);

    /** Reads "numChannels", limits it to 1..8 and makes it the split count. */
    void syncResolvedChannelCountFromParameter();

    /** Whether the pin buffers hold the split of the last processed block. */
    bool hasFanOutData() const noexcept { return fanOutDataValid.load (std::memory_order_acquire); }

    /** The mono buffer of a pin, or a one-sample silent buffer for a pin without one. */
    const juce::AudioBuffer<float>& getFanOutChannel (int pin) const noexcept;

    int getResolvedChannelCount() const noexcept { return resolvedChannelCount.load (std::memory_order_acquire); }
    int getActiveOutputCount() const noexcept    { return activeOutputCount.load (std::memory_order_acquire); }
    int getBufferCapacity() const noexcept       { return bufferCapacity.load (std::memory_order_acquire); }

    const std::shared_ptr<LumoraNodes::LumoraChannelSplitterNode>& getConnectedNode() const noexcept { return connectedNode; }

private:
    /** Stores a new split count and writes it to "numChannels". */
    void applyChannelCount (int count);

    /** After a change of the split count: re-sizes the outputs for the recorded
        block size and invalidates the fan-out data. */
    void onChannelCountChanged (int count);

    /** Grows every pin buffer to blockSize samples when they are shorter. */
    void growBuffers (int blockSize);

    void writeChannelCountParameter (int count);

    std::atomic<bool> fanOutDataValid { false };
    std::atomic<int32_t> resolvedChannelCount { 2 };
    std::shared_ptr<LumoraNodes::LumoraChannelSplitterNode> connectedNode;
    std::atomic<LumoraNodes::LumoraChannelSplitterNode*> connectedNodePtr { nullptr };
    std::atomic<int32_t> bufferCapacity { 0 };
    std::array<juce::AudioBuffer<float>, maximumOutputs> outputBuffers;
    std::atomic<int32_t> activeOutputCount { 0 };
    juce::AudioBuffer<float> silentBuffer { 1, 1 };
};
