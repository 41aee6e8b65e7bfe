#include "lumora_core/dsp/DecibelConversion.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define LUMORA_DECIBELS_SSE2 1
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define LUMORA_DECIBELS_AVX2 1
#endif

namespace LumoraDSP::Decibels
{
namespace
{
/*  How the conversions are built (all in double precision).

    Logarithm. A positive double v = 2^k * m with m in [0.70703125, 1.4140625):
    the exponent and mantissa fields are read after adding the distance from
    the bits of 0.70703125 to those of 1.0, so that a mantissa from 1.4140625
    up carries into the exponent and comes back halved. Then
        ln m = 2 atanh (s),  s = (m - 1) / (m + 1),  |s| <= 0.1716,
        atanh (s) = s (1 + s^2/3 + s^4/5 + ... ),
    the Taylor series of atanh, kept to the s^12/13 term: the first term left
    out is below (0.1716^2)^7 / 15 < 1.3e-12 of the sum. m - 1 is exact, so the
    relative error stays of that order for v near 1 as well.
        20 log10 v = (k ln 2 + ln m) * 20 / ln 10.

    Exponential. 10^(g / 20) = 2^y, y = g * log2 (10) / 20, split into the
    nearest integer n and r = y - n in [-0.5, 0.5] (both exact):
        2^y = 2^n * e^u,  u = r ln 2,  |u| <= 0.3466,
    e^u by its Taylor series to the u^9/9! term; the first term left out is
    below 0.3466^10 / 10! * e^0.3466 < 1e-11 relative. 2^n is built in the
    exponent field; y is held to [-200, 200] first, which keeps 2^n a normal
    double while every float result beyond it is 0 or +inf anyway.

    An error near 1e-11 of the value before the single rounding to float
    means the float is the correctly rounded one except within 1e-11 of a
    halfway point, where it is its neighbour. The constants are the doubles
    nearest ln 2, 20 / ln 10 and log2 (10) / 20 (worked out to 200 bits). */

constexpr double ln2 = 0x1.62e42fefa39efp-1;
constexpr double twentyOverLn10 = 0x1.15f2ced384f29p+3;
constexpr double log2Of10Over20 = 0x1.542a5a12e1c5bp-3;

constexpr std::int64_t splitBits = 0x3FE6A00000000000;   // 0.70703125
constexpr std::int64_t oneBits = 0x3FF0000000000000;     // 1.0
constexpr std::int64_t mantissaMask = 0x000FFFFFFFFFFFFF;
constexpr std::int64_t twoTo52Bits = 0x4330000000000000; // 2^52
constexpr double twoTo52 = 4503599627370496.0;

/** 1.5 * 2^52: adding it to a double of magnitude below 2^51 rounds it to an
    integer held in the low bits of the mantissa. */
constexpr double roundingBias = 6755399441055744.0;
constexpr std::int64_t roundingBiasBits = 0x4338000000000000;

constexpr double exponentLimit = 200.0;

/** 1/13, 1/11, ..., 1/3, 1: the atanh series in s^2, highest term first. */
constexpr double atanhTerms[] = { 1.0 / 13.0, 1.0 / 11.0, 1.0 / 9.0, 1.0 / 7.0, 1.0 / 5.0, 1.0 / 3.0, 1.0 };

/** 1/9!, 1/8!, ..., 1/1!, 1: the exponential series, highest term first. */
constexpr double expTerms[] = { 1.0 / 362880.0, 1.0 / 40320.0, 1.0 / 5040.0, 1.0 / 720.0, 1.0 / 120.0,
                                1.0 / 24.0,     1.0 / 6.0,     1.0 / 2.0,    1.0,         1.0 };

constexpr int lanes = 4;

/** A run four values at a time; a partial four at the end is padded (with a
    value the steps take without trouble) and goes through the same step, so
    that a value's result does not depend on its place in the run. Written as
    a macro so that each path's loop is compiled for that path's instructions. */
#define LUMORA_DECIBELS_RUN_IN_FOURS(values, count, padding, step)                  \
    {                                                                               \
        int i = 0;                                                                  \
        for (; i + lanes <= (count); i += lanes)                                    \
            step ((values) + i);                                                    \
        if (i < (count))                                                            \
        {                                                                           \
            float tail[lanes] = { padding, padding, padding, padding };             \
            std::memcpy (tail, (values) + i, sizeof (float) * (size_t) ((count) - i)); \
            step (tail);                                                            \
            std::memcpy ((values) + i, tail, sizeof (float) * (size_t) ((count) - i)); \
        }                                                                           \
    }

#if LUMORA_DECIBELS_SSE2
//==============================================================================
inline __m128d dbOfLevelSse2 (__m128d v) noexcept
{
    const __m128i bits = _mm_add_epi64 (_mm_castpd_si128 (v), _mm_set1_epi64x (oneBits - splitBits));
    const __m128d exponentPlus52 = _mm_castsi128_pd (_mm_or_si128 (_mm_srli_epi64 (bits, 52), _mm_set1_epi64x (twoTo52Bits)));
    const __m128d k = _mm_sub_pd (exponentPlus52, _mm_set1_pd (twoTo52 + 1023.0));
    const __m128d m = _mm_castsi128_pd (_mm_add_epi64 (_mm_and_si128 (bits, _mm_set1_epi64x (mantissaMask)), _mm_set1_epi64x (splitBits)));

    const __m128d f = _mm_sub_pd (m, _mm_set1_pd (1.0));
    const __m128d s = _mm_div_pd (f, _mm_add_pd (f, _mm_set1_pd (2.0)));
    const __m128d z = _mm_mul_pd (s, s);

    __m128d p = _mm_set1_pd (atanhTerms[0]);
    for (size_t t = 1; t < std::size (atanhTerms); ++t)
        p = _mm_add_pd (_mm_mul_pd (p, z), _mm_set1_pd (atanhTerms[t]));

    const __m128d lnM = _mm_mul_pd (_mm_add_pd (s, s), p);
    const __m128d ln = _mm_add_pd (_mm_mul_pd (k, _mm_set1_pd (ln2)), lnM);
    return _mm_mul_pd (ln, _mm_set1_pd (twentyOverLn10));
}

inline __m128d gainOfDbSse2 (__m128d g) noexcept
{
    __m128d y = _mm_mul_pd (g, _mm_set1_pd (log2Of10Over20));
    y = _mm_min_pd (_mm_max_pd (y, _mm_set1_pd (-exponentLimit)), _mm_set1_pd (exponentLimit));

    const __m128d biased = _mm_add_pd (y, _mm_set1_pd (roundingBias));
    const __m128d n = _mm_sub_pd (biased, _mm_set1_pd (roundingBias));
    const __m128d u = _mm_mul_pd (_mm_sub_pd (y, n), _mm_set1_pd (ln2));

    __m128d p = _mm_set1_pd (expTerms[0]);
    for (size_t t = 1; t < std::size (expTerms); ++t)
        p = _mm_add_pd (_mm_mul_pd (p, u), _mm_set1_pd (expTerms[t]));

    const __m128i exponent = _mm_sub_epi64 (_mm_castpd_si128 (biased), _mm_set1_epi64x (roundingBiasBits - 1023));
    const __m128d scale = _mm_castsi128_pd (_mm_slli_epi64 (exponent, 52));
    return _mm_mul_pd (p, scale);
}

/** The float rules around the double steps, shared by both paths. */
inline __m128 levelRulesBefore (__m128 x, __m128& usable, __m128& infinite, __m128& positive) noexcept
{
    positive = _mm_cmpgt_ps (x, _mm_setzero_ps());
    infinite = _mm_cmpeq_ps (x, _mm_set1_ps (std::numeric_limits<float>::infinity()));
    usable = _mm_andnot_ps (infinite, positive);
    return _mm_or_ps (_mm_and_ps (usable, x), _mm_andnot_ps (usable, _mm_set1_ps (1.0f)));
}

inline __m128 levelRulesAfter (__m128 db, __m128 usable, __m128 infinite, __m128 positive) noexcept
{
    db = _mm_max_ps (db, _mm_set1_ps (floorDb));
    return _mm_or_ps (_mm_and_ps (usable, db),
                      _mm_or_ps (_mm_and_ps (infinite, _mm_set1_ps (std::numeric_limits<float>::infinity())),
                                 _mm_andnot_ps (positive, _mm_set1_ps (floorDb))));
}

inline void levelsToDbStepSse2 (float* p) noexcept
{
    __m128 usable, infinite, positive;
    const __m128 x = levelRulesBefore (_mm_loadu_ps (p), usable, infinite, positive);
    const __m128 low = _mm_cvtpd_ps (dbOfLevelSse2 (_mm_cvtps_pd (x)));
    const __m128 high = _mm_cvtpd_ps (dbOfLevelSse2 (_mm_cvtps_pd (_mm_movehl_ps (x, x))));
    _mm_storeu_ps (p, levelRulesAfter (_mm_movelh_ps (low, high), usable, infinite, positive));
}

inline void dbToGainsStepSse2 (float* p) noexcept
{
    const __m128 g = _mm_loadu_ps (p);
    const __m128 audible = _mm_cmpgt_ps (g, _mm_set1_ps (floorDb));
    const __m128 x = _mm_and_ps (audible, g);
    const __m128 low = _mm_cvtpd_ps (gainOfDbSse2 (_mm_cvtps_pd (x)));
    const __m128 high = _mm_cvtpd_ps (gainOfDbSse2 (_mm_cvtps_pd (_mm_movehl_ps (x, x))));
    _mm_storeu_ps (p, _mm_and_ps (audible, _mm_movelh_ps (low, high)));
}

void levelsToDbSse2 (float* values, int count) noexcept
    LUMORA_DECIBELS_RUN_IN_FOURS (values, count, 1.0f, levelsToDbStepSse2)

void dbToGainsSse2 (float* values, int count) noexcept
    LUMORA_DECIBELS_RUN_IN_FOURS (values, count, 0.0f, dbToGainsStepSse2)
#endif

#if LUMORA_DECIBELS_AVX2
//==============================================================================
/** The SSE2 steps on four doubles, the multiply-adds fused. */
__attribute__ ((target ("avx2,fma"))) inline __m256d dbOfLevelAvx2 (__m256d v) noexcept
{
    const __m256i bits = _mm256_add_epi64 (_mm256_castpd_si256 (v), _mm256_set1_epi64x (oneBits - splitBits));
    const __m256d exponentPlus52 = _mm256_castsi256_pd (_mm256_or_si256 (_mm256_srli_epi64 (bits, 52), _mm256_set1_epi64x (twoTo52Bits)));
    const __m256d k = _mm256_sub_pd (exponentPlus52, _mm256_set1_pd (twoTo52 + 1023.0));
    const __m256d m = _mm256_castsi256_pd (_mm256_add_epi64 (_mm256_and_si256 (bits, _mm256_set1_epi64x (mantissaMask)),
                                                             _mm256_set1_epi64x (splitBits)));

    const __m256d f = _mm256_sub_pd (m, _mm256_set1_pd (1.0));
    const __m256d s = _mm256_div_pd (f, _mm256_add_pd (f, _mm256_set1_pd (2.0)));
    const __m256d z = _mm256_mul_pd (s, s);

    __m256d p = _mm256_set1_pd (atanhTerms[0]);
    for (size_t t = 1; t < std::size (atanhTerms); ++t)
        p = _mm256_fmadd_pd (p, z, _mm256_set1_pd (atanhTerms[t]));

    const __m256d lnM = _mm256_mul_pd (_mm256_add_pd (s, s), p);
    const __m256d ln = _mm256_fmadd_pd (k, _mm256_set1_pd (ln2), lnM);
    return _mm256_mul_pd (ln, _mm256_set1_pd (twentyOverLn10));
}

__attribute__ ((target ("avx2,fma"))) inline __m256d gainOfDbAvx2 (__m256d g) noexcept
{
    __m256d y = _mm256_mul_pd (g, _mm256_set1_pd (log2Of10Over20));
    y = _mm256_min_pd (_mm256_max_pd (y, _mm256_set1_pd (-exponentLimit)), _mm256_set1_pd (exponentLimit));

    const __m256d biased = _mm256_add_pd (y, _mm256_set1_pd (roundingBias));
    const __m256d n = _mm256_sub_pd (biased, _mm256_set1_pd (roundingBias));
    const __m256d u = _mm256_mul_pd (_mm256_sub_pd (y, n), _mm256_set1_pd (ln2));

    __m256d p = _mm256_set1_pd (expTerms[0]);
    for (size_t t = 1; t < std::size (expTerms); ++t)
        p = _mm256_fmadd_pd (p, u, _mm256_set1_pd (expTerms[t]));

    const __m256i exponent = _mm256_sub_epi64 (_mm256_castpd_si256 (biased), _mm256_set1_epi64x (roundingBiasBits - 1023));
    const __m256d scale = _mm256_castsi256_pd (_mm256_slli_epi64 (exponent, 52));
    return _mm256_mul_pd (p, scale);
}

__attribute__ ((target ("avx2,fma"))) inline void levelsToDbStepAvx2 (float* p) noexcept
{
    __m128 usable, infinite, positive;
    const __m128 x = levelRulesBefore (_mm_loadu_ps (p), usable, infinite, positive);
    const __m128 db = _mm256_cvtpd_ps (dbOfLevelAvx2 (_mm256_cvtps_pd (x)));
    _mm_storeu_ps (p, levelRulesAfter (db, usable, infinite, positive));
}

__attribute__ ((target ("avx2,fma"))) inline void dbToGainsStepAvx2 (float* p) noexcept
{
    const __m128 g = _mm_loadu_ps (p);
    const __m128 audible = _mm_cmpgt_ps (g, _mm_set1_ps (floorDb));
    const __m128 gain = _mm256_cvtpd_ps (gainOfDbAvx2 (_mm256_cvtps_pd (_mm_and_ps (audible, g))));
    _mm_storeu_ps (p, _mm_and_ps (audible, gain));
}

__attribute__ ((target ("avx2,fma"))) void levelsToDbAvx2Run (float* values, int count) noexcept
    LUMORA_DECIBELS_RUN_IN_FOURS (values, count, 1.0f, levelsToDbStepAvx2)

__attribute__ ((target ("avx2,fma"))) void dbToGainsAvx2Run (float* values, int count) noexcept
    LUMORA_DECIBELS_RUN_IN_FOURS (values, count, 0.0f, dbToGainsStepAvx2)

bool detectAvx2Fma() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports ("avx2") != 0 && __builtin_cpu_supports ("fma") != 0;
}

const bool hasAvx2Fma = detectAvx2Fma();
#endif

#undef LUMORA_DECIBELS_RUN_IN_FOURS
} // namespace

//==============================================================================
namespace detail
{
void levelsToDbBaseline (float* values, int count) noexcept
{
#if LUMORA_DECIBELS_SSE2
    levelsToDbSse2 (values, count);
#else
    for (int i = 0; i < count; ++i)
    {
        const float v = values[i];
        values[i] = ! (v > 0.0f) ? floorDb : std::max (20.0f * std::log10 (v), floorDb);
    }
#endif
}

void dbToGainsBaseline (float* values, int count) noexcept
{
#if LUMORA_DECIBELS_SSE2
    dbToGainsSse2 (values, count);
#else
    for (int i = 0; i < count; ++i)
    {
        const float g = values[i];
        values[i] = g == 0.0f ? 1.0f : (g > floorDb ? std::pow (10.0f, g * 0.05f) : 0.0f);
    }
#endif
}

bool levelsToDbAvx2 ([[maybe_unused]] float* values, [[maybe_unused]] int count) noexcept
{
#if LUMORA_DECIBELS_AVX2
    if (hasAvx2Fma)
    {
        levelsToDbAvx2Run (values, count);
        return true;
    }
#endif
    return false;
}

bool dbToGainsAvx2 ([[maybe_unused]] float* values, [[maybe_unused]] int count) noexcept
{
#if LUMORA_DECIBELS_AVX2
    if (hasAvx2Fma)
    {
        dbToGainsAvx2Run (values, count);
        return true;
    }
#endif
    return false;
}
} // namespace detail

void levelsToDb (float* values, int count) noexcept
{
    if (! detail::levelsToDbAvx2 (values, count))
        detail::levelsToDbBaseline (values, count);
}

void dbToGains (float* values, int count) noexcept
{
    if (! detail::dbToGainsAvx2 (values, count))
        detail::dbToGainsBaseline (values, count);
}

float levelToDb (float level) noexcept
{
    levelsToDb (&level, 1);
    return level;
}

float dbToGain (float gainDb) noexcept
{
    dbToGains (&gainDb, 1);
    return gainDb;
}
} // namespace LumoraDSP::Decibels
