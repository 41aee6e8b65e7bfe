/*
 * Checks how command-line values become processing options, and how the preset they name is found,
 * loaded and reported. The option tests fill a parser in memory and hand it to the static
 * createProcessingOptions, so they need no processor. The catalog and loading tests work on a
 * BatchFixture, which supplies a temporary folder, a preset writer and a processor. A refused
 * preset is checked through the captured log, while a preset that loads with reservations is
 * checked through captured standard error, so each capture has to be in place before the load.
 */
#include <gtest/gtest.h>

#include "HeadlessBatchTestSupport.h"
#include "lumora_core/utils/CommandLineParser.h"
#include "Support/GraphTestFakes.h"

using lumora::test::BatchFixture;
using lumora::test::ScopedCapturingLogger;
using Processor = HeadlessBatchProcessor;

namespace
{
// Writes straight into the parser's containers without parsing any arguments. Whatever else a test
// needs in the parser, such as an entry in renderOverrides, it has to set itself.
LumoraUtils::CommandLineParser parserWith (std::initializer_list<std::pair<const char*, juce::String>> values,
                                           std::initializer_list<const char*> flags = {})
{
    LumoraUtils::CommandLineParser parser;
    for (const auto& [key, value] : values)
        parser.values.set (key, value);
    for (const auto* flag : flags)
        parser.flags.insert (flag);
    return parser;
}
} // namespace

TEST (HeadlessBatchOptionsTest, MissingInputIsReportedBeforeAMissingPreset)
{
    // With both arguments absent the error names the input, which fixes the order of the two
    // checks.
    const auto outcome = Processor::createProcessingOptions (parserWith ({}));
    EXPECT_FALSE (outcome.success);
    EXPECT_EQ (outcome.error, "Missing required --input argument");

    const auto noPreset = Processor::createProcessingOptions (parserWith ({ { "input", "/tmp/in.wav" } }));
    EXPECT_EQ (noPreset.error, "Missing required --preset argument");
}

TEST (HeadlessBatchOptionsTest, ThreadCountIsTheLeadingNumberDefaultingToFourAndCappedAtTheCpuCount)
{
    const int cpus = juce::SystemStats::getNumCpus();
    // Text is read up to the first non-digit, so "3abc" gives 3. Zero, a negative number, plain
    // text and an empty value all end at the default of 4.
    const std::pair<const char*, int> cases[] = { { "3abc", 3 }, { "0", 4 }, { "abc", 4 }, { "-3", 4 }, { "", 4 }, { "4096", 4096 } };
    for (const auto& [text, expected] : cases)
    {
        auto parser = parserWith ({ { "input", "/tmp/in.wav" }, { "preset", "Mastering" }, { "max-threads", text } });
        // The same text is stored a second time as an override, because createProcessingOptions is
        // expected to pass it on unparsed: "3abc" stays "3abc" there while maxThreads becomes 3.
        parser.renderOverrides.set ("max-threads", text);
        const auto outcome = Processor::createProcessingOptions (parser);
        ASSERT_TRUE (outcome.success) << outcome.error;
        // The cap applies to the default as well. On a machine with two CPUs the "abc" row expects
        // 2, not 4, and the "4096" row expects the CPU count on any machine with fewer CPUs than
        // that.
        EXPECT_EQ (outcome.options.maxThreads, std::min (expected, cpus)) << text;
        EXPECT_EQ (outcome.options.renderOverrides["max-threads"], juce::String (text));
    }
}

TEST (HeadlessBatchOptionsTest, FlagsBecomeOverridesAndOptions)
{
    // Both contradictory pairs are passed on purpose, and they resolve in opposite ways:
    // preserve-format beats its negation, whereas no-preserve-spaces beats preserve-spaces.
    const auto outcome = Processor::createProcessingOptions (
        parserWith ({ { "input", "/tmp/in.wav" }, { "preset", "  My Preset " } },
                    { "preserve-format", "no-preserve-format", "no-tail", "preserve-spaces", "no-preserve-spaces", "in-place" }));
    ASSERT_TRUE (outcome.success) << outcome.error;
    const auto& o = outcome.options;
    EXPECT_EQ (o.renderOverrides["preserve-format"], "true");
    EXPECT_EQ (o.renderOverrides["no-tail"], "true");
    // The option is an optional, so "not given" differs from "given as false". The presence check
    // must come before the dereference.
    ASSERT_TRUE (o.preserveSpaces.has_value());
    EXPECT_FALSE (*o.preserveSpaces);
    EXPECT_TRUE (o.inPlace);
    EXPECT_TRUE (o.forceFullGraphProcessing);
    // The surrounding spaces survive here; getPresetNameForMetadata is what trims them.
    EXPECT_EQ (o.presetArgument, "  My Preset ");
    // A plain name is not treated as a path, so the file stays empty until a catalog lookup fills
    // it.
    EXPECT_EQ (o.presetFile, juce::File());
}

TEST (HeadlessBatchOptionsTest, APathLikePresetNamingAFolderFailsExceptInADryRun)
{
    BatchFixture f;
    // The folder carries the preset extension, so a check that the path merely exists would
    // wrongly accept it.
    const auto folder = f.temp.child ("presets.lumorafx");
    ASSERT_TRUE (folder.createDirectory());
    const auto typed = folder.getFullPathName();

    const auto outcome = Processor::createProcessingOptions (parserWith ({ { "input", "/tmp/in.wav" }, { "preset", typed } }));
    EXPECT_FALSE (outcome.success);
    EXPECT_EQ (outcome.error, "Preset file not found: " + typed);

    // A dry run takes the same path without requiring a file there, and still records it as
    // presetFile.
    const auto dry = Processor::createProcessingOptions (
        parserWith ({ { "input", "/tmp/in.wav" }, { "preset", typed } }, { "dry-run" }));
    ASSERT_TRUE (dry.success) << dry.error;
    EXPECT_EQ (dry.options.presetFile, folder);
    EXPECT_EQ (dry.options.presetArgument, folder.getFullPathName());
}

TEST (HeadlessBatchOptionsTest, CatalogNamesResolveOnlyToExistingFiles)
{
    BatchFixture f;
    const auto stored = f.writePreset ("vocal.lumorafx", "{}");
    // Covers the three answers a catalog can give: a path to an existing file, a path to a file
    // that is not there, and no entry. The lambda holds references to stored and f, so it must not
    // be called after they are gone.
    f.processor->setCatalogLookup ([&] (const juce::String& name) -> std::optional<juce::String>
    {
        if (name == "Vocal")
            return stored.getFullPathName();
        if (name == "Gone")
            return f.temp.child ("gone.lumorafx").getFullPathName();
        return std::nullopt;
    });
    for (const auto* name : { "Vocal", "Gone", "Unknown" })
    {
        // Fresh options for each name keep the hit on "Vocal" from showing up in the two misses
        // that follow.
        Processor::ProcessingOptions options;
        options.presetArgument = name;
        f.processor->resolveCatalogPreset (options);
        const bool found = juce::String (name) == "Vocal";
        EXPECT_EQ (options.presetFromCatalog, found) << name;
        EXPECT_EQ (options.presetFile, found ? stored : juce::File()) << name;
    }
}

namespace
{
/** What loading the preset (as a dry run) writes to standard error; the load must succeed. */
juce::String standardErrorOfLoad (lumora::test::BatchFixture& f, const juce::File& preset)
{
    lumora::test::CapturedStream captured (std::cerr);
    // EXPECT is needed here because a fatal ASSERT returns without a value, which does not compile
    // in a function that returns a string.
    EXPECT_TRUE (f.processor->loadPreset (preset, true)) << preset.getFileName();
    return captured.text();
}
} // namespace

TEST (HeadlessBatchPresetTest, APresetThePresetReaderRefusesIsNotLoadedAndItsReasonIsLogged)
{
    // The command line reads presets as the preset manager does: schema,
    // metadata and a graph section are required.
    struct Case
    {
        const char* fileName;
        juce::String json;
        juce::String reason;
    };
    // Each reason stops just before the file path, which the loop appends. An array in place of
    // the graph object counts as a missing graph section, and the last document is cut off in the
    // middle of its JSON.
    const Case cases[] {
        { "array-graph.lumorafx", lumora::test::presetDocument ("[1,2]"), "Schema validation failed: Missing graph section in file: " },
        { "old-hash.lumorafx", lumora::test::presetDocument (R"({"$$type$$":"graph","graphVersion":"4.0"})", "3.0", "WRONG"),
          "Schema validation failed: Invalid schema hash - preset may be corrupted in file: " },
        { "no-metadata.lumorafx",
          R"({"$$type$$":"LUMORA_PRESET_V4","formatVersion":"4.0","schemaHash":"LUMORA_PRESET_SCHEMA_V4_2025","graph":{"$$type$$":"graph","graphVersion":"4.0","nodes":{"$$type$$":"nodes"},"connections":{"$$type$$":"connections"}}})",
          "Missing metadata section in preset: " },
        { "cut.lumorafx", R"({"graph": {"nodes": )", "Preset file is not valid JSON: " },
    };
    for (const auto& c : cases)
    {
        BatchFixture f;
        ScopedCapturingLogger log;
        const auto preset = f.writePreset (c.fileName, c.json);
        EXPECT_FALSE (f.processor->loadPreset (preset, false)) << c.fileName;
        const auto expected = "Failed to load preset (JSON required): " + c.reason + preset.getFullPathName();
        // Counting the matches, rather than looking for one, also catches a reason that is logged
        // twice.
        int matching = 0;
        for (const auto& line : log.lines)
            matching += line.startsWith (expected) ? 1 : 0;
        EXPECT_EQ (matching, 1) << c.fileName << "\n" << log.lines.joinIntoString ("\n");
        // A refused preset must leave no partial data in the processor. The new fixture in each
        // round makes sure that nothing from an earlier case is seen.
        EXPECT_TRUE (f.processor->getPresetData().isVoid()) << c.fileName;
    }
}

TEST (HeadlessBatchPresetTest, ANewerSchemaLoadsWithItsNoticeOnStandardError)
{
    BatchFixture f;
    const auto current = lumora::test::presetJson ({ { 1, "Input", "In" }, { 2, "Output", "Main" } });
    // This edit depends on the exact spelling of the generated JSON. If the helper wrote the
    // version differently, nothing would be replaced and the expected notice would not appear.
    const auto preset = f.writePreset ("newer.lumorafx", current.replace ("\"formatVersion\":\"4.0\"", "\"formatVersion\":\"4.1\""));
    const auto errors = standardErrorOfLoad (f, preset);
    EXPECT_TRUE (errors.contains ("Warning: preset 'newer.lumorafx' has unavailable effects (audio passes through where missing):\n"
                                  "  - This preset uses a newer schema (version 4.1); loading best-effort."))
        << errors;
    EXPECT_EQ (f.processor->getOutputNodeIds(), (juce::Array<NodeID> { 2 }));
}

TEST (HeadlessBatchPresetTest, AMissingPluginIsReportedOnStandardErrorAndThePresetStillLoads)
{
    BatchFixture f;
    const auto description = lumora::test::makeFakePluginDescription ("Reverb", "/opt/plugins/Reverb.vst3", 77);
    // A plugin node carries its whole description as single-line XML after the "Plugin:" prefix,
    // so the type string alone identifies what is missing.
    const auto pluginType = "Plugin:" + description.createXml()->toString (juce::XmlElement::TextFormat().singleLine());
    const auto preset = f.writePreset ("master.lumorafx", lumora::test::presetJson ({ { 1, "Input", "In" },
                                                                                       { 7, pluginType, "Reverb" },
                                                                                       { 2, "Output", "Main" } }));
    const auto errors = standardErrorOfLoad (f, preset);
    EXPECT_TRUE (errors.contains ("Warning: preset 'master.lumorafx' has unavailable effects (audio passes through where missing):\n"
                                  "  - unavailable node 'Reverb' (id 7, missing plugin)\n"))
        << errors;
    // The graph data is kept and output 2 is still found, so one missing plugin does not stop the
    // preset from being used.
    EXPECT_TRUE (f.processor->getPresetData().hasProperty ("graph"));
    EXPECT_EQ (f.processor->getOutputNodeIds(), (juce::Array<NodeID> { 2 }));
}

TEST (HeadlessBatchPresetTest, PresetNameForMetadata)
{
    Processor::ProcessingOptions byName;
    byName.presetArgument = "  Mastering  ";
    EXPECT_EQ (Processor::getPresetNameForMetadata (byName), "Mastering");

    Processor::ProcessingOptions byPath;
    // When a file is set, the name comes from it without folder or extension, even though the
    // argument holds the full path.
    byPath.presetFile = juce::File ("/presets/mastering.lumorafx");
    byPath.presetArgument = byPath.presetFile.getFullPathName();
    EXPECT_EQ (Processor::getPresetNameForMetadata (byPath), "mastering");
}

TEST (HeadlessBatchPresetTest, AnOutputWithoutInputIsToldOnceWhenThePresetLoads)
{
    BatchFixture f;
    // Input 1 feeds Output 2 ("Main"); Output 4 ("Web") is fed by nothing.
    const auto connected = lumora::test::presetJson ({ { 1, "Input", "In" }, { 2, "Output", "Main" } });
    // Splices a node in at the end of the node list by matching the text between that list and the
    // connections. No connection is added for it, which leaves output 4 unfed.
    const auto preset = f.writePreset (
        "web.lumorafx", connected.replace ("]},\"connections\"",
                                           ",{\"$$type$$\":\"node\",\"id\":4,\"type\":\"Output\",\"name\":\"Web\"}]},\"connections\""));
    const auto errors = standardErrorOfLoad (f, preset);
    auto outputs = f.processor->getOutputNodeIds();
    // Sorting keeps the comparison independent of the order in which the graph returns its
    // outputs.
    outputs.sort();
    EXPECT_EQ (outputs, (juce::Array<NodeID> { 2, 4 }));
    // Comparing the whole text, not a part of it, also rules out a repeated warning and one for
    // the connected output "Main".
    EXPECT_EQ (errors, "WARNING: output 'Web' has no input; it renders silence\n");
}
