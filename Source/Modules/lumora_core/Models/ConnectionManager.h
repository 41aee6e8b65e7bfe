#pragma once

#include "lumora_core/Models/GraphResult.h"
#include "lumora_core/Models/IConnectionGraphHost.h"
#include "lumora_core/Models/IConnectionNodeStore.h"
#include "lumora_core/Models/NodeGraphTypes.h"
#include "lumora_core/utils/PriorityInheritingRecursiveMutex.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <vector>

/** The connections of one graph: which output channel of which node feeds which
    input channel of which other node, and the rules a new connection must pass
    (valid ids and channels, no self connection, no connection between an
    annotation node and an audio node, no cycle, output pins of multi-output
    nodes, no duplicates, automatic input channels on mixing nodes).

    The manager reaches its graph only through lumora::IConnectionGraphHost and
    asks about nodes through lumora::IConnectionNodeStore. Every read and write of
    the list happens under the graph lock it is given.

    Costs. Once the list holds lookupIndexMinimum connections, the duplicate test
    and the choice of a free input of connectNodes use hash indexes over the list
    instead of scanning it, so that a load that adds its connections one by one
    inside a batch costs time linear in their number. The indexes follow every
    addition; any other change of the list drops them and the next connectNodes
    builds them again in one pass. A source whose output pins changed since its
    connections were indexed has the indexes rebuilt before they are used. */
class ConnectionManager
{
public:
    /** One connection, a plain value record. */
    struct NodeConnection
    {
        NodeID sourceNodeId = 0;
        int sourceChannel = 0;  // 0..255 without pin; with a pin, the first channel of that pin
        NodeID destNodeId = 0;
        int destChannel = 0;    // 0..255; on automatic-input nodes the channel that was chosen
        int sourcePin = -1;     // output pin of a multi-output source; -1 = no pin named

        bool operator== (const NodeConnection& other) const noexcept
        {
            return sourceNodeId == other.sourceNodeId && sourceChannel == other.sourceChannel
                && destNodeId == other.destNodeId && destChannel == other.destChannel
                && sourcePin == other.sourcePin;
        }

        bool operator!= (const NodeConnection& other) const noexcept { return ! operator== (other); }
    };

    using Lock = lumora::threading::PriorityInheritingRecursiveMutex;

    /** Most connections the list holds. */
    static constexpr int MAX_CONNECTIONS = 100000;

    /** List size from which connectNodes answers from its hash indexes. */
    static constexpr int lookupIndexMinimum = 64;

    /** Highest channel number accepted (channels 0..255). */
    static constexpr int MAX_CHANNEL = 255;

    /** The host is the owning graph; it must outlive the manager. */
    ConnectionManager (Lock& graphLock, lumora::IConnectionGraphHost& host);
    ~ConnectionManager();

    /** Attaches (or, with null, detaches) the view of the graph's nodes. */
    void setNodeStore (lumora::IConnectionNodeStore* store) noexcept;
    lumora::IConnectionNodeStore* getNodeStore() const noexcept;

    /** Adds a connection; true when it was added. A source pin of -1 names no pin. */
    bool connectNodes (NodeID sourceId, int sourceChannel, NodeID destId, int destChannel, int sourcePin = -1);

    /** Removes the first matching connection; true when one was removed. */
    bool disconnectNodes (NodeID sourceId, int sourceChannel, NodeID destId, int destChannel, int sourcePin = -1);

    /** True when the given list, taken as a directed graph of nodes, contains a cycle.
        Exact for any number of nodes and any path length (the search is iterative,
        without a depth limit). Reads only the given list; channels and pins play no part. */
    bool wouldCreateCycle (const juce::Array<NodeConnection>& connectionsToCheck) const;

    /** Removes, under the graph lock, only the connections of the list that close a
        cycle, and returns them in list order. The list is walked in order of addition
        and a connection is removed when the connections kept before it already lead
        from its destination back to its source, which is exactly the set that
        connectNodes would have refused outside a batch. Connections between two
        annotation nodes are never removed (they are not checked on connection
        either). Each removal is logged; the topology is marked dirty when any was
        removed. Nothing is posted and no notification is sent. */
    std::vector<NodeConnection> removeCycleClosingConnections();

    /** Copy of the list, in order, taken under the graph lock. */
    juce::Array<NodeConnection> getAllConnections() const;
    std::vector<NodeConnection> copyConnections() const;

    /** The input channel a new connection into that node should use; -1 when the
        node chooses its inputs and has none free. */
    int getNextAvailableDestChannel (NodeID destId, int requestedChannel) const;

    /** Drops every connection whose source or destination is the node (the rest keep
        their order) and returns the dropped ones. Marks the topology dirty when any
        was dropped. For node removal. */
    std::vector<NodeConnection> removeConnectionsForNode (NodeID nodeId);

    /** Empties the list; marks the topology dirty when it held any. For clearing the graph. */
    void clearConnections();

    /** Number of connections in the list. */
    int getNumConnections() const;

private:
    struct LookupIndex;

    /** The indexes for the current list, built when missing (graph lock held). */
    LookupIndex& lookupIndexFor (NodeID sourceId);
    void dropLookupIndex() noexcept;

    void notifyAfterAddition();
    void notifyAfterRemoval();

    Lock& graphLock;
    lumora::IConnectionGraphHost* host = nullptr;
    lumora::IConnectionNodeStore* nodeStore = nullptr;
    std::vector<NodeConnection> connections;
    std::unique_ptr<LookupIndex> lookupIndex; // guarded by the graph lock

    JUCE_DECLARE_NON_COPYABLE (ConnectionManager)
};
