/*
 * Checks the processing core that stands in front of a reverb node: how it limits its own values,
 * how they travel to the node and back, and how it prepares the node and handles blocks. Core and
 * node use different ids and units, so values are converted in both directions. A change in the
 * core reaches a connected node at once, while a change in the node comes back only when the core
 * processes a block. Preparation and connection may come in either order.
 */
#include <gtest/gtest.h>

#include "Support/NodeTestRunners.h"

#include "lumora_core/Models/LumoraNodes/LumoraAlgorithmicReverbProcessingCore.h"

#include <memory>

using LumoraNodes::LumoraAlgorithmicReverbNode;
using lumora::test::processThroughCore;

namespace
{
constexpr double testRate = 48000.0;
constexpr int testBlock = 512;

/** A core connected to a graph node of its own id. */
struct ConnectedCore
{
    // The node is declared before the core, so it is constructed first and destroyed last. It
    // therefore exists for the core's whole lifetime.
    ConnectedCore() : node (std::make_shared<LumoraAlgorithmicReverbNode> (4)), core (4)
    {
        core.onConnectedToUnifiedNode (node);
    }

    float nodeValue (const char* id) const { return node->getParameterAdapter()->getParameterValue (id); }

    std::shared_ptr<LumoraAlgorithmicReverbNode> node;
    LumoraAlgorithmicReverbProcessingCore core;
};
} // namespace

TEST (AlgorithmicReverbProcessingCoreTest, StoredValuesAreRoundedAndLimited)
{
    struct Case
    {
        const char* id;
        float value;
        float stored;
    };

    // Algorithms are rounded before they are limited: 1.5 becomes 2, 3.7 becomes 4 and then 3, and
    // -0.6 becomes -1 and then 0. The bass decay cases include both limits themselves, which have
    // to stay unchanged.
    const Case cases[] {
        { "algorithm", 1.5f, 2.0f }, { "algorithm", 3.7f, 3.0f }, { "algorithm", -0.6f, 0.0f },
        { "decayTime", 25.0f, 20.0f }, { "decayTime", 0.05f, 0.1f },
        { "bassDecay", 0.1f, 0.25f }, { "bassDecay", 5.0f, 2.5f }, { "bassDecay", 0.25f, 0.25f }, { "bassDecay", 2.5f, 2.5f },
        { "preDelay", 0.5f, 0.2f }, { "mix", -1.0f, 0.0f },
    };

    for (const auto& c : cases)
    {
        LumoraAlgorithmicReverbProcessingCore core (2);
        core.setParameterImpl (c.id, c.value);
        EXPECT_FLOAT_EQ (core.getParameter (c.id), c.stored) << c.id << " " << c.value;
    }

    LumoraAlgorithmicReverbProcessingCore core (2);
    EXPECT_EQ (core.getCoreType(), "AlgorithmicReverb");
    EXPECT_EQ (core.getMaxProcessingChannels(), 8);
    EXPECT_EQ (core.getMinimumOutputChannels(), 2);
    EXPECT_EQ (core.getNumInputChannels(), -1);
    EXPECT_EQ (core.getNumOutputChannels(), -1);
    EXPECT_FLOAT_EQ (core.getMix(), 0.5f);
}

// The core holds fractions and seconds where the node holds percent and milliseconds: a damping of
// 0.5 arrives as 50 and a pre-delay of 0.1 as 100.
TEST (AlgorithmicReverbProcessingCoreTest, CoreValuesReachTheNodeInItsUnits)
{
    ConnectedCore fixture;
    auto& core = fixture.core;

    core.setParameterImpl ("damping", 0.5f);
    core.setParameterImpl ("width", 0.8f);
    core.setParameterImpl ("diffusion", 0.7f);
    core.setModulation (0.3f);
    core.setPreDelay (0.1f);
    core.setParameterImpl ("decayTime", 5.0f);
    core.setBassDecay (1.5f);
    core.setMix (0.25f);
    // The node receives the rounded value 2, not the 1.5 that was passed in.
    core.setParameterImpl ("algorithm", 1.5f);

    EXPECT_FLOAT_EQ (fixture.nodeValue ("damping"), 50.0f);
    EXPECT_FLOAT_EQ (fixture.nodeValue ("width"), 80.0f);
    EXPECT_FLOAT_EQ (fixture.nodeValue ("diffusion"), 70.0f);
    EXPECT_FLOAT_EQ (fixture.nodeValue ("modulation"), 30.0f);
    EXPECT_NEAR (fixture.nodeValue ("pre_delay"), 100.0f, 0.05f);
    EXPECT_FLOAT_EQ (fixture.nodeValue ("decay_time"), 5.0f);
    EXPECT_FLOAT_EQ (fixture.nodeValue ("bass_decay"), 1.5f);
    EXPECT_FLOAT_EQ (fixture.nodeValue ("mix"), 0.25f);
    EXPECT_EQ (fixture.nodeValue ("algorithm"), 2.0f);
}

TEST (AlgorithmicReverbProcessingCoreTest, NodeValuesComeBackIntoTheCoreWithTheNextBlock)
{
    ConnectedCore fixture;
    auto& core = fixture.core;
    core.prepareProcessing (testRate, testBlock, 2);

    // Writes to the node's own parameters behind the core's back, as a change made on the node
    // would.
    auto* nodeParameters = fixture.node->getParameterAdapter();
    nodeParameters->setParameterValue ("decay_time", 8.5f);
    nodeParameters->setParameterValue ("damping", 70.0f);
    nodeParameters->setParameterValue ("width", 75.0f);
    nodeParameters->setParameterValue ("pre_delay", 80.0f);
    nodeParameters->setParameterValue ("algorithm", 2.0f);
    nodeParameters->setParameterValue ("mix", 0.9f);

    EXPECT_FLOAT_EQ (core.getParameter ("decayTime"), 2.0f) << "nothing arrives before a block";

    juce::AudioBuffer<float> block (2, testBlock);
    block.clear();
    // The block makes the core read the node's values and convert them back, so 70 percent becomes
    // 0.7 and 80 ms becomes 0.08 s.
    processThroughCore (core, block);

    EXPECT_NEAR (core.getParameter ("decayTime"), 8.5f, 1.0e-5f);
    EXPECT_NEAR (core.getParameter ("damping"), 0.7f, 1.0e-5f);
    EXPECT_NEAR (core.getParameter ("width"), 0.75f, 1.0e-5f);
    EXPECT_NEAR (core.getParameter ("preDelay"), 0.08f, 1.0e-5f);
    EXPECT_EQ (core.getParameter ("algorithm"), 2.0f);
    EXPECT_NEAR (core.getParameter ("mix"), 0.9f, 1.0e-5f);
}

TEST (AlgorithmicReverbProcessingCoreTest, PreparationConfiguresTheNodeAndSwitchesItsTailGateOff)
{
    struct Case
    {
        int resolvedChannels;
        int nodeChannels;
    };

    // The node's channel count is limited to 2 to 8: one channel is raised to two, six stay six
    // and ten become eight.
    for (const auto& c : { Case { 1, 2 }, Case { 6, 6 }, Case { 10, 8 } })
    {
        ConnectedCore fixture;
        fixture.core.prepareProcessing (testRate, testBlock, c.resolvedChannels);

        EXPECT_TRUE (fixture.node->isProcessingPrepared());
        EXPECT_FALSE (fixture.node->tailGateEnabled.load());
        EXPECT_EQ (fixture.node->getConfiguredInputChannels(), c.nodeChannels) << c.resolvedChannels;
    }

    // A node connected to a prepared core is prepared at once with its rate and block.
    LumoraAlgorithmicReverbProcessingCore core (4);
    // Here the core is prepared before it has a node, so connecting has to catch up on the
    // preparation.
    core.prepareProcessing (44100.0, 256, 2);
    auto node = std::make_shared<LumoraAlgorithmicReverbNode> (4);
    // The gate has to be on beforehand, or finding it off below would prove nothing.
    ASSERT_TRUE (node->tailGateEnabled.load());
    core.onConnectedToUnifiedNode (node);
    EXPECT_TRUE (node->isProcessingPrepared());
    EXPECT_EQ (node->getPreparedSampleRate(), 44100.0);
    EXPECT_EQ (node->getPreparedBlockSize(), 256);
    EXPECT_FALSE (node->tailGateEnabled.load());
}

TEST (AlgorithmicReverbProcessingCoreTest, WideBlocksRunEightChannelsAndSilenceTheRest)
{
    ConnectedCore fixture;
    auto& core = fixture.core;
    // Fully wet, so that a channel without wet signal comes out as exact zero instead of carrying
    // its dry noise.
    core.setMix (1.0f);
    core.prepareProcessing (testRate, testBlock, 10);

    juce::AudioBuffer<float> block (10, testBlock);
    juce::Random random (4);

    // Eight blocks are 4096 samples, about 85 ms, which gives the reverb time to build up. Only
    // the last block is examined.
    for (int pass = 0; pass < 8; ++pass)
    {
        for (int ch = 0; ch < 10; ++ch)
            for (int i = 0; i < testBlock; ++i)
                block.setSample (ch, i, random.nextFloat() - 0.5f);

        processThroughCore (core, block);
    }

    // Channel 3 of an eight-channel block receives no wet signal.
    for (int ch : { 0, 1, 2, 4, 5, 6, 7 })
        EXPECT_GT (block.getMagnitude (ch, 0, testBlock), 1.0e-3f) << "channel " << ch;

    EXPECT_EQ (block.getMagnitude (3, 0, testBlock), 0.0f);
    // Channels 8 and 9 went in with noise, so the zeros show that the core clears what the node
    // cannot process.
    EXPECT_EQ (block.getMagnitude (8, 0, testBlock), 0.0f);
    EXPECT_EQ (block.getMagnitude (9, 0, testBlock), 0.0f);
}

TEST (AlgorithmicReverbProcessingCoreTest, BypassOnlyWidensAMonoInputAndEmptyBlocksChangeNothing)
{
    ConnectedCore fixture;
    auto& core = fixture.core;
    // Prepared for one input channel but given a stereo block: this is the case in which the left
    // channel has to be copied to the right.
    core.prepareProcessing (testRate, testBlock, 1);
    core.setBypassed (true);

    juce::AudioBuffer<float> block (2, testBlock);
    block.clear();

    for (int i = 0; i < testBlock; ++i)
        block.setSample (0, i, 0.001f * (float) i);

    // A stray value on the right that the copy has to overwrite.
    block.setSample (1, 5, 0.7f);
    processThroughCore (core, block);

    for (int i = 0; i < testBlock; ++i)
    {
        ASSERT_EQ (block.getSample (0, i), 0.001f * (float) i);
        ASSERT_EQ (block.getSample (1, i), block.getSample (0, i));
    }

    core.setBypassed (false);
    lumora::graph::AudioView empty (block.getArrayOfWritePointers(), 2, 0, 0);
    core.processBuffer (empty);
    EXPECT_TRUE (core.isPrepared());
    // Sample 5 still holds the 0.005 from the bypassed block, so the empty call did not touch the
    // audio.
    EXPECT_EQ (block.getSample (1, 5), 0.001f * 5.0f);
}
