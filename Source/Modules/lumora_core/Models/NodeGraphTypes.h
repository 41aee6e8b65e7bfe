#pragma once

#include <juce_core/juce_core.h>
#include <juce_graphics/juce_graphics.h>

#include <cstdint>

/** Numeric id of a node in one graph; 0 means "no node" and is the failure
    result of every graph operation that returns an id. */
using NodeID = std::uint32_t;

/** The kind of a graph change message. */
enum class ChangeType : int
{
    Topology = 0,       // nodes added or removed, connections or the active output changed, a rebuild finished
    Parameter = 1,      // a node parameter changed
    RenderSettings = 2, // an output node's render settings changed
    Visual = 3,         // a canvas-only change: position, display name, z-order, custom data
    Metadata = 4        // node metadata changed
};

/** Who started a change, task or rebuild request. */
enum class ChangeOrigin : int
{
    External = 0, // the user, the canvas or another caller
    Internal = 1  // work the graph started by itself
};

/** The graph's record of one node. A record can exist without a node object:
    the record of an unavailable node whose object could not be created. */
struct NodeInfo
{
    NodeID id = 0;
    juce::String type;                 // display type name ("Radio Distortion", "Gain")
    juce::String name;                 // display name
    juce::Point<double> position;      // canvas position
    juce::Point<double> size;          // size of an annotation node; non-positive = not set
    int zOrder = 100;                  // stacking order on the canvas
    bool isVisualNode = false;         // annotation node
    juce::var customData;              // the node's custom data
    bool isUnavailable = false;        // audio node whose object was not created during a load
    juce::var retainedSubtree;         // stored state kept for an unavailable node, written back unchanged
};
