/*
 * Adapts the compressor node to the delegating core by supplying the parameter table, the inner
 * node and its channel setup. Parameter changes pass through setParameterImpl, which limits,
 * stores and mirrors them in that order, so the adapter and the node receive the same value. A
 * replay takes the same path, and each block syncs wired sources before the delegated processing
 * runs.
 */
#include "lumora_core/Models/LumoraNodes/LumoraCompressorProcessingCore.h"

#include "lumora_core/Models/LumoraNodes/CompressorParameters.h"

namespace
{
namespace Table = LumoraNodes::EffectParameters;
namespace Parameters = LumoraNodes::CompressorParameters;
} // namespace

LumoraCompressorProcessingCore::LumoraCompressorProcessingCore (unsigned int nodeIdToUse, float)
    : LumoraDelegatingProcessingCore<LumoraNodes::LumoraCompressorNode> (nodeIdToUse, createLayout())
{
}

LumoraCompressorProcessingCore::~LumoraCompressorProcessingCore()
{
    // Runs in this body because this class's overrides still dispatch here; in a base destructor
    // they no longer would.
    beginDestruction();
}

juce::AudioProcessorValueTreeState::ParameterLayout LumoraCompressorProcessingCore::createLayout()
{
    return Table::makeCoreLayout (Parameters::core, { { Parameters::threshold, initialThresholdDb } });
}

float LumoraCompressorProcessingCore::limitToRange (const juce::String& parameterId, float value) noexcept
{
    return Table::limit (Parameters::core, parameterId, value);
}

void LumoraCompressorProcessingCore::processBuffer (const lumora::graph::AudioView& block)
{
    // Must come first, so that this block is already processed with the wired values.
    syncFromSourceParameters();
    LumoraDelegatingProcessingCore<LumoraNodes::LumoraCompressorNode>::processBuffer (block);
}

void LumoraCompressorProcessingCore::setParameterImpl (const juce::String& parameterId, float value)
{
    const float limited = limitToRange (parameterId, value);
    LumoraProcessingCore::setParameterImpl (parameterId, limited);
    Table::mirrorIntoNode (getActiveNode(), parameterId, limited);
}

float LumoraCompressorProcessingCore::getParameter (const juce::String& parameterId) const
{
    return Table::readStored (Parameters::core, getParameterAdapter(), parameterId);
}

void LumoraCompressorProcessingCore::replayParametersToNode()
{
    // Going through setParameterImpl limits and stores the replayed values again before the node
    // gets them.
    Table::replayIntoNode (Parameters::core, getParameterAdapter(),
                           [this] (const juce::String& id, float value) { setParameterImpl (id, value); });
}

void LumoraCompressorProcessingCore::configureNodeBeforePrepare (LumoraNodes::LumoraCompressorNode* node)
{
    if (node != nullptr)
        node->updateChannelConfiguration (getMaxProcessingChannels(), getMaxProcessingChannels());
}

std::shared_ptr<LumoraNodes::LumoraCompressorNode> LumoraCompressorProcessingCore::createInternalNode()
{
    return std::make_shared<LumoraNodes::LumoraCompressorNode> ((unsigned int) getNodeId(), initialThresholdDb);
}
