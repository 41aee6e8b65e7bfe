#include "lumora_core/Models/LumoraNodes/LumoraWaveformScopeTapProcessingCore.h"

#include <cmath>

namespace
{
int32_t timeoutSamplesFor (double sampleRate, float timeoutMs) noexcept
{
    return (int32_t) (sampleRate * (double) (timeoutMs / 1000.0f));
}

int truncatedInt (float value) noexcept
{
    if (! std::isfinite (value))
        return 0;

    return (int) juce::jlimit (-2147483520.0f, 2147483520.0f, value);
}
} // namespace

LumoraWaveformScopeTapProcessingCore::LumoraWaveformScopeTapProcessingCore (uint32_t id)
    : LumoraTapProcessingCore (id, {})
{
    for (auto& buffer : historyBuffers)
        buffer.assign ((size_t) maxCaptureLength, 0.0f);

    for (auto& buffer : captureBuffers)
        buffer.assign ((size_t) maxCaptureLength, 0.0f);
}

LumoraWaveformScopeTapProcessingCore::~LumoraWaveformScopeTapProcessingCore()
{
    beginDestruction();
}

//==============================================================================
void LumoraWaveformScopeTapProcessingCore::applyPublishRate (float value)
{
    const auto clamped = lumora::taps::clampParameter (value, 1.0f, 120.0f);
    publishRateHz.store (clamped);

    if (isPrepared())
        publishIntervalSamples.store (lumora::taps::intervalSamples (preparedSampleRate, clamped), std::memory_order_relaxed);
}

void LumoraWaveformScopeTapProcessingCore::applyAutoTriggerTimeout (float value)
{
    const auto clamped = lumora::taps::clampParameter (value, 10.0f, 5000.0f);
    autoTriggerTimeoutMs.store (clamped);

    if (isPrepared())
        autoTriggerTimeoutSamples.store (timeoutSamplesFor (preparedSampleRate, clamped), std::memory_order_relaxed);
}

void LumoraWaveformScopeTapProcessingCore::applyTriggerChannel (int value)
{
    triggerChannel.store (juce::jlimit (0, maxChannels - 1, value));
}

void LumoraWaveformScopeTapProcessingCore::applyCaptureLength (int value)
{
    captureLength.store (juce::jlimit (64, maxCaptureLength, value));
}

void LumoraWaveformScopeTapProcessingCore::setParameterImpl (const juce::String& parameterId, float value)
{
    if (parameterId == "triggerLevel")
        triggerLevel.store (lumora::taps::clampParameter (value, -1.0f, 1.0f));
    else if (parameterId == "triggerHysteresis")
        triggerHysteresis.store (lumora::taps::clampParameter (value, 0.0f, 0.5f));
    else if (parameterId == "preTriggerPercent")
        preTriggerPercent.store (lumora::taps::clampParameter (value, 0.0f, 90.0f));
    else if (parameterId == "triggerChannel")
        applyTriggerChannel (truncatedInt (value));
    else if (parameterId == "triggerMode")
        triggerMode.store (truncatedInt (value));
    else if (parameterId == "captureLength")
        applyCaptureLength (truncatedInt (value));
    else if (parameterId == "publishRateHz")
        applyPublishRate (value);
    else if (parameterId == "autoTriggerTimeoutMs")
        applyAutoTriggerTimeout (value);
    else
        LumoraTapProcessingCore::setParameterImpl (parameterId, value);
}

float LumoraWaveformScopeTapProcessingCore::getParameter (const juce::String& parameterId) const
{
    if (parameterId == "triggerMode")          return (float) (uint32_t) triggerMode.load();
    if (parameterId == "triggerLevel")         return triggerLevel.load();
    if (parameterId == "triggerHysteresis")    return triggerHysteresis.load();
    if (parameterId == "triggerChannel")       return (float) triggerChannel.load();
    if (parameterId == "preTriggerPercent")    return preTriggerPercent.load();
    if (parameterId == "captureLength")        return (float) captureLength.load();
    if (parameterId == "publishRateHz")        return publishRateHz.load();
    if (parameterId == "autoTriggerTimeoutMs") return autoTriggerTimeoutMs.load();
    return 0.0f;
}

juce::ValueTree LumoraWaveformScopeTapProcessingCore::saveState() const
{
    auto tree = saveParameterState();
    tree.setProperty ("triggerLevel", triggerLevel.load(), nullptr);
    tree.setProperty ("triggerHysteresis", triggerHysteresis.load(), nullptr);
    tree.setProperty ("triggerChannel", triggerChannel.load(), nullptr);
    tree.setProperty ("triggerMode", triggerMode.load(), nullptr);
    tree.setProperty ("preTriggerPercent", preTriggerPercent.load(), nullptr);
    tree.setProperty ("captureLength", captureLength.load(), nullptr);
    tree.setProperty ("publishRateHz", publishRateHz.load(), nullptr);
    tree.setProperty ("autoTriggerTimeoutMs", autoTriggerTimeoutMs.load(), nullptr);
    tree.setProperty ("bypassed", isBypassed(), nullptr);
    return tree;
}

bool LumoraWaveformScopeTapProcessingCore::loadState (const juce::ValueTree& state)
{
    if (! state.hasType ("WaveformScopeTapCore"))
        return false;

    loadParameterState (state);

    auto number = [&state] (const char* key) { return (float) (double) state.getProperty (key); };
    auto integer = [&state] (const char* key) { return (int) state.getProperty (key); };

    if (state.hasProperty ("triggerLevel"))         setParameterImpl ("triggerLevel", number ("triggerLevel"));
    if (state.hasProperty ("triggerHysteresis"))    setParameterImpl ("triggerHysteresis", number ("triggerHysteresis"));
    if (state.hasProperty ("triggerChannel"))       applyTriggerChannel (integer ("triggerChannel"));
    if (state.hasProperty ("triggerMode"))          triggerMode.store (integer ("triggerMode"));
    if (state.hasProperty ("preTriggerPercent"))    setParameterImpl ("preTriggerPercent", number ("preTriggerPercent"));
    if (state.hasProperty ("captureLength"))        applyCaptureLength (integer ("captureLength"));
    if (state.hasProperty ("publishRateHz"))        applyPublishRate (number ("publishRateHz"));
    if (state.hasProperty ("autoTriggerTimeoutMs")) applyAutoTriggerTimeout (number ("autoTriggerTimeoutMs"));
    if (state.hasProperty ("bypassed"))             setBypassed ((bool) state.getProperty ("bypassed"));

    return true;
}

//==============================================================================
void LumoraWaveformScopeTapProcessingCore::prepareAnalysis (double sampleRate, int)
{
    publishIntervalSamples.store (lumora::taps::intervalSamples (sampleRate, publishRateHz.load()), std::memory_order_relaxed);
    autoTriggerTimeoutSamples.store (timeoutSamplesFor (sampleRate, autoTriggerTimeoutMs.load()), std::memory_order_relaxed);
    samplesSincePublish = 0;
    triggerPosition = 0;
    captureWritePos = 0;
    historyWritePos = 0;
    samplesSinceAutoTrigger = 0;
    capturing = false;
    armed = true;
}

void LumoraWaveformScopeTapProcessingCore::performAnalysisReset()
{
    for (auto& buffer : historyBuffers)
        std::fill (buffer.begin(), buffer.end(), 0.0f);

    for (auto& buffer : captureBuffers)
        std::fill (buffer.begin(), buffer.end(), 0.0f);

    capturing = false;
    triggerPosition = 0;
    captureWritePos = 0;
    historyWritePos = 0;
    samplesSinceAutoTrigger = 0;
}

void LumoraWaveformScopeTapProcessingCore::startCapture() noexcept
{
    capturing = true;
    const auto length = currentCaptureLength();
    const auto pre = std::min ((int) (preTriggerPercent.load() / 100.0f * (float) length), length);

    if (pre >= 1)
    {
        for (int ch = 0; ch < maxChannels; ++ch)
        {
            const auto& history = historyBuffers[(size_t) ch];
            auto& capture = captureBuffers[(size_t) ch];

            for (int k = 0; k < pre; ++k)
                capture[(size_t) k] = history[(size_t) ((length + historyWritePos - pre + k) % length)];
        }
    }

    triggerPosition = std::max (pre, 0);
    captureWritePos = triggerPosition;
}

void LumoraWaveformScopeTapProcessingCore::analyzeBuffer (const lumora::graph::ConstAudioView& block)
{
    syncFromSourceParameters();

    const auto mode = triggerMode.load();
    const auto level = triggerLevel.load();
    const auto numChannels = (int) block.getNumChannels();
    const auto storedChannels = std::min (numChannels, maxChannels);
    const auto t = std::min (numChannels - 1, (int) triggerChannel.load());
    const auto n = (int) block.getNumSamples();
    const auto autoTimeout = autoTriggerTimeoutSamples.load (std::memory_order_relaxed);

    for (int i = 0; i < n; ++i)
    {
        auto length = currentCaptureLength();

        if (historyWritePos >= length)
            historyWritePos %= length;

        for (int ch = 0; ch < storedChannels; ++ch)
            historyBuffers[(size_t) ch][(size_t) historyWritePos] = block.getSample (ch, i);

        historyWritePos = (historyWritePos + 1) % length;

        if (! capturing && t >= 0)
        {
            const auto x = block.getSample (t, i);

            if (mode == 0 || mode == 1)
            {
                if (armed && x >= level)
                {
                    armed = false;
                    startCapture();
                }
                else if (! armed && x <= level - triggerHysteresis.load())
                {
                    armed = true;
                }
            }
            else if (mode == 2 && armed && x >= level)
            {
                armed = false;
                startCapture();
            }
        }

        if (capturing)
        {
            length = currentCaptureLength();

            if (captureWritePos < length)
            {
                for (int ch = 0; ch < storedChannels; ++ch)
                    captureBuffers[(size_t) ch][(size_t) captureWritePos] = block.getSample (ch, i);

                ++captureWritePos;
            }

            if (captureWritePos >= length)
            {
                capturing = false;

                if (triggerMode.load() != 2)
                    armed = true;
            }
        }

        if (mode == 0)
        {
            if (++samplesSinceAutoTrigger >= autoTimeout)
            {
                if (! capturing)
                    startCapture();

                samplesSinceAutoTrigger = 0;
            }
        }
        else
        {
            samplesSinceAutoTrigger = 0;
        }
    }

    samplesSincePublish += n;

    if (samplesSincePublish >= publishIntervalSamples.load (std::memory_order_relaxed))
    {
        publish (numChannels);
        samplesSincePublish = 0;
    }
}

void LumoraWaveformScopeTapProcessingCore::publish (int numChannels) noexcept
{
    const auto length = currentCaptureLength();
    const auto p = std::max (0, std::min (numChannels - 1, (int) triggerChannel.load()));
    const auto& frame = captureBuffers[(size_t) p];

    float peakValue = 0.0f;
    float sumSquares = 0.0f;

    for (int i = 0; i < length; ++i)
    {
        const auto x = frame[(size_t) i];
        const auto magnitude = std::abs (x);

        if (magnitude > peakValue)
            peakValue = magnitude;

        sumSquares += x * x;
    }

    auto record = makeRecord (numChannels);
    auto& v = record.values;
    const float step = (float) length / (float) numPairs;

    for (int k = 0; k < numPairs; ++k)
    {
        const auto start = (int) (step * (float) k);
        const auto end = std::min (length, (int) (step * (float) (k + 1)));

        if (start >= end)
            continue;

        auto lowest = frame[(size_t) start];
        auto highest = lowest;

        for (int i = start + 1; i < end; ++i)
        {
            lowest = std::min (lowest, frame[(size_t) i]);
            highest = std::max (highest, frame[(size_t) i]);
        }

        v[2 * k] = lowest;
        v[2 * k + 1] = highest;
    }

    v[112] = (float) triggerPosition;
    v[113] = peakValue;
    v[116] = std::sqrt (sumSquares / (float) length);
    v[117] = (float) triggerChannel.load();
    v[118] = (float) (uint32_t) triggerMode.load();
    v[119] = triggerLevel.load();
    v[120] = (float) numChannels;
    v[121] = (float) preparedSampleRate;
    v[122] = (float) length;
    v[123] = preTriggerPercent.load();

    pushAnalysisData (record);
}
