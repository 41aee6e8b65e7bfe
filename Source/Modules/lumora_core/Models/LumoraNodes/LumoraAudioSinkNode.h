#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraBufferEndpointNode.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace LumoraNodes
{
/** Passes the output of one upstream graph node on unchanged and, while
    recording, writes it into an audio buffer held by its owner, from the write
    position on.

    Only the part of a block that fits between the write position and the
    buffer's end is written, on the channels both sides have; samples before the
    write position and after the written span are left alone. The node never
    moves the write position; the owner places it before a block is processed. A
    negative write position counts as 0. When the upstream node has not processed
    the current block the output is silent and, while recording, so is the
    block's span in the destination.

    The node keeps a plain pointer to the buffer: the owner keeps it alive, and
    unchanged in size, while it is attached, and changes buffer, position and
    input only between blocks. After clearDestinationBuffer the node never
    touches the buffer it had.

    Threads: configuration on the owner's thread between blocks; process on the
    thread of the node player, without locking or allocating. */
class LumoraAudioSinkNode : public LumoraBufferEndpointNode
{
public:
    explicit LumoraAudioSinkNode (std::uint32_t nodeId);

    /** Releases the reference to the input node. */
    ~LumoraAudioSinkNode() override;

    void setInputNode (std::shared_ptr<lumora::graph::Node> input);
    const std::shared_ptr<lumora::graph::Node>& getInputNode() const noexcept { return inputNode; }

    /** Attaches the buffer with the sample index where the next block is
        written, and starts recording. */
    void setDestinationBuffer (juce::AudioBuffer<float>* buffer, int writePosition);

    /** Detaches the buffer, puts the write position back to 0 and stops recording. */
    void clearDestinationBuffer();

    void setWritePosition (int writePosition) noexcept { writePos.store (writePosition, std::memory_order_release); }
    int getWritePosition() const noexcept              { return writePos.load (std::memory_order_acquire); }

    bool isRecording() const noexcept                  { return recording.load (std::memory_order_acquire); }

    //==============================================================================
    std::vector<lumora::graph::Node*> getDirectInputNodes() override;

    /** Reports node id 0: the id stays with the node. */
    lumora::graph::NodeProperties getNodeProperties() override;

    /** Whether the input has processed the current block; true without an input. */
    bool isReadyToProcess() override;

    void process (lumora::graph::Node::ProcessContext& context) override;

private:
    std::shared_ptr<lumora::graph::Node> inputNode;
    std::atomic<juce::AudioBuffer<float>*> destinationBuffer { nullptr };
    std::atomic<int> writePos { 0 };
    std::atomic<bool> recording { false };
};
} // namespace LumoraNodes
