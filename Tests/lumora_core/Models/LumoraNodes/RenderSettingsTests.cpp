/*
 * Checks how RenderSettings is stored in a ValueTree and read back, and how it works out the
 * properties of an output file from a source. The reading tests hand small trees made by treeWith
 * to fromValueTree, with missing, older or out-of-range values, and see which fields keep their
 * value, take a default or are derived from another field. The output tests write real files into
 * a TempFolder, which deletes them when the test ends.
 */
#include <gtest/gtest.h>

#include "lumora_core/Models/LumoraNodes/RenderSettings.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

using LumoraNodes::RenderSettings;

namespace
{
/** A temporary folder removed with the fixture. */
class TempFolder
{
public:
    // Picks a name that is not in use yet, so existing folders are left alone; the folder itself
    // is made in the body.
    TempFolder() : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                               .getNonexistentChildFile ("lumora-render-settings", "", false))
    {
        folder.createDirectory();
    }
    ~TempFolder() { folder.deleteRecursively(); }

    juce::File folder;
};

/** Writes a WAV of the given shape with JUCE's writer; true on success. */
bool writeWav (const juce::File& file, double sampleRate, int channels, int bits, int frames)
{
    juce::WavAudioFormat wav;
    // Moves the file stream into a pointer to its base class, which works for null as well.
    std::unique_ptr<juce::OutputStream> stream (file.createOutputStream().release());
    if (stream == nullptr)
        return false;

    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate, (unsigned int) channels, bits, {}, 0));
    if (writer == nullptr)
        return false;
    // A created writer owns the stream, so this pointer must let go of it or the stream would be
    // deleted twice. If no writer was made, the early return above lets this pointer delete the
    // stream instead.
    stream.release();

    juce::AudioBuffer<float> buffer (channels, frames);
    // A new AudioBuffer does not clear its memory, so without this the file would hold arbitrary
    // samples.
    buffer.clear();
    // The writer is destroyed on return, which completes the file before the caller opens it.
    return writer->writeFromAudioSampleBuffer (buffer, 0, frames);
}

juce::ValueTree treeWith (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    // The type name matters: fromValueTree ignores a tree of any other type.
    juce::ValueTree tree ("RenderSettings");
    for (const auto& [key, value] : properties)
        tree.setProperty (key, value, nullptr);
    return tree;
}
} // namespace

TEST (RenderSettingsTest, ADefaultRecordWritesTwentyFourPropertiesAndReadsBackEqual)
{
    const RenderSettings original;
    const auto tree = original.toValueTree();

    EXPECT_TRUE (tree.hasType ("RenderSettings"));
    EXPECT_EQ (tree.getNumProperties(), 24);
    // These two keys are written only when their flags are set, which a default record leaves off.
    EXPECT_FALSE (tree.hasProperty ("lastExplicitSampleRate"));
    EXPECT_FALSE (tree.hasProperty ("lastExplicitBitDepth"));
    EXPECT_FALSE (tree.hasProperty ("quality")); // not part of the tree form

    RenderSettings readBack;
    readBack.fromValueTree (tree);
    EXPECT_TRUE (readBack == original);
}

TEST (RenderSettingsTest, AChangedRecordRoundTripsThroughItsTree)
{
    // Most fields move away from their defaults, so a field lost on the way would break the
    // comparison at the end.
    RenderSettings original;
    original.sampleRate = RenderSettings::SampleRate96000;
    original.bitDepth = RenderSettings::BitDepth32Float;
    original.fileFormat = RenderSettings::FLAC;
    original.normalizationType = LumoraNodes::NormalizationType::LUFS;
    original.targetLoudness = -23.0f;
    original.channelCount = RenderSettings::ChannelsMono;
    original.preserveSpaces = false;
    original.regexPattern = "a+";
    original.useRegex = true;
    original.hasLastExplicitSampleRate = true;
    original.lastExplicitSampleRate = RenderSettings::SampleRate96000;
    original.hasLastExplicitBitDepth = true;
    original.lastExplicitBitDepth = RenderSettings::BitDepth32Float;

    const auto tree = original.toValueTree();
    EXPECT_EQ (tree["sampleRate"].toString(), "96000");
    EXPECT_EQ (tree["bitDepth"].toString(), "32float");
    EXPECT_EQ (tree["fileFormat"].toString(), "flac");
    EXPECT_EQ (tree["normalizationType"].toString(), "lufs");
    EXPECT_EQ (tree["channelCount"].toString(), "mono");
    // The usual 24 properties plus the two last explicit choices, now that both flags are set.
    EXPECT_EQ (tree.getNumProperties(), 26);

    RenderSettings readBack;
    readBack.fromValueTree (tree);
    EXPECT_TRUE (readBack == original);
}

TEST (RenderSettingsTest, ATreeOfAnotherTypeOrAnInvalidTreeChangesNothing)
{
    RenderSettings settings;
    settings.fileFormat = RenderSettings::MP3;
    settings.tailLengthSeconds = 12.0;
    const auto before = settings;

    juce::ValueTree other ("SomethingElse");
    // Without the check on the tree's type, this would turn the MP3 set above into WAV.
    other.setProperty ("fileFormat", "wav", nullptr);
    settings.fromValueTree (other);
    settings.fromValueTree (juce::ValueTree());

    EXPECT_TRUE (settings == before);
}

TEST (RenderSettingsTest, FileFormatWordsReadExactlyAndOlderWordsMeanWav)
{
    // The present flag separates a missing key from one that holds a word; with it off, the word
    // is not put in the tree.
    struct Case { const char* word; bool present; RenderSettings::FileFormat expected; };
    const Case cases[] = {
        { "m4a", true, RenderSettings::WAV },
        { "aac", true, RenderSettings::WAV },
        { "MP3", true, RenderSettings::FLAC },  // upper case: previous format kept
        { "", false, RenderSettings::FLAC },    // missing: previous format kept
        { "ogg", true, RenderSettings::OggVorbis },
    };

    for (const auto& c : cases)
    {
        RenderSettings settings;
        // FLAC is the result of no row that reads a word successfully, so finding it afterwards
        // means the previous format was kept.
        settings.fileFormat = RenderSettings::FLAC;
        auto tree = c.present ? treeWith ({ { "fileFormat", c.word } }) : treeWith ({});
        settings.fromValueTree (tree);
        EXPECT_EQ (settings.fileFormat, c.expected) << c.word;
    }
}

TEST (RenderSettingsTest, NormalisationTypeReadsWordsAnyCaseAndIntegersInRange)
{
    // A var can hold a word or an integer, so both stored forms go through the same table. The
    // integer 2 selects RMS, while 9 lies past the last type.
    struct Case { juce::var value; LumoraNodes::NormalizationType expected; };
    const Case cases[] = {
        { "LUFS", LumoraNodes::NormalizationType::LUFS },
        { "Peak", LumoraNodes::NormalizationType::Peak },
        { 2, LumoraNodes::NormalizationType::RMS },
        { "loudest", LumoraNodes::NormalizationType::Peak },  // unknown word: kept
        { 9, LumoraNodes::NormalizationType::Peak },          // out of range: kept
    };

    for (const auto& c : cases)
    {
        RenderSettings settings;
        settings.normalizationType = LumoraNodes::NormalizationType::Peak;
        settings.fromValueTree (treeWith ({ { "normalizationType", c.value } }));
        EXPECT_EQ (settings.normalizationType, c.expected) << c.value.toString();
    }
}

TEST (RenderSettingsTest, MissingKeysTakeTheirReaderDefaultsAndTheTailIsClamped)
{
    RenderSettings settings;
    // An empty tree is still of the right type, so it is read, and these fields take defaults
    // instead of keeping what they had, unlike the file format.
    settings.fromValueTree (treeWith ({}));
    EXPECT_FALSE (settings.preserveSpaces);         // the reader's default, not the constructor's
    EXPECT_TRUE (settings.preserveSourceMetadata);
    EXPECT_DOUBLE_EQ (settings.tailLengthSeconds, 5.0);
    EXPECT_EQ (settings.channelCount, RenderSettings::ChannelsGraph);

    // The length is held between 0 and 300 seconds: 900 becomes 300, -3 becomes 0 and 42.5 stays.
    const std::pair<double, double> tails[] = { { 900.0, 300.0 }, { -3.0, 0.0 }, { 42.5, 42.5 } };
    for (const auto& [stored, expected] : tails)
    {
        settings.fromValueTree (treeWith ({ { "tailLengthSeconds", stored } }));
        EXPECT_DOUBLE_EQ (settings.tailLengthSeconds, expected) << stored;
    }
}

TEST (RenderSettingsTest, UseRegexIsInferredFromThePatternOfOlderTrees)
{
    // Without a "useRegex" key the pattern decides: parentheses, a backslash or a bar mark it as
    // an expression, while letters, digits and spaces do not.
    const std::pair<const char*, bool> cases[] = {
        { "take (\\d+)", true },
        { "a|b", true },
        { "plain words 123", false },
        { "", false },
    };

    for (const auto& [pattern, expected] : cases)
    {
        RenderSettings settings;
        // Starts from the opposite value, so the check passes only if reading the tree sets the
        // field.
        settings.useRegex = ! expected;
        settings.fromValueTree (treeWith ({ { "regexPattern", pattern } }));
        EXPECT_EQ (settings.useRegex, expected) << pattern;
    }

    RenderSettings explicitOff;
    // "(x)" alone would be taken for an expression, but a stored key goes before the inference.
    explicitOff.fromValueTree (treeWith ({ { "regexPattern", "(x)" }, { "useRegex", false } }));
    EXPECT_FALSE (explicitOff.useRegex);
}

TEST (RenderSettingsTest, LastExplicitChoicesAreDerivedWhenTheKeysAreMissing)
{
    RenderSettings explicitRate;
    explicitRate.fromValueTree (treeWith ({ { "sampleRate", "48000" }, { "bitDepth", "16" } }));
    EXPECT_TRUE (explicitRate.hasLastExplicitSampleRate);
    EXPECT_EQ (explicitRate.lastExplicitSampleRate, RenderSettings::SampleRate48000);
    EXPECT_TRUE (explicitRate.hasLastExplicitBitDepth);
    EXPECT_EQ (explicitRate.lastExplicitBitDepth, RenderSettings::BitDepth16);

    RenderSettings same;
    // Something other than the fallback is put here, so the check for 44100 shows that reading
    // resets it.
    same.lastExplicitSampleRate = RenderSettings::SampleRate192000;
    same.fromValueTree (treeWith ({ { "sampleRate", "same" } }));
    EXPECT_FALSE (same.hasLastExplicitSampleRate);
    EXPECT_EQ (same.lastExplicitSampleRate, RenderSettings::SampleRate44100);
    // The tree has no "bitDepth" key at all, and the last explicit depth then falls back to 24
    // bits.
    EXPECT_EQ (same.lastExplicitBitDepth, RenderSettings::BitDepth24);
}

TEST (RenderSettingsTest, ChannelWordsAreReadInAnyCaseAndNumbersMeanTheGraph)
{
    // Spaces around a word and its case do not matter. A number is not accepted as a count: "2"
    // gives the graph's channels, not stereo, and so does an empty word.
    const std::pair<const char*, RenderSettings::ChannelCountOption> cases[] = {
        { " Stereo ", RenderSettings::ChannelsStereo },
        { "MONO", RenderSettings::ChannelsMono },
        { "same", RenderSettings::ChannelsSame },
        { "2", RenderSettings::ChannelsGraph },
        { "", RenderSettings::ChannelsGraph },
    };

    for (const auto& [word, expected] : cases)
        EXPECT_EQ (RenderSettings::channelCountFromString (word), expected) << word;
}

TEST (RenderSettingsTest, OutputPropertiesFollowTheSettingsOverTheSource)
{
    TempFolder temp;
    const auto source = temp.folder.getChildFile ("six.wav");
    // 24000 frames at 48000 Hz last 0.5 s. The six channels differ from the graph's 4 and from
    // stereo, so each result shows where it came from.
    ASSERT_TRUE (writeWav (source, 48000.0, 6, 24, 24000)); // 0.5 s

    RenderSettings settings;
    settings.sampleRate = RenderSettings::SampleRate96000;
    settings.bitDepth = RenderSettings::BitDepth16;
    settings.channelCount = RenderSettings::ChannelsStereo;
    settings.enableTailRendering = true;
    settings.tailLengthSeconds = 2.0;

    const auto converted = settings.resolveOutputProperties (source, 4);
    EXPECT_DOUBLE_EQ (converted.sampleRate, 96000.0);
    EXPECT_EQ (converted.bitDepth, 16);
    EXPECT_EQ (converted.numChannels, 2);
    // The source's 0.5 s plus the 2 s tail; changing the rate to 96000 does not alter the length.
    EXPECT_NEAR (converted.durationSeconds, 2.5, 1.0e-9);

    // Preserving the format overrides the 96000 Hz and 16 bits still set above with the source's
    // own values. The channel count follows its own option, and ChannelsSame takes the source's
    // six.
    settings.preserveOriginalFormat = true;
    settings.channelCount = RenderSettings::ChannelsSame;
    const auto preserved = settings.resolveOutputProperties (source, 4);
    EXPECT_DOUBLE_EQ (preserved.sampleRate, 48000.0);
    EXPECT_EQ (preserved.bitDepth, 24);
    EXPECT_EQ (preserved.numChannels, 6);
}

TEST (RenderSettingsTest, AMissingSourceGivesTheStartingValuesAndTheTailAlone)
{
    TempFolder temp;
    const auto missing = temp.folder.getChildFile ("absent.wav");

    RenderSettings settings;
    const auto withoutTail = settings.resolveOutputProperties (missing, 5);
    EXPECT_DOUBLE_EQ (withoutTail.sampleRate, 44100.0);
    EXPECT_EQ (withoutTail.bitDepth, 16);
    // With no source to ask, the channel count is the one passed in for the graph.
    EXPECT_EQ (withoutTail.numChannels, 5);
    EXPECT_DOUBLE_EQ (withoutTail.durationSeconds, 0.0);

    settings.enableTailRendering = true;
    settings.tailLengthSeconds = 3.0;
    EXPECT_DOUBLE_EQ (settings.resolveOutputProperties (missing, 5).durationSeconds, 3.0);

    // A folder is no source either.
    EXPECT_DOUBLE_EQ (settings.resolveOutputProperties (temp.folder, 5).sampleRate, 44100.0);
}

TEST (RenderSettingsTest, PreservingTheFormatTakesTheSourceExtensionOnlyForKnownFormats)
{
    TempFolder temp;
    const auto flac = temp.folder.getChildFile ("song.FLAC");
    const auto text = temp.folder.getChildFile ("notes.txt");
    // The content is not real FLAC data, so the expected "flac" can come only from the file's
    // extension, which is also lowered from upper case.
    ASSERT_TRUE (flac.replaceWithText ("x"));
    ASSERT_TRUE (text.replaceWithText ("x"));

    EXPECT_EQ (RenderSettings::applyPreserveOriginalFormat ("wav", true, flac), "flac");
    EXPECT_EQ (RenderSettings::applyPreserveOriginalFormat ("wav", false, flac), "wav");
    EXPECT_EQ (RenderSettings::applyPreserveOriginalFormat ("wav", true, text), "wav");
    // This file is never created: a known extension is not enough, the source must exist too.
    EXPECT_EQ (RenderSettings::applyPreserveOriginalFormat ("mp3", true, temp.folder.getChildFile ("gone.ogg")), "mp3");
}
