/*
 * Checks the reader that collects INFO text entries from WAV files. The tests assemble files byte
 * by byte with a small builder, then hand them to readInfoEntries through a callback that reads
 * from memory. They cover unusual ids, 64-bit sizes, a damaged list and bytes that are not WAV at
 * all. The ok flag tells the last case apart from a WAV whose entries are merely few.
 */
#include <gtest/gtest.h>

#include "lumora_core/utils/RiffInfoChunks.h"

#include <cstring>

using lumora::riff::InfoEntry;
using lumora::riff::readInfoEntries;

namespace
{
/** Little RIFF byte builder for hand-made WAV layouts. */
struct Bytes
{
    // JUCE's writeInt and writeInt64 store the low byte first, as RIFF requires.
    juce::MemoryOutputStream out;

    Bytes& id (const char* fourCC) { out.write (fourCC, 4); return *this; }
    Bytes& u32 (uint32_t v) { out.writeInt ((int) v); return *this; }
    Bytes& u64 (uint64_t v) { out.writeInt64 ((juce::int64) v); return *this; }
    Bytes& raw (const void* data, size_t n) { out.write (data, n); return *this; }
    Bytes& zeros (size_t n) { out.writeRepeatedByte (0, n); return *this; }

    /** An INFO sub-chunk: text, zero byte, padded to an even size. */
    Bytes& info (const char* fourCC, const char* text)
    {
        // The length includes the closing zero byte, and the declared size includes the pad: "odd"
        // takes 4 bytes and needs none, while "Editor" takes 7 and is declared as 8.
        const auto length = (uint32_t) std::strlen (text) + 1;
        id (fourCC).u32 (length + (length & 1)).raw (text, length);
        if (length & 1)
            zeros (1);
        return *this;
    }
};

std::vector<InfoEntry> parse (const juce::MemoryBlock& block, bool* ok)
{
    const lumora::riff::ReadAt read = [&block] (int64_t offset, void* dest, size_t size)
    {
        // The sign is tested before the cast, since a negative offset would turn into a huge
        // unsigned number. A read that would pass the end fails as a whole and copies nothing.
        if (offset < 0 || (size_t) offset + size > block.getSize())
            return false;
        std::memcpy (dest, static_cast<const char*> (block.getData()) + offset, size);
        return true;
    };
    return readInfoEntries (read, (int64_t) block.getSize(), ok);
}

// Returns the list body only, starting at "INFO"; the caller writes the "LIST" id and the size in
// front of it.
juce::MemoryBlock infoList (std::initializer_list<std::pair<const char*, const char*>> entries)
{
    Bytes list;
    list.id ("INFO");
    for (const auto& [fourCC, text] : entries)
        list.info (fourCC, text);
    return list.out.getMemoryBlock();
}
} // namespace

TEST (RiffInfoChunksTests, EveryInfoIdIsReadIncludingOnesTheAudioLibraryDoesNotKnow)
{
    const auto list = infoList ({ { "ISFT", "Editor" }, { "zzzz", "odd" }, { "LUMX", "{}" }, { "INAM", "Title" } });
    Bytes wav;
    // The RIFF size is left at 0, and the entries must be found all the same.
    wav.id ("RIFF").u32 (0).id ("WAVE");
    wav.id ("fmt ").u32 (16).zeros (16);
    wav.id ("LIST").u32 ((uint32_t) list.getSize()).raw (list.getData(), list.getSize());
    wav.id ("data").u32 (3).zeros (4); // odd data size, pad byte after it
    auto block = wav.out.getMemoryBlock();

    bool ok = false;
    const auto entries = parse (block, &ok);
    ASSERT_TRUE (ok);
    ASSERT_EQ (entries.size(), 4u);
    // The id stored as "zzzz" is expected back in capitals.
    const char* const ids[] = { "ISFT", "ZZZZ", "LUMX", "INAM" };
    const char* const values[] = { "Editor", "odd", "{}", "Title" };
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ (entries[i].id, ids[i]);
        EXPECT_EQ (entries[i].value, values[i]);
    }
    // idOffset counts from the start of the file, so the stored id can be found at that place in
    // the block.
    EXPECT_EQ (std::memcmp (static_cast<const char*> (block.getData()) + entries[2].idOffset, "LUMX", 4), 0);
}

TEST (RiffInfoChunksTests, AnRf64FileIsWalkedPastItsDataByTheDs64Size)
{
    const auto list = infoList ({ { "INAM", "After the audio" } });
    Bytes wav;
    wav.id ("RF64").u32 (0xffffffffu).id ("WAVE");
    // The 28 bytes are three 64-bit numbers, for the RIFF size, data size and sample count, and a
    // 32-bit table length of 0.
    wav.id ("ds64").u32 (28).u64 (0).u64 (6).u64 (3).u32 (0);
    wav.id ("fmt ").u32 (16).zeros (16);
    // The 32-bit size of 0xffffffff refers the reader to ds64, which says 6. Stepping by the
    // 32-bit number would overshoot the LIST chunk that follows.
    wav.id ("data").u32 (0xffffffffu).zeros (6);
    wav.id ("LIST").u32 ((uint32_t) list.getSize()).raw (list.getData(), list.getSize());

    bool ok = false;
    const auto entries = parse (wav.out.getMemoryBlock(), &ok);
    ASSERT_TRUE (ok);
    ASSERT_EQ (entries.size(), 1u);
    EXPECT_EQ (entries[0].value, "After the audio");
}

TEST (RiffInfoChunksTests, DamagedListsEndEarlyAndOtherBytesAreNotWav)
{
    // A sub-chunk that claims more bytes than its list holds ends the list.
    Bytes list;
    // INAM claims 400 bytes but only 4 follow. The entry before it is kept, and ok stays true
    // because the container itself is a WAV.
    list.id ("INFO").info ("IART", "Artist").id ("INAM").u32 (400).raw ("Tit", 3).zeros (1);
    const auto listBlock = list.out.getMemoryBlock();
    Bytes wav;
    wav.id ("RIFF").u32 (0).id ("WAVE");
    wav.id ("LIST").u32 ((uint32_t) listBlock.getSize()).raw (listBlock.getData(), listBlock.getSize());

    bool ok = false;
    const auto entries = parse (wav.out.getMemoryBlock(), &ok);
    EXPECT_TRUE (ok);
    ASSERT_EQ (entries.size(), 1u);
    EXPECT_EQ (entries[0].id, "IART");

    Bytes notWav;
    notWav.id ("FORM").u32 (4).id ("AIFF");
    // ok is still true from the parse above, so the check after this shows that the reader
    // actively sets it to false.
    EXPECT_TRUE (parse (notWav.out.getMemoryBlock(), &ok).empty());
    EXPECT_FALSE (ok);
}
