/*
 * Feeds planar float audio to libebur128 in bounded interleaved chunks and reads back the gated
 * integrated loudness. Preparation sizes the chunk buffer and creates the library state;
 * processing then cleans, interleaves and submits samples, and the reading can be taken at any
 * point between blocks. A missing state, before preparation or after refused settings, makes
 * processing do nothing and the reading return the silence floor. Nothing here locks, so callers
 * must keep preparation, processing and reading from overlapping.
 */
#include "lumora_core/dsp/LoudnessMeter.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lumora
{
namespace
{
inline float finiteOrZero (float x) noexcept
{
    return std::isfinite (x) ? x : 0.0f;
}

// Bounds of the interleaving buffer, in frames.
constexpr int minChunkFrames = 256;
constexpr int maxChunkFrames = 4096;

// libebur128 derives a channel's weight from its type, so the centre type serves as a plain weight
// of 1.0 for every position beyond the surrounds.
int channelTypeForPosition (int position) noexcept
{
    switch (position)
    {
        case 0:  return EBUR128_LEFT;
        case 1:  return EBUR128_RIGHT;
        case 2:  return EBUR128_CENTER;
        case 3:  return EBUR128_LEFT_SURROUND;  // weighted 1.41
        case 4:  return EBUR128_RIGHT_SURROUND; // weighted 1.41
        default: return EBUR128_CENTER;         // weighted 1.0
    }
}
} // namespace

// Sole owner of the library handle; a copy would destroy the same handle twice.
struct LoudnessMeter::State
{
    explicit State (ebur128_state* s) noexcept : handle (s) {}
    ~State() { ebur128_destroy (&handle); }

    State (const State&) = delete;
    State& operator= (const State&) = delete;

    ebur128_state* handle;
};

LoudnessMeter::LoudnessMeter() = default;
LoudnessMeter::~LoudnessMeter() = default;

void LoudnessMeter::prepareToPlay (double newSampleRate, int newNumChannels, int estimatedSamplesPerBlock, int)
{
    sampleRate = newSampleRate;
    numChannels = std::max (0, newNumChannels);
    // An estimate of 64 becomes 256 and one of 100000 becomes 4096. The lower bound also keeps the
    // chunk loop's step positive when the estimate is zero or negative.
    chunkFrames = juce::jlimit (minChunkFrames, maxChunkFrames, estimatedSamplesPerBlock);
    interleaved.assign ((size_t) chunkFrames * (size_t) numChannels, 0.0f);
    createState();
}

void LoudnessMeter::createState()
{
    // The old state goes first, so settings refused below leave no earlier measurement behind.
    state.reset();

    // The negated comparison also refuses NaN, which would pass a plain sampleRate < 1.0 test; the
    // upper bound refuses infinity before the rounding to an integer.
    if (numChannels < 1 || ! (sampleRate >= 1.0) || sampleRate > 4.0e6)
        return;

    auto* handle = ebur128_init ((unsigned int) numChannels, (unsigned long) std::lround (sampleRate),
                                 EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM);

    if (handle == nullptr)
        return;

    state = std::make_unique<State> (handle);

    // libebur128's default map leaves index 3 unused (an LFE); set every channel.
    for (int c = 0; c < numChannels; ++c)
        ebur128_set_channel (handle, (unsigned int) c, channelTypeForPosition (c));
}

// Frees and allocates memory, unlike processing. Settings refused in prepareToPlay() are refused
// again here, so the meter stays without a state.
void LoudnessMeter::reset()
{
    // libebur128 has no reset of its own; a fresh state is the only clean one.
    createState();
}

void LoudnessMeter::processBlock (const juce::AudioBuffer<float>& buffer)
{
    processChannels (buffer.getArrayOfReadPointers(), buffer.getNumChannels(), buffer.getNumSamples());
}

void LoudnessMeter::processChannels (const float* const* channelData, int numChannelsGiven, int numSamples)
{
    if (state == nullptr || numSamples < 1)
        return;

    // Channels beyond the prepared count are ignored. Fewer channels make allPresent false, which
    // sends the block to the general path, where the gaps are filled with zeros.
    const int usable = std::min (numChannelsGiven, numChannels);
    bool allPresent = usable == numChannels;

    for (int c = 0; c < usable; ++c)
        allPresent = allPresent && channelData[c] != nullptr;

    // Every sample is copied (interleaved) before the meter sees it, and a
    // non-finite sample becomes silence on the way: one NaN would otherwise
    // poison the filter state and with it every later measurement.
    const auto stride = (size_t) numChannels;

    // Blocks longer than the buffer are split: 1000 samples with chunks of 256 go in as 256, 256,
    // 256 and 232. The library carries its filter and block state from call to call, so the split
    // does not alter the measurement.
    for (int start = 0; start < numSamples; start += chunkFrames)
    {
        const int frames = std::min (chunkFrames, numSamples - start);
        float* dst = interleaved.data();

        // A faster route for stereo with both pointers present; it writes the same values as the
        // general path.
        if (numChannels == 2 && allPresent)
        {
            const float* left = channelData[0] + start;
            const float* right = channelData[1] + start;
            int i = 0;

#if defined(__SSE2__)
            // Four frames per step: a sample with an all-ones exponent (infinite
            // or NaN) is masked to +0, the others pass unchanged.
            const __m128i exponent = _mm_set1_epi32 (0x7f800000);
            for (; i + 4 <= frames; i += 4)
            {
                const __m128 l = _mm_loadu_ps (left + i);
                const __m128 r = _mm_loadu_ps (right + i);
                const __m128 badL = _mm_castsi128_ps (_mm_cmpeq_epi32 (_mm_and_si128 (_mm_castps_si128 (l), exponent), exponent));
                const __m128 badR = _mm_castsi128_ps (_mm_cmpeq_epi32 (_mm_and_si128 (_mm_castps_si128 (r), exponent), exponent));
                const __m128 cleanL = _mm_andnot_ps (badL, l);
                const __m128 cleanR = _mm_andnot_ps (badR, r);
                // Interleaves the four frames: the low halves give L0 R0 L1 R1, the high halves L2
                // R2 L3 R3.
                _mm_storeu_ps (dst + 2 * i, _mm_unpacklo_ps (cleanL, cleanR));
                _mm_storeu_ps (dst + 2 * i + 4, _mm_unpackhi_ps (cleanL, cleanR));
            }
#endif

            // Handles the up to three frames left after the vector steps, or the whole chunk where
            // SSE2 is not available.
            for (; i < frames; ++i)
            {
                dst[2 * i] = finiteOrZero (left[i]);
                dst[2 * i + 1] = finiteOrZero (right[i]);
            }
        }
        else
        {
            // Runs over all prepared channels, not just the given ones: the buffer is reused, so a
            // skipped channel would feed the meter samples of an earlier chunk again.
            for (int c = 0; c < numChannels; ++c)
            {
                const float* src = (c < usable && channelData[c] != nullptr) ? channelData[c] + start : nullptr;
                float* out = dst + c;

                if (src != nullptr)
                    for (int i = 0; i < frames; ++i)
                        out[(size_t) i * stride] = finiteOrZero (src[i]);
                else
                    for (int i = 0; i < frames; ++i)
                        out[(size_t) i * stride] = 0.0f;
            }
        }

        ebur128_add_frames_float (state->handle, dst, (size_t) frames);
    }
}

float LoudnessMeter::getIntegratedLoudness() const
{
    if (state == nullptr)
        return silenceFloorLufs;

    double loudness = 0.0;

    // When no block passes the gates the library reports success with minus infinity, so the
    // finite test is needed as well as the error code to give callers a usable number.
    if (ebur128_loudness_global (state->handle, &loudness) != EBUR128_SUCCESS || ! std::isfinite (loudness))
        return silenceFloorLufs;

    return (float) loudness;
}
} // namespace lumora
