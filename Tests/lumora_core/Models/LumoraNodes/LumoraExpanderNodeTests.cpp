/*
 * Feeds an expander node steady levels, silence, non-finite samples and stepped tones, and
 * compares what comes out with a static curve: 0 dB gain above the threshold, and below it -(ratio
 * - 1) times the distance in dB, held at the range. Most tests build a PreparedExpander, which
 * sets the parameters and prepares the node, and then push blocks through it. Envelope, gain and
 * smoothing live in the node and carry over from block to block, so the level checks read the end
 * of a run, where the gain has settled.
 */
#include <gtest/gtest.h>

#include "Support/DynamicsTestSignals.h"
#include "Support/NodeTestRunners.h"
#include "lumora_core/Models/LumoraNodes/LumoraExpanderNode.h"

#include <cmath>
#include <limits>

using LumoraNodes::LumoraExpanderNode;
using LumoraNodes::MacroBindability;
using LumoraNodes::MacroParamClass;
using LumoraNodes::MacroSafety;
using lumora::test::amplitudeToDb;
using lumora::test::constantBuffer;
using lumora::test::dbToAmplitude;
using lumora::test::processAsGraphEntry;

namespace
{
constexpr double testRate = 48000.0;
constexpr int testBlock = 512;

struct PreparedExpander
{
    PreparedExpander (float threshold, float ratio, float range) : node (3, threshold)
    {
        // Ratio and range are set before preparation, so the first block starts at these values
        // with no glide from the defaults.
        node.setRatio (ratio);
        node.setRange (range);
        node.performCommonPreparation (testRate, testBlock);
    }

    /** Processes `blocks` blocks of a DC level and returns the last one. */
    juce::AudioBuffer<float> runConstant (int channels, float value, int blocks)
    {
        return lumora::test::runConstantBlocks (node, channels, testBlock, value, blocks);
    }

    LumoraExpanderNode node;
};
} // namespace

TEST (LumoraExpanderNodeTests, SettledGainFollowsRatioAndRange)
{
    struct Case
    {
        const char* name;
        float threshold, ratio, range, inputDb, expectedGainDb;
    };

    // With the input 10 dB below the threshold, a ratio of 2 gives -(2 - 1) * 10 = -10 dB. A ratio
    // of 20 asks for -190 dB, so the range alone decides the result: -20 dB or -80 dB.
    const Case cases[] = {
        { "above the threshold passes", -40.0f, 2.0f, -80.0f, -30.0f, 0.0f },
        { "10 dB below at 1:2", -40.0f, 2.0f, -80.0f, -50.0f, -10.0f },
        { "the range stops a steep ratio", -40.0f, 20.0f, -20.0f, -50.0f, -20.0f },
        { "the full range limits the attenuation", -40.0f, 20.0f, -80.0f, -50.0f, -80.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A new node for each case keeps the envelope of the previous one out of the result.
        PreparedExpander fixture (c.threshold, c.ratio, c.range);
        const float input = dbToAmplitude (c.inputDb);

        // 100 blocks are about a second: the 5 ms attack has long settled.
        const auto out = fixture.runConstant (2, input, 100);

        for (int ch = 0; ch < 2; ++ch)
            EXPECT_NEAR (amplitudeToDb (out.getSample (ch, testBlock - 1) / input), c.expectedGainDb, 0.01f);

        EXPECT_NEAR (fixture.node.getGainReductionDb(), c.expectedGainDb, 0.01f);
    }
}

TEST (LumoraExpanderNodeTests, SilenceReadsTheFullRange)
{
    // These numbers meet exactly at the limit: the envelope bottoms out at -96 dB, which is 80 dB
    // below the threshold, and at 1:2 that is -80 dB. The input level has a floor of its own at
    // -60 dB.
    PreparedExpander fixture (-16.0f, 2.0f, -80.0f);
    fixture.runConstant (2, 0.0f, 2);
    EXPECT_FLOAT_EQ (fixture.node.getGainReductionDb(), -80.0f);
    EXPECT_FLOAT_EQ (fixture.node.getEnvelopeDb(), -96.0f);
    EXPECT_EQ (fixture.node.getInputLevelDb(), -60.0f);
}

TEST (LumoraExpanderNodeTests, ManyChannelsShareOneGain)
{
    // Channel 1 at -51 dB would get -11 dB if it were measured alone. Each channel must show the
    // -10 dB that belongs to channel 0 at -50 dB.
    PreparedExpander fixture (-40.0f, 2.0f, -80.0f);
    constexpr int channels = 24;

    juce::AudioBuffer<float> buffer;

    for (int block = 0; block < 50; ++block)
    {
        // Processing overwrites the buffer, so the input levels are written afresh for each block.
        buffer = juce::AudioBuffer<float> (channels, testBlock);

        // Channel 0 carries the level the detector sees, the others less.
        for (int ch = 0; ch < channels; ++ch)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), dbToAmplitude (-50.0f - (float) ch), testBlock);

        fixture.node.processAudioBuffer (buffer);
    }

    for (int ch = 0; ch < channels; ++ch)
        EXPECT_NEAR (amplitudeToDb (buffer.getSample (ch, testBlock - 1) / dbToAmplitude (-50.0f - (float) ch)), -10.0f, 0.01f)
            << "channel " << ch;
}

TEST (LumoraExpanderNodeTests, NonFiniteSamplesBecomeZero)
{
    PreparedExpander fixture (-40.0f, 2.0f, -80.0f);
    // About 0.2 s at 0.5, roughly -6 dB, settles the gain at unity before the bad samples arrive.
    fixture.runConstant (2, 0.5f, 20);
    auto buffer = constantBuffer (2, testBlock, 0.5f);
    buffer.setSample (0, 5, std::numeric_limits<float>::quiet_NaN());
    buffer.setSample (1, 7, -std::numeric_limits<float>::infinity());
    fixture.node.processAudioBuffer (buffer);

    EXPECT_EQ (buffer.getSample (0, 5), 0.0f);
    EXPECT_EQ (buffer.getSample (1, 7), 0.0f);

    // A NaN that entered the detector's state would spread to later samples, so the whole block is
    // checked and not just the two replaced positions.
    for (int ch = 0; ch < 2; ++ch)
        for (int s = 0; s < testBlock; ++s)
            ASSERT_TRUE (std::isfinite (buffer.getSample (ch, s)));

    EXPECT_NEAR (buffer.getSample (0, 6), 0.5f, 1.0e-6f) << "a level above the threshold passes at unity";
}

TEST (LumoraExpanderNodeTests, ChangesJumpBeforeTheFirstBlockAndGlideAfter)
{
    PreparedExpander fixture (-40.0f, 2.0f, -80.0f);
    const int rangeKey = SmoothedParameterManager::keyFor ("range");
    const auto& smoothing = fixture.node.getSmoothedParameters();

    // The node is prepared but has not processed yet, so the new range applies at once.
    fixture.node.setRange (-20.0f);
    fixture.runConstant (1, 0.0f, 1);
    EXPECT_EQ (smoothing.getCurrentValue (rangeKey), -20.0f);
    EXPECT_FALSE (smoothing.isSmoothing (rangeKey));

    // 12 ms at 48000 Hz: 576 samples, longer than one block.
    fixture.node.setRange (-40.0f);
    // This block covers 512 of the 576 samples, so the glide is still running. The next block
    // covers the remaining 64 and lands on the target.
    fixture.runConstant (1, 0.0f, 1);
    EXPECT_TRUE (smoothing.isSmoothing (rangeKey));
    fixture.runConstant (1, 0.0f, 1);
    EXPECT_EQ (smoothing.getCurrentValue (rangeKey), -40.0f);
}

TEST (LumoraExpanderNodeTests, SettersIdentityAndClassification)
{
    // Values outside a parameter's limits are clamped, not rejected: ratio 50 becomes 20 and range
    // -100 becomes -80. The constructor clamps its threshold too, from -75 to -60.
    LumoraExpanderNode node (3, -20.0f);
    node.setRatio (50.0f);
    EXPECT_EQ (node.getRatio(), 20.0f);
    node.setRange (-100.0f);
    EXPECT_EQ (node.getRange(), -80.0f);
    node.setThreshold (3.0f);
    EXPECT_EQ (node.getThreshold(), 0.0f);
    node.setRelease (0.0f);
    EXPECT_EQ (node.getRelease(), 1.0f);

    EXPECT_EQ (node.getDescription(), "Expander (ID: 3)");
    EXPECT_EQ (node.getNodeTypeName(), "Expander");
    EXPECT_EQ (LumoraExpanderNode (1, -75.0f).getThreshold(), -60.0f);

    EXPECT_TRUE (node.classifyParameter ("range") == (MacroParamClass { MacroBindability::Bindable, MacroSafety::RtSafe }));
    EXPECT_TRUE (node.classifyParameter ("bogus") == (MacroParamClass { MacroBindability::NotBindable, MacroSafety::RenderOnly }));
}

TEST (LumoraExpanderNodeTests, GraphEntryWithoutAnInputProcessesTheOutput)
{
    // The level is 80.5 dB below the threshold, so at 1:2 the range of -80 dB is what limits the
    // gain.
    PreparedExpander fixture (-16.0f, 2.0f, -80.0f);
    auto out = constantBuffer (2, testBlock, dbToAmplitude (-96.5f));
    processAsGraphEntry (fixture.node, out);

    // Processed, not cleared: the level below the threshold is attenuated by the range.
    EXPECT_NEAR (amplitudeToDb (out.getSample (0, testBlock - 1) / dbToAmplitude (-96.5f)), -80.0f, 0.01f);
}

TEST (LumoraExpanderNodeTests, SteppedSquareTonesComeOutOnTheStaticCurve)
{
    constexpr int secondFrames = 48000;
    constexpr int lastFrames = 4800;
    const float steps[] = { -40.0f, -30.0f, -20.0f, -10.0f, 0.0f };
    const float threshold = -20.0f, ratio = 2.0f;

    PreparedExpander fixture (threshold, ratio, -80.0f);
    // The running frame position lets each step continue the square wave where the last one ended.
    // The node is kept as well, so every step starts from the gain of the step before.
    long long frame = 0;

    for (const float stepDb : steps)
    {
        juce::AudioBuffer<float> tone (2, secondFrames);
        lumora::test::fillSquare (tone, dbToAmplitude (stepDb), frame, 50);
        frame += secondFrames;
        lumora::test::processInBlocks (tone, testBlock, [&] (auto& block) { fixture.node.processAudioBuffer (block); });

        // At -40 dB the gain is -20 dB and the tone comes out at -60 dB. At -30 dB it is -10 dB,
        // giving -40 dB. From -20 dB upwards the tone is unchanged.
        const float expectedGain = stepDb < threshold ? juce::jmax (-(ratio - 1.0f) * (threshold - stepDb), -80.0f) : 0.0f;
        // Only the last 100 ms of each second are measured, after the gain has moved to the new
        // step.
        const float measured = amplitudeToDb (lumora::test::peakOf (tone, secondFrames - lastFrames, lastFrames));
        EXPECT_NEAR (measured, stepDb + expectedGain, 0.1f) << stepDb;
    }
}
