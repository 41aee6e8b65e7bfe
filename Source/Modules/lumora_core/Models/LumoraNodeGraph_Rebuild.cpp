// Rebuild coordination: readiness, the requests the coordinator collects, the
// rebuild itself, the deferred-operation timer's work and processed playback.

#include "lumora_core/Models/LumoraNodeGraph.h"

#include "lumora_core/Models/IUnifiedGraphBuilder.h"
#include "lumora_core/Models/LumoraGraphRebuildUpdater.h"
#include "lumora_core/Models/NodeRegistry.h"
#include "lumora_core/Models/NodeTypeUtils.h"
#include "lumora_core/Models/LumoraNodes/LumoraGraphNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraLevelMeterTapProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraOutputNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraOutputProcessingCore.h"
#include "lumora_core/Models/UnifiedGraph/OfflineRenderInput.h"
#include "lumora_core/Models/UnifiedGraph/UnifiedCoreFactory.h"
#include "lumora_core/Models/UnifiedGraph/UnifiedGraphNodes.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/MessageLoopGate.h"
#include "lumora_core/utils/MessageThreadInvoker.h"
#include "lumora_core/utils/TimerCompat.h"

#include <set>

namespace
{
using Reason = GraphRebuildCoordinator::RebuildReason;
using OwnerLock = lumora::threading::PriorityInheritingRecursiveMutex::ScopedLockType;

// Collected requests carry their reasons as one integer. The cast turns it back into the type the
// rebuild calls take; the result need not be one of the named reasons.
constexpr Reason asReason (std::uint32_t bits) noexcept
{
    return static_cast<Reason> (bits);
}
} // namespace

//==============================================================================
// Readiness

bool LumoraNodeGraph::areDependenciesReadyForUnifiedRebuild() const
{
    // Collects the facts here and leaves the decision to the coordinator. Only processed playback
    // is decided on the spot: it holds back every rebuild, so the session is not even asked.
    GraphRebuildCoordinator::DependencyState state;
    state.processedPlaybackActive = isProcessedPlaybackActive();

    if (state.processedPlaybackActive)
        return false;

    state.offlineRenderClone = isOfflineRenderClone.load (std::memory_order_acquire);
    state.forceUnifiedInputPassthrough = forceUnifiedInputPassthrough.load (std::memory_order_acquire);

    // The builder interface does not expose its insert-mode buffer yet: a
    // builder in insert mode is taken to hold one.
    state.insertModeWithBuffer = unifiedGraphBuilder != nullptr && unifiedGraphBuilder->isInsertMode();

    // The session fields are filled only when there is a session, and the headless question is
    // asked only when there is none. The fields of the other branch keep their defaults.
    if (auto* session = getAudioSession())
    {
        state.hasAudioSession = true;
        state.sessionOfflineRendering = session->isOfflineRenderingMode();
        state.sessionHasEdit = session->hasEdit();
        state.sessionPlaybackContextReady = session->isPlaybackContextReady();
        state.sessionHasNonZeroEditLength = session->hasNonZeroEditLength();
    }
    else
    {
        state.headless = GraphRebuildCoordinator::isHeadlessProcess();
    }

    return GraphRebuildCoordinator::areDependenciesReady (state);
}

bool LumoraNodeGraph::hasGenerationManager() const noexcept
{
    return generationPublisher.load (std::memory_order_acquire) != nullptr;
}

void LumoraNodeGraph::markRebuildOwed() noexcept
{
    rebuildCoordinator->markRebuildOwed();
}

// Answers whether a change may be built at once or has to be noted for later. An offline render
// clone needs no session. Any other graph needs a session with an edit, or one in offline
// rendering together with forced input pass-through. Whether the playback context is ready is not
// asked here; rebuildGraphTopology tests that itself.
bool LumoraNodeGraph::isReadyForImmediateRebuild() const
{
    const Lock::ScopedLockType sl (graphLock);

    if (isBatchOperationActive() || ! hasGenerationManager() || ! preparedToPlay.load (std::memory_order_acquire))
        return false;

    if (isOfflineRenderClone.load (std::memory_order_acquire))
        return true;

    auto* session = getAudioSession();
    return session != nullptr
        && ((session->isOfflineRenderingMode() && forceUnifiedInputPassthrough.load (std::memory_order_acquire))
            || session->hasEdit());
}

// Only marks the graph and drops the latency cache. It starts no rebuild, so a caller has to ask
// for one afterwards, as setActiveOutputNode and setProcessedPlaybackMode do.
void LumoraNodeGraph::markTopologyChanged()
{
    rebuildCoordinator->topologyDirty.store (true, std::memory_order_release);
    latencyTopologyVersion.fetch_add (1, std::memory_order_acq_rel);
    invalidateLatencyCache();
}

// The callback writes to a local variable by reference. That holds because the overload below
// calls it before returning on each of its paths and never stores it. False also covers a rebuild
// that was merely put off.
bool LumoraNodeGraph::rebuildGraphTopology()
{
    bool result = false;
    rebuildGraphTopology ([&result] (bool ok) { result = ok; },
                          GraphRebuildCoordinator::GraphTopologyChanged, ChangeOrigin::External);
    return result;
}

void LumoraNodeGraph::assertMessageThreadOrExclusiveAccess() const
{
    // Evaluated for its trace value only: the check enforces nothing.
    juce::ignoreUnused (canBypassMessageThreadCheck());
}

bool LumoraNodeGraph::canBypassMessageThreadCheck() const
{
    return lumora::message_loop::detail::t_allowOffThreadGraphBuild
        || lumora::environment::isHeadlessProcess()
        || isBatchOperationActive()
        || isOfflineRenderClone.load (std::memory_order_acquire);
}

//==============================================================================
// Collecting requests

bool LumoraNodeGraph::RebuildSchedulingTarget::areDependenciesReadyForScheduledRebuild() const
{
    return graph.areDependenciesReadyForUnifiedRebuild();
}

bool LumoraNodeGraph::RebuildSchedulingTarget::shouldDebounceScheduledRebuilds() const
{
    // Debouncing relies on a message manager to fire the timer later, and an offline render clone
    // does not wait for one either.
    return juce::MessageManager::getInstanceWithoutCreating() != nullptr
        && ! graph.isOfflineRenderClone.load (std::memory_order_acquire);
}

// Passes a collected request on in one of three ways: to the updater if there is one, as a direct
// rebuild when the debounce timer fired, or as a posted task. The updater receives the cause and
// the origin but not the collected reasons.
void LumoraNodeGraph::RebuildSchedulingTarget::handOnScheduledRebuild (const GraphRebuildCoordinator::CollectedRequest& request,
                                                                        GraphRebuildCoordinator::HandOnCause cause)
{
    const bool fromTimer = cause == GraphRebuildCoordinator::HandOnCause::debounceTimerFired;

    if (graph.rebuildUpdater != nullptr)
    {
        graph.rebuildUpdater->trigger (fromTimer ? LumoraGraphRebuildUpdater::debounceTimerFired
                                                 : LumoraGraphRebuildUpdater::noMessageManager,
                                       request.origin);
        return;
    }

    // Without an updater, the timer's own call is already a later, separate turn, so the rebuild
    // can run right here.
    if (fromTimer)
    {
        graph.rebuildGraphTopology (nullptr, asReason (request.reasons), request.origin);
        return;
    }

    auto& target = graph;
    // The guard generation is read now and compared when the task runs. If it has changed in
    // between, the task drops its request. The request is captured by value because the parameter
    // is only a reference.
    const auto generation = graph.rebuildCoordinator->getGuardGeneration();
    graph.postInternalTask ([&target, generation, request]
    {
        if (target.rebuildCoordinator->isGuardGenerationCurrent (generation))
            target.rebuildGraphTopology (nullptr, asReason (request.reasons), request.origin);
    });
}

void LumoraNodeGraph::scheduleUnifiedRebuild (GraphRebuildCoordinator::RebuildReason reason, ChangeOrigin origin)
{
    rebuildCoordinator->scheduleRebuild (static_cast<std::uint32_t> (reason), origin);
}

bool LumoraNodeGraph::hasPendingUnifiedRebuild() const
{
    return rebuildCoordinator->debounceRequest.isPending();
}

void LumoraNodeGraph::requestForcedUnifiedRebuildAfterDelay (int milliseconds)
{
    rebuildCoordinator->requestForcedRebuildAfterDelay (milliseconds);
}

// A caller that passes a callback wants the outcome of this very request, so the rebuild runs
// inside the call. The updater offers no way to report back and is used only when nobody waits for
// a result.
void LumoraNodeGraph::requestGraphTopologyRebuild (std::function<void (bool)> onComplete)
{
    if (onComplete != nullptr)
    {
        rebuildGraphTopology (std::move (onComplete), GraphRebuildCoordinator::GraphTopologyChanged, ChangeOrigin::External);
        return;
    }

    if (rebuildUpdater != nullptr)
    {
        rebuildUpdater->trigger (LumoraGraphRebuildUpdater::topologyRebuildRequested, ChangeOrigin::External);
        return;
    }

    rebuildGraphTopology();
}

void LumoraNodeGraph::triggerPendingUnifiedRebuild()
{
    // A graph being destroyed takes no further request, neither through the updater nor directly.
    if (isNodeGraphBeingDestroyed())
        return;

    if (rebuildUpdater != nullptr)
        rebuildUpdater->trigger (LumoraGraphRebuildUpdater::pendingUnifiedRebuild, ChangeOrigin::Internal);
    else
        rebuildGraphTopology (nullptr, GraphRebuildCoordinator::GraphTopologyChanged, ChangeOrigin::Internal);
}

//==============================================================================
// Rebuilding

bool LumoraNodeGraph::isWaitingForPlaybackContext() const
{
    auto* session = getAudioSession();

    // These graphs build without a live playback context, so they never wait for one.
    if (session == nullptr
        || isOfflineRenderClone.load (std::memory_order_acquire)
        || forceUnifiedInputPassthrough.load (std::memory_order_acquire)
        || (unifiedGraphBuilder != nullptr && unifiedGraphBuilder->isInsertMode()))
        return false;

    // Waiting makes sense only when there is an edit whose context is still missing. A session
    // without an edit returns false here and is left to the general dependency check.
    return ! session->isOfflineRenderingMode() && session->hasEdit() && ! session->isPlaybackContextReady();
}

void LumoraNodeGraph::requestPlaybackContextAllocation()
{
    auto* session = getAudioSession();

    // The session is tested before the claim, so a graph without one does not use up the claim.
    if (session != nullptr && rebuildCoordinator->claimPlaybackContextRequest())
        session->ensurePlaybackContextAllocated();
}

// Passes the request through a series of gates and builds only when all are open. A gate that is
// closed either records the request for later or, during destruction, drops it. On each path the
// callback is called once, before the function returns, with false whenever nothing was built
// because of a gate.
void LumoraNodeGraph::rebuildGraphTopology (std::function<void (bool)> onComplete,
                                            GraphRebuildCoordinator::RebuildReason reason, ChangeOrigin origin)
{
    const auto complete = [&onComplete] (bool ok)
    {
        if (onComplete != nullptr)
            onComplete (ok);
    };

    if (isProcessedPlaybackActive())
    {
        // Only the deferred record is filled here, without marking the rebuild as owed.
        // setProcessedPlaybackMode takes the record out and schedules it again when the mode ends.
        rebuildCoordinator->deferredRebuild.add (static_cast<std::uint32_t> (reason), origin);
        complete (false);
        return;
    }

    assertMessageThreadOrExclusiveAccess();

    if (isNodeGraphBeingDestroyed())
    {
        complete (false);
        return;
    }

    if (isBatchOperationActive())
    {
        // The end of the batch runs it once.
        markRebuildOwed();
        complete (false);
        return;
    }

    // Tested ahead of the general dependency check because only this branch asks for the context
    // to be allocated. The rebuild is then scheduled anew as an edit-state change, so the caller's
    // own reason and origin are not carried along.
    if (isWaitingForPlaybackContext())
    {
        requestPlaybackContextAllocation();
        scheduleUnifiedRebuild (GraphRebuildCoordinator::EditStateChanged, ChangeOrigin::Internal);
        complete (false);
        return;
    }

    if (! areDependenciesReadyForUnifiedRebuild())
    {
        // Two things are kept: the record holds the reason and origin for a replay, and the owed
        // mark tells later passes that a rebuild is still outstanding.
        rebuildCoordinator->deferredRebuild.add (static_cast<std::uint32_t> (reason), origin);
        markRebuildOwed();
        complete (false);
        return;
    }

    // The player the rebuild publishes into exists before it runs.
    playerSwapManager->ensurePlayer (playerRateRange());

    // The generation a publication displaced stays untouched until the rebuild
    // has installed its graph; then (also when the rebuild throws) it is cleaned
    // up and joins the release path, whichever caller asked for the rebuild.
    struct DeferredCleanupDrain
    {
        LumoraNodeGraph& graph;
        ~DeferredCleanupDrain() { graph.drainDeferredGenerationCleanup(); }
    };

    // The lambda limits the life of the drain object. The result is formed first, then the cleanup
    // runs, and only after that is the result looked at, so the cleanup is over before the
    // callback hears anything.
    const auto result = [&]
    {
        const DeferredCleanupDrain drain { *this };
        return rebuildGraphTopologyWithValidation (reason, origin);
    }();

    if (result.ok())
    {
        // Set before the callback, so a caller told of success finds the player marked ready.
        playerSwapManager->setGraphReady (true);
        complete (true);
        return;
    }

    // Reported as true although the result is not ok, and returned before the failure branch, so a
    // graph without an output does not stay owed and logs no warning.
    if (result.type == GraphResult::NoOutputNode)
    {
        // Nothing to play, and nothing wrong: the ready flag is left as it was.
        complete (true);
        return;
    }

    // Deferred results are left out because the places that produce them have already marked the
    // rebuild as owed. Adding them here would also log a normal delay as a failure.
    if (! result.deferred)
    {
        // Kept with its reason and origin: the rebuild stays owed.
        rebuildCoordinator->deferredRebuild.add (static_cast<std::uint32_t> (reason), origin);
        markRebuildOwed();

        const auto codeName = GraphResult::getErrorName (static_cast<int> (result.type));
        // Rate-limited because an owed rebuild is tried again and may keep failing for the same
        // reason.
        lumora::logging::warningRateLimited ("LumoraNodeGraph", codeName,
                                             "Unified graph rebuild failed: " + codeName + " - " + result.message, 60000);
    }

    complete (false);
}

SafeNodePlayer::RateRange LumoraNodeGraph::playerRateRange() const noexcept
{
    return isOfflineRenderClone.load (std::memory_order_acquire) ? SafeNodePlayer::RateRange::offlineRender
                                                                  : SafeNodePlayer::RateRange::preview;
}

// Sets a flag and nothing more. rebuildUnifiedGraphTopology clears it before each build and
// handleBuildWithoutRoot reads it afterwards, so only a request made during the build has an
// effect.
void LumoraNodeGraph::requestChainRetry() noexcept
{
    chainRetryRequested.store (true, std::memory_order_release);
}

void LumoraNodeGraph::handleBuildWithoutRoot (bool retryWasPostedBefore)
{
    // Reads and clears the request in one step. A build that failed without asking for a retry
    // ends here.
    if (! chainRetryRequested.exchange (false, std::memory_order_acq_rel))
        return;

    // Offline and pass-through graphs keep a usable player for the render.
    if (isOfflineRenderClone.load (std::memory_order_acquire) || forceUnifiedInputPassthrough.load (std::memory_order_acquire))
        if (playerSwapManager->getCurrentPlayer() != nullptr)
            playerSwapManager->setGraphReady (true);

    bool expected = false;

    // A first failure sets chainRetryPosted and posts the task. The build that follows finds the
    // flag set, passes true as retryWasPostedBefore and returns here, so the retry does not post
    // another one straight away.
    if (retryWasPostedBefore || ! chainRetryPosted.compare_exchange_strong (expected, true, std::memory_order_acq_rel))
        return;

    // The task may run after the graph has gone or begun its destruction, so both are checked
    // before anything is touched.
    juce::WeakReference<LumoraNodeGraph> weak (this);
    postInternalTask ([weak]
    {
        auto* graph = weak.get();

        if (graph == nullptr || graph->isNodeGraphBeingDestroyed())
            return;

        // Marked as changed first, so the forced rebuild is not scheduled for a graph that still
        // looks up to date.
        graph->markTopologyChanged();
        graph->scheduleUnifiedRebuild (GraphRebuildCoordinator::ForcedRebuild, ChangeOrigin::Internal);
    });
}

// The reason and origin are not used here; rebuildGraphTopology keeps them for its own record when
// the build fails.
GraphResult LumoraNodeGraph::rebuildGraphTopologyWithValidation (GraphRebuildCoordinator::RebuildReason, ChangeOrigin)
{
    assertMessageThreadOrExclusiveAccess();

    // Asked again although rebuildGraphTopology has just checked, because the player was set up in
    // between and the session or the flags may have changed. A deferral from here is recorded as
    // an internal topology change.
    if (! areDependenciesReadyForUnifiedRebuild())
    {
        rebuildCoordinator->deferredRebuild.add (GraphRebuildCoordinator::GraphTopologyChanged, ChangeOrigin::Internal);
        markRebuildOwed();
        return GraphResult::deferral (GraphResult::ResourceAllocation, dependenciesNotReadyMessage);
    }

    // Any other mode is refused with an error that is not a deferral, so the caller logs it and
    // keeps the rebuild owed.
    if (isUnifiedGraphMode())
        return rebuildUnifiedGraphTopology();

    return GraphResult::error (GraphResult::ValidationError, "Non-unified graph mode not supported");
}

// Maps the guard's state to a result. Acquired is tested first, deferred means another run will
// take care of it, and what remains is a real refusal that the caller treats as a failure.
GraphResult LumoraNodeGraph::resultForUnacquiredGuard (const GraphRebuildCoordinator::RebuildGuard& guard)
{
    if (guard.acquired)
        return GraphResult::success();

    if (guard.deferred)
        return GraphResult::deferral (GraphRebuildCoordinator::blockedByConcurrentOperation, rebuildDeferredMessage);

    return GraphResult::error (GraphRebuildCoordinator::blockedByConcurrentOperation,
                               GraphRebuildCoordinator::blockedRebuildMessage);
}

GraphResult LumoraNodeGraph::rebuildUnifiedGraphTopology()
{
    // Held from before the guard until the rebuild returns; the snapshot takes
    // graphLock after it.
    const OwnerLock ownerScope (rebuildCoordinator->ownerLock);

    // Declared after the owner lock and therefore destroyed before it, so the guard is given back
    // while the lock is still held.
    const GraphRebuildCoordinator::RebuildGuard guard (this, GraphRebuildCoordinator::unifiedRebuildLabel, true, 0);

    if (! guard.acquired)
    {
        // A deferred rebuild is left to a run that has been asked for already;
        // until that run builds, the rebuild is owed.
        if (guard.deferred)
            markRebuildOwed();

        return resultForUnacquiredGuard (guard);
    }

    // Cleared before the snapshot: an edit made while building owes a new rebuild.
    rebuildCoordinator->pendingTopologyRebuild.store (false, std::memory_order_release);
    rebuildCoordinator->topologyDirty.store (false, std::memory_order_release);

    // Puts back what was cleared above: a build that fails leaves the graph dirty and the rebuild
    // owed. Any failure after the clearing has to leave through this helper.
    const auto fail = [this] (GraphResult::ErrorType type, const juce::String& message)
    {
        markRebuildOwed();
        rebuildCoordinator->topologyDirty.store (true, std::memory_order_release);
        return GraphResult::error (type, message);
    };

    // A retry is posted at most once per series of builds that keep failing.
    const bool retryWasPosted = chainRetryPosted.exchange (false, std::memory_order_acq_rel);
    // Drops a request left over from an earlier build, so handleBuildWithoutRoot sees only what
    // this build asks for.
    chainRetryRequested.store (false, std::memory_order_release);

    // Does not go through the helper, so both marks stay cleared: without an output there is
    // nothing to build until the graph changes again. With a build step set, this test is skipped
    // and the step decides.
    if (unifiedBuildStep == nullptr && findOutputNodeId() == 0)
        return GraphResult::error (GraphResult::NoOutputNode, "No output nodes available");

    // A build step takes the place of the snapshot, the build and the publication together. The
    // transport is therefore captured before the step runs, as the swap may happen anywhere inside
    // it.
    if (unifiedBuildStep != nullptr)
    {
        const TransportSnapshot transport = captureTransportForRebuild();
        const auto stepResult = unifiedBuildStep();

        if (! stepResult.ok())
            return fail (stepResult.type, stepResult.message);

        completedUnifiedBuilds.fetch_add (1, std::memory_order_acq_rel);
        restoreTransportAfterRebuild (transport);
        return stepResult;
    }

    auto candidate = buildUnifiedGeneration (createGraphBuildSnapshot());

    if (candidate == nullptr)
    {
        // Runs before the failure is returned, because the retry request belongs to this build and
        // would be cleared by the next one.
        handleBuildWithoutRoot (retryWasPosted);
        return fail (GraphResult::AudioProcessing, "Unified graph build produced no generation");
    }

    // Captured after the build and right before the swap, so the time spent building is not lost.
    // If building starts at 10.0 seconds and ends at 10.4 while playing, the preview is put back
    // to 10.4.
    const TransportSnapshot transport = captureTransportForRebuild();
    const bool builtFromCores = unifiedGraphBuilder == nullptr;

    if (! publishCandidateAndSwap (std::move (candidate)))
        return fail (GraphResult::AudioProcessing, "Unified graph generation could not be published");

    // Without a builder nothing else feeds the player: it plays the new root.
    if (builtFromCores)
        if (auto* manager = getGenerationManager())
            installPlayerForGeneration (manager->getCurrentGenerationShared());

    // Counted only once the generation is published, so failed and deferred rebuilds do not show
    // in the number.
    completedUnifiedBuilds.fetch_add (1, std::memory_order_acq_rel);
    restoreTransportAfterRebuild (transport);
    return GraphResult::success();
}

// Notes what the swap might disturb. Without a session or an edit the snapshot goes back
// untouched, and restoreTransportAfterRebuild then leaves the transport alone.
LumoraNodeGraph::TransportSnapshot LumoraNodeGraph::captureTransportForRebuild() const
{
    TransportSnapshot snapshot;
    auto* session = getAudioSession();

    if (session == nullptr || ! session->hasEdit())
        return snapshot;

    snapshot.withEdit = true;
    snapshot.playing = session->isTransportPlaying();
    snapshot.positionSeconds = session->getTransportPositionSeconds();
    snapshot.offline = session->isOfflineRenderingMode();

    // The playing state has been stored by now, so it can be withdrawn from the end-of-file logic
    // while the graph is swapped. Restoring the transport arms that logic again; an offline render
    // is left out.
    if (snapshot.playing && ! snapshot.offline)
        session->publishTransportPlayingForEof (false);

    return snapshot;
}

// The session and its edit are looked up afresh, since either may have gone while the graph was
// being rebuilt.
void LumoraNodeGraph::restoreTransportAfterRebuild (const TransportSnapshot& snapshot)
{
    auto* session = getAudioSession();

    if (! snapshot.withEdit || session == nullptr || ! session->hasEdit())
        return;

    // The one place a rebuild puts the preview transport back; its playback
    // context is asked for through the graph's manager when there is one.
    if (! snapshot.offline)
    {
        if (transportContextManager != nullptr)
            transportContextManager->ensureContextAllocated ("restore transport after unified rebuild", false);
        else
            session->ensurePlaybackContextAllocated();
    }

    // The swap leaves the preview where it was, and playing when it played.
    session->seekTransportToSeconds (snapshot.positionSeconds);

    // Playback starts only after the seek, so it does not begin at the wrong place. Arming the
    // end-of-file logic comes last, when the transport is running from the restored position.
    if (snapshot.playing)
    {
        session->playTransportForce();
        session->rearmEofAfterTransportRestore();
    }
}

void LumoraNodeGraph::setUnifiedBuildStep (UnifiedBuildStep step)
{
    // The same lock is held throughout a rebuild, so another thread cannot replace the step while
    // it runs. Passing an empty step brings back the normal build.
    const Lock::ScopedLockType sl (rebuildCoordinator->ownerLock);
    unifiedBuildStep = std::move (step);
}

// An empty pointer means that the build gave nothing to publish; rebuildUnifiedGraphTopology turns
// it into a failure and may post a retry.
std::shared_ptr<lumora::GraphGeneration> LumoraNodeGraph::buildUnifiedGeneration (const NodeRegistry::GraphBuildSnapshot& snapshot)
{
    // Without a unified graph builder only a graph that plays its offline input
    // (forced input pass-through) is built: straight from the generation's cores
    // into a lightweight graph.
    if (unifiedGraphBuilder == nullptr)
    {
        if (! isPreparedToPlay() || ! isForceUnifiedInputPassthrough())
            return {};

        // Preparation and pass-through were both checked just above, hence the two fixed true
        // values.
        auto generation = buildGraphGeneration (snapshot.resolveOutputNodeId(), snapshot, true, true, getAudioSession());

        if (generation == nullptr)
            return {};

        buildLightweightGraphFromCores (generation.get());

        // A generation without a root node could be published but not played, so on this path it
        // counts as no generation.
        if (generation->rootNode == nullptr)
            return {};

        return generation;
    }

    return buildGraphGeneration (snapshot.resolveOutputNodeId(), snapshot, isPreparedToPlay(),
                                 isForceUnifiedInputPassthrough(), getAudioSession());
}

std::shared_ptr<LumoraProcessingCore> LumoraNodeGraph::offlineInputCoreFor (NodeID id)
{
    {
        // The core is reused only for the same input node id, so successive builds share one core
        // instead of making a new one each time.
        const std::lock_guard<std::mutex> lock (offlineInputCoreMutex);
        if (offlineInputCore != nullptr && offlineInputCore->getNodeId() == id)
            return offlineInputCore;
    }

    // Made outside the mutex: a core's construction may wait for the message thread.
    auto made = std::make_shared<OfflineRenderInputCore> (id, offlineInputStaging);

    // The mutex was free during construction, so another thread may have stored a core for the
    // same id. In that case the stored one wins and the new one is discarded, and both callers get
    // the same core. The returned pointer is copied while the mutex is still held.
    const std::lock_guard<std::mutex> lock (offlineInputCoreMutex);
    if (offlineInputCore == nullptr || offlineInputCore->getNodeId() != id)
        offlineInputCore = std::move (made);
    return offlineInputCore;
}

// Turns a snapshot into cores and connected graph nodes without touching the generation in use. It
// works on the snapshot's records, not on the live connections. The result is null only outside
// unified mode. The two unnamed parameters have no influence on the build.
std::shared_ptr<GraphGenerationManager::Generation> LumoraNodeGraph::buildGraphGeneration (NodeID outputNodeId,
                                                                                          const NodeRegistry::GraphBuildSnapshot& snapshot,
                                                                                          bool /*prepared*/,
                                                                                          bool forceInputPassthrough,
                                                                                          lumora::IAudioSession* /*session*/)
{
    namespace NTU = Lumora::Utils::NodeTypeUtils;

    assertMessageThreadOrExclusiveAccess();

    if (! isUnifiedGraphMode())
        return {};

    auto generation = std::make_shared<GraphGenerationManager::Generation> (nullptr);

    // A graph without connections gives a generation with no cores and no active path rather than
    // null, so the caller does not see it as a failed build at this point.
    if (snapshot.connections.empty())
        return generation;

    generation->connections = snapshot.connections;

    // Null for an id that the snapshot has no record of, for instance one mentioned only by a
    // connection; callers have to test for it.
    const auto findRecord = [&snapshot] (NodeID id) -> const NodeRegistry::GraphBuildNodeSnapshot*
    {
        for (const auto& record : snapshot.nodes)
            if (record.id == id)
                return &record;

        return nullptr;
    };

    const auto isTapRecord = [&findRecord] (NodeID id)
    {
        const auto* record = findRecord (id);
        return record != nullptr && (NTU::isTapNode (record->normalizedType) || NTU::isTapNode (record->type));
    };

    // The nodes: everything upstream of the requested output and the taps it feeds
    // directly form the active path; further outputs, taps and side-chain sources
    // are built too.
    std::set<NodeID> chosen;
    lumora::unified::walkUpstream (outputNodeId, snapshot.connections, chosen);

    // Connections are followed downstream only into taps. If node 2 is chosen and feeds tap 7 and
    // an ordinary node 8, then 7 joins and 8 does not.
    for (const auto& c : snapshot.connections)
        if (chosen.count (c.sourceNodeId) != 0 && isTapRecord (c.destNodeId))
            chosen.insert (c.destNodeId);

    // The active path is copied at this moment, before other outputs, taps and side-chain sources
    // join the chosen nodes. Moved further down, it would report nodes that the requested output
    // does not depend on.
    auto activePath = std::make_shared<lumora::ActivePathSet>();
    activePath->max_load_factor (1.0f);
    activePath->insert (chosen.begin(), chosen.end());
    generation->activePathNodes = activePath;

    // An output not yet chosen brings in its whole upstream chain. A tap is only added by itself;
    // the loop over the connections below fetches what feeds it.
    for (const auto& record : snapshot.nodes)
    {
        if ((record.type == "Output" || record.normalizedType == "Output") && chosen.count (record.id) == 0)
            lumora::unified::walkUpstream (record.id, snapshot.connections, chosen);
        else if (NTU::isTapNode (record.normalizedType) || NTU::isTapNode (record.type))
            chosen.insert (record.id);
    }

    for (const auto& c : snapshot.connections)
        if (isTapRecord (c.destNodeId) && c.sourceNodeId != 1)
            lumora::unified::walkUpstream (c.sourceNodeId, snapshot.connections, chosen);

    // Gathered in a list first, because walking upstream adds to the chosen set and should not do
    // so while that set is being iterated. A side-chain id of 0 means the node has none.
    std::vector<NodeID> sidechainSources;

    for (const auto id : chosen)
        if (const auto* record = findRecord (id); record != nullptr && record->sidechainNodeId != 0
                                                  && chosen.count (record->sidechainNodeId) == 0)
            sidechainSources.push_back (record->sidechainNodeId);

    for (const auto id : sidechainSources)
        lumora::unified::walkUpstream (id, snapshot.connections, chosen);

    // A core and a graph node for each chosen node, in ascending id order.
    const bool offlineInput = forceInputPassthrough || isOfflineRenderingMode();

    for (const auto id : chosen)
    {
        const auto* record = findRecord (id);

        // A chosen id can come from a connection alone; with no record there is no type to build
        // from.
        if (record == nullptr)
            continue;

        // Input sources become part of the graph only when it is fed offline. The connections from
        // them stay in the generation although no node is made for them.
        if (record->isInputSource && ! offlineInput)
            continue;

        if (record->normalizedType.isEmpty())
            continue;

        std::shared_ptr<LumoraProcessingCore> core;

        if (record->normalizedType == "InputSource")
        {
            if (offlineInput)
                core = offlineInputCoreFor (id);
        }
        else
        {
            core = lumora::unified::getOrCreateCoreForType (*nodeRegistry, record->normalizedType, id);
        }

        // Nodes for which no core could be had are left out one by one; the rest of the generation
        // is still built.
        if (core == nullptr)
            continue;

        // A new or reused Output core renders with the Output node's word length.
        if (auto output = std::dynamic_pointer_cast<OutputProcessingCore> (core))
            if (auto node = std::dynamic_pointer_cast<LumoraNodes::LumoraOutputNode> (nodeRegistry->tryGetNodeHandle (id)))
                output->setDitherBitDepth (node->getDitherBitDepth());

        auto graphNode = std::make_unique<LumoraGraphNode> (core, id);
        lumora::graph::applyGenerationIdToNode (graphNode.get(), generation->id, generation->readerCount, generation->destroyingFlag);

        generation->coresByNodeId[id] = core;
        generation->orderedCores.push_back (core);
        // The map keeps a plain pointer while the vector owns the node. The pointer has to be
        // taken before the move in the next statement and is valid as long as the generation keeps
        // the node.
        generation->graphNodesById[id] = graphNode.get();
        generation->graphNodes.push_back (std::move (graphNode));

        // A meter is as wide as the highest channel index in use on either side of its
        // connections, plus one. Connections 0 to 0 and 1 to 1 give 2 channels, and a single one
        // from 0 to 3 gives 4. With no incoming connection the count is left alone.
        if (auto meter = std::dynamic_pointer_cast<LumoraLevelMeterTapProcessingCore> (core))
        {
            int channels = 0;

            for (const auto& c : snapshot.connections)
                if (c.destNodeId == id)
                    channels = juce::jmax (channels, c.sourceChannel + 1, c.destChannel + 1);

            if (channels > 0)
                meter->setTapInputChannelCount (channels);
        }
    }

    // Connected only after the loop, when each node exists: nodes are made in id order, and a
    // connection may lead to a higher id.
    connectUnifiedNodesToGenerationCores (generation.get());
    return generation;
}

//==============================================================================
// Deferred operations

bool LumoraNodeGraph::isDeferredOperationTimerRunning() const
{
    return rebuildCoordinator->isDeferredOperationTimerRunning();
}

void LumoraNodeGraph::onDeferredOperationTimer()
{
    if (isNodeGraphBeingDestroyed())
        return;

    // The latency memo is dropped on every pass; a pass that finds the graph
    // busy leaves it to the next one rather than stall the message thread.
    if (const Lock::ScopedTryLockType sl (graphLock); sl.isLocked())
        latencyCalculator->invalidateCache();

    // Queued operations go first, so a rebuild triggered below is asked for after they have been
    // handled.
    if (deferredOperationFifo.getNumReady() > 0)
        processDeferredOperations();

    // An owed rebuild runs once its dependencies are there.
    if (rebuildUpdater != nullptr && isTopologyRebuildPending() && ! isBatchOperationActive()
        && hasGenerationManager() && unifiedGraphBuilder != nullptr
        && areDependenciesReadyForUnifiedRebuild())
        rebuildUpdater->trigger (LumoraGraphRebuildUpdater::deferredOperationTimer, ChangeOrigin::Internal);

    // Runs on each pass whether or not a rebuild was triggered, and passes on whether audio is
    // being processed at this moment.
    nodeRegistry->cleanupRetiredNodes (activelyProcessing.load (std::memory_order_acquire));

    if (graphMode != nullptr)
        graphMode->pruneHistory();
}

//==============================================================================
// Processed playback

void LumoraNodeGraph::setProcessedPlaybackMode (bool shouldBeActive)
{
    // Saved before the mode is switched on, so the states are those from before processed
    // playback. On the way out the flag is lowered first and the states are restored after it.
    if (shouldBeActive)
        nodeRegistry->saveProcessedModeBypassStates();

    // Has to be stored before the scheduling below, because the readiness check and
    // rebuildGraphTopology both refuse to build while this flag is set.
    rebuildCoordinator->processedPlaybackActive.store (shouldBeActive, std::memory_order_seq_cst);

    if (! shouldBeActive && ! nodeRegistry->tryRestoreProcessedModeBypass())
        retryProcessedModeBypassRestore (1);

    // Without a builder, switching the mode asks for no rebuild in either direction.
    if (unifiedGraphBuilder == nullptr)
        return;

    markTopologyChanged();
    scheduleUnifiedRebuild (GraphRebuildCoordinator::GraphTopologyChanged, ChangeOrigin::Internal);

    if (! areDependenciesReadyForUnifiedRebuild())
        return; // what was held back stays recorded

    // Takes the collected requests out of the record. An edit refused by rebuildGraphTopology
    // during processed playback was stored there with its reason and origin, and is scheduled
    // again with both once the mode is off.
    const auto replay = rebuildCoordinator->takeDeferredRebuildForReplay();

    if (replay.pending)
        scheduleUnifiedRebuild (asReason (replay.reasons), replay.origin);
}

// Called with attempt 1 after the first restore failed; each further failure registers the next
// attempt with a number one higher. The chain ends on success or when the graph goes. Without a
// message manager it never starts.
void LumoraNodeGraph::retryProcessedModeBypassRestore (int attempt)
{
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr || isNodeGraphBeingDestroyed())
        return;

    // The first 50 retries follow each other closely; after them the restore
    // keeps being tried, less often, so the saved states are never left behind.
    const int delayMs = attempt <= processedModeBypassFastRetries ? processedModeBypassRetryMs : processedModeBypassSlowRetryMs;

    juce::WeakReference<LumoraNodeGraph> weak (this);
    TimerCompat::GlobalTimerManager::getInstance().registerTimer (delayMs, [weak, attempt]
    {
        auto* graph = weak.get();

        if (graph == nullptr || graph->isNodeGraphBeingDestroyed() || graph->nodeRegistry->tryRestoreProcessedModeBypass())
            return;

        // Tested for equality so that the warning appears once in a chain. Attempt 50 is the last
        // with the short delay and writes it; attempt 51 is the first with the long one.
        if (attempt == processedModeBypassFastRetries)
            lumora::logging::write (lumora::logging::Severity::Warn, "LumoraNodeGraph",
                                    "Processed playback bypass restore still blocked after "
                                        + juce::String (processedModeBypassFastRetries)
                                        + " retries; retrying every " + juce::String (processedModeBypassSlowRetryMs) + " ms");

        graph->retryProcessedModeBypassRestore (attempt + 1);
    });
}
