/*
 * Copies each input channel into a mono buffer of its own, which the graph fetches per pin through
 * getFanOutChannel, and reports each pin's peak to the connected node. resolvedChannelCount is the
 * central state: parameter writes, state loads, the connected node and the resolved input all set
 * it, and writeChannelCountParameter then mirrors it to "numChannels" and the node's pins. Buffers
 * grow during preparation or under the prepare scope, never in processBuffer itself.
 * fanOutDataValid turns true only after a complete copy.
 */
#include "lumora_core/Models/LumoraNodes/LumoraChannelSplitterProcessingCore.h"

#include "lumora_core/Models/LumoraNodes/LumoraChannelSplitterNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraParameterAdapter.h"
#include "lumora_core/dsp/NonFiniteSamples.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace
{
namespace Parameters = LumoraNodes::ChannelSplitterParameters;

const juce::String numChannelsId (Parameters::numChannels);
const juce::String numOutputsAliasId (Parameters::numOutputs);

/** A split count from a parameter value: truncated towards zero, limited to the count's range. */
int truncatedCount (float value) noexcept
{
    return (int) LumoraNodes::EffectParameters::limitWhole (Parameters::outputCount, value);
}

/** The largest magnitude of the first numSamples samples; 0 for a cleared buffer. */
float blockPeak (const juce::AudioBuffer<float>& buffer, int numSamples) noexcept
{
    if (buffer.hasBeenCleared() || numSamples <= 0)
        return 0.0f;

    // Both ends of the range matter: samples between -0.9 and 0.4 have a peak of 0.9.
    const auto range = juce::FloatVectorOperations::findMinAndMax (buffer.getReadPointer (0), numSamples);
    return std::max (std::abs (range.getStart()), std::abs (range.getEnd()));
}
} // namespace

//==============================================================================
LumoraChannelSplitterProcessingCore::LumoraChannelSplitterProcessingCore (uint32_t id)
    : LumoraProcessingCore (id, createParameterLayout())
{
    // getFanOutChannel hands this buffer out for pins without one of their own, so it must hold
    // zeros from the start.
    silentBuffer.clear();
}

LumoraChannelSplitterProcessingCore::~LumoraChannelSplitterProcessingCore()
{
    beginDestruction();
    fanOutDataValid.store (false, std::memory_order_release);
    // The raw pointer used by processBuffer is withdrawn before the shared pointer lets go of the
    // node.
    connectedNodePtr.store (nullptr, std::memory_order_release);
    connectedNode.reset();
}

juce::AudioProcessorValueTreeState::ParameterLayout LumoraChannelSplitterProcessingCore::createParameterLayout()
{
    return LumoraNodes::EffectParameters::makeCoreLayout (Parameters::core);
}

//==============================================================================
void LumoraChannelSplitterProcessingCore::growBuffers (int blockSize)
{
    // Buffers only grow: after a block size of 512, a request for 256 keeps the larger allocation.
    if (blockSize <= bufferCapacity.load (std::memory_order_acquire))
        return;

    for (auto& buffer : outputBuffers)
    {
        buffer.setSize (1, blockSize);
        buffer.clear();
    }

    // Published last, so a thread that reads the new capacity also sees every buffer resized.
    bufferCapacity.store (blockSize, std::memory_order_release);
}

bool LumoraChannelSplitterProcessingCore::prepareProcessing (double sampleRate, int blockSize)
{
    // The saved parameter decides the count at preparation, before the buffers and active pins are
    // set from it.
    syncResolvedChannelCountFromParameter();

    const auto count = resolvedChannelCount.load (std::memory_order_acquire);

    if (blockSize >= 1 && count >= 1)
    {
        growBuffers (blockSize);
        activeOutputCount.store (std::min (count, maximumOutputs), std::memory_order_release);
    }

    // An unusable rate falls back to the last prepared one, then to 44100: a rate of 0 after 48000
    // keeps 48000.
    const auto rate = sampleRate > 0.0 ? sampleRate : (preparedSampleRate > 0.0 ? preparedSampleRate : 44100.0);
    markPrepared (rate, blockSize);
    return true;
}

void LumoraChannelSplitterProcessingCore::processBuffer (const lumora::graph::AudioView& block)
{
    // Cleaned first: no NaN or infinity of the input reaches any state or leaves the core.
    LumoraDSP::Samples::zeroNonFinite (block);

    if (! isPrepared() || block.getNumSamples() == 0)
    {
        lumora::graph::clearView (block);
        // Marks the previous block's pin data as out of date, since no new split was made.
        fanOutDataValid.store (false, std::memory_order_release);
        return;
    }

    syncFromSourceParameters();

    // The narrower side decides: with a count of 6 and a stereo block, two channels are copied and
    // the other active pins are silenced below.
    const auto split = std::min ((int) resolvedChannelCount.load (std::memory_order_acquire), (int) block.getNumChannels());
    const auto frames = (int) block.getNumSamples();
    const auto active = std::min ((int) activeOutputCount.load (std::memory_order_acquire), maximumOutputs);

    // The buffers or active pins have not caught up with the count or the block length. Growing
    // them here would allocate on the processing thread, so the split is skipped and its data
    // marked invalid.
    if (active < split || bufferCapacity.load (std::memory_order_acquire) < frames)
    {
        fanOutDataValid.store (false, std::memory_order_release);
        return;
    }

    for (int k = 0; k < split; ++k)
    {
        auto& buffer = outputBuffers[(size_t) k];

        if (buffer.getNumSamples() < frames)
        {
            // Buffers copied earlier in this loop already hold new samples, so the set is mixed
            // and must not be read as one block.
            fanOutDataValid.store (false, std::memory_order_release);
            return;
        }

        buffer.copyFrom (0, 0, block.getChannelPointer ((size_t) k), frames);

        // A buffer longer than the block would keep older samples in its tail: with 512 samples of
        // room and 480 frames, the last 32 are zeroed.
        if (frames < buffer.getNumSamples())
            juce::FloatVectorOperations::clear (buffer.getWritePointer (0) + frames, buffer.getNumSamples() - frames);
    }

    // Active pins without an input channel would otherwise repeat their last audio. A buffer still
    // flagged as cleared is skipped, so a pin that stays silent costs no writes.
    for (int k = std::max (0, split); k < active; ++k)
        if (! outputBuffers[(size_t) k].hasBeenCleared())
            outputBuffers[(size_t) k].clear();

    // The release store follows every buffer write, so a reader that acquires true sees finished
    // samples.
    fanOutDataValid.store (true, std::memory_order_release);

    // The atomic raw pointer spares this thread the shared pointer, which another thread may be
    // replacing.
    if (auto* node = connectedNodePtr.load (std::memory_order_acquire))
    {
        for (int k = 0; k < active; ++k)
        {
            const auto& buffer = outputBuffers[(size_t) k];
            // Only the samples of this block are measured. A silent pin reports 0, which lets its
            // meter fall by the decay factor.
            node->updatePeakLevel (k, blockPeak (buffer, std::min (buffer.getNumSamples(), frames)));
        }

        node->decayInactivePeaks (active);
    }
}

//==============================================================================
void LumoraChannelSplitterProcessingCore::writeChannelCountParameter (int count)
{
    auto* adapter = getParameterAdapter();

    // Parameter and node are each written only when they differ, so repeating the same count
    // causes no further change notices.
    if (adapter != nullptr && adapter->getParameterValue (numChannelsId) != (float) count)
        adapter->setParameterValue (numChannelsId, (float) count);

    // The node's pin count ("numOutputs") always equals the split count, so the
    // graph's connection checks and the fan-out pins never disagree.
    if (auto* node = connectedNode.get(); node != nullptr && node->getNumOutputChannels() != count)
        node->setNumOutputChannels (count);
}

void LumoraChannelSplitterProcessingCore::applyChannelCount (int count)
{
    const auto previous = resolvedChannelCount.exchange (count, std::memory_order_acq_rel);
    // Runs even when the count is unchanged, because the parameter or the node's pins may still
    // hold another value.
    writeChannelCountParameter (count);

    if (count != previous)
        onChannelCountChanged (count);
}

void LumoraChannelSplitterProcessingCore::onChannelCountChanged (int count)
{
    // Before the first preparation there is no block size to allocate for; prepareProcessing sets
    // up the buffers and active pins later.
    if (preparedBlockSize >= 1)
    {
        // Changing the count needs no new memory when the buffers are long enough, so the prepare
        // scope is entered only for real growth.
        if (preparedBlockSize > bufferCapacity.load (std::memory_order_acquire))
        {
            // The pin buffers never change under a running block.
            auto scope = enterPrepareScope();
            growBuffers (preparedBlockSize);
        }

        activeOutputCount.store (count, std::memory_order_release);
    }

    // The last block was split for the old count, so its data stays invalid until processBuffer
    // completes another one.
    fanOutDataValid.store (false, std::memory_order_release);
}

void LumoraChannelSplitterProcessingCore::setResolvedInputChannelCount (int numChannels)
{
    // Out-of-range counts are refused here, not limited as in setParameterImpl: 0 or 12 leaves the
    // current count in place.
    if (numChannels < 1 || numChannels > maximumOutputs)
        return;

    const auto previous = resolvedChannelCount.exchange (numChannels, std::memory_order_acq_rel);
    writeChannelCountParameter (numChannels);

    // The pins were matched to the count just above, so the node gets its input count together
    // with an up-to-date pin count.
    if (auto* node = connectedNode.get())
        node->updateChannelConfiguration (numChannels, node->getNumOutputChannels());

    if (numChannels != previous)
        onChannelCountChanged (numChannels);
}

void LumoraChannelSplitterProcessingCore::setParameterImpl (const juce::String& parameterId, float value)
{
    // The node calls the same count "numOutputs"; the graph's parameter setter
    // hands the node's id to the core.
    if (parameterId == numChannelsId || parameterId == numOutputsAliasId)
    {
        // The fraction is dropped, not rounded, so 3.9 selects 3 channels.
        applyChannelCount (truncatedCount (value));
        return;
    }

    if (auto* adapter = getParameterAdapter())
        adapter->setParameterValue (parameterId, value);
}

float LumoraChannelSplitterProcessingCore::getParameter (const juce::String& parameterId) const
{
    if (parameterId != numChannelsId)
        return 0.0f;

    if (auto* adapter = getParameterAdapter())
        return adapter->getParameterValue (numChannelsId);

    return 0.0f;
}

int LumoraChannelSplitterProcessingCore::getNumInputChannels() const  { return -1; }
int LumoraChannelSplitterProcessingCore::getNumOutputChannels() const { return resolvedChannelCount.load (std::memory_order_acquire); }

void LumoraChannelSplitterProcessingCore::syncResolvedChannelCountFromParameter()
{
    auto* adapter = getParameterAdapter();
    // Without an adapter the value 0 is raised to the lowest count the range allows.
    const auto count = truncatedCount (adapter != nullptr ? adapter->getParameterValue (numChannelsId) : 0.0f);
    // Stored without calling onChannelCountChanged, so callers do the follow-up: prepareProcessing
    // grows the buffers and loadState drops the validity flag.
    resolvedChannelCount.store (count, std::memory_order_release);
    writeChannelCountParameter (count);
}

bool LumoraChannelSplitterProcessingCore::loadState (const juce::ValueTree& state)
{
    if (! LumoraProcessingCore::loadState (state))
        return false;

    syncResolvedChannelCountFromParameter();
    fanOutDataValid.store (false, std::memory_order_release);
    return true;
}

juce::String LumoraChannelSplitterProcessingCore::getCoreType() const { return "ChannelSplitter"; }
bool LumoraChannelSplitterProcessingCore::isRoutingCore() const { return true; }
bool LumoraChannelSplitterProcessingCore::supportsMultiOutputFanOut() const { return true; }

//==============================================================================
void LumoraChannelSplitterProcessingCore::onConnectedToUnifiedNode (std::shared_ptr<LumoraNodes::LumoraNode> node)
{
    // A node of another type fails the cast and is ignored, leaving the present connection as it
    // is.
    if (auto splitterNode = std::dynamic_pointer_cast<LumoraNodes::LumoraChannelSplitterNode> (node))
        setUnifiedNode (splitterNode);
}

void LumoraChannelSplitterProcessingCore::disconnectFromUnifiedNode()
{
    // Cleared before the shared pointer is released, so processBuffer cannot pick up the node
    // after that release.
    connectedNodePtr.store (nullptr, std::memory_order_release);
    connectedNode.reset();
}

void LumoraChannelSplitterProcessingCore::setUnifiedNode (const std::shared_ptr<LumoraNodes::LumoraChannelSplitterNode>& node)
{
    // The processing thread sees the new node before the previous one is released.
    auto previous = std::exchange (connectedNode, node);
    connectedNodePtr.store (node.get(), std::memory_order_release);
    previous.reset();

    // A node that has seen no input yet reports 0 and leaves the core's count alone. One with 4
    // input channels sets the count to 4, and its own pins follow through
    // writeChannelCountParameter.
    if (node != nullptr && node->getNumInputChannels() >= 1)
    {
        const auto count = std::min (node->getNumInputChannels(), maximumOutputs);
        resolvedChannelCount.store (count, std::memory_order_release);
        writeChannelCountParameter (count);
    }
}

const juce::AudioBuffer<float>& LumoraChannelSplitterProcessingCore::getFanOutChannel (int pin) const noexcept
{
    // Any pin number is accepted: negative or inactive ones get the silent buffer. The validity
    // flag is not consulted here, and the reference belongs to the core, whose buffers may be
    // reallocated when they grow.
    if (pin >= 0 && pin < activeOutputCount.load (std::memory_order_acquire) && pin < maximumOutputs)
        return outputBuffers[(size_t) pin];

    return silentBuffer;
}
