/*
 * Checks the process-wide registry of audio formats: its order, the look-up of writers by
 * extension and the readers it opens for streams and files. Most tests use the shared instance
 * directly and hold whether or not an MP3 encoder is present. The encoder path can only be set
 * before that instance exists, so each encoder case starts the ChildEntry test in a process of its
 * own. The parent passes the path and the expected outcome through environment variables, and the
 * child sets the path before its first query.
 */
#include <gtest/gtest.h>

#include "Support/ImpulseResponseFixtures.h"
#include "Support/SandboxedChildProcess.h"
#include "lumora_core/utils/LumoraFormatManager.h"
#include "lumora_core/utils/LumoraMp3AudioFormat.h"

#include <sys/stat.h>
#include <unistd.h>

using lumora::LumoraFormatManager;

namespace
{
// A look-up without a result becomes the text "null", so the tables can name it as an expected
// value like any other.
juce::String nameOf (const juce::AudioFormat* format)
{
    return format == nullptr ? juce::String ("null") : format->getFormatName();
}

/** Installs a counter for the life of the object. */
struct ScopedReaderCounter
{
    std::atomic<int> count { 0 };
    ScopedReaderCounter() { LumoraFormatManager::s_readerOpenCounter.store (&count, std::memory_order_release); }
    // The registry holds a bare pointer to count. Clearing it here, before the member is
    // destroyed, keeps later reader opens from writing to a dead object. Since there is one
    // pointer for the process, two counters must not overlap: the first to end would switch off
    // the other.
    ~ScopedReaderCounter() { LumoraFormatManager::s_readerOpenCounter.store (nullptr, std::memory_order_release); }
};

juce::File writeScript (const juce::File& file, const juce::String& body, mode_t mode)
{
    // Unix line endings are forced because a carriage return would become part of the
    // interpreter's path. The mode is set by a separate chmod, which the umask does not touch, so
    // the group and other write bits of 0777 really arrive.
    file.replaceWithText ("#!/bin/sh\n" + body + "\n", false, false, "\n");
    ::chmod (file.getFullPathName().toRawUTF8(), mode);
    return file;
}

constexpr const char* kEncoderVariable = "LUMORA_TEST_ENCODER";
constexpr const char* kExpectMp3Variable = "LUMORA_TEST_EXPECT_MP3";
} // namespace

TEST (LumoraFormatManagerTests, RegistersTheFormatsInOrderWithWavAsTheDefault)
{
    auto& registry = LumoraFormatManager::shared();
    EXPECT_EQ (&registry, &LumoraFormatManager::shared());

    juce::StringArray names;
    for (auto* format : registry)
        names.add (format->getFormatName());

    // The first four places and the last are fixed, but further formats may stand between them,
    // such as an MP3 writer. The last one is therefore found from the end.
    ASSERT_GE (names.size(), 5);
    EXPECT_EQ (names[0], "WAV file");
    EXPECT_EQ (names[1], "AIFF file");
    EXPECT_EQ (names[2], "FLAC file");
    EXPECT_EQ (names[3], "Ogg-Vorbis file");
    EXPECT_EQ (names[names.size() - 1], "MP3 file");
    EXPECT_EQ (registry.getDefaultFormat()->getFormatName(), "WAV file");

    // The last format only decodes: it has no writer of its own.
    auto* decoder = registry.getKnownFormat (registry.getNumKnownFormats() - 1);
    EXPECT_TRUE (decoder->getPossibleSampleRates().isEmpty());
    EXPECT_TRUE (decoder->getPossibleBitDepths().isEmpty());

    // The same instance from another thread.
    juce::AudioFormatManager* fromThread = nullptr;
    std::thread other ([&] { fromThread = &LumoraFormatManager::shared(); });
    // The join makes the other thread's write visible here, so a plain pointer is enough.
    other.join();
    EXPECT_EQ (fromThread, &registry);

    // The encoder path is fixed once the registry exists.
    EXPECT_FALSE (LumoraFormatManager::setEncoderPath (juce::File ("/nonexistent/lame")));
}

TEST (LumoraFormatManagerTests, LosslessFallbackRefusesLossyExtensionsAndIgnoresUntrimmedOnes)
{
    // Case and a leading dot are ignored but spaces are not, so " wav" counts as unknown and falls
    // back to FLAC like "xyz". The lossy extensions aac and m4a give no format at all, so a caller
    // has to handle null. Ogg is lossy too but has a writer and keeps it.
    const struct
    {
        const char* extension;
        const char* expected;
    } cases[] = {
        { "wav", "WAV file" }, { ".wav", "WAV file" }, { "WAV", "WAV file" }, { "bwf", "WAV file" },
        { "aif", "AIFF file" }, { "flac", "FLAC file" }, { "ogg", "Ogg-Vorbis file" },
        { "xyz", "FLAC file" }, { "", "FLAC file" }, { " wav", "FLAC file" },
        { "aac", "null" }, { "m4a", "null" }, { ".M4A", "null" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (nameOf (LumoraFormatManager::resolveWriterFormatWithLosslessFallback (c.extension)), c.expected)
            << "'" << c.extension << "'";

    // The plain look-up finds nothing for " wav", which shows that the FLAC result above came from
    // the fallback.
    EXPECT_EQ (LumoraFormatManager::findWriterCapableFormat (" wav"), nullptr);
}

TEST (LumoraFormatManagerTests, ExtensionPredicatesNormaliseAsDocumented)
{
    // Outer whitespace goes first and leading dots second: " .MP3" becomes ".MP3" and then "mp3",
    // while ". wav" is left as " wav" and matches nothing. The aliases bwf and aif are not
    // writable by this predicate although the resolver above finds a writer for them, so the two
    // are not interchangeable.
    const struct
    {
        const char* extension;
        bool lossy;
        bool writable;
    } cases[] = {
        { "mp3", true, false /* not checked */ },
        { ".MP3", true, false },
        { "mp3 ", true, false },
        { " .MP3", true, false },
        { "aac", true, false },
        { "m4a", true, false },
        { "\tOGG\n", true, true },
        { "wav", false, true },
        { ".WAV", false, true },
        { "..wav", false, true },
        { "  wav\t", false, true },
        { "aiff", false, true },
        { "flac", false, true },
        { "bwf", false, false },
        { "aif", false, false },
        { "xyz", false, false },
        { "", false, false },
        { ". wav", false, false },
    };

    for (const auto& c : cases)
    {
        const juce::String extension (c.extension);
        EXPECT_EQ (LumoraFormatManager::isLossyCompressedExtension (extension), c.lossy) << "'" << c.extension << "'";
        // Whether MP3 can be written depends on the encoder found on the machine, so those rows
        // check only the lossy column.
        if (! extension.containsIgnoreCase ("mp3"))
        {
            EXPECT_EQ (LumoraFormatManager::isWriterCapableExtension (extension), c.writable) << "'" << c.extension << "'";
        }
    }
}

TEST (LumoraFormatManagerTests, CandidateMembershipAgreesWithWriterLookUp)
{
    const auto writable = LumoraFormatManager::getWriterCapableExtensions();
    ASSERT_GE (writable.size(), 4);
    // Cutting at " mp3" leaves the same four names with or without an encoder, because the whole
    // string is returned when the search text is absent.
    EXPECT_EQ (writable.joinIntoString (" ").upToFirstOccurrenceOf (" mp3", false, false), "wav aiff flac ogg");

    for (const auto* candidate : { "wav", "aiff", "flac", "ogg", "mp3" })
    {
        const bool listed = writable.contains (candidate);
        // For mp3 the answer may be yes or no, but the list, the look-up and the predicate have to
        // give the same one.
        EXPECT_EQ (listed, LumoraFormatManager::findWriterCapableFormat (candidate) != nullptr) << candidate;
        EXPECT_EQ (listed, LumoraFormatManager::isWriterCapableExtension (candidate)) << candidate;
    }
}

TEST (LumoraFormatManagerTests, StreamReadersTakeTheStreamOnlyOnSuccessAndAreCounted)
{
    ScopedReaderCounter counter;

    const juce::String text ("This is plain text and no audio format reads it, not even after a second look.");
    auto textReader = LumoraFormatManager::createReaderFor (
        std::make_unique<juce::MemoryInputStream> (text.toRawUTF8(), text.getNumBytesAsUTF8(), true));
    EXPECT_EQ (textReader, nullptr);
    EXPECT_EQ (counter.count.load(), 0);

    // A null stream is a permitted argument that gives no reader and leaves the count alone.
    EXPECT_EQ (LumoraFormatManager::createReaderFor (std::unique_ptr<juce::InputStream>()), nullptr);
    EXPECT_EQ (counter.count.load(), 0);

    const auto wav = lumora::test::encodeWav (lumora::test::impulseBuffer (2, 64), 48000.0, 16);
    auto wavReader = LumoraFormatManager::createReaderFor (std::make_unique<juce::MemoryInputStream> (wav, true));
    ASSERT_NE (wavReader, nullptr);
    EXPECT_EQ (wavReader->getFormatName(), "WAV file");
    EXPECT_EQ (wavReader->lengthInSamples, 64);
    // A JUCE reader keeps its source stream in input and deletes it along with itself, so a
    // non-null value shows that the stream was handed over.
    EXPECT_NE (wavReader->input, nullptr);
    EXPECT_EQ (counter.count.load(), 1);
}

TEST (LumoraFormatManagerTests, FileReadersFallThroughToLaterFormatsAndAreCounted)
{
    const lumora::test::TemporaryFolder folder;
    ScopedReaderCounter counter;

    const auto good = folder.write ("good.wav", lumora::test::encodeWav (lumora::test::impulseBuffer (1, 32), 44100.0));
    // The content starts like a WAV file but has no usable header, so the other formats get their
    // turn and decline as well.
    const auto broken = folder.write ("broken.wav", juce::MemoryBlock ("RIFFnonsense", 12));
    const auto missing = folder.get().getChildFile ("missing.wav");
    const auto mp3Name = folder.write ("noise.mp3", juce::MemoryBlock ("not an mp3 at all", 17));

    // The reader is destroyed at the end of this statement. The count still ends at 1, since it
    // records successful opens and not readers that are alive.
    EXPECT_NE (LumoraFormatManager::createReaderFor (good), nullptr);
    EXPECT_EQ (LumoraFormatManager::createReaderFor (broken), nullptr);
    EXPECT_EQ (LumoraFormatManager::createReaderFor (missing), nullptr);
    EXPECT_EQ (LumoraFormatManager::createReaderFor (mp3Name), nullptr);
    EXPECT_EQ (counter.count.load(), 1);
}

// The registry is built once per process, so each encoder choice runs in a child.
TEST (LumoraFormatManagerTests, ChildEntry_EncoderChoice)
{
    // This has to come before any use of the registry, since the rest makes sense only with the
    // variables the parent sets.
    LUMORA_REQUIRE_SANDBOXED_CHILD();

    const juce::File encoder (juce::String (std::getenv (kEncoderVariable)));
    // The writer keeps the file the path resolves to.
    const auto resolved = encoder.isSymbolicLink() ? encoder.getLinkedTarget() : encoder;
    const bool expectMp3 = juce::String (std::getenv (kExpectMp3Variable)) == "1";
    // This must be the first use of the class in the process, because the path is refused once the
    // registry exists. True means only that the path was taken: cases with an absent or unsuitable
    // encoder pass this line too and then find no MP3 writer.
    ASSERT_TRUE (LumoraFormatManager::setEncoderPath (encoder));

    auto expected = juce::StringArray { "wav", "aiff", "flac", "ogg" };
    if (expectMp3)
        expected.add ("mp3");
    EXPECT_EQ (LumoraFormatManager::getWriterCapableExtensions(), expected);
    EXPECT_EQ (LumoraFormatManager::isWriterCapableExtension (".MP3"), expectMp3);

    // The cast is what identifies the writer. The decoder is also called "MP3 file", so comparing
    // names could not tell them apart.
    auto* mp3 = dynamic_cast<lumora::LumoraMp3AudioFormat*> (LumoraFormatManager::resolveWriterFormatWithLosslessFallback ("mp3"));
    EXPECT_EQ (mp3 != nullptr, expectMp3);
    if (mp3 != nullptr)
    {
        EXPECT_EQ (mp3->getEncoderFile(), resolved);
        EXPECT_EQ (mp3->getFormatName(), "MP3 file");
        EXPECT_EQ (mp3->getPossibleSampleRates(), (juce::Array<int> { 32000, 44100, 48000 }));
        EXPECT_EQ (mp3->getPossibleBitDepths(), juce::Array<int> { 16 });
    }
    // An ".mp3" file always goes to the decoder, never to the writer format.
    EXPECT_EQ (nameOf (LumoraFormatManager::shared().findFormatForFileExtension ("mp3")), "MP3 file");
}

TEST (LumoraFormatManagerTests, TheMp3WriterExistsOnlyOverATrustedEncoderFile)
{
    const lumora::test::UniqueTempFolder folder;
    // The script only has to exist with the right mode, as the cases differ in file type and
    // permissions and not in what the encoder does.
    const auto fake = [&] (const char* name, mode_t mode) {
        return writeScript (folder.get().getChildFile (name), "exit 0", mode).getFullPathName();
    };
    folder.get().getChildFile ("a-folder").createDirectory();
    // The links are made by hand, each to a target with its own mode, so the outcome must follow
    // the target and not the link.
    ASSERT_EQ (::symlink (fake ("lame-target", 0755).toRawUTF8(), folder.get().getChildFile ("lame-link").getFullPathName().toRawUTF8()), 0);
    ASSERT_EQ (::symlink (fake ("lame-writable", 0777).toRawUTF8(), folder.get().getChildFile ("lame-group-link").getFullPathName().toRawUTF8()), 0);

    // Mode 0755 lets everybody execute the file but only its owner write to it, and it is
    // accepted. 0775 adds writing for the group and 0757 for others, and either is enough for a
    // refusal. 0644 lacks the execute bits.
    const struct
    {
        const char* label;
        juce::String path;
        bool expectMp3;
    } cases[] = {
        { "owner-only executable", fake ("lame-ok", 0755), true },
        { "absent", folder.get().getChildFile ("absent").getFullPathName(), false },
        { "not executable", fake ("lame-plain", 0644), false },
        { "group may write", fake ("lame-group", 0775), false },
        { "others may write", fake ("lame-others", 0757), false },
        { "a folder", folder.get().getChildFile ("a-folder").getFullPathName(), false },
        { "a link to a trusted file", folder.get().getChildFile ("lame-link").getFullPathName(), true },
        { "a link to a writable file", folder.get().getChildFile ("lame-group-link").getFullPathName(), false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        // Each child gets a working folder named after its case, so no run finds files of an
        // earlier one.
        const auto work = folder.get().getChildFile (juce::String ("run-") + c.label);
        ASSERT_TRUE (work.createDirectory().wasOk());
        LUMORA_EXPECT_CHILD_PASSES ("LumoraFormatManagerTests.ChildEntry_EncoderChoice", work,
                                    { { kEncoderVariable, c.path.toRawUTF8() },
                                      { kExpectMp3Variable, c.expectMp3 ? "1" : "0" } });
    }
}
