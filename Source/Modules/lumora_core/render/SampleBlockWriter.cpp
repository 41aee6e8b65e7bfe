#include "lumora_core/render/SampleBlockWriter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define LUMORA_SAMPLE_WRITER_SSE2 1
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define LUMORA_SAMPLE_WRITER_AVX2 1
#endif

namespace lumora
{
namespace
{
/** Integer frames per writer call: writeFromFloatArrays's scratch of 4096
    samples shared by the channels. */
constexpr int scratchSamples = 4096;

/** 1.5 * 2^52: adding it to a double of magnitude below 2^31 leaves the value
    rounded to an integer (to nearest, ties to even) in the low 32 bits of the
    mantissa. This is juce::roundToInt's rule. */
constexpr double roundingBias = 6755399441055744.0;
constexpr double fullScale = static_cast<double> (std::numeric_limits<int>::max());

inline int convertOne (float sample) noexcept
{
    const double value = sample;
    if (value <= -1.0)
        return std::numeric_limits<int>::min();
    if (value >= 1.0)
        return std::numeric_limits<int>::max();

    const double biased = (fullScale * value) + roundingBias;
    std::uint64_t bits;
    std::memcpy (&bits, &biased, sizeof (bits));
    return static_cast<int> (static_cast<std::uint32_t> (bits));
}

#if LUMORA_SAMPLE_WRITER_SSE2
/** The low 32 bits of both 64-bit lanes, in lanes 0 and 1. */
inline __m128i lowWords (__m128i value) noexcept
{
    return _mm_shuffle_epi32 (value, _MM_SHUFFLE (3, 3, 2, 0));
}

inline __m128i convertTwo (__m128d value) noexcept
{
    const auto biased = _mm_add_pd (_mm_mul_pd (value, _mm_set1_pd (fullScale)), _mm_set1_pd (roundingBias));
    const auto low = lowWords (_mm_castpd_si128 (_mm_cmple_pd (value, _mm_set1_pd (-1.0))));
    const auto high = lowWords (_mm_castpd_si128 (_mm_cmpge_pd (value, _mm_set1_pd (1.0))));
    const auto rounded = lowWords (_mm_castpd_si128 (biased));

    const auto clamped = _mm_or_si128 (_mm_and_si128 (low, _mm_set1_epi32 (std::numeric_limits<int>::min())),
                                       _mm_and_si128 (high, _mm_set1_epi32 (std::numeric_limits<int>::max())));
    return _mm_or_si128 (clamped, _mm_andnot_si128 (_mm_or_si128 (low, high), rounded));
}
#endif

#if LUMORA_SAMPLE_WRITER_AVX2
/** The SSE2 steps on four lanes: the same double operations, the same
    clamping, the low 32 bits of each lane gathered. */
__attribute__ ((target ("avx2"))) void convertAvx2 (const float* source, int* destination, int numSamples) noexcept
{
    const auto scale = _mm256_set1_pd (fullScale);
    const auto bias = _mm256_set1_pd (roundingBias);
    const auto minusOne = _mm256_set1_pd (-1.0);
    const auto plusOne = _mm256_set1_pd (1.0);
    const auto lowest = _mm256_set1_epi64x (static_cast<std::int64_t> (0x80000000u));
    const auto highest = _mm256_set1_epi64x (std::numeric_limits<int>::max());
    const auto lowWordsOfLanes = _mm256_setr_epi32 (0, 2, 4, 6, 0, 2, 4, 6);

    int i = 0;
    for (; i + 4 <= numSamples; i += 4)
    {
        const auto value = _mm256_cvtps_pd (_mm_loadu_ps (source + i));
        auto bits = _mm256_castpd_si256 (_mm256_add_pd (_mm256_mul_pd (value, scale), bias));
        bits = _mm256_blendv_epi8 (bits, lowest, _mm256_castpd_si256 (_mm256_cmp_pd (value, minusOne, _CMP_LE_OS)));
        bits = _mm256_blendv_epi8 (bits, highest, _mm256_castpd_si256 (_mm256_cmp_pd (value, plusOne, _CMP_GE_OS)));
        const auto packed = _mm256_permutevar8x32_epi32 (bits, lowWordsOfLanes);
        _mm_storeu_si128 (reinterpret_cast<__m128i*> (destination + i), _mm256_castsi256_si128 (packed));
    }
    for (; i < numSamples; ++i)
        destination[i] = convertOne (source[i]);
}

bool processorHasAvx2() noexcept
{
    static const bool has = __builtin_cpu_supports ("avx2") != 0;
    return has;
}
#endif

/** Rounds full-scale integers to the nearest step of a word length below 32
    bits, ties to even, largest step at the top. The writers of WAV, AIFF and
    FLAC keep the top bits of each integer and drop the rest, which truncates:
    a bias of half a step downwards and an error that follows the signal.
    Rounded here, the bits they drop are zero. */
void roundToWordLengthScalar (int* samples, int numSamples, int bits) noexcept
{
    const int shift = 32 - bits;
    const std::int64_t step = std::int64_t (1) << shift;
    const std::int64_t half = step >> 1;
    const std::int64_t top = (std::int64_t (std::numeric_limits<int>::max()) >> shift) << shift;
    for (int i = 0; i < numSamples; ++i)
    {
        const std::int64_t value = samples[i];
        const std::int64_t below = value >> shift; // floor
        const std::int64_t rest = value - (below << shift);
        const std::int64_t nearest = below + ((rest > half || (rest == half && (below & 1) != 0)) ? 1 : 0);
        samples[i] = static_cast<int> (std::min (nearest << shift, top));
    }
}

#if LUMORA_SAMPLE_WRITER_AVX2
/** The scalar steps on eight 32-bit lanes. Nothing needs 64 bits: the step
    count (value >> shift, plus one) stays below 2^(32 - shift), and capping
    it at INT_MAX >> shift before shifting back is the scalar form's cap at
    the top step. */
__attribute__ ((target ("avx2"))) void roundToWordLengthAvx2Run (int* samples, int numSamples, int bits) noexcept
{
    const int shift = 32 - bits;
    const auto restMask = _mm256_set1_epi32 ((1 << shift) - 1);
    const auto half = _mm256_set1_epi32 (1 << (shift - 1));
    const auto one = _mm256_set1_epi32 (1);
    const auto topSteps = _mm256_set1_epi32 (std::numeric_limits<int>::max() >> shift);
    const auto count = _mm_cvtsi32_si128 (shift);

    int i = 0;
    for (; i + 8 <= numSamples; i += 8)
    {
        auto* lane = reinterpret_cast<__m256i*> (samples + i);
        const auto value = _mm256_loadu_si256 (lane);
        const auto below = _mm256_sra_epi32 (value, count);
        const auto rest = _mm256_and_si256 (value, restMask);
        const auto odd = _mm256_cmpeq_epi32 (_mm256_and_si256 (below, one), one);
        const auto up = _mm256_or_si256 (_mm256_cmpgt_epi32 (rest, half),
                                         _mm256_and_si256 (_mm256_cmpeq_epi32 (rest, half), odd));
        const auto nearest = _mm256_min_epi32 (_mm256_sub_epi32 (below, up), topSteps); // up is -1 where rounding up
        _mm256_storeu_si256 (lane, _mm256_sll_epi32 (nearest, count));
    }
    roundToWordLengthScalar (samples + i, numSamples - i, bits);
}
#endif

void roundToWordLength (int* samples, int numSamples, int bits) noexcept
{
    if (! detail::roundToWordLengthAvx2 (samples, numSamples, bits))
        roundToWordLengthScalar (samples, numSamples, bits);
}

/** The word length whose steps the integers are rounded to, or 0 to pass
    them as they are: 32-bit words keep every bit, and the Ogg Vorbis encoder
    turns the full-scale integers back into floats. */
int wordLengthToRoundTo (const juce::AudioFormatWriter& writer) noexcept
{
    const int bits = writer.getBitsPerSample();
    if (bits < 8 || bits >= 32 || writer.getFormatName().containsIgnoreCase ("ogg"))
        return 0;
    return bits;
}
} // namespace

namespace detail
{
bool convertFloatsToFullScaleIntsAvx2 (const float* source, int* destination, int numSamples) noexcept
{
#if LUMORA_SAMPLE_WRITER_AVX2
    if (processorHasAvx2())
    {
        convertAvx2 (source, destination, numSamples);
        return true;
    }
#endif
    juce::ignoreUnused (source, destination, numSamples);
    return false;
}

bool roundToWordLengthAvx2 (int* samples, int numSamples, int bits) noexcept
{
#if LUMORA_SAMPLE_WRITER_AVX2
    if (processorHasAvx2())
    {
        roundToWordLengthAvx2Run (samples, numSamples, bits);
        return true;
    }
#endif
    juce::ignoreUnused (samples, numSamples, bits);
    return false;
}

void roundToWordLengthPortable (int* samples, int numSamples, int bits) noexcept
{
    roundToWordLengthScalar (samples, numSamples, bits);
}

void convertFloatsToFullScaleIntsSse2 (const float* source, int* destination, int numSamples) noexcept
{
    int i = 0;
#if LUMORA_SAMPLE_WRITER_SSE2
    for (; i + 4 <= numSamples; i += 4)
    {
        const auto samples = _mm_loadu_ps (source + i);
        const auto first = convertTwo (_mm_cvtps_pd (samples));
        const auto second = convertTwo (_mm_cvtps_pd (_mm_movehl_ps (samples, samples)));
        _mm_storeu_si128 (reinterpret_cast<__m128i*> (destination + i), _mm_unpacklo_epi64 (first, second));
    }
#endif
    for (; i < numSamples; ++i)
        destination[i] = convertOne (source[i]);
}
} // namespace detail

void convertFloatsToFullScaleInts (const float* source, int* destination, int numSamples) noexcept
{
    if (! detail::convertFloatsToFullScaleIntsAvx2 (source, destination, numSamples))
        detail::convertFloatsToFullScaleIntsSse2 (source, destination, numSamples);
}

SampleBlockWriter::SampleBlockWriter()
    : scratch (static_cast<size_t> (scratchSamples)),
      pointers (256, nullptr)
{
}

bool SampleBlockWriter::write (juce::AudioFormatWriter& writer, const float* const* channels, int numChannels, int numSamples)
{
    if (numSamples <= 0)
        return true;

    if (writer.isFloatingPoint())
        return writer.write (reinterpret_cast<const int**> (const_cast<const float**> (channels)), numSamples);

    numChannels = std::max (0, numChannels);
    if (pointers.size() < static_cast<size_t> (numChannels) + 1)
        pointers.resize (static_cast<size_t> (numChannels) + 1, nullptr);

    const int framesPerCall = std::max (1, scratchSamples / std::max (1, numChannels));
    if (scratch.size() < static_cast<size_t> (framesPerCall) * static_cast<size_t> (numChannels))
        scratch.resize (static_cast<size_t> (framesPerCall) * static_cast<size_t> (numChannels));

    for (int ch = 0; ch < numChannels; ++ch)
        pointers[static_cast<size_t> (ch)] = scratch.data() + static_cast<size_t> (ch) * static_cast<size_t> (framesPerCall);
    pointers[static_cast<size_t> (numChannels)] = nullptr;

    const int wordLength = wordLengthToRoundTo (writer);
    for (int start = 0; start < numSamples;)
    {
        const int count = std::min (numSamples - start, framesPerCall);
        for (int ch = 0; ch < numChannels; ++ch)
        {
            convertFloatsToFullScaleInts (channels[ch] + start, pointers[static_cast<size_t> (ch)], count);
            if (wordLength > 0)
                roundToWordLength (pointers[static_cast<size_t> (ch)], count, wordLength);
        }

        if (! writer.write (const_cast<const int**> (pointers.data()), count))
            return false;
        start += count;
    }
    return true;
}
} // namespace lumora
