/*
 * Collects rebuild requests for a graph, decides when they are handed on, and lets one rebuild at
 * a time hold ownership. scheduleRebuild puts a request in deferredRebuild, marks a rebuild as
 * owed, or adds it to debounceRequest, from which the debounce timer or the calling thread passes
 * it to the scheduling target. RebuildGuard claims rebuildInProgress for a scope; a refused guard
 * may ask the host for a later forced rebuild, with growing delays. The guard generation links
 * these paths: a timer captures it when armed and does nothing if it has moved on by the time it
 * fires.
 */
#include "lumora_core/Models/GraphRebuildCoordinator.h"

#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/MessageThreadInvoker.h"

namespace
{
std::uint32_t defaultMillisecondCounter()
{
    return juce::Time::getMillisecondCounter();
}

/** A one-shot timer: stops itself before it calls its function. */
class OneShotCallbackTimer final : public juce::Timer
{
public:
    void setCallback (std::function<void()> fn) { callback = std::move (fn); }

    void timerCallback() override
    {
        // Stopping comes before the call, so that a restart made inside the callback stays in
        // force instead of being cancelled afterwards.
        stopTimer();

        // Copied first: the callback may restart this timer with a new function.
        auto fn = callback;
        if (fn)
            fn();
    }

private:
    std::function<void()> callback;
};

/** A repeating timer that calls its function on every tick. */
class RepeatingCallbackTimer final : public juce::Timer
{
public:
    explicit RepeatingCallbackTimer (std::function<void()> fn) : callback (std::move (fn)) {}

    void timerCallback() override
    {
        // Called in place without a copy, because the function is set once in the constructor and
        // has no setter.
        if (callback)
            callback();
    }

private:
    std::function<void()> callback;
};

// Asks without creating a MessageManager, so a process that has none gets false and is not given
// one as a side effect.
bool onMessageThread()
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return mm != nullptr && mm->isThisTheMessageThread();
}
} // namespace

//==============================================================================
void GraphRebuildCoordinator::DebounceRequest::add (std::uint32_t reasonBits, ChangeOrigin origin) noexcept
{
    reasons.fetch_or (reasonBits, std::memory_order_acq_rel);

    if (origin == ChangeOrigin::External)
        externalOriginSeen.store (true, std::memory_order_release);

    // Last, so a reader that sees the request pending also sees its bits.
    pending.store (true, std::memory_order_release);
}

GraphRebuildCoordinator::CollectedRequest GraphRebuildCoordinator::DebounceRequest::take() noexcept
{
    CollectedRequest result;
    // The pending flag is cleared before the data is read. An add() that lands in between then
    // leaves the flag set again, which costs an extra take at worst; clearing it last could wipe
    // out a request that had just been added.
    result.pending = pending.exchange (false, std::memory_order_acq_rel);
    result.reasons = reasons.exchange (0, std::memory_order_acq_rel);
    result.origin = externalOriginSeen.exchange (false, std::memory_order_acq_rel) ? ChangeOrigin::External
                                                                                   : ChangeOrigin::Internal;
    return result;
}

void GraphRebuildCoordinator::DeferredRebuild::add (std::uint32_t reasonBits, ChangeOrigin requestOrigin) noexcept
{
    reasons.fetch_or (reasonBits, std::memory_order_acq_rel);

    // Internal is not written at all, so an External origin recorded earlier survives until take()
    // resets it.
    if (requestOrigin == ChangeOrigin::External)
        origin.store (ChangeOrigin::External, std::memory_order_release);

    // Set last, as in DebounceRequest::add, so that a reader who sees the flag also sees the
    // reasons and origin behind it.
    pending.store (true, std::memory_order_release);
}

GraphRebuildCoordinator::CollectedRequest GraphRebuildCoordinator::DeferredRebuild::take() noexcept
{
    CollectedRequest result;
    result.pending = pending.exchange (false, std::memory_order_acq_rel);
    result.reasons = reasons.exchange (0, std::memory_order_acq_rel);
    result.origin = origin.exchange (ChangeOrigin::Internal, std::memory_order_acq_rel);
    return result;
}

//==============================================================================
GraphRebuildCoordinator::RebuildGuard::RebuildGuard (lumora::IGraphRebuildHost* hostToUse,
                                                     const juce::String& rebuildLabel,
                                                     bool forceIfBlocked,
                                                     Priority rebuildPriority)
    : host (hostToUse),
      label (rebuildLabel),
      requestForcedRebuildIfBlocked (forceIfBlocked),
      priority (rebuildPriority)
{
    // On this return and the next one both flags stay false, which callers read as a refused
    // rebuild.
    if (host == nullptr)
        return;

    host->assertMessageThreadOrExclusiveAccess();
    coordinator = host->getGraphRebuildCoordinator();

    if (coordinator == nullptr || host->isGraphRebuildHostBeingDestroyed())
        return;

    bool expected = false;
    // One guard wins the exchange. The flag does not count nesting, so a second guard on the same
    // thread is refused just like one on another thread.
    if (coordinator->rebuildInProgress.compare_exchange_strong (expected, true, std::memory_order_acq_rel))
    {
        acquired = true;

        {
            // The label is a string and not an atomic, so it needs the lock that
            // getCurrentRebuildLabel also takes.
            const lumora::threading::PriorityInheritingRecursiveMutex::ScopedLockType lock (coordinator->ownerLock);
            coordinator->currentRebuildLabel = label;
        }

        coordinator->currentPriority.store (priority, std::memory_order_release);
        // A successful acquisition ends the run of refusals, so the next back-off starts again at
        // 50 ms.
        coordinator->consecutiveDeferrals.store (0, std::memory_order_release);
        return;
    }

    handleRefusal();
}

void GraphRebuildCoordinator::RebuildGuard::handleRefusal()
{
    const auto ownerPriority = coordinator->currentPriority.load (std::memory_order_acquire);

    // A strictly higher priority skips the back-off and its spacing check, and defers even when
    // requestForcedRebuildIfBlocked is false. With priority 1 against an owner at 0 the retry is
    // asked for after 10 ms; equal priorities go on to the rules below.
    if (priority > ownerPriority)
    {
        deferred = true;
        host->requestForcedUnifiedRebuildAfterDelay (higherPriorityRetryDelayMs);
        return;
    }

    if (! requestForcedRebuildIfBlocked)
        return; // refused: the caller reports the blocked rebuild

    // Set before the early returns below, because each of them relies on a rebuild that has
    // already been requested; the caller must not report those cases as blocked.
    deferred = true;

    if (host->hasPendingUnifiedRebuild())
        return; // the pending debounced request rebuilds later

    const auto now = coordinator->getMillisecondCounter();
    auto last = coordinator->lastForcedRequestMs.load (std::memory_order_acquire);

    // Measured on the 32-bit counter, so its wrap-around does not matter.
    const auto elapsed = static_cast<std::uint32_t> (now - static_cast<std::uint32_t> (last));
    // For example, with a last request at 4294967294 and a counter now at 5, the unsigned
    // difference is 7, which is below 11, so no new request goes out.
    if (elapsed < minimumForcedRequestSpacingMs)
        return; // a back-off request went out moments ago

    // One refused guard claims the request slot; one that loses the race to
    // another refusal at the same moment is covered by that one's request.
    if (! coordinator->lastForcedRequestMs.compare_exchange_strong (last, now, std::memory_order_acq_rel))
        return;

    // fetch_add returns the count before the increment, so consecutive refusals get n = 0, 1, 2, 3
    // and delays of 50, 100, 200 and 400 ms.
    const auto n = coordinator->consecutiveDeferrals.fetch_add (1, std::memory_order_acq_rel);
    coordinator->deferredRebuildCount.fetch_add (1, std::memory_order_acq_rel);

    host->requestForcedUnifiedRebuildAfterDelay (forcedRebuildBackoffDelayMs (n));
}

GraphRebuildCoordinator::RebuildGuard::~RebuildGuard()
{
    // A refused guard must leave the shared state alone, since it belongs to the guard that is
    // still building.
    if (! acquired || host == nullptr || coordinator == nullptr)
        return;

    {
        const lumora::threading::PriorityInheritingRecursiveMutex::ScopedLockType lock (coordinator->ownerLock);
        coordinator->currentRebuildLabel = {};
    }

    coordinator->currentPriority.store (0, std::memory_order_release);
    coordinator->consecutiveDeferrals.store (0, std::memory_order_release);
    // Released last: once this flag is false another guard may acquire and write its own label and
    // priority, which the resets above would otherwise overwrite.
    coordinator->rebuildInProgress.store (false, std::memory_order_release);
}

//==============================================================================
GraphRebuildCoordinator::GraphRebuildCoordinator (lumora::IGraphRebuildHost* owningHost)
    : host (owningHost),
      millisecondCounter (defaultMillisecondCounter)
{
    // Created now, on the constructing thread, so that weak references taken
    // later from other threads never race to create it.
    { const juce::WeakReference<GraphRebuildCoordinator> first (this); }
}

GraphRebuildCoordinator::~GraphRebuildCoordinator()
{
    // The timers go first, since their callbacks use other members of this object; destroying a
    // juce::Timer also stops it.
    deferredOperationTimer.reset();

    {
        const std::lock_guard<std::recursive_mutex> timerLock (debounceTimerLock);
        debounceTimer.reset();
    }

    const lumora::threading::PriorityInheritingRecursiveMutex::ScopedLockType lock (ownerLock);
    currentRebuildLabel = {};
}

juce::String GraphRebuildCoordinator::getCurrentRebuildLabel() const
{
    const lumora::threading::PriorityInheritingRecursiveMutex::ScopedLockType lock (ownerLock);
    return currentRebuildLabel;
}

void GraphRebuildCoordinator::setMillisecondCounterSource (std::function<std::uint32_t()> source)
{
    // An empty source is replaced by the default here, which is why getMillisecondCounter can call
    // the function without testing it.
    millisecondCounter = source ? std::move (source) : std::function<std::uint32_t()> (defaultMillisecondCounter);
}

std::uint32_t GraphRebuildCoordinator::getMillisecondCounter() const
{
    return millisecondCounter();
}

//==============================================================================
std::uint64_t GraphRebuildCoordinator::advanceGuardGeneration() noexcept
{
    // fetch_add gives the old value, hence the + 1: moving on from 4 returns 5, and work that
    // captured 4 is stale from then on.
    return guardGeneration.fetch_add (1, std::memory_order_acq_rel) + 1;
}

std::uint64_t GraphRebuildCoordinator::getGuardGeneration() const noexcept
{
    return guardGeneration.load (std::memory_order_acquire);
}

bool GraphRebuildCoordinator::isGuardGenerationCurrent (std::uint64_t captured) const noexcept
{
    return guardGeneration.load (std::memory_order_acquire) == captured;
}

//==============================================================================
void GraphRebuildCoordinator::restartDebounceTimer (int intervalMs, std::function<void()> onFire)
{
    const std::lock_guard<std::recursive_mutex> timerLock (debounceTimerLock);

    if (debounceTimer == nullptr)
        debounceTimer = std::make_unique<OneShotCallbackTimer>();

    // The member is typed as the juce::Timer base, so the cast is needed to reach setCallback. The
    // new function replaces the earlier one, so a restart also drops whatever the previous caller
    // had captured.
    if (auto* timer = dynamic_cast<OneShotCallbackTimer*> (debounceTimer.get()))
        timer->setCallback (std::move (onFire));

    // Starting a running timer begins its countdown afresh. With an interval of 100 ms, restarts
    // at 0, 60 and 120 ms lead to one call at about 220 ms. Zero or negative intervals become 1
    // ms.
    debounceTimer->startTimer (juce::jmax (1, intervalMs));
}

void GraphRebuildCoordinator::stopDebounceTimer()
{
    const std::lock_guard<std::recursive_mutex> timerLock (debounceTimerLock);

    if (debounceTimer != nullptr)
        debounceTimer->stopTimer();
}

bool GraphRebuildCoordinator::isDebounceTimerRunning() const
{
    const std::lock_guard<std::recursive_mutex> timerLock (debounceTimerLock);
    return debounceTimer != nullptr && debounceTimer->isTimerRunning();
}

GraphRebuildCoordinator::CollectedRequest GraphRebuildCoordinator::takeDebouncedRequest (bool dependenciesReady)
{
    // The record is emptied whether or not the dependencies are ready; from here on the request
    // lives in the result or in deferredRebuild.
    auto collected = debounceRequest.take();
    if (! collected.pending)
        return {};

    lumora::logging::trace ("LUMORA_GRAPH_TRACE", "GraphRebuildCoordinator",
                            "Debounced rebuild fired: reasons=" + describeReasons (collected.reasons)
                                + (dependenciesReady ? juce::String() : juce::String (" (deferred: dependencies not ready)")));

    if (dependenciesReady)
        return collected;

    // Merged with anything already held back there. The empty result tells the caller that there
    // is nothing to hand on now.
    deferredRebuild.add (collected.reasons, collected.origin);
    return {};
}

GraphRebuildCoordinator::CollectedRequest GraphRebuildCoordinator::takeDeferredRebuildForReplay() noexcept
{
    auto collected = deferredRebuild.take();
    if (! collected.pending)
        return {};

    // A pending record can have no bits, for instance when a take() running alongside an add()
    // collected the reasons just before the flag was set. The replay still needs a reason, so it
    // counts as forced.
    if (collected.reasons == 0)
        collected.reasons = ForcedRebuild;

    return collected;
}

// Named bits come first, in table order, then the unnamed ones from low to high. For example 321
// (1 + 64 + 256) gives "NodeAdded|ForcedRebuild|0x40", as 64 has no entry in the table.
juce::String GraphRebuildCoordinator::describeReasons (std::uint32_t reasonBits)
{
    if (reasonBits == 0)
        return "none";

    static constexpr std::pair<std::uint32_t, const char*> names[] = {
        { NodeAdded, "NodeAdded" },
        { NodeRemoved, "NodeRemoved" },
        { ConnectionAdded, "ConnectionAdded" },
        { ConnectionRemoved, "ConnectionRemoved" },
        { EditStateChanged, "EditStateChanged" },
        { AudioSessionChanged, "AudioSessionChanged" },
        { GraphTopologyChanged, "GraphTopologyChanged" },
        { ForcedRebuild, "ForcedRebuild" },
        { UnifiedModeChange, "UnifiedModeChange" },
    };

    juce::StringArray parts;
    std::uint32_t remaining = reasonBits;

    for (const auto& [bit, name] : names)
    {
        if ((reasonBits & bit) != 0)
        {
            parts.add (name);
            remaining &= ~bit;
        }
    }

    // The loop ends when the shift pushes the bit out of the 32-bit value and leaves 0.
    for (std::uint32_t bit = 1; bit != 0; bit <<= 1)
        if ((remaining & bit) != 0)
            parts.add ("0x" + juce::String::toHexString (static_cast<juce::int64> (bit)));

    return parts.joinIntoString ("|");
}

//==============================================================================
bool GraphRebuildCoordinator::isHostBeingDestroyed() const
{
    // A null host counts as not being destroyed, so a coordinator built without a host can still
    // schedule.
    return host != nullptr && host->isGraphRebuildHostBeingDestroyed();
}

void GraphRebuildCoordinator::scheduleRebuild (std::uint32_t reasonBits, ChangeOrigin origin)
{
    if (schedulingTarget == nullptr || isHostBeingDestroyed())
        return;

    // Checked before readiness because this path keeps the reasons and the origin for the replay,
    // whereas the one below keeps just a flag.
    if (processedPlaybackActive.load (std::memory_order_acquire))
    {
        deferredRebuild.add (reasonBits, origin);
        return;
    }

    if (! schedulingTarget->areDependenciesReadyForScheduledRebuild())
    {
        // Nothing can be built now; the rebuild stays owed until the
        // dependencies change (a session connects, its context appears).
        markRebuildOwed();
        return;
    }

    // Recorded before any timer is started or queued, because the queued restart below does
    // nothing unless it finds a pending request.
    debounceRequest.add (reasonBits, origin);

    if (schedulingTarget->shouldDebounceScheduledRebuilds())
    {
        if (onMessageThread())
        {
            restartSchedulingDebounce();
            return;
        }

        // The timer belongs to the message thread: (re)started there.
        juce::WeakReference<GraphRebuildCoordinator> weak (this);
        MessageThreadInvoker::invokeAsyncQueued ([weak]
        {
            // By the time this runs the coordinator may be gone, or a timer may already have taken
            // the request; a restart would then have nothing to deliver.
            if (auto* coordinator = weak.get())
                if (! coordinator->isHostBeingDestroyed() && coordinator->debounceRequest.isPending())
                    coordinator->restartSchedulingDebounce();
        });
        return;
    }

    // Takes whatever has been collected, including requests from other threads. If another caller
    // took this one first, the result is not pending and that caller hands it on.
    const auto collected = debounceRequest.take();

    if (collected.pending)
        schedulingTarget->handOnScheduledRebuild (collected, HandOnCause::withoutDebounce);
}

void GraphRebuildCoordinator::restartSchedulingDebounce()
{
    // Captured anew at each restart, so the timer belongs to the generation of the latest restart.
    const auto generation = getGuardGeneration();

    // The timer is this coordinator's own: it cannot fire once the coordinator is gone.
    restartDebounceTimer (debounceIntervalMs, [this, generation] { onSchedulingDebounceTimer (generation); });
}

void GraphRebuildCoordinator::onSchedulingDebounceTimer (std::uint64_t capturedGuardGeneration)
{
    // Returns before anything is taken, so after a generation change the collected request stays
    // in debounceRequest for a later take.
    if (schedulingTarget == nullptr || isHostBeingDestroyed() || ! isGuardGenerationCurrent (capturedGuardGeneration))
        return;

    // Read once and used for both decisions, so the request cannot be moved to deferredRebuild
    // under one answer and judged under another.
    const bool ready = schedulingTarget->areDependenciesReadyForScheduledRebuild();
    const auto collected = takeDebouncedRequest (ready);

    if (! collected.pending)
    {
        // Nothing pending means either that the record was empty or that takeDebouncedRequest
        // moved it to deferredRebuild. The owed flag is set in both cases while the dependencies
        // are not ready.
        if (! ready)
            markRebuildOwed();

        return;
    }

    schedulingTarget->handOnScheduledRebuild (collected, HandOnCause::debounceTimerFired);
}

void GraphRebuildCoordinator::requestForcedRebuildAfterDelay (int milliseconds)
{
    if (isHostBeingDestroyed())
        return;

    // Without a message loop no timer fires: the refused rebuild stays owed.
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr)
    {
        markRebuildOwed();
        return;
    }

    // A batch begun meanwhile makes this request stale; the batch's own
    // rebuild at its end covers it.
    const auto generation = getGuardGeneration();
    // This timer belongs to the global manager and can outlive the coordinator, so it holds a weak
    // reference where the debounce timer can capture this.
    juce::WeakReference<GraphRebuildCoordinator> weak (this);

    // Firing goes through scheduleRebuild and all its checks, so with debouncing on, a delay of 50
    // ms hands the request on after about 150 ms. A negative delay counts as 0.
    TimerCompat::GlobalTimerManager::getInstance().registerTimer (juce::jmax (0, milliseconds), [weak, generation]
    {
        if (auto* coordinator = weak.get())
            if (! coordinator->isHostBeingDestroyed() && coordinator->isGuardGenerationCurrent (generation))
                coordinator->scheduleRebuild (ForcedRebuild, ChangeOrigin::Internal);
    });
}

bool GraphRebuildCoordinator::claimPlaybackContextRequest() noexcept
{
    const auto now = getMillisecondCounter();
    const auto last = lastPlaybackContextRequestMs.load (std::memory_order_acquire);

    // The flag tells the first request apart from a stored time of 0. With a last request at 1000,
    // a call at 1200 is refused (200 < 201) and one at 1201 passes. A refused call leaves the
    // stored time as it is, so frequent polling does not push the next request back.
    if (playbackContextRequested.load (std::memory_order_acquire)
        && static_cast<std::uint32_t> (now - last) < playbackContextRequestSpacingMs)
        return false;

    // The time is stored before the flag, so a thread that sees the flag set also sees a recorded
    // time.
    lastPlaybackContextRequestMs.store (now, std::memory_order_release);
    playbackContextRequested.store (true, std::memory_order_release);
    return true;
}

//==============================================================================
void GraphRebuildCoordinator::createDeferredOperationTimer (std::function<void()> onTick)
{
    // The timer is created stopped. A second call destroys the earlier timer along with its
    // function, so it must not be made from inside onTick. Unlike debounceTimer, this pointer has
    // no lock, so replacing it must not overlap with the methods below.
    deferredOperationTimer = std::make_unique<RepeatingCallbackTimer> (std::move (onTick));
}

void GraphRebuildCoordinator::startDeferredOperationTimer (int intervalMs)
{
    if (deferredOperationTimer != nullptr)
        deferredOperationTimer->startTimer (intervalMs);
}

void GraphRebuildCoordinator::stopDeferredOperationTimer()
{
    if (deferredOperationTimer != nullptr)
        deferredOperationTimer->stopTimer();
}

bool GraphRebuildCoordinator::isDeferredOperationTimerRunning() const
{
    return deferredOperationTimer != nullptr && deferredOperationTimer->isTimerRunning();
}

//==============================================================================
bool GraphRebuildCoordinator::areDependenciesReady (const DependencyState& state) noexcept
{
    // Processed playback overrules everything else, including render clones and insert mode.
    if (state.processedPlaybackActive)
        return false;

    // Without a session, one of these three is enough; the session fields are not consulted.
    if (! state.hasAudioSession)
        return state.headless || state.insertModeWithBuffer || state.offlineRenderClone;

    if (state.offlineRenderClone || state.insertModeWithBuffer)
        return true;

    const bool offline = state.sessionOfflineRendering;

    // Passthrough asks for less than normal live playback: an edit is enough, even with no
    // playback context or with a length of zero.
    if (state.forceUnifiedInputPassthrough)
        return offline || state.sessionHasEdit;

    // A live edit needs both a playback context and a length. For example, a session with an edit
    // of zero length is not ready here, but the same session rendering offline skips this test and
    // is ready at the last line.
    if (state.sessionHasEdit && ! offline)
        return state.sessionPlaybackContextReady && state.sessionHasNonZeroEditLength;

    // Reached when rendering offline or when there is no edit; without an edit the answer is
    // false.
    return offline && state.sessionHasEdit;
}

bool GraphRebuildCoordinator::isHeadlessProcess()
{
    return lumora::environment::isHeadlessProcess();
}
