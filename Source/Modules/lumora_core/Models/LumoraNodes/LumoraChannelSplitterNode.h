#pragma once

#include "Models/LumoraNodes/LumoraAudioNode.h"

#include <cmath>

namespace LumoraNodes
{
/** The channel splitter: one input whose channels leave on separate output
    pins, one channel per pin. The number of pins (1 to 8, default 2) is the
    "numOutputs" parameter. Splitting itself is the node type's own. */
class LumoraChannelSplitterNode : public LumoraAudioNode
{
public:
    static constexpr int minOutputPins = 1;
    static constexpr int maxOutputPins = 8;

    explicit LumoraChannelSplitterNode (unsigned int nodeId)
        : LumoraAudioNode (nodeId, "ChannelSplitter", createLayout(), false)
    {
    }

    /** The "numOutputs" parameter truncated to an integer and kept in 1..8. */
    int getNumOutputPins() const
    {
        const auto* adapter = getParameterAdapter();
        const auto value = adapter != nullptr ? adapter->getParameterValue ("numOutputs") : 2.0f;

        if (! std::isfinite (value))
            return 2;

        return juce::jlimit (minOutputPins, maxOutputPins, (int) value);
    }

    void setNumOutputPins (int count)
    {
        if (auto* adapter = getParameterAdapter())
            adapter->setParameterValue ("numOutputs", (float) juce::jlimit (minOutputPins, maxOutputPins, count));
    }

private:
    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout()
    {
        juce::AudioProcessorValueTreeState::ParameterLayout layout;
        layout.add (LumoraParameterAdapter::createFloatParameter ("numOutputs", "Output Pins", 1.0f, 8.0f, 2.0f, {}));
        return layout;
    }

    JUCE_DECLARE_NON_COPYABLE (LumoraChannelSplitterNode)
};
} // namespace LumoraNodes
