/*
 * Runs small node graphs through a player and checks ordering, mixing and refusal of bad graphs.
 * Recording nodes write their names to a shared log when they are prepared and processed, so a
 * test can read call order from the log and sample values from the buffer. A test hands the root
 * to the player but keeps raw pointers to the nodes it inspects, which stay usable only while the
 * player or the test owns those nodes. The player adds to the caller's buffer, so a test that runs
 * several blocks must either clear the buffer or expect the sum.
 */
#include "Support/AllocationCounter.h"
#include "Support/GraphTestNodes.h"

#include "lumora_engine/graph/NodePlayer.h"
#include "lumora_engine/graph/SummingNode.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace
{
using namespace lumora::test;
namespace tg = lumora::graph;

// Gives the position of the first match, or -1 when the name is absent, so a missing name fails an
// equality check instead of reading past the end.
int indexOf (const std::vector<std::string>& list, const std::string& name)
{
    auto it = std::find (list.begin(), list.end(), name);
    return it == list.end() ? -1 : (int) std::distance (list.begin(), it);
}

/** The inner part of a diamond: source feeds a and b. */
struct Diamond
{
    // The source is built first because a and b take its address as their input. Raw pointers are
    // taken before the moves; moving a unique_ptr leaves the node itself where it is, so the
    // pointers and the input lists stay valid.
    explicit Diamond (NodeLog& log)
    {
        auto s = std::make_unique<RecordingNode> ("source", log, std::vector<tg::Node*>{}, 1.0f);
        auto a = std::make_unique<RecordingNode> ("a", log, std::vector<tg::Node*> { s.get() }, 10.0f);
        auto b = std::make_unique<RecordingNode> ("b", log, std::vector<tg::Node*> { s.get() }, 100.0f);
        source = s.get(); nodeA = a.get(); nodeB = b.get();
        owned.push_back (std::move (s));
        owned.push_back (std::move (a));
        owned.push_back (std::move (b));
    }

    std::vector<std::unique_ptr<tg::Node>> owned;
    RecordingNode* source = nullptr;
    RecordingNode* nodeA = nullptr;
    RecordingNode* nodeB = nullptr;
};

/** The diamond's root: sums a and b and keeps the inner nodes alive. */
class DiamondRoot : public RecordingNode
{
public:
    // The base is initialised before the member, so the input pointers are read before ownership
    // moves. Afterwards d.owned is empty, while d.source, d.nodeA and d.nodeB remain usable for as
    // long as this root lives.
    DiamondRoot (Diamond& d, NodeLog& sharedLog)
        : RecordingNode ("sum", sharedLog, { d.nodeA, d.nodeB }, 0.0f), owned (std::move (d.owned)) {}

    std::vector<std::unique_ptr<tg::Node>> owned;
};

// Holds the storage that a context's views point into, so it must outlive each context made from
// it. Audio is cleared once, at construction, and never between blocks.
struct ContextBuffers
{
    ContextBuffers (int channels, int frames) : audio (channels, frames) { audio.clear(); }

    // The reference range is half open: 64 samples from 128 give 128 to 192. numSamples must not
    // exceed the frames given at construction.
    tg::Node::ProcessContext context (int numSamples, int64_t start)
    {
        return { numSamples, { start, start + numSamples }, { tg::makeView (audio, numSamples), midi } };
    }

    tg::AudioStorage audio;
    tg::MidiMessageArray midi;
};

TEST (SimpleNodePlayerTest, DiamondIsPreparedOnceInputsFirstAndProcessedOncePerBlockInOrder)
{
    NodeLog log;
    Diamond d (log);
    auto root = std::make_unique<DiamondRoot> (d, log);
    auto* rootPtr = root.get();
    auto* source = d.source;
    auto* a = d.nodeA;
    auto* b = d.nodeB;

    tg::SimpleNodePlayer player (std::move (root), 48000.0, 64);

    EXPECT_TRUE (player.isValid());
    EXPECT_TRUE (player.getErrorMessage().isEmpty());
    // The source can be reached through both a and b, so a traversal that forgot visited nodes
    // would log five preparations. The order of a and b is left open; only the two ends are fixed.
    ASSERT_EQ (log.prepared.size(), 4u);
    EXPECT_EQ (indexOf (log.prepared, "source"), 0);
    EXPECT_EQ (indexOf (log.prepared, "sum"), 3);
    EXPECT_EQ (player.getOrderedNodes().size(), 4u);
    EXPECT_EQ (player.getOrderedNodes().back(), rootPtr);
    EXPECT_DOUBLE_EQ (a->preparedRate, 48000.0);
    EXPECT_EQ (a->preparedBlock, 64);

    ContextBuffers buffers (2, 64);
    // Channel 0 starts at 0.5 and channel 1 at zero, so the final values show whether output is
    // added to the buffer or replaces its content.
    juce::FloatVectorOperations::fill (buffers.audio.getWritePointer (0), 0.5f, 64);

    for (int block = 0; block < 3; ++block)
    {
        // Emptying the log for each block makes a size of four mean once per block rather than
        // once overall.
        log.processed.clear();
        auto ctx = buffers.context (64, block * 64);
        player.process (ctx);

        ASSERT_EQ (log.processed.size(), 4u) << "block " << block;
        EXPECT_EQ (log.processed.front(), "source");
        EXPECT_EQ (log.processed.back(), "sum");
        EXPECT_TRUE (source->hasProcessed());
        EXPECT_TRUE (a->hasProcessed());
        EXPECT_TRUE (b->hasProcessed());
        EXPECT_TRUE (rootPtr->hasProcessed());
    }

    EXPECT_FALSE (a->sawUnprocessedInput);
    EXPECT_FALSE (rootPtr->sawUnprocessedInput);
    EXPECT_EQ (source->processCount, 3);
    // The third block starts at 2 * 64 = 128 and ends at 192.
    EXPECT_EQ (rootPtr->lastRange, juce::Range<int64_t> (128, 192));

    // Root = (1 + 10) + (1 + 100) = 112, added three times onto 0.5 on channel 0.
    EXPECT_FLOAT_EQ (buffers.audio.getSample (0, 10), 0.5f + 3 * 112.0f);
    EXPECT_FLOAT_EQ (buffers.audio.getSample (1, 10), 3 * 112.0f);
}

TEST (SimpleNodePlayerTest, RootOutputIsAddedOverTheSmallerChannelCount)
{
    // A three channel root meets a one channel buffer here, so the surplus channels must be
    // dropped without writing outside the buffer.
    tg::SimpleNodePlayer player (std::make_unique<ConstantNode> (3, 2.0f), 44100.0, 32);

    ContextBuffers narrow (1, 32);
    auto ctx = narrow.context (32, 0);
    player.process (ctx);
    EXPECT_FLOAT_EQ (narrow.audio.getSample (0, 31), 2.0f);

    tg::SimpleNodePlayer monoPlayer (std::make_unique<ConstantNode> (1, 3.0f), 44100.0, 32);
    ContextBuffers wide (4, 32);
    auto ctx2 = wide.context (32, 0);
    monoPlayer.process (ctx2);
    // In the opposite case the single channel reaches channel 0 only; it is not copied to the
    // others, which keep their zeros.
    EXPECT_FLOAT_EQ (wide.audio.getSample (0, 0), 3.0f);
    EXPECT_FLOAT_EQ (wide.audio.getSample (1, 0), 0.0f);
    EXPECT_FLOAT_EQ (wide.audio.getSample (3, 0), 0.0f);
}

TEST (SimpleNodePlayerTest, BlocksLongerThanThePreparedSizeAreRenderedInPieces)
{
    NodeLog log;
    auto node = std::make_unique<RecordingNode> ("n", log, std::vector<tg::Node*>{}, 1.0f);
    auto* n = node.get();
    tg::SimpleNodePlayer player (std::move (node), 48000.0, 100);

    ContextBuffers buffers (2, 250);
    auto ctx = buffers.context (250, 1000);
    player.process (ctx);

    // 250 samples at a limit of 100 split into 100, 100 and 50. The reference range is split along
    // with the audio, so the last piece starts at 1000 + 200 = 1200.
    EXPECT_EQ (n->processCount, 3);
    EXPECT_EQ (n->lastNumSamples, 50);
    EXPECT_EQ (n->lastRange, juce::Range<int64_t> (1200, 1250));

    // These indices are the first and last samples overall and both sides of the first seam. A
    // value of 0 would mean a gap, and 2 an overlap between pieces.
    for (int i : { 0, 99, 100, 249 })
        EXPECT_FLOAT_EQ (buffers.audio.getSample (1, i), 1.0f) << i;
}

TEST (SimpleNodePlayerTest, EachNodeStartsEveryBlockFromSilence)
{
    // A node that writes only in its first block must output silence afterwards.
    class OnceNode : public tg::Node
    {
    public:
        tg::NodeProperties getNodeProperties() override { return { true, false, 1, 0, 0 }; }
        void process (ProcessContext& c) override
        {
            // The later blocks leave the buffer untouched, so any stale content in the node's own
            // buffer would show up in the output.
            if (first)
                juce::FloatVectorOperations::fill (c.buffers.audio.getChannelPointer (0), 1.0f, (int) c.buffers.audio.getNumSamples());
            first = false;
        }
        bool first = true;
    };

    tg::SimpleNodePlayer player (std::make_unique<OnceNode>(), 48000.0, 16);
    ContextBuffers buffers (1, 16);
    auto c1 = buffers.context (16, 0);
    player.process (c1);
    EXPECT_FLOAT_EQ (buffers.audio.getSample (0, 5), 1.0f);

    // The player adds its output, so without this the 1.0 from the first block would still be here
    // and hide what the second block produced.
    buffers.audio.clear();
    auto c2 = buffers.context (16, 16);
    player.process (c2);
    EXPECT_FLOAT_EQ (buffers.audio.getSample (0, 5), 0.0f);
}

TEST (NodeTest, PublicProcessRunsANodeOnceAndIgnoresARepeatInTheSameBlock)
{
    // A root that, like a reference node, also processes its input directly.
    class ReferenceNode : public tg::Node
    {
    public:
        explicit ReferenceNode (tg::Node& r) : target (r) {}
        std::vector<tg::Node*> getDirectInputNodes() override { return { &target }; }
        tg::NodeProperties getNodeProperties() override { return target.getNodeProperties(); }
        void process (ProcessContext& c) override
        {
            // The target is a declared input, so the player has already run it for this block.
            // This call must then leave its output as it is, and the copy below reads that
            // finished output.
            target.process (c.numSamples, c.referenceSampleRange);
            tg::copyOverlap (target.getProcessedOutput().audio, c.buffers.audio);
        }
        tg::Node& target;
    };

    NodeLog log;
    RecordingNode inner ("inner", log, {}, 4.0f);
    tg::SimpleNodePlayer player (std::make_unique<ReferenceNode> (inner), 48000.0, 32);

    ContextBuffers buffers (2, 32);
    auto ctx = buffers.context (32, 0);
    player.process (ctx);

    EXPECT_EQ (inner.processCount, 1);
    EXPECT_FLOAT_EQ (buffers.audio.getSample (0, 3), 4.0f);

    // A node processed on its own, outside a player, works on its own buffer.
    inner.prepareForNextBlock();
    // Going through the base type selects the overload taking a count and a range, which a process
    // overload in a derived class would hide. The preceding prepareForNextBlock is what lets the
    // node run again, taking the count from 1 to 2.
    static_cast<tg::Node&> (inner).process (16, { 0, 16 });
    EXPECT_EQ (inner.processCount, 2);
    auto out = inner.getProcessedOutput();
    // The output view has the length of this call, 16, not the prepared block size of 32.
    EXPECT_EQ (out.audio.getNumSamples(), 16u);
    EXPECT_FLOAT_EQ (out.audio.getSample (1, 15), 4.0f);
}

TEST (SimpleNodePlayerTest, OrderingVisitsSharedNodesOnceAndSurvivesACycle)
{
    NodeLog log;
    RecordingNode a ("a", log, {}, 0.0f);
    RecordingNode b ("b", log, { &a }, 0.0f);
    // The loop can only be closed once both nodes exist, so a starts with no inputs and gets b
    // afterwards.
    a.inputs = { &b }; // a <-> b

    int cycleLength = -1;
    // Starting at b, the walk enters a, finds b already being visited and turns back. So a is
    // finished first and b second, and the loop closes over two nodes.
    auto ordered = tg::SimpleNodePlayer::createOrderedNodeList (b, &cycleLength);
    ASSERT_EQ (ordered.size(), 2u);
    EXPECT_EQ (ordered[0], &a);
    EXPECT_EQ (ordered[1], &b);
    EXPECT_EQ (cycleLength, 2);

    RecordingNode shared ("shared", log, {}, 0.0f);
    // A null input is skipped and a repeated one counts once; neither may add an entry to the
    // order.
    RecordingNode x ("x", log, { &shared, nullptr, &shared }, 0.0f);
    RecordingNode y ("y", log, { &shared, &x }, 0.0f);
    // The same variable still holds 2 from the cyclic graph, so the expected 0 also shows that the
    // function resets it.
    ordered = tg::SimpleNodePlayer::createOrderedNodeList (y, &cycleLength);
    EXPECT_EQ (cycleLength, 0); // shared, not cyclic
    ASSERT_EQ (ordered.size(), 3u);
    EXPECT_EQ (ordered[0], &shared);
    EXPECT_EQ (ordered[1], &x);
    EXPECT_EQ (ordered[2], &y);
}

TEST (SimpleNodePlayerTest, RefusesAGraphWithACycleAndRendersNothing)
{
    struct Case { const char* name; int cycleLength; const char* expectedText; };
    const Case cases[] = {
        { "self loop",            1, "a node is its own input" },
        { "two nodes",            2, "a node feeds itself through 2 nodes" },
        { "three below the root", 3, "a node feeds itself through 3 nodes" },
    };

    for (const auto& c : cases)
    {
        NodeLog log;
        std::vector<std::unique_ptr<RecordingNode>> ring;

        for (int i = 0; i < c.cycleLength; ++i)
            ring.push_back (std::make_unique<RecordingNode> ("ring" + std::to_string (i), log, std::vector<tg::Node*>{}, 1.0f));

        // Each node reads the next and the last reads the first. With three nodes that is 0, 1, 2
        // and back to 0; with one node, (0 + 1) % 1 = 0 makes it its own input.
        for (int i = 0; i < c.cycleLength; ++i)
            ring[(size_t) i]->inputs = { ring[(size_t) ((i + 1) % c.cycleLength)].get() };

        RecordingNode leaf ("leaf", log, {}, 1.0f);
        // The leaf hangs off both the ring and the root without being part of the loop. The
        // reported length must therefore exclude it, and the root as well.
        ring.back()->inputs.push_back (&leaf);

        auto root = std::make_unique<RecordingNode> ("root", log, std::vector<tg::Node*> { ring.front().get(), &leaf }, 1.0f);
        tg::SimpleNodePlayer player (std::move (root), 48000.0, 32);

        EXPECT_FALSE (player.isValid()) << c.name;
        EXPECT_TRUE (player.getErrorMessage().contains ("cycle")) << c.name;
        EXPECT_TRUE (player.getErrorMessage().contains (c.expectedText)) << player.getErrorMessage();
        EXPECT_TRUE (log.prepared.empty()) << c.name;
        EXPECT_TRUE (player.getOrderedNodes().empty()) << c.name;

        ContextBuffers buffers (2, 32);
        auto ctx = buffers.context (32, 0);
        // Processing a refused graph must be harmless: no node runs and the cleared buffer stays
        // at zero.
        player.process (ctx);
        EXPECT_TRUE (log.processed.empty()) << c.name;
        EXPECT_FLOAT_EQ (buffers.audio.getMagnitude (0, 32), 0.0f) << c.name;
    }
}

TEST (SimpleNodePlayerTest, ASumMeetingAnUnprocessedInputCountsItWithoutAllocating)
{
    // A summing node that declares only its first input: the second is never
    // ordered, so it has not processed when the sum reads it.
    class HalfDeclaredSum : public tg::SummingNode
    {
    public:
        using tg::SummingNode::SummingNode;
        std::vector<tg::Node*> getDirectInputNodes() override { return { tg::SummingNode::getDirectInputNodes().front() }; }
    };

    // The undeclared value is large enough to be noticed: had it been mixed in, the result would
    // be 4.25 instead of 0.25.
    ConstantNode declared (2, 0.25f), undeclared (2, 4.0f);
    auto root = std::make_unique<HalfDeclaredSum> (std::vector<tg::Node*> { &declared, &undeclared });
    auto* rootPtr = root.get();
    tg::SimpleNodePlayer player (std::move (root), 48000.0, 64);

    ASSERT_TRUE (player.isValid());
    EXPECT_EQ (player.getNumUnprocessedInputs(), 0u);

    ContextBuffers buffers (2, 64);
    // Counting starts only after the player and buffers exist, because building them may allocate
    // while processing may not.
    ScopedAllocationCounter counter;

    for (int block = 0; block < 3; ++block)
    {
        buffers.audio.clear();
        auto ctx = buffers.context (64, block * 64);
        player.process (ctx);
    }

    EXPECT_EQ (counter.getCount(), 0u);
    // One missed input in each of three blocks gives 3, and the player reports the same total as
    // its root.
    EXPECT_EQ (rootPtr->getNumUnprocessedInputs(), 3u);
    EXPECT_EQ (player.getNumUnprocessedInputs(), 3u);
    EXPECT_FLOAT_EQ (buffers.audio.getSample (1, 7), 0.25f);
}

TEST (SimpleNodePlayerTest, ProcessAllocatesNothing)
{
    std::unique_ptr<tg::Node> chain = std::make_unique<ConstantNode> (2, 0.25f);

    // Each new node takes ownership of the chain so far, so the root ends up owning 20
    // pass-through nodes in a row above one constant.
    for (int i = 0; i < 20; ++i)
        chain = std::make_unique<OwningPassThroughNode> (std::move (chain));

    tg::SimpleNodePlayer player (std::move (chain), 48000.0, 512);
    ContextBuffers buffers (2, 512);

    ScopedAllocationCounter counter;

    for (int block = 0; block < 10; ++block)
    {
        auto ctx = buffers.context (512, block * 512);
        player.process (ctx);
    }

    EXPECT_EQ (counter.getCount(), 0u);
    // The buffer is not cleared between blocks, so ten blocks of 0.25 accumulate to 2.5.
    EXPECT_FLOAT_EQ (buffers.audio.getSample (1, 100), 2.5f);
}

TEST (SimpleNodePlayerTest, ANullRootProcessesNothing)
{
    tg::SimpleNodePlayer player (nullptr, 48000.0, 64);
    ContextBuffers buffers (2, 64);
    auto ctx = buffers.context (64, 0);
    // A null root makes the player a no-op: the call must return without touching the buffer.
    player.process (ctx);
    EXPECT_EQ (player.getNode(), nullptr);
    EXPECT_FLOAT_EQ (buffers.audio.getMagnitude (0, 64), 0.0f);
}
} // namespace
