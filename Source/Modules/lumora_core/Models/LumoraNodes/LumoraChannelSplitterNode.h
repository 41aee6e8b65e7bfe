#pragma once

#include "lumora_core/Models/LumoraNodes/InputProvider.h"
#include "lumora_core/Models/LumoraNodes/ChannelSplitterParameters.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>

namespace LumoraNodes
{
/** The channel splitter node (type "ChannelSplitter", named "Channel Splitter"):
    takes one multichannel input and offers input channel k as a mono signal on
    output pin k.

    The user chooses 1 to 8 output pins (the "numOutputs" parameter, default 2);
    pins beyond the input's channel count carry silence and input channels beyond
    the pin count are not routed. The routing is done by the channel splitter
    processing core, which the unified graph runs in the node's place: it hands
    the node the resolved input channel count, keeps its own "numChannels" equal
    to the node's pin count and meters each pin's peak into the node.

    Whoever installs onOutputsChanged hears, on the message thread, that the pin
    or input channel count changed; changes made before the message thread runs
    fold into one call.

    Threads: the pin count changes on the message thread (editor, state loads,
    parameter changes made there); the input channel count on the processing
    thread (core, process) or the message thread (loadState); the meters are
    written by the processing thread and read by the editor without a lock. All
    counts and meters are atomics, so every reader sees a whole value. */
class LumoraChannelSplitterNode : public LumoraAudioNode,
                                  public InputProvider,
                                  private juce::AudioProcessorValueTreeState::Listener
{
public:
    static constexpr int maximumOutputs = (int) ChannelSplitterParameters::outputCount.maximum;
    static constexpr float peakDecayFactor = 0.95f;

    explicit LumoraChannelSplitterNode (unsigned int nodeId);
    ~LumoraChannelSplitterNode() override;

    /** Called on the message thread after the pin or input channel count
        changed; may be empty. Install it on the message thread before audio
        runs through the node. */
    std::function<void()> onOutputsChanged;

    //==============================================================================
    /** The base state plus "numInputChannels" and "numOutputPins". */
    juce::ValueTree saveState() const override;

    /** The base state, then the pin count (the "numOutputs" parameter always
        ends equal to it), then the input channel count. False, with nothing of
        the splitter's own applied, when the base state cannot be applied. */
    bool loadState (const juce::ValueTree& tree) override;

    /** Audio, no MIDI, one channel per output pin, no latency. */
    lumora::graph::NodeProperties getNodeProperties() override;

    /** The node's own graph processing: takes queued bypass changes over, notes
        the width of the block as the input channel count (at most 8) and leaves
        the audio alone; an unprepared node clears the block. The routing itself
        is the processing core's. */
    void process (lumora::graph::Node::ProcessContext& context) override;

    /** The base hash mixed with the input channel count. */
    std::uint64_t computeParameterHash() const override;

    /** "numOutputs" changes the node's structure (Blocked). */
    MacroParamClass classifyParameter (const juce::String& parameterId) const override;

    bool isBypassable() const override;
    int getNumInputChannels() const override;

    /** The number of output pins, 1..8. */
    int getNumOutputChannels() const override;
    int getLatencySamples() const override;

    /** "Channel Splitter: <inputs> ch input -> <pins> output pins". */
    juce::String getDescription() const override;

    bool prepareProcessing (double sampleRate, int blockSize) override;

    /** Stores the input count limited to 0..8 and hands it, with the node's pin
        count, to the audio node's channel configuration; the outputs argument is
        not used. A changed input count posts the change notice. */
    void updateChannelConfiguration (int numInputChannels, int numOutputChannels) override;

    //==============================================================================
    // Input

    NodeID getInputNodeId() const override;
    bool setInputNodeId (NodeID id);
    void clearInput();

    //==============================================================================
    // Pins

    /** Sets the number of output pins, limited to 1..8, and keeps "numOutputs"
        equal to it. Message thread. */
    void applyNumOutputPins (int count);

    int getNumOutputPins() const noexcept { return m_numOutputPins.load (std::memory_order_acquire); }

    /** The same operation under the names the processing core and the graph's
        connection checks use. */
    void setNumOutputPins (int count) { applyNumOutputPins (count); }
    void setNumOutputChannels (int count) { applyNumOutputPins (count); }

    //==============================================================================
    // Meters

    /** Pins 0..7: the meter becomes the larger of the peak and 0.95 times the
        previous value (non-finite values count as 0). Other pins are ignored.
        Processing thread; lock- and allocation-free. */
    void updatePeakLevel (int pin, float peak) noexcept;

    /** Multiplies the meters of pins firstInactive..7 by 0.95 (non-finite
        meters become 0); nothing for firstInactive above 7. */
    void decayInactivePeaks (int firstInactive) noexcept;

    /** The meter of one pin; 0 outside 0..7. */
    float getChannelPeakLevel (int pin) const noexcept;

    /** Whether a change notice is on its way to the message thread. */
    bool isOutputsChangePending() const noexcept { return m_outputsChangePending.load (std::memory_order_acquire); }

private:
    /** Delivers the change notice on the message thread. */
    class OutputsChangedDispatcher : public juce::AsyncUpdater
    {
    public:
        explicit OutputsChangedDispatcher (LumoraChannelSplitterNode& ownerNode) : owner (ownerNode) {}
        void handleAsyncUpdate() override;

    private:
        LumoraChannelSplitterNode& owner;
    };

    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout();

    void parameterChanged (const juce::String& parameterId, float newValue) override;

    /** Sets "numOutputs" to count with host notification, unless it is already
        within 0.000001 of it (normalised). */
    void writeNumOutputsParameter (int count);

    /** Posts one change notice; further posts fold into it until it is delivered. */
    void postOutputsChanged();
    void deliverOutputsChanged();

    std::atomic<NodeID> inputNodeId { 0 };
    std::atomic<int> m_numInputChannels { 0 };
    std::atomic<int> m_numOutputPins { 2 };
    std::array<std::atomic<float>, maximumOutputs> m_peakLevels {};
    std::atomic<bool> m_outputsChangePending { false };
    std::atomic<bool> destroying { false };
    std::atomic<int> deliveriesInFlight { 0 };
    juce::RangedAudioParameter* numOutputsParameter = nullptr;
    OutputsChangedDispatcher dispatcher { *this };
};
} // namespace LumoraNodes
