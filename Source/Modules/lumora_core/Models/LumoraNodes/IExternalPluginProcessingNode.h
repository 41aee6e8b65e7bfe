#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <cstdint>

namespace lumora
{
/** What the graph asks of a node that hosts one external plug-in. */
class IExternalPluginProcessingNode
{
public:
    virtual ~IExternalPluginProcessingNode() = default;

    /** The node's "PluginState" tree, holding among others "pluginIdentifier"
        (the plug-in's identifier string) and "pluginName". */
    virtual juce::ValueTree getPluginState() const = 0;

    /** Id of the node feeding the plug-in's side-chain input, 0 when none. */
    virtual std::uint32_t getSidechainNodeId() const = 0;

    /** Destroys the plug-in's editor window when there is one. */
    virtual void hideEditor() = 0;

    /** True while the plug-in's editor window exists and is visible. */
    virtual bool isEditorVisible() const = 0;

    /** True when the hosted plug-in failed to prepare. */
    virtual bool isPreparationFailed() const = 0;

    virtual juce::String getPluginName() const = 0;

    /** Marks the node as being removed, waits (bounded) while it is inside its
        processing call, then begins releasing the hosted plug-in. */
    virtual void prepareForRemoval() = 0;

    /** Stops and releases the hosted plug-in instance; message thread only. */
    virtual void stopPluginOnMessageThread() = 0;
};
} // namespace lumora
