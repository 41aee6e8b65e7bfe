/*
 * These tests pin how AudioFileExtensions decides which files are audio it can read and which are
 * its own processed output. Extension answers are checked against the formats held by the shared
 * LumoraFormatManager, so the first test calls initialize() before it asks for the list. Real
 * files in a temporary folder then show that a fitting name is not enough, because the content has
 * to read as well. The check for processed files works on paths alone, and none of its paths has
 * to exist.
 */
#include <gtest/gtest.h>

#include "Support/ImpulseResponseFixtures.h"
#include "lumora_core/utils/AudioFileExtensions.h"
#include "lumora_core/utils/LumoraFormatManager.h"

TEST (AudioFileExtensionsTests, TheListFollowsTheReadingFormatsOfTheRegistry)
{
    AudioFileExtensions::initialize();
    const auto list = AudioFileExtensions::buildSupportedExtensionsList();

    EXPECT_EQ (list.joinIntoString (" "), ".aif .aiff .bwf .flac .mp3 .ogg .wav");

    // Derived from the registry: an extension is listed exactly when a
    // registered format claims a file that carries it.
    for (auto* format : lumora::LumoraFormatManager::shared())
        for (auto extension : format->getFileExtensions())
        {
            extension = (extension.startsWithChar ('.') ? extension : "." + extension).toLowerCase();
            // These two are held to be unsupported even where a registered format claims them, so
            // the exact match below cannot apply to them. The next test expects false for both.
            if (extension == ".mp4" || extension == ".mov")
                continue;

            // Any format may claim the extension, not just the one that reported it, so the whole
            // registry is asked again.
            bool claimed = false;
            for (auto* other : lumora::LumoraFormatManager::shared())
                claimed = claimed || other->canHandleFile (juce::File ("/probe/x" + extension));
            EXPECT_EQ (list.contains (extension), claimed) << extension;
        }

    for (const auto& entry : list)
    {
        EXPECT_TRUE (entry.startsWithChar ('.')) << entry;
        EXPECT_EQ (entry, entry.toLowerCase());
    }
}

TEST (AudioFileExtensionsTests, ExtensionTestNormalisesCaseAndDot)
{
    // A missing dot and upper case are forgiven, but nothing else is trimmed: " wav" and "..wav"
    // both fail.
    const struct
    {
        const char* extension;
        bool supported;
    } cases[] = {
        { ".wav", true }, { "wav", true }, { "WAV", true }, { ".WAV", true }, { "aif", true }, { ".Flac", true },
        { ".txt", false }, { ".pdf", false }, { ".json", false }, { ".exe", false }, { "", false },
        { ".mp4", false }, { ".mov", false }, { " wav", false }, { "..wav", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (AudioFileExtensions::isSupportedExtension (c.extension), c.supported) << "'" << c.extension << "'";

    const auto pattern = AudioFileExtensions::getFilePattern();
    EXPECT_TRUE (pattern.startsWith ("*.aif;*.aiff;*.bwf")) << pattern;
    EXPECT_FALSE (pattern.endsWithChar (';'));
    juce::StringArray parts;
    parts.addTokens (pattern, ";", {});
    // ASSERT stops here on a size mismatch, since the loop below indexes both lists by the same
    // position.
    ASSERT_EQ (parts.size(), AudioFileExtensions::buildSupportedExtensionsList().size());
    for (int i = 0; i < parts.size(); ++i)
        EXPECT_EQ (parts[i], "*" + AudioFileExtensions::buildSupportedExtensionsList()[i]);
}

TEST (AudioFileExtensionsTests, OnlyFilesThatReallyReadAreSupportedAudioFiles)
{
    const lumora::test::TemporaryFolder folder;
    const auto wav = folder.writeWav ("take.wav", lumora::test::impulseBuffer (1, 64), 44100.0);
    const auto empty = folder.get().getChildFile ("empty.wav");
    ASSERT_TRUE (empty.create().wasOk());
    // RIFF and WAVE stand where a WAV header has them, but no format or data chunk follows, so a
    // check of the first bytes alone would accept this file.
    const auto damaged = folder.write ("damaged.wav", juce::MemoryBlock ("RIFF1234WAVEjunk", 16));
    // The bytes are a valid WAV, yet the file is refused: the extension must fit as well as the
    // content.
    const auto noExtension = folder.write ("take", lumora::test::encodeWav (lumora::test::impulseBuffer (1, 64), 44100.0));
    const auto text = folder.write ("notes.txt", juce::MemoryBlock ("hello", 5));
    // A folder whose name ends in .wav must not pass for a file.
    const auto dir = folder.get().getChildFile ("x.wav");
    dir.createDirectory();

    EXPECT_TRUE (AudioFileExtensions::isSupportedAudioFile (wav));
    for (const auto& file : { empty, damaged, noExtension, text, dir, folder.get().getChildFile ("missing.wav"), juce::File() })
        EXPECT_FALSE (AudioFileExtensions::isSupportedAudioFile (file)) << file.getFullPathName();
}

TEST (AudioFileExtensionsTests, ProcessedOutputsAreToldByNameAndFolder)
{
    // The cases fit this rule: the name without its last extension ends in "_processed" or goes on
    // with another underscore, in upper or lower case. "a_processed.tar.wav" leaves
    // "a_processed.tar" and fails. A LumoraProcessedAudio folder at any depth above the file is
    // enough by itself.
    const struct
    {
        const char* path;
        bool processed;
    } cases[] = {
        { "/music/test_audio_processed.wav", true },
        { "/music/test_processed_001.wav", true },
        { "/music/regular_processed.wav", true },
        { "/music/TEST_PROCESSED_001.WAV", true },
        { "/music/REGULAR_PROCESSED.wav", true },
        { "/cache/LumoraProcessedAudio/some_audio.wav", true },
        { "/cache/LumoraProcessedAudio/deep/below/song.flac", true },
        { "/music/regular_audio.wav", false },
        { "/music/processed.wav", false },
        { "/music/song-processed.wav", false },
        { "/music/a_processed.tar.wav", false },
        { "/music/_processedness.wav", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (AudioFileExtensions::isLumoraProcessedFile (juce::File (c.path)), c.processed) << c.path;
}
