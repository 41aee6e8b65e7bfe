/*
 * Checks, before the node player is refreshed, whether anything feeds the graph's output node, and
 * warns the user once when nothing does. The check looks for a connection that ends at that node,
 * not for a whole path back to an input. A connected output re-arms the alert, so a later loss is
 * reported again.
 */
#include "lumora_core/Models/AudioPathValidation.h"

#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/utils/MessageThreadInvoker.h"

#include <algorithm>

namespace lumora::audio_path
{
juce::String getMissingPathAlertTitle()
{
    return "No Audio Path";
}

juce::String getMissingPathAlertMessage()
{
    return "No valid audio path from Input to Output.\n\nPlease connect at least one node chain to the Output node.";
}

void MissingPathAlert::raiseOnce() const
{
    // The atomic exchange lets one of several racing callers through; the others see true and
    // leave.
    if (shown.exchange (true, std::memory_order_acq_rel))
        return;

    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr)
        return;

    auto target = sink != nullptr ? sink : AlertSink (&BatchErrorCollector::showDefaultAlert);

    // The task owns its copy of the sink and needs nothing from this object when it runs.
    MessageThreadInvoker::invokeAsync ([target = std::move (target)]
    {
        target (getMissingPathAlertTitle(), getMissingPathAlertMessage());
    });
}
} // namespace lumora::audio_path

//==============================================================================
bool LumoraNodeGraph::validateConnectionsExist (NodeID nodeId) const
{
    std::vector<NodeConnection> connections;
    {
        const Lock::ScopedLockType sl (graphLock);
        connections = connectionManager->copyConnections();
    }

    return std::any_of (connections.begin(), connections.end(),
                        [nodeId] (const NodeConnection& c) { return c.destNodeId == nodeId; });
}

void LumoraNodeGraph::showMissingPathAlertOnce (const juce::String& context) const
{
    juce::ignoreUnused (context);
    missingPathAlert.raiseOnce();
}

void LumoraNodeGraph::checkAudioPathBeforeNodePlayerRefresh()
{
    const auto outputId = findOutputNodeId();

    // Without an output node there is nothing to check, and the alert keeps its state.
    if (outputId == 0)
        return;

    if (validateConnectionsExist (outputId))
        missingPathAlert.rearm();
    else
        showMissingPathAlertOnce (lumora::audio_path::nodePlayerRefreshContext);
}

void LumoraNodeGraph::setMissingPathAlertSink (lumora::audio_path::AlertSink sink)
{
    missingPathAlert.setSink (std::move (sink));
}
