#pragma once

namespace lumora::engine
{
/** Interpolation used when a clip plays at a speed other than 1 without time
    stretching. sincBest is 3; the session starts with it. */
enum class ResamplingQuality : int
{
    lagrange = 0,
    sincFast = 1,
    sincMedium = 2,
    sincBest = 3
};
} // namespace lumora::engine
