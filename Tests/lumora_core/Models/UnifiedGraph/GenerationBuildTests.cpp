/*
 * Builds generations from real graphs and checks which processing core a node type gets, which
 * nodes are left out and which path is marked active. Cores live in the graph's registry under
 * their node id, so a later build finds the same core again unless the node's type has changed.
 * Most tests add nodes, connect them, take a generation and then look cores up by id. Settings
 * held outside a core, such as staged input samples or an output node's word length, must reach a
 * core that already exists.
 */
#include <gtest/gtest.h>

#include "Support/SerializerTestFakes.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/ExternalPluginProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraAlgorithmicReverbProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraCompressorProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraExpanderProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraFilterProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraGainProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraGateProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraLevelMeterTapProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraLimiterProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraOutputNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraOutputProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraParametricEQProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraPannerProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraSpectrumTapProcessingCore.h"
#include "lumora_core/Models/UnifiedGraph/OfflineRenderInput.h"
#include "lumora_core/Models/UnifiedGraph/UnifiedCoreFactory.h"

#include <typeindex>

using lumora::test::EmptyGraph;
using Generation = GraphGenerationManager::Generation;

namespace
{
// Takes a fresh snapshot for each build, so changes made to the graph between two builds are
// picked up. The default output is 2 because the tests assert that the first Output node gets that
// id, even in a graph without an Input.
std::shared_ptr<Generation> build (LumoraNodeGraph& graph, NodeID output = 2, bool forceInput = false)
{
    return graph.buildGraphGeneration (output, graph.createGraphBuildSnapshot(), false, forceInput, nullptr);
}

// Keeps the order of orderedCores, so comparing the result checks the order as well as the set of
// ids.
std::vector<uint32_t> coreIds (const Generation& generation)
{
    std::vector<uint32_t> ids;
    for (const auto& core : generation.orderedCores)
        ids.push_back (core->getNodeId());
    return ids;
}

// Gives false for a null pointer and true for a class derived from Core as well. As a plain
// function it fits the pointer column of the type table.
template <typename Core>
bool isCore (const std::shared_ptr<LumoraProcessingCore>& core)
{
    return dynamic_cast<Core*> (core.get()) != nullptr;
}
} // namespace

//==============================================================================
TEST (GenerationBuildTest, TypeNamesSelectTheirCores)
{
    EmptyGraph graph;
    auto& registry = graph->getNodeRegistry();

    const struct
    {
        const char* type;
        bool (*expected) (const std::shared_ptr<LumoraProcessingCore>&);
    } cases[] = {
        { "Reverb", isCore<LumoraAlgorithmicReverbProcessingCore> },
        { "Algorithmic Reverb", isCore<LumoraAlgorithmicReverbProcessingCore> },
        { "Maximizer", isCore<LumoraLimiterProcessingCore> },
        { "Noise Gate", isCore<LumoraGateProcessingCore> },
        { "Downward Expander", isCore<LumoraExpanderProcessingCore> },
        { "Simple Parametric EQ", isCore<LumoraParametricEQProcessingCore> },
        { "SimpleParametricEQ", isCore<LumoraParametricEQProcessingCore> },
        { "VintageFilter", isCore<LumoraFilterProcessingCore> },         // the node factory makes a Filter node
        { "Resonator Bank", isCore<LumoraParametricEQProcessingCore> },  // and a ParametricEQ node
        { "2D Panner", isCore<LumoraPannerProcessingCore> },
        { "Spectrum Analyzer Tap", isCore<LumoraSpectrumTapProcessingCore> },
        { "Output", isCore<OutputProcessingCore> },
        { "External Plugin", isCore<ExternalPluginProcessingCore> },
        { "Gain", isCore<LumoraGainProcessingCore> },
    };

    // Each type gets an id of its own, from 101 to 114. With a shared id, a lookup could meet the
    // core left by the type before.
    NodeID id = 100;

    for (const auto& c : cases)
    {
        const auto core = lumora::unified::getOrCreateCoreForType (registry, c.type, ++id);
        ASSERT_NE (core, nullptr) << c.type;
        EXPECT_TRUE (c.expected (core)) << c.type << " got " << core->getCoreType();
        EXPECT_EQ (core->getNodeId(), id);
        // Asking again with the same id and type must give back the same object, since a new one
        // would lose the state the core holds.
        EXPECT_EQ (lumora::unified::getOrCreateCoreForType (registry, c.type, id), core) << c.type << ": reused";
    }

    // One id serves for all of these, as none of them puts a core under it. A null result means
    // that the type is built without a core, as the summing node shows further down.
    for (const char* none : { "Channel Mixer", "ChannelMixer", "Summing", "Input", "InputSource", "ChannelRouter", "EQMatch", "" })
        EXPECT_EQ (lumora::unified::getOrCreateCoreForType (registry, none, 300), nullptr) << none;
}

TEST (GenerationBuildTest, ANewExpanderCoreStartsFromItsLayoutDefaults)
{
    EmptyGraph graph;
    const auto core = lumora::unified::getOrCreateCoreForType (graph->getNodeRegistry(), "Expander", 7);
    ASSERT_TRUE (isCore<LumoraExpanderProcessingCore> (core));

    const std::pair<const char*, float> defaults[] = {
        { "threshold", -20.0f }, { "ratio", 2.0f }, { "attack", 5.0f },
        { "release", 50.0f }, { "range", -80.0f }, { "mix", 1.0f },
    };

    // Floats near 80 lie about 7.6e-6 apart, so the tolerance allows for rounding but not for a
    // different default.
    for (const auto& [id, value] : defaults)
        EXPECT_NEAR (core->getParameter (id), value, 1.0e-4f) << id;
}

TEST (GenerationBuildTest, ANodeWhoseTypeChangedGetsACoreOfItsNewClass)
{
    EmptyGraph graph;
    auto& registry = graph->getNodeRegistry();

    const auto gate = lumora::unified::getOrCreateCoreForType (registry, "Gate", 9);
    // The same id with another type: returning the core already stored under 9 would run a gate
    // where a compressor is wanted.
    const auto compressor = lumora::unified::getOrCreateCoreForType (registry, "Compressor", 9);

    EXPECT_TRUE (isCore<LumoraCompressorProcessingCore> (compressor));
    EXPECT_NE (compressor, gate);
    EXPECT_EQ (registry.getCore (9), compressor) << "the gate core left the registry";
}

//==============================================================================
TEST (GenerationBuildTest, WithoutConnectionsTheGenerationIsEmpty)
{
    EmptyGraph graph;
    // The graph does hold a node; it is the lack of connections that leaves the generation empty.
    // The build still returns a generation, not null.
    ASSERT_EQ (graph->addNode ("Output", "", {}), 2u);

    const auto generation = build (*graph);
    ASSERT_NE (generation, nullptr);
    EXPECT_TRUE (generation->orderedCores.empty());
    EXPECT_TRUE (generation->graphNodes.empty());
    EXPECT_TRUE (generation->connections.empty());
}

TEST (GenerationBuildTest, BuildsEveryOutputButOnlyTheRequestedOnesPathIsActive)
{
    EmptyGraph graph;
    // The ids are asserted because everything below uses them as literals.
    ASSERT_EQ (graph->addNode ("Input", "", {}), 1u);
    ASSERT_EQ (graph->addNode ("Output", "", {}), 2u);
    ASSERT_EQ (graph->addNodeWithId ("Gain", "", {}, 10), 10u);
    ASSERT_EQ (graph->addNodeWithId ("Summing", "", {}, 11), 11u);
    ASSERT_EQ (graph->addNodeWithId ("Output", "Second", {}, 20), 20u);
    ASSERT_EQ (graph->addNodeWithId ("Compressor", "", {}, 21), 21u);
    ASSERT_EQ (graph->addNodeWithId ("Gain", "Unconnected", {}, 30), 30u);

    // Two paths leave the Input: 1, 10, 11, 2 and 1, 21, 20. Node 30 stays unconnected. Five pairs
    // on two channels make 10 connections.
    for (auto [s, d] : { std::pair<NodeID, NodeID> { 1, 10 }, { 10, 11 }, { 11, 2 }, { 1, 21 }, { 21, 20 } })
        for (int ch : { 0, 1 })
            ASSERT_TRUE (graph->connectNodes (s, ch, d, ch)) << s << " -> " << d;

    const auto generation = build (*graph);
    ASSERT_NE (generation, nullptr);

    // The Input has no core outside forced pass-through; the summing node none.
    EXPECT_EQ (coreIds (*generation), (std::vector<uint32_t> { 2, 10, 20, 21 }));
    // Nodes 20 and 21 are among these four although output 2 was asked for: the requested output
    // decides what is active, not what is built.
    EXPECT_EQ (generation->graphNodes.size(), 4u);
    EXPECT_EQ (generation->graphNodesById.count (11), 0u);
    EXPECT_EQ (generation->coresByNodeId.count (30), 0u);
    // Connections are carried over unfiltered, including those that touch the Input and the
    // summing node, which have no core here.
    EXPECT_EQ (generation->connections.size(), graph->createGraphBuildSnapshot().connections.size());

    ASSERT_NE (generation->activePathNodes, nullptr);
    // The active set is about nodes, not cores, so 1 and 11 belong to it, while the second
    // output's path and the unconnected node do not.
    EXPECT_EQ (*generation->activePathNodes, (lumora::ActivePathSet { 1, 2, 10, 11 }));

    // With the input forced through, it gets the offline input core.
    const auto forced = build (*graph, 2, true);
    ASSERT_EQ (forced->coresByNodeId.count (1), 1u);
    EXPECT_TRUE (isCore<OfflineRenderInputCore> (forced->coresByNodeId.at (1)));
    EXPECT_EQ (forced->coresByNodeId.at (10), generation->coresByNodeId.at (10)) << "cores survive rebuilds";

    // So does the offline input core: it is made once per graph, not per build,
    // and reads whatever the graph stages.
    const auto again = build (*graph, 2, true);
    EXPECT_EQ (again->coresByNodeId.at (1), forced->coresByNodeId.at (1));

    // The samples are staged after the core was made, so the check further down shows that it
    // reads them when it processes, not when it is built.
    auto& staging = graph->getOfflineInputStaging();
    staging.buffer.setSize (2, 8);
    for (int i = 0; i < 8; ++i)
    {
        // One channel rises and the other falls at half the slope, so a swapped channel or a
        // shifted index would show. Sample 7 gives 0.25 * 7 = 1.75 and sample 3 gives -0.125 * 3 =
        // -0.375, both exact in binary.
        staging.buffer.setSample (0, i, 0.25f * (float) i);
        staging.buffer.setSample (1, i, -0.125f * (float) i);
    }
    // The samples and their count are stored before the ready flag, so a reader that waits for the
    // flag finds both complete.
    staging.framesAvailable.store (8);
    staging.sourceReady.store (true);

    juce::AudioBuffer<float> out (2, 8);
    // Cleared first, so the values checked below must come from the core.
    out.clear();
    again->coresByNodeId.at (1)->processBuffer (lumora::graph::makeView (out, 8));
    EXPECT_EQ (out.getSample (0, 7), 1.75f);
    EXPECT_EQ (out.getSample (1, 3), -0.375f);
}

TEST (GenerationBuildTest, AVintageFilterNodeKeepsItsPlaceInTheRender)
{
    EmptyGraph graph;
    ASSERT_EQ (graph->addNode ("Input", "", {}), 1u);
    ASSERT_EQ (graph->addNode ("Output", "", {}), 2u);
    // The graph picks this id, so the test keeps what it returns, and 0 would mean that no node
    // was added.
    const auto vintage = graph->addNode ("Vintage Filter", "", {});
    ASSERT_NE (vintage, 0u);
    ASSERT_TRUE (graph->connectNodes (1, 0, vintage, 0));
    ASSERT_TRUE (graph->connectNodes (vintage, 0, 2, 0));

    const auto generation = build (*graph);
    // A node without a core would drop out of the render and leave the output without its source.
    ASSERT_EQ (generation->coresByNodeId.count (vintage), 1u);
    EXPECT_TRUE (isCore<LumoraFilterProcessingCore> (generation->coresByNodeId.at (vintage)));
}

TEST (GenerationBuildTest, ALevelMeterTapCountsChannelsUpToItsHighestSourceChannel)
{
    EmptyGraph graph;
    ASSERT_EQ (graph->addNode ("Input", "", {}), 1u);
    ASSERT_EQ (graph->addNode ("Output", "", {}), 2u);
    ASSERT_EQ (graph->addNodeWithId ("Gain", "", {}, 10), 10u);
    ASSERT_EQ (graph->addNodeWithId ("LevelMeterTap", "Meter", {}, 40), 40u);
    ASSERT_TRUE (graph->connectNodes (1, 0, 10, 0));
    ASSERT_TRUE (graph->connectNodes (10, 0, 2, 0));
    // The meter's one connection comes from source channel 3. Channels are counted up to the
    // highest source channel, 3 + 1 = 4, and not by the number of connections, which would give 1.
    ASSERT_TRUE (graph->connectNodes (10, 3, 40, 0));

    const auto generation = build (*graph);
    ASSERT_EQ (generation->coresByNodeId.count (40), 1u);
    auto meter = std::dynamic_pointer_cast<LumoraLevelMeterTapProcessingCore> (generation->coresByNodeId.at (40));
    ASSERT_NE (meter, nullptr);
    EXPECT_EQ (meter->getNumInputChannels(), 4);
    EXPECT_EQ (meter->getNumOutputChannels(), 4);
    EXPECT_TRUE (generation->activePathNodes->count (40)) << "a tap the active path feeds is on it";
}

TEST (GenerationBuildTest, AnOutputCoreTakesTheOutputNodesDitherWordLength)
{
    EmptyGraph graph;
    ASSERT_EQ (graph->addNode ("Input", "", {}), 1u);
    ASSERT_EQ (graph->addNode ("Output", "", {}), 2u);
    ASSERT_TRUE (graph->connectNodes (1, 0, 2, 0));

    auto output = std::dynamic_pointer_cast<LumoraNodes::LumoraOutputNode> (graph->getNodeRegistry().tryGetNodeHandle (2));
    ASSERT_NE (output, nullptr);

    // The core exists before the word length changes, as it does across rebuilds.
    const auto first = build (*graph);
    auto core = std::dynamic_pointer_cast<OutputProcessingCore> (first->coresByNodeId.at (2));
    ASSERT_NE (core, nullptr);

    // The source's bit depth of 16 becomes the node's dither word length, which the assertion
    // confirms before the build relies on it.
    output->setSourceBitDepth (16);
    output->updateCoreDitherConfiguration();
    ASSERT_EQ (output->getDitherBitDepth(), 16);
    // Set to another value by hand, so that the 16 found after the second build must have been put
    // there by that build and not by the update above.
    core->setDitherBitDepth (32);

    const auto second = build (*graph);
    ASSERT_EQ (second->coresByNodeId.at (2), core) << "the core is reused";
    EXPECT_EQ (core->getDitherBitDepth(), 16);
}
