/*
 * Mixes incoming blocks to mono in a ring, turns the ring into smoothed decibel levels and
 * publishes a log-spaced curve read from them. prepareAnalysis has to run first, because it builds
 * the frequency map that analyzeBuffer interpolates with. Transforming and publishing are decided
 * separately, so one set of levels can be published several times or not at all.
 */
#include "lumora_core/Models/LumoraNodes/LumoraSpectrumTapProcessingCore.h"

#include <cmath>

namespace
{
// The first three entries must stay in the order of the class's parameter enum, whose values
// numberParameter is called with.
constexpr LumoraTapProcessingCore::TapParameter parameters[] = {
    lumora::taps::number ("averagingFactor", 0.0f, 0.99f, 0.8f),
    lumora::taps::number ("minFreq", 1.0f, 22000.0f, 20.0f),
    lumora::taps::number ("maxFreq", 100.0f, 24000.0f, 20000.0f),
    lumora::taps::publishRate (1.0f, 120.0f, 30.0f),
};
} // namespace

// JUCE's in-place transform needs twice fftSize floats of room; spectrumLevels holds bins 0 to
// 1024.
LumoraSpectrumTapProcessingCore::LumoraSpectrumTapProcessingCore (uint32_t id)
    : LumoraTapProcessingCore (id, parameters),
      inputRing ((size_t) fftSize, 0.0f),
      fftBuffer ((size_t) fftSize * 2, 0.0f),
      spectrumLevels ((size_t) fftSize / 2 + 1, 0.0f)
{
}

void LumoraSpectrumTapProcessingCore::saveAdditionalState (juce::ValueTree& state) const
{
    state.setProperty ("fftOrder", fftOrder, nullptr);
}

void LumoraSpectrumTapProcessingCore::prepareAnalysis (double sampleRate, int)
{
    nyquist = (float) (sampleRate * 0.5);
    std::fill (inputRing.begin(), inputRing.end(), 0.0f);
    std::fill (fftBuffer.begin(), fftBuffer.end(), 0.0f);
    std::fill (spectrumLevels.begin(), spectrumLevels.end(), 0.0f);
    inputWritePos = 0;
    samplesSinceTransform = 0;
    restartPublishing (sampleRate);

    const auto lo = std::log10 (numberParameter (minFreqParameter));
    const auto hi = std::log10 (std::min (nyquist, numberParameter (maxFreqParameter)));
    const auto halfSize = (float) (fftSize / 2);

    for (int i = 0; i < numPublishedBins; ++i)
    {
        // At 48 kHz with the default range, i = 0 gives 20 Hz at position 0.85 and i = 127 gives
        // 20000 Hz at 853.3. binMap is written only here, so a changed range waits for the next
        // preparation.
        const auto frequency = std::pow (10.0f, lo + ((float) i / 127.0f) * (hi - lo));
        const auto position = nyquist > 0.0f ? frequency / nyquist * halfSize : 0.0f;
        binMap[(size_t) i] = std::isfinite (position) ? juce::jlimit (0.0f, halfSize, position) : 0.0f;
    }
}

void LumoraSpectrumTapProcessingCore::performAnalysisReset()
{
    std::fill (spectrumLevels.begin(), spectrumLevels.end(), 0.0f);
}

void LumoraSpectrumTapProcessingCore::transform() noexcept
{
    // inputWritePos is the slot overwritten next and so holds the oldest sample; starting there
    // puts the ring in time order.
    for (int i = 0; i < fftSize; ++i)
        fftBuffer[(size_t) i] = inputRing[(size_t) ((inputWritePos + i) % fftSize)];

    window.multiplyWithWindowingTable (fftBuffer.data(), (size_t) fftSize);
    fft.performFrequencyOnlyForwardTransform (fftBuffer.data(), false);

    const auto a = numberParameter (averagingParameter);
    const auto scale = 2.0f / ((float) fftSize * 0.35875f);

    for (size_t k = 0; k < spectrumLevels.size(); ++k)
    {
        // The tiny offset keeps log10 finite for an empty bin. A scaled magnitude of 0.01 is -40
        // dB and gives 0.5.
        const auto level = juce::jlimit (0.0f, 1.0f, (20.0f * std::log10 (fftBuffer[k] * scale + 1.0e-12f) + 80.0f) / 80.0f);
        spectrumLevels[k] = spectrumLevels[k] * a + level * (1.0f - a);
    }
}

void LumoraSpectrumTapProcessingCore::analyzeBuffer (const lumora::graph::ConstAudioView& block)
{
    syncFromSourceParameters();

    const auto n = (int) block.getNumSamples();
    const auto channels = block.getNumChannels();
    const auto channelScale = channels > 0 ? 1.0f / (float) channels : 0.0f;

    for (int i = 0; i < n; ++i)
    {
        float sum = 0.0f;

        for (size_t ch = 0; ch < channels; ++ch)
            sum += block.getChannelPointer (ch)[i];

        inputRing[(size_t) inputWritePos] = sum * channelScale;
        inputWritePos = (inputWritePos + 1) % fftSize;
    }

    samplesSinceTransform += n;

    // At most one transform runs per block and the count restarts at zero, so 480-sample blocks
    // transform on every second block.
    if (samplesSinceTransform >= hopSize)
    {
        transform();
        samplesSinceTransform = 0;
    }

    if (! isPublishDue (n))
        return;

    auto record = makeRecord (1);
    const int last = fftSize / 2;

    for (int i = 0; i < numPublishedBins; ++i)
    {
        const auto x = binMap[(size_t) i];
        const auto k = juce::jlimit (0, last, (int) std::floor (x));
        const auto t = x - (float) k;
        // Catmull-Rom interpolation through four neighbouring bins, repeating the end bins at the
        // edges; its overshoot is why the result is limited afterwards.
        const auto p0 = spectrumLevels[(size_t) std::max (k - 1, 0)];
        const auto p1 = spectrumLevels[(size_t) k];
        const auto p2 = spectrumLevels[(size_t) std::min (k + 1, last)];
        const auto p3 = spectrumLevels[(size_t) std::min (k + 2, last)];
        const auto value = 0.5f * (2.0f * p1 + (p2 - p0) * t + (2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) * t * t
                                   + (-p0 + 3.0f * p1 - 3.0f * p2 + p3) * t * t * t);
        record.values[i] = juce::jlimit (0.0f, 1.0f, value);
    }

    pushAnalysisData (record);
}
