#pragma once

#include "lumora_engine/graph/Node.h"

#include <utility>

namespace lumora::test
{
/** A source node initialised at 48 kHz on a graph of its own, run block by
    block the way a player runs it. */
template <typename SourceNode>
struct PreparedGraphSource
{
    template <typename... SourceArgs>
    explicit PreparedGraphSource (int blockSize, SourceArgs&&... sourceArgs) : source (std::forward<SourceArgs> (sourceArgs)...)
    {
        lumora::graph::PlaybackInitialisationInfo info { 48000.0, blockSize, graph };
        source.initialise (info);
    }

    void processBlock (int numSamples)
    {
        source.prepareForNextBlock();
        source.process (numSamples, { 0, numSamples });
    }

    lumora::graph::NodeGraph graph;
    SourceNode source;
};
} // namespace lumora::test
