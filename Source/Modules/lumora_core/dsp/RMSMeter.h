#pragma once

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <cmath>

namespace LumoraDSP
{
/** Sliding RMS over a fixed window for up to MaxChannels channels: per channel a
    ring of squared samples and a running sum, so a block costs one subtraction
    and one addition per sample. The window counts zeros until it has filled.
    Fixed storage: no allocation after construction. One thread processes. */
template <int MaxChannels, int WindowLength>
class RMSMeter
{
public:
    /** The number of channels measured (0 after construction), at most MaxChannels. */
    void setNumChannels (int channels) noexcept { numChannels = juce::jlimit (0, MaxChannels, channels); }
    int getNumChannels() const noexcept { return numChannels; }

    /** Clears every ring and running sum. */
    void reset() noexcept
    {
        for (auto& ring : rings)
            ring.fill (0.0f);

        positions.fill (0);
        sums.fill (0.0);
    }

    /** Feeds the block and returns the mean of the finite per-channel RMS values
        over the full window; 0 when nothing is measured. */
    template <typename SampleType>
    float processBlock (const juce::dsp::AudioBlock<SampleType>& block) noexcept
    {
        const int channels = juce::jmin (numChannels, (int) block.getNumChannels());
        const int samples = (int) block.getNumSamples();

        if (channels <= 0 || samples <= 0)
            return 0.0f;

        double total = 0.0;
        int counted = 0;

        for (int ch = 0; ch < channels; ++ch)
        {
            auto& ring = rings[(size_t) ch];
            int position = positions[(size_t) ch];
            double sum = sums[(size_t) ch];
            const auto* data = block.getChannelPointer ((size_t) ch);

            for (int i = 0; i < samples; ++i)
            {
                const float square = (float) data[i] * (float) data[i];
                sum = juce::jmax (0.0, sum - (double) ring[(size_t) position] + (double) square);
                ring[(size_t) position] = square;
                position = (position + 1) % WindowLength;
            }

            positions[(size_t) ch] = position;
            sums[(size_t) ch] = sum;

            const double rms = std::sqrt (sum / (double) WindowLength);

            if (std::isfinite (rms))
            {
                total += rms;
                ++counted;
            }
        }

        return counted > 0 ? (float) (total / counted) : 0.0f;
    }

private:
    std::array<std::array<float, (size_t) WindowLength>, (size_t) MaxChannels> rings {};
    std::array<int, (size_t) MaxChannels> positions {};
    std::array<double, (size_t) MaxChannels> sums {};
    int numChannels = 0;
};
} // namespace LumoraDSP
