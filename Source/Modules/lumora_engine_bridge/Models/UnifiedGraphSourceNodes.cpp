/*
 * Supplies the nodes that feed a unified graph: one plays blocks handed in from outside, two
 * forward another node's output, and one stays silent. Blocks go from publish through three
 * swapped slots into a scratch buffer, from which process fills the graph's destination. The three
 * slot indices hold 0, 1 and 2 in some order, so an exchange trades slots without sharing one. The
 * forwarding nodes reach the wrapped node through a raw pointer, so its owner must keep it alive
 * while they are in use.
 */
#include "lumora_engine_bridge/Models/UnifiedGraphSourceNodes.h"

namespace lumora::engine_bridge::internal
{
BufferSourceNode::BufferSourceNode (int channels, size_t id)
    : numChannels (juce::jlimit (2, 16, channels)), nodeId (id)
{
    scratch.setSize (numChannels, maxFramesPerSlot);
    scratch.clear();

    for (auto& slot : slots)
    {
        slot.audio.setSize (numChannels, maxFramesPerSlot);
        slot.audio.clear();
    }
}

void BufferSourceNode::publish (const juce::AudioBuffer<float>* buffer, int numSamples, double blockTime) noexcept
{
    auto& slot = slots[(size_t) writeIndex];

    // A refused block leaves the slot's old audio in place; process checks valid first and does
    // not read it.
    if (buffer != nullptr && numSamples >= 1 && numSamples <= maxFramesPerSlot)
    {
        const int frames = std::min ({ numSamples, maxFramesPerSlot, buffer->getNumSamples() });
        const int copied = std::min (numChannels, buffer->getNumChannels());

        for (int ch = 0; ch < copied; ++ch)
            slot.audio.copyFrom (ch, 0, *buffer, ch, 0, frames);

        // Channels the caller lacks are silenced, or the slot would replay an older block there: a
        // stereo block in a 4-channel node clears channels 2 and 3.
        for (int ch = copied; ch < numChannels; ++ch)
            slot.audio.clear (ch, 0, frames);

        // frames is 0 when the buffer itself is empty although numSamples is not; the slot still
        // counts as valid, and process turns it into silence.
        slot.numSamples = frames;
        slot.blockTime = blockTime;
        slot.valid.store (true, std::memory_order_release);
    }
    else
    {
        slot.valid.store (false, std::memory_order_release);
    }

    // Release makes the filled slot visible to process; acquire makes the slot that comes back
    // free to overwrite. From the initial 0, 1, 2 the first publish fills slot 0, leaves it in the
    // middle and goes on with slot 1; process then takes 0 and leaves 2.
    writeIndex = publishedIndex.exchange (writeIndex, std::memory_order_acq_rel);
}

graph::NodeProperties BufferSourceNode::getNodeProperties()
{
    graph::NodeProperties props;
    props.hasAudio = true;
    props.numberOfChannels = numChannels;
    props.nodeID = nodeId;
    return props;
}

void BufferSourceNode::prepareToPlay (const graph::PlaybackInitialisationInfo& info)
{
    maxBlockSize = std::min (info.blockSize, maxFramesPerSlot);

    // The scratch only grows. A block size of 10000 gives 10000 scratch frames but a maxBlockSize
    // of 8192, since no slot holds more.
    if (scratch.getNumSamples() < info.blockSize)
    {
        scratch.setSize (numChannels, info.blockSize);
        scratch.clear();
        scratchUsedFrames = 0;
    }
}

void BufferSourceNode::copyBufferData (const BlockSlot& slot, int count) noexcept
{
    const int copied = std::min (slot.audio.getNumChannels(), numChannels);

    for (int ch = 0; ch < copied; ++ch)
        scratch.copyFrom (ch, 0, slot.audio, ch, 0, count);

    for (int ch = copied; ch < numChannels; ++ch)
        scratch.clear (ch, 0, count);

    // A slot shorter than the scratch buffer leaves nothing of an earlier block
    // behind; only the frames an earlier block filled need clearing.
    if (count < scratchUsedFrames)
        for (int ch = 0; ch < numChannels; ++ch)
            scratch.clear (ch, count, scratchUsedFrames - count);
    // After a 512-frame block, a 128-frame one clears frames 128 to 511 and records 128 here.
    scratchUsedFrames = count;
}

void BufferSourceNode::process (ProcessContext& context)
{
    readIndex = publishedIndex.exchange (readIndex, std::memory_order_acq_rel);
    const auto& slot = slots[(size_t) readIndex];

    if (slot.valid.load (std::memory_order_acquire))
    {
        const int count = std::min (slot.numSamples, scratch.getNumSamples());

        if (count < 1)
        {
            scratch.clear();
            scratchUsedFrames = 0;
        }
        else
        {
            copyBufferData (slot, count);
        }
    }
    else
    {
        scratch.clear();
        scratchUsedFrames = 0;
    }

    auto& dest = context.buffers.audio;
    const int channels = std::min (graph::getNumChannels (dest), numChannels);
    // Scratch frames past the slot's count are silent, so a short block is padded: 128 published
    // frames in a 512-frame destination are followed by 384 zeros.
    const int frames = std::min (graph::getNumFrames (dest), scratch.getNumSamples());

    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::copy (dest.getChannelPointer ((size_t) ch), scratch.getReadPointer (ch), frames);

    context.buffers.midi.clear();
}
} // namespace lumora::engine_bridge::internal

namespace lumora::engine_bridge
{
NonOwningEditSourceNode::NonOwningEditSourceNode (graph::Node* wrappedNode, size_t id)
    : wrapped (wrappedNode), nodeId (id)
{
}

std::vector<graph::Node*> NonOwningEditSourceNode::getDirectInputNodes()
{
    if (wrapped == nullptr)
        return {};

    return { wrapped };
}

graph::NodeProperties NonOwningEditSourceNode::getNodeProperties()
{
    graph::NodeProperties props;

    if (wrapped != nullptr)
        props = wrapped->getCachedNodeProperties();

    // Everything but the id comes from the wrapped node; without one the defaults remain.
    props.nodeID = nodeId;
    return props;
}

bool NonOwningEditSourceNode::isReadyToProcess()
{
    return wrapped == nullptr || wrapped->isReadyToProcess();
}

void NonOwningEditSourceNode::process (ProcessContext& context)
{
    auto& dest = context.buffers.audio;

    if (wrapped == nullptr)
    {
        graph::clearView (dest);
        context.buffers.midi.clear();
        context.buffers.midi.isAllNotesOff = false;
        return;
    }

    auto source = wrapped->getProcessedOutput();
    // Clearing comes first because the source may have fewer channels or frames than the
    // destination; what the copy does not reach stays silent.
    graph::clearView (dest);
    graph::copyOverlap (source.audio, dest);
    context.buffers.midi.clear();
    context.buffers.midi.mergeFrom (source.midi);
    context.buffers.midi.isAllNotesOff = source.midi.isAllNotesOff;
}

// Members initialise in the order the header declares them, so content has taken the node over
// before forward is given its raw pointer.
EditContentSourceNode::EditContentSourceNode (std::unique_ptr<graph::Node> contentToOwn,
                                              std::shared_ptr<juce::TimeSliceThread> thread, size_t id)
    : readAheadThread (std::move (thread)), content (std::move (contentToOwn)), forward (content.get(), id)
{
}

EditContentSourceNode::~EditContentSourceNode()
{
    content.reset();
}

SilentNode::SilentNode (int channels, size_t id)
    : numChannels (juce::jlimit (2, 16, channels)), nodeId (id)
{
}

graph::NodeProperties SilentNode::getNodeProperties()
{
    graph::NodeProperties props;
    props.hasAudio = true;
    props.numberOfChannels = numChannels;
    props.nodeID = nodeId;
    return props;
}

// numChannels only shapes the reported properties; the clear covers whatever view the graph passes
// in.
void SilentNode::process (ProcessContext& context)
{
    graph::clearView (context.buffers.audio);
    context.buffers.midi.clear();
}
} // namespace lumora::engine_bridge
