/*
 * Checks that the limiter core and the node it drives agree on latency, loaded parameter ranges,
 * unprepared operation and true-peak limiting. The tests connect a node and a core made with the
 * same id, then read the node's parameters, the core's reported latency or the processed buffer.
 * Audio goes through the core in place, so a block holds the input before the call and the output
 * after it.
 */
#include <gtest/gtest.h>

#include "Support/DynamicsTestSignals.h"
#include "Support/NodeTestRunners.h"
#include "lumora_core/Models/LumoraNodes/LumoraLimiterProcessingCore.h"
#include "lumora_core/dsp/TruePeakMeter.h"

#include <cmath>
#include <functional>
#include <memory>

using LumoraNodes::LumoraLimiterNode;
using lumora::test::processThroughCore;

namespace
{
constexpr double testRate = 48000.0;
constexpr int testBlock = 512;

} // namespace

TEST (LimiterProcessingCoreTests, LatencyFollowsTheNodeAndTheDryPathIsDelayedToMatch)
{
    auto node = std::make_shared<LumoraLimiterNode> (2);
    LumoraLimiterProcessingCore core (2);
    EXPECT_EQ (core.getLatencySamples(), 0) << "no node yet";

    core.onConnectedToUnifiedNode (node);
    core.setParameterImpl ("mix", 0.5f);
    core.prepareProcessing (testRate, testBlock);
    EXPECT_EQ (core.getLatencySamples(), 240);

    // A quiet impulse passes the limiter unchanged: dry and wet both arrive 240
    // frames late, so the blend holds one impulse there and nothing at frame 0.
    auto buffer = lumora::test::constantBuffer (2, testBlock, 0.0f);
    // Without the matching delay, the 0.5 mix would split the impulse into about 0.125 at frame 0
    // and 0.125 at frame 240, and all three checks below would fail.
    buffer.setSample (0, 0, 0.25f);
    processThroughCore (core, buffer);

    EXPECT_EQ (buffer.getSample (0, 0), 0.0f);
    EXPECT_NEAR (buffer.getSample (0, 240), 0.25f, 1.0e-6f);
    EXPECT_NEAR (lumora::test::peakOf (buffer, 0, testBlock), 0.25f, 1.0e-6f);
}

TEST (LimiterProcessingCoreTests, ReplayLimitsLoadedValues)
{
    struct Case
    {
        const char* id;
        float loaded;
        float reaching;
    };

    const Case cases[] = { { "ceiling", 3.0f, 0.0f }, { "ceiling", -40.0f, -30.0f }, { "release", 5.0f, 5.0f } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.id << " " << c.loaded);
        auto node = std::make_shared<LumoraLimiterNode> (3);
        LumoraLimiterProcessingCore core (3);
        core.onConnectedToUnifiedNode (node);

        // The value is written straight into the saved tree, so it has not been through a
        // parameter setter and loadState has to bring it into range: a ceiling of 3 comes out as 0
        // and -40 as -30, while a release of 5 is already allowed and stays 5.
        auto state = core.saveState();
        state.setProperty (c.id, c.loaded, nullptr);
        ASSERT_TRUE (core.loadState (state));
        EXPECT_FLOAT_EQ (node->getParameterAdapter()->getParameterValue (c.id), c.reaching);
    }
}

TEST (LimiterProcessingCoreTests, AnUnpreparedNodeLeavesTheBlockUnchanged)
{
    auto node = std::make_shared<LumoraLimiterNode> (4);
    LumoraLimiterProcessingCore core (4);
    // Preparing before connecting covers the order in which the node arrives late and takes the
    // rate and block size the core already has.
    core.prepareProcessing (testRate, testBlock);
    core.onConnectedToUnifiedNode (node);

    // The connected node is prepared by the core; preparing it at 0 Hz clears that.
    node->performCommonPreparation (0.0, testBlock);
    ASSERT_FALSE (node->isProcessingPrepared());

    // 3.0 is far above full scale, so any gain reduction would show. Frame 0 would also differ if
    // the block went through a delay that starts silent.
    auto buffer = lumora::test::constantBuffer (2, testBlock, 3.0f);
    processThroughCore (core, buffer);
    EXPECT_EQ (buffer.getSample (0, 0), 3.0f);
    EXPECT_EQ (buffer.getSample (1, testBlock - 1), 3.0f);

    EXPECT_EQ (core.getCoreType(), "Limiter");
    EXPECT_EQ (core.getNumInputChannels(), -1);
}

//==============================================================================
namespace
{
/** Test tones whose crests fall between the samples. */
struct InterSampleTone
{
    const char* name;
    std::function<float (int, double)> sample; // (frame, rate)
};

// The samples of the first tone are all about 0.707 in size while the wave reaches 1.0, so a
// sample-peak detector reads it 3 dB too low. The square's 0.9 is only just above the -1 dB
// ceiling of about 0.891, and its period of 9.6 frames at 48 kHz keeps moving the edges relative
// to the samples.
const InterSampleTone interSampleTones[] {
    { "fs/4 at 45 degrees", [] (int t, double) { return (float) std::sin (juce::MathConstants<double>::halfPi * t + juce::MathConstants<double>::pi / 4.0); } },
    { "0.3 fs", [] (int t, double) { return (float) std::sin (juce::MathConstants<double>::twoPi * 0.3 * t + 0.3); } },
    { "0.45 fs", [] (int t, double) { return (float) std::sin (juce::MathConstants<double>::twoPi * 0.45 * t + 0.7); } },
    { "5 kHz square", [] (int t, double rate) { return std::fmod (5000.0 * t / rate, 1.0) < 0.5 ? 0.9f : -0.9f; } },
};

/** A limiter core with true peak on and a -1 dB ceiling, prepared the way the
    graph prepares it: the input channel count resolved first. */
struct TruePeakCore
{
    TruePeakCore (int channels, double rate, float knee = 50.0f) : node (std::make_shared<LumoraLimiterNode> (7)), core (7)
    {
        core.onConnectedToUnifiedNode (node);
        core.setParameterImpl ("ceiling", -1.0f);
        core.setParameterImpl ("knee", knee);
        core.setParameterImpl ("truePeak", 1.0f);
        core.setResolvedInputChannelCount (channels);
        core.prepareProcessing (rate, testBlock);
    }

    std::shared_ptr<LumoraLimiterNode> node;
    LumoraLimiterProcessingCore core;
};
} // namespace

TEST (LimiterProcessingCoreTests, TruePeakHoldsTheCeilingBetweenSamplesForOneToEightChannels)
{
    for (float knee : { 0.0f, 50.0f })
    for (double rate : { 44100.0, 48000.0 })
    for (int channels : { 1, 2, 6, 8 })
    for (const auto& tone : interSampleTones)
    {
        SCOPED_TRACE (testing::Message() << tone.name << ", " << channels << " channels at " << rate << " Hz, knee " << knee);
        TruePeakCore fixture (channels, rate, knee);
        ASSERT_TRUE (fixture.node->isTruePeakEngaged());
        // True peak adds the delay of two oversamplers, one for detection and one for clipping, to
        // the lookahead, and the core has to report the sum.
        EXPECT_EQ (fixture.core.getLatencySamples(),
                   fixture.node->getLookaheadSamples() + fixture.node->getDetectionOversampler().getLatencySamples()
                       + fixture.node->getClipOversampler().getLatencySamples());

        lumora::TruePeakMeter meter (channels);
        meter.prepare (rate, testBlock, channels);

        juce::AudioBuffer<float> block (channels, testBlock);
        // 0.4 seconds in whole blocks: 37 blocks at 48 kHz and 34 at 44.1 kHz.
        const int blocks = (int) (0.4 * rate) / testBlock;

        for (int b = 0; b < blocks; ++b)
        {
            // The frame number runs on across blocks, so no false step appears at a block edge.
            // Each further channel is 5% of full level quieter, so the eighth plays at 0.65.
            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < testBlock; ++i)
                    block.setSample (ch, i, tone.sample (b * testBlock + i, rate) * (1.0f - 0.05f * (float) ch));

            processThroughCore (fixture.core, block);

            // The whole output, from the silence of the latency through the
            // tone's onset: a meter started inside the tone would read its
            // own start-up.
            meter.processBlock (block);
        }

        EXPECT_LE (meter.getMaxPeakDb(), -1.0 + 0.1);
        EXPECT_GT (meter.getMaxPeakDb(), -1.0 - 6.0) << "the tone is limited, not silenced";
    }
}

TEST (LimiterProcessingCoreTests, TruePeakOutputIsDelayedByTheReportedLatencyAndWideInputsUseSamplePeaks)
{
    struct Case
    {
        int channels;
        bool truePeak;
    };

    // Eight channels still engage true peak in the test above. Nine and sixteen fall back to
    // sample peaks, which leaves only the lookahead as latency.
    for (double rate : { 44100.0, 48000.0 })
    for (const auto& c : { Case { 1, true }, Case { 6, true }, Case { 9, false }, Case { 16, false } })
    {
        SCOPED_TRACE (testing::Message() << c.channels << " channels at " << rate << " Hz");
        TruePeakCore fixture (c.channels, rate);
        EXPECT_EQ (fixture.node->isTruePeakEngaged(), c.truePeak);

        // Rounded up, 5 ms gives 221 frames at 44.1 kHz (from 220.5) and 240 at 48 kHz.
        const int lookahead = (int) std::ceil (rate * 0.005);
        const int latency = fixture.core.getLatencySamples();

        if (c.truePeak)
            EXPECT_GT (latency, lookahead);
        else
            EXPECT_EQ (latency, lookahead);

        // A quiet click passes unreduced: it comes out after the reported latency.
        juce::AudioBuffer<float> block (c.channels, 4 * testBlock);
        block.clear();

        for (int ch = 0; ch < c.channels; ++ch)
            block.setSample (ch, 100, 0.25f);

        processThroughCore (fixture.core, block);

        for (int ch = 0; ch < c.channels; ++ch)
        {
            // The strict comparison keeps the first of equal peaks. A silent channel leaves the
            // index at 0, which cannot match 100 plus the latency, so a lost channel fails.
            int loudest = 0;

            for (int i = 1; i < block.getNumSamples(); ++i)
                if (std::abs (block.getSample (ch, i)) > std::abs (block.getSample (ch, loudest)))
                    loudest = i;

            EXPECT_EQ (loudest, 100 + latency) << "channel " << ch;
        }
    }
}
