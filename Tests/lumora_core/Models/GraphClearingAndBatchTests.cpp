/*
 * Checks that clearing a graph, batching edits and leaving processed playback have the right
 * visible effects. Each test builds its own CountingGraph, drives it through graph calls, then
 * inspects node ids, the published generation, rebuild state, message counts or bypass flags.
 * Where work may be posted rather than done at once, the test pumps messages before checking
 * again. The last test also holds the graph lock on a second thread to force the restore to retry.
 */
#include "lumora_core/Models/LumoraNodeGraph.h"

#include "Support/LumoraTestSupport.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/SilentGraphNodes.h"
#include "lumora_core/utils/IUndoHost.h"

#include <gtest/gtest.h>

#include <thread>

using lumora::test::pumpMessagesUntil;
using lumora::test::pumpMessagesUntilPostedAreDelivered;

namespace
{
/** Counts the Topology change messages it sends. */
class CountingGraph final : public LumoraNodeGraph
{
public:
    CountingGraph() : LumoraNodeGraph (lumora::sharedNullUndoHost(), nullptr) {}

    void sendChangeMessage (ChangeType change, ChangeOrigin origin) override
    {
        // Counts at the moment of sending, before the base class acts, so a test can read the
        // total without pumping messages.
        if (change == ChangeType::Topology)
            ++topologyMessages;

        LumoraNodeGraph::sendChangeMessage (change, origin);
    }

    int topologyMessages = 0;
};

class GraphClearingAndBatchTest : public ::testing::Test
{
protected:
    // As a fixture member it is set up before the test body creates its graph and outlives that
    // local graph.
    lumora::test::ScopedEnv headless { "LUMORA_HEADLESS", "1" };
};
} // namespace

TEST_F (GraphClearingAndBatchTest, ClearingOutsideABatchPublishesTheSilentTwoChannelRoot)
{
    CountingGraph graph;
    graph.addNode ("Input", "Input");
    graph.addNode ("Output", "Output");
    graph.prepareToPlay (48000.0, 512);

    graph.clearGraph();

    EXPECT_TRUE (graph.getAllNodeIds().isEmpty());
    ASSERT_TRUE (graph.hasUsablePublishedGeneration());
    // Keep this local alive: root below is a raw pointer taken from the generation.
    auto generation = graph.getGenerationManager()->getCurrentGenerationShared();
    ASSERT_NE (generation, nullptr);
    auto* root = dynamic_cast<lumora::EmptyPassThroughNode*> (generation->rootNode);
    ASSERT_NE (root, nullptr);

    const auto properties = root->getNodeProperties();
    EXPECT_EQ (properties.numberOfChannels, 2);
    EXPECT_EQ (properties.nodeID, (size_t) 999999);
    EXPECT_TRUE (root->getDirectInputNodes().empty());

    // Filled with 0.5 so that a final magnitude of 0 proves the root writes silence; a node that
    // left the buffer untouched would still give 0.5.
    juce::AudioBuffer<float> audio (2, 64);
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (audio.getWritePointer (ch), 0.5f, 64);
    lumora::graph::MidiMessageArray midi;
    lumora::graph::Node::ProcessContext context { 64, { 0, 64 }, { lumora::graph::AudioView (audio), midi } };
    root->process (context);
    EXPECT_EQ (audio.getMagnitude (0, 64), 0.0f);
}

TEST_F (GraphClearingAndBatchTest, ClearingWhileProcessedPlaybackRunsAnnouncesNothingAndKeepsEveryNode)
{
    CountingGraph graph;
    graph.addNode ("Input", "Input");
    graph.addNode ("Output", "Output");

    std::vector<unsigned int> announced;
    graph.onNodeAboutToBeRemoved.add ([&announced] (unsigned int id) { announced.push_back (id); });

    graph.setProcessedPlaybackMode (true);
    // Empties any rebuild request already pending, so the one found after clearGraph() must come
    // from that call.
    graph.getGraphRebuildCoordinator()->deferredRebuild.take();
    graph.clearGraph();

    EXPECT_TRUE (announced.empty()) << "views must not drop nodes that stay";
    EXPECT_EQ (graph.getAllNodeIds().size(), 2);
    EXPECT_TRUE (graph.getGraphRebuildCoordinator()->deferredRebuild.isPending());
    // The reasons are bit flags; only the topology bit is tested, so other bits may be set too.
    EXPECT_NE (graph.getGraphRebuildCoordinator()->deferredRebuild.reasons.load() & GraphRebuildCoordinator::GraphTopologyChanged, 0u);

    // The same call now announces both nodes, which also proves the listener was connected while
    // the list stayed empty.
    graph.setProcessedPlaybackMode (false);
    graph.clearGraph();
    EXPECT_EQ (announced.size(), 2u);
    EXPECT_TRUE (graph.getAllNodeIds().isEmpty());
}

TEST_F (GraphClearingAndBatchTest, BatchAddingInputOutputAndTheirConnectionRebuildsOnceWithOneTopologyMessage)
{
    CountingGraph graph;
    graph.prepareToPlay (48000.0, 512);
    // Delivers what preparing the graph posted before the counting step goes in, so it cannot be
    // mistaken for a batch rebuild.
    ASSERT_TRUE (pumpMessagesUntilPostedAreDelivered());

    int builds = 0;
    graph.setUnifiedBuildStep ([&builds] { ++builds; return GraphResult::success(); });
    graph.topologyMessages = 0;

    graph.beginBatchOperation();
    graph.beginBatchOperation(); // nested: only the outer end decides
    const auto input = graph.addNode ("Input", "Input");
    const auto output = graph.addNode ("Output", "Output");
    ASSERT_TRUE (graph.connectNodes (input, 0, output, 0));
    // Closes only the inner level, so both counters must still be 0.
    graph.endBatchOperation();
    EXPECT_EQ (builds, 0);
    EXPECT_EQ (graph.topologyMessages, 0);
    graph.endBatchOperation();

    // Checked before pumping: the outer end rebuilds within the call itself.
    EXPECT_EQ (builds, 1);
    ASSERT_TRUE (pumpMessagesUntilPostedAreDelivered());
    EXPECT_EQ (builds, 1) << "nothing asked for during the batch rebuilds again";
    EXPECT_EQ (graph.topologyMessages, 1);

    graph.endBatchOperation(); // without a batch: nothing
    EXPECT_EQ (graph.topologyMessages, 1);
}

TEST_F (GraphClearingAndBatchTest, ProcessedPlaybackSavesBypassStatesAndRestoresThemWhenItEnds)
{
    CountingGraph graph;
    const auto gain = graph.addNode ("Gain", "Gain");
    auto* node = dynamic_cast<LumoraNodes::LumoraAudioNode*> (graph.getNode (gain));
    ASSERT_NE (node, nullptr);
    ASSERT_FALSE (node->isBypassed());

    graph.setProcessedPlaybackMode (true);
    // The state goes from false to true during playback, so only restoring the saved false can
    // satisfy the last check.
    node->setBypass (true); // what processed playback does to a node
    graph.setProcessedPlaybackMode (false);
    EXPECT_FALSE (node->isBypassed());
}

TEST_F (GraphClearingAndBatchTest, BusyGraphKeepsTheBypassRestoreRetryingPastFiftyTries)
{
    CountingGraph graph;
    const auto gain = graph.addNode ("Gain", "Gain");
    auto* node = dynamic_cast<LumoraNodes::LumoraAudioNode*> (graph.getNode (gain));
    ASSERT_NE (node, nullptr);

    graph.setProcessedPlaybackMode (true);
    node->setBypass (true);

    std::atomic<bool> held { false };
    std::atomic<bool> release { false };
    std::thread holder ([&]
    {
        const LumoraNodeGraph::Lock::ScopedLockType sl (graph.getGraphLock());
        held.store (true);
        while (! release.load())
            std::this_thread::yield();
    });

    // Without this wait the mode change could reach the lock first and restore the bypass at once.
    while (! held.load())
        std::this_thread::yield();

    // Must return while the lock is held, since this same thread releases it later; a blocking
    // wait here would deadlock.
    graph.setProcessedPlaybackMode (false);
    // Non-fatal on purpose: a fatal assertion would leave the body with the thread still joinable,
    // and destroying it then calls std::terminate.
    EXPECT_TRUE (node->isBypassed()) << "the restore could not take the lock";

    // 50 fast retries take about a second; the lock is let go after them.
    const auto start = juce::Time::getMillisecondCounter();
    // Waits 1400 ms, beyond the roughly one second of fast retries, with 3000 ms as the cap.
    pumpMessagesUntil ([start] { return juce::Time::getMillisecondCounter() - start > 1400; }, 3000);
    EXPECT_TRUE (node->isBypassed());
    release.store (true);
    holder.join();

    EXPECT_TRUE (pumpMessagesUntil ([node] { return ! node->isBypassed(); }, 5000));
}
