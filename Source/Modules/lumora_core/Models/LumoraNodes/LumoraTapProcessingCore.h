#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraProcessingCore.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

/** The base of the analysis-tap cores.

    A tap passes every block through unchanged and, while it is part of the graph,
    prepared and not bypassed, lets the concrete core analyse it on the audio
    thread. Results leave as AnalysisData records through a fixed single-producer
    ring (the producer never locks; consumers take fifoMutex). Bypass and leaving
    the graph request a reset of the analysis, run on the audio thread before the
    next analysed block. */
class LumoraTapProcessingCore : public LumoraProcessingCore
{
public:
    struct AnalysisData
    {
        uint64_t timestampSamples = 0;
        uint32_t sampleRate = 0;
        int32_t numChannels = 0;
        int32_t blockSize = 0;
        float values[128] = {};
    };

    static constexpr size_t defaultFifoCapacity = 256;

    LumoraTapProcessingCore (uint32_t nodeId,
                             juce::AudioProcessorValueTreeState::ParameterLayout layout,
                             size_t fifoCapacity = defaultFifoCapacity);
    ~LumoraTapProcessingCore() override;

    bool prepareProcessing (double sampleRate, int blockSize) override;
    using LumoraProcessingCore::prepareProcessing;

    /** Passes the block through; analyses it when admitted, active, prepared and
        not bypassed. Allocates nothing and takes no lock. */
    void processBuffer (const lumora::graph::AudioView& block) override;

    int getNumInputChannels() const override;
    int getNumOutputChannels() const override;
    void setBypassed (bool shouldBeBypassed) override;
    bool isSinkCore() const override;
    bool isVisualizationCore() const override;

    virtual void prepareAnalysis (double sampleRate, int blockSize);
    virtual void analyzeBuffer (const lumora::graph::ConstAudioView& block);
    virtual void performAnalysisReset();

    //==============================================================================
    /** Consumer side (message thread): takes the oldest waiting record. */
    bool popAnalysisData (AnalysisData& destination);

    /** The number of records waiting. */
    int getNumPendingRecords() const noexcept;

    /** The channel count of the audio that feeds the tap (stored by the tap fan-out). */
    void setTapInputChannelCount (int numChannels) noexcept;
    int getTapInputChannelCount() const noexcept { return resolvedInputChannelCount.load (std::memory_order_acquire); }

    /** Whether the tap is placed in the current graph; leaving requests a reset. */
    void setTopologyActive (bool isActive) noexcept;
    bool isTopologyActive() const noexcept     { return topologyActive.load (std::memory_order_acquire); }
    bool isResetRequested() const noexcept     { return resetRequested.load (std::memory_order_acquire); }

    uint64_t getAnalysedSampleCount() const noexcept { return analysedSampleCount.load (std::memory_order_acquire); }

protected:
    /** Producer side (inside analyzeBuffer): false when the ring is full and the
        record was dropped. */
    bool pushAnalysisData (const AnalysisData& record) noexcept;

    /** A zeroed record with the time stamp, prepared rate and block size filled in. */
    AnalysisData makeRecord (int32_t numChannels) const noexcept;

    const int32_t fifoCapacity;
    std::atomic<int32_t> fifoReadIndex { 0 };
    std::atomic<int32_t> fifoWriteIndex { 0 };
    std::vector<AnalysisData> analysisSlots;
    std::mutex fifoMutex;

    std::atomic<uint64_t> analysedSampleCount { 0 };
    std::atomic<int32_t> resolvedInputChannelCount { 0 };
    std::atomic<bool> topologyActive { true };
    std::atomic<bool> resetRequested { false };
    std::atomic<bool> analysisBusy { false };
};

namespace lumora::taps
{
/** Clamps value into [low, high]; NaN becomes low. */
inline float clampParameter (float value, float low, float high) noexcept
{
    if (! (value >= low))
        return low;

    return value > high ? high : value;
}

/** trunc(sampleRate / rateHz), at least 1. */
inline int32_t intervalSamples (double sampleRate, float rateHz) noexcept
{
    const auto interval = rateHz > 0.0f ? (int64_t) (sampleRate / (double) rateHz) : 1;
    return (int32_t) juce::jlimit<int64_t> (1, std::numeric_limits<int32_t>::max(), interval);
}
} // namespace lumora::taps
