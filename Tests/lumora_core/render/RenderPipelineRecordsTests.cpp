/*
 * Checks the arithmetic a render relies on before and after it runs: the gain that brings measured
 * audio to a target level, the block size that holds a resampler's output, and the records and
 * byte sums used for reporting. The functions take plain values and need no graph or audio file.
 * Most expectations sit on a limit, where a formula without its clamp would give another number.
 */
#include <gtest/gtest.h>

#include "lumora_core/render/RenderPipelineBuilder.h"

#include <cmath>
#include <limits>

using LumoraNodes::NormalizationType;

TEST (RenderPipelineRecordsTest, PeakAndRmsGainsFollowTheTargetWithinTheirLimits)
{
    // The sum is built as mean times count, so that dividing by the count gives the wanted mean
    // square back. A count of 0 leaves both at zero and must not lead to a division.
    const auto stats = [] (float peak, double meanSquare, std::int64_t count) {
        lumora::StreamingNormalizationStats s;
        s.peak = peak;
        s.sumOfSquares = meanSquare * static_cast<double> (count);
        s.sampleCount = count;
        return s;
    };

    struct Case
    {
        const char* name;
        lumora::StreamingNormalizationStats s;
        NormalizationType type;
        float target;
        float expected;
    };
    // RMS levels are 10 * log10 of the mean square: 0.01 is -20 dB, so a target of 0 dB needs a
    // gain of 10. A mean square of 1.0e-8 is -80 dB, and the 70 dB to reach -10 stops at 60, a
    // gain of 1000.
    const Case cases[] = {
        { "peak to -6 dBFS", stats (0.25f, 0.0, 0), NormalizationType::Peak, -6.0f, std::pow (10.0f, -0.3f) / 0.25f },
        { "silent peak keeps unity", stats (0.0f, 0.0, 0), NormalizationType::Peak, -1.0f, 1.0f },
        { "peak target at -100 dBFS gives the floor", stats (0.5f, 0.0, 0), NormalizationType::Peak, -100.0f, 0.001f },
        { "rms 20 dB up", stats (0.0f, 0.01, 1000), NormalizationType::RMS, -20.0f + 20.0f, 10.0f },
        { "rms 70 dB up stops at +60 dB", stats (0.0f, 1.0e-8, 1000), NormalizationType::RMS, -10.0f, 1000.0f },
        { "rms 70 dB down is the floor", stats (0.0f, 1.0, 1000), NormalizationType::RMS, -70.0f, 0.001f },
        { "silent rms reaches the ceiling", stats (0.0f, 0.0, 1000), NormalizationType::RMS, -20.0f, 1000.0f },
        { "no samples count as -100 dB", stats (0.0f, 0.0, 0), NormalizationType::RMS, -50.0f, std::pow (10.0f, 2.5f) },
    };
    // The tolerance is relative, one part in ten thousand, because the expected gains run from
    // 0.001 to 1000.
    for (const auto& c : cases)
        EXPECT_NEAR (c.s.computeGain (c.type, c.target), c.expected, c.expected * 1.0e-4f) << c.name;
}

TEST (RenderPipelineRecordsTest, PrepareBlockLeavesRoomForTheResamplersOutput)
{
    using B = lumora::RenderPipelineBuilder;
    EXPECT_EQ (B::computePrepareBlockSize (48000.0, 1.0, 48000.0), 512);
    EXPECT_EQ (B::computePrepareBlockSize (96000.0, 1.0, 48000.0), 512);
    // Doubling the rate turns 512 frames into 1024, and two more are kept as margin. Half speed
    // below doubles the output in the same way.
    EXPECT_EQ (B::computePrepareBlockSize (48000.0, 1.0, 96000.0), 1026);
    // 512 frames at 24 times the rate would be 12288, so the upper limit of 8192 applies.
    EXPECT_EQ (B::computePrepareBlockSize (8000.0, 1.0, 192000.0), 8192);
    EXPECT_EQ (B::computePrepareBlockSize (48000.0, 0.5, 48000.0), 1026);
}

TEST (RenderPipelineRecordsTest, FailuresCarryNeutralCountsAndByteSumsSaturate)
{
    const auto failed = lumora::detail::fail ("Something went wrong.");
    EXPECT_FALSE (failed.success);
    EXPECT_FALSE (failed.cancelled);
    EXPECT_EQ (failed.errorMessage, "Something went wrong.");
    EXPECT_EQ (failed.samplesWritten, 0);
    EXPECT_EQ (failed.resolvedChannelCount, 0);
    EXPECT_EQ (failed.speedRatio, 1.0);

    constexpr auto maxBytes = std::numeric_limits<std::int64_t>::max();
    // A plain signed addition would overflow here, which is undefined in C++; the sum must stop at
    // the largest value.
    EXPECT_EQ (lumora::detail::saturatingAdd (maxBytes - 5, 10), maxBytes);
    EXPECT_EQ (lumora::detail::saturatingAdd (100, 23), 123);
}
