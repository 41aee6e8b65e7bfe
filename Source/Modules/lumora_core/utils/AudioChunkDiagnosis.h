#pragma once

#include "lumora_core/utils/RiffInfoChunks.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace lumora
{
/** What is wrong with the chunk structure of a WAV or AIFF file, as a clause
    naming the chunk and the numbers ("the 'fmt ' chunk is 8 bytes, shorter than
    the 16 a PCM format needs"); empty when the bytes are neither, or when no
    fault is found. Meant for a file the audio reader refused or read as empty:
    it reads chunk headers and at most 40 bytes of the format chunk, never the
    audio. */
juce::String diagnoseChunkLayout (const riff::ReadAt& read, int64_t fileSize);

/** The same for a file on disk; empty when it cannot be opened. */
juce::String diagnoseChunkLayout (const juce::File& file);

/** The same for a file held in memory. */
juce::String diagnoseChunkLayout (const juce::MemoryBlock& bytes);
} // namespace lumora
