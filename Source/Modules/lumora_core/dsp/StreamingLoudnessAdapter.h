#pragma once

#include "lumora_core/dsp/LoudnessMeter.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

namespace lumora
{
/** Which channels of a stream are measured, and the amplitude factor each gets
    before it reaches the meter, so that the meter's own position weighting ends
    up as the BS.1770 weighting of the stream's layout. */
struct Bs1770Layout
{
    std::vector<int> keptChannels;
    std::vector<float> preScale;
};

/** The layout for a channel count: 1, 2, 6 (5.1, LFE at index 3 left out) and 8
    (7.1) have canonical weights; every other count is measured flat. */
Bs1770Layout bs1770LayoutFor (int channelCount);

/** Integrated loudness of a stream of blocks, measured as they pass, in constant
    memory. One adapter belongs to one stream and one thread. */
class StreamingLoudnessAdapter
{
public:
    /** Starts a new measurement for the number of channels in channelSet (only
        the count matters). */
    void prepare (double sampleRate, const juce::AudioChannelSet& channelSet);

    /** Measures every sample of the buffer. */
    void processBlock (const juce::AudioBuffer<float>& buffer);

    /** Measures the first numSamples samples of every channel; nothing below 1. */
    void processBlock (const juce::AudioBuffer<float>& buffer, int numSamples);

    /** The meter; read its integrated loudness once the stream is complete. */
    LoudnessMeter meter;

    bool isPrepared() const noexcept { return prepared; }
    const std::vector<int>& getKeptChannels() const noexcept { return keptChannels; }
    const std::vector<float>& getPreScale() const noexcept { return preScale; }

private:
    void processChannels (const float* const* channelData, int numChannels, int numSamples, bool isClear);

    bool prepared = false;
    std::vector<int> keptChannels;
    std::vector<float> preScale;
    juce::AudioBuffer<float> scratch;
    std::vector<const float*> meterChannels;
    bool passesThrough = false;
};
} // namespace lumora
