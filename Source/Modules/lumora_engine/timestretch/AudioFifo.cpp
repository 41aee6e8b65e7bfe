/*
 * Moves multichannel audio through a ring buffer in which all channels share one pair of read and
 * write positions. The buffer and view overloads gather channel pointers and hand over to the
 * pointer versions, which do the copying. Each transfer reserves its regions, copies up to two
 * pieces around the ring's end, and only then moves the position. A transfer that does not fit is
 * refused whole.
 */
#include "lumora_engine/timestretch/AudioFifo.h"

namespace lumora::engine
{
AudioFifo::AudioFifo (int numChannels, int numFrames)
{
    setSize (numChannels, numFrames);
}

void AudioFifo::setSize (int numChannels, int numFrames)
{
    // The index keeps one slot empty to tell full from empty, so 2 is the smallest size that can
    // hold a frame.
    const int frames = std::max (2, numFrames);
    buffer.setSize (std::max (1, numChannels), frames, false, true, false);
    buffer.clear();
    fifo.setTotalSize (frames);
    fifo.reset();
}

bool AudioFifo::write (const float* const* channels, int numChannels, int numFrames)
{
    // Zero frames succeed as a no-op; a negative count fails.
    if (numFrames <= 0)
        return numFrames == 0;

    if (numFrames > fifo.getFreeSpace())
        return false;

    int start1, size1, start2, size2;
    // The region splits at the ring's end: with size 8 and the write position at 6, 5 frames
    // become 2 at index 6 and 3 at index 0.
    fifo.prepareToWrite (numFrames, start1, size1, start2, size2);

    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        auto* dest = buffer.getWritePointer (ch);

        if (channels != nullptr && ch < numChannels && channels[ch] != nullptr)
        {
            juce::FloatVectorOperations::copy (dest + start1, channels[ch], size1);

            if (size2 > 0)
                juce::FloatVectorOperations::copy (dest + start2, channels[ch] + size1, size2);
        }
        else
        {
            // Absent channels must be overwritten too, or samples from an earlier lap would be
            // read back as new audio.
            juce::FloatVectorOperations::clear (dest + start1, size1);

            if (size2 > 0)
                juce::FloatVectorOperations::clear (dest + start2, size2);
        }
    }

    // Publishes the frames to the reader, so it has to follow the copying.
    fifo.finishedWrite (size1 + size2);
    return true;
}

bool AudioFifo::write (const juce::AudioBuffer<float>& source, int startFrame, int numFrames)
{
    if (startFrame < 0 || startFrame + numFrames > source.getNumSamples())
        return false;

    constexpr int maxChannels = 64;
    // A fixed array on the stack avoids allocating on the audio thread.
    const float* pointers[maxChannels] = {};
    const int numChannels = std::min (maxChannels, source.getNumChannels());

    for (int ch = 0; ch < numChannels; ++ch)
        pointers[ch] = source.getReadPointer (ch) + startFrame;

    return write (pointers, numChannels, numFrames);
}

bool AudioFifo::write (const graph::ConstAudioView& source)
{
    constexpr int maxChannels = 64;
    const float* pointers[maxChannels] = {};
    const int numFrames = (int) source.getNumSamples();
    // An empty view is never asked for channel pointers; the zero-frame write then returns true.
    const int numChannels = numFrames > 0 ? std::min (maxChannels, (int) source.getNumChannels()) : 0;

    for (int ch = 0; ch < numChannels; ++ch)
        pointers[ch] = source.getChannelPointer ((size_t) ch);

    return write (pointers, numChannels, numFrames);
}

bool AudioFifo::writeSilence (int numFrames)
{
    // Null channels with a count of 0 make each FIFO channel take the clearing branch.
    return write (nullptr, 0, numFrames);
}

bool AudioFifo::read (float* const* channels, int numChannels, int numFrames)
{
    if (numFrames <= 0)
        return numFrames == 0;

    if (numFrames > fifo.getNumReady())
        return false;

    int start1, size1, start2, size2;
    fifo.prepareToRead (numFrames, start1, size1, start2, size2);

    for (int ch = 0; ch < numChannels; ++ch)
    {
        auto* dest = channels[ch];

        // A null destination skips that channel's samples; they are still consumed below.
        if (dest == nullptr)
            continue;

        if (ch < buffer.getNumChannels())
        {
            const auto* src = buffer.getReadPointer (ch);
            juce::FloatVectorOperations::copy (dest, src + start1, size1);

            if (size2 > 0)
                juce::FloatVectorOperations::copy (dest + size1, src + start2, size2);
        }
        else
        {
            juce::FloatVectorOperations::clear (dest, numFrames);
        }
    }

    // The position is shared, so FIFO channels the caller did not ask for lose these frames as
    // well. The slots open to the writer only now, after the copy.
    fifo.finishedRead (size1 + size2);
    return true;
}

bool AudioFifo::read (juce::AudioBuffer<float>& dest, int destStartFrame, int numFrames)
{
    if (destStartFrame < 0 || destStartFrame + numFrames > dest.getNumSamples())
        return false;

    constexpr int maxChannels = 64;
    float* pointers[maxChannels] = {};
    const int numChannels = std::min (maxChannels, dest.getNumChannels());

    // Taking write pointers also drops the buffer's "cleared" flag, so later code does not treat
    // the new audio as silence.
    for (int ch = 0; ch < numChannels; ++ch)
        pointers[ch] = dest.getWritePointer (ch) + destStartFrame;

    return read (pointers, numChannels, numFrames);
}

bool AudioFifo::read (const graph::AudioView& dest)
{
    constexpr int maxChannels = 64;
    float* pointers[maxChannels] = {};
    const int numFrames = (int) dest.getNumSamples();
    const int numChannels = numFrames > 0 ? std::min (maxChannels, (int) dest.getNumChannels()) : 0;

    for (int ch = 0; ch < numChannels; ++ch)
        pointers[ch] = dest.getChannelPointer ((size_t) ch);

    return read (pointers, numChannels, numFrames);
}

void AudioFifo::removeFrames (int numFrames) noexcept
{
    // Asking for more than is ready empties the FIFO; zero or less does nothing.
    const int n = std::min (numFrames, fifo.getNumReady());

    if (n > 0)
    {
        int start1, size1, start2, size2;
        fifo.prepareToRead (n, start1, size1, start2, size2);
        fifo.finishedRead (size1 + size2);
    }
}

void AudioFifo::ensureFreeSpace (int numFrames) noexcept
{
    // With size 8 and 6 frames ready, 1 is free; asking for 4 drops 3. This moves the read
    // position, so it must not overlap a read on another thread.
    const int missing = numFrames - fifo.getFreeSpace();

    if (missing > 0)
        removeFrames (missing);
}

void AudioFifo::reset() noexcept
{
    // Only the positions restart. Old samples stay in the buffer but are overwritten before they
    // can be read. Both positions change, so neither side may be mid-transfer.
    fifo.reset();
}
} // namespace lumora::engine
