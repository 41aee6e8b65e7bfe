/*
 * Checks how overrides given as text, a key and a value, change a RenderSettings record. The
 * applied helper runs one override on a copy and returns it, so a result can be compared with the
 * record it started from, also to prove that an unknown key or value changed nothing. A last test
 * resolves output properties from a source that cannot be read.
 */
#include <gtest/gtest.h>

#include "lumora_core/Models/LumoraNodes/RenderSettings.h"

using LumoraNodes::RenderSettings;
using HeadlessBatchInternal::applyOverrideToRenderSettings;

namespace
{
// The record is taken by value, so the caller's copy stays as it was and can serve several checks.
RenderSettings applied (const juce::String& key, const juce::String& value, RenderSettings start = {})
{
    applyOverrideToRenderSettings (start, key, value);
    return start;
}
} // namespace

TEST (RenderSettingsOverrideTest, NumericOverridesParseTheirLeadingNumberAndClamp)
{
    // The seed is limited to 32 unsigned bits: 99999999999 ends at 4294967295, which is 2^32 - 1,
    // and -7 at 0.
    EXPECT_EQ (applied ("dither-seed", "99999999999").ditherSeed, 4294967295u);
    EXPECT_EQ (applied ("output-dither-seed", "-7").ditherSeed, 0u);
    EXPECT_EQ (applied ("dither-seed", "1234xyz").ditherSeed, 1234u);
    EXPECT_FLOAT_EQ (applied ("output-quality", "1.7").quality, 1.0f);

    const auto bitrate = applied ("mp3-bitrate", "256");
    EXPECT_EQ (bitrate.mp3Bitrate, 256);
    EXPECT_TRUE (bitrate.hasMp3Bitrate);
}

TEST (RenderSettingsOverrideTest, RatesAndDepthsMapToTheirOptions)
{
    struct Case
    {
        const char* key;
        const char* value;
        int rate;
        int depth;
    };
    RenderSettings start;
    start.sampleRate = RenderSettings::SampleRate96000;
    start.bitDepth = RenderSettings::BitDepth16;
    // Each row changes one field and leaves the other at its start, index 5 for the rate or 1 for
    // the depth. "44.1k" is not read as 44100 and gives index 0, just as "SAME" does; a depth of 8
    // also falls to 0.
    const Case cases[] = {
        { "sample-rate", "44.1k", 0, 1 },          { "sample-rate", "44100", 2, 1 },
        { "OUTPUT-SAMPLE-RATE", " 192000 ", 6, 1 }, { "sample-rate", "SAME", 0, 1 },
        { "bit-depth", "32", 5, 3 },               { "output-bit-depth", "32F", 5, 3 },
        { "bit-depth", "24", 5, 2 },               { "bit-depth", "8", 5, 0 },
    };
    for (const auto& c : cases)
    {
        const auto s = applied (c.key, c.value, start);
        EXPECT_EQ ((int) s.sampleRate, c.rate) << c.key << "=" << c.value;
        EXPECT_EQ ((int) s.bitDepth, c.depth) << c.key << "=" << c.value;
    }
}

TEST (RenderSettingsOverrideTest, PreserveFormatResetsRateAndDepthOnlyForTrueWords)
{
    RenderSettings start;
    start.sampleRate = RenderSettings::SampleRate48000;
    start.bitDepth = RenderSettings::BitDepth24;

    // An empty value counts as true, so the bare key switches the option on; "maybe" is neither
    // true nor false and changes nothing.
    const auto on = applied ("preserve-format", "", start);
    EXPECT_TRUE (on.preserveOriginalFormat);
    EXPECT_EQ (on.sampleRate, RenderSettings::SampleRateSame);
    EXPECT_EQ (on.bitDepth, RenderSettings::BitDepthSame);

    EXPECT_FALSE (applied ("preserve-original-format", "off", on).preserveOriginalFormat);
    EXPECT_EQ (applied ("preserve-format", "maybe", start), start);
}

TEST (RenderSettingsOverrideTest, TailMetadataAndTemplates)
{
    RenderSettings start;
    EXPECT_EQ (applied ("tail-length", "0", start), start);
    // A positive length also turns the tail on, while a length of 0 above leaves the record
    // untouched.
    const auto tail = applied ("tail-length", "2.5", start);
    EXPECT_DOUBLE_EQ (tail.tailLengthSeconds, 2.5);
    EXPECT_TRUE (tail.enableTailRendering);
    // The key is a negation: "false" enables the tail and keeps its length, and an empty value
    // disables it.
    const auto tailOn = applied ("no-tail", "false", start);
    EXPECT_TRUE (tailOn.enableTailRendering);
    EXPECT_DOUBLE_EQ (tailOn.tailLengthSeconds, start.tailLengthSeconds);
    EXPECT_FALSE (applied ("no-tail", "", tailOn).enableTailRendering);

    auto metadata = applied ("custom-metadata", "A=1");
    // A second entry is added on a new line instead of replacing the first.
    applyOverrideToRenderSettings (metadata, "output-custom-metadata", "B=2");
    EXPECT_EQ (metadata.customMetadata, "A=1\nB=2");

    // An empty file name falls back to the template "$filename", whereas an empty path really
    // clears the old one.
    EXPECT_EQ (applied ("output-filename", "").filenameTemplate, "$filename");
    RenderSettings withPath;
    withPath.pathTemplate = "/old";
    EXPECT_EQ (applied ("output-path-template", "", withPath).pathTemplate, "");

    EXPECT_EQ (applied ("format", "FLAC").fileFormat, RenderSettings::FLAC);
    EXPECT_EQ (applied ("output-format", "aac", start), start);
    EXPECT_EQ (applied ("normalization", "LUFS").normalizationType, LumoraNodes::NormalizationType::LUFS);
    EXPECT_EQ (applied ("output-channels", " Stereo ").channelCount, RenderSettings::ChannelsStereo);
    EXPECT_EQ (applied ("no-such-key", "1", start), start);
}

TEST (RenderSettingsSourceProbeTest, AnUnreadableSourceFallsBackToTheGraphsChannels)
{
    // An empty file of a known extension: the format's reader refuses it, and
    // the stream must be released exactly once.
    const auto source = juce::File::createTempFile (".aiff");
    // createTempFile only picks an unused name, so the file has to be created here.
    ASSERT_TRUE (source.create());
    RenderSettings settings;
    settings.sampleRate = RenderSettings::SampleRate48000;
    const auto properties = settings.resolveOutputProperties (source, 2);
    EXPECT_DOUBLE_EQ (properties.sampleRate, 48000.0);
    EXPECT_EQ (properties.numChannels, 2);
    source.deleteFile();
}
