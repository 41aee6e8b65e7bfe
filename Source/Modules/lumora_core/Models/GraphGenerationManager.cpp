/*
 * Publishes processing-graph generations through raw atomic pointers and releases a displaced one
 * only after its readers have left. A generation is first made pending, and a swap then exchanges
 * the published pointer; the owning shared pointers follow in the same call, or later in
 * syncUniquePointerOwnership when the swapping thread may not move them. A displaced generation
 * passes through the hazard-pointer queue, whose handler sets safeToRelease and queues the id for
 * a repeating pass on the owner thread. The mutex guards the owning slots and lists and is taken
 * before the swap guard. Teardown stops the timers and the retirement thread before it releases
 * generations.
 */
#include "lumora_core/Models/GraphGenerationManager.h"

#include "lumora_core/Models/DeferredCleanupManager.h"
#include "lumora_core/Models/LumoraNodes/LumoraGraphNode.h"
#include "lumora_core/utils/AppShutdownFlag.h"
#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/MessageLoopGate.h"
#include "lumora_core/utils/MessageThreadInvoker.h"

#include <algorithm>
#include <cstdio>
#include <sys/time.h>

namespace
{
using State = GraphGenerationManager::GenerationState;

// The check sits in here, so callers build their text even when tracing is off.
void dtorLine (const juce::String& text)
{
    if (lumora::dtorTraceEnabled())
        std::fprintf (stderr, "%s\n", text.toRawUTF8());
}

// Milliseconds since the Unix epoch: 12 s and 345678 us give 12345. The seconds are widened before
// the multiplication so that it cannot overflow a narrow time type. It serves as a creation stamp;
// the timeouts below use steady_clock, which does not jump when the system time is set.
std::int64_t wallClockMs()
{
    timeval now {};
    gettimeofday (&now, nullptr);
    return (std::int64_t) now.tv_sec * 1000 + (std::int64_t) now.tv_usec / 1000;
}

bool isDisplayedRun()
{
    return ! lumora::environment::isHeadlessProcess();
}

/** The deferred node cleanup of a generation: it holds the generation only
    weakly and keeps it alive while it runs. A generation no shared pointer owns
    is cleaned up once, at queueing time. */
std::function<void()> cleanupTaskFor (GraphGenerationManager::Generation& generation)
{
    std::weak_ptr<GraphGenerationManager::Generation> weak = generation.weak_from_this();
    return [weak]
    {
        if (const auto self = weak.lock())
            self->performUnifiedNodeCleanup();
    };
}

/** Generations a teardown could not release because readers stayed inside them. */
struct LingeringGenerations
{
    std::mutex lock;
    std::vector<std::shared_ptr<GraphGenerationManager::Generation>> generations;

    // One list for the whole process, built on first use. It outlives any single manager, which is
    // what lets a manager's teardown leave generations behind in it.
    static LingeringGenerations& get()
    {
        static LingeringGenerations instance;
        return instance;
    }
};
} // namespace

//==============================================================================
class GraphGenerationManager::CleanupTimer final : public juce::Timer
{
public:
    explicit CleanupTimer (std::function<void()> fn) : callback (std::move (fn)) {}
    // Stopped while the callback member still exists, so that a tick cannot reach a partly
    // destroyed timer.
    ~CleanupTimer() override { stopTimer(); }

    void timerCallback() override
    {
        if (callback)
            callback();
    }

private:
    std::function<void()> callback;
};

//==============================================================================
// Generation

GraphGenerationManager::Generation::Generation (GraphGenerationManager* ownerToUse)
    : owner (ownerToUse),
      readerCount (std::make_shared<std::atomic<int32_t>> (0)),
      destroyingFlag (std::make_shared<std::atomic<bool>> (false))
{
    coresByNodeId.max_load_factor (1.0f);
    fanOutNodes.max_load_factor (1.0f);
}

GraphGenerationManager::Generation::~Generation() = default;

// Only raises flags: no node or connection is removed, so it may run while readers are inside.
// Raising them again changes nothing here, and the cleanup routes below rely on that by calling it
// more than once.
void GraphGenerationManager::Generation::setDestroyingFlagOnAllGraphNodes()
{
    // The shared flag also reaches the nodes that registerPlayerOwnedGuardedNode attached to this
    // generation, whether or not they are in the lists walked below.
    destroyingFlag->store (true, std::memory_order_release);

    // LumoraGraphNode is tried first, so a node that is both kinds gets markDestroying alone. A
    // null entry fails both casts and is skipped.
    const auto flagNode = [] (lumora::graph::Node* node)
    {
        if (auto* graphNode = dynamic_cast<LumoraGraphNode*> (node))
            graphNode->markDestroying();
        else if (auto* guarded = dynamic_cast<lumora::graph::GenerationGuardedNode*> (node))
            guarded->markGenerationDestroying();
    };

    for (auto& node : graphNodes)
        flagNode (node.get());

    for (auto& node : extraNodes)
        flagNode (node.get());

    if (extraGraphNode != nullptr)
        extraGraphNode->markDestroying();
}

// Raises the flags and then polls the reader count up to 100 times, 10 ms apart, on the calling
// thread. It frees nothing and returns in the same way whether the readers left or the wait ran
// out, so a caller that needs proof has to read the count again, as performShutdownCleanup does.
void GraphGenerationManager::Generation::performUnifiedNodeCleanup()
{
    setDestroyingFlagOnAllGraphNodes();
    // Keeps the reader-count loads below from being ordered ahead of the flag stores. A release
    // store followed by an acquire load of a different atomic does not guarantee that by itself.
    std::atomic_thread_fence (std::memory_order_seq_cst);

    if (readerCount == nullptr)
    {
        // Without a counter there is nothing to poll, so a fixed pause takes the place of the
        // drain.
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
        return;
    }

    int32_t last = 0;

    for (int i = 0; i < 100; ++i)
    {
        last = readerCount->load (std::memory_order_acquire);

        if (last == 0)
            return;

        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }

    lumora::logging::write (lumora::logging::Severity::Warn, "GraphGenerationManager",
                            "RCU drain timed out after 1000ms with " + juce::String (last)
                                + " audio-thread readers still active; teardown proceeds");
}

// Waits on the calling thread and queues nothing. The loop here and the one in
// performUnifiedNodeCleanup follow each other, so a reader that stays inside costs about two
// seconds before the call returns; during app shutdown, away from the message thread, only the
// second wait runs.
void GraphGenerationManager::Generation::clearUnifiedNodeConnectionsImmediate()
{
    if (! lumora::message_loop::isJuceMessageThread() && isShuttingDownApp())
    {
        performUnifiedNodeCleanup();
        return;
    }

    setDestroyingFlagOnAllGraphNodes();
    std::atomic_thread_fence (std::memory_order_seq_cst);

    if (readerCount != nullptr)
        for (int i = 0; i < 100 && readerCount->load (std::memory_order_acquire) != 0; ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));

    performUnifiedNodeCleanup();
}

// Raises the flags on every route and differs in who waits. On the message thread a generation
// with readers is queued and one without is finished at once. Other threads wait on the spot
// during app shutdown; otherwise they leave a record that processDeferredUnifiedNodeCleanup picks
// up on the owner thread.
void GraphGenerationManager::Generation::clearUnifiedNodeConnections()
{
    if (lumora::message_loop::isJuceMessageThread())
    {
        setDestroyingFlagOnAllGraphNodes();
        std::atomic_thread_fence (std::memory_order_seq_cst);

        if (readerCount != nullptr && readerCount->load (std::memory_order_acquire) != 0)
        {
            // The cleanup only waits for readers and touches the generation: it
            // runs while the counter exists, which the generation owns.
            DeferredCleanupManager::getInstance().queueCleanup (readerCount, cleanupTaskFor (*this), id);
            return;
        }

        performUnifiedNodeCleanup();
        return;
    }

    if (isShuttingDownApp())
    {
        performUnifiedNodeCleanup();
        return;
    }

    setDestroyingFlagOnAllGraphNodes();
    std::atomic_thread_fence (std::memory_order_seq_cst);

    auto* ownerManager = owner.load (std::memory_order_acquire);

    // The flags are already up; a generation without a manager has nowhere to leave a record.
    if (ownerManager == nullptr)
        return;

    DeferredUnifiedCleanupData record;
    record.generationId = id;

    // The record refers to nodes through references that can turn null, because the generation may
    // be gone when the record is read. Other node kinds were flagged above and get no entry.
    for (auto& node : graphNodes)
        if (auto* graphNode = dynamic_cast<LumoraGraphNode*> (node.get()))
            record.graphNodeRefs.emplace_back (graphNode);

    {
        // setPendingGeneration and the swap call this with the mutex already held, so the lock has
        // to be re-entrant.
        const ScopedLock sl (ownerManager->mutex);
        ownerManager->deferredNodeCleanups.push_back (std::move (record));
    }

    // Raised after the record is in the list. Raised earlier, a pass could clear the flag, find
    // nothing and leave the record behind unnoticed.
    ownerManager->deferredNodeCleanupPending.store (true, std::memory_order_seq_cst);
}

//==============================================================================
// BuildScope

GraphGenerationManager::BuildScope::BuildScope (GraphGenerationManager& managerToUse, Generation* generation)
    : manager (managerToUse)
{
    // While the scope is open, registerPlayerOwnedGuardedNode attaches nodes to this generation
    // instead of the current one. The earlier value is saved so that nested scopes restore it in
    // reverse order. The field belongs to the manager and not to a thread, and it holds a raw
    // pointer, so the generation must outlive the scope.
    const ScopedLock sl (manager.mutex);
    previous = manager.buildingGeneration;
    manager.buildingGeneration = generation;
}

GraphGenerationManager::BuildScope::~BuildScope()
{
    const ScopedLock sl (manager.mutex);
    manager.buildingGeneration = previous;
}

//==============================================================================
// Construction

GraphGenerationManager::GraphGenerationManager()
    : quiesceState (std::make_shared<lumora::threading::WeakRefDispatchHelper::QuiesceState>())
{
    { const juce::WeakReference<GraphGenerationManager> first (this); }

    // Installed now, so that no hazard pass (whichever thread runs it) can find
    // the generation handler missing and delete a generation shared pointers own.
    hazardPointers.setCleanupHandler (Hazards::handler1, [this] (Generation* generation)
    {
        // The handler captures the manager itself, which is why the destructor clears the handlers
        // before the manager goes away.
        onGenerationPassedHazardCheck (generation);
    });
}

// The order matters: new work is refused, the timer is stopped, the retirement thread is joined,
// the generations are released, the hazard manager is emptied, and posted callbacks are waited for
// before the weak references are cleared. A step moved forward could leave a callback or thread
// using something already released.
GraphGenerationManager::~GraphGenerationManager()
{
    dtorLine ("[GGM_DTOR] Entry");

    if (quiesceState != nullptr)
        quiesceState->isBeingDestroyed.store (true, std::memory_order_seq_cst);

    // Two flags for two moments: the one in quiesceState stops postToOwnerThread from posting
    // more, and this one turns callbacks that were already posted into no-ops.
    isDestroying.store (true, std::memory_order_seq_cst);

    dtorLine ("[GGM_DTOR] Stopping timers");

    if (cleanupTimer != nullptr && cleanupTimer->isTimerRunning())
    {
        // Away from the message thread the stop is handed over and waited for, for at most a
        // second, so that it does not overlap a running tick.
        auto* mm = juce::MessageManager::getInstanceWithoutCreating();

        if (mm == nullptr || mm->isThisTheMessageThread())
        {
            cleanupTimer->stopTimer();
        }
        else
        {
            auto* timer = cleanupTimer.get();
            const auto headless = lumora::threading::HeadlessMessageThread::getActive();

            if (headless.isWorkerRunning())
                headless.invokeBlocking ([timer] { timer->stopTimer(); return true; }, 1000);
            else
                MessageThreadInvoker::invokeBlocking ([timer] { timer->stopTimer(); }, 1000,
                                                      "GraphGenerationManager::~GraphGenerationManager timer stop");
        }
    }

    cleanupTimer.reset();
    retiredTimer.reset();
    dtorLine ("[GGM_DTOR] Timers stopped");

    retirementThreadStop.store (true, std::memory_order_seq_cst);
    {
        // Taking and dropping this mutex between setting the stop flag and notifying closes a gap:
        // the thread may have tested the flag but not yet begun to wait. The notification would
        // then be missed and the join would last until the 50 ms wait runs out.
        const std::lock_guard<std::mutex> wakeGuard (retirementWakeMutex);
    }
    retirementWake.notify_all();
    {
        const std::lock_guard<std::mutex> guard (retirementThreadMutex);

        if (retirementThread != nullptr && retirementThread->joinable())
        {
            try
            {
                // This has no timeout. The thread uses hazardPointers through the manager, so
                // nothing may be torn down before it has ended.
                retirementThread->join();
            }
            catch (const std::exception& e)
            {
                std::fprintf (stderr, "[GGM_DTOR] thread::join failed: %s\n", e.what());
            }
        }

        retirementThread.reset();
    }
    dtorLine ("[GGM_DTOR] Background thread joined");

    dtorLine (juce::String ("[GGM_DTOR] Waiting for background processing to finish, active=")
              + (retirementThreadActive.load (std::memory_order_acquire) ? "yes" : "no"));

    // startBackgroundRetirementProcessing raises the active flag before it creates its thread. The
    // flag can therefore be up with no thread to join above, and this gives such a start up to a
    // second to finish or back out.
    const auto waitStart = std::chrono::steady_clock::now();

    while (retirementThreadActive.load (std::memory_order_acquire))
    {
        if (std::chrono::steady_clock::now() - waitStart >= std::chrono::milliseconds (1000))
        {
            dtorLine ("[GGM_DTOR] Timeout waiting for background processing after 1000ms, proceeding with cleanup");
            break;
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }

    dtorLine ("[GGM_DTOR] Background processing done, calling performShutdownCleanup");
    performShutdownCleanup();
    dtorLine ("[GGM_DTOR] performShutdownCleanup complete");

    {
        // performShutdownCleanup has emptied these slots already, so this collects only what
        // arrived since. The references are moved out under the mutex and released after it,
        // because destroying a generation runs its nodes' destructors.
        std::vector<GenerationPtr> remaining;
        {
            const ScopedLock sl (mutex);
            dtorLine ("[GGM_DTOR] About to clear retiredGenerations");
            remaining.swap (retiredGenerations);
            dtorLine ("[GGM_DTOR] retiredGenerations cleared");
            dtorLine ("[GGM_DTOR] About to reset pendingGeneration");
            if (pendingGeneration != nullptr)
                remaining.push_back (std::move (pendingGeneration));
            dtorLine ("[GGM_DTOR] pendingGeneration reset");
            dtorLine ("[GGM_DTOR] About to reset currentGeneration");
            if (currentGeneration != nullptr)
                remaining.push_back (std::move (currentGeneration));
            dtorLine ("[GGM_DTOR] currentGeneration reset");
        }
        releaseGenerations (remaining);
    }

    dtorLine ("[GGM_DTOR] About to explicitly cleanup hazard pointer manager");
    // The processor stops first, then the queued entries are dropped, since the generations they
    // name may be gone by now. The handlers go last: a pass that met an entry without its handler
    // would delete the generation itself.
    hazardPointers.stopBackgroundProcessor();
    hazardPointers.clearRingWithoutCleanup();
    hazardPointers.clearCleanupHandlers();
    dtorLine ("[GGM_DTOR] Hazard pointer manager cleaned up");

    // On the thread that delivers the posted callbacks, waiting for them would be waiting for
    // itself, so the wait is skipped there. On any other thread it lasts at most two seconds.
    if (lumora::threading::WeakRefDispatchHelper::isCurrentThreadAsyncDispatchTarget())
        dtorLine ("[GGM_DTOR] On async dispatch thread; skipping CV wait (self-quiesce bail-out, pending="
                  + juce::String (quiesceState->pendingCallbacks.load()) + ")");
    else
        lumora::threading::WeakRefDispatchHelper::cvWaitUntilZero (quiesceState, std::chrono::milliseconds (2000));

    {
        // Held so that no message-thread callback is between testing its weak reference and using
        // the manager when the references turn null.
        const lumora::message_loop::ScopedMessageThreadLock mtl;
        masterReference.clear();
    }

    dtorLine ("[GGM_DTOR] destructor body done (remaining members will destruct automatically)");
}

//==============================================================================
// Threads

bool GraphGenerationManager::isOwnerThread()
{
    // The owner is the message thread, a thread that has locked the message manager, or the
    // headless worker. Where neither a message manager nor a running worker exists, any thread
    // counts, since there is no other to defer to.
    const auto headless = lumora::threading::HeadlessMessageThread::getActive();
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();

    if (mm == nullptr && ! headless.isWorkerRunning())
        return true;

    if (mm != nullptr && (mm->isThisTheMessageThread() || mm->currentThreadHasLockedMessageManager()))
        return true;

    return headless.isCallerWorker();
}

// Decides whether a swap may take the mutex and move the shared pointers itself. Unlike
// isOwnerThread it accepts a thread with the off-thread build permission set, and it does not ask
// whether the caller has locked the message manager.
bool GraphGenerationManager::mayCompleteOwnershipMove()
{
    if (lumora::message_loop::detail::t_allowOffThreadGraphBuild || lumora::message_loop::isJuceMessageThread())
        return true;

    const auto headless = lumora::threading::HeadlessMessageThread::getActive();

    if (headless.isCallerWorker())
        return true;

    return juce::MessageManager::getInstanceWithoutCreating() == nullptr && ! headless.isWorkerRunning();
}

bool GraphGenerationManager::isShuttingDownApp() noexcept
{
    return lumora::g_appShuttingDown.load (std::memory_order_acquire);
}

// Zero is left out because it stands for no generation in the id ring, in transferOldId and in
// releaseGenerations. When the counter wraps, the first add gives 0 and the second gives 1.
std::uint64_t GraphGenerationManager::nextId() noexcept
{
    auto value = generationIdCounter.fetch_add (1, std::memory_order_seq_cst) + 1;

    if (value == 0)
        value = generationIdCounter.fetch_add (1, std::memory_order_seq_cst) + 1;

    return value;
}

// Draws on the same counter as setPendingGeneration, so a number taken here and not used for a
// publication leaves a gap in the ids.
std::uint64_t GraphGenerationManager::takeNextGenerationNumber()
{
    return nextId();
}

//==============================================================================
// Publication

void GraphGenerationManager::setPendingGeneration (std::shared_ptr<lumora::GraphGeneration> candidate)
{
    if (candidate == nullptr)
        return;

    // A candidate of another class gives null here; it is reported and let go, and the generation
    // already pending stays in place.
    auto generation = std::dynamic_pointer_cast<Generation> (std::move (candidate));

    if (generation == nullptr)
    {
        lumora_logCurrentAssertion (__FILE__, __LINE__);
        return;
    }

    setPendingGeneration (std::move (generation));
}

// Stamps the generation, retires whatever was still pending and offers the new one to the next
// swap. If 7 is pending when 8 arrives, 7 is retired and only 8 can be swapped in. The result is
// invalidId for a null generation, or when an earlier swap's ownership move could not be completed
// in time.
std::uint64_t GraphGenerationManager::setPendingGeneration (GenerationPtr generation)
{
    ensureRetirementProcessingStartedAnyThread();

    if (generation == nullptr)
        return invalidId;

    generation->owner.store (this, std::memory_order_release);

    // A number this manager already handed out for the generation (the graph's
    // publication stamps it first) is kept, so ids stay consecutive.
    const bool stampedHere = generation->generationNumber != 0 && generation->manager == this;
    generation->id = stampedHere ? generation->generationNumber : nextId();
    generation->generationNumber = generation->id;
    generation->manager = this;
    generation->createdAtMs = wallClockMs();

    // After a swap that could not move ownership, the pending slot still owns the live generation,
    // and replacing it now would retire the graph being played. The move is completed first or the
    // call gives up. This happens before the mutex is taken, because another thread may have to
    // take it to do the move.
    if (ownershipTransferPending.load (std::memory_order_acquire) && ! drainPendingOwnershipTransfer())
        return invalidId;

    const ScopedLock sl (mutex);

    // The guard is 0 when free, 1 while a pending generation is being set and 2 during a swap. The
    // weak exchange may fail although the guard is free; expected is then still 0 and the loop
    // simply tries again.
    for (;;)
    {
        int32_t expected = 0;

        if (swapGuard.compare_exchange_weak (expected, 1, std::memory_order_acq_rel))
            break;

        if (expected == 2)
            std::this_thread::yield();
    }

    if (pendingGeneration != nullptr)
    {
        const auto previousState = pendingGeneration->getState();

        // Reported only in a displayed run; the retirement below goes ahead in either case.
        if ((previousState == State::Live || previousState == State::Publishing) && isDisplayedRun())
            lumora_logCurrentAssertion (__FILE__, __LINE__);

        pendingGeneration->setState (State::Retired);
        pendingGeneration->clearUnifiedNodeConnections();
        appendRetiredNoLock (pendingGeneration);
    }

    pendingGeneration = std::move (generation);
    pendingGeneration->setState (State::Pending);
    std::atomic_thread_fence (std::memory_order_seq_cst);
    // The last step of the hand-over: id, owner and state are written before the pointer becomes
    // visible, and the exchange in swapGenerationsImpl picks them up with it.
    pendingPublication.store (pendingGeneration.get(), std::memory_order_release);
    swapGuard.store (0, std::memory_order_release);

    // The guard is free again, but the mutex is still held, and the pending slot is only moved
    // under the mutex. A swap on another thread cannot empty it before the id is read.
    return pendingGeneration->id;
}

// Makes the pending generation the published one and returns false when there was none. A thread
// that may complete the move also transfers the shared pointers and releases what is ready. Any
// other thread swaps the raw pointers without the mutex and leaves the two ids for
// syncUniquePointerOwnership; deferOutgoingCleanup has no effect on that route.
bool GraphGenerationManager::swapGenerationsImpl (bool deferOutgoingCleanup)
{
    ensureRetirementProcessingStartedAnyThread();

    if (auto* mm = juce::MessageManager::getInstanceWithoutCreating(); mm != nullptr && mm->isThisTheMessageThread())
    {
        // The exchange takes over a request left by a thread that may not create timers. Away from
        // the message thread such a request is all this call leaves behind.
        if (schedulingRequested.exchange (false, std::memory_order_acq_rel)
            && juce::MessageManager::getInstanceWithoutCreating() != nullptr)
            scheduleRetirementProcessing();
    }
    else
    {
        schedulingRequested.store (true, std::memory_order_release);
    }

    const bool completeMove = mayCompleteOwnershipMove();

    // The mutex before the swap guard, as setPendingGeneration takes them: two
    // publishing threads can then never hold one each.
    std::optional<ScopedLock> lock;

    if (completeMove)
        lock.emplace (mutex);

    for (;;)
    {
        int32_t expected = 0;

        if (swapGuard.compare_exchange_weak (expected, 2, std::memory_order_acq_rel))
            break;

        std::this_thread::yield();
    }

    // Emptying the slot in the same step means that one publication is swapped in once: of two
    // swaps after a single setPendingGeneration, the second finds null and returns false.
    auto* incoming = pendingPublication.exchange (nullptr, std::memory_order_seq_cst);

    if (incoming == nullptr)
    {
        swapGuard.store (0, std::memory_order_release);
        return false;
    }

    incoming->setState (State::Publishing);
    std::atomic_thread_fence (std::memory_order_acquire);
    // From here new readers get the incoming generation. Those that loaded the outgoing one
    // earlier are covered by its reader count and by the hazard slots.
    auto* outgoing = publishedGeneration.exchange (incoming, std::memory_order_seq_cst);
    incoming->setState (State::Live);

    if (outgoing != nullptr)
    {
        outgoing->retired.store (true, std::memory_order_release);
        // Lowered before the generation is offered to the hazard queue. The handler may raise it
        // on another thread straight after, and a later store of false would hide that and keep
        // the generation from being released.
        outgoing->safeToRelease.store (false, std::memory_order_release);

        // When the queue does not take the generation, no hazard pass will report it, so it is
        // parked for processOverflow to find.
        if (! hazardPointers.retireObjectRTSafe (outgoing, Hazards::handler1))
            parkGeneration (outgoing);
    }

    if (! completeMove)
    {
        // Ids are left for the owner thread, and the flag goes up last so that whoever sees it
        // also sees both. Swapping 8 in over 7 records 8 and 7; a first publication records 0 as
        // the old id.
        transferNewId = incoming->id;
        transferOldId = outgoing != nullptr ? outgoing->id : 0;
        ownershipTransferPending.store (true, std::memory_order_release);
        schedulingRequested.store (true, std::memory_order_release);
        swapGuard.store (0, std::memory_order_release);
        return true;
    }

    std::vector<GenerationPtr> toRelease;

    // The published pointer has already moved; this brings the owning slots into line with it.
    if (pendingGeneration.get() == incoming)
    {
        if (currentGeneration != nullptr && currentGeneration.get() == outgoing)
        {
            currentGeneration->setState (State::Retired);

            if (deferOutgoingCleanup)
            {
                // Only the generation this swap displaces can still be the old
                // player's: the ones earlier deferred swaps left behind were
                // replaced in the player since, whether or not a drain ran. They
                // are cleaned up and retired now, so that deferral never keeps
                // more than one displaced generation out of the release path.
                retireDeferredCleanupGenerationsNoLock();
                // Kept out of the retired list, where no extraction can reach it, with its nodes
                // not yet flagged by this swap. The next deferred swap,
                // raiseDestroyingFlagAndDrain or the teardown moves it on.
                deferredCleanupGenerations.push_back (currentGeneration);
            }
            else
            {
                currentGeneration->clearUnifiedNodeConnections();
                appendRetiredNoLock (currentGeneration);
            }
        }

        pendingGeneration->setState (State::Live);
        currentGeneration = std::move (pendingGeneration);
    }

    toRelease = extractRetiredGenerationsReadyForDestructionNoLock (true);
    swapGuard.store (0, std::memory_order_release);
    // Both locks are dropped before the release, so that other publishing threads do not wait
    // while a whole graph is destroyed.
    lock.reset();

    releaseGenerations (toRelease);
    return true;
}

// The second half of a swap made on a thread that could not move ownership. Called off the owner
// thread it reports an assertion and leaves the transfer pending.
void GraphGenerationManager::syncUniquePointerOwnership()
{
    if (! isOwnerThread())
    {
        lumora_logCurrentAssertion (__FILE__, __LINE__);
        return;
    }

    std::vector<GenerationPtr> toRelease;
    {
        const ScopedLock sl (mutex);

        if (! ownershipTransferPending.exchange (false, std::memory_order_acq_rel))
            return;

        // The slots are matched by id. With 8 swapped in over 7, the pending slot must hold 8 for
        // the move to happen, and the current slot is retired only if it holds 7.
        if (pendingGeneration != nullptr && pendingGeneration->id == transferNewId)
        {
            if (currentGeneration != nullptr && currentGeneration->id == transferOldId)
            {
                currentGeneration->setState (State::Retired);
                currentGeneration->clearUnifiedNodeConnections();
                appendRetiredNoLock (currentGeneration);
            }

            currentGeneration = std::move (pendingGeneration);
        }
        else if (currentGeneration != nullptr && currentGeneration->id == transferNewId)
        {
            // The current slot already holds the swapped-in generation, so ownership agrees with
            // the published pointer.
            return;
        }
        else if (transferNewId != 0)
        {
            lumora_logCurrentAssertion (__FILE__, __LINE__);
        }

        toRelease = extractRetiredGenerationsReadyForDestructionNoLock (true);
    }

    releaseGenerations (toRelease);
}

// Gets the owner thread to run syncUniquePointerOwnership and tells whether the transfer is
// complete. Do not call it with the mutex held: the thread it waits for needs that mutex.
bool GraphGenerationManager::drainPendingOwnershipTransferWithin (std::chrono::milliseconds timeout)
{
    if (! ownershipTransferPending.load (std::memory_order_acquire))
        return true;

    const auto isClear = [this] { return ! ownershipTransferPending.load (std::memory_order_acquire); };
    const auto headless = lumora::threading::HeadlessMessageThread::getActive();
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();

    // With no message manager and no worker there is no thread to ask, so the caller does the move
    // itself.
    if (! headless.isWorkerRunning() && mm == nullptr)
    {
        syncUniquePointerOwnership();
        return isClear();
    }

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool firstPass = true;

    while (std::chrono::steady_clock::now() < deadline)
    {
        if (isClear())
            return true;

        if (headless.isWorkerRunning())
        {
            headless.invokeBlocking ([this] { syncUniquePointerOwnership(); return true; }, 25);

            if (isClear())
                return true;
        }
        else if (mm != nullptr && firstPass)
        {
            // Done in the first pass only. Later passes just poll the flag every millisecond, so a
            // busy message thread does not collect a row of identical callbacks.
            if (mm->isThisTheMessageThread())
            {
                syncUniquePointerOwnership();
            }
            else
            {
                // Shared with the callback, because the wait below may give up first and the late
                // signal still needs a living event.
                auto done = std::make_shared<juce::WaitableEvent>();
                lumora::threading::WeakRefDispatchHelper::postWeakRefAsync (
                    this, quiesceState, [done] (GraphGenerationManager* self)
                    {
                        self->syncUniquePointerOwnership();
                        done->signal();
                    });

                const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now());
                // Clamped at 0, because a negative timeout makes a juce::WaitableEvent wait
                // without limit. With 40 ms left this waits 40; past the deadline it returns at
                // once.
                done->wait ((int) std::max<std::int64_t> (0, left.count()));
            }

            if (isClear())
                return true;
        }

        firstPass = false;
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    // One last attempt after the deadline; with a headless worker it can take the call up to 50 ms
    // beyond the timeout.
    if (headless.isWorkerRunning() && ! isClear())
        headless.invokeBlocking ([this] { syncUniquePointerOwnership(); return true; }, 50);
    else if (juce::MessageManager::getInstanceWithoutCreating() == nullptr && ! isClear())
        syncUniquePointerOwnership();

    return isClear();
}

//==============================================================================
// Reading

std::int64_t GraphGenerationManager::getCurrentGenerationId() const noexcept
{
    // Reading is const for the caller, but claiming a hazard slot writes to the hazard manager.
    auto& self = const_cast<GraphGenerationManager&> (*this);
    // The slot keeps isReleasable false while the id is read, so this works without the mutex. The
    // result is -1 when nothing is published or the loaded generation has been retired.
    const Hazards::HazardPointerGuard guard (self.hazardPointers, publishedGeneration);
    auto* generation = guard.get();

    if (generation == nullptr || generation->retired.load (std::memory_order_acquire))
        return -1;

    return (std::int64_t) generation->id;
}

// Returns the published generation only if a slot or the retired list owns it. The caller must
// hold the mutex and may use the pointer only for as long as it does.
GraphGenerationManager::Generation* GraphGenerationManager::usablePublishedGenerationNoLock() const noexcept
{
    auto* published = publishedGeneration.load (std::memory_order_acquire);

    if (published == nullptr || published->retired.load (std::memory_order_acquire))
        return nullptr;

    const auto held = [published] (const GenerationPtr& generation) { return generation.get() == published; };

    // The pending slot counts too: after a swap without the ownership move, the live generation is
    // still owned there.
    if (held (currentGeneration) || held (pendingGeneration)
        || std::any_of (retiredGenerations.begin(), retiredGenerations.end(), held))
        return published;

    return nullptr;
}

bool GraphGenerationManager::hasUsablePublishedGeneration() const
{
    const ScopedLock sl (mutex);
    return usablePublishedGenerationNoLock() != nullptr;
}

// Copies the shared pointers, so the cores stay valid for the caller even if the generation is
// released right after. Entries without a core are left out, and the result is empty when no
// published generation is usable.
GraphGenerationManager::CorePairs GraphGenerationManager::snapshotCurrentGenerationCores() const
{
    const ScopedLock sl (mutex);
    auto* published = usablePublishedGenerationNoLock();

    if (published == nullptr)
        return {};

    CorePairs pairs;
    pairs.reserve (published->coresByNodeId.size());

    for (const auto& [nodeId, core] : published->coresByNodeId)
        if (core != nullptr)
            pairs.emplace_back (nodeId, core);

    return pairs;
}

// Null stands both for an unknown node id and for no usable generation.
std::shared_ptr<LumoraProcessingCore> GraphGenerationManager::getCurrentGenerationCore (uint32_t nodeId) const
{
    const ScopedLock sl (mutex);
    auto* published = usablePublishedGenerationNoLock();

    if (published == nullptr)
        return {};

    const auto it = published->coresByNodeId.find (nodeId);
    return it != published->coresByNodeId.end() ? it->second : nullptr;
}

lumora::ActivePathSetPtr GraphGenerationManager::getCurrentActivePathNodes() const
{
    const ScopedLock sl (mutex);
    auto* published = usablePublishedGenerationNoLock();

    if (published == nullptr)
        return {};

    return published->activePathNodes;
}

// Ties the node to the generation under construction, or to the current one when no BuildScope is
// open, so that its readers count in that generation's drain. The node is left untouched when
// neither exists.
void GraphGenerationManager::registerPlayerOwnedGuardedNode (lumora::graph::GenerationGuardedNode* node)
{
    if (node == nullptr)
        return;

    const ScopedLock sl (mutex);
    Generation* target = buildingGeneration != nullptr ? buildingGeneration : currentGeneration.get();

    if (target == nullptr)
        return;

    // Both are raw pointers into objects the generation shares ownership of; they do not keep
    // those objects alive for the node.
    node->generationReaderCount.store (target->readerCount.get(), std::memory_order_seq_cst);
    node->generationRetiredFlag.store (target->destroyingFlag.get(), std::memory_order_seq_cst);
}

// A caller that keeps the result also postpones the destruction: releasing a generation only drops
// the manager's own references.
GraphGenerationManager::GenerationPtr GraphGenerationManager::getCurrentGenerationShared() const
{
    const ScopedLock sl (mutex);
    return currentGeneration;
}

GraphGenerationManager::GenerationPtr GraphGenerationManager::getPendingGenerationShared() const
{
    const ScopedLock sl (mutex);
    return pendingGeneration;
}

std::vector<GraphGenerationManager::GenerationPtr> GraphGenerationManager::getRetiredGenerationsCopy() const
{
    const ScopedLock sl (mutex);
    return retiredGenerations;
}

size_t GraphGenerationManager::getNumDeferredCleanupGenerations() const
{
    const ScopedLock sl (mutex);
    return deferredCleanupGenerations.size();
}

//==============================================================================
// Retirement

void GraphGenerationManager::onGenerationPassedHazardCheck (Generation* generation)
{
    // Called on whichever thread made the hazard pass, so it frees nothing. It leaves the id for
    // processReleasableIds and then sets safeToRelease, which isReleasable combines with its other
    // checks.
    if (generation == nullptr)
        return;

    // Once safeToRelease is set another thread may release the generation: it
    // is the handler's last touch of it.
    const auto id = generation->id;
    {
        // Passes may run on two threads at once (a hazard guard's fallback, the
        // background thread, the owner): one producer of the id ring at a time.
        const std::lock_guard<std::mutex> guard (releasableProducerMutex);
        const auto write = releasableWriteIndex.load (std::memory_order_relaxed);
        // One slot stays unused to tell a full ring from an empty one: in a ring of 8 with read at
        // 0 and write at 7, next is 0 and the ring counts as full.
        const auto next = (write + 1) % releasableIds.size();

        if (next == releasableReadIndex.load (std::memory_order_acquire))
        {
            // Only the latest id is kept when the ring is full. An id lost this way costs time and
            // not the generation: safeToRelease is still set, so an extraction finds it once it is
            // in the retired list.
            overflowGenerationId.store (id, std::memory_order_release);
            overflowPending.store (true, std::memory_order_release);
        }
        else
        {
            // The id is written before the index moves. The release store of the index is what
            // lets processReleasableIds read the slot with a relaxed load.
            releasableIds[write].store (id, std::memory_order_relaxed);
            releasableWriteIndex.store (next, std::memory_order_release);
            releasableIdsPending.store (true, std::memory_order_release);
        }
    }

    generation->safeToRelease.store (true, std::memory_order_release);
}

// The fallback for a generation the hazard queue did not take. safeToRelease is set here because
// no hazard pass will do it; the reader count and the hazard slots still hold the release back.
// The parking slots contain raw pointers and own nothing.
void GraphGenerationManager::parkGeneration (Generation* generation)
{
    generation->safeToRelease.store (true, std::memory_order_release);
    lumora_logCurrentAssertion (__FILE__, __LINE__);

    for (auto& slot : parkedGenerations)
    {
        Generation* expected = nullptr;

        // The compare-exchange claims an empty slot without a lock, since the swap that parks may
        // be running without the mutex.
        if (slot.compare_exchange_strong (expected, generation, std::memory_order_acq_rel))
        {
            overflowGenerationId.store (generation->id, std::memory_order_release);
            overflowPending.store (true, std::memory_order_release);
            generation->setState (State::Parked);
            generation->retired.store (true, std::memory_order_release);
            return;
        }
    }

    // With no slot free, the nodes are flagged and the readers waited for right here. The owning
    // reference stays where it is.
    lumora_logCurrentAssertion (__FILE__, __LINE__);
    generation->clearUnifiedNodeConnectionsImmediate();
}

// The exchange lets only the first caller choose: a timer on the message thread where there is one
// in a displayed run, a background thread otherwise.
void GraphGenerationManager::ensureRetirementProcessingStarted()
{
    if (retirementStarted.exchange (true, std::memory_order_acq_rel))
        return;

    // The generation handler is installed by the constructor.
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr && ! isBatchMode())
        scheduleRetirementProcessing();
    else
        startBackgroundRetirementProcessing();
}

// A thread that may not start the processing leaves a request instead. retirementStarted stays
// false in that case, so a later call from a suitable thread still starts it.
void GraphGenerationManager::ensureRetirementProcessingStartedAnyThread()
{
    if (retirementStarted.load (std::memory_order_acquire))
        return;

    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr || lumora::message_loop::isJuceMessageThread()
        || lumora::threading::HeadlessMessageThread::getActive().isCallerWorker()
        || lumora::message_loop::detail::t_allowOffThreadGraphBuild)
        ensureRetirementProcessingStarted();
    else
        schedulingRequested.store (true, std::memory_order_release);
}

bool GraphGenerationManager::isBatchMode() const
{
    return lumora::environment::isHeadlessProcess();
}

// Runs the member function later, and only if the manager is still there. The teardown flags are
// tested both when posting and when running, because destruction can begin between the two.
void GraphGenerationManager::postToOwnerThread (void (GraphGenerationManager::*fn)())
{
    if (quiesceState == nullptr || quiesceState->isBeingDestroyed.load (std::memory_order_acquire))
        return;

    lumora::threading::WeakRefDispatchHelper::postWeakRefAsync (this, quiesceState, [fn] (GraphGenerationManager* self)
    {
        if (! self->isDestroying.load (std::memory_order_acquire))
            (self->*fn)();
    });
}

// Arms a fresh timer on the message thread, or posts itself there from another thread. Each owner
// pass ends with this call, so a full interval follows the work of the pass. Without a message
// manager, or in a batch run, the background thread takes the timer's place.
void GraphGenerationManager::scheduleRetirementProcessing()
{
    if (isDestroying.load (std::memory_order_acquire))
        return;

    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr || isBatchMode())
    {
        startBackgroundRetirementProcessing();
        return;
    }

    if (lumora::message_loop::isJuceMessageThread())
    {
        if (cleanupTimer != nullptr)
            cleanupTimer->stopTimer();

        juce::WeakReference<GraphGenerationManager> weak (this);
        std::unique_ptr<juce::Timer> timer = std::make_unique<CleanupTimer> ([weak]
        {
            if (auto* manager = weak.get())
                manager->processRetirementQueueOnMessageThread();
        });
        timer->startTimer (retirementIntervalMs);
        // The old timer may be the one whose callback runs now: it is kept until
        // the next replacement rather than deleted inside its own callback.
        std::swap (cleanupTimer, timer);
        retiredTimer = std::move (timer);
        return;
    }

    postToOwnerThread (&GraphGenerationManager::scheduleRetirementProcessing);
}

void GraphGenerationManager::startBackgroundRetirementProcessing()
{
    if (isDestroying.load (std::memory_order_acquire) || retirementThreadStop.load (std::memory_order_acquire))
        return;

    bool expected = false;

    // Raising this flag is the claim to start the thread, and a caller that loses returns. Every
    // exit after this point without a thread has to lower it again, or no later start could
    // succeed and the destructor would sit out its full second.
    if (! retirementThreadActive.compare_exchange_strong (expected, true, std::memory_order_acq_rel))
        return;

    // Tested again because the destructor may have raised a stop flag between the first test and
    // the claim.
    if (isDestroying.load (std::memory_order_acquire) || retirementThreadStop.load (std::memory_order_acquire))
    {
        retirementThreadActive.store (false, std::memory_order_release);
        return;
    }

    const std::lock_guard<std::mutex> guard (retirementThreadMutex);

    if (retirementThread != nullptr)
    {
        // A thread that has finished its function is still joinable, and destroying a joinable
        // std::thread ends the program. It is therefore joined before it is replaced.
        if (retirementThread->joinable())
        {
            retirementThreadStop.store (true, std::memory_order_release);

            try
            {
                retirementThread->join();
            }
            catch (const std::exception& e)
            {
                std::fprintf (stderr, "[GGM] thread::join failed: %s\n", e.what());
            }

            // Lowered for the next thread, which would otherwise leave at its first test. Once
            // destruction has begun it stays up, because the destructor relies on it.
            if (! isDestroying.load (std::memory_order_acquire))
                retirementThreadStop.store (false, std::memory_order_release);
        }

        retirementThread.reset();
    }

    if (isDestroying.load (std::memory_order_acquire) || retirementThreadStop.load (std::memory_order_acquire))
    {
        retirementThreadActive.store (false, std::memory_order_release);
        return;
    }

    // In a batch run the owner thread's answer to a hand-over is only to start
    // this thread again, so handing over after every pass would start a thread
    // per message-loop turn for as long as the graph lives. There the thread
    // keeps its own 50 ms pace instead.
    const bool handOverToOwner = ! isBatchMode();

    retirementThreadStarts.fetch_add (1, std::memory_order_acq_rel);
    retirementThread = std::make_unique<std::thread> ([this, handOverToOwner]
    {
        while (! retirementThreadStop.load (std::memory_order_acquire))
        {
            // At least one hazard pass is normally made before the hand-over, so work queued
            // before the timer exists is not left waiting for it.
            hazardPointers.processRetirementQueue();

            if (handOverToOwner && juce::MessageManager::getInstanceWithoutCreating() != nullptr)
            {
                postToOwnerThread (&GraphGenerationManager::scheduleRetirementProcessing);
                break;
            }

            std::unique_lock<std::mutex> wakeLock (retirementWakeMutex);
            retirementWake.wait_for (wakeLock, std::chrono::milliseconds (50),
                                     [this] { return retirementThreadStop.load (std::memory_order_acquire); });
        }

        // The thread's last action: from here on another start may claim the flag and join this
        // thread.
        retirementThreadActive.store (false, std::memory_order_release);
    });
}

// All three conditions are needed. The flag says that a hazard pass let the generation go or that
// it was parked; the count covers readers still inside; the last check covers a slot taken since.
// A generation with the flag set and one reader stays in the list.
bool GraphGenerationManager::isReleasable (const Generation& generation) const noexcept
{
    return generation.safeToRelease.load (std::memory_order_acquire)
        && generation.getReaderCount() == 0
        && ! hazardPointers.isHazardous (&generation);
}

// A generation can arrive by two routes, for example through retireLiveGenerationNoLock and then
// the ownership move. A second entry would be a second owning reference, and releasing the first
// would not destroy it.
void GraphGenerationManager::appendRetiredNoLock (const GenerationPtr& generation)
{
    if (generation != nullptr
        && std::find (retiredGenerations.begin(), retiredGenerations.end(), generation) == retiredGenerations.end())
        retiredGenerations.push_back (generation);
}

// Moves out releasable generations, oldest first. With keepNewest it stops once the list is down
// to retiredGenerationsKept: if that were 2, five releasable entries would give up the three
// oldest. An entry still in use is passed over, so a newer one may leave before it.
std::vector<GraphGenerationManager::GenerationPtr>
    GraphGenerationManager::extractRetiredGenerationsReadyForDestructionNoLock (bool keepNewest)
{
    std::vector<GenerationPtr> result;

    for (auto it = retiredGenerations.begin(); it != retiredGenerations.end();)
    {
        if (keepNewest && retiredGenerations.size() <= (size_t) retiredGenerationsKept)
            break;

        if (*it != nullptr && isReleasable (**it))
        {
            (*it)->setState (State::Releasing);
            result.push_back (std::move (*it));
            it = retiredGenerations.erase (it);
        }
        else
        {
            ++it;
        }
    }

    return result;
}

// Called with the mutex released, because dropping the last reference destroys a graph. The vector
// is empty afterwards.
void GraphGenerationManager::releaseGenerations (std::vector<GenerationPtr>& generations)
{
    auto* registry = nodeRegistry.load (std::memory_order_acquire);

    for (auto& generation : generations)
    {
        if (generation == nullptr)
            continue;

        // Copied first, since the reset may destroy the generation. The registry's pins for that
        // id are given up only after the reference has been dropped.
        const auto id = generation->id;
        generation.reset();

        if (registry != nullptr && id != 0)
            registry->releaseGenerationPins (id);
    }

    generations.clear();
}

// One owner pass, started by the timer and posted to the owner thread when called elsewhere. The
// hazard pass comes near the end, so the ids it queues are handled in the next pass.
void GraphGenerationManager::processRetirementQueueOnMessageThread()
{
    if (isDestroying.load (std::memory_order_acquire))
        return;

    if (! isOwnerThread())
    {
        postToOwnerThread (&GraphGenerationManager::processRetirementQueueOnMessageThread);
        return;
    }

    if (schedulingRequested.exchange (false, std::memory_order_acq_rel))
    {
        if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
            scheduleRetirementProcessing();
        else
            startBackgroundRetirementProcessing();
    }

    // Ownership comes first, so that the slots agree with the published pointer before ids are
    // looked up in them.
    syncUniquePointerOwnership();
    processReleasableIds();

    if (deferredNodeCleanupPending.exchange (false, std::memory_order_acq_rel) && ! isShuttingDownApp())
        processDeferredUnifiedNodeCleanup();

    processOverflow();

    hazardPointers.processRetirementQueue();
    releaseLingeringGenerationsWithoutReaders();

    scheduleRetirementProcessing();
}

// Meets the case where a hazard pass reports a displaced generation before its ownership was
// moved: 7 is reported while the current slot still holds it. The slot keeps its reference, so
// slot and retired list both own the generation until the slot is replaced.
bool GraphGenerationManager::retireLiveGenerationNoLock (std::uint64_t id)
{
    bool retired = false;

    for (auto* slot : { &currentGeneration, &pendingGeneration })
    {
        if (*slot != nullptr && (*slot)->id == id)
        {
            (*slot)->clearUnifiedNodeConnections();
            appendRetiredNoLock (*slot);
            retired = true;
        }
    }

    return retired;
}

// The reference moves into the caller's list, so that the destruction can happen after the caller
// has dropped the mutex.
void GraphGenerationManager::takeReleasableRetiredNoLock (std::uint64_t id, std::vector<GenerationPtr>& toRelease)
{
    const auto it = std::find_if (retiredGenerations.begin(), retiredGenerations.end(),
                                  [id] (const GenerationPtr& g) { return g != nullptr && g->id == id; });

    // Released only with all three proofs; otherwise a later extraction finds it.
    if (it != retiredGenerations.end() && isReleasable (**it))
    {
        (*it)->clearUnifiedNodeConnectionsImmediate();
        (*it)->setState (State::Releasing);
        toRelease.push_back (std::move (*it));
        retiredGenerations.erase (it);
    }
}

void GraphGenerationManager::processReleasableIds()
{
    // Lowered before the indices are read, so that an id added during the loop raises it again for
    // the next pass.
    if (! releasableIdsPending.exchange (false, std::memory_order_acq_rel))
        return;

    auto read = releasableReadIndex.load (std::memory_order_relaxed);
    // A fixed end for this batch; ids written later wait for the next pass. In a ring of 8 with
    // read at 6 and write at 1, slots 6, 7 and 0 are handled. During app shutdown the ids are just
    // discarded, and the teardown releases the generations.
    const auto write = releasableWriteIndex.load (std::memory_order_acquire);

    for (; read != write; read = (read + 1) % releasableIds.size())
    {
        const auto id = releasableIds[read].load (std::memory_order_relaxed);

        if (id != 0 && ! isShuttingDownApp())
        {
            std::vector<GenerationPtr> toRelease;
            {
                const ScopedLock sl (mutex);

                retireLiveGenerationNoLock (id);
                takeReleasableRetiredNoLock (id, toRelease);

                auto ready = extractRetiredGenerationsReadyForDestructionNoLock (true);
                std::move (ready.begin(), ready.end(), std::back_inserter (toRelease));
            }
            releaseGenerations (toRelease);
        }

        releasableIds[read].store (0, std::memory_order_relaxed);
    }

    // The producers get the space back only after the whole batch, so a slot is not refilled
    // before it has been read and zeroed.
    releasableReadIndex.store (write, std::memory_order_release);
}

// Looks for the one overflow id among the parked generations, then in the live slots, then in the
// retired list, and stops at the first place that has it. Only the last of these can release it
// here; the others leave it to a later extraction.
void GraphGenerationManager::processOverflow()
{
    if (! overflowPending.exchange (false, std::memory_order_acq_rel) || isShuttingDownApp())
        return;

    const auto id = overflowGenerationId.load (std::memory_order_acquire);
    std::vector<GenerationPtr> toRelease;
    {
        const ScopedLock sl (mutex);
        bool handled = false;

        for (auto& slot : parkedGenerations)
        {
            auto* parked = slot.load (std::memory_order_acquire);

            if (parked == nullptr || parked->id != id)
                continue;

            parked->clearUnifiedNodeConnections();
            slot.store (nullptr, std::memory_order_release);

            // The parked generation stays owned by its one shared reference (the
            // current slot until the ownership move, the retired list after it).
            if (parked->getState() == State::Parked)
                parked->setState (State::Retired);
            else if (parked->getState() != State::Retired)
                lumora_logCurrentAssertion (__FILE__, __LINE__);

            handled = true;
            break;
        }

        if (! handled)
            handled = retireLiveGenerationNoLock (id);

        if (! handled)
            takeReleasableRetiredNoLock (id, toRelease);

        // This can run with the mutex held because the generation handler takes only the producer
        // mutex.
        hazardPointers.processRetirementQueue();
    }

    releaseGenerations (toRelease);
}

void GraphGenerationManager::retireDeferredCleanupGenerationsNoLock()
{
    for (auto& generation : deferredCleanupGenerations)
    {
        if (generation == nullptr)
            continue;

        generation->clearUnifiedNodeConnections();
        appendRetiredNoLock (generation);
    }

    // The retired list owns these generations now, so clearing only drops the extra references.
    deferredCleanupGenerations.clear();
}

// Unlike the regular passes it does not hold back the retiredGenerationsKept newest ones. With
// three retired generations, one of them still read, it releases two and returns 2. Once
// destruction has begun it does nothing and returns 0.
int GraphGenerationManager::releaseUnreadRetiredGenerations()
{
    if (isDestroying.load (std::memory_order_acquire))
        return 0;

    // The pass marks the displaced generations no hazard slot holds as safe.
    hazardPointers.processRetirementQueue();

    std::vector<GenerationPtr> toRelease;
    {
        const ScopedLock sl (mutex);
        toRelease = extractRetiredGenerationsReadyForDestructionNoLock (false);

        const auto stillHeld = [this] (std::uint64_t id)
        {
            if ((currentGeneration != nullptr && currentGeneration->id == id)
                || (pendingGeneration != nullptr && pendingGeneration->id == id))
                return true;

            for (const auto* list : { &retiredGenerations, &deferredCleanupGenerations })
                for (const auto& generation : *list)
                    if (generation != nullptr && generation->id == id)
                        return true;

            return false;
        };

        // A queued node clean-up of a generation that is gone has nothing left to
        // do; without a message-thread pass (a batch run) nothing else drops it.
        deferredNodeCleanups.erase (std::remove_if (deferredNodeCleanups.begin(), deferredNodeCleanups.end(),
                                                    [&] (const DeferredUnifiedCleanupData& record)
                                                    { return ! stillHeld (record.generationId); }),
                                    deferredNodeCleanups.end());
    }

    // Counted before the release, which empties the vector.
    const auto released = (int) toRelease.size();
    releaseGenerations (toRelease);
    return released;
}

// Takes the deferred generations out under the mutex and cleans them up without it, because the
// cleanup may wait for readers. Until the second lock only the local list holds the manager's
// references to them, so no extraction can release one halfway.
void GraphGenerationManager::raiseDestroyingFlagAndDrain()
{
    std::vector<GenerationPtr> local;
    {
        const ScopedLock sl (mutex);
        local.swap (deferredCleanupGenerations);
    }

    if (local.empty())
        return;

    for (auto& generation : local)
        if (generation != nullptr)
            generation->clearUnifiedNodeConnections();

    {
        const ScopedLock sl (mutex);

        for (auto& generation : local)
            appendRetiredNoLock (generation);
    }

    local.clear();
}

// Completes the clean-ups that clearUnifiedNodeConnections recorded on other threads. Each record
// is matched to its generation by id, because the generation may have moved to another slot or
// gone since.
void GraphGenerationManager::processDeferredUnifiedNodeCleanup()
{
    const ScopedLock sl (mutex);

    for (auto it = deferredNodeCleanups.begin(); it != deferredNodeCleanups.end();)
    {
        bool anyNode = false;

        for (auto& ref : it->graphNodeRefs)
        {
            // Null for a node deleted since the record was made.
            if (auto* node = ref.get())
            {
                node->markDestroying();
                anyNode = true;
            }
        }

        std::atomic_thread_fence (std::memory_order_seq_cst);

        // Only a record with live nodes has anything to let settle.
        if (anyNode)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));

        const auto id = it->generationId;
        Generation* found = nullptr;

        if (currentGeneration != nullptr && currentGeneration->id == id)
            found = currentGeneration.get();
        else if (pendingGeneration != nullptr && pendingGeneration->id == id)
            found = pendingGeneration.get();
        else if (const auto r = std::find_if (retiredGenerations.begin(), retiredGenerations.end(),
                                              [id] (const GenerationPtr& g) { return g != nullptr && g->id == id; });
                 r != retiredGenerations.end())
            found = r->get();

        if (found == nullptr)
        {
            // The generation is in none of the searched places, so there is nothing left to wait
            // for and the record is dropped.
            it = deferredNodeCleanups.erase (it);
            continue;
        }

        if (found->getReaderCount() > 0)
        {
            // The wait is passed on so that this thread does not sleep under the mutex for as long
            // as a reader stays. The record remains in the list; releaseUnreadRetiredGenerations
            // drops it once the generation is gone.
            DeferredCleanupManager::getInstance().queueCleanup (found->readerCount, cleanupTaskFor (*found), id);
            ++it;
            continue;
        }

        found->performUnifiedNodeCleanup();
        it = deferredNodeCleanups.erase (it);
    }
}

//==============================================================================
// Teardown

void GraphGenerationManager::performShutdownCleanup()
{
    // Collects the owning references here, so that they can be sorted and released after the mutex
    // is dropped.
    std::vector<GenerationPtr> all;
    {
        const ScopedLock sl (mutex);

        const auto each = [this] (auto&& fn)
        {
            for (auto* slot : { &currentGeneration, &pendingGeneration })
                if (*slot != nullptr)
                    fn (**slot);

            for (auto* list : { &retiredGenerations, &deferredCleanupGenerations })
                for (auto& generation : *list)
                    if (generation != nullptr)
                        fn (*generation);
        };

        each ([] (Generation& g) { g.retired.store (true, std::memory_order_release); });
        // The pointers are emptied after the retired flags go up and before the readers are waited
        // for. Waiting first would let new readers enter a generation already found empty.
        publishedGeneration.store (nullptr, std::memory_order_seq_cst);
        pendingPublication.store (nullptr, std::memory_order_seq_cst);
        each ([] (Generation& g) { g.clearUnifiedNodeConnectionsImmediate(); });

        for (auto* slot : { &currentGeneration, &pendingGeneration })
            if (*slot != nullptr)
                all.push_back (std::move (*slot));

        for (auto* list : { &retiredGenerations, &deferredCleanupGenerations })
        {
            for (auto& generation : *list)
                if (generation != nullptr)
                    all.push_back (std::move (generation));

            list->clear();
        }

        // These are raw pointers; the owning references were collected above, so clearing the
        // slots frees nothing.
        for (auto& slot : parkedGenerations)
            slot.store (nullptr, std::memory_order_release);

        deferredNodeCleanups.clear();
    }

    // A generation still read after the bounded waits is kept alive rather than
    // freed under a reader; a later sweep releases it once its count is zero.
    std::vector<GenerationPtr> releasable;

    for (auto& generation : all)
    {
        // safeToRelease is not asked for, since no later hazard pass may come to set it. The count
        // and the hazard slots are read directly, because the waits above can end with readers
        // still inside.
        if (generation->getReaderCount() == 0 && ! hazardPointers.isHazardous (generation.get()))
        {
            releasable.push_back (std::move (generation));
            continue;
        }

        lumora::logging::write (lumora::logging::Severity::Warn, "GraphGenerationManager",
                                "Generation " + juce::String (generation->id)
                                    + " still has audio-thread readers at teardown; kept alive until they leave");
        // The manager may not outlive this generation. With a null owner,
        // clearUnifiedNodeConnections stops after raising the flags instead of reaching for the
        // manager's mutex.
        generation->owner.store (nullptr, std::memory_order_release);

        auto& lingering = LingeringGenerations::get();
        const std::lock_guard<std::mutex> guard (lingering.lock);
        lingering.generations.push_back (std::move (generation));
    }

    releaseGenerations (releasable);
}

// Counts what every manager in the process left behind, not only this one.
int GraphGenerationManager::getNumLingeringGenerations()
{
    auto& lingering = LingeringGenerations::get();
    const std::lock_guard<std::mutex> guard (lingering.lock);
    return (int) lingering.generations.size();
}

// Each owner pass sweeps the shared list, so one manager releases what another left behind. A
// generation whose readers are still inside stays for a later pass.
void GraphGenerationManager::releaseLingeringGenerationsWithoutReaders()
{
    std::vector<GenerationPtr> toRelease;
    {
        auto& lingering = LingeringGenerations::get();
        const std::lock_guard<std::mutex> guard (lingering.lock);

        for (auto it = lingering.generations.begin(); it != lingering.generations.end();)
        {
            if ((*it)->getReaderCount() == 0)
            {
                toRelease.push_back (std::move (*it));
                it = lingering.generations.erase (it);
            }
            else
            {
                ++it;
            }
        }
    }

    // Destroyed after the lock is dropped, so that node destructors do not hold up another
    // manager's teardown that needs the list.
    toRelease.clear();
}
