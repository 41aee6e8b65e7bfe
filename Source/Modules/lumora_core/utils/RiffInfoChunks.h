#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

// A reader of the RIFF (and RF64) chunk layout of WAV files, limited to the
// LIST/INFO sub-chunks: their ids, places and values. The audio library's own
// INFO reader stops making sense at the first id it does not know, so WAV
// metadata pairs are read here instead.

namespace lumora
{
namespace riff
{
/** One INFO sub-chunk: its 4-byte id, where the id lies in the file, and its value. */
struct InfoEntry
{
    juce::String id;        // upper-cased ASCII, as the audio library spells INFO ids
    int64_t idOffset = 0;   // file offset of the id's first byte
    juce::String value;     // text up to the first zero byte
};

/** Reads `size` bytes at `offset` into `dest`; false when they are not all there. */
using ReadAt = std::function<bool (int64_t offset, void* dest, size_t size)>;

/** Every INFO sub-chunk of every LIST/INFO chunk, in file order. `ok` is false
    when the bytes are not a RIFF/RF64 WAVE file. A damaged list ends early. */
std::vector<InfoEntry> readInfoEntries (const ReadAt& read, int64_t fileSize, bool* ok = nullptr);

/** The INFO entries of a WAV file on disk. */
std::vector<InfoEntry> readInfoEntries (const juce::File& file, bool* ok = nullptr);

/** The INFO id the audio library's WAV writer places right after "ISFT"; the block
    is written under it and then relabelled. */
extern const char* const kSlotAfterSoftwareId;

/** For a WAV writer's map: moves the embedded block ("LUMX", which the audio
    library's writer does not know) to kSlotAfterSoftwareId, dropping whatever
    that slot held. Returns whether a block was moved. */
bool moveEmbeddedBlockToWriterSlot (std::unordered_map<juce::String, juce::String>& writerMap);

/** After the writer has finished: relabels the first kSlotAfterSoftwareId
    sub-chunk of the open WAV file as "LUMX", in place (4 bytes, sizes
    unchanged). False when the file is no WAV or holds no such sub-chunk. */
bool relabelWriterSlotAsEmbeddedBlock (int fd);
} // namespace riff
} // namespace lumora
