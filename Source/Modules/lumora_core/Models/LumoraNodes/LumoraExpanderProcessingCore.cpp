#include "lumora_core/Models/LumoraNodes/LumoraExpanderProcessingCore.h"

#include "lumora_core/Models/LumoraNodes/CoreParameterTable.h"

#include <cmath>

namespace
{
namespace Table = LumoraNodes::CoreParameterTable;
using Range = Table::Range;

constexpr Range ranges[] = {
    { "threshold", -60.0f, 0.0f }, { "ratio", 1.0f, 20.0f }, { "attack", 0.01f, 100.0f },
    { "release", 1.0f, 5000.0f },  { "range", -80.0f, 0.0f }, { "mix", 0.0f, 1.0f },
};

} // namespace

LumoraExpanderProcessingCore::LumoraExpanderProcessingCore (unsigned int nodeIdToUse)
    : LumoraDelegatingProcessingCore<LumoraNodes::LumoraExpanderNode> (nodeIdToUse, createLayout())
{
}

LumoraExpanderProcessingCore::~LumoraExpanderProcessingCore()
{
    beginDestruction();
}

juce::AudioProcessorValueTreeState::ParameterLayout LumoraExpanderProcessingCore::createLayout()
{
    auto make = [] (const char* id, const char* name, float lo, float hi, float step, float skew, float def)
    {
        return std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { id, 1 }, name,
                                                            juce::NormalisableRange<float> (lo, hi, step, skew), def);
    };

    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add (make ("threshold", "Threshold", -60.0f, 0.0f, 0.01f, 1.0f, initialThresholdDb));
    layout.add (make ("ratio", "Ratio", 1.0f, 20.0f, 0.0f, 0.5f, 2.0f));
    layout.add (make ("attack", "Attack", 0.01f, 100.0f, 0.0f, 0.25f, 5.0f));
    layout.add (make ("release", "Release", 1.0f, 5000.0f, 0.0f, 0.25f, 50.0f));
    layout.add (make ("range", "Range", -80.0f, 0.0f, 0.1f, 1.0f, -80.0f));
    layout.add (make ("mix", "Mix", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f));
    return layout;
}

float LumoraExpanderProcessingCore::limitToRange (const juce::String& parameterId, float value) noexcept
{
    return Table::limit (ranges, parameterId, value);
}

void LumoraExpanderProcessingCore::processBuffer (const lumora::graph::AudioView& block)
{
    syncFromSourceParameters();
    LumoraDelegatingProcessingCore<LumoraNodes::LumoraExpanderNode>::processBuffer (block);
}

void LumoraExpanderProcessingCore::setParameterImpl (const juce::String& parameterId, float value)
{
    const float limited = limitToRange (parameterId, value);
    LumoraProcessingCore::setParameterImpl (parameterId, limited);
    Table::mirrorIntoNode (getActiveNode(), parameterId, limited);
}

float LumoraExpanderProcessingCore::getParameter (const juce::String& parameterId) const
{
    return Table::read (ranges, getParameterAdapter(), parameterId);
}

void LumoraExpanderProcessingCore::replayParametersToNode()
{
    Table::replayFinite (ranges, getParameterAdapter(),
                         [this] (const juce::String& id, float value) { setParameterImpl (id, value); });
}

void LumoraExpanderProcessingCore::configureNodeBeforePrepare (LumoraNodes::LumoraExpanderNode* node)
{
    if (node != nullptr)
        node->updateChannelConfiguration (getMaxProcessingChannels(), getMaxProcessingChannels());
}

std::shared_ptr<LumoraNodes::LumoraExpanderNode> LumoraExpanderProcessingCore::createInternalNode()
{
    return std::make_shared<LumoraNodes::LumoraExpanderNode> ((unsigned int) getNodeId(), initialThresholdDb);
}
