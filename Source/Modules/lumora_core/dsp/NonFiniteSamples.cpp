#include "lumora_core/dsp/NonFiniteSamples.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
 #include <emmintrin.h>
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
 #include <immintrin.h>
 #define LUMORA_NON_FINITE_AVX2 1
#else
 #define LUMORA_NON_FINITE_AVX2 0
#endif

namespace LumoraDSP::Samples
{
namespace
{
constexpr uint32_t exponentBits = 0x7f800000u;
constexpr uint32_t magnitudeBits = 0x7fffffffu;

/** What a cleaning pass catches and what it leaves of a caught sample: a
    sample is caught when its exponent is all ones or equals alsoCaught (all
    ones again to catch nothing more, 0 for the subnormals too), and keeps only
    its bits outside cleared (the magnitude for a zero of the same sign, every
    bit for +0). */
struct Rule
{
    uint32_t alsoCaught;
    uint32_t cleared;
};

constexpr Rule nonFiniteAndSubnormal { 0u, magnitudeBits };
constexpr Rule infiniteAndNaN { exponentBits, 0xffffffffu };

inline float cleaned (float value, Rule rule) noexcept
{
    uint32_t bits;
    std::memcpy (&bits, &value, sizeof bits);
    const uint32_t exponent = bits & exponentBits;
    const uint32_t bad = (uint32_t) 0 - (uint32_t) (exponent == exponentBits || exponent == rule.alsoCaught);
    bits &= ~(bad & rule.cleared);
    std::memcpy (&value, &bits, sizeof bits);
    return value;
}

#if LUMORA_NON_FINITE_AVX2
/** Eight samples a step where the processor has AVX2; returns how many it did. */
__attribute__ ((target ("avx2"))) int copyCleaningAvx2 (float* destination, const float* source, int count, Rule rule) noexcept
{
    const __m256i exponent = _mm256_set1_epi32 ((int) exponentBits);
    const __m256i cleared = _mm256_set1_epi32 ((int) rule.cleared);
    const __m256i alsoCaught = _mm256_set1_epi32 ((int) rule.alsoCaught);
    int i = 0;

    for (; i + 8 <= count; i += 8)
    {
        const __m256i v = _mm256_loadu_si256 (reinterpret_cast<const __m256i*> (source + i));
        const __m256i e = _mm256_and_si256 (v, exponent);
        const __m256i bad = _mm256_or_si256 (_mm256_cmpeq_epi32 (e, exponent), _mm256_cmpeq_epi32 (e, alsoCaught));
        _mm256_storeu_si256 (reinterpret_cast<__m256i*> (destination + i), _mm256_andnot_si256 (_mm256_and_si256 (bad, cleared), v));
    }

    return i;
}

bool detectAvx2() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports ("avx2") != 0;
}

// A call made before this is set (from another file's static initialiser)
// takes the SSE2 steps, with the same result.
const bool processorHasAvx2 = detectAvx2();
#endif

void copyCleaning (float* destination, const float* source, int count, Rule rule) noexcept
{
    int i = 0;

#if LUMORA_NON_FINITE_AVX2
    if (processorHasAvx2)
        i = copyCleaningAvx2 (destination, source, count, rule);
#endif

#if defined(__SSE2__)
    const __m128i exponent = _mm_set1_epi32 ((int) exponentBits);
    const __m128i cleared = _mm_set1_epi32 ((int) rule.cleared);
    const __m128i alsoCaught = _mm_set1_epi32 ((int) rule.alsoCaught);

    for (; i + 4 <= count; i += 4)
    {
        const __m128i v = _mm_castps_si128 (_mm_loadu_ps (source + i));
        const __m128i e = _mm_and_si128 (v, exponent);
        const __m128i bad = _mm_or_si128 (_mm_cmpeq_epi32 (e, exponent), _mm_cmpeq_epi32 (e, alsoCaught));
        _mm_storeu_ps (destination + i, _mm_castsi128_ps (_mm_andnot_si128 (_mm_and_si128 (bad, cleared), v)));
    }
#endif

    for (; i < count; ++i)
        destination[i] = cleaned (source[i], rule);
}
} // namespace

void copyZeroingNonFinite (float* destination, const float* source, int count) noexcept
{
    copyCleaning (destination, source, count, nonFiniteAndSubnormal);
}

void copyZeroingInfiniteAndNaN (float* destination, const float* source, int count) noexcept
{
    copyCleaning (destination, source, count, infiniteAndNaN);
}

void zeroNonFinite (float* samples, int count) noexcept
{
    copyZeroingNonFinite (samples, samples, count);
}
} // namespace LumoraDSP::Samples
