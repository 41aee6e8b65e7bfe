#pragma once

#include <cstdint>

/** A digest of a graph's node ids, parameter states, retained placeholder
    states and connections, with the counts it covers.

    A graph that stayed busy gives an unknown fingerprint (`known` false): it
    says nothing about the graph, so it never equals any fingerprint, another
    unknown one and itself included. Whatever is decided on equal fingerprints
    (reusing a prepared graph) is then never decided on a guess. */
struct GraphFingerprint
{
    std::uint64_t hash = 0;
    std::uint32_t nodeCount = 0;
    std::uint32_t connectionCount = 0;
    bool known = true;

    /** The fingerprint of a graph that could not be read. */
    static GraphFingerprint unknown() noexcept
    {
        GraphFingerprint fingerprint;
        fingerprint.known = false;
        return fingerprint;
    }

    bool isKnown() const noexcept { return known; }

    bool operator== (const GraphFingerprint& other) const noexcept
    {
        return known && other.known && hash == other.hash && nodeCount == other.nodeCount
            && connectionCount == other.connectionCount;
    }

    bool operator!= (const GraphFingerprint& other) const noexcept { return ! (*this == other); }
};
