#pragma once

#include "lumora_core/Models/LumoraNodes/DynamicsNodeBase.h"
#include "lumora_core/Models/LumoraNodes/SmoothedParameterManager.h"

#include <array>
#include <atomic>

namespace LumoraNodes
{
/** Detector and envelope state of one compressor channel. */
struct CompressorChannelState
{
    float envelopeDb = -100.0f;
    bool envelopeStarted = false;
    double meanSquare = 0.0;
    float peakEnvelope = 0.0f;

    void reset() noexcept { *this = CompressorChannelState {}; }
};

/** The feed-forward downward compressor (type "Compressor").

    Measures the level (peak or RMS, per channel or linked across channels),
    smooths it in decibels with attack and release, derives a gain from the
    threshold, the ratio and an optional soft knee and applies it with a make-up
    gain that may include an automatic part. The six continuous settings glide
    through the node's smoothing manager once the first block after a
    preparation has run; before that every change jumps.

    Threads: process, processAudioBuffer and applyCompressorDSP on the graph's
    processing thread, without locks or allocation (the base's dry buffer grows
    only for a block larger than any before); preparation, channel
    reconfiguration and the render flush while the node processes nothing; the
    meters may be read from any thread. */
class LumoraCompressorNode : public DynamicsNodeBase
{
public:
    static constexpr int maxChannels = 16;
    static constexpr int subBlockFrames = 32;
    static constexpr int minimumTraceFrames = 8192;

    LumoraCompressorNode (unsigned int nodeId, float initialThresholdDb);
    ~LumoraCompressorNode() override;

    /** The nine compressor parameters (without "mix"); the threshold default is
        the argument limited to -60..0. */
    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout (float initialThresholdDb);

    //==============================================================================
    /** The processing core's entry: compresses the buffer in place. Nothing
        happens while the node is not prepared or the buffer is empty. */
    void processAudioBuffer (juce::AudioBuffer<float>& buffer) noexcept;

    /** The graph entry: pulls the first input, then bypass, mix and compression. */
    void process (lumora::graph::Node::ProcessContext& context) override;

    /** Compresses the view in place (at most 16 channels; more log an assertion
        and pass unchanged). */
    void applyCompressorDSP (const lumora::graph::AudioView& view) noexcept;

    void updateCompressorSettings() noexcept;
    void updateDSPCoefficients() noexcept;
    void cacheAllParameterPointers();

    /** The static gain in dB for a smoothed level in dB, with the current settings. */
    float computeStaticGainDb (float levelDb) const noexcept;

    //==============================================================================
    bool prepareProcessing (double sampleRate, int blockSize) override;
    void updateChannelConfiguration (int numInputChannels, int numOutputChannels) override;
    void flushPendingParameterChangesForRender() override;
    void onParametersUpdatedForRender() override;
    std::uint64_t computeParameterHash() const override;
    MacroParamClass classifyParameter (const juce::String& parameterId) const override;
    juce::String getDescription() const override;

    //==============================================================================
    float getThreshold() const;
    float getRatio() const;
    float getAttack() const;
    float getRelease() const;
    float getMakeupGain() const;
    float getKneeWidth() const;
    bool getChannelLink() const;
    int getDetectionMode() const;
    bool getAutoMakeup() const;

    void setThreshold (float value);
    void setRatio (float value);
    void setAttack (float value);
    void setRelease (float value);
    void setMakeupGain (float value);
    void setKneeWidth (float value);
    void setChannelLink (bool enabled);
    void setDetectionMode (int mode);
    void setAutoMakeup (bool enabled);

    //==============================================================================
    // Meters and read-outs
    float getLastSampleGainDb() const noexcept  { return lastSampleGainDb.load (std::memory_order_relaxed); }
    float getAutoMakeupDb() const noexcept      { return autoMakeupDb; }
    const CompressorChannelState& getChannelState (int channel) const noexcept { return channelStates[(size_t) channel]; }
    const SmoothedParameterManager& getSmoothedParameters() const noexcept { return smoothedParameters; }
    int getThresholdKey() const noexcept { return thresholdKey; }

private:
    float readParameter (const juce::String& id) const;
    void publishSetting (int key, float value, bool jump) noexcept;
    void resetAllChannelStates() noexcept;
    void refreshDSPCoefficients() noexcept;
    float makeupFactorFor (float totalMakeupDb) noexcept;
    float compressLinked (float* const* channels, int numChannels, int start, int numFrames, float makeupFactor,
                          float& smallestGain) noexcept;
    float compressUnlinked (float* const* channels, int numChannels, int start, int numFrames, float makeupFactor,
                            float& smallestGain) noexcept;

    // The glides' values of the current sub-block (the parameter state holds the
    // settings, the smoothers' targets what was last applied).
    float thresholdDb = -20.0f, ratio = 4.0f, attackMs = 1.0f, releaseMs = 100.0f;
    std::array<CompressorChannelState, maxChannels> channelStates {};
    float attackCoeff = 0.0f, releaseCoeff = 0.0f, rmsCoeff = 0.0f, peakReleaseCoeff = 0.0f;
    float inverseRatio = 0.25f;
    float kneeWidthDb = 0.0f;
    bool channelLinkEnabled = true;
    int detectionMode = 0;
    bool autoMakeupEnabled = false;
    float autoMakeupDb = 0.0f;

    int thresholdKey = 0, ratioKey = 0, attackKey = 0, releaseKey = 0, makeupGainKey = 0, kneeWidthKey = 0;
    SmoothedParameterManager::Handle thresholdHandle, ratioHandle, attackHandle, releaseHandle, makeupGainHandle, kneeWidthHandle;

    std::atomic<float> lastSampleGainDb { 0.0f };

    /** The settings the coefficients were last computed from: they are computed
        again only when one of these changes. */
    struct CoefficientInputs
    {
        float sampleRate = 0.0f, attackMs = 0.0f, releaseMs = 0.0f, ratio = 0.0f, thresholdDb = 0.0f, kneeWidthDb = 0.0f;

        bool operator== (const CoefficientInputs&) const = default;
    };

    CoefficientInputs coefficientInputs;
    bool coefficientsValid = false;
    float cachedTotalMakeupDb = 0.0f, cachedMakeupFactor = 1.0f;
    bool makeupFactorValid = false;

    // Blocks up to this many frames publish the gain of their last frame.
    int traceFrames = 0;
    SmoothedParameterManager smoothedParameters;

    const std::atomic<float>* thresholdValue = nullptr;
    const std::atomic<float>* ratioValue = nullptr;
    const std::atomic<float>* attackValue = nullptr;
    const std::atomic<float>* releaseValue = nullptr;
    const std::atomic<float>* makeupGainValue = nullptr;
    const std::atomic<float>* kneeWidthValue = nullptr;
    const std::atomic<float>* channelLinkValue = nullptr;
    const std::atomic<float>* detectionModeValue = nullptr;
    const std::atomic<float>* autoMakeupValue = nullptr;

    JUCE_DECLARE_NON_COPYABLE (LumoraCompressorNode)
};
} // namespace LumoraNodes
