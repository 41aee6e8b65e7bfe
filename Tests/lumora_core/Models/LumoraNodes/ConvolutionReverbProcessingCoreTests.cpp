/*
 * Drives the processing core, which takes values by string ID and passes them to a convolution
 * node. That node is either a shared one connected from outside or, as the last test shows, one
 * available from the core after prepareProcessing(). Loading a state before a node is connected is
 * allowed: the core keeps it and hands the values and the response over on connection. Once
 * connected, the node's clamps and its bypass state are what count.
 */
#include <gtest/gtest.h>

#include "Support/ConvolutionReverbTestSupport.h"
#include "lumora_core/Models/LumoraNodes/LumoraConvolutionReverbProcessingCore.h"

#include <cmath>

using lumora::test::ConvolutionNode;

namespace
{
/** The core with its own bypass flag readable. */
struct InspectableCore : LumoraConvolutionReverbProcessingCore
{
    using LumoraConvolutionReverbProcessingCore::LumoraConvolutionReverbProcessingCore;
    bool ownBypassFlag() const noexcept { return bypassed.load(); }
};

// Keeps the node and the core together under the same ID. The node is declared first, so it exists
// before the core and is destroyed after it.
struct ConnectedCore
{
    ConnectedCore() : node (std::make_shared<ConvolutionNode> (5)), core (5)
    {
        core.onConnectedToUnifiedNode (node);
    }

    std::shared_ptr<ConvolutionNode> node;
    InspectableCore core;
};
} // namespace

TEST (ConvolutionReverbProcessingCoreTests, ValuesReachTheConnectedNodeWithItsClamps)
{
    ConnectedCore fixture;
    auto& node = *fixture.node;

    struct Case
    {
        const char* id;
        float value;
        float (ConvolutionNode::*get)() const;
        float expected;
    };

    // The core adds no limits that differ from the node's: a low cut of 5000 and a high cut of 500
    // both end at 1000, while an attack of 30 passes through unchanged.
    const Case cases[] = {
        { "reverbGain", 20.0f, &ConvolutionNode::getGain, 12.0f },
        { "lowCutFreq", 5000.0f, &ConvolutionNode::getLowCutFreq, 1000.0f },
        { "highCutFreq", 500.0f, &ConvolutionNode::getHighCutFreq, 1000.0f },
        { "filterSlope", 0.1f, &ConvolutionNode::getFilterSlope, 0.3f },
        { "pitchShift", -20.0f, &ConvolutionNode::getPitchShift, -12.0f },
        { "preDelay", 250.0f, &ConvolutionNode::getPreDelay, 100.0f },
        { "hold", 2.0f, &ConvolutionNode::getHold, 1.0f },
        { "attack", 30.0f, &ConvolutionNode::getAttack, 30.0f },
        { "mix", 0.25f, &ConvolutionNode::getMix, 0.25f },
        { "release", 5000.0f, &ConvolutionNode::getRelease, 1000.0f },
        { "decay", -1.0f, &ConvolutionNode::getDecay, 0.0f },
    };

    for (const auto& c : cases)
    {
        fixture.core.setParameterImpl (c.id, c.value);
        EXPECT_FLOAT_EQ ((node.*c.get)(), c.expected) << c.id;
    }
}

TEST (ConvolutionReverbProcessingCoreTests, SwitchesTurnOnFromOneHalf)
{
    ConnectedCore fixture;

    // The threshold belongs to the on side: 0.5 switches on and 0.49 switches off.
    fixture.core.setParameterImpl ("reverse", 0.5f);
    EXPECT_TRUE (fixture.node->isReversed());
    fixture.core.setParameterImpl ("reverse", 0.49f);
    EXPECT_FALSE (fixture.node->isReversed());

    fixture.core.setParameterImpl ("bypass", 1.0f);
    EXPECT_TRUE (fixture.node->isBypassed());
    EXPECT_TRUE (fixture.core.isBypassed());
    // With a node connected the bypass lives in the node. The core's own flag stays false, yet
    // isBypassed() and the saved state report the effective value, so reading the flag directly
    // would give the wrong answer.
    EXPECT_FALSE (fixture.core.ownBypassFlag());
    EXPECT_TRUE ((bool) fixture.core.saveState().getProperty ("bypassed"));
}

// The core's tree type is ConvolutionReverbCore, although getCoreType() returns ConvolutionReverb.
// A refused tree must leave no trace: no last loaded state, and the gain set before remains.
TEST (ConvolutionReverbProcessingCoreTests, ATreeOfTheNodeTypeIsRefused)
{
    InspectableCore core (1);
    core.setParameterImpl ("reverbGain", -3.0f);

    EXPECT_FALSE (core.loadState (juce::ValueTree ("ConvolutionReverb")));
    EXPECT_FALSE (core.getLastLoadedState().isValid());
    EXPECT_FLOAT_EQ (core.getParameter ("reverbGain"), -3.0f);
}

TEST (ConvolutionReverbProcessingCoreTests, ANodeConnectedAfterALoadReceivesTheSavedResponse)
{
    ConnectedCore source;
    source.node->loadImpulseResponse (lumora::test::decayingNoise (2, 700), 48000.0);
    source.core.setParameterImpl ("reverbGain", -7.0f);
    const auto saved = source.core.saveState();
    ASSERT_EQ (saved.getType().toString(), "ConvolutionReverbCore");
    // The response has to come along inside the tree, as the receiving core below has no other
    // link to the source.
    ASSERT_EQ (saved.getNumChildren(), 1);

    InspectableCore core (5);
    // No node is connected yet, so the core must hold on to the state until the connection two
    // statements later.
    ASSERT_TRUE (core.loadState (saved));

    auto later = std::make_shared<ConvolutionNode> (5);
    core.onConnectedToUnifiedNode (later);

    EXPECT_EQ (later->getIRData(), source.node->getIRData());
    // A response loaded from samples has no file to be named after and carries this name instead.
    EXPECT_EQ (later->getCurrentIRName(), "Custom IR");
    EXPECT_FLOAT_EQ (later->getGain(), -7.0f);
}

TEST (ConvolutionReverbProcessingCoreTests, TheCoreNamesItselfAndAsksForTwoOutputs)
{
    InspectableCore core (1);
    EXPECT_EQ (core.getMinimumOutputChannels(), 2);
    EXPECT_EQ (core.getCoreType(), "ConvolutionReverb");
    EXPECT_EQ (core.getNumInputChannels(), -1);
    EXPECT_EQ (core.getNumOutputChannels(), -1);
}

TEST (ConvolutionReverbProcessingCoreTests, APrivateNodeConvolvesAMonoInputOnBothChannels)
{
    InspectableCore core (3);
    // Must run before the response is loaded, because the load below goes through the active node.
    core.prepareProcessing (48000.0, 256);
    ASSERT_NE (core.getActiveNode(), nullptr);

    {
        const lumora::test::ScopedEnvironmentVariable headless ("LUMORA_HEADLESS", "1");
        core.getActiveNode()->loadIRFromMemoryData (lumora::test::encodeWav (lumora::test::impulseBuffer (1, 64, 10, 1.0f), 48000.0, 32), true);
        core.prepareProcessing (48000.0, 256);
    }

    // Only channel 0 counts as input from here on, although the block has two channels.
    core.setResolvedInputChannelCount (1);

    // Let the convolution take over its response (its swap fades over 50 ms).
    juce::AudioBuffer<float> block (2, 256);
    // 40 blocks of 256 samples are 10240 samples, about 213 ms at 48 kHz and well past the fade.
    // Processing overwrites the block, so the impulse is written again each round; the last round
    // leaves its output for the checks.
    for (int round = 0; round < 40; ++round)
    {
        block.clear();
        block.setSample (0, 0, 1.0f);
        core.processBuffer (lumora::graph::AudioView (block));
    }

    // The filters near Nyquist spread the single sample a little; the peak stays at the delay.
    EXPECT_GT (block.getSample (0, 10), 0.5f);
    // The first eight samples come before the delay of 10, so they must stay nearly silent.
    EXPECT_LT (block.getMagnitude (0, 0, 8), 0.05f);

    // Channel 1 received silence, so exact equality with channel 0 shows that its signal was
    // derived from the mono input.
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ (block.getSample (1, i), block.getSample (0, i)) << "the mono input is spread over both channels, " << i;
}
