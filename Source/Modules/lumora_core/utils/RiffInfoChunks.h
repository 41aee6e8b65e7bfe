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

/** Bounded reads from a seekable stream, which must outlive the result. */
ReadAt readAtStream (juce::InputStream& in);

/** Bounded reads from a memory block, which must outlive the result. */
ReadAt readAtMemory (const juce::MemoryBlock& block);

/** The container a file's first 12 bytes name. */
enum class Container
{
    None,  // not a container this reader walks
    Riff,  // "RIFF" ... "WAVE", little-endian sizes
    Rf64,  // "RF64" ... "WAVE", the data size in "ds64"
    Aiff   // "FORM" ... "AIFF" or "AIFC", big-endian sizes
};

/** One top-level chunk as its header declares it. */
struct ChunkHeader
{
    char id[5] {};          // the 4-byte id as stored, zero-terminated
    int64_t offset = 0;     // file offset of the chunk's header (id, then size)
    uint64_t size = 0;      // declared size of the body; an RF64 "data" chunk's comes from "ds64"

    int64_t bodyOffset() const noexcept { return offset + 8; }
    bool is (const char* wanted) const noexcept;
};

/** Returns false to stop the walk. */
using ChunkVisitor = std::function<bool (const ChunkHeader& chunk)>;

/** The container of the bytes; None when fewer than 12 can be read. */
Container identifyContainer (const ReadAt& read, int64_t fileSize);

/** The size the outer header ("RIFF"/"FORM") declares for everything after its
    first 8 bytes; 0 for RF64 (whose size lies in "ds64") or when unreadable. */
uint64_t declaredContainerSize (const ReadAt& read, Container container);

/** Visits the top-level chunks from offset 12 in file order, reading 8 bytes of
    header each (16 more for RF64's "ds64"): no body is read. The walk ends at the
    end of the file, at a header that cannot be read, or when `visit` says so; a
    chunk whose size runs past the end is still visited (its size as declared). */
void walkChunks (const ReadAt& read, int64_t fileSize, Container container, const ChunkVisitor& visit);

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
