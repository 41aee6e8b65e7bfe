/*
 * Keeps a gain in decibels as a stored parameter, limits it before storing and passes each change
 * on to the active node. The stored value is the source for reads, for the description and for
 * replayParametersToNode, which brings a node created at 0 dB to the stored gain. State trees of
 * the older type are loaded under the current type name; all others go to the delegating base as
 * they are.
 */
#include "lumora_core/Models/LumoraNodes/LumoraGainProcessingCore.h"

#include <cmath>

namespace
{
namespace Parameters = LumoraNodes::GainParameters;

const juce::String gainDbId (Parameters::gainDb);
const juce::Identifier olderStateType ("LumoraGainCore");
const juce::Identifier stateType ("GainCore");

constexpr float storedGainThreshold = 0.001f;
} // namespace

LumoraGainProcessingCore::LumoraGainProcessingCore (unsigned int nodeIdToUse, float initialGainDb)
    : LumoraDelegatingProcessingCore<LumoraNodes::LumoraGainNode> (nodeIdToUse, createParameterLayout())
{
    const float clamped = Parameters::gain.limit (initialGainDb);

    // The base version is called directly because there is no node to inform yet. A NaN fails this
    // comparison, so the parameter keeps its default; 0.0005 is not stored either, while -6 is.
    if (std::abs (clamped) > storedGainThreshold)
        LumoraProcessingCore::setParameterImpl (gainDbId, clamped);
}

LumoraGainProcessingCore::~LumoraGainProcessingCore()
{
    // Runs while the object is still complete: once this body ends, virtual calls no longer reach
    // this class's overrides.
    beginDestruction();
}

juce::AudioProcessorValueTreeState::ParameterLayout LumoraGainProcessingCore::createParameterLayout()
{
    return LumoraNodes::EffectParameters::makeCoreLayout (Parameters::core);
}

void LumoraGainProcessingCore::setParameterImpl (const juce::String& parameterId, float value)
{
    if (parameterId != gainDbId)
    {
        LumoraProcessingCore::setParameterImpl (parameterId, value);
        return;
    }

    // A NaN passes the limit unchanged; the parameter states validate it.
    const float clamped = Parameters::gain.limit (value);
    LumoraProcessingCore::setParameterImpl (gainDbId, clamped);

    if (auto* node = getActiveNode())
        node->setGainDb (clamped);
}

float LumoraGainProcessingCore::getParameter (const juce::String& parameterId) const
{
    return parameterId == gainDbId ? getStoredGainDb() : 0.0f;
}

float LumoraGainProcessingCore::getStoredGainDb() const
{
    auto* adapter = getParameterAdapter();

    if (adapter == nullptr)
        return 0.0f;

    const float value = adapter->getParameterValue (gainDbId);
    // The adapter answers an unknown id with a marker value, which must not pass for a gain.
    return value == LumoraNodes::LumoraParameterAdapter::unknownParameterValue ? 0.0f : value;
}

bool LumoraGainProcessingCore::loadState (const juce::ValueTree& state)
{
    if (state.hasType (olderStateType))
        return loadStateAsType (state, stateType);

    return LumoraDelegatingProcessingCore<LumoraNodes::LumoraGainNode>::loadState (state);
}

juce::String LumoraGainProcessingCore::getDescription() const
{
    return "Gain processor with " + juce::String (getStoredGainDb(), 1) + " dB gain";
}

void LumoraGainProcessingCore::replayParametersToNode()
{
    // Going through setParameterImpl limits the value again and reaches the node's setter.
    LumoraNodes::EffectParameters::replayIntoNode (Parameters::core, getParameterAdapter(),
                                                   [this] (const juce::String& id, float value) { setParameterImpl (id, value); });
}

std::shared_ptr<LumoraNodes::LumoraGainNode> LumoraGainProcessingCore::createInternalNode()
{
    return std::make_shared<LumoraNodes::LumoraGainNode> ((unsigned int) getNodeId(), 0.0f);
}
