#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraOutputProcessingCore.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace LumoraNodes
{
/** One output node of a graph and its processing core (null when it has none). */
struct OutputCoreEntry
{
    uint32_t nodeId = 0;
    std::shared_ptr<OutputProcessingCore> core;
};

/** Ends a dithering suppression. Calling it more than once does nothing more;
    when the last copy is destroyed without a call, the suppression ends then. */
using DitheringSuppressorRelease = std::function<void()>;

/** Switches dither off on the output core that a render streams through: the core
    of the active output node, or, when that node has no core (or no node is
    active, id 0), the core of the output node with the lowest id that has one.
    Returns the release function; when no output has a core it suppresses nothing
    and the function does nothing. */
DitheringSuppressorRelease acquireDitheringSuppressor (const std::vector<OutputCoreEntry>& outputs,
                                                       uint32_t activeOutputNodeId);
} // namespace LumoraNodes
