#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>
#include <vector>

namespace lumora
{
/** Integrated loudness after ITU-R BS.1770 and EBU R128 (K-weighting, 400 ms
    blocks, absolute and relative gates), measured by libebur128.

    Input positions 3 and 4 (counting from 0) are weighted 1.41, every other
    position 1.0, whatever the channel count. The gated blocks are kept in a
    fixed histogram, so a stream of any length is measured in constant memory.
    processBlock() allocates nothing once prepared.
*/
class LoudnessMeter
{
public:
    /** The reading when no 400 ms block passes the gates (or nothing was measured). */
    static constexpr float silenceFloorLufs = -300.0f;

    /** The channel weight of a position, as this meter applies it. */
    static constexpr double weightForPosition (int position) noexcept { return (position == 3 || position == 4) ? 1.41 : 1.0; }

    LoudnessMeter();
    ~LoudnessMeter();

    LoudnessMeter (const LoudnessMeter&) = delete;
    LoudnessMeter& operator= (const LoudnessMeter&) = delete;

    /** Starts a new measurement. estimatedSamplesPerBlock sizes the internal
        interleaving buffer (blocks of any length are accepted); the request rate is
        accepted for interface compatibility and does not change the measurement.
        A sample rate that is not positive, or no channel, leaves the meter
        measuring nothing. */
    void prepareToPlay (double sampleRate, int numChannels, int estimatedSamplesPerBlock, int expectedRequestRate);

    /** Discards everything measured so far; keeps the preparation. */
    void reset();

    /** Adds every sample of the buffer's first getNumChannels() channels (a buffer
        with fewer channels counts the missing ones as silence). */
    void processBlock (const juce::AudioBuffer<float>& buffer);

    /** The same on raw channel pointers. */
    void processChannels (const float* const* channelData, int numChannelsGiven, int numSamples);

    /** LUFS over everything fed since the last reset; -300 when nothing passes the gates. */
    float getIntegratedLoudness() const;

    int getNumChannels() const noexcept { return numChannels; }
    double getSampleRate() const noexcept { return sampleRate; }

private:
    void createState();

    struct State;
    std::unique_ptr<State> state;
    double sampleRate = 0.0;
    int numChannels = 0;
    int chunkFrames = 0;
    std::vector<float> interleaved;
};
} // namespace lumora
