#include "lumora_core/dsp/TruePeakMeter.h"

#include "lumora_core/dsp/NonFiniteSamples.h"

#include <algorithm>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
 #include <immintrin.h>
 #define LUMORA_TRUE_PEAK_X86 1
#else
 #define LUMORA_TRUE_PEAK_X86 0
#endif

namespace lumora
{
// ITU-R BS.1770-4, Annex 2: the 48-tap interpolation filter for 4x oversampling.
const float TruePeakMeter::coefficients[numPhases][numTaps] = {
    { 0.0017089843750f, 0.0109863281250f, -0.0196533203125f, 0.0332031250000f, -0.0594482421875f, 0.1373291015625f,
      0.9721679687500f, -0.1022949218750f, 0.0476074218750f, -0.0266113281250f, 0.0148925781250f, -0.0083007812500f },
    { -0.0291748046875f, 0.0292968750000f, -0.0517578125000f, 0.0891113281250f, -0.1665039062500f, 0.4650878906250f,
      0.7797851562500f, -0.2003173828125f, 0.1015625000000f, -0.0582275390625f, 0.0330810546875f, -0.0189208984375f },
    { -0.0189208984375f, 0.0330810546875f, -0.0582275390625f, 0.1015625000000f, -0.2003173828125f, 0.7797851562500f,
      0.4650878906250f, -0.1665039062500f, 0.0891113281250f, -0.0517578125000f, 0.0292968750000f, -0.0291748046875f },
    { -0.0083007812500f, 0.0148925781250f, -0.0266113281250f, 0.0476074218750f, -0.1022949218750f, 0.9721679687500f,
      0.1373291015625f, -0.0594482421875f, 0.0332031250000f, -0.0196533203125f, 0.0109863281250f, 0.0017089843750f }
};

namespace
{
using Stage = TruePeakMeter::Annex2Stage;
constexpr int numTaps = TruePeakMeter::numTaps;
constexpr int numPhases = TruePeakMeter::numPhases;

/** Largest of |a| and |b| ignoring NaN (a NaN never wins). */
inline float maxMagnitude (float current, float value) noexcept
{
    const float magnitude = std::abs (value);
    return magnitude > current ? magnitude : current;
}

// The portable kernels: one fused multiply-add chain per phase, tap 0 to 11.
inline void interpolate (const float* window, float (&y)[numPhases]) noexcept
{
    for (int phase = 0; phase < numPhases; ++phase)
    {
        float acc = 0.0f;

        for (int k = 0; k < numTaps; ++k)
            acc = std::fma (TruePeakMeter::coefficients[phase][k], window[k], acc);

        y[phase] = acc;
    }
}

float blockMaxPortable (Stage& stage, const float* samples, int numSamples) noexcept
{
    float peak = 0.0f;
    float y[numPhases];

    for (int i = 0; i < numSamples; ++i)
    {
        stage.push (samples[i]);
        interpolate (stage.newestFirst(), y);

        for (auto value : y)
            peak = maxMagnitude (peak, value);
    }

    return peak;
}

void perSamplePortable (Stage& stage, const float* samples, int numSamples, float* peaks) noexcept
{
    float y[numPhases];

    for (int i = 0; i < numSamples; ++i)
    {
        stage.push (samples[i]);
        interpolate (stage.newestFirst(), y);

        float v = 0.0f;

        for (auto value : y)
            v = maxMagnitude (v, value);

        if (v > peaks[i])
            peaks[i] = v;
    }
}

#if LUMORA_TRUE_PEAK_X86
// The same arithmetic with true fused multiply-adds, each value the chain of its
// phase from tap 0 to 11, so the results are bit for bit those of the portable
// kernels. The first 11 samples of a block (whose window reaches into the
// stage's history) and the last few go four phases to a register; the others,
// read straight from the input, eight samples to a register per phase.
struct TransposedCoefficients
{
    alignas (16) float taps[numTaps][numPhases];

    TransposedCoefficients() noexcept
    {
        for (int k = 0; k < numTaps; ++k)
            for (int phase = 0; phase < numPhases; ++phase)
                taps[k][phase] = TruePeakMeter::coefficients[phase][k];
    }
};

const TransposedCoefficients transposed;

#define LUMORA_FMA_TARGET __attribute__ ((target ("avx,fma")))

LUMORA_FMA_TARGET inline __m128 absoluteValue (__m128 v) noexcept
{
    return _mm_andnot_ps (_mm_set1_ps (-0.0f), v);
}

/** The four phases for one sample of the stage; window[k] is the sample k steps back. */
LUMORA_FMA_TARGET inline __m128 interpolateWindow (const float* window) noexcept
{
    __m128 acc = _mm_setzero_ps();

#pragma GCC unroll 12
    for (int k = 0; k < numTaps; ++k)
        acc = _mm_fmadd_ps (_mm_load_ps (transposed.taps[k]), _mm_broadcast_ss (window + k), acc);

    return acc;
}

/** The four phases for one sample of a block; newest[-k] is the sample k steps back. */
LUMORA_FMA_TARGET inline __m128 interpolateAt (const float* newest) noexcept
{
    __m128 acc = _mm_setzero_ps();

#pragma GCC unroll 12
    for (int k = 0; k < numTaps; ++k)
        acc = _mm_fmadd_ps (_mm_load_ps (transposed.taps[k]), _mm_broadcast_ss (newest - k), acc);

    return acc;
}

/** Eight consecutive samples at once, one phase per register: lane s of
    phases[j] is phase j of sample i + s. The window loads are shared by the
    four phases and no lanes need combining. */
constexpr int wideGroupSize = 8;

LUMORA_FMA_TARGET inline void interpolateWideGroup (const float* samples, int i, __m256 (&phases)[numPhases]) noexcept
{
#pragma GCC unroll 4
    for (int phase = 0; phase < numPhases; ++phase)
        phases[phase] = _mm256_setzero_ps();

#pragma GCC unroll 12
    for (int k = 0; k < numTaps; ++k)
    {
        const __m256 window = _mm256_loadu_ps (samples + i - k);

#pragma GCC unroll 4
        for (int phase = 0; phase < numPhases; ++phase)
            phases[phase] = _mm256_fmadd_ps (_mm256_set1_ps (TruePeakMeter::coefficients[phase][k]), window, phases[phase]);
    }
}

LUMORA_FMA_TARGET inline __m256 absoluteValue (__m256 v) noexcept
{
    return _mm256_andnot_ps (_mm256_set1_ps (-0.0f), v);
}

/** Per lane, the largest magnitude of the four phases; a NaN value loses against `start`. */
LUMORA_FMA_TARGET inline __m256 largestMagnitude (const __m256 (&phases)[numPhases], __m256 start) noexcept
{
    __m256 largest = start;

#pragma GCC unroll 4
    for (int phase = 0; phase < numPhases; ++phase)
        largest = _mm256_max_ps (absoluteValue (phases[phase]), largest);

    return largest;
}

LUMORA_FMA_TARGET inline float horizontalMax (__m128 v) noexcept
{
    const __m128 pairs = _mm_max_ps (v, _mm_movehl_ps (v, v));
    return _mm_cvtss_f32 (_mm_max_ss (pairs, _mm_shuffle_ps (pairs, pairs, 1)));
}

/** Leaves the last 12 samples of the block in the stage (the first `pushed` are in already). */
inline void keepHistory (Stage& stage, const float* samples, int numSamples, int pushed) noexcept
{
    for (int j = std::max (pushed, numSamples - numTaps); j < numSamples; ++j)
        stage.push (samples[j]);
}

LUMORA_FMA_TARGET float blockMaxFma (Stage& stage, const float* samples, int numSamples) noexcept
{
    // maxps returns its second operand when either is NaN: NaN values never win.
    __m128 peak = _mm_setzero_ps();
    const int head = std::min (numSamples, numTaps - 1);
    int i = 0;

    for (; i < head; ++i)
    {
        stage.push (samples[i]);
        peak = _mm_max_ps (absoluteValue (interpolateWindow (stage.newestFirst())), peak);
    }

    // maxps keeps its second operand when the first is NaN, so no NaN enters.
    __m256 widePeak = _mm256_setzero_ps();

    for (; i + wideGroupSize <= numSamples; i += wideGroupSize)
    {
        __m256 phases[numPhases];
        interpolateWideGroup (samples, i, phases);
        widePeak = largestMagnitude (phases, widePeak);
    }

    for (; i < numSamples; ++i)
        peak = _mm_max_ps (absoluteValue (interpolateAt (samples + i)), peak);

    keepHistory (stage, samples, numSamples, head);
    peak = _mm_max_ps (peak, _mm_max_ps (_mm256_castps256_ps128 (widePeak), _mm256_extractf128_ps (widePeak, 1)));
    return horizontalMax (peak);
}

LUMORA_FMA_TARGET void perSampleFma (Stage& stage, const float* samples, int numSamples, float* peaks) noexcept
{
    const __m128 zero = _mm_setzero_ps();
    const int head = std::min (numSamples, numTaps - 1);
    int i = 0;

    auto raise = [peaks, zero] (int index, __m128 y) LUMORA_FMA_TARGET {
        // A NaN lane loses against 0 and so never counts.
        const float value = horizontalMax (_mm_max_ps (absoluteValue (y), zero));

        if (value > peaks[index])
            peaks[index] = value;
    };

    for (; i < head; ++i)
    {
        stage.push (samples[i]);
        raise (i, interpolateWindow (stage.newestFirst()));
    }

    const __m256 wideZero = _mm256_setzero_ps();

    for (; i + wideGroupSize <= numSamples; i += wideGroupSize)
    {
        __m256 phases[numPhases];
        interpolateWideGroup (samples, i, phases);

        // peaks[i] = max (value, peaks[i]) is the "raise if larger" of one sample.
        const __m256 values = largestMagnitude (phases, wideZero);
        _mm256_storeu_ps (peaks + i, _mm256_max_ps (values, _mm256_loadu_ps (peaks + i)));
    }


    for (; i < numSamples; ++i)
        raise (i, interpolateAt (samples + i));

    keepHistory (stage, samples, numSamples, head);
}

bool cpuHasFma() noexcept
{
    static const bool hasFma = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports ("fma") != 0 && __builtin_cpu_supports ("avx") != 0;
    }();
    return hasFma;
}
#endif

float blockMax (Stage& stage, const float* samples, int numSamples) noexcept
{
#if LUMORA_TRUE_PEAK_X86
    if (cpuHasFma())
        return blockMaxFma (stage, samples, numSamples);
#endif
    return blockMaxPortable (stage, samples, numSamples);
}

void perSample (Stage& stage, const float* samples, int numSamples, float* peaks) noexcept
{
#if LUMORA_TRUE_PEAK_X86
    if (cpuHasFma())
        return perSampleFma (stage, samples, numSamples, peaks);
#endif
    perSamplePortable (stage, samples, numSamples, peaks);
}

constexpr double minusInfinity = -std::numeric_limits<double>::infinity();
} // namespace

//==============================================================================
TruePeakMeter::TruePeakMeter (int capacity)
    : maxChannels (std::max (0, capacity))
{
}

void TruePeakMeter::prepare (double newSampleRate, int, int channels)
{
    numChannels = channels < 1 ? 1 : std::min (channels, maxChannels);
    sampleRate = newSampleRate;
    stages.resize ((size_t) std::max (0, numChannels));

    for (auto& stage : stages)
        stage.clear();

    lastBlockPeakDb.store (minusInfinity, std::memory_order_release);
    maxPeakDb.store (minusInfinity, std::memory_order_release);
}

void TruePeakMeter::reset() noexcept
{
    lastBlockPeakDb.store (minusInfinity, std::memory_order_release);
    maxPeakDb.store (minusInfinity, std::memory_order_release);

    for (auto& stage : stages)
        stage.clear();
}

void TruePeakMeter::processBlock (const juce::AudioBuffer<float>& buffer)
{
    processBlock (buffer.getArrayOfReadPointers(), buffer.getNumChannels(), buffer.getNumSamples());
}

void TruePeakMeter::processBlock (const float* const* channelData, int numChannelsGiven, int numSamples)
{
    if (numChannelsGiven < 1 || numSamples < 1)
        return;

    const int channels = std::min ({ numChannels, numChannelsGiven, (int) stages.size() });

    // 20 log10 is monotonic, so the largest magnitude gives the largest level:
    // one logarithm per block instead of four per sample.
    float largest = 0.0f;

    for (int ch = 0; ch < channels; ++ch)
        largest = std::max (largest, blockMax (stages[(size_t) ch], channelData[ch], numSamples));

    const double peak = largest > 0.0f ? std::max (20.0 * std::log10 ((double) largest), -200.0) : minusInfinity;

    lastBlockPeakDb.store (peak, std::memory_order_release);

    if (peak > maxPeakDb.load (std::memory_order_acquire))
        maxPeakDb.store (peak, std::memory_order_release);
}

void TruePeakMeter::processAndGetPerSamplePeak (const juce::AudioBuffer<float>& buffer, float* peaks, int numSamples)
{
    processAndGetPerSamplePeak (buffer.getArrayOfReadPointers(), buffer.getNumChannels(), buffer.getNumSamples(),
                                peaks, numSamples);
}

void TruePeakMeter::processAndGetPerSamplePeak (const float* const* channelData, int numChannelsGiven, int bufferSamples,
                                                float* peaks, int numSamples)
{
    if (peaks == nullptr)
        return;

    if (numSamples > 0)
        std::fill (peaks, peaks + numSamples, 0.0f);

    if (numChannelsGiven < 1 || bufferSamples < 1 || stages.empty())
        return;

    const int channels = std::min ({ numChannels, numChannelsGiven, (int) stages.size() });
    const int samples = std::min (numSamples, bufferSamples);

    for (int ch = 0; ch < channels; ++ch)
        perSample (stages[(size_t) ch], channelData[ch], samples, peaks);
}

//==============================================================================
void TruePeakSafetyClamp::prepare (double sampleRate, int channels, double, int blockSize)
{
    numChannels = std::max (1, channels);
    ceiling = defaultCeiling;
    lookaheadSamples = latencySamples;

    const int block = std::max (1, blockSize);
    meter = std::make_unique<TruePeakMeter> (numChannels);
    meter->prepare (sampleRate, block, numChannels);

    if (delay.getNumChannels() != numChannels || delay.getNumSamples() != delayLength)
        delay.setSize (numChannels, delayLength);

    delay.clear();
    gainRing.fill (1.0f);

    // Blocks are worked through in chunks of at most this size, so that no block
    // length ever makes the processing allocate.
    chunkSize = juce::jlimit (delayLength, maxChunk, block);

    if ((int) peaks.size() < chunkSize)
        peaks.resize ((size_t) chunkSize, 0.0f);

    cleanInput.setSize (numChannels, chunkSize);
    cleanInput.clear();
    cleanPointers.resize ((size_t) numChannels);

    for (int ch = 0; ch < numChannels; ++ch)
        cleanPointers[(size_t) ch] = cleanInput.getReadPointer (ch);

    meter->reset();
    writeCount = 0;
    writeIndex = 0;
    filled = 0;
    gainIndex = 0;
    reducedGains = 0;
    prepared = true;
}

inline float TruePeakSafetyClamp::smallestGain() const noexcept
{
    // Every gain is at most 1, so while none is below it the smallest is 1.
    if (reducedGains == 0)
        return 1.0f;

    // The gains are never NaN, so the smallest does not depend on the order of
    // the comparisons: a tree of them keeps the chain short.
    static_assert (gainRingLength == 13);
    const auto& g = gainRing;
    const float a = std::min ({ g[0], g[1], g[2], g[3] });
    const float b = std::min ({ g[4], g[5], g[6], g[7] });
    const float c = std::min ({ g[8], g[9], g[10], g[11] });
    return std::min ({ std::min (a, b), c, g[12] });
}

inline float TruePeakSafetyClamp::gainForPeak (float peak) const noexcept
{
    return (peak > ceiling && peak > 0.0f) ? ceiling / peak : 1.0f;
}

inline void TruePeakSafetyClamp::pushGain (float gain) noexcept
{
    auto& slot = gainRing[(size_t) gainIndex];
    reducedGains += (gain != 1.0f ? 1 : 0) - (slot != 1.0f ? 1 : 0);
    slot = gain;
    gainIndex = gainIndex + 1 == gainRingLength ? 0 : gainIndex + 1;
}

inline void TruePeakSafetyClamp::emit (juce::AudioBuffer<float>& output, int outputIndex, int delayIndex, float gain)
{
    const int channels = std::min (numChannels, output.getNumChannels());
    float* const* out = output.getArrayOfWritePointers();
    const float* const* held = delay.getArrayOfReadPointers();

    for (int ch = 0; ch < channels; ++ch)
        out[ch][outputIndex] = gain * held[ch][delayIndex];
}

int TruePeakSafetyClamp::process (const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output, int outputStart)
{
    if (! prepared || input.getNumSamples() < 1)
        return 0;

    const int total = input.getNumSamples();
    const int inputChannels = input.getNumChannels();
    int emitted = 0;

    for (int start = 0; start < total; start += chunkSize)
    {
        const int length = std::min (chunkSize, total - start);

        // Non-finite samples become 0 before anything measures or delays them.
        for (int ch = 0; ch < numChannels; ++ch)
        {
            float* clean = cleanInput.getWritePointer (ch);

            if (ch < inputChannels)
            {
                LumoraDSP::Samples::copyZeroingInfiniteAndNaN (clean, input.getReadPointer (ch, start), length);
            }
            else
            {
                std::fill (clean, clean + length, 0.0f);
            }
        }

        meter->processAndGetPerSamplePeak (cleanPointers.data(), numChannels, length, peaks.data(), length);
        float* const* held = delay.getArrayOfWritePointers();
        float* const* out = output.getArrayOfWritePointers();
        const float* const* clean = cleanPointers.data();
        const int outChannels = std::min (numChannels, output.getNumChannels());

        // The loop runs on local copies of the gain ring, the positions and the
        // ceiling (the sample stores could otherwise alias the members, which
        // then go back through memory on every sample), with the steps of
        // pushGain, gainForPeak and smallestGain; they go back after the chunk.
        std::array<float, gainRingLength> ring = gainRing;
        int ringIndex = gainIndex;
        int reduced = reducedGains;
        int index = writeIndex;
        int heldCount = filled;
        std::int64_t count = writeCount;
        const float limit = ceiling;
        const int lookahead = lookaheadSamples;

        // Stereo in and out, the common case, runs with the channel counts fixed
        // at compile time, so that the channel pointers stay in registers.
        const auto run = [&] (auto channels, auto outputs)
        {
            const int channelCount = channels;
            const int outputCount = outputs;

            for (int s = 0; s < length; ++s)
            {
                for (int ch = 0; ch < channelCount; ++ch)
                    held[ch][index] = clean[ch][s];

                // The per-sample peak at stream index i belongs to input sample i - 5.
                if (count >= 5)
                {
                    const float peak = peaks[(size_t) s];
                    const float gain = (peak > limit && peak > 0.0f) ? limit / peak : 1.0f;
                    auto& slot = ring[(size_t) ringIndex];
                    reduced += (gain != 1.0f ? 1 : 0) - (slot != 1.0f ? 1 : 0);
                    slot = gain;
                    ringIndex = ringIndex + 1 == gainRingLength ? 0 : ringIndex + 1;
                }

                // The slot after the one just written holds the sample of 11 steps ago.
                const int nextIndex = index + 1 == delayLength ? 0 : index + 1;

                if (heldCount < lookahead)
                {
                    ++heldCount;
                }
                else
                {
                    float gain = 1.0f;

                    if (reduced != 0)
                    {
                        static_assert (gainRingLength == 13);
                        const float a = std::min ({ ring[0], ring[1], ring[2], ring[3] });
                        const float b = std::min ({ ring[4], ring[5], ring[6], ring[7] });
                        const float c = std::min ({ ring[8], ring[9], ring[10], ring[11] });
                        gain = std::min ({ std::min (a, b), c, ring[12] });
                    }

                    const int outputIndex = outputStart + emitted;

                    for (int ch = 0; ch < outputCount; ++ch)
                        out[ch][outputIndex] = gain * held[ch][nextIndex];

                    ++emitted;
                }

                ++count;
                index = nextIndex;
            }
        };

        if (numChannels == 2 && outChannels == 2)
            run (std::integral_constant<int, 2>(), std::integral_constant<int, 2>());
        else
            run (numChannels, outChannels);

        gainRing = ring;
        gainIndex = ringIndex;
        reducedGains = reduced;
        writeIndex = index;
        filled = heldCount;
        writeCount = count;
    }

    return emitted;
}

int TruePeakSafetyClamp::flush (juce::AudioBuffer<float>& output, int outputStart)
{
    if (! prepared || filled < 1)
        return 0;

    // Silence drains the interpolation filter.
    cleanInput.clear();
    meter->processAndGetPerSamplePeak (cleanPointers.data(), numChannels, filled, peaks.data(), filled);

    for (int j = 0; j < filled; ++j)
    {
        pushGain (gainForPeak (peaks[(size_t) j]));

        const int readIndex = (int) ((writeCount - filled + j) % delayLength);
        emit (output, outputStart + j, readIndex, smallestGain());
    }

    const int written = filled;
    filled = 0;
    return written;
}
} // namespace lumora
