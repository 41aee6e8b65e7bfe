/*
 * Carries parameter writes made on the filter's core through to the node that does the filtering.
 * Each write goes first to the core's own store, under the id the core uses for it, and then,
 * limited to its range, to the active node when there is one. A migrated state takes the same
 * route, so stored value and node are updated together.
 */
#include "lumora_core/Models/LumoraNodes/LumoraFilterProcessingCore.h"

#include <cmath>

namespace
{
using FilterNode = LumoraNodes::LumoraFilterNode;
namespace EP = LumoraNodes::EffectParameters;
namespace Parameters = LumoraNodes::FilterParameters;

const juce::String cutoffId (Parameters::cutoff);
const juce::String frequencyAlias ("frequency");
const juce::String resonanceId (Parameters::resonance);
const juce::String filterTypeId (Parameters::filterType);
const juce::String mixId (LumoraNodes::ParameterIds::mix);
const juce::Identifier frequencyProperty ("frequency");
const juce::Identifier cutoffProperty (Parameters::cutoff);
} // namespace

LumoraFilterProcessingCore::LumoraFilterProcessingCore (unsigned int nodeIdToUse)
    : LumoraDelegatingProcessingCore<FilterNode> (nodeIdToUse, createLayout())
{
}

LumoraFilterProcessingCore::~LumoraFilterProcessingCore()
{
    // Called in this body because virtual calls still reach this class's overrides here; once it
    // ends, they resolve to the base.
    beginDestruction();
}

juce::AudioProcessorValueTreeState::ParameterLayout LumoraFilterProcessingCore::createLayout()
{
    return EP::makeCoreLayout (Parameters::core);
}

void LumoraFilterProcessingCore::setParameterImpl (const juce::String& parameterId, float value)
{
    // A NaN would reach the parameters as their range start; it changes nothing.
    if (std::isnan (value))
        return;

    const bool isCutoff = parameterId == cutoffId || parameterId == frequencyAlias;

    // The alias is stored under the core's own id, so that a save or the next
    // replay keeps the value.
    LumoraProcessingCore::setParameterImpl (isCutoff ? cutoffId : parameterId, value);

    auto* node = getActiveNode();

    if (node == nullptr)
        return;

    // The store above was handed the value as given; only the node's copy is limited here, so a
    // cutoff of 30000 reaches the node as 20000. The filter type is bounded before the cast
    // because converting a float outside the int range is undefined; 1.9 becomes 1, the high pass.
    if (isCutoff)
        node->setCutoffFrequency (Parameters::cutoffFrequency.limit (value));
    else if (parameterId == resonanceId)
        node->setResonance (Parameters::q.limit (value));
    else if (parameterId == filterTypeId)
        node->setFilterType ((FilterNode::FilterType) (int) std::trunc (juce::jlimit (-1.0e6f, 1.0e6f, value)));
    else if (parameterId == mixId)
        EP::mirrorIntoNode (node, mixId, EP::mix.limit (value));
}

void LumoraFilterProcessingCore::migrateLoadedState (const juce::ValueTree& state)
{
    // With both properties present the cutoff wins and the older one is ignored.
    if (! state.hasProperty (frequencyProperty) || state.hasProperty (cutoffProperty))
        return;

    // Infinity has to be stopped here too: setParameterImpl turns away NaN alone and would limit
    // an infinite value to the end of the range.
    const float value = (float) (double) state.getProperty (frequencyProperty);

    // Through the id mapping, so that a node already running gets it too.
    if (std::isfinite (value))
        setParameterImpl (cutoffId, value);
}

std::shared_ptr<LumoraNodes::LumoraFilterNode> LumoraFilterProcessingCore::createInternalNode()
{
    return std::make_shared<FilterNode> ((unsigned int) getNodeId(), Parameters::cutoffFrequency.defaultValue);
}
