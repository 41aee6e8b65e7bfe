/*
 * Reduces a multichannel recording to one magnitude spectrum that does not depend on playback
 * level. The analysis first picks its channels, then sums Hann-windowed FFT power over those
 * channels and over every frame loud enough to count. The averaged power becomes dB, its trimmed
 * broadband level is subtracted, and the result returns as linear magnitudes, with and without a
 * floor. Input that cannot be analysed leaves early with a default-constructed result, so callers
 * must be ready for empty magnitude vectors.
 */
#include "lumora_core/dsp/EQMatcherAnalysis.h"

#include "lumora_core/utils/LumoraLogging.h"

#include <algorithm>
#include <cmath>

namespace LumoraAudio::detail
{
std::vector<int> getIncludedAnalysisChannels (int numChannels, const juce::AudioChannelSet& layout)
{
    std::vector<int> included;
    // Channel types are consulted only when the layout matches the buffer; with a different count,
    // index ch of the layout could describe another channel and the wrong one would be dropped.
    const bool layoutDescribesBuffer = layout.size() > 0 && layout.size() == numChannels;

    for (int ch = 0; ch < numChannels; ++ch)
    {
        if (layoutDescribesBuffer)
        {
            const auto type = layout.getTypeOfChannel (ch);

            if (type == juce::AudioChannelSet::LFE || type == juce::AudioChannelSet::LFE2)
                continue;
        }

        included.push_back (ch);
    }

    return included;
}

float computeBroadbandOffsetDb (const std::vector<float>& spectrumDb, double sampleRate, int fftSize)
{
    if (fftSize < 1 || sampleRate <= 0.0 || spectrumDb.empty())
        return kBroadbandSilenceFloorDb;

    const double binWidth = sampleRate / (double) fftSize;
    const float lowLimit = 40.0f;
    // At 44.1 kHz 0.95 x Nyquist is 20947 Hz, so 18 kHz is the limit; at 32 kHz the limit is 15200
    // Hz.
    const float highLimit = std::min (0.95f * (float) (sampleRate / 2.0), 18000.0f);

    struct Entry
    {
        float value;
        double weight;
    };

    std::vector<Entry> entries;
    entries.reserve (spectrumDb.size());

    // Starts from an empty list on each call, so the unlimited pass replaces the limited one
    // instead of adding to it. The loop leaves out DC and the last bin; writing the test as k + 1
    // < size() avoids an unsigned subtraction.
    const auto collect = [&] (bool limited)
    {
        entries.clear();

        for (size_t k = 1; k + 1 < spectrumDb.size(); ++k)
        {
            const double f = (double) k * binWidth;

            if (limited && (f < lowLimit || f > highLimit))
                continue;

            // A NaN value fails this test as well as a value below the floor.
            if (! (spectrumDb[k] >= kBroadbandSilenceFloorDb))
                continue;

            // FFT bins are evenly spaced in Hz, so a 1/f weight gives each octave about the same
            // say. The clamp matters in the unlimited pass: a bin at 10 Hz weighs 1/40, no more
            // than one at 40 Hz.
            entries.push_back ({ spectrumDb[k], 1.0 / std::max (f, 40.0) });
        }
    };

    collect (true);

    // Short transforms have too few bins in range: 16 points at 48 kHz put bins 3000 Hz apart, 6
    // of them up to 18 kHz, so all 7 inner bins are used instead.
    if (entries.size() < 8)
        collect (false);

    std::sort (entries.begin(), entries.end(), [] (const Entry& a, const Entry& b) { return a.value < b.value; });

    double totalWeight = 0.0;
    for (const auto& e : entries)
        totalWeight += e.weight;

    // Reached with no entries when every inner bin was below the floor or NaN.
    if (totalWeight <= 0.0)
        return kBroadbandSilenceFloorDb;

    const double bandLow = 0.1 * totalWeight;
    const double bandHigh = 0.9 * totalWeight;
    double cumulative = 0.0, covered = 0.0, weightedSum = 0.0;

    for (const auto& e : entries)
    {
        const double from = cumulative;
        cumulative += e.weight;
        // Each entry covers the stretch from..cumulative of the total weight, and only its part
        // between 10 % and 90 % counts; entries wholly in a tail give a negative or zero overlap.
        // Four entries of weight 1 at -60, -20, -20 and 0 dB overlap by 0.6, 1, 1 and 0.6, giving
        // -76 / 3.2 = -23.75 dB.
        const double overlap = std::min (cumulative, bandHigh) - std::max (from, bandLow);

        if (overlap > 0.0)
        {
            covered += overlap;
            weightedSum += (double) e.value * overlap;
        }
    }

    return covered > 0.0 ? (float) (weightedSum / covered) : kBroadbandSilenceFloorDb;
}

EQMatcher::LinkedSpectrumAnalysisResult analyzeLinkedChannelSpectrum (const juce::AudioBuffer<float>& buffer, double sampleRate,
                                                                      const juce::AudioChannelSet& layout,
                                                                      const EQMatcher::SpectrumAnalysisOptions& options,
                                                                      const AnalysisSnapshot& snapshot)
{
    EQMatcher::LinkedSpectrumAnalysisResult result;
    const int n = snapshot.fftSize;

    // The FFT is built from fftOrder while the buffers are sized from fftSize, so the two must
    // agree. n of at least 2 also keeps the window's n - 1 divisor and the hop above zero.
    if (n < 2 || (1 << snapshot.fftOrder) != n || buffer.getNumChannels() < 1 || buffer.getNumSamples() < n)
        return result;

    std::vector<int> channels;

    if (options.excludeLfeChannels)
        channels = getIncludedAnalysisChannels (buffer.getNumChannels(), layout);
    else
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            channels.push_back (ch);

    if (channels.empty())
        return result;

    std::vector<float> window ((size_t) n);
    for (int i = 0; i < n; ++i)
        window[(size_t) i] = (float) (0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * i / (double) (n - 1)));

    const int bins = n / 2 + 1;
    juce::dsp::FFT fft (snapshot.fftOrder);
    // The real-only transform works in place and needs room for n complex values, hence 2n floats.
    std::vector<float> work ((size_t) n * 2);
    std::vector<double> accumulator ((size_t) bins, 0.0);
    const double threshold = std::pow (10.0, (double) snapshot.silenceThresholdDb / 20.0);
    const int hop = n / 2;
    int frames = 0;

    // A non-finite sample counts as silence: one NaN in a recording must not
    // turn the whole spectrum, and with it the compensation gain, into NaN.
    const auto sampleAt = [] (const float* data, int index) noexcept
    {
        const float v = data[index];
        return std::isfinite (v) ? v : 0.0f;
    };

    // Only whole frames are read. With n = 4096 and 10000 samples the frames start at 0, 2048 and
    // 4096, and the samples from 8192 on are not analysed.
    for (int start = 0; start + n <= buffer.getNumSamples(); start += hop)
    {
        double sumSquares = 0.0;

        for (const int ch : channels)
        {
            const float* data = buffer.getReadPointer (ch, start);
            for (int i = 0; i < n; ++i)
            {
                const double v = sampleAt (data, i);
                sumSquares += v * v;
            }
        }

        // One RMS is taken over all chosen channels before windowing, so a frame is kept or
        // skipped for every channel together and the channels stay equally represented. A channel
        // at 0.1 RMS beside a silent one gives sqrt (0.01 / 2), about 0.071.
        const double rms = std::sqrt (sumSquares / ((double) channels.size() * (double) n));

        if (rms < threshold)
            continue;

        for (const int ch : channels)
        {
            const float* data = buffer.getReadPointer (ch, start);
            for (int i = 0; i < n; ++i)
                work[(size_t) i] = sampleAt (data, i) * window[(size_t) i];

            // The upper half still holds output of the previous transform, since only the first n
            // values were rewritten.
            std::fill (work.begin() + n, work.end(), 0.0f);
            fft.performRealOnlyForwardTransform (work.data(), true);

            // |X_k|^2 straight from the complex bins.
            for (int k = 0; k < bins; ++k)
            {
                const double re = work[(size_t) (2 * k)];
                const double im = work[(size_t) (2 * k + 1)];
                accumulator[(size_t) k] += re * re + im * im;
            }
        }

        ++frames;
    }

    if (frames == 0)
        return result;

    // 0.375 is the mean square of the Hann window.
    const double norm = (double) channels.size() * (double) frames * (double) n * 0.375;
    std::vector<float> spectrumDb ((size_t) bins);

    for (int k = 0; k < bins; ++k)
    {
        // Dividing by the window's energy makes the level independent of frame length for noise:
        // white noise of mean square v gives about v in each bin before the doubling below.
        double p = accumulator[(size_t) k] / norm;

        // Inner bins stand for their negative-frequency twin too, which the loop above did not
        // add; DC and Nyquist have no twin.
        if (k > 0 && k < n / 2)
            p *= 2.0;

        // The small addend turns an empty bin into -200 dB rather than minus infinity, which lies
        // below the floor of the broadband measurement and is ignored there.
        spectrumDb[(size_t) k] = (float) (10.0 * std::log10 (p + 1e-20));
    }

    const float offsetDb = computeBroadbandOffsetDb (spectrumDb, sampleRate, n);
    // The floor is applied after the offset is removed, so noiseFloorDb is relative to the
    // broadband level: -80 gives 0.0001. The 1e-10 bound keeps it above zero; with rawMagnitudes
    // the floor is 0 and both result vectors are equal.
    const float floor = options.rawMagnitudes ? 0.0f : std::max (std::pow (10.0f, snapshot.noiseFloorDb / 20.0f), 1e-10f);

    result.magnitudes.resize ((size_t) bins);
    result.flooredMagnitudes.resize ((size_t) bins);

    for (int k = 0; k < bins; ++k)
    {
        // A bin at -30 dB in a spectrum with an offset of -50 dB becomes 10^(20 / 20) = 10.
        const float m = std::pow (10.0f, (spectrumDb[(size_t) k] - offsetDb) / 20.0f);
        result.magnitudes[(size_t) k] = m;
        result.flooredMagnitudes[(size_t) k] = std::max (m, floor);
    }

    if (options.traceAnalysis)
        lumora::logging::trace ("LUMORA_EQ_MATCHER_TRACE", "EQMatcher",
                                "EQMatcher linked analysis: C_in=" + juce::String ((int) channels.size()) + " M_w="
                                    + juce::String (frames) + " offset_dB=" + juce::String (offsetDb)
                                    + " bin_count=" + juce::String (bins));

    // Counts the analysed channels, so it can be smaller than the buffer's channel count when LFE
    // channels were left out.
    result.channelCount = (int) channels.size();
    result.frameCount = frames;
    result.sampleRate = sampleRate;
    result.fftSize = n;
    result.offsetDb = offsetDb;
    return result;
}
} // namespace LumoraAudio::detail
