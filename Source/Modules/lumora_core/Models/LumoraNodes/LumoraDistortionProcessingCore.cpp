/*
 * Connects a distortion node to the parameter and block interface of the delegating core. A
 * parameter write goes through the base class first and then, if a node is active, to that node's
 * typed setter, with the float turned into an enum or a flag where the setter needs one. Reads are
 * answered by the parameter adapter and do not ask the node. Audio is shaped in place in the block
 * passed in, and channels beyond the processed ones are silenced.
 */
#include "lumora_core/Models/LumoraNodes/LumoraDistortionProcessingCore.h"

#include <cmath>

using LumoraNodes::DistortionMode;
using LumoraNodes::LumoraDistortionNode;
namespace Parameters = LumoraNodes::DistortionParameters;

namespace
{
/** The id older presets store the mode under. */
const juce::String legacyModeId ("type");
} // namespace

LumoraDistortionProcessingCore::LumoraDistortionProcessingCore (unsigned int nodeIdToUse)
    : LumoraDelegatingProcessingCore<LumoraDistortionNode> (nodeIdToUse, createLayout())
{
}

LumoraDistortionProcessingCore::~LumoraDistortionProcessingCore()
{
    // Runs while this class's overrides can still be reached; once this body ends, virtual calls
    // resolve to the base class.
    beginDestruction();
}

juce::AudioProcessorValueTreeState::ParameterLayout LumoraDistortionProcessingCore::createLayout()
{
    // The node's layout and, as the node's base has it, a continuous "mix".
    namespace EP = LumoraNodes::EffectParameters;
    auto layout = LumoraDistortionNode::createDistortionParameterLayout();
    EP::addNodeParameter (layout, EP::mix, EP::mix.defaultValue);
    return layout;
}

void LumoraDistortionProcessingCore::setParameterImpl (const juce::String& parameterId, float value)
{
    // Mapped before anything else, so the base class and the comparisons below see the same id for
    // both names.
    const juce::String id = parameterId == legacyModeId ? juce::String (Parameters::mode) : parameterId;
    LumoraProcessingCore::setParameterImpl (id, value);

    auto* node = getActiveNode();

    // The base class has already been given the value here; only the forwarding is skipped.
    if (node == nullptr)
        return;

    // Halves go to the even neighbour (the default rounding mode).
    auto roundedIndex = [value] (int highest) { return juce::jlimit (0, highest, (int) std::nearbyint (value)); };

    // A mode of 2.5 becomes 2, 3.5 becomes 4 and 7 is limited to 5. An id that matches no branch
    // gets only the base class's handling.
    if (id == Parameters::drive)                    node->setDrive (value);
    else if (id == Parameters::mode)                node->setDistortionMode ((DistortionMode) roundedIndex (5));
    else if (id == Parameters::bitDepth)            node->setBitDepth (value);
    else if (id == Parameters::sampleRateReduction) node->setSampleRateReduction (value);
    else if (id == Parameters::oversamplingQuality) node->setOversamplingQuality ((LumoraDSP::OversamplingQuality) roundedIndex (4));
    else if (id == Parameters::preGain)             node->setPreGain (value);
    else if (id == Parameters::postGain)            node->setPostGain (value);
    else if (id == Parameters::tone)                node->setTone (value);
    else if (id == Parameters::tubeAsymmetry)       node->setTubeAsymmetry (value);
    else if (id == Parameters::tubeHarmonics)       node->setTubeHarmonics (value);
    else if (id == Parameters::dcBlockingEnabled)   node->setDCBlockingEnabled (value >= 0.5f);
    else if (id == LumoraNodes::ParameterIds::mix)
        LumoraNodes::EffectParameters::mirrorIntoNode (node, id, LumoraNodes::EffectParameters::mix.limit (value));
}

float LumoraDistortionProcessingCore::getParameter (const juce::String& parameterId) const
{
    auto* adapter = getParameterAdapter();

    // A result of 0 can therefore also mean that there is no adapter.
    if (adapter == nullptr)
        return 0.0f;

    return adapter->getParameterValue (parameterId == legacyModeId ? juce::String (Parameters::mode) : parameterId);
}

std::shared_ptr<LumoraDistortionNode> LumoraDistortionProcessingCore::createInternalNode()
{
    return std::make_shared<LumoraDistortionNode> ((unsigned int) getNodeId(), DistortionMode::SoftClip, 3.0f);
}

void LumoraDistortionProcessingCore::processWithNode (const BufferView& block, int numChannels, LumoraDistortionNode* node)
{
    const int blockChannels = (int) block.getNumChannels();
    const int numFrames = (int) block.getNumSamples();
    // A request for 40 channels on a 38-channel block gives 36, and a negative count gives 0.
    const int channels = juce::jmax (0, juce::jmin (numChannels, blockChannels, maxChannels));

    // Leaves before the clearing loop too, so the block keeps its contents.
    if (channels < 1 || numFrames == 0 || node == nullptr)
        return;

    // In place on the block: up to 36 channels, with no buffer and no copy.
    node->processBlock (lumora::graph::channelSubView (block, (size_t) channels));

    // Without this, channels the node never saw would carry their unprocessed input to the output;
    // in the 38-channel case these are indices 36 and 37.
    for (int ch = channels; ch < blockChannels; ++ch)
        juce::FloatVectorOperations::clear (block.getChannelPointer ((size_t) ch), numFrames);
}
