#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraTapProcessingCore.h"

#include <array>

/** Vector scope tap: the latest 48 left/right pairs as fading points, with the
    normalised cross-correlation and the RMS levels of each publication interval. */
class LumoraVectorScopeTapProcessingCore : public LumoraTapProcessingCore
{
public:
    explicit LumoraVectorScopeTapProcessingCore (uint32_t nodeId);
    ~LumoraVectorScopeTapProcessingCore() override { beginDestruction(); }
    juce::String getCoreType() const override { return "VectorScopeTap"; }

    /** Record slots: numPoints (x, y) pairs from pointsSlot on; the RMS of left,
        right, mid and side from leftRmsSlot on. */
    enum RecordSlot : int
    {
        pointsSlot = 0, widthSlot = 96, correlationSlot = 97, leftRmsSlot = 98,
        channelCountSlot = 103, sampleRateSlot = 104, blockSizeSlot = 105, decaySlot = 106
    };

    void prepareAnalysis (double sampleRate, int blockSize) override;
    void analyzeBuffer (const lumora::graph::ConstAudioView& block) override;
    void performAnalysisReset() override;

    static constexpr int numPoints = 48;

private:
    enum : size_t { decayParameter };

    void clearIntervalSums() noexcept;

    std::array<float, numPoints * 2> pointBuffer {};
    int32_t pointWritePos = 0;
    float sumLR = 0.0f, sumLL = 0.0f, sumRR = 0.0f;
    int32_t pairCount = 0;
    std::array<float, 4> squareSums {};
    int32_t rmsSampleCount = 0;
};
