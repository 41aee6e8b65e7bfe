/*
 * Checks convertChannels and applyTPDFDithering on small synthetic buffers. The conversion tests
 * feed constant channels, so one expected number per output channel describes the whole result,
 * and they prefill some destinations to expose samples left unwritten. The dither tests rebuild
 * the noise from plain nextFloat calls on a second generator with the same seed, then compare
 * samples and generator state. That works only while both sides draw in the same order, two draws
 * per sample, channel by channel within a frame. The last test looks at the noise statistically
 * instead.
 */
#include <gtest/gtest.h>

#include "lumora_core/render/PostRenderProcessor.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

using dsp::MonoDownmixMode;

namespace
{
/** A buffer whose channel c holds the constant values[c]. */
juce::AudioBuffer<float> constantChannels (const std::vector<float>& values, int frames)
{
    // A new AudioBuffer holds undefined samples, so each channel is filled before use.
    juce::AudioBuffer<float> buffer (static_cast<int> (values.size()), frames);
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (c), values[static_cast<size_t> (c)], frames);
    return buffer;
}
} // namespace

TEST (ChannelConversion, DownmixRulesKeepUnitySum)
{
    struct Case
    {
        std::vector<float> in;
        int outChannels;
        std::vector<float> expected;
    };
    // The odd factors come from 0.7071: 1 / (1 + 0.7071) = 0.5857864, and 0.7071 times that is
    // 0.4142135. In the 2 -> 3 row the third channel is (1 + 1) * 0.7071 = 1.4142, so an upmix may
    // go above full scale.
    const Case cases[] = {
        { { 1, 1, 1, 0, 1, 1 }, 2, { 1.0f, 1.0f } },                     // 5.1 -> stereo, LFE dropped
        { { 0, 0, 0, 1, 0, 0 }, 2, { 0.0f, 0.0f } },                     // LFE alone vanishes
        { { 1, 0, 0, 0, 0, 0, 0, 0 }, 6, { 0.5857864f, 0, 0, 0, 0, 0 } }, // 7.1 -> 5.1 scales L
        { { 0, 0, 0, 0, 0, 0, 1 }, 2, { 0.17157286f, 0.17157286f } },     // 7 ch: single rear to both
        { { 0, 0, 0, 0, 0, 0, 1 }, 4, { 0, 0, 0.41421354f, 0 } },         // 7 ch to quad: left surround only
        { { 1, 2, 3 }, 4, { 1, 2, 3, 0 } },                               // 3 -> 4 copies, 4th silent
        { { 1, 2, 3, 4, 5 }, 2, { 1, 2 } },                               // 5 -> 2 keeps L, R
        { { 1, 1, 1, 1, 1, 1, 1, 1 }, 1, { 1.0f } },                      // 8 -> 1 averages
        { { 1, 0 }, 4, { 1, 0, 1, 0 } },                                  // 2 -> 4
        { { 1, 1 }, 3, { 1, 1, 1.41421354f } },                           // 2 -> 3
        { { 1, 0, 0, 0 }, 6, { 1, 0, 0.70710677f, 0.1f, 0, 0 } },          // quad -> 5.1
        { { 1 }, 5, { 1, 1, 1, 0.1f, 1 } },                               // 1 -> 5
    };
    for (const auto& c : cases)
    {
        const auto source = constantChannels (c.in, 16);
        // Left uninitialised, so the zeros expected in silent channels have to be written by the
        // conversion.
        juce::AudioBuffer<float> destination (c.outChannels, 16);
        dsp::convertChannels (source, destination, MonoDownmixMode::EqualPower);
        for (int ch = 0; ch < c.outChannels; ++ch)
            for (int i = 0; i < 16; i += 5)
                EXPECT_NEAR (destination.getSample (ch, i), c.expected[static_cast<size_t> (ch)], 1e-6)
                    << c.in.size() << " -> " << c.outChannels << " channel " << ch;
    }
}

TEST (ChannelConversion, StereoToMonoModes)
{
    // With 0.5 left and 0.2 right, modes 0, 1 and 4 give the average 0.35, mode 2 the left and
    // mode 3 the right. Values outside the known modes, 7 and -1, must give silence, not the stale
    // 9.0.
    const std::pair<int, float> cases[] = {
        { 0, 0.35f }, { 1, 0.35f }, { 2, 0.5f }, { 3, 0.2f }, { 4, 0.35f }, { 7, 0.0f }, { -1, 0.0f },
    };
    for (const auto& [mode, expected] : cases)
    {
        const auto source = constantChannels ({ 0.5f, 0.2f }, 8);
        auto destination = constantChannels ({ 9.0f }, 8); // stale content must go
        dsp::convertChannels (source, destination, static_cast<MonoDownmixMode> (mode));
        EXPECT_NEAR (destination.getSample (0, 3), expected, 1e-6) << "mode " << mode;
    }
}

TEST (ChannelConversion, LengthsAndClearSources)
{
    const auto shortSource = constantChannels ({ 0.5f, 0.5f }, 4);
    auto longDestination = constantChannels ({ 3.0f, 3.0f }, 8);
    dsp::convertChannels (shortSource, longDestination, MonoDownmixMode::EqualPower);
    // Frame 3 is the last one the source covers; frames 4 to 7 have to be zeroed over the old 3.0.
    EXPECT_FLOAT_EQ (longDestination.getSample (1, 3), 0.5f);
    EXPECT_FLOAT_EQ (longDestination.getSample (1, 4), 0.0f);
    EXPECT_FLOAT_EQ (longDestination.getSample (0, 7), 0.0f);

    juce::AudioBuffer<float> clearSource (6, 8);
    // JUCE also marks the buffer as cleared here, and a shortcut for such a source still has to
    // overwrite the 2.0 in the destination.
    clearSource.clear();
    auto destination = constantChannels ({ 2.0f, 2.0f }, 8);
    dsp::convertChannels (clearSource, destination, MonoDownmixMode::EqualPower);
    EXPECT_EQ (destination.getMagnitude (0, 8), 0.0f);

    // The frame-count form touches only the first frames.
    const auto source = constantChannels ({ 1.0f }, 8);
    auto partial = constantChannels ({ 7.0f, 7.0f }, 8);
    dsp::convertChannels (source, partial, 3, MonoDownmixMode::EqualPower);
    EXPECT_FLOAT_EQ (partial.getSample (1, 2), 1.0f);
    EXPECT_FLOAT_EQ (partial.getSample (1, 3), 7.0f);
}

TEST (TpdfDither, BoundedRepeatableAndSkippedForFloat)
{
    auto original = constantChannels ({ 0.25f, -0.5f }, 512);

    auto floatOut = original;
    juce::Random r32 (1);
    lumora::applyTPDFDithering (floatOut, 32, r32);
    // A byte comparison, because at 32 bits even a change in the last bit counts as dither.
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ (std::memcmp (floatOut.getReadPointer (c), original.getReadPointer (c), 512 * sizeof (float)), 0);

    auto first = original;
    auto second = original;
    juce::Random ra (42), rb (42);
    lumora::applyTPDFDithering (first, 16, ra);
    lumora::applyTPDFDithering (second, 16, rb);
    const double lsb = std::ldexp (1.0, -15);
    int changed = 0;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 512; ++i)
        {
            const double delta = static_cast<double> (first.getSample (c, i)) - original.getSample (c, i);
            // Each draw lies in 0..1, so r1 + r2 - 1 stays within -1..1 and the change within one
            // LSB, 2^-15 at 16 bits.
            EXPECT_LE (std::abs (delta), lsb);
            changed += delta != 0.0 ? 1 : 0;
            EXPECT_EQ (first.getSample (c, i), second.getSample (c, i));
        }
    // Out of 1024 samples; a few may stay equal when their noise is too small to move the float.
    EXPECT_GT (changed, 900);

    // Frame-major draw order: the first sample of channel 1 uses draws 3 and 4.
    juce::Random order (7);
    order.nextFloat();
    order.nextFloat();
    const float r1 = order.nextFloat();
    const float r2 = order.nextFloat();
    auto probe = original;
    juce::Random seeded (7);
    lumora::applyTPDFDithering (probe, 16, seeded);
    EXPECT_EQ (probe.getSample (1, 0), -0.5f + (r1 + r2 - 1.0f) * static_cast<float> (lsb));
}

TEST (TpdfDither, DrawsTheGeneratorsOwnSequenceAndLeavesItWhereTheCallsWould)
{
    // The dither steps the generator itself; sample for sample it must add what
    // two nextFloat calls per sample (frame-major) give, and leave the generator
    // where those calls would, whatever the seed, channel count and length.
    const juce::int64 seeds[] = { 1, 42, -5, 0x7fffffffffffffffLL, 0x0000ffffffffffffLL };

    for (const auto seed : seeds)
        for (int channels : { 1, 2, 3 })
            for (int frames : { 1, 7, 513 })
            {
                SCOPED_TRACE (juce::String (seed) + " seed, " + juce::String (channels) + " channels, " + juce::String (frames));
                juce::AudioBuffer<float> buffer (channels, frames);

                // The ramp differs between neighbouring frames and channels, so noise added to the
                // wrong sample shows up as a mismatch.
                for (int c = 0; c < channels; ++c)
                    for (int i = 0; i < frames; ++i)
                        buffer.setSample (c, i, 0.001f * (float) (i - c * 3));

                auto expected = buffer;
                juce::Random calls (seed);
                const float lsb = std::ldexp (1.0f, 1 - 24);

                // Frames outside, channels inside: with 3 channels, channel 2 of frame 1 gets
                // draws 10 and 11, counted from 0. Swapping the loops would pair the samples with
                // other draws.
                for (int i = 0; i < frames; ++i)
                    for (int c = 0; c < channels; ++c)
                    {
                        const float r1 = calls.nextFloat();
                        const float r2 = calls.nextFloat();
                        expected.setSample (c, i, expected.getSample (c, i) + (r1 + r2 - 1.0f) * lsb);
                    }

                juce::Random dither (seed);
                lumora::applyTPDFDithering (buffer, 24, dither);

                int mismatches = 0;

                for (int c = 0; c < channels; ++c)
                    for (int i = 0; i < frames; ++i)
                        mismatches += buffer.getSample (c, i) == expected.getSample (c, i) ? 0 : 1;

                EXPECT_EQ (mismatches, 0);
                EXPECT_EQ (dither.getSeed(), calls.getSeed());
                EXPECT_EQ (dither.nextInt(), calls.nextInt());
            }
}

TEST (TpdfDither, StereoRunsOfAnyLengthMatchTheCallsBitForBit)
{
    // Stereo goes four frames per step where the processor allows; every length
    // around the step, blocks one after another from one generator, both word
    // lengths, and two seeds with an early draw inside the four-frame part that
    // rounds to 1.0 and is taken down to 1 - epsilon, as nextFloat does.
    // The seed from which draw k (k + 1 generator steps on) has the given state:
    // the step x -> x * m + 11 (mod 2^48) run backwards with the inverse of m.
    const auto seedForDraw = [] (int k, std::uint64_t state)
    {
        constexpr std::uint64_t m = 0x5deece66dULL, mask = 0xffffffffffffULL;
        // An odd m is its own inverse modulo 8, so three bits are right at the start. Each round
        // doubles that: 6, 12, 24, 48, then past the 64 bits of the type, so six rounds are
        // enough.
        std::uint64_t inverse = m;
        for (int i = 0; i < 6; ++i)
            inverse *= 2 - m * inverse;
        for (int i = 0; i <= k; ++i)
            state = ((state - 11) * inverse) & mask;
        return (juce::int64) state;
    };

    // Shifted right by 16, the two states give 0xffffffff and 0xffffff80. The second lies halfway
    // between two floats and rounds to even, which is 2^32, so both become 1.0 before the limit.
    // Draw 5 is the second for channel 0 in frame 1, draw 14 the first for channel 1 in frame 3.
    const juce::int64 seeds[] = { 3, -77, 0x0000ffffffffffffLL, 0x123456789abcLL, seedForDraw (5, 0xffffffffffffULL),
                                  seedForDraw (14, 0xffffff800000ULL) };
    // These leave remainders of 0, 1, 2 and 3 after steps of four. The first length must be at
    // least 4, or the special draws would fall outside a four-frame step.
    const int lengths[] = { 5, 6, 7, 8, 9, 12, 13, 511, 512, 513, 4096, 4101 };

    for (const auto seed : seeds)
        for (int bits : { 16, 24 })
        {
            SCOPED_TRACE (juce::String (seed) + " seed, " + juce::String (bits) + " bits");
            // Both generators live outside the length loop, so each block starts where the
            // previous one stopped and an error in the draw count carries on into later blocks.
            juce::Random calls (seed);
            juce::Random dither (seed);
            const float lsb = std::ldexp (1.0f, 1 - bits);
            int mismatches = 0;

            for (int frames : lengths)
            {
                juce::AudioBuffer<float> buffer (2, frames);
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < frames; ++i)
                        buffer.setSample (c, i, 0.37f * std::sin (0.01f * (float) i + (float) c) - 0.1f);

                auto expected = buffer;
                for (int i = 0; i < frames; ++i)
                    for (int c = 0; c < 2; ++c)
                    {
                        const float r1 = calls.nextFloat();
                        const float r2 = calls.nextFloat();
                        expected.setSample (c, i, expected.getSample (c, i) + (r1 + r2 - 1.0f) * lsb);
                    }

                lumora::applyTPDFDithering (buffer, bits, dither);

                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < frames; ++i)
                        mismatches += std::memcmp (buffer.getReadPointer (c, i), expected.getReadPointer (c, i), sizeof (float)) == 0 ? 0 : 1;

                // Checked after each block, so the first failure names the length at which the
                // generators parted.
                EXPECT_EQ (dither.getSeed(), calls.getSeed()) << frames << " frames";
            }

            EXPECT_EQ (mismatches, 0);
            EXPECT_EQ (dither.nextInt(), calls.nextInt());
        }
}

TEST (TpdfDither, NoiseIsTriangularOverPlusMinusOneLsb)
{
    // The sum of two uniform draws minus 1: a triangle on -1..1 LSB with mean 0,
    // three quarters of it within half an LSB, a sixteenth beyond +-3/4 LSB.
    constexpr int frames = 100000;
    juce::AudioBuffer<float> buffer (2, frames);
    // On silence the output is the noise itself, so dividing by the LSB gives it in LSB units.
    buffer.clear();
    juce::Random random (9);
    lumora::applyTPDFDithering (buffer, 16, random);

    const double lsb = std::ldexp (1.0, -15);
    double sum = 0.0;
    int inner = 0, outer = 0, outside = 0;

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < frames; ++i)
        {
            const double d = buffer.getSample (c, i) / lsb;
            sum += d;
            inner += std::abs (d) < 0.5 ? 1 : 0;
            outer += std::abs (d) > 0.75 ? 1 : 0;
            outside += std::abs (d) > 1.0 ? 1 : 0;
        }

    constexpr double n = 2.0 * frames;
    EXPECT_NEAR (sum / n, 0.0, 0.01);
    // For the triangle, the share within half an LSB is 1 - 0.5^2 = 0.75 and the share beyond 3/4
    // is 0.25^2 = 0.0625. With 200000 samples the tolerances are about five standard deviations or
    // more, and the fixed seed makes the result repeatable.
    EXPECT_NEAR (inner / n, 0.75, 0.005);
    EXPECT_NEAR (outer / n, 0.0625, 0.003);
    EXPECT_EQ (outside, 0);
}
