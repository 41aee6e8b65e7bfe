#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace lumora
{
/** What a node may ask of the graph that holds it. The graph hands this face to
    every audio node it adds. */
class INodeGraphServices
{
public:
    virtual ~INodeGraphServices() = default;

    /** True once the graph's teardown has started. */
    virtual bool isNodeGraphBeingDestroyed() const = 0;

    /** True while the connected audio session renders offline; false without a session. */
    virtual bool isOfflineRenderingMode() const = 0;

    /** Asks for a rebuild of the processing topology; the completion function
        (which may be empty) receives whether the rebuild succeeded. */
    virtual void requestGraphTopologyRebuild (std::function<void (bool)> onComplete) = 0;

    /** Tells the graph's listeners that saved node data other than a parameter changed. */
    virtual void notifyNodeMetadataChanged() = 0;

    /** Stores a node's new display name in its record; an empty name takes the
        node's own current display name. */
    virtual void updateNodeDisplayName (unsigned int nodeId, const juce::String& name) = 0;
};
} // namespace lumora
