/*
 * Checks a graph node that stands for a single output pin of a shared splitter core. The core
 * splits a block first and the wrapper then copies out the channel of its pin, so a wrapper that
 * runs before the core has split anything yields silence. Id, channel count and latency are
 * derived from the core, the pin and the source id handed to the constructor.
 */
#include <gtest/gtest.h>

#include "Support/ProcessingCoreTestHelpers.h"
#include "lumora_core/Models/LumoraNodes/FanOutWrapperNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelSplitterProcessingCore.h"

#include <memory>

namespace
{
std::shared_ptr<LumoraChannelSplitterProcessingCore> twoOutputSplitter (uint32_t id)
{
    // Resolving two input channels gives the splitter two outputs, so pins 0 and 1 carry audio and
    // pin 3 is out of range.
    auto core = std::make_shared<LumoraChannelSplitterProcessingCore> (id);
    core->setResolvedInputChannelCount (2);
    return core;
}
} // namespace

TEST (FanOutWrapperNodeTest, ReportsItsPinUnderTheSplitterTimesAThousand)
{
    auto core = twoOutputSplitter (12);
    // The reported id is the source id times 1000 plus the pin: 12 * 1000 + 3 = 12003.
    FanOutWrapperNode pin3 (core, 3, 12);
    FanOutWrapperNode pin1 (core, 1, 12);

    EXPECT_EQ (pin3.getNodeProperties().nodeID, 12003u);
    EXPECT_EQ (pin3.getFanOutNodeType(), IFanOutNode::FanOutNodeType::ChannelSplitter);
    EXPECT_EQ (pin3.getSourceNodeId(), 12u);
    EXPECT_EQ (pin3.getOutputPin(), 3);

    // Pin 3 of a two-output core carries nothing; pin 1 is mono.
    EXPECT_EQ (pin3.getNodeProperties().numberOfChannels, 0);
    EXPECT_EQ (pin1.getNodeProperties().numberOfChannels, 1);
    EXPECT_EQ (pin1.getNodeProperties().latencyNumSamples, core->getLatencySamples());
}

TEST (FanOutWrapperNodeTest, DependsOnTheSourceNodeOnlyOnceItIsSet)
{
    auto core = twoOutputSplitter (4);
    FanOutWrapperNode wrapper (core, 0, 4);
    EXPECT_TRUE (wrapper.getDirectInputNodes().empty());

    lumora::test::ConstantNode source (2, 64, 0.0f);
    wrapper.setSourceProcessingNode (&source);
    EXPECT_EQ (wrapper.getDirectInputNodes(), std::vector<lumora::graph::Node*> { &source });
}

TEST (FanOutWrapperNodeTest, CopiesItsChannelAfterTheCoreRanAndIsSilentOtherwise)
{
    auto core = twoOutputSplitter (4);
    ASSERT_TRUE (core->prepareProcessing (48000.0, 64));
    FanOutWrapperNode right (core, 1, 4);
    ASSERT_TRUE (right.isReadyToProcess());

    lumora::graph::NodeGraph graph;
    right.initialise ({ 48000.0, 64, graph });

    // Nothing split yet: silence.
    right.process (64, { 0, 64 });
    EXPECT_EQ (right.getProcessedOutput().audio.findMinAndMax().getEnd(), 0.0f);

    juce::AudioBuffer<float> block (2, 64);
    block.clear();
    // Pins count from zero, so pin 1 is the second channel. Channel 0 stays at zero, which makes a
    // copy of the wrong channel show up as 0 instead of 0.75.
    juce::FloatVectorOperations::fill (block.getWritePointer (1), 0.75f, 64);
    lumora::graph::AudioView view (block);
    core->processBuffer (view);

    right.prepareForNextBlock();
    right.process (64, { 64, 128 });
    const auto out = right.getProcessedOutput().audio;
    EXPECT_EQ (out.getSample (0, 0), 0.75f);
    EXPECT_EQ (out.getSample (0, 63), 0.75f);
}

TEST (FanOutWrapperNodeTest, WithoutACoreItIsNeverReadyAndSilent)
{
    // With a null core the wrapper has nothing to ask, so channel count and latency must fall back
    // to 0 without touching the pointer.
    FanOutWrapperNode wrapper (std::shared_ptr<LumoraChannelSplitterProcessingCore> {}, 0, 4);
    EXPECT_FALSE (wrapper.isReadyToProcess());
    EXPECT_EQ (wrapper.getNodeProperties().numberOfChannels, 0);
    EXPECT_EQ (wrapper.getNodeProperties().latencyNumSamples, 0);
}
