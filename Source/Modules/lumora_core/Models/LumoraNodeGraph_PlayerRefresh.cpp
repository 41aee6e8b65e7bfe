// The node player's refresh from the published generation, the minimal
// generation, and the session speed changes that ask for a refresh.

#include "lumora_core/Models/LumoraNodeGraph.h"

#include "lumora_core/Models/AudioPathValidation.h"
#include "lumora_core/Models/GraphRebuildCoordinator.h"
#include "lumora_core/Models/NodeRegistry.h"
#include "lumora_core/Models/SilentGraphNodes.h"
#include "lumora_core/utils/ILumoraAppServices.h"
#include "lumora_core/utils/LumoraCoreContext.h"
#include "lumora_core/utils/MessageLoopGate.h"

#include <cmath>

namespace
{
/** Plays a generation's root without owning the root: it holds the generation
    itself, so a generation that has been displaced stays alive (root and all) for
    as long as a player can still process this node. */
class DirectReferenceNode final : public lumora::graph::Node
{
public:
    // The root is read from the member, since the parameter has already been moved from. This
    // relies on generation being declared before root, as members are initialised in declaration
    // order.
    explicit DirectReferenceNode (std::shared_ptr<GraphGenerationManager::Generation> generationToHold)
        : generation (std::move (generationToHold)),
          root (generation != nullptr ? generation->rootNode : nullptr)
    {
    }

    // Naming the root as a direct input lets the player find the generation's whole graph through
    // this node and process the root first.
    std::vector<lumora::graph::Node*> getDirectInputNodes() override
    {
        if (root == nullptr)
            return {};

        return { root };
    }

    lumora::graph::NodeProperties getNodeProperties() override
    {
        // Reports the root's own properties, so channel count and latency look the same as if the
        // root were played directly. The values below apply only when there is no root.
        if (root != nullptr)
            return root->getNodeProperties();

        lumora::graph::NodeProperties properties;
        properties.hasAudio = true;
        properties.hasMidi = false;
        properties.numberOfChannels = 2;
        properties.latencyNumSamples = 0;
        properties.nodeID = 0;
        return properties;
    }

    // With no root there is nothing to wait for, and process can write silence straight away.
    bool isReadyToProcess() override { return root == nullptr || root->isReadyToProcess(); }

    // Nothing to set up: the node keeps no buffers of its own and writes into those of the
    // context.
    void prepareToPlay (const lumora::graph::PlaybackInitialisationInfo&) override {}

    void process (ProcessContext& context) override
    {
        auto& out = context.buffers;

        if (root == nullptr)
        {
            lumora::graph::clearView (out.audio);
            out.midi.clear();
            return;
        }

        // Normally the player has processed the root (its direct input) already; then this does nothing.
        root->process (context.numSamples, context.referenceSampleRange);
        auto rootOutput = root->getProcessedOutput();
        const auto channels = std::min (rootOutput.audio.getNumChannels(), out.audio.getNumChannels());
        const auto frames = std::min (rootOutput.audio.getNumSamples(), out.audio.getNumSamples());

        // With no overlap nothing can be copied, so the output is silenced explicitly and the
        // root's MIDI for this block is dropped as well.
        if (channels == 0 || frames == 0)
        {
            lumora::graph::clearView (out.audio);
            out.midi.clear();
            return;
        }

        lumora::graph::copyOverlap (rootOutput.audio, out.audio);

        if (! rootOutput.midi.isEmpty())
            out.midi.copyFrom (rootOutput.midi);
    }

private:
    // This reference is what keeps root valid. It must live as long as the node, because root
    // points into the generation.
    std::shared_ptr<GraphGenerationManager::Generation> generation;
    lumora::graph::Node* root = nullptr;
};

/** A root without inputs that plays silence on 2 channels and no MIDI. */
class MinimalPassThroughNode final : public lumora::SilentRootNode
{
public:
    MinimalPassThroughNode() noexcept : lumora::SilentRootNode (0) {}

    void process (ProcessContext& context) override
    {
        lumora::graph::clearView (context.buffers.audio);
        context.buffers.midi.clear();
    }
};
} // namespace

//==============================================================================
// Installing a player for a generation

bool LumoraNodeGraph::hasPendingPresetOrFileLoads() const
{
    // A missing context or missing services count as nothing pending, so the refresh is not held
    // up by them.
    auto* services = coreContext != nullptr ? coreContext->appServices : nullptr;
    return services != nullptr && (services->getPresetToLoad().isNotEmpty() || ! services->getAudioFilesToLoad().isEmpty());
}

// Builds a complete player for the generation's root and only then swaps it in. Each failed check
// returns false before the swap, leaving the current player in place.
bool LumoraNodeGraph::installPlayerForGeneration (std::shared_ptr<GraphGenerationManager::Generation> generation)
{
    if (generation == nullptr || generation->rootNode == nullptr)
        return false;

    const auto channels = generation->rootNode->getNodeProperties().numberOfChannels;

    // Accepts 1 to 64 channels, both included; the root is asked before any player is created.
    if (channels < 1 || channels > 64)
        return false;

    const auto rate = preparedSampleRate.load (std::memory_order_acquire);
    const auto block = preparedBlockSize.load (std::memory_order_acquire);

    // The new player gets its node before the swap manager's lock is taken.
    auto player = std::make_shared<SafeNodePlayer> (playerRateRange());
    // The move hands this function's reference to the node, so from here the player keeps the
    // generation alive and the local pointer is empty.
    player->setNode (std::make_unique<DirectReferenceNode> (std::move (generation)), rate, block);

    if (! player->isValid())
        return false;

    // Fetched before the install, since afterwards the manager holds the new player. This extra
    // reference keeps the old one from being destroyed during the swap. Without a message manager
    // it is released when this function returns.
    auto previous = playerSwapManager->getCurrentPlayer();
    playerSwapManager->installReplacementPlayer (std::move (player));

    // The old player is let go on the message thread, not inside the swap.
    if (previous != nullptr && juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        postInternalTask ([kept = std::move (previous)]() mutable { kept.reset(); });

    return true;
}

//==============================================================================
// The refresh

void LumoraNodeGraph::updateNodePlayerFromGeneration()
{
    // This method is the gate: it decides whether and on which thread a refresh may run, and
    // updateNodePlayerFromGenerationWithCores does the work.
    assertMessageThreadOrExclusiveAccess();

    if (isNodeGraphBeingDestroyed())
        return;

    // Keeps the refresh apart from other holders of ownerLock. prepareToPlay already holds it when
    // it calls this method.
    const Lock::ScopedLockType rebuildScope (rebuildCoordinator->ownerLock);

    if (isNodeGraphBeingDestroyed())
        return;

    // The live preview's player is fed by the unified rebuild.
    if (isUnifiedGraphMode() && ! forceUnifiedInputPassthrough.load (std::memory_order_acquire))
        return;

    if (hasPendingPresetOrFileLoads())
        return;

    if (canBypassMessageThreadCheck() || lumora::message_loop::isJuceMessageThread())
    {
        // A refresh asked for during the debounce is dropped here, not postponed.
        if (isInTransportDebounce())
            return;

        // Each successful begin needs its endUpdate, which is why the worker is a separate method:
        // its many early returns all come back here. The worker also requires an update in
        // progress before it installs a player.
        if (playerSwapManager->tryBeginUpdate())
        {
            if (! isNodeGraphBeingDestroyed())
                updateNodePlayerFromGenerationWithCores();

            playerSwapManager->endUpdate();
        }

        return;
    }

    // The graph may be gone by the time the task runs, so the task holds a weak reference. It
    // calls the whole method again, which repeats the checks against the state at that moment.
    juce::WeakReference<LumoraNodeGraph> weak (this);
    postInternalTask ([weak]
    {
        if (auto* graph = weak.get())
            if (! graph->isNodeGraphBeingDestroyed())
                graph->updateNodePlayerFromGeneration();
    });
}

// Takes the current generation, checks the path to the output, makes sure there is a root and
// installs a player for it. The gate turns away unified mode without passthrough and this method
// turns away non-unified mode, so a call through the gate gets further only with both set.
void LumoraNodeGraph::updateNodePlayerFromGenerationWithCores()
{
    assertMessageThreadOrExclusiveAccess();

    if (isOfflineRenderClone.load (std::memory_order_acquire) || ! isUnifiedGraphMode() || hasPendingPresetOrFileLoads())
        return;

    auto* manager = getGenerationManager();
    auto* session = getAudioSession();

    if (manager == nullptr || ! isPreparedToPlay() || session == nullptr || ! session->hasEdit() || isNodeGraphBeingDestroyed())
        return;

    // A shared reference keeps the generation alive through the whole refresh,
    // and the new player keeps it for as long as it plays its root.
    auto generation = manager->getCurrentGenerationShared();

    // A retired generation is on its way out, so no new player is built on it.
    if (generation == nullptr || generation->retired.load (std::memory_order_acquire))
        return;

    const auto outputId = findOutputNodeId();

    if (outputId == 0)
        return;

    if (! validateConnectionsExist (outputId))
    {
        showMissingPathAlertOnce (lumora::audio_path::nodePlayerRefreshContext);
        return;
    }

    // The path exists again, so the one-time alert may be shown anew if it is lost later.
    missingPathAlert.rearm();

    // Without cores there is no graph to build, so a silent generation is asked for instead, and
    // only if no usable one is published.
    if (generation->orderedCores.empty())
    {
        ensureMinimalGeneration();
        return;
    }

    if (preparedSampleRate.load (std::memory_order_acquire) <= 0.0 || preparedBlockSize.load (std::memory_order_acquire) < 1
        || ! playerSwapManager->isUpdateInProgress())
        return;

    if (forceUnifiedInputPassthrough.load (std::memory_order_acquire))
        connectUnifiedNodesToGenerationCores (generation.get());

    // A published generation's graph may be playing: it is only built when it
    // has no root yet, never rewired under a running player.
    if (generation->rootNode == nullptr)
        buildLightweightGraphFromCores (generation.get());

    // Building may still leave the generation without a root; the current player then stays.
    if (generation->rootNode == nullptr)
        return;

    installPlayerForGeneration (std::move (generation));
}

// Publishes a silent generation when no usable one exists. It can be reached from the refresh and
// asks for a refresh itself, so the check for a usable generation also keeps the two from calling
// each other without end.
void LumoraNodeGraph::ensureMinimalGeneration()
{
    assertMessageThreadOrExclusiveAccess();

    auto* manager = getGenerationManager();

    if (manager == nullptr || manager->hasUsablePublishedGeneration())
        return;

    auto generation = std::make_shared<GraphGenerationManager::Generation>();
    {
        // The lock covers only the copy of the connections; the swap below runs after this scope
        // has ended.
        const Lock::ScopedLockType sl (graphLock);
        const auto connections = connectionManager->getAllConnections();
        generation->connections.assign (connections.begin(), connections.end());
    }

    auto root = std::make_unique<MinimalPassThroughNode>();
    // rootNode does not own the node, graphNodes does, so the pointer is taken before the move
    // empties root.
    generation->rootNode = root.get();
    generation->graphNodes.push_back (std::move (root));

    manager->setPendingGeneration (std::move (generation));

    // If the swap does not happen, the active path and the player are left as they were.
    if (! manager->swapGenerationsImpl (false))
        return;

    if (! isNodeGraphBeingDestroyed())
        nodeRegistry->publishActivePathNodes (manager->getCurrentActivePathNodes());

    updateNodePlayerFromGeneration();
}

//==============================================================================
// Speed changes

bool LumoraNodeGraph::queueDeferredOperation (int type) noexcept
{
    // The write is committed when scope is destroyed at the end of the method, so a reader cannot
    // see the entry before its fields are filled in.
    const auto scope = deferredOperationFifo.write (1);

    if (scope.blockSize1 + scope.blockSize2 < 1)
        return false; // full: the change is dropped

    // One slot was requested, so exactly one of the two blocks has size 1; the second is used when
    // the first is empty.
    auto& entry = deferredOperations[(size_t) (scope.blockSize1 > 0 ? scope.startIndex1 : scope.startIndex2)];
    entry.type = type;
    // Lets processDeferredOperations skip the entry once it has waited too long.
    entry.queuedAtMs = (std::int64_t) juce::Time::getMillisecondCounter();
    return true;
}

void LumoraNodeGraph::handleAudioSessionChanged()
{
    if (messageLoopUnavailable.load (std::memory_order_acquire))
        return;

    if (! lumora::message_loop::isJuceMessageThread() && ! canBypassMessageThreadCheck())
        return;

    auto* session = getAudioSession();
    // No session counts as unity speed, so losing a session that ran at 1.5 queues a change just
    // as a return to 1.0 would.
    const double speed = session != nullptr ? session->getCurrentPlaybackSpeed() : 1.0;

    // The comparison is with the last recorded speed, which small steps do not move, so slow drift
    // adds up: from 1.0, the steps 1.0004 and 1.0008 are ignored and 1.0012 is queued.
    if (std::abs (speed - lastObservedSpeed) <= 0.001)
        return;

    lastObservedSpeed = speed;
    queueDeferredOperation (deferredOperationSpeedChange);
}

void LumoraNodeGraph::processDeferredOperations()
{
    if (isNodeGraphBeingDestroyed())
        return;

    // The count is fixed here, so entries queued while this batch is handled wait for the next
    // call.
    const int ready = deferredOperationFifo.getNumReady();

    if (ready <= 0)
        return;

    // The entries are marked as read when scope is destroyed, which also happens on the early
    // return below.
    const auto scope = deferredOperationFifo.read (ready);

    // Entries read off the message thread are dropped unhandled.
    if (! lumora::message_loop::isJuceMessageThread())
        return;

    const auto now = (std::int64_t) juce::Time::getMillisecondCounter();

    // The ready entries may wrap round the end of the ring, so they come as two runs. In a ring of
    // 16 slots, 4 entries from slot 14 give slots 14 to 15 and then 0 to 1; an empty second run
    // does nothing.
    const auto handle = [this, now] (int start, int count)
    {
        for (int i = 0; i < count; ++i)
        {
            const auto& entry = deferredOperations[(size_t) (start + i)];

            if (now - entry.queuedAtMs > deferredOperationMaxAgeMs)
                continue;

            // The entry carries no speed, as the handler reads the session's current one. Several
            // entries in one batch therefore lead to at most one change while the speed stays the
            // same.
            if (entry.type == deferredOperationSpeedChange)
                handleSpeedChangeAsync();
        }
    };

    handle (scope.startIndex1, scope.blockSize1);
    handle (scope.startIndex2, scope.blockSize2);
}

void LumoraNodeGraph::handleSpeedChangeAsync()
{
    const auto now = (std::int64_t) juce::Time::getMillisecondCounter();

    // A time of 0 means no change has been handled yet, so the first is not held back. A call
    // inside the interval returns without touching the last handled speed, so the next accepted
    // call still sees the full difference.
    if (lastSpeedChangeMs != 0 && now - lastSpeedChangeMs < speedChangeMinIntervalMs)
        return;

    auto* session = getAudioSession();

    if (session == nullptr)
        return;

    const double speed = session->getCurrentPlaybackSpeed();

    if (std::abs (speed - lastHandledSpeed) <= 0.001)
        return;

    lastHandledSpeed = speed;
    lastSpeedChangeMs = now;

    // The player follows a move between unity and non-unity speed, not every change.
    const bool nonUnity = std::abs (speed - 1.0) > 0.001;

    // Going from 1.0 to 1.25 refreshes the player, 1.25 to 1.5 does not, and 1.5 back to 1.0 does
    // again.
    if (nonUnity != nonUnitySpeed)
    {
        nonUnitySpeed = nonUnity;
        updateNodePlayerFromGeneration();
    }
}
