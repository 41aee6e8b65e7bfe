/*
 * Copies a stretch of an owner-held buffer into the node's output block, starting at the read
 * position. The setters and process share three atomics: buffer pointer, read position and on/off
 * flag. With the node off or no buffer attached, the block is silent.
 */
#include "lumora_core/Models/LumoraNodes/LumoraAudioSourceNode.h"

#include <algorithm>

namespace LumoraNodes
{
LumoraAudioSourceNode::LumoraAudioSourceNode (std::uint32_t id) : LumoraBufferEndpointNode (id) {}

LumoraAudioSourceNode::~LumoraAudioSourceNode() = default;

void LumoraAudioSourceNode::setSourceBuffer (juce::AudioBuffer<float>* buffer, int readPosition)
{
    sourceBuffer.store (buffer, std::memory_order_release);
    readPos.store (readPosition, std::memory_order_release);
    active.store (true, std::memory_order_release);
}

void LumoraAudioSourceNode::clearSourceBuffer()
{
    sourceBuffer.store (nullptr, std::memory_order_release);
    readPos.store (0, std::memory_order_release);
    active.store (false, std::memory_order_release);
}

std::vector<lumora::graph::Node*> LumoraAudioSourceNode::getDirectInputNodes() { return {}; }

lumora::graph::NodeProperties LumoraAudioSourceNode::getNodeProperties()
{
    // Reports the node's own id, whereas the sink node passes 0.
    return makeNodeProperties ((std::size_t) getNodeId());
}

// There is no input to wait for, so being prepared is enough.
bool LumoraAudioSourceNode::isReadyToProcess() { return isPrepared(); }

void LumoraAudioSourceNode::process (lumora::graph::Node::ProcessContext& context)
{
    auto& out = context.buffers.audio;
    const auto numChannels = (int) out.getNumChannels();
    const auto numSamples = (int) out.getNumSamples();
    auto* buffer = sourceBuffer.load (std::memory_order_acquire);

    // setSourceBuffer turns the node on even when given a null buffer, so the pointer needs its
    // own test.
    if (! active.load (std::memory_order_acquire) || buffer == nullptr || numSamples <= 0)
    {
        lumora::graph::clearView (out);
        return;
    }

    const auto position = std::max (0, readPos.load (std::memory_order_acquire));
    const auto copiedChannels = std::min (buffer->getNumChannels(), numChannels);
    // With 1000 samples and position 900, 100 remain, so a block of 256 copies 100. A position
    // past the end gives 0 instead of a negative count.
    const auto remaining = std::max (0, buffer->getNumSamples() - position);
    const auto copied = std::min (remaining, numSamples);

    fillBlockFrom (out, copiedChannels, copied, [buffer, position] (int ch) { return buffer->getReadPointer (ch, position); });
}
} // namespace LumoraNodes
