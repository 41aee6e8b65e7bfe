#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace lumora
{
/** True-peak measurement after ITU-R BS.1770 Annex 2: every input sample is
    followed by four values at four times the rate, computed by the standard's
    48-tap polyphase interpolation filter (4 phases of 12 taps), and peaks are
    taken over those values.

    The readings are atomics written by the measuring thread and readable from
    any thread. Nothing allocates after prepare().
*/
class TruePeakMeter
{
public:
    static constexpr int numPhases = 4;
    static constexpr int numTaps = 12;

    /** The interpolation filter, in the standard's order: tap k of a phase
        multiplies the sample k steps back (tap 0 is the newest sample). */
    static const float coefficients[numPhases][numTaps];

    /** The interpolation history of one channel: its last 12 input samples. */
    struct Annex2Stage
    {
        /** Shifts a sample in; the oldest of the 12 drops out. */
        void push (float sample) noexcept
        {
            position = (position == 0) ? numTaps - 1 : position - 1;
            ring[(size_t) position] = sample;
            ring[(size_t) position + numTaps] = sample;
        }

        /** The 12 samples, newest first. */
        const float* newestFirst() const noexcept { return ring.data() + position; }

        void clear() noexcept
        {
            ring.fill (0.0f);
            position = 0;
        }

        // Every sample is stored twice, so the window is always contiguous.
        std::array<float, 2 * numTaps> ring {};
        int position = 0;
    };

    explicit TruePeakMeter (int maxChannels);

    /** numChannels becomes 1 below 1 and at most the capacity; clears the history
        and both readings. The block size does not affect the measurement. */
    void prepare (double sampleRate, int blockSize, int numChannels);

    /** Clears both readings and the interpolation history. */
    void reset() noexcept;

    /** For each of the first min(numChannels, stages) channels and each sample in
        order: shifts the sample in and calls callback (double) with the values of
        phases 0, 1, 2 and 3. numChannels must not exceed the buffer's channels. */
    template <typename Callback>
    void forEachOversampledSample (const juce::AudioBuffer<float>& buffer, int numChannelsToUse, Callback&& callback)
    {
        if (numChannelsToUse < 1 || buffer.getNumSamples() < 1)
            return;

        const int channels = std::min (numChannelsToUse, (int) stages.size());

        for (int ch = 0; ch < channels; ++ch)
        {
            auto& stage = stages[(size_t) ch];
            const float* samples = buffer.getReadPointer (ch);

            for (int i = 0; i < buffer.getNumSamples(); ++i)
            {
                stage.push (samples[i]);
                const float* window = stage.newestFirst();

                for (int phase = 0; phase < numPhases; ++phase)
                {
                    float acc = 0.0f;

                    for (int k = 0; k < numTaps; ++k)
                        acc = std::fma (coefficients[phase][k], window[k], acc);

                    callback ((double) acc);
                }
            }
        }
    }

    /** Measures one block into the two readings: the block's largest
        20 * log10 |value| (values of exactly 0 and NaN skipped, not below -200;
        minus infinity for a silent block), and the running maximum. A buffer
        without channels or samples changes nothing. */
    void processBlock (const juce::AudioBuffer<float>& buffer);

    /** The same on raw channel pointers. */
    void processBlock (const float* const* channelData, int numChannelsGiven, int numSamples);

    double getLastBlockPeakDb() const noexcept { return lastBlockPeakDb.load (std::memory_order_acquire); }
    double getMaxPeakDb() const noexcept { return maxPeakDb.load (std::memory_order_acquire); }

    /** Writes the linear true peak across channels of each sample of the block
        into peaks[0 .. numSamples); the readings are left alone. Because of the
        filter's length, the peak at index i reflects the signal around input
        samples i - 6 to i - 5. */
    void processAndGetPerSamplePeak (const juce::AudioBuffer<float>& buffer, float* peaks, int numSamples);

    /** The same on raw channel pointers (bufferSamples samples in each). */
    void processAndGetPerSamplePeak (const float* const* channelData, int numChannelsGiven, int bufferSamples,
                                     float* peaks, int numSamples);

    int getNumChannels() const noexcept { return numChannels; }
    int getMaxChannels() const noexcept { return maxChannels; }
    double getSampleRate() const noexcept { return sampleRate; }

private:
    int maxChannels = 0;
    int numChannels = 0;
    double sampleRate = 0.0;
    std::vector<Annex2Stage> stages;
    std::atomic<double> lastBlockPeakDb { -std::numeric_limits<double>::infinity() };
    std::atomic<double> maxPeakDb { -std::numeric_limits<double>::infinity() };
};

/** A look-ahead gain clamp with a fixed latency of 11 samples: each emitted
    sample frame gets the smallest of the gains that bring the per-sample true
    peaks within 6 samples on either side of it down to the ceiling of
    0.8912509 (-1 dBFS). Material that stays at or below the ceiling passes bit
    for bit. Non-finite input samples are replaced by 0 before they are measured
    or delayed. Nothing allocates after prepare(), whatever the block size. */
class TruePeakSafetyClamp
{
public:
    static constexpr float defaultCeiling = 0.8912509f;
    static constexpr int latencySamples = 11;

    /** The third argument is not used. */
    void prepare (double sampleRate, int numChannels, double, int blockSize);

    /** Takes every sample of the input's first numChannels channels and writes the
        samples that leave the delay at outputStart onwards; returns their number
        (0 for the first 11 samples of a stream, then one per sample taken). */
    int process (const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output, int outputStart);

    /** Writes the samples still held (up to 11) and returns their number. */
    int flush (juce::AudioBuffer<float>& output, int outputStart);

    bool isPrepared() const noexcept { return prepared; }
    float getCeiling() const noexcept { return ceiling; }
    int getLookaheadSamples() const noexcept { return lookaheadSamples; }
    const TruePeakMeter* getMeter() const noexcept { return meter.get(); }

private:
    static constexpr int delayLength = latencySamples + 1;
    static constexpr int gainRingLength = 13;
    static constexpr int maxChunk = 8192;

    float smallestGain() const noexcept;
    float gainForPeak (float peak) const noexcept;
    void pushGain (float gain) noexcept;
    void emit (juce::AudioBuffer<float>& output, int outputIndex, int delayIndex, float gain);

    int numChannels = 1;
    float ceiling = 1.0f;
    int lookaheadSamples = 0;
    bool prepared = false;
    std::unique_ptr<TruePeakMeter> meter;
    std::vector<float> peaks;
    juce::AudioBuffer<float> delay;
    std::int64_t writeCount = 0;
    int filled = 0;
    int writeIndex = 0; // writeCount % delayLength
    std::array<float, gainRingLength> gainRing {};
    int gainIndex = 0;    // the slot the next gain goes to
    int reducedGains = 0; // entries of the ring below 1: with none, the smallest is 1

    int chunkSize = 0;
    juce::AudioBuffer<float> cleanInput; // sanitised copy of the current chunk
    std::vector<const float*> cleanPointers;
};
} // namespace lumora
