/*
 * Turns a channel count into a list of measured channels with amplitude factors, then feeds the
 * blocks of a stream through those factors into the loudness meter. prepare() fixes the layout and
 * resets the meter; until it has run, blocks are ignored. Both processBlock() overloads end in
 * processChannels(), which fills a table of pointers, either straight to the caller's samples or
 * to scaled copies in scratch, and hands it to the meter within the same call.
 */
#include "lumora_core/dsp/StreamingLoudnessAdapter.h"

#include <algorithm>
#include <cmath>

namespace lumora
{
namespace
{
constexpr int estimatedBlockLength = 8192;
constexpr int expectedRequestRate = 10;

constexpr double surroundWeight = 1.41;
} // namespace

Bs1770Layout bs1770LayoutFor (int channelCount)
{
    Bs1770Layout layout;

    if (channelCount < 1)
        return layout;

    const bool canonical = channelCount == 1 || channelCount == 2 || channelCount == 6 || channelCount == 8;

    if (! canonical)
    {
        for (int c = 0; c < channelCount; ++c)
        {
            layout.keptChannels.push_back (c);
            layout.preScale.push_back (1.0f);
        }

        return layout;
    }

    // Canonical layouts: L R (C LFE Ls Rs (Lrs Rrs)); the LFE is index 3, every
    // channel from index 4 is a surround channel weighted 1.41.
    const bool hasLfe = channelCount >= 6;
    // Counts only the kept channels, because the meter sees their order and not the physical
    // index: in 5.1, physical channel 4 arrives at position 3 once the LFE is left out.
    int position = 0;

    for (int c = 0; c < channelCount; ++c)
    {
        if (hasLfe && c == 3)
            continue;

        const float wanted = (hasLfe && c >= 4) ? (float) surroundWeight : 1.0f;
        const float builtIn = (float) LoudnessMeter::weightForPosition (position);

        layout.keptChannels.push_back (c);
        // Loudness weights multiply power while this factor multiplies amplitude, hence the square
        // root. For a wanted weight of 1.41 over a built-in weight of 1.0 it is about 1.187.
        layout.preScale.push_back (std::sqrt (wanted / builtIn));
        ++position;
    }

    return layout;
}

void StreamingLoudnessAdapter::prepare (double sampleRate, const juce::AudioChannelSet& channelSet)
{
    auto layout = bs1770LayoutFor (channelSet.size());
    keptChannels = std::move (layout.keptChannels);
    preScale = std::move (layout.preScale);
    meterChannels.assign (keptChannels.size(), nullptr);

    meter.prepareToPlay (sampleRate, (int) keptChannels.size(), estimatedBlockLength, expectedRequestRate);
    meter.reset();
    prepared = true;
}

void StreamingLoudnessAdapter::processBlock (const juce::AudioBuffer<float>& buffer)
{
    processChannels (buffer.getArrayOfReadPointers(), buffer.getNumChannels(), buffer.getNumSamples(), buffer.hasBeenCleared());
}

void StreamingLoudnessAdapter::processBlock (const juce::AudioBuffer<float>& buffer, int numSamples)
{
    if (numSamples < 1)
        return;

    // Capped at the buffer's length, so a larger numSamples cannot read past its end.
    processChannels (buffer.getArrayOfReadPointers(), buffer.getNumChannels(),
                     std::min (numSamples, buffer.getNumSamples()), buffer.hasBeenCleared());
}

void StreamingLoudnessAdapter::processChannels (const float* const* channelData, int numChannels, int numSamples, bool isClear)
{
    if (! prepared || numSamples < 1)
        return;

    const int k = (int) keptChannels.size();

    // Channels at a pre-scale of exactly 1.0 reach the meter as they are; only the
    // scaled ones go through the scratch buffer, whose storage only ever grows.
    bool needsScratch = false;

    for (int i = 0; i < k; ++i)
        needsScratch = needsScratch || preScale[(size_t) i] != 1.0f;

    if (needsScratch)
        scratch.setSize (k, numSamples, false, false, true);

    for (int i = 0; i < k; ++i)
    {
        const int physical = keptChannels[(size_t) i];

        if (physical >= numChannels)
        {
            meterChannels[(size_t) i] = nullptr; // outside the contract: measured as silence
            continue;
        }

        const float* source = channelData[physical];
        const float scale = preScale[(size_t) i];

        // A cleared buffer holds zeros, which scaling would not change, so the copy is skipped.
        if (scale == 1.0f || isClear)
        {
            meterChannels[(size_t) i] = source;
            continue;
        }

        float* dest = scratch.getWritePointer (i);
        juce::FloatVectorOperations::copyWithMultiply (dest, source, scale, numSamples);
        meterChannels[(size_t) i] = dest;
    }

    // k pointers go in even when the block has fewer channels, so the positions still match the
    // channel count given in prepare().
    meter.processChannels (meterChannels.data(), k, numSamples);
}
} // namespace lumora
