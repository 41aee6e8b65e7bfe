#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"

#include <atomic>

namespace LumoraNodes
{
/** The band splitter: splits its input into 2 to 8 frequency bands ("numBands",
    default 3), each band an output pin that carries every input channel. With
    n input channels, band b leaves on output channels b*n to (b+1)*n - 1.

    This is the part the graph model relies on: the band count parameter and the
    input channel count. The crossover filtering is the node type's own. */
class LumoraBandSplitterNode : public LumoraAudioNode
{
public:
    explicit LumoraBandSplitterNode (unsigned int nodeIdToUse, int numInputChannelsToUse = 2)
        : LumoraAudioNode (nodeIdToUse, "BandSplitter", createLayout(), false),
          numInputChannels (numInputChannelsToUse)
    {
    }

    int getNumInputChannels() const override { return numInputChannels.load (std::memory_order_acquire); }

    int getNumOutputChannels() const override { return getNumInputChannels() * getNumBands(); }

    void setNumInputChannels (int count) noexcept { numInputChannels.store (juce::jmax (0, count), std::memory_order_release); }

    int getNumBands() const
    {
        const auto* adapter = getParameterAdapter();
        return adapter != nullptr ? juce::jlimit (2, 8, (int) adapter->getParameterValue ("numBands")) : 3;
    }

private:
    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout()
    {
        juce::AudioProcessorValueTreeState::ParameterLayout layout;
        layout.add (std::make_unique<juce::AudioParameterInt> (juce::ParameterID ("numBands", 1), "Number of Bands", 2, 8, 3));
        return layout;
    }

    std::atomic<int> numInputChannels;

    JUCE_DECLARE_NON_COPYABLE (LumoraBandSplitterNode)
};
} // namespace LumoraNodes
