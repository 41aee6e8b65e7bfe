/*
 * Checks when a rebuild request is run at once, merged with others, deferred or refused, and that
 * a deferred one stays owed until a build is published. The graph double counts builds, records
 * retry delays and topology announcements, and reads a clock that the tests move by hand. A built
 * generation goes to the fake publisher as pending and becomes current with the swap. Requests
 * wait in the coordinator's debounce or deferred records, or as a pending flag during a batch.
 * Debounce and retry timers fire on the message loop, so tests pump it before counting builds.
 */
#include <gtest/gtest.h>

#include "Support/LumoraTestSupport.h"
#include "lumora_core/Models/GraphGenerationPublication.h"
#include "lumora_core/Models/IUnifiedGraphBuilder.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/NodeFactories.h"
#include "lumora_core/Models/NodeRegistry.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_core/utils/TimerCompat.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

using lumora::test::pumpMessagesFor;
using lumora::test::pumpMessagesUntil;
using Guard = GraphRebuildCoordinator::RebuildGuard;
using Reason = GraphRebuildCoordinator::RebuildReason;

namespace
{
/** Stands in for the generation manager: a swap makes the pending candidate current. */
class FakePublisher final : public lumora::IGraphGenerationPublisher
{
public:
    void ensureRetirementProcessingStartedAnyThread() override {}
    std::uint64_t takeNextGenerationNumber() override { return counter.take(); }
    bool isOwnershipTransferPending() const override { return false; }
    bool drainPendingOwnershipTransfer() override { return true; }

    // A second candidate set before a swap replaces the first, which is then not published.
    void setPendingGeneration (std::shared_ptr<lumora::GraphGeneration> candidate) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        pending = std::move (candidate);
    }

    // Fails when nothing is pending and leaves the current generation alone. The exchange empties
    // the pending slot, so a second swap in a row returns false and one candidate counts as one
    // swap.
    bool swapGenerationsImpl (bool) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (pending == nullptr)
            return false;

        current = std::exchange (pending, nullptr);
        ++swaps;
        return true;
    }

    lumora::ActivePathSetPtr getCurrentActivePathNodes() const override { return {}; }

    // Returns a shared pointer copied under the lock, so the caller's generation stays alive if a
    // later swap replaces it.
    std::shared_ptr<lumora::GraphGeneration> getCurrent() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return current;
    }

    std::atomic<int> swaps { 0 };

private:
    lumora::GenerationNumberCounter counter;
    mutable std::mutex mutex;
    std::shared_ptr<lumora::GraphGeneration> pending, current;
};

// Has no build logic. Its presence gives the graph a builder, which the processed-playback test
// requires before it switches the mode.
class FakeBuilder final : public lumora::IUnifiedGraphBuilder
{
public:
    bool isInsertMode() const override { return false; }
};

/** Makes only the unified builder. */
class BuilderFactory final : public lumora::IEngineNodeFactory
{
public:
    std::shared_ptr<LumoraNodes::LumoraNode> createExternalPluginNode (NodeID, const lumora::PluginIdentifierDTO&,
                                                                        const lumora::IKnownPluginList*) override { return {}; }
    std::shared_ptr<LumoraNodes::LumoraNode> createPitchShiftNode (NodeID) override { return {}; }
    std::unique_ptr<lumora::IUnifiedGraphBuilder> createUnifiedGraphBuilder (LumoraNodeGraph&) override
    {
        return std::make_unique<FakeBuilder>();
    }
};

/** A preview session whose edit state the test sets. */
class FakeSession final : public lumora::IAudioSession
{
public:
    bool isOfflineRenderingMode() const override { return offline; }
    bool hasEdit() const override { return edit; }
    bool isPlaybackContextReady() const override { return contextReady; }
    bool hasNonZeroEditLength() const override { return nonZeroLength; }
    void removeChangedCallback (std::uint64_t) override {}
    bool setPlaybackSpeed (double) override { return true; }
    void ensurePlaybackContextAllocated() override { ++allocationRequests; }

    // The defaults describe an edit with content whose playback context is not ready yet, which is
    // the state in which the graph has to wait. Setting contextReady lets the rebuild run.
    bool offline = false, edit = true, contextReady = false, nonZeroLength = true;
    int allocationRequests = 0;
};

/** The graph with a test double of the build step, a settable millisecond
    counter for the back-off spacing, and records of the forced-rebuild delays
    and of the topology announcements. */
class CoordinatedGraph final : public LumoraNodeGraph
{
public:
    CoordinatedGraph() : LumoraNodeGraph (lumora::sharedNullUndoHost(), nullptr)
    {
        // Time stands still unless a test changes clockMs, so the 10, 11, 200 and 201 ms limits
        // can be tested exactly, however slowly the test runs.
        getGraphRebuildCoordinator()->setMillisecondCounterSource ([this] { return clockMs.load(); });

        // A rebuild needs an Output node; adding it asks for no rebuild here.
        setChangeNotificationsSuppressed (true);
        addNode ("Output", "Output");
        setChangeNotificationsSuppressed (false);
        // Both flags are cleared after the setup, so a test that later finds one set knows that
        // its own steps set it.
        coordinator().pendingTopologyRebuild.store (false);
        coordinator().topologyDirty.store (false);

        setGenerationPublisher (&publisher);
    }

    // The publisher is a member of this class and is destroyed before the base class destructor
    // runs. Without this call the base would still hold a pointer to it at that point.
    ~CoordinatedGraph() override { setGenerationPublisher (nullptr); }

    // By default the request stops here after being recorded, so a refused rebuild starts no real
    // timer and the builds stay under the test's control. Tests of the delay itself set
    // forwardForcedRequests.
    void requestForcedUnifiedRebuildAfterDelay (int milliseconds) override
    {
        requestedDelays.push_back (milliseconds);

        if (forwardForcedRequests)
            LumoraNodeGraph::requestForcedUnifiedRebuildAfterDelay (milliseconds);
    }

    // Lets a test present the graph as going away while it is still alive. The base answer still
    // counts, so real destruction is reported as well.
    bool isGraphRebuildHostBeingDestroyed() const override
    {
        return simulateTeardown.load() || LumoraNodeGraph::isGraphRebuildHostBeingDestroyed();
    }

    // Records the origin of topology changes and passes each message on, so the base class behaves
    // as usual.
    void sendChangeMessage (ChangeType change, ChangeOrigin origin) override
    {
        if (change == ChangeType::Topology)
            topologyOrigins.push_back (origin);

        LumoraNodeGraph::sendChangeMessage (change, origin);
    }

    void installBuilder (lumora::IEngineNodeFactory& factory)
    {
        setEngineNodeFactory (factory);
        connectToAudioSession (nullptr); // asks the factory for the builder
    }

    using LumoraNodeGraph::setUnifiedGraphMode;

    GraphRebuildCoordinator& coordinator() { return *getGraphRebuildCoordinator(); }

    FakePublisher publisher;
    std::atomic<std::uint32_t> clockMs { 50000 };
    std::vector<int> requestedDelays;
    std::vector<ChangeOrigin> topologyOrigins;
    std::atomic<bool> simulateTeardown { false };
    bool forwardForcedRequests = false;
    std::atomic<bool> buildSucceeds { true };
    std::atomic<int> builds { 0 };

protected:
    // An empty generation object is enough to count as built, while a null pointer stands for a
    // failed build. The counter rises in both cases, so it counts attempts and not successes.
    std::shared_ptr<lumora::GraphGeneration> buildUnifiedGeneration (const NodeRegistry::GraphBuildSnapshot&) override
    {
        ++builds;
        return buildSucceeds.load() ? std::make_shared<lumora::GraphGeneration>() : nullptr;
    }
};

/** True once every delayed call registered before this one (with a shorter
    delay) has fired: a later, longer one-shot call has fired too. */
void waitForDelayedCallsUpTo (int delayMs)
{
    // The flag is shared with the callback, so a call that fires after the wait has timed out
    // still writes to live memory.
    auto fired = std::make_shared<std::atomic<bool>> (false);
    TimerCompat::GlobalTimerManager::getInstance().registerTimer (delayMs, [fired] { fired->store (true); });
    // A failed ASSERT returns from this helper only. The calling test goes on and its own checks
    // then run without the wait having succeeded.
    ASSERT_TRUE (pumpMessagesUntil ([fired] { return fired->load(); }, 5000));
}

class GraphRebuildTest : public ::testing::Test
{
protected:
    // Without a session, a headless process may rebuild: the dependencies are
    // ready, and the graph starts empty.
    lumora::test::ScopedEnv headless { "LUMORA_HEADLESS", "1" };
};
} // namespace

//==============================================================================
TEST_F (GraphRebuildTest, RefusedUnifiedRebuildsBackOffThenBuildWhenFree)
{
    CoordinatedGraph graph;
    ASSERT_TRUE (graph.areDependenciesReadyForUnifiedRebuild());

    {
        const Guard owner (&graph, "owner", true, 0);
        ASSERT_TRUE (owner.acquired);

        for (int i = 0; i < 5; ++i)
        {
            // The clock reads 50011, 50022 and so on up to 50055, so the attempts are 11 ms apart
            // and each one gets its own retry request.
            graph.clockMs += 11;
            // A deferral: not built, its retry scheduled, and marked so that it
            // is not reported as an error.
            const auto result = graph.rebuildUnifiedGraphTopology();
            EXPECT_FALSE (result.ok());
            EXPECT_TRUE (result.deferred);
            EXPECT_EQ (juce::String (result.message), LumoraNodeGraph::rebuildDeferredMessage);
        }

        // The delay doubles from 50 ms with each refusal until it reaches 400 ms and then stays
        // there.
        EXPECT_EQ (graph.requestedDelays, (std::vector<int> { 50, 100, 200, 400, 400 }));

        // Sooner than 11 ms after the last request: deferred without a new one.
        graph.clockMs += 10;
        EXPECT_TRUE (graph.rebuildUnifiedGraphTopology().deferred);
        EXPECT_EQ (graph.requestedDelays.size(), 5u);

        EXPECT_EQ (graph.builds.load(), 0);
        EXPECT_TRUE (graph.isTopologyRebuildPending()) << "the deferred rebuild is owed";
        EXPECT_EQ (graph.coordinator().getCurrentRebuildLabel(), "owner");
    }

    // The owner guard ended with the block above, so this call gets through. It builds and swaps
    // before it returns, with no message pumping.
    const auto result = graph.rebuildUnifiedGraphTopology();
    EXPECT_TRUE (result.ok());
    EXPECT_EQ (graph.builds.load(), 1);
    EXPECT_EQ (graph.publisher.swaps.load(), 1);
    EXPECT_NE (graph.publisher.getCurrent(), nullptr);
    // A published build settles the debt: the pending and dirty flags that the refused attempts
    // relied on are cleared together.
    EXPECT_FALSE (graph.isTopologyRebuildPending());
    EXPECT_FALSE (graph.isTopologyDirty());
    EXPECT_FALSE (graph.coordinator().rebuildInProgress.load());

    // The acquisition started the back-off sequence again.
    const Guard owner (&graph, "owner again", true, 0);
    graph.clockMs += 11;
    EXPECT_TRUE (graph.rebuildUnifiedGraphTopology().deferred);
    // A sequence that had gone on would have asked for 400 ms again.
    EXPECT_EQ (graph.requestedDelays.back(), 50);
}

TEST_F (GraphRebuildTest, GuardNeitherAcquiredNorDeferredGivesBlockedStatus)
{
    CoordinatedGraph graph;
    const Guard owner (&graph, "owner", true, 0);

    // With false as the third argument the refusal is final: no retry is scheduled, so neither
    // flag is set.
    const Guard concurrent (&graph, GraphRebuildCoordinator::unifiedRebuildLabel, false, 0);
    EXPECT_FALSE (concurrent.acquired);
    EXPECT_FALSE (concurrent.deferred);

    const auto mapped = LumoraNodeGraph::resultForUnacquiredGuard (concurrent);
    // Type 4 is also the type of the deferral for missing dependencies tested below, so a caller
    // has to tell the two apart by the deferred flag and not by the type.
    EXPECT_EQ (static_cast<int> (mapped.type), 4);
    EXPECT_EQ (mapped.message, "Unified rebuild blocked by concurrent operation");

    // The graph's own rebuild reaches the same result when its guard is refused
    // outright (the graph is going away) - through both entries.
    graph.simulateTeardown = true;

    // Both rebuild calls run while the list is being made, before the first check in the loop
    // body.
    for (const auto& result : { graph.rebuildUnifiedGraphTopology(),
                                graph.rebuildGraphTopologyWithValidation (GraphRebuildCoordinator::GraphTopologyChanged,
                                                                          ChangeOrigin::External) })
    {
        EXPECT_EQ (static_cast<int> (result.type), 4);
        EXPECT_EQ (result.message, "Unified rebuild blocked by concurrent operation");
    }

    graph.simulateTeardown = false;

    // Unlike a deferral, these refusals leave no retry behind.
    EXPECT_TRUE (graph.requestedDelays.empty());
    EXPECT_EQ (graph.builds.load(), 0);
    EXPECT_EQ (graph.coordinator().getCurrentRebuildLabel(), "owner") << "a refused guard releases nothing";
}

TEST_F (GraphRebuildTest, ValidatedRebuildResults)
{
    {
        CoordinatedGraph graph;
        // The mode is rejected before anything is built, even though the graph has an output and
        // its dependencies are ready.
        graph.setUnifiedGraphMode (false);
        const auto result = graph.rebuildGraphTopologyWithValidation (static_cast<Reason> (0), ChangeOrigin::Internal);
        EXPECT_EQ (static_cast<int> (result.type), 7);
        EXPECT_EQ (result.message, "Non-unified graph mode not supported");
        EXPECT_EQ (graph.builds.load(), 0);
    }

    {
        // A session with an edit whose playback context is not ready: nothing
        // can be built yet; the rebuild is recorded for later, a deferral.
        CoordinatedGraph graph;
        FakeSession session;
        graph.connectToAudioSession (&session);
        // Connecting the session may already have recorded a deferred rebuild. Emptying the record
        // makes sure that the pending state checked below comes from the validated call.
        graph.coordinator().deferredRebuild.take();
        ASSERT_FALSE (graph.areDependenciesReadyForUnifiedRebuild());

        const auto result = graph.rebuildGraphTopologyWithValidation (static_cast<Reason> (0), ChangeOrigin::Internal);
        EXPECT_FALSE (result.ok());
        EXPECT_TRUE (result.deferred);
        EXPECT_EQ (static_cast<int> (result.type), 4);
        EXPECT_EQ (juce::String (result.message), LumoraNodeGraph::dependenciesNotReadyMessage);
        EXPECT_TRUE (graph.coordinator().deferredRebuild.isPending());
        // A call without reason bits is stored as GraphTopologyChanged, so the record does not end
        // up pending with an empty set of reasons.
        EXPECT_EQ (graph.coordinator().deferredRebuild.reasons.load(), static_cast<std::uint32_t> (GraphRebuildCoordinator::GraphTopologyChanged));
        EXPECT_TRUE (graph.isTopologyRebuildPending());
        EXPECT_EQ (graph.builds.load(), 0);
        graph.connectToAudioSession (nullptr);
    }

    {
        // Nothing built, or nothing published: a failure, and the rebuild stays owed.
        CoordinatedGraph graph;
        // The build runs but returns null, so the flags that mark the rebuild as owed have to
        // survive the attempt.
        graph.buildSucceeds = false;
        auto result = graph.rebuildGraphTopologyWithValidation (GraphRebuildCoordinator::NodeAdded, ChangeOrigin::Internal);
        EXPECT_FALSE (result.ok());
        EXPECT_TRUE (graph.isTopologyRebuildPending());
        EXPECT_TRUE (graph.isTopologyDirty());

        graph.buildSucceeds = true;
        // Now the build succeeds but there is no publisher to hand the generation to. That counts
        // as a failure as well, because nothing became current.
        graph.setGenerationPublisher (nullptr);
        result = graph.rebuildGraphTopologyWithValidation (GraphRebuildCoordinator::NodeAdded, ChangeOrigin::Internal);
        EXPECT_FALSE (result.ok());
        EXPECT_TRUE (graph.isTopologyRebuildPending());

        graph.setGenerationPublisher (&graph.publisher);
        result = graph.rebuildGraphTopologyWithValidation (GraphRebuildCoordinator::NodeAdded, ChangeOrigin::Internal);
        EXPECT_TRUE (result.ok());
        // The three attempts each ran the build, but only the last one got as far as a swap.
        EXPECT_EQ (graph.builds.load(), 3);
        EXPECT_EQ (graph.publisher.swaps.load(), 1);
        EXPECT_FALSE (graph.isTopologyRebuildPending());
    }
}

TEST_F (GraphRebuildTest, WaitingForThePlaybackContextAsksForItAtMostEvery201Milliseconds)
{
    CoordinatedGraph graph;
    FakeSession session;
    graph.connectToAudioSession (&session);

    std::vector<bool> completions;
    // The completion function runs before rebuildGraphTopology returns, so completions gains one
    // entry per attempt and can be compared without pumping messages.
    const auto attempt = [&]
    {
        graph.rebuildGraphTopology ([&] (bool ok) { completions.push_back (ok); },
                                    GraphRebuildCoordinator::GraphTopologyChanged, ChangeOrigin::External);
    };

    // The first attempt finds no earlier request to keep a distance from, so it asks for the
    // context at once.
    attempt();
    EXPECT_EQ (session.allocationRequests, 1);
    graph.clockMs += 100;
    attempt();
    EXPECT_EQ (session.allocationRequests, 1);
    graph.clockMs += 100;
    attempt();
    EXPECT_EQ (session.allocationRequests, 1) << "200 ms are not enough";
    // Counted from the first request, the attempts come at 0, 100, 200 and 201 ms. More than 200
    // ms have to pass, so the last one sends the second request. The attempts in between do not
    // restart the interval.
    graph.clockMs += 1;
    attempt();
    EXPECT_EQ (session.allocationRequests, 2);

    // A deferred rebuild answers its callback with false straight away. The callback is not kept
    // for the build that follows later.
    EXPECT_EQ (completions, (std::vector<bool> { false, false, false, false }));
    EXPECT_EQ (graph.builds.load(), 0);
    EXPECT_TRUE (graph.isTopologyRebuildPending());

    // Once the context is there the rebuild runs.
    session.contextReady = true;
    // The clock has not moved since the last attempt: the 201 ms spacing limits the context
    // requests and does not hold back a rebuild that can run.
    attempt();
    EXPECT_EQ (completions.back(), true);
    EXPECT_EQ (graph.builds.load(), 1);
    EXPECT_EQ (session.allocationRequests, 3) << "the swap makes sure of the context once more";
    // The session is declared after the graph and would be destroyed first, leaving the graph
    // connected to a dead object.
    graph.connectToAudioSession (nullptr);
}

TEST_F (GraphRebuildTest, DebouncedRequestsCoalesceIntoOneRebuildWithTheirOrigin)
{
    struct Case
    {
        std::vector<std::pair<Reason, ChangeOrigin>> requests;
        std::uint32_t reasons;
        ChangeOrigin origin;
    };

    // Reasons are joined as bits and one external request makes the merged rebuild external. The
    // first case gives 1 + 8 + 256 = 265 with an external origin, although two of its three
    // requests are internal. In the second case the repeated 16 stays 16.
    const std::vector<Case> cases {
        { { { GraphRebuildCoordinator::NodeAdded, ChangeOrigin::Internal },
            { GraphRebuildCoordinator::ConnectionRemoved, ChangeOrigin::External },
            { GraphRebuildCoordinator::ForcedRebuild, ChangeOrigin::Internal } },
          1u | 8u | 256u, ChangeOrigin::External },
        { { { GraphRebuildCoordinator::EditStateChanged, ChangeOrigin::Internal },
            { GraphRebuildCoordinator::EditStateChanged, ChangeOrigin::Internal } },
          16u, ChangeOrigin::Internal },
    };

    for (const auto& c : cases)
    {
        CoordinatedGraph graph;

        for (const auto& [reason, origin] : c.requests)
            graph.scheduleUnifiedRebuild (reason, origin);

        auto& debounce = graph.coordinator().debounceRequest;
        // The request is visible as pending as soon as it is scheduled, while the build waits for
        // the debounce timer.
        EXPECT_TRUE (graph.hasPendingUnifiedRebuild());
        EXPECT_EQ (debounce.reasons.load(), c.reasons);
        EXPECT_EQ (debounce.externalOriginSeen.load(), c.origin == ChangeOrigin::External);
        EXPECT_TRUE (graph.coordinator().isDebounceTimerRunning());
        EXPECT_EQ (graph.builds.load(), 0) << "nothing is built before the debounce ends";

        ASSERT_TRUE (pumpMessagesUntil ([&] { return graph.builds.load() > 0; }, 5000));
        // The wait above ends with the first build. Another 150 ms gives a surplus build or
        // announcement time to appear before the counts are checked.
        pumpMessagesFor (150);

        EXPECT_EQ (graph.builds.load(), 1);
        EXPECT_FALSE (graph.hasPendingUnifiedRebuild());
        EXPECT_EQ (graph.topologyOrigins, std::vector<ChangeOrigin> { c.origin }) << "one announcement, after the rebuild";
    }
}

TEST_F (GraphRebuildTest, ProcessedPlaybackHoldsRequestsBackAndReplaysThemWhenItEnds)
{
    // Declared outside both blocks, so the factory outlives the graphs that keep using it.
    BuilderFactory factory;

    {
        CoordinatedGraph graph;
        graph.installBuilder (factory);
        ASSERT_NE (graph.getUnifiedGraphBuilder(), nullptr);
        // Installing the builder may have requested a rebuild. The record and its timer are both
        // cleared, since a timer left running could still start a build during the test.
        graph.coordinator().debounceRequest.take();
        graph.coordinator().stopDebounceTimer();

        graph.setProcessedPlaybackMode (true);
        EXPECT_FALSE (graph.areDependenciesReadyForUnifiedRebuild());

        graph.scheduleUnifiedRebuild (GraphRebuildCoordinator::NodeAdded, ChangeOrigin::External);
        graph.scheduleUnifiedRebuild (GraphRebuildCoordinator::ConnectionAdded, ChangeOrigin::Internal);

        // Starts as true, so the false checked below must have come from the callback.
        bool completion = true;
        graph.rebuildGraphTopology ([&] (bool ok) { completion = ok; }, GraphRebuildCoordinator::ConnectionRemoved, ChangeOrigin::Internal);
        EXPECT_FALSE (completion);

        auto& deferred = graph.coordinator().deferredRebuild;
        EXPECT_TRUE (deferred.isPending());
        // The two scheduled requests and the direct rebuild share one record, whose bits add up to
        // 141. The single external request decides the origin for the whole record.
        EXPECT_EQ (deferred.reasons.load(), 1u | 4u | 8u | 128u);
        EXPECT_EQ (deferred.origin.load(), ChangeOrigin::External);
        // Held-back requests bypass the debounce, so no timer can build while processed playback
        // is on.
        EXPECT_FALSE (graph.hasPendingUnifiedRebuild());

        // Leaving the mode moves the record into the debounce request: the deferred side is
        // emptied, and the same bits and origin appear on the other side. The build itself still
        // waits for the debounce.
        graph.setProcessedPlaybackMode (false);
        EXPECT_FALSE (deferred.isPending());
        EXPECT_TRUE (graph.hasPendingUnifiedRebuild());
        EXPECT_EQ (graph.coordinator().debounceRequest.reasons.load(), 1u | 4u | 8u | 128u);
        EXPECT_TRUE (graph.coordinator().debounceRequest.externalOriginSeen.load());

        ASSERT_TRUE (pumpMessagesUntil ([&] { return graph.builds.load() > 0; }, 5000));
        EXPECT_EQ (graph.builds.load(), 1);
        EXPECT_EQ (graph.topologyOrigins.back(), ChangeOrigin::External);
    }

    {
        // Held back without a reason: replayed as a forced rebuild.
        CoordinatedGraph graph;
        graph.installBuilder (factory);
        graph.setProcessedPlaybackMode (true);
        // Emptied after the mode is switched on, so the request without a reason is the one thing
        // recorded when the mode ends.
        graph.coordinator().deferredRebuild.take();
        graph.scheduleUnifiedRebuild (static_cast<Reason> (0), ChangeOrigin::Internal);
        // Empties the debounce request as well, so the bits read below come from the replay and
        // not from the setup.
        graph.coordinator().debounceRequest.take();

        graph.setProcessedPlaybackMode (false);
        const auto reasons = graph.coordinator().debounceRequest.reasons.load();
        EXPECT_NE (reasons & GraphRebuildCoordinator::ForcedRebuild, 0u);
        EXPECT_NE (reasons & GraphRebuildCoordinator::GraphTopologyChanged, 0u);
        // The replay keeps the internal origin of the request, although the forced reason was
        // added to it.
        EXPECT_FALSE (graph.coordinator().debounceRequest.externalOriginSeen.load());
    }
}

TEST_F (GraphRebuildTest, DelayedForcedRebuildIsScheduledUnlessABatchBeganMeanwhile)
{
    {
        CoordinatedGraph graph;
        // Lets the request reach the base class, which sets the real delayed call.
        graph.forwardForcedRequests = true;
        graph.requestForcedUnifiedRebuildAfterDelay (1);
        waitForDelayedCallsUpTo (40);

        // When the delay ends, the forced request joins the debounce and does not build directly,
        // which is why it can be seen as pending before the build is awaited.
        EXPECT_TRUE (graph.hasPendingUnifiedRebuild());
        EXPECT_EQ (graph.coordinator().debounceRequest.reasons.load(), static_cast<std::uint32_t> (GraphRebuildCoordinator::ForcedRebuild));
        EXPECT_FALSE (graph.coordinator().debounceRequest.externalOriginSeen.load());
        ASSERT_TRUE (pumpMessagesUntil ([&] { return graph.builds.load() > 0; }, 5000));
    }

    {
        CoordinatedGraph graph;
        graph.forwardForcedRequests = true;
        // Read before the request is made, so the check below shows that beginning a batch moves
        // the generation on. The delayed call made under the earlier generation is then dropped
        // when it fires.
        const auto generation = graph.coordinator().getGuardGeneration();
        graph.requestForcedUnifiedRebuildAfterDelay (1);

        graph.beginBatchOperation();
        EXPECT_GT (graph.coordinator().getGuardGeneration(), generation);
        waitForDelayedCallsUpTo (40);

        EXPECT_FALSE (graph.hasPendingUnifiedRebuild()) << "the stale request did nothing";
        EXPECT_FALSE (graph.isTopologyRebuildPending());
        // The dropped request left nothing owed, so the end of the batch has no rebuild to run.
        // The extra wait would reveal a late one.
        graph.endBatchOperation();
        pumpMessagesFor (150);
        EXPECT_EQ (graph.builds.load(), 0);
    }
}

TEST_F (GraphRebuildTest, BatchTakesOverTheDebouncedRequestAndRebuildsOnceAtItsEnd)
{
    CoordinatedGraph graph;
    graph.scheduleUnifiedRebuild (GraphRebuildCoordinator::NodeAdded, ChangeOrigin::External);
    ASSERT_TRUE (graph.coordinator().isDebounceTimerRunning());

    // Batches nest: two beginnings need two ends before the owed rebuild may run.
    graph.beginBatchOperation();
    graph.beginBatchOperation();
    EXPECT_FALSE (graph.coordinator().isDebounceTimerRunning());
    EXPECT_FALSE (graph.hasPendingUnifiedRebuild()) << "refused rebuilds must not wait for a stopped debounce";
    // The stopped debounce request lives on as this flag. Without it, the request scheduled before
    // the batch would be lost.
    EXPECT_TRUE (graph.isTopologyRebuildPending());

    // Inside the batch a rebuild is only recorded.
    bool completion = true;
    // The callback hears false at once and is not called again with true when the batch ends, as
    // the unchanged build count and the single callback value show inside the batch.
    graph.requestGraphTopologyRebuild ([&] (bool ok) { completion = ok; });
    EXPECT_FALSE (completion);

    graph.endBatchOperation();
    EXPECT_EQ (graph.builds.load(), 0) << "the inner batch end runs nothing";

    graph.endBatchOperation();
    // The outer end builds before it returns. The debounced request and the one made inside the
    // batch share this one build.
    EXPECT_EQ (graph.builds.load(), 1);
    EXPECT_FALSE (graph.isTopologyRebuildPending());

    // Gives the debounce that was stopped earlier time to run out, to show that it does not build
    // a second time.
    pumpMessagesFor (150);
    EXPECT_EQ (graph.builds.load(), 1);
}

TEST_F (GraphRebuildTest, RebuildRequestsOfNodesAndOwedRebuildsReachTheDrain)
{
    CoordinatedGraph graph;

    bool completion = false;
    // Here the callback reports a finished build, in contrast to the batch test, where the same
    // call reports false.
    graph.requestGraphTopologyRebuild ([&] (bool ok) { completion = ok; });
    EXPECT_TRUE (completion) << "with a completion function the rebuild runs at once";
    EXPECT_EQ (graph.builds.load(), 1);

    // The two requests without a callback are merged by the drain, which takes the count from 1 to
    // 2 and not to 3.
    graph.requestGraphTopologyRebuild (nullptr);
    graph.requestGraphTopologyRebuild (nullptr);
    EXPECT_EQ (graph.builds.load(), 1) << "without one it goes to the updater's drain";
    // The wait is for an exact count, so a surplus build that slipped in would leave it unmet
    // until the 5000 ms run out, and the test would fail.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return graph.builds.load() == 2; }, 5000));
    // Two builds have run by now, yet the list holds a single announcement with an external
    // origin.
    EXPECT_EQ (graph.topologyOrigins, std::vector<ChangeOrigin> { ChangeOrigin::External });

    // This entry also builds through the message loop, and its announcement carries the internal
    // origin, unlike the node requests above.
    graph.triggerPendingUnifiedRebuild();
    ASSERT_TRUE (pumpMessagesUntil ([&] { return graph.builds.load() == 3; }, 5000));
    EXPECT_EQ (graph.topologyOrigins.back(), ChangeOrigin::Internal);
}
