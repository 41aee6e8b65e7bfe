#pragma once

#include "lumora_engine/graph/AudioViews.h"

namespace lumora::engine
{
/** A multichannel audio FIFO of fixed size.

    It holds at most getCapacity() - 1 frames: an empty FIFO of size n reports
    n - 1 frames of free space. Construction and setSize() allocate; writing,
    reading, writeSilence(), ensureFreeSpace() and reset() never allocate or lock.
    One thread writes and one thread reads at a time. */
class AudioFifo
{
public:
    AudioFifo (int numChannels, int numFrames);

    /** Resizes and empties the FIFO. Allocates. */
    void setSize (int numChannels, int numFrames);

    int getNumChannels() const noexcept         { return buffer.getNumChannels(); }
    int getCapacity() const noexcept            { return fifo.getTotalSize(); }
    int getNumReady() const noexcept            { return fifo.getNumReady(); }
    int getFreeSpace() const noexcept           { return fifo.getFreeSpace(); }

    /** Writes numFrames frames starting at startFrame of source. Returns false,
        writing nothing, when there is not enough free space. Source channels
        beyond the FIFO's are dropped; missing ones are written as silence. */
    bool write (const juce::AudioBuffer<float>& source, int startFrame, int numFrames);

    /** Writes every frame of a view (same channel rules). */
    bool write (const graph::ConstAudioView& source);

    /** Writes numFrames frames from numChannels channel pointers. */
    bool write (const float* const* channels, int numChannels, int numFrames);

    /** Writes numFrames frames of silence; false when they do not fit. */
    bool writeSilence (int numFrames);

    /** Reads numFrames frames into dest starting at destStartFrame. Returns false,
        reading nothing, when fewer are ready. Dest channels beyond the FIFO's are
        cleared over those frames. */
    bool read (juce::AudioBuffer<float>& dest, int destStartFrame, int numFrames);

    /** Reads the view's frame count into the view (same rules). */
    bool read (const graph::AudioView& dest);

    /** Reads into numChannels channel pointers. */
    bool read (float* const* channels, int numChannels, int numFrames);

    /** Drops up to numFrames of the oldest frames. */
    void removeFrames (int numFrames) noexcept;

    /** Drops the oldest frames until at least numFrames frames are free (or the
        FIFO is empty). */
    void ensureFreeSpace (int numFrames) noexcept;

    /** Empties the FIFO. */
    void reset() noexcept;

private:
    juce::AbstractFifo fifo { 1 };
    juce::AudioBuffer<float> buffer;
};
} // namespace lumora::engine
