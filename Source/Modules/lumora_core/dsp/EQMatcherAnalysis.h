#pragma once

#include "lumora_core/dsp/EQMatcher.h"

#include <vector>

// The spectrum analysis behind the EQ matcher: which channels count, the
// linked-channel power spectrum and its broadband level. Pure functions: they
// keep no state, allocate their FFT and accumulators per call and take no lock.
namespace LumoraAudio::detail
{
/** Level returned when nothing in a spectrum is above -120 dB. */
constexpr float kBroadbandSilenceFloorDb = -120.0f;

/** Every index 0 .. numChannels - 1, except LFE and LFE2 when the layout has
    exactly numChannels channels. May be empty (a layout of LFE channels only). */
std::vector<int> getIncludedAnalysisChannels (int numChannels, const juce::AudioChannelSet& layout);

/** The 1/f-weighted mean of the middle 80 % of a dB spectrum's weight (bins 1 ..
    size - 2, 40 Hz .. min(0.95 x Nyquist, 18 kHz) when at least 8 bins lie
    there, bins below -120 dB ignored); -120 when nothing counts. */
float computeBroadbandOffsetDb (const std::vector<float>& spectrumDb, double sampleRate, int fftSize);

/** One power spectrum averaged over the listed channels and every frame (Hann,
    50 % overlap) whose RMS reaches the silence threshold; relative to its
    broadband level. Non-finite samples count as 0. Empty when the buffer is
    shorter than a frame, has no included channel or is silent throughout. */
EQMatcher::LinkedSpectrumAnalysisResult analyzeLinkedChannelSpectrum (const juce::AudioBuffer<float>& buffer, double sampleRate,
                                                                      const juce::AudioChannelSet& layout,
                                                                      const EQMatcher::SpectrumAnalysisOptions& options,
                                                                      const AnalysisSnapshot& snapshot);
} // namespace LumoraAudio::detail
