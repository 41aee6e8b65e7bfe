#pragma once

#include "Support/LoggingTestHelpers.h"
#include "lumora_core/dsp/EQMatcher.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <complex>
#include <memory>
#include <vector>

// Signals, files and a ready matcher for the EQ matcher tests.
namespace lumora::test::eqmatch
{
/** Uniform white noise in -amplitude .. amplitude from a fixed seed. */
inline juce::AudioBuffer<float> whiteNoise (int channels, int frames, juce::int64 seed, float amplitude = 0.5f)
{
    juce::Random random (seed);
    juce::AudioBuffer<float> audio (channels, frames);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            audio.setSample (ch, i, amplitude * (2.0f * random.nextFloat() - 1.0f));
    return audio;
}

inline juce::AudioBuffer<float> sine (int channels, int frames, double frequency, double rate, float amplitude = 0.5f)
{
    juce::AudioBuffer<float> audio (channels, frames);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            audio.setSample (ch, i, amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * frequency * i / rate));
    return audio;
}

/** y[n] = a x[n] + (1 - a) y[n-1] with a = 1 - exp(-2 pi fc / rate), in place. */
inline void onePoleLowpass (juce::AudioBuffer<float>& audio, double cutoff, double rate)
{
    const double a = 1.0 - std::exp (-2.0 * juce::MathConstants<double>::pi * cutoff / rate);
    for (int ch = 0; ch < audio.getNumChannels(); ++ch)
    {
        double y = 0.0;
        auto* data = audio.getWritePointer (ch);
        for (int i = 0; i < audio.getNumSamples(); ++i)
            data[i] = (float) (y = a * data[i] + (1.0 - a) * y);
    }
}

/** |H| of onePoleLowpass at a frequency. */
inline double onePoleMagnitude (double frequency, double cutoff, double rate)
{
    const double a = 1.0 - std::exp (-2.0 * juce::MathConstants<double>::pi * cutoff / rate);
    const std::complex<double> z = std::polar (1.0, -2.0 * juce::MathConstants<double>::pi * frequency / rate);
    return std::abs (a / (1.0 - (1.0 - a) * z));
}

/** Writes a 32-bit float WAV file with JUCE's writer. */
inline juce::File writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double rate)
{
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (new juce::FileOutputStream (file), rate, (unsigned int) audio.getNumChannels(), 32, {}, 0));
    if (writer != nullptr)
        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    return file;
}

inline double rms (const float* data, int count)
{
    double sum = 0.0;
    for (int i = 0; i < count; ++i)
        sum += (double) data[i] * data[i];
    return std::sqrt (sum / std::max (count, 1));
}

/** The reference of most tests: 2 s of stereo white noise through a one-pole
    low-pass at 1 kHz, 48 kHz. */
constexpr double referenceCutoff = 1000.0;

inline juce::File writeLowpassReference (const juce::File& folder, double rate = 48000.0)
{
    auto audio = whiteNoise (2, (int) (2.0 * rate), 7);
    onePoleLowpass (audio, referenceCutoff, rate);
    return writeWav (folder.getChildFile ("reference.wav"), audio, rate);
}

/** Lines of a capturing logger that contain the text. */
inline int countLinesContaining (const CapturingLogger& logger, const juce::String& text)
{
    int count = 0;
    for (const auto& line : logger.getLines())
        count += line.contains (text) ? 1 : 0;
    return count;
}

/** Prepared, with the low-pass reference and a flat input spectrum; the
    correction loaded and signalled for the audio thread, not yet switched in. */
inline void makePending (LumoraAudio::EQMatcher& matcher, const juce::File& folder)
{
    matcher.prepare (48000.0, 512, 2, juce::AudioChannelSet::stereo());
    matcher.loadReference (writeLowpassReference (folder));
    matcher.setInputSpectrum (std::vector<float> (1025, 1.0f), 48000.0, LumoraAudio::EQMatchUpdatePolicy::SynchronousNoAsync);
    matcher.forceUpdateCorrectionCurve();
}

/** Prepared, with the low-pass reference and a flat input spectrum, the
    correction computed and active. */
inline void makeReady (LumoraAudio::EQMatcher& matcher, const juce::File& folder, int blockSize = 512,
                       int channels = 2, juce::AudioChannelSet layout = juce::AudioChannelSet::stereo(), double rate = 48000.0)
{
    matcher.prepare (rate, blockSize, channels, layout);
    matcher.loadReference (writeLowpassReference (folder, rate));
    matcher.setInputSpectrum (std::vector<float> (1025, 1.0f), rate, LumoraAudio::EQMatchUpdatePolicy::SynchronousNoAsync);
    juce::String error;
    matcher.updateCorrectionCurveForOfflineRender ({}, error);
}
} // namespace lumora::test::eqmatch
