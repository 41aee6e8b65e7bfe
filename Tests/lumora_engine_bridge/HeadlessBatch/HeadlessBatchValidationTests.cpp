/*
 * Checks how the batch processor judges a run before any audio is rendered. Validation tests call
 * validateOptions or validatePreset and compare the exact refusal text. Dry-run tests call
 * planDryRun through a helper that captures both standard streams, then compare the printed
 * verdict, the termination cause and the counts. The last test loads a preset itself and inspects
 * the plan from planBatch path by path. Each test has its own BatchFixture, so folders and
 * processor state are not shared between tests.
 */
#include <gtest/gtest.h>

#include "HeadlessBatchTestSupport.h"
#include "lumora_core/utils/CommandLineValidator.h"

using lumora::TerminationCause;
using lumora::test::BatchFixture;
using lumora::test::CapturedStream;
using lumora::test::presetJson;
using Processor = HeadlessBatchProcessor;

namespace
{
// Common starting point for the tests; each one adds its own paths and flags to the returned copy.
Processor::ProcessingOptions headlessOptions()
{
    Processor::ProcessingOptions options;
    options.forceHeadlessMode = true;
    options.forceFullGraphProcessing = true;
    return options;
}
} // namespace

TEST (HeadlessBatchValidationTest, PresetStructureRulesGiveTheirReason)
{
    BatchFixture f;
    // A real source file, so that a refusal comes from the preset and not from a missing input.
    const auto input = f.writeWavs ("in", 1).getFirst();
    struct Case
    {
        juce::String json;
        juce::String error;
    };
    // Each case breaks one rule. Node types are matched with their case, so "output" does not
    // count as an Output. The activeOutputNode 9 names none of the nodes 1 and 2, and the
    // connection to node 5 has no such node to reach. The case whose "node" is a single object
    // instead of an array holds just an Input, so it fails for want of an Output.
    const Case cases[] = {
        { presetJson ({ { 1, "Input", "In" }, { 2, "output", "Out" } }),
          "Invalid preset file: Preset graph must contain Input and Output nodes" },
        { presetJson ({ { 1, "Input", "In" }, { 2, "Output", "Out" } }, ",\"activeOutputNode\":9"),
          "Invalid preset file: Preset graph activeOutputNode is missing or invalid" },
        { R"({"graph":{"nodes":{"node":{"id":1,"type":"Input"}},"connections":[]}})",
          "Invalid preset file: Preset graph must contain Input and Output nodes" },
        { R"({"graph":[]})", "Invalid preset file: Preset 'graph' must be a JSON object" },
        { R"({"graph":{"nodes":[],"connections":[]}})", "Invalid preset file: Preset graph has no nodes" },
        { R"({"graph":{"nodes":[{"id":1,"type":"Input"},{"id":2,"type":"Output"}],
              "connections":[{"sourceNodeId":1,"destNodeId":5}]}})",
          "Invalid preset file: Preset graph contains connection with unknown node IDs" },
        { "not json", "Invalid preset file: Preset file is not valid JSON: 1:1: error: Expected '{' or '['" },
        { "[1, 2]", "Invalid preset file: Preset file must be valid JSON object" },
    };
    for (const auto& c : cases)
    {
        // Fresh options for each case, while the processor is the same one throughout; a refused
        // preset must not affect the verdict on the next.
        auto options = headlessOptions();
        options.inputPath = input;
        options.presetFile = f.writePreset ("case.lumorafx", c.json);
        const auto result = f.processor->validateOptions (options);
        EXPECT_FALSE (result.valid) << c.json;
        EXPECT_EQ (result.errorMessage, c.error) << c.json;
    }
}

TEST (HeadlessBatchValidationTest, ADryRunToleratesAMissingInputAndPreset)
{
    BatchFixture f;
    auto options = headlessOptions();
    options.dryRun = true;
    options.inputPath = f.temp.child ("missing");
    options.presetFile = f.temp.child ("missing.lumorafx");
    const auto result = f.processor->validateOptions (options);
    EXPECT_TRUE (result.valid) << result.errorMessage;
    EXPECT_TRUE (result.files.isEmpty());
    // With no preset file to read, the tolerated run leaves the validated data void rather than
    // holding an empty object.
    EXPECT_TRUE (f.processor->getValidatedPresetData().isVoid());

    // Only this flag changes, so the different verdict is due to it alone. Both paths are still
    // missing, and the input is the one reported.
    options.dryRun = false;
    const auto real = f.processor->validateOptions (options);
    EXPECT_FALSE (real.valid);
    EXPECT_EQ (real.errorMessage, "Input path does not exist: " + options.inputPath.getFullPathName());
}

TEST (HeadlessBatchValidationTest, OutputFolderAndSummary)
{
    BatchFixture f;
    f.writeWavs ("in", 2);
    auto options = headlessOptions();
    options.inputPath = f.temp.child ("in");
    options.presetFile = f.writePreset ("vocal.lumorafx", presetJson ({ { 1, "Input", "In" }, { 2, "Output", "Out" } }));
    // The argument is a full path, yet the summary expected below shows just the file name.
    options.presetArgument = options.presetFile.getFullPathName();

    // An ordinary file stands where the output folder should be, which must be refused even though
    // the path exists.
    const auto plainFile = f.temp.child ("not-a-folder");
    ASSERT_TRUE (plainFile.replaceWithText ("x"));
    options.outputDirectory = plainFile;
    const auto refused = f.processor->validateOptions (options);
    EXPECT_FALSE (refused.valid);
    EXPECT_EQ (refused.errorMessage, "Output path exists but is not a directory: " + plainFile.getFullPathName());

    // A folder that does not exist yet is acceptable. Validation must not create it, which the
    // check after the summary confirms.
    options.outputDirectory = f.temp.child ("not-yet");
    const auto result = f.processor->validateOptions (options);
    ASSERT_TRUE (result.valid) << result.errorMessage;
    EXPECT_EQ (result.files.size(), 2);
    EXPECT_EQ (result.summary, "Preset: vocal.lumorafx (2 files to process)");
    EXPECT_TRUE (f.processor->getValidatedPresetData().hasProperty ("graph"));
    EXPECT_FALSE (options.outputDirectory.exists());

    // All other options have just passed, so this override alone causes the refusal. Only the
    // start of the message is compared, as the rest is the reason given for the value.
    options.renderOverrides.set ("output-sample-rate", "12345");
    const auto badOverride = f.processor->validateOptions (options);
    EXPECT_FALSE (badOverride.valid);
    EXPECT_TRUE (badOverride.errorMessage.startsWith ("Invalid render override 'output-sample-rate=12345': "))
        << badOverride.errorMessage;
}

namespace
{
// What one planning run left behind: the text of each stream and the results it filled in.
struct DryRun
{
    juce::String out, err;
    Processor::ProcessingResults results;
};

// Takes the options by value, so setting dryRun here does not change the caller's copy. It goes
// straight to planDryRun without validateOptions, which lets a test reach the errors that planning
// itself reports.
DryRun dryRun (BatchFixture& f, Processor::ProcessingOptions options, const juce::Array<juce::File>& files)
{
    DryRun run;
    options.dryRun = true;
    // Both captures last until the function returns, so the text has to be copied into the result
    // before then.
    CapturedStream out (std::cout), err (std::cerr);
    f.processor->planDryRun (options, files, run.results);
    run.out = out.text();
    run.err = err.text();
    return run;
}

// A dry run counts the files it was given but puts none of them in an outcome, even when it
// rejects the run. With 3 files the total is 3 and the four outcome counts add up to 0.
void expectOnlyTotal (const Processor::ProcessingResults& r, int total)
{
    EXPECT_EQ (r.totalFiles, total);
    EXPECT_EQ (r.successfulFiles + r.failedFiles + r.skippedFiles + r.cancelledFiles, 0);
}
} // namespace

TEST (HeadlessBatchDryRunTest, PlansEveryFileAndSkipsExistingOutputs)
{
    BatchFixture f;
    const auto files = f.writeWavs ("in", 3);
    auto options = headlessOptions();
    options.presetFile = f.writePreset ("one.lumorafx", presetJson ({ { 1, "Input", "In" }, { 2, "Output", "Out" } }));
    options.outputDirectory = f.temp.child ("out");

    const auto first = dryRun (f, options, files);
    EXPECT_TRUE (first.out.contains ("DRY RUN - checking configuration and output paths (no files processed)\n")) << first.out;
    EXPECT_TRUE (first.out.contains ("Would process 3 files\n")) << first.out << first.err;
    EXPECT_EQ (first.results.terminationCause, TerminationCause::Completed);
    expectOnlyTotal (first.results, 3);
    // Planning against a missing folder must leave it missing; the test creates it itself for the
    // second run.
    EXPECT_FALSE (options.outputDirectory.exists());

    ASSERT_TRUE (options.outputDirectory.createDirectory());
    // Empty files named like the sources take up the planned output paths. Without
    // overwriteOutputs all 3 are skipped, and a plan with nothing left to process still ends as
    // Completed.
    for (const auto& file : files)
        ASSERT_TRUE (options.outputDirectory.getChildFile (file.getFileName()).create());
    const auto second = dryRun (f, options, files);
    EXPECT_TRUE (second.out.contains ("Would process 0 files, would skip 3 (existing outputs, no --overwrite-outputs)\n"))
        << second.out;
    EXPECT_EQ (second.results.terminationCause, TerminationCause::Completed);
    expectOnlyTotal (second.results, 3);
}

TEST (HeadlessBatchDryRunTest, ASelectorMatchingNothingRejectsTheRun)
{
    BatchFixture f;
    const auto files = f.writeWavs ("in", 2);
    auto options = headlessOptions();
    options.presetFile = f.writePreset ("one.lumorafx", presetJson ({ { 1, "Input", "In" }, { 2, "Output", "Out" } }));
    // The only output is named "Out", so this selector matches nothing.
    options.outputSelectors.add ("Nope");

    const auto run = dryRun (f, options, files);
    // The selection error travels in the results, and the standard output carries the rejection.
    EXPECT_EQ (run.results.errors, juce::StringArray { "No output nodes matched selection: Nope" });
    EXPECT_FALSE (run.err.contains ("No output nodes matched selection")) << run.err; // told once, by the process entry
    EXPECT_EQ (run.results.terminationCause, TerminationCause::ConfigError);
    EXPECT_TRUE (run.out.contains ("DRY RUN REJECTED - this configuration would FAIL the real run")) << run.out;
    ASSERT_NE (run.results.batchErrors, nullptr);
    expectOnlyTotal (run.results, 2);
}

TEST (HeadlessBatchDryRunTest, AGraphWithoutOutputsIsRejectedAsTheRealRunWouldFail)
{
    BatchFixture f;
    const auto files = f.writeWavs ("in", 2);
    auto options = headlessOptions();
    // Node 3 is connected but is a Gain, so the graph has no output to render. Called without
    // validateOptions, planning reports this in its own words instead of the "Invalid preset file"
    // text.
    options.presetFile = f.writePreset ("none.lumorafx", presetJson ({ { 1, "Input", "In" }, { 3, "Gain", "Trim" } }));

    const auto run = dryRun (f, options, files);
    EXPECT_EQ (run.results.terminationCause, TerminationCause::ConfigError);
    EXPECT_EQ (run.results.errors, juce::StringArray { "No output nodes found in preset" });
    EXPECT_TRUE (run.out.contains ("DRY RUN REJECTED - this configuration would FAIL the real run; 2 file(s) would fail: "
                                   "No output nodes found in preset\n"))
        << run.out;
    expectOnlyTotal (run.results, 2);
}

TEST (HeadlessBatchDryRunTest, AnOutputThatWouldOverwriteItsSourceFailsTheFile)
{
    BatchFixture f;
    const auto files = f.writeWavs ("in", 2);
    auto options = headlessOptions();
    // No output directory is set, so the planned path for take1.wav falls on the source itself.
    // The overwriteOutputs flag allows existing outputs to be replaced, but it does not extend to
    // the input.
    options.presetFile = f.writePreset ("one.lumorafx", presetJson ({ { 1, "Input", "In" }, { 2, "Output", "Out" } }));
    options.overwriteOutputs = true;

    const auto run = dryRun (f, options, files);
    EXPECT_EQ (run.results.terminationCause, TerminationCause::ConfigError);
    EXPECT_TRUE (run.err.contains ("DRY RUN output path error [Out] for 'take1.wav': Refusing to render: output would "
                                   "overwrite the input"))
        << run.err;
    // Each of the two sources collides with its own output, so both are counted as failing.
    EXPECT_TRUE (run.out.contains ("2 file(s) would fail")) << run.out;
    EXPECT_TRUE (files[0].existsAsFile());
}

TEST (HeadlessBatchDryRunTest, AMissingPresetIsRejectedAtLoading)
{
    BatchFixture f;
    const auto files = f.writeWavs ("in", 1);
    auto options = headlessOptions();
    // This file is never written. The missing preset that validateOptions tolerates in a dry run
    // is an error once planDryRun tries to load it.
    options.presetFile = f.temp.child ("gone.lumorafx");

    const auto run = dryRun (f, options, files);
    EXPECT_EQ (run.results.terminationCause, TerminationCause::ConfigError);
    const auto text = "Failed to load preset: " + options.presetFile.getFullPathName();
    EXPECT_TRUE (run.out.contains ("DRY RUN REJECTED - this configuration would FAIL the real run: " + text)) << run.out;
    EXPECT_EQ (run.results.errors, juce::StringArray { text });
}

// A preset's render settings are checked as the command line checks the same
// values: refused with the key, the value and the command line's reason.
TEST (HeadlessBatchValidationTest, PresetRenderSettingsTheCommandLineRefusesAreRefused)
{
    BatchFixture f;
    struct Case
    {
        juce::String member; // one member of the output's "RenderSettings"
        const char* presetKey;
        // The command line's name for the same setting, used to ask its validator for the expected
        // reason.
        const char* optionKey;
        // The value as the message prints it. Numeric cases get theirs from juce::var, so the
        // expectation follows JUCE's own number formatting.
        juce::String shownValue;
    };
    // Settings appear both as JSON strings and as JSON numbers, so both forms must reach the
    // check. The values cover negative, zero, huge and unknown ones.
    const Case cases[] = {
        { "\"sampleRate\":\"-44100\"", "sampleRate", "output-sample-rate", "-44100" },
        { "\"sampleRate\":\"0\"", "sampleRate", "output-sample-rate", "0" },
        { "\"sampleRate\":1e308", "sampleRate", "output-sample-rate", juce::var (1e308).toString() },
        { "\"bitDepth\":\"7\"", "bitDepth", "output-bit-depth", "7" },
        { "\"channelCount\":\"-1\"", "channelCount", "output-channels", "-1" },
        { "\"fileFormat\":\"exe\"", "fileFormat", "output-format", "exe" },
        { "\"targetLoudness\":1e308", "targetLoudness", "target-loudness", juce::var (1e308).toString() },
        { "\"tailLengthSeconds\":-2.0", "tailLengthSeconds", "tail-length", juce::var (-2.0).toString() },
    };
    const auto base = presetJson ({ { 1, "Input", "In" }, { 2, "Output", "Web" } });
    // Reopens the node named "Web" by replacing its closing text, so that "name":"Web"} becomes
    // "name":"Web","RenderSettings":{...}}. The search text must match what presetJson writes
    // exactly; otherwise nothing is replaced and the preset carries no settings.
    auto withSettings = [&base] (const juce::String& members)
    {
        return base.replace ("\"name\":\"Web\"}", "\"name\":\"Web\",\"RenderSettings\":{\"$$type$$\":\"RenderSettings\"," + members + "}}");
    };

    for (const auto& c : cases)
    {
        const auto preset = f.writePreset ("settings.lumorafx", withSettings (c.member));
        juce::String error;
        EXPECT_FALSE (Processor::validatePreset (preset, error)) << c.member;
        // The reason comes from the command line validator itself, so the test follows any
        // rewording there. The assertion after it makes sure the case really is one that the
        // command line refuses.
        const auto reason = LumoraUtils::CommandLineValidator::validateOverrideKeyValue (c.optionKey, c.shownValue);
        ASSERT_FALSE (reason.isValid) << c.member;
        EXPECT_EQ (error, "Invalid preset file: Preset output 'Web' has render setting '" + juce::String (c.presetKey) + "' = '"
                              + c.shownValue + "' that is not allowed: " + reason.message)
            << c.member;
    }

    // The values the preset writer writes pass.
    const auto good = f.writePreset ("good.lumorafx",
                                     withSettings ("\"sampleRate\":\"same\",\"bitDepth\":\"32float\",\"fileFormat\":\"flac\","
                                                   "\"channelCount\":\"graph\",\"targetLoudness\":-14.0,\"tailLengthSeconds\":5.0"));
    juce::String error;
    EXPECT_TRUE (Processor::validatePreset (good, error)) << error;
}

// The plan a dry run prints: every selected output, and for each the path of
// every source with what the real run would do with it; planning prints no
// finding (the dry run prints the plan).
TEST (HeadlessBatchDryRunTest, ThePlanListsEverySourceOfEverySelectedOutput)
{
    using Fate = Processor::BatchPlan::PathFate;
    BatchFixture f;
    const auto files = f.writeWavs ("in", 2);
    auto options = headlessOptions();
    options.presetFile = f.writePreset ("two.lumorafx", presetJson ({ { 1, "Input", "In" }, { 2, "Output", "A" },
                                                                      { 3, "Output", "B" } }));
    options.outputDirectory = f.temp.child ("out");
    // Creating the file also creates the missing "out" folder. Only the second source's output
    // path is occupied; take1.wav stays free.
    ASSERT_TRUE (options.outputDirectory.getChildFile ("take2.wav").create()); // kept: no --overwrite-outputs
    // planBatch is called directly here, so the test loads the graph first instead of leaving that
    // to planDryRun.
    ASSERT_TRUE (f.processor->loadPreset (options.presetFile, true));

    struct Case
    {
        juce::StringArray selectors;
        std::vector<NodeID> outputs;
        // Listed output by output with the sources in order inside each; the comparison is of
        // whole vectors, so order counts.
        std::vector<std::tuple<int, NodeID, Fate>> paths; // source, output, fate
    };
    // With no selector both outputs are planned. Output 2 claims take1.wav, and take2.wav is
    // already on disk, which leaves three skips. Selecting "B" leaves output 3 alone, so take1.wav
    // is free again and is processed; the earlier plan must not have reserved it.
    const Case cases[] = {
        // Both outputs name "$filename": the second output finds the path taken.
        { {}, { 2, 3 }, { { 0, 2, Fate::Process }, { 1, 2, Fate::Skip }, { 0, 3, Fate::Skip }, { 1, 3, Fate::Skip } } },
        { { "B" }, { 3 }, { { 0, 3, Fate::Process }, { 1, 3, Fate::Skip } } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.selectors.joinIntoString (","));
        options.outputSelectors = c.selectors;
        // New captures for each case, so text from one plan cannot satisfy or spoil the checks on
        // the next.
        CapturedStream out (std::cout), err (std::cerr);
        const auto plan = f.processor->planBatch (options, files);
        EXPECT_TRUE (out.text().isEmpty()) << out.text();
        EXPECT_FALSE (err.text().contains ("DRY RUN")) << err.text();

        EXPECT_TRUE (plan.selectionError.isEmpty());
        EXPECT_TRUE (plan.unplannedReason.isEmpty());
        std::vector<NodeID> outputs;
        for (const auto& output : plan.outputs)
            outputs.push_back (output.id);
        EXPECT_EQ (outputs, c.outputs);
        std::vector<std::tuple<int, NodeID, Fate>> paths;
        for (const auto& path : plan.paths)
        {
            paths.emplace_back (path.sourceIndex, path.output, path.fate);
            // Fate and target are separate facts. Source 0 has a target even where output 3 skips
            // it because the path is taken, while source 1, skipped for the existing file, has
            // none.
            EXPECT_EQ (path.target.has_value(), path.sourceIndex == 0) << path.error;
            // A skip is not an error, so the text stays empty for skipped paths too.
            EXPECT_TRUE (path.error.isEmpty()) << path.error;
        }
        EXPECT_EQ (paths, c.paths);
    }
}
