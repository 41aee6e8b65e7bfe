#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

// Test signals shared by the DSP tests.
namespace lumora::test
{
/** Uniform noise of the given peak amplitude, reproducible from its seed. */
inline juce::AudioBuffer<float> randomBlock (int channels, int n, float amplitude, int seed)
{
    juce::Random random (seed);
    juce::AudioBuffer<float> buffer (channels, n);

    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < n; ++i)
            buffer.setSample (ch, i, amplitude * (random.nextFloat() * 2.0f - 1.0f));

    return buffer;
}

/** Uniform noise in -0.5 to 0.5 (random - 0.5), reproducible from its seed. */
inline juce::AudioBuffer<float> centredNoiseBlock (int channels, int n, int seed)
{
    juce::Random random (seed);
    juce::AudioBuffer<float> buffer (channels, n);

    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < n; ++i)
            buffer.setSample (ch, i, random.nextFloat() - 0.5f);

    return buffer;
}

/** Every sample of every channel holds `value`. */
inline juce::AudioBuffer<float> filledBlock (int channels, int n, float value)
{
    juce::AudioBuffer<float> buffer (channels, n);

    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), value, n);

    return buffer;
}
} // namespace lumora::test
