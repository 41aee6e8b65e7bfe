/*
 * Checks the routines that replace unusable float samples with zero, in place and while copying,
 * by comparing bit patterns instead of values. One table of inputs goes through three routines at
 * each position of short runs, with the samples around it watched for damage. The second test
 * covers a multichannel view and the untouched source of a copy.
 */
#include <gtest/gtest.h>

#include "lumora_core/dsp/NonFiniteSamples.h"

#include <juce_dsp/juce_dsp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace
{
// Comparing bits tells apart what == cannot: a NaN never equals itself, and -0 equals +0. The
// memcpy reads the bits without breaking the aliasing rules.
uint32_t bitsOf (float value)
{
    uint32_t bits;
    std::memcpy (&bits, &value, sizeof bits);
    return bits;
}

// Two flags are needed because the routines disagree on subnormals. For instance -1.0e-39f is
// below the smallest normal float, about 1.18e-38, so only copyZeroingInfiniteAndNaN() keeps it.
struct Value
{
    float in;
    bool kept;         // by the cleaning that catches subnormals too
    bool keptAsFinite; // by the one that catches NaNs and infinities only
};

const Value values[] = {
    { std::numeric_limits<float>::quiet_NaN(), false, false },
    { -std::numeric_limits<float>::quiet_NaN(), false, false },
    { std::numeric_limits<float>::infinity(), false, false },
    { -std::numeric_limits<float>::infinity(), false, false },
    { std::numeric_limits<float>::denorm_min(), false, true },
    { -1.0e-39f, false, true },
    { 0.0f, true, true },
    { -0.0f, true, true },
    { std::numeric_limits<float>::min(), true, true },
    { -0.5f, true, true },
    { 1.0f, true, true },
    { std::numeric_limits<float>::max(), true, true },
    { -std::numeric_limits<float>::max(), true, true },
};
} // namespace

TEST (NonFiniteSamplesTests, BadValuesBecomeSignedZeroAndEveryOtherPassesBitForBit)
{
    // Every value at every position of runs from 1 to 19 samples, so that the
    // eight- and four-sample steps and the tail all handle it.
    for (int count = 1; count <= 19; ++count)
    {
        for (int position = 0; position < count; ++position)
        {
            for (const auto& v : values)
            {
                SCOPED_TRACE (testing::Message() << "count " << count << " position " << position << " value " << v.in);
                std::vector<float> run ((size_t) count, 0.25f);
                run[(size_t) position] = v.in;
                // The 7 matches no expected result, so a sample that a copy skips shows up.
                std::vector<float> copied ((size_t) count, 7.0f), finite ((size_t) count, 7.0f);

                // Both copies have to come before zeroNonFinite(), which overwrites the run they
                // read from.
                LumoraDSP::Samples::copyZeroingNonFinite (copied.data(), run.data(), count);
                LumoraDSP::Samples::copyZeroingInfiniteAndNaN (finite.data(), run.data(), count);
                LumoraDSP::Samples::zeroNonFinite (run.data(), count);

                // A replaced value keeps just its sign bit: minus infinity, 0xFF800000, becomes
                // 0x80000000, which is -0.
                const uint32_t expected = v.kept ? bitsOf (v.in) : (bitsOf (v.in) & 0x80000000u);
                EXPECT_EQ (bitsOf (run[(size_t) position]), expected);
                EXPECT_EQ (bitsOf (copied[(size_t) position]), expected);
                EXPECT_EQ (bitsOf (finite[(size_t) position]), v.keptAsFinite ? bitsOf (v.in) : 0u) << "a NaN or infinity becomes +0";

                for (int i = 0; i < count; ++i)
                {
                    if (i != position)
                    {
                        EXPECT_EQ (run[(size_t) i], 0.25f) << "neighbour " << i;
                        EXPECT_EQ (copied[(size_t) i], 0.25f) << "neighbour " << i;
                        EXPECT_EQ (finite[(size_t) i], 0.25f) << "neighbour " << i;
                    }
                }
            }
        }
    }
}

TEST (NonFiniteSamplesTests, ViewsAreCleanedOnEveryChannelAndCopiesLeaveTheSourceAlone)
{
    juce::AudioBuffer<float> buffer (3, 9);
    buffer.clear();

    // Puts the infinity at samples 1, 3 and 5 of channels 0, 1 and 2, so cleaning one channel
    // cannot pass for cleaning another.
    for (int ch = 0; ch < 3; ++ch)
        buffer.setSample (ch, 2 * ch + 1, std::numeric_limits<float>::infinity());

    const float source[] = { 1.0f, std::numeric_limits<float>::quiet_NaN(), 3.0f };
    float destination[3] {};
    LumoraDSP::Samples::copyZeroingNonFinite (destination, source, 3);
    EXPECT_TRUE (std::isnan (source[1]));
    EXPECT_EQ (destination[0], 1.0f);
    EXPECT_EQ (destination[1], 0.0f);
    EXPECT_EQ (destination[2], 3.0f);

    // The block is a view of the buffer's own memory, so the result is read back from the buffer.
    LumoraDSP::Samples::zeroNonFinite (juce::dsp::AudioBlock<float> (buffer));

    for (int ch = 0; ch < 3; ++ch)
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ (buffer.getSample (ch, i), 0.0f) << ch << ", " << i;
}
