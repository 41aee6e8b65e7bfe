#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraDelegatingProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraNormalizationNode.h"

/** The processing core of the loudness normalisation node (core type
    "Normalization"): runs the node's own DSP through the delegating core. It
    keeps the node's five parameters under the same ids ("normalizationType" 0
    to 3, "targetLoudness" -60 to 0, "sourcePeak" and "sourceRMS" 0 to 1,
    "sourceLUFS" -100 to 10, default -70), limits what is set and mirrors it into
    the node. Measurements fed to the graph's node go to the node alone.

    The node has no mix control and no latency: every block that is not bypassed
    is processed fully wet.

    Threads: as the delegating core's; setParameterImpl and replayParametersToNode
    write the node's parameters on the caller's thread (the message thread or the
    thread that prepares a render clone). */
class LumoraNormalizationProcessingCore : public LumoraDelegatingProcessingCore<LumoraNodes::LumoraNormalizationNode>
{
public:
    explicit LumoraNormalizationProcessingCore (unsigned int nodeId);
    ~LumoraNormalizationProcessingCore() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout();

    /** The five ids are limited ("normalizationType" rounded half away from zero
        into 0..3), stored and written into the active node; any other id is only
        stored. */
    void setParameterImpl (const juce::String& parameterId, float value) override;

    int getNumInputChannels() const override { return -1; }
    int getNumOutputChannels() const override { return -1; }

    juce::String getCoreType() const override { return "Normalization"; }

    /** Writes the five stored values, as they are, into the active node. */
    void replayParametersToNode() override;

    /** A node of the core's id with type 0, target -14, peak 0, RMS 0 and LUFS -23;
        the replay that follows gives it the core's values. */
    std::shared_ptr<LumoraNodes::LumoraNormalizationNode> createInternalNode() override;

private:
    float getStoredValue (const juce::String& parameterId) const;
};
