#include "lumora_core/Models/LumoraNodes/LumoraCompressorProcessingCore.h"

#include "lumora_core/Models/LumoraNodes/CoreParameterTable.h"

#include <cmath>

namespace
{
namespace Table = LumoraNodes::CoreParameterTable;
using Range = Table::Range;

constexpr Range ranges[] = {
    { "threshold", -60.0f, 0.0f }, { "ratio", 1.0f, 100.0f },     { "attack", 0.01f, 100.0f },
    { "release", 1.0f, 5000.0f },  { "makeupGain", -24.0f, 24.0f }, { "mix", 0.0f, 1.0f },
    { "kneeWidth", 0.0f, 30.0f },  { "channelLink", 0.0f, 1.0f }, { "detectionMode", 0.0f, 1.0f },
    { "autoMakeup", 0.0f, 1.0f },
};

} // namespace

LumoraCompressorProcessingCore::LumoraCompressorProcessingCore (unsigned int nodeIdToUse, float)
    : LumoraDelegatingProcessingCore<LumoraNodes::LumoraCompressorNode> (nodeIdToUse, createLayout())
{
}

LumoraCompressorProcessingCore::~LumoraCompressorProcessingCore()
{
    beginDestruction();
}

juce::AudioProcessorValueTreeState::ParameterLayout LumoraCompressorProcessingCore::createLayout()
{
    auto layout = LumoraNodes::LumoraCompressorNode::createParameterLayout (initialThresholdDb);
    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "mix", 1 }, "Mix",
                                                             juce::NormalisableRange<float> (0.0f, 1.0f, 0.01f), 1.0f));
    return layout;
}

float LumoraCompressorProcessingCore::limitToRange (const juce::String& parameterId, float value) noexcept
{
    return Table::limit (ranges, parameterId, value);
}

void LumoraCompressorProcessingCore::processBuffer (const lumora::graph::AudioView& block)
{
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
    return Table::read (ranges, getParameterAdapter(), parameterId);
}

void LumoraCompressorProcessingCore::replayParametersToNode()
{
    auto* adapter = getParameterAdapter();

    for (const auto& range : ranges)
    {
        const juce::String id (range.id);
        float value = adapter != nullptr ? adapter->getParameterValue (id) : 0.0f;

        if (id == "channelLink" || id == "autoMakeup")
            value = value >= 0.5f ? 1.0f : 0.0f;
        else if (id == "detectionMode")
            value = std::isfinite (value) ? std::trunc (value) : 0.0f;
        else if (! std::isfinite (value))
            continue;

        setParameterImpl (id, value);
    }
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
