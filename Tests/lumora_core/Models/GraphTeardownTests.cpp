/*
 * Destroys node graphs under awkward conditions and checks who is told, which pointers are
 * cleared, which thread stops the plug-ins, and that a player stays alive while a block is inside
 * it. The fakes write what they see into logs, counters and atomics that outlive the graph, so
 * these are declared before it. Where a second thread deletes the graph, the test thread pumps the
 * message loop, since the teardown cannot finish without it. HoldingPlayer parks a block inside
 * process() until its hold flag is cleared, which gives the tests a fixed moment to look at.
 */
#include <gtest/gtest.h>

#include "Support/GraphTestFakes.h"
#include "Support/LumoraTestSupport.h"
#include "lumora_core/Models/IGraphFeedingSession.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/NodePlayerSwapManager.h"
#include "lumora_core/Models/NodeRegistry.h"
#include "lumora_core/utils/IUndoHost.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using lumora::test::ScopedEnv;
using lumora::test::pumpMessagesFor;
using lumora::test::pumpMessagesUntil;

namespace
{
/** What a player saw, kept outside it so that it survives the player. */
struct PlayerLog
{
    // Set by the player's destructor, so the log has to outlive the player that refers to it.
    std::atomic<bool> destroyed { false };
    std::atomic<int> setNodeCalls { 0 };
    std::atomic<bool> lastNodeWasEmpty { false };
    std::atomic<double> lastRate { 0.0 };
    std::atomic<int> lastBlock { 0 };
};

/** A player whose block can be held inside process() until the test lets go. */
class HoldingPlayer final : public SafeNodePlayer
{
public:
    explicit HoldingPlayer (PlayerLog& logToUse) : log (logToUse) {}
    ~HoldingPlayer() override { log.destroyed.store (true); }

    void setNode (std::unique_ptr<lumora::graph::Node> node, double rate, int block) override
    {
        ++log.setNodeCalls;
        log.lastNodeWasEmpty.store (node == nullptr);
        log.lastRate.store (rate);
        log.lastBlock.store (block);
    }

    void process (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        ++processCalls;
        // Raised before the wait loop, so a test that sees it true knows the block is in process()
        // and will stay there until hold is cleared.
        inside.store (true);

        // Checks the flag about once a millisecond, so any thread can let the block go by clearing
        // it.
        while (hold.load())
            std::this_thread::sleep_for (std::chrono::milliseconds (1));

        buffer.clear();
        inside.store (false);
    }

    PlayerLog& log;
    // Starts out true: a test that runs a block must clear it, or the block never returns.
    std::atomic<bool> hold { true };
    std::atomic<bool> inside { false };
    std::atomic<int> processCalls { 0 };
};

class RecordingListener final : public lumora::IRenderGraphChangeListener
{
public:
    void onRenderGraphTopologyChanged() override {}
    void onRenderGraphParameterChanged (unsigned int, const juce::String&) override {}

    void onRenderGraphChangeSourceDestroyed (lumora::IRenderGraphChangeSource* source) override
    {
        ++destroyedCalls;
        lastSource = source;

        // Removing itself from inside the callback checks that the source accepts a change to its
        // listeners while it is still telling them.
        if (source != nullptr)
            source->removeRenderGraphChangeListener (this); // must return normally
    }

    int destroyedCalls = 0;
    // Kept for comparing addresses only; the source is gone by the time the tests read it.
    lumora::IRenderGraphChangeSource* lastSource = nullptr;
};

/** An undo host that counts history clears. */
class CountingUndoHost final : public lumora::IUndoHost
{
public:
    void beginTransaction (const juce::String&) override {}
    // Runs the action at once and drops its undo callback, which fits undo() and canUndo()
    // returning false.
    void recordAction (const juce::String&, std::function<void()> doCallback, std::function<void()>) override { doCallback(); }
    // Takes ownership of the action: it is performed once and deleted on return.
    bool perform (juce::UndoableAction* action, const juce::String&) override { std::unique_ptr<juce::UndoableAction> owned (action); return owned->perform(); }
    bool undo() override { return false; }
    bool redo() override { return false; }
    bool undoCurrentTransactionOnly() override { return false; }
    bool canUndo() const override { return false; }
    bool canRedo() const override { return false; }
    void clearUndoHistory() override { ++clears; clearedOnThread = std::this_thread::get_id(); }

    std::atomic<int> clears { 0 };
    std::thread::id clearedOnThread;
};

/** A session that feeds one graph through its own pointer. */
class FeedingSession final : public lumora::IAudioSession, public lumora::IGraphFeedingSession
{
public:
    bool isOfflineRenderingMode() const override { return false; }
    bool hasEdit() const override { return false; }
    bool isPlaybackContextReady() const override { return false; }
    bool hasNonZeroEditLength() const override { return false; }
    void removeChangedCallback (std::uint64_t) override {}
    bool setPlaybackSpeed (double) override { return true; }
    // Hands out the atomic itself, so the graph can clear the session's pointer to it during
    // teardown.
    std::atomic<LumoraNodeGraph*>& getGraphPointer() noexcept override { return graphPointer; }

    std::atomic<LumoraNodeGraph*> graphPointer { nullptr };
};

/** A plug-in node that records the thread its plug-in was stopped on. */
class ThreadRecordingPluginNode final : public lumora::test::FakeExternalPluginNode
{
public:
    using FakeExternalPluginNode::FakeExternalPluginNode;

    void stopPluginOnMessageThread() override
    {
        // Keeps the answer of the latest call only. The test also expects exactly one stop per
        // plug-in, so the answer belongs to that one call.
        stoppedOnMessageThread.store (juce::MessageManager::getInstance()->isThisTheMessageThread());
        FakeExternalPluginNode::stopPluginOnMessageThread();
    }

    std::atomic<bool> stoppedOnMessageThread { false };
};

// An ASSERT in a helper returns from the helper alone, so a failed registration marks the test as
// failed but the caller still runs on.
void addPluginNode (LumoraNodeGraph& graph, const std::shared_ptr<LumoraNodes::LumoraNode>& node, NodeID id)
{
    NodeInfo info;
    info.id = id;
    info.type = "ExternalPlugin";
    info.name = "Plug-in " + juce::String (id);
    ASSERT_TRUE (graph.getNodeRegistry().registerNode (node, info));
}

class GraphTeardownTest : public ::testing::Test
{
protected:
    // Being a fixture member, it is built before the test body and destroyed after it, so it
    // covers the graphs made and destroyed in the body.
    ScopedEnv headless { "LUMORA_HEADLESS", "1" };
};
} // namespace

//==============================================================================
TEST_F (GraphTeardownTest, ListenerHearsDestructionOnceWithTheChangeSourceFace)
{
    RecordingListener first, second;
    auto graph = std::make_unique<LumoraNodeGraph> (lumora::sharedNullUndoHost(), nullptr);
    // Converted while the graph is alive. The address of a base class part can differ from that of
    // the whole object, so the listeners' pointer is compared with the converted one.
    auto* expectedSource = static_cast<lumora::IRenderGraphChangeSource*> (graph.get());

    graph->addRenderGraphChangeListener (&first);
    graph->addRenderGraphChangeListener (&second);
    graph.reset();

    EXPECT_EQ (first.destroyedCalls, 1);
    EXPECT_EQ (second.destroyedCalls, 1);
    EXPECT_EQ (first.lastSource, expectedSource);
    EXPECT_EQ (second.lastSource, expectedSource);
}

TEST_F (GraphTeardownTest, NodeHeldElsewhereLosesTheGraphsServices)
{
    auto graph = std::make_unique<LumoraNodeGraph> (lumora::sharedNullUndoHost(), nullptr);
    const auto id = graph->addNode ("Gain", "", {});
    ASSERT_NE (id, 0u);

    // This shared handle keeps the node alive past the graph, so the node must not be left with a
    // pointer to services that no longer exist.
    auto held = std::dynamic_pointer_cast<LumoraNodes::LumoraAudioNode> (graph->getNodeRegistry().tryGetNodeHandle (id));
    ASSERT_NE (held, nullptr);
    EXPECT_NE (held->getNodeGraphServices(), nullptr);

    graph.reset();
    EXPECT_EQ (held->getNodeGraphServices(), nullptr);
}

TEST_F (GraphTeardownTest, DestroyedOnAWorkerThreadStopsPluginsOnTheMessageThreadAndDetaches)
{
    CountingUndoHost undo;
    auto* graph = new LumoraNodeGraph (undo, nullptr);
    // Turns null when the graph is deleted, so it can be asked afterwards, when the raw pointer
    // cannot.
    juce::WeakReference<LumoraNodeGraph> weak (graph);

    // The test keeps its own shared pointers, so the counters of both plug-ins can still be read
    // after the graph is gone.
    auto pluginA = std::make_shared<ThreadRecordingPluginNode> (100, "A");
    auto pluginB = std::make_shared<ThreadRecordingPluginNode> (101, "B");
    addPluginNode (*graph, pluginA, 100);
    addPluginNode (*graph, pluginB, 101);

    FeedingSession ownSession, otherSession;
    LumoraNodeGraph otherGraph (lumora::sharedNullUndoHost(), nullptr);
    ownSession.graphPointer.store (graph);
    otherSession.graphPointer.store (&otherGraph);
    // Only ownSession is connected. otherSession feeds a different graph, and its pointer must
    // come through the teardown unchanged.
    graph->connectToAudioSession (&ownSession);

    // Must stay 0. The posting thread is joined before the destroyer starts, so the task is
    // already queued, but it can run only once this thread pumps, and by then the teardown has
    // begun.
    std::atomic<int> lateTaskRuns { 0 };
    // Posted from another thread, so it is queued for the message loop.
    std::thread ([graph, &lateTaskRuns]
    {
        graph->postTask (ChangeOrigin::External, [&lateTaskRuns] { ++lateTaskRuns; }, true);
    }).join();

    std::atomic<bool> finished { false };
    std::thread destroyer ([graph, &finished]
    {
        delete graph;
        // Set after delete returns, so it marks the end of the whole destructor.
        finished.store (true);
    });

    // The destroyer cannot pass its message-thread lock while this thread does
    // not pump, so the graph is still there to be asked.
    while (! graph->isNodeGraphBeingDestroyed())
        std::this_thread::sleep_for (std::chrono::milliseconds (1));

    // The plug-in stops, the timer stop and the message-thread locks all need
    // the message loop to run; the task queued before runs now and does nothing.
    EXPECT_TRUE (pumpMessagesUntil ([&finished] { return finished.load(); }, 10000));
    destroyer.join();
    // Delivers what is still in the message queue, so a task that ran late would be counted before
    // the checks.
    pumpMessagesFor (50);

    EXPECT_EQ (weak.get(), nullptr);
    EXPECT_EQ (lateTaskRuns.load(), 0);
    EXPECT_EQ (undo.clears.load(), 1);

    for (auto* plugin : { pluginA.get(), pluginB.get() })
    {
        EXPECT_EQ (plugin->stopCalls.load(), 1) << plugin->pluginName;
        EXPECT_TRUE (plugin->stoppedOnMessageThread.load()) << plugin->pluginName;
    }

    EXPECT_EQ (ownSession.graphPointer.load(), nullptr);
    EXPECT_EQ (otherSession.graphPointer.load(), &otherGraph);
}

TEST_F (GraphTeardownTest, NothingIsFreedWhileTheAudioCallbackIsInsideProcessBlock)
{
    PlayerLog log;
    auto* graph = new LumoraNodeGraph (lumora::sharedNullUndoHost(), nullptr);
    graph->prepareToPlay (44100.0, 64);

    auto player = std::make_shared<HoldingPlayer> (log);
    // Stays valid after the move because the swap manager now owns the player and its block is
    // held. It must not be used once hold is cleared, as the destroyer may then free the player at
    // any moment.
    auto* rawPlayer = player.get();
    graph->getNodePlayerSwapManager().setPlayer (std::move (player));

    std::thread audio ([graph]
    {
        juce::AudioBuffer<float> buffer (2, 64);
        juce::MidiBuffer midi;
        graph->processBlock (buffer, midi);
    });

    ASSERT_TRUE (pumpMessagesUntil ([rawPlayer] { return rawPlayer->inside.load(); }, 5000));

    std::atomic<bool> finished { false };
    std::thread destroyer ([graph, &finished]
    {
        delete graph;
        finished.store (true);
    });

    // Longer than every bounded wait of the teardown (1 s and 200 checks).
    pumpMessagesFor (1600);
    // Even with the timed waits used up, the destructor must still be waiting; freeing now would
    // pull the player out from under the running block.
    EXPECT_FALSE (finished.load());
    EXPECT_FALSE (log.destroyed.load());

    // A second callback meanwhile renders silence and never reaches the player.
    {
        juce::AudioBuffer<float> buffer (2, 64);
        // Each sample starts at 1.0, so a magnitude of 0 shows that the call wrote silence and did
        // not just leave the buffer alone.
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), 1.0f, 64);

        juce::MidiBuffer midi;
        graph->processBlock (buffer, midi);
        EXPECT_EQ (buffer.getMagnitude (0, 64), 0.0f);
        // The single call is the one still held on the audio thread.
        EXPECT_EQ (rawPlayer->processCalls.load(), 1);
    }

    rawPlayer->hold.store (false);
    audio.join();

    // The pump comes before the join, because a join at this point would stop the message loop
    // that the teardown may still need.
    EXPECT_TRUE (pumpMessagesUntil ([&finished] { return finished.load(); }, 10000));
    destroyer.join();

    EXPECT_TRUE (log.destroyed.load());
}

TEST_F (GraphTeardownTest, PlayerIsReleasedWithTheGraph)
{
    PlayerLog log;
    auto player = std::make_shared<HoldingPlayer> (log);
    std::weak_ptr<HoldingPlayer> watch = player;

    {
        LumoraNodeGraph graph (lumora::sharedNullUndoHost(), nullptr);
        graph.getNodePlayerSwapManager().setPlayer (player);
        // Drops the test's own reference, so the player now lives through the swap manager alone,
        // and its end can be put down to the graph's.
        player.reset();
        ASSERT_FALSE (watch.expired());
        EXPECT_TRUE (graph.getNodePlayerSwapManager().isPlayerEnabled());
    }

    EXPECT_TRUE (watch.expired());
    EXPECT_TRUE (log.destroyed.load());
}

TEST_F (GraphTeardownTest, SwapManagerKeepsAPlayerABlockStillUses)
{
    struct Host final : lumora::INodePlayerSwapHost
    {
        void disableProcessingForPlayerShutdown() override { enabled.store (false); }
        bool isActivelyProcessingForPlayerShutdown() const override { return false; }
        // Shows that shutdownPlayer() switches processing off even when it has to return false.
        std::atomic<bool> enabled { true };
    } host;

    PlayerLog log;
    auto manager = std::make_unique<NodePlayerSwapManager> (host);
    auto player = std::make_shared<HoldingPlayer> (log);
    auto* raw = player.get();
    manager->setPlayer (std::move (player));

    std::thread audio ([&manager]
    {
        juce::AudioBuffer<float> buffer (1, 16);
        juce::MidiBuffer midi;
        // The lambda holds the manager by reference, so the manager must stay in place until this
        // thread is joined.
        manager->processWithPublishedPlayer (buffer, midi);
    });

    while (! raw->inside.load())
        std::this_thread::sleep_for (std::chrono::milliseconds (1));

    // The host says nothing runs, but the in-flight block still holds the player.
    EXPECT_FALSE (manager->shutdownPlayer());
    // The false result means the player was kept, not freed under the block.
    EXPECT_FALSE (log.destroyed.load());
    EXPECT_FALSE (host.enabled.load());

    raw->hold.store (false);
    audio.join();

    // With the block over, this second attempt frees what shutdownPlayer() had to keep, and the
    // destructor has run by the time it returns.
    EXPECT_TRUE (manager->releasePlayersIfIdle());
    EXPECT_TRUE (log.destroyed.load());
}
