#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraDelegatingProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraGainNode.h"

/** The processing core of the gain node (core type "Gain"): runs the gain node's
    own DSP through the delegating core. It owns one parameter, "gainDb" (-60 to
    12 dB, step 0.01, default 0), limits it, hands it to the node through the
    node's setter, accepts the older state type "LumoraGainCore" and describes
    itself with its gain.

    The gain node has no mix control and no latency, so every block that is not
    bypassed is processed fully wet and the dry delay stays inactive.

    Threads: as the delegating core's; setParameterImpl calls the node's setter on
    the caller's thread (the message thread). */
class LumoraGainProcessingCore : public LumoraDelegatingProcessingCore<LumoraNodes::LumoraGainNode>
{
public:
    static constexpr float minimumGainDb = LumoraNodes::LumoraGainNode::minimumGainDb;
    static constexpr float maximumGainDb = LumoraNodes::LumoraGainNode::maximumGainDb;

    /** An initial gain (limited to -60..12) further than 0.001 dB from 0 is stored
        as "gainDb"; no node exists yet. */
    LumoraGainProcessingCore (unsigned int nodeId, float initialGainDb);
    ~LumoraGainProcessingCore() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    /** "gainDb" is limited to -60..12, stored and handed to the active node; any
        other id is only stored. */
    void setParameterImpl (const juce::String& parameterId, float value) override;

    /** The stored "gainDb"; 0 for any other id and without a parameter state. */
    float getParameter (const juce::String& parameterId) const override;

    int getNumInputChannels() const override { return -1; }
    int getNumOutputChannels() const override { return -1; }

    /** Also takes a tree of the older type "LumoraGainCore", as a "GainCore" tree
        with the same properties and children. */
    bool loadState (const juce::ValueTree& state) override;

    juce::String getCoreType() const override { return "Gain"; }

    /** "Gain processor with <gain with one decimal> dB gain". */
    juce::String getDescription() const override;

    /** Replays only a finite stored "gainDb", through setParameterImpl. */
    void replayParametersToNode() override;

    /** A gain node of the core's id at 0 dB. */
    std::shared_ptr<LumoraNodes::LumoraGainNode> createInternalNode() override;

private:
    float getStoredGainDb() const;
};
