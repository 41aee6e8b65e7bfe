#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraTapProcessingCore.h"

#include <array>
#include <vector>

/** Waveform scope tap: keeps a history of up to 16 channels, triggers on a level
    (modes 0 automatic, 1 normal, 2 single; other modes never trigger) or on a
    timer in automatic mode, captures "captureLength" samples with
    "preTriggerPercent" of pre-trigger history, and publishes the trigger
    channel's frame as 56 min/max pairs. */
class LumoraWaveformScopeTapProcessingCore : public LumoraTapProcessingCore
{
public:
    explicit LumoraWaveformScopeTapProcessingCore (uint32_t nodeId);
    ~LumoraWaveformScopeTapProcessingCore() override { beginDestruction(); }
    juce::String getCoreType() const override { return "WaveformScopeTap"; }

    /** Record slots: numPairs (minimum, maximum) pairs from pairsSlot on. */
    enum RecordSlot : int
    {
        pairsSlot = 0, triggerPositionSlot = 112, peakSlot = 113, rmsSlot = 116,
        triggerChannelSlot = 117, triggerModeSlot = 118, triggerLevelSlot = 119, channelCountSlot = 120,
        sampleRateSlot = 121, captureLengthSlot = 122, preTriggerPercentSlot = 123
    };

    void prepareAnalysis (double sampleRate, int blockSize) override;
    void analyzeBuffer (const lumora::graph::ConstAudioView& block) override;
    void performAnalysisReset() override;

    static constexpr int maxChannels = 16;
    static constexpr int maxCaptureLength = 4096;
    static constexpr int numPairs = 56;

    int getTriggerPosition() const noexcept     { return triggerPosition; }
    bool isCapturing() const noexcept           { return capturing; }
    bool isArmed() const noexcept               { return armed; }

private:
    void startCapture() noexcept;
    void publish (int numChannels) noexcept;

    /** Indices into the parameter table, which also gives the save and load order. */
    enum : size_t
    {
        triggerLevelParameter,
        hysteresisParameter,
        triggerChannelParameter,
        triggerModeParameter,
        preTriggerParameter,
        captureLengthParameter,
        publishRateParameter,
        autoTimeoutParameter
    };

    void parameterChanged (size_t index) override;
    int currentCaptureLength() const noexcept;

    std::array<std::vector<float>, maxChannels> historyBuffers;
    std::array<std::vector<float>, maxChannels> captureBuffers;
    int32_t historyWritePos = 0;
    bool capturing = false;
    bool armed = true;
    int32_t triggerPosition = 0;
    int32_t captureWritePos = 0;
    int32_t samplesSinceAutoTrigger = 0;
    std::atomic<int32_t> autoTriggerTimeoutSamples { 0 };
};
