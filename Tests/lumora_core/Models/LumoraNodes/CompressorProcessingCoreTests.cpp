/*
 * Checks how parameter values travel between a compressor core and its node, and that the core
 * compresses with them. Values set on the core are limited and mirrored into a connected node;
 * replayParametersToNode sends stored values again, and a prepared core without a node creates one
 * and fills it the same way. The last test goes the other way and lets a wired source node change
 * the core.
 */
#include <gtest/gtest.h>

#include "Support/DynamicsTestSignals.h"
#include "lumora_core/Models/LumoraNodes/LumoraCompressorProcessingCore.h"

#include <limits>
#include <memory>

using LumoraNodes::LumoraCompressorNode;

namespace
{
constexpr double testRate = 48000.0;
constexpr int testBlock = 512;

// The node is declared before the core, so it is built first and destroyed last, and the core has
// it available throughout its own life.
struct ConnectedCore
{
    ConnectedCore() : node (std::make_shared<LumoraCompressorNode> (5, -20.0f)), core (5)
    {
        core.onConnectedToUnifiedNode (node);
    }

    float nodeValue (const char* id) const { return node->getParameterAdapter()->getParameterValue (id); }

    std::shared_ptr<LumoraCompressorNode> node;
    LumoraCompressorProcessingCore core;
};
} // namespace

TEST (CompressorProcessingCoreTests, ChangesAreLimitedAndMirroredIntoTheNode)
{
    struct Case
    {
        const char* id;
        float value;
        float expected;
    };

    // Each value lies past one end of its range and must come back as that limit; infinity is
    // treated like any other value that is too large.
    const Case cases[] = {
        { "ratio", 150.0f, 100.0f },
        { "attack", 0.0f, 0.01f },
        { "threshold", 3.0f, 0.0f },
        { "kneeWidth", 45.0f, 30.0f },
        { "mix", -0.2f, 0.0f },
        { "release", std::numeric_limits<float>::infinity(), 5000.0f },
        { "makeupGain", -30.0f, -24.0f },
    };

    ConnectedCore fixture;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.id);
        fixture.core.setParameterImpl (c.id, c.value);
        EXPECT_FLOAT_EQ (fixture.core.getParameter (c.id), c.expected);
        EXPECT_FLOAT_EQ (fixture.nodeValue (c.id), c.expected);
    }

    EXPECT_EQ (fixture.core.getParameter ("bypass"), 0.0f);
    EXPECT_EQ (fixture.core.getCoreType(), "Compressor");
    EXPECT_EQ (fixture.core.getNumInputChannels(), -1);
    EXPECT_EQ (fixture.core.getNumOutputChannels(), -1);
}

TEST (CompressorProcessingCoreTests, ReplaySendsSwitchesAsWholeValues)
{
    struct Case
    {
        const char* id;
        float stored;
        float reaching;
    };

    // The two on/off switches change over at 0.5, while detectionMode is cut to a whole number, so
    // 0.99 is still 0.
    const Case cases[] = {
        { "channelLink", 0.5f, 1.0f },
        { "channelLink", 0.49f, 0.0f },
        { "autoMakeup", 0.5f, 1.0f },
        { "autoMakeup", 0.49f, 0.0f },
        { "detectionMode", 0.99f, 0.0f },
        { "detectionMode", 1.0f, 1.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.id << " " << c.stored);
        ConnectedCore fixture;
        // Writes to the core's own parameters, bypassing setParameterImpl, so that a fractional
        // value is what the replay starts from.
        fixture.core.getParameterAdapter()->setParameterValue (c.id, c.stored);
        fixture.core.replayParametersToNode();
        EXPECT_EQ (fixture.nodeValue (c.id), c.reaching);
    }
}

TEST (CompressorProcessingCoreTests, APreparedCoreMakesItsOwnNodeAndCompresses)
{
    LumoraCompressorProcessingCore core (6);
    core.setParameterImpl ("ratio", 8.0f);
    core.prepareProcessing (testRate, testBlock);

    auto* node = core.getActiveNode();
    ASSERT_NE (node, nullptr);
    EXPECT_EQ (node->getThreshold(), -20.0f);
    EXPECT_NEAR (node->getRatio(), 8.0f, 1.0e-4f) << "the core's values are replayed into the new node";
    EXPECT_EQ (node->getActiveChannelCount(), 16);
    EXPECT_TRUE (node->isProcessingPrepared());

    // 0 dB against -20 dB at 8:1: 17.5 dB of reduction.
    juce::AudioBuffer<float> buffer;

    // Three blocks, 1536 samples or 32 ms, let the gain reduction settle before the last sample is
    // read. The buffer is refilled each time because the core works in place.
    for (int i = 0; i < 3; ++i)
    {
        buffer = lumora::test::constantBuffer (2, testBlock, 1.0f);
        lumora::graph::AudioView view (buffer);
        core.processBuffer (view);
    }

    // The 20 dB above the threshold shrink to 20 / 8 = 2.5 dB, which leaves the output at -17.5
    // dB.
    EXPECT_NEAR (lumora::test::amplitudeToDb (buffer.getSample (1, testBlock - 1)), -17.5f, 2.0e-3f);
}

TEST (CompressorProcessingCoreTests, WiredSourceParametersReachAnUnconnectedCore)
{
    LumoraCompressorNode source (8, -20.0f);
    LumoraCompressorProcessingCore core (8);
    core.prepareProcessing (testRate, testBlock);

    {
        // The scope object is held during the wiring and released at the closing brace, before the
        // first block.
        auto scope = core.enterPrepareScope();
        core.wireSourceParameters (&source.getParameterAdapter()->valueTreeState);
    }

    source.setThreshold (-30.0f);
    auto buffer = lumora::test::constantBuffer (2, testBlock, 0.0f);
    lumora::graph::AudioView view (buffer);
    core.processBuffer (view);

    EXPECT_FLOAT_EQ (core.getParameter ("threshold"), -30.0f);
}
