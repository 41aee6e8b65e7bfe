/*
 * Tests the building blocks of a graph: summing with latency alignment, the delay line, MIDI
 * arrays and the play head. The summing tests run inside a player, since it is the player that
 * prepares and orders the inputs, and they read the result through a shared render helper. The
 * other types are driven directly, in the order a block would use them: write then read for the
 * delay, and one update per block for the play head. Allocation counters wrap only the repeated
 * work, after storage has been set up.
 */
#include "Support/AllocationCounter.h"
#include "Support/GraphTestNodes.h"

#include "lumora_engine/graph/LatencyProcessor.h"
#include "lumora_engine/graph/NodePlayer.h"
#include "lumora_engine/graph/PlayHead.h"
#include "lumora_engine/graph/SummingNode.h"

#include <gtest/gtest.h>

namespace
{
using namespace lumora::test;
namespace tg = lumora::graph;

// Renders whole blocks from position 0 and returns one channel. A total that is not a multiple of
// the block size is rounded up: 100 samples in blocks of 64 return 128. The channel index must be
// below the channel count.
std::vector<float> renderChannel (tg::SimpleNodePlayer& player, int channels, int blockSize, int totalSamples, int channel)
{
    std::vector<float> out;
    tg::AudioStorage buffer (channels, blockSize);
    tg::MidiMessageArray midi;

    for (int pos = 0; pos < totalSamples; pos += blockSize)
    {
        // The player adds to the buffer, so without clearing, each block would also contain the
        // ones before it.
        buffer.clear();
        midi.clear();
        tg::Node::ProcessContext ctx { blockSize, { pos, pos + blockSize }, { tg::makeView (buffer, blockSize), midi } };
        player.process (ctx);
        out.insert (out.end(), buffer.getReadPointer (channel), buffer.getReadPointer (channel) + blockSize);
    }

    return out;
}

TEST (SummingNodeTest, AlignsInputsOfUnequalLatency)
{
    auto early = std::make_unique<ImpulseNode> (2, 0, 0);
    auto late = std::make_unique<ImpulseNode> (2, 100, 100);

    std::vector<std::unique_ptr<tg::Node>> inputs;
    inputs.push_back (std::move (early));
    inputs.push_back (std::move (late));
    auto sum = std::make_unique<tg::SummingNode> (std::move (inputs));
    // The sum reports the largest latency among its inputs, here max (0, 100), because the earlier
    // inputs have to wait for the slowest.
    EXPECT_EQ (sum->getNodeProperties().latencyNumSamples, 100);
    EXPECT_EQ (sum->getNodeProperties().numberOfChannels, 2);

    // Nodes are built anew for each precision because the player takes ownership of the sum, and
    // the precision is set before the player prepares it.
    for (bool useDouble : { false, true })
    {
        auto e = std::make_unique<ImpulseNode> (2, 0, 0);
        auto l = std::make_unique<ImpulseNode> (2, 100, 100);
        std::vector<std::unique_ptr<tg::Node>> in;
        in.push_back (std::move (e));
        in.push_back (std::move (l));
        auto s = std::make_unique<tg::SummingNode> (std::move (in));
        s->setDoubleProcessingPrecision (useDouble);

        tg::SimpleNodePlayer player (std::move (s), 48000.0, 64);
        const auto out = renderChannel (player, 2, 64, 320, 1);

        // Delaying the early impulse by 100 puts both on sample 100, where they add up to 2.
        // Without alignment there would be separate impulses at 0 and 100. With blocks of 64 the
        // delay crosses a block boundary.
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_FLOAT_EQ (out[i], i == 100 ? 2.0f : 0.0f) << "sample " << i << " double " << useDouble;
    }
}

TEST (SummingNodeTest, DoublePrecisionKeepsSmallAdditionsToLargeValues)
{
    auto makeSum = [] (bool useDouble)
    {
        std::vector<std::unique_ptr<tg::Node>> in;
        // This is 2^24, from where neighbouring floats are 2 apart. Adding 1 in single precision
        // rounds back to the same value, twice over, while a double holds 2^24 + 2. The large
        // value has to come first: 1 + 1 added beforehand would survive in single precision too.
        in.push_back (std::make_unique<ConstantNode> (1, 16777216.0f));
        in.push_back (std::make_unique<ConstantNode> (1, 1.0f));
        in.push_back (std::make_unique<ConstantNode> (1, 1.0f));
        auto s = std::make_unique<tg::SummingNode> (std::move (in));
        s->setDoubleProcessingPrecision (useDouble);
        return s;
    };

    tg::SimpleNodePlayer singlePrecision (makeSum (false), 48000.0, 8);
    tg::SimpleNodePlayer doublePrecision (makeSum (true), 48000.0, 8);

    EXPECT_FLOAT_EQ (renderChannel (singlePrecision, 1, 8, 8, 0)[3], 16777216.0f);
    EXPECT_FLOAT_EQ (renderChannel (doublePrecision, 1, 8, 8, 0)[3], 16777218.0f);
}

TEST (SummingNodeTest, ReferencedInputsAddChannelByChannelAndMergeMidi)
{
    class MidiNode : public tg::Node
    {
    public:
        // With no audio and zero channels, this node must not lower the channel count of the sum,
        // which takes the largest among its inputs.
        tg::NodeProperties getNodeProperties() override { return { false, true, 0, 0, 0 }; }
        void process (ProcessContext& c) override
        {
            c.buffers.midi.addMidiMessage (juce::MidiMessage::noteOn (1, 60, 0.5f), 0.001);
            c.buffers.midi.isAllNotesOff = true;
        }
    };

    ConstantNode mono (1, 1.0f);
    ConstantNode stereo (2, 0.5f);
    MidiNode midi;
    auto sum = std::make_unique<tg::SummingNode> (std::vector<tg::Node*> { &mono, &stereo, &midi, &mono });
    auto* sumPtr = sum.get();

    // These inputs are borrowed, not owned, so the local nodes have to outlive the player.
    EXPECT_EQ (sumPtr->getDirectInputNodes().size(), 3u); // the duplicate is dropped
    const auto props = sumPtr->getNodeProperties();
    EXPECT_TRUE (props.hasAudio);
    EXPECT_TRUE (props.hasMidi);
    EXPECT_EQ (props.numberOfChannels, 2);

    tg::SimpleNodePlayer player (std::move (sum), 48000.0, 16);
    tg::AudioStorage buffer (2, 16);
    buffer.clear();
    tg::MidiMessageArray midiOut;
    tg::Node::ProcessContext ctx { 16, { 0, 16 }, { tg::makeView (buffer, 16), midiOut } };
    player.process (ctx);

    // Channel 0 gets 1.0 from mono and 0.5 from stereo. A mono input counted twice would give 2.5.
    EXPECT_FLOAT_EQ (buffer.getSample (0, 4), 1.5f);
    // Mono has no second channel and is not spread, so only the stereo input is heard here.
    EXPECT_FLOAT_EQ (buffer.getSample (1, 4), 0.5f);
    ASSERT_EQ (midiOut.size(), 1);
    EXPECT_TRUE (midiOut[0].isNoteOn());
    // The flag travels separately from the messages, so merging has to carry it across as well.
    EXPECT_TRUE (midiOut.isAllNotesOff);
}

/** A leaf that counts how often it is asked for its properties. */
class CountedConstantNode : public RecordingNode
{
public:
    CountedConstantNode (NodeLog& l, float constant, int channels) : RecordingNode ("leaf", l, {}, constant, channels) {}
    // Counts the call, then gives the normal answer, so counting does not change what the graph
    // sees.
    tg::NodeProperties getNodeProperties() override { ++propertyCalls; return RecordingNode::getNodeProperties(); }
    int propertyCalls = 0;
};

/** A summing node that counts how often it is asked for its properties. */
class CountedSummingNode : public tg::SummingNode
{
public:
    using tg::SummingNode::SummingNode;
    tg::NodeProperties getNodeProperties() override { ++propertyCalls; return tg::SummingNode::getNodeProperties(); }
    int propertyCalls = 0;
};

/** Two leaves, then levels of two sums that each read both nodes of the level
    below; the nodes live here, a root sum reads the top level. */
struct SummingLadder
{
    // Builds upwards from the leaves, with below holding the two nodes that the next level reads.
    // When it finishes, below is the top level, or the leaves themselves if levels is 0.
    SummingLadder (int levels, int leafChannels)
    {
        for (int i = 0; i < 2; ++i)
        {
            leaves.push_back (std::make_unique<CountedConstantNode> (log, 1.0f, leafChannels));
            below[i] = leaves.back().get();
        }

        for (int level = 0; level < levels; ++level)
        {
            // The new pair is kept apart until both sums exist. Writing straight into below would
            // make the second sum read the first one.
            tg::Node* here[2] {};

            for (auto& node : here)
            {
                sums.push_back (std::make_unique<CountedSummingNode> (std::vector<tg::Node*> { below[0], below[1] }));
                node = sums.back().get();
            }

            below[0] = here[0];
            below[1] = here[1];
        }
    }

    // The root only borrows the top level, so the ladder must outlive any player built from it.
    // Each call gives a fresh root over the same nodes, which allows repeated builds.
    std::unique_ptr<CountedSummingNode> makeRoot() const
    {
        return std::make_unique<CountedSummingNode> (std::vector<tg::Node*> { below[0], below[1] });
    }

    // Declared before the nodes, which were given a reference to it, so that it is destroyed after
    // them.
    NodeLog log;
    std::vector<std::unique_ptr<CountedConstantNode>> leaves;
    std::vector<std::unique_ptr<CountedSummingNode>> sums;
    tg::Node* below[2] {};
};

TEST (SummingNodeTest, BuildingAPlayerAsksEveryNodeOfASharedLadderOnce)
{
    constexpr int levels = 12;
    SummingLadder ladder (levels, 2);
    auto root = ladder.makeRoot();
    auto* rootPtr = root.get();

    tg::SimpleNodePlayer player (std::move (root), 48000.0, 16);
    // Two leaves, 24 sums and the root make 27 nodes, however many paths lead to each one.
    ASSERT_EQ (player.getOrderedNodes().size(), (size_t) (2 + 2 * levels + 1));

    // Without a per-build record a leaf is asked thousands of times here.
    for (auto& leaf : ladder.leaves)
        EXPECT_LE (leaf->propertyCalls, 2);

    for (auto& sum : ladder.sums)
        EXPECT_LE (sum->propertyCalls, 2);

    EXPECT_LE (rootPtr->propertyCalls, 2);

    // Every level doubles what it reads: the root sees 2^(levels + 1).
    const auto out = renderChannel (player, 2, 16, 16, 1);
    // With 12 levels the two leaves of 1.0 grow to 2^13 = 8192 at the root.
    EXPECT_FLOAT_EQ (out[5], (float) (1 << (levels + 1)));
}

TEST (SummingNodeTest, ARebuildSeesPropertiesThatChangedSinceTheLastBuild)
{
    SummingLadder ladder (2, 1);

    {
        // The scope ends the first player before the leaves change, while the ladder's sums live
        // on and are prepared again by the second one.
        tg::SimpleNodePlayer first (ladder.makeRoot(), 48000.0, 16);
        EXPECT_EQ (first.getNode()->getNodeProperties().numberOfChannels, 1);
    }

    // Only the leaves are altered. The sums must work out their channel count again, since a value
    // remembered from the first build would still be 1.
    for (auto& leaf : ladder.leaves)
        leaf->numChannels = 3;

    tg::SimpleNodePlayer second (ladder.makeRoot(), 48000.0, 16);
    EXPECT_EQ (second.getNode()->getNodeProperties().numberOfChannels, 3);
    // The lowest sum and the root are both checked, so the new count has to travel the full height
    // of the ladder.
    EXPECT_EQ (ladder.sums.front()->getOutputNumChannels(), 3);
    EXPECT_EQ (second.getNode()->getOutputNumChannels(), 3);
}

TEST (LatencyProcessorTest, DelaysARampByExactlyTheLatencyAtEveryBlockSize)
{
    constexpr int latency = 37;

    // The sizes include blocks shorter than the latency of 37, where a delayed sample spans
    // several blocks, and blocks far longer than it.
    for (int blockSize : { 1, 7, 512, 8192 })
    {
        tg::LatencyProcessor lp;
        lp.setLatencyNumSamples (latency);
        lp.prepareToPlay (48000.0, blockSize, 2);
        // Preparing fills the delay with 37 silent samples, which is what later makes the output
        // lag the input by that amount.
        EXPECT_EQ (lp.getNumReady(), latency);

        // Runs at least three blocks and at least 200 samples, so even single sample blocks get
        // well past the latency.
        const int total = std::max (3 * blockSize, 200);
        tg::AudioStorage in (2, blockSize), out (2, blockSize);
        int64_t written = 0;
        int mismatches = 0;

        ScopedAllocationCounter counter;

        while (written < total)
        {
            for (int i = 0; i < blockSize; ++i)
            {
                // The ramp starts at 1 so that its first sample differs from silence, and channel
                // 1 is negated so that swapped channels are noticed.
                in.setSample (0, i, (float) (written + i + 1));
                in.setSample (1, i, -(float) (written + i + 1));
            }

            // Writing comes before reading because a block longer than the latency needs samples
            // from the current block as well as the stored ones.
            lp.writeAudio (tg::makeView (in, blockSize));
            lp.readAudioOverwriting (tg::makeView (out, blockSize));

            for (int i = 0; i < blockSize; ++i)
            {
                const auto index = written + i;
                // Output is silent up to index 36; index 37 gives 1, the first input sample, and
                // index 40 gives 4.
                const float expected = index < latency ? 0.0f : (float) (index - latency + 1);

                // Exact comparison is possible because the delay only copies and these whole
                // numbers fit in a float. Mismatches are counted so that a fault gives one message
                // per block size, not one per sample.
                if (out.getSample (0, i) != expected || out.getSample (1, i) != -expected)
                    ++mismatches;
            }

            written += blockSize;
        }

        EXPECT_EQ (mismatches, 0) << "block size " << blockSize;
        EXPECT_EQ (counter.getCount(), 0u) << "block size " << blockSize;
    }
}

TEST (LatencyProcessorTest, ClearRestoresTheSilenceAndMissingChannelsAreSilent)
{
    tg::LatencyProcessor lp;
    lp.setLatencyNumSamples (3);
    lp.prepareToPlay (44100.0, 4, 1);

    tg::AudioStorage in (1, 4), out (2, 4);
    for (int i = 0; i < 4; ++i)
        in.setSample (0, i, 1.0f);

    lp.writeAudio (tg::makeView (in, 4));
    // Clearing drops the four samples just written and puts the initial silence back, so 3 are
    // ready rather than 7.
    lp.clear();
    EXPECT_EQ (lp.getNumReady(), 3);

    lp.writeAudio (tg::makeView (in, 4));
    out.clear();
    // The processor was prepared for one channel. This planted value shows that an overwriting
    // read also silences output channels it has no data for.
    out.setSample (1, 0, 9.0f);
    lp.readAudioOverwriting (tg::makeView (out, 4));
    EXPECT_FLOAT_EQ (out.getSample (0, 2), 0.0f);
    // Three samples of silence come first, so the first written 1.0 appears at index 3.
    EXPECT_FLOAT_EQ (out.getSample (0, 3), 1.0f);
    EXPECT_FLOAT_EQ (out.getSample (1, 0), 0.0f);

    out.clear();
    lp.writeAudio (tg::makeView (in, 4));
    lp.readAudioAdding (tg::makeView (out, 4));
    // The previous read took 3 zeros and one 1.0 from 7 samples, leaving three ones at the front
    // of the queue.
    EXPECT_FLOAT_EQ (out.getSample (0, 0), 1.0f);
}

TEST (MidiMessageArrayTest, MergeClearAndCopyStayWithinTheReservedStorage)
{
    tg::MidiMessageArray source, dest;
    source.reserve (64);
    dest.reserve (64);

    // Times fall from 0.016 to 0.001 while messages are added, so the ascending order checked at
    // the end cannot simply be the order of adding.
    for (int i = 0; i < 16; ++i)
        source.addMidiMessage (juce::MidiMessage::noteOn (1, 40 + i, 0.7f), 0.001 * (16 - i));

    const int capacityBefore = dest.getCapacity();
    ScopedAllocationCounter counter;

    for (int round = 0; round < 3; ++round)
    {
        // Clearing must keep the storage for reuse. Merging the same source twice keeps both
        // copies, 16 + 16 = 32, well within the 64 reserved.
        dest.clear();
        dest.mergeFrom (source);
        dest.mergeFrom (source);
        EXPECT_EQ (dest.size(), 32);
    }

    source.isAllNotesOff = true;
    dest.mergeFrom (source);
    EXPECT_TRUE (dest.isAllNotesOff);
    dest.clear();
    EXPECT_FALSE (dest.isAllNotesOff);
    EXPECT_TRUE (dest.isEmpty());

    // Copying brings the flag along with the 16 messages, after the clear above had reset it.
    dest.copyFrom (source);
    EXPECT_EQ (dest.size(), 16);
    EXPECT_TRUE (dest.isAllNotesOff);

    EXPECT_EQ (counter.getCount(), 0u);
    EXPECT_EQ (dest.getCapacity(), capacityBefore);

    for (int i = 1; i < dest.size(); ++i)
        EXPECT_LE (dest[i - 1].getTimeStamp(), dest[i].getTimeStamp());
}

TEST (MidiMessageArrayTest, MergeWithOffsetShiftsTimes)
{
    tg::MidiMessageArray a, b;
    a.addMidiMessage (juce::MidiMessage::noteOff (1, 60), 0.5);
    b.addMidiMessage (juce::MidiMessage::noteOn (1, 61, 1.0f), 0.1);
    a.mergeFromWithOffset (b, 1.0);
    ASSERT_EQ (a.size(), 2);
    // The offset is added to the incoming time, 0.1 + 1.0 = 1.1, which puts the message after the
    // one at 0.5. Unshifted, it would belong before it.
    EXPECT_DOUBLE_EQ (a[1].getTimeStamp(), 1.1);
    EXPECT_TRUE (a[1].isNoteOn());
}

TEST (PlayHeadTest, PlaysStopsAndMovesOnTheTimeline)
{
    tg::PlayHead playHead;
    tg::PlayHeadState state (playHead);

    // The range passed in counts the samples of the driving device and keeps advancing. While the
    // play head is stopped, the timeline position does not follow it.
    state.update ({ 0, 100 });
    EXPECT_EQ (playHead.getPosition(), 0);
    EXPECT_FALSE (playHead.isPlaying());

    playHead.overridePosition (1000);
    playHead.play();
    state.update ({ 100, 200 });
    // After an update the position is the start of that block on the timeline, so the first block
    // after play begins exactly at 1000.
    EXPECT_EQ (playHead.getPosition(), 1000);
    EXPECT_EQ (state.getTimelineRange(), juce::Range<int64_t> (1000, 1100));

    state.update ({ 200, 300 });
    EXPECT_EQ (playHead.getPosition(), 1100);
    EXPECT_TRUE (state.isContiguousWithPreviousBlock());

    // Playback would have reached 1200 by itself; the override must be reported as a jump and not
    // as continuous playback.
    playHead.overridePosition (5000);
    state.update ({ 300, 400 });
    EXPECT_EQ (playHead.getPosition(), 5000);
    EXPECT_TRUE (state.didPlayheadJump());

    playHead.stop();
    EXPECT_EQ (playHead.getPosition(), 5000);
    state.update ({ 400, 500 });
    state.update ({ 500, 600 });
    EXPECT_EQ (playHead.getPosition(), 5000);
    // While stopped, every reference position tried here maps to the place where playback stopped,
    // and the timeline range is empty.
    EXPECT_EQ (playHead.referenceSamplePositionToTimelinePosition (10000), 5000);
    EXPECT_EQ (state.getTimelineRange().getLength(), 0);

    playHead.setLoopRange (true, { 5000, 5150 });
    playHead.play();
    state.update ({ 600, 700 });
    state.update ({ 700, 800 });
    EXPECT_EQ (playHead.getPosition(), 5100);
    state.update ({ 800, 900 });
    // The loop is 150 samples long. The third block starts 200 samples after 5000, so it wraps to
    // 5000 + 200 - 150 = 5050, while the unlooped position keeps counting to 5200.
    EXPECT_EQ (playHead.getPosition(), 5050);
    EXPECT_EQ (playHead.getUnloopedPosition(), 5200);

    // Moving the play head before every block, as a driver that follows an
    // outside clock does, gives each block exactly the position handed in.
    playHead.setLoopRange (false, {});
    // Reference and timeline positions stay 9000 apart, so a start taken from the wrong one would
    // show at once.
    for (int64_t block = 0; block < 4; ++block)
    {
        playHead.overridePosition (block * 64);
        state.update ({ 9000 + block * 64, 9000 + block * 64 + 64 });
        EXPECT_EQ (state.getTimelineRange().getStart(), block * 64);
    }

    const auto now = std::chrono::system_clock::now();
    playHead.setLastUserInteractionTime (now);
    // The time must survive storing and reading back to within a microsecond; the cast drops any
    // smaller difference.
    EXPECT_EQ (std::chrono::duration_cast<std::chrono::microseconds> (playHead.getLastUserInteractionTime() - now).count(), 0);
}
} // namespace
