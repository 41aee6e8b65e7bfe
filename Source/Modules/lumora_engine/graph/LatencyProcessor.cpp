/*
 * Delays a multichannel stream in a ring buffer whose read position trails its write position.
 * prepareToPlay() sizes the ring and ends in clear(), which moves the write position ahead by the
 * latency over zeroed storage; balanced writes and reads then stay that far apart. One fifo tracks
 * the position for the channels together, so it advances once per call, after the channel loop.
 */
#include "lumora_engine/graph/LatencyProcessor.h"

namespace lumora::graph
{
void LatencyProcessor::prepareToPlay (double rate, int maxBlockSize, int channels)
{
    sampleRate = rate;
    numChannels = std::max (1, channels);

    // The fifo keeps one slot free to tell full from empty, hence the extra 1: latency 100 with
    // blocks of 512 gives 613 slots, room for the silence and one whole block.
    const int capacity = latency + std::max (1, maxBlockSize) + 1;
    storage.setSize (numChannels, capacity, false, true, false);
    fifo.setTotalSize (capacity);
    // Has to precede clear(), which returns early while this is false and would leave the delay
    // unprimed.
    prepared = true;
    clear();
}

void LatencyProcessor::clear() noexcept
{
    if (! prepared)
        return;

    fifo.reset();
    storage.clear();

    if (latency > 0)
    {
        // The storage is already zero: advancing the write position primes the silence.
        int start1, size1, start2, size2;
        fifo.prepareToWrite (latency, start1, size1, start2, size2);
        fifo.finishedWrite (size1 + size2);
    }
}

void LatencyProcessor::writeAudio (const ConstAudioView& source) noexcept
{
    if (! prepared)
        return;

    // Frames beyond the free space are dropped from the end of source, so unread audio is not
    // overwritten.
    const int numFrames = std::min ((int) source.getNumSamples(), fifo.getFreeSpace());

    if (numFrames <= 0)
        return;

    const int sourceChannels = (int) source.getNumChannels();
    int start1, size1, start2, size2;
    // A write that crosses the end of the ring splits in two: 20 frames from slot 600 of 613 give
    // 13 there and 7 from slot 0.
    fifo.prepareToWrite (numFrames, start1, size1, start2, size2);

    for (int ch = 0; ch < numChannels; ++ch)
    {
        auto* dest = storage.getWritePointer (ch);

        if (ch < sourceChannels)
        {
            const auto* src = source.getChannelPointer ((size_t) ch);
            juce::FloatVectorOperations::copy (dest + start1, src, size1);

            if (size2 > 0)
                juce::FloatVectorOperations::copy (dest + start2, src + size1, size2);
        }
        else
        {
            juce::FloatVectorOperations::clear (dest + start1, size1);

            if (size2 > 0)
                juce::FloatVectorOperations::clear (dest + start2, size2);
        }
    }

    fifo.finishedWrite (size1 + size2);
}

template <bool adding>
void LatencyProcessor::read (const AudioView& dest) noexcept
{
    const int destFrames = (int) dest.getNumSamples();
    const int destChannels = (int) dest.getNumChannels();

    if (destFrames <= 0 || destChannels <= 0)
        return;

    // When fewer frames are ready than asked for, the overwriting form zeroes the rest and the
    // adding form leaves what dest holds.
    const int available = prepared ? std::min (destFrames, fifo.getNumReady()) : 0;
    int start1 = 0, size1 = 0, start2 = 0, size2 = 0;

    if (available > 0)
        fifo.prepareToRead (available, start1, size1, start2, size2);

    for (int ch = 0; ch < destChannels; ++ch)
    {
        auto* out = dest.getChannelPointer ((size_t) ch);

        if (ch < numChannels && available > 0)
        {
            const auto* src = storage.getReadPointer (ch);

            if constexpr (adding)
            {
                juce::FloatVectorOperations::add (out, src + start1, size1);

                if (size2 > 0)
                    juce::FloatVectorOperations::add (out + size1, src + start2, size2);
            }
            else
            {
                juce::FloatVectorOperations::copy (out, src + start1, size1);

                if (size2 > 0)
                    juce::FloatVectorOperations::copy (out + size1, src + start2, size2);

                if (available < destFrames)
                    juce::FloatVectorOperations::clear (out + available, destFrames - available);
            }
        }
        else if constexpr (! adding)
        {
            juce::FloatVectorOperations::clear (out, destFrames);
        }
    }

    // Frames are consumed for the processor's channels together, even those a narrower dest did
    // not read.
    if (available > 0)
        fifo.finishedRead (size1 + size2);
}

void LatencyProcessor::readAudioOverwriting (const AudioView& dest) noexcept  { read<false> (dest); }
void LatencyProcessor::readAudioAdding (const AudioView& dest) noexcept       { read<true> (dest); }
} // namespace lumora::graph
