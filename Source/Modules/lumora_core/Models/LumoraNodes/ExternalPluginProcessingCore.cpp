#include "lumora_core/Models/LumoraNodes/ExternalPluginProcessingCore.h"

ExternalPluginProcessingCore::ExternalPluginProcessingCore (uint32_t id)
    : LumoraProcessingCore (id, juce::AudioProcessorValueTreeState::ParameterLayout {})
{
}

ExternalPluginProcessingCore::~ExternalPluginProcessingCore() = default;

bool ExternalPluginProcessingCore::prepareProcessing (double sampleRate, int blockSize)
{
    return sampleRate > 0.0 && blockSize > 0;
}

void ExternalPluginProcessingCore::processBuffer (const lumora::graph::AudioView&)
{
    // The block passes unchanged: the plug-in itself is processed by its engine node.
}
