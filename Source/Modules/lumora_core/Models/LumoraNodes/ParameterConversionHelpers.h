#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>

namespace LumoraUtils::ParameterConversionHelpers
{
/** The normalised value of a value in the range's units that survives a round
    trip: convertTo0to1 (convertFrom0to1 (n)) gives n again, so a parameter
    written, read back and written again keeps its value instead of drifting by
    a unit in the last place each time.

    The value is clamped into [start, end] first. The range's own estimate is
    returned when it already is stable, when the value is one of the range's ends
    or when the estimate is not strictly inside (0, 1); otherwise the nearest
    stable neighbour within 8 representable steps (below first, then above) is
    returned, or the estimate when there is none. Allocates nothing. */
template <typename ValueType>
ValueType floatToNormalized (ValueType value, const juce::NormalisableRange<ValueType>& range)
{
    const auto clamped = std::min (std::max (value, range.start), range.end);
    const auto estimate = range.convertTo0to1 (clamped);

    if (clamped == range.start || clamped == range.end
        || ! (estimate > ValueType (0) && estimate < ValueType (1)))
        return estimate;

    const auto isStable = [&range] (ValueType candidate)
    {
        return range.convertTo0to1 (range.convertFrom0to1 (candidate)) == candidate;
    };

    if (isStable (estimate))
        return estimate;

    auto down = estimate;
    auto up = estimate;

    for (int round = 0; round < 8; ++round)
    {
        down = std::nextafter (down, ValueType (0));
        if (isStable (down))
            return down;

        up = std::nextafter (up, ValueType (1));
        if (isStable (up))
            return up;
    }

    return estimate;
}
} // namespace LumoraUtils::ParameterConversionHelpers
