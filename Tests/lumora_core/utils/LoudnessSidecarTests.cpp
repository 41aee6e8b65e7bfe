/*
 * Measures rendered audio, writes the levels to a JSON sidecar beside the output, reads them back
 * and embeds them as tags in WAV files. Writing and reading both take the path of the output and
 * derive the sidecar's name from it, so the sidecar tests never create the audio file itself. The
 * analysis and tagging tests generate real WAV files in a temporary folder. Levels travel as peak,
 * RMS and LUFS in that order, which matters wherever they are given as a bare braced list.
 */
#include <gtest/gtest.h>

#include "Support/LumoraTestSupport.h"
#include "Support/MetadataTestFiles.h"
#include "lumora_core/utils/LumoraJson.h"
#include "lumora_core/utils/MetadataPreservationUtility.h"

#include <cmath>

using lumora::MetadataPreservationUtility;
using lumora::test::TempFolder;
using lumora::test::bytesOf;

namespace
{
using Loudness = MetadataPreservationUtility::SidecarLoudness;
using Identity = MetadataPreservationUtility::SidecarIdentity;

// Keeps the stored order and gives an empty list for anything but an object. One comparison of
// lists therefore checks the order, the presence of each member and the absence of others.
juce::StringArray memberNames (const juce::var& object)
{
    juce::StringArray names;
    if (auto* dynamic = object.getDynamicObject())
        for (const auto& member : dynamic->getProperties())
            names.add (member.name.toString());
    return names;
}
} // namespace

TEST (LoudnessSidecarTests, TheSidecarSitsBesideTheOutputWithItsExtensionReplaced)
{
    struct Case { const char* output; const char* sidecar; };
    // Only the last extension is replaced, so "a.b.wav" keeps its "a.b", and a name without an
    // extension just gains the suffix. Outputs that differ only in extension, such as take.wav and
    // take.flac, share one sidecar.
    const Case cases[] = {
        { "take.wav", "take.metadata.json" },
        { "take.flac", "take.metadata.json" },
        { "a.b.wav", "a.b.metadata.json" },
        { "noext", "noext.metadata.json" },
    };
    const juce::File folder ("/tmp/outputs");
    for (const auto& c : cases)
    {
        const auto sidecar = MetadataPreservationUtility::getSidecarPathFor (folder.getChildFile (c.output));
        EXPECT_EQ (sidecar, folder.getChildFile (c.sidecar)) << c.output;
    }
}

TEST (LoudnessSidecarTests, TheSidecarHoldsTheLevelsAndOnlyTheIdentityItIsGiven)
{
    TempFolder temp;
    const auto output = temp.child ("take.wav");
    // These levels are exact binary fractions (-15 is a whole number), so they survive the trip
    // through text and can be compared with EXPECT_EQ below.
    const Loudness levels { 0.5f, 0.25f, -15.0f };

    ASSERT_TRUE (MetadataPreservationUtility::writeLoudnessSidecar (output, levels, {}));
    const auto sidecar = temp.child ("take.metadata.json");
    const auto text = sidecar.loadFileAsString();
    EXPECT_FALSE (text.containsChar ('\n'));
    EXPECT_TRUE (text.startsWith ("{\"version\": 1, \"timestamp\": ")) << text;
    // The first byte on disk is checked as well as the text, because loading as a string would
    // hide a byte order mark.
    EXPECT_EQ (bytesOf (sidecar)[0], '{');
    const auto json = lumora::json::parseUntrusted (text);
    EXPECT_EQ (memberNames (json), juce::StringArray ({ "version", "timestamp", "peak", "rms", "lufs" }));
    EXPECT_TRUE (json["version"].isInt());
    EXPECT_EQ ((int) json["version"], 1);
    // The 64-bit cast is needed: the value is far beyond the range of an int.
    EXPECT_GT ((juce::int64) json["timestamp"], 1700000000000LL);
    EXPECT_DOUBLE_EQ ((double) json["peak"], 0.5);
    // The write goes through a temporary file of this name, which must be gone after success.
    EXPECT_FALSE (temp.child ("take.metadata_temp.json").exists());

    Identity identity;
    identity.parameterHash = "ABCDEF1234567890";
    identity.presetName = "My Test Preset";
    identity.customMetadata.set ("ENGINEER", "QA Bot");
    identity.customMetadata.set ("NOTE", "Render 001");
    // The second write replaces the first sidecar. The identity members follow the levels, and the
    // empty identity used before left all three out instead of writing them empty.
    ASSERT_TRUE (MetadataPreservationUtility::writeLoudnessSidecar (output, levels, identity));
    const auto full = lumora::json::parseUntrusted (sidecar.loadFileAsString());
    EXPECT_EQ (memberNames (full), juce::StringArray ({ "version", "timestamp", "peak", "rms", "lufs", "parameterHash",
                                                        "presetName", "customMetadata" }));
    EXPECT_EQ (full["parameterHash"].toString(), "ABCDEF1234567890");
    EXPECT_EQ (full["presetName"].toString(), "My Test Preset");
    EXPECT_EQ (memberNames (full["customMetadata"]), juce::StringArray ({ "ENGINEER", "NOTE" }));
    EXPECT_EQ (full["customMetadata"]["NOTE"].toString(), "Render 001");

    // The reader takes its levels from the fuller sidecar too, so the identity members do not get
    // in its way.
    const auto back = MetadataPreservationUtility::readLoudnessSidecar (output);
    ASSERT_TRUE (back.has_value());
    EXPECT_EQ (back->peak, levels.peak);
    EXPECT_EQ (back->rms, levels.rms);
    EXPECT_EQ (back->lufs, levels.lufs);
}

TEST (LoudnessSidecarTests, UnacceptableSidecarsGiveNothing)
{
    TempFolder temp;
    const auto output = temp.child ("take.wav");
    const auto sidecar = temp.child ("take.metadata.json");

    // No sidecar has been written yet, which gives an empty optional just as a malformed one does.
    EXPECT_FALSE (MetadataPreservationUtility::readLoudnessSidecar (output).has_value());

    // The bodies cover text that is no object, a wrong or absent version, a peak out of range, and
    // levels that are missing or of the wrong kind. The kinds need an explicit check in the
    // reader: juce::var converts true to 1.0 and null to 0.0, so a plain cast would let both
    // through as plausible levels.
    const char* const bodies[] = {
        "",
        "[1,2,3]",
        "not json",
        "{\"version\": 99, \"peak\": 0.5, \"rms\": 0.2, \"lufs\": -14}",
        "{\"peak\": 0.5, \"rms\": 0.2, \"lufs\": -14}",
        "{\"version\": 1, \"peak\": 500.0, \"rms\": 0.2, \"lufs\": -14}",
        "{\"version\": 1, \"peak\": \"loud\", \"rms\": 0.2, \"lufs\": -14}",
        "{\"version\": 1, \"peak\": true, \"rms\": 0.2, \"lufs\": -14}",
        "{\"version\": 1, \"peak\": 0.5, \"rms\": null, \"lufs\": -14}",
        "{\"version\": 1, \"peak\": 0.5, \"rms\": 0.2}",
    };
    for (const auto* body : bodies)
    {
        ASSERT_TRUE (sidecar.replaceWithText (body));
        EXPECT_FALSE (MetadataPreservationUtility::readLoudnessSidecar (output).has_value()) << body;
    }

    // The levels and version here are valid, so only the size can cause the refusal. The padding
    // alone is 1 MiB, and the text around it pushes the file past that.
    juce::String oversized = "{\"version\": 1, \"peak\": 0.5, \"rms\": 0.2, \"lufs\": -14, \"pad\": \"";
    oversized << juce::String::repeatedString ("x", 1048576) << "\"}";
    ASSERT_TRUE (sidecar.replaceWithText (oversized));
    EXPECT_FALSE (MetadataPreservationUtility::readLoudnessSidecar (output).has_value());

    // The same levels without the padding are read, which ties the refusals above to the flaw in
    // each body. A whole number such as -14 is accepted as a level.
    ASSERT_TRUE (sidecar.replaceWithText ("{\"version\": 1, \"peak\": 0.5, \"rms\": 0.2, \"lufs\": -14}"));
    const auto valid = MetadataPreservationUtility::readLoudnessSidecar (output);
    ASSERT_TRUE (valid.has_value());
    EXPECT_FLOAT_EQ (valid->lufs, -14.0f);
    EXPECT_FLOAT_EQ (valid->rms, 0.2f);
}

TEST (LoudnessSidecarTests, ASidecarIsNotWrittenThroughALeftoverTemporaryOrIntoAMissingFolder)
{
    TempFolder temp;
    const auto output = temp.child ("take.wav");
    ASSERT_TRUE (MetadataPreservationUtility::writeLoudnessSidecar (output, { 0.5f, 0.25f, -15.0f }, {}));
    const auto old = temp.child ("take.metadata.json").loadFileAsString();

    const auto leftover = temp.child ("take.metadata_temp.json");
    // An existing file under the temporary name blocks the write instead of being overwritten.
    // Both the old sidecar and the leftover keep their content, and the caller learns of it only
    // through the false result.
    ASSERT_TRUE (leftover.replaceWithText ("leftover"));
    EXPECT_FALSE (MetadataPreservationUtility::writeLoudnessSidecar (output, { 0.1f, 0.05f, -30.0f }, {}));
    EXPECT_EQ (temp.child ("take.metadata.json").loadFileAsString(), old);
    EXPECT_EQ (leftover.loadFileAsString(), "leftover");

    EXPECT_FALSE (MetadataPreservationUtility::writeLoudnessSidecar (temp.child ("missing/take.wav"), {}, {}));
}

TEST (LoudnessSidecarTests, AnalysisMeasuresTheFirstThirtySeconds)
{
    TempFolder temp;
    const auto sine = temp.child ("sine.wav");
    // 441 Hz at 44100 samples per second makes one cycle exactly 100 samples, and the file holds
    // 441 whole cycles. Sample 25 lands on the crest, and no partial cycle shifts the RMS away
    // from 0.5 / sqrt(2), about 0.3536.
    ASSERT_TRUE (lumora::test::writeTestWav (sine, 44100.0, 1, 24, 44100, [] (int, int i) {
        return 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 441.0 * i / 44100.0);
    }));
    const auto measured = MetadataPreservationUtility::analyzeRenderedFileLoudness (sine);
    EXPECT_NEAR (measured.peak, 0.5f, 1.0e-3f);
    EXPECT_NEAR (measured.rms, 0.5f / std::sqrt (2.0f), 1.0e-3f);
    // The LUFS figure is worked out from the RMS alone: 20 * log10(0.3536) - 3 is about -12.03.
    EXPECT_NEAR (measured.lufs, 20.0f * std::log10 (measured.rms) - 3.0f, 1.0e-4f);

    const auto silent = temp.child ("silent.wav");
    ASSERT_TRUE (lumora::test::writeSilentWav (silent));
    // Silence and a missing file give the same result, so a caller cannot tell them apart by the
    // levels. The floor of -70 stands in for the logarithm of zero, which would be minus infinity.
    for (const auto& file : { silent, temp.child ("missing.wav") })
    {
        const auto none = MetadataPreservationUtility::analyzeRenderedFileLoudness (file);
        EXPECT_EQ (none.peak, 0.0f);
        EXPECT_EQ (none.rms, 0.0f);
        EXPECT_EQ (none.lufs, -70.0f);
    }

    // Two 31-second files that differ only after the 30th second measure alike.
    constexpr double rate = 8000.0;
    constexpr int length = 31 * 8000;
    auto tone = [] (float lateLevel) {
        // A square wave of 16 samples per cycle at 0.25 runs up to sample 240000, which is 30 s at
        // 8000 Hz, and lateLevel fills the last second. lateLevel is captured by value because the
        // returned function outlives the call to tone.
        return [lateLevel] (int, int i) { return i < 30 * 8000 ? ((i % 16) < 8 ? 0.25f : -0.25f) : lateLevel; };
    };
    const auto quietTail = temp.child ("quiet.wav");
    const auto loudTail = temp.child ("loud.wav");
    ASSERT_TRUE (lumora::test::writeTestWav (quietTail, rate, 1, 16, length, tone (0.0f)));
    ASSERT_TRUE (lumora::test::writeTestWav (loudTail, rate, 1, 16, length, tone (0.9f)));
    const auto a = MetadataPreservationUtility::analyzeRenderedFileLoudness (quietTail);
    const auto b = MetadataPreservationUtility::analyzeRenderedFileLoudness (loudTail);
    EXPECT_NEAR (a.peak, 0.25f, 1.0e-3f);
    // Exact equality holds because the measured samples are the same in both files. If the tail
    // counted, the second peak would be near 0.9.
    EXPECT_EQ (a.peak, b.peak);
    EXPECT_EQ (a.rms, b.rms);
    EXPECT_EQ (a.lufs, b.lufs);
}

TEST (LoudnessSidecarTests, WavOutputsGetTheLoudnessTagsAndOtherFilesStayUntouched)
{
    TempFolder temp;
    // The upper-case extension checks that a WAV output is recognised regardless of case.
    const auto wav = temp.child ("take.WAV");
    ASSERT_TRUE (lumora::test::writeSilentWav (wav));

    ASSERT_TRUE (MetadataPreservationUtility::embedLoudnessTagsIfWav (wav, { 0.25f, 0.125f, -14.0f }, "Night Mix"));
    const auto tags = MetadataPreservationUtility::extractSourceMetadata (wav);
    // Linear levels are written with six decimals and LUFS with four, so 0.25 becomes "0.250000"
    // and -23.05 below becomes "-23.0500".
    EXPECT_EQ (tags["LUMORA_PEAK_LINEAR"], "0.250000");
    EXPECT_EQ (tags["LUMORA_RMS_LINEAR"], "0.125000");
    EXPECT_EQ (tags["LUMORA_LUFS"], "-14.0000");
    EXPECT_EQ (tags["LUMORA_PRESET"], "Night Mix");
    EXPECT_EQ (tags["LUMORA_METADATA_VERSION"], "1");

    const auto plain = temp.child ("plain.wav");
    ASSERT_TRUE (lumora::test::writeSilentWav (plain));
    // An empty preset name leaves the preset tag out altogether instead of storing an empty one.
    ASSERT_TRUE (MetadataPreservationUtility::embedLoudnessTagsIfWav (plain, { 0.5f, 0.2f, -23.05f }, {}));
    const auto plainTags = MetadataPreservationUtility::extractSourceMetadata (plain);
    EXPECT_EQ (plainTags["LUMORA_LUFS"], "-23.0500");
    EXPECT_FALSE (plainTags.containsKey ("LUMORA_PRESET"));

    const auto flac = temp.child ("take.flac");
    ASSERT_TRUE (flac.replaceWithText ("not audio at all"));
    const auto before = bytesOf (flac);
    // True here means that nothing failed, not that tags were written: the file is skipped and its
    // bytes stay the same.
    EXPECT_TRUE (MetadataPreservationUtility::embedLoudnessTagsIfWav (flac, { 0.5f, 0.2f, -10.0f }, "P"));
    EXPECT_EQ (bytesOf (flac), before);
}
