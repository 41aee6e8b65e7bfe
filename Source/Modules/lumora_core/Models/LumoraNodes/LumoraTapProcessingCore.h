#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraProcessingCore.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <span>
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

    /** The parameter every tap has: records per second. */
    static constexpr const char* publishRateId = "publishRateHz";
    static constexpr size_t maxTapParameters = 8;

    /** One parameter of a concrete tap. A table of these, handed to the
        constructor, drives setParameterImpl, getParameter, saveState and
        loadState. */
    struct TapParameter
    {
        enum class Kind
        {
            number,         // a float clamped to [low, high]
            integer,        // truncated to an integer, then clamped to [low, high]; saved as an integer
            anyInteger      // truncated to an integer and stored unclamped; saved as an integer
        };

        const char* id;
        Kind kind;
        float low;
        float high;
        float initial;
    };

    LumoraTapProcessingCore (uint32_t nodeId,
                             juce::AudioProcessorValueTreeState::ParameterLayout layout,
                             size_t fifoCapacity = defaultFifoCapacity);

    /** A tap whose parameters are the entries of `parameters` (at most
        maxTapParameters; the table must outlive the core), with an empty
        parameter layout. */
    template <size_t numParameters>
    LumoraTapProcessingCore (uint32_t nodeIdToUse, const TapParameter (&parameters)[numParameters])
        : LumoraTapProcessingCore (nodeIdToUse, {})
    {
        static_assert (numParameters <= maxTapParameters);
        setParameterTable (parameters);
    }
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

    /** The tap's parameters (from its table); other ids go to the base core. */
    void setParameterImpl (const juce::String& parameterId, float value) override;
    float getParameter (const juce::String& parameterId) const override;

    /** The base tree, then every table parameter in table order, then "bypassed". */
    juce::ValueTree saveState() const override;

    /** Refuses a tree of another type; applies the base tree, each table parameter
        present (clamped as by setParameterImpl) and "bypassed". */
    bool loadState (const juce::ValueTree& state) override;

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

    /** Samples between two records: trunc(rate / "publishRateHz"), at least 1; 0
        before preparation. */
    int getPublishIntervalSamples() const noexcept { return publishIntervalSamples.load (std::memory_order_relaxed); }

protected:
    /** The stored value of table entry `index`, read without a lock on any thread. */
    float numberParameter (size_t index) const noexcept   { return parameterValues[index].number.load(); }
    int32_t integerParameter (size_t index) const noexcept { return parameterValues[index].integer.load(); }

    /** Runs after table entry `index` took a value (from setParameterImpl or
        loadState); "publishRateHz" has already renewed the publish interval. */
    virtual void parameterChanged (size_t index);

    /** Publish clock (prepareAnalysis): renews the interval from "publishRateHz"
        for the given rate and starts counting from 0. */
    void restartPublishing (double sampleRate) noexcept;

    /** Publish clock (analyzeBuffer): counts the block's frames; true, with the
        count back at 0, once a whole interval has passed. */
    bool isPublishDue (int numFrames) noexcept;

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
    std::atomic<int32_t> publishIntervalSamples { 0 };

private:
    struct ParameterValue
    {
        std::atomic<float> number { 0.0f };
        std::atomic<int32_t> integer { 0 };
    };

    /** Declares the tap's parameters and gives each its initial value. */
    void setParameterTable (std::span<const TapParameter> table) noexcept;
    int findParameter (const juce::String& parameterId) const noexcept;
    void applyNumber (size_t index, float value);
    void applyInteger (size_t index, int value);
    void updatePublishInterval (double sampleRate) noexcept;

    std::span<const TapParameter> parameterTable;
    std::array<ParameterValue, maxTapParameters> parameterValues;
    int publishRateIndex = -1;
    int32_t samplesSincePublish = 0;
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

/** Table entries (LumoraTapProcessingCore::TapParameter) of each kind. */
constexpr LumoraTapProcessingCore::TapParameter number (const char* id, float low, float high, float initial)
{
    return { id, LumoraTapProcessingCore::TapParameter::Kind::number, low, high, initial };
}

constexpr LumoraTapProcessingCore::TapParameter integer (const char* id, int low, int high, int initial)
{
    return { id, LumoraTapProcessingCore::TapParameter::Kind::integer, (float) low, (float) high, (float) initial };
}

constexpr LumoraTapProcessingCore::TapParameter anyInteger (const char* id, int initial)
{
    return { id, LumoraTapProcessingCore::TapParameter::Kind::anyInteger, 0.0f, 0.0f, (float) initial };
}

/** "publishRateHz": a new value also renews the publish interval. */
constexpr LumoraTapProcessingCore::TapParameter publishRate (float low, float high, float initial)
{
    return number (LumoraTapProcessingCore::publishRateId, low, high, initial);
}

/** trunc(sampleRate / rateHz), at least 1. */
inline int32_t intervalSamples (double sampleRate, float rateHz) noexcept
{
    const auto interval = rateHz > 0.0f ? (int64_t) (sampleRate / (double) rateHz) : 1;
    return (int32_t) juce::jlimit<int64_t> (1, std::numeric_limits<int32_t>::max(), interval);
}
} // namespace lumora::taps
