#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace LumoraNodes
{
/** The delay line that holds the dry signal of a dry/wet mix back by a node's
    processing delay. This holds and prepares the state; the node types that mix
    write and read it. */
class DryDelayCompensator
{
public:
    /** Reallocates zeroed storage when either number exceeds what is held, records
        the channel count and sets write position and current delay to 0. Not for
        the audio thread. */
    void prepare (int channels, int maxDelaySamples)
    {
        channels = juce::jmax (0, channels);
        maxDelaySamples = juce::jmax (0, maxDelaySamples);

        if (channels > storage.getNumChannels() || maxDelaySamples > storage.getNumSamples())
            storage.setSize (juce::jmax (channels, storage.getNumChannels()),
                             juce::jmax (maxDelaySamples, storage.getNumSamples()),
                             false, true, false);

        numChannels = channels;
        writePosition = 0;
        currentDelay = 0;
    }

    int getNumChannels() const noexcept { return numChannels; }
    int getCapacity() const noexcept { return storage.getNumSamples(); }
    int getAllocatedChannels() const noexcept { return storage.getNumChannels(); }

    juce::AudioBuffer<float> storage;
    int numChannels = 0;
    int writePosition = 0;
    int currentDelay = 0;
};
} // namespace LumoraNodes
