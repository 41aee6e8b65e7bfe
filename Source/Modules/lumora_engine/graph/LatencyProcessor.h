#pragma once

#include "lumora_engine/graph/AudioViews.h"

namespace lumora::graph
{
/** Delays audio by a fixed number of samples through a FIFO.

    prepareToPlay() sizes the FIFO for latency + maxBlockSize + 1 frames over the
    given channel count and writes latency frames of silence into it, so that
    what is read back comes out exactly latency samples late as long as every
    write of v frames is followed by a read of v frames. Preparation allocates;
    writing, reading and clear() do not. */
class LatencyProcessor
{
public:
    LatencyProcessor() = default;

    void setLatencyNumSamples (int numSamples) noexcept    { latency = std::max (0, numSamples); }
    int getLatencyNumSamples() const noexcept              { return latency; }

    void prepareToPlay (double sampleRate, int maxBlockSize, int numChannels);

    bool isPrepared() const noexcept                       { return prepared; }
    int getNumChannels() const noexcept                    { return numChannels; }
    double getSampleRate() const noexcept                  { return sampleRate; }

    /** Frames waiting to be read. */
    int getNumReady() const noexcept                       { return fifo.getNumReady(); }

    /** Writes source's frames (at most the free space) into the FIFO. Source
        channels beyond the processor's are dropped, missing ones written as silence. */
    void writeAudio (const ConstAudioView& source) noexcept;

    /** Reads dest's frame count into dest. Frames the FIFO does not hold are
        silent; dest channels beyond the processor's are cleared. */
    void readAudioOverwriting (const AudioView& dest) noexcept;

    /** Like readAudioOverwriting, but adds into dest. */
    void readAudioAdding (const AudioView& dest) noexcept;

    /** Empties the FIFO and writes the latency's silence again. */
    void clear() noexcept;

private:
    template <bool adding>
    void read (const AudioView& dest) noexcept;

    int latency = 0;
    int numChannels = 0;
    double sampleRate = 0.0;
    bool prepared = false;
    juce::AbstractFifo fifo { 1 };
    AudioStorage storage;
};
} // namespace lumora::graph
