#include "lumora_core/Models/LumoraNodes/LumoraNormalizationProcessingCore.h"

#include "lumora_core/Models/LumoraNodes/NormalizationParameterIds.h"

#include <cmath>

namespace
{
using namespace LumoraNodes::NormalizationParameterIds;

std::unique_ptr<juce::AudioParameterFloat> makeFloat (const juce::String& id, const juce::String& name, float minimum,
                                                      float maximum, float step, float defaultValue)
{
    return std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { id, 1 }, name,
                                                        juce::NormalisableRange<float> (minimum, maximum, step),
                                                        defaultValue);
}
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
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add (std::make_unique<juce::AudioParameterInt> (juce::ParameterID { typeId, 1 }, "Normalization Type", 0, 3, 0));
    layout.add (makeFloat (targetId, "Target Loudness", -60.0f, 0.0f, 0.1f, -14.0f));
    layout.add (makeFloat (peakId, "Source Peak", 0.0f, 1.0f, 0.001f, 0.0f));
    layout.add (makeFloat (rmsId, "Source RMS", 0.0f, 1.0f, 0.001f, 0.0f));
    layout.add (makeFloat (lufsId, "Source LUFS", -100.0f, 10.0f, 0.01f, -70.0f));
    return layout;
}

void LumoraNormalizationProcessingCore::setParameterImpl (const juce::String& parameterId, float value)
{
    float limited = value;

    if (parameterId == typeId)
        limited = juce::jlimit (0.0f, 3.0f, std::round (value));
    else if (parameterId == targetId)
        limited = juce::jlimit (-60.0f, 0.0f, value);
    else if (parameterId == peakId || parameterId == rmsId)
        limited = juce::jlimit (0.0f, 1.0f, value);
    else if (parameterId == lufsId)
        limited = juce::jlimit (-100.0f, 10.0f, value);
    else
    {
        LumoraProcessingCore::setParameterImpl (parameterId, value);
        return;
    }

    // A NaN passes the limits unchanged; the parameter states validate it.
    LumoraProcessingCore::setParameterImpl (parameterId, limited);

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
