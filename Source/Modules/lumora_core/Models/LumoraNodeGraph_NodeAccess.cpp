// Reading and editing the nodes the graph holds: lookups, records, positions,
// names, properties and parameters, and the reads of the latency calculator.

#include "lumora_core/Models/LumoraNodeGraph.h"

#include "lumora_core/Models/LoudnessConsumer.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraInputNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraParameterAdapter.h"
#include "lumora_core/Models/LumoraNodes/LumoraProcessingCore.h"
#include "lumora_core/Models/NodeRegistry.h"
#include "lumora_core/Models/NodeTypeUtils.h"
#include "lumora_core/utils/MessageLoopGate.h"

#include <cmath>
#include <unordered_set>

namespace
{
/** The coordinate as the nearest single-precision value (canvas coordinates are
    stored at that precision). The store keeps the compiler from folding the
    round trip away. */
double toSinglePrecision (double value)
{
    // Widening the float back keeps its rounding: 0.1 comes out as about 0.10000000149, while 20.5
    // fits a float exactly and is returned unchanged.
    volatile float narrowed = static_cast<float> (value);
    return static_cast<double> (narrowed);
}
} // namespace

//==============================================================================
// Lookups

std::optional<NodeInfo> LumoraNodeGraph::getNodeInfo (NodeID nodeId) const
{
    // The record is returned by value, so callers can read it after the lock is released; a
    // position or name set later does not reach their copy.
    const Lock::ScopedLockType sl (graphLock);
    return nodeRegistry->getNodeInfoCopy (nodeId);
}

// On the message thread this takes the lock only if it is free, so that thread does not stall
// behind work on the graph. A null there can mean an unknown id or a busy lock, so it is no proof
// that the node is gone. Other threads wait for the lock. The raw pointer returned does not keep
// the node alive.
LumoraNodes::LumoraNode* LumoraNodeGraph::getNode (NodeID nodeId) const
{
    if (lumora::message_loop::isJuceMessageThread())
    {
        const Lock::ScopedTryLockType tl (graphLock);

        if (! tl.isLocked())
            return nullptr;

        return nodeRegistry->tryGetNodeHandle (nodeId).get();
    }

    const Lock::ScopedLockType sl (graphLock);
    return nodeRegistry->tryGetNodeHandle (nodeId).get();
}

// Waits for the lock on whatever thread calls it, so a null here is not caused by a busy lock, as
// it can be with getNode and tryGetNode.
LumoraNodes::LumoraNode* LumoraNodeGraph::getUnifiedNode (NodeID nodeId) const
{
    const Lock::ScopedLockType sl (graphLock);
    return nodeRegistry->tryGetNodeHandle (nodeId).get();
}

// Does not wait for graphLock on any thread; callers must treat null as "not available now", since
// a busy lock and an unknown id look the same.
LumoraNodes::LumoraNode* LumoraNodeGraph::tryGetNode (NodeID nodeId) const noexcept
{
    const Lock::ScopedTryLockType tl (graphLock);

    if (! tl.isLocked())
        return nullptr;

    return nodeRegistry->tryGetNodeHandle (nodeId).get();
}

LumoraNodes::LumoraVisualNode* LumoraNodeGraph::getVisualNodeForUndo (NodeID)
{
    return nullptr;
}

juce::Array<NodeID> LumoraNodeGraph::getAllNodeIds() const
{
    return nodeRegistry->getAllNodeIds();
}

std::vector<NodeInfo> LumoraNodeGraph::getAllNodeInfo() const
{
    std::vector<NodeInfo> result;
    const Lock::ScopedLockType sl (graphLock);

    for (const auto& entry : nodeRegistry->copyNodeInfoMap())
        result.push_back (entry.second);

    return result;
}

juce::Array<NodeID> LumoraNodeGraph::getOutputNodes() const
{
    static const juce::String outputType ("Output");
    const auto normalisedOutput = Lumora::Utils::NodeTypeUtils::getNormalizedNodeType (outputType);

    // The set gives the result no defined order, so callers must not take the first entry for the
    // active output.
    std::unordered_set<NodeID> found;
    {
        const Lock::ScopedLockType sl (graphLock);

        for (const auto& entry : nodeRegistry->copyNodeInfoMap())
        {
            const auto& type = entry.second.type;

            // The exact comparison comes first and spares the normalisation for records that
            // already store the plain name.
            if (type == outputType || Lumora::Utils::NodeTypeUtils::getNormalizedNodeType (type) == normalisedOutput)
                found.insert (entry.first);
        }
    }

    juce::Array<NodeID> result;
    for (auto id : found)
        result.add (id);

    return result;
}

// Matches the exact type name, without the normalised comparison of getOutputNodes, and returns 0
// when there is none; 0 is also what addNode returns on failure, so it does not name a node.
NodeID LumoraNodeGraph::findOutputNodeId() const
{
    return nodeRegistry->findFirstNodeIdByExactType ("Output").value_or (0);
}

juce::StringArray LumoraNodeGraph::getExternalPluginPreparationErrors() const
{
    return nodeRegistry->getExternalPluginPreparationErrors();
}

LumoraNodes::LumoraInputNode* LumoraNodeGraph::getInputNode() const
{
    if (isNodeGraphBeingDestroyed())
        return nullptr;

    return nodeRegistry->findInputNode();
}

// Lists direct sources, not the whole chain upstream. Two connections from one source count once:
// with 5 to 9 twice and 6 to 9, asking for node 9 gives 5 and 6.
juce::Array<NodeID> LumoraNodeGraph::getInputNodeIds (NodeID nodeId) const
{
    juce::Array<NodeID> result;
    const Lock::ScopedLockType sl (graphLock);

    for (const auto& c : connectionManager->copyConnections())
        if (c.destNodeId == nodeId)
            result.addIfNotAlreadyThere (c.sourceNodeId);

    return result;
}

void LumoraNodeGraph::invalidateNodeCache (NodeID)
{
    // A node's latency may follow its parameters; the memo is kept per graph.
    invalidateLatencyCache();
}

//==============================================================================
// Records, properties and parameters

void LumoraNodeGraph::setNodePosition (NodeID nodeId, juce::Point<double> position)
{
    nodeRegistry->updateNodePosition (nodeId, position);

    if (! changeNotificationsSuppressed)
        sendChangeMessage (ChangeType::Visual, ChangeOrigin::External);
}

void LumoraNodeGraph::updateNodeDisplayName (NodeID nodeId, const juce::String& name)
{
    auto newName = name;
    bool changed = false;

    {
        const Lock::ScopedLockType sl (graphLock);

        // An empty name is replaced by the one the node object carries, so the record follows the
        // node; with no node object the empty name goes on to the registry.
        if (newName.isEmpty())
            if (auto node = nodeRegistry->tryGetNodeHandle (nodeId))
                newName = node->getDisplayName();

        changed = nodeRegistry->updateNodeDisplayName (nodeId, newName);
    }

    if (changed)
        sendChangeMessage (ChangeType::Visual, ChangeOrigin::External);
}

// Handles "zOrder", "customData", "x" and "y"; another property, or an id without a record,
// returns false and changes nothing. The x and y branch returns early because setNodePosition
// sends its own notification, and falling through would send a second one.
bool LumoraNodeGraph::setNodeProperty (NodeID nodeId, const juce::Identifier& property, const juce::var& value)
{
    const auto record = getNodeInfo (nodeId);

    if (! record.has_value())
        return false;

    if (property == juce::Identifier ("zOrder"))
    {
        applyNodeZOrder (nodeId, static_cast<int> (value));
    }
    else if (property == juce::Identifier ("customData"))
    {
        nodeRegistry->updateNodeInfoCustomData (nodeId, value);
    }
    else if (property == juce::Identifier ("x") || property == juce::Identifier ("y"))
    {
        // Starting from the recorded position keeps the other axis: setting x to 8 on a node at
        // (3, 20) stores (8, 20).
        auto position = record->position;

        if (property == juce::Identifier ("x"))
            position.x = static_cast<double> (value);
        else
            position.y = static_cast<double> (value);

        setNodePosition (nodeId, { toSinglePrecision (position.x), toSinglePrecision (position.y) });
        return true;
    }
    else
    {
        return false;
    }

    if (! changeNotificationsSuppressed)
        sendChangeMessage (ChangeType::Visual, ChangeOrigin::External);

    return true;
}

void LumoraNodeGraph::applyNodeZOrder (NodeID nodeId, int zOrder)
{
    // This shared reference keeps the node alive between the end of the locked block and the
    // setZOrder call, even if another thread removes the node in that gap.
    std::shared_ptr<LumoraNodes::LumoraNode> retained;
    {
        const Lock::ScopedLockType sl (graphLock);
        retained = nodeRegistry->updateNodeZOrderAndRetain (nodeId, zOrder);
    }

    // Outside the lock; setZOrder exchanges the value and notifies only on a change.
    if (retained != nullptr)
        retained->setZOrder (zOrder);
}

// Returns true once an audio node was found and the value is finite. The write and the latency
// invalidation share one lock scope; the notification goes out after it.
bool LumoraNodeGraph::setNodeParameter (NodeID nodeId, const juce::String& parameterId, float value)
{
    {
        const Lock::ScopedLockType sl (graphLock);

        auto* audioNode = nodeRegistry->getAudioNode (nodeId);

        if (audioNode == nullptr)
            return false;

        // A value that is not finite is written nowhere, and is not reported as written.
        if (! std::isfinite (value))
            return false;

        if (auto* adapter = audioNode->getParameterAdapter())
            adapter->setParameterValue (parameterId, value);

        invalidateNodeCache (nodeId);
    }

    sendParameterNotification();
    return true;
}

// Gives 0 for a missing node or adapter as well, so the result alone cannot be told from a
// parameter whose value is 0.
float LumoraNodeGraph::getNodeParameter (NodeID nodeId, const juce::String& parameterId) const
{
    const Lock::ScopedLockType sl (graphLock);

    if (auto* audioNode = nodeRegistry->getAudioNode (nodeId))
        if (auto* adapter = audioNode->getParameterAdapter())
            return adapter->getParameterValue (parameterId);

    return 0.0f;
}

void LumoraNodeGraph::sendParameterNotification()
{
    if (changeNotificationsSuppressed || isBatchOperationActive())
        return;

    // A refused begin ends the call without a message. Each begin that succeeds must reach the
    // matching end below, so no return may be put between them.
    if (! nodeRegistry->beginParameterNotification())
        return;

    sendChangeMessage (ChangeType::Parameter, ChangeOrigin::External);
    nodeRegistry->endParameterNotification();
}

void LumoraNodeGraph::feedLoudnessToConsumers (float peak, float rms, float lufs)
{
    // Nodes are looked up one by one through getNode, so on the message thread a busy lock yields
    // null, the cast yields null, and that consumer misses this update.
    for (auto id : getAllNodeIds())
        if (auto* consumer = dynamic_cast<LoudnessConsumer*> (getNode (id)))
            if (consumer->needsLoudnessData())
                consumer->setSourceLoudness (peak, rms, lufs);
}

//==============================================================================
// Reads of the latency calculator

juce::Array<NodeID> LumoraNodeGraph::getLatencyOutputNodes() const
{
    return getOutputNodes();
}

juce::Array<NodeID> LumoraNodeGraph::getLatencyInputNodes (NodeID nodeId) const
{
    return getInputNodeIds (nodeId);
}

// A node without an audio object, such as a record kept for an unavailable type, counts as 0
// samples.
int LumoraNodeGraph::getLatencySamplesForNode (NodeID nodeId) const
{
    const Lock::ScopedLockType sl (graphLock);

    if (auto* audioNode = nodeRegistry->getAudioNode (nodeId))
        return audioNode->getLatencySamples();

    return 0;
}
