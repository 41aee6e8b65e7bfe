#include "lumora_core/Models/LumoraNodes/LumoraDelayProcessingCore.h"

#include "lumora_core/Models/LumoraNodes/CoreParameterTable.h"

#include <cmath>

namespace
{
namespace Table = LumoraNodes::CoreParameterTable;
using ParameterSpec = Table::FloatSpec;

/** The core's parameters, in layout (and replay) order. */
constexpr ParameterSpec parameterSpecs[] = {
    { "delayTime", "Delay Time", 0.001f, 2.0f, 0.001f, LumoraDelayProcessingCore::defaultDelaySeconds },
    { "feedback", "Feedback", 0.0f, 0.95f, 0.01f, 0.5f },
    { "highPass", "High Pass", 20.0f, 1000.0f, 0.1f, 20.0f },
    { "lowPass", "Low Pass", 1000.0f, 20000.0f, 0.1f, 10000.0f },
    { "highPassQ", "High Pass Q", 0.5f, 5.0f, 0.01f, 0.707f },
    { "lowPassQ", "Low Pass Q", 0.5f, 5.0f, 0.01f, 0.707f },
    { "mix", "Mix", 0.0f, 1.0f, 0.01f, 1.0f },
    { "stereoWidth", "Stereo Width", 0.0f, 2.0f, 0.01f, 1.0f },
};

constexpr float initialDelayTolerance = 0.001f;
} // namespace

LumoraDelayProcessingCore::LumoraDelayProcessingCore (unsigned int nodeIdToUse, float initialDelaySeconds)
    : LumoraDelegatingProcessingCore<LumoraNodes::LumoraDelayNode> (nodeIdToUse, createParameterLayout())
{
    if (std::isnan (initialDelaySeconds))
        return;

    const float clamped = juce::jlimit (LumoraNodes::LumoraDelayNode::minimumDelaySeconds,
                                        LumoraNodes::LumoraDelayNode::maximumDelaySeconds, initialDelaySeconds);

    if (std::abs (clamped - defaultDelaySeconds) > initialDelayTolerance)
        LumoraProcessingCore::setParameterImpl ("delayTime", clamped);
}

LumoraDelayProcessingCore::~LumoraDelayProcessingCore()
{
    beginDestruction();
}

juce::AudioProcessorValueTreeState::ParameterLayout LumoraDelayProcessingCore::createParameterLayout()
{
    return Table::makeLayout (parameterSpecs);
}

void LumoraDelayProcessingCore::processBuffer (const lumora::graph::AudioView& block)
{
    syncFromSourceParameters();
    LumoraDelegatingProcessingCore<LumoraNodes::LumoraDelayNode>::processBuffer (block);
}

void LumoraDelayProcessingCore::setParameterImpl (const juce::String& parameterId, float value)
{
    // A NaN passes the limit unchanged; the parameter states reject it.
    value = Table::limit (parameterSpecs, parameterId, value);
    LumoraProcessingCore::setParameterImpl (parameterId, value);
    Table::mirrorIntoNode (getActiveNode(), parameterId, value);
}

float LumoraDelayProcessingCore::getParameter (const juce::String& parameterId) const
{
    const float value = Table::read (parameterSpecs, getParameterAdapter(), parameterId);
    return value == LumoraNodes::LumoraParameterAdapter::unknownParameterValue ? 0.0f : value;
}

void LumoraDelayProcessingCore::replayParametersToNode()
{
    Table::replayFinite (parameterSpecs, getParameterAdapter(), [this] (const juce::String& id, float value)
    {
        if (value != LumoraNodes::LumoraParameterAdapter::unknownParameterValue)
            setParameterImpl (id, value);
    });
}

void LumoraDelayProcessingCore::configureNodeBeforePrepare (LumoraNodes::LumoraDelayNode* node)
{
    if (node != nullptr)
        node->updateChannelConfiguration (getMaxProcessingChannels(), getMaxProcessingChannels());
}

std::shared_ptr<LumoraNodes::LumoraDelayNode> LumoraDelayProcessingCore::createInternalNode()
{
    return std::make_shared<LumoraNodes::LumoraDelayNode> ((unsigned int) getNodeId(), defaultDelaySeconds);
}
