/*
 * Checks that refused audio files come with a message naming the actual cause. Builders produce
 * WAV and AIFF bytes with one chosen fault each, and a table pairs them with the expected error
 * kind and cause text. Each damaged layout then goes through the chunk diagnosis and through four
 * ingestor calls, from memory and from a file, which must all agree. Further tests make sure that
 * intact or foreign bytes get no invented cause, and that a file the system will not open is
 * reported with the system's reason.
 */
#include <gtest/gtest.h>

#include "Support/ImpulseResponseFixtures.h"
#include "lumora_core/utils/AudioChunkDiagnosis.h"
#include "lumora_core/utils/LumoraFormatManager.h"
#include "lumora_core/utils/SafeAudioIngestor.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <tuple>
#include <vector>
#include <unistd.h>

using lumora::IngestError;
using lumora::IngestLimits;
using lumora::SafeAudioIngestor;

namespace
{
SafeAudioIngestor sharedRegistryIngestor()
{
    return SafeAudioIngestor (lumora::LumoraFormatManager::shared(), SafeAudioIngestor::ReaderSource::SharedRegistry);
}

/** Byte builder for hand-made (and hand-damaged) WAV and AIFF layouts. */
struct Bytes
{
    // WAV fields are written with the le calls and AIFF fields with the be calls, since the two
    // formats store numbers in opposite byte order.
    juce::MemoryOutputStream out;

    Bytes& id (const char* fourCC) { out.write (fourCC, 4); return *this; }
    Bytes& le16 (int v) { out.writeShort ((short) v); return *this; }
    Bytes& le32 (uint32_t v) { out.writeInt ((int) v); return *this; }
    Bytes& be16 (int v) { out.writeShortBigEndian ((short) v); return *this; }
    Bytes& be32 (uint32_t v) { out.writeIntBigEndian ((int) v); return *this; }
    Bytes& zeros (size_t n) { out.writeRepeatedByte (0, n); return *this; }
    juce::MemoryBlock block() const { return out.getMemoryBlock(); }
};

/** A 16-byte PCM 'fmt ' chunk. */
Bytes& pcmFormat (Bytes& b, int channels, uint32_t rate, int bits, int tag = 1)
{
    // Bytes per sample frame: one 16-bit channel gives 2, and at 48000 Hz a byte rate of 96000.
    // With 0 channels both fields become 0, which the "no channels" case uses.
    const auto frame = channels * bits / 8;
    return b.id ("fmt ").le32 (16).le16 (tag).le16 (channels).le32 (rate).le32 (rate * (uint32_t) frame).le16 (frame).le16 (bits);
}

/** A WAV with a 16-bit mono format and `stored` bytes of audio under a data
    chunk that declares `declared`; the RIFF size is `riffSize` or, when 0, true. */
juce::MemoryBlock wavWithData (uint32_t declared, size_t stored, uint32_t riffSize = 0)
{
    Bytes b;
    // The true RIFF size counts everything after its own 8-byte header: 4 for "WAVE", 24 for the
    // fmt chunk and 8 for the data header make 36, plus the stored audio.
    b.id ("RIFF").le32 (riffSize != 0 ? riffSize : (uint32_t) (36 + stored)).id ("WAVE");
    pcmFormat (b, 1, 48000, 16);
    b.id ("data").le32 (declared).zeros (stored);
    return b.block();
}

juce::MemoryBlock wavWithShortFormat()
{
    // Format tag, channels and rate only: the byte rate, block size and bit
    // depth that a PCM format needs are missing.
    Bytes b;
    // The fmt chunk takes 16 bytes here, an 8-byte header and an 8-byte body, so the RIFF size is
    // right and only the format chunk is at fault.
    b.id ("RIFF").le32 (4 + 16 + 8 + 200).id ("WAVE");
    b.id ("fmt ").le32 (8).le16 (1).le16 (1).le32 (48000);
    b.id ("data").le32 (200).zeros (200);
    return b.block();
}

juce::MemoryBlock wavWithFormat (int channels, int bits, int tag)
{
    Bytes b;
    b.id ("RIFF").le32 (4 + 24 + 8 + 200).id ("WAVE");
    pcmFormat (b, channels, 48000, bits, tag);
    b.id ("data").le32 (200).zeros (200);
    return b.block();
}

juce::MemoryBlock wavWithRunawayChunk()
{
    Bytes b;
    // The RIFF size of 28 is true; only the junk chunk lies about its length, so the search for
    // later chunks cannot step over it.
    b.id ("RIFF").le32 (4 + 8 + 16).id ("WAVE");
    b.id ("junk").le32 (100000).zeros (16);
    return b.block();
}

/** 16-bit mono AIFF at 44100 Hz whose COMM chunk declares `frames` and whose
    SSND chunk declares `declaredAudioBytes` (or, when 0, the stored ones). */
juce::MemoryBlock aiffWithFrames (uint32_t frames, uint32_t storedAudioBytes, uint32_t declaredAudioBytes = 0)
{
    Bytes b;
    // COMM takes 26 bytes, 8 of header and 18 of body; SSND takes 16 before its audio, 8 of header
    // and 8 for its offset and block size fields.
    b.id ("FORM").be32 (4 + 26 + 16 + storedAudioBytes).id ("AIFF");
    b.id ("COMM").be32 (18).be16 (1).be32 (frames).be16 (16);
    // The exponent 0x400e is 16398, or 15 after subtracting the bias of 16383. The top 16 bits of
    // the mantissa are 0xac44, which is 44100, and an exponent of 15 makes exactly those bits the
    // whole-number part.
    b.be16 (0x400e).be32 (0xac440000u).be32 (0); // 44100 as an 80-bit extended float
    // The declared size includes the 8 bytes of offset and block size, so 2000 declared audio
    // bytes appear as 2008, and 400 stored ones as 408.
    b.id ("SSND").be32 (8 + (declaredAudioBytes != 0 ? declaredAudioBytes : storedAudioBytes)).be32 (0).be32 (0).zeros (storedAudioBytes);
    return b.block();
}

struct DamageCase
{
    // Also used to name the file on disk: spaces become underscores, and a label that starts with
    // "AIFF" selects the .aiff extension. A new AIFF case must keep that prefix.
    const char* label;
    juce::MemoryBlock bytes;
    IngestError error;   // the refusal's kind stays what the reader's failure was
    const char* cause;   // what the message must name
};

std::vector<DamageCase> damageCases()
{
    // The causes quote numbers that follow from the builders. For the short RIFF size, the header
    // declares 4 + 24 = 28 bytes, which end at byte 8 + 28 = 36, exactly where the data chunk
    // begins (12 bytes of file header and 24 of fmt). Changing a builder's layout therefore means
    // updating these texts.
    return {
        { "fmt too short", wavWithShortFormat(), IngestError::UnsupportedFormat,
          "the 'fmt ' chunk is 8 bytes, shorter than the 16 a PCM format needs" },
        { "data declares nothing", wavWithData (0, 200), IngestError::ZeroLength,
          "the 'data' chunk declares 0 bytes, less than one 2-byte frame, but the file holds 200 bytes after its header" },
        { "data declares more than held", wavWithData (4000, 64), IngestError::ReadFailed,
          "the 'data' chunk declares 4000 bytes but the file holds 64 bytes after its header" },
        { "RIFF size ends before data", wavWithData (200, 200, 4 + 24), IngestError::ZeroLength,
          "the 'RIFF' header declares 28 bytes, which ends before the 'data' chunk at byte 36" },
        { "no channels", wavWithFormat (0, 16, 1), IngestError::UnsupportedFormat, "the 'fmt ' chunk declares 0 channels" },
        { "no decoder for the tag", wavWithFormat (1, 16, 0x55), IngestError::UnsupportedFormat,
          "the 'fmt ' chunk names format tag 0x0055, which is neither PCM nor floating point" },
        { "runaway chunk hides fmt", wavWithRunawayChunk(), IngestError::UnsupportedFormat,
          "the 'junk' chunk at byte 12 declares 100000 bytes but the file holds 16 bytes after its header, so no 'fmt ' "
          "chunk can be found" },
        { "AIFF declares no frames", aiffWithFrames (0, 400), IngestError::ZeroLength,
          "the 'COMM' chunk declares 0 sample frames, but the 'SSND' chunk holds 400 bytes of audio" },
        { "AIFF sound data declares more than held", aiffWithFrames (1000, 400, 2000), IngestError::ReadFailed,
          "the 'SSND' chunk declares 2008 bytes but the file holds 408 bytes after its header" },
    };
}
} // namespace

TEST (SafeAudioIngestorCauseTests, ADamagedChunkIsNamedInTheRefusalFromMemoryAndFromAFile)
{
    const auto ingestor = sharedRegistryIngestor();
    const lumora::test::TemporaryFolder folder;
    const auto limits = IngestLimits::forRenderSource();

    for (const auto& c : damageCases())
    {
        // The diagnosis returns the bare cause, while the ingestor's messages carry the full
        // sentence that describeDamagedFile makes of it.
        const auto expected = lumora::describeDamagedFile (c.cause);
        EXPECT_EQ (lumora::diagnoseChunkLayout (c.bytes), c.cause) << c.label;

        const auto ext = juce::String (c.label).startsWith ("AIFF") ? ".aiff" : ".wav";
        const auto file = folder.write (juce::String (c.label).replaceCharacter (' ', '_') + ext, c.bytes);

        // The same bytes take four routes, so a cause found for one kind of source but lost for
        // another fails the test.
        const auto fromMemory = ingestor.inspectMemory (c.bytes, limits);
        const auto fromFile = ingestor.inspect (file, limits);
        const auto loaded = ingestor.loadWhole (file, limits, nullptr);
        const auto loadedFromMemory = ingestor.loadWholeFromMemory (c.bytes, limits, nullptr);

        // Inspecting and loading give different result types, so the fields they share are copied
        // into tuples of one type that a single loop can check.
        for (const auto& [path, ok, error, message] :
             { std::tuple { "inspectMemory", fromMemory.ok, fromMemory.error, fromMemory.message },
               std::tuple { "inspect", fromFile.ok, fromFile.error, fromFile.message },
               std::tuple { "loadWhole", loaded.ok, loaded.error, loaded.message },
               std::tuple { "loadWholeFromMemory", loadedFromMemory.ok, loadedFromMemory.error, loadedFromMemory.message } })
        {
            EXPECT_FALSE (ok) << c.label << " via " << path;
            EXPECT_EQ (error, c.error) << c.label << " via " << path;
            EXPECT_EQ (message, expected) << c.label << " via " << path;
        }
    }
}

TEST (SafeAudioIngestorCauseTests, SoundOrForeignBytesGiveNoChunkFault)
{
    // These bytes hold no contradiction between a declared and a stored size, or are no WAVE file
    // at all, so the diagnosis must return an empty string. The sizes given for the text blocks
    // leave out the closing zero byte.
    const struct
    {
        const char* label;
        juce::MemoryBlock bytes;
    } cases[] = {
        { "sound WAV", lumora::test::encodeWav (lumora::test::impulseBuffer (2, 100), 48000.0) },
        { "honestly empty WAV", wavWithData (0, 0) },
        { "text", juce::MemoryBlock ("plain text, no audio at all", 27) },
        { "RIFF but not WAVE", juce::MemoryBlock ("RIFF not really audio", 21) },
        { "shorter than a header", juce::MemoryBlock ("RIFF", 4) },
    };

    for (const auto& c : cases)
        EXPECT_EQ (lumora::diagnoseChunkLayout (c.bytes), juce::String()) << c.label;

    // The plain descriptions stay where no fault explains the refusal.
    const auto ingestor = sharedRegistryIngestor();
    // This file declares 0 bytes of audio and holds 0, so it is refused as empty and no chunk is
    // blamed.
    EXPECT_EQ (ingestor.inspectMemory (wavWithData (0, 0), IngestLimits::forRenderSource()).message,
               lumora::describe (IngestError::ZeroLength));
    // Index 3 is the "RIFF but not WAVE" entry; inserting a case before it would change which
    // bytes are tested here.
    EXPECT_EQ (ingestor.inspectMemory (cases[3].bytes, IngestLimits::forRenderSource()).message,
               lumora::describe (IngestError::UnsupportedFormat));
}

TEST (SafeAudioIngestorCauseTests, AnUnreadableFileNamesTheSystemsReason)
{
    // Several error numbers are tried, to show that the text follows the number passed in and is
    // not fixed to one reason.
    for (const int errorNumber : { EACCES, EIO, ELOOP, EMFILE })
    {
        const auto message = lumora::describeUnreadableFile (errorNumber);
        EXPECT_EQ (message, "The file does not exist or is not readable: " + juce::String (std::strerror (errorNumber)) + ".")
            << errorNumber;
    }
    // The loop compares with whatever strerror returns, so this line pins the finished sentence
    // for one case in plain words.
    EXPECT_EQ (lumora::describeUnreadableFile (EACCES), "The file does not exist or is not readable: Permission denied.");
}

TEST (SafeAudioIngestorCauseTests, AFileThatCannotBeOpenedIsRefusedWithPermissionDeniedNotAsAnUnknownFormat)
{
    const auto ingestor = sharedRegistryIngestor();
    const lumora::test::TemporaryFolder folder;
    std::vector<juce::File> unreadable;

    // Mode 000 stops everyone but root; a write-only sysctl entry refuses reading
    // to root as well.
    const auto locked = folder.write ("locked.wav", lumora::test::encodeWav (lumora::test::impulseBuffer (1, 100), 48000.0));
    const auto lockedFolder = folder.get().getChildFile ("locked");
    // The inner file must be written before its folder is locked, as nothing can be created in a
    // mode 000 folder without root rights. Its own mode is left alone: the closed folder alone
    // must make it unreachable.
    const auto behindLockedFolder = folder.write ("locked/inner.wav", juce::MemoryBlock ("x", 1));
    ::chmod (locked.getFullPathName().toRawUTF8(), 0);
    ::chmod (lockedFolder.getFullPathName().toRawUTF8(), 0);
    // Root ignores mode bits and would open both files normally, so they count as unreadable only
    // for other users.
    if (::geteuid() != 0)
        unreadable.insert (unreadable.end(), { locked, behindLockedFolder });

    const juce::File writeOnly ("/proc/sys/vm/drop_caches");
    if (writeOnly.existsAsFile())
    {
        // A trial open decides, because the result can differ between systems and containers.
        // Reading is all that is asked for: a write to this entry would make the kernel drop its
        // caches.
        const int fd = ::open (writeOnly.getFullPathName().toRawUTF8(), O_RDONLY);
        if (fd >= 0)
            ::close (fd);
        else if (errno == EACCES)
            unreadable.push_back (writeOnly);
    }

    // GTEST_SKIP leaves the test here and marks it as skipped, so a run that had nothing to check
    // does not pass as a success.
    if (unreadable.empty())
        GTEST_SKIP() << "running as root without a file that refuses reading to root";

    for (const auto& file : unreadable)
    {
        // Both calls must give the same refusal. The load result has another type, so the lambda,
        // called on the spot, repacks its error and message as a failed inspect result to fit the
        // same list.
        for (const auto& result : { ingestor.inspect (file, IngestLimits::forRenderSource()),
                                    [&] {
                                        const auto load = ingestor.loadWhole (file, IngestLimits::forRenderSource(), nullptr);
                                        return lumora::IngestResult<lumora::IngestedAudioFileInfo>::fail (load.error, load.message);
                                    }() })
        {
            // The kind is FileMissing even though the file exists; the message carries the real
            // reason. EXPECT is used and not ASSERT, so a failure still reaches the chmod calls
            // that restore the modes.
            EXPECT_EQ (result.error, IngestError::FileMissing) << file.getFullPathName();
            EXPECT_EQ (result.message, lumora::describeUnreadableFile (EACCES)) << file.getFullPathName();
        }
    }
    ::chmod (lockedFolder.getFullPathName().toRawUTF8(), 0700);
    ::chmod (locked.getFullPathName().toRawUTF8(), 0600);
}
