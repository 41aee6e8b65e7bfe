#pragma once

#include <atomic>
#include <mutex>

namespace LumoraDSP
{
/** Process-wide gain tables of the eight fade curves, so that the audio path
    reads a fade gain with one interpolated lookup. Filled once by initialize();
    every reader falls back to computeCurveValue() while the tables are not ready.

    Curves by index: 0 "Linear", 1 "Logarithmic", 2 "Exponential", 3 "S-Curve",
    4 "Cosine", 5 "Equal Power", 6 "Parabolic", 7 "Square Root".
*/
struct FadeCurveLUT
{
    static constexpr int numCurves = 8;
    static constexpr int tableSize = 4096;

    /** Fills the tables exactly once per process; later calls return at once.
        Safe from any thread. */
    static void initialize();

    /** The table of a curve (4096 gains, entry j the curve at j / 4095), or null
        before initialize() or for an index outside 0..7. */
    static const float* getCurveTable (int curveIndex) noexcept;

    /** Interpolated lookup at a position in 0..1. */
    static float lookup (const float* table, float position) noexcept;

    /** The curve's formula evaluated directly, clamped to 0..1; an index outside
        0..7 gives the linear curve. */
    static float computeCurveValue (int curveIndex, float position) noexcept;

    static float s_lumoraCurveTables[numCurves * tableSize];
    static std::atomic<bool> s_initialized;
    static std::once_flag s_initFlag;
};
} // namespace LumoraDSP
