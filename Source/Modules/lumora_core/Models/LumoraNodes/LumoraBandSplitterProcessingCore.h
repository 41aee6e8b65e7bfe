#pragma once

#include "lumora_core/Models/LumoraNodes/BandSplitterParameters.h"
#include "lumora_core/Models/LumoraNodes/LumoraProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/SpectrumDataProvider.h"

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>

/** Splits every channel of its input into 2 to 8 frequency bands at up to 7
    crossover frequencies, one output pin per band.

    Each crossover is a fourth-order Linkwitz-Riley low/high split; bands come off
    a cascade (crossover 0 splits the input, its high output is split again by
    crossover 1, and so on). A band that leaves the cascade early passes through
    the second-order all-pass of every crossover above it, so that all bands share
    one phase response and their sum is the input through an all-pass, with its
    magnitude unchanged.

    The processed block gets band 0 back; every band is kept in its own buffer for
    the fan-out nodes behind the core (hasFanOutData, getBandBuffer). Crossover
    changes ramp over about 20 ms in control steps of 32 samples. The unsplit input
    and band 0 are published as spectrum frames for the crossover editor.

    Threads: prepareProcessing and loadState on the thread that builds or loads the
    graph; processBuffer on the audio or render thread, without locks or
    allocation; setParameterImpl and setResolvedInputChannelCount from any thread. */
class LumoraBandSplitterProcessingCore : public LumoraProcessingCore
{
public:
    static constexpr int maxChannels = 8;
    static constexpr int maxBands = (int) LumoraNodes::BandSplitterParameters::bandCount.maximum;
    static constexpr int minBands = (int) LumoraNodes::BandSplitterParameters::bandCount.minimum;
    static constexpr int maxCrossovers = maxBands - 1;
    static constexpr int controlStepSamples = 32;
    static constexpr int minimumBufferCapacity = 1024;
    static constexpr float minimumCrossoverSpacing = 1.26f;
    static constexpr std::array<float, maxCrossovers> kDefaultCrossoverFrequencies {
        LumoraNodes::BandSplitterParameters::crossoverAt (0).defaultValue, LumoraNodes::BandSplitterParameters::crossoverAt (1).defaultValue,
        LumoraNodes::BandSplitterParameters::crossoverAt (2).defaultValue, LumoraNodes::BandSplitterParameters::crossoverAt (3).defaultValue,
        LumoraNodes::BandSplitterParameters::crossoverAt (4).defaultValue, LumoraNodes::BandSplitterParameters::crossoverAt (5).defaultValue,
        LumoraNodes::BandSplitterParameters::crossoverAt (6).defaultValue
    };
    static_assert (std::size (LumoraNodes::BandSplitterParameters::crossoverIds) == (size_t) maxCrossovers);

    /** One crossover position of one channel. */
    struct CrossoverFilter
    {
        juce::dsp::LinkwitzRileyFilter<float> filter;
        float currentFrequency = 1000.0f;
        float targetFrequency = 1000.0f;
        int32_t rampStepsRemaining = 0;
        float frequencyStep = 0.0f;
        int32_t rampLengthSteps = 0;
    };

    struct ChannelCrossovers
    {
        std::array<CrossoverFilter, maxCrossovers> filters;
    };

    /** Row r serves band r; its entry i is the all-pass for crossover position
        r + 1 + i. Only entries with i <= 5 - r are used. */
    struct AllpassCompensationChain
    {
        std::array<std::array<juce::dsp::LinkwitzRileyFilter<float>, 6>, 6> stages;
    };

    class CoreSpectrumProvider : public LumoraNodes::SpectrumDataProvider
    {
    };

    explicit LumoraBandSplitterProcessingCore (uint32_t nodeId);
    ~LumoraBandSplitterProcessingCore() override;

    /** "numBands" (integer 2..8, default 3) and "crossover0".."crossover6"
        (20..20000 Hz, skew 0.229, defaults kDefaultCrossoverFrequencies). */
    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout();

    //==============================================================================
    bool prepareProcessing (double sampleRate, int blockSize) override;
    void processBuffer (const lumora::graph::AudioView& block) override;
    void setResolvedInputChannelCount (int numChannels) override;
    void setParameterImpl (const juce::String& parameterId, float value) override;
    float getParameter (const juce::String& parameterId) const override;
    int getNumInputChannels() const override { return -1; }
    int getNumOutputChannels() const override;
    bool loadState (const juce::ValueTree& state) override;
    juce::String getCoreType() const override { return "BandSplitter"; }
    juce::String getDescription() const override;
    bool isRoutingCore() const override { return true; }
    bool supportsMultiOutputFanOut() const override { return true; }

    //==============================================================================
    /** Sets every active crossover and all-pass filter of every channel at once and
        clears their state. The flag has no effect; a rate of 0 or less means the
        stored sample rate. Not to be called while a block is processed. */
    void updateAllFilterCoefficients (bool immediate, double sampleRate);

    /** The "numBands" value, truncated. */
    int getNumBands() const;

    CoreSpectrumProvider& getSpectrumProvider() noexcept { return spectrumProvider; }

    //==============================================================================
    // Fan-out interface for the nodes that carry one band each

    /** True while the band buffers hold the result of the last processed block. */
    bool hasFanOutData() const noexcept { return fanOutDataValid.load (std::memory_order_acquire); }

    /** 0 for a pin outside the bands, else the resolved input channel count (at least 1). */
    int getOutputPinChannelCount (int pin) const;

    /** The buffer of a band (band 0 for an index outside 0..7). */
    const juce::AudioBuffer<float>& getBandBuffer (int band) const noexcept;

    int getResolvedInputChannelCount() const noexcept { return resolvedInputChannelCount.load (std::memory_order_acquire); }

    //==============================================================================
    // Filter state, for the editor and for checks

    /** The frequency crossover position is currently set to in a channel (0 outside). */
    float getCurrentCrossoverFrequency (int channel, int position) const noexcept;

    /** Where that crossover's ramp is heading (0 outside). */
    float getTargetCrossoverFrequency (int channel, int position) const noexcept;

    /** The band count the filters are set up for. */
    int getActiveBandCount() const noexcept { return activeBandCount; }

    /** Channel count and capacity (frames) of the band buffers. */
    int getPreparedChannelCount() const noexcept { return preparedChannelCount; }
    int getBufferCapacity() const noexcept       { return bandBuffers[0].getNumSamples(); }

private:
    /** Steps 1 to 3 of the crossover list: values (1000 Hz when missing or not
        finite), cut to 0.45 x rate when that is above 20 Hz, sorted, spaced by at
        least a factor of 1.26. */
    void buildCrossoverList (int numPositions, double rate, std::array<float, maxCrossovers>& out) const noexcept;

    double effectiveRate (double rate) const noexcept;
    float liveCrossoverValue (int position) const noexcept;
    int liveBandCount() const noexcept;
    void setCrossoverCutoff (int channel, int position, float frequency) noexcept;
    void setCrossoverAndAllpassCutoff (int channel, int position, float frequency) noexcept;
    void processChannel (int channel, const float* input, int numFrames, int numPositions,
                         float rateTop) noexcept;

    std::array<ChannelCrossovers, maxChannels> crossovers;
    std::array<AllpassCompensationChain, maxChannels> allpassChains;
    std::atomic<bool> fanOutDataValid { false };
    std::atomic<int32_t> resolvedInputChannelCount { 2 };
    int32_t activeBandCount = maxBands;
    std::array<juce::AudioBuffer<float>, maxBands> bandBuffers;
    juce::AudioBuffer<float> inputCopy;
    CoreSpectrumProvider spectrumProvider;
    std::atomic<float>* numBandsValue = nullptr;
    std::array<std::atomic<float>*, maxCrossovers> crossoverValues {};
    int32_t preparedChannelCount = 1;

    /** The rate the filters were prepared at (guards cutoffs below Nyquist). */
    double filterSampleRate = 44100.0;

    /** Set by a state load on a prepared core; the next block resets the filters. */
    std::atomic<bool> coefficientResetPending { false };
};
