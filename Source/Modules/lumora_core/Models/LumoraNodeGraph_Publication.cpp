// The active output, the build snapshots taken of the graph, and the publication
// of built generations with their active path.

#include "lumora_core/Models/LumoraNodeGraph.h"

#include "lumora_core/Models/LumoraGraphRebuildUpdater.h"
#include "lumora_core/Models/NodeRegistry.h"
#include "lumora_core/Models/NodeTypeUtils.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/MessageThreadInvoker.h"

namespace
{
// Fixed labels of the two refused publications in the assertion log.
constexpr const char* publicationAssertionLabel = "Source/Modules/lumora_core/Models/LumoraNodeGraph_Core";
constexpr int reentrantPublicationLine = 3105;
constexpr int missingManagerLine = 3124;

/** Clears the publication flag however the publication ends. */
struct PublicationFlagReset
{
    // Held by reference, so the flag must outlive this object. The release store makes what the
    // publication wrote visible to the next one that takes the flag.
    std::atomic<bool>& flag;
    ~PublicationFlagReset() { flag.store (false, std::memory_order_release); }
};
} // namespace

//==============================================================================
NodeRegistry::GraphBuildSnapshot LumoraNodeGraph::createGraphBuildSnapshot() const
{
    // Both the registry and the connection manager are dereferenced unchecked, so a caller that
    // may run without a registry tests for it first, as createUnifiedGraphBuildSource does.
    return nodeRegistry->createGraphBuildSnapshot (*connectionManager);
}

std::shared_ptr<const lumora::UnifiedGraphBuildSource>
    LumoraNodeGraph::createUnifiedGraphBuildSource (std::optional<NodeID> requestedOutputNodeId) const
{
    // An empty pointer means that no unified build is possible at all, not that the graph is
    // empty.
    if (nodeRegistry == nullptr || unifiedGraphBuilder == nullptr)
        return {};

    auto source = std::make_shared<lumora::UnifiedGraphBuildSource>();
    source->snapshot = createGraphBuildSnapshot();
    source->requestedOutputNodeId = requestedOutputNodeId;
    // The payload is made from the snapshot stored in the source, so that assignment has to come
    // first. Both then describe the same state of the graph even if it is edited meanwhile.
    source->payload = std::make_shared<const TracktionGraphBuildPayload> (source->snapshot);
    return source;
}

//==============================================================================
void LumoraNodeGraph::recomputeAndPublishActivePath()
{
    if (nodeRegistry == nullptr || isNodeGraphBeingDestroyed())
        return;

    // Zero stands for no active output. The connections and records are then not copied, and the
    // computation below runs on empty containers.
    NodeID activeOutput = 0;
    std::vector<NodeConnection> connections;
    std::map<NodeID, NodeInfo> records;

    {
        // One consistent state: the output, its connections and the node types.
        const Lock::ScopedLockType sl (graphLock);
        activeOutput = nodeRegistry->getActiveOutputNode();

        if (activeOutput != 0)
        {
            connections = connectionManager->copyConnections();
            records = nodeRegistry->copyNodeInfoMap();
        }
    }

    // Looks only at the copied records, so it needs no lock. An id without a record counts as no
    // tap.
    const auto isTap = [&records] (NodeID id)
    {
        const auto it = records.find (id);
        return it != records.end() && Lumora::Utils::NodeTypeUtils::isTapNode (it->second.type);
    };

    // Computed from the copies after this function's hold of graphLock has ended, which keeps the
    // lock short. It also runs when there is no active output, so clearing the output publishes a
    // path too.
    nodeRegistry->publishActivePathNodes (NodeRegistry::computeActivePath (activeOutput, connections, isTap));
}

bool LumoraNodeGraph::isNodeOnActivePath (NodeID nodeId) const
{
    return nodeRegistry != nullptr && nodeRegistry->isNodeOnActivePath (nodeId);
}

//==============================================================================
bool LumoraNodeGraph::publishCandidateAndSwap (std::shared_ptr<lumora::GraphGeneration> candidate)
{
    if (candidate == nullptr)
        return false;

    bool expected = false;

    // Testing and taking the flag are one atomic step, so of two callers only one gets past this
    // point.
    if (! publishInProgress.compare_exchange_strong (expected, true, std::memory_order_acq_rel))
    {
        // Called back from inside a publication of this graph: the candidate is
        // dropped and the graph is rebuilt once the running publication is over.
        candidate.reset();
        lumora_logCurrentAssertion (publicationAssertionLabel, reentrantPublicationLine);
        requestForcedRebuildAfterRefusedPublication();
        return false;
    }

    // Created only after the flag was taken. Made any earlier, it would let a refused call clear
    // the flag of the publication still running.
    const PublicationFlagReset resetFlag { publishInProgress };
    // Loaded once, so the number, the hand-over check and the swap all use the same manager even
    // if the pointer is changed meanwhile.
    auto* manager = generationPublisher.load (std::memory_order_acquire);

    if (manager == nullptr)
    {
        lumora_logCurrentAssertion (publicationAssertionLabel, missingManagerLine);
        return false;
    }

    manager->ensureRetirementProcessingStartedAnyThread();

    // The candidate is completed before it is handed over as pending. Its number is taken before
    // the transfer check, so a generation dropped there has already used one up.
    candidate->manager = manager;
    candidate->generationNumber = manager->takeNextGenerationNumber();
    candidate->createdAtMs = juce::Time::currentTimeMillis();

    if (manager->isOwnershipTransferPending() && ! manager->drainPendingOwnershipTransfer())
    {
        // The audio side still owns an earlier hand-over: nothing new is
        // installed, and the caller learns that this build was not published.
        lumora::logging::write (lumora::logging::Severity::Warn, "LumoraNodeGraph",
                                "LumoraNodeGraph::publishCandidateAndSwap - pending ownership transfer did not finish; generation "
                                    + juce::String (candidate->generationNumber) + " dropped");
        candidate.reset();
        return false;
    }

    // The candidate is moved from here and must not be read below this call.
    manager->setPendingGeneration (std::move (candidate));

    if (! manager->swapGenerationsImpl (true))
        return false;

    // The path comes from the generation that is now installed, so isNodeOnActivePath answers for
    // what was built rather than for edits made since. During destruction this step is skipped,
    // but the swap has happened and the result stays true.
    if (! isNodeGraphBeingDestroyed())
        nodeRegistry->publishActivePathNodes (manager->getCurrentActivePathNodes());

    return true;
}

void LumoraNodeGraph::requestForcedRebuildAfterRefusedPublication()
{
    if (isNodeGraphBeingDestroyed())
        return;

    // Never rebuilt inside the call: the refused publication is still running
    // further up this thread's stack, and a rebuild here would be refused again.
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr)
    {
        // With no message manager nothing can be queued, so the request is recorded with its
        // reason and the rebuild is marked as pending.
        rebuildCoordinator->deferredRebuild.add (GraphRebuildCoordinator::ForcedRebuild, ChangeOrigin::Internal);
        rebuildCoordinator->pendingTopologyRebuild.store (true, std::memory_order_release);
        return;
    }

    // The graph may be deleted before the queued call runs. The weak reference is then empty and
    // the call does nothing; a graph already being destroyed is left alone as well.
    juce::WeakReference<LumoraNodeGraph> weak (this);
    MessageThreadInvoker::invokeAsyncQueued ([weak]
    {
        if (auto* graph = weak.get())
            if (! graph->isNodeGraphBeingDestroyed())
                graph->rebuildGraphTopology (nullptr, GraphRebuildCoordinator::ForcedRebuild, ChangeOrigin::Internal);
    });
}

//==============================================================================
// Active output

NodeID LumoraNodeGraph::getActiveOutputNode() const
{
    return nodeRegistry->getActiveOutputNode();
}

// Zero clears the active output. False is returned only for a non-zero id that is refused;
// choosing the output that is already active returns true without a rebuild or a message.
bool LumoraNodeGraph::setActiveOutputNode (NodeID nodeId)
{
    bool changed = false;
    {
        const Lock::ScopedLockType sl (graphLock);

        if (nodeId != 0)
        {
            const auto record = nodeRegistry->getNodeInfoCopy (nodeId);

            // The id needs a live node as well as a record, and the type may match either as
            // stored or after normalizing.
            if (nodeRegistry->tryGetNodeHandle (nodeId) == nullptr || ! record.has_value()
                || (record->type != "Output"
                    && Lumora::Utils::NodeTypeUtils::getNormalizedNodeType (record->type) != "Output"))
                return false;
        }

        if (nodeRegistry->getActiveOutputNode() != nodeId)
        {
            nodeRegistry->setActiveOutputNode (nodeId);
            markTopologyChanged();
            changed = true;
        }
    }

    // This function's own hold of graphLock has ended here, so the rebuild and the listeners do
    // not run inside it.
    if (changed)
    {
        if (! isNodeGraphBeingDestroyed())
            recomputeAndPublishActivePath();

        // A graph that cannot build now, for example during a batch, only notes that a rebuild is
        // pending. Otherwise the updater takes the request, and without an updater the rebuild
        // runs inside this call.
        if (! isReadyForImmediateRebuild())
            rebuildCoordinator->pendingTopologyRebuild.store (true, std::memory_order_release);
        else if (rebuildUpdater != nullptr)
            rebuildUpdater->trigger (LumoraGraphRebuildUpdater::activeOutputChanged, ChangeOrigin::External);
        else
            rebuildGraphTopology();

        // Suppression silences the message only; the active path and the rebuild were already
        // dealt with above.
        if (! changeNotificationsSuppressed)
            sendChangeMessage (ChangeType::Topology, ChangeOrigin::External);
    }

    return true;
}
