/*
 * Keeps the pitch-shift parameters in the core and passes changes on to the connected graph node.
 * A write goes first to the core's own copy through the base class and then to the node in
 * activeNode. That pointer is loaded once per call, so the null test and the use concern the same
 * node. Latency is taken from the same node, and its channel layout is set before it is prepared.
 */
#include "lumora_core/Models/LumoraNodes/LumoraPitchShiftProcessingCore.h"

#include "lumora_core/Models/LumoraNodes/PitchShiftParameters.h"

namespace
{
namespace EP = LumoraNodes::EffectParameters;
namespace Parameters = LumoraNodes::PitchShiftParameters;

const juce::String pitchShiftId (Parameters::pitchShift);
const juce::String fineTuneId (Parameters::fineTune);
const juce::String mixId (LumoraNodes::ParameterIds::mix);
} // namespace

LumoraPitchShiftProcessingCore::LumoraPitchShiftProcessingCore (unsigned int nodeIdToUse)
    : LumoraDelegatingProcessingCore<lumora::IPitchShiftProcessingNode> (nodeIdToUse, createLayout())
{
}

LumoraPitchShiftProcessingCore::~LumoraPitchShiftProcessingCore()
{
    beginDestruction();
}

juce::AudioProcessorValueTreeState::ParameterLayout LumoraPitchShiftProcessingCore::createLayout()
{
    return EP::makeCoreLayout (Parameters::core);
}

void LumoraPitchShiftProcessingCore::setParameterImpl (const juce::String& parameterId, float value)
{
    // Runs before the null test, so a value set while no node is connected is still handed to the
    // core's own copy.
    LumoraProcessingCore::setParameterImpl (parameterId, value);

    auto* node = activeNode.load (std::memory_order_acquire);

    if (node == nullptr)
        return;

    if (parameterId == pitchShiftId || parameterId == fineTuneId)
        node->setParameterValue (parameterId, value);
    else if (parameterId == mixId)
        node->setParameterValue (mixId, EP::mix.limit (value));
}

int LumoraPitchShiftProcessingCore::getLatencySamples() const
{
    auto* node = activeNode.load (std::memory_order_acquire);
    return node != nullptr ? node->getLatencySamples() : unconnectedLatencySamples;
}

void LumoraPitchShiftProcessingCore::setBypassed (bool shouldBeBypassed)
{
    LumoraProcessingCore::setBypassed (shouldBeBypassed);
}

void LumoraPitchShiftProcessingCore::configureNodeBeforePrepare (lumora::IPitchShiftProcessingNode* node)
{
    auto* audio = dynamic_cast<LumoraNodes::LumoraAudioNode*> (node);

    if (audio == nullptr)
        return;

    const int resolved = resolvedInputChannelCount.load (std::memory_order_acquire);
    // A count of 0 gives 1 channel, 2 stays 2, and 20 is cut to 15.
    const int channels = resolved < 1 ? 1 : juce::jmin (resolved, getMaxProcessingChannels());
    audio->updateChannelConfiguration (channels, channels);
}
