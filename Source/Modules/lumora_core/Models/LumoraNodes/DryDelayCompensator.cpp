/*
 * Implements a ring buffer per channel in which the oldest sample is read from the slot that the
 * newest then fills, so one index serves for both reading and writing. prepare sizes the storage
 * and switches the line off; setLatency has to follow it to choose the ring length. Each block
 * operation then walks every channel from the same writePosition with a local index, and
 * advancePosition moves the shared position once, after the last channel.
 */
#include "lumora_core/Models/LumoraNodes/DryDelayCompensator.h"

namespace LumoraNodes
{
void DryDelayCompensator::prepare (int numChannels, int maxLatencySamples)
{
    numChannels = juce::jmax (0, numChannels);
    maxLatencySamples = juce::jmax (0, maxLatencySamples);

    // If either dimension is too small, both take the requested size: storage of 2 channels by 512
    // samples asked for 4 by 256 ends up with a capacity of 256.
    if (delayBuffer.getNumChannels() < numChannels || delayBuffer.getNumSamples() < maxLatencySamples)
    {
        // A fresh, exact-size allocation: the old content is of no use to a new delay.
        delayBuffer = juce::AudioBuffer<float>();
        delayBuffer.setSize (numChannels, maxLatencySamples, false, true, false);
    }

    activeChannels = numChannels;
    writePosition = 0;
    latencySamples = 0;
}

void DryDelayCompensator::setLatency (int samples) noexcept
{
    // A delay above the capacity is still stored, so isActive is true while canDelay is false and
    // the block operations leave their buffers alone.
    latencySamples = juce::jmax (0, samples);
    writePosition = 0;

    // Storage that prepare kept may still hold old audio, and this clear stops it from being
    // heard. Samples past latencySamples can stay stale, since the ring never reaches them.
    if (latencySamples > 0 && latencySamples <= delayBuffer.getNumSamples())
    {
        const int channels = juce::jmin (delayBuffer.getNumChannels(), activeChannels);

        for (int ch = 0; ch < channels; ++ch)
            juce::FloatVectorOperations::clear (delayBuffer.getWritePointer (ch), latencySamples);
    }
}

void DryDelayCompensator::advancePosition (int numSamples) noexcept
{
    // The check also keeps the modulo from dividing by zero. With latency 100, position 90 and 256
    // samples, 346 % 100 gives 46, exactly where the wrapping index of the channel loops stops;
    // the wider type keeps the sum from overflowing.
    if (latencySamples > 0 && numSamples > 0)
        writePosition = (int) (((long long) writePosition + numSamples) % latencySamples);
}

void DryDelayCompensator::delayAndCopy (const float* const* input, float* const* output, int numChannels, int numSamples) noexcept
{
    if (! canDelay())
        return;

    if (numSamples > 0 && input != nullptr && output != nullptr)
    {
        const int channels = juce::jmin (activeChannels, numChannels, delayBuffer.getNumChannels());

        for (int ch = 0; ch < channels; ++ch)
        {
            const float* in = input[ch];
            float* out = output[ch];
            float* ring = delayBuffer.getWritePointer (ch);
            int index = writePosition;

            for (int s = 0; s < numSamples; ++s)
            {
                // The read must come before the write to the same slot. With latency 3, the input
                // 1, 2, 3, 4, 5 comes out as 0, 0, 0, 1, 2.
                out[s] = ring[index];
                ring[index] = in[s];

                if (++index == latencySamples)
                    index = 0;
            }
        }
    }

    advancePosition (numSamples);
}

void DryDelayCompensator::advanceFromBlock (const lumora::graph::ConstAudioView& block, int numSamples) noexcept
{
    if (! canDelay())
        return;

    // Limiting the count here, before the loop and advancePosition, keeps the position in step
    // with the samples really stored; a negative count becomes 0.
    numSamples = juce::jlimit (0, (int) block.getNumSamples(), numSamples);
    const int channels = juce::jmin (activeChannels, (int) block.getNumChannels(), maxViewChannels,
                                     delayBuffer.getNumChannels());

    for (int ch = 0; ch < channels; ++ch)
    {
        const float* in = block.getChannelPointer ((size_t) ch);
        float* ring = delayBuffer.getWritePointer (ch);
        int index = writePosition;

        for (int s = 0; s < numSamples; ++s)
        {
            ring[index] = in[s];

            if (++index == latencySamples)
                index = 0;
        }
    }

    advancePosition (numSamples);
}

void DryDelayCompensator::exchangeInPlace (const lumora::graph::AudioView& block, int numSamples) noexcept
{
    if (numSamples < 1 || ! canDelay())
        return;

    numSamples = juce::jmin ((int) block.getNumSamples(), numSamples);
    const int channels = juce::jmin (activeChannels, (int) block.getNumChannels(), maxViewChannels,
                                     delayBuffer.getNumChannels());

    for (int ch = 0; ch < channels; ++ch)
    {
        float* samples = block.getChannelPointer ((size_t) ch);
        float* ring = delayBuffer.getWritePointer (ch);
        int index = writePosition;

        for (int s = 0; s < numSamples; ++s)
        {
            std::swap (samples[s], ring[index]);

            if (++index == latencySamples)
                index = 0;
        }
    }

    advancePosition (numSamples);
}
} // namespace LumoraNodes
