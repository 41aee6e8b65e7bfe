/*
 * Exercises a temporary render file from construction to destruction: a locked sidecar is written,
 * then an audio file beside it, and both are removed when the object goes. Samples written through
 * its writer must come back bit for bit after the writer is closed. The other cases make
 * construction stop at two different stages, and swap the output folder while the file is open, to
 * show what clean-up does then.
 */
#include <gtest/gtest.h>

#include "lumora_core/render/TempRenderFile.h"

#include "Support/LumoraTestSupport.h"
#include "Support/ScratchTestSupport.h"

#include <cstring>

using lumora::TempRenderFile;

namespace
{
// Member order matters: xdg takes its value from config, so config must be declared first.
// Destruction runs in reverse, so xdg goes before the folder it names.
struct ScratchSandbox
{
    lumora::test::TempFolder config;
    lumora::test::ScopedEnv xdg { "XDG_CONFIG_HOME", config.get().getFullPathName().toRawUTF8() };
    lumora::test::TempFolder work;
    juce::WavAudioFormat wav;
};

/** A format whose encoder refuses every configuration. */
class RefusingFormat : public juce::AudioFormat
{
public:
    RefusingFormat() : juce::AudioFormat ("Refusing", ".wav") {}
    juce::Array<int> getPossibleSampleRates() override { return { 48000 }; }
    juce::Array<int> getPossibleBitDepths() override { return { 32 }; }
    bool canDoStereo() override { return true; }
    bool canDoMono() override { return true; }
    juce::AudioFormatReader* createReaderFor (juce::InputStream*, bool) override { return nullptr; }
    // Returning null makes construction stop at its writer step. The using-declaration below keeps
    // the base class overloads visible, which this override would otherwise hide.
    juce::AudioFormatWriter* createWriterFor (juce::OutputStream*, double, unsigned int, int,
                                              const juce::StringPairArray&, int) override { return nullptr; }
    using juce::AudioFormat::createWriterFor;
};
} // namespace

TEST (TempRenderFile, FloatsReadBackBitIdenticalAndNothingIsLeft)
{
    ScratchSandbox s;
    juce::File scratch, sidecar;
    juce::AudioBuffer<float> written (2, 777);
    // The fixed seed gives the same samples on each run. They use the full precision of a float,
    // so storing them as 16-bit or 24-bit integers would change bits.
    juce::Random random (3);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 777; ++i)
            written.setSample (c, i, random.nextFloat() * 2.0f - 1.0f + 1.0e-7f * static_cast<float> (i));
    {
        TempRenderFile temp (s.work.child ("song.flac"), &s.wav, 44100.0, 2, 5000);
        ASSERT_NE (temp.writer, nullptr) << temp.getLastError();
        scratch = temp.getScratchFile();
        sidecar = temp.getSidecarFile();
        EXPECT_TRUE (scratch.getFileName().startsWith ("song.rtmp-"));
        // The id between "song.rtmp-" and ".wav" is 32 characters long. The scratch file is a WAV
        // although the requested output is song.flac.
        EXPECT_EQ (scratch.getFileName().length(), juce::String ("song.rtmp-.wav").length() + 32);
        EXPECT_EQ (sidecar.getFileName(), scratch.getFileName() + ".lock");
        lumora::OsAdvisoryLock other;
        // The sidecar stays locked while temp lives, which is how others can tell that the render
        // is still running.
        EXPECT_FALSE (other.tryAcquire (sidecar));

        ASSERT_TRUE (temp.writer->writeFromAudioSampleBuffer (written, 0, 777));
        // Must come before createReader(): the WAV header gets its final length when the writer is
        // finished.
        temp.closeWriter();
        std::unique_ptr<juce::AudioFormatReader> reader (temp.createReader());
        ASSERT_NE (reader, nullptr);
        ASSERT_EQ (reader->lengthInSamples, 777);
        juce::AudioBuffer<float> back (2, 777);
        ASSERT_TRUE (reader->read (&back, 0, 777, 0, true, true));
        // Compares bytes instead of values, so not even a rounding in the last bit passes.
        for (int c = 0; c < 2; ++c)
            EXPECT_EQ (std::memcmp (back.getReadPointer (c), written.getReadPointer (c), 777 * sizeof (float)), 0);
    }
    EXPECT_FALSE (scratch.exists());
    EXPECT_FALSE (sidecar.exists());
    lumora::OsAdvisoryLock after;
    EXPECT_FALSE (after.isHeld());
}

TEST (TempRenderFile, HalfFailedConstructionsCleanUp)
{
    ScratchSandbox s;
    const auto missing = s.work.child ("no/such/folder/out.wav");
    {
        TempRenderFile temp (missing, &s.wav, 48000.0, 2, 1000);
        EXPECT_EQ (temp.writer, nullptr);
        // The sidecar comes first, so a missing folder shows up as a sidecar error with the
        // system's reason. The sidecar path is already set at that point, though no file was made.
        EXPECT_EQ (temp.getLastError(), "failed to write scratch sidecar " + temp.getSidecarFile().getFullPathName() + ": No such file or directory");
        EXPECT_TRUE (temp.getSidecarFile().isAChildOf (s.work.child ("no/such/folder")));
    }

    // Declared outside the block so that the paths can still be checked after temp is gone.
    juce::File scratch, sidecar;
    {
        // The encoder refuses after the sidecar and the empty file exist.
        RefusingFormat refusing;
        TempRenderFile temp (s.work.child ("noext"), &refusing, 48000.0, 2, 1000);
        scratch = temp.getScratchFile();
        sidecar = temp.getSidecarFile();
        EXPECT_EQ (temp.writer, nullptr);
        EXPECT_EQ (temp.getLastError(), "failed to create WAV writer for " + scratch.getFullPathName());
        EXPECT_TRUE (scratch.getFileName().startsWith ("noext.rtmp-"));
        // A failed construction leaves both files in place for the moment; the destructor removes
        // them, as the checks after the block show.
        EXPECT_TRUE (scratch.existsAsFile());
        EXPECT_TRUE (sidecar.existsAsFile());
    }
    EXPECT_FALSE (scratch.exists());
    EXPECT_FALSE (sidecar.exists());
    EXPECT_EQ (s.work.get().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*.rtmp-*"), 0);
}

// The output folder is moved away and a symbolic link put in its place while
// the scratch file is open: the scratch file and its sidecar are removed from
// the folder they were made in; files of the same names behind the link stay.
TEST (TempRenderFile, CleanUpActsOnTheFolderThatWasOpened)
{
    ScratchSandbox s;
    const lumora::test::SwappableFolder out (s.work.get());
    {
        TempRenderFile temp (out.folder.getChildFile ("song.wav"), &s.wav, 48000.0, 2, 5000);
        ASSERT_NE (temp.writer, nullptr) << temp.getLastError();
        // Has to happen while temp is alive, so that its destructor meets the link. Files with the
        // same two names then exist on both sides.
        ASSERT_TRUE (out.swap ({ temp.getScratchFile().getFileName(), temp.getSidecarFile().getFileName() }));
        ASSERT_EQ (out.moved.getNumberOfChildFiles (juce::File::findFiles), 2);
    }
    // Deleting by path would have followed the link, leaving 2 files in the moved folder and 0 in
    // the decoy.
    EXPECT_EQ (out.moved.getNumberOfChildFiles (juce::File::findFiles), 0);
    EXPECT_EQ (out.decoy.getNumberOfChildFiles (juce::File::findFiles), 2);
}
