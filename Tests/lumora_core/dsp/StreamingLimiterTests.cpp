/*
 * Checks a look-ahead limiter as a stream: samples go in block by block, are held back by a fixed
 * delay, and come out with a smoothed gain and a hard bound at the ceiling. Most tests go through
 * one helper that cuts a buffer into a repeating pattern of block sizes, gathers whatever each
 * process call returns and then drains the held rest with flush, so that output index i lines up
 * with input index i. The last test runs a second, deliberately simple limiter beside the real one
 * and demands identical samples. Calls follow the order prepare, optional settings or priming,
 * process, flush.
 */
#include <gtest/gtest.h>

#include "Support/DspTestSignals.h"

#include "lumora_core/dsp/StreamingLimiter.h"
#include "lumora_core/dsp/TruePeakMeter.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <vector>

using lumora::StreamingLimiter;
using lumora::TruePeakMeter;

namespace
{
// -1 dB as a linear factor, 10^(-1/20) = 0.8912509. Tests compare it exactly with getCeiling, so
// it has to be the same float the limiter holds.
constexpr float ceiling = 0.8912509f;
constexpr double pi = juce::MathConstants<double>::pi;

using lumora::test::randomBlock;

// The result of one complete stream, with the two sample counts kept apart so a test can tell what
// was delivered during processing from what was still held at the end.
struct LimiterRun
{
    std::vector<std::vector<float>> out;
    int fromProcess = 0;
    int fromFlush = 0;
    int firstNonZeroReturn = -1; // input samples taken before process first returned output
};

// Feeds the whole input through a fresh limiter at 48 kHz, cycling through blockSizes and cutting
// the last block to what is left. blockSizes must not be empty, because its maximum is
// dereferenced and its size is used as a divisor. The detector stays owned by the caller and may
// be null.
LimiterRun runLimiter (const juce::AudioBuffer<float>& input, const std::vector<int>& blockSizes,
                       double lookaheadMs = 5.0, TruePeakMeter* detector = nullptr)
{
    StreamingLimiter limiter;
    limiter.prepare (48000.0, input.getNumChannels(), lookaheadMs, -1.0);
    limiter.truePeakDetector = detector;

    LimiterRun run;
    run.out.assign ((size_t) input.getNumChannels(), {});
    // The same buffer receives both process and flush output. Flush can return a whole look-ahead,
    // so with blocks of one sample the buffer still needs 240 samples at 5 ms.
    const int maxBlock = std::max (*std::max_element (blockSizes.begin(), blockSizes.end()), limiter.getLookaheadSamples());
    juce::AudioBuffer<float> output (input.getNumChannels(), maxBlock);

    auto collect = [&] (int count) {
        for (int ch = 0; ch < output.getNumChannels(); ++ch)
            for (int i = 0; i < count; ++i)
                run.out[(size_t) ch].push_back (output.getSample (ch, i));
    };

    int taken = 0;
    size_t which = 0;

    for (int start = 0; start < input.getNumSamples();)
    {
        // The index wraps around the pattern: { 239, 1, 3000 } gives blocks of 239, 1, 3000, 239,
        // 1 and so on until the input runs out.
        const int n = std::min (blockSizes[which++ % blockSizes.size()], input.getNumSamples() - start);
        juce::AudioBuffer<float> block (input.getNumChannels(), n);

        for (int ch = 0; ch < input.getNumChannels(); ++ch)
            block.copyFrom (ch, 0, input, ch, start, n);

        const int written = limiter.process (block, output, 0);

        // Counts the input that had gone in without an output sample to match it. With one block
        // of 5000 that returns 4760, this is 0 + 5000 - 4760 = 240; with blocks of 1 the 241st
        // call is the first to return, giving 240 + 1 - 1 = 240.
        if (written > 0 && run.firstNonZeroReturn < 0)
            run.firstNonZeroReturn = taken + n - written;

        run.fromProcess += written;
        collect (written);
        start += n;
        taken += n;
    }

    // Must come after the last block: it empties the delay, and without it the final look-ahead of
    // samples would be absent from the result.
    run.fromFlush = limiter.flush (output, 0);
    collect (run.fromFlush);
    return run;
}
} // namespace

// The look-ahead is rate times milliseconds, rounded to the nearest sample with halves going up
// and never less than one. 44100 Hz at 5 ms is 220.5 samples and becomes 221; zero and negative
// times become 1.
TEST (StreamingLimiter, LookaheadAndTimeConstants)
{
    struct Case { double rate, ms; int samples; };
    const Case cases[] = {
        { 44100.0, 5.0, 221 }, { 48000.0, 5.0, 240 }, { 96000.0, 5.0, 480 },
        { 48000.0, 0.0, 1 }, { 48000.0, -3.0, 1 }, { 48000.0, 0.02, 1 }, // 0.96 samples
        { 48000.0, 0.0312, 1 },                                            // 1.4976 samples
        { 48000.0, 0.03125, 2 },                                           // exactly 1.5 goes up
    };

    for (const auto& c : cases)
    {
        StreamingLimiter limiter;
        limiter.prepare (c.rate, 2, c.ms, 0.0);
        EXPECT_EQ (limiter.getLookaheadSamples(), c.samples) << c.rate << " " << c.ms;
        EXPECT_EQ (limiter.getCeiling(), ceiling);
    }

    StreamingLimiter limiter;
    // Before prepare the ceiling is unity; prepare replaces it with the -1 dB value.
    EXPECT_EQ (limiter.getCeiling(), 1.0f);
    limiter.prepare (48000.0, 2, 5.0, -6.0); // the fourth argument changes nothing
    // Both coefficients have the form 1 - exp(-1 / (rate * seconds)). At 48 kHz an attack of 0.1
    // ms is 4.8 samples, giving 0.18806; a release of 50 ms is 2400 samples, giving 0.00041658.
    EXPECT_NEAR (limiter.getAttackCoefficient(), 0.18806365, 1.0e-8);
    EXPECT_NEAR (limiter.getReleaseCoefficient(), 0.00041658, 1.0e-8);
    EXPECT_EQ (limiter.getCurrentGain(), 1.0);
    EXPECT_EQ (limiter.getCeiling(), ceiling);
}

TEST (StreamingLimiter, UnpreparedWritesNothing)
{
    StreamingLimiter limiter;
    auto input = randomBlock (2, 100, 0.5f, 1);
    juce::AudioBuffer<float> output (2, 100);
    // Cleared first so that the magnitude check at the end detects any sample written by process
    // or flush.
    output.clear();

    EXPECT_EQ (limiter.process (input, output, 0), 0);
    EXPECT_EQ (limiter.flush (output, 0), 0);
    EXPECT_EQ (output.getMagnitude (0, 100), 0.0f);
}

// Cutting the stream differently must not add, drop or move a sample. The patterns sit around the
// 240 sample delay: 239 then 1 fills it exactly without output, 240 does so in one block, and 241
// yields its first sample at once.
TEST (StreamingLimiter, KeepsTheStreamLengthAndOrderForAnyBlocks)
{
    const auto input = randomBlock (2, 5000, 0.5f, 2);
    const std::vector<std::vector<int>> patterns = { { 1 }, { 64 }, { 239, 1, 3000 }, { 240 }, { 241 }, { 5000 }, { 17, 513 } };

    for (const auto& pattern : patterns)
    {
        const auto run = runLimiter (input, pattern);
        EXPECT_EQ (run.fromProcess + run.fromFlush, 5000);
        EXPECT_EQ (run.fromFlush, 240);
        EXPECT_EQ (run.firstNonZeroReturn, 240); // the first 240 samples are held

        for (int i = 0; i < 5000; ++i)
            ASSERT_EQ (run.out[0][(size_t) i], input.getSample (0, i)) << i; // below the ceiling: bit for bit
    }

    // A stream shorter than the look-ahead comes out of flush alone.
    const auto shortInput = randomBlock (1, 100, 0.5f, 3);
    // Blocks of 30, 30, 30 and 10 never fill the 240 sample delay, so process has nothing to
    // return.
    const auto shortRun = runLimiter (shortInput, { 30 });
    EXPECT_EQ (shortRun.fromProcess, 0);
    EXPECT_EQ (shortRun.fromFlush, 100);

    for (int i = 0; i < 100; ++i)
        EXPECT_EQ (shortRun.out[0][(size_t) i], shortInput.getSample (0, i));
}

// The bound has to hold even where smoothing cannot keep up. With a look-ahead of one sample the
// gain covers only about 19 % of the distance to its target per step: from 1.0, a sample of 30
// aims at 0.0297 but gets about 0.82, which leaves 24.5 for the final clamp to cut.
TEST (StreamingLimiter, NoOutputExceedsTheCeiling)
{
    auto input = randomBlock (2, 20000, 4.0f, 4);

    for (int i = 5000; i < 5100; ++i)
        input.setSample (1, i, 30.0f); // a burst far above the ceiling

    for (double ms : { 5.0, 0.0, 1.0 })
    {
        const auto run = runLimiter (input, { 333 }, ms);

        for (const auto& channel : run.out)
        {
            ASSERT_EQ (channel.size(), 20000u);

            for (auto y : channel)
                ASSERT_LE (std::abs (y), ceiling);
        }
    }
}

// The target for the peak is 0.8913 / 2 = 0.446. The peak enters the window while sample 760 is
// leaving, so the fast attack has 240 steps to settle before sample 1000 is due. Release starts
// once the peak has left: over the next 999 samples the gain regains about a third of its way to
// 1.0, so the level climbs from about 0.22 to 0.32.
TEST (StreamingLimiter, LowersTheGainAheadOfAPeak)
{
    // A quiet passage, then one loud sample: the gain is down by the time it leaves.
    juce::AudioBuffer<float> input (1, 2000);
    for (int i = 0; i < 2000; ++i)
        input.setSample (0, i, 0.5f);
    input.setSample (0, 1000, 2.0f);

    const auto run = runLimiter (input, { 512 });
    const auto& out = run.out[0];

    EXPECT_EQ (out[500], 0.5f);                    // untouched before the peak is seen
    EXPECT_LT (out[990], 0.5f * 0.5f);             // already lowered 10 samples before
    EXPECT_NEAR (out[1000], ceiling, 0.02f);       // the peak itself is brought close to the ceiling
    EXPECT_LE (out[1000], ceiling);
    EXPECT_GT (out[1999], out[1001]);              // and released afterwards
}

// The gain has to follow the peaks while the delay is still filling, although no sample leaves
// yet. With a crest of 0.99 it settles near 0.8913 / 0.99 = 0.9003, so the second sample is 0.99 *
// cos(0.1305) * 0.9003, about 0.884.
TEST (StreamingLimiter, HotStreamIsGainReducedFromItsFirstSample)
{
    // A 997 Hz cosine at 0.99 from sample 0: its first samples must get the gain of
    // the look-ahead they have, exactly as if the stream had started after silence,
    // not a flat clip at the ceiling while the delay first fills.
    const int n = 4000, silence = 1000;
    juce::AudioBuffer<float> hot (1, n), afterSilence (1, silence + n);
    afterSilence.clear();

    for (int i = 0; i < n; ++i)
    {
        const auto x = 0.99f * (float) std::cos (2.0 * pi * 997.0 * i / 48000.0);
        hot.setSample (0, i, x);
        afterSilence.setSample (0, silence + i, x);
    }

    const auto reference = runLimiter (afterSilence, { 512 });

    for (const auto& blocks : std::vector<std::vector<int>> { { 512 }, { 1 }, { 100, 37 } })
    {
        const auto run = runLimiter (hot, blocks);
        ASSERT_EQ (run.out[0].size(), (size_t) n);
        float worst = 0.0f;

        // The reference is read 1000 samples later, which skips its leading silence and pairs each
        // sample with the same point of the cosine.
        for (int i = 0; i < n; ++i)
            worst = std::max (worst, std::abs (run.out[0][(size_t) i] - reference.out[0][(size_t) (silence + i)]));

        EXPECT_LE (worst, 1.0e-6f) << "blocks of " << blocks[0];
        EXPECT_NEAR (run.out[0][0], ceiling, 1.0e-3f);       // the cosine's crest, brought to the ceiling
        EXPECT_NEAR (run.out[0][1], 0.8838f, 1.0e-3f);       // and the samples after it follow the gain
        EXPECT_NEAR (run.out[0][2], 0.8611f, 1.0e-3f);
    }
}

// A bad sample is replaced by zero at its own place, so the stream keeps its length and its
// neighbours keep their values. This is run both without and with a true peak detector, since the
// detector sees the same input.
TEST (StreamingLimiter, NonFiniteSamplesBecomeSilence)
{
    auto input = randomBlock (2, 3000, 0.5f, 6);
    input.setSample (0, 1000, std::numeric_limits<float>::quiet_NaN());
    input.setSample (1, 1500, std::numeric_limits<float>::infinity());
    input.setSample (0, 2000, -std::numeric_limits<float>::infinity());

    TruePeakMeter detector (2);
    detector.prepare (48000.0, 512, 2);

    // The cast gives both list entries the same pointer type, without which the loop's element
    // type could not be deduced.
    for (TruePeakMeter* attached : { (TruePeakMeter*) nullptr, &detector })
    {
        const auto run = runLimiter (input, { 512 }, 5.0, attached);

        for (int ch = 0; ch < 2; ++ch)
        {
            for (int i = 0; i < 3000; ++i)
            {
                const float y = run.out[(size_t) ch][(size_t) i];
                ASSERT_TRUE (std::isfinite (y)) << ch << " " << i;

                if (! std::isfinite (input.getSample (ch, i)))
                {
                    EXPECT_EQ (y, 0.0f);
                }
            }
        }

        // The infinity must not have pulled the gain down: the material is below the ceiling.
        const float expectedGainHeld = run.out[0][1600] / input.getSample (0, 1600);
        // Sample 1600 leaves 100 samples after the infinity at 1500. Had that counted as a peak,
        // the target would have been 0, and 100 release steps recover only about 4 %, so the gain
        // here would still be far below 0.9.
        EXPECT_GT (expectedGainHeld, 0.9f);
    }

    EXPECT_TRUE (std::isfinite (detector.getMaxPeakDb()));
}

// A sine at a quarter of the sample rate with a 45 degree offset is sampled only at plus or minus
// 0.7071, beside its crests. Sample peaks alone therefore ask for no reduction, while the
// detector's reading near 1.0 asks for a gain of about 0.89.
TEST (StreamingLimiter, DetectorLowersInterSampleOvers)
{
    // Samples at 0.7071 (below the ceiling), waveform peaks at 1.0.
    const int n = 48000;
    juce::AudioBuffer<float> input (2, n);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < n; ++i)
            input.setSample (ch, i, (float) std::sin (2.0 * pi * 0.25 * i + pi / 4.0));

    const auto plain = runLimiter (input, { 1024 });
    EXPECT_EQ (plain.out[0][(size_t) n / 2], input.getSample (0, n / 2)); // without a detector nothing happens

    TruePeakMeter detector (2);
    detector.prepare (48000.0, 1024, 2);
    const auto limited = runLimiter (input, { 1024 }, 5.0, &detector);

    const float truePeak = std::pow (10.0f, 0.05f * (float) detector.getLastBlockPeakDb());
    ASSERT_GT (truePeak, ceiling);

    // Taken in the middle of the second, long after the attack has settled, so input and output
    // differ by the steady gain alone.
    const float gain = limited.out[0][(size_t) n / 2] / input.getSample (0, n / 2);
    EXPECT_NEAR (gain, ceiling / truePeak, 1.0e-4f);
}

// Priming fills the delay with silence, after which each block returns as many samples as it
// takes; that makes it possible to read and write the same channels. The ceiling is set after
// prepare, which sets one of its own.
TEST (StreamingLimiter, PrimedItWorksInPlaceAtItsOwnCeilingAndRelease)
{
    StreamingLimiter limiter;
    limiter.prepare (48000.0, 4, 1.0, 0.0);
    limiter.setCeiling (0.5f);
    limiter.setReleaseTime (0.2);
    limiter.primeWithSilence();
    EXPECT_EQ (limiter.getCeiling(), 0.5f);
    EXPECT_NEAR (limiter.getReleaseCoefficient(), 1.0 - std::exp (-1.0 / (48000.0 * 0.2)), 1.0e-12);

    const int lookahead = limiter.getLookaheadSamples();
    auto wide = randomBlock (4, 300, 2.0f, 9);
    // The in-place call overwrites its input, so a copy is kept for the run after the reset.
    const juce::AudioBuffer<float> original (wide);
    EXPECT_EQ (limiter.process (wide.getArrayOfReadPointers(), 4, 300, wide.getArrayOfWritePointers(), 4, 0), 300);
    EXPECT_LE (wide.getMagnitude (0, 300), 0.5f);

    for (int ch = 0; ch < 4; ++ch)
    {
        for (int i = 0; i < lookahead; ++i)
            ASSERT_EQ (wide.getSample (ch, i), 0.0f); // the primed silence comes first

        EXPECT_GT (wide.getMagnitude (ch, lookahead, 300 - lookahead), 0.1f);
    }

    // Narrower blocks for a while: the channels they lack must not keep old samples.
    for (int block = 0; block < 3; ++block)
    {
        // Three blocks of 40 make 120 samples, more than the 48 held at 1 ms, so everything left
        // from the four-channel block has gone by the end. Channels 2 and 3 have to be stored as
        // silence meanwhile, or the next wide block would bring stale samples out.
        auto narrow = randomBlock (2, 40, 0.2f, 10 + block);
        EXPECT_EQ (limiter.process (narrow.getArrayOfReadPointers(), 2, 40, narrow.getArrayOfWritePointers(), 2, 0), 40);
    }

    auto silentWide = lumora::test::filledBlock (4, 200, 0.0f);
    EXPECT_EQ (limiter.process (silentWide.getArrayOfReadPointers(), 4, 200, silentWide.getArrayOfWritePointers(), 4, 0), 200);
    EXPECT_EQ (silentWide.getMagnitude (2, 0, 200), 0.0f);
    EXPECT_EQ (silentWide.getMagnitude (3, 0, 200), 0.0f);
    EXPECT_GT (silentWide.getMagnitude (0, 0, lookahead), 0.0f); // the narrow blocks' tail

    // After a reset the stream starts over: nothing is held until primed again.
    limiter.reset();
    EXPECT_EQ (limiter.getCurrentGain(), 1.0);
    auto again = original;
    // The reset also undoes the priming: the delay fills again from empty and the first 300
    // samples return 300 - 48 = 252.
    EXPECT_EQ (limiter.process (again, again, 0), 300 - lookahead);
}

namespace
{
/** The limiter written out plainly: the held frames and their peaks in queues,
    the window maximum by a scan of every held peak. */
struct PlainLimiter
{
    // Same rounding as the limiter: 0.02 ms at 48 kHz is 0.96, rounds to 1 and takes the minimum
    // branch. Attack and release are 0.1 ms and 50 ms.
    PlainLimiter (double fs, int channelCount, double lookaheadMs) : channels (channelCount)
    {
        const double exact = std::round (fs * lookaheadMs * 0.001);
        lookahead = exact >= 2.0 ? (size_t) exact : 1;
        attack = 1.0 - std::exp (-1.0 / (fs * 0.0001));
        release = 1.0 - std::exp (-1.0 / (fs * 0.05));
    }

    // Moves the gain one step towards what the loudest held frame needs. Target and peak are float
    // while the gain is double; changing either width would alter the rounding and break the exact
    // comparison.
    void follow()
    {
        float peak = 0.0f;

        for (auto p : peaks)
            peak = std::max (peak, p);

        const float target = peak > ceiling ? ceiling / peak : 1.0f;
        gain += ((double) target - gain) * (target < gain ? attack : release);
    }

    // Frame and peak are dropped together so the two queues keep describing the same frames. The
    // clamp catches what the smoothed gain leaves above the ceiling.
    void emitFront()
    {
        for (int ch = 0; ch < channels; ++ch)
            out.push_back (std::clamp ((float) ((double) held.front()[(size_t) ch] * gain), -ceiling, ceiling));

        held.pop_front();
        peaks.pop_front();
    }

    // The new frame joins the window before the gain step, and the step comes before the output.
    // The window therefore spans the leaving frame plus the full look-ahead, and the gain moves
    // even while nothing is returned. The frame is taken by value because bad samples are zeroed
    // in it before it is moved into the queue.
    void push (std::vector<float> frame)
    {
        float peak = 0.0f;

        for (auto& x : frame)
        {
            x = std::isfinite (x) ? x : 0.0f;
            peak = std::max (peak, std::abs (x));
        }

        held.push_back (std::move (frame));
        peaks.push_back (peak);
        follow();

        if (held.size() > lookahead)
            emitFront();
    }

    // Takes one gain step per drained frame over a shrinking window. The gain is left where it
    // ends, so a stream that follows starts from it.
    void flush()
    {
        while (! held.empty())
        {
            follow();
            emitFront();
        }
    }

    int channels;
    size_t lookahead = 1;
    double attack = 0.0, release = 0.0, gain = 1.0;
    float ceiling = 0.8912509f;
    std::deque<std::vector<float>> held;
    std::deque<float> peaks;
    std::vector<float> out; // frames one after another
};
} // namespace

// The cases put block sizes just below, at and above the look-ahead, 240 samples at 5 ms and 48 at
// 1 ms, because filling and wrapping are most easily off by one there.
TEST (StreamingLimiter, MatchesAPlainLimiterBitForBitThroughFillsFlushesAndRestarts)
{
    // Noise with bursts far over the ceiling and long quiet stretches, so that the
    // gain falls, recovers and the window maximum moves in every way.
    auto signal = randomBlock (2, 6000, 0.5f, 23);

    for (int i = 0; i < 6000; ++i)
    {
        // Sections of 700 samples repeat with factors 1, 4 and 0.05: samples 700 to 1399 are the
        // burst, 1400 to 2099 the quiet stretch, and 2100 starts over.
        const float swell = (i / 700) % 3 == 1 ? 4.0f : ((i / 700) % 3 == 2 ? 0.05f : 1.0f);

        for (int ch = 0; ch < 2; ++ch)
            signal.setSample (ch, i, swell * signal.getSample (ch, i));
    }

    signal.setSample (0, 1234, std::numeric_limits<float>::quiet_NaN());
    signal.setSample (1, 2345, -std::numeric_limits<float>::infinity());

    struct Case
    {
        double lookaheadMs;
        std::vector<int> blocks;
        bool primed;
    };

    const Case cases[] = {
        { 5.0, { 512 }, false },
        { 5.0, { 1, 7, 240, 241, 242, 4096 }, false },
        { 5.0, { 33, 1000 }, true },
        { 0.02, { 3, 64 }, false }, // a look-ahead of one sample
        { 1.0, { 48, 49, 47 }, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.lookaheadMs);
        StreamingLimiter limiter;
        limiter.prepare (48000.0, 2, c.lookaheadMs, -1.0);
        PlainLimiter plain (48000.0, 2, c.lookaheadMs);
        ASSERT_EQ ((size_t) limiter.getLookaheadSamples(), plain.lookahead);

        std::vector<float> got;
        juce::AudioBuffer<float> output (2, 4096 + limiter.getLookaheadSamples());

        // Stores frame by frame, the order in which the plain limiter appends its output.
        auto collect = [&] (int count) {
            for (int i = 0; i < count; ++i)
                for (int ch = 0; ch < 2; ++ch)
                    got.push_back (output.getSample (ch, i));
        };

        // Two passes of the signal: the second starts after a flush, without a reset.
        for (int pass = 0; pass < 2; ++pass)
        {
            // Only the first pass is primed. The flush at its end empties both limiters, so the
            // second pass also covers an unprimed fill that starts with a gain carried over.
            if (c.primed && pass == 0)
            {
                limiter.primeWithSilence();

                // Exactly one look-ahead of silent frames fills the queue without output, since a
                // frame leaves only when the queue grows beyond that length.
                for (size_t k = 0; k < plain.lookahead; ++k)
                    plain.push ({ 0.0f, 0.0f });
            }

            size_t which = 0;

            for (int start = 0; start < signal.getNumSamples();)
            {
                const int n = std::min (c.blocks[which++ % c.blocks.size()], signal.getNumSamples() - start);
                juce::AudioBuffer<float> block (2, n);

                for (int ch = 0; ch < 2; ++ch)
                    block.copyFrom (ch, 0, signal, ch, start, n);

                collect (limiter.process (block, output, 0));

                for (int i = 0; i < n; ++i)
                    plain.push ({ signal.getSample (0, start + i), signal.getSample (1, start + i) });

                start += n;
            }

            collect (limiter.flush (output, 0));
            plain.flush();
            // An exact comparison of doubles: any difference here would carry into the next pass.
            EXPECT_EQ (limiter.getCurrentGain(), plain.gain);
        }

        ASSERT_EQ (got.size(), plain.out.size());

        int mismatches = 0;

        // Mismatches are counted, so a divergence gives one failure with its extent instead of one
        // message per sample.
        for (size_t i = 0; i < got.size(); ++i)
            mismatches += got[i] == plain.out[i] ? 0 : 1;

        EXPECT_EQ (mismatches, 0);
    }
}
