#pragma once

#include "lumora_core/Models/LumoraNodes/IPitchShiftProcessingNode.h"
#include "lumora_core/Models/LumoraNodes/InputProvider.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/PitchShiftParameters.h"
#include "lumora_engine/timestretch/AudioFifo.h"
#include "lumora_engine/timestretch/TimeStretcher.h"

#include <array>
#include <atomic>
#include <limits>
#include <memory>

namespace LumoraNodes
{
/** Transposes a stream block by block through the engine's time stretcher at a
    speed of exactly 1, fed through an input and an output FIFO. The output FIFO
    starts with the stretcher's look-ahead in silence, so a steady stream comes
    out transposed and exactly getLatencySamples() late.

    prepare allocates; process never allocates or locks. */
class TracktionPitchProcessor
{
public:
    static constexpr int maximumStretcherCalls = 256;
    static constexpr int minimumChannels = 2;
    static constexpr int maximumChannels = 15;
    static constexpr float maximumSemitones = PitchShiftParameters::semitones.maximum;

    TracktionPitchProcessor();
    ~TracktionPitchProcessor();

    /** Initialises the stretcher (SoundTouch, "Better" quality) for 2..15 channels;
        false when no stretcher resulted, the processor then stays unprepared. */
    bool prepare (double sampleRate, int blockSize, int channels);

    /** One block through the stretcher at `semitones` (limited to -24..24). True
        when the buffer was left unprocessed, false when it holds the stretcher's
        output (silence when the stretcher could not deliver enough). */
    bool process (juce::AudioBuffer<float>& buffer, int channels, int samples, float semitones);

    bool isReady() const noexcept { return isPrepared; }
    int getLatencySamples() const noexcept { return latencySamples; }
    int getNumChannels() const noexcept { return numChannels; }
    int getInputFifoSize() const noexcept { return inputFifo.getCapacity(); }
    int getOutputFifoSize() const noexcept { return outputFifo.getCapacity(); }

private:
    void restartAfterNonFiniteInput();

    lumora::engine::TimeStretcher timeStretcher;
    lumora::engine::AudioFifo inputFifo { 1, 1 };
    lumora::engine::AudioFifo outputFifo { 1, 1 };
    juce::AudioBuffer<float> workBuffer;
    int latencySamples = 0;
    int maxBlockSize = 0;
    int numChannels = minimumChannels;
    float lastSemitones = std::numeric_limits<float>::quiet_NaN();
    bool isPrepared = false;

    JUCE_DECLARE_NON_COPYABLE (TracktionPitchProcessor)
};

/** The pitch-shift node (node name "Pitch Shift", graph type "PitchShift"):
    transposes its input by up to two octaves either way without changing its
    length. "pitchShift" (-24..24 semitones) plus "fineTune" / 100 (-100..100
    cents) is the transposition; the stretcher's look-ahead (8192 samples) is the
    node's latency, and the node delays its dry signal by as much, in the
    equal-power dry/wet mix and when bypassed.

    Two entries: process (a node of a processing graph of its own: pulls its
    input, cleans it, handles bypass and the mix itself) and processAudioBuffer
    (used by the pitch-shift processing core through the node interface: 100 %
    wet and late by the latency; the core mixes and delays the dry signal).

    Threads: preparation and configuration on the thread that builds or prepares
    the graph, never while a block is processed (the core and the graph see to
    that); process and processAudioBuffer on the audio or render thread, without
    locks or allocation. */
class LumoraPitchShiftNode : public LumoraAudioNode,
                             public InputProvider,
                             public lumora::IPitchShiftProcessingNode
{
public:
    static constexpr int maximumChannels = TracktionPitchProcessor::maximumChannels;

    explicit LumoraPitchShiftNode (unsigned int nodeId);
    ~LumoraPitchShiftNode() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    //==============================================================================
    using lumora::graph::Node::process;
    void process (lumora::graph::Node::ProcessContext& context) override;

    void flushPendingParameterChangesForRender() override;
    void onParametersUpdatedForRender() override;

    /** "Real-time pitch shifting with formant preservation using Tracktion's TimeStretcher". */
    juce::String getDescription() const override;

    bool prepareProcessing (double sampleRate, int blockSize) override;
    int getMaximumSupportedChannels() const override { return maximumChannels; }
    void updateChannelConfiguration (int numInputChannels, int numOutputChannels) override;
    bool usesEqualPowerCrossfade() const override { return true; }
    bool delayCompensatesFastPathDry() const override { return true; }

    //==============================================================================
    // The node interface of the processing core

    bool isBypassed() const override { return LumoraAudioNode::isBypassed(); }
    void prepareForManualUse (double sampleRate, int blockSize) override;
    std::atomic<float>* getRawParameterValue (const juce::String& parameterId) override;
    void setParameterValue (const juce::String& parameterId, float value) override;
    void setResolvedInputNodes (const std::vector<lumora::graph::Node*>& inputs, std::uint64_t stamp) override;
    int getLatencySamples() const override { return latencySamples.load (std::memory_order_acquire); }

    /** Only while prepared and not bypassed: the buffer transposed in place, 100 %
        wet and late by the latency. A buffer larger than prepared is left
        unchanged (and reported). */
    void processAudioBuffer (juce::AudioBuffer<float>& buffer) override;

    //==============================================================================
    bool setInputNodeId (NodeID id);
    NodeID getInputNodeId() const override { return inputNodeId.load (std::memory_order_acquire); }
    void clearInput() { setInputNodeId (0); }

    const juce::AudioBuffer<float>& getWorkBuffer() const noexcept { return workBuffer; }
    const TracktionPitchProcessor* getPitchProcessor() const noexcept { return pitchProcessor.get(); }

private:
    enum ParameterIndex
    {
        pitchShiftIndex,
        fineTuneIndex,
        mixIndex,
        numParameters
    };

    void lookUpRawParameters();
    float rawValue (ParameterIndex index, float fallback) const noexcept;

    std::array<std::atomic<float>*, numParameters> rawParameterValues {};
    std::unique_ptr<TracktionPitchProcessor> pitchProcessor;
    std::atomic<int> latencySamples { 0 };
    std::atomic<NodeID> inputNodeId { 0 };
    juce::AudioBuffer<float> workBuffer;

    JUCE_DECLARE_NON_COPYABLE (LumoraPitchShiftNode)
};
} // namespace LumoraNodes
