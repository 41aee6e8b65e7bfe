/*
 * Fills a generation with cores and connections by hand, runs the lightweight build on it and
 * inspects the nodes it wires together. The build turns cores into processing nodes, puts a
 * wrapper on each splitter output, links inputs and picks a root: the active output, a lone
 * output, a sum of several, or the first node. Nodes point at each other by raw pointer while the
 * generation owns them, which is why several tests check ownership. The connected flag lives in
 * the graph and follows the connections last given. The build's log appears once per process, so
 * that test runs in a child process.
 */
#include <gtest/gtest.h>

#include "Support/ProcessingCoreTestHelpers.h"
#include "Support/SandboxedChildProcess.h"
#include "Support/SerializerTestFakes.h"
#include "lumora_core/Models/GraphGenerationManager.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/BandSplitterFanOutWrapperNode.h"
#include "lumora_core/Models/LumoraNodes/FanOutWrapperNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraBandSplitterProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelSplitterNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelSplitterProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraGraphNode.h"

#include <algorithm>
#include <memory>

using lumora::test::EmptyGraph;
using lumora::test::ScopedCapturingLogger;
using lumora::test::TestCore;
using Generation = GraphGenerationManager::Generation;
using Connection = ConnectionManager::NodeConnection;

namespace
{
/** A core that names a side-chain source. */
class SidechainCore : public TestCore
{
public:
    SidechainCore (juce::String type, uint32_t id, uint32_t sidechain) : TestCore (std::move (type), 2, -1, id), sidechainId (sidechain) {}
    uint32_t getSidechainNodeId() const override { return sidechainId; }
    // Id of the core whose node the build adds after the main inputs; no connection is needed for
    // it.
    uint32_t sidechainId;
};

/** A graph with forced input pass-through and a generation to fill by hand. */
struct LightweightFixture
{
    // Without this setting the build returns before doing anything, as the first test shows.
    LightweightFixture() { graph->setForceUnifiedInputPassthrough (true); }

    // A plain TestCore gets the id appended here. Other core classes receive just the arguments
    // given, so their callers pass the id twice: once for the map and once for the constructor, as
    // in addCore<SidechainCore> (12, "Gate", 12u, 11u).
    template <typename CoreType = TestCore, typename... Args>
    std::shared_ptr<CoreType> addCore (uint32_t id, Args&&... args)
    {
        std::shared_ptr<CoreType> core;

        if constexpr (std::is_same_v<CoreType, TestCore>)
            core = std::make_shared<TestCore> (std::forward<Args> (args)..., 2, -1, id);
        else
            core = std::make_shared<CoreType> (std::forward<Args> (args)...);

        // The core goes into both containers: the list gives the order, the map finds it by id.
        // Adding an id twice would keep both cores in the list but just the later one in the map.
        generation->orderedCores.push_back (core);
        generation->coresByNodeId[id] = core;
        return core;
    }

    // A pin of -1 means that none is named, and a splitter then goes by the source channel.
    void connect (uint32_t source, int sourceChannel, uint32_t dest, int destChannel, int pin = -1)
    {
        generation->connections.push_back ({ source, sourceChannel, dest, destChannel, pin });
    }

    // The outcome is read from the generation, which the build fills in place; the returned
    // pointer is null in all of these tests.
    void build() { EXPECT_EQ (graph->buildLightweightGraphFromCores (generation.get()), nullptr); }

    // Null means either that the id has no node or that its node is of another class.
    LumoraGraphNode* nodeFor (uint32_t id) const
    {
        const auto it = generation->graphNodesById.find (id);
        return it != generation->graphNodesById.end() ? dynamic_cast<LumoraGraphNode*> (it->second) : nullptr;
    }

    // An empty list can mean a missing node as well as one without inputs.
    std::vector<lumora::graph::Node*> inputsOf (uint32_t id) const
    {
        auto* node = nodeFor (id);
        return node != nullptr ? node->getDirectInputNodes() : std::vector<lumora::graph::Node*> {};
    }

    // Wrappers are stored under the pair of splitter id and pin. Using find keeps a failed lookup
    // from adding an entry.
    lumora::graph::Node* fanOut (uint32_t id, int pin) const
    {
        const auto it = generation->fanOutNodes.find ({ id, pin });
        return it != generation->fanOutNodes.end() ? it->second : nullptr;
    }

    // Compares addresses. A node that is linked but not owned by the generation could be destroyed
    // while others still point at it.
    bool owns (const lumora::graph::Node* node) const
    {
        return std::any_of (generation->graphNodes.begin(), generation->graphNodes.end(),
                            [node] (const auto& owned) { return owned.get() == node; });
    }

    EmptyGraph graph;
    // Declared after the graph, so this reference to the generation is released before the graph
    // is destroyed.
    std::shared_ptr<Generation> generation = std::make_shared<Generation>();
};

// A null node gives a list holding one null, not an empty list, so a missing node does not match a
// node without inputs.
std::vector<lumora::graph::Node*> only (lumora::graph::Node* node) { return { node }; }
} // namespace

TEST (LightweightGraphTest, BuildsNothingUnlessInputPassThroughIsForced)
{
    LightweightFixture f;
    f.graph->setForceUnifiedInputPassthrough (false);
    f.addCore (10, "Gain");
    // The counter runs for the whole process, so the tests compare with its value just before the
    // build.
    const auto calls = LumoraNodeGraph::getLightweightBuildCallCount();

    f.build();

    EXPECT_EQ (LumoraNodeGraph::getLightweightBuildCallCount(), calls);
    EXPECT_TRUE (f.generation->graphNodes.empty());
    EXPECT_EQ (f.generation->rootNode, nullptr);
}

TEST (LightweightGraphTest, AGenerationWithoutCoresIsCountedAndLeftAlone)
{
    LightweightFixture f;
    lumora::test::ConstantNode marker (1, 16, 0.0f);
    // An entry planted by hand shows whether the build clears the wrapper map. Without cores it
    // must stop before that point, yet still count the call.
    f.generation->fanOutNodes[{ 4, 0 }] = &marker;
    const auto calls = LumoraNodeGraph::getLightweightBuildCallCount();

    f.build();

    EXPECT_EQ (LumoraNodeGraph::getLightweightBuildCallCount(), calls + 1);
    EXPECT_EQ (f.fanOut (4, 0), &marker);
    EXPECT_EQ (f.generation->rootNode, nullptr);
}

TEST (LightweightGraphTest, WiresOneInputPerSourceAndMakesTheOutputTheRoot)
{
    LightweightFixture f;
    f.addCore (5, "InputSource");
    f.addCore (10, "Gain");
    f.addCore (11, "Delay");
    f.addCore (2, "Output");
    // The chain is 5, 10, 11, 2, with a second branch from 10 straight to the output.
    f.connect (5, 0, 10, 0);
    f.connect (10, 0, 11, 0);
    f.connect (10, 1, 11, 1); // a second channel of one source: still one input
    f.connect (11, 0, 11, 1); // a self-connection gives nothing
    f.connect (11, 0, 2, 0);
    f.connect (10, 0, 2, 1);
    f.build();

    ASSERT_NE (f.nodeFor (2), nullptr);
    EXPECT_EQ (f.generation->rootNode, f.nodeFor (2));
    EXPECT_EQ (f.inputsOf (10), only (f.nodeFor (5)));
    EXPECT_EQ (f.inputsOf (11), only (f.nodeFor (10)));
    // Inputs come in the order of the connections, so 11 precedes 10 although its id is higher.
    EXPECT_EQ (f.inputsOf (2), (std::vector<lumora::graph::Node*> { f.nodeFor (11), f.nodeFor (10) }));
    EXPECT_TRUE (f.graph->isOutputNodeConnected());
    EXPECT_EQ (f.nodeFor (10)->getGenerationId(), f.generation->id);
}

TEST (LightweightGraphTest, WithoutAnOutputTheFirstNodeIsTheRoot)
{
    LightweightFixture f;
    f.addCore (10, "Gain");
    f.build();
    EXPECT_EQ (f.generation->rootNode, f.nodeFor (10));
    // The root is a plain Gain node here, and the flag is about output nodes, so it stays false.
    EXPECT_FALSE (f.graph->isOutputNodeConnected());
}

TEST (LightweightGraphTest, TwoOutputsAreSummedIntoALocalRoot)
{
    LightweightFixture f;
    f.addCore (10, "Gain");
    f.addCore (2, "Output");
    f.addCore (3, "Output");
    f.connect (10, 0, 2, 0);
    f.connect (10, 0, 3, 0);
    f.build();

    auto* root = f.generation->rootNode;
    ASSERT_NE (root, nullptr);
    // The summing node belongs to no core, so it carries a fixed id of its own.
    EXPECT_EQ (root->getNodeProperties().nodeID, 999999u);
    EXPECT_GE (root->getNodeProperties().numberOfChannels, 2);
    EXPECT_LE (root->getNodeProperties().numberOfChannels, 32);
    EXPECT_EQ (root->getDirectInputNodes(), (std::vector<lumora::graph::Node*> { f.nodeFor (2), f.nodeFor (3) }));
    EXPECT_TRUE (f.owns (root));
}

TEST (LightweightGraphTest, TheLocalRootSumsItsInputs)
{
    LightweightFixture f;
    f.addCore (2, "Output");
    f.addCore (3, "Output");
    // No connections are made: two outputs are enough to get the summing root, and their sample
    // values are set by hand below.
    f.build();
    auto* root = f.generation->rootNode;
    ASSERT_NE (root, nullptr);

    lumora::graph::NodeGraph graph;
    // The outputs are processed before the root, because the root reads what its inputs have
    // already produced.
    for (auto id : { 2u, 3u })
    {
        auto* node = f.nodeFor (id);
        node->initialise ({ 48000.0, 64, graph });
        // Called through the base class, as for the root below; a process method declared in the
        // derived class would hide this overload.
        static_cast<lumora::graph::Node*> (node)->process (64, { 0, 64 });
        auto out = node->getProcessedOutput().audio;
        // The view refers to the node's own storage, so this replaces what the node rendered with
        // a known value. The root should then give 0.25 + 0.5 = 0.75.
        out.fill (id == 2 ? 0.25f : 0.5f);
    }

    root->initialise ({ 48000.0, 64, graph });
    root->process (64, { 0, 64 });
    const auto out = root->getProcessedOutput().audio;
    ASSERT_GE (out.getNumChannels(), 1u);
    EXPECT_FLOAT_EQ (out.getSample (0, 0), 0.75f);
    EXPECT_FLOAT_EQ (out.getSample (0, 63), 0.75f);
}

TEST (LightweightGraphTest, AnActiveOutputIsTheRootAlone)
{
    LightweightFixture f;
    const auto first = f.graph->addNode ("Output", "Out A", {});
    const auto second = f.graph->addNode ("Output", "Out B", {});
    ASSERT_NE (second, 0u);
    // The active output is a setting of the graph, so both nodes have to exist there and their ids
    // are reused for the cores.
    ASSERT_TRUE (f.graph->setActiveOutputNode (second));
    f.addCore (first, "Output");
    f.addCore (second, "Output");
    f.build();

    // The second output is chosen although the first comes earlier in the list, and no summing
    // node is made.
    EXPECT_EQ (f.generation->rootNode, f.nodeFor (second));
}

TEST (LightweightGraphTest, ChannelSplitterPinsGetWrappersThatFeedConsumers)
{
    LightweightFixture f;
    const auto splitterId = f.graph->addNode ("ChannelSplitter", "Split", {});
    auto* splitter = dynamic_cast<LumoraNodes::LumoraChannelSplitterNode*> (f.graph->getNode (splitterId));
    ASSERT_NE (splitter, nullptr);
    // The number of wrappers follows from the splitter node in the graph, so it is set there
    // before the build.
    splitter->setNumOutputPins (3);
    ASSERT_EQ (splitter->getNumOutputChannels(), 3);

    f.addCore<LumoraChannelSplitterProcessingCore> (splitterId, splitterId);
    f.addCore (20, "Gain");
    f.addCore (21, "Gain");
    f.addCore (22, "Gain");
    f.connect (splitterId, 1, 20, 0);      // no pin: the source channel names it
    f.connect (splitterId, -1, 21, 0);     // neither: pin 0
    f.connect (splitterId, 0, 22, 0, 2);   // the pin wins
    f.connect (splitterId, 2, 22, 1, 2);   // the same pin again: one input
    f.connect (splitterId, 0, 20, 1, 5);   // beyond the splitter's outputs: dropped
    f.build();

    for (int pin = 0; pin < 3; ++pin)
    {
        auto* wrapper = dynamic_cast<FanOutWrapperNode*> (f.fanOut (splitterId, pin));
        ASSERT_NE (wrapper, nullptr) << pin;
        EXPECT_EQ (wrapper->getDirectInputNodes(), only (f.nodeFor (splitterId)));
        // Wrapper ids are built from the splitter's id and the pin: splitter 4 with pin 2 would
        // give 4002.
        EXPECT_EQ (wrapper->getNodeProperties().nodeID, (size_t) splitterId * 1000u + (size_t) pin);
        EXPECT_TRUE (f.owns (wrapper));
    }

    EXPECT_EQ (f.fanOut (splitterId, 3), nullptr);
    // Wrapper 1 alone: the connection that named pin 5 left no input behind.
    EXPECT_EQ (f.inputsOf (20), only (f.fanOut (splitterId, 1)));
    EXPECT_EQ (f.inputsOf (21), only (f.fanOut (splitterId, 0)));
    EXPECT_EQ (f.inputsOf (22), only (f.fanOut (splitterId, 2)));
}

TEST (LightweightGraphTest, BandSplitterConnectionsPickTheirBand)
{
    LightweightFixture f;
    const auto splitterId = f.graph->addNode ("BandSplitter", "Bands", {});
    ASSERT_NE (splitterId, 0u);
    auto core = f.addCore<LumoraBandSplitterProcessingCore> (splitterId, splitterId);
    // The band count comes from the core's parameter, where the channel splitter took its count
    // from the graph node.
    core->setParameterImpl ("numBands", 3.0f);
    f.addCore (30, "Gain");
    f.addCore (31, "Gain");
    f.addCore (32, "Gain");
    f.connect (30, 0, splitterId, 0); // two channels per band
    f.connect (30, 1, splitterId, 1);
    // With two channels per band, source channel 3 belongs to band 3 / 2 = 1, rounded down. A pin
    // past the end is moved to the last band, 3 - 1 = 2, whereas the channel splitter drops such a
    // connection.
    f.connect (splitterId, 3, 31, 0);    // channel 3: band 1
    f.connect (splitterId, 0, 32, 0, 7); // band 7 of 3: band 2
    f.build();

    for (int band = 0; band < 3; ++band)
        EXPECT_NE (dynamic_cast<BandSplitterFanOutWrapperNode*> (f.fanOut (splitterId, band)), nullptr) << band;

    EXPECT_EQ (f.fanOut (splitterId, 3), nullptr);
    EXPECT_EQ (f.inputsOf (31), only (f.fanOut (splitterId, 1)));
    EXPECT_EQ (f.inputsOf (32), only (f.fanOut (splitterId, 2)));
}

TEST (LightweightGraphTest, ASideChainSourceComesLastAndOnce)
{
    LightweightFixture f;
    f.addCore (10, "Gain");
    f.addCore (11, "Delay");
    // Core 12 has different main and side-chain sources, while core 13 names its main source
    // again.
    f.addCore<SidechainCore> (12, "Gate", 12u, 11u);
    f.addCore<SidechainCore> (13, "Gate", 13u, 10u);
    f.connect (10, 0, 12, 0);
    f.connect (10, 0, 13, 0); // its side chain also feeds the main input
    f.build();

    // The position matters, not just the presence: a side chain placed first would be taken for
    // the main input.
    EXPECT_EQ (f.inputsOf (12), (std::vector<lumora::graph::Node*> { f.nodeFor (10), f.nodeFor (11) }));
    EXPECT_EQ (f.inputsOf (13), only (f.nodeFor (10)));
}

TEST (LightweightGraphTest, ASecondBuildPointsNewWrappersAtTheGenerationsOwnNode)
{
    LightweightFixture f;
    const auto splitterId = f.graph->addNode ("ChannelSplitter", "Split", {});
    auto* splitter = dynamic_cast<LumoraNodes::LumoraChannelSplitterNode*> (f.graph->getNode (splitterId));
    ASSERT_NE (splitter, nullptr);
    splitter->setNumOutputPins (2);
    f.addCore<LumoraChannelSplitterProcessingCore> (splitterId, splitterId);
    f.addCore (20, "Gain");
    f.connect (splitterId, 1, 20, 0);
    f.build();

    auto* ownSplitterNode = f.nodeFor (splitterId);
    ASSERT_NE (ownSplitterNode, nullptr);
    // Counts the processing nodes and both wrappers of the first build.
    const auto nodesAfterFirst = f.generation->graphNodes.size();

    f.build();

    // The second build adopts no processing node, only its wrappers.
    EXPECT_EQ (f.generation->graphNodes.size(), nodesAfterFirst + 2);
    EXPECT_EQ (f.nodeFor (splitterId), ownSplitterNode);

    for (int pin = 0; pin < 2; ++pin)
    {
        auto* wrapper = f.fanOut (splitterId, pin);
        ASSERT_NE (wrapper, nullptr);
        EXPECT_TRUE (f.owns (wrapper));
        // A wrapper linked to some other node for the same splitter would read from a node that
        // the generation does not hold.
        EXPECT_EQ (wrapper->getDirectInputNodes(), only (ownSplitterNode)) << pin;
    }

    EXPECT_EQ (f.inputsOf (20), only (f.fanOut (splitterId, 1)));
}

TEST (LightweightGraphTest, OutputRewiringFollowsItsOwnRules)
{
    LightweightFixture f;
    const auto bandsId = f.graph->addNode ("BandSplitter", "Bands", {});
    auto bands = f.addCore<LumoraBandSplitterProcessingCore> (bandsId, bandsId);
    bands->setParameterImpl ("numBands", 2.0f);
    f.addCore (2, "Output");
    f.addCore (3, "Output");
    // Pin 1 is named although the source channel is 0, so the output must be fed by the second
    // band.
    f.connect (bandsId, 0, 2, 0, 1);
    f.connect (77, 0, 3, 0); // a source the generation does not hold
    f.build();

    auto* out2 = f.nodeFor (2);
    auto* out3 = f.nodeFor (3);
    EXPECT_EQ (out2->getDirectInputNodes(), only (f.fanOut (bandsId, 1)));
    EXPECT_TRUE (out3->getDirectInputNodes().empty());
    // One fed output is enough for the flag, even though output 3 has no input.
    EXPECT_TRUE (f.graph->isOutputNodeConnected());

    // Without the band's wrapper the splitter's own node feeds the output.
    f.generation->fanOutNodes.erase ({ bandsId, 1 });
    f.graph->ensureOutputNodeConnections (f.generation.get(), f.generation->connections);
    EXPECT_EQ (out2->getDirectInputNodes(), only (f.nodeFor (bandsId)));

    // Only the unfed output left: the flag drops.
    f.graph->ensureOutputNodeConnections (f.generation.get(), { Connection { 77, 0, 3, 0, -1 } });
    EXPECT_FALSE (f.graph->isOutputNodeConnected());

    // An empty list leaves the inputs alone and clears the flag.
    f.graph->ensureOutputNodeConnections (f.generation.get(), f.generation->connections);
    // The flag is raised again first, so that the empty list has something to clear.
    ASSERT_TRUE (f.graph->isOutputNodeConnected());
    f.graph->ensureOutputNodeConnections (f.generation.get(), {});
    EXPECT_FALSE (f.graph->isOutputNodeConnected());
    EXPECT_EQ (out2->getDirectInputNodes(), only (f.nodeFor (bandsId)));
}

TEST (LightweightGraphLog, ChildEntry_TheFirstBuildOfAProcessLogsOnce)
{
    // The log depends on being the first build of the process, so this entry needs a process in
    // which no other test has built anything.
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    ScopedCapturingLogger log;

    for (int i = 0; i < 2; ++i)
    {
        // Each pass uses a new graph and generation, so the second build stays silent because of
        // the process, not because of the graph.
        LightweightFixture f;
        f.addCore (10, "Gain");
        f.build();
    }

    const auto text = log.getLines().joinIntoString ("\n");
    const auto header = juce::String::fromUTF8 ("[GraphBuild] LIGHTWEIGHT path active \xe2\x80\x94 first call this process.");
    // Equal first and last positions mean at most one occurrence. They are also equal, at -1, when
    // the text is missing, so the next line checks that it is there.
    EXPECT_EQ (text.indexOf (header), text.lastIndexOf (header));
    ASSERT_TRUE (text.contains (header));
    // The line breaks on both sides match a whole line, so a count such as 10 would not pass for
    // 1.
    EXPECT_TRUE (text.contains ("\n  cores=1\n"));
    EXPECT_TRUE (text.contains ("\n  forceUnifiedInputPassthrough=yes\n"));
    EXPECT_TRUE (text.contains ("\n  hasGateNode=no\n"));
    EXPECT_TRUE (text.contains ("If you see this in production logs, the lightweight path is in use. Captured features"));
}

TEST (LightweightGraphLog, OnlyTheFirstBuildOfAProcessLogs)
{
    lumora::test::UniqueTempFolder folder;
    // Runs the entry above in a process of its own, since earlier tests here may already have made
    // the first build.
    LUMORA_EXPECT_CHILD_PASSES ("LightweightGraphLog.ChildEntry_TheFirstBuildOfAProcessLogsOnce", folder.get());
}
