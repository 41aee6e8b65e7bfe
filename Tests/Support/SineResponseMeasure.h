#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <functional>
#include <vector>

namespace lumora::test
{
/** Renders a sine of `frequency` through `process` (called in place on blocks of
    `blockSize` frames, every channel carrying the same sine) for `seconds`, and
    returns the gain of channel 0 in decibels: the amplitude of the output's
    component at the frequency over the second half of the render (a whole
    number of periods, so that the transient has settled and no leakage from a
    partial period enters) against the input amplitude. */
inline double measureSineGainDb (const std::function<void (juce::AudioBuffer<float>&)>& process,
                                 double sampleRate, double frequency, int channels = 2, int blockSize = 512,
                                 double seconds = 1.0)
{
    constexpr double amplitude = 0.5;
    const int total = (int) (sampleRate * seconds);
    const double omega = 2.0 * juce::MathConstants<double>::pi * frequency / sampleRate;

    juce::AudioBuffer<float> block (channels, blockSize);
    std::vector<float> output ((size_t) total);

    for (int start = 0; start < total; start += blockSize)
    {
        const int n = juce::jmin (blockSize, total - start);
        block.setSize (channels, n, false, false, true);

        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < n; ++i)
                block.setSample (ch, i, (float) (amplitude * std::sin (omega * (start + i))));

        process (block);

        for (int i = 0; i < n; ++i)
            output[(size_t) (start + i)] = block.getSample (0, i);
    }

    const double period = sampleRate / frequency;
    const int half = total / 2;
    const int length = juce::jmax (1, (int) std::lround (std::floor (half / period) * period));
    const int first = total - length;

    double inPhase = 0.0, quadrature = 0.0;

    for (int n = first; n < total; ++n)
    {
        inPhase += output[(size_t) n] * std::sin (omega * n);
        quadrature += output[(size_t) n] * std::cos (omega * n);
    }

    const double measured = 2.0 * std::sqrt (inPhase * inPhase + quadrature * quadrature) / length;
    return 20.0 * std::log10 (measured / amplitude);
}

/** Third-octave centre frequencies from 20 Hz up to (not including) `upper`. */
inline std::vector<double> thirdOctavePoints (double upper)
{
    std::vector<double> points;

    for (int k = -17; ; ++k)
    {
        const double f = 1000.0 * std::pow (2.0, k / 3.0);

        if (f >= upper)
            break;

        if (f >= 19.0)
            points.push_back (f);
    }

    return points;
}
} // namespace lumora::test
