#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstring>
#include <vector>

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

/** The two channels of stereo blocks processed one after another. */
struct StereoRun
{
    std::vector<float> left;
    std::vector<float> right;
};

/** Runs numBlocks stereo blocks, channel 0 filled with left and channel 1 with
    right, through the node's processAudioBuffer and keeps what comes out. */
template <typename LevelNode>
StereoRun runConstantStereoBlocks (LevelNode& node, int numBlocks, int blockSize, float left, float right)
{
    StereoRun run;

    for (int block = 0; block < numBlocks; ++block)
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::FloatVectorOperations::fill (buffer.getWritePointer (0), left, blockSize);
        juce::FloatVectorOperations::fill (buffer.getWritePointer (1), right, blockSize);
        node.processAudioBuffer (buffer);
        run.left.insert (run.left.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + blockSize);
        run.right.insert (run.right.end(), buffer.getReadPointer (1), buffer.getReadPointer (1) + blockSize);
    }

    return run;
}
} // namespace lumora::test
