#pragma once

#include "lumora_core/Models/LumoraNodes/DynamicsNodeBase.h"
#include "lumora_core/Models/LumoraNodes/SmoothedParameterManager.h"

#include <atomic>

namespace LumoraNodes
{
/** The downward expander (type "Expander"): signal below the threshold is
    attenuated by (ratio - 1) dB per dB, down to the range; signal above it
    passes at unity. One peak level over all channels, smoothed in decibels with
    attack and release, gives one gain for every channel. Non-finite input
    samples become 0 before anything else.

    Threads: as the compressor's: the processing entries run on the graph's
    processing thread without locks or allocation; preparation and the render
    flush while the node processes nothing; the meters from any thread. */
class LumoraExpanderNode : public DynamicsNodeBase
{
public:
    static constexpr int subBlockFrames = 32;
    static constexpr float silenceDb = -96.0f;

    LumoraExpanderNode (unsigned int nodeId, float initialThresholdDb);
    ~LumoraExpanderNode() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout (float initialThresholdDb);

    /** The processing core's entry; nothing while unprepared or for an empty buffer. */
    void processAudioBuffer (juce::AudioBuffer<float>& buffer) noexcept;

    /** The graph entry: with no input connected the output is processed as handed over. */
    void process (lumora::graph::Node::ProcessContext& context) override;

    /** Expands the view in place, every channel with one gain. */
    void applyExpanderDSP (const lumora::graph::AudioView& view) noexcept;

    bool prepareProcessing (double sampleRate, int blockSize) override;
    void flushPendingParameterChangesForRender() override;
    void onParametersUpdatedForRender() override;
    MacroParamClass classifyParameter (const juce::String& parameterId) const override;
    juce::String getDescription() const override;

    float getThreshold() const;
    float getRatio() const;
    float getAttack() const;
    float getRelease() const;
    float getRange() const;

    void setThreshold (float value);
    void setRatio (float value);
    void setAttack (float value);
    void setRelease (float value);
    void setRange (float value);

    float getEnvelopeDb() const noexcept       { return envelopeDb; }
    const SmoothedParameterManager& getSmoothedParameters() const noexcept { return smoothedParameters; }

private:
    float readParameter (const juce::String& id) const;
    void lookUpParameterPointers();
    void updateTimeCoefficients (float attack, float release) noexcept;

    float envelopeDb = silenceDb;
    float attackCoeff = 0.0f, releaseCoeff = 0.0f;
    SmoothedParameterManager smoothedParameters;

    int thresholdKey = 0, ratioKey = 0, attackKey = 0, releaseKey = 0, rangeKey = 0;
    SmoothedParameterManager::Handle thresholdHandle, ratioHandle, attackHandle, releaseHandle, rangeHandle;

    const std::atomic<float>* thresholdValue = nullptr;
    const std::atomic<float>* ratioValue = nullptr;
    const std::atomic<float>* attackValue = nullptr;
    const std::atomic<float>* releaseValue = nullptr;
    const std::atomic<float>* rangeValue = nullptr;


    JUCE_DECLARE_NON_COPYABLE (LumoraExpanderNode)
};
} // namespace LumoraNodes
