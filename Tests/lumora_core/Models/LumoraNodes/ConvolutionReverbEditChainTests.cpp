/*
 * Runs impulse responses through processIRWithModifications and compares the result with values
 * worked out by hand for pitch, attack, hold, decay, release, pre-delay and reverse. Times are in
 * milliseconds and become samples at the given rate, 48000 Hz here, while hold is a fraction of
 * the length. Constant responses of 1.0 expose the envelope directly, since each output sample
 * then equals its gain. The last two tests cover cancelling and the hash by which edits are told
 * apart.
 */
#include <gtest/gtest.h>

#include "Support/ConvolutionReverbTestSupport.h"

#include <atomic>
#include <cmath>
#include <cstring>

using lumora::test::ConvolutionNode;
using LumoraNodes::IRModParams;

namespace
{
juce::AudioBuffer<float> edit (const juce::AudioBuffer<float>& ir, const IRModParams& params, double rate = 48000.0)
{
    return ConvolutionNode::processIRWithModifications (ir, rate, params, nullptr);
}

IRModParams withPitch (float semitones)
{
    IRModParams p;
    p.pitchShift = semitones;
    return p;
}

// Same mixing step as the node's hash. Unsigned arithmetic wraps by definition, and the order of
// the values matters because h is shifted into each step.
std::uint64_t combine (std::uint64_t h, std::uint64_t v)
{
    return h ^ (v + 0x9e3779b97f4a7c15ull + (h << 12) + (h >> 4));
}
} // namespace

TEST (ConvolutionReverbEditChainTests, DefaultValuesReturnTheInputSampleForSample)
{
    const auto ir = lumora::test::decayingNoise (2, 5000);
    const auto result = edit (ir, IRModParams {});

    ASSERT_EQ (result.getNumChannels(), 2);
    ASSERT_EQ (result.getNumSamples(), 5000);

    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ (std::memcmp (result.getReadPointer (ch), ir.getReadPointer (ch), sizeof (float) * 5000), 0);
}

TEST (ConvolutionReverbEditChainTests, PitchShiftChangesTheLength)
{
    const int n = 4801;

    struct Case
    {
        float semitones;
        int length;
    };

    // The length is divided by 2^(semitones / 12) and cut to a whole number: 4801 gives 2400 an
    // octave up, 9602 an octave down and 4664 at half a semitone. A shift of 0.01 would give 4798,
    // so the unchanged length shows that such small shifts are skipped.
    const Case cases[] = { { 12.0f, n / 2 }, { -12.0f, n * 2 }, { 0.01f, n }, { -0.01f, n }, { 0.5f, (int) ((float) n / std::pow (2.0f, 0.5f / 12.0f)) } };

    for (const auto& c : cases)
        EXPECT_EQ (edit (lumora::test::decayingNoise (1, n), withPitch (c.semitones)).getNumSamples(), c.length) << c.semitones;

    // Half of one sample would be cut to 0; the result keeps at least one.
    EXPECT_EQ (edit (lumora::test::impulseBuffer (1, 1), withPitch (12.0f)).getNumSamples(), 1);
}

TEST (ConvolutionReverbEditChainTests, AttackRampsTheStartLinearly)
{
    IRModParams params;
    // 100 ms are 4800 samples, so sample i is scaled by i / 4800: silent at 0, one half at 2400
    // and exactly 1 from 4800 on.
    params.attack = 100.0f;
    const juce::AudioBuffer<float> ones = [] {
        juce::AudioBuffer<float> b (1, 9600);
        for (int i = 0; i < 9600; ++i)
            b.setSample (0, i, 1.0f);
        return b;
    }();

    const auto result = edit (ones, params);

    EXPECT_EQ (result.getSample (0, 0), 0.0f);
    EXPECT_NEAR (result.getSample (0, 2400), 0.5f, 1.0e-4f);
    EXPECT_NEAR (result.getSample (0, 4799), 4799.0f / 4800.0f, 1.0e-4f);

    for (int i = 4800; i < 9600; i += 400)
        EXPECT_EQ (result.getSample (0, i), 1.0f) << i;
}

TEST (ConvolutionReverbEditChainTests, HoldAndDecayShapeTheEnd)
{
    juce::AudioBuffer<float> ones (1, 10000);
    for (int i = 0; i < 10000; ++i)
        ones.setSample (0, i, 1.0f);

    IRModParams half;
    // Flat for the first 5000 samples, then exp(-4.6 x) with x running from 0 towards 1, which
    // ends near 0.01.
    half.hold = 0.5f;
    const auto faded = edit (ones, half);
    EXPECT_EQ (faded.getSample (0, 4999), 1.0f);
    EXPECT_NEAR (faded.getSample (0, 9999), std::exp (-4.6f * 4999.0f / 5000.0f), 1.0e-4f);

    IRModParams silent;
    // Without hold and decay nothing is left, not even the first sample.
    silent.hold = 0.0f;
    silent.decay = 0.0f;
    const auto none = edit (ones, silent);
    EXPECT_EQ (none.getMagnitude (0, 10000), 0.0f);
}

TEST (ConvolutionReverbEditChainTests, ReleaseFadesTheDecayRegionAndSparesAttackAndHold)
{
    juce::AudioBuffer<float> ones (1, 48000);
    for (int i = 0; i < 48000; ++i)
        ones.setSample (0, i, 1.0f);

    IRModParams shaped;
    shaped.attack = 100.0f; // 4800 samples
    // Hold takes its share of what the attack leaves: half of 48000 - 4800 is 21600.
    shaped.hold = 0.5f;     // holdEnd = 4800 + 21600 = 26400
    IRModParams released = shaped;
    released.release = 1000.0f; // longer than the response: from holdEnd on

    const auto without = edit (ones, shaped);
    const auto with = edit (ones, released);

    for (int i = 0; i < 26400; i += 300)
        EXPECT_EQ (with.getSample (0, i), without.getSample (0, i)) << "attack and hold untouched at " << i;

    for (int i = 26500; i < 48000; i += 500)
    {
        // The fade is measured over the 48000 samples of the release, not from holdEnd, so it sets
        // in below 1: at sample 30000 the factor is 18000 / 48000 = 0.375.
        const float factor = (48000.0f - (float) i) / 48000.0f;
        EXPECT_NEAR (with.getSample (0, i), without.getSample (0, i) * factor, 1.0e-5f) << i;
    }

    // Rules out that the loop above passed because both results were silent.
    EXPECT_LT (with.getSample (0, 30000), without.getSample (0, 30000));
}

TEST (ConvolutionReverbEditChainTests, PreDelayAddsSilenceBeforeAndReversePutsItAfter)
{
    const auto ir = lumora::test::impulseBuffer (2, 1000, 0, 0.75f);

    IRModParams delayed;
    // 10 ms are 480 samples, which are added to the length and do not push out the end.
    delayed.preDelay = 10.0f;
    const auto forward = edit (ir, delayed);
    ASSERT_EQ (forward.getNumSamples(), 1480);
    EXPECT_EQ (forward.getMagnitude (0, 0, 480), 0.0f);
    EXPECT_EQ (forward.getSample (1, 480), 0.75f);

    delayed.reverse = true;
    const auto backward = edit (ir, delayed);
    ASSERT_EQ (backward.getNumSamples(), 1480);
    // Reversing covers the delayed response as a whole: the impulse at 480 moves to 1479 - 480 =
    // 999.
    EXPECT_EQ (backward.getSample (0, 999), 0.75f);
    EXPECT_EQ (backward.getMagnitude (0, 1000, 480), 0.0f);
}

TEST (ConvolutionReverbEditChainTests, ACancelFlagSetBeforeTheCallGivesAnEmptyBuffer)
{
    std::atomic<bool> cancel { true };

    // Covers both the unedited and the pitch-shifted case, since a set flag must also win where
    // the input would otherwise come back unchanged.
    for (const auto& params : { IRModParams {}, withPitch (5.0f) })
    {
        const auto result = ConvolutionNode::processIRWithModifications (lumora::test::decayingNoise (2, 800), 48000.0, params, &cancel);
        EXPECT_EQ (result.getNumChannels(), 0);
        EXPECT_EQ (result.getNumSamples(), 0);
    }
}

TEST (ConvolutionReverbEditChainTests, TheModificationHashCombinesTheValueBitPatterns)
{
    ConvolutionNode node (1);

    std::uint64_t expected = 0x9e3779b97f4a7c15ull;
    // 0x3f800000 is the bit pattern of 1.0f; the other defaults are zero bits.
    for (std::uint64_t v : { 0ull, 0ull, 0x3f800000ull, 0x3f800000ull, 0ull, 0ull, 0ull })
        expected = combine (expected, v);

    EXPECT_EQ (node.computeIRModificationHash(), expected);
    EXPECT_EQ (node.snapshotIRModParams().hash, expected);

    node.setReversed (true);
    EXPECT_NE (node.computeIRModificationHash(), expected);
    // Put back first, so that the pitch is the one value that differs in the next check.
    node.setReversed (false);
    node.setPitchShift (0.001f);
    EXPECT_NE (node.computeIRModificationHash(), expected) << "below the reprocess threshold, still another hash";
}
