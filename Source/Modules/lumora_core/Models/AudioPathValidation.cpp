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

    if (missingPathAlertShown.exchange (true, std::memory_order_acq_rel))
        return;

    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr)
        return;

    auto sink = missingPathAlertSink != nullptr ? missingPathAlertSink
                                                : lumora::audio_path::AlertSink (&BatchErrorCollector::showDefaultAlert);

    MessageThreadInvoker::invokeAsync ([sink = std::move (sink)]
    {
        sink (lumora::audio_path::getMissingPathAlertTitle(), lumora::audio_path::getMissingPathAlertMessage());
    });
}

void LumoraNodeGraph::checkAudioPathBeforeNodePlayerRefresh()
{
    const auto outputId = findOutputNodeId();

    if (outputId == 0)
        return;

    if (validateConnectionsExist (outputId))
        missingPathAlertShown.store (false, std::memory_order_release);
    else
        showMissingPathAlertOnce (lumora::audio_path::nodePlayerRefreshContext);
}

void LumoraNodeGraph::setMissingPathAlertSink (lumora::audio_path::AlertSink sink)
{
    missingPathAlertSink = std::move (sink);
}
