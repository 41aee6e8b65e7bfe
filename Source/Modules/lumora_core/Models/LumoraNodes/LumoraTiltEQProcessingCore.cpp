/*
 * Keeps three settings in step between this core, which has its own ids for them, and the
 * equaliser node it drives. A write first has its id resolved, then goes to the base's store and,
 * limited, to the active node. When a node connects, the values travel the other way, from node to
 * core. Older saved states are replayed through the same write path, so a migrated value reaches
 * the store and any active node alike.
 */
#include "lumora_core/Models/LumoraNodes/LumoraTiltEQProcessingCore.h"

#include <cmath>

namespace
{
using TiltNode = LumoraNodes::LumoraTiltEQNode;
namespace EP = LumoraNodes::EffectParameters;
namespace Parameters = LumoraNodes::TiltEQParameters;

const juce::String tiltId (Parameters::tilt);
const juce::String pivotId (Parameters::pivot);
const juce::String gainId (Parameters::coreGain);
const juce::String tiltAlias ("tiltAmount");
const juce::String pivotAlias ("pivotFrequency");
// Same text as nodeGainId but for the other direction: this one is recognised on incoming ids,
// nodeGainId addresses the node.
const juce::String gainAlias (Parameters::outputGain);
const juce::String nodeGainId (Parameters::outputGain);

const juce::Identifier tiltProperty (Parameters::tilt);
const juce::Identifier pivotProperty (Parameters::pivot);
const juce::Identifier gainProperty (Parameters::coreGain);
const juce::Identifier tiltAmountProperty ("tiltAmount");
const juce::Identifier pivotFrequencyProperty ("pivotFrequency");
const juce::Identifier outputGainDbProperty ("outputGainDb");
const juce::Identifier outputGainLinearProperty ("outputGainLinear");
const juce::Identifier outputGainProperty (Parameters::outputGain);

constexpr float floorDb = -100.0f;
constexpr float decibelMagnitudeLimit = 20.0f;

/** The core's own id of an id or its alias; empty for any other id. */
juce::String ownIdFor (const juce::String& parameterId)
{
    if (parameterId == tiltId || parameterId == tiltAlias)
        return tiltId;

    if (parameterId == pivotId || parameterId == pivotAlias)
        return pivotId;

    if (parameterId == gainId || parameterId == gainAlias)
        return gainId;

    // Callers read the empty string as "not one of the three".
    return {};
}

float readProperty (const juce::ValueTree& tree, const juce::Identifier& name)
{
    // A missing property reads as 0, which would pass for a real setting, so callers check
    // hasProperty first.
    return (float) (double) tree.getProperty (name);
}
} // namespace

LumoraTiltEQProcessingCore::LumoraTiltEQProcessingCore (unsigned int nodeIdToUse)
    : LumoraDelegatingProcessingCore<TiltNode> (nodeIdToUse, createLayout())
{
}

LumoraTiltEQProcessingCore::~LumoraTiltEQProcessingCore()
{
    // Called here because virtual calls made from a base destructor would no longer reach this
    // class's overrides.
    beginDestruction();
}

juce::AudioProcessorValueTreeState::ParameterLayout LumoraTiltEQProcessingCore::createLayout()
{
    return EP::makeCoreLayout (Parameters::core);
}

float LumoraTiltEQProcessingCore::linearToDecibels (float linear) noexcept
{
    // The negated test also catches NaN, which a plain "linear <= 0" would let through to the
    // logarithm.
    if (! (linear > 0.0f))
        return floorDb;

    // For example 0.5 gives about -6.02, while 0.000001 would give -120 and is raised to -100.
    return juce::jmax (floorDb, 20.0f * std::log10 (linear));
}

void LumoraTiltEQProcessingCore::setParameterImpl (const juce::String& parameterId, float value)
{
    // A NaN would reach the parameters as their range start; it changes nothing.
    if (std::isnan (value))
        return;

    const auto ownId = ownIdFor (parameterId);

    // The base receives the value as given; limiting happens below, for the node's copy only. An
    // id outside the three goes to the base unchanged and stops at the next check.
    LumoraProcessingCore::setParameterImpl (ownId.isNotEmpty() ? ownId : parameterId, value);

    auto* node = getActiveNode();

    if (node == nullptr || ownId.isEmpty())
        return;

    if (ownId == tiltId)
        node->setParameterValue (tiltId, Parameters::tiltAmount.limit (value));
    else if (ownId == pivotId)
        node->setParameterValue (pivotId, Parameters::pivotFrequency.limit (value));
    else
        node->setParameterValue (nodeGainId, Parameters::gain.limit (value));
}

float LumoraTiltEQProcessingCore::readStored (const juce::String& ownId) const
{
    auto* adapter = getParameterAdapter();

    if (adapter == nullptr)
        return 0.0f;

    const float value = adapter->getParameterValue (ownId);
    // The adapter's marker for an unknown id must not be mistaken for a setting, so it becomes 0.
    return value == LumoraNodes::LumoraParameterAdapter::unknownParameterValue ? 0.0f : value;
}

float LumoraTiltEQProcessingCore::getParameter (const juce::String& parameterId) const
{
    const auto ownId = ownIdFor (parameterId);
    return ownId.isNotEmpty() ? readStored (ownId) : 0.0f;
}

void LumoraTiltEQProcessingCore::migrateLoadedState (const juce::ValueTree& state)
{
    auto setIfFinite = [this] (const juce::String& id, float value)
    {
        if (std::isfinite (value))
            setParameterImpl (id, value);
    };

    // An older name counts only when the current one is absent, so a state holding both keeps its
    // current value.
    if (state.hasProperty (tiltAmountProperty) && ! state.hasProperty (tiltProperty))
        setIfFinite (tiltId, readProperty (state, tiltAmountProperty));

    if (state.hasProperty (pivotFrequencyProperty) && ! state.hasProperty (pivotProperty))
        setIfFinite (pivotId, readProperty (state, pivotFrequencyProperty));

    // This early return makes the gain the last setting to migrate; anything added below it would
    // be skipped whenever "gain" is present.
    if (state.hasProperty (gainProperty))
        return;

    // The first property found wins: decibels, then linear, then the older name whose unit has to
    // be judged from its size.
    if (state.hasProperty (outputGainDbProperty))
    {
        setIfFinite (gainId, readProperty (state, outputGainDbProperty));
    }
    else if (state.hasProperty (outputGainLinearProperty))
    {
        setIfFinite (gainId, linearToDecibels (readProperty (state, outputGainLinearProperty)));
    }
    else if (state.hasProperty (outputGainProperty))
    {
        const float value = readProperty (state, outputGainProperty);

        // Magnitudes up to 20 are taken as decibels, larger ones as linear gain: -6 stays -6,
        // while 100 becomes 40 dB, which the node then receives limited to 20.
        if (std::isfinite (value))
            setParameterImpl (gainId, std::abs (value) <= decibelMagnitudeLimit ? value : linearToDecibels (value));
    }
}

bool LumoraTiltEQProcessingCore::onNodeConnected (const std::shared_ptr<TiltNode>& node)
{
    const bool nodeIsPrepared = LumoraDelegatingProcessingCore<TiltNode>::onNodeConnected (node);

    // The graph's node carries the settings; the core mirrors them, so that its
    // saved state and the next replay do not bring older values back.
    if (node != nullptr)
    {
        // Only the gain has a different id on the two sides.
        const std::pair<const juce::String*, const juce::String*> pairs[] = {
            { &tiltId, &tiltId }, { &pivotId, &pivotId }, { &gainId, &nodeGainId }
        };

        for (const auto& [ownId, nodeParameterId] : pairs)
        {
            const float value = node->getParameterValue (*nodeParameterId);

            // Names the base's version on purpose: the override would send each value straight
            // back to the active node.
            if (std::isfinite (value))
                LumoraProcessingCore::setParameterImpl (*ownId, value);
        }
    }

    return nodeIsPrepared;
}
