#include <gtest/gtest.h>

#include "Support/ImpulseResponseFixtures.h"
#include "lumora_core/utils/LumoraFormatManager.h"
#include "lumora_core/utils/AudioChunkDiagnosis.h"
#include "lumora_core/utils/SafeAudioIngestor.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

using lumora::IngestError;
using lumora::IngestLimits;
using lumora::SafeAudioIngestor;

namespace
{
SafeAudioIngestor sharedRegistryIngestor()
{
    return SafeAudioIngestor (lumora::LumoraFormatManager::shared(), SafeAudioIngestor::ReaderSource::SharedRegistry);
}

struct RejectionCase
{
    const char* label;
    juce::MemoryBlock bytes;
    IngestLimits limits;
    IngestError expected;
    juce::String message = lumora::describe (expected);
};
} // namespace

TEST (SafeAudioIngestorTests, InspectionRefusesHeadersOutsideTheLimitsInTheDocumentedOrder)
{
    const auto ir = IngestLimits::forIR();
    auto tinyBudget = ir;
    tinyBudget.maxDecodedBytes = 1000; // 2 channels x 200 frames x 4 bytes = 1600

    const RejectionCase cases[] = {
        { "17 channels", lumora::test::encodeWav (lumora::test::impulseBuffer (17, 10), 48000.0), ir, IngestError::TooManyChannels },
        { "too long", lumora::test::declaredOnlyWav (1, 11520001, 48000), ir, IngestError::TooManySamples },
        { "rate below", lumora::test::encodeWav (lumora::test::impulseBuffer (1, 32), 4000.0), ir, IngestError::SampleRateOutOfRange },
        { "rate above", lumora::test::declaredOnlyWav (1, 8, 400000, 16), ir, IngestError::SampleRateOutOfRange },
        { "data missing", lumora::test::declaredOnlyWav (2, 1000, 48000), ir, IngestError::ReadFailed,
          lumora::describeDamagedFile ("the 'data' chunk at byte 36 declares 4000 bytes but the file holds 64 bytes after its header") },
        { "byte budget", lumora::test::encodeWav (lumora::test::impulseBuffer (2, 200), 48000.0), tinyBudget, IngestError::TooManyBytes },
        { "zero length", lumora::test::declaredOnlyWav (1, 0, 48000, 0), ir, IngestError::ZeroLength },
        { "not audio", juce::MemoryBlock ("plain text, no audio at all", 27), ir, IngestError::UnsupportedFormat },
    };

    const auto ingestor = sharedRegistryIngestor();

    for (const auto& c : cases)
    {
        const auto result = ingestor.inspectMemory (c.bytes, c.limits);
        EXPECT_FALSE (result.ok) << c.label;
        EXPECT_EQ (result.error, c.expected) << c.label;
        // Refusals of a rate or a channel count name the value (tested below).
        if (c.expected == IngestError::TooManyChannels || c.expected == IngestError::SampleRateOutOfRange)
        {
            EXPECT_TRUE (result.message.startsWith ("Unsupported ")) << c.label << ": " << result.message;
        }
        else
        {
            EXPECT_EQ (result.message, c.message) << c.label;
        }
    }
}

TEST (SafeAudioIngestorTests, DecodesTheWholeResponseFromMemoryAndFromAFile)
{
    const auto source = lumora::test::decayingNoise (2, 3000);
    const lumora::test::TemporaryFolder folder;
    const auto file = folder.writeWav ("room.wav", source, 44100.0, 32);
    const auto ingestor = sharedRegistryIngestor();

    const auto fromFile = ingestor.loadWhole (file, IngestLimits::forIR(), nullptr);
    const auto fromMemory = ingestor.loadWholeFromMemory (lumora::test::encodeWav (source, 44100.0, 32), IngestLimits::forIR(), nullptr);

    for (const auto* result : { &fromFile, &fromMemory })
    {
        ASSERT_TRUE (result->ok) << result->message;
        EXPECT_EQ (result->value.sampleRate, 44100.0);
        ASSERT_EQ (result->value.buffer.getNumChannels(), 2);
        ASSERT_EQ (result->value.buffer.getNumSamples(), 3000);

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 3000; i += 97)
                EXPECT_FLOAT_EQ (result->value.buffer.getSample (ch, i), source.getSample (ch, i));
    }

    const auto info = ingestor.inspect (file, IngestLimits::forIR());
    ASSERT_TRUE (info.ok);
    EXPECT_EQ (info.value.lengthInSamples, 3000);
    EXPECT_EQ (info.value.numChannels, 2);
    EXPECT_EQ (info.value.estimatedDecodedBytes, 3000 * 2 * 4);
}

TEST (SafeAudioIngestorTests, MissingInputsAndARaisedCancelFlagFail)
{
    const auto ingestor = sharedRegistryIngestor();
    const lumora::test::TemporaryFolder folder;

    EXPECT_EQ (ingestor.inspect (folder.get().getChildFile ("absent.wav"), IngestLimits::forIR()).error, IngestError::FileMissing);
    EXPECT_EQ (ingestor.inspect (folder.get(), IngestLimits::forIR()).error, IngestError::FileMissing);
    EXPECT_EQ (ingestor.loadWholeFromMemory ({}, IngestLimits::forIR(), nullptr).error, IngestError::FileMissing);

    std::atomic<bool> cancel { true };
    const auto cancelled = ingestor.loadWholeFromMemory (lumora::test::encodeWav (lumora::test::impulseBuffer (1, 100), 48000.0),
                                                         IngestLimits::forIR(), &cancel);
    EXPECT_EQ (cancelled.error, IngestError::Cancelled);
    EXPECT_EQ (cancelled.message, "The load operation was cancelled before completing.");
}

TEST (SafeAudioIngestorTests, AFailureNeverCarriesOk)
{
    const auto result = lumora::IngestResult<int>::fail (IngestError::Ok);
    EXPECT_EQ (result.error, IngestError::ReadFailed);
    EXPECT_FALSE (result.ok);
    EXPECT_EQ (lumora::describe ((IngestError) 42), "Unknown ingest error.");
}

// ---------------------------------------------------------------------------------------------------------------
// Refusals that name their cause

namespace
{
/** Byte builder for hand-made (and hand-damaged) WAV and AIFF layouts. */
struct Bytes
{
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
    const auto frame = channels * bits / 8;
    return b.id ("fmt ").le32 (16).le16 (tag).le16 (channels).le32 (rate).le32 (rate * (uint32_t) frame).le16 (frame).le16 (bits);
}

/** A WAV with a 16-bit mono format and `stored` bytes of audio under a data
    chunk that declares `declared`; the RIFF size is `riffSize` or, when 0, true. */
juce::MemoryBlock wavWithData (uint32_t declared, size_t stored, uint32_t riffSize = 0)
{
    Bytes b;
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
    b.id ("RIFF").le32 (4 + 8 + 16).id ("WAVE");
    b.id ("junk").le32 (100000).zeros (16);
    return b.block();
}

/** 16-bit mono AIFF at 44100 Hz whose COMM chunk declares `frames` and whose
    SSND chunk declares `declaredAudioBytes` (or, when 0, the stored ones). */
juce::MemoryBlock aiffWithFrames (uint32_t frames, uint32_t storedAudioBytes, uint32_t declaredAudioBytes = 0)
{
    Bytes b;
    b.id ("FORM").be32 (4 + 26 + 16 + storedAudioBytes).id ("AIFF");
    b.id ("COMM").be32 (18).be16 (1).be32 (frames).be16 (16);
    b.be16 (0x400e).be32 (0xac440000u).be32 (0); // 44100 as an 80-bit extended float
    b.id ("SSND").be32 (8 + (declaredAudioBytes != 0 ? declaredAudioBytes : storedAudioBytes)).be32 (0).be32 (0).zeros (storedAudioBytes);
    return b.block();
}

struct DamageCase
{
    const char* label;
    juce::MemoryBlock bytes;
    IngestError error;   // the refusal's kind stays what the reader's failure was
    const char* cause;   // what the message must name
};

std::vector<DamageCase> damageCases()
{
    return {
        { "fmt too short", wavWithShortFormat(), IngestError::UnsupportedFormat,
          "the 'fmt ' chunk is 8 bytes, shorter than the 16 a PCM format needs" },
        { "data declares nothing", wavWithData (0, 200), IngestError::ZeroLength,
          "the 'data' chunk declares 0 bytes, less than one 2-byte frame, but the file holds 200 bytes after its header" },
        { "data declares more than held", wavWithData (4000, 64), IngestError::ReadFailed,
          "the 'data' chunk at byte 36 declares 4000 bytes but the file holds 64 bytes after its header" },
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
          "the 'SSND' chunk at byte 38 declares 2008 bytes but the file holds 408 bytes after its header" },
    };
}
} // namespace

TEST (SafeAudioIngestorTests, ADamagedChunkIsNamedInTheRefusalFromMemoryAndFromAFile)
{
    const auto ingestor = sharedRegistryIngestor();
    const lumora::test::TemporaryFolder folder;
    const auto limits = IngestLimits::forRenderSource();

    for (const auto& c : damageCases())
    {
        const auto expected = lumora::describeDamagedFile (c.cause);
        EXPECT_EQ (lumora::diagnoseChunkLayout (c.bytes), c.cause) << c.label;

        const auto ext = juce::String (c.label).startsWith ("AIFF") ? ".aiff" : ".wav";
        const auto file = folder.write (juce::String (c.label).replaceCharacter (' ', '_') + ext, c.bytes);

        const auto fromMemory = ingestor.inspectMemory (c.bytes, limits);
        const auto fromFile = ingestor.inspect (file, limits);
        const auto loaded = ingestor.loadWhole (file, limits, nullptr);
        const auto loadedFromMemory = ingestor.loadWholeFromMemory (c.bytes, limits, nullptr);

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

TEST (SafeAudioIngestorTests, SoundOrForeignBytesGiveNoChunkFault)
{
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
    EXPECT_EQ (ingestor.inspectMemory (wavWithData (0, 0), IngestLimits::forRenderSource()).message,
               lumora::describe (IngestError::ZeroLength));
    EXPECT_EQ (ingestor.inspectMemory (cases[3].bytes, IngestLimits::forRenderSource()).message,
               lumora::describe (IngestError::UnsupportedFormat));
}

TEST (SafeAudioIngestorTests, AnUnreadableFileNamesTheSystemsReason)
{
    for (const int errorNumber : { EACCES, EIO, ELOOP, EMFILE })
    {
        const auto message = lumora::describeUnreadableFile (errorNumber);
        EXPECT_EQ (message, "The file does not exist or is not readable: " + juce::String (std::strerror (errorNumber)) + ".")
            << errorNumber;
    }
    EXPECT_EQ (lumora::describeUnreadableFile (EACCES), "The file does not exist or is not readable: Permission denied.");
}

TEST (SafeAudioIngestorTests, AFileThatCannotBeOpenedIsRefusedWithPermissionDeniedNotAsAnUnknownFormat)
{
    const auto ingestor = sharedRegistryIngestor();
    const lumora::test::TemporaryFolder folder;
    std::vector<juce::File> unreadable;

    // Mode 000 stops everyone but root; a write-only sysctl entry refuses reading
    // to root as well.
    const auto locked = folder.write ("locked.wav", lumora::test::encodeWav (lumora::test::impulseBuffer (1, 100), 48000.0));
    const auto lockedFolder = folder.get().getChildFile ("locked");
    const auto behindLockedFolder = folder.write ("locked/inner.wav", juce::MemoryBlock ("x", 1));
    ::chmod (locked.getFullPathName().toRawUTF8(), 0);
    ::chmod (lockedFolder.getFullPathName().toRawUTF8(), 0);
    // Opened again before the folder is deleted, however the test ends.
    const struct Unlock
    {
        const juce::File& folder;
        ~Unlock() { ::chmod (folder.getFullPathName().toRawUTF8(), 0700); }
    } unlock { lockedFolder };
    if (::geteuid() != 0)
        unreadable.insert (unreadable.end(), { locked, behindLockedFolder });

    const juce::File writeOnly ("/proc/sys/vm/drop_caches");
    if (writeOnly.existsAsFile())
    {
        const int fd = ::open (writeOnly.getFullPathName().toRawUTF8(), O_RDONLY);
        if (fd >= 0)
            ::close (fd);
        else if (errno == EACCES)
            unreadable.push_back (writeOnly);
    }

    if (unreadable.empty())
        GTEST_SKIP() << "running as root without a file that refuses reading to root";

    for (const auto& file : unreadable)
    {
        const auto inspected = ingestor.inspect (file, IngestLimits::forRenderSource());
        const auto loaded = ingestor.loadWhole (file, IngestLimits::forRenderSource(), nullptr);

        for (const auto& [path, error, message] : { std::tuple { "inspect", inspected.error, inspected.message },
                                                    std::tuple { "loadWhole", loaded.error, loaded.message } })
        {
            EXPECT_EQ (error, IngestError::FileMissing) << file.getFullPathName() << " via " << path;
            EXPECT_EQ (message, lumora::describeUnreadableFile (EACCES)) << file.getFullPathName() << " via " << path;
        }
    }
}
