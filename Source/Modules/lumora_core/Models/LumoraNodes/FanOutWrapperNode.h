#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include "lumora_engine/graph/Node.h"

#include <algorithm>
#include <cstdint>
#include <memory>

/** A processing-graph node that carries one output pin of a core with several
    outputs, placed behind the graph node that runs that core. */
class IFanOutNode
{
public:
    enum class FanOutNodeType
    {
        ChannelSplitter = 0,
        BandSplitter = 1
    };

    virtual ~IFanOutNode() = default;

    virtual FanOutNodeType getFanOutNodeType() const noexcept = 0;
    virtual uint32_t getSourceNodeId() const noexcept = 0;
    virtual int getOutputPin() const noexcept = 0;
};

/** The common part of the fan-out nodes: its only input is the graph node that
    runs the core, so it processes after the core; it copies its pin's buffer
    while the core says the buffers hold the last block, and outputs silence
    otherwise (also for a pin the core does not have). Derived nodes say which buffer a pin reads and how wide it is.

    The core must offer isPrepared(), hasFanOutData() and getLatencySamples().
    process() allocates nothing and takes no lock. */
template <typename CoreType, IFanOutNode::FanOutNodeType nodeType>
class FanOutWrapperNodeBase : public lumora::graph::Node,
                              public IFanOutNode
{
public:
    FanOutWrapperNodeBase (lumora::graph::Node& coreGraphNode, uint32_t sourceId, int pin, std::shared_ptr<CoreType> coreToRead)
        : input (coreGraphNode), sourceNodeId (sourceId), outputPin (pin), core (std::move (coreToRead))
    {
    }

    FanOutNodeType getFanOutNodeType() const noexcept override { return nodeType; }
    uint32_t getSourceNodeId() const noexcept override        { return sourceNodeId; }
    int getOutputPin() const noexcept override                { return outputPin; }

    std::vector<lumora::graph::Node*> getDirectInputNodes() override { return { &input }; }

    lumora::graph::NodeProperties getNodeProperties() override
    {
        lumora::graph::NodeProperties properties;
        properties.hasAudio = true;
        properties.hasMidi = false;
        properties.numberOfChannels = core != nullptr ? getPinChannelCount (*core) : 0;
        properties.latencyNumSamples = core != nullptr ? core->getLatencySamples() : 0;
        properties.nodeID = (size_t) outputPin + 1000u * (size_t) sourceNodeId;
        return properties;
    }

    bool isReadyToProcess() override { return core != nullptr && core->isPrepared(); }

    using lumora::graph::Node::process;

    void process (ProcessContext& context) override
    {
        // The core's graph node has run already; fetching its output keeps the order explicit.
        [[maybe_unused]] auto upstream = input.getProcessedOutput();
        auto& output = context.buffers.audio;

        if (core == nullptr || ! core->hasFanOutData())
        {
            lumora::graph::clearView (output);
            return;
        }

        const auto& pinBuffer = getPinBuffer (*core);
        const auto pinChannels = (size_t) std::max (0, getPinChannelCount (*core));
        const auto channels = std::min ({ (size_t) pinBuffer.getNumChannels(), output.getNumChannels(), pinChannels });
        const auto frames = std::min ((size_t) pinBuffer.getNumSamples(), output.getNumSamples());

        for (size_t ch = 0; ch < channels && frames > 0; ++ch)
            juce::FloatVectorOperations::copy (output.getChannelPointer (ch), pinBuffer.getReadPointer ((int) ch), (int) frames);
    }

protected:
    virtual int getPinChannelCount (const CoreType& source) const = 0;
    virtual const juce::AudioBuffer<float>& getPinBuffer (const CoreType& source) const noexcept = 0;

    lumora::graph::Node& input;
    const uint32_t sourceNodeId;
    const int outputPin;
    const std::shared_ptr<CoreType> core;
};
