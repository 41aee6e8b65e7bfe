#pragma once

// Signals and block runners shared by the compressor, expander and limiter tests.

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <functional>

namespace lumora::test
{
inline float dbToAmplitude (float db) { return std::pow (10.0f, db / 20.0f); }
inline float amplitudeToDb (float amplitude) { return 20.0f * std::log10 (amplitude); }

/** A buffer of channels x frames holding `value` everywhere. */
inline juce::AudioBuffer<float> constantBuffer (int channels, int frames, float value)
{
    juce::AudioBuffer<float> buffer (channels, frames);

    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), value, frames);

    return buffer;
}

/** Processes `blocks` blocks of channels x blockSize frames holding `value`
    through the node's processAudioBuffer, each a fresh buffer; returns the last. */
template <typename Node>
juce::AudioBuffer<float> runConstantBlocks (Node& node, int channels, int blockSize, float value, int blocks)
{
    juce::AudioBuffer<float> buffer;

    for (int i = 0; i < blocks; ++i)
    {
        buffer = constantBuffer (channels, blockSize, value);
        node.processAudioBuffer (buffer);
    }

    return buffer;
}

/** A square wave of the given amplitude whose sign flips every halfPeriod frames,
    starting at `firstFrame` of an endless tone. */
inline void fillSquare (juce::AudioBuffer<float>& buffer, float amplitude, long long firstFrame, int halfPeriod)
{
    for (int s = 0; s < buffer.getNumSamples(); ++s)
    {
        const bool positive = ((firstFrame + s) / halfPeriod) % 2 == 0;

        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            buffer.setSample (ch, s, positive ? amplitude : -amplitude);
    }
}

/** Uniform white noise in [-peak, peak] on every channel. */
inline void fillNoise (juce::AudioBuffer<float>& buffer, juce::Random& random, float peak)
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int s = 0; s < buffer.getNumSamples(); ++s)
            buffer.setSample (ch, s, peak * (2.0f * random.nextFloat() - 1.0f));
}

/** Largest absolute sample of a channel range and frame range. */
inline float peakOf (const juce::AudioBuffer<float>& buffer, int firstFrame, int numFrames)
{
    float peak = 0.0f;

    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int s = firstFrame; s < firstFrame + numFrames; ++s)
            peak = std::max (peak, std::abs (buffer.getSample (ch, s)));

    return peak;
}

/** Runs `process` over the buffer in consecutive blocks of blockSize frames
    (the last one shorter), each block handed over as a buffer referring to the
    same channel data. */
inline void processInBlocks (juce::AudioBuffer<float>& buffer, int blockSize,
                             const std::function<void (juce::AudioBuffer<float>&)>& process)
{
    float* channels[64] {};

    for (int start = 0; start < buffer.getNumSamples(); start += blockSize)
    {
        const int n = std::min (blockSize, buffer.getNumSamples() - start);

        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            channels[ch] = buffer.getWritePointer (ch) + start;

        juce::AudioBuffer<float> block (channels, buffer.getNumChannels(), n);
        process (block);
    }
}
} // namespace lumora::test
