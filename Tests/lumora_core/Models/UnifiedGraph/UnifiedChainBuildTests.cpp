/*
 * Builds node chains from generations, that is, sets of cores and connections, and checks the
 * shape of the result. In most tests the fixture sets a hand-filled generation as the graph's
 * build override, a build starts at an output id and works back through the connections, and the
 * test then walks from the root upstream through the direct inputs. Some node kinds are read from
 * the graph itself, so such a node is added there and, where needed, given a core under the same
 * id. Two tests drive the chain builder directly, and two leave out the override to go through the
 * generation manager.
 */
#include <gtest/gtest.h>

#include "Support/ProcessingCoreTestHelpers.h"
#include "Support/SerializerTestFakes.h"
#include "lumora_core/Models/GraphGenerationManager.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/BandSplitterFanOutWrapperNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraBandSplitterProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelSplitterNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraLevelMeterTapProcessingCore.h"
#include "lumora_core/Models/UnifiedGraph/OfflineRenderInput.h"
#include "lumora_core/Models/UnifiedGraph/UnifiedGraphAdapters.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelSplitterProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraGateNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraGraphNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraSummingNode.h"
#include "lumora_core/Models/UnifiedGraph/UnifiedChainBuild.h"
#include "lumora_core/Models/UnifiedGraph/UnifiedGraphNodes.h"
#include "lumora_engine/graph/NodePlayer.h"
#include "lumora_engine/graph/SummingNode.h"

#include <memory>

using lumora::test::EmptyGraph;
using lumora::test::ScopedCapturingLogger;
using lumora::test::TestCore;
using Generation = GraphGenerationManager::Generation;
using Nodes = std::vector<lumora::graph::Node*>;

namespace
{
/** A graph whose chain builds read a hand-filled generation. */
struct ChainFixture
{
    // The graph gets a raw pointer, while the fixture keeps ownership. Cores and connections added
    // later are therefore seen by the next build without setting the override again.
    ChainFixture() { graph->setBuildGenerationOverride (generation.get()); }
    // The generation is destroyed before the graph, which is declared first, so the pointer is
    // cleared while both still exist.
    ~ChainFixture() { graph->setBuildGenerationOverride (nullptr); }

    std::shared_ptr<TestCore> addCore (uint32_t id, const char* type = "Gain")
    {
        auto core = std::make_shared<TestCore> (type, 2, -1, id);
        // A core goes into both containers, the ordered list and the id lookup, so that the two
        // describe the same set.
        generation->orderedCores.push_back (core);
        generation->coresByNodeId[id] = core;
        return core;
    }

    void connect (uint32_t source, int sourceChannel, uint32_t dest, int destChannel, int pin = -1)
    {
        // The ids are not checked here: several tests connect nodes that have no core.
        generation->connections.push_back ({ source, sourceChannel, dest, destChannel, pin });
    }

    /** The chain's root as the adapter holds it (null without a chain). */
    lumora::graph::Node* build (uint32_t outputId)
    {
        // This destroys the chain of an earlier call, so root and input pointers taken from that
        // one must not be used any more.
        chain = graph->buildNodeChainForUnifiedGraph (outputId, nullptr);
        // The cast gives null for a missing chain and also for a chain of another class, so a test
        // that needs to tell these apart looks at the chain member.
        auto* adapter = dynamic_cast<lumora::unified::UnifiedLumoraChainAdapter*> (chain.get());
        return adapter != nullptr ? adapter->getRoot() : nullptr;
    }

    EmptyGraph graph;
    std::shared_ptr<Generation> generation = std::make_shared<Generation>();
    std::unique_ptr<lumora::graph::Node> chain;
};

/** Plays a chain for one block and returns its first output sample. */
float firstSampleOf (std::unique_ptr<lumora::graph::Node> chain)
{
    // The player takes over the chain, so the caller's pointer is empty afterwards.
    lumora::graph::SimpleNodePlayer player (std::move (chain), 48000.0, 64);
    EXPECT_TRUE (player.isValid());
    juce::AudioBuffer<float> out (2, 64);
    // A new juce::AudioBuffer is not zeroed; once cleared, a chain that writes nothing reads as 0.
    out.clear();
    lumora::graph::MidiMessageArray midi;
    player.process ({ 64, { 0, 64 }, { lumora::graph::makeView (out, 64), midi } });
    // The value comes from channel 0 at index 32, halfway through the block.
    return out.getSample (0, 32);
}
} // namespace

TEST (UnifiedChainBuildTest, TheNestingLimitIsSixtyFourBuilds)
{
    struct Case { int length; bool builds; };

    // The two lengths sit on either side of the limit. With 65 cores the deepest build is one too
    // many, and the whole chain is given up instead of being cut short.
    for (const auto c : { Case { 64, true }, Case { 65, false } })
    {
        ChainFixture f;

        for (int i = 0; i < c.length; ++i)
        {
            f.addCore (100u + (uint32_t) i);

            // Each core is fed by the one before it, so building the last one nests once per core.
            if (i > 0)
                f.connect (100u + (uint32_t) i - 1, 0, 100u + (uint32_t) i, 0);
        }

        // The end of the line is the output: core 163 for a length of 64.
        auto* root = f.build (100u + (uint32_t) c.length - 1);
        EXPECT_EQ (root != nullptr, c.builds) << c.length;

        if (root != nullptr)
        {
            auto* adapter = dynamic_cast<lumora::unified::UnifiedLumoraChainAdapter*> (f.chain.get());
            // For 64 cores the count is 63, one less than the number of cores.
            EXPECT_EQ (adapter->getNumOwnedNodes(), (size_t) c.length - 1);
            // The mask drops the low 20 bits, which may differ from chain to chain; the rest must
            // place the id between 0xBFC00000 and 0xBFCFFFFF.
            EXPECT_EQ (adapter->getNodeProperties().nodeID & 0xFFF00000u, 0xBFC00000u);
        }
    }
}

TEST (UnifiedChainBuildTest, TwoSourcesReachAnEffectAsOneDoublePrecisionSumAndAGateAsTwoInputs)
{
    ChainFixture f;
    // The gate exists in the graph as well as in the generation, and its core must use the id that
    // the graph handed out.
    const auto gateId = f.graph->addNode ("Gate", "Gate", {});
    ASSERT_NE (dynamic_cast<LumoraNodes::LumoraGateNode*> (f.graph->getNode (gateId)), nullptr);
    f.addCore (10);
    f.addCore (11);
    f.addCore (30, "Delay");
    f.addCore (gateId, "Gate");
    f.connect (10, 0, 30, 0);
    f.connect (10, 1, 30, 1); // the same source on a second channel adds nothing
    f.connect (11, 0, 30, 0);
    f.connect (10, 0, gateId, 0);
    f.connect (11, 0, gateId, 1);

    auto* effect = f.build (30);
    ASSERT_NE (effect, nullptr);
    const auto effectInputs = effect->getDirectInputNodes();
    // Three cables come from two distinct sources, 10 and 11. More than one source is joined by a
    // sum, so the effect itself sees one input.
    ASSERT_EQ (effectInputs.size(), 1u);
    auto* sum = dynamic_cast<lumora::graph::SummingNode*> (effectInputs.front());
    ASSERT_NE (sum, nullptr);
    EXPECT_TRUE (sum->getDoubleProcessingPrecision());
    EXPECT_EQ (sum->getDirectInputNodes().size(), 2u);

    auto* gate = f.build (gateId);
    ASSERT_NE (gate, nullptr);
    const auto gateInputs = gate->getDirectInputNodes();
    // The same two sources stay apart here, because a gate has to tell its inputs from each other;
    // the casts below rule out a sum in either place.
    ASSERT_EQ (gateInputs.size(), 2u);
    EXPECT_NE (dynamic_cast<LumoraGraphNode*> (gateInputs[0]), nullptr);
    EXPECT_NE (dynamic_cast<LumoraGraphNode*> (gateInputs[1]), nullptr);
}

TEST (UnifiedChainBuildTest, AnOutputWithoutACoreIsAlwaysASumAndWithOneIsWiredDirectly)
{
    ChainFixture f;
    // For now the output is known to the graph alone; its core follows in the second half of the
    // test.
    const auto outputId = f.graph->addNode ("Output", "Out", {});
    f.addCore (10);
    f.connect (10, 0, outputId, 0);

    auto* root = f.build (outputId);
    // Even a single source gets a sum here, since there is no core that could serve as the root.
    auto* sum = dynamic_cast<lumora::graph::SummingNode*> (root);
    ASSERT_NE (sum, nullptr);
    EXPECT_TRUE (sum->getDoubleProcessingPrecision());
    EXPECT_EQ (sum->getDirectInputNodes().size(), 1u);

    // Adding the core to the same generation is enough to change the result of the next build.
    f.addCore (outputId, "Output");
    auto* output = f.build (outputId);
    ASSERT_NE (dynamic_cast<LumoraGraphNode*> (output), nullptr);
    const auto inputs = output->getDirectInputNodes();
    ASSERT_EQ (inputs.size(), 1u);
    // With one source and a core there is nothing to add up, so the source is the direct input.
    EXPECT_EQ (dynamic_cast<LumoraGraphNode*> (inputs.front())->getNodeId(), 10u);
}

TEST (UnifiedChainBuildTest, AGateSideChainIsAnExtraInputOrADroppedWarning)
{
    ChainFixture f;
    const auto gateId = f.graph->addNode ("Gate", "Gate", {});
    // The graph knows this node but the generation has no core for it, so it cannot be built as a
    // source.
    const auto unbuildable = f.graph->addNode ("Gain", "No core", {});
    auto* gateNode = dynamic_cast<LumoraNodes::LumoraGateNode*> (f.graph->getNode (gateId));
    ASSERT_NE (gateNode, nullptr);
    f.addCore (10);
    f.addCore (11);
    f.addCore (gateId, "Gate");
    f.connect (10, 0, gateId, 0);

    // Node 11 has no cable to the gate; the side chain setting alone brings it into the build. It
    // is appended behind the cabled input, hence index 1.
    gateNode->setSidechainNodeId (11);
    auto* gate = f.build (gateId);
    ASSERT_NE (gate, nullptr);
    const auto inputs = gate->getDirectInputNodes();
    ASSERT_EQ (inputs.size(), 2u);
    EXPECT_EQ (dynamic_cast<LumoraGraphNode*> (inputs[1])->getNodeId(), 11u);

    // Created after the first build, so it captures messages of the second one only.
    ScopedCapturingLogger log;
    gateNode->setSidechainNodeId (unbuildable);
    gate = f.build (gateId);
    ASSERT_NE (gate, nullptr);
    // The side chain is dropped but the gate is still built, with its cabled input.
    EXPECT_EQ (gate->getDirectInputNodes().size(), 1u);
    // The text is matched word for word, both ids included, so rewording the message breaks this
    // test.
    EXPECT_TRUE (log.contains ("WARNING: UnifiedGraph: DROPPED sidechain source " + juce::String (unbuildable) + " for node "
                               + juce::String (gateId)
                               + " - builtNodes entry MISSING; runtime SC lookup will fail and gating will fall back to internal-key"));
}

TEST (UnifiedChainBuildTest, SummingInputsAreNumberedByTheirDestinationChannel)
{
    ChainFixture f;
    const auto summingId = f.graph->addNode ("Summing", "Sum", {});
    auto* summing = dynamic_cast<LumoraNodes::LumoraSummingNode*> (f.graph->getNode (summingId));
    ASSERT_NE (summing, nullptr);

    const std::pair<uint32_t, float> sources[] = { { 10, 0.25f }, { 11, 0.5f }, { 12, 0.125f } };
    for (const auto& [id, level] : sources)
        f.addCore (id)->onProcess = [value = level] (const lumora::graph::AudioView& block) { block.fill (value); };

    // The cables are deliberately not in input order. Numbered by order of arrival, node 10 would
    // be input 0 and muted, while 11 and 12 would be heard as inputs 1 and 2.
    f.connect (10, 0, summingId, 2); // input 2
    f.connect (11, 0, summingId, 0); // input 0
    f.connect (12, 0, summingId, 3); // input 3; input 1 is empty

    // Inputs 0 and 3 muted: only the source on input 2 is heard.
    summing->prepareProcessing (48000.0, 64);
    summing->setInputMute (0, true);
    summing->setInputMute (3, true);
    // The returned root is not needed, as the player below takes the whole chain.
    f.build (summingId);
    ASSERT_NE (f.chain, nullptr);
    const float heard = firstSampleOf (std::move (f.chain));
    // Without this check, silence in both chains would pass the comparison at the end.
    EXPECT_GT (heard, 0.0f);

    // The same source alone on input 2 gives the same sample.
    ChainFixture g;
    // Comparing with a second chain avoids writing down the gain that the summing node applies to
    // an input.
    const auto soloId = g.graph->addNode ("Summing", "Sum", {});
    auto* soloSumming = dynamic_cast<LumoraNodes::LumoraSummingNode*> (g.graph->getNode (soloId));
    ASSERT_NE (soloSumming, nullptr);
    soloSumming->prepareProcessing (48000.0, 64);
    // The same level as node 10 above, on the same input 2, so the unmuted path is alike in both
    // chains.
    g.addCore (10)->onProcess = [] (const lumora::graph::AudioView& block) { block.fill (0.25f); };
    g.connect (10, 0, soloId, 2);
    g.build (soloId);
    ASSERT_NE (g.chain, nullptr);
    EXPECT_NEAR (heard, firstSampleOf (std::move (g.chain)), 1e-6f);
}

TEST (UnifiedChainBuildTest, ChannelSplitterConsumersShareOneMaskPerChannel)
{
    ChainFixture f;
    const auto splitterId = f.graph->addNode ("ChannelSplitter", "Split", {});
    auto* splitter = dynamic_cast<LumoraNodes::LumoraChannelSplitterNode*> (f.graph->getNode (splitterId));
    ASSERT_NE (splitter, nullptr);
    splitter->setNumOutputPins (2);
    // The helper makes TestCore objects, so the real splitter core is entered into both containers
    // by hand.
    auto splitterCore = std::make_shared<LumoraChannelSplitterProcessingCore> (splitterId);
    f.generation->orderedCores.push_back (splitterCore);
    f.generation->coresByNodeId[splitterId] = splitterCore;
    f.addCore (20);
    f.addCore (21);
    f.addCore (22, "Output");
    // Both consumers read channel 1 of the splitter, which is what lets them share a mask.
    f.connect (splitterId, 1, 20, 0);
    f.connect (splitterId, 1, 21, 0);
    f.connect (20, 0, 22, 0);
    f.connect (21, 0, 22, 1);

    auto* output = f.build (22);
    ASSERT_NE (output, nullptr);
    const auto outputInputs = output->getDirectInputNodes();
    // Two sources meet at the output core, so its one input is their sum, and the inputs of that
    // sum are 20 and 21.
    ASSERT_EQ (outputInputs.size(), 1u);
    const auto summed = outputInputs.front()->getDirectInputNodes();
    ASSERT_EQ (summed.size(), 2u);

    const auto first = summed[0]->getDirectInputNodes();
    const auto second = summed[1]->getDirectInputNodes();
    ASSERT_EQ (first.size(), 1u);
    // The vectors hold pointers, so equality means one and the same mask node and not two alike.
    EXPECT_EQ (first, second);
    auto* mask = dynamic_cast<lumora::unified::ChannelMaskingForwarder*> (first.front());
    ASSERT_NE (mask, nullptr);
    EXPECT_EQ (mask->getChannel(), 1);
}

TEST (UnifiedChainBuildTest, ACycleEndsTheRecursion)
{
    ChainFixture f;
    f.addCore (10);
    f.addCore (11);
    f.connect (10, 0, 11, 0);
    f.connect (11, 0, 10, 0);

    // Building 11 asks for 10, which asks for 11 again while that is still being built. The inner
    // request yields nothing.
    auto* root = f.build (11);
    ASSERT_NE (root, nullptr);
    const auto inputs = root->getDirectInputNodes();
    ASSERT_EQ (inputs.size(), 1u);
    // Core 10 is kept as a source but is left without inputs, which is where the loop is cut.
    EXPECT_TRUE (inputs.front()->getDirectInputNodes().empty());
}

TEST (UnifiedChainBuildTest, WithoutAChainOrAGenerationTheSourceIsPassedOrNothing)
{
    ChainFixture f;
    const auto inputId = f.graph->addNode ("Input", "In", {});
    f.addCore (10);
    f.connect (inputId, 0, 10, 0);

    // The Input node without a source and without forced pass-through drops the chain.
    EXPECT_EQ (f.build (10), nullptr);
    // Checked separately because the helper also returns null for a chain that is not an adapter.
    EXPECT_EQ (f.chain, nullptr);

    // A node without inputs that is not an output gives no chain either.
    EXPECT_EQ (f.build (77), nullptr);

    // No generation at all: a bridge over the source, or nothing.
    f.graph->setBuildGenerationOverride (nullptr);
    // Declared before the bridge, so it outlives the node that refers to it.
    lumora::test::ConstantNode source (1, 64, 0.5f);
    auto bridge = f.graph->buildNodeChainForUnifiedGraph (10, &source);
    EXPECT_NE (dynamic_cast<lumora::unified::RobustForwardingBridgeNode*> (bridge.get()), nullptr);
    EXPECT_EQ (f.graph->buildNodeChainForUnifiedGraph (10, nullptr), nullptr);
}

TEST (UnifiedChainBuildTest, TwoChainsHaveDifferentRootIds)
{
    ChainFixture f;
    f.addCore (10);
    f.addCore (11);
    f.connect (10, 0, 11, 0);

    // Called on the graph directly, since the fixture's helper would destroy the first chain on
    // building the second. Both are alive at once, so equal ids would clash.
    auto first = f.graph->buildNodeChainForUnifiedGraph (11, nullptr);
    auto second = f.graph->buildNodeChainForUnifiedGraph (11, nullptr);
    ASSERT_NE (first, nullptr);
    ASSERT_NE (second, nullptr);
    EXPECT_NE (first->getNodeProperties().nodeID, second->getNodeProperties().nodeID);
}

TEST (UnifiedChainBuildTest, ALevelMeterTapTakesItsChannelCountFromItsConnections)
{
    ChainFixture f;
    auto tap = std::make_shared<LumoraLevelMeterTapProcessingCore> (40);
    f.generation->orderedCores.push_back (tap);
    f.generation->coresByNodeId[40] = tap;
    f.addCore (10);
    f.connect (10, 3, 40, 0); // source channel 3: four channels

    // The build itself sets the count, as highest source channel plus one: 3 + 1 = 4. The
    // destination channel 0 would have given 1.
    ASSERT_NE (f.build (40), nullptr);
    EXPECT_EQ (tap->getNumInputChannels(), 4);
}

TEST (UnifiedChainBuildTest, BandSplitterOutputsResolveToSharedBandNodes)
{
    ChainFixture f;
    const auto bandsId = f.graph->addNode ("BandSplitter", "Bands", {});
    auto bands = std::make_shared<LumoraBandSplitterProcessingCore> (bandsId);
    // Three bands means that band indexes 0 to 2 are valid.
    bands->setParameterImpl ("numBands", 3.0f);
    f.generation->orderedCores.push_back (bands);
    f.generation->coresByNodeId[bandsId] = bands;
    f.addCore (10);
    f.connect (10, 0, bandsId, 0); // two channels per band
    f.connect (10, 1, bandsId, 1);

    lumora::unified::ChainBuildContext context (*f.graph, *f.generation);
    // The builder reads connections from the context, so they are set before it is asked for
    // anything that depends on them.
    context.setConnections (f.generation->connections);
    lumora::unified::UnifiedChainBuilder builder (context);

    EXPECT_EQ (builder.channelsPerBand (bandsId, bands.get()), 2);
    // An output channel divided by the channels per band gives the band: 5 / 2 = 2. Channel 4 also
    // gives 4 / 2 = 2 and must return the same node.
    auto* band2 = dynamic_cast<BandSplitterFanOutWrapperNode*> (builder.resolveSourceOutput (bandsId, 5));
    ASSERT_NE (band2, nullptr);
    EXPECT_EQ (band2->getOutputPin(), 2);
    EXPECT_EQ (builder.resolveSourceOutput (bandsId, 4), band2);
    // Band 3 is one past the last, so there is no node for it.
    EXPECT_EQ (builder.getBandFanOutNode (bandsId, 3), nullptr);
    // The band node reads from the splitter node, which resolving the output has built and stored
    // in the context.
    EXPECT_EQ (band2->getDirectInputNodes(), Nodes { context.builtNodes.at (bandsId).get() });
}

TEST (UnifiedChainBuildTest, ChannelMasksStayWithinTheSplittersPins)
{
    ChainFixture f;
    const auto splitterId = f.graph->addNode ("ChannelSplitter", "Split", {});
    dynamic_cast<LumoraNodes::LumoraChannelSplitterNode*> (f.graph->getNode (splitterId))->setNumOutputPins (2);
    f.addCore (splitterId, "ChannelSplitter");

    lumora::unified::ChainBuildContext context (*f.graph, *f.generation);
    lumora::unified::UnifiedChainBuilder builder (context);

    // Two pins allow channels 0 and 1; channel 2 is refused and not clamped.
    EXPECT_EQ (builder.getChannelMaskForwarder (splitterId, 2), nullptr);
    // A negative channel is taken as channel 0, so asking for 0 afterwards finds the mask that
    // already exists.
    auto* first = builder.getChannelMaskForwarder (splitterId, -1);
    ASSERT_NE (first, nullptr);
    EXPECT_EQ (dynamic_cast<lumora::unified::ChannelMaskingForwarder*> (first)->getChannel(), 0);
    EXPECT_EQ (builder.getChannelMaskForwarder (splitterId, 0), first);
    EXPECT_TRUE (builder.isChannelSplitterSource (splitterId));
    EXPECT_FALSE (builder.isBandSplitterSource (splitterId));
}

TEST (UnifiedChainBuildTest, TheInputNodeForwardsTheSourceOrReadsTheOfflineInput)
{
    ChainFixture f;
    const auto inputId = f.graph->addNode ("Input", "In", {});
    f.addCore (10);
    f.connect (inputId, 0, 10, 0);

    // Must outlive the chain, which refers to it; the order of declaration sees to that.
    lumora::test::ConstantNode source (2, 64, 0.5f);
    auto chain = f.graph->buildNodeChainForUnifiedGraph (10, &source);
    auto* adapter = dynamic_cast<lumora::unified::UnifiedLumoraChainAdapter*> (chain.get());
    ASSERT_NE (adapter, nullptr);
    const auto inputs = adapter->getRoot()->getDirectInputNodes();
    ASSERT_EQ (inputs.size(), 1u);
    EXPECT_NE (dynamic_cast<lumora::unified::InputNodeForwarder*> (inputs.front()), nullptr);

    // Without a source the Input node would drop the chain; this setting makes it build a node
    // that reads the offline input instead.
    f.graph->setForceUnifiedInputPassthrough (true);
    auto* root = f.build (10);
    ASSERT_NE (root, nullptr);
    const auto offline = root->getDirectInputNodes();
    ASSERT_EQ (offline.size(), 1u);
    ASSERT_NE (dynamic_cast<lumora::unified::OfflineRenderInputNode*> (offline.front()), nullptr);
    // The node carries the graph's own id for the Input node, not one generated for the chain.
    EXPECT_EQ (offline.front()->getNodeProperties().nodeID, (size_t) inputId);
}

TEST (UnifiedChainBuildTest, ChannelMixerPinsFollowTheChannelOffset)
{
    ChainFixture f;
    const auto mixerId = f.graph->addNode ("ChannelMixer", "Mix", {});
    ASSERT_NE (f.graph->getNode (mixerId), nullptr);
    f.addCore (10);
    f.addCore (11);
    // The pin is the destination channel minus the source channel: 2 - 0 = 2 here and 3 - 1 = 2 in
    // the next line, so both cables make one input.
    f.connect (10, 0, mixerId, 2);
    f.connect (10, 1, mixerId, 3); // the same pin 2 again
    // Here 1 - 3 would be negative, so the destination channel itself is the pin. That leaves two
    // inputs, pins 2 and 1.
    f.connect (11, 3, mixerId, 1); // source channel above the destination: pin 1

    // The mixer has no core in the generation; its adapter is made from the graph node and becomes
    // the root.
    auto* mixer = dynamic_cast<lumora::unified::ChannelMixerDSPAdapter*> (f.build (mixerId));
    ASSERT_NE (mixer, nullptr);
    EXPECT_EQ (mixer->getDirectInputNodes().size(), 2u);
}

TEST (UnifiedChainBuildTest, APendingGenerationIsPublishedAndBuiltFrom)
{
    // The fixture is not used, because its override would hide what the manager publishes.
    EmptyGraph graph;
    auto* manager = graph->getGenerationManager();
    ASSERT_NE (manager, nullptr);
    auto generation = std::make_shared<Generation>();
    for (uint32_t id : { 10u, 11u })
    {
        auto core = std::make_shared<TestCore> ("Gain", 2, -1, id);
        generation->orderedCores.push_back (core);
        generation->coresByNodeId[id] = core;
    }
    generation->connections.push_back ({ 10, 0, 11, 0, -1 });

    std::unique_ptr<GraphGenerationManager::AudioThreadReader> reader;
    // Nothing is published or pending yet, so there is no generation to return.
    EXPECT_EQ (graph->refreshBuildGeneration (reader), nullptr);

    manager->setPendingGeneration (generation);
    // Setting a pending generation does not need a separate publish: the build does that first and
    // then reads from it.
    EXPECT_NE (graph->buildNodeChainForUnifiedGraph (11, nullptr), nullptr);
    EXPECT_EQ ((uint64_t) manager->getCurrentGenerationId(), generation->id);

    EXPECT_EQ (graph->refreshBuildGeneration (reader), generation.get());
    // The reader is handed back to the caller along with the raw generation pointer.
    EXPECT_NE (reader, nullptr);

    // The override wins and releases the reader.
    Generation underConstruction;
    graph->setBuildGenerationOverride (&underConstruction);
    EXPECT_EQ (graph->refreshBuildGeneration (reader), &underConstruction);
    EXPECT_EQ (reader, nullptr);
    // The override points to a local object that is destroyed before the graph, so it has to be
    // cleared here.
    graph->setBuildGenerationOverride (nullptr);
}

TEST (UnifiedChainBuildTest, AnOutputTheGenerationDoesNotKnowGetsAFreshGeneration)
{
    EmptyGraph graph;
    const auto gainId = graph->addNode ("Gain", "Gain", {});
    const auto outputId = graph->addNode ("Output", "Out", {});
    // These nodes and the cable exist in the graph alone, so a generation holding them has to be
    // made from the graph.
    ASSERT_TRUE (graph->connectNodes (gainId, 0, outputId, 0));

    auto stale = std::make_shared<Generation>();
    auto unrelated = std::make_shared<TestCore> ("Gain", 2, -1, 999);
    stale->orderedCores.push_back (unrelated);
    stale->coresByNodeId[999] = unrelated;
    // Published normally, so the build finds a current generation, just one without the output.
    ASSERT_TRUE (graph->publishCandidateAndSwap (stale));

    auto chain = graph->buildNodeChainForUnifiedGraph (outputId, nullptr);
    ASSERT_NE (chain, nullptr);

    std::unique_ptr<GraphGenerationManager::AudioThreadReader> reader;
    auto* published = graph->refreshBuildGeneration (reader);
    ASSERT_NE (published, nullptr);
    // The test still holds the old generation, so its address cannot have been reused and
    // comparing pointers is reliable.
    EXPECT_NE (published, stale.get());
    EXPECT_EQ (published->coresByNodeId.count (outputId), 1u);
    EXPECT_EQ (published->coresByNodeId.count (gainId), 1u);
}

TEST (UnifiedChainBuildTest, AnUnavailableNodeForwardsItsSource)
{
    ChainFixture f;
    NodeInfo unavailable;
    unavailable.id = 250;
    unavailable.type = "Compressor";
    unavailable.isUnavailable = true;
    // Only a record is registered, so node 250 has no core in the generation, yet cables can run
    // through it.
    ASSERT_TRUE (f.graph->getNodeRegistry().addRecordOnlyNode (unavailable));
    f.addCore (10);
    f.addCore (11);
    f.connect (10, 0, 250, 0);
    f.connect (250, 0, 11, 0);

    auto* root = f.build (11);
    ASSERT_NE (root, nullptr);
    const auto inputs = root->getDirectInputNodes();
    ASSERT_EQ (inputs.size(), 1u);
    auto* forwarder = dynamic_cast<lumora::unified::ForwardingAdapter*> (inputs.front());
    ASSERT_NE (forwarder, nullptr);
    ASSERT_NE (dynamic_cast<LumoraGraphNode*> (forwarder->getSource()), nullptr);
    EXPECT_EQ (dynamic_cast<LumoraGraphNode*> (forwarder->getSource())->getNodeId(), 10u);

    // Without a source that builds it gives nothing, and the consumer goes without it.
    ChainFixture g;
    ASSERT_TRUE (g.graph->getNodeRegistry().addRecordOnlyNode (unavailable));
    g.addCore (11);
    g.connect (250, 0, 11, 0);
    auto* alone = g.build (11);
    EXPECT_EQ (alone, nullptr); // a non-output node without inputs is no chain
}
