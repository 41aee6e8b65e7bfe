#include "lumora_core/Models/LumoraNodes/ExternalPluginProcessingCore.h"
#include "lumora_core/dsp/NonFiniteSamples.h"

ExternalPluginProcessingCore::ExternalPluginProcessingCore (uint32_t id)
    : LumoraProcessingCore (id, juce::AudioProcessorValueTreeState::ParameterLayout {})
{
}

ExternalPluginProcessingCore::~ExternalPluginProcessingCore() = default;

bool ExternalPluginProcessingCore::prepareProcessing (double sampleRate, int blockSize)
{
    return sampleRate > 0.0 && blockSize > 0;
}

void ExternalPluginProcessingCore::processBuffer (const lumora::graph::AudioView& block)
{
    // The block passes through (the plug-in itself is processed by its engine
    // node), cleaned like every core's input so that nothing after it sees a
    // NaN or an infinity.
    LumoraDSP::Samples::zeroNonFinite (block);
}
