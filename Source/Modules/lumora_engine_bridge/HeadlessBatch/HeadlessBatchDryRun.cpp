/*
 * Works out what a batch run would do with its files and reports it without rendering. planBatch
 * activates the selected output nodes of the loaded graph one after another, checks each filename
 * template, then resolves and claims a target for each source, marking the pair as process, skip
 * or fail. planDryRun loads the preset, applies the render overrides, asks for that plan, prints
 * its findings and folds the pairs into one verdict per file. The overrides must be applied before
 * planning, because the plan reads the output settings from the graph.
 */
#include "lumora_engine_bridge/HeadlessBatch/HeadlessBatchProcessor.h"

#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/OutputRenderSettings.h"
#include "lumora_core/utils/FileNamingContext.h"
#include "lumora_core/utils/FileNamingUtility.h"
#include "lumora_core/utils/TokenRegistry.h"

#include <iostream>
#include <vector>

// Without a graph or a naming utility the plan comes back empty. Paths are stored output by
// output, and each sourceIndex points into the sources array passed here, so the caller must look
// files up in that same array.
HeadlessBatchProcessor::BatchPlan HeadlessBatchProcessor::planBatch (const ProcessingOptions& options,
                                                                     const juce::Array<juce::File>& sources)
{
    BatchPlan plan;
    if (nodeGraph == nullptr || namingUtility == nullptr)
        return plan;

    auto& graph = *nodeGraph;
    plan.selectionError = HeadlessBatchInternal::unmatchedSelectionError (options.outputSelectors, graph);
    // The selectors alone: a plan is made before any file lists its outputs.
    auto selectorsOnly = options;
    selectorsOnly.outputNodeIds.clearQuick();
    juce::String noOutputs;
    juce::StringArray unmatched; // the selection error above tells them
    const auto selected = selectOutputs (selectorsOnly, noOutputs, &unmatched);
    // Set here only for a graph with no outputs at all. unmatchedSelectionError returns nothing in
    // that case, so the two reasons do not overlap.
    if (graph.getOutputNodes().isEmpty())
        plan.unplannedReason = noOutputs;

    const auto& registry = TokenRegistry::forContext (coreContext);
    lumora::OutputPathReservationSet reservations; // the plan's own: the run's claims are not touched
    // Planning switches the active output of the shared graph, so the earlier choice is kept and
    // put back before returning; 0 means that none was active.
    const auto previousActive = graph.getActiveOutputNode();
    for (const auto id : selected)
    {
        // getActiveOutputSettings reads whichever node is active. If the activation were not
        // confirmed, another output's settings could be planned under this id.
        if (! graph.selectOutputForRender (id) || graph.getActiveOutputNode() != id)
        {
            if (plan.unplannedReason.isEmpty())
                plan.unplannedReason = "Failed to activate output node " + juce::String (id) + " in render context";
            continue;
        }
        const auto output = graph.getActiveOutputSettings();
        BatchPlan::PlannedOutput planned;
        planned.id = id;
        planned.name = output.displayName;

        // resolveOutputPath falls back to "$filename" in the same way, so the text checked here is
        // the text the paths are built from.
        const auto templateText = output.renderSettings.filenameTemplate.isEmpty() ? juce::String ("$filename")
                                                                                   : output.renderSettings.filenameTemplate;
        // The template is checked once per output, with the first source as a sample. Trouble that
        // depends on a particular source shows up in the path errors below.
        FileNamingContext context (sources.isEmpty() ? juce::File() : sources.getFirst(), planned.name);
        LumoraUtils::injectUserTokenOverrides (context, options.userTokens);
        const auto validation = namingUtility->validateTemplateWithContext (templateText, context,
                                                                            FileNamingUtility::TokenUsage::Filename);
        planned.templateErrors = validation.errors;
        planned.templateWarnings = validation.warnings;
        // A token the registry knows may be unresolved for this sample and is not reported; only
        // names it does not know are listed.
        for (const auto& token : validation.unresolvedTokens)
            if (! registry.isKnownToken (token.name))
                planned.unknownTokens.add ("$" + token.name + " (requires: " + token.source + ")");

        for (int i = 0; i < sources.size(); ++i)
        {
            // The flag differs per output, so each resolution works on its own copy of the
            // options. When it is set, the path template outranks --output-dir; otherwise
            // --output-dir comes first. The copy also carries dryRun, which is what keeps
            // resolveOutputPath from creating folders.
            auto naming = options;
            naming.useOutputPathTemplates = HeadlessBatchInternal::hasExplicitCliPathTemplateOverride (options, id,
                                                                                                      planned.name);
            BatchPlan::PlannedPath path;
            path.sourceIndex = i;
            path.output = id;
            path.target = lumora::resolveOutputPath (*namingUtility, output, sources[i], naming, id, output.renderSettings,
                                                     path.error);
            // A target that is already claimed in this plan counts as a skip. If a/x.wav and
            // b/x.wav both resolve to out/x.wav, the first claim succeeds and is processed, the
            // second is skipped. Without a target, an empty error means that an existing output is
            // kept, while a text means a refusal.
            if (path.target.has_value())
                path.fate = reservations.claim (*path.target) ? BatchPlan::PathFate::Process : BatchPlan::PathFate::Skip;
            else
                path.fate = path.error.isEmpty() ? BatchPlan::PathFate::Skip : BatchPlan::PathFate::Fail;
            plan.paths.push_back (std::move (path));
        }
        plan.outputs.push_back (std::move (planned));
    }
    if (previousActive != 0)
        graph.selectOutputForRender (previousActive);
    else
        graph.clearActiveOutputSelection();
    return plan;
}

// The outcome is left in results: error texts, the termination cause and the file count. Template
// and path findings go to stderr only.
void HeadlessBatchProcessor::planDryRun (const ProcessingOptions& options, const juce::Array<juce::File>& files,
                                         ProcessingResults& results)
{
    using lumora::TerminationCause;
    const int n = files.size();

    // The refusal goes into the results; the process entry prints a run's
    // configuration errors once, as it does for the real run's.
    auto rejectWith = [&results, &options] (const juce::String& text)
    {
        // The text is stored twice: the summary line below quotes the first entry of
        // results.errors, while batchErrors ties the text to the preset file.
        results.errors.add (text);
        if (results.batchErrors == nullptr)
            results.batchErrors = std::make_unique<BatchProcessingErrors>();
        results.batchErrors->addError (options.presetFile, text, "Validation");
        results.terminationCause = TerminationCause::ConfigError;
    };

    reportProgress ("DRY RUN - checking configuration and output paths (no files processed)", verbose);
    if (options.renderOverrides.size() > 0)
        reportProgress ("Render overrides: " + juce::String (options.renderOverrides.size()) + " settings", verbose);

    BatchPlan plan;
    // With no files the preset is not even loaded. The plan stays empty and, unless a
    // configuration error was already set, the summary says that 0 files would be processed.
    if (n > 0)
    {
        if (loadPreset (options.presetFile, true))
        {
            applyRenderOverridesToOutputNodes (options);
            plan = planBatch (options, files);
        }
        else
        {
            rejectWith ("Failed to load preset: " + options.presetFile.getFullPathName());
        }
    }
    if (plan.selectionError.isNotEmpty())
        rejectWith (plan.selectionError);

    // The plan printed: each output's template findings, then its refused paths.
    bool templateError = false, templateIssue = false;
    for (const auto& output : plan.outputs)
    {
        const auto name = output.name;
        for (const auto& e : output.templateErrors)
            std::cerr << "DRY RUN template error [" << name << "]: " << e << std::endl;
        for (const auto& w : output.templateWarnings)
            std::cerr << "DRY RUN template warning [" << name << "]: " << w << std::endl;
        for (const auto& token : output.unknownTokens)
            std::cerr << "DRY RUN unresolved token [" << name << "]: " << token << std::endl;
        templateError = templateError || ! output.templateErrors.isEmpty();
        // Wider than templateError: warnings and unknown tokens hold back the "all templates OK"
        // line but do not reject the configuration.
        templateIssue = templateIssue || ! output.templateErrors.isEmpty() || ! output.templateWarnings.isEmpty()
                     || ! output.unknownTokens.isEmpty();

        // plan.paths is one flat list over all outputs, hence the filter by id. Skipped paths are
        // not printed, only counted below.
        for (const auto& path : plan.paths)
            if (path.output == output.id && path.fate == BatchPlan::PathFate::Fail)
                std::cerr << "DRY RUN output path error [" << name << "] for '" << files[path.sourceIndex].getFileName()
                          << "': " << path.error << std::endl;
    }

    if (templateError)
        results.terminationCause = TerminationCause::ConfigError;

    // Each file counts once: failing when any output would fail it, else
    // skipped when any would skip it, else processed.
    int failing = 0, skipping = 0, processing = 0;
    if (! plan.outputs.empty())
    {
        std::vector<int> worst ((size_t) n, -1); // -1 unplanned, 0 process, 1 skip, 2 fail
        for (const auto& path : plan.paths)
        {
            const int rank = path.fate == BatchPlan::PathFate::Fail ? 2 : path.fate == BatchPlan::PathFate::Skip ? 1 : 0;
            // The ranks grow with severity, so the maximum is the file's verdict. A file with
            // ranks 0 and 2 over two outputs counts as failing; one with 0 and 1 counts as
            // skipped.
            worst[(size_t) path.sourceIndex] = std::max (worst[(size_t) path.sourceIndex], rank);
        }
        for (const auto rank : worst)
        {
            failing += rank == 2 ? 1 : 0;
            skipping += rank == 1 ? 1 : 0;
            processing += rank == 0 ? 1 : 0;
        }
        if (failing > 0)
            results.terminationCause = TerminationCause::ConfigError;
    }
    else if (n > 0 && plan.unplannedReason.isNotEmpty())
    {
        // The real run would fail every file: say so instead of promising to process them.
        failing = n;
        results.errors.add (plan.unplannedReason);
        results.terminationCause = TerminationCause::ConfigError;
    }
    else if (results.terminationCause != TerminationCause::ConfigError)
    {
        // Reached with no planned outputs and no stated reason. A failed preset load or selection
        // has already set ConfigError, so it does not get here and the count stays 0.
        processing = n;
    }

    if (results.terminationCause != TerminationCause::ConfigError && ! templateIssue)
        reportProgress ("Template validation: all templates OK", verbose);

    if (results.terminationCause == TerminationCause::ConfigError)
    {
        auto summary = juce::String ("DRY RUN REJECTED - this configuration would FAIL the real run");
        if (failing > 0)
            summary << "; " << failing << " file(s) would fail";
        // Only the first error is quoted. When path errors alone cause the rejection,
        // results.errors may be empty and the summary ends after the number of failing files.
        if (! results.errors.isEmpty())
            summary << ": " << results.errors[0];
        reportProgress (summary, verbose);
    }
    else
    {
        auto summary = "Would process " + juce::String (processing) + " files";
        if (skipping > 0)
            summary << ", would skip " << skipping << " (existing outputs, no --overwrite-outputs)";
        reportProgress (summary, verbose);
    }

    results.totalFiles = n;
    // Nothing was rendered, so the success count is 0 even when the plan would process every file.
    results.successfulFiles = 0;
}
