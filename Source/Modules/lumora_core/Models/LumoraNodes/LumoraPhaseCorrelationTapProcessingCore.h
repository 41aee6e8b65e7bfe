#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraTapProcessingCore.h"

#include <array>

/** Phase correlation tap: per block the correlation of the first two channels,
    smoothed from block to block, a 16-entry history with mean and spread, and the
    RMS of left, right, mid and side, published at "publishRateHz". */
class LumoraPhaseCorrelationTapProcessingCore : public LumoraTapProcessingCore
{
public:
    explicit LumoraPhaseCorrelationTapProcessingCore (uint32_t nodeId);
    ~LumoraPhaseCorrelationTapProcessingCore() override { beginDestruction(); }
    juce::String getCoreType() const override { return "PhaseCorrelationTap"; }

    /** Record slots: the smoothed correlation (-1..1) and the same on 0..1; the
        RMS of left, right, mid and side from leftRmsSlot on; the history of
        historyLength block correlations from historySlot on; the block size
        twice, from blockSizeSlot on. */
    enum RecordSlot : int
    {
        correlationSlot = 0, leftRmsSlot = 1, balanceSlot = 5, widthSlot = 6, unitCorrelationSlot = 7, stabilitySlot = 8,
        historyMeanSlot = 12, peakCorrelationSlot = 13, minCorrelationSlot = 14, historyVarianceSlot = 15,
        historySlot = 16, smoothingSlot = 33, channelCountSlot = 34, sampleRateSlot = 35, blockSizeSlot = 36
    };

    void prepareAnalysis (double sampleRate, int blockSize) override;
    void analyzeBuffer (const lumora::graph::ConstAudioView& block) override;
    void performAnalysisReset() override;

    static constexpr int historyLength = 16;

    /** Turns the block sums into the block correlation and updates the smoothing,
        the extremes and the history. */
    void calculateCorrelation();

    float getSmoothedCorrelation() const noexcept { return smoothedCorrelation; }

private:
    enum : size_t { smoothingParameter };

    void clearBlockSums() noexcept;

    float sumLR = 0.0f, sumLL = 0.0f, sumRR = 0.0f, sumL = 0.0f, sumR = 0.0f;
    int32_t pairCount = 0;
    float smoothedCorrelation = 0.0f;
    float peakCorrelation = 0.0f;
    float minCorrelation = 0.0f;
    std::array<float, historyLength> correlationHistory {};
    int32_t historyWritePos = 0;
    float leftRms = 0.0f, rightRms = 0.0f, midRms = 0.0f, sideRms = 0.0f;
};
