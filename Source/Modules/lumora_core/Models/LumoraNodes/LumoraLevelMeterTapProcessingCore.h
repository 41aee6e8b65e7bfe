#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraTapProcessingCore.h"

#include <array>

/** Level meter tap: per channel (up to 16) a decaying peak, a windowed RMS with
    release and a held peak, published at "publishRateHz".

    Record values: 0-15 peak, 16-31 RMS, 32-47 held peak (each clamped to 0..4),
    48 channel count, 49 sample rate, 50 block size, 52 hold samples. */
class LumoraLevelMeterTapProcessingCore : public LumoraTapProcessingCore
{
public:
    static constexpr int maxChannels = 16;

    explicit LumoraLevelMeterTapProcessingCore (uint32_t nodeId);
    ~LumoraLevelMeterTapProcessingCore() override;

    void setParameterImpl (const juce::String& parameterId, float value) override;
    float getParameter (const juce::String& parameterId) const override;
    juce::ValueTree saveState() const override;
    bool loadState (const juce::ValueTree& state) override;
    juce::String getCoreType() const override { return "LevelMeterTap"; }
    void prepareAnalysis (double sampleRate, int blockSize) override;
    void analyzeBuffer (const lumora::graph::ConstAudioView& block) override;
    void performAnalysisReset() override;

    /** Analysis state, readable for inspection (audio thread writes it). */
    float getPeak (int channel) const noexcept      { return peak[(size_t) channel]; }
    float getRms (int channel) const noexcept       { return rms[(size_t) channel]; }
    float getPeakHold (int channel) const noexcept  { return peakHold[(size_t) channel]; }
    int getHoldSamples() const noexcept             { return holdSamples.load (std::memory_order_relaxed); }
    int getPublishIntervalSamples() const noexcept  { return publishIntervalSamples.load (std::memory_order_relaxed); }
    int getRmsWindowSamples() const noexcept        { return rmsWindowSamples; }

private:
    void applyHoldTime (float value);
    void applyPublishRate (float value);

    std::atomic<float> holdTimeMs { 2000.0f };
    std::atomic<float> publishRateHz { 30.0f };

    std::array<float, maxChannels> peak {};
    std::array<float, maxChannels> rms {};
    std::array<float, maxChannels> peakHold {};
    std::array<int32_t, maxChannels> holdCounter {};
    std::array<float, maxChannels> rmsSum {};
    std::array<int32_t, maxChannels> rmsCount {};

    std::atomic<int32_t> holdSamples { 0 };
    std::atomic<int32_t> publishIntervalSamples { 0 };
    int32_t samplesSincePublish = 0;
    float peakDecay = 0.95f;
    float rmsDecay = 0.90f;
    int32_t rmsWindowSamples = 512;
};
