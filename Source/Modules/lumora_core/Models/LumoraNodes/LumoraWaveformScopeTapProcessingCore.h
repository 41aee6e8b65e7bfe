#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraTapProcessingCore.h"

#include <array>
#include <vector>

/** Waveform scope tap: keeps a history of up to 16 channels, triggers on a level
    (modes 0 automatic, 1 normal, 2 single; other modes never trigger) or on a
    timer in automatic mode, captures "captureLength" samples with
    "preTriggerPercent" of pre-trigger history, and publishes the trigger
    channel's frame as 56 min/max pairs.

    Record values: 0-111 pairs, 112 trigger position, 113 peak, 116 RMS,
    117 trigger channel, 118 mode, 119 level, 120 channel count, 121 sample rate,
    122 capture length, 123 pre-trigger percent. */
class LumoraWaveformScopeTapProcessingCore : public LumoraTapProcessingCore
{
public:
    static constexpr int maxChannels = 16;
    static constexpr int maxCaptureLength = 4096;
    static constexpr int numPairs = 56;

    explicit LumoraWaveformScopeTapProcessingCore (uint32_t nodeId);
    ~LumoraWaveformScopeTapProcessingCore() override;

    void setParameterImpl (const juce::String& parameterId, float value) override;
    float getParameter (const juce::String& parameterId) const override;
    juce::ValueTree saveState() const override;
    bool loadState (const juce::ValueTree& state) override;
    juce::String getCoreType() const override { return "WaveformScopeTap"; }
    void prepareAnalysis (double sampleRate, int blockSize) override;
    void analyzeBuffer (const lumora::graph::ConstAudioView& block) override;
    void performAnalysisReset() override;

    int getTriggerPosition() const noexcept     { return triggerPosition; }
    bool isCapturing() const noexcept           { return capturing; }
    bool isArmed() const noexcept               { return armed; }

private:
    void startCapture() noexcept;
    void publish (int numChannels) noexcept;
    void applyPublishRate (float value);
    void applyAutoTriggerTimeout (float value);
    void applyTriggerChannel (int value);
    void applyCaptureLength (int value);
    int currentCaptureLength() const noexcept { return captureLength.load (std::memory_order_relaxed); }

    std::atomic<int32_t> triggerMode { 0 };
    std::atomic<float> triggerLevel { 0.1f };
    std::atomic<float> triggerHysteresis { 0.02f };
    std::atomic<int32_t> triggerChannel { 0 };
    std::atomic<float> preTriggerPercent { 25.0f };
    std::atomic<int32_t> captureLength { 1024 };
    std::atomic<float> publishRateHz { 30.0f };
    std::atomic<float> autoTriggerTimeoutMs { 100.0f };

    std::array<std::vector<float>, maxChannels> historyBuffers;
    std::array<std::vector<float>, maxChannels> captureBuffers;
    int32_t historyWritePos = 0;
    bool capturing = false;
    bool armed = true;
    int32_t triggerPosition = 0;
    int32_t captureWritePos = 0;
    int32_t samplesSinceAutoTrigger = 0;
    std::atomic<int32_t> autoTriggerTimeoutSamples { 0 };
    std::atomic<int32_t> publishIntervalSamples { 0 };
    int32_t samplesSincePublish = 0;
};
