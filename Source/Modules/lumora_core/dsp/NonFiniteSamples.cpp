#include "lumora_core/dsp/NonFiniteSamples.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
 #include <emmintrin.h>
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
} // namespace

void copyZeroingNonFinite (float* destination, const float* source, int count) noexcept
{
    int i = 0;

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
