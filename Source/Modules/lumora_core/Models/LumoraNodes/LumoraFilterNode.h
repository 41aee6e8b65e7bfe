#pragma once

#include "lumora_core/Models/LumoraNodes/InputProvider.h"
#include "lumora_core/Models/LumoraNodes/FilterParameters.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/TracktionDSPWrapper.h"

#include <array>
#include <atomic>
#include <complex>

namespace LumoraNodes
{
/** The graph's resonant filter (type "Filter", shown as "Simple Filter"): one
    second-order state-variable filter (topology-preserving transform) switchable
    between low pass, high pass and band pass, with a cutoff, a resonance (Q) and
    the dry/wet "mix" of every effect node.

    Inside the unified processing graph the filter processing core runs
    processAudioBuffer, where parameter changes take effect at the start of each
    block and the core does bypass and mix. Driven directly by a processing
    graph, process pulls the input, glides cutoff (geometrically) and resonance
    (linearly) over 50 ms, updating the coefficients every 32 samples, and runs
    bypass and the dry/wet stage itself. Both paths replace non-finite input
    samples by 0 before filtering.

    The audio path limits the cutoff to 0.49 × the sample rate; the response
    curve (getFrequencyResponse) to 0.4995 × the rate.

    Threads: setters and state on the message thread (or the thread driving the
    core); process and processAudioBuffer on the processing thread, lock-free,
    allocating only in the first block after a preparation (the filter's
    per-channel state); prepareProcessing and onParametersUpdatedForRender while
    no block of this node is being processed. */
class LumoraFilterNode : public LumoraAudioNode,
                         public InputProvider
{
public:
    enum class FilterType : int
    {
        LowPass = 0,
        HighPass = 1,
        BandPass = 2
    };

    static constexpr float minimumCutoff = FilterParameters::cutoffFrequency.minimum;
    static constexpr float maximumCutoff = FilterParameters::cutoffFrequency.maximum;
    static constexpr float minimumResonance = FilterParameters::q.minimum;
    static constexpr float maximumResonance = FilterParameters::q.maximum;
    static constexpr float defaultResonance = FilterParameters::q.defaultValue;
    static constexpr double rampSeconds = 0.05;
    static constexpr int rampSubBlock = 32;
    static constexpr int maxFilterChannels = 16;

    /** Builds "cutoff" (default: the given cutoff, limited to 20..20000),
        "resonance", "filterType" and "mix". */
    LumoraFilterNode (unsigned int nodeId, float initialCutoff);
    ~LumoraFilterNode() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout (float initialCutoff);

    //==============================================================================
    using lumora::graph::Node::process;
    void process (lumora::graph::Node::ProcessContext& context) override;

    /** The glides jump to the current values; the filter is prepared again at the
        node's rate and block size before the next block. */
    void onParametersUpdatedForRender() override;

    /** "cutoff", "resonance" and "mix": bindable and real-time safe; other ids as
        the base. */
    MacroParamClass classifyParameter (const juce::String& parameterId) const override;

    int getLatencySamples() const override { return 0; }

    /** "Filter (ID: <id>)". */
    juce::String getDescription() const override;

    /** Glides of 50 ms at the rate; the filter is prepared for 16 channels before
        the next block. Always true. */
    bool prepareProcessing (double sampleRate, int blockSize) override;

    //==============================================================================
    NodeID getInputNodeId() const override { return inputNodeId.load (std::memory_order_acquire); }
    void setInputNodeId (NodeID id) noexcept { inputNodeId.store (id, std::memory_order_release); }
    void clearInput() noexcept { setInputNodeId (0); }

    //==============================================================================
    float getCutoffFrequency() const;
    float getResonance() const;
    FilterType getFilterType() const;

    /** Limited to 20..20000 Hz. */
    void setCutoffFrequency (float hz);
    /** Limited to 0.3..20. */
    void setResonance (float q);
    void setFilterType (FilterType type);

    /** Filters the buffer in place with the current settings (processing-core
        path). A node never prepared leaves the buffer untouched. */
    void processAudioBuffer (juce::AudioBuffer<float>& buffer) noexcept;

    /** The response of the current settings at the frequency, for the rate the
        filter is prepared for (48000 Hz when none): the bilinear transform,
        prewarped at the cutoff, of the analog prototype of the type. */
    std::complex<double> getFrequencyResponse (double frequency) const;

    /** The cutoff the audio path applies for a cutoff at the filter's rate. */
    float getEffectiveCutoff (float cutoff) const noexcept;

    const TracktionDSPWrapper<juce::dsp::StateVariableTPTFilter<float>>& getFilterWrapper() const noexcept { return filterWrapper; }

private:
    struct FilterSpec
    {
        double sampleRate = 44100.0;
        int blockSize = 512;
        int channels = 2;
    };

    float readLive (const std::atomic<float>* value, const char* id) const;
    int readLiveType() const;
    void updateFilterIfNeeded();
    void updateCoefficients (float cutoff, float resonance) noexcept;
    void selectType (int type) noexcept;
    void runSmoothedFilter (const lumora::graph::AudioView& view) noexcept;
    static void scrubNonFinite (const lumora::graph::AudioView& view) noexcept;

    /** The state-variable filter's arithmetic, step for step that of
        juce::dsp::StateVariableTPTFilter (whose per-sample call is out of line),
        on state held here: the JUCE processor keeps the settings, this runs the
        samples, two channels at a time. */
    struct Kernel
    {
        float g = 0.0f, h = 0.0f, R2 = 0.0f;
        std::array<float, maxFilterChannels> s1 {}, s2 {};
        int preparedChannels = 0;
        double sampleRate = 44100.0;

        void reset (double rate, int channels) noexcept;
        void setCoefficients (float cutoff, float resonance) noexcept;
        void process (float* const* channels, int numChannels, int numFrames, juce::dsp::StateVariableTPTFilterType type) noexcept;
    };

    void runFilter (const lumora::graph::AudioView& view) noexcept;

    Kernel kernel;
    std::atomic<NodeID> inputNodeId { 0 };
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Multiplicative> cutoffSmoother;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> resonanceSmoother;
    TracktionDSPWrapper<juce::dsp::StateVariableTPTFilter<float>> filterWrapper;
    FilterSpec filterSpec;
    std::atomic<bool> filterNeedsUpdate { true };

    const std::atomic<float>* cutoffValue = nullptr;
    const std::atomic<float>* resonanceValue = nullptr;
    const std::atomic<float>* filterTypeValue = nullptr;

    JUCE_DECLARE_NON_COPYABLE (LumoraFilterNode)
};
} // namespace LumoraNodes
