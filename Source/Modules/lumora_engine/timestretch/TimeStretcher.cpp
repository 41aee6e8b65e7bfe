#include "lumora_engine/timestretch/TimeStretcher.h"

#include <SoundTouch.h>

#include <cmath>
#include <vector>

namespace lumora::engine
{
namespace
{
/** A streaming multichannel resampler with a windowed-sinc kernel whose
    bandwidth follows the ratio, so that reading faster than the input rate
    (pitch up) does not alias.

    Output frame n is the input evaluated at position readPosition, which starts
    at 0 and advances by the ratio per frame: the resampler adds no delay, it
    only waits until the kernel's look-ahead has arrived. The ring, the kernel
    table and every per-frame value are fixed in size after prepare(). */
class StretchResampler
{
public:
    static constexpr int zeroCrossings = 16;
    static constexpr int tableResolution = 512;
    static constexpr double maxRatio = 4.0;
    static constexpr int maxHalfWidth = 72; // ceil (zeroCrossings * maxRatio / 0.97) rounded up

    void prepare (int channels, int ringFrames)
    {
        numChannels = channels;
        int size = 1;

        while (size < ringFrames)
            size <<= 1;

        ring.setSize (numChannels, size, false, true, false);
        ring.clear();
        mask = size - 1;
        buildTable();
        reset();
        setRatio (1.0);
    }

    /** Starts a new stream. The ring needs no clearing: positions before the
        first frame read as silence, and every later frame is written before the
        kernel reaches it. */
    void reset() noexcept
    {
        writeCount = 0;
        readPosition = 0.0;
    }

    void setRatio (double newRatio) noexcept
    {
        ratio = juce::jlimit (1.0 / maxRatio, maxRatio, newRatio);
        cutoff = ratio <= 1.0 ? 1.0 : 0.97 / ratio;
        halfWidth = std::min (maxHalfWidth, (int) std::ceil (zeroCrossings / cutoff));
    }

    /** Frames that can be pushed without overwriting frames still needed. */
    int getFreeSpace() const noexcept
    {
        const auto oldestNeeded = (int64_t) std::floor (readPosition) - halfWidth + 1;
        const auto held = writeCount - std::max<int64_t> (0, oldestNeeded);
        return (int) std::max<int64_t> (0, (int64_t) ring.getNumSamples() - held);
    }

    void push (const float* const* source, int numFrames) noexcept
    {
        for (int ch = 0; ch < numChannels; ++ch)
        {
            auto* dest = ring.getWritePointer (ch);
            const auto* src = source[ch];

            for (int i = 0; i < numFrames; ++i)
                dest[(writeCount + i) & mask] = src[i];
        }

        writeCount += numFrames;
    }

    /** Produces up to maxFrames frames whose look-ahead has arrived. */
    int produce (float* const* dest, int maxFrames) noexcept
    {
        float weights[2 * maxHalfWidth];
        int produced = 0;

        while (produced < maxFrames)
        {
            const auto base = (int64_t) std::floor (readPosition);

            if (base + halfWidth >= writeCount)
                break;

            const auto first = base - halfWidth + 1;
            const int numTaps = 2 * halfWidth;
            double sum = 0.0;

            for (int j = 0; j < numTaps; ++j)
            {
                const auto w = cutoff * kernel ((readPosition - (double) (first + j)) * cutoff);
                weights[j] = (float) w;
                sum += w;
            }

            const float norm = sum != 0.0 ? (float) (1.0 / sum) : 0.0f;

            for (int ch = 0; ch < numChannels; ++ch)
            {
                const auto* src = ring.getReadPointer (ch);
                float acc = 0.0f;

                for (int j = 0; j < numTaps; ++j)
                {
                    const auto k = first + j;

                    if (k >= 0)
                        acc += weights[j] * src[k & mask];
                }

                dest[ch][produced] = acc * norm;
            }

            readPosition += ratio;
            ++produced;
        }

        return produced;
    }

private:
    static double besselI0 (double x) noexcept
    {
        double sum = 1.0, term = 1.0;

        for (int k = 1; k < 50; ++k)
        {
            term *= (x / (2.0 * k)) * (x / (2.0 * k));
            sum += term;

            if (term < sum * 1.0e-12)
                break;
        }

        return sum;
    }

    void buildTable()
    {
        constexpr double beta = 8.0;
        const int size = zeroCrossings * tableResolution;
        table.assign ((size_t) size + 2, 0.0f);
        const auto norm = besselI0 (beta);

        for (int i = 0; i <= size; ++i)
        {
            if (i % tableResolution == 0)
            {
                table[(size_t) i] = i == 0 ? 1.0f : 0.0f;
                continue;
            }

            const double u = (double) i / tableResolution;
            const double x = juce::MathConstants<double>::pi * u;
            const double r = u / zeroCrossings;
            const double window = besselI0 (beta * std::sqrt (std::max (0.0, 1.0 - r * r))) / norm;
            table[(size_t) i] = (float) (std::sin (x) / x * window);
        }
    }

    double kernel (double u) const noexcept
    {
        const double a = std::abs (u) * tableResolution;
        const auto i = (int) a;

        if (i >= zeroCrossings * tableResolution)
            return 0.0;

        const double f = a - i;
        return table[(size_t) i] + f * (table[(size_t) i + 1] - table[(size_t) i]);
    }

    int numChannels = 0;
    juce::AudioBuffer<float> ring;
    int mask = 0;
    std::vector<float> table;
    int64_t writeCount = 0;
    double readPosition = 0.0;
    double ratio = 1.0, cutoff = 1.0;
    int halfWidth = zeroCrossings;
};
} // namespace

//==============================================================================
class TimeStretcher::Impl
{
public:
    static constexpr int chunkFrames = 4096;
    static constexpr int maxChannels = 16;

    bool initialise (double rate, int blockSize, int channels, Mode newMode)
    {
        numChannels = channels;
        mode = newMode;
        framesNeeded = juce::jlimit (128, 1024, blockSize);

        // Window lengths are chosen so that what SoundTouch holds back stays well
        // inside the 8192 frames that callers allow, at every rate and pitch.
        const double scale = rate > 48000.0 ? 48000.0 / rate : 1.0;
        const auto ms = [scale] (double value) { return std::max (1, juce::roundToInt (value * scale)); };

        stretcher.setSampleRate ((unsigned int) juce::roundToInt (rate));
        stretcher.setChannels ((unsigned int) numChannels);
        stretcher.setSetting (SETTING_USE_QUICKSEEK, mode == soundtouchNormal ? 1 : 0);
        stretcher.setSetting (SETTING_USE_AA_FILTER, 0);
        stretcher.setSetting (SETTING_SEQUENCE_MS, ms (30.0));
        stretcher.setSetting (SETTING_SEEKWINDOW_MS, ms (15.0));
        stretcher.setSetting (SETTING_OVERLAP_MS, ms (8.0));
        stretcher.setRate (1.0);
        stretcher.setPitch (1.0);
        stretcher.setTempo (1.0);

        planarIn.setSize (numChannels, chunkFrames);
        planarOut.setSize (numChannels, chunkFrames);
        staging.setSize (numChannels, chunkFrames);
        interleavedIn.assign ((size_t) (chunkFrames * numChannels), 0.0f);
        interleavedOut.assign ((size_t) (chunkFrames * numChannels), 0.0f);
        resampler.prepare (numChannels, 65536);

        warmUp();
        outputOffset = measureOutputOffset();
        reset();
        return true;
    }

    void reset()
    {
        stretcher.clear();
        resampler.reset();
        discardRemaining = outputOffset;
    }

    bool setSemitones (float semitones)
    {
        const double ratio = std::pow (2.0, juce::jlimit (-24.0f, 24.0f, semitones) / 12.0);
        stretcher.setTempo (1.0 / ratio);
        resampler.setRatio (ratio);
        return true;
    }

    void processData (AudioFifo& in, int numFrames, AudioFifo& out)
    {
        int remaining = std::min (numFrames, in.getNumReady());

        for (;;)
        {
            const int n = std::min (remaining, chunkFrames);

            if (n > 0 && in.read (planarIn, 0, n))
            {
                interleave (planarIn, interleavedIn.data(), n);
                stretcher.putSamples (interleavedIn.data(), (unsigned int) n);
                remaining -= n;
            }
            else
            {
                remaining = 0;
            }

            drainStretcher (out);
            produceInto (out);

            if (remaining <= 0)
                break;
        }
    }

    Mode mode = disabled;
    int numChannels = 0;
    int framesNeeded = 512;

private:
    void interleave (const juce::AudioBuffer<float>& planar, float* dest, int n) const noexcept
    {
        for (int ch = 0; ch < numChannels; ++ch)
        {
            const auto* src = planar.getReadPointer (ch);

            for (int i = 0; i < n; ++i)
                dest[i * numChannels + ch] = src[i];
        }
    }

    void drainStretcher (AudioFifo& out)
    {
        for (;;)
        {
            const int received = (int) stretcher.receiveSamples (interleavedOut.data(), (unsigned int) chunkFrames);

            if (received <= 0)
                break;

            int skip = std::min (discardRemaining, received);
            discardRemaining -= skip;
            int count = received - skip;

            if (count <= 0)
                continue;

            for (int ch = 0; ch < numChannels; ++ch)
            {
                auto* dest = planarOut.getWritePointer (ch);

                for (int i = 0; i < count; ++i)
                    dest[i] = interleavedOut[(size_t) ((skip + i) * numChannels + ch)];
            }

            // Make room by handing finished frames on first; only when the output
            // is full as well do frames get lost.
            if (resampler.getFreeSpace() < count)
                produceInto (out);

            const int fits = std::min (count, resampler.getFreeSpace());
            const float* pointers[maxChannels] = {};

            for (int ch = 0; ch < numChannels; ++ch)
                pointers[ch] = planarOut.getReadPointer (ch);

            resampler.push (pointers, fits);
        }
    }

    void produceInto (AudioFifo& out)
    {
        float* pointers[maxChannels] = {};

        for (int ch = 0; ch < numChannels; ++ch)
            pointers[ch] = staging.getWritePointer (ch);

        for (;;)
        {
            const int space = std::min (out.getFreeSpace(), chunkFrames);

            if (space <= 0)
                break;

            const int produced = resampler.produce (pointers, space);

            if (produced <= 0)
                break;

            out.write (staging, 0, produced);
        }
    }

    void feedAndDiscard (int totalFrames)
    {
        std::fill (interleavedIn.begin(), interleavedIn.end(), 0.0f);

        for (int done = 0; done < totalFrames; done += chunkFrames)
        {
            stretcher.putSamples (interleavedIn.data(), (unsigned int) chunkFrames);

            while (stretcher.receiveSamples (interleavedOut.data(), (unsigned int) chunkFrames) > 0)
            {
            }
        }
    }

    /** Runs silence through at the extreme tempos so that SoundTouch's internal
        buffers reach their working size now and not on the audio thread. */
    void warmUp()
    {
        for (double tempo : { 4.0, 0.25, 1.0 })
        {
            stretcher.setTempo (tempo);
            const int latency = std::max (0, stretcher.getSetting (SETTING_INITIAL_LATENCY));
            feedAndDiscard (4 * (latency + chunkFrames));
        }

        stretcher.clear();
        stretcher.setTempo (1.0);
    }

    /** How many frames late an impulse comes out of SoundTouch at tempo 1. */
    int measureOutputOffset()
    {
        constexpr int impulseAt = 2048;
        std::vector<float> channel0;
        std::fill (interleavedIn.begin(), interleavedIn.end(), 0.0f);

        stretcher.clear();
        stretcher.setTempo (1.0);

        for (int fed = 0; fed < 8 * maxFramesNeeded && (int) channel0.size() < impulseAt + 4096; fed += framesNeeded)
        {
            std::fill (interleavedIn.begin(), interleavedIn.begin() + framesNeeded * numChannels, 0.0f);

            if (impulseAt >= fed && impulseAt < fed + framesNeeded)
                interleavedIn[(size_t) ((impulseAt - fed) * numChannels)] = 1.0f;

            stretcher.putSamples (interleavedIn.data(), (unsigned int) framesNeeded);

            for (;;)
            {
                const int received = (int) stretcher.receiveSamples (interleavedOut.data(), (unsigned int) chunkFrames);

                if (received <= 0)
                    break;

                for (int i = 0; i < received; ++i)
                    channel0.push_back (interleavedOut[(size_t) (i * numChannels)]);
            }
        }

        stretcher.clear();

        int peak = impulseAt;
        float peakValue = 0.0f;

        for (int i = 0; i < (int) channel0.size(); ++i)
        {
            if (std::abs (channel0[(size_t) i]) > peakValue)
            {
                peakValue = std::abs (channel0[(size_t) i]);
                peak = i;
            }
        }

        return juce::jlimit (0, 2048, peak - impulseAt);
    }

    soundtouch::SoundTouch stretcher;
    StretchResampler resampler;
    juce::AudioBuffer<float> planarIn, planarOut, staging;
    std::vector<float> interleavedIn, interleavedOut;
    int outputOffset = 0;
    int discardRemaining = 0;
};

//==============================================================================
TimeStretcher::TimeStretcher() = default;
TimeStretcher::~TimeStretcher() = default;

bool TimeStretcher::initialise (double sampleRate, int samplesPerBlock, int numChannels, Mode mode)
{
    impl.reset();

    if (mode != soundtouchNormal && mode != soundtouchBetter)
        return false;

    if (! (sampleRate > 0.0) || ! std::isfinite (sampleRate) || samplesPerBlock < 1
         || numChannels < 1 || numChannels > Impl::maxChannels)
        return false;

    auto newImpl = std::make_unique<Impl>();

    if (! newImpl->initialise (sampleRate, samplesPerBlock, numChannels, mode))
        return false;

    impl = std::move (newImpl);
    return true;
}

bool TimeStretcher::isInitialised() const noexcept                { return impl != nullptr; }
TimeStretcher::Mode TimeStretcher::getMode() const noexcept       { return impl != nullptr ? impl->mode : disabled; }
int TimeStretcher::getNumChannels() const noexcept                { return impl != nullptr ? impl->numChannels : 0; }
int TimeStretcher::getFramesNeeded() const noexcept               { return impl != nullptr ? impl->framesNeeded : 0; }
int TimeStretcher::getMaxFramesNeeded() const noexcept            { return impl != nullptr ? maxFramesNeeded : 0; }

void TimeStretcher::reset()
{
    if (impl != nullptr)
        impl->reset();
}

bool TimeStretcher::setSpeedAndPitch (float speedRatio, float semitonesUp)
{
    if (impl == nullptr || ! std::isfinite (speedRatio) || ! std::isfinite (semitonesUp))
        return false;

    if (std::abs (speedRatio - 1.0f) > 1.0e-6f)
        return false;

    return impl->setSemitones (semitonesUp);
}

void TimeStretcher::processData (AudioFifo& inFifo, int numFrames, AudioFifo& outFifo)
{
    if (impl != nullptr && numFrames > 0)
        impl->processData (inFifo, numFrames, outFifo);
}
} // namespace lumora::engine
