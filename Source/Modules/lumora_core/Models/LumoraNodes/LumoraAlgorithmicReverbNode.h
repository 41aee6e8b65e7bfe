#pragma once

#include <juce_dsp/juce_dsp.h>

#include "lumora_core/Models/LumoraNodes/AlgorithmicReverbParameters.h"
#include "lumora_core/Models/LumoraNodes/DattorroPlateEngine.h"
#include "lumora_core/Models/LumoraNodes/FDNReverbEngine.h"
#include "lumora_core/Models/LumoraNodes/InputProvider.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/ReverbDelayLine.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace LumoraNodes
{
/** The algorithmic reverb node ("Algorithmic Reverb").

    Its wet signal comes from one of two engines: the feedback delay network for
    Hall, Room and Chamber (three presets of one network) and the plate for
    Plate. Around them the node supplies the parameter set with the older forms
    found in stored states, a pre-delay, the mapping of one to eight channels
    onto the engines' stereo and back, an equal-power cross-fade when the
    algorithm moves from one engine to the other, a silence short-cut (the tail
    gate), bypass and the dry/wet "mix".

    Parameter ids are snake_case and in user units: "decay_time" (s), "damping",
    "diffusion", "width", "modulation" (percent), "pre_delay" (ms), "bass_decay"
    (low-frequency decay ratio), "algorithm" (Hall, Room, Plate, Chamber) and "mix".

    Threads: setters, state loading and preparation on the message thread (or a
    thread preparing a render), never during a block; process, processAudioBuffer
    and processPreparedBuffer on the audio or render thread, without locks or
    allocation in the steady state. The cached parameter values and the output
    peaks are relaxed atomics: every writer and reader may meet on them. */
class LumoraAlgorithmicReverbNode : public LumoraAudioNode,
                                    public InputProvider
{
public:
    enum Algorithm : int
    {
        Hall = 0,
        Room = 1,
        Plate = 2,
        Chamber = 3
    };

    static constexpr int maximumChannels = 8;
    static constexpr int maximumViewChannels = 16;
    static constexpr float silenceThreshold = 2.0e-6f;
    static constexpr int silentBlocksBeforeTailEnds = 5;
    static constexpr int minimumBufferFrames = 8192;
    static constexpr float DEFAULT_MODULATION = AlgorithmicReverbParameters::modulationDepth.defaultValue;

    explicit LumoraAlgorithmicReverbNode (std::uint32_t nodeId);
    ~LumoraAlgorithmicReverbNode() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    //==============================================================================
    // Setters: each limits its value, writes the parameter and marks the engines
    // for an update at the next block
    void setDecayTime (float seconds);
    void setDamping (float percent);
    void setDiffusion (float percent);
    void setWidth (float percent);
    /** Takes effect on the pre-delay line with the next block. */
    void setPreDelay (float milliseconds);
    void setModulation (float percent);
    void setBassDecay (float ratio);
    void setDryWet (float fraction);

    /** Requests the algorithm for the next block. A value above Chamber runs the
        network's Chamber preset; a negative value is ignored. */
    void setAlgorithm (Algorithm algorithm);

    //==============================================================================
    // Audio entries

    using lumora::graph::Node::process;

    /** Pulls the first input, then processPreparedBuffer on the output, under
        flush-to-zero. Leaves the output untouched while the input has not yet
        processed this block. */
    void process (lumora::graph::Node::ProcessContext& context) override;

    /** The processing core's entry: processPreparedBuffer on the buffer's first
        min(configured input channels, buffer channels) channels, under
        flush-to-zero, only while prepared. */
    void processAudioBuffer (juce::AudioBuffer<float>& buffer) noexcept;

    /** One block in place, with bypass and the dry/wet mix. */
    void processPreparedBuffer (lumora::graph::AudioView& view) noexcept;

    /** Silences both engines, the pre-delay and the tail state; ends a cross-fade. */
    void reset();

    /** Looks the parameters' live values up again. */
    void cacheRawParameterPointers();

    //==============================================================================
    // Overrides of the audio node
    bool loadState (const juce::ValueTree& state) override;
    int getMinimumOutputChannels() const override { return 2; }
    int getNumInputChannels() const override { return configuredInputChannels; }
    int getNumOutputChannels() const override;
    int getMaximumSupportedChannels() const override { return maximumChannels; }
    int getLatencySamples() const override { return 0; }
    bool usesEqualPowerCrossfade() const override { return true; }
    lumora::graph::NodeProperties getNodeProperties() override;
    void flushPendingParameterChangesForRender() override;
    void onParametersUpdatedForRender() override;
    std::uint64_t computeParameterHash() const override;
    MacroParamClass classifyParameter (const juce::String& parameterId) const override;

    /** pre_delay + max(bass_decay, 1) x decay_time + 0.1 s. */
    double getTailLengthSeconds() const override;
    juce::String getDescription() const override;
    bool prepareProcessing (double sampleRate, int blockSize) override;
    void updateChannelConfiguration (int numInputChannels, int numOutputChannels) override;

    //==============================================================================
    // InputProvider
    bool setInputNodeId (NodeID id);
    NodeID getInputNodeId() const override { return inputNodeId.load(); }
    void clearInput() { setInputNodeId (0); }

    //==============================================================================
    // Read-only views for the editor and for inspection
    float getOutputPeakLeft() const noexcept  { return outputPeakLeft.load (std::memory_order_relaxed); }
    float getOutputPeakRight() const noexcept { return outputPeakRight.load (std::memory_order_relaxed); }

    /** The cached value of a continuous parameter ("decay_time" ... "bass_decay"); 0 for other ids. */
    float getCachedParameter (const juce::String& parameterId) const noexcept;
    int getCachedAlgorithm() const noexcept { return cachedAlgorithm.load (std::memory_order_relaxed); }

    const FDNReverbEngine& getFdnEngine() const noexcept         { return fdnEngine; }
    const DattorroPlateEngine& getPlateEngine() const noexcept   { return plateEngine; }
    bool isPlateActive() const noexcept                          { return activeEngine == &plateEngine; }
    bool isCrossfading() const noexcept                          { return previousEngine != nullptr && engineCrossfadeRemaining > 0; }
    int getEngineCrossfadeLength() const noexcept                { return engineCrossfadeLength; }
    int getEngineCrossfadeRemaining() const noexcept             { return engineCrossfadeRemaining; }
    bool isTailFinished() const noexcept                         { return tailFinished; }
    int getSilentBlockCount() const noexcept                     { return silentBlockCount; }
    int getPreDelaySamples() const noexcept;
    int getConfiguredInputChannels() const noexcept              { return configuredInputChannels; }

    /** While set, five blocks of silent input and output in a row stop the
        engines until the input returns. The processing core clears it. */
    std::atomic<bool> tailGateEnabled { true };

private:
    enum ParameterSlot
    {
        decayTimeSlot,
        dampingSlot,
        diffusionSlot,
        widthSlot,
        preDelaySlot,
        modulationSlot,
        bassDecaySlot,
        numContinuous,
        mixSlot = numContinuous,
        algorithmSlot,
        numSlots
    };

    using PreDelayLine = ReverbDelayLine<juce::dsp::DelayLineInterpolationTypes::Linear>;

    void storeCached (int slot, float value) noexcept { cachedParameters[(size_t) slot].store (value, std::memory_order_relaxed); }
    float loadCached (int slot) const noexcept        { return cachedParameters[(size_t) slot].load (std::memory_order_relaxed); }
    void copyRawValuesIntoCache() noexcept;
    void pushParameters() noexcept;
    void aimPreDelay (float milliseconds) noexcept;
    void handleAlgorithmRequest (int request) noexcept;
    void runWetPath (lumora::graph::AudioView& view, bool inputSilent) noexcept;
    void runEngines (int numFrames) noexcept;
    void applyPreDelay (float* const* channels, int numChannels, int numFrames) noexcept;
    void setAndCache (const juce::String& parameterId, int slot, float value);

    FDNReverbEngine fdnEngine;
    DattorroPlateEngine plateEngine;
    ReverbEngine* activeEngine = &fdnEngine;
    std::atomic<int> pendingAlgorithm { -1 };
    int engineCrossfadeLength = 960;
    int engineCrossfadeRemaining = 0;
    ReverbEngine* previousEngine = nullptr;
    std::vector<float> crossfadeScratchLeft;
    std::vector<float> crossfadeScratchRight;
    std::unique_ptr<PreDelayLine> preDelayLine;
    int preDelayChannels = 0;
    juce::AudioBuffer<float> preDelayScratch;
    std::atomic<float> outputPeakLeft { 0.0f };
    std::atomic<float> outputPeakRight { 0.0f };
    std::atomic<bool> parametersDirty { true };
    std::atomic<bool> preDelayChanged { false };
    bool tailFinished = false;
    int silentBlockCount = 0;
    juce::AudioBuffer<float> wetBuffer;
    std::atomic<NodeID> inputNodeId { 0 };
    int configuredInputChannels = 2;
    std::array<std::atomic<float>*, numSlots> rawParameterValues {};
    std::array<std::atomic<float>, numContinuous> cachedParameters;
    std::atomic<int> cachedAlgorithm { 0 };

    JUCE_DECLARE_NON_COPYABLE (LumoraAlgorithmicReverbNode)
};
} // namespace LumoraNodes
