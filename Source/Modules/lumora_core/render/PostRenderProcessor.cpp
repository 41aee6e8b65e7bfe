#include "lumora_core/render/PostRenderProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define LUMORA_DITHER_AVX2 1
#endif

namespace dsp
{
namespace
{
constexpr float a = 0.58578640f; // 1 / (1 + sqrt(1/2))
constexpr float b = 0.41421354f; // sqrt(1/2) / (1 + sqrt(1/2))
constexpr float h = 0.29289320f; // a / 2
constexpr float p = 0.34314573f; // 1 / (1 + 2 sqrt(1/2) + 1/2)
constexpr float q = 0.24264067f; // sqrt(1/2) * p
constexpr float r = 0.17157286f; // p / 2
constexpr float w = 0.70710677f; // sqrt(1/2)
constexpr float e = 0.1f;

void monoGains (MonoDownmixMode mode, float& gl, float& gr)
{
    switch (mode)
    {
        case MonoDownmixMode::EqualPower: gl = gr = 0.70710677f; break;
        case MonoDownmixMode::Average: gl = gr = 0.5f; break;
        case MonoDownmixMode::LeftOnly: gl = 1.0f; gr = 0.0f; break;
        case MonoDownmixMode::RightOnly: gl = 0.0f; gr = 1.0f; break;
        case MonoDownmixMode::FullSum: gl = gr = 1.0f; break;
        default: gl = gr = 0.0f; break;
    }
    const float sum = gl + gr;
    if (sum > 1.0f)
    {
        gl /= sum;
        gr /= sum;
    }
}

struct Mixer
{
    const juce::AudioBuffer<float>& src;
    juce::AudioBuffer<float>& dst;
    int n;

    /** d += g * s; a source marked clear adds nothing. */
    void add (int d, int s, float g = 1.0f) const
    {
        if (d < dst.getNumChannels() && s < src.getNumChannels())
            dst.addFrom (d, 0, src, s, 0, n, g);
    }
};
} // namespace

void convertChannels (const juce::AudioBuffer<float>& source, juce::AudioBuffer<float>& destination,
                      MonoDownmixMode mode)
{
    const juce::ScopedNoDenormals noDenormals;

    // Zero the data as well as the flag: a buffer already marked clear may hold
    // stale samples that a later write to another channel would expose.
    if (! destination.hasBeenCleared())
        destination.clear();
    for (int ch = 0; ch < destination.getNumChannels(); ++ch)
        juce::FloatVectorOperations::clear (const_cast<float*> (destination.getReadPointer (ch)),
                                            destination.getNumSamples());

    const int S = source.getNumChannels();
    const int D = destination.getNumChannels();
    const int n = std::min (source.getNumSamples(), destination.getNumSamples());
    if (S == 0 || D == 0 || n <= 0)
        return;

    const Mixer m { source, destination, n };

    if (S == D)
    {
        for (int c = 0; c < S; ++c)
            m.add (c, c);
    }
    else if (S == 2 && D == 1)
    {
        float gl = 0.0f, gr = 0.0f;
        monoGains (mode, gl, gr);
        auto* out = destination.getWritePointer (0);
        juce::FloatVectorOperations::copyWithMultiply (out, source.getReadPointer (0), gl, n);
        juce::FloatVectorOperations::addWithMultiply (out, source.getReadPointer (1), gr, n);
    }
    else if (S == 1 && D == 2)
    {
        m.add (0, 0);
        m.add (1, 0);
    }
    else if (S >= 7 && D == 2)
    {
        m.add (0, 0, p); m.add (0, 2, q); m.add (0, 4, q); m.add (0, 6, r);
        m.add (1, 1, p); m.add (1, 2, q); m.add (1, 5, q); m.add (1, S >= 8 ? 7 : 6, r);
    }
    else if (S >= 7 && D == 4)
    {
        m.add (0, 0, a); m.add (0, 2, b);
        m.add (1, 1, a); m.add (1, 2, b);
        m.add (2, 4, a); m.add (2, 6, b);
        m.add (3, 5, a);
        if (S >= 8)
            m.add (3, 7, b);
    }
    else if (S >= 7 && D == 6)
    {
        for (int c = 0; c < 4; ++c)
            m.add (c, c, a);
        m.add (4, 4, a); m.add (4, 6, b);
        m.add (5, 5, a);
        if (S >= 8)
            m.add (5, 7, b);
    }
    else if (S == 6 && D == 4)
    {
        m.add (0, 0, a); m.add (0, 2, b);
        m.add (1, 1, a); m.add (1, 2, b);
        m.add (2, 4, a);
        m.add (3, 5, a);
    }
    else if (S == 6 && D == 2)
    {
        m.add (0, 0, b); m.add (0, 2, h); m.add (0, 4, h);
        m.add (1, 1, b); m.add (1, 2, h); m.add (1, 5, h);
    }
    else if (S == 4 && D == 2)
    {
        m.add (0, 0, a); m.add (0, 2, b);
        m.add (1, 1, a); m.add (1, 3, b);
    }
    else if (S == 3 && D == 2)
    {
        m.add (0, 0, a); m.add (0, 2, b);
        m.add (1, 1, a); m.add (1, 2, b);
    }
    else if (S == 2 && D == 4)
    {
        m.add (0, 0); m.add (1, 1); m.add (2, 0); m.add (3, 1);
    }
    else if (S == 6 && (D == 7 || D >= 8))
    {
        for (int c = 0; c < 6; ++c)
            m.add (c, c);
        m.add (6, 4);
        m.add (7, 5);
        for (int k = 8; k < D; ++k)
            m.add (k, k % 6);
    }
    else if (S == 4 && (D == 6 || D == 8))
    {
        m.add (0, 0); m.add (1, 1);
        m.add (2, 0, w); m.add (2, 1, w);
        m.add (3, 0, e); m.add (3, 1, e);
        m.add (4, 2); m.add (5, 3);
        if (D == 8)
        {
            m.add (6, 2);
            m.add (7, 3);
        }
    }
    else if (S == 4 && (D == 5 || D == 7 || D >= 9))
    {
        m.add (0, 0); m.add (1, 1);
        m.add (2, 0, w); m.add (2, 1, w);
        m.add (3, 0, e); m.add (3, 1, e);
        m.add (4, 2);
        m.add (5, 3); m.add (6, 2); m.add (7, 3);
        for (int k = 8; k < D; ++k)
            m.add (k, k % 4);
    }
    else if (S == 2 && (D == 3 || D >= 5))
    {
        m.add (0, 0); m.add (1, 1);
        m.add (2, 0, w); m.add (2, 1, w);
        m.add (3, 0, e); m.add (3, 1, e);
        m.add (4, 0); m.add (5, 1); m.add (6, 0); m.add (7, 1);
        for (int k = 8; k < D; ++k)
            m.add (k, k % 2);
    }
    else if (S == 1 && D == 4)
    {
        for (int c = 0; c < 4; ++c)
            m.add (c, 0);
    }
    else if (S == 1 && (D == 3 || D >= 5))
    {
        m.add (0, 0); m.add (1, 0); m.add (2, 0);
        m.add (3, 0, e);
        for (int k = 4; k < D; ++k)
            m.add (k, 0);
    }
    else if (S >= 3 && D == 1)
    {
        const float g = 1.0f / static_cast<float> (S);
        for (int c = 0; c < S; ++c)
            m.add (0, c, g);
    }
    else
    {
        for (int c = 0; c < std::min (S, D); ++c)
            m.add (c, c);
    }
}

void convertChannels (const juce::AudioBuffer<float>& source, juce::AudioBuffer<float>& destination,
                      int numFrames, MonoDownmixMode mode)
{
    const int n = std::max (0, std::min ({ numFrames, source.getNumSamples(), destination.getNumSamples() }));
    // Views share the channel data; up to 32 channels need no allocation.
    const juce::AudioBuffer<float> sourceView (const_cast<float* const*> (source.getArrayOfReadPointers()),
                                               source.getNumChannels(), n);
    juce::AudioBuffer<float> destinationView (destination.getArrayOfWritePointers(), destination.getNumChannels(), n);
    convertChannels (sourceView, destinationView, mode);
}
} // namespace dsp

namespace lumora
{
namespace
{
constexpr std::uint64_t ditherMultiplier = 0x5deece66dULL, ditherIncrement = 11, ditherModulus = 0xffffffffffffULL;

/** The generator's step taken n times, as one step x -> x * multiplier + increment. */
struct GeneratorJump
{
    std::uint64_t multiplier = 1, increment = 0;

    explicit GeneratorJump (int n) noexcept
    {
        for (int i = 0; i < n; ++i)
        {
            multiplier = (multiplier * ditherMultiplier) & ditherModulus;
            increment = (increment * ditherMultiplier + ditherIncrement) & ditherModulus;
        }
    }
};

#if LUMORA_DITHER_AVX2
bool processorHasAvx2ForDither() noexcept
{
    static const bool has = __builtin_cpu_supports ("avx2") != 0;
    return has;
}

/** x * m + c modulo 2^48 in each 64-bit lane (x below 2^48; m split in 32-bit halves). */
__attribute__ ((target ("avx2"))) inline __m256i stepLanes (__m256i x, __m256i mLow, __m256i mHigh, __m256i c) noexcept
{
    const __m256i low = _mm256_mul_epu32 (x, mLow);
    const __m256i cross = _mm256_add_epi64 (_mm256_mul_epu32 (_mm256_srli_epi64 (x, 32), mLow), _mm256_mul_epu32 (x, mHigh));
    const __m256i sum = _mm256_add_epi64 (_mm256_add_epi64 (low, _mm256_slli_epi64 (cross, 32)), c);
    return _mm256_and_si256 (sum, _mm256_set1_epi64x ((long long) ditherModulus));
}

/** nextFloat of four generator states: (int) (state >> 16) as an unsigned
    32-bit value, over 2^32, with 1 taken down to 1 - epsilon. The unsigned
    value goes to float in two exact halves joined by one rounded addition,
    which rounds as the direct conversion does. */
__attribute__ ((target ("avx2"))) inline __m128 drawsOf (__m256i states) noexcept
{
    const __m256i shifted = _mm256_srli_epi64 (states, 16);
    const __m128i bits = _mm256_castsi256_si128 (_mm256_permutevar8x32_epi32 (shifted, _mm256_setr_epi32 (0, 2, 4, 6, 0, 2, 4, 6)));
    const __m128 high = _mm_mul_ps (_mm_cvtepi32_ps (_mm_srli_epi32 (bits, 16)), _mm_set1_ps (65536.0f));
    const __m128 low = _mm_cvtepi32_ps (_mm_and_si128 (bits, _mm_set1_epi32 (0xffff)));
    const __m128 value = _mm_mul_ps (_mm_add_ps (high, low), _mm_set1_ps (0x1.0p-32f));
    const __m128 isOne = _mm_cmpeq_ps (value, _mm_set1_ps (1.0f));
    return _mm_or_ps (_mm_and_ps (isOne, _mm_set1_ps (1.0f - std::numeric_limits<float>::epsilon())), _mm_andnot_ps (isOne, value));
}

/** The stereo dither for frames frames (a multiple of 4), four frames per
    step: the 16 draws of the step come from four chains of four lanes, each
    lane jumping 16 generator steps at once. states holds the states of the
    first 16 draws (draw k of a frame run is lane k % 4 of chain k / 4); on
    return it holds those of the 16 draws after the last frame. */
__attribute__ ((target ("avx2"))) void ditherStereoAvx2 (float* left, float* right, int frames, float lsb,
                                                        std::uint64_t (&states)[16]) noexcept
{
    const GeneratorJump jump (16);
    const __m256i mLow = _mm256_set1_epi64x ((long long) (jump.multiplier & 0xffffffffULL));
    const __m256i mHigh = _mm256_set1_epi64x ((long long) (jump.multiplier >> 32));
    const __m256i c = _mm256_set1_epi64x ((long long) jump.increment);

    __m256i chain[4];
    for (int k = 0; k < 4; ++k)
        chain[k] = _mm256_loadu_si256 (reinterpret_cast<const __m256i*> (states + 4 * k));

    const __m128 one = _mm_set1_ps (1.0f);
    const __m128 scale = _mm_set1_ps (lsb);

    for (int i = 0; i < frames; i += 4)
    {
        // Frame f takes draws 4f, 4f + 1 (left) and 4f + 2, 4f + 3 (right).
        const __m128 f0 = drawsOf (chain[0]), f1 = drawsOf (chain[1]), f2 = drawsOf (chain[2]), f3 = drawsOf (chain[3]);
        const __m128 sums01 = _mm_hadd_ps (f0, f1); // L0 R0 L1 R1: r1 + r2 of each sample
        const __m128 sums23 = _mm_hadd_ps (f2, f3); // L2 R2 L3 R3
        const __m128 noise01 = _mm_mul_ps (_mm_sub_ps (sums01, one), scale);
        const __m128 noise23 = _mm_mul_ps (_mm_sub_ps (sums23, one), scale);
        const __m128 noiseLeft = _mm_shuffle_ps (noise01, noise23, _MM_SHUFFLE (2, 0, 2, 0));
        const __m128 noiseRight = _mm_shuffle_ps (noise01, noise23, _MM_SHUFFLE (3, 1, 3, 1));
        _mm_storeu_ps (left + i, _mm_add_ps (_mm_loadu_ps (left + i), noiseLeft));
        _mm_storeu_ps (right + i, _mm_add_ps (_mm_loadu_ps (right + i), noiseRight));

        for (auto& lanes : chain)
            lanes = stepLanes (lanes, mLow, mHigh, c);
    }

    for (int k = 0; k < 4; ++k)
        _mm256_storeu_si256 (reinterpret_cast<__m256i*> (states + 4 * k), chain[k]);
}
#endif
} // namespace

void applyTPDFDithering (juce::AudioBuffer<float>& buffer, int bitDepth, juce::Random& random)
{
    const int frames = buffer.getNumSamples();
    const int channels = buffer.getNumChannels();
    if (bitDepth > 31 || frames <= 0 || channels <= 0)
        return;

    const float lsb = std::ldexp (1.0f, 1 - bitDepth);
    auto* const* data = buffer.getArrayOfWritePointers();

    if (&random == &juce::Random::getSystemRandom())
    {
        // The shared generator takes no seed back: draw through it.
        for (int i = 0; i < frames; ++i)
            for (int c = 0; c < channels; ++c)
            {
                const float r1 = random.nextFloat();
                const float r2 = random.nextFloat();
                data[c][i] += (r1 + r2 - 1.0f) * lsb;
            }
        buffer.setNotClear();
        return;
    }

    // The generator's own sequence (juce::Random::nextInt and nextFloat) without
    // the calls: the draws of odd and of even position run as two interleaved
    // chains, each stepping the generator twice at once, so that the two
    // multiplications of a sample overlap. The seed goes back afterwards and the
    // stream continues exactly as with the calls.
    constexpr juce::uint64 multiplier = 0x5deece66dULL, increment = 11, modulus = 0xffffffffffffULL;
    constexpr juce::uint64 multiplierTwice = (multiplier * multiplier) & modulus;
    constexpr juce::uint64 incrementTwice = (multiplier * increment + increment) & modulus;

    const auto toFloat = [] (juce::uint64 state) noexcept
    {
        const auto bits = static_cast<juce::uint32> (static_cast<int> (static_cast<juce::int64> (state) >> 16));
        const float result = static_cast<float> (bits) / (static_cast<float> (std::numeric_limits<juce::uint32>::max()) + 1.0f);
        return result == 1.0f ? 1.0f - std::numeric_limits<float>::epsilon() : result;
    };

    const auto start = static_cast<juce::uint64> (random.getSeed());
    auto odd = (start * multiplier + increment) & modulus; // the next draw
    auto even = (odd * multiplier + increment) & modulus;  // the one after it
    juce::uint64 last = start;
    int first = 0;

#if LUMORA_DITHER_AVX2
    // Stereo: all frames but the last one to four go four at a time; the loop
    // below takes the rest from the state the vector part leaves.
    if (channels == 2 && frames > 4 && processorHasAvx2ForDither())
    {
        std::uint64_t states[16];
        states[0] = odd;
        for (int k = 1; k < 16; ++k)
            states[k] = (states[k - 1] * multiplier + increment) & modulus;

        first = (frames - 1) / 4 * 4;
        ditherStereoAvx2 (data[0], data[1], first, lsb, states);
        odd = states[0];
        even = states[1];
    }
#endif

    for (int i = first; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
        {
            const float r1 = toFloat (odd);
            const float r2 = toFloat (even);
            data[c][i] += (r1 + r2 - 1.0f) * lsb;
            last = even;
            odd = (odd * multiplierTwice + incrementTwice) & modulus;
            even = (even * multiplierTwice + incrementTwice) & modulus;
        }
    const juce::uint64 seed = last;
    random.setSeed (static_cast<juce::int64> (seed));
    buffer.setNotClear();
}
} // namespace lumora
