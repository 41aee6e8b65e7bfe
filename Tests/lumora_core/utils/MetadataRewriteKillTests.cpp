/*
 * Runs a metadata rewrite in a child process that kills itself with SIGKILL, then inspects from
 * the parent what is left on disk. The parent test starts the child entry by name and hands it the
 * target path and a byte limit through environment variables. The child registers a WAV format
 * that wraps each output stream it is given, so the kill strikes inside the real rewrite. A final
 * run with an unreachable limit shows that the same child completes when nothing interrupts it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include "Support/CrashingChildProcess.h"
#include "Support/LumoraTestSupport.h"
#include "Support/MetadataTestFiles.h"
#include "Support/SandboxedChildProcess.h"
#include "lumora_core/utils/MetadataPreservationUtility.h"

#include <csignal>
#include <cstdlib>

// A rewrite killed at any moment leaves the output whole: the child process
// rewrites a WAV through a writer whose stream kills the process after a given
// number of bytes (or when the writer lets go of it), and the parent then finds
// the output byte for byte as it was.

using lumora::MetadataPreservationUtility;
using lumora::test::TempFolder;
using lumora::test::bytesOf;

namespace
{
constexpr const char* kTargetVariable = "LUMORA_TEST_REWRITE_TARGET";
constexpr const char* kKillAfterVariable = "LUMORA_TEST_REWRITE_KILL_AFTER";
// Must match the suite and test name of the child entry below. It is a plain string, so renaming
// that test without changing this still compiles.
constexpr const char* kEntry = "MetadataRewriteKillTests.ChildEntry_RewriteKilledPartWay";

/** Passes bytes through and kills the process once `limit` bytes have gone out;
    a negative limit kills it when the stream is destroyed (all bytes written). */
class KillingStream : public juce::OutputStream
{
public:
    KillingStream (juce::OutputStream* inner, juce::int64 limit) : target (inner), killAfter (limit) { }

    ~KillingStream() override
    {
        // SIGKILL runs no destructors and flushes no buffers, so the bytes have to be pushed out
        // before the raise.
        target->flush();
        if (killAfter < 0)
            std::raise (SIGKILL);
    }

    void flush() override { target->flush(); }
    bool setPosition (juce::int64 pos) override { return target->setPosition (pos); }
    juce::int64 getPosition() override { return target->getPosition(); }

    bool write (const void* data, size_t size) override
    {
        // Lets through only what still fits. With a limit of 30, a first write of 44 bytes passes
        // on 30 and dies; a write ending exactly on the limit goes through whole.
        if (killAfter >= 0 && written + (juce::int64) size > killAfter)
        {
            target->write (data, (size_t) (killAfter - written));
            target->flush();
            std::raise (SIGKILL);
        }
        // Counts bytes handed over, not the stream position. Bytes written again after a seek back
        // count twice, which is how a limit above the file size can be reached.
        written += (juce::int64) size;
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
    explicit KillingWavFormat (juce::int64 limit) : killAfter (limit) { }

    using juce::WavAudioFormat::createWriterFor;
    // The using declaration above keeps the base class's other overloads visible, which this
    // override would otherwise hide.
    juce::AudioFormatWriter* createWriterFor (juce::OutputStream* out, double rate, unsigned int channels, int bits,
                                              const juce::StringPairArray& metadata, int quality) override
    {
        return juce::WavAudioFormat::createWriterFor (new KillingStream (out, killAfter), rate, channels, bits,
                                                      metadata, quality);
    }

private:
    juce::int64 killAfter;
};

juce::StringPairArray newTitle()
{
    juce::StringPairArray set;
    set.set ("INAM", "Rewritten");
    return set;
}
} // namespace

TEST (MetadataRewriteKillTests, ChildEntry_RewriteKilledPartWay)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    const juce::File target (juce::String (std::getenv (kTargetVariable)));
    const auto limit = juce::String (std::getenv (kKillAfterVariable)).getLargeIntValue();

    juce::AudioFormatManager formats;
    // The manager takes ownership of the format, and true makes it the default one.
    formats.registerFormat (new KillingWavFormat (limit), true);
    // Evaluated only when the limit was not reached; the parent sees its result as the exit code.
    EXPECT_TRUE (MetadataPreservationUtility::writeMetadataToFile (target, newTitle(), formats));
}

TEST (MetadataRewriteKillTests, AKillAtAnyMomentLeavesTheOutputWhole)
{
    TempFolder temp;
    const auto target = temp.child ("take.wav");
    juce::StringPairArray original;
    original.set ("INAM", "Original");
    ASSERT_TRUE (lumora::test::writeTestWav (target, 44100.0, 2, 24, 20000,
                                             [] (int c, int i) { return (float) ((i + c) % 64) / 128.0f; }, original));
    const auto before = bytesOf (target);
    const auto fileSize = (juce::int64) before.size();
    const auto temporary = temp.child ("take_temp.wav");

    // Kills at the first byte, inside the header, amid the audio (20000 frames of 2 x 3 bytes are
    // 120000 bytes), beyond the original size, and when the stream is destroyed.
    const juce::int64 limits[] = { 0, 30, fileSize / 2, fileSize + 20, -1 };
    for (const auto limit : limits)
    {
        const auto limitText = juce::String (limit);
        const auto death = lumora::test::runChildEntryToItsEnd (
            kEntry, temp.get(),
            { { kTargetVariable, target.getFullPathName().toRawUTF8() }, { kKillAfterVariable, limitText.toRawUTF8() } });
        ASSERT_TRUE (death.started);
        // Without this check a child that failed before writing would also leave the target
        // unchanged and pass.
        ASSERT_TRUE (death.signalled && death.signal == SIGKILL) << "limit " << limit << ": " << death.describe();

        EXPECT_EQ (bytesOf (target), before) << "limit " << limit;
        EXPECT_EQ (MetadataPreservationUtility::extractSourceMetadata (target)["INAM"], "Original");

        // The interrupted rewrite's temporary file is left alone by the next one.
        ASSERT_TRUE (temporary.existsAsFile()) << "limit " << limit;
        const auto leftover = bytesOf (temporary);
        EXPECT_FALSE (MetadataPreservationUtility::writeMetadataToFile (target, newTitle()));
        EXPECT_EQ (bytesOf (temporary), leftover);
        EXPECT_EQ (bytesOf (target), before);
        // A rewrite refuses to run while this file exists, so the next limit needs it gone.
        ASSERT_TRUE (temporary.deleteFile());
    }

    const auto finished = lumora::test::runChildEntryToItsEnd (
        kEntry, temp.get(), { { kTargetVariable, target.getFullPathName().toRawUTF8() }, { kKillAfterVariable, "1000000000" } });
    ASSERT_FALSE (finished.signalled) << finished.describe();
    EXPECT_EQ (finished.exitCode, 0) << finished.describe();
    EXPECT_EQ (MetadataPreservationUtility::extractSourceMetadata (target)["INAM"], "Rewritten");
    EXPECT_EQ (lumora::test::readAllSamples (target).at (1).size(), 20000u);
    EXPECT_FALSE (temporary.exists());
}
