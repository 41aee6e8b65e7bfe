#pragma once

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <cmath>

/** A stereo reverb engine of the algorithmic reverb node.

    The owner prepares it for a sample rate, passes parameter values through the
    six setters and hands it a pair of buffers, which the engine reads as input
    and overwrites with the wet signal only. Dry/wet mixing, pre-delay, channel
    mapping and switching between engines are the owner's.

    Threads: every call comes from the owner's processing thread, one at a time;
    process, reset and the setters never allocate or lock. */
class ReverbEngine
{
public:
    virtual ~ReverbEngine() = default;

    /** Sizes every line for the rate; the block size is not used. Call reset after it. */
    virtual void prepare (double sampleRate, int maximumBlockSize) = 0;

    /** Replaces the two buffers, in place, by the wet output of their mono sum. */
    virtual void process (float* left, float* right, int numSamples) = 0;

    /** Silences the engine, keeping parameters, coefficients and lengths. */
    virtual void reset() = 0;

    /** Time to fall by 60 dB, 0.1 to 20 s. */
    virtual void setDecayTime (float seconds) = 0;

    /** High-frequency damping, 0 to 1. */
    virtual void setDamping (float amount) = 0;

    /** Input diffusion, 0 to 1. */
    virtual void setDiffusion (float amount) = 0;

    /** Stereo width, 0 (mono) to 1. */
    virtual void setWidth (float amount) = 0;

    /** Delay modulation depth, 0 to 1. */
    virtual void setModulation (float amount) = 0;

    /** Low-frequency decay time over decay time, 0.25 to 2.5. */
    virtual void setBassDecayRatio (float ratio) = 0;
};

/** Pieces both reverb engines build their networks from. */
namespace ReverbEngineParts
{
/** The value, or 0 when it is not finite. */
inline float finiteOrZero (float value) noexcept
{
    return std::isfinite (value) ? value : 0.0f;
}

/** Prepares a delay line as one channel at the rate, for blocks of at least one sample. */
template <typename Line>
void prepareMonoLine (Line& line, double sampleRate, int blockSize)
{
    line.prepare ({ sampleRate, (juce::uint32) juce::jmax (1, blockSize), 1 });
}

/** Aims the coefficients of the four input diffusers at a diffusion of d: the
    outer two at 0.3 + 0.45 d^2, the inner two at 0.3 + 0.325 d^2. */
template <typename Diffusers>
void setInputDiffusionTargets (Diffusers& diffusers, float d) noexcept
{
    static_assert (std::tuple_size_v<Diffusers> == 4);

    const float outerTarget = 0.3f + 0.45f * d * d;
    const float innerTarget = 0.3f + 0.325f * d * d;
    diffusers[0].coefficient.setTargetValue (outerTarget);
    diffusers[1].coefficient.setTargetValue (outerTarget);
    diffusers[2].coefficient.setTargetValue (innerTarget);
    diffusers[3].coefficient.setTargetValue (innerTarget);
}
} // namespace ReverbEngineParts
