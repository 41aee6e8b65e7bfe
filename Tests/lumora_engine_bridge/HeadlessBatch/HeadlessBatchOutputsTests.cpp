/*
 * Checks how a batch render picks its outputs, applies overrides to their settings and decides
 * where each result is written. The selection and override tests load a small preset and then read
 * the node graph or the render settings back from it. The path tests cover two steps:
 * resolveOutputPath works out a target or a refusal for one source, and OutputPathReservationSet
 * keeps two renders from getting the same file. Warnings given only once depend on state that
 * outlives a single test case, so the tests that count them reset it first.
 */
#include <gtest/gtest.h>

#include "HeadlessBatchTestSupport.h"
#include "lumora_core/Models/OutputRenderSettings.h"

using lumora::test::BatchFixture;
using lumora::test::presetJson;
using Processor = HeadlessBatchProcessor;
using LumoraNodes::RenderSettings;

namespace
{
// The ids matter, since the tests below address the outputs as 2, 3 and 4. Node 1 is an input and
// must not turn up in a selection, not even for "all".
const std::vector<lumora::test::PresetNode> threeOutputs = { { 1, "Input", "In" },
                                                             { 2, "Output", "Main" },
                                                             { 3, "Output", "Stems" },
                                                             { 4, "Output", "Dry" } };
} // namespace

TEST (HeadlessBatchSelectionTest, SelectorsByNamePatternAndId)
{
    struct Case
    {
        const char* selector;
        juce::uint32 id;
        const char* name;
        bool selects;
    };
    // Ids may be decimal, hexadecimal, or prefixed with "id:" or "#". 4294967298 is 2^32 + 2 and
    // would become 2 if cut to 32 bits, so it must not match, while 4294967295 still fits. Names
    // ignore case, and "?" stands for exactly one character: "Mix?" takes "MixB" but not "Mix10".
    // An empty selector matches nothing, and a number is also compared with the name, as "3" shows
    // for id 11.
    const Case cases[] = {
        { "2", 2, "Main", true },         { "id:2", 2, "Main", true },     { "ID:2", 2, "Main", true },
        { "#2", 2, "Main", true },        { "0x2", 2, "Main", true },      { "0X02", 2, "Main", true },
        { "2x", 2, "Main", false },       { "4294967298", 2, "Main", false }, { "4294967295", 4294967295u, "", true },
        { "\"Master\"", 9, "Master", true }, { "master", 9, "Master", true }, { "Mix?", 5, "MixB", true },
        { "Mix?", 6, "Mix10", false },    { "dry*", 7, "Dry Bus", true },  { "ALL", 8, "x", true },
        { "*", 8, "", true },             { "", 8, "x", false },           { "3", 11, "3", true },
    };
    for (const auto& c : cases)
        EXPECT_EQ (HeadlessBatchInternal::matchesOutputSelector (c.selector, c.id, c.name), c.selects)
            << c.selector << " vs " << c.id << " " << c.name;
}

TEST (HeadlessBatchSelectionTest, ResolutionIsAscendingAndListsUnmatchedSelectorsOnce)
{
    BatchFixture f;
    ASSERT_TRUE (f.processor->loadPreset (f.writePreset ("p.lumorafx", presetJson (threeOutputs)), true));
    juce::StringArray unmatched;
    // The selectors overlap and come out of order: "dry" gives 4, "stems" and "#3" both give 3,
    // and "all" gives all three. The result must still hold each id once, in ascending order, and
    // the repeated "Nope" must be listed once.
    const auto selected = HeadlessBatchInternal::resolveOutputSelection ({ "dry", "stems", "Nope", "Nope", "all", "#3" },
                                                                        *f.processor->getNodeGraph(), unmatched);
    EXPECT_EQ (selected, (juce::Array<NodeID> { 2, 3, 4 }));
    EXPECT_EQ (unmatched, juce::StringArray { "Nope" });

    juce::StringArray none;
    // Without "all" in the list, a single name selects just its own output.
    EXPECT_EQ (HeadlessBatchInternal::resolveOutputSelection ({ "Dry" }, *f.processor->getNodeGraph(), none),
               (juce::Array<NodeID> { 4 }));
    EXPECT_TRUE (none.isEmpty());
}

TEST (HeadlessBatchOverridesTest, NormalizationWithoutATargetTakesTheTypesDefault)
{
    // The first three values are the defaults of their types. The last is not a default but the
    // value stored beforehand, which "none" must leave alone.
    const std::pair<const char*, float> cases[] = { { "lufs", -14.0f }, { "peak", -1.0f }, { "rms", -20.0f }, { "none", -23.0f } };
    for (const auto& [type, expected] : cases)
    {
        BatchFixture f;
        ASSERT_TRUE (f.processor->loadPreset (f.writePreset ("p.lumorafx", presetJson (threeOutputs)), true));
        for (const NodeID id : { 2u, 3u, 4u })
        {
            auto settings = f.outputNode (id)->getRenderSettings();
            // -23 differs from all three defaults, so a target that was not replaced can be told
            // from one that was.
            settings.targetLoudness = -23.0f;
            f.outputNode (id)->setRenderSettings (settings);
        }
        Processor::ProcessingOptions options;
        options.renderOverrides.set ("normalization", type);
        // This output names its own target, which the type's default must not overwrite. With
        // "lufs", output 2 ends at -14 and output 3 at -9.5.
        options.outputOverrides.add ({ "stems", "target-loudness", "-9.5" });
        f.processor->applyRenderOverridesToOutputNodes (options);

        EXPECT_FLOAT_EQ (f.outputNode (2)->getRenderSettings().targetLoudness, expected) << type;
        EXPECT_FLOAT_EQ (f.outputNode (3)->getRenderSettings().targetLoudness, -9.5f) << type;
    }
}

TEST (HeadlessBatchOverridesTest, PerOutputOverridesWinOverGlobalOnes)
{
    BatchFixture f;
    ASSERT_TRUE (f.processor->loadPreset (f.writePreset ("p.lumorafx", presetJson (threeOutputs)), true));
    Processor::ProcessingOptions options;
    // Output 3 has both a global and its own format, so the result shows which one wins; 2 and 4
    // have just the global one.
    options.renderOverrides.set ("output-format", "flac");
    options.outputOverrides.add ({ "stems", "output-format", "mp3" });
    f.processor->applyRenderOverridesToOutputNodes (options);

    EXPECT_EQ (f.outputNode (2)->getRenderSettings().fileFormat, RenderSettings::FLAC);
    EXPECT_EQ (f.outputNode (3)->getRenderSettings().fileFormat, RenderSettings::MP3);
    EXPECT_EQ (f.outputNode (4)->getRenderSettings().fileFormat, RenderSettings::FLAC);
}

TEST (HeadlessBatchOverridesTest, EffectiveFormat)
{
    // The explicit rate, depth and format all differ from those of the source passed below, so a
    // value taken from the wrong side shows up.
    RenderSettings preserve;
    preserve.preserveOriginalFormat = true;
    preserve.sampleRate = RenderSettings::SampleRate96000;
    preserve.bitDepth = RenderSettings::BitDepth16;
    preserve.fileFormat = RenderSettings::MP3;
    const auto aiff = Processor::resolveEffectiveFormat (preserve, 48000.0, 24, juce::File ("/in/take.AIFF"));
    EXPECT_DOUBLE_EQ (aiff.sampleRate, 48000.0);
    EXPECT_EQ (aiff.bitDepth, 24);
    // The extension keeps the spelling of the source file, while the format name is in lower case.
    EXPECT_EQ (aiff.extension, ".AIFF");
    EXPECT_EQ (aiff.formatName, "aiff");

    // A source with no rate, depth or extension falls back to 44100 Hz, 32 bits and WAV. The 96000
    // Hz, 16 bits and MP3 in the settings are not used as the fallback.
    const auto unknown = Processor::resolveEffectiveFormat (preserve, 0.0, 0, juce::File ("/in/take"));
    EXPECT_DOUBLE_EQ (unknown.sampleRate, 44100.0);
    EXPECT_EQ (unknown.bitDepth, 32);
    EXPECT_EQ (unknown.extension, ".wav");

    RenderSettings explicitFormat;
    explicitFormat.sampleRate = RenderSettings::SampleRate22050;
    explicitFormat.bitDepth = RenderSettings::BitDepth32Float;
    explicitFormat.fileFormat = RenderSettings::OggVorbis;
    // With preserving not switched on, the settings decide everything and the 48000 Hz, 16-bit WAV
    // source has no influence.
    const auto ogg = Processor::resolveEffectiveFormat (explicitFormat, 48000.0, 16, juce::File ("/in/take.wav"));
    EXPECT_DOUBLE_EQ (ogg.sampleRate, 22050.0);
    EXPECT_EQ (ogg.bitDepth, 32);
    EXPECT_EQ (ogg.extension, ".ogg");
}

TEST (HeadlessBatchPathsTest, ReservationsKeyOnTheCanonicalPathWithItsCase)
{
    lumora::test::TempFolder temp;
    lumora::OutputPathReservationSet set;
    EXPECT_TRUE (set.claim (temp.child ("A.wav")));
    // Names that differ only in case are two reservations, whatever the file system makes of them.
    EXPECT_TRUE (set.claim (temp.child ("a.wav")));
    // Resolves to A.wav, which is already held, so a detour through another folder cannot claim it
    // twice.
    EXPECT_FALSE (set.claim (temp.child ("sub/../A.wav")));
}

TEST (HeadlessBatchPathsTest, ASourceClaimsAllItsPathsOrNone)
{
    using Claim = lumora::OutputPathReservationSet::SourceClaim;
    lumora::test::TempFolder temp;
    const auto first = temp.child ("first.wav"), second = temp.child ("second.aiff");
    const auto x = temp.child ("x.wav"), y = temp.child ("y.wav"), z = temp.child ("z.wav");
    lumora::OutputPathReservationSet set;

    Claim firstWants;
    // Targets are keyed by output node id, so one source can ask for a path for each of its
    // outputs.
    firstWants.targets = { { 2u, x }, { 3u, y } };
    const auto granted = set.claimForSource (first, firstWants);
    EXPECT_TRUE (granted.granted);
    EXPECT_TRUE (granted.taken.isEmpty());

    // y is held: nothing of the second source is claimed, not even z.
    Claim secondWants;
    secondWants.targets = { { 2u, z }, { 3u, y } };
    const auto refused = set.claimForSource (second, secondWants);
    EXPECT_FALSE (refused.granted);
    ASSERT_EQ (refused.taken.size(), 1);
    EXPECT_EQ (refused.taken[0], y);
    // A refused source has nothing to collect, not even for the output whose path was free.
    EXPECT_FALSE (set.takeTarget (second, 2u).has_value());
    // Succeeds only if the refused request left z unclaimed.
    EXPECT_TRUE (set.claim (z));

    // A source keeps its first claim, and each held path goes to one render.
    Claim again;
    again.targets = { { 2u, z } };
    // The new request for z is ignored and the earlier grant comes back, so asking again does not
    // move a source's output.
    EXPECT_TRUE (set.claimForSource (first, again).targets.at (2u) == x);
    // Taking a target uses it up: the first call hands out x and the next finds nothing, so two
    // renders cannot both write to it.
    EXPECT_EQ (set.takeTarget (first, 2u), std::optional<juce::File> (x));
    EXPECT_FALSE (set.takeTarget (first, 2u).has_value());

    // A held path the caller asks to skip stays held.
    Claim thirdWants;
    thirdWants.targets = { { 2u, temp.child ("w.wav") } };
    // The callback asks to skip every path it is shown. The claim as a whole is still granted and
    // the skip appears in refusals under the output's id, so granted alone does not mean that
    // every output has a target.
    const auto skipped = set.claimForSource (temp.child ("third.wav"), thirdWants,
                                             [] (juce::uint32, const juce::File&) { return true; });
    EXPECT_TRUE (skipped.granted);
    EXPECT_EQ (skipped.refusals.count (2u), 1u);
    EXPECT_FALSE (set.claim (temp.child ("w.wav")));
}

namespace
{
// Bundles the inputs of resolveOutputPath so that a test changes just the settings it is about.
// The id 2 and the name "Main" are what the override selectors in the tests refer to.
struct PathCase
{
    BatchFixture f;
    lumora::OutputRenderSettings output;
    Processor::ProcessingOptions options;

    PathCase()
    {
        output.nodeId = 2;
        output.displayName = "Main";
        output.outputChannels = 2;
    }

    // An empty result has two meanings, told apart by error: with text the path was refused,
    // without text the file is simply skipped.
    std::optional<juce::File> resolve (const juce::File& source, juce::String& error)
    {
        return lumora::resolveOutputPath (*f.processor->getNamingUtility(), output, source, options, 2,
                                          output.renderSettings, error);
    }
};
} // namespace

TEST (HeadlessBatchPathsTest, NormalisedOutputsCarryTheirSuffixAndTheFormatsExtension)
{
    PathCase c;
    // The source is an AIFF so that the expected .wav can come only from the output's format. No
    // output folder is set, which places the result beside the source.
    const auto source = c.f.temp.child ("in/song.aiff");
    ASSERT_TRUE (source.create());
    c.output.renderSettings.normalizationType = LumoraNodes::NormalizationType::LUFS;
    juce::String error;
    const auto target = c.resolve (source, error);
    ASSERT_TRUE (target.has_value()) << error;
    EXPECT_EQ (target->getFileName(), "song_lufs_normalized.wav");
    EXPECT_EQ (target->getParentDirectory(), source.getParentDirectory());
}

TEST (HeadlessBatchPathsTest, APerOutputPathTemplateWinsOverTheOutputFolder)
{
    PathCase c;
    const auto source = c.f.temp.child ("in/song.wav");
    ASSERT_TRUE (source.create());
    const auto templated = c.f.temp.child ("templated");
    c.options.outputDirectory = c.f.temp.child ("out");
    c.options.outputOverrides.add ({ "main", "output-path-template", templated.getFullPathName() });
    // The template is set by hand because no preset is loaded and no override is applied here; the
    // entry in outputOverrides serves only the check on the next line.
    c.output.renderSettings.pathTemplate = templated.getFullPathName();
    // The override was given for "main" and is looked up for "Main", so this also relies on names
    // matching without regard to case.
    c.options.useOutputPathTemplates = HeadlessBatchInternal::hasExplicitCliPathTemplateOverride (c.options, 2, "Main");
    ASSERT_TRUE (c.options.useOutputPathTemplates);

    juce::String error;
    const auto target = c.resolve (source, error);
    ASSERT_TRUE (target.has_value()) << error;
    EXPECT_EQ (target->getParentDirectory(), templated);

    // The template is still in the settings, but with the switch off it is ignored and the output
    // folder decides.
    c.options.useOutputPathTemplates = false;
    const auto intoFolder = c.resolve (source, error);
    ASSERT_TRUE (intoFolder.has_value()) << error;
    EXPECT_EQ (intoFolder->getParentDirectory(), c.options.outputDirectory);
}

TEST (HeadlessBatchPathsTest, ReplacingTheSourceNeedsInPlaceWhateverOverwriteSays)
{
    PathCase c;
    const auto source = c.f.temp.child ("song.wav");
    ASSERT_TRUE (lumora::test::writeTestWav (source, 48000.0, 2, 480));
    // Set from the start, so the refusal below shows that permission to overwrite outputs does not
    // cover the input.
    c.options.overwriteOutputs = true;

    juce::String error;
    {
        lumora::test::CapturedStream captured (std::cerr);
        EXPECT_FALSE (c.resolve (source, error).has_value());
    }
    EXPECT_EQ (error, "Refusing to render: output would overwrite the input '" + source.getFullPathName()
                          + "'; pass --in-place to allow, or --output-dir to redirect the output.");

    c.options.inPlace = true;
    const auto inPlace = c.resolve (source, error);
    ASSERT_TRUE (inPlace.has_value()) << error;
    EXPECT_EQ (*inPlace, source);

    // Another existing file is still replaced with --overwrite-outputs alone, and skipped without it.
    c.options.inPlace = false;
    // Redirecting the output makes the target out/song.wav, a different file from the source, so
    // the in-place rule no longer applies.
    c.options.outputDirectory = c.f.temp.child ("out");
    ASSERT_TRUE (c.options.outputDirectory.getChildFile ("song.wav").create());
    EXPECT_TRUE (c.resolve (source, error).has_value()) << error;
    c.options.overwriteOutputs = false;
    // Starts with leftover text to prove that a skip clears the error; otherwise a caller could
    // report a failure from an earlier file.
    error = "stale";
    EXPECT_FALSE (c.resolve (source, error).has_value());
    EXPECT_TRUE (error.isEmpty());
}

TEST (HeadlessBatchPathsTest, ARefusedPathTemplateIsToldOnceAndFallsBackToTheOutputFolder)
{
    struct Case
    {
        juce::String pathTemplate;
        bool withOutputDir;
        juce::String reason;
    };
    // The first two rows share a template and differ only in where the fallback leads: to the
    // output folder if there is one, else to the source's own folder. The third shows that a
    // single "." segment is refused as well.
    const Case cases[] {
        { "../../x", true, "path template contains path-traversal segment '..'" },
        { "../../x", false, "path template contains path-traversal segment '..'" },
        { "a/./b", true, "path template contains path-traversal segment '.'" },
    };
    for (const auto& k : cases)
    {
        PathCase c;
        // The record of warnings already given is shared by all cases. Without the reset, a
        // warning from an earlier case or test could silence the one expected here.
        HeadlessBatchInternal::resetWarnOnce();
        const auto source = c.f.temp.child ("in/song.wav");
        ASSERT_TRUE (source.create());
        if (k.withOutputDir)
            c.options.outputDirectory = c.f.temp.child ("out");
        c.options.outputOverrides.add ({ "2", "output-path-template", k.pathTemplate });
        c.output.renderSettings.pathTemplate = k.pathTemplate;
        c.output.renderSettings.filenameTemplate = "$filename_out"; // beside the source without replacing it
        c.options.useOutputPathTemplates = HeadlessBatchInternal::hasExplicitCliPathTemplateOverride (c.options, 2, "Main");
        const auto expectedFolder = k.withOutputDir ? c.options.outputDirectory : source.getParentDirectory();

        juce::String error, errors;
        {
            lumora::test::CapturedStream captured (std::cerr);
            // Two sources go through the same output, so a warning for each file would appear
            // twice in the captured text.
            for (int file = 0; file < 2; ++file)
            {
                const auto target = c.resolve (source.getSiblingFile ("song" + juce::String (file) + ".wav"), error);
                ASSERT_TRUE (target.has_value()) << error;
                EXPECT_EQ (target->getParentDirectory(), expectedFolder) << k.pathTemplate;
            }
            errors = captured.text();
        }
        // The whole text is compared, so the single line must name the template, the output, the
        // reason and the folder actually used.
        EXPECT_EQ (errors, "WARNING: output path template '" + k.pathTemplate + "' for output 'Main' is not allowed ("
                               + k.reason + "); writing to " + expectedFolder.getFullPathName() + "\n")
            << k.pathTemplate;
    }
}

TEST (HeadlessBatchPathsTest, AnAcceptedPathTemplateIsUsedWithoutAWarning)
{
    PathCase c;
    HeadlessBatchInternal::resetWarnOnce();
    const auto source = c.f.temp.child ("in/song.wav");
    ASSERT_TRUE (source.create());
    c.options.outputDirectory = c.f.temp.child ("out");
    // A relative template is resolved against the source's folder, not the output folder:
    // in/song.wav goes to in/sub/dir even though "out" is set.
    c.output.renderSettings.pathTemplate = "sub/dir";
    c.options.useOutputPathTemplates = true;
    juce::String error, errors;
    std::optional<juce::File> target;
    {
        lumora::test::CapturedStream captured (std::cerr);
        target = c.resolve (source, error);
        errors = captured.text();
    }
    ASSERT_TRUE (target.has_value()) << error;
    EXPECT_EQ (target->getParentDirectory(), source.getParentDirectory().getChildFile ("sub/dir"));
    EXPECT_TRUE (errors.isEmpty()) << errors;
}

// Refusals of the output path name their cause once, in the error the caller
// reports, and create nothing.
TEST (HeadlessBatchPathsTest, OutputPathRefusalsNameTheirCauseAndCreateNothing)
{
    struct Case
    {
        const char* filenameTemplate;
        const char* outputFolder; // below the test folder
        juce::String errorEnd;
    };
    // In the first row a parent of the output folder is a regular file, so the folder cannot be
    // created. In the second the folder is fine, but the file name template contains a separator.
    const Case cases[] {
        { "$filename", "afile/sub", "afile/sub: Not a directory" },
        { "x/$filename", "out",
          "Filename template 'x/$filename' is not allowed: Filename templates must not contain path separators (/ or \\) in "
          "literal text. Use a path template for directory structures." },
    };
    for (const auto& k : cases)
    {
        PathCase c;
        const auto source = c.f.temp.child ("in/song.wav");
        ASSERT_TRUE (source.create());
        ASSERT_TRUE (c.f.temp.child ("afile").create());
        c.options.outputDirectory = c.f.temp.child (k.outputFolder);
        c.output.renderSettings.filenameTemplate = k.filenameTemplate;

        juce::String error, errors;
        {
            lumora::test::CapturedStream captured (std::cerr);
            EXPECT_FALSE (c.resolve (source, error).has_value()) << k.filenameTemplate;
            errors = captured.text();
        }
        // Only the end is compared, because the first row's message also contains the path of the
        // temporary folder.
        EXPECT_TRUE (error.endsWith (k.errorEnd)) << error;
        EXPECT_TRUE (errors.isEmpty()) << errors;
        // The template in the second row is refused before the output folder is made, so a
        // rejected run leaves no empty "out" behind.
        EXPECT_FALSE (c.f.temp.child (k.outputFolder).exists()) << k.outputFolder;
        EXPECT_FALSE (c.f.temp.child ("out/x").exists());
    }
}
