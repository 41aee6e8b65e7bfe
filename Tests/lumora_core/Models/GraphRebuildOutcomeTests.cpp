/*
 * Checks what a topology rebuild leaves behind when it succeeds, fails, is deferred or finds no
 * output: the result, the callback value, the ready flag, the log and the transport of a connected
 * session. The graph double's own build yields no generation, so tests that need a success install
 * a step with setUnifiedBuildStep. The fixture adds an Output node without notifications and turns
 * the completion callback into a number. Retries are posted to the message loop, so a test has to
 * pump messages before it reads the coordinator's debounce request.
 */
#include "lumora_core/Models/LumoraNodeGraph.h"

#include "lumora_core/utils/IUndoHost.h"
#include "Support/LoggingTestHelpers.h"
#include "Support/LumoraTestSupport.h"

#include <gtest/gtest.h>

using lumora::test::pumpMessagesUntilPostedAreDelivered;

namespace
{
/** A preview session with a transport the test can read back. */
class TransportSession : public lumora::IAudioSession
{
public:
    bool isOfflineRenderingMode() const override { return false; }
    bool hasEdit() const override { return true; }
    bool isPlaybackContextReady() const override { return true; }
    bool hasNonZeroEditLength() const override { return true; }
    void removeChangedCallback (std::uint64_t) override {}
    bool setPlaybackSpeed (double) override { return true; }

    bool isTransportPlaying() const override { return playing; }
    double getTransportPositionSeconds() const override { return position; }
    // Moves the position as well as recording the call, so a test can check both the number of
    // seeks and where the transport ended up.
    void seekTransportToSeconds (double seconds) override { seeks.push_back (seconds); position = seconds; }
    void playTransportForce() override { ++forcedPlays; playing = true; }
    void rearmEofAfterTransportRestore() override { ++eofRearms; }
    // Wipes the playing state and the position, so a rebuild can restore them only from values it
    // read before this call. A position read afterwards would give a seek to 0.0 instead of 12.5.
    void publishTransportPlayingForEof (bool isPlaying) override
    {
        eofPublished.push_back (isPlaying);
        playing = false; // the swap stops the transport
        position = 0.0;
    }

    bool playing = false;
    double position = 0.0;
    std::vector<double> seeks;
    std::vector<bool> eofPublished;
    int forcedPlays = 0;
    int eofRearms = 0;
};

/** A graph whose generation build the test decides. */
class OutcomeGraph final : public LumoraNodeGraph
{
public:
    OutcomeGraph() : LumoraNodeGraph (lumora::sharedNullUndoHost(), nullptr) {}

    std::atomic<int> builds { 0 };
    bool askForChainRetry = false;

protected:
    // The empty pointer makes the rebuild fail. The retry is requested from inside the build,
    // while the rebuild is still running.
    std::shared_ptr<lumora::GraphGeneration> buildUnifiedGeneration (const NodeRegistry::GraphBuildSnapshot&) override
    {
        ++builds;

        if (askForChainRetry)
            requestChainRetry();

        return {};
    }
};

class GraphRebuildOutcomeTest : public ::testing::Test
{
protected:
    // A fixture member, so the variable is set before a test body creates its graph.
    lumora::test::ScopedEnv headless { "LUMORA_HEADLESS", "1" };

    static void addOutput (LumoraNodeGraph& graph)
    {
        graph.setChangeNotificationsSuppressed (true);
        graph.addNode ("Output", "Output");
        graph.setChangeNotificationsSuppressed (false);
    }

    // The outcome starts at -1, so a callback that did not run before the return differs from a
    // failure, which gives 0. The callback writes to a local by reference, so it has to run before
    // this method returns.
    static int rebuildAndReport (LumoraNodeGraph& graph)
    {
        int outcome = -1;
        graph.rebuildGraphTopology ([&outcome] (bool ok) { outcome = ok ? 1 : 0; },
                                    GraphRebuildCoordinator::GraphTopologyChanged, ChangeOrigin::External);
        return outcome;
    }
};
} // namespace

TEST_F (GraphRebuildOutcomeTest, GraphWithoutOutputCompletesWithNoOutputNodeAndStaysNotReady)
{
    OutcomeGraph graph;
    ASSERT_EQ (graph.findOutputNodeId(), 0u);

    // The direct call names the missing output in its result, while the callback entry below
    // reports the same situation as true.
    const auto direct = graph.rebuildUnifiedGraphTopology();
    EXPECT_EQ (static_cast<int> (direct.type), 8);
    EXPECT_EQ (direct.message, "No output nodes available");

    EXPECT_EQ (rebuildAndReport (graph), 1) << "no output counts as success for the callback";
    EXPECT_FALSE (graph.getNodePlayerSwapManager().isGraphReady());
    EXPECT_NE (graph.getNodePlayerSwapManager().getCurrentPlayer(), nullptr) << "the rebuild makes the player first";
    // The missing output is found before the build step, so the graph's own build is not reached.
    EXPECT_EQ (graph.builds.load(), 0);
}

TEST_F (GraphRebuildOutcomeTest, SuccessfulRebuildSetsTheGraphReadyFlag)
{
    OutcomeGraph graph;
    addOutput (graph);
    // The step reports success without making a generation, so the ready flag depends on the
    // reported result here.
    graph.setUnifiedBuildStep ([] { return GraphResult::success(); });

    EXPECT_EQ (rebuildAndReport (graph), 1);
    EXPECT_TRUE (graph.getNodePlayerSwapManager().isGraphReady());
}

TEST_F (GraphRebuildOutcomeTest, FailedRebuildLogsItsCodeNameAtMostOnceAMinuteAndDeferralsAreNotLogged)
{
    // Declared before the object that installs it, so the logger outlives its installation.
    lumora::test::CapturingLogger logger;
    const lumora::test::ScopedCurrentLogger installed (&logger);

    OutcomeGraph graph;
    addOutput (graph);
    graph.setUnifiedBuildStep ([] { return GraphResult::error (GraphResult::SerializationError, "state unreadable"); });

    // Two failures in quick succession both reach the callback, but the log may hold one line for
    // them.
    EXPECT_EQ (rebuildAndReport (graph), 0);
    EXPECT_EQ (rebuildAndReport (graph), 0);
    EXPECT_FALSE (graph.getNodePlayerSwapManager().isGraphReady());

    const auto lines = logger.getLines();
    const juce::String expected = "[WARN] [LumoraNodeGraph] Unified graph rebuild failed: SerializationError - state unreadable";
    int matching = 0;
    for (const auto& line : lines)
        if (line.contains (expected))
            ++matching;
    EXPECT_EQ (matching, 1) << lines.joinIntoString ("\n");

    // A rebuild another one owns is a deferral: not logged, retried later.
    const GraphRebuildCoordinator::RebuildGuard owner (&graph, "owner", true, 0);
    ASSERT_TRUE (owner.acquired);
    // The step would succeed now, so the 0 below can come only from the guard that owner still
    // holds.
    graph.setUnifiedBuildStep ([] { return GraphResult::success(); });
    EXPECT_EQ (rebuildAndReport (graph), 0);

    for (const auto& line : logger.getLines())
        EXPECT_FALSE (line.contains ("Unified graph rebuild failed: ResourceAllocation")) << line;

    // The deferral's back-off retry is a one-shot JUCE timer that frees itself
    // when it fires: let it fire before the message loop goes.
    lumora::test::pumpMessagesFor (GraphRebuildCoordinator::forcedRebuildBackoffDelayMs (3) + 200);
}

TEST_F (GraphRebuildOutcomeTest, ChainBuildAskingForARetryPostsExactlyOneForcedRebuild)
{
    OutcomeGraph graph;
    addOutput (graph);
    graph.askForChainRetry = true;
    auto& coordinator = *graph.getGraphRebuildCoordinator();

    // The build asks for a retry and then fails. The request arrives through the message loop, so
    // it is pumped before the debounce request is read.
    EXPECT_FALSE (graph.rebuildUnifiedGraphTopology().ok());
    ASSERT_TRUE (pumpMessagesUntilPostedAreDelivered());
    // Taking the request also empties it, so the second check sees only what the second build
    // posts.
    const auto first = coordinator.debounceRequest.take();
    EXPECT_TRUE (first.pending);
    EXPECT_NE (first.reasons & GraphRebuildCoordinator::ForcedRebuild, 0u);

    // The retry fails again: no second task.
    EXPECT_FALSE (graph.rebuildUnifiedGraphTopology().ok());
    ASSERT_TRUE (pumpMessagesUntilPostedAreDelivered());
    EXPECT_FALSE (coordinator.debounceRequest.take().pending);
    EXPECT_EQ (graph.builds.load(), 2);
}

TEST_F (GraphRebuildOutcomeTest, RebuildWhileThePreviewPlaysSeeksBackAndStartsAgain)
{
    /** Counts the playback-context requests the graph makes through its manager. */
    class CountingContextManager final : public lumora::ITransportContextManager
    {
    public:
        // The graph holds the manager, so the count goes to an integer of the test. That integer
        // is declared before the graph and therefore outlives it.
        explicit CountingContextManager (int& counter) : requests (counter) {}
        void configure (LumoraNodeGraph*, lumora::IAudioSession*) override {}
        bool ensureContextAllocated (const juce::String&, bool) override { ++requests; return true; }
        void setBufferStreamingMode (bool) override {}

    private:
        int& requests;
    };

    struct Case
    {
        const char* name;
        bool playing, offline, withManager;
    };

    // The rows cover both routes to a playback context, through the manager or through the
    // session, and the two states in which the transport is not interrupted: stopped and offline.
    const Case cases[] = {
        { "playing, with a manager", true, false, true },
        { "playing, without a manager", true, false, false },
        { "stopped", false, false, true },
        { "offline render", true, true, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        int managerRequests = 0;

        // The maker is shared by the whole program. It is set just before the graph is constructed
        // and cleared right after, so a case without a manager does not inherit the one from the
        // case before.
        if (c.withManager)
            lumora::ITransportContextManager::setMaker ([&managerRequests] { return std::make_unique<CountingContextManager> (managerRequests); });

        OutcomeGraph graph;
        lumora::ITransportContextManager::setMaker ({});
        addOutput (graph);
        graph.setUnifiedBuildStep ([] { return GraphResult::success(); });

        class Session final : public TransportSession
        {
        public:
            bool isOfflineRenderingMode() const override { return offline; }
            void ensurePlaybackContextAllocated() override { ++contextRequests; }
            bool offline = false;
            int contextRequests = 0;
        } session;

        session.offline = c.offline;
        session.playing = c.playing;
        session.position = 12.5;
        graph.connectToAudioSession (&session);
        // Connecting may ask for a context by itself, so both counters restart here and hold just
        // the rebuild's requests.
        session.contextRequests = 0;
        managerRequests = 0;

        EXPECT_EQ (rebuildAndReport (graph), 1);
        EXPECT_EQ (session.eofPublished, (c.playing && ! c.offline ? std::vector<bool> { false } : std::vector<bool> {}));
        ASSERT_EQ (session.seeks.size(), 1u) << "one seek-back per rebuild";
        EXPECT_DOUBLE_EQ (session.seeks.back(), 12.5);
        // The restart follows the state before the rebuild. The offline case is started again too,
        // although its transport was not stopped by an end-of-file publication.
        EXPECT_EQ (session.forcedPlays, c.playing ? 1 : 0);
        EXPECT_EQ (session.eofRearms, c.playing ? 1 : 0);
        EXPECT_EQ (session.playing, c.playing);
        // A preview asks for its context once, through the manager if there is one and otherwise
        // through the session. For "playing, without a manager" that is 0 + 1, and an offline
        // render asks neither.
        EXPECT_EQ (managerRequests + session.contextRequests, c.offline ? 0 : 1);
        EXPECT_EQ (session.contextRequests, (! c.offline && ! c.withManager) ? 1 : 0);

        // The session is declared after the graph and destroyed before it, so it has to be
        // disconnected here.
        graph.connectToAudioSession (nullptr);
    }
}
