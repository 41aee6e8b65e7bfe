#pragma once

#include <juce_core/juce_core.h>

/** Element types shared by the preset format and the graph's value-tree form. */
namespace LumoraPresetSchema
{
inline const juce::Identifier NODES { "nodes" };
inline const juce::Identifier NODE { "node" };
inline const juce::Identifier CONNECTIONS { "connections" };
inline const juce::Identifier CONNECTION { "connection" };
} // namespace LumoraPresetSchema
