#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include "lumora_engine/graph/Node.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelSplitterProcessingCore.h"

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

    /** The graph node that runs the core (non-owning; null until set). */
    virtual void setSourceProcessingNode (lumora::graph::Node* node) noexcept = 0;
};

/** The common part of the fan-out nodes: its only input is the graph node that
    runs the core (none until setSourceProcessingNode gives it one), so it
    processes after the core; it copies its pin's buffer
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
        : core (std::move (coreToRead)), outputPin (pin), sourceNodeId (sourceId), sourceProcessingNode (&coreGraphNode)
    {
    }

    /** The form the graph builds use: the source processing node may be null and set later. */
    FanOutWrapperNodeBase (std::shared_ptr<CoreType> coreToRead, int pin, uint32_t sourceId, lumora::graph::Node* sourceNode = nullptr)
        : core (std::move (coreToRead)), outputPin (pin), sourceNodeId (sourceId), sourceProcessingNode (sourceNode)
    {
    }

    FanOutNodeType getFanOutNodeType() const noexcept override { return nodeType; }
    uint32_t getSourceNodeId() const noexcept override        { return sourceNodeId; }
    int getOutputPin() const noexcept override                { return outputPin; }
    void setSourceProcessingNode (lumora::graph::Node* node) noexcept override { sourceProcessingNode = node; }
    lumora::graph::Node* getSourceProcessingNode() const noexcept { return sourceProcessingNode; }
    const std::shared_ptr<CoreType>& getCore() const noexcept { return core; }

    std::vector<lumora::graph::Node*> getDirectInputNodes() override
    {
        if (sourceProcessingNode == nullptr)
            return {};

        return { sourceProcessingNode };
    }

    lumora::graph::NodeProperties getNodeProperties() override
    {
        lumora::graph::NodeProperties properties;
        properties.hasAudio = true;
        properties.hasMidi = false;
        properties.numberOfChannels = core != nullptr ? getPinChannelCount (*core) : 0;
        properties.latencyNumSamples = core != nullptr ? core->getLatencySamples() : 0;
        properties.nodeID = (size_t) (uint32_t) (sourceNodeId * 1000u + (uint32_t) outputPin);
        return properties;
    }

    bool isReadyToProcess() override { return core != nullptr && core->isPrepared(); }

    using lumora::graph::Node::process;

    void process (ProcessContext& context) override
    {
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

    const std::shared_ptr<CoreType> core;
    const int outputPin;
    const uint32_t sourceNodeId;
    lumora::graph::Node* sourceProcessingNode = nullptr;
};

/** Carries one output channel of a channel splitter core as a mono node. */
class FanOutWrapperNode final
    : public FanOutWrapperNodeBase<LumoraChannelSplitterProcessingCore, IFanOutNode::FanOutNodeType::ChannelSplitter>
{
public:
    using FanOutWrapperNodeBase::FanOutWrapperNodeBase;

    static constexpr const char* typeLabel = "FanOutWrapperNode";

protected:
    int getPinChannelCount (const LumoraChannelSplitterProcessingCore& source) const override
    {
        return outputPin >= 0 && outputPin < source.getNumOutputChannels() ? 1 : 0;
    }

    /** A pin outside the active outputs reads the core's silent one-frame buffer. */
    const juce::AudioBuffer<float>& getPinBuffer (const LumoraChannelSplitterProcessingCore& source) const noexcept override
    {
        return source.getFanOutChannel (outputPin);
    }
};
