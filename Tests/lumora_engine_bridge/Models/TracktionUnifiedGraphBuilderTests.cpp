/*
 * Builds audio graphs with TracktionUnifiedGraphBuilder and checks which kind of root comes out:
 * silent, failed, or a chain over an edit source, a caller's node or an insert-mode buffer. The
 * fixture supplies a graph with Input node 1 and Output node 2, plus replacement build steps that
 * record their calls and put one gain over the source. Roots are inspected by casting the nodes
 * under them, and some are then moved into a SimpleNodePlayer and played. Insert mode has to be on
 * before such a build, and each block has to be handed to the builder before the player processes
 * it.
 */
#include <gtest/gtest.h>

#include "Support/DisplayConnectionHold.h"
#include "Support/FixedOutputNode.h"
#include "lumora_core/Models/DynamicEditSource.h"
#include "lumora_core/Models/IAudioSession.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/NodeFactories.h"
#include "lumora_core/Models/TracktionGraphBuildPayload.h"
#include "lumora_core/Models/LumoraNodes/LumoraTapProcessingCore.h"
#include "lumora_core/Models/UnifiedGraph/TapFanoutNode.h"
#include "lumora_core/Models/UnifiedGraph/OfflineRenderInput.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_engine/graph/NodePlayer.h"
#include "lumora_engine_bridge/Models/BridgeNodeMakers.h"
#include "lumora_engine_bridge/Models/LumoraUnifiedOutputNode.h"
#include "lumora_engine_bridge/Models/TracktionUnifiedGraphBuilder.h"
#include "lumora_engine_bridge/Models/UnifiedGraphSourceNodes.h"

using lumora::GraphBuildStatus;
using lumora::engine_bridge::internal::BufferSourceNode;
using Node = lumora::graph::Node;

namespace
{
/** The least preview session: whether it has an Edit, and its offline flag. */
struct FakeAudioSession final : lumora::IAudioSession
{
    bool isOfflineRenderingMode() const override { return offline; }
    bool hasEdit() const override { return edit; }
    // Follows the same flag as hasEdit, so a test switches both answers at once by setting edit.
    bool isPlaybackContextReady() const override { return edit; }
    bool hasNonZeroEditLength() const override { return false; }
    void removeChangedCallback (std::uint64_t) override {}
    bool setPlaybackSpeed (double) override { return true; }
    // Allocates nothing; the count lets a test see that building an edit source asked for a
    // context.
    void ensurePlaybackContextAllocated() override { ++contextRequests; }

    bool edit = false;
    bool offline = false;
    int contextRequests = 0;
};

/** A chain of one gain over the build's source node (which it does not own). */
class GainChainNode final : public Node
{
public:
    GainChainNode (Node* sourceNode, float gainToApply) : source (sourceNode), gain (gainToApply) {}

    std::vector<Node*> getDirectInputNodes() override { return { source }; }
    // Passes on the source's own properties, so the chain has the source's channel count and node
    // ID. The source is dereferenced unchecked, which is why gainSteps makes no chain over a null
    // one.
    lumora::graph::NodeProperties getNodeProperties() override { return source->getCachedNodeProperties(); }

    void process (ProcessContext& context) override
    {
        auto in = source->getProcessedOutput().audio;
        // The source's output is copied first because multiplyBy then scales this node's buffer in
        // place; the source's buffer keeps its level for other readers.
        lumora::graph::copyOverlap (in, context.buffers.audio);
        context.buffers.audio.multiplyBy (gain);
    }

    // Must outlive this node. In insert mode the root owns the source; with an external source the
    // test does.
    Node* source;
    float gain;
};

/** A build source with hand-made answers. */
struct HandMadeSource final : lumora::IUnifiedGraphBuildSource
{
    std::vector<lumora::UnifiedGraphNodeDescriptor> getUnifiedGraphNodes() const override { return nodes; }
    // Connections and active output are fixed, so the cases differ in nodes and payload alone.
    std::vector<lumora::UnifiedGraphConnectionDescriptor> getUnifiedGraphConnections() const override { return {}; }
    std::uint32_t getUnifiedGraphActiveOutputNode() const override { return 0; }
    std::shared_ptr<const lumora::IUnifiedGraphBuildPayload> getUnifiedGraphBuildPayload() const override { return payload; }

    std::vector<lumora::UnifiedGraphNodeDescriptor> nodes;
    std::shared_ptr<const lumora::IUnifiedGraphBuildPayload> payload;
};

// A valid, non-null payload of another type and kind, which separates "wrong payload" from "no
// payload".
struct OtherPayload final : lumora::IUnifiedGraphBuildPayload
{
    std::string_view kind() const noexcept override { return "other.kind"; }
};

class TracktionUnifiedGraphBuilderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A graph makes its build sources only once it has a builder of its own.
        auto& factory = lumora::BridgeNodeFactory::getShared();
        // The factory is shared by the whole process, so the maker is set just for the
        // construction of this graph and cleared straight after. Left in place, it would also
        // apply to graphs that later tests create.
        factory.setUnifiedGraphBuilderMaker ([] (LumoraNodeGraph& g) { return std::make_unique<TracktionUnifiedGraphBuilder> (g); });
        graph = std::make_unique<LumoraNodeGraph> (lumora::sharedNullUndoHost(), nullptr);
        factory.setUnifiedGraphBuilderMaker ({});

        // A graph may come with nodes already in it; these are added when it has none. The tests
        // use IDs 1 and 2 as literals, so the Input has to be added before the Output.
        if (graph->getAllNodeIds().isEmpty())
        {
            ASSERT_EQ (graph->addNode ("Input", "Input", { 10.0, 20.0 }), 1u);
            ASSERT_EQ (graph->addNode ("Output", "Output", { 300.0, 20.0 }), 2u);
        }

        ASSERT_TRUE (graph->setActiveOutputNode (2));
    }

    void TearDown() override
    {
        // The members are destroyed in reverse order, so session goes before graph. Disconnecting
        // here keeps the graph from holding a pointer to a dead session during its own
        // destruction.
        graph->connectToAudioSession (nullptr);
    }

    /** Steps whose chain is one gain over the source; counts the generation builds. */
    TracktionUnifiedGraphBuilder::GraphSteps gainSteps (float gain)
    {
        // The steps capture the fixture, so a builder that uses them must not outlive the test.
        // Counters and flags are reached through it at call time, not copied when the steps are
        // made.
        TracktionUnifiedGraphBuilder::GraphSteps steps;
        steps.buildGeneration = [this] (NodeID, const NodeRegistry::GraphBuildSnapshot&, bool) {
            ++generationBuilds;
            // A null generation is enough for these tests: the call is counted, and the resulting
            // handle carries no generation.
            return std::shared_ptr<lumora::GraphGeneration>();
        };
        steps.buildChain = [this, gain] (NodeID output, Node* source, TapSourceResolution&) -> std::unique_ptr<Node> {
            // Recorded before the null check, so a call without a source still shows up in
            // chainOutputs. The tap resolution argument is left untouched, so with these steps no
            // tap source is ever reported.
            chainOutputs.push_back (output);
            if (source == nullptr)
                return {};
            return std::make_unique<GainChainNode> (source, gain);
        };
        // Read on each call, which lets a test flip chainRetry between two builds of the same
        // builder.
        steps.isChainRetryRequested = [this] { return chainRetry; };
        return steps;
    }

    // Declared first and therefore destroyed last, after the graph and the session.
    lumora::test::DisplayConnectionHold display;
    std::unique_ptr<LumoraNodeGraph> graph;
    FakeAudioSession session;
    int generationBuilds = 0;
    std::vector<NodeID> chainOutputs;
    bool chainRetry = false;
};

// Fills two channels with repeating ramps of different period and sign, so swapped channels or a
// shifted block change the values. The offset continues the ramp over blocks: at offset 128, frame
// 0 holds 128 % 97 = 31, so 31/97, on the left and 128 % 31 = 4, so -4/31, on the right.
juce::AudioBuffer<float> stereoRamp (int frames, int offset)
{
    juce::AudioBuffer<float> block (2, frames);

    for (int i = 0; i < frames; ++i)
    {
        block.setSample (0, i, (float) ((offset + i) % 97) / 97.0f);
        block.setSample (1, i, -(float) ((offset + i) % 31) / 31.0f);
    }

    return block;
}
} // namespace

//==============================================================================
TEST_F (TracktionUnifiedGraphBuilderTest, SourcesWithoutNodesOrWithAForeignPayloadFailWithTheirMessages)
{
    TracktionUnifiedGraphBuilder builder (*graph, gainSteps (1.0f));

    struct Case { bool withNodes; std::shared_ptr<const lumora::IUnifiedGraphBuildPayload> payload; GraphBuildStatus status; const char* message; };
    // The case without nodes carries a proper payload, so the missing nodes alone explain
    // EmptyGraph. The other two have a node and differ in the payload, yet both end in the same
    // status and message.
    const Case cases[] {
        { false, std::make_shared<TracktionGraphBuildPayload> (graph->createGraphBuildSnapshot()), GraphBuildStatus::EmptyGraph,
          "graph build source has no nodes" },
        { true, std::make_shared<OtherPayload>(), GraphBuildStatus::BuildFailed,
          "graph build source did not provide Tracktion materialization payload" },
        { true, nullptr, GraphBuildStatus::BuildFailed, "graph build source did not provide Tracktion materialization payload" },
    };

    for (const auto& c : cases)
    {
        HandMadeSource source;
        source.payload = c.payload;

        if (c.withNodes)
            source.nodes.push_back ({ 1, "Input", "Input", 0, 2, 0, {}, {} });

        const auto result = builder.build (source);
        ASSERT_NE (result, nullptr);
        EXPECT_EQ (result->status(), c.status) << c.message;
        EXPECT_EQ (result->diagnosticMessage(), c.message);
        // Taking the root of a failed build is allowed and gives null.
        EXPECT_EQ (result->takeRootNode(), nullptr);
    }

    EXPECT_EQ (TracktionGraphBuildPayload (graph->createGraphBuildSnapshot()).kind(), "tracktion.graph.materializer");
}

// A graph whose output cannot be reached from its input renders silence on the
// graph's output channels (2 when below 1, at most 16) and builds no generation.
TEST_F (TracktionUnifiedGraphBuilderTest, EditSourceGraphWithoutARouteIsASilentRoot)
{
    struct Case { int outputChannels; int expected; };

    for (const auto c : { Case { 0, 2 }, Case { 5, 5 }, Case { 20, 16 } })
    {
        graph->setOutputChannelCount (c.outputChannels);
        TracktionUnifiedGraphBuilder builder (*graph, gainSteps (1.0f));

        // The build source is a temporary that ends with this statement; the result is used after
        // it is gone.
        auto result = builder.build (*graph->createUnifiedGraphBuildSource());
        ASSERT_EQ (result->status(), GraphBuildStatus::Success) << c.outputChannels;
        auto root = result->takeRootNode();
        // The raw pointers into the root are for checks made before the root is moved into the
        // player, which owns it from then on.
        auto* output = dynamic_cast<LumoraUnifiedOutputNode*> (root.get());
        ASSERT_NE (output, nullptr);
        auto* silent = dynamic_cast<lumora::engine_bridge::SilentNode*> (output->getInput());
        ASSERT_NE (silent, nullptr);
        EXPECT_EQ (silent->getNodeProperties().numberOfChannels, c.expected);
        EXPECT_EQ (output->getNodeProperties().numberOfChannels, c.expected);

        lumora::graph::SimpleNodePlayer player (std::move (root), 48000.0, 64);
        juce::AudioBuffer<float> block (c.expected, 64);
        block.clear();
        lumora::graph::MidiMessageArray midi;
        // The context takes the frame count, the sample range as start and end, and the buffers to
        // fill.
        player.process ({ 64, { 0, 64 }, { lumora::graph::AudioView (block), midi } });
        EXPECT_EQ (block.getMagnitude (0, 64), 0.0f);
    }

    // Counted over all three builds: without a route neither the generation step nor the chain
    // step runs.
    EXPECT_EQ (generationBuilds, 0);
    EXPECT_TRUE (chainOutputs.empty());
}

TEST_F (TracktionUnifiedGraphBuilderTest, BuilderNodeIdsCountUpWithTheTopTwelveBitsSet)
{
    TracktionUnifiedGraphBuilder builder (*graph, gainSteps (1.0f));
    auto first = builder.createSilentGraph ("none");
    auto second = builder.createSilentGraph ("none");

    auto* root = dynamic_cast<LumoraUnifiedOutputNode*> (first.get());
    ASSERT_NE (root, nullptr);
    // A silent graph uses two IDs, the inner node's first and the root's second. The first graph
    // has 0xFFF00000 and 0xFFF00001, the second starts at 0xFFF00002, and its root accounts for
    // the one skipped before takeNodeId returns 0xFFF00004.
    EXPECT_EQ (root->getInput()->getNodeProperties().nodeID, 0xFFF00000u);
    EXPECT_EQ (first->getNodeProperties().nodeID, 0xFFF00001u);
    EXPECT_EQ (dynamic_cast<LumoraUnifiedOutputNode&> (*second).getInput()->getNodeProperties().nodeID, 0xFFF00002u);
    EXPECT_EQ (builder.takeNodeId(), 0xFFF00004u);
}

// The edit source's fall-backs: no session and a session without an Edit give
// none; an Edit gives a dynamic edit source over a pending edit node (which the
// build takes), over a new buffer source in insert mode, else over nothing.
TEST_F (TracktionUnifiedGraphBuilderTest, EditSourceFallsBackInOrder)
{
    TracktionUnifiedGraphBuilder builder (*graph, gainSteps (1.0f));
    EXPECT_FALSE (builder.canBuildUnifiedGraph());
    EXPECT_EQ (builder.buildTracktionChain(), nullptr);

    graph->connectToAudioSession (&session);
    EXPECT_EQ (builder.buildTracktionChain(), nullptr);
    EXPECT_FALSE (builder.canBuildUnifiedGraph());

    session.edit = true;
    EXPECT_TRUE (builder.canBuildUnifiedGraph());
    // An Edit is present, but there is no pending node and insert mode is off, so there is no
    // current content to wrap. buildTracktionChain still gives a dynamic source in this state,
    // with a null child.
    EXPECT_EQ (builder.createEditSourceFromCurrentContent(), nullptr);

    // Uses EXPECT because a fatal ASSERT cannot stand in a lambda that returns a value. A source
    // of the wrong type also yields null, but records a failure, so it cannot pass for an empty
    // child. When the source passed in is a temporary, the returned pointer is good for comparing
    // addresses only.
    const auto childOf = [] (const std::unique_ptr<Node>& source) -> Node* {
        auto* dynamic = dynamic_cast<DynamicEditSource*> (source.get());
        EXPECT_NE (dynamic, nullptr);
        return dynamic != nullptr ? dynamic->getEditSourceNode() : nullptr;
    };

    EXPECT_EQ (childOf (builder.buildTracktionChain()), nullptr);
    EXPECT_GT (session.contextRequests, 0);

    builder.setInsertMode (true);
    // Kept in a variable, unlike the other sources here, so the buffer source is still alive when
    // it is compared with the builder's active one.
    auto buffered = builder.buildTracktionChain();
    auto* buffer = dynamic_cast<BufferSourceNode*> (childOf (buffered));
    ASSERT_NE (buffer, nullptr);
    EXPECT_EQ (builder.getActiveBufferSource(), buffer);
    // Switched off so that the pending node is tested against the "over nothing" case.
    builder.setInsertMode (false);

    auto pending = std::make_unique<lumora::test::FixedOutputNode> (juce::AudioBuffer<float> (2, 8));
    // The address is taken before the move, since pending is empty afterwards.
    auto* pendingPtr = pending.get();
    builder.setPendingEditNode (std::move (pending));
    EXPECT_TRUE (builder.hasPendingEditNode());
    EXPECT_EQ (childOf (builder.buildTracktionChain()), pendingPtr);
    EXPECT_FALSE (builder.hasPendingEditNode());
}

// Routed, but the edit gives no source: the build fails without a root. With a
// source the caller owns, the chain runs over a wrapper of it.
TEST_F (TracktionUnifiedGraphBuilderTest, EditSourceGraphNeedsASourceAndWrapsAnExternalOne)
{
    ASSERT_TRUE (graph->connectNodes (1, 0, 2, 0));
    TracktionUnifiedGraphBuilder builder (*graph, gainSteps (0.5f));

    // The session was never connected, so there is no Edit to build a source from, although the
    // route itself is complete.
    const auto failed = builder.build (*graph->createUnifiedGraphBuildSource());
    EXPECT_EQ (failed->status(), GraphBuildStatus::BuildFailed);
    EXPECT_EQ (failed->diagnosticMessage(), "TracktionUnifiedGraphBuilder returned no root node");

    // Lives on the stack and is declared before the player, so it outlives the nodes that read
    // from it. The left channel holds 0.8 and the right stays at zero.
    lumora::test::FixedOutputNode external (juce::AudioBuffer<float> (2, 64));
    external.storage.clear();
    juce::FloatVectorOperations::fill (external.storage.getWritePointer (0), 0.8f, 64);

    auto handle = builder.buildUnifiedGraph (std::nullopt, &external, false);
    ASSERT_NE (handle.root, nullptr);
    EXPECT_EQ (handle.generation, nullptr);
    // The request names no output, so the chain is built for the graph's active one, node 2.
    EXPECT_EQ (chainOutputs.back(), 2u);

    lumora::graph::SimpleNodePlayer player (std::move (handle.root), 48000.0, 64);
    juce::AudioBuffer<float> block (2, 64);
    block.clear();
    lumora::graph::MidiMessageArray midi;
    player.process ({ 64, { 0, 64 }, { lumora::graph::AudioView (block), midi } });
    // 0.8 from the external node times the chain's gain of 0.5 gives 0.4; the right channel stays
    // silent, so the wrapper keeps the channels apart.
    EXPECT_FLOAT_EQ (block.getSample (0, 40), 0.4f);
    EXPECT_EQ (block.getSample (1, 40), 0.0f);
}

// Insert mode: the root owns a buffer source that is no direct input of it, the
// caller's blocks reach the chain through it, and outside insert mode handing
// blocks in changes nothing.
TEST_F (TracktionUnifiedGraphBuilderTest, InsertModeGraphPlaysTheCallersBlocksThroughTheChain)
{
    ASSERT_TRUE (graph->connectNodes (1, 0, 2, 0));
    ASSERT_TRUE (graph->connectNodes (1, 1, 2, 1));
    TracktionUnifiedGraphBuilder builder (*graph, gainSteps (0.5f));
    builder.setInsertMode (true);

    auto result = builder.build (*graph->createUnifiedGraphBuildSource());
    ASSERT_EQ (result->status(), GraphBuildStatus::Success);
    auto root = result->takeRootNode();
    // Casting to a reference throws on a wrong type, so no null check follows.
    auto& output = dynamic_cast<LumoraUnifiedOutputNode&> (*root);
    ASSERT_EQ (output.getOwnedNodes().size(), 1u);
    auto* source = dynamic_cast<BufferSourceNode*> (output.getOwnedNodes()[0].get());
    ASSERT_NE (source, nullptr);
    EXPECT_EQ (builder.getActiveBufferSource(), source);
    // The buffer source is owned by the root but reached through the chain. Among the direct
    // inputs is the chain alone.
    EXPECT_EQ (output.getDirectInputNodes(), (std::vector<Node*> { output.getInput() }));
    EXPECT_EQ (generationBuilds, 1);

    // Moving the root hands over the buffer source as well, at the same address. The builder's
    // pointer to it therefore stays good for as long as the player lives.
    lumora::graph::SimpleNodePlayer player (std::move (root), 48000.0, 128);
    // Stays alive through the loop, so its address cannot match that of a block handed in there.
    // That makes the comparison of pointers at the end conclusive.
    auto ignored = stereoRamp (128, 0);

    for (int blockIndex = 0; blockIndex < 3; ++blockIndex)
    {
        auto in = stereoRamp (128, blockIndex * 128);
        // Has to come before process, and the block has to stay alive until process returns, as
        // the builder keeps its address. The last argument is the block's start in seconds: block
        // 2 starts at 256 / 48000, about 0.0053.
        builder.setInsertModeBuffer (&in, 128, blockIndex * 128 / 48000.0);
        EXPECT_EQ (builder.getInsertModeBuffer(), &in);

        juce::AudioBuffer<float> out (2, 128);
        out.clear();
        lumora::graph::MidiMessageArray midi;
        player.process ({ 128, { blockIndex * 128, (blockIndex + 1) * 128 }, { lumora::graph::AudioView (out), midi } });

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 128; ++i)
                ASSERT_FLOAT_EQ (out.getSample (ch, i), in.getSample (ch, i) * 0.5f) << blockIndex << ", " << ch << ", " << i;
    }

    builder.setInsertMode (false);
    builder.setInsertModeBuffer (&ignored, 128, 0.0);
    EXPECT_NE (builder.getInsertModeBuffer(), &ignored);
}

// Insert mode without connections is silent; a chain build that asks for a
// retry gives no root; a chain that cannot be built otherwise is silent.
TEST_F (TracktionUnifiedGraphBuilderTest, InsertModeWithoutRoutingOrChainFallsBack)
{
    TracktionUnifiedGraphBuilder builder (*graph, gainSteps (1.0f));
    builder.setInsertMode (true);

    auto unrouted = builder.build (*graph->createUnifiedGraphBuildSource());
    ASSERT_EQ (unrouted->status(), GraphBuildStatus::Success);
    auto silentRoot = unrouted->takeRootNode();
    EXPECT_NE (dynamic_cast<lumora::engine_bridge::SilentNode*> (dynamic_cast<LumoraUnifiedOutputNode&> (*silentRoot).getInput()), nullptr);
    // No buffer source is left active when the build ends in silence, so there is nothing for the
    // caller's blocks to feed.
    EXPECT_EQ (builder.getActiveBufferSource(), nullptr);

    ASSERT_TRUE (graph->connectNodes (1, 0, 2, 0));
    // Only the retry question is answered; the steps for the generation and the chain stay empty,
    // so no chain can come about.
    TracktionUnifiedGraphBuilder::GraphSteps noChain;
    noChain.isChainRetryRequested = [this] { return chainRetry; };
    TracktionUnifiedGraphBuilder chainless (*graph, noChain);
    chainless.setInsertMode (true);

    // The same missing chain has two outcomes. With a retry requested the build fails, so the
    // caller can tell it from a finished graph; without one it succeeds with a silent root.
    chainRetry = true;
    EXPECT_EQ (chainless.build (*graph->createUnifiedGraphBuildSource())->status(), GraphBuildStatus::BuildFailed);

    chainRetry = false;
    auto silent = chainless.build (*graph->createUnifiedGraphBuildSource());
    ASSERT_EQ (silent->status(), GraphBuildStatus::Success);
    auto root = silent->takeRootNode();
    EXPECT_NE (dynamic_cast<lumora::engine_bridge::SilentNode*> (dynamic_cast<LumoraUnifiedOutputNode&> (*root).getInput()), nullptr);
    EXPECT_EQ (chainless.getActiveBufferSource(), nullptr);
}

// A requested output that is no Output node gives no chain; without a request
// and with an active output that is no Output node, the chain ends at the first
// Output node.
TEST_F (TracktionUnifiedGraphBuilderTest, ChainOutputIsAnOutputNode)
{
    // The Gain sits between Input and Output, so it is on a complete route and is refused for its
    // type, not for missing cables.
    ASSERT_EQ (graph->addNodeWithId ("Gain", "Gain", { 100.0, 20.0 }, 3), 3u);
    ASSERT_TRUE (graph->connectNodes (1, 0, 3, 0));
    ASSERT_TRUE (graph->connectNodes (3, 0, 2, 0));
    TracktionUnifiedGraphBuilder builder (*graph, gainSteps (1.0f));
    builder.setInsertMode (true);

    // Node 3 is requested explicitly. The root still exists, but it is silent and the chain step
    // was never called.
    auto handle = builder.buildUnifiedGraph (NodeID (3), nullptr, true);
    ASSERT_NE (handle.root, nullptr);
    EXPECT_TRUE (chainOutputs.empty());
    EXPECT_NE (dynamic_cast<lumora::engine_bridge::SilentNode*> (dynamic_cast<LumoraUnifiedOutputNode&> (*handle.root).getInput()), nullptr);

    auto snapshot = graph->createGraphBuildSnapshot();
    // Changed in the snapshot alone; the graph keeps node 2 as its active output. The earlier
    // build recorded nothing, so the single 2 in chainOutputs comes from this one.
    snapshot.activeOutputNodeId = 3;
    ASSERT_NE (builder.buildUnifiedGraphFromSnapshot (snapshot, std::nullopt, nullptr, true).root, nullptr);
    EXPECT_EQ (chainOutputs, (std::vector<NodeID> { 2 }));
}

// The bridge's node makers give every new graph this builder.
TEST_F (TracktionUnifiedGraphBuilderTest, InstalledMakerGivesGraphsThisBuilder)
{
    lumora::bridge::installNodeMakers();
    LumoraNodeGraph other (lumora::sharedNullUndoHost(), nullptr);
    // The graph made its builder on construction, so clearing the shared maker now does not affect
    // it but keeps later graphs from getting one.
    lumora::BridgeNodeFactory::getShared().setUnifiedGraphBuilderMaker ({});

    EXPECT_NE (dynamic_cast<TracktionUnifiedGraphBuilder*> (other.getUnifiedGraphBuilder()), nullptr);
}

// An insert-mode build sizes every tap node from its cables: the highest
// destination channel, or the source's width, whichever is more; 1 without cables.
TEST_F (TracktionUnifiedGraphBuilderTest, InsertModeBuildSizesTapNodesFromTheirCables)
{
    ASSERT_TRUE (graph->connectNodes (1, 0, 2, 0));
    ASSERT_EQ (graph->addNodeWithId ("LevelMeterTap", "Wide", { 200.0, 120.0 }, 4), 4u);
    ASSERT_EQ (graph->addNodeWithId ("LevelMeterTap", "Alone", { 200.0, 220.0 }, 5), 5u);
    // Destination channels count from 0, so a cable into channel 3 needs a width of 3 + 1 = 4.
    ASSERT_TRUE (graph->connectNodes (1, 0, 4, 3));

    const auto snapshot = graph->createGraphBuildSnapshot();
    int inputWidth = 0;
    for (const auto& record : snapshot.nodes)
        if (record.id == 1)
            inputWidth = record.numOutputChannels;
    // The Input must not be wider than 4 channels, or its width would win over the cable's and the
    // expected 4 would be wrong.
    ASSERT_LE (inputWidth, 4);

    TracktionUnifiedGraphBuilder builder (*graph, gainSteps (1.0f));
    builder.setInsertMode (true);
    ASSERT_NE (builder.buildUnifiedGraph (std::nullopt, nullptr, true).root, nullptr);

    // Fetched after the build, which is what sets the widths on the registry's nodes.
    auto* wide = graph->getNodeRegistry().getAudioNode (4);
    auto* alone = graph->getNodeRegistry().getAudioNode (5);
    ASSERT_NE (wide, nullptr);
    ASSERT_NE (alone, nullptr);
    EXPECT_EQ (wide->getNumInputChannels(), 4);
    EXPECT_EQ (wide->getNumOutputChannels(), 4);
    EXPECT_EQ (alone->getNumInputChannels(), 1);
}

// With forced input pass-through the caller's block is also staged as the
// graph's offline input, whether or not a buffer source exists yet.
TEST_F (TracktionUnifiedGraphBuilderTest, ForcedPassThroughStagesTheCallersBlock)
{
    auto& staging = graph->getOfflineInputStaging();
    // Made without steps, so it uses the graph's own. Nothing is built here, so the staging
    // depends on the handed-in block alone.
    TracktionUnifiedGraphBuilder builder (*graph);
    builder.setInsertMode (true);

    auto block = stereoRamp (300, 5);
    builder.setInsertModeBuffer (&block, 300, 0.0);
    // Insert mode by itself stages nothing; the same call does so once pass-through is forced.
    EXPECT_FALSE (staging.sourceReady.load());

    graph->setForceUnifiedInputPassthrough (true);
    builder.setInsertModeBuffer (&block, 300, 0.0);
    graph->setForceUnifiedInputPassthrough (false);

    ASSERT_TRUE (staging.sourceReady.load());
    EXPECT_EQ (staging.framesAvailable.load(), 300);
    // The last frame shows that the whole block was copied: (5 + 299) % 97 = 13, so 13/97. The
    // right channel is checked at frame 17, where 22 % 31 gives -22/31.
    EXPECT_EQ (staging.buffer.getSample (0, 299), block.getSample (0, 299));
    EXPECT_EQ (staging.buffer.getSample (1, 17), block.getSample (1, 17));
}

// Taps off the primary path are fed by a fan-out node between the chain and the
// root (an unconnected one with silence, its core inactive); a tap on the
// primary path gets no entry.
TEST_F (TracktionUnifiedGraphBuilderTest, TapsOffThePrimaryPathGetAFanOutNodeUnderTheRoot)
{
    ASSERT_EQ (graph->addNodeWithId ("LevelMeterTap", "Inline", { 150.0, 20.0 }, 4), 4u);
    ASSERT_EQ (graph->addNodeWithId ("SpectrumTap", "Alone", { 150.0, 220.0 }, 5), 5u);
    ASSERT_TRUE (graph->connectNodes (1, 0, 4, 0));
    ASSERT_TRUE (graph->connectNodes (4, 0, 2, 0));

    TracktionUnifiedGraphBuilder builder (*graph, gainSteps (1.0f));
    builder.setInsertMode (true);
    auto handle = builder.buildUnifiedGraph (std::nullopt, nullptr, true);
    ASSERT_NE (handle.root, nullptr);

    auto* fanout = dynamic_cast<lumora::graph::TapFanoutNode*> (dynamic_cast<LumoraUnifiedOutputNode&> (*handle.root).getInput());
    ASSERT_NE (fanout, nullptr);
    // The top twelve bits mark an ID from the builder's own counter, as opposed to that of a graph
    // node.
    EXPECT_EQ (fanout->getNodeProperties().nodeID & 0xFFF00000u, 0xFFF00000u);
    // Node 4 lies on the route 1, 4, 2 and is left out, so the one entry is for node 5.
    ASSERT_EQ (fanout->getEntries().size(), 1u);
    EXPECT_FALSE (fanout->getEntries()[0].slotRouted);
    EXPECT_FALSE (fanout->getEntries()[0].core->isTopologyActive());
    // Compares addresses: the entry has to use the very core that the graph resolves for this
    // node, since a separate one would leave the tap's readers without data.
    EXPECT_EQ (fanout->getEntries()[0].core, lumora::graph::resolveTapCoreForNode (*graph, 5, "SpectrumTap", "Alone"));
}

// With the graph's own steps the chain build reports the taps' sources: a tap
// fed off the primary path is routed slot by slot from its source's node, an
// unconnected one stays silent with its core inactive.
TEST_F (TracktionUnifiedGraphBuilderTest, AConnectedTapOffThePathIsSlotRoutedInARealBuild)
{
    ASSERT_EQ (graph->addNodeWithId ("Gain", "Gain", { 150.0, 20.0 }, 3), 3u);
    ASSERT_EQ (graph->addNodeWithId ("LevelMeterTap", "Fed", { 150.0, 120.0 }, 4), 4u);
    ASSERT_EQ (graph->addNodeWithId ("SpectrumTap", "Alone", { 150.0, 220.0 }, 5), 5u);

    // The Gain feeds the Output and tap 4 alike, channel by channel. That puts the tap on a side
    // branch while its source is part of the primary path.
    for (int ch = 0; ch < 2; ++ch)
    {
        ASSERT_TRUE (graph->connectNodes (1, ch, 3, ch));
        ASSERT_TRUE (graph->connectNodes (3, ch, 2, ch));
        ASSERT_TRUE (graph->connectNodes (3, ch, 4, ch));
    }

    // Uses the graph's own steps, because gainSteps reports no tap sources and would leave tap 4
    // unrouted.
    TracktionUnifiedGraphBuilder builder (*graph);
    builder.setInsertMode (true);
    auto handle = builder.buildUnifiedGraph (std::nullopt, nullptr, true);
    ASSERT_NE (handle.root, nullptr);

    auto* fanout = dynamic_cast<lumora::graph::TapFanoutNode*> (dynamic_cast<LumoraUnifiedOutputNode&> (*handle.root).getInput());
    ASSERT_NE (fanout, nullptr);
    const auto& entries = fanout->getEntries();
    // Both taps are off the path, and the entries come in the order of node IDs here: 4, then 5.
    ASSERT_EQ (entries.size(), 2u);

    EXPECT_EQ (entries[0].core, lumora::graph::resolveTapCoreForNode (*graph, 4, "LevelMeterTap", "Fed"));
    EXPECT_TRUE (entries[0].slotRouted);
    EXPECT_TRUE (entries[0].core->isTopologyActive());
    EXPECT_EQ (entries[0].slotWidth, 2);

    for (int ch = 0; ch < 2; ++ch)
    {
        // The cables run straight, so slot 0 reads channel 0 of its source and slot 1 reads
        // channel 1.
        EXPECT_NE (entries[0].slots[(size_t) ch].sourceNode, nullptr);
        EXPECT_EQ (entries[0].slots[(size_t) ch].sourceChannel, ch);
    }

    EXPECT_EQ (entries[1].core, lumora::graph::resolveTapCoreForNode (*graph, 5, "SpectrumTap", "Alone"));
    EXPECT_FALSE (entries[1].slotRouted);
    EXPECT_FALSE (entries[1].core->isTopologyActive());
}
