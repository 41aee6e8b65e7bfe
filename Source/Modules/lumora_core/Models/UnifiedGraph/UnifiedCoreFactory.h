#pragma once

// The generation build's table from a node's type name to its processing core.

#include "lumora_core/Models/NodeGraphTypes.h"

#include <juce_core/juce_core.h>

#include <memory>

class LumoraProcessingCore;
class NodeRegistry;

namespace lumora::unified
{
/** The type name the node factory builds the node for: the normalised name,
    with "VintageFilter" made a "Filter" and "ResonatorBank" a "ParametricEQ".
    The core is chosen for this name, so that such a node keeps its place in
    the render. */
juce::String getFactoryNodeType (const juce::String& typeName);

/** The core the registry keeps for the node, created or replaced when there is
    none of the class the type name selects. Empty for the types that have no
    core ("Input", "InputSource", "ChannelMixer", "ChannelRouter", "Summing")
    and for unknown names. */
std::shared_ptr<LumoraProcessingCore> getOrCreateCoreForType (NodeRegistry& registry, const juce::String& typeName, NodeID nodeId);
} // namespace lumora::unified
