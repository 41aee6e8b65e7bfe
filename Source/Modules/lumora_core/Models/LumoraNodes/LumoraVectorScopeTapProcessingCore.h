#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraTapProcessingCore.h"

#include <array>

/** Vector scope tap: the latest 48 left/right pairs as fading points, with the
    normalised cross-correlation and the RMS levels of each publication interval.

    Record values: 0-95 points (x, y), 96 width, 97 correlation, 98-101
    left/right/mid/side RMS, 103 channel count, 104 sample rate, 105 block size,
    106 decay rate. */
class LumoraVectorScopeTapProcessingCore : public LumoraTapProcessingCore
{
public:
    static constexpr int numPoints = 48;

    explicit LumoraVectorScopeTapProcessingCore (uint32_t nodeId);
    ~LumoraVectorScopeTapProcessingCore() override;

    void setParameterImpl (const juce::String& parameterId, float value) override;
    float getParameter (const juce::String& parameterId) const override;
    juce::ValueTree saveState() const override;
    bool loadState (const juce::ValueTree& state) override;
    juce::String getCoreType() const override { return "VectorScopeTap"; }
    void prepareAnalysis (double sampleRate, int blockSize) override;
    void analyzeBuffer (const lumora::graph::ConstAudioView& block) override;
    void performAnalysisReset() override;

    int getPublishIntervalSamples() const noexcept { return publishIntervalSamples.load (std::memory_order_relaxed); }

private:
    void applyPublishRate (float value);
    void clearIntervalSums() noexcept;

    std::atomic<float> decayRate { 0.95f };
    std::atomic<float> averagingFactor { 0.8f };
    std::atomic<float> publishRateHz { 60.0f };

    std::array<float, numPoints * 2> pointBuffer {};
    int32_t pointWritePos = 0;
    float sumLR = 0.0f, sumLL = 0.0f, sumRR = 0.0f;
    int32_t pairCount = 0;
    std::array<float, 4> squareSums {};
    int32_t rmsSampleCount = 0;
    std::atomic<int32_t> publishIntervalSamples { 0 };
    int32_t samplesSincePublish = 0;
};
