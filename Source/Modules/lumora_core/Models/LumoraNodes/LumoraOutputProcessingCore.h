#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraProcessingCore.h"
#include "lumora_core/dsp/StreamingLimiter.h"

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

/** The processing core of the output node: the last stage of every path that
    reaches an output. Per block it applies, in this order, the output gain (a
    50 ms linear ramp on change), an optional limiter and an optional triangular
    dither scaled to the word length of the output file.

    The limiter is a look-ahead brick wall: no sample leaves it above the
    threshold, material below the threshold passes unchanged (delayed), and the
    gain recovers with the release as its time constant. While it is switched on
    the core delays the signal by the look-ahead and reports that as its latency;
    switching it on starts it afresh, with an empty (silent) look-ahead.

    The output stage cannot be bypassed. Its per-channel state always covers the
    64 channels an output can carry, and nothing on the processing path depends on
    the block length, so every block the graph hands over is processed in full.
    The processing thread reads the parameter values itself at the start of each
    block, so changes from the message thread never touch the DSP state while a
    block runs.

    Each core owns its dither generator. With a dither seed other than 0 the noise
    restarts from that seed at every preparation, so a render repeats exactly; with
    seed 0 the generator is seeded randomly and its stream carries on, so
    successive passes never repeat the same noise. */
class OutputProcessingCore : public LumoraProcessingCore
{
public:
    /** The widest block an output processes with full limiter state. */
    static constexpr int maximumChannels = 64;

    /** The limiter's look-ahead, reported as the core's latency while it is on. */
    static constexpr double limiterLookaheadMs = 1.0;

    /** Word length that stands for floating-point output: no dither. */
    static constexpr int floatingPointBitDepth = 32;

    /** Switches dither off on one core for its lifetime. Suppressors are counted,
        so overlapping suppressors keep dither off until the last one ends. A
        moved-from suppressor holds nothing. */
    class [[nodiscard]] ScopedDitheringSuppressor
    {
    public:
        explicit ScopedDitheringSuppressor (std::shared_ptr<OutputProcessingCore> coreToSuppress) noexcept;
        ~ScopedDitheringSuppressor() noexcept;

        ScopedDitheringSuppressor (ScopedDitheringSuppressor&& other) noexcept;
        ScopedDitheringSuppressor& operator= (ScopedDitheringSuppressor&& other) noexcept;

        ScopedDitheringSuppressor (const ScopedDitheringSuppressor&) = delete;
        ScopedDitheringSuppressor& operator= (const ScopedDitheringSuppressor&) = delete;

        const std::shared_ptr<OutputProcessingCore>& getCore() const noexcept { return core; }

    private:
        void release() noexcept;

        std::shared_ptr<OutputProcessingCore> core;
    };

    explicit OutputProcessingCore (uint32_t nodeId);
    ~OutputProcessingCore() override;

    //==============================================================================
    /** Prepares for all 64 channels. */
    bool prepareProcessing (double sampleRate, int blockSize) override;

    /** The output node's form. The limiter's per-channel state covers 64 channels
        whatever the count, so a block wider than the count named here is still
        processed in full. A rate of 0 or less keeps the previous rate. */
    bool prepareProcessing (double sampleRate, int blockSize, int numChannels) override;

    /** Gain, limiter, dither, in place. Allocates nothing and takes no lock. An
        unprepared core leaves the block unchanged and reports it to the global
        real-time error reporter; so does a block wider than 64 channels for the
        channels past the 64th, which still receive gain and dither. Unlike the
        other cores it does not clean its input: a NaN or an infinity that
        reaches the output goes on to the render loop, whose non-finite policy
        (fail the render or write silence) decides; the limiter zeroes such
        samples for its own state, and gain and dither keep none. */
    void processBuffer (const lumora::graph::AudioView& block) override;

    /** "outputGain" clamped to -60..12 dB, "limiterThreshold" to -30..0 dB,
        "limiterRelease" to 1..1000 ms; "limiterEnable" and "ditheringEnable"
        become 1 at 0.5 or more, else 0. Other ids go to the parameter state. */
    void setParameterImpl (const juce::String& parameterId, float value) override;

    /** The stored value of the five parameters; 0 for any other id. */
    float getParameter (const juce::String& parameterId) const override;

    int getNumInputChannels() const override  { return -1; }
    int getNumOutputChannels() const override { return -1; }

    /** The output stage is never bypassed. */
    bool isBypassed() const override          { return false; }
    void setBypassed (bool) override          {}

    juce::String getCoreType() const override { return "Output"; }

    /** The limiter's look-ahead while "limiterEnable" is on and the core is
        prepared, else 0. */
    int getLatencySamples() const override;

    //==============================================================================
    /** The word length of the output file (16, 24 or 32), limited to 1..32; 32
        (the default) means floating point and receives no dither. Any thread. */
    void setDitherBitDepth (int bitDepth) noexcept;
    int getDitherBitDepth() const noexcept { return ditherBitDepth.load (std::memory_order_acquire); }

    /** The output's dither seed; 0 (the default) means random. Takes effect from
        the next block and again at every preparation. Not for the processing
        thread (a random seed is drawn here for 0). */
    void setDitherSeed (int64_t seed);
    int64_t getDitherSeed() const noexcept { return ditherSeed.load (std::memory_order_acquire); }

    /** True while at least one ScopedDitheringSuppressor on this core lives. */
    bool isDitheringSuppressed() const noexcept { return ditheringSuppressionCount.load (std::memory_order_acquire) > 0; }
    int getDitheringSuppressionCount() const noexcept { return ditheringSuppressionCount.load (std::memory_order_acquire); }

    /** Linear gain of a setting in dB: 10^(dB/20) above -100 dB, else 0. */
    static float decibelsToLinear (float decibels) noexcept;

private:
    void updateLimiterSettings (float thresholdDb, float releaseMs) noexcept;
    void applyDither (const lumora::graph::AudioView& block, int bitDepth) noexcept;

    std::atomic<int32_t> ditherBitDepth { floatingPointBitDepth };
    std::atomic<int32_t> ditheringSuppressionCount { 0 };
    std::atomic<int64_t> ditherSeed { 0 };
    std::atomic<int64_t> pendingGeneratorSeed { 0 };
    std::atomic<bool> generatorReseedPending { false };

    lumora::StreamingLimiter limiter;
    std::array<float*, maximumChannels> limiterChannels {};
    bool limiterRunning = false; // processing side: the limiter took the previous block
    std::atomic<int> limiterLookaheadSamples { 0 };
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> gainSmoother;
    juce::Random ditherRandom;

    // Values the limiter was last set to, owned by the processing side.
    float appliedLimiterThreshold = -0.3f;
    float appliedLimiterRelease = 50.0f;

    // Raw values of the core's own parameters, resolved once at construction.
    std::atomic<float>* outputGainValue = nullptr;
    std::atomic<float>* limiterEnableValue = nullptr;
    std::atomic<float>* limiterThresholdValue = nullptr;
    std::atomic<float>* limiterReleaseValue = nullptr;
    std::atomic<float>* ditheringEnableValue = nullptr;

    std::atomic<bool> unpreparedBlockReported { false };
    std::atomic<bool> wideBlockReported { false };
};
