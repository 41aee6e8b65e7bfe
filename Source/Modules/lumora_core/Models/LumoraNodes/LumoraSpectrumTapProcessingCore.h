#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraTapProcessingCore.h"

#include <array>
#include <vector>

/** Spectrum tap: the mono mix of the last 2048 samples, transformed after every
    512 new samples (Blackman-Harris window, 2048-point FFT) into levels on a 0..1
    scale (-80..0 dB) averaged from transform to transform, published as 128
    log-spaced values between "minFreq" and "maxFreq" (limited to Nyquist). */
class LumoraSpectrumTapProcessingCore : public LumoraTapProcessingCore
{
public:
    explicit LumoraSpectrumTapProcessingCore (uint32_t nodeId);
    ~LumoraSpectrumTapProcessingCore() override { beginDestruction(); }
    juce::String getCoreType() const override { return "SpectrumTap"; }

    /** Adds "fftOrder" (always 11; never read back: the transform size is fixed). */
    void saveAdditionalState (juce::ValueTree& state) const override;
    void prepareAnalysis (double sampleRate, int blockSize) override;
    void analyzeBuffer (const lumora::graph::ConstAudioView& block) override;
    void performAnalysisReset() override;

    static constexpr int numPublishedBins = 128;

    /** The fractional FFT-bin position of published value i (built at preparation). */
    float getBinPosition (int index) const noexcept { return binMap[(size_t) index]; }
    int getFftSize() const noexcept                 { return fftSize; }

private:
    enum : size_t { averagingParameter, minFreqParameter, maxFreqParameter };

    void transform() noexcept;

    const int32_t fftOrder = 11;
    const int32_t fftSize = 1 << 11;
    const int32_t hopSize = (1 << 11) / 4;

    juce::dsp::FFT fft { 11 };
    juce::dsp::WindowingFunction<float> window { (size_t) (1 << 11), juce::dsp::WindowingFunction<float>::blackmanHarris, true };

    std::vector<float> inputRing;
    int32_t inputWritePos = 0;
    std::vector<float> fftBuffer;
    std::vector<float> spectrumLevels;
    std::array<float, numPublishedBins> binMap {};

    int32_t samplesSinceTransform = 0;
    float nyquist = 22050.0f;
};
