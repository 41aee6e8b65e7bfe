/*
 * Checks a true-peak meter and the clamp that lowers material whose interpolated peak passes a
 * ceiling. The meter is compared with values taken one by one from forEachOversampledSample, with
 * known waveforms and with libebur128. The clamp is driven through runClamp, which cuts a signal
 * into blocks, calls process for each and flush at the end, and joins the output. Both objects
 * carry history from block to block, so tests that compare two ways of measuring give each way its
 * own meter and feed the same blocks in the same order.
 */
#include <gtest/gtest.h>

#include "Support/DspTestSignals.h"

#include "lumora_core/dsp/TruePeakMeter.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <vector>

using lumora::TruePeakMeter;
using lumora::TruePeakSafetyClamp;

namespace
{
constexpr double pi = juce::MathConstants<double>::pi;
constexpr float ceiling = 0.8912509f;
const double minusInfinity = -std::numeric_limits<double>::infinity();

juce::AudioBuffer<float> sine (int channels, int n, double cyclesPerSample, double phase, float amplitude)
{
    juce::AudioBuffer<float> buffer (channels, n);

    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < n; ++i)
            buffer.setSample (ch, i, amplitude * (float) std::sin (2.0 * pi * cyclesPerSample * i + phase));

    return buffer;
}

using lumora::test::randomBlock;

/** The block measurement written out through the per-value callback. */
double referenceBlockPeak (TruePeakMeter& meter, const juce::AudioBuffer<float>& buffer)
{
    // Starts at minus infinity and skips zeros and NaN, so a block with nothing measurable returns
    // minus infinity. A value that is not zero counts as at least -200 dB, however small it is.
    double peak = minusInfinity;
    meter.forEachOversampledSample (buffer, std::min (meter.getNumChannels(), buffer.getNumChannels()), [&peak] (double y) {
        if (y != 0.0 && ! std::isnan (y))
            peak = std::max (peak, std::max (20.0 * std::log10 (std::abs (y)), -200.0));
    });
    return peak;
}

/** The per-sample peaks written out through the per-value callback. */
std::vector<float> referencePerSample (TruePeakMeter& meter, const juce::AudioBuffer<float>& buffer)
{
    const int n = buffer.getNumSamples();
    std::vector<float> peaks ((size_t) n, 0.0f);
    int index = 0, phase = 0;
    int channel = 0;
    juce::ignoreUnused (channel);

    // Values arrive as numPhases in a row for one input sample, then the next sample, then the
    // next channel. The index wraps to 0 after n samples, so the channels fold onto the same
    // entries and each entry keeps the largest magnitude of all channels. NaN counts as 0.
    meter.forEachOversampledSample (buffer, std::min (meter.getNumChannels(), buffer.getNumChannels()), [&] (double y) {
        const float v = std::isnan (y) ? 0.0f : (float) std::abs (y);
        auto& entry = peaks[(size_t) index];
        entry = std::max (entry, v);

        if (++phase == TruePeakMeter::numPhases)
        {
            phase = 0;
            index = (index + 1) % n;
        }
    });

    return peaks;
}

// Result of one pass through the clamp: the joined output per channel, and the number of frames
// that came from process and from flush, kept apart so that the latency can be checked.
struct ClampRun
{
    std::vector<std::vector<float>> out;
    int processReturned = 0;
    int flushReturned = 0;
};

// Sends the whole input through a fresh clamp in blocks of blockSize, the last one shorter if need
// be. preparedBlockSize is separate, so a test can hand over blocks larger than the clamp was
// prepared for.
ClampRun runClamp (const juce::AudioBuffer<float>& input, int blockSize, int preparedBlockSize)
{
    TruePeakSafetyClamp clamp;
    clamp.prepare (48000.0, input.getNumChannels(), 0.0, preparedBlockSize);

    ClampRun run;
    run.out.assign ((size_t) input.getNumChannels(), {});
    // flush can hand out up to 11 frames, so the output needs that room even when the blocks are
    // smaller.
    juce::AudioBuffer<float> output (input.getNumChannels(), std::max (blockSize, 11));

    auto collect = [&run, &output] (int count) {
        for (int ch = 0; ch < output.getNumChannels(); ++ch)
            for (int i = 0; i < count; ++i)
                run.out[(size_t) ch].push_back (output.getSample (ch, i));
    };

    for (int start = 0; start < input.getNumSamples(); start += blockSize)
    {
        const int n = std::min (blockSize, input.getNumSamples() - start);
        juce::AudioBuffer<float> block (input.getNumChannels(), n);

        for (int ch = 0; ch < input.getNumChannels(); ++ch)
            block.copyFrom (ch, 0, input, ch, start, n);

        // process may write fewer frames than it was given, since the first 11 stay inside;
        // collecting by the returned count keeps stale output samples out of the result.
        const int written = clamp.process (block, output, 0);
        run.processReturned += written;
        collect (written);
    }

    run.flushReturned = clamp.flush (output, 0);
    collect (run.flushReturned);
    return run;
}
} // namespace

TEST (TruePeakMeter, PrepareClampsTheChannelCount)
{
    TruePeakMeter meter (4);
    EXPECT_EQ (meter.getLastBlockPeakDb(), minusInfinity);
    EXPECT_EQ (meter.getMaxPeakDb(), minusInfinity);

    // The constructor sets the upper limit: 0 channels become 1, 9 become 4, and 2 stays 2.
    meter.prepare (48000.0, 512, 0);
    EXPECT_EQ (meter.getNumChannels(), 1);
    meter.prepare (48000.0, 512, 9);
    EXPECT_EQ (meter.getNumChannels(), 4);
    meter.prepare (44100.0, 512, 2);
    EXPECT_EQ (meter.getNumChannels(), 2);
}

TEST (TruePeakMeter, SilenceReadsMinusInfinity)
{
    TruePeakMeter meter (2);
    meter.prepare (48000.0, 256, 2);

    juce::AudioBuffer<float> silence (2, 256);
    silence.clear();
    meter.processBlock (silence);
    EXPECT_EQ (meter.getLastBlockPeakDb(), minusInfinity);
    EXPECT_EQ (meter.getMaxPeakDb(), minusInfinity);

    // Filled with 5 beforehand, so that zeros afterwards prove that the meter wrote every entry.
    std::vector<float> peaks (256, 5.0f);
    meter.processAndGetPerSamplePeak (silence, peaks.data(), 256);

    for (auto p : peaks)
        EXPECT_EQ (p, 0.0f);

    // Nothing measured from an empty buffer, and a null peak array is ignored.
    juce::AudioBuffer<float> empty (2, 0);
    meter.processBlock (empty);
    meter.processAndGetPerSamplePeak (silence, nullptr, 256);
    EXPECT_EQ (meter.getLastBlockPeakDb(), minusInfinity);
}

TEST (TruePeakMeter, MaximumPersistsUntilReset)
{
    TruePeakMeter meter (1);
    meter.prepare (48000.0, 480, 1);

    // 0.0125 cycles per sample is a period of 80 samples, six periods per block. Sample 20 falls
    // right on the crest, so the peak is 0.5, about -6.02 dB, and the blocks join without a jump.
    meter.processBlock (sine (1, 480, 0.0125, 0.0, 0.5f));
    const double loud = meter.getLastBlockPeakDb();
    EXPECT_NEAR (loud, 20.0 * std::log10 (0.5), 0.1);

    // The first quieter block still holds the loud one's tail in its history.
    meter.processBlock (sine (1, 480, 0.0125, 0.0, 0.05f));
    meter.processBlock (sine (1, 480, 0.0125, 0.0, 0.05f));
    EXPECT_NEAR (meter.getLastBlockPeakDb(), loud - 20.0, 0.1);
    // Compared for equality, since the maximum is the stored reading of the loud block and not a
    // new measurement.
    EXPECT_EQ (meter.getMaxPeakDb(), loud);

    meter.reset();
    EXPECT_EQ (meter.getMaxPeakDb(), minusInfinity);
    EXPECT_EQ (meter.getLastBlockPeakDb(), minusInfinity);
}

TEST (TruePeakMeter, ImpulsePeaksFiveAndSixSamplesLater)
{
    TruePeakMeter meter (1);
    meter.prepare (48000.0, 32, 1);

    juce::AudioBuffer<float> impulse (1, 32);
    impulse.clear();
    impulse.setSample (0, 10, 1.0f);

    std::vector<float> peaks (32);
    meter.processAndGetPerSamplePeak (impulse, peaks.data(), 32);

    // The impulse at 10 reaches the largest filter coefficient 5 samples later in one phase and 6
    // samples later in another, hence the equal peaks at 15 and 16. The clamp tests rely on this
    // delay when they match a peak to its sample.
    for (int i = 0; i < 32; ++i)
    {
        if (i == 15 || i == 16)
            EXPECT_EQ (peaks[(size_t) i], 0.97216796875f) << i;
        else
            EXPECT_LT (peaks[(size_t) i], 0.8f) << i;
    }

    EXPECT_EQ (peaks[9], 0.0f);  // before the impulse
    EXPECT_EQ (peaks[22], 0.0f); // 12 samples after, the impulse has left the filter
}

TEST (TruePeakMeter, BlockAndPerSampleMeasurementsMatchTheInterpolatedValues)
{
    // Random material, NaN and infinity included, cut into blocks of many sizes:
    // the measurements equal those made value by value through
    // forEachOversampledSample, and the history carries across blocks.
    auto signal = randomBlock (3, 2000, 1.2f, 17);
    // One bad value per channel, hundreds of samples apart, so that the filter never holds two of
    // them at once.
    signal.setSample (1, 100, std::numeric_limits<float>::quiet_NaN());
    signal.setSample (2, 700, std::numeric_limits<float>::infinity());
    signal.setSample (0, 1500, -std::numeric_limits<float>::infinity());

    // Sizes just below, at and above 12 samples, the span of the filter, exercise the change from
    // history to block samples; 1 takes nearly everything from history and 2000 takes the signal
    // in one piece.
    for (int blockSize : { 1, 5, 11, 12, 13, 19, 20, 64, 997, 2000 })
    {
        // Four meters, because every measurement moves its meter's history on; sharing one would
        // feed it the same block twice.
        TruePeakMeter measured (3), reference (3), perSample (3), perSampleReference (3);

        for (auto* m : { &measured, &reference, &perSample, &perSampleReference })
            m->prepare (48000.0, blockSize, 3);

        for (int start = 0; start < 2000; start += blockSize)
        {
            const int n = std::min (blockSize, 2000 - start);
            juce::AudioBuffer<float> block (3, n);

            for (int ch = 0; ch < 3; ++ch)
                block.copyFrom (ch, 0, signal, ch, start, n);

            measured.processBlock (block);
            // Exact equality is intended: a faster way of computing the peak must give the same
            // bits as the value-by-value one.
            ASSERT_EQ (measured.getLastBlockPeakDb(), referenceBlockPeak (reference, block)) << blockSize << " at " << start;

            std::vector<float> peaks ((size_t) n);
            perSample.processAndGetPerSamplePeak (block, peaks.data(), n);
            const auto expected = referencePerSample (perSampleReference, block);

            for (int i = 0; i < n; ++i)
                ASSERT_EQ (peaks[(size_t) i], expected[(size_t) i]) << blockSize << " at " << start + i;
        }
    }
}

TEST (TruePeakMeter, FindsInterSamplePeaks)
{
    // A quarter-rate sine at 45 degrees: every sample is at 0.7071, the waveform peaks at 1.0.
    TruePeakMeter meter (2);
    meter.prepare (48000.0, 4800, 2);
    meter.processBlock (sine (2, 4800, 0.25, pi / 4.0, 1.0f));

    // A meter that looked at the samples alone would read 20 * log10(0.7071), about -3 dB, far
    // outside the tolerance.
    EXPECT_NEAR (meter.getMaxPeakDb(), 0.0, 0.3);
}

TEST (TruePeakMeter, AgreesWithLibebur128OnTones)
{
    // Another BS.1770 true-peak implementation, as a check of the filter.
    for (double frequency : { 997.0, 5000.0, 11025.0, 15000.0 })
    {
        // Different phases move the samples along the waveform, so agreement does not depend on
        // one lucky position of the crest.
        for (double phase : { 0.0, 0.7, 1.9 })
        {
            const auto tone = sine (1, 48000, frequency / 48000.0, phase, 0.5f);

            TruePeakMeter meter (1);
            meter.prepare (48000.0, 48000, 1);
            meter.processBlock (tone);

            auto* state = ebur128_init (1, 48000, EBUR128_MODE_TRUE_PEAK);
            ASSERT_NE (state, nullptr);
            ebur128_add_frames_float (state, tone.getReadPointer (0), (size_t) tone.getNumSamples());
            double linear = 0.0;
            // The library reports the peak as a linear value, so it is converted to dB before the
            // comparison.
            ebur128_true_peak (state, 0, &linear);
            ebur128_destroy (&state);

            EXPECT_NEAR (meter.getMaxPeakDb(), 20.0 * std::log10 (linear), 0.3) << frequency << " Hz, phase " << phase;
        }
    }
}

TEST (TruePeakSafetyClamp, UnpreparedWritesNothing)
{
    TruePeakSafetyClamp clamp;
    auto input = randomBlock (2, 64, 0.5f, 7);
    juce::AudioBuffer<float> output (2, 64);
    output.clear();

    EXPECT_EQ (clamp.process (input, output, 0), 0);
    EXPECT_EQ (clamp.flush (output, 0), 0);
    EXPECT_EQ (output.getMagnitude (0, 64), 0.0f);
}

TEST (TruePeakSafetyClamp, MaterialAtOrBelowTheCeilingPassesBitExactDelayedByEleven)
{
    // An impulse whose true peak equals the ceiling: its sample is above the
    // ceiling, its interpolated peak is not.
    float impulseLevel = ceiling / 0.97216796875f;

    // Rounding of the division can leave the product just above the ceiling. Stepping down one
    // float at a time, from about 0.9168, ends at a level whose product is not above it, so the
    // clamp has no reason to act.
    while (std::fma (0.97216796875f, impulseLevel, 0.0f) > ceiling)
        impulseLevel = std::nextafter (impulseLevel, 0.0f);

    auto input = randomBlock (2, 3000, 0.3f, 11);
    input.setSample (0, 1500, impulseLevel);
    // Clears 12 samples on either side, so that every filter position which sees the impulse sees
    // nothing else and the peak is exactly coefficient times level.
    for (int i = 1488; i < 1513; ++i)
        if (i != 1500)
            input.setSample (0, i, 0.0f);

    for (int blockSize : { 1, 7, 512, 3000 })
    {
        const auto run = runClamp (input, blockSize, 512);
        // The 11 frames of latency stay behind: 2989 come from process and 11 from flush, also
        // with blocks of 1, where the first 11 calls return nothing.
        EXPECT_EQ (run.processReturned, 3000 - 11) << blockSize;
        EXPECT_EQ (run.flushReturned, 11) << blockSize;

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 3000; ++i)
                ASSERT_EQ (run.out[(size_t) ch][(size_t) i], input.getSample (ch, i)) << blockSize << " " << ch << " " << i;
    }
}

TEST (TruePeakSafetyClamp, LowersInterSampleOversOnEveryChannelAlike)
{
    // Left: a quarter-rate sine whose samples stay at 0.7071 but whose waveform
    // reaches 1.0; right: quiet noise that the same gain must follow.
    const int n = 4800;
    auto input = sine (2, n, 0.25, pi / 4.0, 1.0f);
    auto quiet = randomBlock (1, n, 0.1f, 5);
    input.copyFrom (1, 0, quiet, 0, 0, n);

    TruePeakMeter perSample (2);
    perSample.prepare (48000.0, n, 2);
    std::vector<float> peaks ((size_t) n);
    perSample.processAndGetPerSamplePeak (input, peaks.data(), n);

    const auto run = runClamp (input, 256, 256);
    ASSERT_EQ ((int) run.out[0].size(), n);

    // Leaving out 20 samples at each end avoids the start and stop of the tone and keeps the index
    // j + 5 below within the array.
    for (int i = 20; i < n - 20; ++i)
    {
        // The gain is recovered by division, which is possible because every sample of this sine
        // is about 0.7071 in magnitude and none is zero.
        const float gain = run.out[0][(size_t) i] / input.getSample (0, i);
        EXPECT_NEAR (run.out[1][(size_t) i], gain * input.getSample (1, i), 1.0e-6f) << i;

        // Every over within 6 samples (its peak measured 5 later) bounds the gain.
        float largest = 0.0f;
        // Thirteen samples, i - 6 to i + 6, are searched; with a peak near 1.0 among them the gain
        // may be at most about 0.891.
        for (int j = i - 6; j <= i + 6; ++j)
            largest = std::max (largest, peaks[(size_t) (j + 5)]);

        ASSERT_GT (largest, ceiling);
        EXPECT_LE (gain, ceiling / largest * 1.000001f) << i;
    }
}

TEST (TruePeakSafetyClamp, KeepsTheStreamLengthForAnyBlocks)
{
    const auto input = randomBlock (3, 2000, 1.5f, 3);
    const int sizes[] = { 1, 3, 10, 11, 12, 100, 999, 5000 };

    // The sizes lie around the latency of 11 and go beyond the prepared 64; with 5000 the whole
    // input arrives in one call.
    for (int blockSize : sizes)
    {
        const auto run = runClamp (input, blockSize, 64);
        EXPECT_EQ (run.processReturned + run.flushReturned, 2000) << blockSize;
    }

    // Blocks larger than the prepared size are worked through without change of result.
    const auto small = runClamp (input, 16, 16);
    const auto large = runClamp (input, 2000, 16);
    EXPECT_EQ (small.out, large.out);

    // A stream shorter than the latency comes out of flush alone.
    const auto shortInput = randomBlock (1, 7, 0.5f, 9);
    const auto shortRun = runClamp (shortInput, 7, 64);
    EXPECT_EQ (shortRun.processReturned, 0);
    // flush must return the 7 frames that were put in, not a full 11 padded with silence.
    EXPECT_EQ (shortRun.flushReturned, 7);

    for (int i = 0; i < 7; ++i)
        EXPECT_EQ (shortRun.out[0][(size_t) i], shortInput.getSample (0, i));
}

TEST (TruePeakSafetyClamp, NonFiniteSamplesBecomeSilence)
{
    // At a level of 0.3 the noise stays below the ceiling, so the gain is 1 and the finite samples
    // can be compared for equality.
    auto input = randomBlock (2, 600, 0.3f, 21);
    input.setSample (0, 200, std::numeric_limits<float>::quiet_NaN());
    input.setSample (1, 300, std::numeric_limits<float>::infinity());
    input.setSample (1, 301, -std::numeric_limits<float>::infinity());

    const auto run = runClamp (input, 128, 128);

    for (int ch = 0; ch < 2; ++ch)
    {
        for (int i = 0; i < 600; ++i)
        {
            const float out = run.out[(size_t) ch][(size_t) i];
            ASSERT_TRUE (std::isfinite (out)) << ch << " " << i;

            const float in = input.getSample (ch, i);
            EXPECT_EQ (out, std::isfinite (in) ? in : 0.0f) << ch << " " << i; // the rest passes untouched
        }
    }
}

TEST (TruePeakSafetyClamp, MatchesAPlainScanOfTheThirteenGainsBitForBit)
{
    // The clamp written out plainly: per-sample true peaks of the whole stream
    // from a meter of its own, the thirteen newest gains kept in a queue and
    // scanned for the smallest, each frame emitted 11 samples late with it.
    auto input = randomBlock (2, 3000, 0.6f, 41);

    for (int i = 0; i < 3000; ++i)
    {
        // Samples 400 to 799, 1200 to 1599 and so on are doubled, so the gain has to fall and
        // recover several times.
        const float swell = (i / 400) % 2 == 1 ? 2.0f : 1.0f; // stretches well over the ceiling
        input.setSample (0, i, swell * input.getSample (0, i));
        input.setSample (1, i, swell * input.getSample (1, i));
    }

    input.setSample (1, 777, std::numeric_limits<float>::quiet_NaN());

    // Non-finite samples count as zero both for the measurement and for the output, so the plain
    // version replaces them once, before either.
    auto clean = input;

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 3000; ++i)
            if (! std::isfinite (clean.getSample (ch, i)))
                clean.setSample (ch, i, 0.0f);

    TruePeakMeter meter (2);
    meter.prepare (48000.0, 3000, 2);
    // The additional 11 entries hold the peaks that appear while the flush pushes silence through;
    // they still belong to the last input samples.
    std::vector<float> peaks (3000 + 11);
    meter.processAndGetPerSamplePeak (clean, peaks.data(), 3000);
    juce::AudioBuffer<float> silence (2, 11);
    silence.clear();
    meter.processAndGetPerSamplePeak (silence, peaks.data() + 3000, 11);

    // Starts with thirteen gains of 1, as if silence had come before the stream; the first frames
    // are thus scanned with fewer real gains.
    std::deque<float> gains (13, 1.0f);
    std::vector<std::vector<float>> expected (2);
    int reduced = 0;

    for (int w = 0; w < 3000 + 11; ++w)
    {
        // The peak of stream index w belongs to input sample w - 5; the flush's follow on.
        if (w >= 5)
        {
            const float peak = peaks[(size_t) w];
            gains.pop_front();
            gains.push_back (peak > ceiling && peak > 0.0f ? ceiling / peak : 1.0f);
        }

        if (w >= 11)
        {
            // At w the newest gain belongs to sample w - 5 and the oldest of the thirteen to w -
            // 17, while frame w - 11 is emitted. Frame 100, for instance, goes out at w = 111 with
            // the smallest gain of samples 94 to 106.
            const float gain = *std::min_element (gains.begin(), gains.end());
            reduced += gain < 1.0f ? 1 : 0;

            for (int ch = 0; ch < 2; ++ch)
                expected[(size_t) ch].push_back (gain * clean.getSample (ch, w - 11));
        }
    }

    ASSERT_GT (reduced, 500) << "the material must make the clamp work";

    for (int blockSize : { 1, 12, 13, 500, 3000 })
    {
        const auto run = runClamp (input, blockSize, 64);
        // Differences are counted and reported once per block size, which spares the log thousands
        // of failures after a single shift.
        int mismatches = 0;

        for (int ch = 0; ch < 2; ++ch)
        {
            ASSERT_EQ (run.out[(size_t) ch].size(), expected[(size_t) ch].size()) << blockSize;

            for (size_t i = 0; i < expected[(size_t) ch].size(); ++i)
                mismatches += run.out[(size_t) ch][i] == expected[(size_t) ch][i] ? 0 : 1;
        }

        EXPECT_EQ (mismatches, 0) << blockSize;
    }
}
