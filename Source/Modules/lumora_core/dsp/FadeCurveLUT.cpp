/*
 * Computes fade gains from closed formulas and stores them in one flat table for interpolated
 * reading. The tables and the direct path share the same formula and clamp, so they agree at the
 * table points. initialize() must finish before getCurveTable() hands out a pointer, which
 * lookup() then reads without further checks.
 */
#include "lumora_core/dsp/FadeCurveLUT.h"

#include <algorithm>
#include <cmath>

namespace LumoraDSP
{
float FadeCurveLUT::s_lumoraCurveTables[numCurves * tableSize] = {};
std::atomic<bool> FadeCurveLUT::s_initialized { false };
std::once_flag FadeCurveLUT::s_initFlag;

namespace
{
constexpr float halfPi = 1.5707964f;
constexpr float pi = 3.1415927f;
constexpr float eSquaredMinusOne = 6.389056f;

float evaluate (int curveIndex, float x) noexcept
{
    switch (curveIndex)
    {
        // The factor 9 pins the ends: log10 (1) = 0 at x = 0 and log10 (10) = 1 at x = 1.
        case 1:  return std::log10 (1.0f + 9.0f * x);
        case 2:  return (std::exp (2.0f * x) - 1.0f) / eSquaredMinusOne;
        case 3:  return x * std::sin (x * halfPi) + (1.0f - x) * (1.0f - std::cos (x * halfPi));
        // Crossfades from a slow cosine start to a sine finish; at x = 0.5 it gives 0.5 x 0.7071 +
        // 0.5 x 0.2929 = 0.5.
        case 4:  return (1.0f - std::cos (x * pi)) / 2.0f;
        case 5:  return std::sin (x * halfPi);
        case 6:  return x * x;
        case 7:  return std::sqrt (x);
        default: return x;
    }
}

float clampUnit (float v) noexcept
{
    // NaN, should a formula ever give one, becomes silence rather than a gain.
    return v >= 0.0f ? std::min (v, 1.0f) : 0.0f;
}
} // namespace

void FadeCurveLUT::initialize()
{
    std::call_once (s_initFlag, [] {
        for (int k = 0; k < numCurves; ++k)
        {
            float* table = s_lumoraCurveTables + k * tableSize;

            for (int j = 0; j < tableSize; ++j)
            {
                const float x = std::min ((float) j / (float) (tableSize - 1), 1.0f);
                table[j] = clampUnit (evaluate (k, x));
            }
        }

        // Must follow the last table write: the release pairs with the acquire in getCurveTable(),
        // so a reader that sees true also sees the filled tables.
        s_initialized.store (true, std::memory_order_release);
    });
}

const float* FadeCurveLUT::getCurveTable (int curveIndex) noexcept
{
    if (! s_initialized.load (std::memory_order_acquire) || curveIndex < 0 || curveIndex >= numCurves)
        return nullptr;

    return s_lumoraCurveTables + curveIndex * tableSize;
}

float FadeCurveLUT::lookup (const float* table, float position) noexcept
{
    // Positions below 0 (or NaN) read entry 0; callers keep positions at most 1.
    const float p = (position > 0.0f ? position : 0.0f) * (float) (tableSize - 1);
    const int i = (int) std::min (p, (float) (tableSize - 1));
    const float frac = p - (float) i;
    const int a = std::min (i, tableSize - 1);
    // Keeps the upper neighbour inside the table. Position 0.5 gives p = 2047.5, halfway between
    // entries 2047 and 2048; position 1 gives a = b = 4095, so the last entry is returned exactly.
    const int b = std::min (i, tableSize - 2) + 1;
    return table[a] + frac * (table[b] - table[a]);
}

float FadeCurveLUT::computeCurveValue (int curveIndex, float position) noexcept
{
    return clampUnit (evaluate (curveIndex, position));
}
} // namespace LumoraDSP
