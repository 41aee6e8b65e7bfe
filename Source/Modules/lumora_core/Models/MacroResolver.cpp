// Resolution of macro values into target parameter values.

#include "lumora_core/Models/MacroRecords.h"

#include <cmath>

namespace lumora::macro
{
namespace
{
// Leaves NaN as it is, so that a NaN macro value reaches the parameter's own
// validation.
float clampUnit (float t) noexcept
{
    if (t < 0.0f)
        return 0.0f;
    if (t > 1.0f)
        return 1.0f;
    return t;
}

float shape (MacroCurve curve, float t) noexcept
{
    switch (curve)
    {
        case MacroCurve::Exponential: return t * t;
        case MacroCurve::Logarithmic: return 1.0f - (1.0f - t) * (1.0f - t);
        case MacroCurve::SCurve:      return 3.0f * t * t - 2.0f * t * t * t;
        case MacroCurve::Linear:
        default:                      return t;
    }
}
} // namespace

float mapMacroTargetValue (const MacroTarget& target, float v) noexcept
{
    // A source range of zero width gives t = 0 before any inversion, which avoids dividing by
    // zero. A reversed range needs no special case: with srcMin 1 and srcMax 0, v = 0.25 gives
    // -0.75 / -1 = 0.75.
    const float span = target.srcMax - target.srcMin;
    float t = span == 0.0f ? 0.0f : (v - target.srcMin) / span;
    t = clampUnit (t);

    // Inversion comes before the curve, so the order matters: t = 0.25 with Exponential gives 0.75
    // * 0.75 = 0.5625, not 1 - 0.0625.
    if (target.invert)
        t = clampUnit (1.0f - t);

    t = shape (target.curve, t);
    return std::fma (target.dstMax - target.dstMin, t, target.dstMin);
}

MacroOverlay resolveMacroSet (const MacroSet& set, const std::map<juce::String, float>& values)
{
    MacroOverlay overlay;

    for (const auto& macro : set.macros)
    {
        const auto found = values.find (macro.id);
        const float v = found != values.end() ? found->second : macro.defaultValue;

        // The comparison is exact. A NaN value equals nothing, so it passes this check and its
        // targets are still written to the overlay.
        if (v == macro.defaultValue)
            continue;

        for (const auto& target : macro.targets)
            overlay[MacroTargetKey { target.nodeId, target.paramId }] = mapMacroTargetValue (target, v);
    }

    return overlay;
}
} // namespace lumora::macro
