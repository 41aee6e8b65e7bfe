#pragma once

#include <juce_dsp/juce_dsp.h>

#include "lumora_core/Models/LumoraNodes/ReverbDelayLine.h"
#include "lumora_core/Models/LumoraNodes/ReverbEngine.h"

#include <array>

/** The plate reverb behind the Plate algorithm: a band-limiting input filter,
    four input diffusers and a figure-of-eight tank of two halves (modulated
    allpass, delay, damping low-pass, DC blocker, bass-decay shelf, decay
    allpass, second delay), with the stereo output taken from fourteen taps
    inside the tank. The design's lengths, given at 29761 Hz, are scaled to the
    running rate; the right half's input arrives a few samples after the left's.

    Values crossing between the halves are clamped to +-16; non-finite input,
    half outputs and output samples are replaced by 0.

    Threads: none of its own; see ReverbEngine. */
class DattorroPlateEngine : public ReverbEngine
{
public:
    static constexpr double designRate = 29761.0;
    static constexpr int numTapsPerSide = 7;
    static constexpr int maxOffsetDelay = 64;

    DattorroPlateEngine();
    ~DattorroPlateEngine() override = default;

    void prepare (double sampleRate, int maximumBlockSize) override;
    void process (float* left, float* right, int numSamples) override;
    void reset() override;

    void setDecayTime (float seconds) override;
    void setDamping (float amount) override;
    void setDiffusion (float amount) override;
    void setWidth (float amount) override;
    void setModulation (float amount) override;
    void setBassDecayRatio (float ratio) override;

    /** One output tap: the line it reads, its position at the design rate and its sign. */
    struct Tap
    {
        enum class Source { leftDelay1, leftFixed, leftDelay2, rightDelay1, rightFixed, rightDelay2 };
        Source source;
        int designPosition;
        float sign;
    };

    //==============================================================================
    // Read-only views for callers that inspect the tank
    struct Lengths
    {
        std::array<int, 4> diffusers {};
        int modulatedLeft = 0, modulatedRight = 0;
        int tank1Left = 0, tank1Right = 0;
        int fixedLeft = 0, fixedRight = 0;
        int tank2Left = 0, tank2Right = 0;
        int offset = 0;
    };

    Lengths getLengths() const noexcept;
    float getLoopLength() const noexcept            { return loopLength; }
    float getMaximumExcursion() const noexcept      { return maximumExcursion; }
    float getDecayGainTarget() const noexcept       { return decayGain.getTargetValue(); }
    float getFixedAllpassCoefficient() const noexcept { return leftHalf.fixedAllpass.coefficient; }
    float getBandwidth() const noexcept             { return bandwidth; }
    float getDampingTarget() const noexcept         { return leftHalf.damping.getTargetValue(); }
    float getRateScale() const noexcept             { return rateScale; }

private:
    using LinearLine = ReverbDelayLine<juce::dsp::DelayLineInterpolationTypes::Linear>;
    using ThiranLine = ReverbDelayLine<juce::dsp::DelayLineInterpolationTypes::Thiran>;
    using Smoother = juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>;

    struct InputAllpass
    {
        LinearLine line { 8192 };
        Smoother coefficient;
        int length = 0;
    };

    struct BassShelf
    {
        float x1 = 0.0f, y1 = 0.0f;
        float b0 = 1.0f, b1 = 0.0f, a1 = 0.0f;
    };

    struct ModulatedAllpass
    {
        ThiranLine line { 16384 };
        float baseLength = 0.0f;
        float coefficient = 0.7f;
    };

    struct TankDelay
    {
        LinearLine line { 32768 };
        int length = 0;
    };

    struct FixedAllpass
    {
        LinearLine line { 8192 };
        float coefficient = 0.5f;
        int length = 0;
    };

    struct DcBlocker
    {
        float x1 = 0.0f, y1 = 0.0f;
    };

    struct Half
    {
        ModulatedAllpass modulated;
        TankDelay delay1;
        Smoother damping;
        float lowpass = 0.0f;
        FixedAllpass fixedAllpass;
        TankDelay delay2;
        DcBlocker dcBlocker;
    };

    static const std::array<Tap, numTapsPerSide> leftTaps;
    static const std::array<Tap, numTapsPerSide> rightTaps;

    /** The tap's line at the tap's position; leaves the line's own delay and read
        position as they were. */
    float readTap (const Tap& tap, int position) noexcept;

    /** The modulated allpass of a half: its output goes into the half's first delay. */
    static void feedModulatedAllpass (Half& half, float input, float delay, float crossing, float g) noexcept;

    /** The rest of a half, from its first delay to its clamped output. */
    static float runTank (Half& half, BassShelf& shelf, float g) noexcept;

    std::array<int, numTapsPerSide> leftTapPositions {};
    std::array<int, numTapsPerSide> rightTapPositions {};

    float bandwidthState = 0.0f;
    float bandwidth = 0.9995f;
    std::array<InputAllpass, 4> inputDiffusers;
    BassShelf leftShelf, rightShelf;
    Half leftHalf, rightHalf;

    float leftHalfOutput = 0.0f, rightHalfOutput = 0.0f;
    float phase = 0.0f, phaseIncrement = 0.0f, maximumExcursion = 0.0f;

    Smoother decayGain, width, modulation, diffusion, bassDecayRatio;

    double sampleRate = 44100.0;
    float rateScale = 1.0f;
    float loopLength = 0.0f;

    LinearLine offsetDelay { maxOffsetDelay };
    int offsetLength = 0;

    JUCE_DECLARE_NON_COPYABLE (DattorroPlateEngine)
};
