#include "lumora_core/Models/LumoraNodes/LumoraPitchShiftProcessingCore.h"

namespace
{
const juce::String pitchShiftId ("pitchShift");
const juce::String fineTuneId ("fineTune");
const juce::String mixId ("mix");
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
    using LumoraNodes::LumoraParameterAdapter;

    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add (LumoraParameterAdapter::createFloatParameter (
        pitchShiftId, "Pitch Shift", juce::NormalisableRange<float> (-24.0f, 24.0f, 0.01f),
        lumora::IPitchShiftProcessingNode::DEFAULT_PITCH_SHIFT_SEMITONES, {}));
    layout.add (LumoraParameterAdapter::createFloatParameter (
        fineTuneId, "Fine Tune", juce::NormalisableRange<float> (-100.0f, 100.0f, 0.01f), 0.0f, {}));
    layout.add (LumoraParameterAdapter::createFloatParameter (
        mixId, "Mix", juce::NormalisableRange<float> (0.0f, 1.0f, 0.001f), 1.0f, {}));
    return layout;
}

void LumoraPitchShiftProcessingCore::setParameterImpl (const juce::String& parameterId, float value)
{
    LumoraProcessingCore::setParameterImpl (parameterId, value);

    auto* node = activeNode.load (std::memory_order_acquire);

    if (node == nullptr)
        return;

    if (parameterId == pitchShiftId || parameterId == fineTuneId)
        node->setParameterValue (parameterId, value);
    else if (parameterId == mixId)
        node->setParameterValue (mixId, juce::jlimit (0.0f, 1.0f, value));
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
    const int channels = resolved < 1 ? 1 : juce::jmin (resolved, getMaxProcessingChannels());
    audio->updateChannelConfiguration (channels, channels);
}
