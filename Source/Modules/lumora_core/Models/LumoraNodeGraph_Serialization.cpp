// Stored forms: the value-tree and JSON forms, forwarded to the graph serializer.

#include "lumora_core/Models/LumoraNodeGraph.h"

#include "lumora_core/Models/GraphSerializer.h"

// Creates the serializer on first use. call_once makes concurrent first callers wait for one
// construction, and later calls go straight to the pointer. The flag is not re-armed when teardown
// resets graphSerializer, so nothing may call this after destroyComponentsForTeardown().
GraphSerializer& LumoraNodeGraph::getGraphSerializer() const
{
    std::call_once (graphSerializerOnce, [this]
    {
        // One serializer serves both the const save methods and the loaders that change the graph,
        // so it is given the graph without its const.
        graphSerializer = std::make_shared<GraphSerializer> (const_cast<LumoraNodeGraph&> (*this));
    });

    return *graphSerializer;
}

juce::ValueTree LumoraNodeGraph::saveGraphState (SerializationFormat format) const
{
    return getGraphSerializer().saveGraphState (format);
}

bool LumoraNodeGraph::loadGraphState (const juce::ValueTree& tree)
{
    return getGraphSerializer().loadGraphState (tree);
}

juce::var LumoraNodeGraph::saveGraphToJSON() const
{
    // Fetched before graphLock is taken, so a first-use construction, or the wait for another
    // thread's, does not happen under that lock.
    auto& serializer = getGraphSerializer();
    // Held until the returned value is built, so the Internal call sees one state of the graph
    // throughout.
    const Lock::ScopedLockType sl (graphLock);
    return serializer.saveGraphToJSONInternal();
}

bool LumoraNodeGraph::loadGraphFromVar (const juce::var& document, bool skipVisualNodes, lumora::LoadResult* result)
{
    return getGraphSerializer().loadGraphFromVar (document, skipVisualNodes, result);
}

juce::var LumoraNodeGraph::createGraphStateSnapshot() const
{
    return getGraphSerializer().createGraphStateSnapshot();
}

bool LumoraNodeGraph::rollbackToSnapshot (const juce::var& snapshot)
{
    return getGraphSerializer().rollbackToSnapshot (snapshot);
}

juce::ValueTree LumoraNodeGraph::saveNodeState (NodeID nodeId) const
{
    return getGraphSerializer().saveNodeState (nodeId);
}

bool LumoraNodeGraph::loadNodeState (NodeID nodeId, const juce::ValueTree& tree)
{
    return getGraphSerializer().loadNodeState (nodeId, tree);
}

juce::var LumoraNodeGraph::saveCompletePresetState (lumora::IPresetStateObserver* observer) const
{
    juce::ignoreUnused (observer); // what is written does not depend on it

    auto& serializer = getGraphSerializer();
    const Lock::ScopedLockType sl (graphLock);
    return serializer.saveCompletePresetStateInternal();
}

bool LumoraNodeGraph::loadCompletePresetState (const juce::var& state, bool skipVisualNodes)
{
    return getGraphSerializer().loadCompletePresetState (state, nullptr, skipVisualNodes);
}
