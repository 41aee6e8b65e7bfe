/*
 * Tests how a node graph is copied into a build snapshot, how the set of nodes on the active path
 * is found and published, and how a new graph generation is put in place. Most tests build a small
 * real graph and compare its snapshot, payload or path with the live state. The publication tests
 * replace the generation manager with a recording fake, which shows the order of the steps and can
 * make one fail, throw or publish again. A published path reaches readers as a shared pointer to a
 * constant set, so a reader can keep an old set while newer ones replace it.
 */
#include <gtest/gtest.h>

#include "Support/DisplayConnectionHold.h"
#include "Support/GraphTestFakes.h"
#include "Support/LumoraTestSupport.h"
#include "lumora_core/Models/GraphGenerationPublication.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/InputProvider.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/NodeFactories.h"
#include "lumora_core/Models/NodeRegistry.h"
#include "lumora_core/Models/TracktionGraphBuildPayload.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_core/utils/LumoraLogging.h"

#include <atomic>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

using lumora::test::pumpMessagesUntil;

namespace
{
using Connection = ConnectionManager::NodeConnection;
using IdSet = std::set<NodeID>;

// Null and an empty set both become an empty IdSet, so tests that care about the difference
// compare with nullptr directly.
IdSet toSet (const lumora::ActivePathSetPtr& set)
{
    return set == nullptr ? IdSet {} : IdSet (set->begin(), set->end());
}

lumora::ActivePathSetPtr makeSet (std::initializer_list<NodeID> ids)
{
    return std::make_shared<const lumora::ActivePathSet> (ids);
}

/** An audio node with fixed channel facts that also reads its input from a
    chosen node; records the order in which the snapshot asks. */
class ReportingNode final : public LumoraNodes::LumoraAudioNode,
                            public LumoraNodes::InputProvider
{
public:
    ReportingNode (NodeID id, NodeID feedingNode)
        : LumoraAudioNode (id, "Gain", {}, false), feeder (feedingNode)
    {
    }

    // The three numbers differ from each other, so a value stored in the wrong snapshot field
    // shows up. The 2 outputs are fewer than the 6 channels in the properties on purpose, because
    // the snapshot has to take the larger number.
    int getNumInputChannels() const override { record ("inputs"); return 3; }
    int getNumOutputChannels() const override { record ("outputs"); return 2; }
    int getLatencySamples() const override { record ("latency"); return 64; }

    lumora::graph::NodeProperties getNodeProperties() override
    {
        record ("properties");

        // Asked from another thread, the graph lock must be busy while the snapshot queries the node.
        if (lockToProbe != nullptr)
            std::thread ([this]
            {
                // The probe only tries the lock. Waiting for it would deadlock, as the thread
                // holding the lock is itself waiting in join. A lock obtained by the try is given
                // back at once, and the flag is left false.
                if (lockToProbe->tryEnter())
                    lockToProbe->exit();
                else
                    lockWasHeld.store (true);
            }).join();

        lumora::graph::NodeProperties properties;
        properties.hasAudio = true;
        properties.numberOfChannels = 6;
        return properties;
    }

    NodeID getInputNodeId() const override { return feeder; }

    // Returns the calls made since the last take and clears the list, so one check does not see
    // the calls of an earlier phase.
    juce::StringArray takeCalls()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        auto result = calls;
        calls.clear();
        return result;
    }

private:
    // The getters are const, which is why this is const too and the mutex and the list are
    // mutable.
    void record (const char* what) const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        calls.add (what);
    }

public:
    // Null switches the probe off. The test sets it just before the snapshot, so queries made
    // during registration start no thread.
    const LumoraNodeGraph::Lock* lockToProbe = nullptr;
    // Written by the probing thread and read by the test, hence atomic.
    std::atomic<bool> lockWasHeld { false };

private:
    const NodeID feeder;
    mutable std::mutex mutex;
    mutable juce::StringArray calls;
};

/** Stands in for the generation manager: records the steps of a publication and
    makes the installed candidate current on a swap. */
class FakeGenerationPublisher final : public lumora::IGraphGenerationPublisher
{
public:
    void ensureRetirementProcessingStartedAnyThread() override { record ("ensureRetirement"); }

    // Numbers start at 1 and are used up when they are taken, even if the publication fails
    // afterwards.
    std::uint64_t takeNextGenerationNumber() override
    {
        record ("takeNumber");
        return counter.take();
    }

    bool isOwnershipTransferPending() const override { return transferPending.load(); }

    // Reports the outcome the test has chosen. It leaves transferPending as it is, so a test has
    // to clear that flag itself to simulate a finished transfer.
    bool drainPendingOwnershipTransfer() override
    {
        record ("drain");
        return drainSucceeds.load();
    }

    // A candidate that was left pending by a failed swap is simply replaced.
    void setPendingGeneration (std::shared_ptr<lumora::GraphGeneration> candidate) override
    {
        record ("setPending");
        const std::lock_guard<std::mutex> lock (mutex);
        pending = std::move (candidate);
    }

    // Makes the pending candidate current. The flag is only recorded: the outgoing generation
    // loses this object's reference at once, whichever value is passed.
    bool swapGenerationsImpl (bool deferOutgoingCleanup) override
    {
        record (deferOutgoingCleanup ? "swap(true)" : "swap(false)");

        // A one-shot hook, taken before it runs.
        if (auto hook = std::exchange (onSwap, nullptr))
            hook();

        // Locked only after the hook has run. The hook may publish again and so call back into
        // this object, and one thread cannot lock a std::mutex twice. If the hook throws, the
        // candidate is still pending.
        const std::lock_guard<std::mutex> lock (mutex);

        if (pending == nullptr)
            return false;

        // The exchange empties the pending slot, so a second swap without a new candidate returns
        // false.
        current = std::exchange (pending, nullptr);
        return true;
    }

    // Hands out its own shared pointer, so the set stays alive for the caller after a later swap.
    // Null means either that nothing is current or that the current generation has no path.
    lumora::ActivePathSetPtr getCurrentActivePathNodes() const override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return current != nullptr ? current->activePathNodes : nullptr;
    }

    std::shared_ptr<lumora::GraphGeneration> getCurrent() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return current;
    }

    // Returns and clears the steps, so each check covers exactly one publication.
    juce::StringArray takeSteps()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        auto result = steps;
        steps.clear();
        return result;
    }

    std::atomic<bool> transferPending { false };
    std::atomic<bool> drainSucceeds { true };
    // Read without the mutex, so it has to be set before the publication that is meant to trigger
    // it.
    std::function<void()> onSwap; // runs once, on the next swap

private:
    void record (const char* step)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (recordSteps)
            steps.add (step);
    }

public:
    // Switched off where thousands of publications would only make the list grow. It is a plain
    // bool and is set before the first of them.
    bool recordSteps = true;

private:
    lumora::GenerationNumberCounter counter;
    mutable std::mutex mutex;
    juce::StringArray steps;
    std::shared_ptr<lumora::GraphGeneration> pending, current;
};

// Fills in the path alone. The manager, the number and the creation time are left for the
// publication to set, which the publication test checks.
std::shared_ptr<lumora::GraphGeneration> makeGeneration (lumora::ActivePathSetPtr path)
{
    auto generation = std::make_shared<lumora::GraphGeneration>();
    generation->activePathNodes = std::move (path);
    return generation;
}

class GraphBuildSnapshotTest : public ::testing::Test
{
protected:
    /** A graph holding Input 1 and Output 2 (active) with or without a display. */
    static std::unique_ptr<LumoraNodeGraph> makeGraph()
    {
        auto graph = std::make_unique<LumoraNodeGraph> (lumora::sharedNullUndoHost(), nullptr);

        // A new graph may already hold its two default nodes. They are added only if it is empty,
        // so the tests can count on ids 1 and 2 in both cases.
        if (graph->getAllNodeIds().isEmpty())
        {
            EXPECT_EQ (graph->addNode ("Input", "Input", { 10.0, 20.0 }), 1u);
            EXPECT_EQ (graph->addNode ("Output", "Output", { 300.0, 20.0 }), 2u);
        }

        // Comes after the nodes exist, since it names node 2.
        EXPECT_TRUE (graph->setActiveOutputNode (2));
        return graph;
    }

    /** Input 1 -> Gain 3 -> Output 2, a level meter tap 4 fed by 3, and a lone Gain 5. */
    static std::unique_ptr<LumoraNodeGraph> makeTappedChain()
    {
        // The ids are given explicitly, so the tests can state expected paths and orders as plain
        // numbers.
        auto graph = makeGraph();
        EXPECT_EQ (graph->addNodeWithId ("Gain", "Gain", { 100.0, 20.0 }, 3), 3u);
        EXPECT_EQ (graph->addNodeWithId ("LevelMeterTap", "Meter", { 100.0, 120.0 }, 4), 4u);
        EXPECT_EQ (graph->addNodeWithId ("Gain", "Lonely", { 100.0, 220.0 }, 5), 5u);
        EXPECT_TRUE (graph->connectNodes (1, 0, 3, 0));
        EXPECT_TRUE (graph->connectNodes (3, 0, 2, 0));
        EXPECT_TRUE (graph->connectNodes (3, 0, 4, 0));
        return graph;
    }

    // A fixture member, so it exists before the test body creates its graph and ends only after
    // that graph is gone.
    lumora::test::DisplayConnectionHold display;
};
} // namespace

//==============================================================================
// Snapshot

TEST_F (GraphBuildSnapshotTest, GraphWithoutRecordsGivesNoNodes)
{
    auto graph = makeGraph();
    ASSERT_TRUE (graph->removeNode (1));
    ASSERT_TRUE (graph->removeNode (2));
    ASSERT_TRUE (graph->getAllNodeIds().isEmpty());

    const auto snapshot = graph->createGraphBuildSnapshot();
    EXPECT_TRUE (snapshot.nodes.empty());
    EXPECT_TRUE (snapshot.connections.empty());
    // Compared with the graph's own answer and not with a fixed id, because what matters is that
    // the snapshot agrees with the graph after both removals.
    EXPECT_EQ (snapshot.activeOutputNodeId, graph->getActiveOutputNode());
}

TEST_F (GraphBuildSnapshotTest, RecordsInAscendingIdOrderWithTheirFieldsAndConnectionsInListOrder)
{
    auto graph = makeGraph();
    // Added out of id order on purpose.
    ASSERT_EQ (graph->addNodeWithId ("Gain", "Late", { 5.0, 6.0 }, 700), 700u);
    ASSERT_EQ (graph->addNodeWithId ("Level Meter Tap", "Meter", { 7.0, 8.0 }, 300), 300u);
    ASSERT_TRUE (graph->setNodeProperty (700, "zOrder", 42));
    juce::DynamicObject::Ptr custom = new juce::DynamicObject();
    custom->setProperty ("colour", "red");
    ASSERT_TRUE (graph->setNodeProperty (700, "customData", juce::var (custom.get())));

    // These connections are listed in an order that differs from the ids they join, so a snapshot
    // that sorted them would be noticed below.
    ASSERT_TRUE (graph->connectNodes (1, 0, 700, 0));
    ASSERT_TRUE (graph->connectNodes (700, 0, 2, 0));
    ASSERT_TRUE (graph->connectNodes (700, 1, 300, 1));

    const auto snapshot = graph->createGraphBuildSnapshot();
    const auto records = graph->getAllNodeInfo();

    // The sizes have to match before the loop uses one index for both lists.
    ASSERT_EQ (snapshot.nodes.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i)
    {
        SCOPED_TRACE (records[i].id);
        const auto& entry = snapshot.nodes[i];
        EXPECT_EQ (entry.id, records[i].id);
        EXPECT_EQ (entry.type, records[i].type);
        EXPECT_EQ (entry.name, records[i].name);
        EXPECT_EQ (entry.position, records[i].position);
        EXPECT_EQ (entry.size, records[i].size);
        EXPECT_EQ (entry.zOrder, records[i].zOrder);
        EXPECT_EQ (entry.isVisualNode, records[i].isVisualNode);
        // A var holding an object compares by reference, so a copied object would fail the first
        // test despite equal content. The JSON text settles that case.
        EXPECT_TRUE (entry.customData.equalsWithSameType (records[i].customData)
                     || juce::JSON::toString (entry.customData) == juce::JSON::toString (records[i].customData));
        EXPECT_FALSE (entry.isUnavailable);

        if (i > 0)
        {
            EXPECT_LT (snapshot.nodes[i - 1].id, entry.id);
        }
    }

    // Node 700 was added before node 300 and still comes last, so the order follows the ids and
    // not the insertion.
    EXPECT_EQ (snapshot.nodes.back().id, 700u);
    EXPECT_EQ (snapshot.nodes.back().zOrder, 42);
    EXPECT_EQ (snapshot.nodes.back().customData.getProperty ("colour", {}).toString(), "red");

    const auto live = graph->getAllConnections();
    ASSERT_EQ ((int) snapshot.connections.size(), live.size());
    for (int i = 0; i < live.size(); ++i)
        EXPECT_EQ (snapshot.connections[(size_t) i], live[i]);

    EXPECT_EQ (snapshot.activeOutputNodeId, 2u);

    // The snapshot is a copy: later edits leave it as it was.
    ASSERT_TRUE (graph->removeNode (700));
    EXPECT_EQ (snapshot.nodes.back().id, 700u);
    EXPECT_EQ (snapshot.connections.size(), 3u);
}

TEST_F (GraphBuildSnapshotTest, TypesAreNormalisedAndTheInputNodeBecomesTheInputSource)
{
    auto graph = makeGraph();
    ASSERT_EQ (graph->addNodeWithId ("Level Meter Tap", "Meter", {}, 300), 300u);

    const auto snapshot = graph->createGraphBuildSnapshot();
    ASSERT_EQ (snapshot.nodes.size(), 3u);

    // Ascending ids make the positions predictable: node 1 is at index 0, node 2 at index 1 and
    // node 300 at index 2.
    const auto& input = snapshot.nodes[0];
    EXPECT_EQ (input.id, 1u);
    EXPECT_EQ (input.type, "Input");
    // Only the normalised type is changed for the input node; the plain type above keeps the
    // record's wording.
    EXPECT_EQ (input.normalizedType, "InputSource");
    EXPECT_TRUE (input.isInputSource);

    const auto& output = snapshot.nodes[1];
    EXPECT_EQ (output.normalizedType, "Output");
    EXPECT_FALSE (output.isInputSource);

    const auto& tap = snapshot.nodes[2];
    EXPECT_EQ (tap.type, graph->getNodeInfo (300)->type) << "the record's type, unchanged";
    EXPECT_EQ (tap.normalizedType, "LevelMeterTap");
    EXPECT_FALSE (tap.isInputSource);
}

TEST_F (GraphBuildSnapshotTest, NodeObjectFactsAndUnavailableRecords)
{
    auto graph = makeGraph();
    auto& registry = graph->getNodeRegistry();

    // Fed by node 1, an id that must reappear as inputNodeId in the snapshot.
    auto reporting = std::make_shared<ReportingNode> (300, 1);
    NodeInfo reportingInfo;
    reportingInfo.id = 300;
    reportingInfo.type = "Gain";
    reportingInfo.name = "Reporting";
    ASSERT_TRUE (registry.registerNode (reporting, reportingInfo));

    auto plugin = std::make_shared<lumora::test::FakeExternalPluginNode> (301, "Squasher");
    // The side-chain source is set on the node object, not in its record, so the snapshot has to
    // ask the object for it.
    plugin->sidechainNodeId.store (300);
    NodeInfo pluginInfo;
    pluginInfo.id = 301;
    pluginInfo.type = "ExternalPlugin";
    ASSERT_TRUE (registry.registerNode (plugin, pluginInfo));

    NodeInfo missing;
    missing.id = 302;
    missing.type = "Compressor";
    missing.name = "Gone";
    missing.isUnavailable = true;
    juce::DynamicObject::Ptr stored = new juce::DynamicObject();
    stored->setProperty ("threshold", -18.0);
    missing.retainedSubtree = juce::var (stored.get());
    ASSERT_TRUE (registry.addRecordOnlyNode (missing));

    // Registration may have queried the node already, so the recorded calls are dropped and the
    // probe is armed only now. What follows then belongs to the snapshot alone.
    reporting->takeCalls();
    reporting->lockToProbe = &graph->getGraphLock();
    const auto snapshot = graph->createGraphBuildSnapshot();
    EXPECT_TRUE (reporting->lockWasHeld.load()) << "node objects are queried under the graph lock";
    ASSERT_EQ (snapshot.nodes.size(), 5u);

    // Nodes 1 and 2 come first, so the three added here are at index 2, 3 and 4.
    const auto& r = snapshot.nodes[2];
    EXPECT_EQ (r.id, 300u);
    EXPECT_EQ (r.numInputChannels, 3);
    EXPECT_EQ (r.numOutputChannels, 6) << "raised to the node properties' channel count";
    EXPECT_EQ (r.latencySamples, 64);
    EXPECT_TRUE (r.isInputProvider);
    EXPECT_EQ (r.inputNodeId, 1u);
    EXPECT_EQ (r.sidechainNodeId, 0u);
    // Each question is asked exactly once per snapshot, and in this order.
    EXPECT_EQ (reporting->takeCalls(), juce::StringArray ({ "inputs", "outputs", "latency", "properties" }));

    const auto& p = snapshot.nodes[3];
    EXPECT_EQ (p.id, 301u);
    EXPECT_EQ (p.sidechainNodeId, 300u);
    EXPECT_FALSE (p.isInputProvider);

    const auto& u = snapshot.nodes[4];
    EXPECT_EQ (u.id, 302u);
    EXPECT_TRUE (u.isUnavailable);
    EXPECT_EQ (u.name, "Gone");
    // There is no node object to ask, so the channel, latency and source fields stay at 0, while
    // the record's name and retained data are still carried over.
    EXPECT_EQ (u.numInputChannels, 0);
    EXPECT_EQ (u.numOutputChannels, 0);
    EXPECT_EQ (u.latencySamples, 0);
    EXPECT_EQ (u.inputNodeId, 0u);
    EXPECT_EQ (u.sidechainNodeId, 0u);
    EXPECT_FALSE (u.isInputProvider);
    EXPECT_EQ ((double) u.retainedSubtree.getProperty ("threshold", 0.0), -18.0);
}

TEST_F (GraphBuildSnapshotTest, SnapshotIsConsistentWhileAnotherThreadEdits)
{
    auto graph = makeGraph();
    std::atomic<bool> stop { false };

    // Edits on this thread, snapshots on another: every connection of a snapshot
    // joins two nodes of that same snapshot.
    std::thread reader ([&]
    {
        while (! stop.load())
        {
            const auto snapshot = graph->createGraphBuildSnapshot();
            // Collected from this snapshot and not from the live graph, which may have changed
            // since.
            std::set<NodeID> ids;
            for (const auto& node : snapshot.nodes)
                ids.insert (node.id);

            for (const auto& c : snapshot.connections)
            {
                EXPECT_EQ (ids.count (c.sourceNodeId), 1u);
                EXPECT_EQ (ids.count (c.destNodeId), 1u);
            }
        }
    });

    // Each round creates and removes a connected node. If nodes and connections were read at two
    // different moments, some snapshot could list a connection whose Gain is missing.
    for (int round = 0; round < 200; ++round)
    {
        const auto id = graph->addNode ("Gain", "Gain");
        ASSERT_NE (id, 0u);
        ASSERT_TRUE (graph->connectNodes (1, 0, id, 0));
        ASSERT_TRUE (graph->removeNode (id));
    }

    stop.store (true);
    // The reader uses the graph and the stop flag by reference, so it has to end before they do.
    reader.join();
}

//==============================================================================
// Output resolution

TEST (GraphBuildSnapshotResolve, ResolveOutputNodeIdRules)
{
    const auto node = [] (NodeID id, const char* type)
    {
        NodeRegistry::GraphBuildNodeSnapshot entry;
        entry.id = id;
        entry.type = type;
        return entry;
    };

    struct Case
    {
        const char* name;
        std::vector<NodeRegistry::GraphBuildNodeSnapshot> nodes;
        NodeID active;
        std::optional<NodeID> requested;
        NodeID expected;
    };

    // The order of preference is the request, then the active output, then the lowest output id.
    // The first two are taken without looking them up, so 9 and 7 are returned although no such
    // node exists. In the first case ids 5, 2 and 1 are present, but 1 is an input, so the answer
    // is 2.
    const std::vector<Case> cases {
        { "lowest output when nothing is chosen", { node (5, "Output"), node (2, "Output"), node (1, "Input") }, 0, std::nullopt, 2 },
        { "a request wins, even for an absent node", { node (2, "Output") }, 5, 9, 9 },
        { "a request of 0 counts as none", { node (2, "Output"), node (5, "Output") }, 5, 0, 5 },
        { "the active output, even when absent", { node (2, "Output") }, 7, std::nullopt, 7 },
        { "only output types count", { node (3, "Gain"), node (8, "Output") }, 0, std::nullopt, 8 },
        { "no output at all", { node (1, "Input"), node (3, "Gain") }, 0, std::nullopt, 0 },
        { "an empty snapshot", {}, 0, std::nullopt, 0 },
    };

    for (const auto& c : cases)
    {
        NodeRegistry::GraphBuildSnapshot snapshot;
        snapshot.nodes = c.nodes;
        snapshot.activeOutputNodeId = c.active;
        EXPECT_EQ (snapshot.resolveOutputNodeId (c.requested), c.expected) << c.name;
    }
}

//==============================================================================
// Build payload

TEST_F (GraphBuildSnapshotTest, BuildSourceHoldsSnapshotRequestAndPayload)
{
    struct FakeBuilder final : lumora::IUnifiedGraphBuilder
    {
        bool isInsertMode() const override { return false; }
    };

    auto& bridge = lumora::BridgeNodeFactory::getShared();
    // The maker has to be in place before the graph is created, because it is removed again
    // directly afterwards and the graph must have its builder by then.
    bridge.setUnifiedGraphBuilderMaker ([] (LumoraNodeGraph&) { return std::make_unique<FakeBuilder>(); });
    auto graph = makeTappedChain();
    // The factory is shared, so the maker is taken out again. The graph without a builder at the
    // end of this test relies on that.
    bridge.setUnifiedGraphBuilderMaker ({});

    const auto source = graph->createUnifiedGraphBuildSource (2);
    ASSERT_NE (source, nullptr);
    EXPECT_EQ (source->requestedOutputNodeId, std::optional<NodeID> (2));
    ASSERT_NE (source->payload, nullptr);
    EXPECT_EQ (source->payload->kind(), "tracktion.graph.materializer");
    EXPECT_EQ (source->snapshot.nodes.size(), 5u);
    // The payload carries a snapshot of its own with the same nodes, connections and active output
    // as the one beside it.
    EXPECT_EQ (source->payload->snapshot.nodes.size(), 5u);
    EXPECT_EQ (source->payload->snapshot.connections, source->snapshot.connections);
    EXPECT_EQ (source->payload->snapshot.activeOutputNodeId, 2u);

    // Read through the interface, the kind must still be the one of the concrete payload.
    const lumora::IUnifiedGraphBuildPayload& base = *source->payload;
    EXPECT_EQ (base.kind(), TracktionGraphBuildPayload::payloadKind);

    // Without an argument the request stays empty; it is not filled with the active output.
    EXPECT_FALSE (graph->createUnifiedGraphBuildSource()->requestedOutputNodeId.has_value());

    LumoraNodeGraph withoutBuilder (lumora::sharedNullUndoHost(), nullptr);
    // A graph without a builder gives no source at all, where one with an empty payload might have
    // been expected.
    EXPECT_EQ (withoutBuilder.createUnifiedGraphBuildSource(), nullptr);
}

//==============================================================================
// Active path

TEST_F (GraphBuildSnapshotTest, ActivePathOfATappedChain)
{
    auto graph = makeTappedChain();
    EXPECT_FALSE (graph->isNodeOnActivePath (1)) << "nothing published yet";

    // Building and connecting the chain has published nothing, so this call is what makes the path
    // visible.
    graph->recomputeAndPublishActivePath();

    // Nodes 1, 3 and 2 lead to the output. Node 4 leads nowhere but is a tap fed by node 3, which
    // puts it on the path as well; node 5 has no connection.
    EXPECT_EQ (toSet (graph->getNodeRegistry().getPublishedActivePathNodes()), (IdSet { 1, 2, 3, 4 }));
    for (NodeID id : { 1u, 2u, 3u, 4u })
        EXPECT_TRUE (graph->isNodeOnActivePath (id)) << id;
    EXPECT_FALSE (graph->isNodeOnActivePath (5));
    EXPECT_FALSE (graph->isNodeOnActivePath (0));

    // Changing the active output publishes its path at once; without an active
    // output nothing is on the path.
    ASSERT_TRUE (graph->setActiveOutputNode (0));
    EXPECT_FALSE (graph->isNodeOnActivePath (2));
    // No active output is published as null and not as an empty set.
    EXPECT_EQ (graph->getNodeRegistry().getPublishedActivePathNodes(), nullptr);

    ASSERT_TRUE (graph->setActiveOutputNode (2));
    EXPECT_TRUE (graph->isNodeOnActivePath (3));

    // Clearing the graph leaves no stale path behind.
    graph->clearGraph();
    EXPECT_FALSE (graph->isNodeOnActivePath (1));
    EXPECT_EQ (graph->getNodeRegistry().getPublishedActivePathNodes(), nullptr);
}

TEST (ActivePathComputation, Cases)
{
    // Channels play no part in the path, so both are 0 and no pin is chosen.
    const auto c = [] (NodeID source, NodeID dest) { return Connection { source, 0, dest, 0, -1 }; };
    const std::set<NodeID> taps { 40, 41 };
    const auto isTap = [&taps] (NodeID id) { return taps.count (id) != 0; };

    struct Case
    {
        const char* name;
        NodeID output;
        std::vector<Connection> connections;
        IdSet expected;
    };

    // The path is first followed backwards from the output, then taps are added in one pass over
    // the connections in list order. With 40 to 41, 1 to 40 and 1 to 2, the walk finds 2 and 1. In
    // the pass, 41 is skipped because 40 is not on the path yet, then 40 is added through 1, and
    // the first connection is not looked at again. Listing 1 to 40 first adds both taps.
    const std::vector<Case> cases {
        { "an unconnected output is on its own path", 2, {}, { 2 } },
        { "a cycle is walked once", 2, { c (1, 3), c (3, 6), c (6, 3), c (3, 2) }, { 1, 2, 3, 6 } },
        { "a self loop ends", 2, { c (2, 2), c (1, 2) }, { 1, 2 } },
        { "parallel branches", 2, { c (1, 3), c (1, 4), c (3, 2), c (4, 2) }, { 1, 2, 3, 4 } },
        { "a tap after its feeder in the list feeds a later tap", 2, { c (1, 2), c (1, 40), c (40, 41) }, { 1, 2, 40, 41 } },
        { "a tap listed before its feeder's tap is missed", 2, { c (40, 41), c (1, 40), c (1, 2) }, { 1, 2, 40 } },
        { "a non-tap fed from the path is not on it", 2, { c (1, 2), c (1, 7) }, { 1, 2 } },
        { "a tap fed from outside the path is not on it", 2, { c (1, 2), c (9, 40) }, { 1, 2 } },
    };

    for (const auto& testCase : cases)
        EXPECT_EQ (toSet (NodeRegistry::computeActivePath (testCase.output, testCase.connections, isTap)), testCase.expected)
            << testCase.name;

    // Output 0 means that there is none, and gives null even though connections exist.
    EXPECT_EQ (NodeRegistry::computeActivePath (0, { c (1, 2) }, isTap), nullptr);

    // A chain as long as the graph allows is walked without recursion.
    std::vector<Connection> chain;
    // The 10000 connections run from 101 to 100 up to 10100 to 10099 and so join 10001 nodes, all
    // of which lead to node 100.
    for (NodeID id = 100; id < 10100; ++id)
        chain.push_back (c (id + 1, id));
    EXPECT_EQ (NodeRegistry::computeActivePath (100, chain, isTap)->size(), 10001u);
}

TEST_F (GraphBuildSnapshotTest, HistoryKeepsTheLastEightSets)
{
    auto graph = makeGraph();
    auto& registry = graph->getNodeRegistry();

    // Watches the first set without owning it, so it expires exactly when the registry lets go of
    // it.
    std::weak_ptr<const lumora::ActivePathSet> first;
    {
        auto set = makeSet ({ 1 });
        first = set;
        registry.publishActivePathNodes (std::move (set));
    }

    // Seven more sets make eight with the first one, which is the most that is kept.
    for (NodeID i = 2; i <= 8; ++i)
        registry.publishActivePathNodes (makeSet ({ i }));

    EXPECT_FALSE (first.expired()) << "eight sets are kept";
    EXPECT_TRUE (registry.isNodeOnActivePath (8));
    EXPECT_FALSE (registry.isNodeOnActivePath (1)) << "only the latest set answers";

    registry.publishActivePathNodes (makeSet ({ 9 }));
    EXPECT_TRUE (first.expired()) << "the ninth publication drops the first set";
    EXPECT_TRUE (registry.isNodeOnActivePath (9));

    // An empty set clears the path but keeps the owners.
    auto ninth = registry.getPublishedActivePathNodes();
    std::weak_ptr<const lumora::ActivePathSet> ninthWeak = ninth;
    // Gives up the test's own reference, so that only the registry can still be keeping the ninth
    // set alive.
    ninth.reset();
    registry.publishActivePathNodes (std::make_shared<const lumora::ActivePathSet>());
    EXPECT_FALSE (registry.isNodeOnActivePath (9));
    // The empty set that was published is read back as null, the same answer as for no path.
    EXPECT_EQ (registry.getPublishedActivePathNodes(), nullptr);
    EXPECT_FALSE (ninthWeak.expired());

    // Null is accepted like an empty set and leaves no node on the path.
    registry.publishActivePathNodes (nullptr);
    EXPECT_FALSE (registry.isNodeOnActivePath (9));
}

TEST_F (GraphBuildSnapshotTest, ReaderHoldingAPublishedSetNeverSeesItFreed)
{
    auto graph = makeGraph();
    FakeGenerationPublisher publisher;
    publisher.recordSteps = false;
    graph->setGenerationPublisher (&publisher);

    // Every published set is {k, k + 1000000, k + 2000000}; a reader checks the
    // whole of every set it obtains, so a freed or half-built set shows up as a
    // broken triple (and as a use after free under the address sanitizer).
    constexpr NodeID offset = 1000000;
    // Fewer than the offset, so the three ids of a set lie in separate ranges and the smallest is
    // always k. For k = 5 the set is 5, 1000005 and 2000005.
    constexpr int publications = 20000;
    std::atomic<bool> stop { false };
    std::atomic<int> setsRead { 0 }, brokenSets { 0 };

    // Publishing starts only once both readers have reported here, so that reads and publications
    // really overlap.
    std::atomic<int> readersRunning { 0 };

    const auto readerLoop = [&]
    {
        auto& registry = graph->getNodeRegistry();
        readersRunning.fetch_add (1);

        while (! stop.load (std::memory_order_acquire))
        {
            if (auto held = registry.getPublishedActivePathNodes())
            {
                std::this_thread::yield(); // keep the set while publications go on

                // The smallest id is the k of the set, from which the other two can be worked out
                // whatever order the set is walked in.
                NodeID base = std::numeric_limits<NodeID>::max();
                for (auto id : *held)
                    base = std::min (base, id);

                // The size is compared too, so a set with extra ids counts as broken even if the
                // three expected ones are there.
                if (held->size() != 3 || held->count (base + offset) == 0 || held->count (base + 2 * offset) == 0)
                    brokenSets.fetch_add (1);

                setsRead.fetch_add (1);
            }

            // The answer depends on the moment and is not checked. The call is made so that this
            // lookup also runs alongside the publications.
            juce::ignoreUnused (graph->isNodeOnActivePath (5));
        }
    };

    std::thread readerA (readerLoop), readerB (readerLoop);
    while (readersRunning.load() < 2)
        std::this_thread::yield();

    int published = 0;
    for (NodeID k = 1; k <= (NodeID) publications; ++k)
        if (graph->publishCandidateAndSwap (makeGeneration (makeSet ({ k, k + offset, k + 2 * offset }))))
            ++published;

    // Let the readers finish on a set that stays published.
    pumpMessagesUntil ([&] { return setsRead.load() > 0; }, 5000);
    // The release store pairs with the acquire load in the reader loop.
    stop.store (true, std::memory_order_release);
    readerA.join();
    readerB.join();

    EXPECT_EQ (published, publications);
    EXPECT_GT (setsRead.load(), 0);
    EXPECT_EQ (brokenSets.load(), 0);
    // The last k is 20000, so 1020000 belongs to the set that stayed published.
    EXPECT_TRUE (graph->isNodeOnActivePath ((NodeID) publications + offset));
    // The publisher was declared after the graph and is destroyed before it, so the graph has to
    // let go of its pointer first.
    graph->setGenerationPublisher (nullptr);
}

//==============================================================================
// Publication

TEST_F (GraphBuildSnapshotTest, PublicationRunsTheManagerStepsAndPublishesTheActivePath)
{
    auto graph = makeGraph();
    FakeGenerationPublisher publisher;
    graph->setGenerationPublisher (&publisher);

    // A null candidate is turned away before any step of the manager, so no generation number is
    // used up.
    EXPECT_FALSE (graph->publishCandidateAndSwap (nullptr));
    EXPECT_TRUE (publisher.takeSteps().isEmpty());

    // This time and the one after the call enclose the creation time that the publication writes
    // into the candidate.
    const auto before = juce::Time::currentTimeMillis();
    auto first = makeGeneration (makeSet ({ 1, 2 }));
    ASSERT_TRUE (graph->publishCandidateAndSwap (first));
    const auto after = juce::Time::currentTimeMillis();

    // The number is taken before the candidate is made pending, so the candidate is fully labelled
    // by the time the swap makes it current.
    EXPECT_EQ (publisher.takeSteps(), juce::StringArray ({ "ensureRetirement", "takeNumber", "setPending", "swap(true)" }));
    EXPECT_EQ (publisher.getCurrent(), first);
    EXPECT_EQ (first->manager, &publisher);
    EXPECT_EQ (first->generationNumber, 1u);
    EXPECT_GE (first->createdAtMs, before);
    EXPECT_LE (first->createdAtMs, after);
    EXPECT_TRUE (graph->isNodeOnActivePath (1));
    EXPECT_FALSE (graph->isNodeOnActivePath (3));

    // The new path replaces the old one and is not merged with it: node 3 is on it and node 1 no
    // longer is.
    auto second = makeGeneration (makeSet ({ 3 }));
    ASSERT_TRUE (graph->publishCandidateAndSwap (second));
    EXPECT_EQ (second->generationNumber, 2u);
    EXPECT_TRUE (graph->isNodeOnActivePath (3));
    EXPECT_FALSE (graph->isNodeOnActivePath (1));

    // A generation without an active path clears the published one.
    ASSERT_TRUE (graph->publishCandidateAndSwap (makeGeneration (nullptr)));
    EXPECT_FALSE (graph->isNodeOnActivePath (3));
    graph->setGenerationPublisher (nullptr);
}

TEST_F (GraphBuildSnapshotTest, PendingOwnershipTransferIsWaitedForAndAFailedWaitDropsTheCandidate)
{
    auto graph = makeGraph();
    FakeGenerationPublisher publisher;
    graph->setGenerationPublisher (&publisher);
    publisher.transferPending.store (true);

    auto drained = makeGeneration (makeSet ({ 1 }));
    ASSERT_TRUE (graph->publishCandidateAndSwap (drained));
    // The wait falls between taking the number and making the candidate pending, so nothing is
    // installed while a transfer is outstanding.
    EXPECT_EQ (publisher.takeSteps(), juce::StringArray ({ "ensureRetirement", "takeNumber", "drain", "setPending", "swap(true)" }));
    EXPECT_EQ (publisher.getCurrent(), drained);

    // The transfer is still marked as pending, so the next publication waits again and this time
    // fails.
    publisher.drainSucceeds.store (false);
    auto refused = makeGeneration (makeSet ({ 2 }));
    // Taken before the move below hands over the only strong reference, which lets the test see
    // the candidate being destroyed.
    std::weak_ptr<lumora::GraphGeneration> refusedWeak = refused;
    EXPECT_FALSE (graph->publishCandidateAndSwap (std::move (refused)));
    // The number is already taken when the wait fails, and neither of the two installing steps
    // follows.
    EXPECT_EQ (publisher.takeSteps(), juce::StringArray ({ "ensureRetirement", "takeNumber", "drain" }));
    EXPECT_TRUE (refusedWeak.expired()) << "the candidate is dropped";
    EXPECT_EQ (publisher.getCurrent(), drained);
    EXPECT_TRUE (graph->isNodeOnActivePath (1)) << "the current path stays";

    // The next publication is not blocked by the failed one.
    publisher.transferPending.store (false);
    EXPECT_TRUE (graph->publishCandidateAndSwap (makeGeneration (makeSet ({ 2 }))));
    EXPECT_TRUE (graph->isNodeOnActivePath (2));
    graph->setGenerationPublisher (nullptr);
}

TEST_F (GraphBuildSnapshotTest, PublicationWithoutManagerIsRefusedAndLogged)
{
    auto graph = makeGraph();
    const auto assertionsBefore = lumora::logging::getFailedAssertionCount();

    EXPECT_FALSE (graph->publishCandidateAndSwap (makeGeneration (makeSet ({ 1 }))));
    // The refusal is counted as one failed assertion, in addition to the false result.
    EXPECT_EQ (lumora::logging::getFailedAssertionCount(), assertionsBefore + 1);
    EXPECT_FALSE (graph->isNodeOnActivePath (1));

    // The refusal leaves no publication marked as running.
    FakeGenerationPublisher publisher;
    graph->setGenerationPublisher (&publisher);
    EXPECT_TRUE (graph->publishCandidateAndSwap (makeGeneration (makeSet ({ 1 }))));
    graph->setGenerationPublisher (nullptr);
}

TEST_F (GraphBuildSnapshotTest, ReentrantPublicationIsRefusedAndLeadsToOneForcedRebuild)
{
    auto graph = makeGraph();
    FakeGenerationPublisher publisher;
    graph->setGenerationPublisher (&publisher);

    auto* coordinator = graph->getGraphRebuildCoordinator();
    ASSERT_NE (coordinator, nullptr);
    // Building the graph may have left reasons for a rebuild. They are taken out so that a forced
    // rebuild seen later can only come from the nested publication.
    coordinator->deferredRebuild.take();

    // Empty until the hook has run, which separates a refused inner publication from one that was
    // never attempted.
    std::optional<bool> innerResult;
    std::weak_ptr<lumora::GraphGeneration> innerWeak;
    // Runs inside the swap, while the outer publication is still in progress on the same thread.
    publisher.onSwap = [&]
    {
        auto inner = makeGeneration (makeSet ({ 7 }));
        innerWeak = inner;
        innerResult = graph->publishCandidateAndSwap (std::move (inner));
    };

    const auto assertionsBefore = lumora::logging::getFailedAssertionCount();
    auto outer = makeGeneration (makeSet ({ 1, 2 }));
    EXPECT_TRUE (graph->publishCandidateAndSwap (outer));

    ASSERT_TRUE (innerResult.has_value());
    EXPECT_FALSE (*innerResult);
    EXPECT_TRUE (innerWeak.expired()) << "the inner candidate is dropped";
    EXPECT_EQ (lumora::logging::getFailedAssertionCount(), assertionsBefore + 1);
    // The refused inner call does not disturb the outer one: its candidate never becomes pending,
    // so the swap still installs the outer generation.
    EXPECT_EQ (publisher.getCurrent(), outer);
    EXPECT_TRUE (graph->isNodeOnActivePath (1));
    EXPECT_FALSE (graph->isNodeOnActivePath (7));

    // The forced rebuild runs later on the message thread, not inside the publication.
    EXPECT_EQ (coordinator->deferredRebuild.reasons.load() & GraphRebuildCoordinator::ForcedRebuild, 0u);
    // The reasons are single bits and others may be set at the same time, so only the forced one
    // is examined. It appears once messages are pumped.
    EXPECT_TRUE (pumpMessagesUntil ([&]
    {
        return (coordinator->deferredRebuild.reasons.load() & GraphRebuildCoordinator::ForcedRebuild) != 0;
    }, 5000));
    EXPECT_TRUE (graph->isTopologyRebuildPending());
    graph->setGenerationPublisher (nullptr);
}

TEST_F (GraphBuildSnapshotTest, AFailingManagerStepDoesNotBlockLaterPublications)
{
    auto graph = makeGraph();
    FakeGenerationPublisher publisher;
    graph->setGenerationPublisher (&publisher);

    // The hook is cleared before it runs, so it throws once and the next swap goes through.
    publisher.onSwap = [&]
    {
        throw std::runtime_error ("swap failed");
    };

    // The exception passes through to the caller; it is not turned into a false result.
    EXPECT_THROW (graph->publishCandidateAndSwap (makeGeneration (makeSet ({ 1 }))), std::runtime_error);
    // Would be refused as a nested publication if the exception had left the first one marked as
    // running.
    EXPECT_TRUE (graph->publishCandidateAndSwap (makeGeneration (makeSet ({ 3 }))));
    EXPECT_TRUE (graph->isNodeOnActivePath (3));
    graph->setGenerationPublisher (nullptr);
}

TEST (GenerationNumberCounter, SkipsZeroAfterAWrap)
{
    // Starts two numbers before the wrap, so both the last values and the restart are covered.
    lumora::GenerationNumberCounter counter (std::numeric_limits<std::uint64_t>::max() - 1);
    EXPECT_EQ (counter.take(), std::numeric_limits<std::uint64_t>::max() - 1);
    EXPECT_EQ (counter.take(), std::numeric_limits<std::uint64_t>::max());
    // After the maximum the unsigned counter wraps to 0, which is skipped, so 1 comes next.
    EXPECT_EQ (counter.take(), 1u);
    EXPECT_EQ (counter.take(), 2u);

    lumora::GenerationNumberCounter fresh;
    EXPECT_EQ (fresh.take(), 1u);
}
