/*
 * Feeds synthetic 48 kHz tones to a THDCalculator and checks the distortion, fundamental and
 * harmonic levels it reads. The tone helper builds the buffers; each test prepares its own
 * calculator, processes one or more buffers and then asks the getters. An analysis runs once 2048
 * samples have gathered, so a 2048-sample buffer gives exactly one. Tests that check a percentage
 * closely use frequencies that are whole multiples of binWidth.
 */
#include <gtest/gtest.h>

#include "lumora_core/dsp/THDCalculator.h"

#include <cmath>

using LumoraDSP::THDCalculator;

namespace
{
constexpr double pi = juce::MathConstants<double>::pi;
// Spacing of a 2048-point spectrum at 48 kHz: 23.4375 Hz. A tone at k * binWidth makes exactly k
// periods in one analysis, while 1000 Hz makes 42.67 and spreads over neighbouring bins.
constexpr double binWidth = 48000.0 / 2048.0;

/** A sine plus harmonics (relative amplitudes), one channel or more. */
juce::AudioBuffer<float> tone (int n, double frequency, float amplitude, std::vector<std::pair<int, float>> harmonics = {},
                               int channels = 1, int toneChannel = 0)
{
    juce::AudioBuffer<float> buffer (channels, n);
    // Channels other than toneChannel stay at zero, so a test can tell which channel the
    // calculator listens to.
    buffer.clear();

    for (int i = 0; i < n; ++i)
    {
        // Harmonics are added to a fundamental of 1 and the sum is scaled afterwards, so a level
        // of 0.2 means 20 % of the fundamental at any amplitude.
        double v = std::sin (2.0 * pi * frequency * i / 48000.0);

        for (auto [h, level] : harmonics)
            v += level * std::sin (2.0 * pi * frequency * h * i / 48000.0);

        buffer.setSample (toneChannel, i, amplitude * (float) v);
    }

    return buffer;
}
} // namespace

TEST (THDCalculator, PureSineHasNoDistortion)
{
    THDCalculator thd;
    thd.prepare (48000.0);
    EXPECT_TRUE (thd.processBuffer (tone (2048, 1000.0, 0.5f)));

    EXPECT_TRUE (thd.hasValidFundamental());
    // The reading is a bin centre: 1000 / 23.4375 = 42.67, the nearest bin is 43, and 43 * 23.4375
    // = 1007.8125.
    EXPECT_EQ (thd.getFundamentalFrequency(), 1007.8125f);
    EXPECT_LT (thd.getTHDPercent(), 0.1f);
    EXPECT_GE (thd.getTHDPercent(), 0.0f);
    EXPECT_NEAR (thd.getFundamentalLevelDb(), 20.0f * std::log10 (0.5f / 4.0f), 1.5f); // Hann: a quarter of the amplitude
    EXPECT_EQ (thd.getSamplesProcessed(), 2048);
}

TEST (THDCalculator, SecondHarmonicAtTwentyPercent)
{
    THDCalculator thd;
    thd.prepare (48000.0);
    const double f = 20.0 * binWidth; // on a bin, so that no leakage blurs the measure
    thd.processBuffer (tone (2048, f, 0.4f, { { 2, 0.2f } }));

    EXPECT_NEAR (thd.getTHDPercent(), 20.0f, 0.5f);

    // Index 0 is the second harmonic, the one that was added; the nine above it hold no more than
    // leakage and rounding.
    const float second = thd.getHarmonicLevelDb (0);
    for (int i = 1; i < 10; ++i)
        EXPECT_LT (thd.getHarmonicLevelDb (i), second) << i;
}

TEST (THDCalculator, NoFundamentalKeepsTheLastDistortion)
{
    THDCalculator thd;
    thd.prepare (48000.0);
    thd.processBuffer (tone (2048, 20.0 * binWidth, 0.4f, { { 3, 0.1f } }));
    const float measured = thd.getTHDPercent();
    ASSERT_NEAR (measured, 10.0f, 0.5f);

    // Both silence and a tone at -70 dB must count as no fundamental. The levels then fall to the
    // -120 dB floor, but the percentage keeps the value of the last good analysis.
    for (float amplitude : { 0.0f, juce::Decibels::decibelsToGain (-70.0f) })
    {
        thd.processBuffer (tone (2048, 1000.0, amplitude));
        EXPECT_FALSE (thd.hasValidFundamental()) << amplitude;
        EXPECT_EQ (thd.getFundamentalFrequency(), 0.0f);
        EXPECT_EQ (thd.getFundamentalLevelDb(), -120.0f);

        for (int i = 0; i < 10; ++i)
            EXPECT_EQ (thd.getHarmonicLevelDb (i), -120.0f);

        EXPECT_EQ (thd.getTHDPercent(), measured);
    }
}

TEST (THDCalculator, InvalidRatesBecome48k)
{
    for (double rate : { 0.0, -44100.0 })
    {
        THDCalculator thd;
        thd.prepare (rate);
        // The tone is made for 48 kHz, so it lands on 1007.8125 Hz only if prepare replaced the
        // bad rate by 48000. The 4096 samples run two analyses.
        thd.processBuffer (tone (4096, 1000.0, 0.5f, { { 2, 0.05f } }));
        EXPECT_TRUE (std::isfinite (thd.getTHDPercent()));
        EXPECT_GE (thd.getTHDPercent(), 0.0f);
        EXPECT_EQ (thd.getFundamentalFrequency(), 1007.8125f);
    }
}

TEST (THDCalculator, ResetClearsEverything)
{
    THDCalculator thd;
    thd.prepare (48000.0);
    thd.processBuffer (tone (2048, 20.0 * binWidth, 0.4f, { { 2, 0.1f } }));
    ASSERT_GT (thd.getTHDPercent(), 1.0f);

    thd.reset();
    EXPECT_EQ (thd.getTHDPercent(), 0.0f);
    EXPECT_EQ (thd.getSmoothedTHDPercent(), 0.0f);
    EXPECT_EQ (thd.getSamplesProcessed(), 0);
    EXPECT_FALSE (thd.hasValidFundamental());
    EXPECT_EQ (thd.getHarmonicLevelDb (0), -120.0f);
}

TEST (THDCalculator, AnalysesEvery2048Samples)
{
    THDCalculator thd;
    thd.prepare (48000.0);
    const auto signal = tone (2048, 1000.0, 0.5f);

    // 1000 samples are too few for an analysis; the next 1048 complete the 2048, so the second
    // call is the one that returns true.
    juce::AudioBuffer<float> first (1, 1000), second (1, 1048);
    first.copyFrom (0, 0, signal, 0, 0, 1000);
    second.copyFrom (0, 0, signal, 0, 1000, 1048);

    EXPECT_FALSE (thd.processBuffer (first));
    EXPECT_FALSE (thd.hasValidFundamental());
    EXPECT_TRUE (thd.processBuffer (second));
    EXPECT_TRUE (thd.hasValidFundamental());
    EXPECT_EQ (thd.getSamplesProcessed(), 2048);
}

TEST (THDCalculator, OnlyChannelZeroAndNonEmptyBuffersCount)
{
    THDCalculator thd;
    thd.prepare (48000.0);

    EXPECT_FALSE (thd.processBuffer (juce::AudioBuffer<float> (0, 512)));
    EXPECT_FALSE (thd.processBuffer (juce::AudioBuffer<float> (1, 0)));
    EXPECT_EQ (thd.getSamplesProcessed(), 0);

    thd.processBuffer (tone (2048, 1000.0, 0.5f, {}, 2, 1)); // the tone is on channel 1
    EXPECT_FALSE (thd.hasValidFundamental());

    thd.processBuffer (tone (2048, 1000.0, 0.5f, {}, 2, 0));
    EXPECT_TRUE (thd.hasValidFundamental());
}

TEST (THDCalculator, SmoothingApproachesASteadyValue)
{
    THDCalculator thd;
    thd.prepare (48000.0);
    // 16 bins are 16 whole periods in 2048 samples, so all three blocks hold the same waveform and
    // give the same percentage.
    const auto signal = tone (2048 * 3, 16.0 * binWidth, 0.4f, { { 2, 0.1f } }); // whole periods per analysis

    juce::AudioBuffer<float> block (1, 2048);
    float expected = 0.0f;

    for (int analysis = 0; analysis < 3; ++analysis)
    {
        block.copyFrom (0, 0, signal, 0, 2048 * analysis, 2048);
        ASSERT_TRUE (thd.processBuffer (block));
        const float steady = thd.getTHDPercent();
        ASSERT_NEAR (steady, 10.0f, 0.2f);
        // The smoothed value starts at 0 and moves a fifth of the way each time: for a steady 10 %
        // it reads about 2, 3.6 and 4.88.
        expected = expected * 0.8f + steady * 0.2f;
        EXPECT_NEAR (thd.getSmoothedTHDPercent(), expected, 1.0e-4f) << analysis;
    }

    EXPECT_NEAR (thd.getSmoothedTHDPercent(), 10.0f * (1.0f - 0.8f * 0.8f * 0.8f), 0.1f);
}

TEST (THDCalculator, HarmonicLevelsStayInRange)
{
    THDCalculator thd;
    thd.prepare (48000.0);
    thd.setWindowingEnabled (false);
    // Strong harmonics without a window push against the limits: sqrt(0.81 + 0.81 + 0.25) is 1.37
    // times the fundamental, yet the reading must not pass 100 %.
    thd.processBuffer (tone (2048, 40.0 * binWidth, 1.0f, { { 2, 0.9f }, { 3, 0.9f }, { 5, 0.5f } }));

    for (int i = 0; i < 10; ++i)
    {
        EXPECT_LE (thd.getHarmonicLevelDb (i), 40.0f);
        EXPECT_GE (thd.getHarmonicLevelDb (i), -120.0f);
    }

    EXPECT_LE (thd.getTHDPercent(), 100.0f);
    // Valid indices are 0 to 9; one past either end reads as the floor instead of touching memory
    // outside the table.
    EXPECT_EQ (thd.getHarmonicLevelDb (10), -120.0f);
    EXPECT_EQ (thd.getHarmonicLevelDb (-1), -120.0f);

    // A search range without bins in it finds nothing.
    thd.setFundamentalRange (500.0f, 500.0f);
    thd.processBuffer (tone (2048, 500.0, 0.5f));
    EXPECT_FALSE (thd.hasValidFundamental());
}
