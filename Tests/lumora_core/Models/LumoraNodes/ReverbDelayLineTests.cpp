#include <gtest/gtest.h>

#include "lumora_core/Models/LumoraNodes/ReverbDelayLine.h"

#include <cmath>

namespace
{
/** Runs the same push and pop sequence through the JUCE line and ours, with a
    delay that changes every sample, and counts the samples that differ. */
template <typename Interpolation>
int countDifferencesFromJuceLine (int maximumDelay, bool popBeforePush, int seed)
{
    juce::dsp::DelayLine<float, Interpolation> reference (maximumDelay);
    ReverbDelayLine<Interpolation> line (maximumDelay);
    const juce::dsp::ProcessSpec spec { 48000.0, 64, 1 };
    reference.prepare (spec);
    line.prepare (spec);

    juce::Random random (seed);
    int differences = 0;

    for (int n = 0; n < 20000; ++n)
    {
        const float input = random.nextFloat() * 2.0f - 1.0f;
        // From 2 samples on, where a read before the push never reaches the
        // slot about to be written, to three below the maximum, where the
        // JUCE line's interpolation does not wrap onto new samples.
        const float delay = 2.0f + random.nextFloat() * (float) (maximumDelay - 5);
        float expected = 0.0f, actual = 0.0f;

        if (popBeforePush)
        {
            expected = reference.popSample (0, delay);
            actual = line.popSample (0, delay);
            reference.pushSample (0, input);
            line.pushSample (0, input);
        }
        else
        {
            reference.pushSample (0, input);
            line.pushSample (0, input);
            expected = reference.popSample (0, delay);
            actual = line.popSample (0, delay);
        }

        differences += std::abs (expected - actual) > 1.0e-6f ? 1 : 0;
    }

    return differences;
}
} // namespace

TEST (ReverbDelayLineTest, ReadsMatchTheJuceLineForEveryInterpolationAndOrder)
{
    using namespace juce::dsp::DelayLineInterpolationTypes;

    for (bool popFirst : { true, false })
    {
        SCOPED_TRACE (popFirst ? "pop before push" : "push before pop");
        EXPECT_EQ (countDifferencesFromJuceLine<Linear> (300, popFirst, 1), 0);
        EXPECT_EQ (countDifferencesFromJuceLine<Lagrange3rd> (300, popFirst, 2), 0);
        EXPECT_EQ (countDifferencesFromJuceLine<Thiran> (300, popFirst, 3), 0);
    }
}

TEST (ReverbDelayLineTest, TapReadsKeepThePositionAndDelaysAreClampedToTheMaximum)
{
    ReverbDelayLine<juce::dsp::DelayLineInterpolationTypes::Linear> line (8);
    line.prepare ({ 48000.0, 16, 2 });

    for (int n = 1; n <= 20; ++n)
    {
        line.pushSample (0, (float) n);
        line.pushSample (1, (float) -n);

        if (n < 20)
        {
            line.popSample (0);
            line.popSample (1);
        }
    }

    // The last value pushed is 20; a tap at delay d reads 20 - d.
    EXPECT_EQ (line.popSample (0, 3.0f, false), 17.0f);
    EXPECT_EQ (line.popSample (0, 2.5f, false), 17.5f);
    EXPECT_EQ (line.popSample (1, 3.0f, false), -17.0f);
    EXPECT_EQ (line.popSample (0, 50.0f, false), 12.0f) << "held at the maximum of 8";
    EXPECT_EQ (line.getDelay(), 8.0f);

    line.reset();
    EXPECT_EQ (line.popSample (0, 3.0f, false), 0.0f);
}
