#pragma once

#include "lumora_core/Models/LumoraNodes/GainParameters.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/SmoothedParameterManager.h"

#include <atomic>

namespace LumoraNodes
{
/** The gain node (type "Gain"): multiplies every channel by one gain in decibels,
    "gainDb" (-60 to +12 dB). A change glides over 20 ms, sample by sample,
    through the node's smoothed parameter manager. No mix control, no latency.

    Inside the unified processing graph the gain processing core runs
    processAudioBuffer on at most 16 channels; placed in a processing graph of
    its own, the node's process pulls its input, honours the bypass state and
    processes up to 16 channels in place (further channels pass unchanged).

    Threads: process and processAudioBuffer on the audio or render thread, without
    locks or allocation; everything else on the message thread or a thread that
    sets up a render, prepareProcessing and flushPendingParameterChangesForRender
    only while no block of this node is being processed. */
class LumoraGainNode : public LumoraAudioNode
{
public:
    static constexpr float minimumGainDb = GainParameters::gain.minimum;
    static constexpr float maximumGainDb = GainParameters::gain.maximum;
    static constexpr int maximumProcessedChannels = 16;

    /** Gains whose linear factor lies this close to 1 leave the samples untouched. */
    static constexpr float unityTolerance = 1.0e-6f;

    /** A non-finite initial gain counts as 0 dB; others are limited to -60..12. */
    LumoraGainNode (unsigned int nodeId, float initialGainDb);
    ~LumoraGainNode() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createGainParameterLayout (float defaultGainDb);

    /** 10^(dB × 0.05) in single precision; exactly 0 at -100 dB and below. */
    static float decibelsToLinear (float gainDb) noexcept;

    //==============================================================================
    /** Pulls the first input (silence while it has not processed this block; the
        block as it stands when there is no input), then, unless bypassed, runs
        processAudioBuffer over the first 16 channels. */
    void process (lumora::graph::Node::ProcessContext& context) override;

    /** The base's flush, then "gainDb" is placed on its current value without a glide. */
    void flushPendingParameterChangesForRender() override;

    /** "gainDb" is bindable and real-time safe; other ids as the base. */
    MacroParamClass classifyParameter (const juce::String& parameterId) const override;

    int getLatencySamples() const override { return 0; }

    /** "Gain node <id> (<gain with one decimal> dB)". */
    juce::String getDescription() const override;

    /** Prepares the smoothing at the rate and places "gainDb" on its current value. */
    bool prepareProcessing (double sampleRate, int blockSize) override;

    //==============================================================================
    /** Applies the current "gainDb" to the buffer in place: a non-finite value
        counts as 0 dB; a change glides per sample, a steady gain is one vector
        multiply per channel and none at unity. */
    void processAudioBuffer (juce::AudioBuffer<float>& buffer) noexcept;

    /** Limits the gain to -60..12 and writes it to "gainDb"; the glide starts at
        the next processed block. */
    void setGainDb (float gainDb);

    /** The current "gainDb"; 0 when the parameter cannot be read. */
    float getGainDb() const;

    /** The linear factor of getGainDb. */
    float getLinearGain() const;

    const SmoothedParameterManager& getSmoothedParameters() const noexcept { return smoothedParams; }
    int getGainDbKey() const noexcept { return gainDbHash; }

private:
    static float sanitizeGainDb (float gainDb) noexcept;

    SmoothedParameterManager smoothedParams;
    int gainDbHash = 0;
    const std::atomic<float>* rawGainDb = nullptr;

    JUCE_DECLARE_NON_COPYABLE (LumoraGainNode)
};
} // namespace LumoraNodes
