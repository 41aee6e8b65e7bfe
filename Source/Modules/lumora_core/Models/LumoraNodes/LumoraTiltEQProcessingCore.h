#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraDelegatingProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraTiltEQNode.h"

/** The processing core of the tilt equaliser (core type "TiltEQ"): runs the tilt
    node's own DSP through the delegating core, which applies bypass and the
    node's "mix".

    Its own parameters are "tilt" (−24..24 dB), "pivot" (100..8000 Hz, step 1,
    skew 0.3) and "gain" (−20..20 dB, step 0.1), handed to the node's "tilt",
    "pivot" and "outputGain". "tiltAmount", "pivotFrequency" and "outputGain"
    are accepted as second names; a value set under one is stored under the
    core's own id. When the graph connects its node, the core takes the node's
    settings over, the node's "outputGain" as its "gain". Older saved states
    with "tiltAmount", "pivotFrequency", "outputGainDb", "outputGainLinear" or
    "outputGain" are migrated.

    Threads: as the delegating core's; setParameterImpl calls the node on the
    caller's thread (the message thread). */
class LumoraTiltEQProcessingCore : public LumoraDelegatingProcessingCore<LumoraNodes::LumoraTiltEQNode>
{
public:
    explicit LumoraTiltEQProcessingCore (unsigned int nodeId);
    ~LumoraTiltEQProcessingCore() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout();

    /** Stores the value under the core's own id (an alias included) and hands it,
        limited, to the active node. A value that is not a number changes
        nothing. */
    void setParameterImpl (const juce::String& parameterId, float value) override;

    /** The stored "tilt", "pivot" or "gain" under either of its names; 0 for any
        other id. */
    float getParameter (const juce::String& parameterId) const override;

    int getNumInputChannels() const override { return -1; }
    int getNumOutputChannels() const override { return -1; }
    juce::String getCoreType() const override { return "TiltEQ"; }

    void migrateLoadedState (const juce::ValueTree& state) override;

    /** The base's hand-over, then the node's "tilt", "pivot" and "outputGain"
        become the core's "tilt", "pivot" and "gain". */
    bool onNodeConnected (const std::shared_ptr<LumoraNodes::LumoraTiltEQNode>& node) override;

    /** The decibel value of an older linear gain: 20 × log10(x), at least −100;
        −100 for x not above 0. */
    static float linearToDecibels (float linear) noexcept;

private:
    float readStored (const juce::String& ownId) const;
};
