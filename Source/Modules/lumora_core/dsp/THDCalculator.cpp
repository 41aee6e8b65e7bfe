/*
 * Collects the samples of one channel into consecutive, non-overlapping frames and derives a
 * distortion reading from the spectrum of a full frame. processBuffer() fills inputBuffer across
 * calls and runs performFFTAnalysis() when it is full; that step goes from samples to magnitudes,
 * to the strongest bin, to its multiples, and then publishes the results. The lock keeps prepare()
 * and reset() away from a frame being filled, while the settings and the THD and fundamental
 * readings are atomics.
 */
#include "lumora_core/dsp/THDCalculator.h"

#include <cmath>

namespace LumoraDSP
{
namespace
{
constexpr float twoPi = 6.2831855f;
constexpr double defaultRate = 48000.0;
// Compared with magnitudes divided by the FFT length. A bin-centred sine of amplitude A reads
// about A / 4 under the Hann window, so -60 dB (0.001) corresponds to an amplitude near 0.004.
constexpr float detectionThresholdDb = -60.0f;
constexpr float audibleHarmonicDb = -100.0f;
} // namespace

THDCalculator::THDCalculator()
    : fft (fftOrderValue),
      fftData ((size_t) (2 * fftLength), 0.0f),
      window ((size_t) fftLength, 0.0f),
      magnitudes ((size_t) (fftLength / 2), 0.0f),
      inputBuffer ((size_t) fftLength, 0.0f)
{
    for (int i = 0; i < fftSize; ++i)
        window[(size_t) i] = 0.5f * (1.0f - std::cos (twoPi * (float) i / (float) (fftSize - 1)));

    harmonicLevelsDb.fill (floorDb);
    reset();
}

double THDCalculator::effectiveSampleRate() const noexcept
{
    const double rate = sampleRate.load (std::memory_order_acquire);
    return rate > 0.0 ? rate : defaultRate;
}

void THDCalculator::prepare (double newSampleRate)
{
    const juce::ScopedLock sl (lock);
    sampleRate.store (newSampleRate > 0.0 ? newSampleRate : defaultRate, std::memory_order_release);
    resetLocked();
}

void THDCalculator::reset()
{
    const juce::ScopedLock sl (lock);
    resetLocked();
}

// The caller holds the lock, since the sample buffer, write position and harmonic levels are plain
// members. Rate, fundamental range, smoothing and the windowing switch keep their values.
void THDCalculator::resetLocked() noexcept
{
    std::fill (inputBuffer.begin(), inputBuffer.end(), 0.0f);
    writePosition = 0;
    thdPercent.store (0.0f, std::memory_order_release);
    smoothedThdPercent.store (0.0f, std::memory_order_release);
    fundamentalHz.store (0.0f, std::memory_order_release);
    fundamentalLevelDb.store (floorDb, std::memory_order_release);
    fundamentalValid.store (false, std::memory_order_release);
    samplesProcessed.store (0, std::memory_order_release);
    harmonicLevelsDb.fill (floorDb);
}

void THDCalculator::setFundamentalRange (float minHz, float maxHz) noexcept
{
    minFundamentalHz.store (minHz, std::memory_order_release);
    maxFundamentalHz.store (maxHz, std::memory_order_release);
}

float THDCalculator::getHarmonicLevelDb (int index) const noexcept
{
    if (index < 0 || index >= numHarmonics)
        return floorDb;

    return harmonicLevelsDb[(size_t) index];
}

bool THDCalculator::processBuffer (const juce::AudioBuffer<float>& buffer)
{
    if (buffer.getNumChannels() < 1 || buffer.getNumSamples() < 1)
        return false;

    const juce::ScopedTryLock tryLock (lock);

    if (! tryLock.isLocked())
        return false;

    // The critical section is re-entrant, so a nested call on the same thread would pass the
    // try-lock; this flag turns it away. A block dropped here or above is not counted in
    // samplesProcessed.
    if (busy.exchange (true))
        return false;

    const float* samples = buffer.getReadPointer (0);
    bool analysed = false;

    for (int i = 0; i < buffer.getNumSamples(); ++i)
    {
        inputBuffer[(size_t) writePosition++] = samples[i];

        // One block can complete several frames: 5000 samples from position 0 give two analyses
        // and leave 904 samples for the next call.
        if (writePosition == fftSize)
        {
            performFFTAnalysis();
            writePosition = 0;
            analysed = true;
        }
    }

    samplesProcessed.fetch_add (buffer.getNumSamples(), std::memory_order_acq_rel);
    busy.store (false, std::memory_order_release);
    return analysed;
}

// Leaves both THD percentages at their last values, so hasValidFundamental() tells whether the
// latest analysis found a fundamental.
void THDCalculator::clearFundamental() noexcept
{
    fundamentalValid.store (false, std::memory_order_release);
    fundamentalHz.store (0.0f, std::memory_order_release);
    fundamentalLevelDb.store (floorDb, std::memory_order_release);
    harmonicLevelsDb.fill (floorDb);
}

// Searches two bins to either side, because the window spreads a tone over neighbouring bins; the
// limits keep the search inside magnitudes.
float THDCalculator::largestMagnitude (int centreBin) const noexcept
{
    const int lastBin = fftSize / 2 - 1;
    float largest = 0.0f;

    for (int k = std::max (0, centreBin - 2); k <= std::min (centreBin + 2, lastBin); ++k)
        largest = std::max (largest, magnitudes[(size_t) k]);

    return largest;
}

void THDCalculator::performFFTAnalysis()
{
    const int half = fftSize / 2;

    // The transform works in place on twice the frame length: real samples go into the first half,
    // and interleaved real and imaginary parts come back.
    std::copy (inputBuffer.begin(), inputBuffer.end(), fftData.begin());
    std::fill (fftData.begin() + fftSize, fftData.end(), 0.0f);

    if (windowingEnabled.load (std::memory_order_acquire))
        juce::FloatVectorOperations::multiply (fftData.data(), window.data(), fftSize);

    fft.performRealOnlyForwardTransform (fftData.data(), false);

    for (int k = 0; k < half; ++k)
    {
        const float re = fftData[(size_t) (2 * k)];
        const float im = fftData[(size_t) (2 * k + 1)];
        magnitudes[(size_t) k] = std::sqrt (re * re + im * im) / (float) fftSize;
    }

    const double rate = effectiveSampleRate();
    // Converts the range from Hz to bins, leaving out bin 0 (DC). At 48000 Hz a bin is 23.4375 Hz
    // wide, so 80 to 1000 Hz becomes bins 3 to 43.
    const int lo = std::max (1, (int) std::nearbyint ((double) (minFundamentalHz.load() * (float) fftSize) / rate));
    const int hi = std::min ((int) std::nearbyint ((double) (maxFundamentalHz.load() * (float) fftSize) / rate), half - 1);

    if (lo >= hi)
    {
        clearFundamental();
        return;
    }

    int peakBin = lo;
    float peak = magnitudes[(size_t) lo];

    for (int k = lo + 1; k <= hi; ++k)
    {
        if (magnitudes[(size_t) k] > peak)
        {
            peak = magnitudes[(size_t) k];
            peakBin = k;
        }
    }

    // The negated comparison also catches NaN, and testing it first keeps log10 away from 0.
    if (! (peak > 0.0f) || std::min (20.0f * std::log10 (peak), ceilingDb) < detectionThresholdDb)
    {
        clearFundamental();
        return;
    }

    fundamentalHz.store ((float) ((double) peakBin * rate / (double) fftSize), std::memory_order_release);

    const float around = largestMagnitude (peakBin);
    fundamentalLevelDb.store (around > 0.0f ? juce::jlimit (floorDb, ceilingDb, 20.0f * std::log10 (around)) : floorDb,
                              std::memory_order_release);
    fundamentalValid.store (true, std::memory_order_release);

    const float fundamentalAmplitude = magnitudes[(size_t) peakBin];
    float sumOfSquares = 0.0f;

    for (int h = 2; h <= numHarmonics + 1; ++h)
    {
        const int centre = h * peakBin;

        // Later multiples lie higher still, so the loop can end here. With peakBin 100, the 10th
        // harmonic (bin 1000) is measured but the 11th (bin 1100) is not.
        if (centre >= half)
        {
            // Not measurable in this analysis: reads as the floor.
            for (int rest = h; rest <= numHarmonics + 1; ++rest)
                harmonicLevelsDb[(size_t) (rest - 2)] = floorDb;

            break;
        }

        const float m = largestMagnitude (centre);
        float level = floorDb;
        float amplitude = 0.0f;

        if (m > 0.0f && 20.0f * std::log10 (m) >= floorDb)
        {
            level = std::min (20.0f * std::log10 (m), ceilingDb);
            // A harmonic between -120 and -100 dB is reported in its level but adds nothing to the
            // sum, which keeps faint noise out of the THD.
            amplitude = level > audibleHarmonicDb ? std::pow (10.0f, level / 20.0f) : 0.0f;
        }

        harmonicLevelsDb[(size_t) (h - 2)] = level;
        sumOfSquares += amplitude * amplitude;
    }

    // Root of the summed harmonic power relative to the fundamental, capped at 100 %. Harmonics of
    // 0.003 and 0.004 over a fundamental of 0.25 give 0.005 / 0.25, or 2 %.
    const float thd = fundamentalAmplitude > 0.0f ? 100.0f * std::min (std::sqrt (sumOfSquares) / fundamentalAmplitude, 1.0f)
                                                  : 0.0f;
    const float s = smoothing.load (std::memory_order_acquire);
    thdPercent.store (thd, std::memory_order_release);
    // Advances once per analysis that finds a fundamental, so its speed depends on the frame rate.
    // With s at 0.8, a steady 2 % reads 0.4 and then 0.72 after a reset.
    smoothedThdPercent.store (smoothedThdPercent.load (std::memory_order_acquire) * s + thd * (1.0f - s),
                              std::memory_order_release);
}
} // namespace LumoraDSP
