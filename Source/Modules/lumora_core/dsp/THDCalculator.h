#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace LumoraDSP
{
/** Total harmonic distortion of one channel fed block by block: every 2048
    collected samples are analysed with a Hann-windowed FFT; the strongest peak
    within the fundamental range is the fundamental, and the 2nd to 11th
    harmonics are measured around their expected bins.

    processBuffer() never blocks (a block that meets a busy calculator is dropped)
    and allocates nothing; the readings are atomics that any thread may read.
*/
class THDCalculator
{
public:
    static constexpr int fftOrderValue = 11;
    static constexpr int fftLength = 1 << fftOrderValue;
    static constexpr int numHarmonics = 10;
    static constexpr float floorDb = -120.0f;
    static constexpr float ceilingDb = 40.0f;

    THDCalculator();

    /** Stores the rate (48000 when not above 0) and resets. Waits for the lock. */
    void prepare (double sampleRate);

    /** Discards collected samples and every result. Waits for the lock. */
    void reset();

    /** Feeds channel 0; true when at least one analysis ran during the call. */
    bool processBuffer (const juce::AudioBuffer<float>& buffer);

    /** Analyses the 2048 collected samples. */
    void performFFTAnalysis();

    void setFundamentalRange (float minHz, float maxHz) noexcept;
    void setSmoothing (float newSmoothing) noexcept { smoothing.store (newSmoothing, std::memory_order_release); }
    void setWindowingEnabled (bool enabled) noexcept { windowingEnabled.store (enabled, std::memory_order_release); }

    float getTHDPercent() const noexcept { return thdPercent.load (std::memory_order_acquire); }
    float getSmoothedTHDPercent() const noexcept { return smoothedThdPercent.load (std::memory_order_acquire); }
    float getFundamentalFrequency() const noexcept { return fundamentalHz.load (std::memory_order_acquire); }
    float getFundamentalLevelDb() const noexcept { return fundamentalLevelDb.load (std::memory_order_acquire); }
    bool hasValidFundamental() const noexcept { return fundamentalValid.load (std::memory_order_acquire); }
    std::int64_t getSamplesProcessed() const noexcept { return samplesProcessed.load (std::memory_order_acquire); }

    /** Index 0 is the 2nd harmonic, 9 the 11th; -120 outside that range. */
    float getHarmonicLevelDb (int index) const noexcept;

private:
    void resetLocked() noexcept;
    void clearFundamental() noexcept;
    double effectiveSampleRate() const noexcept;
    float largestMagnitude (int centreBin) const noexcept;

    juce::dsp::FFT fft;
    const int fftOrder = fftOrderValue;
    const int fftSize = fftLength;
    std::vector<float> fftData;
    std::vector<float> window;
    std::vector<float> magnitudes;
    std::vector<float> inputBuffer;
    int writePosition = 0;

    std::atomic<double> sampleRate { 48000.0 };
    std::atomic<float> minFundamentalHz { 80.0f };
    std::atomic<float> maxFundamentalHz { 1000.0f };
    std::atomic<float> smoothing { 0.8f };
    std::atomic<bool> windowingEnabled { true };

    std::atomic<float> thdPercent { 0.0f };
    std::atomic<float> smoothedThdPercent { 0.0f };
    std::atomic<float> fundamentalHz { 0.0f };
    std::atomic<float> fundamentalLevelDb { floorDb };
    std::atomic<bool> fundamentalValid { false };
    std::atomic<std::int64_t> samplesProcessed { 0 };
    std::array<float, numHarmonics> harmonicLevelsDb;

    juce::CriticalSection lock;
    std::atomic<bool> busy { false };
};
} // namespace LumoraDSP
