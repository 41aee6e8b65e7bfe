/*
 * Puts the delay node behind the delegating core: values are limited and stored in the core first,
 * then mirrored into whichever node is active. A value set before a node exists is therefore not
 * lost, because preparation creates the node and replays the stored values into it.
 */
#include "lumora_core/Models/LumoraNodes/LumoraDelayProcessingCore.h"

#include <cmath>

namespace
{
namespace EP = LumoraNodes::EffectParameters;
namespace Parameters = LumoraNodes::DelayParameters;

constexpr float initialDelayTolerance = 0.001f;
} // namespace

LumoraDelayProcessingCore::LumoraDelayProcessingCore (unsigned int nodeIdToUse, float initialDelaySeconds)
    : LumoraDelegatingProcessingCore<LumoraNodes::LumoraDelayNode> (nodeIdToUse, createParameterLayout())
{
    if (std::isnan (initialDelaySeconds))
        return;

    const float clamped = Parameters::delay.limit (initialDelaySeconds);

    // 5 s is limited to 2 and stored; 0.3005 s is within the tolerance and leaves 0.3. The
    // qualified call only stores, as no node is connected during construction.
    if (std::abs (clamped - defaultDelaySeconds) > initialDelayTolerance)
        LumoraProcessingCore::setParameterImpl (Parameters::delayTime, clamped);
}

LumoraDelayProcessingCore::~LumoraDelayProcessingCore()
{
    beginDestruction();
}

juce::AudioProcessorValueTreeState::ParameterLayout LumoraDelayProcessingCore::createParameterLayout()
{
    return EP::makeCoreLayout (Parameters::core);
}

void LumoraDelayProcessingCore::processBuffer (const lumora::graph::AudioView& block)
{
    // Runs ahead of the base's admission and bypass checks, so values are pulled even for a
    // bypassed block.
    syncFromSourceParameters();
    LumoraDelegatingProcessingCore<LumoraNodes::LumoraDelayNode>::processBuffer (block);
}

void LumoraDelayProcessingCore::setParameterImpl (const juce::String& parameterId, float value)
{
    // A NaN passes the limit unchanged; the parameter states reject it.
    value = EP::limit (Parameters::core, parameterId, value);
    LumoraProcessingCore::setParameterImpl (parameterId, value);
    EP::mirrorIntoNode (getActiveNode(), parameterId, value);
}

float LumoraDelayProcessingCore::getParameter (const juce::String& parameterId) const
{
    const float value = EP::readStored (Parameters::core, getParameterAdapter(), parameterId);
    // Callers cannot tell an unknown id from a stored 0.
    return value == LumoraNodes::LumoraParameterAdapter::unknownParameterValue ? 0.0f : value;
}

void LumoraDelayProcessingCore::replayParametersToNode()
{
    // Going through setParameterImpl limits and stores each value again before mirroring it.
    EP::replayIntoNode (Parameters::core, getParameterAdapter(), [this] (const juce::String& id, float value) { setParameterImpl (id, value); });
}

void LumoraDelayProcessingCore::configureNodeBeforePrepare (LumoraNodes::LumoraDelayNode* node)
{
    if (node != nullptr)
        node->updateChannelConfiguration (getMaxProcessingChannels(), getMaxProcessingChannels());
}

std::shared_ptr<LumoraNodes::LumoraDelayNode> LumoraDelayProcessingCore::createInternalNode()
{
    // The base version would return null here, since this node's constructor also needs a delay
    // time.
    return std::make_shared<LumoraNodes::LumoraDelayNode> ((unsigned int) getNodeId(), defaultDelaySeconds);
}
