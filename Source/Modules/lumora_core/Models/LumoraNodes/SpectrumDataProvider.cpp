#include "Models/LumoraNodes/SpectrumDataProvider.h"

namespace LumoraNodes
{
namespace
{
/** How often a reader copies again after its copy overlapped the writer. */
constexpr int maxCopyAttempts = 4;

void storeChannels (juce::AudioBuffer<float>& destination, int numChannels, int numSamples,
                    const float* const* source) noexcept
{
    for (int ch = 0; ch < numChannels; ++ch)
    {
        const float* channelData = source != nullptr ? source[ch] : nullptr;

        if (channelData != nullptr)
            destination.copyFrom (ch, 0, channelData, numSamples);
        else
            destination.clear (ch, 0, numSamples); // does nothing while the buffer is marked clear
    }
}
} // namespace

SpectrumDataProvider::~SpectrumDataProvider()
{
    masterReference.clear();
}

void SpectrumDataProvider::prepareStorage (int numChannels, int numSamples)
{
    const int channels = (numChannels >= 0 && numChannels < maxChannels) ? numChannels : maxChannels;
    const int samples = juce::jlimit (minSamples, maxSamples, numSamples);

    const std::lock_guard<std::mutex> lock (storageMutex);

    if (capacityChannels.load (std::memory_order_acquire) < channels
        || capacitySamples.load (std::memory_order_acquire) < samples)
    {
        for (int slot = 0; slot < 2; ++slot)
        {
            recentInput[slot].setSize (channels, samples, false, false, true);
            recentOutput[slot].setSize (channels, samples, false, false, true);
            recentInput[slot].clear();
            recentOutput[slot].clear();
        }
    }

    capacityChannels.store (channels, std::memory_order_release);
    capacitySamples.store (samples, std::memory_order_release);
}

void SpectrumDataProvider::storeSpectrumFrameRT (int numChannels, int numSamples,
                                                 const float* const* input, const float* const* output) noexcept
{
    const int channelCapacity = capacityChannels.load (std::memory_order_acquire);
    const int sampleCapacity = capacitySamples.load (std::memory_order_acquire);

    if (channelCapacity <= 0 || sampleCapacity <= 0)
        return;

    const int front = frontIndex.load (std::memory_order_acquire);

    if (front != 0 && front != 1)
        return;

    const int back = 1 - front;
    const int samples = numSamples < 1 ? 1 : std::min (numSamples, sampleCapacity);
    const int channels = numChannels < 1 ? 1 : std::min (numChannels, channelCapacity);

    auto& inputSlot = recentInput[back];
    auto& outputSlot = recentOutput[back];

    if (inputSlot.getNumSamples() < samples || inputSlot.getNumChannels() < channels
        || outputSlot.getNumSamples() < samples || outputSlot.getNumChannels() < channels)
        return;

    const auto sequence = writeSequence.load (std::memory_order_relaxed);
    writeSequence.store (sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence (std::memory_order_release);

    storeChannels (inputSlot, channels, samples, input);
    storeChannels (outputSlot, channels, samples, output);

    writeSequence.store (sequence + 2, std::memory_order_release);

    publishedChannels.store (channels, std::memory_order_release);
    publishedSamples.store (samples, std::memory_order_release);
    frontIndex.store (back, std::memory_order_release);
}

juce::AudioBuffer<float> SpectrumDataProvider::copyFrontFrame (const juce::AudioBuffer<float> (&slots)[2]) const
{
    const std::lock_guard<std::mutex> lock (storageMutex);

    juce::AudioBuffer<float> copy;

    for (int attempt = 0; attempt < maxCopyAttempts; ++attempt)
    {
        const auto sequenceBefore = writeSequence.load (std::memory_order_acquire);
        const int front = frontIndex.load (std::memory_order_acquire);
        int channels = publishedChannels.load (std::memory_order_acquire);
        int samples = publishedSamples.load (std::memory_order_acquire);

        if (channels <= 0 || samples <= 0 || (front != 0 && front != 1))
            return {};

        const auto& source = slots[front];

        // A resize since the frame was published may have left the slot shorter.
        channels = std::min (channels, source.getNumChannels());
        samples = std::min (samples, source.getNumSamples());

        if (channels <= 0 || samples <= 0)
            return {};

        copy.setSize (channels, samples, false, false, true);

        for (int ch = 0; ch < channels; ++ch)
        {
            if (source.hasBeenCleared())
                juce::FloatVectorOperations::clear (copy.getWritePointer (ch), samples);
            else
                juce::FloatVectorOperations::copy (copy.getWritePointer (ch), source.getReadPointer (ch), samples);
        }

        std::atomic_thread_fence (std::memory_order_acquire);
        const auto sequenceAfter = writeSequence.load (std::memory_order_relaxed);

        // The slot copied is written again only by the store after the next one.
        if (sequenceAfter - sequenceBefore < 2u)
            break;
    }

    return copy;
}

juce::AudioBuffer<float> SpectrumDataProvider::getRecentInputBuffer() const
{
    return copyFrontFrame (recentInput);
}

juce::AudioBuffer<float> SpectrumDataProvider::getRecentOutputBuffer() const
{
    return copyFrontFrame (recentOutput);
}
} // namespace LumoraNodes
