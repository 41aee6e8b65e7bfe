#include "lumora_core/Models/LumoraNodes/SpectrumDataProvider.h"

namespace LumoraNodes
{
namespace
{
/** How often a reader tries to claim the front slot while new frames arrive. */
constexpr int maxClaimAttempts = 16;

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

    // A reader is copying the back slot (it claimed it before this store's
    // previous frame was published): drop this frame rather than write under it.
    if (readingSlot.load (std::memory_order_seq_cst) == back)
        return;

    const int samples = numSamples < 1 ? 1 : std::min (numSamples, sampleCapacity);
    const int channels = numChannels < 1 ? 1 : std::min (numChannels, channelCapacity);

    auto& inputSlot = recentInput[back];
    auto& outputSlot = recentOutput[back];

    if (inputSlot.getNumSamples() < samples || inputSlot.getNumChannels() < channels
        || outputSlot.getNumSamples() < samples || outputSlot.getNumChannels() < channels)
        return;

    storeChannels (inputSlot, channels, samples, input);
    storeChannels (outputSlot, channels, samples, output);
    slotChannels[back] = channels;
    slotSamples[back] = samples;

    publishedChannels.store (channels, std::memory_order_release);
    publishedSamples.store (samples, std::memory_order_release);
    frontIndex.store (back, std::memory_order_seq_cst);
}

juce::AudioBuffer<float> SpectrumDataProvider::copyFrontFrame (const juce::AudioBuffer<float> (&slots)[2]) const
{
    // Readers take turns; the writer never waits for them.
    const std::lock_guard<std::mutex> lock (storageMutex);

    // Claim the front slot: once the claim is visible and the slot is still the
    // front, the writer leaves it alone until the claim is withdrawn (it drops
    // frames meanwhile). A claim that lost the race to a newer frame is retried.
    int front = -1;

    for (int attempt = 0; attempt < maxClaimAttempts; ++attempt)
    {
        const int candidate = frontIndex.load (std::memory_order_seq_cst);

        if (candidate != 0 && candidate != 1)
            return {};

        readingSlot.store (candidate, std::memory_order_seq_cst);

        if (frontIndex.load (std::memory_order_seq_cst) == candidate)
        {
            front = candidate;
            break;
        }
    }

    struct ClaimRelease
    {
        std::atomic<int32_t>& slot;
        ~ClaimRelease() { slot.store (-1, std::memory_order_seq_cst); }
    } release { readingSlot };

    if (front < 0)
        return {};

    const auto& source = slots[front];

    // A resize since the frame was published may have left the slot shorter.
    const int channels = std::min (slotChannels[front], source.getNumChannels());
    const int samples = std::min (slotSamples[front], source.getNumSamples());

    if (channels <= 0 || samples <= 0)
        return {};

    juce::AudioBuffer<float> copy (channels, samples);

    for (int ch = 0; ch < channels; ++ch)
    {
        if (source.hasBeenCleared())
            juce::FloatVectorOperations::clear (copy.getWritePointer (ch), samples);
        else
            juce::FloatVectorOperations::copy (copy.getWritePointer (ch), source.getReadPointer (ch), samples);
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
