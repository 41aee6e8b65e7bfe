#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include "lumora_engine/graph/AudioViews.h"

namespace LumoraNodes
{
/** The delay line that holds the dry signal of a dry/wet mix back by the wet
    path's processing delay, so that dry and wet are sample-aligned when blended.

    The ring in use is exactly latencySamples long (not the capacity), so the
    delay is exact for blocks of any length, shorter or longer than the delay.
    One write position serves every channel, so all channels stay in step.

    Threads: prepare and setLatency run while no block of the owner is being
    processed; the block operations run on the owner's processing thread only.
    The block operations never allocate, lock or call the system. */
class DryDelayCompensator
{
public:
    DryDelayCompensator() = default;

    /** Reallocates zero-filled storage of exactly numChannels by maxLatencySamples
        when the storage is smaller in either dimension (old content dropped);
        storage large enough in both is kept as it is. Then the line records the
        channel count and becomes inactive (position 0, latency 0). */
    void prepare (int numChannels, int maxLatencySamples);

    /** Sets the delay and moves the position to 0; when the delay fits the
        capacity, the first `samples` samples of every active channel are zeroed,
        so the line outputs `samples` zeros before the first delayed input. 0
        makes the line inactive without touching the storage. */
    void setLatency (int samples) noexcept;

    bool isActive() const noexcept { return latencySamples > 0; }

    /** Whether the line is active and its delay fits its storage. */
    bool canDelay() const noexcept { return latencySamples > 0 && latencySamples <= delayBuffer.getNumSamples(); }

    /** Writes the delayed signal into output and stores the input in its place,
        for the first min(activeChannels, numChannels, storage channels) channels;
        further output channels are left untouched. input and output must be
        different buffers. Does nothing at all while canDelay() is false. */
    void delayAndCopy (const float* const* input, float* const* output, int numChannels, int numSamples) noexcept;

    /** The write-only form: stores the first numSamples samples of the block's
        first min(activeChannels, block channels, 64, storage channels) channels
        without producing output, keeping the line primed while the caller needs
        no dry signal. Does nothing while canDelay() is false. */
    void advanceFromBlock (const lumora::graph::ConstAudioView& block, int numSamples) noexcept;

    /** The in-place form: every sample of the block's first min(activeChannels,
        block channels, 64, storage channels) channels is exchanged with the
        stored sample at the running index, so the block comes out delayed and the
        line keeps the new input. Does nothing for numSamples < 1 or while
        canDelay() is false. */
    void exchangeInPlace (const lumora::graph::AudioView& block, int numSamples) noexcept;

    int getLatency() const noexcept             { return latencySamples; }
    int getWritePosition() const noexcept       { return writePosition; }
    int getActiveChannels() const noexcept      { return activeChannels; }
    int getCapacity() const noexcept            { return delayBuffer.getNumSamples(); }
    int getStorageChannels() const noexcept     { return delayBuffer.getNumChannels(); }

    /** Channel limit of the view-based block operations. */
    static constexpr int maxViewChannels = 64;

    //==============================================================================
    /** Delay storage: channels by capacity, zero-filled whenever it is allocated. */
    juce::AudioBuffer<float> delayBuffer;

    /** Index, within the first latencySamples samples of every channel, of the next
        sample to read and overwrite; 0 <= writePosition < latencySamples while active. */
    int writePosition = 0;

    /** Delay length in samples; 0 means the line is inactive. */
    int latencySamples = 0;

    /** The channel count given to prepare; no more channels than this are delayed. */
    int activeChannels = 0;

    /** The former name of latencySamples, still used by the audio node's own mix
        stage to switch the line off. */
    int& currentDelay { latencySamples };

private:
    void advancePosition (int numSamples) noexcept;

    JUCE_DECLARE_NON_COPYABLE (DryDelayCompensator)
};
} // namespace LumoraNodes
