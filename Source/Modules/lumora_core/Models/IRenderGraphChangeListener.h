#pragma once

#include <juce_core/juce_core.h>

namespace lumora
{
class IRenderGraphChangeSource;

/** Told on the message thread (or the headless message thread) of changes of a
    graph that the processing side depends on. */
class IRenderGraphChangeListener
{
public:
    virtual ~IRenderGraphChangeListener() = default;

    /** Nodes, connections or the active output changed. */
    virtual void onRenderGraphTopologyChanged() = 0;

    /** A parameter changed; node id 0 and an empty id for a general change,
        "renderSettings" for a change of an output node's render settings. */
    virtual void onRenderGraphParameterChanged (unsigned int nodeId, const juce::String& parameterId) = 0;

    /** The observed graph is being destroyed; drop every reference to it. */
    virtual void onRenderGraphChangeSourceDestroyed (IRenderGraphChangeSource*) {}
};

/** Registration of render-graph change listeners. A listener must be removed
    before it is destroyed. */
class IRenderGraphChangeSource
{
public:
    virtual ~IRenderGraphChangeSource() = default;

    virtual void addRenderGraphChangeListener (IRenderGraphChangeListener* listener) = 0;
    virtual void removeRenderGraphChangeListener (IRenderGraphChangeListener* listener) = 0;
};
} // namespace lumora
