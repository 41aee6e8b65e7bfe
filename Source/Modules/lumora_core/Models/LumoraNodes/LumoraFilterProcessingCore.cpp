#include "lumora_core/Models/LumoraNodes/LumoraFilterProcessingCore.h"

#include <cmath>

namespace
{
using FilterNode = LumoraNodes::LumoraFilterNode;

const juce::String cutoffId ("cutoff");
const juce::String frequencyAlias ("frequency");
const juce::String resonanceId ("resonance");
const juce::String filterTypeId ("filterType");
const juce::String mixId ("mix");
const juce::Identifier frequencyProperty ("frequency");
const juce::Identifier cutoffProperty ("cutoff");
} // namespace

LumoraFilterProcessingCore::LumoraFilterProcessingCore (unsigned int nodeIdToUse)
    : LumoraDelegatingProcessingCore<FilterNode> (nodeIdToUse, createLayout())
{
}

LumoraFilterProcessingCore::~LumoraFilterProcessingCore()
{
    beginDestruction();
}

juce::AudioProcessorValueTreeState::ParameterLayout LumoraFilterProcessingCore::createLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add (LumoraNodes::LumoraParameterAdapter::createFloatParameter (
        cutoffId, "Cutoff", juce::NormalisableRange<float> (FilterNode::minimumCutoff, FilterNode::maximumCutoff, 0.0f, 0.25f),
        1000.0f, "Hz"));
    layout.add (LumoraNodes::LumoraParameterAdapter::createFloatParameter (
        resonanceId, "Resonance", FilterNode::minimumResonance, FilterNode::maximumResonance, FilterNode::defaultResonance, "Q"));
    layout.add (LumoraNodes::LumoraParameterAdapter::createChoiceParameter (
        filterTypeId, "Filter Type", juce::StringArray { "Low Pass", "High Pass", "Band Pass" }, 0));
    layout.add (LumoraNodes::LumoraParameterAdapter::createFloatParameter (
        mixId, "Mix", juce::NormalisableRange<float> (0.0f, 1.0f, 0.01f), 1.0f, {}));
    return layout;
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

    if (isCutoff)
        node->setCutoffFrequency (juce::jlimit (FilterNode::minimumCutoff, FilterNode::maximumCutoff, value));
    else if (parameterId == resonanceId)
        node->setResonance (juce::jlimit (FilterNode::minimumResonance, FilterNode::maximumResonance, value));
    else if (parameterId == filterTypeId)
        node->setFilterType ((FilterNode::FilterType) (int) std::trunc (juce::jlimit (-1.0e6f, 1.0e6f, value)));
    else if (parameterId == mixId)
    {
        if (auto* adapter = node->getParameterAdapter())
            adapter->setParameterValue (mixId, juce::jlimit (0.0f, 1.0f, value));
    }
}

void LumoraFilterProcessingCore::migrateLoadedState (const juce::ValueTree& state)
{
    if (! state.hasProperty (frequencyProperty) || state.hasProperty (cutoffProperty))
        return;

    const float value = (float) (double) state.getProperty (frequencyProperty);

    // Through the id mapping, so that a node already running gets it too.
    if (std::isfinite (value))
        setParameterImpl (cutoffId, value);
}

std::shared_ptr<LumoraNodes::LumoraFilterNode> LumoraFilterProcessingCore::createInternalNode()
{
    return std::make_shared<FilterNode> ((unsigned int) getNodeId(), 1000.0f);
}
