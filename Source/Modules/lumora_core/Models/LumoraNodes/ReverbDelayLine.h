#pragma once

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

/** The delay line of the reverb engines and the reverb's pre-delay.

    It keeps the contract of juce::dsp::DelayLine with the interpolation types
    Linear, Lagrange3rd and Thiran, with the same interpolation formulas: with
    one push and one advancing pop per sample, a read at delay D returns the
    value pushed D samples earlier (interpolated between D and D + 1 for a
    fractional D), whether the pop comes before or after the push of that
    sample; a read may leave the read position where it is (a tap read); a
    requested delay is clamped to [0, maximum]; preparing or resetting clears
    the line. Unlike the JUCE line, the storage holds three samples beyond the
    maximum, so that an interpolated read at the maximum delay never wraps onto
    new samples, and every call is inline: the engines make about fifty of
    them per sample.

    Threads: one owner; push, pop and setDelay never allocate. */
template <typename InterpolationType>
class ReverbDelayLine
{
public:
    explicit ReverbDelayLine (int maximumDelayInSamples = 0)
    {
        setMaximumDelayInSamples (maximumDelayInSamples);
    }

    /** Sets the maximum and, on a prepared line, reallocates and clears it. */
    void setMaximumDelayInSamples (int maximumDelayInSamples)
    {
        maximumDelay = std::max (0, maximumDelayInSamples);
        size = maximumDelay + 4;

        if (numChannels > 0)
            allocate();
    }

    int getMaximumDelayInSamples() const noexcept { return maximumDelay; }

    void prepare (const juce::dsp::ProcessSpec& spec)
    {
        numChannels = (int) std::max<juce::uint32> (1, spec.numChannels);
        allocate();
    }

    void reset() noexcept
    {
        std::fill (data.begin(), data.end(), 0.0f);
        std::fill (writePos.begin(), writePos.end(), 0);
        std::fill (readPos.begin(), readPos.end(), 0);
        std::fill (thiranState.begin(), thiranState.end(), 0.0f);
    }

    void setDelay (float newDelayInSamples) noexcept
    {
        delay = juce::jlimit (0.0f, (float) maximumDelay, newDelayInSamples);
        delayInt = (int) std::floor (delay);
        delayFrac = delay - (float) delayInt;

        if constexpr (std::is_same_v<InterpolationType, juce::dsp::DelayLineInterpolationTypes::Lagrange3rd>)
        {
            if (delayInt >= 1)
            {
                delayFrac += 1.0f;
                --delayInt;
            }
        }
        else if constexpr (std::is_same_v<InterpolationType, juce::dsp::DelayLineInterpolationTypes::Thiran>)
        {
            if (delayFrac < 0.618f && delayInt >= 1)
            {
                delayFrac += 1.0f;
                --delayInt;
            }

            alpha = (1.0f - delayFrac) / (1.0f + delayFrac);
        }
    }

    float getDelay() const noexcept { return delay; }

    void pushSample (int channel, float sample) noexcept
    {
        int& position = writePos[(size_t) channel];
        data[(size_t) (channel * size + position)] = sample;
        position = position + 1 == size ? 0 : position + 1;
    }

    /** Reads at the given delay (a negative delay keeps the current one) and,
        with updateReadPointer, advances the read position by one sample. */
    float popSample (int channel, float delayInSamples = -1.0f, bool updateReadPointer = true) noexcept
    {
        if (delayInSamples >= 0.0f)
            setDelay (delayInSamples);

        const float result = interpolate (channel);

        if (updateReadPointer)
        {
            int& position = readPos[(size_t) channel];
            position = position + 1 == size ? 0 : position + 1;
        }

        return result;
    }

private:
    void allocate()
    {
        data.assign ((size_t) (numChannels * size), 0.0f);
        writePos.assign ((size_t) numChannels, 0);
        readPos.assign ((size_t) numChannels, 0);
        thiranState.assign ((size_t) numChannels, 0.0f);
    }

    /** The sample `back` samples before the current read position. */
    float at (const float* samples, int base, int back) const noexcept
    {
        int index = base - back;

        if (index < 0)
            index += size;

        return samples[index];
    }

    float interpolate (int channel) noexcept
    {
        const float* samples = data.data() + (size_t) (channel * size);
        const int base = readPos[(size_t) channel];

        if constexpr (std::is_same_v<InterpolationType, juce::dsp::DelayLineInterpolationTypes::Linear>)
        {
            const float value1 = at (samples, base, delayInt);
            const float value2 = at (samples, base, delayInt + 1);
            return value1 + delayFrac * (value2 - value1);
        }
        else if constexpr (std::is_same_v<InterpolationType, juce::dsp::DelayLineInterpolationTypes::Lagrange3rd>)
        {
            const float value1 = at (samples, base, delayInt);
            const float value2 = at (samples, base, delayInt + 1);
            const float value3 = at (samples, base, delayInt + 2);
            const float value4 = at (samples, base, delayInt + 3);

            const float d1 = delayFrac - 1.0f;
            const float d2 = delayFrac - 2.0f;
            const float d3 = delayFrac - 3.0f;

            const float c1 = -d1 * d2 * d3 / 6.0f;
            const float c2 = d2 * d3 * 0.5f;
            const float c3 = -d1 * d3 * 0.5f;
            const float c4 = d1 * d2 / 6.0f;

            return value1 * c1 + delayFrac * (value2 * c2 + value3 * c3 + value4 * c4);
        }
        else
        {
            static_assert (std::is_same_v<InterpolationType, juce::dsp::DelayLineInterpolationTypes::Thiran>);
            const float value1 = at (samples, base, delayInt);
            const float value2 = at (samples, base, delayInt + 1);
            float& state = thiranState[(size_t) channel];
            const float output = delayFrac == 0.0f ? value1 : value2 + alpha * (value1 - state);
            state = output;
            return output;
        }
    }

    std::vector<float> data;
    std::vector<int> writePos, readPos;
    std::vector<float> thiranState;
    int numChannels = 0;
    int maximumDelay = 0;
    int size = 4;
    float delay = 0.0f, delayFrac = 0.0f, alpha = 0.0f;
    int delayInt = 0;
};
