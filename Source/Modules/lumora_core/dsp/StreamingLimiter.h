#pragma once

#include "lumora_core/dsp/TruePeakMeter.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <vector>

namespace lumora
{
/** A brick-wall limiter for audio that streams through in blocks of any size.

    The signal is delayed by a look-ahead; a smoothed gain (0.1 ms attack, 50 ms
    release) falls as soon as a peak above the ceiling of 0.8912509 (-1 dBFS)
    enters the look-ahead window, and whatever still exceeds the ceiling after the
    gain is clipped. The gain follows the window from the first sample on, also
    while the delay first fills, so a stream that starts hot is gain-reduced from
    its first sample as if silence had preceded it. The first look-ahead samples
    of a stream produce no output; flush() emits the samples still held, so a
    stream keeps its length.

    Peaks between samples are seen only through an optional true-peak detector
    that the owner attaches and keeps prepared. Non-finite input samples are
    replaced by 0 before they are measured or delayed. Nothing allocates after
    prepare(). One limiter belongs to one stream and one thread.
*/
class StreamingLimiter
{
public:
    static constexpr float defaultCeiling = 0.8912509f;

    /** Sets up a new stream. The fourth argument is not used. */
    void prepare (double newSampleRate, int numChannels, double lookaheadMs, double);

    /** Takes every sample of the input's first numChannels channels and writes the
        samples leaving the look-ahead delay at outputStart onwards; returns their
        number. The output needs room for outputStart plus the input's length. */
    int process (const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output, int outputStart);

    /** The same on channel pointers: numInputChannels channels of numSamples
        samples in, the emitted samples into the first numOutputChannels channels
        from outputStart on. Input and output may be the same channels when
        outputStart is 0: no sample is written before it has been read. */
    int process (const float* const* input, int numInputChannels, int numSamples,
                 float* const* output, int numOutputChannels, int outputStart);

    /** Writes the samples still held (at most the look-ahead) and returns their number. */
    int flush (juce::AudioBuffer<float>& output, int outputStart);

    /** Fills the rest of the look-ahead with silence, so that from now on every
        process() call emits one sample for each sample it takes: a real-time user
        sees the limiter as a plain delay of getLookaheadSamples(). */
    void primeWithSilence() noexcept;

    /** Starts a new stream with the prepared shape and the current ceiling and
        release: nothing held, gain 1. Allocates nothing. */
    void reset() noexcept;

    /** The largest absolute output value, above 0; prepare() sets 0.8912509.
        Takes effect from the next sample; allocates nothing. */
    void setCeiling (float newCeiling) noexcept;

    /** The release time constant in seconds (above 0); prepare() sets 0.05.
        Takes effect from the next sample; allocates nothing. */
    void setReleaseTime (double seconds) noexcept;

    /** Optional, not owned; set after prepare() and before the first process(). */
    TruePeakMeter* truePeakDetector = nullptr;

    bool isPrepared() const noexcept { return prepared; }
    int getLookaheadSamples() const noexcept { return lookaheadSamples; }
    float getCeiling() const noexcept { return ceiling; }
    double getAttackCoefficient() const noexcept { return attackCoeff; }
    double getReleaseCoefficient() const noexcept { return releaseCoeff; }
    double getCurrentGain() const noexcept { return gain; }

private:
    /** The largest of the last `length` peaks pushed (peaks before the first
        push, or before clear(), count as 0; every peak is at least 0), in O(1)
        per push without branches on the data: the stream is cut into blocks of
        `length`, and the window is the running maximum of the current block
        joined with a suffix maximum of the block before. */
    class PeakWindow
    {
    public:
        void prepare (int length);
        void clear() noexcept;
        void push (float peak) noexcept;
        float maximum() const noexcept;

        /** For a drain without further pushes: afterwards drainMaximum (j) is
            the largest of the newest count - j peaks (count at most `length`). */
        void prepareDrain (int count) noexcept;
        float drainMaximum (int j) const noexcept { return suffix[(size_t) j]; }

    private:
        std::vector<float> values;  // the last `length` peaks, by position in their block
        std::vector<float> suffix;  // suffix maxima of the last complete block
        float prefix = 0.0f;        // maximum of the current block so far
        int position = 0;           // where the next peak goes
        int windowLength = 0;
    };

    float measureBlockTruePeakDb (const float* const* input, int numInputChannels, int numSamples);
    float targetFor (float peak) const noexcept;
    void followWindow() noexcept;
    void emit (float* const* output, int numOutputChannels, int outputIndex, int delayIndex) noexcept;

    double sampleRate = 0.0;
    int numChannels = 0;
    int lookaheadSamples = 0;
    float ceiling = 1.0f;
    double attackCoeff = 0.0;
    double releaseCoeff = 0.0;
    double gain = 1.0;
    juce::AudioBuffer<float> delay;
    PeakWindow peakQueue;
    std::int64_t writeCount = 0;
    int writeIndex = 0;
    int filled = 0;
    int dirtyChannels = 0;      // delay channels that may still hold a non-zero sample
    int silentRun = 0;          // recent samples written as zeros into the channels from silentFrom on
    int silentFrom = 0;
    bool prepared = false;
    float blockTruePeak = 0.0f;

    static constexpr int sanitiseChunk = 1024;
    juce::AudioBuffer<float> cleanChunk; // for measuring blocks that hold non-finite samples
    std::vector<const float*> cleanPointers;
};
} // namespace lumora
