#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_dsp/juce_dsp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

/** Turns an audio file into one spectrum per analysis window, each with its
    dominant frequency, a level and its spectral centroid.

    Magnitudes are linear amplitudes relative to a reference level (the file's
    estimated peak, or 1.0 in full-scale mode), not decibels: a sine at the
    reference amplitude centred on a bin reads about 1.0 there (Hann window of
    mean 1, scale 2 / (N x reference)). Decibels and floors are the consumers'.

    Runs on the caller's thread; with maxThreads of 2 or more, the channels of
    one window are analysed on up to min(channels, maxThreads, 8) short-lived
    threads that end before the next window. Transform engines and scratch
    buffers are thread-local, so nothing is shared and nothing is locked.
    No operation logs: failures show as empty (or zero) results. */
class FrequencyAnalyzer
{
public:
    struct FrequencyData
    {
        /** Hz of the strongest of bins 1 .. N/2 - 1; 0 when none is above 0. */
        float dominantFrequency = 0.0f;
        /** That bin's magnitude, limited to 0 .. 1 (several channels: the RMS of theirs). */
        float magnitude = 0.0f;
        /** Magnitude-weighted mean frequency of bins 1 .. N/2 - 1, Hz; 0 when they sum to 0. */
        float spectralCentroid = 0.0f;
        /** Held at 0 by this analyser; kept for consumers that annotate windows. */
        float spectralSpread = 0.0f;
        float spectralFlatness = 0.0f;
        /** N/2 + 1 linear magnitudes, bin k at k x sampleRate / N Hz. */
        std::vector<float> frequencyBins;
    };

    struct WindowingParameters
    {
        std::uint32_t windowSize = 0;
        std::uint32_t hopSamples = 0;
        std::uint32_t windowCount = 0;
    };

    /** One thread's transform engine, Hann window (normalised to mean 1), work
        buffer of 2N and accumulator of N/2 + 1, made for one order. The channel
        tasks of one analyzeFile call each use the set of their batch slot,
        made once per call, so a task never shares a set with another. */
    struct ThreadLocalFFTResources
    {
        int order = -1;
        int size = 0;
        std::unique_ptr<juce::dsp::FFT> fft;
        std::unique_ptr<juce::dsp::WindowingFunction<float>> window;
        std::vector<float> work;
        std::vector<float> accumulator;
    };

    /** fftSize = 2^fftOrder. The hop is kept with the analyser; the analyses
        take theirs from calculateWindowingParameters. */
    FrequencyAnalyzer (int fftOrder, int hopSize);

    int getFFTOrder() const noexcept { return fftOrder; }
    int getFFTSize() const noexcept { return fftSize; }
    int getHopSize() const noexcept { return hopSize; }

    /** 0: none; 1: A-weighting of every bin k >= 1. */
    int frequencyWeighting = 0;
    /** 0: relative to the file's estimated peak; 1: relative to full scale. */
    int magnitudeNormalization = 0;

    /** The windowing rule: window 2 x fftSize (or the base hop when larger),
        a hop of targetSeconds that coarsens towards 0.02 s for files longer
        than 60 s and doubles while the estimated spectrogram storage exceeds
        512 MiB. A file no longer than one window is one window with hop 0.
        A rate of 0 or less or an fftSize below 1 gives three zeros. The last
        argument has no effect. */
    static WindowingParameters calculateWindowingParameters (long long totalSamples, double sampleRate, int fftSize,
                                                             double targetSeconds, bool unused = false);

    /** One FrequencyData per window in time order; empty when the file cannot
        be analysed or a cancellation was found at any check point. The cancel
        check is: already cancelled, shouldCancel() (may be empty), or the
        calling JUCE thread was asked to exit. A given reader is used and kept
        by the caller; otherwise the file is opened and closed here. */
    std::vector<FrequencyData> analyzeFile (const juce::File& file, double targetSeconds,
                                            std::function<bool()> shouldCancel, int maxThreads,
                                            juce::AudioFormatReader* reader = nullptr) const;

    /** The spectrum of one channel averaged over transforms with a hop of N/4.
        A referenceLevel of 0 or less is chosen here (full scale, or the
        channel's peak with a floor of 0.001). shouldCancel (may be empty) is
        asked before every 8th transform. A zero result (no bins) for an empty
        buffer, a rate of 0 or less, a channel out of range, or a cancellation. */
    FrequencyData analyzeBufferWithFFTSize (const juce::AudioBuffer<float>& buffer, double sampleRate, int channel,
                                            int fftOrder, float referenceLevel,
                                            std::function<bool()> shouldCancel) const;

    /** The A-weighting gain in dB at a frequency (IEC 61672: 0 dB at 1 kHz);
        NaN where the curve is not defined (0 Hz). */
    static double aWeightingDb (double frequencyHz) noexcept;

private:
    float estimatePeak (juce::AudioFormatReader& reader, const std::function<bool()>& cancelCheck) const;
    FrequencyData analyzeChannel (const juce::AudioBuffer<float>& buffer, double sampleRate, int channel, int order,
                                  float referenceLevel, const std::function<bool()>& shouldCancel,
                                  ThreadLocalFFTResources& resources) const;
    FrequencyData mergeChannels (const juce::AudioBuffer<float>& buffer, double sampleRate, float reference,
                                 int maxThreads, const std::function<bool()>& cancelCheck,
                                 const std::function<bool()>& flagOnly,
                                 std::vector<ThreadLocalFFTResources>& slots) const;

    int fftOrder = 0;
    int fftSize = 0;
    int hopSize = 0;
};
