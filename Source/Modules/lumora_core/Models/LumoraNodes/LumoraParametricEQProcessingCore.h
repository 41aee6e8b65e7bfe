#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraDelegatingProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraParametricEQNode.h"

/** The processing core of the parametric equaliser (core type "ParametricEQ").

    Holds its own copy of the node's 66 parameters and maps every band id
    ("freq1".."solo8") onto the node's band setters; "outputGain" and
    "selectedBand" stay in the core's copy. A block goes straight to the node's
    processAudioBuffer, in place and without a dry/wet stage; at most 32 channels
    are handed on, the others keep their input. A bypass change reaches the node
    at once. Values that are not finite never reach the node. Older saved states
    with flat "band<n>_frequency"-style keys are migrated.

    Threads: as the delegating core's; parameter changes, bypass, replay and
    migration on the message thread, processBuffer on the audio thread. */
class LumoraParametricEQProcessingCore : public LumoraDelegatingProcessingCore<LumoraNodes::LumoraParametricEQNode>
{
public:
    static constexpr int maxWrappedChannels = 32;

    explicit LumoraParametricEQProcessingCore (unsigned int nodeId);
    ~LumoraParametricEQProcessingCore() override;

    void processBuffer (const lumora::graph::AudioView& block) override;
    void setParameterImpl (const juce::String& parameterId, float value) override;
    float getParameter (const juce::String& parameterId) const override;
    int getNumInputChannels() const override { return -1; }
    int getNumOutputChannels() const override { return -1; }
    void setBypassed (bool shouldBeBypassed) override;
    juce::String getCoreType() const override { return "ParametricEQ"; }

    /** The 64 band ids, band by band ("freq", "gain", "q", "enable", "type",
        "slope", "mute", "solo"); values that are not finite are skipped. */
    void replayParametersToNode() override;

    /** Copies older "band<n>_..." keys to the band ids the tree lacks. */
    void migrateLoadedState (const juce::ValueTree& state) override;

    /** Band index 0..7; the value is limited and, when finite, set as a parameter. */
    void setFrequency (int band, float value);
    void setGain (int band, float value);
    void setQ (int band, float value);
    void setEnabled (int band, bool on);
};
