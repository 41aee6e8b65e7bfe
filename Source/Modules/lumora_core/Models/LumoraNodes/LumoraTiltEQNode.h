#pragma once

#include <juce_dsp/juce_dsp.h>

#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/TiltEQParameters.h"
#include "lumora_core/Models/LumoraNodes/SmoothedParameterManager.h"
#include "lumora_core/Models/LumoraNodes/SpectrumDataProvider.h"

#include <atomic>
#include <vector>

namespace LumoraNodes
{
/** The tilt equaliser (type "TiltEQ", named "Tilt EQ"): one control tilts the
    spectrum about a pivot frequency. A low shelf of −tilt/2 and a high shelf of
    +tilt/2 at the pivot (Q 0.707, in series on every channel) give −T/2 dB at
    0 Hz, 0 dB at the pivot and +T/2 dB towards Nyquist; an output gain and the
    dry/wet "mix" follow.

    Parameters: "tilt" (−24..24 dB), "pivot" (100..8000 Hz, step 1, skew 0.3,
    further limited to 0.49 × the sample rate), "outputGain" (−20..20 dB, step
    0.1) and "mix". Tilt glides over 18 ms, pivot over 30 ms and output gain over
    20 ms; tilt and pivot move the shared coefficients every 64 samples, the
    gain follows sample by sample. While tilt and gain sit at 0 without a glide
    the audio passes untouched; the first such block clears the filter state.
    Non-finite input samples are replaced by 0 before the filters run, so one
    NaN never latches into the filter state.

    Inside the unified processing graph the tilt processing core runs
    processAudioBuffer, which filters only: the core applies bypass and the mix.
    Driven directly by a processing graph, process pulls the input and runs
    bypass and the dry/wet stage itself. Both entry points hand the input and
    the output to the spectrum display. At most 16 channels are filtered.

    Threads: parameters and state on the message thread (or the thread driving
    the core); process and processAudioBuffer on the processing thread: they try
    the processing lock once and skip the block when it is held, never wait and
    allocate nothing after preparation; prepareProcessing and reset take the
    lock by spinning. updateChannelConfiguration may run on any thread. */
class LumoraTiltEQNode : public LumoraAudioNode,
                         public SpectrumDataProvider
{
public:
    static constexpr float minimumTilt = TiltEQParameters::tiltAmount.minimum;
    static constexpr float maximumTilt = TiltEQParameters::tiltAmount.maximum;
    static constexpr float minimumPivot = TiltEQParameters::pivotFrequency.minimum;
    static constexpr float maximumPivot = TiltEQParameters::pivotFrequency.maximum;
    static constexpr float minimumOutputGain = TiltEQParameters::gain.minimum;
    static constexpr float maximumOutputGain = TiltEQParameters::gain.maximum;
    static constexpr double minimumSampleRate = 8000.0;
    static constexpr double maximumSampleRate = 192000.0;
    static constexpr int maxFilterChannels = 16;
    static constexpr int coefficientSubBlock = 64;
    static constexpr int minimumCapacity = 1024;
    static constexpr float neutralThreshold = 0.001f;

    explicit LumoraTiltEQNode (unsigned int nodeId);
    ~LumoraTiltEQNode() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    //==============================================================================
    /** The adapter's value; "tilt", "pivot" and "outputGain" limited as the node
        limits them. */
    float getParameterValue (const juce::String& parameterId) const;

    /** Limits "tilt", "pivot" and "outputGain", then writes through the adapter;
        other ids pass unchanged. */
    void setParameterValue (const juce::String& parameterId, float value);

    /** The pivot's upper limit: 8000, or 0.49 × the sample rate when smaller. */
    float getPivotUpperLimit() const noexcept;

    /** The base's load, then older top-level "tiltAmount", "pivotFrequency" and
        "outputGain" (or "gain") override the loaded values; the glides jump to
        the result. */
    bool loadState (const juce::ValueTree& tree) override;

    using lumora::graph::Node::process;
    void process (lumora::graph::Node::ProcessContext& context) override;

    void flushPendingParameterChangesForRender() override;
    void onParametersUpdatedForRender() override;
    MacroParamClass classifyParameter (const juce::String& parameterId) const override;

    /** "Tilt EQ node <id> (tilt: <one decimal> dB, pivot: <pivot> Hz)". */
    juce::String getDescription() const override;

    /** False, changing nothing, outside 8000..192000 Hz. */
    bool prepareProcessing (double sampleRate, int blockSize) override;

    /** The base's configuration; a new input count is taken over by the audio
        thread at its next block (the filters of that count are reset). */
    void updateChannelConfiguration (int numInputChannels, int numOutputChannels) override;

    //==============================================================================
    /** Clears the state of every channel's filters (waits for the processing lock). */
    void reset();

    /** Recomputes both shared coefficient sets; nothing outside 8000..192000 Hz
        or before the first preparation. */
    void updateFilterCoefficients (float tilt, float pivot) noexcept;

    /** The tilt filter and output gain, in place on at most 16 channels. */
    void processTiltBuffer (const lumora::graph::AudioView& view) noexcept;

    /** Processing-core path: filters the buffer in place in chunks of the
        prepared capacity. An unprepared node clears the buffer; a block that
        finds the processing lock held is left unchanged. */
    void processAudioBuffer (juce::AudioBuffer<float>& buffer) noexcept;

    //==============================================================================
    const SmoothedParameterManager& getSmoothedParameters() const noexcept { return smoothedParameters; }
    int getTiltKey() const noexcept { return tiltKey; }
    int getPivotKey() const noexcept { return pivotKey; }
    int getOutputGainKey() const noexcept { return outputGainKey; }
    int getCapacity() const noexcept { return capacity; }
    int getActiveFilterChannels() const noexcept { return activeFilterChannels.load (std::memory_order_acquire); }
    int getPendingFilterChannels() const noexcept { return pendingFilterChannels.load (std::memory_order_acquire); }
    bool isNeutralPassThrough() const noexcept { return neutralPassThrough; }

private:
    struct Channel
    {
        juce::dsp::IIR::Filter<float> lowShelf;
        juce::dsp::IIR::Filter<float> highShelf;
    };

    float limitFor (const juce::String& parameterId, float value) const noexcept;
    void resolveLiveValues();
    float liveTilt() const noexcept;
    float livePivot() const noexcept;
    float liveOutputGain() const noexcept;
    void resetChannels (int count) noexcept;
    void runDryWetStage (const lumora::graph::AudioView& block);
    static void scrubNonFinite (const lumora::graph::AudioView& view) noexcept;

    SmoothedParameterManager smoothedParameters;
    int tiltKey = 0;
    int pivotKey = 0;
    int outputGainKey = 0;
    SmoothedParameterManager::Handle outputGainHandle;
    const std::atomic<float>* tiltValue = nullptr;
    const std::atomic<float>* pivotValue = nullptr;
    const std::atomic<float>* outputGainValue = nullptr;

    std::vector<Channel> filterChannels;
    juce::dsp::IIR::Coefficients<float>::Ptr lowShelfCoefficients;
    juce::dsp::IIR::Coefficients<float>::Ptr highShelfCoefficients;
    std::atomic<int> activeFilterChannels { 0 };
    std::atomic<int> pendingFilterChannels { 0 };
    bool neutralPassThrough = false;
    juce::SpinLock processingLock;
    juce::AudioBuffer<float> inputCopy;
    juce::AudioBuffer<float> scratchBuffer;
    int capacity = 0;

    JUCE_DECLARE_NON_COPYABLE (LumoraTiltEQNode)
};
} // namespace LumoraNodes
