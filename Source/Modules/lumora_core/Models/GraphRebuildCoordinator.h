#pragma once

#include "lumora_core/Models/GraphResult.h"
#include "lumora_core/Models/IGraphRebuildHost.h"
#include "lumora_core/Models/NodeGraphTypes.h"
#include "lumora_core/utils/PriorityInheritingRecursiveMutex.h"
#include "lumora_core/utils/TimerCompat.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <type_traits>
#include <utility>

/** The graph's rebuild bookkeeping: the reasons a rebuild is requested for,
    the state the graph's rebuild paths share, the scoped guard that makes
    rebuilds mutually exclusive, and the scheduling of requests with its timers
    (the debounce, delayed forced rebuilds and the deferred-operation timer).

    One coordinator per graph. The graph reads and writes the public members
    directly; the helpers below keep the multi-field records consistent. The
    scheduling hands collected requests to the graph's SchedulingTarget. */
class GraphRebuildCoordinator
{
public:
    /** Reasons for a rebuild; several are OR-ed together while requests are collected. */
    enum RebuildReason : std::uint32_t
    {
        NodeAdded = 1,
        NodeRemoved = 2,
        ConnectionAdded = 4,
        ConnectionRemoved = 8,
        EditStateChanged = 16,
        AudioSessionChanged = 32,
        GraphTopologyChanged = 128,
        ForcedRebuild = 256,
        UnifiedModeChange = 512
    };

    /** Label, status and message of the graph's unified rebuild: it runs under a
        guard with this label (force-if-blocked, priority 0); a guard that is
        neither acquired nor deferred makes it fail with this status and message:
        blocked by a concurrent operation, stored as the resource-allocation code (4). */
    static constexpr const char* unifiedRebuildLabel = "rebuildUnifiedGraphTopology";
    static constexpr GraphResult::ErrorType blockedByConcurrentOperation = GraphResult::ResourceAllocation;
    static constexpr const char* blockedRebuildMessage = "Unified rebuild blocked by concurrent operation";

    /** A refused guard of higher priority than the owner asks for a forced
        rebuild after this many milliseconds. */
    static constexpr int higherPriorityRetryDelayMs = 10;

    /** A refused guard asks for a new back-off rebuild only when at least this
        many milliseconds have passed since the previous back-off request. */
    static constexpr std::uint32_t minimumForcedRequestSpacingMs = 11;

    /** Delay of the n-th consecutive back-off request (n counted from 0):
        50, 100, 200, then 400 ms for every later one. */
    static constexpr int forcedRebuildBackoffDelayMs (int consecutiveDeferralCount) noexcept
    {
        const int steps = consecutiveDeferralCount < 0 ? 0 : (consecutiveDeferralCount > 3 ? 3 : consecutiveDeferralCount);
        return 50 << steps;
    }

    /** One taken set of requests: whether anything was pending, the reason bits
        and the origin (External when any collected request was External). */
    struct CollectedRequest
    {
        bool pending = false;
        std::uint32_t reasons = 0;
        ChangeOrigin origin = ChangeOrigin::Internal;
    };

    /** Requests collected for the reason-aware debounce timer. May be written
        from any thread. */
    struct DebounceRequest
    {
        std::atomic<bool> pending { false };
        std::atomic<std::uint32_t> reasons { 0 };
        std::atomic<bool> externalOriginSeen { false };

        /** Adds one request: its reason bits are OR-ed in, an External origin is remembered. */
        void add (std::uint32_t reasonBits, ChangeOrigin origin) noexcept;

        /** Takes everything collected so far and empties the record. */
        CollectedRequest take() noexcept;

        bool isPending() const noexcept { return pending.load (std::memory_order_acquire); }
    };

    /** Requests held back while the graph defers rebuilds (processed playback,
        deferred connection work); replayed later. */
    struct DeferredRebuild
    {
        std::atomic<bool> pending { false };
        std::atomic<std::uint32_t> reasons { 0 };
        std::atomic<ChangeOrigin> origin { ChangeOrigin::Internal };

        /** Records one request; an Internal one never overwrites an External origin. */
        void add (std::uint32_t reasonBits, ChangeOrigin requestOrigin) noexcept;

        /** Takes the record and resets it (origin back to Internal). */
        CollectedRequest take() noexcept;

        bool isPending() const noexcept { return pending.load (std::memory_order_acquire); }
    };

    /** Scoped ownership of the graph's rebuild. Construct it before building;
        read `acquired` (build) and `deferred` (the rebuild is left to a later,
        already requested run). Neither set means the rebuild was refused. */
    class RebuildGuard
    {
    public:
        using Priority = std::int32_t;

        RebuildGuard (lumora::IGraphRebuildHost* host,
                      const juce::String& label,
                      bool requestForcedRebuildIfBlocked,
                      Priority priority = 0);

        /** Releases ownership when this guard acquired it. */
        ~RebuildGuard();

        lumora::IGraphRebuildHost* const host;
        GraphRebuildCoordinator* coordinator = nullptr;
        const juce::String label;
        const bool requestForcedRebuildIfBlocked;
        const Priority priority;
        bool acquired = false;
        bool deferred = false;

    private:
        void handleRefusal();

        JUCE_DECLARE_NON_COPYABLE (RebuildGuard)
        JUCE_DECLARE_NON_MOVEABLE (RebuildGuard)
    };

    explicit GraphRebuildCoordinator (lumora::IGraphRebuildHost* owningHost = nullptr);
    ~GraphRebuildCoordinator();

    //==============================================================================
    // Shared state, in the order the graph's rebuild paths know it.

    lumora::IGraphRebuildHost* host = nullptr;
    DebounceRequest debounceRequest;
    std::atomic<bool> rebuildInProgress { false };
    lumora::threading::PriorityInheritingRecursiveMutex ownerLock;
    juce::String currentRebuildLabel; // guarded by ownerLock
    std::atomic<std::int32_t> currentPriority { 0 };
    std::atomic<std::int32_t> deferredRebuildCount { 0 };
    std::atomic<std::int32_t> consecutiveDeferrals { 0 };
    std::atomic<std::uint64_t> lastForcedRequestMs { 0 };
    // A render worker working in place of the message thread restarts and stops
    // the debounce timer while the real message thread may do the same.
    mutable std::recursive_mutex debounceTimerLock;
    std::unique_ptr<juce::Timer> debounceTimer; // guarded by debounceTimerLock
    std::atomic<std::uint64_t> guardGeneration { 0 };
    std::atomic<bool> pendingTopologyRebuild { false };
    std::atomic<bool> topologyDirty { true };
    DeferredRebuild deferredRebuild;

    //==============================================================================
    /** Label of the rebuild that owns the coordinator (empty when none), read under ownerLock. */
    juce::String getCurrentRebuildLabel() const;

    /** Replaces the millisecond counter the back-off spacing is measured with
        (juce::Time::getMillisecondCounter by default). Set it before any guard
        runs; an empty function restores the default. */
    void setMillisecondCounterSource (std::function<std::uint32_t()> source);

    /** The millisecond counter in use. */
    std::uint32_t getMillisecondCounter() const;

    //==============================================================================
    /** Moves the guard generation on, so queued rebuild work that captured an
        earlier value does nothing when it runs. Returns the new value. */
    std::uint64_t advanceGuardGeneration() noexcept;

    /** The current guard generation, for queued work to capture. */
    std::uint64_t getGuardGeneration() const noexcept;

    /** True when queued work that captured this value may still run. */
    bool isGuardGenerationCurrent (std::uint64_t captured) const noexcept;

    //==============================================================================
    /** (Re)starts the one-shot debounce timer, creating it on first use. When it
        fires it stops itself and calls onFire (message thread). */
    void restartDebounceTimer (int intervalMs, std::function<void()> onFire);

    /** Stops the debounce timer when there is one. */
    void stopDebounceTimer();

    bool isDebounceTimerRunning() const;

    /** What the debounce timer does with the collected request when it fires:
        takes it; when the dependencies are ready it is returned (the caller
        hands it on with its origin), otherwise it is moved into deferredRebuild
        and the result is not pending. Logs the names of the collected bits. */
    CollectedRequest takeDebouncedRequest (bool dependenciesReady);

    /** Takes the deferred record for its replay: its reasons, or ForcedRebuild
        when none was collected, with its origin. Not pending when nothing was deferred. */
    CollectedRequest takeDeferredRebuildForReplay() noexcept;

    /** Names of the set reason bits joined with "|" ("none" for 0); bits without
        a name are written in hexadecimal. */
    static juce::String describeReasons (std::uint32_t reasonBits);

    //==============================================================================
    /** Registers the one-shot timer of a delayed forced rebuild with the global
        timer manager and returns its id. When it fires, onFire is called with the
        host only while the weak reference still leads to a host that is not being
        destroyed. Every call registers its own timer. */
    template <typename Host, typename Fn>
    static int registerDelayedForcedRebuild (int delayMs, juce::WeakReference<Host> weakHost, Fn&& onFire)
    {
        static_assert (std::is_base_of_v<lumora::IGraphRebuildHost, Host>,
                       "the host must implement lumora::IGraphRebuildHost");
        static_assert (std::is_invocable_v<std::decay_t<Fn>&, Host&>,
                       "onFire must take the host by reference");

        return TimerCompat::GlobalTimerManager::getInstance().registerTimer (
            delayMs,
            [weakHost, fn = std::decay_t<Fn> (std::forward<Fn> (onFire))]() mutable
            {
                if (auto* target = weakHost.get())
                    if (! static_cast<const lumora::IGraphRebuildHost*> (target)->isGraphRebuildHostBeingDestroyed())
                        fn (*target);
            });
    }

    //==============================================================================
    // Scheduling: collecting rebuild requests and the timers that hand them on.

    /** The debounce of collected requests, and the least spacing of two
        playback-context requests. */
    static constexpr int debounceIntervalMs = 100;
    static constexpr std::uint32_t playbackContextRequestSpacingMs = 201;

    /** Why a collected request is handed on: the debounce timer fired, or there is
        no debounce (no message loop, or a render clone) and it goes at once. */
    enum class HandOnCause
    {
        debounceTimerFired,
        withoutDebounce
    };

    /** What the scheduling needs of its graph besides lumora::IGraphRebuildHost. */
    class SchedulingTarget
    {
    public:
        virtual ~SchedulingTarget() = default;

        /** Whether a unified rebuild can run now. */
        virtual bool areDependenciesReadyForScheduledRebuild() const = 0;

        /** True when requests wait for the debounce timer of the message thread. */
        virtual bool shouldDebounceScheduledRebuilds() const = 0;

        /** Runs (or hands to the graph's drain) one collected request. */
        virtual void handOnScheduledRebuild (const CollectedRequest& request, HandOnCause cause) = 0;
    };

    /** The graph the requests are handed to (null: requests are dropped). Set it
        before requests arrive; it must outlive the coordinator's timers. */
    void setSchedulingTarget (SchedulingTarget* target) noexcept { schedulingTarget = target; }

    /** Collects a request: held back in deferredRebuild while processed playback
        is on; owed (pendingTopologyRebuild) while the dependencies are not ready;
        otherwise debounced by debounceIntervalMs on the message thread (reasons
        OR-ed, External origin wins), or handed on at once without debounce.
        Nothing happens while the host is being destroyed. */
    void scheduleRebuild (std::uint32_t reasonBits, ChangeOrigin origin);

    /** Schedules a forced rebuild after the delay. Work queued before the guard
        generation moves on does nothing; without a message loop no timer fires
        and the rebuild is owed instead. */
    void requestForcedRebuildAfterDelay (int milliseconds);

    /** A rebuild is owed: the next chance to rebuild runs it. */
    void markRebuildOwed() noexcept { pendingTopologyRebuild.store (true, std::memory_order_release); }

    /** True when a playback-context request may go out now: the first one, or one
        at least playbackContextRequestSpacingMs after the last (measured on the
        32-bit counter, so its wrap-around does not matter). Records the request. */
    bool claimPlaybackContextRequest() noexcept;

    /** While set, requests are held back in deferredRebuild. */
    std::atomic<bool> processedPlaybackActive { false };

    //==============================================================================
    /** Makes the repeating timer that runs the graph's deferred operations on the
        message thread (owed rebuilds, node cleanup); it calls onTick. */
    void createDeferredOperationTimer (std::function<void()> onTick);
    bool hasDeferredOperationTimer() const noexcept { return deferredOperationTimer != nullptr; }
    /** (Re)starts it with the interval; nothing without a timer. */
    void startDeferredOperationTimer (int intervalMs);
    void stopDeferredOperationTimer();
    bool isDeferredOperationTimerRunning() const;

    //==============================================================================
    /** What decides whether a unified rebuild can run now. The graph fills it from
        its flags and its audio session; `headless` is only read without a session,
        the session fields only with one. */
    struct DependencyState
    {
        bool processedPlaybackActive = false;
        bool headless = false;
        bool offlineRenderClone = false;
        bool insertModeWithBuffer = false; // a unified builder in insert mode with its buffer set
        bool hasAudioSession = false;
        bool sessionOfflineRendering = false;
        bool sessionHasEdit = false;
        bool sessionPlaybackContextReady = false;
        bool sessionHasNonZeroEditLength = false;
        bool forceUnifiedInputPassthrough = false;
    };

    /** The readiness rule of a unified rebuild over the given state. */
    static bool areDependenciesReady (const DependencyState& state) noexcept;

    /** True when the process is marked headless ("LUMORA_HEADLESS",
        "LUMORA_HEADLESS_REQUESTED") or has no display session. */
    static bool isHeadlessProcess();

private:
    bool isHostBeingDestroyed() const;
    void restartSchedulingDebounce();
    void onSchedulingDebounceTimer (std::uint64_t capturedGuardGeneration);

    std::function<std::uint32_t()> millisecondCounter;
    SchedulingTarget* schedulingTarget = nullptr;
    std::atomic<bool> playbackContextRequested { false };
    std::atomic<std::uint32_t> lastPlaybackContextRequestMs { 0 };
    std::unique_ptr<juce::Timer> deferredOperationTimer;

    JUCE_DECLARE_WEAK_REFERENCEABLE (GraphRebuildCoordinator)
    JUCE_DECLARE_NON_COPYABLE (GraphRebuildCoordinator)
    JUCE_DECLARE_NON_MOVEABLE (GraphRebuildCoordinator)
};
