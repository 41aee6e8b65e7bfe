#pragma once

#include "lumora_core/Models/NodeGraphTypes.h"

#include <juce_core/juce_core.h>

#include <optional>

namespace lumora
{
/** How a node chooses the input channel of a new connection itself. */
struct ConnectionAutoInputPolicy
{
    bool enabled = false;   // the node picks the input channel of every new connection
    int maxInputs = 0;      // number of input slots the node offers
    juce::String kindName;  // "ChannelMixer" or "Summing"
};

/** What the connection manager asks about the nodes of its graph. The graph's
    node registry implements it; every query is made with the graph lock held. */
class IConnectionNodeStore
{
public:
    virtual ~IConnectionNodeStore() = default;

    /** True when the id may take part in a connection (a live node, or the record
        of an unavailable node). */
    virtual bool hasConnectionNode (NodeID id) const = 0;

    /** True when the id is an annotation node. */
    virtual bool isConnectionVisualNode (NodeID id) const = 0;

    /** The node's automatic input policy; the default (disabled) policy for nodes
        that take the requested channel. */
    virtual ConnectionAutoInputPolicy getConnectionAutoInputPolicy (NodeID id) const = 0;

    /** Number of output pins of a multi-output node; empty for nodes without pins. */
    virtual std::optional<int> getConnectionSourcePinCount (NodeID id) const = 0;

    /** Channels carried by each output pin; empty for nodes without pins. */
    virtual std::optional<int> getConnectionSourcePinChannelsPerPin (NodeID id) const = 0;

    /** Ids of all nodes known to the graph, ascending. */
    virtual juce::Array<NodeID> getConnectionNodeIds() const = 0;

    /** Lets the node show enough inputs for a new connection on that channel. */
    virtual void growAutoInputVisibleCount (NodeID id, int channel) = 0;
};
} // namespace lumora
