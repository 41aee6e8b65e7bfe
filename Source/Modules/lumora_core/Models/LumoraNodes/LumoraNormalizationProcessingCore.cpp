/*
 * Keeps a second set of the node's five parameters in the core and copies it one way, from core to
 * node. A single change is limited by the parameter table, stored, then mirrored at once if a node
 * is active. A node that becomes active later starts from fixed defaults and gets the stored
 * values through the replay.
 */
#include "lumora_core/Models/LumoraNodes/LumoraNormalizationProcessingCore.h"

#include "lumora_core/Models/LumoraNodes/NormalizationParameterIds.h"

#include <cmath>

namespace
{
using namespace LumoraNodes::NormalizationParameterIds;

namespace EP = LumoraNodes::EffectParameters;
namespace Parameters = LumoraNodes::NormalizationParameters;
} // namespace

LumoraNormalizationProcessingCore::LumoraNormalizationProcessingCore (unsigned int nodeIdToUse)
    : LumoraDelegatingProcessingCore<LumoraNodes::LumoraNormalizationNode> (nodeIdToUse, createLayout())
{
}

LumoraNormalizationProcessingCore::~LumoraNormalizationProcessingCore()
{
    beginDestruction();
}

juce::AudioProcessorValueTreeState::ParameterLayout LumoraNormalizationProcessingCore::createLayout()
{
    return EP::makeCoreLayout (Parameters::core);
}

void LumoraNormalizationProcessingCore::setParameterImpl (const juce::String& parameterId, float value)
{
    // For the type, 2.5 is rounded to 3, and 3.7 is rounded to 4 and then limited to 3.
    const auto* spec = EP::find (Parameters::core, parameterId);

    if (spec == nullptr)
    {
        LumoraProcessingCore::setParameterImpl (parameterId, value);
        return;
    }

    // The type is rounded to the nearest whole setting, unlike the table's truncation.
    const float limited = spec->limit (spec->kind == EP::Kind::Integer ? std::round (value) : value);

    // A NaN passes the limits unchanged; the parameter states validate it.
    LumoraProcessingCore::setParameterImpl (parameterId, limited);

    // The node gets the same limited value as the core, so the two agree. Without an active node
    // the value waits in the core until replayParametersToNode.
    if (auto* node = getActiveNode())
        if (auto* nodeAdapter = node->getParameterAdapter())
            nodeAdapter->setParameterValue (parameterId, limited);
}

float LumoraNormalizationProcessingCore::getStoredValue (const juce::String& parameterId) const
{
    auto* adapter = getParameterAdapter();

    if (adapter == nullptr)
        return 0.0f;

    const float value = adapter->getParameterValue (parameterId);
    // The adapter reports an id it does not know with a marker value, which must not reach the
    // node as a setting, so it becomes 0.
    return value == LumoraNodes::LumoraParameterAdapter::unknownParameterValue ? 0.0f : value;
}

void LumoraNormalizationProcessingCore::replayParametersToNode()
{
    auto* node = getActiveNode();

    if (node == nullptr)
        return;

    auto* nodeAdapter = node->getParameterAdapter();

    if (nodeAdapter == nullptr)
        return;

    for (const auto* id : parameterIds)
        nodeAdapter->setParameterValue (*id, getStoredValue (*id));
}

std::shared_ptr<LumoraNodes::LumoraNormalizationNode> LumoraNormalizationProcessingCore::createInternalNode()
{
    return std::make_shared<LumoraNodes::LumoraNormalizationNode> ((unsigned int) getNodeId(),
                                                                   LumoraNodes::NormalizationSettings { 0, -14.0f, 0.0f, 0.0f, -23.0f });
}
