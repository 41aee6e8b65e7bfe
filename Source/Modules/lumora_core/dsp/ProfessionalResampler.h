#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>
#include <vector>

/** Converts blocks of audio from one sample rate to another, one interpolator
    per channel (JUCE's Lagrange or 200-point windowed-sinc interpolator, by
    quality).

    Streaming: every call produces only the output samples its input supports
    and carries the input samples it could not use yet into the next call, so a
    stream cut into blocks of any size gives exactly the samples of the whole
    stream resampled at once. At the end of a stream, flushChannel() runs the
    interpolator on silence to give out the samples its history still holds;
    the output is then the input's duration divided by the ratio plus the
    reported latency.

    Processing allocates nothing; prepare() allocates. One resampler belongs to
    one job and one thread.
*/
class ProfessionalResampler
{
public:
    enum Quality : int
    {
        Draft = 0, ///< 5-point Lagrange, latency 2 input samples
        Good = 1,  ///< 200-point windowed sinc, latency 100 input samples
        Best = 2   ///< the same interpolator as Good
    };

    /** One channel's interpolator and its carried input. */
    class InterpolatorChannel
    {
    public:
        InterpolatorChannel() = default;

        /** Gives the channel a fresh interpolator for the quality (none for a
            quality outside Draft..Best) and room to carry input between calls. */
        void prepare (Quality quality, int blockSize, double speedRatio);

        /** Writes at most maxOutputSamples samples and returns how many: when the
            ratio is within 0.001 of 1 a plain copy of min(maxOutputSamples,
            numInputSamples) samples; otherwise the outputs the carried and the new
            input support. */
        int process (const float* input, int numInputSamples, float* output, int maxOutputSamples, double speedRatio);

        /** Ends the stream: feeds the interpolator as many zeros as its latency
            and writes the outputs they support, at most maxOutputSamples per call;
            call until it returns 0. */
        int flush (float* output, int maxOutputSamples, double speedRatio);

        bool hasInterpolator() const noexcept { return sinc != nullptr || lagrange != nullptr; }
        bool hasWindowedSinc() const noexcept { return sinc != nullptr; }
        bool hasLagrange() const noexcept { return lagrange != nullptr; }
        int getNumCarriedSamples() const noexcept { return pendingCount; }

    private:
        int outputsSupportedBy (int numInputs, int maxOutputs, double speedRatio, int& inputsUsed,
                                double& endPosition) const noexcept;
        int produce (const float* input, int numInputs, float* output, int maxOutputs, double speedRatio) noexcept;
        int runInterpolator (const float* input, int numInputSamples, float* output, int maxOutputSamples, double speedRatio);
        int processLinear (const float* input, int numInputSamples, float* output, int maxOutputSamples, double speedRatio) const noexcept;

        std::unique_ptr<juce::WindowedSincInterpolator> sinc;
        std::unique_ptr<juce::LagrangeInterpolator> lagrange;

        // Mirrors the interpolator's sub-sample position so that the number of
        // outputs a given input supports is known before the interpolator runs.
        double position = 1.0;
        int lastInputsUsed = 0;

        std::vector<float> pending; // carried input, oldest first
        int pendingCount = 0;
        int flushRemaining = 0;     // zeros still to feed at the end of the stream
        bool flushing = false;
    };

    ProfessionalResampler (int numChannels, Quality quality);

    /** Sets the rates and the largest input block, and gives every channel a fresh
        interpolator (a new stream). Rates that are not positive and finite leave
        the resampler unprepared. */
    void prepare (double sourceRate, double targetRate, int blockSize);

    /** The output room a caller must provide for a block of numInputSamples. */
    int getRequiredOutputSize (int numInputSamples) const noexcept;

    /** The delay of the output against the input, in output samples: the
        interpolator's own latency divided by the ratio (0 for a plain copy). */
    int getLatencySamples() const noexcept;

    /** Resamples one channel's block; 0 when unprepared or the channel does not
        exist. Call it for every channel with the same input length and room:
        every channel then returns the same count. */
    int processChannel (int channel, const float* input, int numInputSamples, float* output, int maxOutputSamples);

    /** Ends one channel's stream (see InterpolatorChannel::flush). */
    int flushChannel (int channel, float* output, int maxOutputSamples);

    double getSpeedRatio() const noexcept { return speedRatio; }
    double getSourceRate() const noexcept { return sourceRate; }
    double getTargetRate() const noexcept { return targetRate; }
    Quality getQuality() const noexcept { return quality; }
    int getNumChannels() const noexcept { return numChannels; }
    int getBlockSize() const noexcept { return blockSize; }
    bool isPrepared() const noexcept { return prepared; }
    InterpolatorChannel* getChannel (int index) noexcept;

    static bool isPassThroughRatio (double ratio) noexcept { return std::abs (ratio - 1.0) < 0.001; }

private:
    std::vector<std::unique_ptr<InterpolatorChannel>> channels;
    double sourceRate = 44100.0;
    double targetRate = 44100.0;
    double speedRatio = 1.0;
    Quality quality;
    int numChannels;
    int blockSize = 512;
    bool prepared = false;
    juce::CriticalSection lock;
};
