#pragma once

#include <cstdint>

/** A digest of a graph's node ids, parameter states, retained placeholder
    states and connections, with the counts it covers. */
struct GraphFingerprint
{
    std::uint64_t hash = 0;
    std::uint32_t nodeCount = 0;
    std::uint32_t connectionCount = 0;

    bool operator== (const GraphFingerprint& other) const noexcept
    {
        return hash == other.hash && nodeCount == other.nodeCount && connectionCount == other.connectionCount;
    }

    bool operator!= (const GraphFingerprint& other) const noexcept { return ! (*this == other); }
};
