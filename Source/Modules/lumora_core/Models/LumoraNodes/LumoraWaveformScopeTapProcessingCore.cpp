/*
 * Turns a stream of audio blocks into triggered frames and sends a summary of the trigger channel
 * at the publish rate. For each sample, analyzeBuffer first writes the history ring, then tests
 * the trigger, then extends a running capture and finally advances the automatic timer.
 * startCapture seeds the frame from the history, and the loop appends live samples until the
 * capture length is reached. prepareAnalysis must run first, because it sets the sample rate, the
 * timer length and the armed state that the loop relies on.
 */
#include "lumora_core/Models/LumoraNodes/LumoraWaveformScopeTapProcessingCore.h"

#include <cmath>

namespace
{
using Core = LumoraWaveformScopeTapProcessingCore;

// In the order of the parameter indices.
constexpr LumoraTapProcessingCore::TapParameter parameters[] = {
    lumora::taps::number ("triggerLevel", -1.0f, 1.0f, 0.1f),
    lumora::taps::number ("triggerHysteresis", 0.0f, 0.5f, 0.02f),
    lumora::taps::integer ("triggerChannel", 0, Core::maxChannels - 1, 0),
    lumora::taps::anyInteger ("triggerMode", 0),
    lumora::taps::number ("preTriggerPercent", 0.0f, 90.0f, 25.0f),
    lumora::taps::integer ("captureLength", 64, Core::maxCaptureLength, 1024),
    lumora::taps::publishRate (1.0f, 120.0f, 30.0f),
    lumora::taps::number ("autoTriggerTimeoutMs", 10.0f, 5000.0f, 100.0f),
};

// The result is truncated to whole samples: 100 ms at 48000 Hz gives 4800.
int32_t timeoutSamplesFor (double sampleRate, float timeoutMs) noexcept
{
    return (int32_t) (sampleRate * (double) (timeoutMs / 1000.0f));
}
} // namespace

LumoraWaveformScopeTapProcessingCore::LumoraWaveformScopeTapProcessingCore (uint32_t id)
    : LumoraTapProcessingCore (id, parameters)
{
    // Both buffer sets get the largest capture length here, so a later change of "captureLength"
    // moves only the wrap point and needs no allocation while processing.
    for (auto& buffer : historyBuffers)
        buffer.assign ((size_t) maxCaptureLength, 0.0f);

    for (auto& buffer : captureBuffers)
        buffer.assign ((size_t) maxCaptureLength, 0.0f);
}

//==============================================================================
int LumoraWaveformScopeTapProcessingCore::currentCaptureLength() const noexcept
{
    return integerParameter (captureLengthParameter);
}

void LumoraWaveformScopeTapProcessingCore::parameterChanged (size_t index)
{
    // Before preparation there is no sample rate to convert with; prepareAnalysis then computes
    // the timeout itself.
    if (index == autoTimeoutParameter && isPrepared())
        autoTriggerTimeoutSamples.store (timeoutSamplesFor (preparedSampleRate, numberParameter (autoTimeoutParameter)),
                                         std::memory_order_relaxed);
}

//==============================================================================
void LumoraWaveformScopeTapProcessingCore::prepareAnalysis (double sampleRate, int)
{
    restartPublishing (sampleRate);
    autoTriggerTimeoutSamples.store (timeoutSamplesFor (sampleRate, numberParameter (autoTimeoutParameter)), std::memory_order_relaxed);
    triggerPosition = 0;
    captureWritePos = 0;
    historyWritePos = 0;
    samplesSinceAutoTrigger = 0;
    capturing = false;
    // A finished single capture (mode 2) leaves the trigger disarmed, so preparing again is what
    // lets that mode fire once more.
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

// Copies the newest part of the history to the front of the frame and places the write position
// behind it. With length 1024 and 25 percent, pre is 256, so live samples fill indices 256 to
// 1023.
void LumoraWaveformScopeTapProcessingCore::startCapture() noexcept
{
    capturing = true;
    const auto length = currentCaptureLength();
    const auto pre = std::min ((int) (numberParameter (preTriggerParameter) / 100.0f * (float) length), length);

    if (pre >= 1)
    {
        for (int ch = 0; ch < maxChannels; ++ch)
        {
            const auto& history = historyBuffers[(size_t) ch];
            auto& capture = captureBuffers[(size_t) ch];

            // Adding length keeps the index from going negative. With length 1024, historyWritePos
            // 10 and pre 256, the copy runs from index 778 through the wrap to index 9, oldest
            // sample first.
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

    const auto mode = integerParameter (triggerModeParameter);
    const auto level = numberParameter (triggerLevelParameter);
    const auto numChannels = (int) block.getNumChannels();
    const auto storedChannels = std::min (numChannels, maxChannels);
    // A block without channels gives -1, which the t >= 0 test below uses to skip triggering.
    const auto t = std::min (numChannels - 1, (int) integerParameter (triggerChannelParameter));
    const auto n = (int) block.getNumSamples();
    const auto autoTimeout = autoTriggerTimeoutSamples.load (std::memory_order_relaxed);

    for (int i = 0; i < n; ++i)
    {
        auto length = currentCaptureLength();

        // The capture length is read again for each sample and may have shrunk: position 3000 with
        // a new length of 1024 continues at 952.
        if (historyWritePos >= length)
            historyWritePos %= length;

        // The history is also written during a capture, so the next trigger finds recent samples.
        for (int ch = 0; ch < storedChannels; ++ch)
            historyBuffers[(size_t) ch][(size_t) historyWritePos] = block.getSample (ch, i);

        historyWritePos = (historyWritePos + 1) % length;

        if (! capturing && t >= 0)
        {
            const auto x = block.getSample (t, i);

            if (mode == 0 || mode == 1)
            {
                // This compares values and does not look for a crossing: an armed trigger fires at
                // once on a signal already at or above the level.
                if (armed && x >= level)
                {
                    armed = false;
                    startCapture();
                }
                else if (! armed && x <= level - numberParameter (hysteresisParameter))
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

        // Deliberately not an else of the trigger test: the sample that fired the trigger is
        // stored in this same pass.
        if (capturing)
        {
            length = currentCaptureLength();

            if (captureWritePos < length)
            {
                for (int ch = 0; ch < storedChannels; ++ch)
                    captureBuffers[(size_t) ch][(size_t) captureWritePos] = block.getSample (ch, i);

                ++captureWritePos;
            }

            // Tested outside the write above, so a capture also ends when the length shrinks below
            // the write position.
            if (captureWritePos >= length)
            {
                capturing = false;

                if (integerParameter (triggerModeParameter) != 2)
                    armed = true;
            }
        }

        if (mode == 0)
        {
            // The count is not restarted by level triggers. If it expires during a capture, that
            // capture continues and only the count restarts; otherwise the forced capture stores
            // its first live sample on the next pass.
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

    // Publishing does not wait for a capture to finish, so a record may mix new samples with the
    // remainder of the previous frame.
    if (isPublishDue (n))
        publish (numChannels);
}

void LumoraWaveformScopeTapProcessingCore::publish (int numChannels) noexcept
{
    const auto length = currentCaptureLength();
    // Limited to an existing channel, and to 0 for a block without channels, so the buffer index
    // stays valid.
    const auto p = std::max (0, std::min (numChannels - 1, (int) integerParameter (triggerChannelParameter)));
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
    // Fractional step that spreads the frame over the pairs: length 1024 gives about 18.29, so the
    // first pairs cover samples 0 to 17 and 18 to 35. At length 64 the first pair covers one
    // sample, and its minimum equals its maximum.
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

        v[pairsSlot + 2 * k] = lowest;
        v[pairsSlot + 2 * k + 1] = highest;
    }

    v[triggerPositionSlot] = (float) triggerPosition;
    v[peakSlot] = peakValue;
    v[rmsSlot] = std::sqrt (sumSquares / (float) length);
    // The requested channel, not the limited one: with two channels and a setting of 5, the frame
    // comes from channel 1 but this slot holds 5.
    v[triggerChannelSlot] = (float) integerParameter (triggerChannelParameter);
    v[triggerModeSlot] = (float) (uint32_t) integerParameter (triggerModeParameter);
    v[triggerLevelSlot] = numberParameter (triggerLevelParameter);
    v[channelCountSlot] = (float) numChannels;
    v[sampleRateSlot] = (float) preparedSampleRate;
    v[captureLengthSlot] = (float) length;
    v[preTriggerPercentSlot] = numberParameter (preTriggerParameter);

    pushAnalysisData (record);
}
