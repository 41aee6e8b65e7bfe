/*
 * Gives graphs two process-wide factories for their nodes and for the unified graph builder. An
 * external plug-in node is built here from an entry of the known-plug-in list, while pitch-shift
 * nodes and graph builders come from maker functions installed at run time. The two makers share
 * one mutex, held only while a maker is copied or replaced. Until a maker is installed its create
 * call returns an empty pointer, so installation must come before the first graph that needs it.
 */
#include "lumora_core/Models/NodeFactories.h"

#include "lumora_core/Models/LumoraNodes/LumoraExternalPluginNode.h"
#include "lumora_core/Models/NodeTypeUtils.h"
#include "lumora_core/utils/IKnownPluginList.h"
#include "lumora_core/utils/LumoraXml.h"

namespace lumora
{
//==============================================================================
StubNodeFactory& StubNodeFactory::getShared()
{
    static StubNodeFactory instance;
    return instance;
}

std::shared_ptr<LumoraNodes::LumoraNode> StubNodeFactory::createVisualNode (const juce::String&, NodeID)
{
    return {};
}

bool StubNodeFactory::isVisualNodeType (const juce::String& typeName) const
{
    // The namespace prefix is required: without it the call would find this member first and
    // recurse without end.
    return lumora::isVisualNodeType (typeName);
}

//==============================================================================
BridgeNodeFactory& BridgeNodeFactory::getShared()
{
    static BridgeNodeFactory instance;
    return instance;
}

std::shared_ptr<LumoraNodes::LumoraNode> BridgeNodeFactory::createExternalPluginNode (NodeID nodeId,
                                                                                       const PluginIdentifierDTO& plugin,
                                                                                       const IKnownPluginList* knownPlugins)
{
    // Text of nothing but whitespace counts as empty, so no parse or lookup is tried for it.
    if (knownPlugins == nullptr || plugin.descriptionXml.trim().isEmpty())
        return {};

    juce::PluginDescription requested;
    const auto xml = lumora::xml::parseUntrusted (plugin.descriptionXml);

    if (xml == nullptr || ! requested.loadFromXml (*xml) || requested.name.isEmpty())
        return {};

    const auto identifier = requested.createIdentifierString();
    const auto known = knownPlugins->getPluginDescriptionByID (identifier, requested.name);

    // The list answers a plug-in it does not know with an empty name. Its answer
    // may carry another identifier (the plug-in found by its name after it moved
    // or changed version); the node is still made only from the list's own entry,
    // never from the preset's description.
    if (known.name.isEmpty())
        return {};

    auto node = std::make_shared<LumoraNodes::LumoraExternalPluginNode> (nodeId, known);

    if (plugin.displayName.isNotEmpty())
        node->setDisplayName (plugin.displayName);

    return node;
}

std::shared_ptr<LumoraNodes::LumoraNode> BridgeNodeFactory::createPitchShiftNode (NodeID nodeId)
{
    // The maker is copied under the lock and called outside it. A maker that itself installs
    // another one would otherwise deadlock, since std::mutex is not recursive, and a slow maker
    // would hold up every other user of the lock.
    PitchShiftNodeMaker maker;
    {
        const std::lock_guard<std::mutex> guard (makerMutex);
        maker = pitchShiftMaker;
    }

    return maker ? maker (nodeId) : nullptr;
}

void BridgeNodeFactory::setPitchShiftNodeMaker (PitchShiftNodeMaker maker)
{
    const std::lock_guard<std::mutex> guard (makerMutex);
    pitchShiftMaker = std::move (maker);
}

std::unique_ptr<IUnifiedGraphBuilder> BridgeNodeFactory::createUnifiedGraphBuilder (LumoraNodeGraph& graph)
{
    UnifiedGraphBuilderMaker maker;
    {
        const std::lock_guard<std::mutex> guard (makerMutex);
        maker = builderMaker;
    }

    return maker ? maker (graph) : nullptr;
}

void BridgeNodeFactory::setUnifiedGraphBuilderMaker (UnifiedGraphBuilderMaker maker)
{
    const std::lock_guard<std::mutex> guard (makerMutex);
    builderMaker = std::move (maker);
}
} // namespace lumora
