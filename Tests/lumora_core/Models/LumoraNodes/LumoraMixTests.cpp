/*
 * Drives the ring-buffer delay line and the dry/wet blend functions with small numbered signals
 * whose results can be worked out by hand. The delay line must be prepared with a channel count
 * and capacity, then given a latency, before audio goes through it; tests then feed it block by
 * block and compare the output with the shifted input. The blend functions read a dry buffer,
 * write the result over the wet buffer and advance a shared smoother, whose state carries over
 * from call to call. Fill values such as -99 or -1 mark outputs that must be overwritten or must
 * stay untouched.
 */
#include <gtest/gtest.h>

#include "Support/AllocationCounter.h"
#include "lumora_core/Models/LumoraNodes/DryDelayCompensator.h"
#include "lumora_core/Models/LumoraNodes/LumoraMix.h"

#include <cmath>
#include <limits>
#include <vector>

using LumoraNodes::DryDelayCompensator;
using LumoraMix::MixSmoother;

namespace
{
/** Feeds `input` (one channel) through delayAndCopy in blocks of blockSize. */
std::vector<float> delayInBlocks (DryDelayCompensator& line, const std::vector<float>& input, int blockSize)
{
    // Prefilled with a value that no test expects, so a sample the line fails to write stands out
    // instead of passing for the zeros that precede the delayed signal.
    std::vector<float> output (input.size(), -99.0f);

    for (size_t start = 0; start < input.size(); start += (size_t) blockSize)
    {
        // The last block may be shorter: 40 samples in blocks of 16 are sent as 16, 16 and 8.
        const int n = (int) std::min ((size_t) blockSize, input.size() - start);
        const float* in[] = { input.data() + start };
        float* out[] = { output.data() + start };
        line.delayAndCopy (in, out, 1, n);
    }

    return output;
}

// Consecutive values make each output sample name the input sample it came from. Starting at 1
// keeps the first sample distinct from the zeros the delay line begins with.
std::vector<float> numbered (int count, float first = 1.0f)
{
    std::vector<float> values ((size_t) count);

    for (int i = 0; i < count; ++i)
        values[(size_t) i] = first + (float) i;

    return values;
}

// Returns a smoother that rests at value. A later call with another target starts a ramp of
// rampSteps samples from there, while the same target leaves it at rest.
MixSmoother smootherAt (float value, int rampSteps)
{
    MixSmoother smoother;
    smoother.reset (rampSteps);
    smoother.setCurrentAndTargetValue (value);
    return smoother;
}
} // namespace

//==============================================================================
TEST (DryDelayCompensatorTests, DelaysByExactlyTheLatencyForAnyBlockLength)
{
    struct Case
    {
        int latency;
        int blockSize;
    };

    // The pairs cover a latency below, equal to and above the block length. With latency 5 and
    // blocks of 2 the first input sample appears in the third block; with latency 7 and blocks of
    // 16 one call both fills the ring and reads back what it has just written.
    for (const auto& c : { Case { 1, 4 }, Case { 3, 4 }, Case { 3, 1 }, Case { 5, 2 }, Case { 7, 16 }, Case { 16, 16 } })
    {
        SCOPED_TRACE (testing::Message() << "latency " << c.latency << " block " << c.blockSize);
        DryDelayCompensator line;
        line.prepare (1, c.latency);
        line.setLatency (c.latency);
        // An inactive line writes no output, so going on would compare the -99 prefill in every
        // sample.
        ASSERT_TRUE (line.isActive());

        const auto input = numbered (40);
        const auto output = delayInBlocks (line, input, c.blockSize);

        // With latency 3 the outputs 0 to 2 are zero and output 3 is input 0, which is 1.
        for (size_t i = 0; i < output.size(); ++i)
            ASSERT_FLOAT_EQ (output[i], i < (size_t) c.latency ? 0.0f : input[i - (size_t) c.latency]) << "sample " << i;
    }
}

TEST (DryDelayCompensatorTests, LatencyThreeWithFourSampleBlocks)
{
    DryDelayCompensator line;
    line.prepare (1, 3);
    line.setLatency (3);

    const auto x = numbered (8, 10.0f); // x0..x7 = 10..17
    // The second block has to begin with x[1], which came in with the first block. This shows that
    // the ring content and the write position persist between calls.
    const auto output = delayInBlocks (line, x, 4);

    EXPECT_EQ (std::vector<float> (output.begin(), output.begin() + 4), (std::vector<float> { 0.0f, 0.0f, 0.0f, x[0] }));
    EXPECT_EQ (std::vector<float> (output.begin() + 4, output.end()), (std::vector<float> { x[1], x[2], x[3], x[4] }));
    // The position wraps at 3, so the eight samples leave it at 2, not at 8.
    EXPECT_EQ (line.getWritePosition(), 8 % 3);
}

TEST (DryDelayCompensatorTests, InactiveOrOversizedLinesTouchNothing)
{
    // Zero means no delay at all, and 9 exceeds the capacity. Both leave the line inactive.
    for (const int latency : { 0, 9 })
    {
        SCOPED_TRACE (latency);
        DryDelayCompensator line;
        line.prepare (2, 4); // capacity 4: a latency of 9 does not fit
        line.setLatency (latency);

        float inputs[2][4] = { { 1, 2, 3, 4 }, { 5, 6, 7, 8 } };
        float outputs[2][4] = { { -1, -1, -1, -1 }, { -1, -1, -1, -1 } };
        const float* in[] = { inputs[0], inputs[1] };
        float* out[] = { outputs[0], outputs[1] };

        line.delayAndCopy (in, out, 2, 4);

        // The outputs keep their -1: an inactive line neither clears them nor passes the input
        // through, so the caller has to supply the undelayed signal itself.
        for (auto& channel : outputs)
            for (float sample : channel)
                EXPECT_EQ (sample, -1.0f);

        juce::AudioBuffer<float> block (2, 4);
        block.copyFrom (0, 0, inputs[0], 4);
        block.copyFrom (1, 0, inputs[1], 4);
        line.advanceFromBlock (lumora::graph::AudioView (block), 4);
        line.exchangeInPlace (lumora::graph::AudioView (block), 4);
        EXPECT_EQ (block.getSample (0, 2), 3.0f);
        EXPECT_EQ (line.getWritePosition(), 0);
    }
}

TEST (DryDelayCompensatorTests, ChannelsStayAlignedAndOnlyPreparedChannelsAreDelayed)
{
    DryDelayCompensator line;
    line.prepare (2, 2);
    line.setLatency (2);

    float inputs[3][4] = { { 1, 2, 3, 4 }, { 10, 20, 30, 40 }, { 7, 7, 7, 7 } };
    float outputs[3][4] = {};
    // Differs from the zeros in the rest of the array, so that even a write of silence into the
    // third channel would be noticed.
    outputs[2][0] = -5.0f;
    const float* in[] = { inputs[0], inputs[1], inputs[2] };
    float* out[] = { outputs[0], outputs[1], outputs[2] };

    // Three channels are passed to a line prepared for two. The surplus channel is skipped and the
    // other two are still processed.
    line.delayAndCopy (in, out, 3, 4);

    EXPECT_EQ (std::vector<float> (outputs[0], outputs[0] + 4), (std::vector<float> { 0, 0, 1, 2 }));
    EXPECT_EQ (std::vector<float> (outputs[1], outputs[1] + 4), (std::vector<float> { 0, 0, 10, 20 }));
    EXPECT_EQ (outputs[2][0], -5.0f); // beyond the prepared channels: untouched
}

TEST (DryDelayCompensatorTests, PrimingByAdvanceContinuesSeamlesslyIntoDelayAndCopy)
{
    DryDelayCompensator line;
    line.prepare (1, 3);
    line.setLatency (3);

    const auto input = numbered (12);
    juce::AudioBuffer<float> first (1, 5);
    first.copyFrom (0, 0, input.data(), 5);
    line.advanceFromBlock (lumora::graph::AudioView (first), 5);
    EXPECT_EQ (first.getSample (0, 0), 1.0f); // write-only

    // Continues at the sixth sample. The five samples advanced before have left 3, 4 and 5 in the
    // ring, so the first output here must be 3.
    const float* in[] = { input.data() + 5 };
    std::vector<float> output (7);
    float* out[] = { output.data() };
    line.delayAndCopy (in, out, 1, 7);

    // Sample i of this block is number i + 5 of the whole signal, less the latency of 3: output 0
    // is input[2] = 3 and output 6 is input[8] = 9.
    for (int i = 0; i < 7; ++i)
        EXPECT_FLOAT_EQ (output[(size_t) i], input[(size_t) (i + 5 - 3)]);
}

TEST (DryDelayCompensatorTests, InPlaceExchangeDelaysTheBlockAndKeepsTheInput)
{
    DryDelayCompensator line;
    line.prepare (2, 4);
    line.setLatency (4);

    int next = 1;

    for (int b = 0; b < 3; ++b)
    {
        juce::AudioBuffer<float> block (2, 3);

        for (int s = 0; s < 3; ++s)
        {
            block.setSample (0, s, (float) (next + s));
            // The second channel is the negated first, so mixed-up channels would show as a wrong
            // sign.
            block.setSample (1, s, (float) -(next + s));
        }

        line.exchangeInPlace (lumora::graph::AudioView (block), 3);

        for (int s = 0; s < 3; ++s)
        {
            // The latency of 4 is longer than the block of 3. The blocks 1 2 3, 4 5 6 and 7 8 9
            // come back as 0 0 0, 0 1 2 and 3 4 5.
            const int index = next + s - 4;
            EXPECT_EQ (block.getSample (0, s), index < 1 ? 0.0f : (float) index);
            EXPECT_EQ (block.getSample (1, s), index < 1 ? 0.0f : (float) -index);
        }

        next += 3;
    }
}

TEST (DryDelayCompensatorTests, SetLatencyAfterUseStartsWithZerosAgain)
{
    DryDelayCompensator line;
    line.prepare (1, 4);
    line.setLatency (2);
    delayInBlocks (line, numbered (10), 3);

    // The value is the same as before, yet the call must still clear the ring. Otherwise the old
    // samples 9 and 10 would come out ahead of 50.
    line.setLatency (2);
    const auto output = delayInBlocks (line, numbered (4, 50.0f), 4);
    EXPECT_EQ (output, (std::vector<float> { 0, 0, 50, 51 }));
}

TEST (DryDelayCompensatorTests, PrepareKeepsLargeEnoughStorageAndReallocatesExactlyOtherwise)
{
    DryDelayCompensator line;
    line.prepare (4, 100);
    EXPECT_EQ (line.getStorageChannels(), 4);
    EXPECT_EQ (line.getCapacity(), 100);
    EXPECT_FALSE (line.isActive());

    line.setLatency (10);
    line.prepare (2, 50); // fits: kept, content included, but inactive again
    EXPECT_EQ (line.getStorageChannels(), 4);
    EXPECT_EQ (line.getCapacity(), 100);
    EXPECT_EQ (line.getActiveChannels(), 2);
    EXPECT_FALSE (line.isActive());
    EXPECT_EQ (line.getWritePosition(), 0);

    // Reallocation follows the request and not the larger of old and new sizes, so four stored
    // channels become two.
    line.prepare (2, 200); // too short: exactly the new shape, the channel count shrinking
    EXPECT_EQ (line.getStorageChannels(), 2);
    EXPECT_EQ (line.getCapacity(), 200);

    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ (line.delayBuffer.getMagnitude (ch, 0, 200), 0.0f);
}

TEST (DryDelayCompensatorTests, BlockOperationsAllocateNothing)
{
    DryDelayCompensator line;
    line.prepare (2, 64);
    line.setLatency (37);

    juce::AudioBuffer<float> input (2, 512), output (2, 512);
    input.clear();
    output.clear();
    lumora::graph::AudioView view (input);

    // Counting starts after the buffers, the view and the line's storage exist, so just the three
    // block calls are measured. With 512 samples and a latency of 37, the ring wraps repeatedly
    // within each call.
    lumora::test::ScopedAllocationCounter counter;
    line.delayAndCopy (input.getArrayOfReadPointers(), output.getArrayOfWritePointers(), 2, 512);
    line.advanceFromBlock (view, 512);
    line.exchangeInPlace (view, 512);
    EXPECT_EQ (counter.getCount(), 0u);
}

//==============================================================================
TEST (LumoraMixTests, BlendLawsAtHalfMix)
{
    struct Case
    {
        bool equalPower;
        float dry;
        float wet;
        float expected;
    };

    // Linear gains at 0.5 give 0.5 * 1 + 0.5 * 2 = 1.5. Equal-power gains are square roots, so two
    // inputs of 1 give 2 * sqrt (0.5), about 1.414.
    for (const auto& c : { Case { false, 1.0f, 2.0f, 1.5f }, Case { true, 1.0f, 1.0f, std::sqrt (2.0f) } })
    {
        SCOPED_TRACE (c.equalPower ? "equal power" : "linear");
        auto smoother = smootherAt (0.5f, 100);
        std::vector<float> dry (8, c.dry), wet (8, c.wet);
        const float* dryChannels[] = { dry.data() };
        float* wetChannels[] = { wet.data() };

        if (c.equalPower)
            LumoraMix::applySmoothEqualPowerCrossfade (dryChannels, wetChannels, 1, 8, smoother, 0.5f);
        else
            LumoraMix::applySmoothLinearCrossfade (dryChannels, wetChannels, 1, 8, smoother, 0.5f);

        for (float sample : wet)
            EXPECT_NEAR (sample, c.expected, 1.0e-6f);
    }
}

TEST (LumoraMixTests, RampFromWetToDryEndsExactlyDryAndThenHoldsTheTarget)
{
    constexpr int ramp = 16;
    auto smoother = smootherAt (1.0f, ramp);
    std::vector<float> dry (32, 1.0f), wet (32, 3.0f);
    const float* dryChannels[] = { dry.data() };
    float* wetChannels[] = { wet.data() };

    LumoraMix::applySmoothLinearCrossfade (dryChannels, wetChannels, 1, 32, smoother, 0.0f);

    // The smoother steps before the first sample is blended: the mix is 15/16, which gives 1 + 2 *
    // 0.9375 = 2.875.
    EXPECT_GT (wet[0], 2.8f);                   // still almost fully wet
    EXPECT_EQ (wet[(size_t) ramp - 1], 1.0f);   // the last ramp step lands exactly on dry
    for (size_t s = ramp; s < wet.size(); ++s)
        EXPECT_EQ (wet[s], 1.0f);

    // A strict fall from sample to sample shows that the mix moves per sample and not once per
    // block.
    for (size_t s = 1; s < (size_t) ramp; ++s)
        EXPECT_LT (wet[s], wet[s - 1]);

    EXPECT_FALSE (smoother.isSmoothing());
}

TEST (LumoraMixTests, ConvergedSmootherBlendsTheWholeBlockAlike)
{
    auto smoother = smootherAt (0.3f, 50);
    std::vector<float> left (64, 1.0f), right (64, -1.0f), wetL (64, 0.0f), wetR (64, 2.0f);
    const float* dry[] = { left.data(), right.data() };
    float* wet[] = { wetL.data(), wetR.data() };

    // Both channels must see the same mix: 0.7 * 1 + 0.3 * 0 = 0.7 on the left and 0.7 * -1 + 0.3
    // * 2 = -0.1 on the right.
    LumoraMix::applySmoothLinearCrossfade (dry, wet, 2, 64, smoother, 0.3f);

    for (size_t s = 0; s < 64; ++s)
    {
        EXPECT_FLOAT_EQ (wetL[s], 0.7f);
        EXPECT_FLOAT_EQ (wetR[s], -0.7f + 0.6f);
    }
}

TEST (LumoraMixTests, MixValuesOutsideTheRange)
{
    struct Case
    {
        bool equalPower;
        float mix;
        float dryGain;
        float wetGain;
    };

    // The equal-power law takes a negative amount as zero before the square root, so a mix of 1.2
    // gives no dry signal and a wet gain of about 1.095. The linear law does not clamp: -0.2 * 1 +
    // 1.2 * 10 = 11.8. With NaN both equal-power gains become 0, which keeps NaN out of the audio.
    const Case cases[] = {
        { true, 1.2f, 0.0f, std::sqrt (1.2f) },
        { false, 1.2f, -0.2f, 1.2f },
        { true, -0.5f, std::sqrt (1.5f), 0.0f },
        { true, std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.mix << (c.equalPower ? " equal power" : " linear"));
        MixSmoother smoother;
        smoother.reset (0);
        smoother.setCurrentAndTargetValue (c.mix);

        // Dry 1 and wet 10 separate the two gains in one number.
        std::vector<float> dry (4, 1.0f), wet (4, 10.0f);
        const float* dryChannels[] = { dry.data() };
        float* wetChannels[] = { wet.data() };

        if (c.equalPower)
            LumoraMix::applySmoothEqualPowerCrossfade (dryChannels, wetChannels, 1, 4, smoother, c.mix);
        else
            LumoraMix::applySmoothLinearCrossfade (dryChannels, wetChannels, 1, 4, smoother, c.mix);

        EXPECT_NEAR (wet[3], c.dryGain + 10.0f * c.wetGain, 1.0e-5f);
    }
}

// The ramp has to keep its timing when there is nothing to blend, and with zero channels the null
// pointer arrays are not read. 40 of 100 steps give 0.4; the next 100 exceed the 60 that remain
// and stop at the target.
TEST (LumoraMixTests, NoChannelsStillAdvanceTheSmoother)
{
    auto smoother = smootherAt (0.0f, 100);
    LumoraMix::applySmoothLinearCrossfade (nullptr, nullptr, 0, 40, smoother, 1.0f);
    EXPECT_NEAR (smoother.getCurrentValue(), 0.4f, 1.0e-6f);

    LumoraMix::applySmoothEqualPowerCrossfade (nullptr, nullptr, 0, 100, smoother, 1.0f);
    EXPECT_EQ (smoother.getCurrentValue(), 1.0f);
    EXPECT_FALSE (smoother.isSmoothing());
}

TEST (LumoraMixTests, SkipSmootherMovesWithoutAudioAndIgnoresTheSameTarget)
{
    auto smoother = smootherAt (0.0f, 10);
    LumoraMix::skipSmoother (smoother, 1.0f, 4);
    EXPECT_NEAR (smoother.getCurrentValue(), 0.4f, 1.0e-6f);

    // A target within float precision of the current one does not restart the ramp.
    LumoraMix::skipSmoother (smoother, 1.0f + std::numeric_limits<float>::epsilon() * 0.5f, 0);
    // Three more steps of the original ramp lead from 0.4 to 0.7. A ramp restarted at 0.4 over ten
    // steps would have reached just 0.58.
    LumoraMix::skipSmoother (smoother, 1.0f, 3);
    EXPECT_NEAR (smoother.getCurrentValue(), 0.7f, 1.0e-6f);

    // Skipping more steps than remain stops at the target without overshooting.
    LumoraMix::skipSmoother (smoother, 1.0f, 50);
    EXPECT_EQ (smoother.getCurrentValue(), 1.0f);
    EXPECT_FALSE (smoother.isSmoothing());

    // With a ramp of 0 steps the value jumps.
    auto immediate = smootherAt (0.2f, 0);
    LumoraMix::skipSmoother (immediate, 0.9f, 1);
    EXPECT_EQ (immediate.getCurrentValue(), 0.9f);
}
