#pragma once

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include "lumora_core/Models/LoadResult.h"
#include "lumora_core/Models/LumoraNodeGraph.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class NodeRegistry;
class ConnectionManager;

/** The stored forms of one graph: the value-tree form (root "LumoraNodeGraph",
    XML or JSON flavour), the JSON form ("$$type$$" "graph", "graphVersion" "2.0"),
    the state tree of one node, the complete preset state, and the tolerant loader
    that every load goes through, with the rollback to a snapshot.

    Saving holds the graph lock for the whole write, so a written form shows one
    consistent state of the graph. A node whose own state cannot be written makes
    the save fail (an invalid tree or a void document) and is logged; no node is
    ever written without its state while the save reports success.

    Loading keeps saved ids in 1 .. 2^31 - 1 and gives every other node a fresh
    id, restoring the connections through a map from saved to live ids. Saved id
    0 (or none) is never mapped, and a connection with an endpoint 0 is refused.
    Connections of nodes that could not be created are skipped and reported;
    any other connection that cannot be restored fails the load. A document with
    more node elements than a graph holds is refused before the graph is touched.

    The owning graph builds the serializer; it holds the graph by reference and
    must not outlive it. */
class GraphSerializer
{
public:
    using Lock = LumoraNodeGraph::Lock;
    using SerializationFormat = LumoraNodeGraph::SerializationFormat;

    explicit GraphSerializer (LumoraNodeGraph& owner);

    //==============================================================================
    // Value-tree form

    /** Takes the graph lock and writes the tree. An invalid tree when a node's
        state could not be written; `error` (may be null) then says which. */
    juce::ValueTree saveGraphState (SerializationFormat format, juce::String* error = nullptr) const;
    /** The writer; the caller holds the graph lock. */
    juce::ValueTree saveGraphStateInternal (SerializationFormat format, juce::String* error = nullptr) const;

    /** Loads a tree whose root is "LumoraNodeGraph" or "graph"; false for any other
        root or an invalid tree, with nothing changed. */
    bool loadGraphState (const juce::ValueTree& tree);

    //==============================================================================
    // JSON form

    /** The JSON form; the caller holds the graph lock. A void value when a live
        node's state could not be turned into JSON. */
    juce::var saveGraphToJSONInternal() const;
    /** The JSON form as the rollback snapshot; void when writing failed. */
    juce::var createGraphStateSnapshot() const;
    /** Converts the document (an object with "$$type$$", nested at most 128 levels)
        and loads it; otherwise logs and returns false with the graph unchanged. */
    bool loadGraphFromVar (const juce::var& document, bool skipVisualNodes, lumora::LoadResult* result);

    //==============================================================================
    // Loader

    /** Replaces the graph's contents with the graph in `tree`. `result` (may be
        null) is appended to after a successful load only. */
    bool loadGraphFromValueTree (const juce::ValueTree& tree, bool skipVisualNodes, lumora::LoadResult* result);

    /** One saved connection as the loader reads it. */
    struct SavedConnection
    {
        std::int64_t source = 0;
        std::int64_t dest = 0;
        int sourceChannel = 0;
        int destChannel = 0;
        int sourcePin = -1;
    };

    /** Puts back a snapshot in the JSON form; false (graph unchanged) for a
        snapshot that is no object, has no "$$type$$" or does not convert. */
    bool rollbackToSnapshot (const juce::var& snapshot);

    /** The stored state of the node being added by the loader; void otherwise. */
    const juce::var& getPendingNodeState() const noexcept { return pendingNodeState; }

    //==============================================================================
    // Node state

    /** The "node" tree of one node; invalid for an id without record. */
    juce::ValueTree saveNodeState (NodeID nodeId) const;
    /** Applies a "node" tree; false for an id without record or an invalid tree. */
    bool loadNodeState (NodeID nodeId, const juce::ValueTree& tree);

    //==============================================================================
    // Complete preset state

    /** The preset object; the caller holds the graph lock. Void when the graph
        could not be written. */
    juce::var saveCompletePresetStateInternal() const;
    bool loadCompletePresetState (const juce::var& state, lumora::IPresetStateObserver* observer, bool skipVisualNodes);

    /** Saved ids in this range are kept; all others are renumbered. */
    static bool isKeepableSavedId (std::int64_t savedId) noexcept { return savedId >= 1 && savedId <= 0x7fffffff; }

private:
    NodeRegistry& registry() const noexcept { return graph.getNodeRegistry(); }
    ConnectionManager& connections() const noexcept { return graph.getConnectionManager(); }

    struct LoadSession;
    struct NodeElement;

    /** The tree load, with the connections either read from the tree's elements
        (null) or already read from the document. */
    bool loadGraphFromValueTree (const juce::ValueTree& tree, bool skipVisualNodes, lumora::LoadResult* result,
                                 const std::vector<SavedConnection>* connectionsReadFromDocument);

    // The loader's phases, in the order a load runs them.
    bool isWithinNodeLimit (const std::vector<juce::ValueTree>& nodeElements) const;
    void announceRemovalOfOldNodes();
    void clearForLoad();
    std::optional<NodeElement> readNodeElement (const juce::ValueTree& element, bool skipVisualNodes) const;
    void loadNodeElement (const NodeElement& read, LoadSession& session);
    bool restoreConnections (const std::vector<SavedConnection>& savedConnections, LoadSession& session);
    void restoreActiveOutput (const juce::ValueTree& tree, const LoadSession& session);
    void reportLoadResult (const LoadSession& session, lumora::LoadResult& result) const;

    // One node element, in the order loadNodeElement runs them.
    NodeID createNodeForElement (const NodeElement& read, const LoadSession& session);
    void recordFailedNode (const NodeElement& read, LoadSession& session) const;
    std::shared_ptr<LumoraNodes::LumoraNode> updateRecordForElement (const NodeElement& read, NodeID live);
    void applyElementToNode (const NodeElement& read, NodeID live, LumoraNodes::LumoraNode& node);

    // Helpers of the node phases.
    NodeID addNodeWithState (const NodeElement& read, NodeID requestedId);
    void retireReplacedNode (NodeID id, const std::shared_ptr<LumoraNodes::LumoraNode>& existing);
    void keepRetainedState (NodeID id, const juce::var& state);
    void markPlaceholderAsAnnotation (NodeID id, bool isAnnotation);
    template <typename Change>
    void updatePlaceholderRecord (NodeID id, Change&& change);

    const Lock& graphLock;
    LumoraNodeGraph& graph;
    juce::var pendingNodeState;

    JUCE_DECLARE_NON_COPYABLE (GraphSerializer)
};
