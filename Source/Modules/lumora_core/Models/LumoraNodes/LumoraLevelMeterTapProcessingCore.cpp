/*
 * Measures each channel of an audio block and publishes the results as records for display.
 * prepareAnalysis derives the decay factors, hold length and RMS window from the sample rate and
 * block size, so it has to run before blocks are analysed. analyzeBuffer then carries peak, RMS
 * and held peak from block to block and fills a record when one is due. The hold length is atomic
 * because a parameter change can replace it between blocks.
 */
#include "lumora_core/Models/LumoraNodes/LumoraLevelMeterTapProcessingCore.h"

#include <cmath>

namespace
{
// The order matters: holdTimeParameter is index 0, so the hold time has to stay first.
constexpr LumoraTapProcessingCore::TapParameter parameters[] = {
    lumora::taps::number ("holdTimeMs", 0.0f, 10000.0f, 2000.0f),
    lumora::taps::publishRate (1.0f, 120.0f, 30.0f),
};

int32_t holdSamplesFor (double sampleRate, float holdMs) noexcept
{
    // At 48000 Hz a hold of 2000 ms gives 96000 samples. The limit below turns a hold of 0 ms into
    // one sample.
    const auto samples = (int64_t) (sampleRate * (double) holdMs / 1000.0);
    return (int32_t) juce::jlimit<int64_t> (1, std::numeric_limits<int32_t>::max(), samples);
}
} // namespace

LumoraLevelMeterTapProcessingCore::LumoraLevelMeterTapProcessingCore (uint32_t id)
    : LumoraTapProcessingCore (id, parameters)
{
}

void LumoraLevelMeterTapProcessingCore::parameterChanged (size_t index)
{
    if (index == holdTimeParameter && isPrepared())
        holdSamples.store (holdSamplesFor (preparedSampleRate, numberParameter (holdTimeParameter)), std::memory_order_relaxed);
}

void LumoraLevelMeterTapProcessingCore::prepareAnalysis (double sampleRate, int blockSize)
{
    // Written as a negated comparison so that a rate that is not a number is refused too, before
    // any state changes.
    if (! (sampleRate > 0.0) || blockSize < 1)
        return;

    performAnalysisReset();
    holdSamples.store (holdSamplesFor (sampleRate, numberParameter (holdTimeParameter)), std::memory_order_relaxed);
    restartPublishing (sampleRate);

    const float blocksPerSecond = (float) sampleRate / (float) blockSize;
    // Falls by 20 dB per second: at 48000 Hz with blocks of 480 there are 100 blocks per second,
    // so the factor is 10^-0.01, about 0.977.
    peakDecay = std::pow (10.0f, -20.0f / blocksPerSecond / 20.0f);
    rmsDecay = std::pow (10.0f, -15.0f / blocksPerSecond / 20.0f);

    const auto window = (int32_t) (sampleRate * 0.01);
    rmsWindowSamples = window > 64 ? window : 64;
}

void LumoraLevelMeterTapProcessingCore::performAnalysisReset()
{
    peak.fill (0.0f);
    rms.fill (0.0f);
    peakHold.fill (0.0f);
    holdCounter.fill (0);
    rmsSum.fill (0.0f);
    rmsCount.fill (0);
}

void LumoraLevelMeterTapProcessingCore::analyzeBuffer (const lumora::graph::ConstAudioView& block)
{
    syncFromSourceParameters();

    const auto n = (int32_t) block.getNumSamples();
    const auto channels = (int) std::min<size_t> (block.getNumChannels(), (size_t) maxChannels);
    // Loaded once, so all channels and the record of this block use the same hold.
    const auto hold = holdSamples.load (std::memory_order_relaxed);

    for (int ch = 0; ch < channels; ++ch)
    {
        const auto* samples = block.getChannelPointer ((size_t) ch);
        float blockPeak = 0.0f;
        float sumSquares = 0.0f;

        for (int32_t i = 0; i < n; ++i)
        {
            const auto x = samples[i];
            const auto magnitude = std::abs (x);

            if (magnitude > blockPeak)
                blockPeak = magnitude;

            sumSquares += x * x;
        }

        const auto c = (size_t) ch;
        // Rises at once but falls by one decay step per block.
        peak[c] = std::max (blockPeak, peak[c] * peakDecay);

        rmsSum[c] += sumSquares;
        rmsCount[c] += n;

        // A window closes only at a block's end, so the mean divides by the samples really
        // counted: a window of 480 fed with blocks of 256 closes at 512.
        if (rmsCount[c] >= rmsWindowSamples)
        {
            const auto r = std::sqrt (rmsSum[c] / (float) rmsCount[c]);
            rms[c] = std::max (r, rms[c] * rmsDecay);
            rmsSum[c] = 0.0f;
            rmsCount[c] = 0;
        }

        // An equal peak restarts the hold too. With a hold of 96000 and blocks of 480, a lower
        // signal keeps the old value for 200 blocks and the next one drops it to the current peak.
        if (peak[c] >= peakHold[c])
        {
            peakHold[c] = peak[c];
            holdCounter[c] = hold;
        }
        else if (holdCounter[c] > 0)
        {
            holdCounter[c] -= n;
        }
        else
        {
            peakHold[c] = peak[c];
        }
    }

    if (isPublishDue (n))
    {
        // At least one channel is published if the block has any, even while the resolved count is
        // still 0.
        const auto published = std::min (channels, std::max (1, (int) resolvedInputChannelCount.load (std::memory_order_acquire)));
        auto record = makeRecord (published);

        for (int ch = 0; ch < published; ++ch)
        {
            const auto c = (size_t) ch;
            record.values[peakSlot + ch] = juce::jlimit (0.0f, 4.0f, peak[c]);
            record.values[rmsSlot + ch] = juce::jlimit (0.0f, 4.0f, rms[c]);
            record.values[peakHoldSlot + ch] = juce::jlimit (0.0f, 4.0f, peakHold[c]);
        }

        record.values[channelCountSlot] = (float) published;
        record.values[sampleRateSlot] = (float) preparedSampleRate;
        record.values[blockSizeSlot] = (float) preparedBlockSize;
        record.values[holdSamplesSlot] = (float) hold;

        pushAnalysisData (record);
    }
}
