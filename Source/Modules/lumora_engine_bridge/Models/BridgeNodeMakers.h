#pragma once

namespace lumora::bridge
{
/** Installs the engine bridge's node makers into lumora::BridgeNodeFactory (the
    pitch-shift node and the unified graph builder), and the maker of every
    graph's transport context manager. Called once at start-up, before any
    graph makes nodes; calling it again changes nothing. */
void installNodeMakers();

/** Installs the core's services that the engine layer reaches through hooks:
    the engine's stored settings file is checked by the reader of outside text
    before JUCE opens it. Called once at start-up, before any engine exists. */
void installEngineServices();
} // namespace lumora::bridge
