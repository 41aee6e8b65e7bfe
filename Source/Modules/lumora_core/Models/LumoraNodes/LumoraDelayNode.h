#pragma once

#include <juce_dsp/juce_dsp.h>

#include "lumora_core/Models/LumoraNodes/InputProvider.h"
#include "lumora_core/Models/LumoraNodes/DelayParameters.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"

#include <array>
#include <atomic>

namespace LumoraNodes
{
/** The delay node (type "Delay"): an echo with filtered, soft-saturated feedback.

    Every channel runs through a linearly interpolated delay line of up to 2 s;
    the delayed signal passes a high-pass and then a low-pass state-variable
    filter. That filtered echo is the wet output and, scaled by "feedback" and
    passed through tanh together with the new input, what is written back into
    the line. A stereo-width stage acts on the wet signal of channels 0 and 1.

    Two entries: process (a node of a processing graph of its own: pulls its
    input, cleans non-finite samples, runs the node-level dry/wet stage, linear)
    and processAudioBuffer (used by the delay processing core: 100 % wet, in
    place; the core mixes).

    Threads: construction, preparation, reconfiguration and the accessors on the
    thread that builds the graph; process and processAudioBuffer on the audio or
    render thread. processLock serialises preparation, reconfiguration and
    clearDelayBuffers (which wait) against processing (which only tries it and
    skips the block when it is held). */
class LumoraDelayNode : public LumoraAudioNode,
                        public InputProvider
{
public:
    static constexpr float minimumDelaySeconds = DelayParameters::delay.minimum;
    static constexpr float maximumDelaySeconds = DelayParameters::delay.maximum;
    static constexpr float maximumFeedback = DelayParameters::feedbackAmount.maximum;
    static constexpr int maximumProcessingChannels = 64;

    /** The layout's "delayTime" default is the initial delay time. */
    LumoraDelayNode (unsigned int nodeId, float initialDelaySeconds);
    ~LumoraDelayNode() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout (float initialDelaySeconds);

    //==============================================================================
    std::vector<lumora::graph::Node*> getDirectInputNodes() override;

    using lumora::graph::Node::process;
    void process (lumora::graph::Node::ProcessContext& context) override;

    void flushPendingParameterChangesForRender() override;
    void onParametersUpdatedForRender() override;

    /** "delayTime", "stereoWidth" and "mix" are bindable and real-time safe. */
    MacroParamClass classifyParameter (const juce::String& parameterId) const override;

    int getLatencySamples() const override { return 0; }

    /** delayTime × (1 + 60 / -(20 log10 feedback)): the echoes until -60 dB, plus one. */
    double getTailLengthSeconds() const override;

    /** "Professional Delay/Echo (ID: <id>)". */
    juce::String getDescription() const override;

    bool prepareProcessing (double sampleRate, int blockSize) override;
    void updateChannelConfiguration (int numInputChannels, int numOutputChannels) override;

    bool setInputNodeId (NodeID id);
    NodeID getInputNodeId() const override { return inputNodeId.load (std::memory_order_acquire); }
    void clearInput() { setInputNodeId (0); }

    //==============================================================================
    /** The 100 % wet echo of the buffer, in place; left unchanged while the node is
        not prepared, for an empty buffer or while processLock is held elsewhere. */
    void processAudioBuffer (juce::AudioBuffer<float>& buffer);

    /** The per-block parameter refresh: coefficients and smoother targets move only
        when one of the seven values changed by more than 1e-6. */
    void updateParametersFromAPVTS();

    /** mid/side width on channels 0 and 1, gain sqrt(2 / (w² + 1)). */
    void applyStereoWidth (const lumora::graph::AudioView& block) noexcept;

    /** Forgets the echo memory and the filter states (waits for processLock). */
    void clearDelayBuffers();

    void setDelayTime (float seconds);
    float getDelayTime() const;
    void setFeedback (float amount);
    float getFeedback() const;
    void setMix (float mix);
    float getMix() const;
    void setHighPassFrequency (float hz);
    float getHighPassFrequency() const;
    void setLowPassFrequency (float hz);
    float getLowPassFrequency() const;
    void setStereoWidth (float width);
    float getStereoWidth() const;

    bool isDspPrepared() const noexcept { return isPrepared.load (std::memory_order_acquire); }
    int getDspChannelCount() const noexcept { return processingChannels; }

private:
    enum ParameterIndex
    {
        delayTimeIndex,
        feedbackIndex,
        highPassIndex,
        lowPassIndex,
        highPassQIndex,
        lowPassQIndex,
        stereoWidthIndex,
        numParameters
    };

    using HighPass = juce::dsp::StateVariableTPTFilter<float>;
    using Line = juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Linear>;

    float readParameter (const juce::String& id, float fallback) const;
    void writeParameter (const juce::String& id, float value);
    float limitCutoff (float hz) const noexcept;
    int computeProcessingChannels() const noexcept;
    void prepareDsp();
    void lookUpRawParameters();
    void runWetProcessing (float* const* channels, int numChannels, int numSamples);

    std::atomic<NodeID> inputNodeId { 0 };
    juce::dsp::ProcessorChain<HighPass, Line, juce::dsp::StateVariableTPTFilter<float>> dspChain;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> delaySmoother;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> widthSmoother;
    std::array<const std::atomic<float>*, numParameters> rawParameterValues {};
    std::array<float, numParameters> lastParameterValues { 0.3f, 0.5f, 20.0f, 10000.0f, 0.707f, 0.707f, 1.0f };
    int processingChannels = maximumProcessingChannels;
    std::atomic<bool> isPrepared { false };
    juce::CriticalSection processLock;

    JUCE_DECLARE_NON_COPYABLE (LumoraDelayNode)
};
} // namespace LumoraNodes
