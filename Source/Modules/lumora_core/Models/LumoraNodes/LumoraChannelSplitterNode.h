#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"

#include <array>
#include <atomic>

namespace LumoraNodes
{
/** The channel splitter node (type "ChannelSplitter"): offers each of the first
    channels of its input (at most 8) on an output pin of its own.

    This is the part of the node its processing core and the graph's connection
    checks rely on: the input channel count, the number of output pins (the
    "numOutputs" parameter, 1 to 8, default 2, which the core's "numChannels"
    writes so that pins and split channels agree), and the eight peak levels
    that the core meters into from the processing thread and the node's editor
    reads on the message thread. */
class LumoraChannelSplitterNode : public LumoraAudioNode
{
public:
    static constexpr int maximumOutputs = 8;
    static constexpr float peakDecayFactor = 0.95f;

    explicit LumoraChannelSplitterNode (unsigned int nodeId);
    ~LumoraChannelSplitterNode() override;

    int getNumInputChannels() const override;

    /** The number of output pins: "numOutputs" truncated and kept in 1..8. */
    int getNumOutputChannels() const override;

    /** Sets the number of output pins ("numOutputs"), limited to 1..8. */
    void setNumOutputChannels (int numOutputs);

    /** The same count under the name the graph's connection checks use. */
    int getNumOutputPins() const { return getNumOutputChannels(); }
    void setNumOutputPins (int count) { setNumOutputChannels (count); }

    /** Stores the input count limited to 0..8 and hands it, with the node's own
        output count, to the audio node's channel configuration; the outputs
        argument is not used. */
    void updateChannelConfiguration (int numInputChannels, int numOutputChannels) override;

    /** Outputs 0..7: the level becomes the larger of the peak and 0.95 times the
        previous level (non-finite values count as 0). Other indices are ignored.
        Processing thread; lock- and allocation-free. */
    void updatePeakLevel (int output, float peak) noexcept;

    /** Multiplies the levels of outputs firstInactive..7 by 0.95 (non-finite
        levels become 0). */
    void decayInactivePeaks (int firstInactive) noexcept;

    /** The level of one output; 0 outside 0..7. */
    float getChannelPeakLevel (int output) const noexcept;

private:
    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout();

    const juce::String numOutputsId { "numOutputs" };
    std::atomic<int> storedInputChannels { 2 };
    std::atomic<int> storedOutputChannels { 2 };
    std::array<std::atomic<float>, maximumOutputs> peakLevels {};
};
} // namespace LumoraNodes
