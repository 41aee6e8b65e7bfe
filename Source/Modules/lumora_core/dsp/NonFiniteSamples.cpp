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

inline float cleaned (float value) noexcept
{
    uint32_t bits;
    std::memcpy (&bits, &value, sizeof bits);
    const uint32_t exponent = bits & exponentBits;
    const uint32_t bad = (uint32_t) 0 - (uint32_t) (exponent == exponentBits || exponent == 0u);
    bits &= ~(bad & magnitudeBits);
    std::memcpy (&value, &bits, sizeof bits);
    return value;
}

#if LUMORA_NON_FINITE_AVX2
/** Eight samples a step where the processor has AVX2; returns how many it did. */
__attribute__ ((target ("avx2"))) int copyZeroingNonFiniteAvx2 (float* destination, const float* source, int count) noexcept
{
    const __m256i exponent = _mm256_set1_epi32 ((int) exponentBits);
    const __m256i magnitude = _mm256_set1_epi32 ((int) magnitudeBits);
    const __m256i zero = _mm256_setzero_si256();
    int i = 0;

    for (; i + 8 <= count; i += 8)
    {
        const __m256i v = _mm256_loadu_si256 (reinterpret_cast<const __m256i*> (source + i));
        const __m256i e = _mm256_and_si256 (v, exponent);
        const __m256i bad = _mm256_or_si256 (_mm256_cmpeq_epi32 (e, exponent), _mm256_cmpeq_epi32 (e, zero));
        _mm256_storeu_si256 (reinterpret_cast<__m256i*> (destination + i), _mm256_andnot_si256 (_mm256_and_si256 (bad, magnitude), v));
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
} // namespace

void copyZeroingNonFinite (float* destination, const float* source, int count) noexcept
{
    int i = 0;

#if LUMORA_NON_FINITE_AVX2
    if (processorHasAvx2)
        i = copyZeroingNonFiniteAvx2 (destination, source, count);
#endif

#if defined(__SSE2__)
    const __m128i exponent = _mm_set1_epi32 ((int) exponentBits);
    const __m128i magnitude = _mm_set1_epi32 ((int) magnitudeBits);
    const __m128i zero = _mm_setzero_si128();

    for (; i + 4 <= count; i += 4)
    {
        const __m128i v = _mm_castps_si128 (_mm_loadu_ps (source + i));
        const __m128i e = _mm_and_si128 (v, exponent);
        const __m128i bad = _mm_or_si128 (_mm_cmpeq_epi32 (e, exponent), _mm_cmpeq_epi32 (e, zero));
        _mm_storeu_ps (destination + i, _mm_castsi128_ps (_mm_andnot_si128 (_mm_and_si128 (bad, magnitude), v)));
    }
#endif

    for (; i < count; ++i)
        destination[i] = cleaned (source[i]);
}

void zeroNonFinite (float* samples, int count) noexcept
{
    copyZeroingNonFinite (samples, samples, count);
}
} // namespace LumoraDSP::Samples
