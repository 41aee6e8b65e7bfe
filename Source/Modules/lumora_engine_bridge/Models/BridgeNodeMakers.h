#pragma once

namespace lumora::bridge
{
/** Installs the engine bridge's node makers into lumora::BridgeNodeFactory (the
    pitch-shift node). Called once at start-up, before any graph makes nodes;
    calling it again changes nothing. */
void installNodeMakers();
} // namespace lumora::bridge
