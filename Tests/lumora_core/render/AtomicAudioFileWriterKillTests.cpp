/*
 * Runs a render in a child process that dies by SIGKILL part way, then inspects the folder from
 * the parent. The parent passes the target and a byte limit through environment variables; the
 * child opens an AtomicAudioFileWriter whose WAV format wraps its stream in KillingStream, writes
 * one block and commits. After each death the parent compares the destination and then has the
 * sweeper remove the leftovers, so that the next limit starts with a clean folder. A last run with
 * a huge limit shows that the same child succeeds when it is not killed.
 */
#include <gtest/gtest.h>

#include "Support/MetadataTestFiles.h"

#include <fcntl.h> // before CrashingChildProcess.h, which uses open()

#include "lumora_core/render/AtomicAudioFileWriter.h"
#include "lumora_core/render/OrphanedTempSweeper.h"
#include "lumora_core/render/OsAdvisoryLock.h"

#include "Support/CrashingChildProcess.h"
#include "Support/LumoraTestSupport.h"
#include "Support/SandboxedChildProcess.h"

#include <csignal>
#include <cstdlib>

// A render killed at any moment leaves its destination whole: the child writes
// through a stream that kills the process after a given number of bytes (or
// when the encoder lets go of it inside commit), and the parent then finds the
// old destination byte for byte, and a scratch set that the sweeper may reap.

using lumora::test::bytesOf;

namespace
{
constexpr const char* kTargetVariable = "LUMORA_TEST_STAGED_TARGET";
constexpr const char* kKillAfterVariable = "LUMORA_TEST_STAGED_KILL_AFTER";
// Must stay equal to the suite and test name of the child entry below, since the parent starts it
// by this name.
constexpr const char* kEntry = "AtomicAudioFileWriterKill.ChildEntry_RenderKilledPartWay";
constexpr int kFrames = 20000;

// Passes everything on to the stream it owns until killAfter bytes would be passed, then ends the
// process. A negative limit lets all writes through and kills in the destructor instead. SIGKILL
// cannot be caught, so no destructor or clean-up runs afterwards.
class KillingStream : public juce::OutputStream
{
public:
    KillingStream (juce::OutputStream* inner, juce::int64 limit) : target (inner), killAfter (limit) {}

    ~KillingStream() override
    {
        // Flushed first, so that the file is complete when the process dies and only the rest of
        // commit is missing.
        target->flush();
        if (killAfter < 0)
            std::raise (SIGKILL);
    }

    void flush() override { target->flush(); }
    bool setPosition (juce::int64 pos) override { return target->setPosition (pos); }
    juce::int64 getPosition() override { return target->getPosition(); }

    bool write (const void* data, size_t size) override
    {
        if (killAfter >= 0 && written + static_cast<juce::int64> (size) > killAfter)
        {
            // Writes just the part up to the limit: with 30 allowed and 20 written, 10 more bytes
            // go out. The flush is needed because bytes still buffered in the process would die
            // with it.
            target->write (data, static_cast<size_t> (killAfter - written));
            target->flush();
            std::raise (SIGKILL);
        }
        // Counts bytes handed over, not the position, so rewriting an earlier part of the file
        // counts again.
        written += static_cast<juce::int64> (size);
        return target->write (data, size);
    }

private:
    std::unique_ptr<juce::OutputStream> target;
    juce::int64 killAfter;
    juce::int64 written = 0;
};

class KillingWavFormat : public juce::WavAudioFormat
{
public:
    explicit KillingWavFormat (juce::int64 limit) : killAfter (limit) {}

    using juce::WavAudioFormat::createWriterFor;
    // Puts the killing stream between the encoder and the file. It takes over the inner stream,
    // and the encoder deletes both when it closes.
    juce::AudioFormatWriter* createWriterFor (juce::OutputStream* out, double rate, unsigned int channels, int bits,
                                              const juce::StringPairArray& metadata, int quality) override
    {
        return juce::WavAudioFormat::createWriterFor (new KillingStream (out, killAfter), rate, channels, bits, metadata, quality);
    }

private:
    juce::int64 killAfter;
};

juce::Array<juce::File> scratchSet (const juce::File& folder)
{
    return folder.findChildFiles (juce::File::findFiles, false, "*.part-*");
}
} // namespace

TEST (AtomicAudioFileWriterKill, ChildEntry_RenderKilledPartWay)
{
    // Keeps the body from running in an ordinary test run, where the environment variables are not
    // set and the kill would take the whole test program down.
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    const juce::File target (juce::String (std::getenv (kTargetVariable)));
    const auto limit = juce::String (std::getenv (kKillAfterVariable)).getLargeIntValue();

    KillingWavFormat format (limit);
    lumora::AtomicAudioFileWriter::Config config;
    config.destination = target;
    config.format = &format;
    config.sampleRate = 44100.0;
    config.numChannels = 2;
    config.bitsPerSample = 16;
    lumora::AtomicAudioFileWriter writer (config);
    ASSERT_TRUE (writer.isOpen()) << writer.getLastError();
    juce::AudioBuffer<float> block (2, kFrames);
    for (int c = 0; c < 2; ++c)
        juce::FloatVectorOperations::fill (block.getWritePointer (c), 0.25f, kFrames);
    ASSERT_TRUE (writer.getWriter()->writeFromAudioSampleBuffer (block, 0, kFrames));
    const auto result = writer.commit();
    EXPECT_TRUE (result.wasOk()) << result.getErrorMessage();
}

TEST (AtomicAudioFileWriterKill, AKillAtAnyMomentLeavesTheDestinationWhole)
{
    lumora::test::TempFolder temp;
    const auto out = temp.child ("out");
    ASSERT_TRUE (out.createDirectory());
    const auto target = out.getChildFile ("take.wav");
    ASSERT_TRUE (target.replaceWithText ("the previous render"));
    const auto before = bytesOf (target);

    // 0 dies at the first byte and 30 inside the WAV header, which takes at least 44 bytes. 40000
    // dies about halfway through the 20000 * 2 * 2 = 80000 bytes of audio, and -1 when the
    // finished encoder is destroyed.
    const juce::int64 limits[] = { 0, 30, 40000, -1 };
    for (const auto limit : limits)
    {
        const auto limitText = juce::String (limit);
        const auto death = lumora::test::runChildEntryToItsEnd (
            kEntry, temp.get(),
            { { kTargetVariable, target.getFullPathName().toRawUTF8() }, { kKillAfterVariable, limitText.toRawUTF8() } });
        ASSERT_TRUE (death.started);
        ASSERT_TRUE (death.signalled && death.signal == SIGKILL) << "limit " << limit << ": " << death.describe();
        EXPECT_EQ (bytesOf (target), before) << "limit " << limit;

        // The dead render's staging file and sidecar stay, unlocked and owned by a dead pid.
        const auto staging = scratchSet (out);
        ASSERT_EQ (staging.size(), 2) << "limit " << limit;
        // The order of the folder listing is not fixed, so the sidecar is told from the staging
        // file by its ending.
        const auto sidecar = staging[0].getFileName().endsWith (".lock") ? staging[0] : staging[1];
        const auto meta = lumora::SidecarMeta::parse (sidecar.loadFileAsString().toStdString());
        ASSERT_TRUE (meta.has_value());
        EXPECT_FALSE (lumora::pidAlive (meta->pid, juce::String (meta->hostname)));
        lumora::OsAdvisoryLock probe;
        EXPECT_EQ (probe.probe (sidecar), lumora::LockProbe::Acquired);

        // Young orphans stay; past the expected render time plus 6 hours they are reaped.
        const auto now = lumora::OrphanedTempSweeper::currentTimeMs();
        EXPECT_EQ (lumora::OrphanedTempSweeper::sweepOnceAt ({ out }, lumora::SweepMode::InterimStartupManual, now), 0);
        // 21600001 ms is 6 hours and 1 ms, just past the limit. The sweep returns 1 although two
        // files go, since staging file and sidecar count as one set.
        EXPECT_EQ (lumora::OrphanedTempSweeper::sweepOnceAt ({ out }, lumora::SweepMode::InterimStartupManual,
                                                             meta->startEpochMs + meta->maxRenderDurationMs + 21600001),
                   1);
        EXPECT_TRUE (scratchSet (out).isEmpty());
    }

    // The limit is far above the size of the file, so the kill never happens and the commit
    // replaces the old text.
    const auto finished = lumora::test::runChildEntryToItsEnd (
        kEntry, temp.get(), { { kTargetVariable, target.getFullPathName().toRawUTF8() }, { kKillAfterVariable, "1000000000" } });
    ASSERT_FALSE (finished.signalled) << finished.describe();
    EXPECT_EQ (finished.exitCode, 0) << finished.describe();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (target.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->lengthInSamples, kFrames);
    EXPECT_TRUE (scratchSet (out).isEmpty());
}
