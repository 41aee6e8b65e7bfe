#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraTapProcessingCore.h"

#include <array>

/** Level meter tap: per channel (up to 16) a decaying peak, a windowed RMS with
    release and a held peak, published at "publishRateHz". */
class LumoraLevelMeterTapProcessingCore : public LumoraTapProcessingCore
{
public:
    explicit LumoraLevelMeterTapProcessingCore (uint32_t nodeId);
    ~LumoraLevelMeterTapProcessingCore() override { beginDestruction(); }
    juce::String getCoreType() const override { return "LevelMeterTap"; }

    /** Record slots: channel c of a per-channel run sits at the run's slot + c;
        the published runs are clamped to 0..4. */
    enum RecordSlot : int
    {
        peakSlot = 0, rmsSlot = 16, peakHoldSlot = 32,
        channelCountSlot = 48, sampleRateSlot = 49, blockSizeSlot = 50, holdSamplesSlot = 52
    };

    void prepareAnalysis (double sampleRate, int blockSize) override;
    void analyzeBuffer (const lumora::graph::ConstAudioView& block) override;
    void performAnalysisReset() override;

    static constexpr int maxChannels = 16;

    /** Analysis state, readable for inspection (audio thread writes it). */
    float getPeak (int channel) const noexcept      { return peak[(size_t) channel]; }
    float getRms (int channel) const noexcept       { return rms[(size_t) channel]; }
    float getPeakHold (int channel) const noexcept  { return peakHold[(size_t) channel]; }
    int getHoldSamples() const noexcept             { return holdSamples.load (std::memory_order_relaxed); }
    int getRmsWindowSamples() const noexcept        { return rmsWindowSamples; }

private:
    enum : size_t { holdTimeParameter };

    void parameterChanged (size_t index) override;

    std::array<float, maxChannels> peak {};
    std::array<float, maxChannels> rms {};
    std::array<float, maxChannels> peakHold {};
    std::array<int32_t, maxChannels> holdCounter {};
    std::array<float, maxChannels> rmsSum {};
    std::array<int32_t, maxChannels> rmsCount {};

    std::atomic<int32_t> holdSamples { 0 };
    float peakDecay = 0.95f;
    float rmsDecay = 0.90f;
    int32_t rmsWindowSamples = 512;
};
