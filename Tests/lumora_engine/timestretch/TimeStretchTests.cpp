/*
 * Checks an audio FIFO and a pitch shifter by running generated signals through them and measuring
 * the result. PitchLoop joins a stretcher to an input and an output FIFO; the run helpers push a
 * signal through it block by block and collect channel 0, so that index n of the result is output
 * frame n. Frequency, spectral level, or the energy centre of tone bursts is then measured and
 * compared with the input, shifted by the reported latency. A block the loop cannot deliver counts
 * as starved and is kept as silence, so the frame numbering holds.
 */
#include "Support/AllocationCounter.h"

#include "lumora_engine/timestretch/AudioFifo.h"
#include "lumora_engine/timestretch/TimeStretcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>

namespace
{
namespace te = lumora::engine;
using lumora::test::ScopedAllocationCounter;

//==============================================================================
TEST (AudioFifoTest, CountsWritesReadsAndFreeSpace)
{
    // A FIFO made with size 10 holds at most 9 frames, which the free space reports from the
    // start.
    te::AudioFifo fifo (2, 10);
    EXPECT_EQ (fifo.getFreeSpace(), 9);
    EXPECT_EQ (fifo.getNumReady(), 0);

    juce::AudioBuffer<float> in (2, 9), out (3, 9);
    for (int i = 0; i < 9; ++i)
    {
        in.setSample (0, i, (float) i);
        in.setSample (1, i, (float) -i);
    }

    EXPECT_TRUE (fifo.write (in, 0, 6));
    // A write that does not fit is refused as a whole: the count stays at 6 and no part of the
    // four frames goes in.
    EXPECT_FALSE (fifo.write (in, 0, 4)); // only 3 free
    EXPECT_EQ (fifo.getNumReady(), 6);
    EXPECT_TRUE (fifo.writeSilence (3));
    EXPECT_EQ (fifo.getFreeSpace(), 0);

    // With the FIFO full, making room for 4 leaves frames 4 and 5 and the three silent ones, so
    // the next read starts with the value 4.
    fifo.ensureFreeSpace (4); // drops frames 0..3
    EXPECT_EQ (fifo.getNumReady(), 5);

    out.clear();
    // A value is planted in the third output channel, which the two-channel FIFO has no data for,
    // so the check below can tell clearing from leaving alone.
    out.setSample (2, 0, 5.0f);
    // Asking for 6 frames with 5 ready fails and consumes nothing, as the full read of 5 on the
    // next line shows.
    EXPECT_FALSE (fifo.read (out, 0, 6));
    ASSERT_TRUE (fifo.read (out, 0, 5));
    EXPECT_FLOAT_EQ (out.getSample (0, 0), 4.0f);
    EXPECT_FLOAT_EQ (out.getSample (1, 1), -5.0f);
    EXPECT_FLOAT_EQ (out.getSample (0, 2), 0.0f); // the silence
    EXPECT_FLOAT_EQ (out.getSample (2, 0), 0.0f); // a channel the FIFO lacks is cleared

    // A mono source leaves the second channel silent; wrap-around keeps the order.
    juce::AudioBuffer<float> mono (1, 8);
    for (int i = 0; i < 8; ++i)
        mono.setSample (0, i, (float) (i + 100));

    ASSERT_TRUE (fifo.write (mono, 0, 8));
    ASSERT_TRUE (fifo.read (out, 0, 8));
    EXPECT_FLOAT_EQ (out.getSample (0, 7), 107.0f);
    EXPECT_FLOAT_EQ (out.getSample (1, 7), 0.0f);

    fifo.writeSilence (2);
    fifo.reset();
    EXPECT_EQ (fifo.getNumReady(), 0);
    EXPECT_EQ (fifo.getFreeSpace(), 9);
}

//==============================================================================
/** Drives a stretcher the way the pitch-shift node does: an input and an output
    FIFO, the output primed with the stretcher's latency in silence. */
struct PitchLoop
{
    // The order of calls matters. The latency is read after initialise() and reset() and at 0
    // semitones, then sizes the FIFOs and the silence, and only then is the wanted pitch set. For
    // a latency of 8192 and 512-frame blocks the FIFOs get 8192 + 2048 = 10240 frames. Check ok
    // before using the loop: it is false if the mode or settings were refused.
    PitchLoop (double sampleRate, int blockSize, int channels, float semitones, te::TimeStretcher::Mode mode = te::TimeStretcher::soundtouchBetter)
        : maxBlock (blockSize),
          inFifo (channels, 1), outFifo (channels, 1)
    {
        ok = stretcher.initialise (sampleRate, blockSize, channels, mode);

        if (! ok)
            return;

        stretcher.reset();
        stretcher.setSpeedAndPitch (1.0f, 0.0f);
        latency = stretcher.getMaxFramesNeeded();
        const int size = latency + std::max (4 * blockSize, 2048);
        inFifo.setSize (channels, size);
        outFifo.setSize (channels, size);
        // This silence is what process() hands out while the stretcher gathers its first input,
        // and it is the delay the tests measure.
        outFifo.writeSilence (latency);
        ok = stretcher.setSpeedAndPitch (1.0f, semitones);
    }

    /** Returns false when the stretcher could not deliver the block. */
    bool process (juce::AudioBuffer<float>& buffer, int numSamples)
    {
        // Drops the oldest input if the FIFO is too full, so the write below always has room for
        // the new block.
        inFifo.ensureFreeSpace (numSamples);
        inFifo.write (buffer, 0, numSamples);

        int needed = stretcher.getFramesNeeded();

        // Feeds the stretcher exactly the frames it asks for until the output holds a block, the
        // input runs short or the output has less than maxBlock free. The count of 256 bounds the
        // loop should none of these come about.
        for (int i = 0; i < 256; ++i)
        {
            if (checkOutputFirst && outFifo.getNumReady() >= numSamples)
                break;

            if (inFifo.getNumReady() < needed || outFifo.getFreeSpace() < maxBlock)
                break;

            stretcher.processData (inFifo, needed, outFifo);
            // Asked again after every call, as the amount needed may change from one call to the
            // next.
            needed = stretcher.getFramesNeeded();

            if (outFifo.getNumReady() >= numSamples)
                break;
        }

        // A partial block is not delivered. What the output FIFO holds stays there for the next
        // call, and the caller gets silence in place of its input.
        if (outFifo.getNumReady() < numSamples)
        {
            buffer.clear();
            return false;
        }

        // The buffer serves as input and output; its input was copied to the FIFO above, so it can
        // be overwritten.
        return outFifo.read (buffer, 0, numSamples);
    }

    te::TimeStretcher stretcher;
    int maxBlock;
    int latency = 0;
    te::AudioFifo inFifo, outFifo;
    bool ok = false;

    /** Also stop before the first call when the output already holds the block. */
    bool checkOutputFirst = false;
};

/** Runs a signal through a loop; returns channel 0 of the output and counts blocks that starved. */
template <typename Signal>
std::vector<float> runThrough (PitchLoop& loop, int channels, int blockSize, int totalSamples, Signal signal, int& starvedBlocks)
{
    // Whole blocks are processed, so the result can be longer than totalSamples: 96000 frames in
    // blocks of 512 take 188 blocks and give 96256. The signal must accept frame numbers up to
    // there.
    std::vector<float> out;
    juce::AudioBuffer<float> buffer (channels, blockSize);
    starvedBlocks = 0;

    for (int pos = 0; pos < totalSamples; pos += blockSize)
    {
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < blockSize; ++i)
                buffer.setSample (ch, i, signal (pos + i, ch));

        if (! loop.process (buffer, blockSize))
            ++starvedBlocks;

        // Appended even when the block starved, since a skipped block would shift all later frames
        // against the input.
        out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + blockSize);
    }

    return out;
}

double measureFrequency (const std::vector<float>& x, size_t from, double sampleRate)
{
    // Divides the whole periods between the first and last rising zero crossing by the time
    // between them, so a cut-off period at either end adds no error. With fewer than two crossings
    // there is no period and the result is 0.
    double first = -1.0, last = -1.0;
    int crossings = 0;

    for (size_t i = from + 1; i < x.size(); ++i)
    {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
        {
            // Linear interpolation places the crossing between two samples: -0.1 followed by 0.3
            // crosses a quarter of a sample after the first.
            const double t = (double) (i - 1) + x[i - 1] / (double) (x[i - 1] - x[i]);

            if (first < 0.0)
                first = t;

            last = t;
            ++crossings;
        }
    }

    return crossings > 1 ? (crossings - 1) * sampleRate / (last - first) : 0.0;
}

TEST (TimeStretcherTest, InitialisesOnlyTheSoundTouchModesWithValidSettings)
{
    te::TimeStretcher ts;
    EXPECT_FALSE (ts.initialise (48000.0, 512, 2, te::TimeStretcher::disabled));
    EXPECT_FALSE (ts.isInitialised());
    // No pitch can be set on a stretcher that has not been initialised.
    EXPECT_FALSE (ts.setSpeedAndPitch (1.0f, 3.0f));
    EXPECT_FALSE (ts.initialise (0.0, 512, 2, te::TimeStretcher::soundtouchBetter));
    EXPECT_FALSE (ts.initialise (384000.0, 512, 2, te::TimeStretcher::soundtouchBetter));
    EXPECT_FALSE (ts.initialise (48000.0, 0, 2, te::TimeStretcher::soundtouchBetter));
    EXPECT_FALSE (ts.initialise (48000.0, 512, 17, te::TimeStretcher::soundtouchBetter));

    // An odd channel count is accepted, and the same object can be initialised again later with
    // other settings.
    ASSERT_TRUE (ts.initialise (44100.0, 512, 15, te::TimeStretcher::soundtouchNormal));
    EXPECT_EQ (ts.getMode(), te::TimeStretcher::soundtouchNormal);
    EXPECT_EQ (ts.getMaxFramesNeeded(), 8192);
    EXPECT_GT (ts.getFramesNeeded(), 0);
    EXPECT_TRUE (ts.setSpeedAndPitch (1.0f, 30.0f)); // limited to +24
    // Only pitch may change: a speed other than 1 is refused, and so is a pitch that is not a
    // number, whereas an out-of-range pitch is limited and accepted.
    EXPECT_FALSE (ts.setSpeedAndPitch (1.5f, 0.0f));
    EXPECT_FALSE (ts.setSpeedAndPitch (1.0f, std::nanf ("")));

    ASSERT_TRUE (ts.initialise (48000.0, 512, 4, te::TimeStretcher::soundtouchBetter));
    EXPECT_EQ (ts.getNumChannels(), 4);
}

TEST (TimeStretcherTest, ZeroSemitonesGivesTheInputDelayedByTheLatency)
{
    constexpr double rate = 48000.0;
    constexpr int block = 512;
    PitchLoop loop (rate, block, 2, 0.0f);
    ASSERT_TRUE (loop.ok);
    ASSERT_EQ (loop.latency, 8192);

    // A fixed seed gives the same noise on every run. Noise has no period, so output at the wrong
    // delay cannot match by chance as a pure tone could.
    juce::Random random (42);
    std::vector<float> noise (96000);
    for (auto& n : noise)
        n = 0.05f * (random.nextFloat() * 2.0f - 1.0f);

    auto signal = [&] (int t, int ch)
    {
        const double s = t / rate;
        // The second sine is offset by the channel number, so the two channels carry different
        // signals.
        return (float) (0.4 * std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * s)
                        + 0.2 * std::sin (2.0 * juce::MathConstants<double>::pi * 1234.5 * s + ch)
                        + 0.1 * std::sin (2.0 * juce::MathConstants<double>::pi * 5000.0 * s))
               + noise[(size_t) t % noise.size()];
    };

    // The run reaches frame 96255 while the noise holds 96000 values, hence the modulo in the
    // signal above.
    int starved = 0;
    const auto out = runThrough (loop, 2, block, 96000, signal, starved);
    EXPECT_EQ (starved, 0);

    for (int i = 0; i < 8192; ++i)
        ASSERT_EQ (out[(size_t) i], 0.0f) << i;

    double err = 0.0, sig = 0.0;

    // Skips the latency and another 2048 frames of settling. The error is then summed against the
    // input 8192 frames earlier, and -60 dB means its energy is below a millionth of the signal's.
    for (size_t i = 8192 + 2048; i < out.size(); ++i)
    {
        const double expected = signal ((int) i - 8192, 0);
        err += (out[i] - expected) * (out[i] - expected);
        sig += expected * expected;
    }

    const double ratioDb = 10.0 * std::log10 (err / sig);
    EXPECT_LT (ratioDb, -60.0);
}

TEST (TimeStretcherTest, TwelveSemitonesUpDoublesTheFrequency)
{
    constexpr double rate = 48000.0;
    PitchLoop loop (rate, 512, 2, 12.0f);
    ASSERT_TRUE (loop.ok);

    auto sine = [] (int t, int) { return (float) (0.5 * std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * t / rate)); };
    int starved = 0;
    const auto out = runThrough (loop, 2, 512, 96000, sine, starved);
    EXPECT_EQ (starved, 0);

    // Measuring starts 4096 frames after the initial silence ends, past the onset. The tolerance
    // is 1 % of 880 Hz.
    const double frequency = measureFrequency (out, 8192 + 4096, rate);
    EXPECT_NEAR (frequency, 880.0, 8.8);

    for (int i = 0; i < 8192; ++i)
        ASSERT_EQ (out[(size_t) i], 0.0f);
}

/** The strongest spectral line of x[from, from + n) between low and high Hz:
    its frequency and its amplitude (a sine of amplitude A reads A), from a
    Hann-windowed spectrum scanned at a quarter of a bin and then refined. */
struct SpectralLine
{
    double frequency = 0.0, amplitude = 0.0;
};

SpectralLine strongestLine (const std::vector<float>& x, size_t from, int n, double low, double high, double rate)
{
    std::vector<double> windowed ((size_t) n);
    double windowSum = 0.0;

    for (int i = 0; i < n; ++i)
    {
        // The half-sample offset makes the window symmetric over the n samples. The sum of its
        // weights is kept to undo its effect on the level.
        const double w = 0.5 - 0.5 * std::cos (juce::MathConstants<double>::twoPi * (i + 0.5) / n);
        windowed[(size_t) i] = w * x[from + (size_t) i];
        windowSum += w;
    }

    auto amplitudeAt = [&] (double f)
    {
        // Goertzel at any frequency.
        const double coefficient = 2.0 * std::cos (juce::MathConstants<double>::twoPi * f / rate);
        double s1 = 0.0, s2 = 0.0;

        for (double v : windowed)
        {
            const double s0 = v + coefficient * s1 - s2;
            s2 = s1;
            s1 = s0;
        }

        // Rounding can bring this slightly below zero when there is almost no energy, so it is
        // limited before the square root. A sine of amplitude A gives a magnitude of A * windowSum
        // / 2, which the factor 2 / windowSum turns back into A.
        const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
        return 2.0 * std::sqrt (std::max (0.0, power)) / windowSum;
    };

    // For n = 24000 at 48 kHz a bin is 2 Hz wide and the scan moves by 0.5 Hz, fine enough not to
    // step over the peak of a Hann-windowed line.
    const double step = rate / n / 4.0;
    SpectralLine best;

    for (double f = low; f <= high; f += step)
        if (const double a = amplitudeAt (f); a > best.amplitude)
            best = { f, a };

    double lo = best.frequency - step, hi = best.frequency + step;

    // Ternary search: the third next to the lower value cannot hold the peak and is dropped. This
    // needs a single hump between lo and hi, which one step either side of the best scan point
    // provides. Forty rounds shrink the range by (2/3)^40, about 1e-7.
    for (int i = 0; i < 40; ++i)
    {
        const double m1 = lo + (hi - lo) / 3.0, m2 = hi - (hi - lo) / 3.0;

        if (amplitudeAt (m1) < amplitudeAt (m2))
            lo = m1;
        else
            hi = m2;
    }

    best.frequency = 0.5 * (lo + hi);
    best.amplitude = amplitudeAt (best.frequency);
    return best;
}

TEST (TimeStretcherTest, AnOctaveUpOrDownLandsOnTheOctaveWithTheInputsLevelFromBassToTreble)
{
    constexpr float level = 0.5f;

    for (double rate : { 44100.0, 48000.0 })
    for (double tone : { 55.0, 110.0, 440.0, 2000.0 })
    for (float semitones : { -12.0f, 12.0f })
    {
        SCOPED_TRACE (testing::Message() << tone << " Hz, " << semitones << " st at " << rate << " Hz");
        PitchLoop loop (rate, 512, 2, semitones);
        ASSERT_TRUE (loop.ok);

        const double expected = tone * std::pow (2.0, semitones / 12.0);
        // At least half a second, or 40 periods for low tones: 55 Hz an octave down is 27.5 Hz and
        // needs about 1.45 s.
        const int analysed = (int) (rate * std::max (0.5, 40.0 / expected));
        // Leaves out the latency and a further quarter second, so the analysis sees steady output
        // only.
        const int settle = loop.latency + (int) (0.25 * rate);
        auto sine = [&] (int t, int) { return (float) (level * std::sin (juce::MathConstants<double>::twoPi * tone * t / rate)); };

        int starved = 0;
        const auto out = runThrough (loop, 2, 512, settle + analysed + 512, sine, starved);
        EXPECT_EQ (starved, 0);

        // The range of a factor 1.5 either way excludes the untransposed input, which lies a
        // factor of 2 from the expected tone; leaking input cannot be taken for the result.
        const auto line = strongestLine (out, (size_t) settle, analysed, expected / 1.5, expected * 1.5, rate);
        // 1200 cents make an octave, so the allowed 5 cents are about 0.3 % in frequency.
        const double cents = 1200.0 * std::log2 (line.frequency / expected);
        const double levelDb = 20.0 * std::log10 (line.amplitude / level);
        EXPECT_NEAR (cents, 0.0, 5.0) << "strongest line at " << line.frequency << " Hz, " << levelDb << " dB";
        EXPECT_NEAR (levelDb, 0.0, 1.0) << "strongest line at " << line.frequency << " Hz";
        std::cout << "[ pitch ] " << rate << " Hz, " << tone << " Hz " << semitones << " st: " << cents << " cents, " << levelDb << " dB\n";
    }
}

TEST (TimeStretcherTest, PitchesTransposeAndNeverStarveTheOutputAcrossRatesAndBlockSizes)
{
    struct Case { double rate; int block; float semitones; };
    const Case cases[] = {
        { 22050.0, 256, -24.0f }, { 22050.0, 512, 24.0f },
        { 44100.0, 32, 7.0f }, { 44100.0, 4096, -12.0f }, { 48000.0, 8192, 12.0f },
        { 96000.0, 1024, -24.0f }, { 96000.0, 512, 24.0f },
        { 192000.0, 512, -24.0f }, { 192000.0, 8192, 24.0f }, { 192000.0, 128, 0.0f },
    };

    // Each case runs with both ways of deciding when to call the stretcher, since they leave
    // different amounts waiting in the two FIFOs.
    for (const auto& c : cases)
    for (bool checkOutputFirst : { false, true })
    {
        PitchLoop loop (c.rate, c.block, 2, c.semitones);
        ASSERT_TRUE (loop.ok);
        loop.checkOutputFirst = checkOutputFirst;

        // Tied to the sample rate so that a period is 96 frames in every case; after shifting it
        // is 24 frames at +24 semitones and 384 at -24.
        const double inputFrequency = c.rate / 96.0;
        auto sine = [&] (int t, int) { return (float) (0.5 * std::sin (2.0 * juce::MathConstants<double>::pi * inputFrequency * t / c.rate)); };

        // Leaves at least half a second, or 8 blocks if that is longer, after the 16384 frames
        // skipped by the measurement.
        const int total = 16384 + std::max ((int) (c.rate * 0.5), 8 * c.block);
        int starved = 0;
        const auto out = runThrough (loop, 2, c.block, total, sine, starved);

        EXPECT_EQ (starved, 0) << c.rate << " Hz, block " << c.block << ", " << c.semitones << " st, " << checkOutputFirst;

        const double expected = inputFrequency * std::pow (2.0, c.semitones / 12.0);
        const double measured = measureFrequency (out, 8192 + 8192, c.rate);
        EXPECT_NEAR (measured, expected, expected * 0.01) << c.rate << " Hz, block " << c.block << ", " << c.semitones << " st";
    }
}

TEST (TimeStretcherTest, ProcessingPitchChangesAndResetAllocateNothing)
{
    PitchLoop loop (48000.0, 512, 6, 0.0f);
    ASSERT_TRUE (loop.ok);

    juce::AudioBuffer<float> buffer (6, 512);
    juce::Random random (7);
    int failures = 0;

    // Counting starts once the loop and the buffer exist, so their own allocations stay out of it.
    ScopedAllocationCounter counter;

    for (int block = 0; block < 300; ++block)
    {
        // Alternates between the two ends of the pitch range every 40 blocks, and the reset at
        // block 150 falls between two changes.
        if (block % 40 == 0)
            loop.stretcher.setSpeedAndPitch (1.0f, (float) ((block / 40) % 2 == 0 ? 24 : -24));

        if (block == 150)
            loop.stretcher.reset();

        for (int ch = 0; ch < 6; ++ch)
            for (int i = 0; i < 512; ++i)
                buffer.setSample (ch, i, random.nextFloat() - 0.5f);

        if (! loop.process (buffer, 512))
            ++failures;
    }

    EXPECT_EQ (counter.getCount(), 0u);
    // Starved blocks do not fail this test; it judges allocations alone.
    juce::ignoreUnused (failures);
}
} // namespace

//==============================================================================
/** Hann-windowed 1 kHz tone bursts (50 ms unless set), about one every 200 ms; the
    spacing wanders by up to 20 ms so that the bursts meet the stretcher's
    internal sequences at different phases. */
struct ToneBursts
{
    double sampleRate = 48000.0;
    int length = 2400;
    int spacing = 9600;
    int firstStart = 12000;

    int startOf (int burst) const noexcept
    {
        // The offset steps by 331 frames modulo 960, so bursts 0 to 3 are shifted by 0, 331, 662
        // and 33 frames. It is worked out from the index alone, so the generator and the
        // measurement agree on each start.
        return firstStart + burst * spacing + (burst * 331) % (spacing / 10);
    }

    // The window is symmetric about this point, which lies half way between two frames for an even
    // length.
    double centreOf (int burst) const noexcept     { return startOf (burst) + (length - 1) * 0.5; }

    float operator() (int t, int) const
    {
        // Only the burst of the current slot has to be looked at: the shift of at most 959 frames
        // plus the length stays below the spacing for the lengths used here. Frames before
        // firstStart fall to burst 0 with a negative k and give silence.
        const int burst = std::max (0, (t - firstStart) / spacing);
        const int k = t - startOf (burst);

        if (k < 0 || k >= length)
            return 0.0f;

        const double w = 0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * (k + 0.5) / length);
        // The tone's phase follows the absolute frame, not the position in the burst, so each
        // burst is a cut from one continuous sine.
        return (float) (0.5 * w * std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * t / sampleRate));
    }
};

/** How much later than in the input the energy centre of every burst starting in
    [fromFrame, toFrame) of the input lies in the output; the output of each burst
    is looked for within half a spacing of where the latency puts it. */
std::vector<double> burstDelays (const std::vector<float>& out, const ToneBursts& bursts, int latency, int fromFrame, int toFrame)
{
    std::vector<double> delays;

    // A burst counts only if it lies wholly in the range: it must start at or after fromFrame and
    // end by toFrame.
    for (int k = 0; bursts.startOf (k) + bursts.length <= toFrame; ++k)
    {
        if (bursts.startOf (k) < fromFrame)
            continue;

        // With the defaults and a latency of 8192, burst 0 has its centre at 13199.5 and is
        // expected at 21391.5; the search covers 4800 frames on either side, which keeps the
        // neighbouring bursts out.
        const double expected = bursts.centreOf (k) + latency;
        const auto from = (size_t) std::max (0.0, expected - bursts.spacing * 0.5);
        const auto to = (size_t) std::min ((double) out.size(), expected + bursts.spacing * 0.5);
        double energy = 0.0, weighted = 0.0;

        for (size_t i = from; i < to; ++i)
        {
            energy += (double) out[i] * out[i];
            weighted += (double) out[i] * out[i] * (double) i;
        }

        // The energy-weighted mean position does not depend on the pitch, so input and output
        // centres can be compared directly. A burst with no output gets a huge negative delay,
        // which the alignment check then rejects.
        delays.push_back (energy > 0.0 ? weighted / energy - bursts.centreOf (k) : -1.0e9);
    }

    return delays;
}

double median (std::vector<double> values)
{
    // Sorts its own copy, so the caller's delays keep their order. An even count averages the
    // middle two: 1, 2, 3 and 10 give 2.5.
    std::sort (values.begin(), values.end());
    const auto n = values.size();
    return n == 0 ? 0.0 : (n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]));
}

/** Burst delays may stray by 1 ms, beyond an octave by 3 ms. */
double allowedStray (float semitones, double sampleRate)
{
    // At 48 kHz this is 48 frames, or 144 for shifts of more than 12 semitones; exactly an octave
    // still has the tighter limit.
    return (std::abs (semitones) > 12.0f ? 0.003 : 0.001) * sampleRate;
}

void expectAlignedBursts (const std::vector<double>& delays, int latency, float semitones, double sampleRate)
{
    // A failed ASSERT leaves only this function, and the calling test goes on. At least five
    // bursts are required so that the median means something.
    ASSERT_GE (delays.size(), 5u) << semitones << " st";
    const double middle = median (delays);
    // The median shows a constant offset from the latency, within 8 frames; the worst value below
    // catches single bursts that stray.
    EXPECT_NEAR (middle, latency, 8.0) << semitones << " st";

    double worst = 0.0;

    for (auto d : delays)
        worst = std::max (worst, std::abs (d - latency));

    EXPECT_LE (worst, allowedStray (semitones, sampleRate)) << semitones << " st, median " << middle;
    std::cout << "[ delay ] " << semitones << " st: median " << middle << ", furthest " << worst << " from " << latency << ", " << delays.size() << " bursts\n";
}

TEST (TimeStretcherLatencyTest, TransposedBurstsComeOutAfterTheReportedLatencyAtEveryPitch)
{
    constexpr double rate = 48000.0;
    constexpr int block = 512;

    // Bursts of 50 ms at every pitch, and of 100 ms an octave up and down: a
    // long sound and a short one come out after the same latency.
    struct Case
    {
        int burstLength;
        float semitones;
    };

    std::vector<Case> cases;

    for (float semitones : { -24.0f, -19.5f, -12.0f, -7.0f, 0.0f, 4.25f, 7.0f, 12.0f, 24.0f })
        cases.push_back ({ 2400, semitones });

    for (float semitones : { -12.0f, 12.0f })
        cases.push_back ({ 4800, semitones });

    for (auto mode : { te::TimeStretcher::soundtouchBetter, te::TimeStretcher::soundtouchNormal })
    for (const auto [burstLength, semitones] : cases)
    {
        SCOPED_TRACE (testing::Message() << (mode == te::TimeStretcher::soundtouchBetter ? "Better" : "Normal")
                                         << ", bursts of " << burstLength << " frames");
        PitchLoop loop (rate, block, 2, semitones, mode);
        ASSERT_TRUE (loop.ok);

        ToneBursts bursts;
        bursts.length = burstLength;
        // Gives 42 burst spacings of input after the first start, 415200 frames.
        const int total = bursts.firstStart + 42 * bursts.spacing;
        int starved = 0;
        const auto out = runThrough (loop, 2, block, total, bursts, starved);
        EXPECT_EQ (starved, 0) << semitones << " st";

        // Ends the range a latency and one spacing early, so the search window of the last counted
        // burst still lies inside the output.
        expectAlignedBursts (burstDelays (out, bursts, loop.latency, 0, total - loop.latency - bursts.spacing), loop.latency, semitones, rate);
    }
}

TEST (TimeStretcherLatencyTest, PitchChangesWhileStreamingRealignAndZeroSemitonesIsExactAgain)
{
    constexpr double rate = 48000.0;
    // The segment starts must fall on block starts, as the loop below compares them with pos for
    // equality. 96000 is 200 blocks of 480, but would be missed with blocks of 512.
    constexpr int block = 480;
    PitchLoop loop (rate, block, 2, 0.0f);
    ASSERT_TRUE (loop.ok);

    const ToneBursts bursts;
    struct Segment { int from; float semitones; };
    const Segment segments[] = { { 0, 0.0f }, { 96000, 12.0f }, { 384000, -7.0f }, { 672000, 0.0f } };
    const int total = 816000;

    std::vector<float> out;
    juce::AudioBuffer<float> buffer (2, block);
    int starved = 0;

    for (int pos = 0; pos < total; pos += block)
    {
        for (const auto& segment : segments)
        {
            if (segment.from == pos)
            {
                ASSERT_TRUE (loop.stretcher.setSpeedAndPitch (1.0f, segment.semitones));
            }
        }

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < block; ++i)
                buffer.setSample (ch, i, bursts (pos + i, ch));

        if (! loop.process (buffer, block))
            ++starved;

        out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + block);
    }

    EXPECT_EQ (starved, 0);

    // Every frame of input from the change on is transposed at the new pitch; a
    // burst is counted once it starts after the change and ends before the next.
    for (size_t i = 1; i < std::size (segments); ++i)
    {
        // A segment ends where the next begins; the last one ends early enough for its delayed
        // bursts to be in the output.
        const int end = i + 1 < std::size (segments) ? segments[i + 1].from : total - loop.latency - bursts.spacing;
        expectAlignedBursts (burstDelays (out, bursts, loop.latency, segments[i].from, end), loop.latency, segments[i].semitones, rate);
    }

    // Back at 0 semitones, once the 10 ms cross-fade is over, the output is the
    // input, exactly the latency later.
    const int back = segments[std::size (segments) - 1].from + (int) (0.01 * rate);

    // The comparison is exact, not within a tolerance, so at 0 semitones the samples must pass
    // through unaltered and on the exact frame.
    for (int n = back + loop.latency; n < total; ++n)
        ASSERT_EQ (out[(size_t) n], bursts (n - loop.latency, 0)) << "frame " << n;
}

/** Streams a signal through a loop, setting the pitch that pitchAt gives for
    each block before it is processed; returns channel 0 of the output. */
template <typename Signal, typename PitchAt>
std::vector<float> runWithPitches (PitchLoop& loop, int blockSize, int totalSamples, Signal signal, PitchAt pitchAt, int& starvedBlocks)
{
    std::vector<float> out;
    juce::AudioBuffer<float> buffer (loop.stretcher.getNumChannels(), blockSize);
    starvedBlocks = 0;

    for (int pos = 0; pos < totalSamples; pos += blockSize)
    {
        // The pitch is set for every block, including those where it has not changed. A pitch that
        // changes inside a block therefore takes effect at the start of the next one.
        loop.stretcher.setSpeedAndPitch (1.0f, pitchAt (pos));

        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (int i = 0; i < blockSize; ++i)
                buffer.setSample (ch, i, signal (pos + i, ch));

        if (! loop.process (buffer, blockSize))
            ++starvedBlocks;

        out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + blockSize);
    }

    return out;
}

TEST (TimeStretcherLatencyTest, PitchChangesCrossFadeWithoutAJump)
{
    constexpr double rate = 48000.0;
    constexpr int block = 512;
    constexpr double frequency = 440.0;
    PitchLoop loop (rate, block, 2, 0.0f);
    ASSERT_TRUE (loop.ok);

    auto sine = [] (int t, int) { return (float) (0.5 * std::sin (2.0 * juce::MathConstants<double>::pi * frequency * t / rate)); };
    // With 512-frame blocks the change due at 24000 is applied at 24064, the first block start at
    // or after it. The three changes cover up, down across zero, and back to 0.
    auto pitchAt = [] (int pos) { return pos < 24000 ? 0.0f : pos < 48000 ? 7.0f : pos < 72000 ? -5.0f : 0.0f; };

    int starved = 0;
    // The extra latency lets all 96000 frames of input come out.
    const auto out = runWithPitches (loop, block, 96000 + loop.latency, sine, pitchAt, starved);
    EXPECT_EQ (starved, 0);

    // A sine of the highest pitch played changes by at most this much from one
    // sample to the next; switching between unaligned waveforms would jump by
    // up to twice the amplitude.
    const double steepest = 0.5 * 2.0 * juce::MathConstants<double>::pi * frequency * std::pow (2.0, 7.0 / 12.0) / rate;
    double largestStep = 0.0;

    // Starts after the initial silence, so only steps within the signal are judged.
    for (size_t i = (size_t) loop.latency + 1; i < out.size(); ++i)
        largestStep = std::max (largestStep, (double) std::abs (out[i] - out[i - 1]));

    EXPECT_LT (largestStep, 1.3 * steepest);
}

TEST (TimeStretcherLatencyTest, ASweepOfPitchChangesEndsAlignedAtItsLastPitch)
{
    constexpr double rate = 48000.0;
    constexpr int block = 256;
    PitchLoop loop (rate, block, 2, 0.0f);
    ASSERT_TRUE (loop.ok);

    // A new pitch every block for half a second, from 0 up to +12, then held.
    const int sweepFrom = 48000, sweepTo = 72000;
    auto pitchAt = [&] (int pos)
    {
        // Each 256-frame block raises the pitch by 0.128 semitones, so a new change arrives before
        // the stretcher has been at any one pitch for long.
        return pos < sweepFrom ? 0.0f : pos >= sweepTo ? 12.0f : 12.0f * (float) (pos - sweepFrom) / (float) (sweepTo - sweepFrom);
    };

    const ToneBursts bursts;
    const int total = sweepTo + 32 * bursts.spacing;
    int starved = 0;
    const auto out = runWithPitches (loop, block, total, bursts, pitchAt, starved);
    EXPECT_EQ (starved, 0);

    // Only bursts that start at least 50 ms after the sweep ends are counted; the delay must be
    // back at the latency by then, with nothing built up from the many changes.
    expectAlignedBursts (burstDelays (out, bursts, loop.latency, sweepTo + (int) (0.05 * rate), total - loop.latency - bursts.spacing),
                         loop.latency, 12.0f, rate);
}

TEST (TimeStretcherLatencyTest, PitchChangesWhileStreamingNeverStarveTheOutput)
{
    struct Case { double rate; int block; };
    // From a block far smaller than the latency to one as long as 8192 frames, where a single call
    // must yield a great deal of output.
    const Case cases[] = { { 44100.0, 32 }, { 48000.0, 4096 }, { 48000.0, 8192 }, { 96000.0, 1024 }, { 192000.0, 8192 } };

    for (const auto& c : cases)
    {
        PitchLoop loop (c.rate, c.block, 2, 0.0f);
        ASSERT_TRUE (loop.ok);

        // The widest jumps there are, each held for a fifth of a second.
        const float pitches[] = { 0.0f, 24.0f, -24.0f, 12.0f, -12.0f, 0.0f, 24.0f };
        const int hold = (int) (0.2 * c.rate);
        // The index is held at the last entry, because the run goes on for four blocks after the
        // last pitch's own time is up.
        auto pitchAt = [&] (int pos) { return pitches[std::min<size_t> ((size_t) (pos / hold), std::size (pitches) - 1)]; };
        auto sine = [&] (int t, int) { return (float) (0.5 * std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * t / c.rate)); };

        int starved = 0;
        // The output is dropped; whether every block could be delivered is the only question here.
        runWithPitches (loop, c.block, hold * (int) std::size (pitches) + 4 * c.block, sine, pitchAt, starved);
        EXPECT_EQ (starved, 0) << c.rate << " Hz, block " << c.block;
    }
}
