/*
 * Checks how staged audio enters an offline render, through a graph node and through a processing
 * core that both read an OfflineInputStaging. A test stages a block, may then lower the frame
 * count or clear the ready flag, and runs the reader on an output prefilled with a marker, so that
 * untouched samples show up. Further tests cover the fades and gain taken from an input node, and
 * a forwarder that passes on another node's output under its own ID.
 */
#include <gtest/gtest.h>

#include "Support/PatternSourceNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraInputNode.h"
#include "lumora_core/Models/UnifiedGraph/OfflineRenderInput.h"
#include "lumora_core/Models/UnifiedGraph/UnifiedGraphNodes.h"

using lumora::OfflineInputStaging;
using lumora::unified::OfflineRenderInputNode;

namespace
{
/** Staging holding a block of `frames` frames whose channel c is (c + 1) * 0.25. */
void stageBlock (OfflineInputStaging& staging, int channels, int frames)
{
    juce::AudioBuffer<float> block (channels, frames);

    // The levels differ per channel (0.25, 0.5, 0.75 and so on), so swapped channels are noticed.
    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::fill (block.getWritePointer (ch), 0.25f * (float) (ch + 1), frames);

    staging.stage (lumora::graph::ConstAudioView (block));
}

/** An output block prefilled with a marker, as a reused buffer would be. */
struct Output
{
    Output (int channels, int frames) : storage (channels, frames)
    {
        // The marker 9.0 is neither silence nor a staged level, which reaches at most 1.0 with the
        // four channels used here.
        for (int ch = 0; ch < channels; ++ch)
            juce::FloatVectorOperations::fill (storage.getWritePointer (ch), 9.0f, frames);

        // One note is present from the start, so an empty list afterwards proves that the node
        // cleared it.
        midi.addMidiMessage (juce::MidiMessage::noteOn (1, 1, 0.5f), 0.0);
    }

    // The context refers to this object's buffers, so the Output must outlive it. The range runs
    // from start to start plus the frame count: 64 frames from 0 give 0 to 64.
    lumora::graph::Node::ProcessContext context (int64_t start = 0)
    {
        return { storage.getNumSamples(), { start, start + storage.getNumSamples() },
                 { lumora::graph::AudioView (storage), midi } };
    }

    juce::AudioBuffer<float> storage;
    lumora::graph::MidiMessageArray midi;
};
} // namespace

TEST (OfflineRenderInputTest, FramesPastTheAvailableCountAreSilentFromNodeAndCore)
{
    OfflineInputStaging staging;
    stageBlock (staging, 2, 512);
    // All 512 staged frames are non-zero, so silence from frame 100 on can only come from this
    // count.
    staging.framesAvailable.store (100);

    OfflineRenderInputNode node (staging, 2, 1, nullptr);
    Output fromNode (2, 512);
    auto context = fromNode.context();
    node.process (context);

    // Reads the same staging after the node has, so a read must not use the block up.
    OfflineRenderInputCore core (1, staging);
    Output fromCore (2, 512);
    core.processBuffer (lumora::graph::AudioView (fromCore.storage));

    for (auto* out : { &fromNode.storage, &fromCore.storage })
    {
        for (int ch = 0; ch < 2; ++ch)
        {
            // Frame 99 is the last of the 100 available ones. The silent part below starts at 100
            // and spans 412 frames, up to the end at 512.
            EXPECT_FLOAT_EQ (out->getSample (ch, 99), 0.25f * (float) (ch + 1));
            EXPECT_EQ (out->getMagnitude (ch, 100, 412), 0.0f) << "frames 100..511 of channel " << ch;
        }
    }

    EXPECT_TRUE (fromNode.midi.isEmpty());
}

TEST (OfflineRenderInputTest, ASourceThatIsNotReadyGivesSilenceWithoutMidi)
{
    OfflineInputStaging staging;
    stageBlock (staging, 2, 64);
    // The staged samples stay non-zero, so the silence expected below comes from the flag alone.
    staging.sourceReady.store (false);

    OfflineRenderInputNode node (staging, 2, 1, nullptr);
    Output out (2, 64);
    auto context = out.context();
    node.process (context);

    // This overload takes the peak over all channels at once.
    EXPECT_EQ (out.storage.getMagnitude (0, 64), 0.0f);
    EXPECT_TRUE (out.midi.isEmpty());

    OfflineRenderInputCore core (1, staging);
    Output fromCore (2, 64);
    core.processBuffer (lumora::graph::AudioView (fromCore.storage));
    EXPECT_EQ (fromCore.storage.getMagnitude (0, 64), 0.0f);
}

TEST (OfflineRenderInputTest, ChannelsBeyondTheNodeOrTheStagedBlockAreSilent)
{
    OfflineInputStaging staging;
    stageBlock (staging, 4, 64);

    // Three widths meet here: 4 staged channels, 2 in the node and 6 in the output. Channels 0 and
    // 1 carry signal, 2 and 3 are staged but outside the node, and 4 and 5 were never staged.
    OfflineRenderInputNode node (staging, 2, 1, nullptr);
    Output out (6, 64);
    auto context = out.context();
    node.process (context);

    EXPECT_FLOAT_EQ (out.storage.getSample (0, 10), 0.25f);
    EXPECT_FLOAT_EQ (out.storage.getSample (1, 10), 0.5f);
    for (int ch = 2; ch < 6; ++ch)
        EXPECT_EQ (out.storage.getMagnitude (ch, 0, 64), 0.0f) << ch;

    // The core copies the staged channels; output channels beyond them are silent.
    OfflineInputStaging mono;
    stageBlock (mono, 1, 64);
    OfflineRenderInputCore core (1, mono);
    Output fromCore (2, 64);
    core.processBuffer (lumora::graph::AudioView (fromCore.storage));
    EXPECT_FLOAT_EQ (fromCore.storage.getSample (0, 5), 0.25f);
    // A mono block is not spread to the second channel.
    EXPECT_EQ (fromCore.storage.getMagnitude (1, 0, 64), 0.0f);
}

TEST (OfflineRenderInputTest, TheCoreIsASourceOfTypeInputSourceWithoutState)
{
    OfflineInputStaging staging;
    stageBlock (staging, 3, 16);
    OfflineRenderInputCore core (1, staging);

    EXPECT_EQ (core.getCoreType(), "InputSource");
    EXPECT_EQ (core.getNumInputChannels(), 0);
    // The constructor gets no channel count, so the 3 comes from the staged block.
    EXPECT_EQ (core.getNumOutputChannels(), 3);
    EXPECT_EQ (core.getParameter ("gain"), 0.0f);
    // The request has no effect: the core still reports that it is not bypassed.
    core.setBypassed (true);
    EXPECT_FALSE (core.isBypassed());

    const auto state = core.saveState();
    EXPECT_EQ (state.getType().toString(), "OfflineRenderInputCore");
    EXPECT_EQ (state.getNumProperties(), 0);
    EXPECT_EQ (state.getNumChildren(), 0);
    // A state of a foreign type is accepted too, as there is nothing to restore.
    EXPECT_TRUE (core.loadState (juce::ValueTree ("Other")));
}

TEST (OfflineRenderInputTest, TheNodeReportsTheInputNodesIdAndLatencyAndRunsItsStages)
{
    auto input = std::make_shared<LumoraNodes::LumoraInputNode> (1);
    OfflineInputStaging staging;
    stageBlock (staging, 2, 64);

    // The input node is the last argument. The tests above pass null there and get the staged
    // samples unchanged.
    OfflineRenderInputNode node (staging, 2, 1, input);
    const auto p = node.getNodeProperties();
    EXPECT_EQ (p.nodeID, 1u);
    EXPECT_EQ (p.latencyNumSamples, input->getLatencySamples());
    EXPECT_TRUE (node.getDirectInputNodes().empty());
    EXPECT_TRUE (node.isReadyToProcess());

    lumora::test::prepareAlone (node, 64);

    // A fade-in over the whole first 1000 samples lowers the first frames.
    input->setFadeIn (1000.0 * 1000.0 / 48000.0, LumoraNodes::LumoraInputNode::FadeCurve::Linear);
    // The fade length set above is in milliseconds: 1000 samples at 48 kHz last about 20.83 ms, so
    // this block of 64 frames ends well inside the fade.
    Output out (2, 64);
    auto context = out.context (0);
    node.process (context);

    EXPECT_LT (out.storage.getSample (0, 0), 0.01f) << "the block at position 0 starts the fade-in";
    // On a linear ramp of 1000 samples the gain at frame 63 is about 0.063, which brings 0.25 down
    // to roughly 0.016. The checks only bound it between silence and full level.
    EXPECT_GT (out.storage.getSample (0, 63), 0.0f);
    EXPECT_LT (out.storage.getSample (0, 63), 0.25f);
}

TEST (OfflineRenderInputTest, AtUnityGainWithoutFadesTheStagesLeaveTheBlockBitIdentical)
{
    auto input = std::make_shared<LumoraNodes::LumoraInputNode> (1);
    lumora::graph::NodeGraph graph;
    input->prepareToPlay ({ 48000.0, 64, graph });
    // The precondition of the exact comparison below: with another gain the samples would rightly
    // differ.
    ASSERT_FLOAT_EQ (input->getNormalizationGain(), 1.0f);

    juce::AudioBuffer<float> block (2, 64);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 64; ++i)
            block.setSample (ch, i, std::sin (0.1f * (float) (i + 7 * ch)));

    // A deep copy, needed because the stages work on the block in place.
    juce::AudioBuffer<float> original (block);
    // Position 480000 is ten seconds in at 48 kHz, away from the start of the input.
    InputNodeProcessing::applyFadesNormalizeAndEQMatch (input.get(), lumora::graph::AudioView (block), 48000 * 10);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ (block.getSample (ch, i), original.getSample (ch, i)) << ch << "/" << i;

    // No node: nothing happens either.
    InputNodeProcessing::applyFadesNormalizeAndEQMatch (nullptr, lumora::graph::AudioView (block), 0);
    EXPECT_EQ (block.getSample (1, 10), original.getSample (1, 10));
}

TEST (InputNodeForwarderTest, ForwardsTheInternalNodeUnderItsOwnIdWithTheInputNodesShape)
{
    auto input = std::make_shared<LumoraNodes::LumoraInputNode> (1);
    lumora::test::PatternSourceNode internal (2, [] (int ch, int64_t) { return ch == 0 ? 0.5f : -0.5f; });
    lumora::unified::InputNodeForwarder forwarder (input, &internal, 0x1F);

    const auto p = forwarder.getNodeProperties();
    // 0x1F is 31, while the input node has ID 1, so a forwarder that reported the input node's ID
    // would fail here.
    EXPECT_EQ (p.nodeID, 0x1Fu);
    EXPECT_EQ (p.numberOfChannels, input->getNodeProperties().numberOfChannels);
    EXPECT_EQ (p.latencyNumSamples, input->getLatencySamples());
    // Only the internal node is a dependency. The input node lends its channel count and latency
    // but is not listed.
    EXPECT_EQ (forwarder.getDirectInputNodes(), std::vector<lumora::graph::Node*> { &internal });

    lumora::test::prepareAlone (internal, 64);
    lumora::test::prepareAlone (forwarder, 64);
    EXPECT_FALSE (forwarder.isReadyToProcess()) << "ready once the internal node has processed";

    // The internal node has to run first, as the forwarder becomes ready only through it and then
    // passes on its output.
    lumora::test::runBlock (internal, 32, 48000);
    EXPECT_TRUE (forwarder.isReadyToProcess());
    lumora::test::runBlock (forwarder, 64, 48000);

    const auto out = forwarder.getProcessedOutput().audio;
    // The two channels have opposite signs, so a swap or a copy of one into both is caught.
    EXPECT_FLOAT_EQ (out.getSample (0, 31), 0.5f);
    EXPECT_FLOAT_EQ (out.getSample (1, 31), -0.5f);

    // Without an internal node the block is silent.
    lumora::unified::InputNodeForwarder empty (input, nullptr, 2);
    Output silent (2, 64);
    auto context = silent.context();
    // Runs without being prepared first. The marker samples and the note in the output must both
    // be gone afterwards.
    empty.process (context);
    EXPECT_EQ (silent.storage.getMagnitude (0, 64), 0.0f);
    EXPECT_TRUE (silent.midi.isEmpty());
}
