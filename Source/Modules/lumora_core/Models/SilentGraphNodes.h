#pragma once

#include "lumora_engine/graph/Node.h"

#include <cstddef>

namespace lumora
{
/** A processing node without inputs that outputs silence on 2 channels: the
    root of a generation that has nothing else to play. */
class SilentRootNode : public lumora::graph::Node
{
public:
    explicit SilentRootNode (std::size_t nodeIdToReport) noexcept : nodeId (nodeIdToReport) {}

    lumora::graph::NodeProperties getNodeProperties() override
    {
        lumora::graph::NodeProperties properties;
        properties.hasAudio = true;
        properties.hasMidi = false;
        properties.numberOfChannels = 2;
        properties.latencyNumSamples = 0;
        properties.nodeID = nodeId;
        return properties;
    }

    bool isReadyToProcess() override { return true; }

    void process (ProcessContext& context) override
    {
        lumora::graph::clearView (context.buffers.audio);
    }

private:
    std::size_t nodeId;
};

/** The fallback root a prepared graph publishes when nothing could be built. */
class EmptyNode final : public SilentRootNode
{
public:
    EmptyNode() noexcept : SilentRootNode (0) {}
};

/** The root of the generation a cleared graph publishes. */
class EmptyPassThroughNode final : public SilentRootNode
{
public:
    static constexpr std::size_t nodeIdValue = 999999;
    EmptyPassThroughNode() noexcept : SilentRootNode (nodeIdValue) {}
};
} // namespace lumora
