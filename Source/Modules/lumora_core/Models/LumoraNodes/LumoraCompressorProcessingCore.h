#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraCompressorNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraDelegatingProcessingCore.h"

/** The processing core of the compressor (core type "Compressor"): runs the
    compressor node's own DSP through the delegating core. Its parameters are the
    node's nine plus "mix" (0 to 1, step 0.01); every change is limited to its
    range and mirrored into the connected node. The dry/wet blend, bypass and
    dry delay are the delegating core's.

    Threads: as the delegating core's; setParameterImpl and the replay on the
    thread that changes parameters, loads state or prepares the core. */
class LumoraCompressorProcessingCore : public LumoraDelegatingProcessingCore<LumoraNodes::LumoraCompressorNode>
{
public:
    static constexpr float initialThresholdDb = -20.0f;

    explicit LumoraCompressorProcessingCore (unsigned int nodeId, float unusedInitialThreshold = initialThresholdDb);
    ~LumoraCompressorProcessingCore() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout();

    /** Brings wired source parameters over, then the delegating core's processing. */
    void processBuffer (const lumora::graph::AudioView& block) override;

    /** Limits the value to the id's range (a NaN passes unchanged; other ids keep
        their value), stores it and hands it to the connected node. */
    void setParameterImpl (const juce::String& parameterId, float value) override;

    /** The stored value for the ten ids; 0 for any other id. */
    float getParameter (const juce::String& parameterId) const override;

    int getNumInputChannels() const override { return -1; }
    int getNumOutputChannels() const override { return -1; }
    juce::String getCoreType() const override { return "Compressor"; }

    /** The ten values in a fixed order: non-finite floats are skipped, the two
        switches reach the node as 0 or 1 and the detector mode as a whole number. */
    void replayParametersToNode() override;

    /** 16 input and 16 output channels. */
    void configureNodeBeforePrepare (LumoraNodes::LumoraCompressorNode* node) override;

    /** A compressor node of the core's id at -20 dB. */
    std::shared_ptr<LumoraNodes::LumoraCompressorNode> createInternalNode() override;

    /** The value limited to the range of the id; unknown ids and NaN unchanged. */
    static float limitToRange (const juce::String& parameterId, float value) noexcept;
};
