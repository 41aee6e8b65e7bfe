/*
 * Connects the shared delegating core to the expander node. A parameter change is limited, stored
 * and then mirrored into the active node, and a replay sends stored values along that same path.
 * Processing synchronises the parameters from their source before the node's DSP runs.
 */
#include "lumora_core/Models/LumoraNodes/LumoraExpanderProcessingCore.h"

#include "lumora_core/Models/LumoraNodes/ExpanderParameters.h"

namespace
{
namespace Table = LumoraNodes::EffectParameters;
namespace Parameters = LumoraNodes::ExpanderParameters;
} // namespace

LumoraExpanderProcessingCore::LumoraExpanderProcessingCore (unsigned int nodeIdToUse)
    : LumoraDelegatingProcessingCore<LumoraNodes::LumoraExpanderNode> (nodeIdToUse, createLayout())
{
}

LumoraExpanderProcessingCore::~LumoraExpanderProcessingCore()
{
    // Called while this class is still intact, before the base destructor starts.
    beginDestruction();
}

juce::AudioProcessorValueTreeState::ParameterLayout LumoraExpanderProcessingCore::createLayout()
{
    return Table::makeCoreLayout (Parameters::core, { { Parameters::threshold, initialThresholdDb } });
}

float LumoraExpanderProcessingCore::limitToRange (const juce::String& parameterId, float value) noexcept
{
    return Table::limit (Parameters::core, parameterId, value);
}

void LumoraExpanderProcessingCore::processBuffer (const lumora::graph::AudioView& block)
{
    // Has to precede the base call, so that the block runs with the synchronised values.
    syncFromSourceParameters();
    LumoraDelegatingProcessingCore<LumoraNodes::LumoraExpanderNode>::processBuffer (block);
}

void LumoraExpanderProcessingCore::setParameterImpl (const juce::String& parameterId, float value)
{
    // The same limited value goes to the store and to the node, so the two cannot differ.
    const float limited = limitToRange (parameterId, value);
    LumoraProcessingCore::setParameterImpl (parameterId, limited);
    Table::mirrorIntoNode (getActiveNode(), parameterId, limited);
}

float LumoraExpanderProcessingCore::getParameter (const juce::String& parameterId) const
{
    return Table::readStored (Parameters::core, getParameterAdapter(), parameterId);
}

void LumoraExpanderProcessingCore::replayParametersToNode()
{
    // Going through setParameterImpl limits and stores the values again on their way to the node.
    Table::replayIntoNode (Parameters::core, getParameterAdapter(),
                           [this] (const juce::String& id, float value) { setParameterImpl (id, value); });
}

void LumoraExpanderProcessingCore::configureNodeBeforePrepare (LumoraNodes::LumoraExpanderNode* node)
{
    // Inputs and outputs get the same width. A null node is tolerated.
    if (node != nullptr)
        node->updateChannelConfiguration (getMaxProcessingChannels(), getMaxProcessingChannels());
}

std::shared_ptr<LumoraNodes::LumoraExpanderNode> LumoraExpanderProcessingCore::createInternalNode()
{
    // Starts from the threshold that createLayout uses, so node and core agree before the first
    // replay.
    return std::make_shared<LumoraNodes::LumoraExpanderNode> ((unsigned int) getNodeId(), initialThresholdDb);
}
