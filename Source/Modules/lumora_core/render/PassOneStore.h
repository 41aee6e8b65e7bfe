#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace lumora
{
class TempRenderFile;

/** Keeps the first pass of a two-pass render for the second: the first frames
    in memory, up to a fixed number of bytes, and every frame past them in a
    scratch file (a TempRenderFile beside the destination) that is only created
    once the memory is full. The memory is bounded, so a long render costs no
    more of it than a short one; a render that fits in it touches no scratch
    file at all.

    Frames go in with append and come back, in order or not, with read; the
    values come back bit for bit (the scratch file is 32-bit float). The memory
    goes back to a small process-wide pool when the store ends, for the next
    store. One store serves one render on one thread. */
class PassOneStore
{
public:
    /** The memory a store keeps of its own: 4 MiB, about 11 s of 48 kHz stereo. */
    static constexpr std::size_t defaultMemoryBytes = std::size_t (4) << 20;

    /** The memory the stores alive at one time borrow, together, beyond their
        own memoryBytes: 192 MiB, eight renders of 60 s of 48 kHz stereo. A
        longer render, or one that finds the budget taken, spills the rest, so
        the memory of a batch stays bounded whatever its files' lengths. */
    static constexpr std::size_t sharedMemoryBudgetBytes = std::size_t (192) << 20;

    /** destination, sampleRate and maxRenderDurationMs describe the scratch
        file, should one be needed; memoryBytes bounds the memory part (0: every
        frame goes to the scratch file). A store told the number of frames it
        is to hold (expectedFrames) borrows what they need beyond memoryBytes
        from the shared budget, as far as the budget has it, so that a render
        somewhat longer than memoryBytes writes its first pass nowhere; the
        borrowed memory goes back when the store ends. */
    PassOneStore (const juce::File& destination, double sampleRate, int numChannels, juce::int64 maxRenderDurationMs,
                  std::size_t memoryBytes = defaultMemoryBytes, std::int64_t expectedFrames = 0);
    ~PassOneStore();
    PassOneStore (const PassOneStore&) = delete;
    PassOneStore& operator= (const PassOneStore&) = delete;

    /** Adds numFrames frames. Channels past numSourceChannels (and all of them
        when the source is null) are stored as silence, channels past the
        store's are left out, as the float WAV writer does. False when the
        scratch file cannot be created or written (getLastError says why). */
    bool append (const float* const* source, int numSourceChannels, int numFrames);

    /** Ends the writing: the scratch file, if any, is closed and opened for
        reading. False when that fails. */
    bool finishWriting();

    /** Copies numFrames frames from position on into the first numFrames
        frames of every channel of dest (at least getNumChannels of them).
        False past the end or when the scratch file cannot be read. Only after
        finishWriting. */
    bool read (juce::AudioBuffer<float>& dest, int numFrames, std::int64_t position);

    std::int64_t getNumFrames() const noexcept { return memoryFrames + spilledFrames; }
    int getNumChannels() const noexcept { return channels; }

    /** Frames the memory part holds at most, borrowed memory included. */
    std::int64_t getMemoryCapacityFrames() const noexcept { return capacityFrames; }

    /** Whether frames went to a scratch file. */
    bool hasSpilled() const noexcept { return scratch != nullptr; }

    /** The scratch file (empty when none was needed). */
    juce::File getScratchFile() const;

    const juce::String& getLastError() const noexcept { return lastError; }

private:
    bool openScratch();
    juce::String writeFailureText() const;
    float* channelInMemory (int channel) const noexcept;

    juce::File destination;
    double sampleRate;
    int channels;
    juce::int64 maxRenderDurationMs;

    struct Memory;
    std::unique_ptr<Memory> pooled;
    float* memory = nullptr;
    std::size_t borrowedBytes = 0; // of the shared budget
    std::int64_t capacityFrames = 0;
    std::int64_t memoryFrames = 0;
    std::int64_t spilledFrames = 0;

    juce::WavAudioFormat wavFormat;
    std::unique_ptr<TempRenderFile> scratch;
    std::unique_ptr<juce::AudioFormatReader> scratchReader;
    bool finished = false;
    juce::String lastError;
};
} // namespace lumora
