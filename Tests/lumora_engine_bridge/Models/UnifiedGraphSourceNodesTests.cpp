/*
 * Checks two graph nodes: a source that plays blocks handed to it from outside, and a root that
 * passes on its input's audio and MIDI. For the source, a test publishes a block and then runs the
 * node for one process call. The root is processed directly on a destination buffer that already
 * holds non-zero samples. Old samples are put in place first in both cases, so expected silence
 * has to be written by the node.
 */
#include <gtest/gtest.h>

#include "Support/FixedOutputNode.h"
#include "lumora_engine_bridge/Models/LumoraUnifiedOutputNode.h"
#include "lumora_engine_bridge/Models/UnifiedGraphSourceNodes.h"

using lumora::engine_bridge::internal::BufferSourceNode;

namespace
{
// Channel ch holds base + ch, so a swapped or repeated channel shows: base 0.25 gives 0.25 on
// channel 0 and 1.25 on channel 1.
juce::AudioBuffer<float> constantBlock (int channels, int frames, float base)
{
    juce::AudioBuffer<float> block (channels, frames);

    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::fill (block.getWritePointer (ch), base + (float) ch, frames);

    return block;
}

/** Runs one node on its own buffer, as the player does. */
struct NodeRunner
{
    // The node is held by reference and must outlive the runner. It is initialised in the
    // constructor's body because graph, which it is given, has to be built first.
    NodeRunner (lumora::graph::Node& n, int blockSize) : node (n) { node.initialise ({ 48000.0, blockSize, graph }); }

    lumora::graph::AudioView run (int frames)
    {
        // The node is readied again before each process call. The result is a view and not a copy,
        // so read it before the next run.
        node.prepareForNextBlock();
        node.process (frames, { 0, frames });
        return node.getProcessedOutput().audio;
    }

    lumora::graph::NodeGraph graph;
    lumora::graph::Node& node;
};
} // namespace

// The block handed in before a process call is what that call plays; a null
// block, 0 samples or more than 8192 samples make the block silent. A caller
// with more channels gives only the source's; one with fewer leaves the rest silent.
TEST (BufferSourceNode, PlaysEachPublishedBlockOrSilence)
{
    struct Case { const char* name; int sourceChannels; int callerChannels; int numSamples; bool nullBuffer; bool silent; };
    const Case cases[] {
        { "stereo block", 2, 2, 256, false, false },
        { "8193 samples", 2, 2, 8193, false, true },
        { "0 samples", 2, 2, 0, false, true },
        { "null buffer", 2, 2, 256, true, true },
        { "wider caller", 2, 4, 256, false, false },
        { "narrower caller", 4, 2, 256, false, false },
    };

    for (const auto& c : cases)
    {
        BufferSourceNode source (c.sourceChannels, 1);
        NodeRunner runner (source, 256);

        // An earlier loud block, so that silence cannot come from an empty start.
        const auto loud = constantBlock (c.callerChannels, 8193, 1.0f);
        source.publish (&loud, 256, 0.0);
        ASSERT_EQ (runner.run (256).getSample (0, 10), 1.0f) << c.name;

        // loud really holds 8193 frames, so in the over-long case the silence comes from the limit
        // of 8192 and not from a buffer that is too short.
        source.publish (c.nullBuffer ? nullptr : &loud, c.numSamples, 1.0);
        const auto out = runner.run (256);

        ASSERT_EQ (lumora::graph::getNumChannels (out), c.sourceChannels) << c.name;

        for (int ch = 0; ch < c.sourceChannels; ++ch)
        {
            // With 4 source and 2 caller channels, channels 0 and 1 expect 1.0 and 2.0, and
            // channels 2 and 3 expect 0.
            const float expected = c.silent || ch >= c.callerChannels ? 0.0f : 1.0f + (float) ch;
            EXPECT_EQ (out.getSample (ch, 0), expected) << c.name << " channel " << ch;
            EXPECT_EQ (out.getSample (ch, 255), expected) << c.name << " channel " << ch;
        }
    }
}

// A slot holding fewer frames than the block leaves silence after them, not
// the previous block's samples.
TEST (BufferSourceNode, FramesPastAShorterBlockAreSilent)
{
    BufferSourceNode source (2, 1);
    NodeRunner runner (source, 512);

    const auto loud = constantBlock (2, 512, 1.0f);
    source.publish (&loud, 512, 0.0);
    runner.run (512);

    // Frames 100 to 511 held 1.0 and 2.0 in the block before, so a node that only copied the 100
    // new frames would let them through.
    const auto quiet = constantBlock (2, 100, 0.25f);
    source.publish (&quiet, 100, 0.0);
    const auto out = runner.run (512);

    EXPECT_EQ (out.getSample (0, 99), 0.25f);
    EXPECT_EQ (out.getSample (1, 99), 1.25f);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 100; i < 512; ++i)
            ASSERT_EQ (out.getSample (ch, i), 0.0f) << ch << ", " << i;

    // Longer again, then shorter than the one before: still nothing stale.
    source.publish (&loud, 300, 0.0);
    runner.run (512);
    // Frames 40 to 299 are the ones that the 300-frame block filled just before.
    source.publish (&quiet, 40, 0.0);
    const auto last = runner.run (512);
    EXPECT_EQ (last.getSample (0, 39), 0.25f);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 40; i < 512; ++i)
            ASSERT_EQ (last.getSample (ch, i), 0.0f) << ch << ", " << i;
}

// The node's shape: 2..16 channels, audio only, no inputs, blocks up to 8192.
TEST (BufferSourceNode, ReportsItsShapeAndClampsItsChannels)
{
    struct Case { int requested; int expected; };

    for (const auto c : { Case { 0, 2 }, Case { 2, 2 }, Case { 7, 7 }, Case { 40, 16 } })
    {
        BufferSourceNode source (c.requested, 0xFFF00003u);
        const auto props = source.getNodeProperties();
        EXPECT_TRUE (props.hasAudio);
        EXPECT_FALSE (props.hasMidi);
        EXPECT_EQ (props.numberOfChannels, c.expected);
        EXPECT_EQ (props.latencyNumSamples, 0);
        EXPECT_EQ (props.nodeID, 0xFFF00003u);
        EXPECT_TRUE (source.getDirectInputNodes().empty());
    }

    BufferSourceNode big (2, 1);
    lumora::graph::NodeGraph graph;
    // A request for 10000 frames is cut to the limit of 8192.
    big.prepareToPlay ({ 48000.0, 10000, graph });
    EXPECT_EQ (big.getMaxBlockSize(), 8192);
}

//==============================================================================
TEST (LumoraUnifiedOutputNode, PropertiesFollowTheInputWithAtLeastTwoChannelsAndNoNegativeLatency)
{
    // An input with a chosen channel count and latency. One of its first two flags is false and
    // its ID is 5, so the root cannot pass by copying the flags or the ID from it.
    struct Reporting final : lumora::graph::Node
    {
        Reporting (int c, int l) : channels (c), latency (l) {}
        lumora::graph::NodeProperties getNodeProperties() override { return { false, true, channels, latency, 5 }; }
        void process (ProcessContext&) override {}
        int channels, latency;
    };

    struct Case { int channels; int latency; int expectedChannels; int expectedLatency; };
    // A count of 0 becomes 2, but a mono input stays at 1. A latency of -4 becomes 0.
    const Case cases[] { { 0, -4, 2, 0 }, { 1, 0, 1, 0 }, { 6, 128, 6, 128 } };

    for (const auto& c : cases)
    {
        LumoraUnifiedOutputNode root (std::make_unique<Reporting> (c.channels, c.latency), 0xFFF00010u);
        const auto props = root.getNodeProperties();
        EXPECT_TRUE (props.hasAudio);
        EXPECT_TRUE (props.hasMidi);
        EXPECT_EQ (props.numberOfChannels, c.expectedChannels);
        EXPECT_EQ (props.latencyNumSamples, c.expectedLatency);
        EXPECT_EQ (props.nodeID, 0xFFF00010u);
    }

    // A root without an input is valid: it reports 2 channels and no latency, and is ready at
    // once.
    LumoraUnifiedOutputNode empty (nullptr, 3);
    EXPECT_EQ (empty.getNodeProperties().numberOfChannels, 2);
    EXPECT_EQ (empty.getNodeProperties().latencyNumSamples, 0);
    EXPECT_TRUE (empty.isReadyToProcess());
    EXPECT_TRUE (empty.getDirectInputNodes().empty());
}

// Audio and MIDI pass unchanged; channels and frames the input lacks are silent.
TEST (LumoraUnifiedOutputNode, ForwardsItsInputAndSilencesTheRest)
{
    auto input = std::make_unique<lumora::test::FixedOutputNode> (constantBlock (1, 16, 0.5f));
    input->midi.addMidiMessage (juce::MidiMessage::noteOn (1, 60, 0.5f), 0.0);
    input->midi.isAllNotesOff = true;
    LumoraUnifiedOutputNode root (std::move (input), 1);

    // Filled with 9.0 and 10.0, so samples the root fails to write would show. The input has 16
    // frames on one channel: frames 16 to 31 of channel 0 and all of channel 1 must become 0.
    juce::AudioBuffer<float> dest = constantBlock (2, 32, 9.0f);
    lumora::graph::MidiMessageArray midi;
    lumora::graph::Node::ProcessContext context { 32, { 0, 32 }, { lumora::graph::AudioView (dest), midi } };
    root.process (context);

    EXPECT_EQ (dest.getSample (0, 15), 0.5f);
    EXPECT_EQ (dest.getMagnitude (0, 16, 16), 0.0f);
    EXPECT_EQ (dest.getMagnitude (1, 0, 32), 0.0f);
    ASSERT_EQ (midi.size(), 1);
    EXPECT_TRUE (midi.isAllNotesOff);

    LumoraUnifiedOutputNode empty (nullptr, 2);
    juce::AudioBuffer<float> other = constantBlock (2, 8, 3.0f);
    // midi still holds the note and the flag from the first call, so the root without an input
    // must clear both.
    lumora::graph::Node::ProcessContext silentContext { 8, { 0, 8 }, { lumora::graph::AudioView (other), midi } };
    empty.process (silentContext);
    EXPECT_EQ (other.getMagnitude (0, 8), 0.0f);
    EXPECT_EQ (midi.size(), 0);
    EXPECT_FALSE (midi.isAllNotesOff);
}

// An owned node is no direct input and lives exactly as long as the root.
TEST (LumoraUnifiedOutputNode, OwnedNodesLiveWithTheRootAndAreNoInputs)
{
    // Reports its own lifetime through the flag, which must outlive it; the test therefore
    // declares the flag before the root.
    struct Tracked final : lumora::graph::Node
    {
        explicit Tracked (bool& flag) : alive (flag) { alive = true; }
        ~Tracked() override { alive = false; }
        lumora::graph::NodeProperties getNodeProperties() override { return {}; }
        void process (ProcessContext&) override {}
        bool& alive;
    };

    bool alive = false;
    auto root = std::make_unique<LumoraUnifiedOutputNode> (std::make_unique<lumora::test::FixedOutputNode> (constantBlock (2, 4, 0.0f)), 1);
    root->addOwnedNode (std::make_unique<Tracked> (alive));

    ASSERT_TRUE (alive);
    ASSERT_EQ (root->getDirectInputNodes().size(), 1u);
    EXPECT_EQ (root->getDirectInputNodes()[0], root->getInput());
    root.reset();
    EXPECT_FALSE (alive);
}
