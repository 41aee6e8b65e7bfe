#pragma once

#include "lumora_core/Models/LumoraNodes/InputProvider.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraParametricEQParameters.h"
#include "lumora_core/Models/LumoraNodes/SpectrumDataProvider.h"

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <complex>
#include <functional>
#include <vector>

namespace LumoraNodes
{
namespace DSP
{
/** The complex response of one normalised biquad coefficient set. */
struct FrequencyResponseCalculator
{
    /** (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2) at z = e^(j 2 pi f / rate),
        in double precision; coefficients beyond the array count as 0. */
    static std::complex<double> calculateComplexResponse (const juce::dsp::IIR::Coefficients<float>& coefficients,
                                                          double frequency, double sampleRate);
};
} // namespace DSP

/** The eight-band parametric equaliser (display name "Parametric EQ").

    Each enabled band is one biquad, or for the 24 and 48 dB/oct low and high
    passes a cascade of two or four Butterworth sections; bands run in series
    from band 1 to band 8 on every channel and a smoothed output gain follows.
    Frequency, gain and Q glide over 50 ms; gliding bands have their coefficients
    rewritten in place every 64 samples, without allocating and without losing
    filter state. Mute passes a band's input on unchanged; solo applies only the
    soloed bands.

    Two paths end in the same block routine: processAudioBuffer (the processing
    core, at most 32 channels) and process (the node's own graph path, which pulls
    its input). Both only try the processing lock and skip the block when it is
    held. Non-finite input samples are replaced by 0.

    Threads: setters, state loading, render hooks and response queries on the
    message thread or a render-setup thread; they hold the processing lock only
    for short field writes (preparation and installing designs). The audio paths
    take no lock they could wait for and allocate nothing after preparation. */
class LumoraParametricEQNode : public LumoraAudioNode,
                               public InputProvider,
                               public SpectrumDataProvider,
                               public juce::AudioProcessorValueTreeState::Listener
{
public:
    static constexpr int numBands = ParametricEQParameterFactory::numBands;
    static constexpr int maxChannels = 32;
    static constexpr int maxCascadeStages = 4;
    static constexpr int subBlockSize = 64;
    static constexpr int dryCaptureSamples = 8192;
    static constexpr double glideSeconds = 0.05;

    enum class FilterType : int
    {
        Bell = 0,
        LowShelf = 1,
        HighShelf = 2,
        LowPass = 3,
        HighPass = 4,
        Notch = 5,
        AllPass = 6
    };

    /** One band: its filters for 32 channels, its coefficients, glides and switches. */
    struct EQBand
    {
        using Coefficients = juce::dsp::IIR::Coefficients<float>;
        using Filter = juce::dsp::IIR::Filter<float>;

        /** A design made off the audio thread, installed later under the lock. */
        struct PendingCoefficients
        {
            Coefficients::Ptr single;
            juce::ReferenceCountedArray<Coefficients> cascade;
            int type = 0;
            int slope = 0;
            bool isCascade = false;
            bool valid = false;
        };

        std::vector<std::vector<Filter>> cascadeFilters;
        std::vector<Coefficients::Ptr> cascadeCoefficients;
        std::vector<Filter> singleFilters;
        Coefficients::Ptr singleCoefficients;
        juce::SmoothedValue<float, juce::ValueSmoothingTypes::Multiplicative> frequency;
        juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> gain;
        juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> q;
        FilterType type = FilterType::Bell;
        int slope = 0;
        bool enabled = false;
        bool muted = false;
        bool soloed = false;
        bool dirty = false;

        /** Low or High Pass with a slope other than 0. */
        static bool isCascadeMode (FilterType type, int slope) noexcept;
        bool isCascadeMode() const noexcept { return isCascadeMode (type, slope); }

        /** 2 for slope 1, 4 for slope 2, else 0. */
        static int sectionCount (int slope) noexcept;

        /** b0, b1, b2, a0, a1, a2 of one section; an unknown type gives the
            pass-through section (and reports an assertion). */
        static std::array<float, 6> makeSingleBiquadArray (int type, double sampleRate, float frequency,
                                                           float gainDb, float q);

        /** The design frequency: clamped to 20 .. 0.49 x rate. */
        static float designFrequency (float frequency, double sampleRate) noexcept;

        /** A design from the given values (the band's targets, normally). Not
            valid for a disabled band or a rate not above 0. */
        static PendingCoefficients designFromValues (FilterType type, int slope, bool enabled, float frequencyHz,
                                                     float gainDb, float qValue, double sampleRate);

        PendingCoefficients designCoefficients (double sampleRate) const;
        void commitDesignedCoefficients (const PendingCoefficients& pending);
        void updateCoefficients (double sampleRate);
        void prepareChannels();
        void reset();

        /** Writes the coefficients of the given values into the existing storage
            (audio thread: no allocation, states kept). */
        void refreshInPlace (double sampleRate, float frequencyHz, float gainDb, float qValue) noexcept;

        float processSampleCopy (float sample, int channel) noexcept;

        /** processSampleCopy over a run of samples of one channel, in place. */
        void processBlockCopy (float* samples, int numSamples, int channel) noexcept;

        /** Sizes the filters for 32 channels and 4 stages and fills empty slots
            with the pass-through section. */
        void allocate();
    };

    /** The designs behind the response curves, one snapshot per band. */
    struct VisualizationCache
    {
        struct BandSnapshot
        {
            float frequency = 0.0f;
            float gain = 0.0f;
            float q = 0.0f;
            int type = -1;
            int slope = -1;
            EQBand::Coefficients::Ptr single;
            std::vector<EQBand::Coefficients::Ptr> cascade;
            bool stale = true;
            double sampleRate = 0.0;
            int rebuildCount = 0;
        };

        std::array<BandSnapshot, numBands> bands;
    };

    explicit LumoraParametricEQNode (unsigned int nodeId);
    ~LumoraParametricEQNode() override;

    /** Calls the function for each of the 64 band ids, band by band in stem order. */
    static void forEachBandParameterId (const std::function<void (const juce::String&)>& callback);

    //==============================================================================
    // Band setters (band index 0..7; others are ignored)

    void setBandFrequency (int band, float hz);
    void setBandGain (int band, float decibels);
    void setBandQ (int band, float q);
    void setBandType (int band, FilterType type);
    void setBandSlope (int band, int slope);
    void setBandEnabled (int band, bool on);
    void setBandMuted (int band, bool on);
    void setBandSoloed (int band, bool on);

    //==============================================================================
    // Processing

    /** The processing core's entry: filters the first channels (up to the
        prepared 32) in place; leaves the buffer untouched while not prepared,
        bypassed or while the processing lock is held. */
    void processAudioBuffer (juce::AudioBuffer<float>& buffer);

    /** processAudioBuffer over a view of channels: wrapping 32 or more channels
        in a juce::AudioBuffer would allocate. */
    void processAudioBlock (const lumora::graph::AudioView& block) noexcept;

    void process (lumora::graph::Node::ProcessContext& context) override;

    /** The block routine of both paths (the caller holds the processing lock). */
    void processEQFilteringChoc (const lumora::graph::AudioView& view) noexcept;

    bool prepareProcessing (double sampleRate, int blockSize) override;

    /** Takes the parameters over and lands every glide on its target at once. */
    void flushParameterState();
    void onParametersUpdatedForRender() override;

    //==============================================================================
    // State

    juce::ValueTree saveState() const override;

    /** The base's state, and the older form with "Band0".."Band7" children. */
    bool loadState (const juce::ValueTree& tree) override;

    //==============================================================================
    // Response

    /** Linear magnitudes of one band at numPoints log-spaced frequencies from
        startHz to endHz, as the band will settle (its targets). A disabled or
        muted band is flat. Nothing is written for a band outside 0..7, a null
        array or numPoints below 1. */
    void getBandFrequencyResponse (int bandIndex, float* magnitudes, int numPoints, float startHz, float endHz,
                                   double sampleRate) const;

    const VisualizationCache& getVisualizationCache() const noexcept { return visualizationCache; }

    //==============================================================================
    // Node interface

    MacroParamClass classifyParameter (const juce::String& parameterId) const override;
    int getNumInputChannels() const override { return channelCountField.load (std::memory_order_acquire); }
    int getNumOutputChannels() const override { return channelCountField.load (std::memory_order_acquire); }
    juce::String getDescription() const override { return "Parametric EQ"; }

    NodeID getInputNodeId() const override { return inputNodeId.load (std::memory_order_acquire); }
    void setInputNodeId (NodeID id) noexcept { inputNodeId.store (id, std::memory_order_release); }
    void clearInput() noexcept { setInputNodeId (0); }

    void parameterChanged (const juce::String& parameterID, float newValue) override;

    /** Applies a bypass state at once, replacing a queued change; returns the
        state applied before. Used by the processing core. */
    bool applyBypassImmediately (bool shouldBeBypassed) noexcept;

    //==============================================================================
    // Readings for editors and checks

    float getOutputPeakLeft() const noexcept  { return outputPeakLeft.load (std::memory_order_relaxed); }
    float getOutputPeakRight() const noexcept { return outputPeakRight.load (std::memory_order_relaxed); }
    int getPreparedChannelCount() const noexcept;

    /** A copy of the band's state (taken under the processing lock). */
    struct BandState
    {
        float frequencyTarget, gainTarget, qTarget;
        float frequencyCurrent, gainCurrent, qCurrent;
        FilterType type;
        int slope;
        bool enabled, muted, soloed;
    };

    BandState getBandState (int band) const;

private:
    struct BandParameterPointers
    {
        std::atomic<float>* frequency = nullptr;
        std::atomic<float>* gain = nullptr;
        std::atomic<float>* q = nullptr;
        std::atomic<float>* type = nullptr;
        std::atomic<float>* slope = nullptr;
        std::atomic<float>* enable = nullptr;
        std::atomic<float>* mute = nullptr;
        std::atomic<float>* solo = nullptr;
    };

    void cacheBandParameterPointers();
    void updateParametersFromAPVTS() noexcept;
    void syncAllBandsFromAPVTS() noexcept;
    void snapAllGlides() noexcept;
    void designAndInstallAllBands (double sampleRate);
    void writeParameter (const juce::String& id, float value);
    void captureDry (const lumora::graph::AudioView& view, int channels) noexcept;
    void storeSpectrumFrame (const lumora::graph::AudioView& processedView, int channels, bool dryAsOutput) noexcept;

    mutable juce::SpinLock processingLock;
    std::array<EQBand, numBands> bands;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> outputGain;
    int rampLength = 0;
    std::atomic<bool> needsUpdate { true };
    std::atomic<float>* outputGainValue = nullptr;
    std::array<BandParameterPointers, numBands> bandParameters {};

    std::atomic<float> outputPeakLeft { 0.0f };
    std::atomic<float> outputPeakRight { 0.0f };
    std::atomic<int> channelCountField { 2 };
    juce::AudioBuffer<float> dryCapture;
    int dryCaptureChannels = 0;
    int dryCaptureLength = 0;
    std::atomic<NodeID> inputNodeId { 0 };
    std::atomic<double> processingSampleRate { 0.0 };

    mutable VisualizationCache visualizationCache;

    JUCE_DECLARE_NON_COPYABLE (LumoraParametricEQNode)
};
} // namespace LumoraNodes
