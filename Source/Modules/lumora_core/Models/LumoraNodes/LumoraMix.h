#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

/** Dry/wet blending shared by every effect with a "mix" control.

    Stateless functions over a linear smoother that the caller owns. Mix values
    are fractions: 0 is fully dry, 1 fully wet. `wet` is read and overwritten
    with the blend; one mix value serves all channels of a sample. Nothing here
    allocates, locks or calls the system. */
namespace LumoraMix
{
using MixSmoother = juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>;

/** Whether two targets count as the same: equal within the smallest normal float
    (absolute) or within the float epsilon relative to the larger magnitude;
    non-finite values only when exactly equal. */
bool isSameTarget (float a, float b) noexcept;

/** Sets the smoother's target (a target that isSameTarget as the current one is
    ignored; with a ramp of 0 steps the value jumps). */
void setSmootherTarget (MixSmoother& smoother, float target) noexcept;

/** Sets the target, then advances the smoother by numSamples steps without
    producing audio (landing on the target when the ramp ends within them). */
void skipSmoother (MixSmoother& smoother, float target, int numSamples) noexcept;

/** wet = dry * sqrt(max(1 - m, 0)) + wet * sqrt(max(m, 0)) per sample, m taken
    from the smoother moving towards targetMix. With no channels the smoother
    still advances by numSamples. */
void applySmoothEqualPowerCrossfade (const float* const* dry, float* const* wet, int numChannels, int numSamples,
                                     MixSmoother& smoother, float targetMix) noexcept;

/** wet = dry * (1 - m) + wet * m per sample, m unclamped. */
void applySmoothLinearCrossfade (const float* const* dry, float* const* wet, int numChannels, int numSamples,
                                 MixSmoother& smoother, float targetMix) noexcept;
} // namespace LumoraMix
