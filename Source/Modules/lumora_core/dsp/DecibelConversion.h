#pragma once

/** Level and gain conversions for whole runs of values, for sample loops that
    would otherwise call log10 and pow once per sample.

    Both conversions work in double precision (the float values widened, the
    result rounded to float once), so a result is the correctly rounded float
    of the exact value or its neighbour: within 1 ulp. They are not the bit
    patterns of the float libm functions (which round twice in the
    20 * log10 (x) form and are themselves not always correctly rounded).

    There are two paths, SSE2 (the x86-64 baseline) and AVX2 with FMA, the
    latter chosen at run time where the processor has it; one machine always
    takes the same one. The fused multiply-adds round the series differently,
    so a value can differ by 1 ulp between machines with and without them.
    Any position in a run, the tail included, goes through the same vector
    steps. Nothing here allocates or locks. */
namespace LumoraDSP::Decibels
{
/** Lowest level and gain in decibels: a level at or below it reads as it, a
    gain at or below it is silence. */
constexpr float floorDb = -100.0f;

/** In place: 20 log10 (v), not below -100; -100 where v is not above 0 (NaN
    included), +inf for +inf. */
void levelsToDb (float* values, int count) noexcept;

/** In place: 10^(g / 20) above -100 dB, else 0 (NaN included); +inf for +inf,
    and exactly 1 at 0 dB. */
void dbToGains (float* values, int count) noexcept;

/** One value through the run conversions (for callers outside sample loops
    that must agree with them). */
float levelToDb (float level) noexcept;
float dbToGain (float gainDb) noexcept;

namespace detail
{
/** The SSE2 path (the scalar libm form where SSE2 is missing). */
void levelsToDbBaseline (float* values, int count) noexcept;
void dbToGainsBaseline (float* values, int count) noexcept;

/** The AVX2 + FMA path; false, with the values untouched, where the processor
    lacks it. */
bool levelsToDbAvx2 (float* values, int count) noexcept;
bool dbToGainsAvx2 (float* values, int count) noexcept;
} // namespace detail
} // namespace LumoraDSP::Decibels
