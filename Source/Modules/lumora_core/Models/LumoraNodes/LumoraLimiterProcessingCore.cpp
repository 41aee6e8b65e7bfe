/*
 * Connects the limiter's parameter set to the node that does the limiting. A changed value goes
 * into the base core first and is then mirrored into the active node, and a replay sends the whole
 * parameter table through that same route. The node is given its channel count before it is
 * prepared, and audio is passed on to it only once it reports that it is prepared.
 */
#include "lumora_core/Models/LumoraNodes/LumoraLimiterProcessingCore.h"

#include "lumora_core/Models/LumoraNodes/LimiterParameters.h"

namespace
{
namespace Table = LumoraNodes::EffectParameters;
namespace Parameters = LumoraNodes::LimiterParameters;
} // namespace

LumoraLimiterProcessingCore::LumoraLimiterProcessingCore (unsigned int nodeIdToUse)
    : LumoraDelegatingProcessingCore<LumoraNodes::LumoraLimiterNode> (nodeIdToUse, createLayout())
{
}

LumoraLimiterProcessingCore::~LumoraLimiterProcessingCore()
{
    // Runs while the object still has this class's type; in a base destructor, virtual calls would
    // no longer reach the overrides here.
    beginDestruction();
}

juce::AudioProcessorValueTreeState::ParameterLayout LumoraLimiterProcessingCore::createLayout()
{
    return Table::makeCoreLayout (Parameters::core);
}

void LumoraLimiterProcessingCore::setParameterImpl (const juce::String& parameterId, float value)
{
    LumoraProcessingCore::setParameterImpl (parameterId, value);
    Table::mirrorIntoNode (getActiveNode(), parameterId, value);
}

void LumoraLimiterProcessingCore::replayParametersToNode()
{
    // Each value goes through setParameterImpl, so a replay updates the base core and the node
    // exactly as a single change does.
    Table::replayIntoNode (Parameters::core, getParameterAdapter(),
                           [this] (const juce::String& id, float value) { setParameterImpl (id, value); });
}

void LumoraLimiterProcessingCore::configureNodeBeforePrepare (LumoraNodes::LumoraLimiterNode* node)
{
    if (node == nullptr)
        return;

    // The blocks handed to the node have this many channels (at most, see
    // getProcessingChannelCount); its oversamplers only run for their prepared count.
    const int channels = juce::jlimit (1, getMaxProcessingChannels(), getResolvedInputChannelCount());
    // Input and output get the same count, as the limiting works in place. A resolved count of 0
    // or less still configures one channel.
    node->updateChannelConfiguration (channels, channels);
}

void LumoraLimiterProcessingCore::processWithNode (const BufferView& block, int numChannels,
                                                   LumoraNodes::LumoraLimiterNode* node)
{
    const juce::ScopedNoDenormals noDenormals;

    if (node == nullptr || ! node->isProcessingPrepared())
        return;

    // The node's processAudioBuffer runs processLimiterCore over the scratch copy.
    LumoraDelegatingProcessingCore<LumoraNodes::LumoraLimiterNode>::processWithNode (block, numChannels, node);
}
