/*
 * Checks how audio files keep their tags when they are rendered or rewritten: which keys a writer
 * receives, how templates expand, and what can be read back afterwards. The round-trip tests write
 * a small WAV into a temporary folder, rewrite it through MetadataPreservationUtility, then
 * compare extracted tags, raw chunks and samples. LUMORA_ keys travel inside a JSON block stored
 * under LUMX, which extraction unpacks and removes from its result. The later tests feed
 * hand-built WAV and AIFF bytes with absurd entry counts and check that those counts never reach a
 * writer. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "Support/LumoraTestSupport.h"
#include "Support/LoggingTestHelpers.h"
#include "Support/MetadataTestFiles.h"
#include "lumora_core/utils/EmbeddedMetadataBlock.h"
#include "lumora_core/utils/LumoraFormatManager.h"
#include "lumora_core/utils/LumoraJson.h"
#include "lumora_core/utils/MetadataPreservationUtility.h"

using lumora::MetadataPreservationUtility;
using RS = LumoraNodes::RenderSettings;
using LumoraNodes::NormalizationType;
using lumora::test::TempFolder;
using lumora::test::bytesOf;

namespace
{
juce::StringPairArray pairsOf (std::initializer_list<std::pair<const char*, juce::String>> list)
{
    // StringPairArray ignores case in keys by default and keeps insertion order, so the order of
    // the list matters to tests that compare getAllKeys, and a repeated key overwrites the earlier
    // value in place.
    juce::StringPairArray set;
    for (const auto& [key, value] : list)
        set.set (key, value);
    return set;
}

/** A WAV format that reads ".rdo" files and cannot write anything. */
class ReadOnlyWavFormat : public juce::WavAudioFormat
{
public:
    ReadOnlyWavFormat() { }
    juce::StringArray getFileExtensions() const override { return { ".rdo" }; }
    bool canHandleFile (const juce::File& file) override { return file.hasFileExtension ("rdo"); }

    using juce::WavAudioFormat::createWriterFor;
    // Returning null is how a JUCE format reports that it cannot write. The using declaration
    // above keeps the inherited overloads visible, which this override would otherwise hide.
    juce::AudioFormatWriter* createWriterFor (juce::OutputStream*, double, unsigned int, int,
                                              const juce::StringPairArray&, int) override
    {
        return nullptr;
    }
};
} // namespace

TEST (MetadataPreservationUtilityTests, AWriterSetWithoutSourceMetadataHasTheProgramKeysInOrder)
{
    // The source path does not exist, so even with source tags requested the set holds program
    // keys alone.
    RS settings;
    const auto set = MetadataPreservationUtility::collectMetadataForWriter (juce::File ("/nonexistent/in.wav"), settings, true);

    // Comparing whole key arrays pins the order as well as the content. LUMX comes last, after the
    // keys that it packs.
    EXPECT_EQ (set.getAllKeys(),
               juce::StringArray ({ "ISFT", "ICRD", "LUMORA_PROCESSED_DATE", "LUMORA_PROCESSED_TIME",
                                    "LUMORA_PROCESSED_TIMESTAMP", "LUMORA_PROCESSOR", "LUMORA_FORMAT",
                                    "LUMORA_PROCESSING_INFO", "LUMX" }));
    EXPECT_EQ (set["ISFT"], "Lumora Audio Processor");
    EXPECT_EQ (set["LUMORA_PROCESSOR"], "Lumora Audio Processor v1.0");
    EXPECT_EQ (set["LUMORA_FORMAT"], "WAV");
    EXPECT_EQ (set["ICRD"], juce::Time::getCurrentTime().formatted ("%Y-%m-%d"));
    // The floor also fixes the unit: a timestamp in seconds would be about a thousand times
    // smaller and fail.
    EXPECT_GT (set["LUMORA_PROCESSED_TIMESTAMP"].getLargeIntValue(), 1700000000000LL);
    // JUCE's own readers add this key to describe where metadata came from; it must not leak into
    // a set built without a source.
    EXPECT_FALSE (set.containsKey ("MetaDataSource"));

    // Without processing info the LUMORA_ keys disappear, while ISFT, ICRD and LUMX stay. The
    // custom key lands between the native tags and the block.
    settings.addProcessingInfo = false;
    settings.customMetadata = "GENR=Test";
    const auto custom = MetadataPreservationUtility::collectMetadataForWriter (juce::File(), settings, true);
    EXPECT_EQ (custom.getAllKeys(), juce::StringArray ({ "ISFT", "ICRD", "GENR", "LUMX" }));
}

TEST (MetadataPreservationUtilityTests, TheProcessingSummaryNamesRateDepthDitherAndNormalisation)
{
    // Rate and depth are plain ints so that the table can also hold values that match no named
    // option, as the last row does.
    struct Case { int rate; int depth; bool dither; NormalizationType norm; float target; const char* expected; };
    // The target shows for LUFS without a unit and for RMS with dB, rounded to one decimal, so
    // -20.26 gives -20.3. Peak leaves its target out and None adds nothing. An unknown rate reads
    // "Other", whereas an unknown depth leaves the text after "BD:" empty.
    const Case cases[] = {
        { RS::SampleRateSame, RS::BitDepthSame, true, NormalizationType::None, -14.0f, "SR:Source BD:Source Dithered" },
        { RS::SampleRate48000, RS::BitDepth24, false, NormalizationType::LUFS, -16.0f, "SR:48kHz BD:24bit Normalized:LUFS(-16.0)" },
        { RS::SampleRate22050, RS::BitDepth16, false, NormalizationType::RMS, -20.26f, "SR:22.05kHz BD:16bit Normalized:RMS(-20.3dB)" },
        { RS::SampleRate44100, RS::BitDepthSame, false, NormalizationType::None, -14.0f, "SR:44.1kHz BD:Source" },
        { RS::SampleRate88200, RS::BitDepth16, false, NormalizationType::None, -14.0f, "SR:88.2kHz BD:16bit" },
        { RS::SampleRate96000, RS::BitDepth24, false, NormalizationType::None, -14.0f, "SR:96kHz BD:24bit" },
        { RS::SampleRate192000, RS::BitDepth32Float, true, NormalizationType::Peak, -1.0f, "SR:192kHz BD:32float Dithered Normalized:Peak" },
        { 9, 7, false, NormalizationType::None, -14.0f, "SR:Other BD:" },
    };

    for (const auto& c : cases)
    {
        RS settings;
        settings.sampleRate = (RS::SampleRateOption) c.rate;
        settings.bitDepth = (RS::BitDepthOption) c.depth;
        settings.enableDithering = c.dither;
        settings.normalizationType = c.norm;
        settings.targetLoudness = c.target;
        EXPECT_EQ (MetadataPreservationUtility::processingSummary (settings), juce::String (c.expected));
        // The metadata entry has to carry the same text as the direct call, so both are checked
        // for each row.
        EXPECT_EQ (MetadataPreservationUtility::generateProcessingMetadata (settings)["LUMORA_PROCESSING_INFO"],
                   juce::String (c.expected));
    }
}

TEST (MetadataPreservationUtilityTests, TemplatesGiveTrimmedPairsWithTokensReplaced)
{
    RS settings;
    settings.fileFormat = RS::FLAC;
    // No such file is needed: the expected values come from the path text alone, with "album" as
    // the parent folder's name.
    const juce::File source ("/music/album/myfile.wav");

    struct Case { const char* text; std::vector<std::pair<const char*, const char*>> expected; };
    // The second row shows what is skipped: comments, blank lines, an empty key, an empty value
    // and a line with no equals sign. The survivor splits at its first equals sign, so " KEY = a=b
    // " gives KEY and "a=b". In the third row CRLF and a lone CR both end a line, GENRE replaces
    // the value of Genre but keeps the first spelling, and the upper-case token stays as it is
    // because tokens are case-sensitive.
    const Case cases[] = {
        { "INAM=Processed {filename}\nGENR=Test", { { "INAM", "Processed myfile" }, { "GENR", "Test" } } },
        { "# comment\n\n=value\nKEY=\nno equals sign\n KEY = a=b ", { { "KEY", "a=b" } } },
        { "Genre=First\r\nGENRE=Second\rX={FILENAME}", { { "Genre", "Second" }, { "X", "{FILENAME}" } } },
        { "A={filename_full}|{directory}|{format}|{processor}|{version}",
          { { "A", "myfile.wav|album|FLAC|Lumora|1.0" } } },
        { "P={filepath}", { { "P", "/music/album/myfile.wav" } } },
    };

    for (const auto& c : cases)
    {
        const auto pairs = MetadataPreservationUtility::processCustomMetadata (c.text, source, settings);
        // Keys and values go into parallel arrays, so one comparison each covers content, order
        // and count.
        juce::StringArray keys, values;
        for (const auto& [key, value] : c.expected)
        {
            keys.add (key);
            values.add (value);
        }
        EXPECT_EQ (pairs.getAllKeys(), keys) << c.text;
        EXPECT_EQ (pairs.getAllValues(), values) << c.text;
    }

    EXPECT_EQ (MetadataPreservationUtility::processCustomMetadata ({}, source, settings).size(), 0);

    // The pipes cut the result into three fields: date and time joined by a space, the combined
    // token, and the timestamp.
    const auto stamp = MetadataPreservationUtility::replaceTokens ("{date} {time}|{datetime}|{timestamp}", source, settings);
    const auto date = stamp.upToFirstOccurrenceOf ("|", false, false);
    const auto dateTime = stamp.fromFirstOccurrenceOf ("|", false, false).upToFirstOccurrenceOf ("|", false, false);
    EXPECT_EQ (date, dateTime);
    // Ten characters of date, one space and eight of time make 19, which also shows that no token
    // was left unexpanded in that field.
    EXPECT_EQ (date.length(), 19) << stamp;
    EXPECT_GT (stamp.fromLastOccurrenceOf ("|", false, false).getLargeIntValue(), 1700000000000LL);
}

TEST (MetadataPreservationUtilityTests, AWavRewrittenWithTheSetCarriesTheBlockRightAfterTheSoftwareTag)
{
    TempFolder temp;
    const auto file = temp.child ("myfile.wav");
    // The ramp runs from -100 to 99 and is divided by 400 on the first channel and 250 on the
    // second, so the channels differ and a swap would show in the sample comparison.
    ASSERT_TRUE (lumora::test::writeTestWav (file, 48000.0, 2, 24, 3001,
                                             [] (int c, int i) { return (float) ((i % 200) - 100) / (c == 0 ? 400.0f : 250.0f); }));
    // Read before the rewrite, because the same path is replaced below.
    const auto samplesBefore = lumora::test::readAllSamples (file);

    RS settings;
    settings.sampleRate = RS::SampleRate48000;
    settings.bitDepth = RS::BitDepth24;
    settings.enableDithering = false;
    settings.normalizationType = NormalizationType::LUFS;
    settings.targetLoudness = -16.0f;
    settings.customMetadata = "INAM=Processed {filename}";
    // Passing false leaves the source's own tags out, so every tag checked later comes from the
    // settings or the program.
    const auto set = MetadataPreservationUtility::collectMetadataForWriter (file, settings, false);
    ASSERT_TRUE (MetadataPreservationUtility::writeMetadataToFile (file, set));
    // The rewrite goes through a sibling named with "_temp" before the extension, which must be
    // gone once it succeeds.
    EXPECT_FALSE (temp.child ("myfile_temp.wav").exists());

    const auto layout = lumora::test::readRawWavLayout (file);
    ASSERT_TRUE (layout.valid);
    // A RIFF size leaves out the eight bytes of its own tag and size field.
    EXPECT_EQ ((int64_t) layout.riffSize, layout.fileSize - 8);
    EXPECT_EQ (layout.chunkBytesWalked, (int64_t) layout.riffSize);
    EXPECT_TRUE (layout.infoListSizesAddUp);

    // Stays at -1 if no software tag is found, which the assertion after the loop turns into a
    // failure before it can be used as an index.
    int software = -1;
    for (size_t i = 0; i < layout.info.size(); ++i)
    {
        // RIFF chunks are aligned to two bytes, so an odd size would need a pad byte that some
        // readers do not expect inside the list.
        EXPECT_EQ (layout.info[i].size % 2, 0u) << layout.info[i].id;
        if (layout.info[i].id == "ISFT")
            software = (int) i;
    }
    ASSERT_GE (software, 0);
    // Guards the access to the following entry, which fails if the software tag is the last one.
    ASSERT_LT (software + 1, (int) layout.info.size());
    const auto& block = layout.info[(size_t) software + 1];
    ASSERT_EQ (block.id, "LUMX");
    // Reads the block straight from the raw chunk, so the JSON layout is checked apart from the
    // extraction code tested next.
    const auto json = lumora::json::parseUntrusted (juce::String::fromUTF8 (block.value.c_str()));
    EXPECT_EQ (json["signature"].toString(), "LumoraMetadataV1");
    EXPECT_EQ (json["data"]["LUMORA_PROCESSING_INFO"].toString(), "SR:48kHz BD:24bit Normalized:LUFS(-16.0)");

    const auto extracted = MetadataPreservationUtility::extractSourceMetadata (file);
    EXPECT_EQ (extracted["LUMORA_PROCESSING_INFO"], "SR:48kHz BD:24bit Normalized:LUFS(-16.0)");
    EXPECT_EQ (extracted["INAM"], "Processed myfile");
    EXPECT_EQ (extracted["ISFT"], "Lumora Audio Processor");
    EXPECT_EQ (extracted["LUMORA_FORMAT"], "WAV");
    EXPECT_TRUE (extracted.containsKey ("LUMORA_PROCESSED_DATE"));
    EXPECT_TRUE (extracted.containsKey ("ICRD"));
    // Extraction turns the block into ordinary keys, so the raw text must not appear beside them.
    EXPECT_FALSE (extracted.containsKey ("LUMX"));

    juce::WavAudioFormat wav;
    // The reader takes ownership of the stream, and the true argument has the stream deleted if
    // opening fails.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::FileInputStream (file), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->sampleRate, 48000.0);
    EXPECT_EQ (reader->numChannels, 2u);
    EXPECT_EQ (reader->bitsPerSample, 24u);
    // Only the metadata may change: the 24-bit samples must come back exactly equal.
    EXPECT_EQ (lumora::test::readAllSamples (file), samplesBefore);
}

TEST (MetadataPreservationUtilityTests, SourceTagsFollowTheCallersChoice)
{
    TempFolder temp;
    const auto source = temp.child ("source.wav");
    ASSERT_TRUE (lumora::test::writeSilentWav (source, 441, pairsOf ({ { "IART", "Artist" }, { "INAM", "Title" },
                                                                        { "ISFT", "Other Editor 2" } })));
    RS settings;

    const auto with = MetadataPreservationUtility::collectMetadataForWriter (source, settings, true);
    EXPECT_EQ (with["IART"], "Artist");
    EXPECT_EQ (with["INAM"], "Title");
    // A software tag from the source wins over the program's own name.
    EXPECT_EQ (with["ISFT"], "Other Editor 2");
    // The block also records that name, so it can be restored if a later program changes or
    // removes the tag.
    EXPECT_EQ (lumora::json::parseUntrusted (with["LUMX"])["previousSoftwareValue"].toString(), "Other Editor 2");

    const auto without = MetadataPreservationUtility::collectMetadataForWriter (source, settings, false);
    EXPECT_FALSE (without.containsKey ("IART"));
    EXPECT_FALSE (without.containsKey ("INAM"));
    EXPECT_EQ (without["ISFT"], "Lumora Audio Processor");
}

TEST (MetadataPreservationUtilityTests, AnEditedTagSurvivesWhileTheBlockRestoresProgramKeys)
{
    TempFolder temp;
    const auto file = temp.child ("edited.wav");
    ASSERT_TRUE (lumora::test::writeSilentWav (file));

    // A block made while the title was "Old" and the software tag "Prev"; the file
    // itself now holds an edited title and no software tag.
    auto set = pairsOf ({ { "ISFT", "Prev" }, { "INAM", "Old" }, { "LUMORA_PRESET", "Block Preset" } });
    // Encoding snapshots the set into LUMX. The two edits below must come after it, otherwise the
    // block would hold "Edited" and no previous software value.
    LumoraUtils::detail::applyLUMXEncoding (set);
    set.remove ("ISFT");
    set.set ("INAM", "Edited");
    ASSERT_TRUE (MetadataPreservationUtility::writeMetadataToFile (file, set));

    const auto extracted = MetadataPreservationUtility::extractSourceMetadata (file);
    // The file's own title beats the block's "Old", while the missing software tag is filled from
    // the block's previous value.
    EXPECT_EQ (extracted["INAM"], "Edited");
    EXPECT_EQ (extracted["LUMORA_PRESET"], "Block Preset");
    EXPECT_EQ (extracted["ISFT"], "Prev");
    EXPECT_FALSE (extracted.containsKey ("LUMX"));
}

TEST (MetadataPreservationUtilityTests, AppendingKeepsTheFilesTagsAndAddsThePairs)
{
    TempFolder temp;
    const auto file = temp.child ("take.wav");
    ASSERT_TRUE (lumora::test::writeSilentWav (file, 1000, pairsOf ({ { "INAM", "ORIGINAL_VALUE" } })));
    const auto before = bytesOf (file);

    // Appending nothing counts as success and leaves the bytes untouched, unlike
    // writeMetadataToFile, which returns false for an empty set.
    EXPECT_TRUE (MetadataPreservationUtility::appendMetadataToFile (file, {}));
    EXPECT_EQ (bytesOf (file), before);

    ASSERT_TRUE (MetadataPreservationUtility::appendMetadataToFile (
        file, pairsOf ({ { "LUMORA_LUFS", "-14.0" }, { "LUMORA_PRESET", "Night Mix" } })));
    const auto extracted = MetadataPreservationUtility::extractSourceMetadata (file);
    EXPECT_EQ (extracted["INAM"], "ORIGINAL_VALUE");
    EXPECT_EQ (extracted["LUMORA_LUFS"], "-14.0");
    EXPECT_EQ (extracted["LUMORA_PRESET"], "Night Mix");

    // A second append keeps the first one's program keys, which live only in the block.
    ASSERT_TRUE (MetadataPreservationUtility::appendMetadataToFile (file, pairsOf ({ { "LUMORA_NOTE", "2" } })));
    const auto again = MetadataPreservationUtility::extractSourceMetadata (file);
    EXPECT_EQ (again["LUMORA_PRESET"], "Night Mix");
    EXPECT_EQ (again["LUMORA_NOTE"], "2");
    // Two rewrites later the length is still the 1000 frames first written.
    EXPECT_EQ (lumora::test::readAllSamples (file).at (0).size(), 1000u);
}

TEST (MetadataPreservationUtilityTests, FailedRewritesLeaveTheFileAsItWasAndNoTemporary)
{
    TempFolder temp;
    const auto metadata = pairsOf ({ { "INAM", "New" } });

    const auto wavFile = temp.child ("take.wav");
    ASSERT_TRUE (lumora::test::writeSilentWav (wavFile));
    const auto wavBytes = bytesOf (wavFile);
    // An empty set is refused, so a rewrite cannot be used to strip a file's tags.
    EXPECT_FALSE (MetadataPreservationUtility::writeMetadataToFile (wavFile, {}));
    EXPECT_EQ (bytesOf (wavFile), wavBytes);
    // A missing path and a folder are both refused before anything is written.
    EXPECT_FALSE (MetadataPreservationUtility::writeMetadataToFile (temp.child ("missing.wav"), metadata));
    EXPECT_FALSE (MetadataPreservationUtility::writeMetadataToFile (temp.get(), metadata));

    // Readable through the formats, but none of them can write it.
    const auto readOnly = temp.child ("take.rdo");
    // The copy has the same bytes under another extension, which is why it can be compared with
    // wavBytes afterwards.
    ASSERT_TRUE (wavFile.copyFileTo (readOnly));
    juce::AudioFormatManager formats;
    // The manager takes ownership of both formats. A normal WAV format is registered too, yet the
    // rewrite must fail and not fall back to it for an .rdo file.
    formats.registerFormat (new ReadOnlyWavFormat(), true);
    formats.registerFormat (new juce::WavAudioFormat(), false);
    EXPECT_FALSE (MetadataPreservationUtility::writeMetadataToFile (readOnly, metadata, formats));
    EXPECT_EQ (bytesOf (readOnly), wavBytes);
    EXPECT_FALSE (temp.child ("take_temp.rdo").exists());

    // A leftover temporary sibling is neither appended to nor replaced.
    const auto leftover = temp.child ("take_temp.wav");
    // Occupies the exact name that the rewrite of take.wav would use for its temporary.
    ASSERT_TRUE (leftover.replaceWithText ("someone else's file"));
    EXPECT_FALSE (MetadataPreservationUtility::writeMetadataToFile (wavFile, metadata));
    EXPECT_EQ (leftover.loadFileAsString(), "someone else's file");
    EXPECT_EQ (bytesOf (wavFile), wavBytes);
}

TEST (MetadataPreservationUtilityTests, ExtractionMergesTheBlockAndALegacyBlockUnderTheSoftwareTag)
{
    // Encodes a set whose software tag is the given previous value and returns just the LUMX text,
    // ready to be planted in another file's tags.
    auto makeBlock = [] (const juce::String& previous, std::initializer_list<std::pair<const char*, juce::String>> data) {
        auto set = pairsOf (data);
        set.set ("ISFT", previous);
        LumoraUtils::detail::applyLUMXEncoding (set);
        return set["LUMX"];
    };
    // This text goes into ISFT itself, the legacy position, while the other block goes under LUMX.
    const auto legacy = makeBlock ("Old Editor", { { "LUMORA_A", "legacy" }, { "LUMORA_B", "legacy only" }, { "INAM", "ignored" } });
    const auto block = makeBlock ("Newer Editor", { { "LUMORA_A", "block" } });

    TempFolder temp;

    // Both: the block refreshes, the legacy block only fills, its previous value becomes the software tag.
    const auto both = temp.child ("both.wav");
    ASSERT_TRUE (lumora::test::writeSilentWav (both));
    // LUMORA_A is in both blocks and the LUMX one wins; LUMORA_B exists only in the legacy one and
    // survives. The software tag becomes "Old Editor", not "Newer Editor", and the native title
    // beats the legacy "ignored".
    ASSERT_TRUE (MetadataPreservationUtility::writeMetadataToFile (both, pairsOf ({ { "ISFT", legacy }, { "INAM", "Native" }, { "LUMX", block } })));
    const auto fromBoth = MetadataPreservationUtility::extractSourceMetadata (both);
    EXPECT_EQ (fromBoth["LUMORA_A"], "block");
    EXPECT_EQ (fromBoth["LUMORA_B"], "legacy only");
    EXPECT_EQ (fromBoth["ISFT"], "Old Editor");
    EXPECT_EQ (fromBoth["INAM"], "Native");
    EXPECT_FALSE (fromBoth.containsKey ("LUMX"));

    // Legacy only, in a file written by another program.
    const auto legacyOnly = temp.child ("legacy.wav");
    // Written directly with the test helper, so no LUMX entry exists and the legacy text is the
    // only source of program keys.
    ASSERT_TRUE (lumora::test::writeSilentWav (legacyOnly, 441, pairsOf ({ { "ISFT", legacy }, { "INAM", "Native" } })));
    const auto fromLegacy = MetadataPreservationUtility::extractSourceMetadata (legacyOnly);
    EXPECT_EQ (fromLegacy["LUMORA_A"], "legacy");
    EXPECT_EQ (fromLegacy["LUMORA_B"], "legacy only");
    EXPECT_EQ (fromLegacy["ISFT"], "Old Editor");
    EXPECT_EQ (fromLegacy["INAM"], "Native");

    // Neither: the pairs are the file's own.
    const auto plain = temp.child ("plain.wav");
    ASSERT_TRUE (lumora::test::writeSilentWav (plain, 441, pairsOf ({ { "ISFT", "Editor" }, { "IART", "Artist" } })));
    const auto fromPlain = MetadataPreservationUtility::extractSourceMetadata (plain);
    EXPECT_EQ (fromPlain["ISFT"], "Editor");
    EXPECT_EQ (fromPlain["IART"], "Artist");
    // A file that cannot be read gives an empty set, not an error.
    EXPECT_EQ (MetadataPreservationUtility::extractSourceMetadata (temp.child ("missing.wav")).size(), 0);
}

namespace
{
/** A chunk's four-character tag and its size, little-endian (RIFF) or big-endian (IFF). */
void putChunk (juce::MemoryOutputStream& out, const char* tag, int size, bool bigEndian)
{
    // Exactly four bytes are copied, hence the trailing space in tags such as "fmt " and "cue ".
    out.write (tag, 4);
    if (bigEndian)
        out.writeIntBigEndian (size);
    else
        out.writeInt (size);
}

/** 64 bytes: a mono 16-bit WAV of 4 frames whose "cue " chunk holds only its
    count, and the count says 2147483647 cue points. */
juce::MemoryBlock wavDeclaringTwoBillionCues()
{
    juce::MemoryOutputStream out;
    // 56 is the 64-byte total less this 8-byte header: 4 for "WAVE", 24 for the format chunk, 12
    // for the cue chunk and 16 for the data chunk.
    putChunk (out, "RIFF", 56, false);
    out.write ("WAVE", 4);
    putChunk (out, "fmt ", 16, false);
    for (const short field : { 1, 1 }) // PCM, mono
        out.writeShort (field);
    for (const int field : { 44100, 88200 }) // rate, bytes per second
        out.writeInt (field);
    for (const short field : { 2, 16 }) // block align, bits
        out.writeShort (field);
    putChunk (out, "cue ", 4, false);
    // The count alone fills the chunk's 4 bytes, so not one of the declared points is present.
    out.writeInt (0x7fffffff);
    putChunk (out, "data", 8, false);
    for (const short sample : { 1000, -1000, 2000, -2000 })
        out.writeShort (sample);
    return out.getMemoryBlock();
}

/** The AIFF twin: 72 bytes whose "MARK" chunk holds only its count, 65535 markers. */
juce::MemoryBlock aiffDeclaringAllMarkers()
{
    juce::MemoryOutputStream out;
    // 64 is 4 for "AIFF" plus 26, 10 and 24 for the three chunks with their headers; the outer
    // header brings the total to 72.
    putChunk (out, "FORM", 64, true);
    out.write ("AIFF", 4);
    putChunk (out, "COMM", 18, true);
    out.writeShortBigEndian (1);  // channels
    out.writeIntBigEndian (4);    // frames
    out.writeShortBigEndian (16); // bits
    // The exponent 0x400e less the bias 16383 is 15, and the mantissa starts with 0xac44, which is
    // 44100, so the value is exactly 44100.
    for (const int byte : { 0x40, 0x0e, 0xac, 0x44, 0, 0, 0, 0, 0, 0 }) // 44100 as an 80-bit float
        out.writeByte ((char) byte);
    putChunk (out, "MARK", 2, true);
    out.writeShortBigEndian ((short) 0xffff);
    // The size covers the two 4-byte fields and four 2-byte samples.
    putChunk (out, "SSND", 16, true);
    out.writeIntBigEndian (0); // offset
    out.writeIntBigEndian (0); // block size
    for (const short sample : { 1000, -1000, 2000, -2000 })
        out.writeShortBigEndian (sample);
    return out.getMemoryBlock();
}
} // namespace

TEST (MetadataPreservationUtilityTests, ImplausibleCountsAreDroppedWithTheirNumberedEntries)
{
    struct Case
    {
        const char* key;
        const char* value;
        // The size of the source in bytes, or -1 when it is unknown.
        juce::int64 bytes;
        bool kept;
    };
    // Each entry is reckoned at 8 bytes, so 2 entries need 16 and 3 need 24. The row with 2 to the
    // power 40 bytes has room for all its declared points, so only the fixed limit can reject it;
    // that limit lies between 65535 and 65536. Negative, non-numeric and over-long numbers are
    // dropped as well.
    const Case cases[] = {
        { "NumCuePoints", "2", 16, true },          // two 8-byte entries fit
        { "NumCuePoints", "3", 16, false },         // three do not
        { "NumCuePoints", "2147483647", juce::int64 { 1 } << 40, false }, // above the sane limit
        { "NumCuePoints", "65535", -1, true },      // no size known: the limit alone
        { "NumCuePoints", "65536", -1, false },
        { "NumCueLabels", "-1", -1, false },
        { "NumSampleLoops", "two", 1000, false },
        { "NumCueNotes", "99999999999", -1, false },
        { "NumCueRegions", "1", 8, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.key) + "=" + c.value + " in " + juce::String (c.bytes));
        // Every row carries numbered entries of several lists, so dropping one list can be seen to
        // leave the others alone.
        auto set = pairsOf ({ { c.key, c.value }, { "Cue0Identifier", "1" }, { "Cue1Offset", "5" },
                              { "CueLabel0Text", "intro" }, { "CueNote0Text", "n" }, { "CueRegion0Length", "3" },
                              { "Loop0Start", "0" }, { "INAM", "title" } });
        // Edits the set in place and returns one reason for each count it dropped.
        const auto reasons = MetadataPreservationUtility::dropImplausibleCountedMetadata (set, c.bytes);

        EXPECT_EQ (reasons.size(), c.kept ? 0 : 1) << reasons.joinIntoString ("\n");
        EXPECT_EQ (set.containsKey (c.key), c.kept);
        if (! c.kept)
        {
            EXPECT_TRUE (reasons[0].startsWith (juce::String (c.key) + " = " + c.value + " is ")) << reasons[0];
        }

        // Only the dropped list's own numbered entries go ("Cue" is not "CueLabel").
        const juce::String key (c.key);
        // An entry may vanish only when its own count was rejected: dropping NumCuePoints removes
        // Cue0Identifier, while dropping NumCueLabels must leave it.
        EXPECT_EQ (set.containsKey ("Cue0Identifier"), c.kept || key != "NumCuePoints");
        EXPECT_EQ (set.containsKey ("Cue1Offset"), c.kept || key != "NumCuePoints");
        EXPECT_EQ (set.containsKey ("CueLabel0Text"), c.kept || key != "NumCueLabels");
        EXPECT_EQ (set.containsKey ("Loop0Start"), c.kept || key != "NumSampleLoops");
        EXPECT_TRUE (set.containsKey ("INAM"));
    }
}

// A 64-byte WAV whose cue chunk declares 2147483647 cue points, copied with
// source metadata into WAV and AIFF writers: the count never reaches a writer
// (JUCE's sizes its cue chunk from it and overran it), and the log names the
// file. Its AIFF twin, 72 bytes declaring 65535 markers, is refused by the
// registry's AIFF reader at once (JUCE's reader spent minutes making the
// metadata of the markers), so it has no metadata to copy.
TEST (MetadataPreservationUtilityTests, ASourceDeclaringMoreCuePointsThanItHoldsReachesNoWriter)
{
    const TempFolder folder;
    const auto wavSource = folder.child ("tiny-cue.wav");
    const auto wavBytes = wavDeclaringTwoBillionCues();
    ASSERT_EQ (wavBytes.getSize(), 64u);
    ASSERT_TRUE (wavSource.replaceWithData (wavBytes.getData(), wavBytes.getSize()));
    const auto aiffSource = folder.child ("tiny-mark.aiff");
    const auto aiffBytes = aiffDeclaringAllMarkers();
    ASSERT_TRUE (aiffSource.replaceWithData (aiffBytes.getData(), aiffBytes.getSize()));

    EXPECT_EQ (lumora::LumoraFormatManager::createReaderFor (aiffSource), nullptr);
    EXPECT_NE (lumora::LumoraFormatManager::createReaderFor (wavSource), nullptr);

    // The AIFF goes through the same steps although it has no reader, to show that an unreadable
    // source still yields a set that writers accept.
    for (const auto& source : { wavSource, aiffSource })
    {
        SCOPED_TRACE (source.getFileName());
        lumora::test::CapturingLogger logger;
        juce::StringPairArray set;
        {
            // The logger is current only inside this block, so it captures the collecting step and
            // the previous logger is back before the checks run.
            const lumora::test::ScopedCurrentLogger scope (&logger);
            set = MetadataPreservationUtility::collectMetadataForWriter (source, RS {}, true);
        }
        EXPECT_FALSE (set.containsKey ("NumCuePoints"));
        EXPECT_FALSE (set.containsKey ("NumCueLabels"));
        EXPECT_FALSE (set.containsKey ("Cue0Identifier"));
        // Only the WAV gets as far as having a count to drop, so only it must leave a log line.
        if (source == wavSource)
        {
            EXPECT_TRUE (logger.getLines().joinIntoString ("\n").contains (
                "Source metadata dropped from " + source.getFullPathName() + ": NumCuePoints = 2147483647 is "))
                << logger.getLines().joinIntoString ("\n");
        }

        juce::WavAudioFormat wav;
        juce::AiffAudioFormat aiff;
        // Each source's set goes to both formats, since each builds its chunks from the metadata
        // in its own way.
        for (juce::AudioFormat* format : std::initializer_list<juce::AudioFormat*> { &wav, &aiff })
        {
            // A writer that is created owns the memory stream and deletes it when it is destroyed.
            std::unique_ptr<juce::AudioFormatWriter> writer (
                format->createWriterFor (new juce::MemoryOutputStream(), 44100.0, 1, 16, set, 0));
            ASSERT_NE (writer, nullptr);
            juce::AudioBuffer<float> block (1, 4);
            block.clear();
            EXPECT_TRUE (writer->writeFromAudioSampleBuffer (block, 0, 4));
        }
    }
}
