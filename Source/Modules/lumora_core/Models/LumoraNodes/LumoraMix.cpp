/*
 * Blends a dry signal into a wet buffer with a pair of gains per sample, taken from a smoothed mix
 * value. Two small gain laws plug into one shared loop, which sets the smoother's target before
 * its early exits, so a new target counts even for an empty block.
 */
#include "lumora_core/Models/LumoraNodes/LumoraMix.h"

#include <cmath>
#include <limits>

namespace LumoraMix
{
namespace
{
// The squares of the two gains add up to 1 for m from 0 to 1: m = 0.5 gives about 0.707 for each.
struct EqualPowerLaw
{
    // fmax treats a NaN operand as missing, so a NaN radicand gives a gain of 0.
    static float wetGain (float m) noexcept { return std::sqrt (std::fmax (m, 0.0f)); }
    static float dryGain (float m) noexcept { return std::sqrt (std::fmax (1.0f - m, 0.0f)); }
};

// The gains themselves add up to 1, so identical dry and wet signals pass at their own level; m =
// 0.25 gives 0.75 dry and 0.25 wet.
struct LinearLaw
{
    static float wetGain (float m) noexcept { return m; }
    static float dryGain (float m) noexcept { return 1.0f - m; }
};

template <typename Law>
void crossfade (const float* const* dry, float* const* wet, int numChannels, int numSamples,
                MixSmoother& smoother, float targetMix) noexcept
{
    setSmootherTarget (smoother, targetMix);

    if (numSamples < 1)
        return;

    if (numChannels < 1 || dry == nullptr || wet == nullptr)
    {
        smoother.skip (numSamples);
        return;
    }

    for (int s = 0; s < numSamples; ++s)
    {
        // Drawn once per sample, outside the channel loop; a draw per channel would run the ramp
        // numChannels times too fast.
        const float m = smoother.getNextValue();
        const float dryGain = Law::dryGain (m);
        const float wetGain = Law::wetGain (m);

        for (int ch = 0; ch < numChannels; ++ch)
            wet[ch][s] = dry[ch][s] * dryGain + wet[ch][s] * wetGain;
    }
}
} // namespace

bool isSameTarget (float a, float b) noexcept
{
    // The difference of two equal infinities is NaN, so they need a direct comparison. A NaN never
    // equals anything and always counts as a new target.
    if (! (std::isfinite (a) && std::isfinite (b)))
        return a == b;

    const float difference = std::abs (a - b);

    // The absolute bound serves values around 0, where the relative one shrinks to nothing.
    return difference <= std::numeric_limits<float>::min()
        || difference <= std::numeric_limits<float>::epsilon() * std::fmax (std::abs (a), std::abs (b));
}

void setSmootherTarget (MixSmoother& smoother, float target) noexcept
{
    // A new target restarts the ramp at full length, so rounding noise in a repeated target must
    // not get through.
    if (isSameTarget (target, smoother.getTargetValue()))
        return;

    smoother.setTargetValue (target);
}

void skipSmoother (MixSmoother& smoother, float target, int numSamples) noexcept
{
    setSmootherTarget (smoother, target);

    if (numSamples > 0)
        smoother.skip (numSamples);
}

void applySmoothEqualPowerCrossfade (const float* const* dry, float* const* wet, int numChannels, int numSamples,
                                     MixSmoother& smoother, float targetMix) noexcept
{
    crossfade<EqualPowerLaw> (dry, wet, numChannels, numSamples, smoother, targetMix);
}

void applySmoothLinearCrossfade (const float* const* dry, float* const* wet, int numChannels, int numSamples,
                                 MixSmoother& smoother, float targetMix) noexcept
{
    crossfade<LinearLaw> (dry, wet, numChannels, numSamples, smoother, targetMix);
}
} // namespace LumoraMix
