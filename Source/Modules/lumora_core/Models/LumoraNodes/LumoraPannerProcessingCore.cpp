/*
 * Feeds host blocks through a panner node and keeps parameter values in step with it. A block is
 * copied into panBuffer, panned there in place by the node and copied back, so the node works on
 * its own memory, which can hold more channels than carry input. Parameter writes are limited
 * first, then stored by the base core and passed to the active node. Preparation sizes panBuffer
 * and has to come before processing if blocks are not to allocate.
 */
#include "lumora_core/Models/LumoraNodes/LumoraPannerProcessingCore.h"

#include <cmath>

namespace
{
const juce::Identifier olderStateType ("2DPannerCore");
const juce::Identifier stateType ("PannerCore");

namespace EP = LumoraNodes::EffectParameters;
namespace Parameters = LumoraNodes::PannerParameters;
} // namespace

LumoraPannerProcessingCore::LumoraPannerProcessingCore (unsigned int nodeIdToUse)
    : LumoraDelegatingProcessingCore<LumoraNodes::LumoraPannerNode> (nodeIdToUse,
                                                                     LumoraNodes::LumoraPannerNode::createPannerParameterLayout())
{
}

LumoraPannerProcessingCore::~LumoraPannerProcessingCore()
{
    // Called first, so the base begins its shutdown while panBuffer still has its memory.
    beginDestruction();
    panBuffer.setSize (0, 0);
}

bool LumoraPannerProcessingCore::prepareProcessing (double sampleRate, int blockSize, int numChannels)
{
    // A count of zero or less leaves the resolved input count as it was.
    if (numChannels >= 1)
        setResolvedInputChannelCount (numChannels);

    return prepareProcessing (sampleRate, blockSize);
}

bool LumoraPannerProcessingCore::prepareProcessing (double sampleRate, int blockSize)
{
    {
        // Sized before the template marks the core prepared, inside the same scope.
        auto scope = enterPrepareScope();
        panBuffer.setSize (maxChannels, juce::jmax (blockSize, minimumPreparedFrames), false, false, true);
    }

    LumoraDelegatingProcessingCore<LumoraNodes::LumoraPannerNode>::prepareProcessing (sampleRate, blockSize);
    return true;
}

void LumoraPannerProcessingCore::setParameterImpl (const juce::String& parameterId, float value)
{
    const auto* spec = EP::find (Parameters::layout, parameterId);

    if (spec == nullptr)
    {
        LumoraProcessingCore::setParameterImpl (parameterId, value);
        return;
    }

    // A position or amount is limited (a NaN passes unchanged; the parameter
    // states validate it); a layout choice or count is a whole setting.
    const float normalised = spec->kind == EP::Kind::Continuous ? spec->limit (value) : EP::limitWhole (*spec, value);

    // The stored value and the node's value come from the same limited number: a law of 2.7 is
    // stored as 2, and the node gets 2 converted to its 0..1 form. Without an active node only the
    // stored value changes.
    LumoraProcessingCore::setParameterImpl (parameterId, normalised);

    if (auto* node = getActiveNode())
        if (auto* adapter = node->getParameterAdapter())
            if (auto* parameter = adapter->valueTreeState.getParameter (parameterId))
                parameter->setValueNotifyingHost (parameter->convertTo0to1 (normalised));
}

float LumoraPannerProcessingCore::getParameter (const juce::String& parameterId) const
{
    auto* adapter = getParameterAdapter();

    if (adapter == nullptr)
        return 0.0f;

    const float value = adapter->getParameterValue (parameterId);
    // The adapter's marker for an unknown id is turned into 0, so callers never see it.
    return value == LumoraNodes::LumoraParameterAdapter::unknownParameterValue ? 0.0f : value;
}

bool LumoraPannerProcessingCore::loadState (const juce::ValueTree& state)
{
    if (state.hasType (olderStateType))
        return loadStateAsType (state, stateType);

    return LumoraDelegatingProcessingCore<LumoraNodes::LumoraPannerNode>::loadState (state);
}

void LumoraPannerProcessingCore::processWithNode (const BufferView& block, int numChannels, LumoraNodes::LumoraPannerNode* node)
{
    const int blockChannels = (int) block.getNumChannels();
    const int numFrames = (int) block.getNumSamples();

    if (blockChannels < 1 || numFrames < 1 || node == nullptr)
        return;

    // With a 16-channel block and numChannels 2, written is 12 and inputs is 2: channels 0 and 1
    // are copied, 2 to 11 start silent for the node to fill, and 12 to 15 are cleared at the end.
    const int written = juce::jmin (blockChannels, maxChannels);
    const int inputs = juce::jmax (0, juce::jmin (blockChannels, numChannels));

    // Reached only by a block larger than the prepared size, or before preparation.
    if (panBuffer.getNumChannels() < written || panBuffer.getNumSamples() < numFrames)
        panBuffer.setSize (written, numFrames, false, false, true);

    for (int ch = 0; ch < written; ++ch)
    {
        if (ch < inputs)
            panBuffer.copyFrom (ch, 0, block.getChannelPointer ((size_t) ch), numFrames);
        else
            panBuffer.clear (ch, 0, numFrames);
    }

    node->setBlockInputChannels (inputs);

    {
        // Refers to panBuffer's channels; the pointer table is inline below 32 channels.
        juce::AudioBuffer<float> nodeBuffer (panBuffer.getArrayOfWritePointers(), written, numFrames);
        // nodeBuffer has exactly this block's frame count, whereas panBuffer may be longer, so the
        // node never pans stale frames past the block's end.
        node->processAudioBuffer (nodeBuffer);
    }

    for (int ch = 0; ch < written; ++ch)
        juce::FloatVectorOperations::copy (block.getChannelPointer ((size_t) ch), panBuffer.getReadPointer (ch), numFrames);

    for (int ch = written; ch < blockChannels; ++ch)
        juce::FloatVectorOperations::clear (block.getChannelPointer ((size_t) ch), numFrames);
}
