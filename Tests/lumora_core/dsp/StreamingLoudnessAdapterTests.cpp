/*
 * Measures integrated loudness of synthetic tones and noise in two ways: straight through the
 * meter, and through an adapter that first picks and scales channels according to their count. The
 * meter weights by position, giving the fourth and fifth channel it receives the surround weight,
 * so the adapter has to put the right channels there. Levels are checked mostly as differences
 * between two measurements, which cancels the tone's own level. A reading of -300 stands for no
 * block having passed the gate.
 */
#include <gtest/gtest.h>

#include <limits>

#include "lumora_core/dsp/LoudnessMeter.h"
#include "lumora_core/dsp/StreamingLoudnessAdapter.h"

#include <cmath>

using lumora::bs1770LayoutFor;
using lumora::LoudnessMeter;
using lumora::StreamingLoudnessAdapter;

namespace
{
constexpr double rate = 48000.0;

// The meter keeps its gated blocks in 0.1 LU bins: levels read to within 0.05 LU,
// differences of two levels to within 0.1 LU.
constexpr float levelTolerance = 0.06f;
// Two readings may each be off by 0.05 in opposite directions, which makes 0.1, plus a small
// margin.
constexpr float differenceTolerance = 0.11f;

// The surround weight of 1.41 multiplies power, hence 10 and not 20 times the logarithm: about
// 1.49 dB.
const float surroundGainDb = (float) (10.0 * std::log10 (1.41));

/** `seconds` of a 997 Hz sine of the given peak, in one channel of an otherwise silent buffer. */
juce::AudioBuffer<float> toneIn (int numChannels, int channel, float peak, double seconds = 3.0)
{
    // Three seconds give 144000 samples, enough for many 400 ms gating blocks. A negative channel
    // leaves the whole buffer silent.
    const int n = (int) (rate * seconds);
    juce::AudioBuffer<float> buffer (numChannels, n);
    buffer.clear();

    if (channel >= 0)
        for (int i = 0; i < n; ++i)
            buffer.setSample (channel, i, peak * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 997.0 * i / rate));

    return buffer;
}

/** Pink-ish noise (a fixed seed, so every run measures the same thing). */
juce::AudioBuffer<float> noise (int numChannels, double seconds, float level)
{
    const int n = (int) (rate * seconds);
    juce::AudioBuffer<float> buffer (numChannels, n);
    // One generator serves the channels in turn, so each gets different noise while the whole
    // buffer stays repeatable.
    juce::Random random (1234);

    for (int ch = 0; ch < numChannels; ++ch)
    {
        float state = 0.0f;

        for (int i = 0; i < n; ++i)
        {
            // A one-pole low-pass keeps 0.9 of its state and takes 0.1 of new white noise; the
            // next line adds a little white noise back for the high end.
            state = 0.9f * state + 0.1f * (random.nextFloat() * 2.0f - 1.0f);
            buffer.setSample (ch, i, level * (state * 3.0f + 0.2f * (random.nextFloat() * 2.0f - 1.0f)));
        }
    }

    return buffer;
}

// Cuts the buffer into blocks, the last one possibly shorter, and reads the meter inside the
// adapter. The discrete channel set conveys just a channel count, so the layout rests on that
// count.
float measureWithAdapter (const juce::AudioBuffer<float>& buffer, int blockSize)
{
    StreamingLoudnessAdapter adapter;
    adapter.prepare (rate, juce::AudioChannelSet::discreteChannels (buffer.getNumChannels()));

    for (int start = 0; start < buffer.getNumSamples(); start += blockSize)
    {
        const int n = std::min (blockSize, buffer.getNumSamples() - start);
        juce::AudioBuffer<float> block (buffer.getNumChannels(), n);

        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            block.copyFrom (ch, 0, buffer, ch, start, n);

        adapter.processBlock (block);
    }

    return adapter.meter.getIntegratedLoudness();
}

// The reference path: channels reach the meter unselected and unscaled, in a single call far
// longer than the 512 samples given to prepareToPlay.
float measureWithMeter (const juce::AudioBuffer<float>& buffer)
{
    LoudnessMeter meter;
    meter.prepareToPlay (rate, buffer.getNumChannels(), 512, 10);
    meter.processBlock (buffer);
    return meter.getIntegratedLoudness();
}
} // namespace

// One second of silence does complete gating blocks, but none gets over the gate, so the reading
// stays at the floor. The tone of 0.3 s is 14400 samples where a block needs 19200. A meter
// prepared for no channels stays at the floor even when handed a stereo tone.
TEST (LoudnessMeter, ReadsTheFloorWithoutGatedBlocks)
{
    LoudnessMeter unprepared;
    EXPECT_EQ (unprepared.getIntegratedLoudness(), -300.0f);

    LoudnessMeter meter;
    meter.prepareToPlay (rate, 2, 512, 10);
    EXPECT_EQ (meter.getIntegratedLoudness(), -300.0f);

    juce::AudioBuffer<float> silence (2, 48000);
    silence.clear();
    meter.processBlock (silence);
    EXPECT_EQ (meter.getIntegratedLoudness(), -300.0f);

    // 0.3 s is shorter than one 400 ms gating block.
    meter.reset();
    meter.processBlock (toneIn (2, 0, 0.5f, 0.3));
    EXPECT_EQ (meter.getIntegratedLoudness(), -300.0f);

    LoudnessMeter noChannels;
    noChannels.prepareToPlay (rate, 0, 512, 10);
    noChannels.processBlock (toneIn (2, 0, 0.5f));
    EXPECT_EQ (noChannels.getIntegratedLoudness(), -300.0f);
}

// Positions count from zero, so 3 and 4 are the fourth and fifth channel. The bare meter knows
// nothing of speaker names: in a six-channel buffer it gives position 3 the surround weight,
// whatever that channel carries.
TEST (LoudnessMeter, WeightsPositionsThreeAndFourBySurroundWeight)
{
    const float reference = measureWithMeter (toneIn (6, 0, 0.1f));
    // Makes sure the reference is a real gated level; differences from the floor would mean
    // nothing.
    ASSERT_GT (reference, -70.0f);

    for (int position = 0; position < 6; ++position)
    {
        const float level = measureWithMeter (toneIn (6, position, 0.1f));
        const float expected = (position == 3 || position == 4) ? surroundGainDb : 0.0f;
        EXPECT_NEAR (level - reference, expected, differenceTolerance) << "position " << position;
    }

    // Positions beyond the surround pair count 1.0 at any channel count.
    EXPECT_NEAR (measureWithMeter (toneIn (9, 8, 0.1f)), reference, differenceTolerance);
}

// The second tone has a tenth of the amplitude, 20 log10(0.1) = -20 dB. Any of the loud tone left
// in the average would pull the reading up.
TEST (LoudnessMeter, ResetStartsANewMeasurement)
{
    LoudnessMeter meter;
    meter.prepareToPlay (rate, 1, 1024, 10);
    meter.processBlock (toneIn (1, 0, 0.9f));
    const float loud = meter.getIntegratedLoudness();

    meter.reset();
    meter.processBlock (toneIn (1, 0, 0.09f));
    EXPECT_NEAR (meter.getIntegratedLoudness(), loud - 20.0f, differenceTolerance);
}

// The weighting filters are recursive, so one NaN let into their state would stay there and spoil
// every later sample. Two samples silenced out of 144000 hardly move the level.
TEST (LoudnessMeter, NonFiniteSamplesCountAsSilence)
{
    for (int channels : { 1, 2, 3 })
    {
        auto tone = toneIn (channels, 0, 0.5f);
        const float clean = measureWithMeter (tone);

        // A NaN and an infinity in the first samples must not poison the rest.
        auto damaged = tone;
        for (int ch = 0; ch < channels; ++ch)
        {
            damaged.setSample (ch, 10, std::numeric_limits<float>::quiet_NaN());
            damaged.setSample (ch, 11, std::numeric_limits<float>::infinity());
        }

        const float measured = measureWithMeter (damaged);
        EXPECT_TRUE (std::isfinite (measured)) << channels << " channels";
        EXPECT_NEAR (measured, clean, differenceTolerance) << channels << " channels";
    }
}

// Six and eight channels drop index 3, which moves channels 4 and 5 into the meter's surround
// positions. The other counts keep every channel unscaled, and zero or negative counts give empty
// lists.
TEST (Bs1770Layout, LayoutsByChannelCount)
{
    struct Case { int count; std::vector<int> kept; std::vector<float> scale; };
    // The square root of 1.41. Samples are scaled by it, so their power grows by 1.41, the same
    // weight the meter applies itself to its fourth and fifth channel. Channels 6 and 7 of eight
    // land at positions 5 and 6, which the meter counts as 1.0, so they need it.
    const float rear = 1.1874342f;
    const Case cases[] = {
        { -1, {}, {} },
        { 0, {}, {} },
        { 1, { 0 }, { 1.0f } },
        { 2, { 0, 1 }, { 1.0f, 1.0f } },
        { 3, { 0, 1, 2 }, { 1.0f, 1.0f, 1.0f } },
        { 5, { 0, 1, 2, 3, 4 }, { 1.0f, 1.0f, 1.0f, 1.0f, 1.0f } },
        { 6, { 0, 1, 2, 4, 5 }, { 1.0f, 1.0f, 1.0f, 1.0f, 1.0f } },
        { 7, { 0, 1, 2, 3, 4, 5, 6 }, { 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f } },
        { 8, { 0, 1, 2, 4, 5, 6, 7 }, { 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, rear, rear } },
        { 9, { 0, 1, 2, 3, 4, 5, 6, 7, 8 }, std::vector<float> (9, 1.0f) },
    };

    for (const auto& c : cases)
    {
        const auto layout = bs1770LayoutFor (c.count);
        EXPECT_EQ (layout.keptChannels, c.kept) << c.count;
        EXPECT_EQ (layout.preScale, c.scale) << c.count;
    }
}

// With one or two channels nothing is dropped or scaled, so equality is exact, even though one
// side gets blocks of 4096 and the other the whole buffer.
TEST (StreamingLoudnessAdapter, MonoAndStereoMatchTheBareMeter)
{
    for (int channels : { 1, 2 })
    {
        const auto programme = noise (channels, 5.0, 0.3f);
        EXPECT_EQ (measureWithAdapter (programme, 4096), measureWithMeter (programme)) << channels;
    }
}

TEST (StreamingLoudnessAdapter, BlockSizeDoesNotChangeTheResult)
{
    const auto programme = noise (2, 6.0, 0.25f);
    const float whole = measureWithAdapter (programme, programme.getNumSamples());

    // Guards the comparisons below: if every run read the floor, they would agree without showing
    // anything.
    EXPECT_GT (whole, -40.0f);
    EXPECT_EQ (measureWithAdapter (programme, 512), whole);
    EXPECT_EQ (measureWithAdapter (programme, 777), whole);

    // Eight channels repeat the check with one channel dropped and two scaled in every block.
    const auto surround = noise (8, 4.0, 0.2f);
    EXPECT_EQ (measureWithAdapter (surround, 512), measureWithAdapter (surround, surround.getNumSamples()));
}

// The expected -26 for the -23 dBFS tone comes from the mean square of a sine lying 3.01 dB below
// its peak, -23 - 3.01 = -26.01, while the K-weighting gain near 1 kHz cancels the standard's
// -0.691 offset.
TEST (StreamingLoudnessAdapter, SurroundLayoutsWeighTheirChannels)
{
    // 5.1: the LFE never reaches the meter; the surrounds count 1.41.
    EXPECT_EQ (measureWithAdapter (toneIn (6, 3, 0.5f), 1024), -300.0f);

    const float centre = measureWithAdapter (toneIn (6, 2, 0.1f), 1024);
    const float leftSurround = measureWithAdapter (toneIn (6, 4, 0.1f), 1024);
    EXPECT_NEAR (leftSurround - centre, surroundGainDb, differenceTolerance);

    // A 997 Hz sine of -23 dBFS peak in the centre alone.
    EXPECT_NEAR (measureWithAdapter (toneIn (6, 2, juce::Decibels::decibelsToGain (-23.0f)), 1024), -26.0f, 0.1f);

    // 7.1: both rear channels are raised to the surround weight.
    const float front = measureWithAdapter (toneIn (8, 0, 0.1f), 1024);

    // Channels 4 and 5 get the weight from the meter by position, 6 and 7 from the adapter's
    // scaling; both routes must end at the same level.
    for (int channel : { 4, 5, 6, 7 })
        EXPECT_NEAR (measureWithAdapter (toneIn (8, channel, 0.1f), 1024) - front, surroundGainDb, differenceTolerance) << channel;

    // Index 3 of eight is dropped before the meter, so even a strong tone there leaves the floor
    // reading.
    EXPECT_EQ (measureWithAdapter (toneIn (8, 3, 0.5f), 1024), -300.0f);

    // Five channels: measured flat, so the meter's own weighting applies to the 4th and 5th.
    const float first = measureWithAdapter (toneIn (5, 0, 0.1f), 1024);
    EXPECT_NEAR (measureWithAdapter (toneIn (5, 3, 0.1f), 1024) - first, surroundGainDb, differenceTolerance);
}

// A layout without channels keeps none, and audio fed to it anyway leaves the reading at the
// floor. Counts of zero or below must leave a running measurement untouched.
TEST (StreamingLoudnessAdapter, NoChannelsAndEmptyBlocks)
{
    StreamingLoudnessAdapter adapter;
    adapter.prepare (rate, juce::AudioChannelSet::disabled());
    EXPECT_TRUE (adapter.getKeptChannels().empty());
    EXPECT_EQ (adapter.meter.getNumChannels(), 0);
    adapter.processBlock (toneIn (2, 0, 0.5f));
    EXPECT_EQ (adapter.meter.getIntegratedLoudness(), -300.0f);

    StreamingLoudnessAdapter stereo;
    stereo.prepare (rate, juce::AudioChannelSet::stereo());
    const auto tone = toneIn (2, 0, 0.5f);
    stereo.processBlock (tone);
    const float before = stereo.meter.getIntegratedLoudness();

    stereo.processBlock (tone, 0);
    stereo.processBlock (tone, -5);
    EXPECT_EQ (stereo.meter.getIntegratedLoudness(), before);

    // The counted overload measures only the first samples.
    StreamingLoudnessAdapter partial;
    partial.prepare (rate, juce::AudioChannelSet::stereo());
    auto mixed = toneIn (2, 0, 0.5f, 6.0);
    for (int i = 3 * 48000; i < mixed.getNumSamples(); ++i)
        mixed.setSample (0, i, 0.0f);
    // 144000 samples are exactly the default length of toneIn, so the counted part equals the tone
    // measured above and the zeroed second half lies outside the count.
    partial.processBlock (mixed, 3 * 48000);
    EXPECT_NEAR (partial.meter.getIntegratedLoudness(), before, levelTolerance);
}

// A second prepare has to clear both the gated history and the filter state: the same tone must
// then give exactly the same reading, not merely a close one.
TEST (StreamingLoudnessAdapter, PrepareStartsAgain)
{
    StreamingLoudnessAdapter adapter;
    adapter.prepare (rate, juce::AudioChannelSet::mono());
    adapter.processBlock (toneIn (1, 0, 0.9f));
    const float loud = adapter.meter.getIntegratedLoudness();

    adapter.prepare (rate, juce::AudioChannelSet::mono());
    EXPECT_EQ (adapter.meter.getIntegratedLoudness(), -300.0f);
    adapter.processBlock (toneIn (1, 0, 0.9f));
    EXPECT_EQ (adapter.meter.getIntegratedLoudness(), loud);
}

TEST (LoudnessMeter, StereoNonFiniteSamplesAreExactlySilenceInEveryPositionOfABlock)
{
    // Blocks of 4096 frames take the four-frames-per-step copy, blocks of three
    // frames the frame-by-frame one; both, and the same signal with zeros written
    // in place of the bad samples, must measure exactly alike.
    auto damaged = noise (2, 3.0, 0.3f);
    auto zeroed = damaged;
    const float bad[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::quiet_NaN() };
    int k = 0;
    // Frames 0 to 3 cover each place within a step of four, and 4093 to 4096 cover the end of the
    // first 4096 block and the start of the second.
    for (int frame : { 0, 1, 2, 3, 4, 7, 4093, 4094, 4095, 4096, 50001, 50002, 99999 })
    {
        // The counter alternates the channel and steps through the four bad values, so
        // neighbouring entries differ in both. Zeros go to the same places in the second buffer.
        const int ch = k % 2;
        damaged.setSample (ch, frame, bad[k % 4]);
        zeroed.setSample (ch, frame, 0.0f);
        ++k;
    }
    damaged.setSample (1, 7, bad[0]); // both channels of one frame
    zeroed.setSample (1, 7, 0.0f);

    const auto measureInBlocks = [] (const juce::AudioBuffer<float>& buffer, int blockSize)
    {
        LoudnessMeter meter;
        meter.prepareToPlay (rate, 2, 4096, 10);
        for (int start = 0; start < buffer.getNumSamples(); start += blockSize)
        {
            const int n = std::min (blockSize, buffer.getNumSamples() - start);
            // The pointers are advanced to the block's first frame, so the meter reads the buffer
            // directly and no block copy comes between.
            const float* channels[] = { buffer.getReadPointer (0, start), buffer.getReadPointer (1, start) };
            meter.processChannels (channels, 2, n);
        }
        return meter.getIntegratedLoudness();
    };

    // The zeroed signal in large blocks is the common yardstick. The damaged runs test the
    // replacement on each copy path, and the zeroed run in blocks of three shows that the paths
    // agree without any bad samples.
    const auto reference = measureInBlocks (zeroed, 4096);
    EXPECT_TRUE (std::isfinite (reference));
    EXPECT_EQ (measureInBlocks (damaged, 4096), reference);
    EXPECT_EQ (measureInBlocks (damaged, 3), reference);
    EXPECT_EQ (measureInBlocks (zeroed, 3), reference);
}
