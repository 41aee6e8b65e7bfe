/*
 * Checks how the taps of a graph are found, matched with processing cores and given sources. The
 * fixture wires a small graph and takes a snapshot, which most tests pass on to free functions.
 * The steps build on each other: the nodes reaching the output are gathered, the taps are listed,
 * a slot resolution becomes a routing, and path, taps and routing together give the fan-out
 * entries. A tap's core is looked up through the graph and stays the same from call to call. The
 * last test covers the offline wrapper, which puts a fan-out node around a finished chain.
 */
#include <gtest/gtest.h>

#include "Support/DisplayConnectionHold.h"
#include "Support/FixedOutputNode.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/LumoraLevelMeterTapProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraSpectrumTapProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraVectorScopeTapProcessingCore.h"
#include "lumora_core/Models/UnifiedGraph/TapFanoutNode.h"
#include "lumora_core/Models/UnifiedGraph/TapResolution.h"
#include "lumora_core/utils/IUndoHost.h"

namespace
{
using Connection = ConnectionManager::NodeConnection;

class TapResolutionTest : public ::testing::Test
{
protected:
    /** Input 1 -> Gain 3 -> Tap 4 -> Output 2; Gain 3 -> Tap 5 (a side cable);
        an unconnected "Spectrum Tap" 6; a level meter 7 named like a vector scope. */
    void SetUp() override
    {
        graph = std::make_unique<LumoraNodeGraph> (lumora::sharedNullUndoHost(), nullptr);

        // A graph that already holds nodes is taken as it is; the cables below then rely on ids 1
        // and 2 being the input and the output.
        if (graph->getAllNodeIds().isEmpty())
        {
            ASSERT_EQ (graph->addNode ("Input", "Input", { 10.0, 20.0 }), 1u);
            ASSERT_EQ (graph->addNode ("Output", "Output", { 300.0, 20.0 }), 2u);
        }

        // The ids are given explicitly because the tests name these nodes by literal number.
        ASSERT_EQ (graph->addNodeWithId ("Gain", "Gain", { 100.0, 20.0 }, 3), 3u);
        ASSERT_EQ (graph->addNodeWithId ("LevelMeterTap", "Inline", { 200.0, 20.0 }, 4), 4u);
        ASSERT_EQ (graph->addNodeWithId ("LevelMeterTap", "Side", { 200.0, 120.0 }, 5), 5u);
        ASSERT_EQ (graph->addNodeWithId ("Spectrum Tap", "Alone", { 200.0, 220.0 }, 6), 6u);
        // Type and name disagree on purpose: a lookup that preferred the name would give this tap
        // the wrong core.
        ASSERT_EQ (graph->addNodeWithId ("LevelMeterTap", "Vector Scope Tap", { 200.0, 320.0 }, 7), 7u);
        ASSERT_TRUE (graph->connectNodes (1, 0, 3, 0));
        ASSERT_TRUE (graph->connectNodes (3, 0, 4, 0));
        ASSERT_TRUE (graph->connectNodes (4, 0, 2, 0));
        ASSERT_TRUE (graph->connectNodes (3, 0, 5, 0));
        ASSERT_TRUE (graph->setActiveOutputNode (2));
        // Taken last, so that it holds all nodes and cables made above.
        snapshot = graph->createGraphBuildSnapshot();
    }

    TapSourceResolution::Slot slotOf (lumora::graph::Node* node, int channel)
    {
        // The two flags mark the slot as valid and as naming its own node instead of asking for
        // the graph source.
        return { node, channel, true, false };
    }

    // Declared before the graph, so it is constructed first and destroyed after it.
    lumora::test::DisplayConnectionHold display;
    std::unique_ptr<LumoraNodeGraph> graph;
    NodeRegistry::GraphBuildSnapshot snapshot;
    // The tests use just the address of this node, as a source to compare pointers with; it is
    // never processed.
    lumora::test::FixedOutputNode gainOutput { juce::AudioBuffer<float> (2, 8) };
};
} // namespace

TEST_F (TapResolutionTest, PrimaryPathHoldsTheOutputAndEverythingReachingIt)
{
    // The walk goes backwards from 2 over 4 and 3 to 1. Tap 5 is fed by 3 but does not lead to 2,
    // so it stays out, as do the unconnected 6 and 7.
    const auto path = lumora::graph::collectPrimaryOutputPathNodes (2, snapshot.connections);
    EXPECT_EQ (path, (std::unordered_set<NodeID> { 1, 2, 3, 4 }));
    // An output id of 0 means no output: the set is empty and does not hold 0 itself.
    EXPECT_TRUE (lumora::graph::collectPrimaryOutputPathNodes (0, snapshot.connections).empty());

    // A cycle ends the walk instead of recursing for ever.
    const std::vector<Connection> cycle { { 1, 0, 2, 0 }, { 2, 0, 1, 0 } };
    // From 2 the walk reaches 1, whose source is 2 again; 2 is already in the set, so the walk
    // stops there.
    EXPECT_EQ (lumora::graph::collectPrimaryOutputPathNodes (2, cycle), (std::unordered_set<NodeID> { 1, 2 }));
}

// Taps are recognised by type or by display name, under every spelling.
TEST_F (TapResolutionTest, TapsAreCollectedByTypeOrName)
{
    NodeRegistry::GraphBuildSnapshot handMade;
    handMade.nodes.resize (4);
    // Node 1 matches by its spaced type, 2 by its name despite the Gain type, 4 by its unspaced
    // type; 3 matches in neither way.
    handMade.nodes[0].id = 1; handMade.nodes[0].type = "Spectrum Tap";
    handMade.nodes[1].id = 2; handMade.nodes[1].type = "Gain"; handMade.nodes[1].name = "Level Meter Tap";
    handMade.nodes[2].id = 3; handMade.nodes[2].type = "Gain"; handMade.nodes[2].name = "Gain";
    handMade.nodes[3].id = 4; handMade.nodes[3].type = "PhaseCorrelationTap";

    const auto taps = lumora::graph::collectTapDescriptors (handMade);
    // Fatal on a mismatch, since the lines below index the vector. The taps keep the snapshot's
    // order, so id 4 moves up to index 2.
    ASSERT_EQ (taps.size(), 3u);
    EXPECT_EQ (taps[0].nodeId, 1u);
    EXPECT_EQ (taps[1].nodeId, 2u);
    EXPECT_EQ (taps[1].name, "Level Meter Tap");
    EXPECT_EQ (taps[2].nodeId, 4u);
}

TEST_F (TapResolutionTest, CoresFollowTheTapTableByTypeAndName)
{
    struct Case { NodeID id; const char* type; const char* name; const char* expected; };
    // The type is tried first: 21 is a level meter in spite of its name. The name counts when the
    // type is no tap, as for 22. Two empty strings match nothing.
    const Case cases[] {
        { 20, "Spectrum Tap", "", "spectrum" },
        { 21, "LevelMeterTap", "Vector Scope Tap", "level" },
        { 22, "Gain", "Vector Scope Tap", "vector" },
        { 23, "Gain", "Gain", "none" },
        { 24, "", "", "none" },
    };

    for (const auto& c : cases)
    {
        // None of these ids exists in the graph, so the type and name passed in decide the core.
        const auto core = lumora::graph::resolveTapCoreForNode (*graph, c.id, c.type, c.name);
        // Null is tested first; a core of some further class reads as "other" and fails with a
        // legible text.
        const char* kind = core == nullptr ? "none"
                         : std::dynamic_pointer_cast<LumoraSpectrumTapProcessingCore> (core) != nullptr ? "spectrum"
                         : std::dynamic_pointer_cast<LumoraLevelMeterTapProcessingCore> (core) != nullptr ? "level"
                         : std::dynamic_pointer_cast<LumoraVectorScopeTapProcessingCore> (core) != nullptr ? "vector"
                                                                                                            : "other";
        EXPECT_STREQ (kind, c.expected) << c.id;

        if (core != nullptr)
        {
            EXPECT_EQ (lumora::graph::resolveTapCoreForNode (*graph, c.id, c.type, c.name), core) << "one core per tap";
        }
    }
}

// The inline tap gets no entry; the side tap, fed from the gain's output, gets a
// slot-routed one; the unconnected taps get entries that are not slot-routed,
// and their cores become inactive.
TEST_F (TapResolutionTest, EntriesSkipThePrimaryPathAndRouteFedTaps)
{
    TapSourceResolution resolution;
    // Slot 0 of tap 5 is left unset to show that the width is the highest valid slot plus one,
    // here 1 + 1 = 2, and not the number of valid slots.
    resolution.slotsByTap[5][1] = slotOf (&gainOutput, 1);
    // Tap 4 has a source as well, so its absence from the entries below can come only from the
    // primary path.
    resolution.slotsByTap[4][0] = slotOf (&gainOutput, 0);

    const auto routing = lumora::graph::prepareTapResolutionRouting (*graph, snapshot, resolution, nullptr);
    const auto taps = lumora::graph::collectTapDescriptors (snapshot);
    ASSERT_EQ (taps.size(), 4u);

    // Entries follow the order of the taps: with 4 left out, indexes 0, 1 and 2 are taps 5, 6 and
    // 7.
    const auto entries = lumora::graph::collectTapFanoutEntries (*graph, taps, routing,
                                                                 lumora::graph::collectPrimaryOutputPathNodes (2, snapshot.connections));
    ASSERT_EQ (entries.size(), 3u);

    EXPECT_TRUE (entries[0].slotRouted);
    EXPECT_EQ (entries[0].slotWidth, 2); // only slot 1 is valid
    EXPECT_FALSE (entries[0].slots[0].valid);
    EXPECT_EQ (entries[0].slots[1].sourceNode, &gainOutput);
    EXPECT_EQ (entries[0].slots[1].sourceChannel, 1);
    EXPECT_TRUE (entries[0].core->isTopologyActive());

    for (const size_t i : { size_t (1), size_t (2) })
    {
        EXPECT_FALSE (entries[i].slotRouted) << i;
        EXPECT_EQ (entries[i].slotWidth, 0) << i;
        EXPECT_FALSE (entries[i].core->isTopologyActive()) << i;
        EXPECT_TRUE (entries[i].core->isResetRequested()) << i;
    }

    EXPECT_NE (std::dynamic_pointer_cast<LumoraSpectrumTapProcessingCore> (entries[1].core), nullptr);
    // This is tap 7, whose type outweighs its vector scope name.
    EXPECT_NE (std::dynamic_pointer_cast<LumoraLevelMeterTapProcessingCore> (entries[2].core), nullptr);

    // Without an output every tap with a core gets an entry.
    EXPECT_EQ (lumora::graph::collectTapFanoutEntries (*graph, taps, routing, {}).size(), 4u);
}

// A slot asking for the build's own source resolves to it when there is one and
// to nothing in an offline wrapping, where the tap becomes inactive.
TEST_F (TapResolutionTest, GraphSourceSlotsNeedAGraphSource)
{
    TapSourceResolution resolution;
    // The slot is valid but has no node of its own; its last flag asks for the graph source.
    resolution.slotsByTap[5][0] = { nullptr, 1, true, true };

    const auto withSource = lumora::graph::prepareTapResolutionRouting (*graph, snapshot, resolution, &gainOutput);
    ASSERT_EQ (withSource.resolvedSlotsByTap.count (5), 1u);
    EXPECT_EQ (withSource.resolvedSlotsByTap.at (5)[0].sourceNode, &gainOutput);
    // Resolving puts the real node into the slot and clears the request, so nothing is left to
    // look up later.
    EXPECT_FALSE (withSource.resolvedSlotsByTap.at (5)[0].useGraphSource);
    EXPECT_TRUE (withSource.coresByTap.at (5)->isTopologyActive());

    // The same resolution without a source: the slot cannot be filled, and the tap counts as unfed
    // although its slot was marked valid.
    const auto offline = lumora::graph::prepareTapResolutionRouting (*graph, snapshot, resolution, nullptr);
    EXPECT_EQ (offline.tapsWithResolvedSource.count (5), 0u);
    EXPECT_FALSE (offline.coresByTap.at (5)->isTopologyActive());
    EXPECT_TRUE (offline.coresByTap.at (5)->isResetRequested());
}

// Offline chains: untouched without taps; otherwise wrapped under ids counting
// up from 0xBFAD000000000000 (this test is the process's only wrapping caller).
TEST_F (TapResolutionTest, OfflineChainsAreWrappedOnlyWhenTapsNeedFeeding)
{
    NodeRegistry::GraphBuildSnapshot withoutTaps;
    // The test relies on the first two records of the snapshot not being taps.
    withoutTaps.nodes = { snapshot.nodes[0], snapshot.nodes[1] };
    auto chain = std::make_unique<lumora::test::FixedOutputNode> (juce::AudioBuffer<float> (2, 8));
    // Kept because the unique_ptr is moved away; it proves that the very same node comes back.
    auto* chainPtr = chain.get();

    auto same = lumora::graph::wrapOfflineChainWithTapFanout (*graph, std::move (chain), {}, withoutTaps);
    EXPECT_EQ (same.get(), chainPtr);
    // A null chain stays null even though this snapshot does hold taps.
    EXPECT_EQ (lumora::graph::wrapOfflineChainWithTapFanout (*graph, nullptr, {}, snapshot), nullptr);

    const uint64_t expected[] { 0xBFAD000000000000ull, 0xBFAD000000000001ull };

    // Each round wraps the result of the one before, so the second wrapper encloses the first. The
    // first id still ends in 0, which shows that the two calls above used up no id.
    for (const auto id : expected)
    {
        auto wrapped = lumora::graph::wrapOfflineChainWithTapFanout (*graph, std::move (same), {}, snapshot);
        auto* fanout = dynamic_cast<lumora::graph::TapFanoutNode*> (wrapped.get());
        ASSERT_NE (fanout, nullptr);
        EXPECT_EQ ((uint64_t) fanout->getNodeProperties().nodeID, id);
        EXPECT_EQ (fanout->getEntries().size(), 3u); // the side tap, the lone one, the named one
        same = std::move (wrapped);
    }
}
