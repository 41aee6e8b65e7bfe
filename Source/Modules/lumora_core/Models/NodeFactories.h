#pragma once

#include <juce_core/juce_core.h>

#include "lumora_core/Models/IUnifiedGraphBuilder.h"
#include "lumora_core/Models/NodeGraphTypes.h"

#include <functional>
#include <mutex>
#include <memory>

class LumoraNodeGraph;

namespace LumoraNodes
{
class LumoraNode;
}

namespace lumora
{
class IKnownPluginList;

//==============================================================================
/** Makes annotation nodes and classifies type names for a graph. */
class INodeFactory
{
public:
    virtual ~INodeFactory() = default;

    /** An annotation node of that type with that id; empty when the type is not made. */
    virtual std::shared_ptr<LumoraNodes::LumoraNode> createVisualNode (const juce::String& typeName, NodeID nodeId) = 0;

    /** True when the type name denotes an annotation node. */
    virtual bool isVisualNodeType (const juce::String& typeName) const = 0;
};

/** The node factory of graphs without a user interface (headless runs, render
    clones): it makes no annotation node, so such nodes exist there only as
    records, but it classifies the annotation type names. */
class StubNodeFactory final : public INodeFactory
{
public:
    /** The one instance of the process. */
    static StubNodeFactory& getShared();

    std::shared_ptr<LumoraNodes::LumoraNode> createVisualNode (const juce::String& typeName, NodeID nodeId) override;
    bool isVisualNodeType (const juce::String& typeName) const override;
};

//==============================================================================
/** How a graph names an external plug-in it wants a node for. */
struct PluginIdentifierDTO
{
    juce::String descriptionXml; // a juce::PluginDescription written as XML text; may be empty
    juce::String displayName;    // the name the node gets
};

/** Makes the engine-backed nodes of a graph and its unified graph builder. */
class IEngineNodeFactory
{
public:
    virtual ~IEngineNodeFactory() = default;

    /** A node for the external plug-in the DTO describes, or empty.

        Only a plug-in that the known-plug-in list knows is made: the DTO's
        description must parse and its identifier string must name an entry of
        `knownPlugins`; the node is then built from the list's own description
        (its file path, never the one that came with the DTO). Without a list,
        or for a plug-in the list does not know, the result is empty and the
        caller keeps the node as an unavailable placeholder. */
    virtual std::shared_ptr<LumoraNodes::LumoraNode> createExternalPluginNode (NodeID nodeId,
                                                                                const PluginIdentifierDTO& plugin,
                                                                                const IKnownPluginList* knownPlugins) = 0;

    virtual std::shared_ptr<LumoraNodes::LumoraNode> createPitchShiftNode (NodeID nodeId) = 0;

    /** A new unified graph builder for the graph, owned by the caller; may be empty. */
    virtual std::unique_ptr<IUnifiedGraphBuilder> createUnifiedGraphBuilder (LumoraNodeGraph& graph) = 0;
};

/** The engine node factory every graph starts with. */
class BridgeNodeFactory final : public IEngineNodeFactory
{
public:
    using UnifiedGraphBuilderMaker = std::function<std::unique_ptr<IUnifiedGraphBuilder> (LumoraNodeGraph&)>;
    using PitchShiftNodeMaker = std::function<std::shared_ptr<LumoraNodes::LumoraNode> (NodeID)>;

    /** The one instance of the process. */
    static BridgeNodeFactory& getShared();

    std::shared_ptr<LumoraNodes::LumoraNode> createExternalPluginNode (NodeID nodeId,
                                                                        const PluginIdentifierDTO& plugin,
                                                                        const IKnownPluginList* knownPlugins) override;

    /** Made by the maker the engine bridge installs (a new node of its own for
        every call); empty while none is installed. */
    std::shared_ptr<LumoraNodes::LumoraNode> createPitchShiftNode (NodeID nodeId) override;

    /** Installed once at start-up by the module that implements the pitch-shift
        node; an empty maker uninstalls it. */
    void setPitchShiftNodeMaker (PitchShiftNodeMaker maker);

    /** Made by the maker the engine side installs; empty while none is installed. */
    std::unique_ptr<IUnifiedGraphBuilder> createUnifiedGraphBuilder (LumoraNodeGraph& graph) override;

    /** Installed once at start-up by the module that implements the builder. */
    void setUnifiedGraphBuilderMaker (UnifiedGraphBuilderMaker maker);

private:
    BridgeNodeFactory() = default;

    mutable std::mutex makerMutex;
    UnifiedGraphBuilderMaker builderMaker;
    PitchShiftNodeMaker pitchShiftMaker;
};
} // namespace lumora
