#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/ParameterValidationResult.h"
#include "lumora_core/Models/LumoraNodes/SlidingWindowMax.h"
#include "lumora_core/Models/LumoraNodes/SmoothedParameterManager.h"
#include "lumora_core/dsp/OversamplingManager.h"
#include "lumora_core/dsp/TruePeakMeter.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace LumoraNodes
{
/** The look-ahead peak limiter (type "Limiter").

    Delays the signal by a look-ahead of about 5 ms (L samples), derives one gain
    per frame for all channels from the peaks of the look-ahead window, with a
    soft knee, exponential attack and release, applies it to the delayed signal,
    adds an optional automatic make-up gain and clips the result at the ceiling
    (at 0 dBFS with the make-up on), so no output sample exceeds that bound.

    True peak: with "truePeak" on at preparation and 1 to 8 channels, the peaks
    are detected on a 4x oversampled copy of the signal, together with the
    per-sample true peaks of the BS.1770 interpolation that the program's own
    meter uses (so that what the meter reads is what is held), and the final
    clip runs at 4x as well. That clip only takes away what exceeds the bound:
    a signal below it leaves the clip stage unchanged, merely delayed, so its
    phase (and with it its measured true peak) is the one the detector saw. The
    reported latency then includes both oversamplers' latencies. With more
    channels true peak stays off and adds no latency.

    Threads: processLimiterCore and process run on the graph's processing thread
    without locks or allocation; construction, preparation, the render flush and
    destruction while the node processes nothing; the meters from any thread. */
class LumoraLimiterNode : public LumoraAudioNode
{
public:
    static constexpr int maxChannels = 16;
    static constexpr int maxLookahead = 1024;
    static constexpr int minimumGainBufferFrames = 32768;
    static constexpr int ceilingChunkFrames = 32;
    static constexpr int maxTruePeakChannels = 8;
    static constexpr int truePeakSubBlock = 4096;
    static constexpr int truePeakFactor = 4;
    static constexpr double maximumSampleRate = 192000.0;
    static constexpr int maximumBlockSize = 8192;

    explicit LumoraLimiterNode (unsigned int nodeId);
    ~LumoraLimiterNode() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    //==============================================================================
    /** Limits the view's first numChannels channels (at most 16 are delayed and
        gain-reduced; the make-up and the clip reach all numChannels) over
        numFrames frames in place. Blocks longer than the gain buffer are limited
        in chunks of its length. Non-finite input samples become 0 first. */
    void processLimiterCore (const lumora::graph::AudioView& view, int numChannels, int numFrames) noexcept;

    /** processLimiterCore over the whole buffer, in flush-to-zero mode; nothing
        while the node is not prepared. */
    void processAudioBuffer (juce::AudioBuffer<float>& buffer) noexcept;

    /** The graph entry: pulls the input, then bypass, mix with the dry signal
        delayed by the latency, and limiting. */
    void process (lumora::graph::Node::ProcessContext& context) override;

    //==============================================================================
    ParameterValidationResult validateParameters() const;

    /** The rate and block-size checks of prepareToPlay (without the parameters). */
    static ParameterValidationResult checkPlaybackSettings (double sampleRate, int blockSize);

    /** Checks settings and parameters; prepares only when all pass, else reports
        the message with code -200 and leaves the node as it was. */
    void prepareToPlay (const lumora::graph::PlaybackInitialisationInfo& info) override;

    bool prepareProcessing (double sampleRate, int blockSize) override;
    void flushPendingParameterChangesForRender() override;
    void onParametersUpdatedForRender() override;
    std::uint64_t computeParameterHash() const override;
    MacroParamClass classifyParameter (const juce::String& parameterId) const override;

    /** L plus both oversamplers' latencies. */
    int getLatencySamples() const override;
    juce::String getDescription() const override;

    //==============================================================================
    float getGainReduction() const noexcept { return gainReduction.load (std::memory_order_relaxed); }
    float getOutputPeak() const noexcept    { return outputPeak.load (std::memory_order_relaxed); }
    float getInputLevelDb() const noexcept  { return inputLevelDb.load (std::memory_order_relaxed); }
    float getOutputLevelDb() const noexcept { return outputLevelDb.load (std::memory_order_relaxed); }
    int getLookaheadSamples() const noexcept { return lookaheadSamples; }
    float getEnvelope() const noexcept { return envelope; }
    bool isTruePeakEnabled() const noexcept { return truePeakEnabled; }
    bool isTruePeakEngaged() const noexcept;
    std::int64_t getSampleCounter (int channel) const noexcept { return sampleCounters[(size_t) channel]; }
    int getGainBufferSize() const noexcept { return (int) gainReductionBuffer.size(); }
    const LumoraDSP::OversamplingManager& getDetectionOversampler() const noexcept { return detectionOversampler; }
    const LumoraDSP::OversamplingManager& getClipOversampler() const noexcept { return clipOversampler; }

    /** The soft-knee gain reduction in dB of an envelope `overDb` above the
        ceiling, for a knee of kneeDb (hard below 0.01 dB). */
    static float kneeReductionDb (float overDb, float kneeDb) noexcept;

private:
    struct Settings
    {
        float ceilingDb, kneeDb, attackCoeff, releaseCoeff;
        float sampleRate, attackSeconds, releaseSeconds;
    };

    struct BlockStats
    {
        float lowestCeiling;
        float largestReduction;
    };

    /** A per-channel look-ahead delay whose length is set at preparation. */
    struct SignalDelay
    {
        std::vector<float> storage;
        int capacity = 0;
        int length = 0;
        std::array<int, maxChannels> positions {};

        void prepare (int newCapacity);
        void setLength (int newLength) noexcept;

        /** Pushes n samples of a channel in and returns, in their place, the
            samples from `length` frames earlier. */
        void exchange (int ch, float* samples, int n) noexcept;
        float* channel (int ch) noexcept { return storage.data() + (size_t) ch * (size_t) capacity; }
    };

    Settings readSettings() const noexcept;
    float readRaw (const std::atomic<float>* pointer, float fallback) const noexcept;
    void lookUpParameterPointers();
    void prepareTruePeak (double sampleRate, int blockSize);
    void configureSignalDelay() noexcept;
    void limitSpan (const lumora::graph::AudioView& view, int active, int total, int start, int n,
                    const Settings& settings, BlockStats& stats) noexcept;
    void computeGainsAtBaseRate (const lumora::graph::AudioView& view, int active, int start, int n,
                                 const Settings& settings, BlockStats& stats) noexcept;
    void computeGainsTruePeak (const lumora::graph::AudioView& view, int active, int start, int n,
                               const Settings& settings, BlockStats& stats) noexcept;
    float gainFor (float env, float ceilingDb, float kneeDb) const noexcept;

    int lookaheadSamples = 0;
    SignalDelay signalDelay;
    std::array<SlidingWindowMax, maxChannels> peakWindows {};
    std::array<std::int64_t, maxChannels> sampleCounters {};
    std::vector<float> gainReductionBuffer;
    float envelope = 0.0f;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> makeupGainSmoother;

    const std::atomic<float>* ceilingValue = nullptr;
    const std::atomic<float>* releaseValue = nullptr;
    const std::atomic<float>* attackValue = nullptr;
    const std::atomic<float>* kneeValue = nullptr;
    const std::atomic<float>* autoGainValue = nullptr;
    const std::atomic<float>* truePeakValue = nullptr;
    const std::atomic<float>* mixRawValue = nullptr;
    bool truePeakEnabled = false;

    LumoraDSP::OversamplingManager detectionOversampler { LumoraDSP::OversamplingManager::defaultMaxChannels };
    LumoraDSP::OversamplingManager clipOversampler { LumoraDSP::OversamplingManager::defaultMaxChannels };

    /** True-peak resources, allocated at a preparation with true peak on. */
    using OversampledWindow = SlidingWindowMaxT<8192>;
    std::unique_ptr<std::array<OversampledWindow, maxTruePeakChannels>> oversampledWindows;
    std::array<std::int64_t, maxTruePeakChannels> oversampledCounters {};
    juce::AudioBuffer<float> detectionScratch;
    std::vector<float> oversampledGains;
    float oversampledEnvelope = 0.0f;
    std::unique_ptr<lumora::TruePeakMeter> interSampleMeter;
    std::vector<float> interSamplePeaks;
    juce::AudioBuffer<float> clipScratch;
    SignalDelay clipAlignDelay; // the clip oversampler's latency, for the unclipped signal
    int truePeakChannels = 0;
    int oversampledWindowFactor = 0;

    SmoothedParameterManager smoothedParameters;
    int ceilingKey = 0;
    SmoothedParameterManager::Handle ceilingHandle;
    std::atomic<bool> ceilingPrimed { false };

    std::atomic<float> gainReduction { 0.0f };
    std::atomic<float> outputPeak { 0.0f };
    std::atomic<float> inputLevelDb { -60.0f };
    std::atomic<float> outputLevelDb { -60.0f };

    JUCE_DECLARE_NON_COPYABLE (LumoraLimiterNode)
};
} // namespace LumoraNodes
