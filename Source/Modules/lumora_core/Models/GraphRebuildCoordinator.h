#pragma once

#include "Models/NodeGraphTypes.h"

#include <cstdint>

/** The graph's rebuild bookkeeping: the reasons a rebuild is requested for,
    and the state the graph's rebuild paths share. */
class GraphRebuildCoordinator
{
public:
    /** Reasons for a rebuild; several are OR-ed together while requests are collected. */
    enum RebuildReason : std::uint32_t
    {
        NodeAdded = 1,
        NodeRemoved = 2,
        ConnectionAdded = 4,
        ConnectionRemoved = 8,
        EditStateChanged = 16,
        AudioSessionChanged = 32,
        GraphTopologyChanged = 128,
        ForcedRebuild = 256,
        UnifiedModeChange = 512
    };
};
