/*
 * Records one upstream node's block into a buffer held by the owner and hands the same block on as
 * the node's output. Each process call loads the recording flag, buffer pointer and write position
 * once and works from those values to its end. Without a processed input it silences the output
 * and the matching span of the buffer; otherwise it copies the input to both. The two copies have
 * separate limits, so a full buffer doesn't shorten what is passed on.
 */
#include "lumora_core/Models/LumoraNodes/LumoraAudioSinkNode.h"

#include <algorithm>
#include <utility>

namespace LumoraNodes
{
LumoraAudioSinkNode::LumoraAudioSinkNode (std::uint32_t id) : LumoraBufferEndpointNode (id) {}

LumoraAudioSinkNode::~LumoraAudioSinkNode()
{
    inputNode.reset();
}

void LumoraAudioSinkNode::setInputNode (std::shared_ptr<lumora::graph::Node> input)
{
    inputNode = std::move (input);
}

void LumoraAudioSinkNode::setDestinationBuffer (juce::AudioBuffer<float>* buffer, int writePosition)
{
    destinationBuffer.store (buffer, std::memory_order_release);
    writePos.store (writePosition, std::memory_order_release);
    // Raised last: a process call that sees the flag set also sees the pointer and position stored
    // before it.
    recording.store (true, std::memory_order_release);
}

void LumoraAudioSinkNode::clearDestinationBuffer()
{
    recording.store (false, std::memory_order_release);
    destinationBuffer.store (nullptr, std::memory_order_release);
    writePos.store (0, std::memory_order_release);
}

std::vector<lumora::graph::Node*> LumoraAudioSinkNode::getDirectInputNodes()
{
    if (inputNode != nullptr)
        return { inputNode.get() };

    return {};
}

lumora::graph::NodeProperties LumoraAudioSinkNode::getNodeProperties()
{
    return makeNodeProperties (0);
}

bool LumoraAudioSinkNode::isReadyToProcess()
{
    return inputNode == nullptr || inputNode->hasProcessed();
}

void LumoraAudioSinkNode::process (lumora::graph::Node::ProcessContext& context)
{
    auto& out = context.buffers.audio;
    const auto numChannels = (int) out.getNumChannels();
    const auto numSamples = (int) out.getNumSamples();
    // Null when not recording, so the branches below only have to test the pointer.
    auto* destination = recording.load (std::memory_order_acquire) ? destinationBuffer.load (std::memory_order_acquire)
                                                                   : nullptr;
    const auto position = std::max (0, writePos.load (std::memory_order_acquire));

    // Having no input is a normal state and stays unreported; an input that hasn't processed yet
    // is reported.
    if (inputNode == nullptr || ! inputNode->hasProcessed())
    {
        if (inputNode != nullptr)
            reportUnprocessedInput();

        lumora::graph::clearView (out);

        // A buffer still marked as cleared is silent already, and getWritePointer would drop that
        // mark for nothing.
        if (numSamples > 0 && destination != nullptr && ! destination->hasBeenCleared())
        {
            // With 1000 samples, position 900 and a block of 256, the span is 100. At position
            // 1000 or beyond it is 0 or negative and nothing is touched.
            const auto span = std::min (destination->getNumSamples() - position, numSamples);

            if (span > 0)
                for (int ch = 0; ch < destination->getNumChannels(); ++ch)
                    juce::FloatVectorOperations::clear (destination->getWritePointer (ch, position), span);
        }

        return;
    }

    // Held in a local because input refers into it and the lambda at the end still reads it.
    const auto upstream = inputNode->getProcessedOutput();
    const auto& input = upstream.audio;
    const auto inputChannels = (int) input.getNumChannels();
    const auto inputSamples = (int) input.getNumSamples();

    if (destination != nullptr)
    {
        const auto channels = std::min (destination->getNumChannels(), inputChannels);
        const auto span = std::min (destination->getNumSamples() - position, inputSamples);

        // Writing through the buffer marks it as no longer cleared.
        if (channels >= 1 && span >= 1)
            for (int ch = 0; ch < channels; ++ch)
                juce::FloatVectorOperations::copy (destination->getWritePointer (ch, position),
                                                   input.getChannelPointer ((size_t) ch), span);
    }

    const auto passedChannels = std::min (numChannels, inputChannels);
    const auto passedSamples = std::max (0, std::min (numSamples, inputSamples));

    fillBlockFrom (out, passedChannels, passedSamples, [&input] (int ch) { return input.getChannelPointer ((size_t) ch); });
}
} // namespace LumoraNodes
