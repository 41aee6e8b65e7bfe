/*
 * Pins down how GraphRebuildCoordinator keeps unified rebuilds from overlapping and decides when a
 * requested one runs. A RebuildGuard acquires ownership, is deferred, or is refused outright;
 * forced guards that lose at equal priority ask their host for a retry with growing delays.
 * Scheduled requests carry reason bits and an origin through the debounce record to the scheduling
 * target, or into the deferred record when they have to wait. Most guard tests run on a
 * hand-driven millisecond counter, while the timer tests need the real message loop, because
 * callbacks arrive only while it is pumped.
 */
#include <gtest/gtest.h>

#include "Support/LumoraTestSupport.h"
#include "lumora_core/Models/GraphRebuildCoordinator.h"
#include "lumora_core/Models/IGraphRebuildHost.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using lumora::test::pumpMessagesFor;
using lumora::test::pumpMessagesUntil;
using Guard = GraphRebuildCoordinator::RebuildGuard;

namespace
{
/** A graph stand-in: records the forced-rebuild delays it is asked for and
    answers the pending-rebuild question from its coordinator's debounce record. */
class FakeRebuildHost : public lumora::IGraphRebuildHost
{
public:
    // The coordinator is declared before clockMs and so is constructed first. The clock source is
    // installed in the body, when clockMs already has its value.
    FakeRebuildHost() : coordinator (this)
    {
        coordinator.setMillisecondCounterSource ([this] { return clockMs.load(); });
    }

    void assertMessageThreadOrExclusiveAccess() const override { ++accessChecks; }
    bool isGraphRebuildHostBeingDestroyed() const override { return beingDestroyed.load(); }
    bool hasPendingUnifiedRebuild() const override { return coordinator.debounceRequest.isPending(); }
    void requestForcedUnifiedRebuildAfterDelay (int milliseconds) override { requestedDelays.push_back (milliseconds); }
    GraphRebuildCoordinator* getGraphRebuildCoordinator() override { return &coordinator; }

    // Unsigned addition wraps past 0xFFFFFFFF to zero, which the wrap-around tests rely on.
    void advanceClock (std::uint32_t ms) { clockMs += ms; }

    GraphRebuildCoordinator coordinator;
    std::atomic<std::uint32_t> clockMs { 100000 };
    std::atomic<bool> beingDestroyed { false };
    // Mutable because the access check is a const method and still has to count its calls.
    mutable std::atomic<int> accessChecks { 0 };
    std::vector<int> requestedDelays;
};

/** The graph's unified rebuild reduced to its use of the guard. */
struct RebuildResult
{
    int status = 0;
    juce::String message;
    // Tells a rebuild that ran from one that was put off, since both report status 0 with an empty
    // message.
    bool built = false;
};

RebuildResult runUnifiedRebuild (lumora::IGraphRebuildHost& host, bool forceIfBlocked, Guard::Priority priority = 0)
{
    // Ownership lasts as long as this object, so it has to be a named local; a temporary would
    // give the rebuild back at the end of the statement.
    const Guard guard (&host, GraphRebuildCoordinator::unifiedRebuildLabel, forceIfBlocked, priority);

    if (guard.acquired)
        return { 0, {}, true };

    // Being deferred counts as success with nothing built: status 0, no message, built false. A
    // caller that needs the new graph has to look at built, not at status.
    if (guard.deferred)
        return {};

    return { GraphRebuildCoordinator::blockedByConcurrentOperation, GraphRebuildCoordinator::blockedRebuildMessage, false };
}
} // namespace

//==============================================================================
TEST (RebuildGuard, AcquiresOwnershipAndReleasesItOnDestruction)
{
    FakeRebuildHost host;
    auto& c = host.coordinator;
    // Set to a non-zero value so that the 0 expected below proves that acquiring resets the
    // back-off sequence.
    c.consecutiveDeferrals = 3;

    {
        const Guard guard (&host, "first", true, 2);
        EXPECT_TRUE (guard.acquired);
        EXPECT_FALSE (guard.deferred);
        EXPECT_EQ (guard.coordinator, &c);
        EXPECT_TRUE (c.rebuildInProgress.load());
        EXPECT_EQ (c.getCurrentRebuildLabel(), "first");
        EXPECT_EQ (c.currentPriority.load(), 2);
        EXPECT_EQ (c.consecutiveDeferrals.load(), 0);
        EXPECT_EQ (host.accessChecks.load(), 1);
    }

    EXPECT_FALSE (c.rebuildInProgress.load());
    EXPECT_TRUE (c.getCurrentRebuildLabel().isEmpty());
    EXPECT_EQ (c.currentPriority.load(), 0);
    EXPECT_TRUE (host.requestedDelays.empty());

    // Acquiring again shows that the first guard's destructor gave up ownership as well as
    // clearing the label and priority.
    const Guard next (&host, "second", false);
    EXPECT_TRUE (next.acquired);
    EXPECT_EQ (c.getCurrentRebuildLabel(), "second");
}

TEST (RebuildGuard, HigherPriorityThanOwnerIsDeferredWithTenMillisecondRetry)
{
    FakeRebuildHost host;
    const Guard owner (&host, "owner", true, 0);

    // Forcing is off here, yet the guard is deferred: priority 1 against the owner's 0 is enough.
    // The retry is asked for after 10 ms, not after the 50 ms that open the back-off sequence.
    const Guard urgent (&host, "urgent", false, 1);
    EXPECT_FALSE (urgent.acquired);
    EXPECT_TRUE (urgent.deferred);
    EXPECT_EQ (host.requestedDelays, std::vector<int> { 10 });

    // The priority path is not part of the back-off sequence.
    EXPECT_EQ (host.coordinator.deferredRebuildCount.load(), 0);
    EXPECT_EQ (host.coordinator.consecutiveDeferrals.load(), 0);
    // A higher priority does not take the rebuild away from its owner; it merely earns an early
    // retry.
    EXPECT_EQ (host.coordinator.getCurrentRebuildLabel(), "owner");
}

TEST (RebuildGuard, EqualPriorityWithoutForcedRequestIsRefusedAndRebuildReportsBlocked)
{
    FakeRebuildHost host;
    const Guard owner (&host, "owner", true, 0);

    {
        // Priority 0 against 0 without forcing leaves both flags false. No retry is arranged, so
        // the caller has to deal with the refusal itself.
        const Guard refused (&host, "refused", false, 0);
        EXPECT_FALSE (refused.acquired);
        EXPECT_FALSE (refused.deferred);
    }

    const auto result = runUnifiedRebuild (host, false, 0);
    // Number and text are written out instead of using the constants, so a changed constant is
    // noticed here.
    EXPECT_EQ (result.status, 4);
    EXPECT_EQ (result.message, "Unified rebuild blocked by concurrent operation");
    EXPECT_FALSE (result.built);
    EXPECT_TRUE (host.requestedDelays.empty());

    // A refused guard must not release the owner's rebuild.
    EXPECT_TRUE (host.coordinator.rebuildInProgress.load());
    EXPECT_EQ (host.coordinator.getCurrentRebuildLabel(), "owner");
}

TEST (RebuildGuard, UnifiedRebuildWithForcedRequestIsDeferredAsSuccessOrBuilds)
{
    FakeRebuildHost host;

    // The guard inside the helper is gone when it returns, which is why the owner below can
    // acquire.
    const auto free = runUnifiedRebuild (host, true);
    EXPECT_TRUE (free.built);
    EXPECT_EQ (free.status, 0);

    const Guard owner (&host, "owner", true);
    const auto blocked = runUnifiedRebuild (host, true);
    EXPECT_FALSE (blocked.built);
    EXPECT_EQ (blocked.status, 0);
    EXPECT_TRUE (blocked.message.isEmpty());
    EXPECT_EQ (host.requestedDelays, std::vector<int> { 50 });
}

TEST (RebuildGuard, RefusedGuardsBackOffFiftyHundredTwoHundredThenFourHundred)
{
    FakeRebuildHost host;
    auto& c = host.coordinator;
    // Held by pointer so that the test can end the ownership halfway through.
    auto owner = std::make_unique<Guard> (&host, "owner", true);

    for (int i = 0; i < 5; ++i)
    {
        // A step of 11 ms is just past the 10 ms spacing between back-off requests. With a smaller
        // step the later refusals would still be deferred but would add no delay to the list.
        host.advanceClock (11);
        const Guard refused (&host, "refused", true);
        EXPECT_FALSE (refused.acquired);
        EXPECT_TRUE (refused.deferred);
    }

    // The delay follows the number of deferrals before this one: 0 gives 50, 1 gives 100, 2 gives
    // 200, and 3 and 4 both give 400.
    EXPECT_EQ (host.requestedDelays, (std::vector<int> { 50, 100, 200, 400, 400 }));
    EXPECT_EQ (c.deferredRebuildCount.load(), 5);
    EXPECT_EQ (c.consecutiveDeferrals.load(), 5);
    // The clock starts at 100000 and moves five times by 11, so the last request is stamped
    // 100055, the value the clock still shows.
    EXPECT_EQ (c.lastForcedRequestMs.load(), host.clockMs.load());

    // A successful acquisition starts the sequence again; the total count stays.
    owner.reset();
    // The reset above has to come first. make_unique builds the new guard before an assignment
    // destroys the old one, so without the reset the new guard would meet a live owner and fail to
    // acquire.
    owner = std::make_unique<Guard> (&host, "owner again", true);
    ASSERT_TRUE (owner->acquired);

    host.advanceClock (11);
    const Guard refused (&host, "refused", true);
    EXPECT_EQ (host.requestedDelays.back(), 50);
    // The total goes from 5 to 6, while the consecutive count was cleared by the acquisition and
    // is back at 1.
    EXPECT_EQ (c.deferredRebuildCount.load(), 6);
    EXPECT_EQ (c.consecutiveDeferrals.load(), 1);
}

TEST (RebuildGuard, RefusalSoonAfterBackOffRequestIsDeferredWithoutNewRequest)
{
    struct Case
    {
        std::uint32_t gapMs;
        bool expectRequest;
    };

    // The limit lies between 10 and 11 ms: a gap of 10 is still too soon, a gap of 11 sends a new
    // request. Gap 0 covers two refusals within the same millisecond.
    for (const auto& tc : { Case { 0, false }, Case { 5, false }, Case { 10, false }, Case { 11, true }, Case { 500, true } })
    {
        SCOPED_TRACE (testing::Message() << "gap " << tc.gapMs << " ms");

        FakeRebuildHost host;
        const Guard owner (&host, "owner", true);

        // This refusal sends the first request, and the gap is measured from its time stamp.
        const Guard first (&host, "first", true);
        ASSERT_EQ (host.requestedDelays.size(), 1u);

        host.advanceClock (tc.gapMs);
        const Guard second (&host, "second", true);
        EXPECT_TRUE (second.deferred);
        EXPECT_FALSE (second.acquired);
        EXPECT_EQ (host.requestedDelays.size(), tc.expectRequest ? 2u : 1u);
        // A refusal that sends no request does not advance the back-off either. With a gap of 10
        // the count stays at 1, so the next request would still use 100 ms; with 11 it rises to 2.
        EXPECT_EQ (host.coordinator.consecutiveDeferrals.load(), tc.expectRequest ? 2 : 1);

        if (tc.expectRequest)
        {
            EXPECT_EQ (host.requestedDelays.back(), 100);
        }
    }
}

TEST (RebuildGuard, BackOffSpacingSurvivesCounterWrapAround)
{
    FakeRebuildHost host;
    host.clockMs = 0xFFFFFFF0u;
    const Guard owner (&host, "owner", true);

    const Guard first (&host, "first", true);
    ASSERT_EQ (host.requestedDelays.size(), 1u);

    host.advanceClock (0x20); // the counter wraps to 0x10
    // The elapsed time must be taken as an unsigned difference: 0x10 minus 0xFFFFFFF0 is 0x20, or
    // 32 ms, which is past the spacing. Comparing the two readings directly would put the present
    // before the last request and hold the retry back.
    const Guard second (&host, "second", true);
    EXPECT_EQ (host.requestedDelays, (std::vector<int> { 50, 100 }));

    host.advanceClock (3);
    // Now 0x13 minus 0x10 gives 3 ms, so the spacing applies again after the wrap.
    const Guard third (&host, "third", true);
    EXPECT_EQ (host.requestedDelays.size(), 2u);
}

TEST (RebuildGuard, PendingDebouncedRebuildDefersWithoutRequest)
{
    FakeRebuildHost host;
    const Guard owner (&host, "owner", true);
    // The fake host answers the pending question from this record, so the entry makes a rebuild
    // look already scheduled.
    host.coordinator.debounceRequest.add (GraphRebuildCoordinator::GraphTopologyChanged, ChangeOrigin::External);

    // Moves far beyond the spacing, so that a missing request can be put down to the pending
    // rebuild alone.
    host.advanceClock (1000);
    const Guard refused (&host, "refused", true);
    EXPECT_TRUE (refused.deferred);
    EXPECT_TRUE (host.requestedDelays.empty());
    // A rebuild that is already on its way will cover this one, so neither counter moves and the
    // back-off sequence is left as it was.
    EXPECT_EQ (host.coordinator.deferredRebuildCount.load(), 0);
    EXPECT_EQ (host.coordinator.consecutiveDeferrals.load(), 0);
}

TEST (RebuildGuard, HostBeingDestroyedOrMissingGivesNeitherAcquiredNorDeferred)
{
    FakeRebuildHost host;
    host.beingDestroyed = true;

    {
        const Guard guard (&host, "late", true, 5);
        EXPECT_FALSE (guard.acquired);
        EXPECT_FALSE (guard.deferred);
        // The coordinator is set even though nothing was acquired, so a non-null pointer does not
        // mean ownership; acquired has to be checked.
        EXPECT_EQ (guard.coordinator, &host.coordinator);
        EXPECT_EQ (host.accessChecks.load(), 1);
    }

    EXPECT_FALSE (host.coordinator.rebuildInProgress.load());
    EXPECT_TRUE (host.requestedDelays.empty());
    // Forcing does not help while the host is being destroyed. With neither flag set the helper
    // reports the blocked status, and no retry is requested from a host that is going away.
    EXPECT_EQ (runUnifiedRebuild (host, true).status, 4);

    // A null host is accepted: the guard stays inert with a null coordinator, and its destructor
    // must cope with that too.
    const Guard orphan (nullptr, "orphan", true, 1);
    EXPECT_FALSE (orphan.acquired);
    EXPECT_FALSE (orphan.deferred);
    EXPECT_EQ (orphan.coordinator, nullptr);
}

TEST (RebuildGuard, RealMillisecondCounterSpacesRequests)
{
    FakeRebuildHost host;
    host.coordinator.setMillisecondCounterSource ({}); // back to juce::Time::getMillisecondCounter
    const Guard owner (&host, "owner", true);

    for (int i = 0; i < 5; ++i)
    {
        juce::Thread::sleep (15); // sleeping only makes the gap longer than 11 ms
        const Guard refused (&host, "refused", true);
        EXPECT_TRUE (refused.deferred);
    }

    EXPECT_EQ (host.requestedDelays, (std::vector<int> { 50, 100, 200, 400, 400 }));
}

TEST (RebuildGuard, ConcurrentGuardsNeverOwnTheRebuildTogether)
{
    FakeRebuildHost host;
    host.coordinator.setMillisecondCounterSource ([] { return 0u; }); // no back-off requests: host is not thread-safe

    std::atomic<int> owners { 0 };
    std::atomic<int> maxOwners { 0 };
    std::atomic<int> acquisitions { 0 };
    std::vector<std::thread> threads;

    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back ([&]
                              {
                                  for (int i = 0; i < 2000; ++i)
                                  {
                                      const Guard guard (&host, "worker", true);
                                      if (! guard.acquired)
                                          continue;

                                      ++acquisitions;
                                      const int now = ++owners;
                                      int seen = maxOwners.load();
                                      // Raises the recorded maximum without a lock. A failed
                                      // exchange reloads seen, and the loop ends once another
                                      // thread has stored a value at least as large. If two guards
                                      // ever owned the rebuild together, one thread would see now
                                      // equal to 2 and leave it in maxOwners.
                                      while (now > seen && ! maxOwners.compare_exchange_weak (seen, now)) {}
                                      EXPECT_EQ (host.coordinator.getCurrentRebuildLabel(), "worker");
                                      // Has to happen before the guard is destroyed at the end of
                                      // the iteration. After the release, the next owner could
                                      // already have counted itself, giving a false 2.
                                      --owners;
                                  }
                              });
    }

    for (auto& th : threads)
        th.join();

    EXPECT_EQ (maxOwners.load(), 1);
    // The exact number depends on thread timing, because a refused iteration is skipped and not
    // repeated.
    EXPECT_GT (acquisitions.load(), 0);
    EXPECT_FALSE (host.coordinator.rebuildInProgress.load());
}

TEST (GraphRebuildCoordinator, BackOffDelayTable)
{
    // The argument is the count of earlier deferrals. A negative count is treated like 0, and from
    // 3 on the delay stays at 400; the entry for 1000 guards against doubling that runs on and
    // overflows.
    const std::pair<int, int> cases[] = { { -1, 50 }, { 0, 50 }, { 1, 100 }, { 2, 200 }, { 3, 400 }, { 4, 400 }, { 1000, 400 } };
    for (const auto& [n, delay] : cases)
        EXPECT_EQ (GraphRebuildCoordinator::forcedRebuildBackoffDelayMs (n), delay) << "n=" << n;
}

//==============================================================================
TEST (GraphRebuildCoordinator, DebounceRequestCollectsBitsAndExternalOrigin)
{
    GraphRebuildCoordinator c;
    EXPECT_FALSE (c.debounceRequest.take().pending);

    c.debounceRequest.add (GraphRebuildCoordinator::NodeAdded, ChangeOrigin::Internal);
    c.debounceRequest.add (GraphRebuildCoordinator::ConnectionRemoved, ChangeOrigin::External);
    c.debounceRequest.add (GraphRebuildCoordinator::ForcedRebuild, ChangeOrigin::Internal);
    EXPECT_TRUE (c.debounceRequest.isPending());

    const auto taken = c.debounceRequest.take();
    EXPECT_TRUE (taken.pending);
    // The masks are joined with OR, here 1 for NodeAdded, 8 for ConnectionRemoved and 256 for
    // ForcedRebuild. The literals also pin the bit values themselves.
    EXPECT_EQ (taken.reasons, 1u | 8u | 256u);
    // One external request is enough to make the whole batch external; the internal one added
    // after it does not turn it back.
    EXPECT_EQ (taken.origin, ChangeOrigin::External);

    EXPECT_FALSE (c.debounceRequest.isPending());
    c.debounceRequest.add (GraphRebuildCoordinator::EditStateChanged, ChangeOrigin::Internal);
    // The external origin of the first batch must not leak into this one, so taking resets the
    // origin along with the bits.
    const auto internalOnly = c.debounceRequest.take();
    EXPECT_EQ (internalOnly.reasons, 16u);
    EXPECT_EQ (internalOnly.origin, ChangeOrigin::Internal);
}

TEST (GraphRebuildCoordinator, DeferredRecordKeepsExternalOriginAndReplaysForcedWhenEmpty)
{
    GraphRebuildCoordinator c;
    EXPECT_EQ (c.deferredRebuild.origin.load(), ChangeOrigin::Internal);
    EXPECT_FALSE (c.takeDeferredRebuildForReplay().pending);

    c.deferredRebuild.add (GraphRebuildCoordinator::NodeRemoved, ChangeOrigin::External);
    c.deferredRebuild.add (GraphRebuildCoordinator::GraphTopologyChanged, ChangeOrigin::Internal);
    EXPECT_EQ (c.deferredRebuild.origin.load(), ChangeOrigin::External);

    const auto replay = c.takeDeferredRebuildForReplay();
    EXPECT_TRUE (replay.pending);
    // NodeRemoved is 2 and GraphTopologyChanged is 128, so both reasons survive until the replay.
    EXPECT_EQ (replay.reasons, 2u | 128u);
    EXPECT_EQ (replay.origin, ChangeOrigin::External);

    // The record starts afresh after its replay.
    EXPECT_FALSE (c.deferredRebuild.isPending());
    EXPECT_EQ (c.deferredRebuild.origin.load(), ChangeOrigin::Internal);

    // A record can be pending with no reason bits at all, so pending cannot be derived from the
    // mask. The replay fills in ForcedRebuild, so whoever receives it still gets a reason to
    // rebuild.
    c.deferredRebuild.add (0, ChangeOrigin::Internal);
    const auto forced = c.takeDeferredRebuildForReplay();
    EXPECT_TRUE (forced.pending);
    EXPECT_EQ (forced.reasons, static_cast<std::uint32_t> (GraphRebuildCoordinator::ForcedRebuild));
    EXPECT_EQ (forced.origin, ChangeOrigin::Internal);
}

TEST (GraphRebuildCoordinator, DebouncedRequestIsHandedOnWhenReadyElseDeferred)
{
    GraphRebuildCoordinator c;
    EXPECT_FALSE (c.takeDebouncedRequest (true).pending);

    c.debounceRequest.add (GraphRebuildCoordinator::ConnectionAdded, ChangeOrigin::External);
    const auto ready = c.takeDebouncedRequest (true);
    EXPECT_TRUE (ready.pending);
    EXPECT_EQ (ready.reasons, 4u);
    EXPECT_EQ (ready.origin, ChangeOrigin::External);
    EXPECT_FALSE (c.deferredRebuild.isPending());

    c.debounceRequest.add (GraphRebuildCoordinator::NodeAdded, ChangeOrigin::External);
    // When not ready, the request is moved and not dropped: the caller gets nothing pending, the
    // debounce record is emptied, and the deferred record takes over reasons and origin.
    EXPECT_FALSE (c.takeDebouncedRequest (false).pending);
    EXPECT_FALSE (c.debounceRequest.isPending());

    const auto deferred = c.deferredRebuild.take();
    EXPECT_TRUE (deferred.pending);
    EXPECT_EQ (deferred.reasons, 1u);
    EXPECT_EQ (deferred.origin, ChangeOrigin::External);
}

TEST (GraphRebuildCoordinator, DescribesReasonBits)
{
    EXPECT_EQ (GraphRebuildCoordinator::describeReasons (0), "none");
    EXPECT_EQ (GraphRebuildCoordinator::describeReasons (128), "GraphTopologyChanged");
    EXPECT_EQ (GraphRebuildCoordinator::describeReasons (1 | 16 | 256), "NodeAdded|EditStateChanged|ForcedRebuild");
    // Bit 64 has no name and is printed in hexadecimal after the named ones, although it is lower
    // than 512. An unknown bit therefore still shows up in the text.
    EXPECT_EQ (GraphRebuildCoordinator::describeReasons (64 | 512), "UnifiedModeChange|0x40");
}

TEST (GraphRebuildCoordinator, GuardGenerationInvalidatesCapturedValues)
{
    GraphRebuildCoordinator c;
    // Work that runs later can keep this value and compare it when its turn comes; a single
    // advance makes it stale.
    const auto captured = c.getGuardGeneration();
    EXPECT_TRUE (c.isGuardGenerationCurrent (captured));

    EXPECT_EQ (c.advanceGuardGeneration(), captured + 1);
    EXPECT_FALSE (c.isGuardGenerationCurrent (captured));
    EXPECT_TRUE (c.isGuardGenerationCurrent (c.getGuardGeneration()));
}

TEST (GraphRebuildCoordinator, InitialState)
{
    FakeRebuildHost host;
    const auto& c = host.coordinator;
    EXPECT_EQ (c.host, &host);
    EXPECT_TRUE (c.topologyDirty.load());
    EXPECT_FALSE (c.pendingTopologyRebuild.load());
    EXPECT_FALSE (c.rebuildInProgress.load());
    // The timer object is not created until the first restart, so code that reads the pointer has
    // to expect null.
    EXPECT_EQ (c.debounceTimer, nullptr);
    EXPECT_FALSE (c.isDebounceTimerRunning());
}

//==============================================================================
TEST (GraphRebuildCoordinator, DebounceTimerRestartsAndFiresOnce)
{
    GraphRebuildCoordinator c;
    int fired = 0;

    c.restartDebounceTimer (30, [&fired] { ++fired; });
    ASSERT_NE (c.debounceTimer, nullptr);
    auto* const firstTimer = c.debounceTimer.get();
    // Restarting replaces the wait already under way, so two calls lead to one callback and not
    // two.
    c.restartDebounceTimer (30, [&fired] { ++fired; });
    EXPECT_EQ (c.debounceTimer.get(), firstTimer); // created once
    EXPECT_TRUE (c.isDebounceTimerRunning());

    EXPECT_TRUE (pumpMessagesUntil ([&fired] { return fired > 0; }, 5000));
    // Waits well over another 30 ms, which gives a timer that wrongly repeats the time to fire
    // again.
    pumpMessagesFor (100);
    EXPECT_EQ (fired, 1);
    EXPECT_FALSE (c.isDebounceTimerRunning());

    // Adds 10 instead of 1, so a callback that escaped the stop would show as 11 and could not be
    // confused with a second firing of the earlier timer.
    c.restartDebounceTimer (10, [&fired] { fired += 10; });
    c.stopDebounceTimer();
    pumpMessagesFor (60);
    EXPECT_EQ (fired, 1);
}

namespace
{
/** A host whose forced-rebuild requests go through the real one-shot timers and
    end in the debounce record, as the graph's scheduling does. */
class TimedRebuildHost : public FakeRebuildHost
{
public:
    void requestForcedUnifiedRebuildAfterDelay (int milliseconds) override
    {
        FakeRebuildHost::requestForcedUnifiedRebuildAfterDelay (milliseconds);

        // The callback gets its host through a weak reference, because the host may be destroyed
        // while the timer is still waiting.
        GraphRebuildCoordinator::registerDelayedForcedRebuild (
            milliseconds,
            juce::WeakReference<TimedRebuildHost> (this),
            [milliseconds] (TimedRebuildHost& h)
            {
                h.firedDelays.push_back (milliseconds);
                h.coordinator.debounceRequest.add (GraphRebuildCoordinator::ForcedRebuild, ChangeOrigin::Internal);
            });
    }

    // Answers no even when fired requests sit in the debounce record; otherwise a refused guard
    // would be deferred without asking for its own timer.
    bool hasPendingUnifiedRebuild() const override { return false; }

    std::vector<int> firedDelays;

    // Declared last and so destroyed first, which turns the weak references null before the other
    // members go.
    JUCE_DECLARE_WEAK_REFERENCEABLE (TimedRebuildHost)
};
} // namespace

TEST (GraphRebuildCoordinator, DelayedForcedRebuildsFireInDelayOrderAsInternalForcedRequests)
{
    TimedRebuildHost host;
    {
        const Guard owner (&host, "owner", true);
        for (int i = 0; i < 4; ++i)
        {
            host.advanceClock (11);
            const Guard refused (&host, "refused", true);
        }
    }

    ASSERT_EQ (host.requestedDelays, (std::vector<int> { 50, 100, 200, 400 }));
    EXPECT_TRUE (host.firedDelays.empty()); // nothing runs before the message loop does

    EXPECT_TRUE (pumpMessagesUntil ([&host] { return host.firedDelays.size() == 4; }, 10000));
    // Only the fake clock moved between the refusals, so all four timers were started at nearly
    // the same real time and fire in the order of their delays.
    EXPECT_EQ (host.firedDelays, (std::vector<int> { 50, 100, 200, 400 }));

    // The four callbacks each add the same bit, so they collapse into a single pending request.
    const auto request = host.coordinator.debounceRequest.take();
    EXPECT_TRUE (request.pending);
    EXPECT_EQ (request.reasons, static_cast<std::uint32_t> (GraphRebuildCoordinator::ForcedRebuild));
    EXPECT_EQ (request.origin, ChangeOrigin::Internal);
}

TEST (GraphRebuildCoordinator, DelayedForcedRebuildDoesNothingForDestroyedOrDyingHost)
{
    auto gone = std::make_unique<TimedRebuildHost>();
    TimedRebuildHost dying;
    int goneFired = 0;
    int dyingFired = 0;
    bool sentinel = false;

    GraphRebuildCoordinator::registerDelayedForcedRebuild (20, juce::WeakReference<TimedRebuildHost> (gone.get()),
                                                           [&goneFired] (TimedRebuildHost&) { ++goneFired; });
    GraphRebuildCoordinator::registerDelayedForcedRebuild (20, juce::WeakReference<TimedRebuildHost> (&dying),
                                                           [&dyingFired] (TimedRebuildHost&) { ++dyingFired; });
    // Both changes are made before messages are pumped, so neither callback can have run yet. One
    // host is gone and its weak reference is null; the other still exists but reports that it is
    // being destroyed.
    gone.reset();
    dying.beingDestroyed = true;

    // A later timer: when it has run, the two earlier ones have had their turn.
    TimerCompat::GlobalTimerManager::getInstance().registerTimer (80, [&sentinel] { sentinel = true; });
    EXPECT_TRUE (pumpMessagesUntil ([&sentinel] { return sentinel; }, 10000));

    EXPECT_EQ (goneFired, 0);
    EXPECT_EQ (dyingFired, 0);
}

//==============================================================================
TEST (GraphRebuildCoordinator, DependencyReadinessRules)
{
    using State = GraphRebuildCoordinator::DependencyState;

    struct Case
    {
        const char* name;
        State state;
        bool ready;
    };

    // Starts from a state in which a session is the one thing set, so each row below names just
    // what it adds.
    auto session = [] (auto&& tweak)
    {
        State s;
        s.hasAudioSession = true;
        tweak (s);
        return s;
    };

    // Active processed playback overrules everything else. Without a session, any one of headless,
    // render clone or insert mode is enough; with a session, headless no longer counts. A live
    // session needs an edit, a ready context and a non-zero length together, and an offline one
    // just needs an edit. Passthrough is more lenient: an offline session or an edit of zero
    // length will do, but not neither.
    const Case cases[] = {
        { "no session, no display", [] { State s; s.headless = true; return s; }(), true },
        { "no session, with display", State {}, false },
        { "no session, render clone", [] { State s; s.offlineRenderClone = true; return s; }(), true },
        { "no session, insert mode", [] { State s; s.insertModeWithBuffer = true; return s; }(), true },
        { "processed playback beats everything",
          [] { State s; s.processedPlaybackActive = true; s.headless = true; s.offlineRenderClone = true; s.insertModeWithBuffer = true; return s; }(),
          false },
        { "session edit of zero length", session ([] (State& s) { s.sessionHasEdit = true; s.sessionPlaybackContextReady = true; }), false },
        { "session edit without context", session ([] (State& s) { s.sessionHasEdit = true; s.sessionHasNonZeroEditLength = true; }), false },
        { "session edit ready", session ([] (State& s) { s.sessionHasEdit = true; s.sessionPlaybackContextReady = true; s.sessionHasNonZeroEditLength = true; }), true },
        { "session without edit", session ([] (State& s) { s.headless = true; }), false },
        { "session offline with edit", session ([] (State& s) { s.sessionOfflineRendering = true; s.sessionHasEdit = true; }), true },
        { "session offline without edit", session ([] (State& s) { s.sessionOfflineRendering = true; }), false },
        { "session, render clone", session ([] (State& s) { s.offlineRenderClone = true; }), true },
        { "session, insert mode", session ([] (State& s) { s.insertModeWithBuffer = true; }), true },
        { "passthrough, offline", session ([] (State& s) { s.forceUnifiedInputPassthrough = true; s.sessionOfflineRendering = true; }), true },
        { "passthrough, edit of zero length", session ([] (State& s) { s.forceUnifiedInputPassthrough = true; s.sessionHasEdit = true; }), true },
        { "passthrough, nothing", session ([] (State& s) { s.forceUnifiedInputPassthrough = true; }), false },
        { "session, processed playback", session ([] (State& s) { s.processedPlaybackActive = true; s.offlineRenderClone = true; }), false },
    };

    for (const auto& tc : cases)
        EXPECT_EQ (GraphRebuildCoordinator::areDependenciesReady (tc.state), tc.ready) << tc.name;
}

TEST (GraphRebuildCoordinator, HeadlessSwitchMakesProcessHeadless)
{
    const lumora::test::ScopedEnv headless ("LUMORA_HEADLESS", "yes");
    EXPECT_TRUE (GraphRebuildCoordinator::isHeadlessProcess());
}

//==============================================================================
// Scheduling

namespace
{
/** The graph's side of the scheduling: a readiness answer, a debounce switch and
    a record of every request handed on. */
class RecordingSchedulingTarget final : public GraphRebuildCoordinator::SchedulingTarget
{
public:
    struct HandOn
    {
        std::uint32_t reasons = 0;
        ChangeOrigin origin = ChangeOrigin::Internal;
        GraphRebuildCoordinator::HandOnCause cause = GraphRebuildCoordinator::HandOnCause::withoutDebounce;
    };

    bool areDependenciesReadyForScheduledRebuild() const override { return ready.load(); }
    bool shouldDebounceScheduledRebuilds() const override { return debounce; }

    void handOnScheduledRebuild (const GraphRebuildCoordinator::CollectedRequest& request,
                                 GraphRebuildCoordinator::HandOnCause cause) override
    {
        handedOn.push_back ({ request.reasons, request.origin, cause });
    }

    // Atomic because a request scheduled from a worker may ask for it there; debounce is plain and
    // is set before a worker starts.
    std::atomic<bool> ready { true };
    bool debounce = false;
    std::vector<HandOn> handedOn; // message thread (or the test thread without debounce)
};
} // namespace

TEST (GraphRebuildCoordinator, SchedulingHoldsBackOwesOrHandsOnAtOnce)
{
    FakeRebuildHost host;
    auto& c = host.coordinator;
    RecordingSchedulingTarget target;
    c.setSchedulingTarget (&target);

    // Processed playback holds the request back, with its origin.
    c.processedPlaybackActive = true;
    c.scheduleRebuild (GraphRebuildCoordinator::NodeAdded, ChangeOrigin::External);
    EXPECT_TRUE (target.handedOn.empty());
    // Read without taking, so the reason stays in the deferred record for a later replay.
    EXPECT_EQ (c.deferredRebuild.reasons.load(), static_cast<std::uint32_t> (GraphRebuildCoordinator::NodeAdded));
    EXPECT_EQ (c.deferredRebuild.origin.load(), ChangeOrigin::External);
    c.processedPlaybackActive = false;

    // Dependencies missing: the rebuild is owed, nothing is collected.
    target.ready = false;
    c.scheduleRebuild (GraphRebuildCoordinator::ConnectionAdded, ChangeOrigin::Internal);
    EXPECT_TRUE (target.handedOn.empty());
    EXPECT_TRUE (c.pendingTopologyRebuild.load());
    EXPECT_FALSE (c.debounceRequest.isPending());

    // Ready and without debounce: handed on at once, one hand-on per request.
    target.ready = true;
    c.scheduleRebuild (GraphRebuildCoordinator::ConnectionRemoved, ChangeOrigin::External);
    ASSERT_EQ (target.handedOn.size(), 1u);
    // Just the new reason arrives. Becoming ready does not by itself bring back the two earlier
    // requests.
    EXPECT_EQ (target.handedOn[0].reasons, static_cast<std::uint32_t> (GraphRebuildCoordinator::ConnectionRemoved));
    EXPECT_EQ (target.handedOn[0].origin, ChangeOrigin::External);
    EXPECT_EQ (target.handedOn[0].cause, GraphRebuildCoordinator::HandOnCause::withoutDebounce);
    EXPECT_FALSE (c.debounceRequest.isPending());

    // A host being destroyed schedules nothing.
    host.beingDestroyed = true;
    c.scheduleRebuild (GraphRebuildCoordinator::NodeRemoved, ChangeOrigin::External);
    EXPECT_EQ (target.handedOn.size(), 1u);
    EXPECT_FALSE (c.debounceRequest.isPending());
}

TEST (GraphRebuildCoordinator, ScheduledRequestsFromAnyThreadAreDebouncedIntoOneHandOn)
{
    FakeRebuildHost host;
    auto& c = host.coordinator;
    RecordingSchedulingTarget target;
    target.debounce = true;
    c.setSchedulingTarget (&target);

    c.scheduleRebuild (GraphRebuildCoordinator::NodeAdded, ChangeOrigin::Internal);
    EXPECT_TRUE (c.isDebounceTimerRunning());

    // From a worker the timer is (re)started on the message thread.
    std::thread worker ([&c] { c.scheduleRebuild (GraphRebuildCoordinator::ConnectionAdded, ChangeOrigin::External); });
    // Joined before messages are pumped, so both requests are in the record by the time the timer
    // can fire.
    worker.join();

    ASSERT_TRUE (pumpMessagesUntil ([&target] { return ! target.handedOn.empty(); }, 5000));
    ASSERT_EQ (target.handedOn.size(), 1u);
    // NodeAdded and ConnectionAdded come out as one mask, 1 | 4 = 5, and the worker's external
    // origin wins over the internal one.
    EXPECT_EQ (target.handedOn[0].reasons, static_cast<std::uint32_t> (GraphRebuildCoordinator::NodeAdded
                                                                       | GraphRebuildCoordinator::ConnectionAdded));
    EXPECT_EQ (target.handedOn[0].origin, ChangeOrigin::External);
    EXPECT_EQ (target.handedOn[0].cause, GraphRebuildCoordinator::HandOnCause::debounceTimerFired);
    EXPECT_FALSE (c.debounceRequest.isPending());

    // Dependencies gone by the time the timer fires: the request is deferred and owed.
    c.scheduleRebuild (GraphRebuildCoordinator::NodeRemoved, ChangeOrigin::Internal);
    // Must follow the scheduling call. Readiness is asked both when scheduling and when the timer
    // fires; if it were false already at the first question, the request would not be collected
    // and no timer would start.
    target.ready = false;
    // Waits for the timer to stop, since no hand-on will come to wait for.
    ASSERT_TRUE (pumpMessagesUntil ([&c] { return ! c.isDebounceTimerRunning(); }, 5000));
    EXPECT_EQ (target.handedOn.size(), 1u);
    EXPECT_EQ (c.deferredRebuild.reasons.load(), static_cast<std::uint32_t> (GraphRebuildCoordinator::NodeRemoved));
    EXPECT_TRUE (c.pendingTopologyRebuild.load());
}

TEST (GraphRebuildCoordinator, PlaybackContextRequestsAreSpacedAcrossCounterWrapAround)
{
    FakeRebuildHost host;
    auto& c = host.coordinator;
    host.clockMs = 0xffffffffu - 100u;

    EXPECT_TRUE (c.claimPlaybackContextRequest()) << "the first request goes out";
    EXPECT_FALSE (c.claimPlaybackContextRequest());

    host.advanceClock (200); // wraps past zero
    // The start value is 101 below the wrap, so adding 200 gives 99. The unsigned difference is
    // 200 ms, which is still too soon.
    EXPECT_FALSE (c.claimPlaybackContextRequest());

    host.advanceClock (1);
    // At 201 ms the claim succeeds. The two refused claims in between did not restart the wait;
    // otherwise just 1 ms would have passed here.
    EXPECT_TRUE (c.claimPlaybackContextRequest());
    EXPECT_FALSE (c.claimPlaybackContextRequest());
}

TEST (GraphRebuildCoordinator, DelayedForcedRequestQueuedBeforeTheGuardGenerationMovedOnDoesNothing)
{
    FakeRebuildHost host;
    auto& c = host.coordinator;
    RecordingSchedulingTarget target;
    c.setSchedulingTarget (&target);

    c.requestForcedRebuildAfterDelay (10);
    // Each request remembers the generation that was current when it was made, so this step
    // cancels the 10 ms request but not the 40 ms one made after it.
    c.advanceGuardGeneration(); // a batch began: the queued request is stale
    c.requestForcedRebuildAfterDelay (40);

    // A marker timer due after both requests tells when both had their turn.
    std::atomic<bool> bothDue { false };
    TimerCompat::GlobalTimerManager::getInstance().registerTimer (80, [&bothDue] { bothDue = true; });

    ASSERT_TRUE (pumpMessagesUntil ([&bothDue] { return bothDue.load(); }, 5000));
    // The target does not debounce, so a request that is still valid is handed on as soon as its
    // timer fires. A count of 2 would mean that the stale one got through.
    ASSERT_EQ (target.handedOn.size(), 1u);
    EXPECT_EQ (target.handedOn[0].reasons, static_cast<std::uint32_t> (GraphRebuildCoordinator::ForcedRebuild));
    EXPECT_EQ (target.handedOn[0].origin, ChangeOrigin::Internal);
}
