#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraTapProcessingCore.h"

#include <array>

/** Phase correlation tap: per block the correlation of the first two channels,
    smoothed from block to block, a 16-entry history with mean and spread, and the
    RMS of left, right, mid and side, published at "publishRateHz".

    Record values: 0 smoothed correlation, 1-4 left/right/mid/side RMS, 5 balance,
    6 width, 7 correlation on 0..1, 8 stability, 12 history mean, 13 peak and
    14 minimum correlation, 15 history variance, 16-31 history, 33 smoothing
    factor, 34 channel count, 35 sample rate, 36 and 37 block size. */
class LumoraPhaseCorrelationTapProcessingCore : public LumoraTapProcessingCore
{
public:
    explicit LumoraPhaseCorrelationTapProcessingCore (uint32_t nodeId);
    ~LumoraPhaseCorrelationTapProcessingCore() override;

    void setParameterImpl (const juce::String& parameterId, float value) override;
    float getParameter (const juce::String& parameterId) const override;
    juce::ValueTree saveState() const override;
    bool loadState (const juce::ValueTree& state) override;
    juce::String getCoreType() const override { return "PhaseCorrelationTap"; }
    void prepareAnalysis (double sampleRate, int blockSize) override;
    void analyzeBuffer (const lumora::graph::ConstAudioView& block) override;
    void performAnalysisReset() override;

    /** Turns the block sums into the block correlation and updates the smoothing,
        the extremes and the history. */
    void calculateCorrelation();

    float getSmoothedCorrelation() const noexcept { return smoothedCorrelation; }
    int getPublishIntervalSamples() const noexcept { return publishIntervalSamples.load (std::memory_order_relaxed); }

private:
    void applySmoothing (float value);
    void applyPublishRate (float value);
    void clearBlockSums() noexcept;

    std::atomic<float> smoothingFactor { 0.965f };
    std::atomic<float> publishRateHz { 30.0f };

    float sumLR = 0.0f, sumLL = 0.0f, sumRR = 0.0f, sumL = 0.0f, sumR = 0.0f;
    int32_t pairCount = 0;
    float smoothedCorrelation = 0.0f;
    float peakCorrelation = 0.0f;
    float minCorrelation = 0.0f;
    std::array<float, 16> correlationHistory {};
    int32_t historyWritePos = 0;
    float leftRms = 0.0f, rightRms = 0.0f, midRms = 0.0f, sideRms = 0.0f;
    std::atomic<int32_t> publishIntervalSamples { 0 };
    int32_t samplesSincePublish = 0;
};
