#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstring>

// The test signal and comparison shared by the level node tests.
namespace lumora::test
{
/** Channel ch of every block holds 0.1 × (ch + 1), with a small ramp over the frames. */
inline float levelSourceSample (int ch, int frame)
{
    return 0.1f * (float) (ch + 1) + 0.0001f * (float) frame;
}

/** Fills every channel with levelSourceSample. */
inline void fillLevelTestSignal (juce::AudioBuffer<float>& buffer)
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int s = 0; s < buffer.getNumSamples(); ++s)
            buffer.setSample (ch, s, levelSourceSample (ch, s));
}

/** Same size and the same bits in every sample. */
inline bool bitEqual (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;

    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        if (std::memcmp (a.getReadPointer (ch), b.getReadPointer (ch), sizeof (float) * (size_t) a.getNumSamples()) != 0)
            return false;

    return true;
}
} // namespace lumora::test
