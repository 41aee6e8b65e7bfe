#include "lumora_core/Models/LumoraNodes/LumoraChannelSplitterNode.h"

#include <cmath>

namespace LumoraNodes
{
namespace
{
float finiteOrZero (float value) noexcept
{
    return std::isfinite (value) ? value : 0.0f;
}
} // namespace

LumoraChannelSplitterNode::LumoraChannelSplitterNode (unsigned int nodeId)
    : LumoraAudioNode (nodeId, "ChannelSplitter", createLayout(), false)
{
    for (auto& level : peakLevels)
        level.store (0.0f);
}

LumoraChannelSplitterNode::~LumoraChannelSplitterNode() = default;

juce::AudioProcessorValueTreeState::ParameterLayout LumoraChannelSplitterNode::createLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add (LumoraParameterAdapter::createFloatParameter ("numOutputs", "Output Pins", 1.0f, (float) maximumOutputs, 2.0f, {}));
    return layout;
}

int LumoraChannelSplitterNode::getNumInputChannels() const { return storedInputChannels.load(); }

int LumoraChannelSplitterNode::getNumOutputChannels() const
{
    if (const auto* adapter = getParameterAdapter())
    {
        const auto value = adapter->getParameterValue (numOutputsId);

        if (std::isfinite (value))
            return juce::jlimit (1, maximumOutputs, (int) value);
    }

    return storedOutputChannels.load();
}

void LumoraChannelSplitterNode::setNumOutputChannels (int numOutputs)
{
    const auto count = juce::jlimit (1, maximumOutputs, numOutputs);
    storedOutputChannels.store (count);

    if (auto* adapter = getParameterAdapter())
        adapter->setParameterValue (numOutputsId, (float) count);
}

void LumoraChannelSplitterNode::updateChannelConfiguration (int numInputChannels, int)
{
    const auto inputs = juce::jlimit (0, maximumOutputs, numInputChannels);
    storedInputChannels.store (inputs);
    LumoraAudioNode::updateChannelConfiguration (inputs, storedOutputChannels.load());
}

void LumoraChannelSplitterNode::updatePeakLevel (int output, float peak) noexcept
{
    if (output < 0 || output >= maximumOutputs)
        return;

    auto& level = peakLevels[(size_t) output];
    const auto decayed = finiteOrZero (level.load (std::memory_order_relaxed)) * peakDecayFactor;
    level.store (std::max (finiteOrZero (peak), decayed), std::memory_order_relaxed);
}

void LumoraChannelSplitterNode::decayInactivePeaks (int firstInactive) noexcept
{
    for (int output = std::max (0, firstInactive); output < maximumOutputs; ++output)
    {
        auto& level = peakLevels[(size_t) output];
        level.store (finiteOrZero (level.load (std::memory_order_relaxed)) * peakDecayFactor, std::memory_order_relaxed);
    }
}

float LumoraChannelSplitterNode::getChannelPeakLevel (int output) const noexcept
{
    if (output < 0 || output >= maximumOutputs)
        return 0.0f;

    return peakLevels[(size_t) output].load (std::memory_order_relaxed);
}
} // namespace LumoraNodes
