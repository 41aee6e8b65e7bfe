#include "lumora_core/Models/LumoraNodes/LumoraLimiterProcessingCore.h"

#include "lumora_core/Models/LumoraNodes/CoreParameterTable.h"

#include <cmath>

namespace
{
struct Entry
{
    const char* id;
    float low, high;
    bool isSwitch;
};

constexpr Entry entries[] = {
    { "ceiling", -30.0f, 0.0f, false }, { "release", 1.0f, 1000.0f, false }, { "attack", 0.0f, 100.0f, false },
    { "knee", 0.0f, 100.0f, false },    { "autoGain", 0.0f, 1.0f, true },   { "truePeak", 0.0f, 1.0f, true },
    { "mix", 0.0f, 1.0f, false },
};
} // namespace

LumoraLimiterProcessingCore::LumoraLimiterProcessingCore (unsigned int nodeIdToUse)
    : LumoraDelegatingProcessingCore<LumoraNodes::LumoraLimiterNode> (nodeIdToUse, createLayout())
{
}

LumoraLimiterProcessingCore::~LumoraLimiterProcessingCore()
{
    beginDestruction();
}

juce::AudioProcessorValueTreeState::ParameterLayout LumoraLimiterProcessingCore::createLayout()
{
    auto makeFloat = [] (const char* id, const char* name, float lo, float hi, float def)
    {
        return std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { id, 1 }, name,
                                                            juce::NormalisableRange<float> (lo, hi, 0.01f), def);
    };

    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add (makeFloat ("ceiling", "Ceiling", -30.0f, 0.0f, -0.3f));
    layout.add (makeFloat ("release", "Release", 1.0f, 1000.0f, 50.0f));
    layout.add (makeFloat ("attack", "Attack", 0.0f, 100.0f, 20.0f));
    layout.add (makeFloat ("knee", "Knee", 0.0f, 100.0f, 50.0f));
    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "autoGain", 1 }, "Auto Gain", false));
    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "truePeak", 1 }, "True Peak", false));
    layout.add (makeFloat ("mix", "Mix", 0.0f, 1.0f, 1.0f));
    return layout;
}

void LumoraLimiterProcessingCore::setParameterImpl (const juce::String& parameterId, float value)
{
    LumoraProcessingCore::setParameterImpl (parameterId, value);
    LumoraNodes::CoreParameterTable::mirrorIntoNode (getActiveNode(), parameterId, value);
}

void LumoraLimiterProcessingCore::replayParametersToNode()
{
    auto* adapter = getParameterAdapter();

    for (const auto& entry : entries)
    {
        const juce::String id (entry.id);
        float value = adapter != nullptr ? adapter->getParameterValue (id) : 0.0f;

        if (entry.isSwitch)
            value = value >= 0.5f ? 1.0f : 0.0f;
        else if (! std::isnan (value))
            value = juce::jlimit (entry.low, entry.high, value);

        if (std::isnan (value))
            continue;

        setParameterImpl (id, value);
    }
}

void LumoraLimiterProcessingCore::configureNodeBeforePrepare (LumoraNodes::LumoraLimiterNode* node)
{
    if (node == nullptr)
        return;

    // The blocks handed to the node have this many channels (at most, see
    // getProcessingChannelCount); its oversamplers only run for their prepared count.
    const int channels = juce::jlimit (1, getMaxProcessingChannels(), getResolvedInputChannelCount());
    node->updateChannelConfiguration (channels, channels);
}

void LumoraLimiterProcessingCore::processWithNode (const BufferView& block, int numChannels,
                                                   LumoraNodes::LumoraLimiterNode* node)
{
    const juce::ScopedNoDenormals noDenormals;

    if (node == nullptr || ! node->isProcessingPrepared())
        return;

    // The node's processAudioBuffer runs processLimiterCore on the block in place.
    LumoraDelegatingProcessingCore<LumoraNodes::LumoraLimiterNode>::processWithNode (block, numChannels, node);
}
