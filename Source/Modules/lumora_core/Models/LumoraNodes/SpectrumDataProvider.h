#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace LumoraNodes
{
/** Hands the audio of the most recent block, before and after an owner's own
    processing, from the audio thread to an editor that draws a spectrum.

    Two slots of equal size per direction: the writer fills the back slot and then
    publishes it as the front slot; readers copy the front slot. The writer never
    allocates, locks or waits. A reader claims the front slot before copying it,
    and the writer drops frames while its back slot is claimed, so no slot is
    ever written while it is read (a view may miss frames, never see a torn one).

    Owners call prepareStorage only from their constructor and their prepare step,
    never while their own processing stores frames. Readers and prepareStorage are
    kept apart by a mutex the writer never touches, so an owner may prepare on a
    render thread while a view reads on the message thread.

    Weak-referenceable: a view keeps the provider through a juce::WeakReference,
    which reads as null once the provider is destroyed. */
class SpectrumDataProvider
{
public:
    static constexpr int maxChannels = 8;
    static constexpr int minSamples = 64;
    static constexpr int maxSamples = 65536;

    SpectrumDataProvider() = default;
    virtual ~SpectrumDataProvider();

    SpectrumDataProvider (const SpectrumDataProvider&) = delete;
    SpectrumDataProvider& operator= (const SpectrumDataProvider&) = delete;

    /** Sizes the storage: a channel count from 0 to 7 is kept, anything else becomes
        8; samples are limited to 64..65536. Memory once taken is kept. */
    void prepareStorage (int numChannels, int numSamples);

    /** Stores one frame (audio thread). Either array, and any channel pointer in
        them, may be null: those channels store silence. Counts below 1 count as 1;
        the frame is cut to the prepared capacity. Dropped while no storage is
        prepared. */
    void storeSpectrumFrameRT (int numChannels, int numSamples,
                               const float* const* input, const float* const* output) noexcept;

    /** A copy of the newest input or output frame; empty before the first frame. */
    juce::AudioBuffer<float> getRecentInputBuffer() const;
    juce::AudioBuffer<float> getRecentOutputBuffer() const;

    void setSampleRate (double newSampleRate) noexcept { sampleRate.store (newSampleRate, std::memory_order_release); }
    double getSampleRate() const noexcept              { return sampleRate.load (std::memory_order_acquire); }

    /** The capacity last requested from prepareStorage, after limiting. */
    int getCapacityChannels() const noexcept  { return capacityChannels.load (std::memory_order_acquire); }
    int getCapacitySamples() const noexcept   { return capacitySamples.load (std::memory_order_acquire); }

    /** Channel and sample counts of the newest frame (0 before the first). */
    int getPublishedChannels() const noexcept { return publishedChannels.load (std::memory_order_acquire); }
    int getPublishedSamples() const noexcept  { return publishedSamples.load (std::memory_order_acquire); }

private:
    juce::AudioBuffer<float> copyFrontFrame (const juce::AudioBuffer<float> (&slots)[2]) const;

    juce::AudioBuffer<float> recentInput[2];
    juce::AudioBuffer<float> recentOutput[2];
    std::atomic<int32_t> frontIndex { 0 };
    std::atomic<int32_t> publishedChannels { 0 };
    std::atomic<int32_t> publishedSamples { 0 };
    std::atomic<int32_t> capacityChannels { 0 };
    std::atomic<int32_t> capacitySamples { 0 };
    std::atomic<double> sampleRate { 48000.0 };

    /** The slot a reader is copying (-1 when none); the writer never writes it. */
    mutable std::atomic<int32_t> readingSlot { -1 };

    /** Channel and sample counts of the frame each slot holds; written before
        the slot is published, read only by a reader that claimed the slot. */
    int slotChannels[2] {};
    int slotSamples[2] {};

    /** Keeps readers out while prepareStorage resizes; never taken by the writer. */
    mutable std::mutex storageMutex;

    JUCE_DECLARE_WEAK_REFERENCEABLE (SpectrumDataProvider)
};
} // namespace LumoraNodes
