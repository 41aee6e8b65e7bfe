#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraDelayNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraDelegatingProcessingCore.h"

/** The processing core of the delay node (core type "Delay"): runs the delay
    node's own DSP through the delegating core, which does the bypass and the
    dry/wet blend (the node's processAudioBuffer is 100 % wet).

    On top of the delegating core it limits every value it receives to the
    parameter's range before storing it and mirroring it into the node, pulls the
    wired source parameters at the start of every block, and configures the node
    for the core's full channel count (16) before every preparation, so that
    every channel of a block is delayed.

    Threads: as the delegating core's; setParameterImpl and the replay run on the
    thread that changes parameters or prepares the core. */
class LumoraDelayProcessingCore : public LumoraDelegatingProcessingCore<LumoraNodes::LumoraDelayNode>
{
public:
    static constexpr float defaultDelaySeconds = LumoraNodes::DelayParameters::delay.defaultValue;

    /** An initial delay (limited to 0.001..2) further than 0.001 s from 0.3 becomes
        the stored "delayTime"; NaN keeps the default. */
    LumoraDelayProcessingCore (unsigned int nodeId, float initialDelaySeconds);
    ~LumoraDelayProcessingCore() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    /** syncFromSourceParameters, then the delegating core's block. */
    void processBuffer (const lumora::graph::AudioView& block) override;

    /** Limits the value to the id's range (ids compared exactly; other ids go on
        unchanged), stores it and, with a node connected, writes it into the node. */
    void setParameterImpl (const juce::String& parameterId, float value) override;

    /** The stored value of one of the eight parameters; 0 for any other id. */
    float getParameter (const juce::String& parameterId) const override;

    int getNumInputChannels() const override { return -1; }
    int getNumOutputChannels() const override { return -1; }
    juce::String getCoreType() const override { return "Delay"; }

    /** Replays the eight parameters, in layout order ("mix" last), skipping non-finite values. */
    void replayParametersToNode() override;

    /** The node is configured for getMaxProcessingChannels() inputs and outputs. */
    void configureNodeBeforePrepare (LumoraNodes::LumoraDelayNode* node) override;

    /** A delay node of the core's id with a delay of 0.3 s. */
    std::shared_ptr<LumoraNodes::LumoraDelayNode> createInternalNode() override;
};
