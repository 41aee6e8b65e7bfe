/*
 * Tests the expander core in two situations: linked to a node supplied from outside, and running a
 * node it made itself during preparation. The first checks that limited values reach core and node
 * alike, the second that stored values are replayed and the audio is attenuated as expected.
 */
#include <gtest/gtest.h>

#include "Support/DynamicsTestSignals.h"
#include "lumora_core/Models/LumoraNodes/LumoraExpanderProcessingCore.h"

#include <limits>
#include <memory>

using LumoraNodes::LumoraExpanderNode;

// One core takes all the cases in turn, with ratio set twice, so a later value must replace an
// earlier one.
TEST (ExpanderProcessingCoreTests, ChangesAreLimitedAndMirroredIntoTheNode)
{
    struct Case
    {
        const char* id;
        float value;
        float expected;
    };

    const Case cases[] = {
        { "ratio", 50.0f, 20.0f },    { "ratio", 0.5f, 1.0f },       { "range", -100.0f, -80.0f },
        { "threshold", -75.0f, -60.0f }, { "release", 0.0f, 1.0f }, { "attack", -std::numeric_limits<float>::infinity(), 0.01f },
    };

    // Linked before any change, so each one can be mirrored.
    auto node = std::make_shared<LumoraExpanderNode> (4, -20.0f);
    LumoraExpanderProcessingCore core (4);
    core.onConnectedToUnifiedNode (node);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.id << " " << c.value);
        core.setParameterImpl (c.id, c.value);
        EXPECT_FLOAT_EQ (core.getParameter (c.id), c.expected);
        EXPECT_FLOAT_EQ (node->getParameterAdapter()->getParameterValue (c.id), c.expected);
    }

    // An id the core does not know reads as 0.
    EXPECT_EQ (core.getParameter ("kneeWidth"), 0.0f);
    EXPECT_EQ (core.getCoreType(), "Expander");
    EXPECT_EQ (core.getNumInputChannels(), -1);
    EXPECT_EQ (core.getNumOutputChannels(), -1);
}

TEST (ExpanderProcessingCoreTests, APreparedCoreMakesItsOwnNodeAndExpands)
{
    LumoraExpanderProcessingCore core (6);
    core.setParameterImpl ("threshold", -40.0f);
    core.prepareProcessing (48000.0, 512);

    auto* node = core.getActiveNode();
    ASSERT_NE (node, nullptr);
    EXPECT_EQ (node->getThreshold(), -40.0f) << "the core's values are replayed into the new node";
    EXPECT_EQ (node->getActiveChannelCount(), 16);

    const float input = lumora::test::dbToAmplitude (-50.0f);
    juce::AudioBuffer<float> buffer;

    for (int i = 0; i < 100; ++i)
    {
        // Refilled each time because processing works in place; 100 blocks give the gain about a
        // second to settle.
        buffer = lumora::test::constantBuffer (2, 512, input);
        lumora::graph::AudioView view (buffer);
        core.processBuffer (view);
    }

    // The input lies 10 dB below the threshold; losing 10 dB more matches a 2:1 ratio.
    EXPECT_NEAR (lumora::test::amplitudeToDb (buffer.getSample (0, 511) / input), -10.0f, 0.01f);
}
