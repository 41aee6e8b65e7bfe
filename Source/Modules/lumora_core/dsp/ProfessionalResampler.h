#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>
#include <vector>

struct soxr; // libsoxr's stream state

/** Converts blocks of audio from one sample rate to another with a band-limited
    converter per channel (a libsoxr stream): everything above half the lower of
    the two rates is filtered out, so downsampling does not fold high frequencies
    back into the audio and upsampling leaves no images.

    Streaming: every call hands its whole input to the channel's converter and
    writes as many finished output samples as fit; what does not fit stays inside
    the converter and comes out in later calls or at the flush. A stream cut into
    blocks of any size (one sample included) and with any output room therefore
    gives exactly the samples of the whole stream resampled at once, all of them.
    flushChannel() ends the stream and gives out the converter's tail; the whole
    output is then the input's length divided by the ratio, rounded to the
    nearest sample.

    Alignment: the converter primes its filters with half their length, so
    output sample k is centred on input time k × ratio. The output does not lag
    the input (getLatencySamples() is 0); a render loop neither trims nor pads.

    Real-time safety: prepare() creates the converters (and allocates); libsoxr
    designs its filters and grows its internal buffers on the first blocks of a
    stream and in the flush, so processing is meant for an offline render thread.
    Once the stream runs at a steady block size, processing allocates nothing.
    One resampler belongs to one job and one thread.
*/
class ProfessionalResampler
{
public:
    enum Quality : int
    {
        Draft = 0, ///< libsoxr medium quality: 16 bits, passband within 0.25 dB, alias rejection above 100 dB
        Good = 1,  ///< libsoxr high quality: 20 bits, passband within 0.01 dB, alias rejection above 120 dB
        Best = 2   ///< libsoxr very high quality: 28 bits, passband within 0.01 dB, alias rejection above 150 dB
    };

    /** One channel's converter. */
    class InterpolatorChannel
    {
    public:
        InterpolatorChannel();
        ~InterpolatorChannel();

        InterpolatorChannel (const InterpolatorChannel&) = delete;
        InterpolatorChannel& operator= (const InterpolatorChannel&) = delete;

        /** Starts a new stream: a fresh converter for the quality and rates (none
            for a quality outside Draft..Best or a near-unity ratio). */
        void prepare (Quality quality, double sourceRate, double targetRate);

        /** Writes at most maxOutputSamples samples and returns how many: when the
            ratio is within 0.001 of 1 a plain copy of min(maxOutputSamples,
            numInputSamples) samples; otherwise the finished outputs of the
            converter (all the input is taken, even with no room). After the
            flush has begun, input is ignored and 0 returned. */
        int process (const float* input, int numInputSamples, float* output, int maxOutputSamples, double speedRatio);

        /** Ends the stream and writes the outputs still held, at most
            maxOutputSamples per call; call until it returns 0. */
        int flush (float* output, int maxOutputSamples, double speedRatio);

        bool hasConverter() const noexcept { return stream != nullptr; }

    private:
        int processLinear (const float* input, int numInputSamples, float* output, int maxOutputSamples,
                           double speedRatio) const noexcept;

        struct StreamDeleter
        {
            void operator() (soxr*) const noexcept;
        };

        std::unique_ptr<soxr, StreamDeleter> stream;
        bool flushing = false;
    };

    ProfessionalResampler (int numChannels, Quality quality);

    /** Sets the rates and the largest input block, and gives every channel a fresh
        converter (a new stream). Rates that are not positive and finite leave
        the resampler unprepared. */
    void prepare (double sourceRate, double targetRate, int blockSize);

    /** The output room a caller must provide for a block of numInputSamples. */
    int getRequiredOutputSize (int numInputSamples) const noexcept;

    /** The delay of the output against the input, in output samples: 0, as the
        converter compensates its own filter delay (and a plain copy does not
        delay). */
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
