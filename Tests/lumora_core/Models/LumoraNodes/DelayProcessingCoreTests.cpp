/*
 * Checks a delay core both alone and connected to a graph node. Parameter values are limited in
 * the core and passed on to the node, where the tests read them a second time. A core without a
 * connection makes its own node when prepared and replays the stored values into it, which the
 * audio test confirms by timing an echo. The last test carries values through a saved state into a
 * second pair of core and node.
 */
#include <gtest/gtest.h>

#include "lumora_core/Models/LumoraNodes/LumoraDelayProcessingCore.h"

#include <cmath>
#include <limits>
#include <memory>

using LumoraNodes::LumoraDelayNode;

namespace
{
constexpr double testRate = 48000.0;
constexpr int testBlock = 512;

/** A core connected to a graph node of its own id. */
struct ConnectedCore
{
    // Both members are built with the same id and default before the body runs, so the connection
    // joins two finished objects.
    ConnectedCore() : node (std::make_shared<LumoraDelayNode> (4, 0.3f)), core (4, 0.3f)
    {
        core.onConnectedToUnifiedNode (node);
    }

    std::shared_ptr<LumoraDelayNode> node;
    LumoraDelayProcessingCore core;
};
} // namespace

TEST (DelayProcessingCoreTests, ConstructionKeepsTheDefaultForInitialDelaysCloseToIt)
{
    struct Case
    {
        float initial;
        float stored;
    };

    // 0.3005 lies 0.0005 from the default and is stored as 0.3, while 0.75 is far enough away to
    // be kept. 5.0 and 0.0 end at the range limits 2.0 and 0.001, and NaN falls back to the
    // default.
    const Case cases[] = {
        { 0.3005f, 0.3f },
        { 5.0f, 2.0f },
        { 0.0f, 0.001f },
        { 0.75f, 0.75f },
        { std::numeric_limits<float>::quiet_NaN(), 0.3f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "initial " << c.initial);
        LumoraDelayProcessingCore core (9, c.initial);
        EXPECT_NEAR (core.getParameter ("delayTime"), c.stored, 1.0e-6f);
        EXPECT_EQ (core.getActiveNode(), nullptr);
    }

    LumoraDelayProcessingCore core (9, 0.3f);
    EXPECT_EQ (core.getCoreType(), "Delay");
    EXPECT_EQ (core.getNumInputChannels(), -1);
    EXPECT_EQ (core.getNumOutputChannels(), -1);
    EXPECT_EQ (core.getLatencySamples(), 0);
    EXPECT_EQ (core.getParameter ("DelayTime"), 0.0f) << "ids are compared exactly";
    EXPECT_EQ (core.getParameter ("other"), 0.0f);
}

TEST (DelayProcessingCoreTests, ValuesAreLimitedBeforeTheyReachCoreAndNode)
{
    struct Case
    {
        const char* id;
        float value;
        float expected;
    };

    const Case cases[] = {
        { "feedback", 1.2f, 0.95f },
        { "delayTime", 0.0f, 0.001f },
        { "delayTime", 5.0f, 2.0f },
        { "lowPass", 500.0f, 1000.0f },
        { "stereoWidth", -1.0f, 0.0f },
        { "highPassQ", 10.0f, 5.0f },
        { "mix", std::numeric_limits<float>::infinity(), 1.0f },
        { "highPass", 400.0f, 400.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.id << " " << c.value);
        // A fresh pair for each row, so a value left by an earlier row cannot make a later one
        // pass.
        ConnectedCore fixture;
        fixture.core.setParameterImpl (c.id, c.value);
        EXPECT_NEAR (fixture.core.getParameter (c.id), c.expected, 1.0e-4f);
        EXPECT_NEAR (fixture.node->getParameterAdapter()->getParameterValue (c.id), c.expected, 1.0e-4f);
    }

    ConnectedCore fixture;
    EXPECT_EQ (fixture.core.getLatencySamples(), 0) << "the delay reports no latency with a node";
}

TEST (DelayProcessingCoreTests, APreparedCoreDelaysEveryChannelOfASixChannelBlock)
{
    LumoraDelayProcessingCore core (3, 0.3f);
    // Set before preparation, while no node exists, so the values can reach the node only by being
    // replayed. 0.01 s at 48000 Hz is 480 frames, the period expected below. Zero feedback leaves
    // a single echo.
    core.setParameterImpl ("delayTime", 0.01f);
    core.setParameterImpl ("feedback", 0.0f);
    core.setParameterImpl ("lowPass", 20000.0f);
    ASSERT_TRUE (core.prepareProcessing (testRate, testBlock));

    auto* node = core.getActiveNode();
    ASSERT_NE (node, nullptr) << "preparation makes a private node";
    EXPECT_NEAR (node->getDelayTime(), 0.01f, 1.0e-6f) << "the stored values are replayed into it";
    EXPECT_EQ (node->getDspChannelCount(), 16) << "configured for the core's channel limit";

    constexpr int channels = 6;
    constexpr int period = 480;
    juce::AudioBuffer<float> signal (channels, 4 * testBlock);
    signal.clear();

    // One impulse per channel at a different level, from 0.2 to 0.7, in the very first frame.
    for (int ch = 0; ch < channels; ++ch)
        signal.setSample (ch, 0, 0.2f + 0.1f * (float) ch);

    for (int start = 0; start < signal.getNumSamples(); start += testBlock)
    {
        float* pointers[channels] {};

        for (int ch = 0; ch < channels; ++ch)
            pointers[ch] = signal.getWritePointer (ch, start);

        core.processBuffer (lumora::graph::AudioView (pointers, channels, testBlock));
    }

    for (int ch = 0; ch < channels; ++ch)
    {
        SCOPED_TRACE (testing::Message() << "channel " << ch);
        int peak = 0;

        // The strict comparison keeps the earliest of equal peaks. The search should land within
        // two frames of 480.
        for (int i = 0; i < signal.getNumSamples(); ++i)
            if (std::abs (signal.getSample (ch, i)) > std::abs (signal.getSample (ch, peak)))
                peak = i;

        EXPECT_LE (std::abs (peak - period), 2);
        EXPECT_GT (std::abs (signal.getSample (ch, peak)), 0.1f);
        EXPECT_EQ (signal.getSample (ch, 0), 0.0f) << "fully wet: the direct sound is gone";
    }
}

TEST (DelayProcessingCoreTests, ALoadedStateIsReplayedIntoTheNodeWithinRange)
{
    ConnectedCore fixture;
    fixture.core.setParameterImpl ("feedback", 0.25f);
    fixture.core.setParameterImpl ("stereoWidth", 1.5f);
    const auto saved = fixture.core.saveState();

    // The second pair starts from defaults, so 0.25 and 1.5 in its node can only stem from the
    // loaded state.
    ConnectedCore other;
    ASSERT_TRUE (other.core.loadState (saved));
    EXPECT_NEAR (other.node->getFeedback(), 0.25f, 1.0e-6f);
    EXPECT_NEAR (other.node->getStereoWidth(), 1.5f, 1.0e-6f);
    EXPECT_NEAR (other.core.getParameter ("feedback"), 0.25f, 1.0e-6f);
}
