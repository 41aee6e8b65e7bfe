#include "lumora_core/Models/LumoraNodes/LumoraBufferEndpointNode.h"

namespace LumoraNodes
{
int LumoraBufferEndpointNode::getNumChannels() const noexcept
{
    const auto count = channelCount.load (std::memory_order_acquire);
    return count > 0 ? count : 2;
}

void LumoraBufferEndpointNode::prepareToPlay (const lumora::graph::PlaybackInitialisationInfo& info)
{
    // The player gives every node an output buffer of its own and clears it
    // before each block.
    sampleRate = info.sampleRate;
    blockSize = info.blockSize;
    prepared.store (true, std::memory_order_release);
}

lumora::graph::NodeProperties LumoraBufferEndpointNode::makeNodeProperties (std::size_t reportedNodeId) const
{
    lumora::graph::NodeProperties props;
    props.hasAudio = true;
    props.hasMidi = false;
    props.numberOfChannels = getNumChannels();
    props.latencyNumSamples = 0;
    props.nodeID = reportedNodeId;
    return props;
}
} // namespace LumoraNodes
