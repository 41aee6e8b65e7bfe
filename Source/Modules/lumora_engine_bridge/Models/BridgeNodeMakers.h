#pragma once

#include <juce_core/juce_core.h>

namespace lumora::engine
{
class Engine;
}

namespace lumora::bridge
{
/** Installs the engine bridge's node makers into lumora::BridgeNodeFactory (the
    pitch-shift node and the unified graph builder), the maker of every graph's
    transport context manager and the node-graph plug-in's node player maker. Called once at start-up, before any
    graph makes nodes; calling it again changes nothing. */
void installNodeMakers();

/** Installs the core's services that the engine layer reaches through hooks:
    the engine's stored settings file is checked by the reader of outside text
    before JUCE opens it. Called once at start-up, before any engine exists. */
void installEngineServices();

/** Registers the node-graph and unified-graph plug-in types with the engine's
    plug-in manager (a type registered already is kept). */
void registerEnginePluginTypes (lumora::engine::Engine& engine);
} // namespace lumora::bridge
