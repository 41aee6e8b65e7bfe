/*
 * Hands finished audio and MIDI from one graph node to the next while changing the id, channel
 * layout or ownership under which it appears. Each class names the node it wraps as its direct
 * input, reports properties under its own id, and copies the wrapped node's processed output into
 * the context when it runs. A missing wrapped node is a supported state: the forwarder then counts
 * as ready and puts out silence. The shared copy helpers zero whatever part of the destination the
 * source does not cover, so old buffer content does not leak through them.
 */
#include "lumora_core/Models/UnifiedGraph/UnifiedGraphNodes.h"

#include "lumora_core/Models/UnifiedGraph/OfflineRenderInput.h"
#include "lumora_core/Models/LumoraNodes/LumoraInputNode.h"

#include <cstring>

namespace lumora::unified
{
using lumora::graph::AudioView;
using lumora::graph::NodeProperties;

namespace
{
void clearChannelFrames (const AudioView& view, size_t channel, size_t from) noexcept
{
    const auto frames = view.getNumSamples();

    // A start at or past the end does nothing; the test also keeps the unsigned subtraction from
    // wrapping round to a huge size.
    if (from < frames)
        std::memset (view.getChannelPointer (channel) + from, 0, sizeof (float) * (frames - from));
}

void copyFrames (float* dest, const float* source, size_t frames) noexcept
{
    // When both pointers are equal the data is already in place, and memcpy does not allow
    // overlapping ranges. Ranges that overlap only in part are not handled, so callers must not
    // pass them.
    if (dest != source && frames > 0)
        std::memcpy (dest, source, sizeof (float) * frames);
}

void silenceContext (Node::ProcessContext& context) noexcept
{
    lumora::graph::clearView (context.buffers.audio);
    context.buffers.midi.clear();
}

NodeProperties defaultProperties (int channels, uint64_t id) noexcept
{
    NodeProperties p;
    p.hasAudio = true;
    p.hasMidi = false;
    p.numberOfChannels = channels;
    p.latencyNumSamples = 0;
    p.nodeID = (size_t) id;
    return p;
}

/** Copies the overlap of source and dest channel by channel, silences every
    further dest channel and every frame past the copied count. */
void passThrough (const AudioView& source, const AudioView& dest) noexcept
{
    const auto dc = dest.getNumChannels();
    const auto df = dest.getNumSamples();
    const auto n = std::min (source.getNumSamples(), df);
    const auto shared = std::min (source.getNumChannels(), dc);

    if (dc == 0 || df == 0)
        return;

    // With nothing to copy, the whole destination is silenced instead of keeping what the buffer
    // held before.
    if (shared == 0 || n == 0)
    {
        dest.clear();
        return;
    }

    // One channel of 256 frames into two channels of 512: channel 0 gets 256 copied frames and 256
    // zeros, and channel 1 is zeroed throughout by the second loop.
    for (size_t ch = 0; ch < shared; ++ch)
    {
        copyFrames (dest.getChannelPointer (ch), source.getChannelPointer (ch), n);
        clearChannelFrames (dest, ch, n);
    }

    for (size_t ch = shared; ch < dc; ++ch)
        clearChannelFrames (dest, ch, 0);
}
} // namespace

//==============================================================================
void copyNodeOutputToContext (const Node::AudioAndMidiBuffer& source, Node::ProcessContext& context,
                              bool copyMidi, bool monoToStereo)
{
    const auto& dest = context.buffers.audio;
    const auto dc = dest.getNumChannels();
    const auto df = dest.getNumSamples();
    const auto sc = source.audio.getNumChannels();
    const auto n = std::min (source.audio.getNumSamples(), df);

    // A destination without channels or frames skips only the audio; the MIDI part below still
    // runs.
    if (dc > 0 && df > 0)
    {
        if (sc == 0 || n == 0)
        {
            dest.clear();
        }
        else if (monoToStereo && sc == 1 && dc == 2)
        {
            // Doubles the mono channel only for a destination of exactly two channels. Mono into
            // four goes through passThrough instead and fills channel 0 alone.
            for (size_t ch = 0; ch < 2; ++ch)
            {
                copyFrames (dest.getChannelPointer (ch), source.audio.getChannelPointer (0), n);
                clearChannelFrames (dest, ch, n);
            }
        }
        else
        {
            passThrough (source.audio, dest);
        }
    }

    // The addresses are compared because clearing the context's buffer would destroy the source's
    // events if both were the same object. In that case the events are already in place and need
    // removing only when MIDI is unwanted.
    if (&context.buffers.midi != &source.midi)
    {
        context.buffers.midi.clear();

        if (copyMidi)
            context.buffers.midi.mergeFrom (source.midi);
    }
    else if (! copyMidi)
    {
        context.buffers.midi.clear();
    }
}

//==============================================================================
UnifiedLumoraChainAdapter::UnifiedLumoraChainAdapter (std::unique_ptr<Node> r,
                                                      std::map<uint32_t, std::unique_ptr<Node>> owned,
                                                      uint64_t id)
    : root (std::move (r)), ownedNodes (std::move (owned)), nodeId (id)
{
}

UnifiedLumoraChainAdapter::~UnifiedLumoraChainAdapter()
{
    // The owned nodes go first, the root after them.
    ownedNodes.clear();
    root.reset();
}

std::vector<Node*> UnifiedLumoraChainAdapter::getDirectInputNodes()
{
    if (root == nullptr)
        return {};

    // Only the root is reported to the graph; the other owned nodes are just kept alive here. The
    // pointer is lent and ends with this adapter.
    return { root.get() };
}

NodeProperties UnifiedLumoraChainAdapter::getNodeProperties()
{
    if (root == nullptr)
    {
        NodeProperties p;
        p.nodeID = 0;
        return p;
    }

    // Channel count and latency pass through from the root, and only the id is replaced, so the
    // adapter does not appear under the root's id.
    auto p = root->getCachedNodeProperties();
    p.nodeID = (size_t) nodeId;
    return p;
}

bool UnifiedLumoraChainAdapter::isReadyToProcess()
{
    return root == nullptr || root->isReadyToProcess();
}

void UnifiedLumoraChainAdapter::process (ProcessContext& context)
{
    if (root == nullptr)
    {
        silenceContext (context);
        return;
    }

    // Both options are on: MIDI goes along, and a mono root fills both sides of a stereo
    // destination.
    copyNodeOutputToContext (root->getProcessedOutput(), context, true, true);
}

//==============================================================================
ChannelMaskingForwarder::ChannelMaskingForwarder (Node* in, int ch, uint64_t id)
    : input (in), channel (ch), nodeId (id)
{
}

std::vector<Node*> ChannelMaskingForwarder::getDirectInputNodes()
{
    if (input == nullptr)
        return {};

    return { input };
}

NodeProperties ChannelMaskingForwarder::getNodeProperties()
{
    // One channel whatever the input's width, since a single channel is picked out. The latency is
    // taken over because picking a channel does not move it in time.
    auto p = defaultProperties (1, nodeId);
    p.latencyNumSamples = input != nullptr ? input->getCachedNodeProperties().latencyNumSamples : 0;
    return p;
}

bool ChannelMaskingForwarder::isReadyToProcess()
{
    return input == nullptr || input->isReadyToProcess();
}

void ChannelMaskingForwarder::process (ProcessContext& context)
{
    if (input == nullptr)
    {
        silenceContext (context);
        return;
    }

    const auto source = input->getProcessedOutput();
    const auto& dest = context.buffers.audio;
    const auto n = std::min (source.audio.getNumSamples(), dest.getNumSamples());

    if (dest.getNumChannels() == 0 || n == 0)
        return;

    // The sign is tested before the cast, as a negative number would turn into a huge index. A
    // channel the source lacks gives silence: channel 2 of a stereo source, whose channels are 0
    // and 1, is zeroed.
    if (channel < 0 || (size_t) channel >= source.audio.getNumChannels())
        std::memset (dest.getChannelPointer (0), 0, sizeof (float) * n);
    else
        copyFrames (dest.getChannelPointer (0), source.audio.getChannelPointer ((size_t) channel), n);

    // The picked channel lands in destination channel 0, whatever its number in the source, and
    // the remaining channels are silenced.
    for (size_t ch = 1; ch < dest.getNumChannels(); ++ch)
        std::memset (dest.getChannelPointer (ch), 0, sizeof (float) * n);

    context.buffers.midi.clear();
}

//==============================================================================
std::atomic<uint64_t> ForwardingAdapterID::g_sharedCounter { 0 };

ForwardingAdapter::ForwardingAdapter (Node* s, bool midi)
    : source (s), forwardMidi (midi)
{
    // Gives the fallback buffer a real size from the start, so getProcessedOutput has something to
    // view before prepareToPlay sets the actual block size.
    silence.setSize (2, 512, false, true, true);
    silence.clear();
}

std::vector<Node*> ForwardingAdapter::getDirectInputNodes()
{
    if (source == nullptr)
        return {};

    return { source };
}

NodeProperties ForwardingAdapter::getNodeProperties()
{
    // fetch_add returns the value before the addition, so the + 1 makes the first number 1. Each
    // call draws a new number; relaxed ordering is enough, because the addition itself is atomic
    // and threads cannot draw the same one.
    const auto id = makeId (ForwardingAdapterID::g_sharedCounter.fetch_add (1, std::memory_order_relaxed) + 1);

    if (source == nullptr)
        return defaultProperties (2, id);

    auto p = source->getCachedNodeProperties();
    p.nodeID = (size_t) id;
    return p;
}

bool ForwardingAdapter::isReadyToProcess()
{
    return source == nullptr || source->isReadyToProcess();
}

void ForwardingAdapter::prepareToPlay (const lumora::graph::PlaybackInitialisationInfo& info)
{
    // Never below one frame, so the fallback view is not empty even for a block size of zero.
    silence.setSize (2, juce::jmax (1, info.blockSize), false, true, true);
    silence.clear();
}

Node::AudioAndMidiBuffer ForwardingAdapter::getProcessedOutput()
{
    // Hands out the source's own output, so readers of this method bypass the buffer that process
    // fills. The fallback below is a view of a member, valid while the adapter lives and is not
    // prepared again.
    if (source != nullptr)
        return source->getProcessedOutput();

    return { lumora::graph::makeView (silence, silence.getNumSamples()), emptyMidi };
}

void ForwardingAdapter::process (ProcessContext& context)
{
    if (source == nullptr)
    {
        silenceContext (context);
        return;
    }

    // Unlike the chain adapter, this one does not double mono: in a stereo destination a mono
    // source stays in channel 0. MIDI follows the flag given at construction.
    copyNodeOutputToContext (source->getProcessedOutput(), context, forwardMidi, false);
}

//==============================================================================
uint64_t RobustForwardingBridgeNode::computeUniqueNodeId (int owner) noexcept
{
    static std::atomic<uint32_t> counter { 0 };
    const auto count = counter.fetch_add (1, std::memory_order_relaxed);

    // A fixed tag sits above bit 32, the owner's low 16 bits in bits 16 to 31 and the counter's
    // low 16 bits at the bottom. Owner 3 with count 5 has the lower half 0x00030005. The masks
    // keep a negative owner or a large count from spilling into the neighbouring field, and limit
    // the counter part to 65536 distinct values.
    return (uint64_t { 0xBF1D6E } << 32)
         | ((uint64_t) ((uint32_t) owner & 0xffffu) << 16)
         | (uint64_t) (count & 0xffffu);
}

RobustForwardingBridgeNode::RobustForwardingBridgeNode (std::unique_ptr<Node> s, int target, int owner)
    : source (std::move (s)), targetChannelCount (target), ownerId (owner), nodeId (computeUniqueNodeId (owner))
{
}

std::vector<Node*> RobustForwardingBridgeNode::getDirectInputNodes()
{
    if (source == nullptr)
        return {};

    // The bridge owns its source and only lends the pointer, so it must not be used after the
    // bridge is gone.
    return { source.get() };
}

NodeProperties RobustForwardingBridgeNode::getNodeProperties()
{
    if (source == nullptr)
        return defaultProperties (juce::jmax (1, targetChannelCount), nodeId);

    const auto sp = source->getCachedNodeProperties();
    auto channels = sp.numberOfChannels;

    // The target can widen but not narrow: a mono source with target 2 reports 2, a six-channel
    // source with target 2 reports 6. A target of zero or less leaves the source's count alone.
    if (targetChannelCount > 0)
        channels = juce::jmax (channels, targetChannelCount);

    // Covers a source that reports no channels while no target is set; the result is then stereo.
    // The upper limit of 64 is applied afterwards.
    if (channels < 1)
        channels = 2;

    NodeProperties p;
    p.hasAudio = sp.hasAudio;
    p.hasMidi = sp.hasMidi;
    p.numberOfChannels = juce::jmin (channels, 64);
    p.latencyNumSamples = 0;
    p.nodeID = (size_t) nodeId;
    return p;
}

bool RobustForwardingBridgeNode::isReadyToProcess()
{
    return source == nullptr || source->isReadyToProcess();
}

void RobustForwardingBridgeNode::prepareToPlay (const lumora::graph::PlaybackInitialisationInfo& info)
{
    // Bounds the staging length: a block size of 0 becomes 1 frame, and 16384 becomes 8192.
    // process cannot deliver more frames than this per block.
    blockSize = juce::jlimit (1, 8192, info.blockSize);
    auto channels = targetChannelCount;

    if (source != nullptr)
        channels = juce::jmax (channels, source->getCachedNodeProperties().numberOfChannels);

    // Wide enough for the source and the target, whichever is larger. If neither is above zero the
    // buffer has no channels, and process takes its silent branch.
    staging.setSize (juce::jmax (0, channels), blockSize, false, true, true);
    staging.clear();
}

void RobustForwardingBridgeNode::process (ProcessContext& context)
{
    if (source == nullptr)
    {
        silenceContext (context);
        return;
    }

    const auto input = source->getProcessedOutput();
    const auto& dest = context.buffers.audio;

    if (input.audio.getNumChannels() == 0 || input.audio.getNumSamples() == 0
        || dest.getNumChannels() == 0 || dest.getNumSamples() == 0
        || staging.getNumChannels() == 0 || staging.getNumSamples() == 0)
    {
        silenceContext (context);
        return;
    }

    const auto stagedChannels = std::min ((size_t) staging.getNumChannels(), input.audio.getNumChannels());
    const auto stagedFrames = std::min ((size_t) staging.getNumSamples(), input.audio.getNumSamples());

    // The audio is first copied into the bridge's own buffer and the destination is written only
    // from there, so it does not matter if input and destination share memory.
    for (size_t ch = 0; ch < stagedChannels; ++ch)
        std::memcpy (staging.getWritePointer ((int) ch), input.audio.getChannelPointer (ch), sizeof (float) * stagedFrames);

    // The smallest of requested, staged and available frames. A negative request is raised to zero
    // before the cast, which would otherwise make it huge. With 512 requested and 256 staged, 256
    // are copied and the rest of the destination is cleared.
    const auto frames = std::min ({ (size_t) juce::jmax (0, context.numSamples), stagedFrames, dest.getNumSamples() });
    const auto dc = dest.getNumChannels();

    // Mono is doubled into the first two channels of any destination that has at least two, and
    // the further ones are silenced. copyNodeOutputToContext is stricter and does so for exactly
    // two.
    if (stagedChannels == 1 && dc >= 2)
    {
        for (size_t ch = 0; ch < 2; ++ch)
        {
            std::memcpy (dest.getChannelPointer (ch), staging.getReadPointer (0), sizeof (float) * frames);
            clearChannelFrames (dest, ch, frames);
        }

        for (size_t ch = 2; ch < dc; ++ch)
            clearChannelFrames (dest, ch, 0);
    }
    else
    {
        const auto shared = std::min (stagedChannels, dc);

        for (size_t ch = 0; ch < shared; ++ch)
        {
            std::memcpy (dest.getChannelPointer (ch), staging.getReadPointer ((int) ch), sizeof (float) * frames);
            clearChannelFrames (dest, ch, frames);
        }

        for (size_t ch = shared; ch < dc; ++ch)
            clearChannelFrames (dest, ch, 0);
    }

    context.buffers.midi.clear();
    context.buffers.midi.mergeFrom (input.midi);
}

//==============================================================================
TENodeWrapper::TENodeWrapper (Node* w, uint64_t id) : wrapped (w), nodeId (id) {}

std::vector<Node*> TENodeWrapper::getDirectInputNodes()
{
    if (wrapped == nullptr)
        return {};

    return { wrapped };
}

NodeProperties TENodeWrapper::getNodeProperties()
{
    if (wrapped == nullptr)
        return defaultProperties (2, nodeId);

    // Everything but the id comes from the wrapped node, latency included, since the copy adds no
    // delay.
    auto p = wrapped->getCachedNodeProperties();
    p.nodeID = (size_t) nodeId;
    return p;
}

bool TENodeWrapper::isReadyToProcess()
{
    return wrapped == nullptr || wrapped->isReadyToProcess();
}

void TENodeWrapper::process (ProcessContext& context)
{
    if (wrapped == nullptr)
    {
        silenceContext (context);
        return;
    }

    const auto source = wrapped->getProcessedOutput();
    // A plain channel-by-channel copy: mono is not doubled, and what the wrapped node does not
    // cover is zeroed.
    passThrough (source.audio, context.buffers.audio);
    context.buffers.midi.clear();
    context.buffers.midi.mergeFrom (source.midi);
}

//==============================================================================
InputNodeForwarder::InputNodeForwarder (std::shared_ptr<LumoraNodes::LumoraInputNode> input, Node* internal, uint64_t id)
    : inputNode (std::move (input)), internalNode (internal), nodeId (id)
{
}

std::vector<Node*> InputNodeForwarder::getDirectInputNodes()
{
    if (internalNode == nullptr)
        return {};

    return { internalNode };
}

NodeProperties InputNodeForwarder::getNodeProperties()
{
    if (internalNode == nullptr || inputNode == nullptr)
        return defaultProperties (2, nodeId);

    // The properties come from the input node, although the audio is read from the internal node.
    // The latency is then overwritten, so getLatencySamples decides the figure the rest of the
    // graph aligns to.
    auto p = inputNode->getNodeProperties();
    p.nodeID = (size_t) nodeId;
    p.latencyNumSamples = inputNode->getLatencySamples();
    return p;
}

bool InputNodeForwarder::isReadyToProcess()
{
    // Waits until the internal node has finished its block, because process copies that node's
    // output.
    return internalNode == nullptr || internalNode->hasProcessed();
}

void InputNodeForwarder::prepareToPlay (const lumora::graph::PlaybackInitialisationInfo& info)
{
    // Prepares only the input node. The internal node is not owned here; it is merely listed as a
    // direct input.
    if (inputNode != nullptr)
        inputNode->prepareToPlay (info);
}

void InputNodeForwarder::process (ProcessContext& context)
{
    if (internalNode == nullptr)
    {
        silenceContext (context);
        return;
    }

    const auto source = internalNode->getProcessedOutput();
    // The copy has to come first, because the fade, normalise and EQ-match step at the end is
    // given the destination buffer and must find the forwarded audio there. It also receives the
    // start of the block's reference range, which tells it where the block lies in time.
    passThrough (source.audio, context.buffers.audio);
    context.buffers.midi.clear();
    context.buffers.midi.mergeFrom (source.midi);

    ::InputNodeProcessing::applyFadesNormalizeAndEQMatch (inputNode.get(), context.buffers.audio,
                                                        context.referenceSampleRange.getStart());
}
} // namespace lumora::unified
