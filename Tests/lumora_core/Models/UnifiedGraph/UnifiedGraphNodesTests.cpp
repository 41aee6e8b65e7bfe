/*
 * Checks how the forwarding nodes of the unified graph pass on a source's audio, MIDI, channel
 * count, latency and id. Where samples are compared, the source is prepared and run first, because
 * the nodes read its finished output; the node under test then writes into a DirtyBlock or its own
 * buffer. Sources with a different level per channel show where each channel ends up, and the
 * dirty destination shows whether silence was really written. Nodes that take ownership of a
 * source are driven through a raw pointer saved before the move. The last test covers the walk
 * over graph connections.
 */
#include <gtest/gtest.h>

#include "Support/PatternSourceNode.h"
#include "lumora_core/Models/UnifiedGraph/UnifiedGraphNodes.h"

#include <set>
#include <vector>

using namespace lumora::unified;
using lumora::test::PatternSourceNode;
using lumora::test::prepareAlone;
using lumora::test::runBlock;

namespace
{
constexpr int block = 64;

PatternSourceNode::Pattern constant (float value)
{
    return [value] (int, int64_t) { return value; };
}

/** Channel c holds (c + 1) * 0.1 everywhere. */
PatternSourceNode::Pattern perChannel()
{
    return [] (int ch, int64_t) { return 0.1f * (float) (ch + 1); };
}

/** A destination block prefilled with a marker value, as a reused buffer would be. */
struct DirtyBlock
{
    DirtyBlock (int channels, int frames) : storage (channels, frames)
    {
        // 9.0 is above every level the sources here produce, so a frame left untouched fails the
        // comparison. The note-off below does the same for MIDI: it has to be gone after
        // processing, even when the source sends a note-on of its own.
        for (int ch = 0; ch < channels; ++ch)
            juce::FloatVectorOperations::fill (storage.getWritePointer (ch), 9.0f, frames);

        midi.addMidiMessage (juce::MidiMessage::noteOff (1, 1), 0.0);
    }

    // The context refers to storage and midi instead of copying them, so what a node writes can be
    // read back from this object, which has to outlive the context. The range starts at frame 0
    // and covers the whole block.
    Node::ProcessContext context()
    {
        return { storage.getNumSamples(), { 0, storage.getNumSamples() },
                 { lumora::graph::AudioView (storage), midi } };
    }

    float at (int ch, int i) const { return storage.getSample (ch, i); }

    juce::AudioBuffer<float> storage;
    lumora::graph::MidiMessageArray midi;
};
} // namespace

//==============================================================================
TEST (CopyNodeOutputToContextTest, FramesPastAShorterSourceAreSilent)
{
    PatternSourceNode source (2, perChannel());
    prepareAlone (source, block);
    // Only 40 of the 64 frames are produced. Frame 39 is the last one copied, and frames 40 to 63
    // have to be overwritten with zeros instead of keeping the 9.0.
    runBlock (source, 40);

    DirtyBlock dest (2, block);
    auto context = dest.context();
    copyNodeOutputToContext (source.getProcessedOutput(), context, false, false);

    for (int ch = 0; ch < 2; ++ch)
    {
        EXPECT_FLOAT_EQ (dest.at (ch, 39), 0.1f * (float) (ch + 1));
        for (int i = 40; i < block; ++i)
            ASSERT_EQ (dest.at (ch, i), 0.0f) << "channel " << ch << " frame " << i;
    }

    EXPECT_TRUE (dest.midi.isEmpty());
}

TEST (CopyNodeOutputToContextTest, ChannelLayouts)
{
    // expected holds one value per destination channel. Channels map by index with no downmix:
    // going from 2 channels to 1 gives 0.1, the level of channel 0, not a blend of 0.1 and 0.2.
    struct Case { int sourceChannels; int destChannels; bool monoToStereo; std::vector<float> expected; };
    const std::vector<Case> cases {
        { 1, 2, true,  { 0.1f, 0.1f } },          // mono spread to stereo
        { 1, 2, false, { 0.1f, 0.0f } },          // not spread without the option
        { 1, 3, true,  { 0.1f, 0.0f, 0.0f } },    // spread only into exactly two channels
        { 4, 2, true,  { 0.1f, 0.2f } },          // extra source channels dropped
        { 2, 1, true,  { 0.1f } },
        { 0, 2, true,  { 0.0f, 0.0f } },          // no source channel: silence
    };

    for (const auto& c : cases)
    {
        PatternSourceNode source (c.sourceChannels, perChannel());
        prepareAlone (source, block);
        runBlock (source, block);

        // A node with 0 channels still owns one buffer channel; report none.
        auto output = source.getProcessedOutput();
        if (c.sourceChannels == 0)
            output.audio = lumora::graph::AudioView();

        DirtyBlock dest (c.destChannels, block);
        auto context = dest.context();
        copyNodeOutputToContext (output, context, true, c.monoToStereo);

        for (int ch = 0; ch < c.destChannels; ++ch)
            for (int i : { 0, block - 1 })
                EXPECT_FLOAT_EQ (dest.at (ch, i), c.expected[(size_t) ch])
                    << c.sourceChannels << " -> " << c.destChannels << " channel " << ch;
    }
}

//==============================================================================
TEST (UnifiedLumoraChainAdapterTest, ReportsTheRootUnderItsOwnIdAndPassesMidiAndMono)
{
    auto root = std::make_unique<PatternSourceNode> (1, constant (0.25f), 12, 77);
    root->sendsMidi = true;
    // The adapter takes over the root, so the pointer needed to run it has to be saved before the
    // move empties root.
    auto* rootPtr = root.get();

    std::map<uint32_t, std::unique_ptr<Node>> owned;
    owned[5] = std::make_unique<PatternSourceNode> (2, constant (0.0f));

    UnifiedLumoraChainAdapter adapter (std::move (root), std::move (owned), 0xC0FFEE);
    ASSERT_EQ (adapter.getDirectInputNodes(), std::vector<Node*> { rootPtr });

    // The id given to the adapter replaces the root's 77, while channel count and latency come
    // from the root. The number of owned nodes covers the map only, so it is 1 although the root
    // is held as well.
    const auto p = adapter.getNodeProperties();
    EXPECT_EQ (p.nodeID, (size_t) 0xC0FFEE);
    EXPECT_EQ (p.numberOfChannels, 1);
    EXPECT_EQ (p.latencyNumSamples, 12);
    EXPECT_EQ (adapter.getNumOwnedNodes(), 1u);

    prepareAlone (*rootPtr, block);
    runBlock (*rootPtr, block);

    DirtyBlock dest (2, block);
    auto context = dest.context();
    adapter.process (context);

    EXPECT_FLOAT_EQ (dest.at (0, 10), 0.25f);
    EXPECT_FLOAT_EQ (dest.at (1, 10), 0.25f);
    ASSERT_EQ (dest.midi.size(), 1);
    EXPECT_TRUE (dest.midi[0].isNoteOn());
}

TEST (UnifiedLumoraChainAdapterTest, WithoutARootItIsSilentReadyAndHasNoChannels)
{
    // With no root the id passed here, 42, is not reported: the properties show id 0 and no
    // channels. process still has to clear the audio and MIDI already in the destination.
    UnifiedLumoraChainAdapter adapter ({}, {}, 42);

    EXPECT_TRUE (adapter.getDirectInputNodes().empty());
    EXPECT_TRUE (adapter.isReadyToProcess());
    const auto p = adapter.getNodeProperties();
    EXPECT_EQ (p.numberOfChannels, 0);
    EXPECT_EQ (p.nodeID, 0u);
    EXPECT_FALSE (p.hasAudio);

    DirtyBlock dest (2, block);
    auto context = dest.context();
    adapter.process (context);

    EXPECT_EQ (dest.storage.getMagnitude (0, block), 0.0f);
    EXPECT_TRUE (dest.midi.isEmpty());
}

//==============================================================================
TEST (ChannelMaskingForwarderTest, PassesTheChosenChannelOnChannelZeroOnly)
{
    struct Case { int channel; float expectedOnZero; };
    // Channels 0 and 1 exist in the stereo source, while 2 is one past the end and -1 lies before
    // the start; both of these give silence. The chosen channel lands on channel 0, so picking
    // channel 1 puts 0.2 there.
    const std::vector<Case> cases { { 0, 0.1f }, { 1, 0.2f }, { 2, 0.0f }, { -1, 0.0f } };

    for (const auto& c : cases)
    {
        PatternSourceNode source (2, perChannel(), 33);
        source.sendsMidi = true;
        prepareAlone (source, block);
        runBlock (source, block);

        ChannelMaskingForwarder forwarder (&source, c.channel, 9);
        const auto p = forwarder.getNodeProperties();
        EXPECT_EQ (p.numberOfChannels, 1);
        EXPECT_EQ (p.latencyNumSamples, 33);
        EXPECT_EQ (p.nodeID, 9u);

        DirtyBlock dest (3, block);
        auto context = dest.context();
        forwarder.process (context);

        EXPECT_FLOAT_EQ (dest.at (0, 5), c.expectedOnZero) << "channel " << c.channel;
        EXPECT_EQ (dest.storage.getMagnitude (1, 0, block), 0.0f);
        EXPECT_EQ (dest.storage.getMagnitude (2, 0, block), 0.0f);
        EXPECT_TRUE (dest.midi.isEmpty()) << "the forwarder passes no MIDI";
    }
}

//==============================================================================
TEST (ForwardingAdapterTest, EveryPropertiesQueryDrawsAFreshIdTaggedAFAD)
{
    PatternSourceNode source (3, perChannel(), 7, 1234);
    ForwardingAdapter adapter (&source, false);

    // The id changes with each query, so it must not be stored to recognise the adapter later.
    // Both ids carry the same tag in their top 16 bits, so the difference lies below it.
    const auto first = adapter.getNodeProperties();
    const auto second = adapter.getNodeProperties();

    EXPECT_NE (first.nodeID, second.nodeID);
    EXPECT_EQ ((uint64_t) first.nodeID >> 48, 0xAFADu);
    EXPECT_EQ ((uint64_t) second.nodeID >> 48, 0xAFADu);
    EXPECT_EQ (((uint64_t) first.nodeID >> 32) & 0xffffu, 0u);
    EXPECT_EQ (first.numberOfChannels, 3);
    EXPECT_EQ (first.latencyNumSamples, 7);
}

TEST (ForwardingAdapterTest, ForwardsOrDropsMidiAndIsSilentWithoutASource)
{
    PatternSourceNode source (1, constant (0.5f));
    source.sendsMidi = true;
    prepareAlone (source, block);
    runBlock (source, block);

    // Both adapters read the same finished source block without running it again. The old note-off
    // goes either way, so a size of 1 means the source's message alone and 0 means that its MIDI
    // was dropped.
    for (bool forwardMidi : { true, false })
    {
        ForwardingAdapter adapter (&source, forwardMidi);
        DirtyBlock dest (2, block);
        auto context = dest.context();
        adapter.process (context);

        EXPECT_FLOAT_EQ (dest.at (0, 3), 0.5f);
        EXPECT_EQ (dest.at (1, 3), 0.0f) << "no mono-to-stereo";
        EXPECT_EQ (dest.midi.size(), forwardMidi ? 1 : 0);
    }

    // A null source is accepted. No block is run here, so the checks cover only the shape after
    // preparation: two channels of 64 frames.
    ForwardingAdapter empty (nullptr, true);
    prepareAlone (empty, block);
    const auto output = empty.getProcessedOutput();
    EXPECT_EQ (output.audio.getNumChannels(), 2u);
    EXPECT_EQ (output.audio.getNumSamples(), (size_t) block);
    EXPECT_EQ (empty.getNodeProperties().numberOfChannels, 2);
}

//==============================================================================
TEST (RobustForwardingBridgeNodeTest, MonoSourceIsDoubledToBothStereoChannels)
{
    auto source = std::make_unique<PatternSourceNode> (1, constant (0.5f));
    auto* sourcePtr = source.get();
    RobustForwardingBridgeNode bridge (std::move (source), 2, 2);

    prepareAlone (*sourcePtr, block);
    prepareAlone (bridge, block);
    runBlock (*sourcePtr, block);
    runBlock (bridge, block);

    const auto out = bridge.getProcessedOutput().audio;
    ASSERT_EQ (out.getNumChannels(), 2u);
    for (size_t ch = 0; ch < 2; ++ch)
        for (size_t i = 0; i < (size_t) block; ++i)
            ASSERT_FLOAT_EQ (out.getSample ((int) ch, (int) i), 0.5f);
}

TEST (RobustForwardingBridgeNodeTest, ChannelCountsFollowTheBridgeRule)
{
    // reported is the larger of source and target channels, or 2 when both are 0. outputChannels
    // is the width of the destination, which may be smaller: with 4/2 the bridge reports 4, but
    // the block has room for channels 0 and 1 only.
    struct Case { int sourceChannels; int target; int reported; int outputChannels; std::vector<float> expected; };
    const std::vector<Case> cases {
        { 2, 2, 2, 2, { 0.1f, 0.2f } },
        { 4, 2, 4, 2, { 0.1f, 0.2f } },                 // channels 2 and 3 dropped by the output
        { 2, 4, 4, 4, { 0.1f, 0.2f, 0.0f, 0.0f } },
        { 0, 0, 2, 2, { 0.0f, 0.0f } },
    };

    for (const auto& c : cases)
    {
        auto source = std::make_unique<PatternSourceNode> (c.sourceChannels, perChannel());
        auto* sourcePtr = source.get();
        RobustForwardingBridgeNode bridge (std::move (source), c.target, 7);

        const auto p = bridge.getNodeProperties();
        EXPECT_EQ (p.numberOfChannels, c.reported) << c.sourceChannels << "/" << c.target;
        EXPECT_EQ (p.latencyNumSamples, 0);

        prepareAlone (*sourcePtr, block);
        lumora::graph::NodeGraph graph;
        bridge.prepareToPlay ({ 48000.0, block, graph });
        runBlock (*sourcePtr, block);

        DirtyBlock dest (c.outputChannels, block);
        auto context = dest.context();
        // process is called directly on a block whose width the test picks, so the destination can
        // be narrower than the count the bridge reports.
        bridge.process (context);

        for (int ch = 0; ch < c.outputChannels; ++ch)
            EXPECT_FLOAT_EQ (dest.at (ch, block - 1), c.expected[(size_t) ch])
                << c.sourceChannels << "/" << c.target << " channel " << ch;
    }
}

TEST (RobustForwardingBridgeNodeTest, StagingIsSizedAtPreparationAndTheIdCarriesItsOwner)
{
    auto source = std::make_unique<PatternSourceNode> (2, perChannel());
    RobustForwardingBridgeNode bridge (std::move (source), 4, 0x12345);
    lumora::graph::NodeGraph graph;
    bridge.prepareToPlay ({ 48000.0, 512, graph });

    // Staging takes the larger channel count, max (2, 4) = 4, and the block size given at
    // preparation, 512.
    EXPECT_EQ (bridge.getStagingChannels(), 4);
    EXPECT_EQ (bridge.getStagingFrames(), 512);
    EXPECT_EQ (bridge.getNodeId() >> 32, 0xBF1D6Eu);
    // Bits 16 to 31 keep only the low 16 bits of the owner: 0x12345 & 0xffff = 0x2345. Owners that
    // differ only above those bits share this field.
    EXPECT_EQ ((bridge.getNodeId() >> 16) & 0xffffu, 0x2345u);

    RobustForwardingBridgeNode next (nullptr, 0, 0x12345);
    EXPECT_NE (next.getNodeId(), bridge.getNodeId());
    EXPECT_GE (next.getNodeProperties().numberOfChannels, 1);
}

TEST (RobustForwardingBridgeNodeTest, ASineAndAOneFrameBlockPassSampleAccurately)
{
    auto source = std::make_unique<PatternSourceNode> (2, [] (int, int64_t i) { return std::sin (0.05f * (float) i); });
    auto* sourcePtr = source.get();
    RobustForwardingBridgeNode bridge (std::move (source), 2, 1);
    prepareAlone (*sourcePtr, block);
    prepareAlone (bridge, block);

    // The one-frame block, run after a preparation for 64, checks that the output follows the
    // length of the current block and not the prepared size. Samples are compared for exact
    // equality, since the bridge is expected to copy without any gain.
    for (int frames : { block, 1 })
    {
        runBlock (*sourcePtr, frames);
        runBlock (bridge, frames);
        const auto in = sourcePtr->getProcessedOutput().audio;
        const auto out = bridge.getProcessedOutput().audio;
        ASSERT_EQ (out.getNumSamples(), (size_t) frames);

        for (int i = 0; i < frames; ++i)
            ASSERT_EQ (out.getSample (1, i), in.getSample (1, i));
    }
}

//==============================================================================
TEST (TENodeWrapperTest, PassesTheWrappedNodeOnUnderItsOwnId)
{
    PatternSourceNode source (2, perChannel(), 3, 5);
    source.sendsMidi = true;
    prepareAlone (source, block);
    // Only 20 of 64 frames are run, so frame 19 is the last one with sound in the longer
    // destination. Its third channel has no counterpart in the source and stays silent.
    runBlock (source, 20);

    TENodeWrapper wrapper (&source, 0x51);
    EXPECT_EQ (wrapper.getNodeProperties().nodeID, 0x51u);
    EXPECT_EQ (wrapper.getNodeProperties().latencyNumSamples, 3);

    DirtyBlock dest (3, block);
    auto context = dest.context();
    wrapper.process (context);

    EXPECT_FLOAT_EQ (dest.at (1, 19), 0.2f);
    EXPECT_EQ (dest.at (1, 20), 0.0f);
    EXPECT_EQ (dest.storage.getMagnitude (2, 0, block), 0.0f);
    EXPECT_EQ (dest.midi.size(), 1);
}

//==============================================================================
TEST (UpstreamWalkTest, VisitsEverySourceOnceAndEndsOnCycles)
{
    struct C { uint32_t sourceNodeId; uint32_t destNodeId; };
    const std::vector<C> connections { { 2, 3 }, { 3, 5 }, { 4, 5 }, { 5, 2 } };

    std::set<uint32_t> visited;
    // From 5 the walk finds 3 and 4, and from 3 it finds 2. The connection from 5 to 2 leads back
    // to the start, which is already in visited, so the walk ends. The start is part of the
    // result, which is why node 4, with no sources, yields just itself.
    walkUpstream (5, connections, visited);
    EXPECT_EQ (visited, (std::set<uint32_t> { 2, 3, 4, 5 }));

    std::set<uint32_t> fromFour;
    walkUpstream (4, connections, fromFour);
    EXPECT_EQ (fromFour, (std::set<uint32_t> { 4 }));
}
