// Connections: the edits, and what the connection manager asks of its graph.

#include "lumora_core/Models/LumoraNodeGraph.h"

#include "lumora_core/Models/LumoraGraphRebuildUpdater.h"

//==============================================================================
// Edits

bool LumoraNodeGraph::connectNodes (NodeID sourceId, int sourceChannel, NodeID destId, int destChannel, int sourcePin)
{
    return connectionManager->connectNodes (sourceId, sourceChannel, destId, destChannel, sourcePin);
}

bool LumoraNodeGraph::disconnectNodes (NodeID sourceId, int sourceChannel, NodeID destId, int destChannel, int sourcePin)
{
    return connectionManager->disconnectNodes (sourceId, sourceChannel, destId, destChannel, sourcePin);
}

juce::Array<LumoraNodeGraph::NodeConnection> LumoraNodeGraph::getAllConnections() const
{
    return connectionManager->getAllConnections();
}

//==============================================================================
// lumora::IConnectionGraphHost

bool LumoraNodeGraph::shouldDeferConnectionGraphOperations() const
{
    // Processed playback mode and the graph's other deferral switches arrive
    // with the preview session; until then nothing defers.
    return false;
}

void LumoraNodeGraph::deferConnectionRebuild (unsigned int reasonBits, ChangeOrigin origin)
{
    rebuildCoordinator->deferredRebuild.add (reasonBits, origin);
}

void LumoraNodeGraph::postConnectionTask (std::function<void()> task)
{
    postTask (ChangeOrigin::Internal, std::move (task), true);
}

void LumoraNodeGraph::rebuildConnectionTopology (GraphRebuildCoordinator::RebuildReason reason, ChangeOrigin origin)
{
    if (rebuildUpdater != nullptr)
        rebuildUpdater->trigger (LumoraGraphRebuildUpdater::connectionTopology, origin);
    else
        rebuildGraphTopology (nullptr, reason, origin);
}

void LumoraNodeGraph::sendConnectionChangeMessage (ChangeType type, ChangeOrigin origin)
{
    // The updater's drain announces the topology after its rebuild.
    if (type == ChangeType::Topology && rebuildUpdater != nullptr)
        return;

    sendChangeMessage (type, origin);
}
