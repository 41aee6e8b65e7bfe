#pragma once

#include <juce_dsp/juce_dsp.h>

#include "lumora_core/Models/LumoraNodes/ReverbDelayLine.h"
#include "lumora_core/Models/LumoraNodes/ReverbEngine.h"

#include <array>
#include <cstdint>

/** The feedback-delay-network reverb behind the Hall, Room and Chamber algorithms.

    Eight feedback lines with input diffusion (four allpasses in series), tapped
    early reflections, an allpass in every loop, a Householder feedback matrix,
    per-line decay with a bass-decay shelf, damping low-passes, DC blockers and
    sinusoidal delay modulation. The three algorithms are rows of PRESETS; the
    owner sets presetIndex and calls applyAlgorithmPreset when the algorithm
    changes among them, which switches the network without clearing it.

    Circulating values are clamped to +-16; non-finite input, line outputs,
    feedback values and output samples are replaced by 0.

    Threads: none of its own; see ReverbEngine. */
class FDNReverbEngine : public ReverbEngine
{
public:
    static constexpr int numLines = 8;
    static constexpr int numDiffusers = 4;
    static constexpr int maxTaps = 12;
    static constexpr int maxLineDelay = 65536;
    static constexpr int maxInLoopAllpassDelay = 8192;
    static constexpr double referenceRate = 44100.0;

    struct EarlyReflectionTap
    {
        int32_t delaySamples;
        float gainLeft;
        float gainRight;
    };

    struct AlgorithmPreset
    {
        std::array<int32_t, numLines> delayLengths;
        float dampingMinHz;
        float dampingMaxHz;
        int32_t numEarlyReflections;
        std::array<EarlyReflectionTap, maxTaps> earlyReflections;
        float modDepthSamples;
        float modRateHz;
        float bassCrossoverHz;
        std::array<int32_t, numLines> allpassDelays;
    };

    /** Hall, Room and Chamber, lengths in samples at 44100 Hz. */
    static const std::array<AlgorithmPreset, 3> PRESETS;

    FDNReverbEngine();
    ~FDNReverbEngine() override = default;

    void prepare (double sampleRate, int maximumBlockSize) override;
    void process (float* left, float* right, int numSamples) override;
    void reset() override;

    void setDecayTime (float seconds) override;
    void setDamping (float amount) override;
    void setDiffusion (float amount) override;
    void setWidth (float amount) override;
    void setModulation (float amount) override;
    void setBassDecayRatio (float ratio) override;

    /** Switches the network to another preset without clearing it. */
    void applyAlgorithmPreset (const AlgorithmPreset& preset) noexcept;

    /** The PRESETS row that prepare applies; the owner writes it. */
    int presetIndex = 0;

    //==============================================================================
    // Read-only views for callers that inspect the network
    float getDelayLength (int line) const noexcept           { return delayLengths[(size_t) line]; }
    int getDiffuserLength (int diffuser) const noexcept      { return diffusers[(size_t) diffuser].length; }
    float getInLoopAllpassLength (int line) const noexcept   { return inLoopAllpasses[(size_t) line].delayLength; }
    int getNumTaps() const noexcept                          { return numTaps; }
    float getModulationDepthSamples() const noexcept         { return modulationDepth; }
    float getRateScale() const noexcept                      { return rateScale; }
    float getDampingMinHz() const noexcept                   { return dampingMinHz; }
    float getBassCrossoverHz() const noexcept                { return bassCrossoverHz; }

private:
    using LinearLine = ReverbDelayLine<juce::dsp::DelayLineInterpolationTypes::Linear>;
    using LagrangeLine = ReverbDelayLine<juce::dsp::DelayLineInterpolationTypes::Lagrange3rd>;
    using Smoother = juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>;

    struct AllpassFilter
    {
        LinearLine line { 1024 };
        Smoother coefficient;
        int length = 0;
    };

    struct ActiveTap
    {
        float delay = 0.0f;
        float gainLeft = 0.0f;
        float gainRight = 0.0f;
        float stateLeft = 0.0f;
        float stateRight = 0.0f;
        float normalisedPosition = 0.0f;
    };

    struct LoopFilter
    {
        float x1 = 0.0f, y1 = 0.0f;
        float b0 = 1.0f, b1 = 0.0f, a1 = 0.0f;
        float lowpassState = 0.0f;
        float dampingCoefficient = 0.0f;
    };

    struct DcBlocker
    {
        float x1 = 0.0f, y1 = 0.0f;
    };

    struct InLoopAllpass
    {
        LinearLine line { maxInLoopAllpassDelay };
        float coefficient = 0.6f;
        float delayLength = 0.0f;
    };

    void updateLoopCoefficients (float decaySeconds, float damping, float bassRatio) noexcept;

    std::array<AllpassFilter, numDiffusers> diffusers;
    LinearLine earlyReflectionLine { maxLineDelay };
    int numTaps = 0;
    std::array<ActiveTap, maxTaps> taps {};
    float maxTapDelay = 0.0f;
    std::array<LagrangeLine, numLines> lines;
    std::array<float, numLines> delayLengths {};
    std::array<LoopFilter, numLines> loopFilters {};
    std::array<DcBlocker, numLines> dcBlockers {};
    std::array<InLoopAllpass, numLines> inLoopAllpasses;

    float phase1 = 0.0f, increment1 = 0.0f, modulationDepth = 0.0f;
    float phase2 = 1.0471976f, increment2 = 0.0f;

    Smoother decayTime, damping, diffusion, width, modulation, bassDecayRatio;

    double sampleRate = referenceRate;
    float rateScale = 1.0f;
    float dampingMinHz = 3000.0f;
    float dampingMaxHz = 8000.0f;
    float bassCrossoverHz = 200.0f;

    JUCE_DECLARE_NON_COPYABLE (FDNReverbEngine)
};
