/*
 * Feeds staged source audio into graph buffers. A producer fills the staging buffer with stage;
 * the render node and the render core each hold references to a buffer and its two atomics and
 * read them through one shared copy routine. Both output silence until the ready flag is set. The
 * node goes further than the core: it passes the copied block through the input node's fades,
 * normalisation gain and EQ matching, in that order.
 */
#include "lumora_core/Models/UnifiedGraph/OfflineRenderInput.h"

#include "lumora_core/Models/LumoraNodes/LumoraInputNode.h"

#include <array>
#include <cstring>

namespace
{
/** Copies the first frames of the staged channels into the view; every frame
    past the copied count, and every channel without a staged one, is silent. */
void copyStagedBlock (const lumora::graph::AudioStorage& buffer, int available,
                      const lumora::graph::AudioView& view, size_t channelLimit) noexcept
{
    const auto frames = view.getNumSamples();
    // The smallest of the three counts is copied: a view of 512 frames with 300 available and 1024
    // in the buffer takes 300 and gets 212 zero frames. A negative available count becomes 0
    // before the cast, which would otherwise turn it into a huge size.
    const auto copied = std::min ({ frames, (size_t) juce::jmax (0, available), (size_t) buffer.getNumSamples() });
    const auto channels = std::min ({ view.getNumChannels(), channelLimit, (size_t) buffer.getNumChannels() });

    for (size_t ch = 0; ch < view.getNumChannels(); ++ch)
    {
        auto* dest = view.getChannelPointer (ch);
        size_t from = 0;

        // Channels past the limit keep from at 0, so the clearing below covers them whole.
        if (ch < channels && copied > 0)
        {
            std::memcpy (dest, buffer.getReadPointer ((int) ch), sizeof (float) * copied);
            from = copied;
        }

        if (from < frames)
            std::memset (dest + from, 0, sizeof (float) * (frames - from));
    }
}
} // namespace

namespace lumora
{
void OfflineInputStaging::stage (const lumora::graph::ConstAudioView& block)
{
    const int channels = (int) block.getNumChannels();
    const int frames = (int) block.getNumSamples();

    // Each dimension takes the larger of the present and the needed size, so a smaller block does
    // not shrink the buffer and framesAvailable tells how much of it is current.
    if (buffer.getNumChannels() < channels || buffer.getNumSamples() < frames)
        buffer.setSize (juce::jmax (buffer.getNumChannels(), channels), juce::jmax (buffer.getNumSamples(), frames), true, true, true);

    const int copiedChannels = juce::jmin (channels, buffer.getNumChannels());

    for (int ch = 0; ch < copiedChannels; ++ch)
        std::memcpy (buffer.getWritePointer (ch), block.getChannelPointer ((size_t) ch), sizeof (float) * (size_t) frames);

    // The count goes before the flag so that a reader that sees sourceReady set also sees this
    // count and the copied samples.
    framesAvailable.store (frames, std::memory_order_release);
    sourceReady.store (true, std::memory_order_release);
}
} // namespace lumora

//==============================================================================
void InputNodeProcessing::applyFadesNormalizeAndEQMatch (LumoraNodes::LumoraInputNode* node,
                                                         const lumora::graph::AudioView& block,
                                                         std::int64_t filePosition)
{
    // OfflineRenderInputNode::process relies on this test, as it may pass a null node.
    if (node == nullptr || block.getNumChannels() == 0 || block.getNumSamples() == 0)
        return;

    constexpr int maxChannels = LumoraNodes::LumoraInputNode::maxChannels;
    const int channels = juce::jmin ((int) block.getNumChannels(), maxChannels);
    const int frames = (int) block.getNumSamples();
    std::array<float*, (size_t) maxChannels> pointers {};

    for (int ch = 0; ch < channels; ++ch)
        pointers[(size_t) ch] = block.getChannelPointer ((size_t) ch);

    // Both wrappers only refer to the view's memory, so the stages below change the output in
    // place. Channels past maxChannels are not in the pointer list and stay as copied.
    juce::AudioBuffer<float> buffer (pointers.data(), channels, frames);
    juce::dsp::AudioBlock<float> audioBlock (pointers.data(), (size_t) channels, 0, (size_t) frames);

    // Fades.
    const double rate = node->currentSampleRate > 0.0 ? node->currentSampleRate : 44100.0;
    node->applyFades (buffer, filePosition, frames, rate);

    // A re-preparation of the node's channel state may be under way; the gain and
    // EQ stages then wait for the next block.
    const LumoraNodes::LumoraInputNode::BlockScope scope (*node);

    // The scope object lives to the end of the function, so it spans the gain and EQ stages as
    // well as this test. The fades have already been applied when the function leaves here.
    if (! scope.mayRunGainAndEq())
        return;

    // Normalisation gain.
    if (node->normalizationGainDirty.load (std::memory_order_acquire))
    {
        node->calculateNormalizationGain();
        node->normalizationGainDirty.store (false, std::memory_order_seq_cst);
    }

    const auto gain = node->normalizationGain.load (std::memory_order_acquire);

    // A gain within 0.0001 of 1 skips the multiply: 1.00005 leaves the samples alone, 0.9998 is
    // applied.
    if (std::abs (gain - 1.0f) >= 0.0001f)
    {
        const int smoothed = juce::jmin (channels, (int) node->gainSmoothers.size());

        for (int ch = 0; ch < smoothed; ++ch)
        {
            auto& smoother = node->gainSmoothers[(size_t) ch];
            // Each channel steps its own smoother once per frame; a shared one would advance too
            // fast and give the channels different gains.
            smoother.setTargetValue (gain);
            auto* data = pointers[(size_t) ch];

            for (int i = 0; i < frames; ++i)
                data[i] *= smoother.getNextValue();
        }
    }

    // EQ matching.
    if (node->m_eqMatchingEnabled.load (std::memory_order_seq_cst)
        && node->eqMatcher != nullptr
        && node->eqMatcher->m_hasReference.load (std::memory_order_acquire))
        node->eqMatcher->process (audioBlock);
}

//==============================================================================
namespace lumora::unified
{
// Keeps references to the staging buffer and its atomics, so they must outlive the node. A channel
// count below 1 becomes 2.
OfflineRenderInputNode::OfflineRenderInputNode (lumora::graph::AudioStorage& buffer,
                                                std::atomic<int>& frames,
                                                std::atomic<bool>& ready,
                                                int channels,
                                                uint64_t id,
                                                std::shared_ptr<LumoraNodes::LumoraInputNode> input)
    : offlineInputBuffer (buffer), framesAvailable (frames), sourceReady (ready),
      channelCount (channels < 1 ? 2 : channels), nodeId (id), inputNode (std::move (input))
{
}

lumora::graph::NodeProperties OfflineRenderInputNode::getNodeProperties()
{
    lumora::graph::NodeProperties p;

    if (inputNode != nullptr)
    {
        // The input node supplies the properties, but the id is replaced below so that the graph
        // knows this node under its own.
        p = inputNode->getNodeProperties();
        p.latencyNumSamples = inputNode->getLatencySamples();
    }
    else
    {
        p.hasAudio = true;
        p.hasMidi = false;
        p.numberOfChannels = channelCount;
        p.latencyNumSamples = 0;
    }

    p.nodeID = (size_t) nodeId;
    return p;
}

void OfflineRenderInputNode::prepareToPlay (const lumora::graph::PlaybackInitialisationInfo& info)
{
    if (inputNode != nullptr)
        inputNode->prepareToPlay (info);
}

void OfflineRenderInputNode::process (ProcessContext& context)
{
    const auto& view = context.buffers.audio;

    if (! sourceReady.load (std::memory_order_acquire))
    {
        lumora::graph::clearView (view);
        context.buffers.midi.clear();
        return;
    }

    copyStagedBlock (offlineInputBuffer, framesAvailable.load (std::memory_order_acquire), view, (size_t) channelCount);
    context.buffers.midi.clear();

    // The start of the reference range serves as the file position from which the fades are worked
    // out.
    InputNodeProcessing::applyFadesNormalizeAndEQMatch (inputNode.get(), view, context.referenceSampleRange.getStart());
}
} // namespace lumora::unified

//==============================================================================
OfflineRenderInputCore::OfflineRenderInputCore (uint32_t id,
                                                lumora::graph::AudioStorage& buffer,
                                                std::atomic<int>& frames,
                                                std::atomic<bool>& ready)
    : LumoraProcessingCore (id, juce::AudioProcessorValueTreeState::ParameterLayout {}),
      offlineInputBuffer (buffer), framesAvailable (frames), sourceReady (ready)
{
}

OfflineRenderInputCore::~OfflineRenderInputCore() = default;

// Delivers the staged audio without fades, gain or EQ. The channel limit is the buffer's own
// count, so view channels beyond it are silent.
void OfflineRenderInputCore::processBuffer (const lumora::graph::AudioView& view)
{
    if (! sourceReady.load (std::memory_order_acquire))
    {
        lumora::graph::clearView (view);
        return;
    }

    copyStagedBlock (offlineInputBuffer, framesAvailable.load (std::memory_order_acquire), view,
                     (size_t) offlineInputBuffer.getNumChannels());
}
