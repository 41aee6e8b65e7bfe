#pragma once

#include "lumora_core/Models/LoudnessConsumer.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace LumoraNodes
{
using LoudnessConsumer = ::LoudnessConsumer;

/** The kinds of loudness normalisation, shared by the input node, the
    normalisation node and the output render settings. */
enum class NormalizationType : int
{
    None = 0,
    Peak = 1,
    RMS = 2,
    LUFS = 3
};

/** What a normalisation node starts from: the defaults of its five parameters. */
struct NormalizationSettings
{
    int type = 0;
    float targetLoudness = -14.0f;
    float sourcePeak = 0.0f;
    float sourceRMS = 0.0f;
    float sourceLUFS = -23.0f;
};

/** The loudness normalisation node (type "Normalization"): one gain, computed
    from the normalisation type, the target and the measured loudness of the
    source, applied to every channel with a 50 ms glide per channel.

    Gain by type: peak 10^(target / 20) / peak, RMS the same with the RMS, LUFS
    10^((target - LUFS) / 20); a measurement of 0 or less (LUFS -70 or less) and
    type 0 give unity; the gain is limited to 0.001..1000 and a non-finite one is
    unity.

    The graph hands it the measurement of the current source through
    setSourceLoudness; the measurement lands in "sourcePeak", "sourceRMS" and
    "sourceLUFS". Those parameters hold the measurement to their step (0.001
    for peak and RMS, 0.1 for LUFS), which would put a quiet source's gain
    decibels off its target or (a peak below 0.0005) at unity; so the node keeps
    the measurement in full beside them, computes the gain from it for as long
    as the parameter still holds its rounded form, and saves it with its state.
    Every parameter change refreshes the settings and the custom
    data at once and asks the processing side for a new gain, which it computes
    at the start of its next block.

    Threads: processAudioBuffer and process on the audio or render thread, without
    locks or allocation once prepared; prepareProcessing while no block of this
    node is processed; everything else on the message thread or a thread that sets
    up a render. */
class LumoraNormalizationNode : public LumoraAudioNode,
                                public LoudnessConsumer
{
public:
    /** Channels that get a smoother of their own; further channels pass unchanged. */
    static constexpr int maximumProcessedChannels = 32;

    static constexpr float minimumGain = 0.001f;
    static constexpr float maximumGain = 1000.0f;

    /** Integrated loudness at or below which LUFS normalisation keeps unity gain. */
    static constexpr float silentLufs = -70.0f;

    /** Length of a gain glide. */
    static constexpr double glideSeconds = 0.05;

    LumoraNormalizationNode (unsigned int nodeId, const NormalizationSettings& settings);
    ~LumoraNormalizationNode() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createNormalizationParameterLayout (const NormalizationSettings& settings);

    /** The gain of the formula above for raw values (any type outside 1..3 is unity). */
    static float computeGain (int type, float targetLoudness, float peak, float rms, float lufs) noexcept;

    //==============================================================================
    /** The base's state with the full-precision measurement beside the parameters. */
    juce::ValueTree saveState() const override;

    /** The base's load; when it succeeds the settings, the gain request and the
        custom data follow the loaded parameters. */
    bool loadState (const juce::ValueTree& tree) override;

    /** Pulls the first input (the block as it stands without one), honours the
        bypass state and normalises the first 32 channels in place. */
    void process (lumora::graph::Node::ProcessContext& context) override;

    /** Settings and custom data from the parameters, and a new gain at the next block. */
    void flushPendingParameterChangesForRender() override;

    /** "targetLoudness" is bindable at render only; the three measurements are blocked. */
    MacroParamClass classifyParameter (const juce::String& parameterId) const override;

    int getLatencySamples() const override { return 0; }
    juce::String getDescription() const override;

    /** Computes a requested gain, then places all 32 channel smoothers on the
        gain without a glide. */
    bool prepareProcessing (double sampleRate, int blockSize) override;

    //==============================================================================
    // Loudness consumer

    /** Stores a measurement (linear peak and RMS limited to 0..1, LUFS to
        -100..10; non-finite values give 0, 0 and -70 and make the node invalid for
        rendering) and counts one generation. */
    void setSourceLoudness (float peak, float rms, float lufs) override;

    /** True when "normalizationType" is not 0. */
    bool needsLoudnessData() const override;

    /** True once a measurement has been received and the last one was finite. */
    bool hasValidSourceLoudnessForRender() const override;

    /** The number of measurements received. */
    std::uint64_t getRenderGenerationToken() const override;

    //==============================================================================
    /** Applies the gain in place: recomputes it first when asked to, then glides
        each of the first 32 channels towards it sample by sample. */
    void processAudioBuffer (juce::AudioBuffer<float>& buffer) noexcept;

    /** Copies the settings and writes them to the five parameters. */
    void setNormalizationSettings (const NormalizationSettings& newSettings);
    NormalizationSettings getNormalizationSettings() const;

    /** Reads the five parameters into the settings (target limited to -60..0,
        peak and RMS to 0..1). */
    void refreshSettingsFromParameters();

    /** Writes the settings, the bypass state and the node's description keys into
        the custom data, keeping its other keys, and notifies the listeners. */
    void updateCustomDataSnapshot();

    /** Computes the gain from the parameters, stores it as the target and returns it. */
    float updateGainCalculation();

    float getTargetGain() const noexcept { return targetGain.load (std::memory_order_acquire); }
    bool isGainRecomputePending() const noexcept { return gainDirty.load (std::memory_order_acquire); }

private:
    class ParameterListener : public juce::AudioProcessorValueTreeState::Listener
    {
    public:
        explicit ParameterListener (LumoraNormalizationNode& ownerNode) : owner (ownerNode) {}
        void parameterChanged (const juce::String& parameterID, float newValue) override;

    private:
        LumoraNormalizationNode& owner;
    };

    using Smoother = juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>;

    void processChannels (float* const* channels, int numChannels, int numSamples) noexcept;
    float readParameter (const juce::String& parameterId, float fallback) const;

    /** A measurement parameter's value, or the full-precision measurement kept
        beside it while the parameter still holds that measurement's rounded form. */
    float readMeasurement (const juce::String& parameterId, float fallback) const;

    /** The full-precision measurement kept for a measurement parameter. */
    std::atomic<float>* measurementFor (const juce::String& parameterId) noexcept;
    const std::atomic<float>* measurementFor (const juce::String& parameterId) const noexcept;
    void storeMeasurement (float peak, float rms, float lufs) noexcept;

    NormalizationSettings settings;
    juce::CriticalSection settingsLock;
    std::atomic<float> targetGain { 1.0f };
    std::atomic<bool> gainDirty { false };
    std::atomic<std::uint64_t> renderGenerationToken { 0 };
    std::atomic<bool> sourceLoudnessValid { false };

    // Full-precision measurements; NaN while none stands beside the parameter.
    std::atomic<float> measuredPeak { std::numeric_limits<float>::quiet_NaN() };
    std::atomic<float> measuredRms { std::numeric_limits<float>::quiet_NaN() };
    std::atomic<float> measuredLufs { std::numeric_limits<float>::quiet_NaN() };
    std::vector<Smoother> channelSmoothers;
    std::unique_ptr<ParameterListener> parameterListener;

    JUCE_DECLARE_NON_COPYABLE (LumoraNormalizationNode)
};
} // namespace LumoraNodes
