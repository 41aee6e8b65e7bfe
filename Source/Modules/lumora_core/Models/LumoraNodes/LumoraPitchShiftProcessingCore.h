#pragma once

#include "lumora_core/Models/LumoraNodes/IPitchShiftProcessingNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraDelegatingProcessingCore.h"

/** The pitch-shift core reaches its node only through the node interface; the
    audio-node side (the two processing flags) through a cross-cast, which
    answers false for a node that is not an audio node. */
template <>
struct DelegatedNodeAccess<lumora::IPitchShiftProcessingNode>
{
    using Node = lumora::IPitchShiftProcessingNode;

    static void prepare (Node& node, double sampleRate, int blockSize) { node.prepareForManualUse (sampleRate, blockSize); }
    static std::atomic<float>* findMixValue (Node& node) { return node.getRawParameterValue (LumoraNodes::ParameterIds::mix); }

    static void setResolvedInputs (Node& node, const std::vector<lumora::graph::Node*>& inputs, uint64_t stamp)
    {
        node.setResolvedInputNodes (inputs, stamp);
    }

    static bool usesEqualPowerCrossfade (const Node& node)
    {
        const auto* audio = dynamic_cast<const LumoraNodes::LumoraAudioNode*> (&node);
        return audio != nullptr && audio->usesEqualPowerCrossfade();
    }

    static bool delayCompensatesFastPathDry (const Node& node)
    {
        const auto* audio = dynamic_cast<const LumoraNodes::LumoraAudioNode*> (&node);
        return audio != nullptr && audio->delayCompensatesFastPathDry();
    }

    static void process (Node& node, const lumora::graph::AudioView& view) noexcept { processViewThroughBuffer (node, view); }
};

/** The processing core of the pitch-shift node (core type "PitchShift").

    The transposing lives in the graph's pitch-shift node, which the engine bridge
    makes; the core never makes a node of its own (createInternalNode gives none)
    and drives the node it is connected to through lumora::IPitchShiftProcessingNode.
    It owns "pitchShift" (-24..24 semitones), "fineTune" (-100..100 cents) and
    "mix" (0..1), forwards them to the node by id ("mix" limited to 0..1), reports
    the node's latency (8192 samples while no node is connected), configures the
    node for the resolved input channel count (1..15) before every preparation and
    processes at most 15 channels. The delegating core does the equal-power blend
    and delays the dry signal by the node's latency.

    Threads: as the delegating core's. */
class LumoraPitchShiftProcessingCore : public LumoraDelegatingProcessingCore<lumora::IPitchShiftProcessingNode>
{
public:
    /** The latency reported while no node is connected: the stretcher's look-ahead. */
    static constexpr int unconnectedLatencySamples = 8192;
    static constexpr int maximumChannels = 15;

    explicit LumoraPitchShiftProcessingCore (unsigned int nodeId);
    ~LumoraPitchShiftProcessingCore() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout();

    /** Stores the value unchanged; with a node, "pitchShift" and "fineTune" go to it
        unchanged and "mix" limited to 0..1. */
    void setParameterImpl (const juce::String& parameterId, float value) override;

    int getNumInputChannels() const override { return -1; }
    int getNumOutputChannels() const override { return -1; }

    /** The node's latency; 8192 without a node. */
    int getLatencySamples() const override;

    /** The core's own flag only; the node's bypass is left alone. */
    void setBypassed (bool shouldBeBypassed) override;

    juce::String getCoreType() const override { return "PitchShift"; }
    int getMaxProcessingChannels() const override { return maximumChannels; }

    /** An audio node is configured for n inputs and n outputs, n the resolved input
        channel count limited to 1..15. */
    void configureNodeBeforePrepare (lumora::IPitchShiftProcessingNode* node) override;
};
