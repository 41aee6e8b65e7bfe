#include <gtest/gtest.h>

#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraGainProcessingCore.h"
#include "lumora_core/Models/NodeRegistry.h"
#include "Support/GraphTestFakes.h"
#include "Support/SerializerTestFakes.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using lumora::test::EmptyGraph;

namespace
{
/** A node that runs a timer of its own until it is told to stop it. */
class NodeWithOwnTimer final : public LumoraNodes::LumoraNode
{
public:
    explicit NodeWithOwnTimer (NodeID id) : LumoraNode (id, NodeType::Visual, "Timed") { timer.startTimer (1000); }

    void stopOwnTimers() override
    {
        LumoraNode::stopOwnTimers();
        timer.stopTimer();
    }

    bool isTimerRunning() const { return timer.isTimerRunning(); }

private:
    struct IdleTimer final : juce::Timer
    {
        void timerCallback() override {}
    };

    IdleTimer timer;
};

NodeInfo makeInfo (NodeID id)
{
    NodeInfo info;
    info.id = id;
    info.type = "Timed";
    info.name = "Timed";
    info.isVisualNode = true;
    return info;
}

/** A graph tree of the given number of Gain nodes, ids from 100, no connections. */
juce::ValueTree makeGainGraphTree (int count)
{
    juce::ValueTree root ("LumoraNodeGraph");
    juce::ValueTree nodes ("nodes");

    for (int i = 0; i < count; ++i)
        nodes.appendChild (juce::ValueTree ("node", { { "id", 100 + i }, { "type", "Gain" }, { "name", "Gain" } }), nullptr);

    root.appendChild (nodes, nullptr);
    root.appendChild (juce::ValueTree ("connections"), nullptr);
    return root;
}
} // namespace

TEST (GraphIdleCostTest, ParameterStatesOfNodesAndCoresRunNoTimer)
{
    EmptyGraph graph;

    for (const auto* type : { "Gain", "Compressor", "ChannelMixer", "BandSplitter", "Output" })
    {
        const auto id = graph->addNode (type, type, {});
        ASSERT_NE (id, 0u) << type;

        auto node = graph->getNodeRegistry().getAudioNode (id);
        ASSERT_NE (node, nullptr) << type;
        ASSERT_NE (node->getParameterAdapter(), nullptr) << type;
        EXPECT_FALSE (node->getParameterAdapter()->isStateTimerRunning()) << type;
    }

    LumoraGainProcessingCore core (7, 0.0f);
    ASSERT_NE (core.getParameterAdapter(), nullptr);
    EXPECT_FALSE (core.getParameterAdapter()->isStateTimerRunning());
}

TEST (GraphIdleCostTest, ARemovedNodeStopsItsOwnTimersWhenItIsRetiredNotWhenItIsDeleted)
{
    struct Case
    {
        const char* what;
        bool retireAll;
    };

    for (const auto& c : { Case { "removal of one node", false }, Case { "removal of every node", true } })
    {
        NodeRegistry::Lock graphLock;
        NodeRegistry registry (graphLock);
        auto node = std::make_shared<NodeWithOwnTimer> (10001);
        ASSERT_TRUE (registry.registerNode (node, makeInfo (10001)));
        ASSERT_TRUE (node->isTimerRunning());

        if (c.retireAll)
        {
            const NodeRegistry::Lock::ScopedLockType sl (graphLock);
            registry.retireAllNodes();
        }
        else
        {
            bool wasActiveOutput = false;
            ASSERT_TRUE (registry.retireNodeForRemoval (10001, 0, 0, wasActiveOutput));
        }

        EXPECT_EQ (registry.getNumRetiredNodes(), 1) << c.what;
        EXPECT_FALSE (node->isTimerRunning()) << c.what;
    }
}

TEST (GraphIdleCostTest, NodesRemovedOneByOneAreDeletedTogetherByOneCleanup)
{
    NodeRegistry::Lock graphLock;
    lumora::test::ManualClock clock;
    NodeRegistry registry (graphLock, clock.function());
    std::vector<std::weak_ptr<NodeWithOwnTimer>> watched;

    for (NodeID id = 10001; id <= 10050; ++id)
    {
        auto node = std::make_shared<NodeWithOwnTimer> (id);
        watched.push_back (node);
        ASSERT_TRUE (registry.registerNode (node, makeInfo (id)));
        clock.advance (10);
        bool wasActiveOutput = false;
        ASSERT_TRUE (registry.retireNodeForRemoval (id, 0, 0, wasActiveOutput));
    }

    // Nothing is deleted on a node's own schedule: the nodes wait until the
    // graph's cleanup runs, and then every node old enough goes at once.
    clock.advance (NodeRegistry::retirementGraceMs);
    EXPECT_EQ (registry.getNumRetiredNodes(), 50);
    EXPECT_EQ (registry.cleanupRetiredNodes (false), 50);
    EXPECT_EQ (registry.getNumRetiredNodes(), 0);

    int alive = 0;
    for (const auto& node : watched)
        alive += node.expired() ? 0 : 1;

    EXPECT_EQ (alive, 0);
}

TEST (GraphIdleCostTest, MessageThreadKeepsUpAfterTenThousandNodesAreLoadedAndRemoved)
{
    EmptyGraph graph;
    ASSERT_TRUE (graph->loadGraphState (makeGainGraphTree (LumoraNodeGraph::maxNodes)));
    ASSERT_EQ ((int) graph->getAllNodeIds().size(), LumoraNodeGraph::maxNodes);

    // One by one, as edits remove them; the batch keeps this graph (which has no
    // rebuild updater to gather its requests) from rebuilding after every removal.
    // The removed nodes are held here so that they outlive their retirement.
    std::vector<std::shared_ptr<LumoraNodes::LumoraNode>> removed;
    graph->beginBatchOperation();

    for (const auto id : graph->getAllNodeIds())
    {
        removed.push_back (graph->getNodeRegistry().getNodeHandle (id));
        EXPECT_TRUE (graph->removeNode (id)) << (int) id;
    }

    graph->endBatchOperation();
    ASSERT_TRUE (graph->getAllNodeIds().isEmpty());

    int withRunningTimer = 0;
    for (const auto& node : removed)
        if (auto* audio = dynamic_cast<LumoraNodes::LumoraAudioNode*> (node.get()))
            withRunningTimer += audio->getParameterAdapter()->isStateTimerRunning() ? 1 : 0;

    EXPECT_EQ (withRunningTimer, 0);

    // A message loop that has to serve a timer per waiting node does not come back
    // from a half-second dispatch for a long time; the watcher waits for it to
    // come back, with a generous bound that only a hang exceeds.
    juce::WaitableEvent dispatchStarted, dispatchReturned;
    std::atomic<bool> returnedInTime { false };

    std::thread watcher ([&]
    {
        dispatchStarted.wait (-1);
        returnedInTime = dispatchReturned.wait (1000);
    });

    dispatchStarted.signal();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (500);
    dispatchReturned.signal();
    watcher.join();

    EXPECT_TRUE (returnedInTime.load());
}
