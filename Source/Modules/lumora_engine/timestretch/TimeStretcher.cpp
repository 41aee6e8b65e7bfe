#include "lumora_engine/timestretch/TimeStretcher.h"

#include <SoundTouch.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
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

//==============================================================================
/** The fixed SoundTouch settings of one range of pitches.

    The seek window is what keeps a low note clean: the library can only splice
    its sequences in phase when the window spans a whole period of the note, so
    it is 20 ms everywhere, a period of a 50 Hz fundamental (with 5 to 10 ms,
    notes around 55 and 110 Hz came out smeared over tens of hertz and
    off-pitch). The sequences stay short: a sequence repeated or skipped moves
    the timing of what it carries, so short ones keep the delay of short and
    long sounds alike (close to the measured one). Pitch-down runs the library
    at a tempo above 1, where each sequence spreads over tempo times its own
    length once resampled, so its sequences are a little shorter still at the
    deepest pitches. The overlap is the same everywhere, so that changing band
    never makes the library reallocate. */
struct PitchBand
{
    int lowest, highest;        // semitones covered, both ends calibrated
    double sequenceMs, seekMs;
};

constexpr double overlapMs = 3.0;

constexpr PitchBand pitchBands[] = {
    { -6, 24, 8.0, 20.0 },
    { -12, -6, 10.0, 20.0 },
    { -18, -12, 10.0, 20.0 },
    { -24, -18, 7.0, 20.0 },
};

constexpr int numPitchBands = (int) std::size (pitchBands);

int bandForSemitones (double semitones) noexcept
{
    for (int b = 0; b < numPitchBands - 1; ++b)
        if (semitones > pitchBands[b].lowest)
            return b;

    return numPitchBands - 1;
}

/** SoundTouch at tempo 1 / ratio followed by the resampler at the ratio: the
    transposing path, with a count of leading output frames to drop. */
class PitchPipeline
{
public:
    static constexpr int chunkFrames = 4096;
    static constexpr int maxChannels = 16;

    void prepare (double rate, int channels, TimeStretcher::Mode mode)
    {
        numChannels = channels;
        sampleRate = rate;

        stretcher.setSampleRate ((unsigned int) juce::roundToInt (rate));
        stretcher.setChannels ((unsigned int) numChannels);
        stretcher.setSetting (SETTING_USE_QUICKSEEK, mode == TimeStretcher::soundtouchNormal ? 1 : 0);
        stretcher.setSetting (SETTING_USE_AA_FILTER, 0);
        stretcher.setSetting (SETTING_OVERLAP_MS, toMs (overlapMs));
        stretcher.setRate (1.0);
        stretcher.setPitch (1.0);

        interleavedIn.assign ((size_t) (chunkFrames * numChannels), 0.0f);
        interleavedOut.assign ((size_t) (chunkFrames * numChannels), 0.0f);
        planar.setSize (numChannels, chunkFrames);
        scratch.setSize (numChannels, chunkFrames);
        resampler.prepare (numChannels, 65536);
        configure (0.0);
        warmUp();
        clear();
    }

    /** Settings for a pitch, with the windows of its band or of the given one;
        call clear() before feeding after a change. */
    void configure (double semitones, int bandIndex = -1) noexcept
    {
        const auto& band = pitchBands[bandIndex >= 0 ? bandIndex : bandForSemitones (semitones)];
        const double ratio = std::pow (2.0, semitones / 12.0);
        stretcher.setSetting (SETTING_SEQUENCE_MS, toMs (band.sequenceMs));
        stretcher.setSetting (SETTING_SEEKWINDOW_MS, toMs (band.seekMs));
        stretcher.setTempo (1.0 / ratio);
        resampler.setRatio (ratio);
    }

    void clear() noexcept
    {
        stretcher.clear();
        resampler.reset();
        discardRemaining = 0;
    }

    void setDiscard (int frames) noexcept      { discardRemaining = std::max (0, frames); }

    /** Feeds frames (null channel pointers feed silence). */
    void push (const float* const* source, int numFrames) noexcept
    {
        for (int done = 0; done < numFrames;)
        {
            const int n = std::min (chunkFrames, numFrames - done);

            for (int ch = 0; ch < numChannels; ++ch)
            {
                const auto* src = source != nullptr ? source[ch] : nullptr;

                for (int i = 0; i < n; ++i)
                    interleavedIn[(size_t) (i * numChannels + ch)] = src != nullptr ? src[done + i] : 0.0f;
            }

            stretcher.putSamples (interleavedIn.data(), (unsigned int) n);
            drainStretcher();
            done += n;
        }
    }

    /** Produces up to maxFrames finished frames after the dropped ones. */
    int produce (float* const* dest, int maxFrames) noexcept
    {
        while (discardRemaining > 0)
        {
            float* pointers[maxChannels] = {};

            for (int ch = 0; ch < numChannels; ++ch)
                pointers[ch] = scratch.getWritePointer (ch);

            const int dropped = resampler.produce (pointers, std::min (discardRemaining, chunkFrames));

            if (dropped <= 0)
                return 0;

            discardRemaining -= dropped;
        }

        return resampler.produce (dest, maxFrames);
    }

private:
    int toMs (double ms) const noexcept
    {
        // Above 48 kHz the windows shrink so that what the library holds back
        // stays inside the reported latency at every rate.
        const double scale = sampleRate > 48000.0 ? 48000.0 / sampleRate : 1.0;
        return std::max (1, juce::roundToInt (ms * scale));
    }

    void drainStretcher() noexcept
    {
        for (;;)
        {
            const int room = std::min (chunkFrames, resampler.getFreeSpace());

            if (room <= 0)
            {
                // Nothing downstream reads the resampler while it is this full:
                // the oldest finished frames are lost rather than the library
                // growing its buffers.
                while (stretcher.receiveSamples (interleavedOut.data(), (unsigned int) chunkFrames) > 0)
                {
                }

                return;
            }

            const int received = (int) stretcher.receiveSamples (interleavedOut.data(), (unsigned int) room);

            if (received <= 0)
                return;

            const float* pointers[maxChannels] = {};

            for (int ch = 0; ch < numChannels; ++ch)
            {
                auto* dest = planar.getWritePointer (ch);

                for (int i = 0; i < received; ++i)
                    dest[i] = interleavedOut[(size_t) (i * numChannels + ch)];

                pointers[ch] = dest;
            }

            resampler.push (pointers, received);
        }
    }

    /** Runs silence through every band at its extreme pitches so that the
        library's buffers reach their working size now and not on the audio thread. */
    void warmUp()
    {
        for (const auto& band : pitchBands)
        {
            for (int semitones : { band.lowest, band.highest })
            {
                configure (semitones, (int) (&band - pitchBands));
                clear();
                push (nullptr, 8 * chunkFrames);

                float* pointers[maxChannels] = {};

                for (int ch = 0; ch < numChannels; ++ch)
                    pointers[ch] = scratch.getWritePointer (ch);

                while (resampler.produce (pointers, chunkFrames) > 0)
                {
                }
            }
        }

        configure (0.0);
    }

    soundtouch::SoundTouch stretcher;
    StretchResampler resampler;
    juce::AudioBuffer<float> planar, scratch;
    std::vector<float> interleavedIn, interleavedOut;
    int numChannels = 0;
    double sampleRate = 48000.0;
    int discardRemaining = 0;
};

/** Frames of input that a restarted transposing path runs through before the
    frame it has to deliver first, so that its start-up lies in the dropped part. */
int preRollFrames (double sampleRate) noexcept
{
    return juce::roundToInt (0.02 * std::min (sampleRate, 48000.0)) + 512;
}

//==============================================================================
/** The measured delay of the transposing path, in output frames, at every whole
    semitone of every band.

    The delay is taken the way it is heard: Hann-windowed 1 kHz tone bursts go
    through a freshly restarted path, and the median shift of their energy
    centres is the path's delay. The library's delay depends on its tempo and
    window settings and on what it lines up with, so it is measured here once per
    sample rate and mode rather than derived from its settings. */
class DelayTable
{
public:
    static const DelayTable& get (double sampleRate, TimeStretcher::Mode mode)
    {
        static std::mutex lock;
        static std::map<std::pair<int64_t, int>, std::unique_ptr<DelayTable>> tables;

        const std::scoped_lock sl (lock);
        auto& entry = tables[{ (int64_t) std::llround (sampleRate * 1000.0), (int) mode }];

        if (entry == nullptr)
            entry = std::make_unique<DelayTable> (sampleRate, mode);

        return *entry;
    }

    DelayTable (double sampleRate, TimeStretcher::Mode mode)
    {
        std::vector<std::pair<int, int>> points; // band, semitones

        for (int b = 0; b < numPitchBands; ++b)
            for (int s = pitchBands[b].lowest; s <= pitchBands[b].highest; ++s)
                points.emplace_back (b, s);

        // The points are independent: a few threads share them out.
        std::atomic<size_t> nextPoint { 0 };

        auto work = [&]
        {
            PitchPipeline pipeline;
            pipeline.prepare (sampleRate, 1, mode);

            for (size_t i; (i = nextPoint.fetch_add (1)) < points.size();)
            {
                const auto [b, s] = points[i];
                delays[b][s - pitchBands[b].lowest] = measure (pipeline, sampleRate, s, b);
            }
        };

        const auto numThreads = (size_t) juce::jlimit (1, 4, (int) std::thread::hardware_concurrency());
        std::vector<std::thread> helpers;

        for (size_t t = 1; t < numThreads; ++t)
            helpers.emplace_back (work);

        work();

        for (auto& h : helpers)
            h.join();
    }

    /** The delay at any pitch, interpolated between the whole semitones of its band. */
    double getDelay (double semitones) const noexcept
    {
        const int b = bandForSemitones (semitones);
        const auto& band = pitchBands[b];
        const double position = juce::jlimit ((double) band.lowest, (double) band.highest, semitones) - band.lowest;
        const int below = std::min ((int) std::floor (position), band.highest - band.lowest - 1);
        const double fraction = position - below;
        return delays[b][below] + fraction * (delays[b][below + 1] - delays[b][below]);
    }

private:
    static double measure (PitchPipeline& pipeline, double sampleRate, int semitones, int band)
    {
        const int preRoll = preRollFrames (sampleRate);
        const int burstLength = juce::roundToInt (0.05 * sampleRate);
        const int period = juce::roundToInt (0.1 * sampleRate);
        constexpr int numBursts = 48;

        // The library copies its input in sequences that advance by a nominal
        // step; where a burst starts within a step moves it by up to a few
        // milliseconds. The bursts' starts step evenly through one sequence step.
        const auto& settings = pitchBands[band];
        const double tempo = std::pow (2.0, -semitones / 12.0);
        const double scale = sampleRate > 48000.0 ? 48000.0 / sampleRate : 1.0;
        const double sequenceStep = tempo * 0.001 * sampleRate
                                     * (std::max (1.0, std::round (settings.sequenceMs * scale)) - std::max (1.0, std::round (overlapMs * scale)));
        int starts[numBursts] = {};

        for (int k = 0; k < numBursts; ++k)
            starts[k] = juce::roundToInt (0.06 * sampleRate) + k * period + juce::roundToInt (sequenceStep * k / numBursts);

        const int total = starts[numBursts - 1] + period;
        const auto wanted = (size_t) (starts[numBursts - 1] + (burstLength + period) / 2 + 1);

        std::vector<float> input ((size_t) total, 0.0f), output;
        output.reserve (wanted + PitchPipeline::chunkFrames);

        for (int k = 0; k < numBursts; ++k)
            for (int i = 0; i < burstLength; ++i)
            {
                const int t = starts[k] + i;
                const double w = 0.5 - 0.5 * std::cos (juce::MathConstants<double>::twoPi * (i + 0.5) / burstLength);
                input[(size_t) t] = (float) (0.5 * w * std::sin (juce::MathConstants<double>::twoPi * 1000.0 * t / sampleRate));
            }

        pipeline.configure (semitones, band);
        pipeline.clear();
        pipeline.setDiscard (preRoll);
        pipeline.push (nullptr, preRoll);

        std::vector<float> block ((size_t) PitchPipeline::chunkFrames);
        float* dest[1] = { block.data() };

        // The signal, then silence until the last burst's window has come out.
        for (int fed = 0; output.size() < wanted && fed < total + 4 * TimeStretcher::maxFramesNeeded; fed += PitchPipeline::chunkFrames)
        {
            const float* src[1] = { input.data() + fed };
            const int n = fed < total ? std::min (PitchPipeline::chunkFrames, total - fed) : PitchPipeline::chunkFrames;
            pipeline.push (fed < total ? src : nullptr, n);

            for (int produced; (produced = pipeline.produce (dest, PitchPipeline::chunkFrames)) > 0;)
                output.insert (output.end(), block.begin(), block.begin() + produced);
        }

        std::vector<double> shifts;

        for (int k = 0; k < numBursts; ++k)
        {
            const double centre = starts[k] + (burstLength - 1) * 0.5;
            const auto from = (size_t) std::max (0.0, centre - period * 0.5);
            const auto to = std::min (output.size(), (size_t) (centre + period * 0.5));
            double energy = 0.0, weighted = 0.0;

            for (size_t i = from; i < to; ++i)
            {
                energy += (double) output[i] * output[i];
                weighted += (double) output[i] * output[i] * (double) i;
            }

            if (energy > 0.0)
                shifts.push_back (weighted / energy - centre);
        }

        if (shifts.empty())
            return 0.0;

        std::sort (shifts.begin(), shifts.end());
        const auto n = shifts.size();
        return n % 2 == 1 ? shifts[n / 2] : 0.5 * (shifts[n / 2 - 1] + shifts[n / 2]);
    }

    double delays[numPitchBands][31] = {};
};
} // namespace

//==============================================================================
/** At 0 semitones the output is the input itself, taken from a history of
    recent input, so its delay is exact. At any other pitch a transposing path
    runs. A pitch change starts the other of two paths anew from the history, a
    pre-roll before the next frame due, dropping its pre-roll and its measured
    delay, so that output frame n is always input frame n transposed; the output
    then cross-fades from the old source to the new one. A change that comes
    while the previous one is still fresh waits until the shortest interval
    between restarts has passed, which bounds the cost of a pitch sweep. */
class TimeStretcher::Impl
{
public:
    static constexpr int chunkFrames = PitchPipeline::chunkFrames;
    static constexpr int maxChannels = PitchPipeline::maxChannels;
    static constexpr int historyFrames = 65536;
    static constexpr int direct = -1;

    bool initialise (double rate, int blockSize, int channels, Mode newMode)
    {
        numChannels = channels;
        mode = newMode;
        framesNeeded = juce::jlimit (128, 1024, blockSize);
        preRoll = preRollFrames (rate);
        fadeFrames = std::max (64, juce::roundToInt (0.01 * rate));
        changeInterval = juce::roundToInt (0.04 * rate);
        delays = &DelayTable::get (rate, mode);

        for (auto& p : pipelines)
            p.prepare (rate, numChannels, mode);

        history.setSize (numChannels, historyFrames);
        history.clear();
        planarIn.setSize (numChannels, chunkFrames);

        for (auto& s : ready)
            s.frames.setSize (numChannels, chunkFrames);

        target = applied = 0.0;
        current = direct;
        reset();
        return true;
    }

    void reset()
    {
        consumed = 0;
        emitted = 0;
        fadingFrom = none;

        for (auto& r : ready)
            r.count = 0, r.start = 0;
        sinceChange = changeInterval;

        if (target != applied || current != direct)
            change (target, false);
    }

    bool setSemitones (float newSemitones)
    {
        target = juce::jlimit (-24.0, 24.0, (double) newSemitones);
        applyPendingChange();
        return true;
    }

    void processData (AudioFifo& in, int numFrames, AudioFifo& out)
    {
        int remaining = std::min (numFrames, in.getNumReady());

        while (remaining > 0)
        {
            // Frames the output has not caught up with must stay in the history.
            const int n = std::min ({ remaining, chunkFrames, historyFrames - chunkFrames - (int) (consumed - emitted) });

            if (n <= 0 || ! in.read (planarIn, 0, n))
                break;

            writeHistory (n);

            const float* pointers[maxChannels] = {};

            for (int ch = 0; ch < numChannels; ++ch)
                pointers[ch] = planarIn.getReadPointer (ch);

            if (current != direct)
                pipelines[current].push (pointers, n);

            if (fadingFrom >= 0)
                pipelines[fadingFrom].push (pointers, n);

            consumed += n;
            sinceChange += n;
            remaining -= n;
            emit (out);
            applyPendingChange();
        }

        emit (out);
    }

    Mode mode = disabled;
    int numChannels = 0;
    int framesNeeded = 512;

private:
    static constexpr int none = -2;

    /** Frames a source has produced for the output but not handed on yet: the
        output frames from `start` on. */
    struct Ready
    {
        juce::AudioBuffer<float> frames;
        int count = 0;
        int64_t start = 0;
    };

    void applyPendingChange() noexcept
    {
        if (target == applied)
            return;

        // Before any input there is nothing to fade or to save.
        if (consumed == 0)
            change (target, false);
        else if (fadingFrom == none && sinceChange >= changeInterval)
            change (target, true);
    }

    void change (double semitones, bool fade) noexcept
    {
        applied = semitones;
        const int previous = current;

        if (std::abs (semitones) > 1.0e-6)
        {
            const int next = current == 0 ? 1 : 0;
            pipelines[next].configure (semitones);
            restart (next, semitones);
            current = next;
        }
        else
        {
            current = direct;
        }

        std::swap (ready[0], ready[1]);
        ready[0].count = 0;
        ready[0].start = switchPoint();
        fadingFrom = fade ? previous : none;
        fadePosition = 0;
        sinceChange = 0;

        if (! fade)
            ready[1].count = 0;
    }

    /** The first output frame of a new source: the next frame to come in. The
        old source still holds every frame before it, so the new one needs only
        its pre-roll and the output does not have to wait for it to catch up.
        Without an old source it is the next frame due. */
    int64_t switchPoint() const noexcept
    {
        return consumed;
    }

    /** Starts a transposing path anew so that its first frame kept is output
        frame switchPoint(): it runs through the pre-roll and drops it and its
        own delay. */
    void restart (int index, double semitones) noexcept
    {
        auto& pipeline = pipelines[index];
        pipeline.clear();
        pipeline.setDiscard (preRoll + juce::roundToInt (delays->getDelay (semitones)));

        auto& scratch = ready[1].frames; // unused until the swap that follows
        const float* pointers[maxChannels] = {};

        for (int ch = 0; ch < numChannels; ++ch)
            pointers[ch] = scratch.getReadPointer (ch);

        for (auto position = switchPoint() - preRoll; position < consumed;)
        {
            const auto n = (int) std::min<int64_t> (chunkFrames, consumed - position);
            readHistory (position, n, scratch, 0);
            pipeline.push (pointers, n);
            position += n;
        }
    }

    void writeHistory (int n) noexcept
    {
        const auto start = (int) (consumed & (historyFrames - 1));
        const int first = std::min (n, historyFrames - start);

        for (int ch = 0; ch < numChannels; ++ch)
        {
            auto* dest = history.getWritePointer (ch);
            const auto* src = planarIn.getReadPointer (ch);
            juce::FloatVectorOperations::copy (dest + start, src, first);

            if (n > first)
                juce::FloatVectorOperations::copy (dest, src + first, n - first);
        }
    }

    /** Copies n history frames from frame position on into dest at destStart;
        positions before the stream's start read as silence. */
    void readHistory (int64_t position, int n, juce::AudioBuffer<float>& dest, int destStart) noexcept
    {
        for (int i = 0; i < n;)
        {
            const auto frame = position + i;

            if (frame < 0)
            {
                const auto count = (int) std::min<int64_t> (n - i, -frame);

                for (int ch = 0; ch < numChannels; ++ch)
                    juce::FloatVectorOperations::clear (dest.getWritePointer (ch, destStart + i), count);

                i += count;
                continue;
            }

            const auto start = (int) (frame & (historyFrames - 1));
            const int count = std::min (n - i, historyFrames - start);

            for (int ch = 0; ch < numChannels; ++ch)
                juce::FloatVectorOperations::copy (dest.getWritePointer (ch, destStart + i), history.getReadPointer (ch, start), count);

            i += count;
        }
    }

    /** Tops up what a source has ready. */
    void fill (int source, Ready& r) noexcept
    {
        const int room = chunkFrames - r.count;

        if (room <= 0)
            return;

        if (source == direct)
        {
            const auto n = (int) std::min<int64_t> (room, consumed - (r.start + r.count));

            if (n > 0)
            {
                readHistory (r.start + r.count, n, r.frames, r.count);
                r.count += n;
            }

            return;
        }

        float* pointers[maxChannels] = {};

        for (int ch = 0; ch < numChannels; ++ch)
            pointers[ch] = r.frames.getWritePointer (ch, r.count);

        r.count += pipelines[source].produce (pointers, room);
    }

    static void dropFront (Ready& r, int n) noexcept
    {
        r.count -= n;
        r.start += n;

        for (int ch = 0; ch < r.frames.getNumChannels(); ++ch)
        {
            auto* data = r.frames.getWritePointer (ch);
            std::memmove (data, data + n, (size_t) r.count * sizeof (float));
        }
    }

    void emit (AudioFifo& out) noexcept
    {
        for (;;)
        {
            auto& next = ready[0];
            auto& old = ready[1];

            // Up to the switch point the old source plays alone.
            if (fadingFrom != none && emitted < next.start)
            {
                fill (fadingFrom, old);
                const auto n = (int) std::min<int64_t> ({ (int64_t) out.getFreeSpace(), (int64_t) old.count, next.start - emitted });

                if (n <= 0)
                    return;

                out.write (old.frames, 0, n);
                emitted += n;
                dropFront (old, n);
                continue;
            }

            fill (current, next);
            int n = std::min (out.getFreeSpace(), next.count);

            if (fadingFrom != none)
            {
                fill (fadingFrom, old);
                n = std::min (n, old.count);

                for (int ch = 0; ch < numChannels; ++ch)
                {
                    auto* dest = next.frames.getWritePointer (ch);
                    const auto* from = old.frames.getReadPointer (ch);

                    for (int i = 0; i < n; ++i)
                    {
                        const float gain = std::min (1.0f, (float) (fadePosition + i + 1) / (float) fadeFrames);
                        dest[i] = from[i] + gain * (dest[i] - from[i]);
                    }
                }
            }

            if (n <= 0)
                return;

            out.write (next.frames, 0, n);
            emitted += n;
            dropFront (next, n);

            if (fadingFrom != none)
            {
                dropFront (ready[1], n);
                fadePosition += n;

                if (fadePosition >= fadeFrames)
                {
                    fadingFrom = none;
                    ready[1].count = 0;
                }
            }
        }
    }

    PitchPipeline pipelines[2];
    const DelayTable* delays = nullptr;
    juce::AudioBuffer<float> history, planarIn;
    Ready ready[2]; // [0] the current source's, [1] the source faded from
    double target = 0.0, applied = 0.0;
    int current = direct, fadingFrom = none;
    int preRoll = 0, fadeFrames = 480, fadePosition = 0, changeInterval = 1920;
    int64_t consumed = 0, emitted = 0, sinceChange = 0;
};

//==============================================================================
TimeStretcher::TimeStretcher() = default;
TimeStretcher::~TimeStretcher() = default;

bool TimeStretcher::initialise (double sampleRate, int samplesPerBlock, int numChannels, Mode mode)
{
    impl.reset();

    if (mode != soundtouchNormal && mode != soundtouchBetter)
        return false;

    // SoundTouch throws above 192 kHz.
    if (! (sampleRate > 0.0) || sampleRate > 192000.0 || samplesPerBlock < 1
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
