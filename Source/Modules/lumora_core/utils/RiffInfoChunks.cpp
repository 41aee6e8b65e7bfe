/*
 * Walks a file's top-level chunks through a read-at-offset function, so streams, memory blocks and
 * file descriptors share one parser. INFO entries are gathered by naming the container, visiting
 * its chunks and reading the sub-chunks of each INFO list. The last two functions belong together
 * around a WAV write: the first puts the embedded block under an id the writer accepts, and the
 * second finds that entry in the finished file and overwrites its id. Both rely on the same slot
 * id.
 */
#include "lumora_core/utils/RiffInfoChunks.h"

#include "lumora_core/utils/EmbeddedMetadataBlock.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace lumora
{
namespace riff
{
const char* const kSlotAfterSoftwareId = "DISP";

namespace
{
// An INFO list declared larger than this is skipped whole, which also bounds the buffer one entry
// can ask for.
constexpr uint32_t kMaxInfoListBytes = 16u * 1024u * 1024u;

// Each byte is widened before the shift; as a promoted int, a top byte of 0x80 or more shifted by
// 24 would reach the sign bit.
uint32_t le32 (const uint8_t* p) noexcept
{
    return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24);
}

uint32_t be32 (const uint8_t* p) noexcept
{
    return ((uint32_t) p[0] << 24) | ((uint32_t) p[1] << 16) | ((uint32_t) p[2] << 8) | (uint32_t) p[3];
}

uint64_t le64 (const uint8_t* p) noexcept
{
    return (uint64_t) le32 (p) | ((uint64_t) le32 (p + 4) << 32);
}

bool isId (const uint8_t* p, const char* id) noexcept
{
    return std::memcmp (p, id, 4) == 0;
}

// Accepts printable ASCII only and upper-cases it, so "disp" is reported as "DISP". Bytes from
// 0x80 up are refused whether char is signed (they are negative, below 0x20) or unsigned (above
// 0x7e).
bool idText (const uint8_t* p, juce::String& out)
{
    char text[5] {};
    for (int i = 0; i < 4; ++i)
    {
        const auto c = (char) p[i];
        if (c < 0x20 || c > 0x7e)
            return false;
        text[i] = (c >= 'a' && c <= 'z') ? (char) (c - 'a' + 'A') : c;
    }
    out = juce::String (text);
    return true;
}

// Stops at the first sub-chunk that makes no sense and keeps the entries already added, so a
// damaged tail does not cost the good ones before it.
void readInfoList (const ReadAt& read, int64_t start, int64_t end, std::vector<InfoEntry>& entries)
{
    auto pos = start;
    while (pos + 8 <= end)
    {
        uint8_t header[8];
        if (! read (pos, header, 8))
            return;

        InfoEntry entry;
        if (! idText (header, entry.id))
            return;

        const auto size = (int64_t) le32 (header + 4);
        const auto dataStart = pos + 8;
        // Checked before the buffer is allocated, so a false size cannot ask for more memory than
        // the list itself spans.
        if (dataStart + size > end)
            return;

        // The additional zero byte ends the text even when the stored value has no terminator,
        // which strlen below depends on.
        std::vector<char> data ((size_t) size + 1, 0);
        if (size > 0 && ! read (dataStart, data.data(), (size_t) size))
            return;

        entry.idOffset = pos;
        entry.value = juce::String::fromUTF8 (data.data(), (int) std::strlen (data.data()));
        entries.push_back (std::move (entry));

        // Bodies are padded to an even length, and the pad byte is not part of the size. An entry
        // at 100 with size 5 has its data at 108, and the next entry starts at 114.
        pos = dataStart + size + (size & 1);
    }
}
} // namespace

// Every call moves the stream's position, so other users of the stream must seek again. Sizes
// above the int range are refused because the stream's read takes an int.
ReadAt readAtStream (juce::InputStream& in)
{
    return [&in] (int64_t offset, void* dest, size_t size)
    { return size <= (size_t) std::numeric_limits<int>::max() && in.setPosition (offset) && in.read (dest, (int) size) == (int) size; };
}

ReadAt readAtMemory (const juce::MemoryBlock& block)
{
    return [&block] (int64_t offset, void* dest, size_t size)
    {
        // The offset is checked first, so the subtraction cannot wrap; adding offset and size
        // instead could overflow.
        if (offset < 0 || (uint64_t) offset > block.getSize() || size > block.getSize() - (size_t) offset)
            return false;
        std::memcpy (dest, static_cast<const char*> (block.getData()) + offset, size);
        return true;
    };
}

bool ChunkHeader::is (const char* wanted) const noexcept
{
    return std::memcmp (id, wanted, 4) == 0;
}

Container identifyContainer (const ReadAt& read, int64_t fileSize)
{
    uint8_t header[12];
    if (fileSize < 12 || ! read (0, header, 12))
        return Container::None;

    if (isId (header, "RIFF") && isId (header + 8, "WAVE"))
        return Container::Riff;
    if (isId (header, "RF64") && isId (header + 8, "WAVE"))
        return Container::Rf64;
    if (isId (header, "FORM") && (isId (header + 8, "AIFF") || isId (header + 8, "AIFC")))
        return Container::Aiff;
    return Container::None;
}

uint64_t declaredContainerSize (const ReadAt& read, Container container)
{
    uint8_t header[8];
    if (container == Container::None || container == Container::Rf64 || ! read (0, header, 8))
        return 0;
    return container == Container::Aiff ? be32 (header + 4) : le32 (header + 4);
}

void walkChunks (const ReadAt& read, int64_t fileSize, Container container, const ChunkVisitor& visit)
{
    if (container == Container::None)
        return;

    const bool bigEndian = container == Container::Aiff;
    // Remembered between visits: the "ds64" chunk has to come before "data" for its size to be
    // used.
    uint64_t rf64DataSize = 0;
    int64_t pos = 12;
    while (pos + 8 <= fileSize)
    {
        uint8_t header[8];
        if (! read (pos, header, 8))
            return;

        ChunkHeader chunk;
        std::memcpy (chunk.id, header, 4);
        chunk.offset = pos;
        chunk.size = bigEndian ? be32 (header + 4) : le32 (header + 4);

        if (container == Container::Rf64 && chunk.is ("ds64") && chunk.size >= 16)
        {
            // In "ds64" the first 8 bytes are the RIFF size and the next 8 the data size, hence
            // the read at 8.
            uint8_t ds64[16];
            if (read (chunk.bodyOffset(), ds64, 16))
                rf64DataSize = le64 (ds64 + 8);
        }
        else if (container == Container::Rf64 && chunk.is ("data") && chunk.size == 0xffffffffu)
        {
            // The 32-bit field full of ones is RF64's mark that the real size is in "ds64"; any
            // other value is taken as it stands.
            chunk.size = rf64DataSize;
        }

        if (! visit (chunk))
            return;

        // Steps over header, body and pad byte. A chunk at 12 with size 16 leads to 36; one there
        // with size 5 leads to 36 + 8 + 5 + 1 = 50.
        pos = chunk.bodyOffset() + (int64_t) chunk.size + (int64_t) (chunk.size & 1);
    }
}

std::vector<InfoEntry> readInfoEntries (const ReadAt& read, int64_t fileSize, bool* ok)
{
    std::vector<InfoEntry> entries;
    const auto container = identifyContainer (read, fileSize);
    const bool isWave = container == Container::Riff || container == Container::Rf64;
    // Set before the walk, so true with an empty result means a WAVE file without readable INFO
    // entries.
    if (ok != nullptr)
        *ok = isWave;
    if (! isWave)
        return entries;

    walkChunks (read, fileSize, container,
                [&] (const ChunkHeader& chunk)
                {
                    uint8_t listType[4];
                    if (chunk.is ("LIST") && chunk.size >= 4 && chunk.size <= kMaxInfoListBytes
                        && read (chunk.bodyOffset(), listType, 4) && isId (listType, "INFO"))
                    {
                        // A list cut off by the end of the file is still read, up to the last byte
                        // there is.
                        const auto end = std::min<int64_t> (chunk.bodyOffset() + (int64_t) chunk.size, fileSize);
                        readInfoList (read, chunk.bodyOffset() + 4, end, entries);
                    }
                    // The walk goes on after a match, because a file may hold several INFO lists.
                    return true;
                });

    return entries;
}

std::vector<InfoEntry> readInfoEntries (const juce::File& file, bool* ok)
{
    juce::FileInputStream in (file);
    if (! in.openedOk())
    {
        if (ok != nullptr)
            *ok = false;
        return {};
    }

    return readInfoEntries (readAtStream (in), in.getTotalLength(), ok);
}
bool moveEmbeddedBlockToWriterSlot (std::unordered_map<juce::String, juce::String>& writerMap)
{
    juce::String blockText;

    if (auto it = writerMap.find (LumoraUtils::detail::kEmbeddedMetadataKey); it != writerMap.end())
    {
        blockText = it->second;
        writerMap.erase (it);
    }

    // Cleared even when there is no block: a leftover value here would later be found by
    // relabelWriterSlotAsEmbeddedBlock and take the block's id.
    writerMap.erase (kSlotAfterSoftwareId);

    if (blockText.isEmpty())
        return false;

    writerMap[kSlotAfterSoftwareId] = blockText;
    return true;
}

// Needs a descriptor open for both reading and writing, and a writer that has flushed: bytes still
// in its own buffer are seen neither by the size query nor by the reads.
bool relabelWriterSlotAsEmbeddedBlock (int fd)
{
    const ReadAt readAt = [fd] (int64_t offset, void* dest, size_t size)
    {
        // Positioned reads leave the descriptor's own offset alone, and a short read counts as a
        // failure.
        return ::pread (fd, dest, size, (off_t) offset) == (ssize_t) size;
    };

    struct stat st {};

    if (::fstat (fd, &st) != 0)
        return false;

    bool parsed = false;
    const auto entries = readInfoEntries (readAt, (int64_t) st.st_size, &parsed);

    if (! parsed)
        return false;

    // Only the first match is changed. Ids were upper-cased on reading, while idOffset points at
    // the bytes as stored.
    for (const auto& entry : entries)
        if (entry.id == kSlotAfterSoftwareId)
            return ::pwrite (fd, LumoraUtils::detail::kEmbeddedMetadataKey, 4, (off_t) entry.idOffset) == 4;

    return false;
}
} // namespace riff
} // namespace lumora
