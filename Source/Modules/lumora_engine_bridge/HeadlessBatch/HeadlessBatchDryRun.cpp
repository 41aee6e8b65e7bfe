#include "lumora_engine_bridge/HeadlessBatch/HeadlessBatchProcessor.h"

#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/OutputRenderSettings.h"
#include "lumora_core/utils/FileNamingContext.h"
#include "lumora_core/utils/FileNamingUtility.h"
#include "lumora_core/utils/TokenRegistry.h"

#include <iostream>
#include <vector>

void HeadlessBatchProcessor::planDryRun (const ProcessingOptions& options, const juce::Array<juce::File>& files,
                                         ProcessingResults& results)
{
    using lumora::TerminationCause;
    const int n = files.size();
    std::vector<bool> wouldFail ((size_t) n, false), wouldSkip ((size_t) n, false), wouldProcess ((size_t) n, false);
    lumora::OutputPathReservationSet reservations;
    bool templateError = false, templateIssue = false, planned = false;
    juce::String unplannedReason; // the real run's failure when files exist but no output can be planned

    // The refusal goes into the results; the process entry prints a run's
    // configuration errors once, as it does for the real run's.
    auto rejectWith = [&results, &options] (const juce::String& text)
    {
        results.errors.add (text);
        if (results.batchErrors == nullptr)
            results.batchErrors = std::make_unique<BatchProcessingErrors>();
        results.batchErrors->addError (options.presetFile, text, "Validation");
        results.terminationCause = TerminationCause::ConfigError;
    };

    reportProgress ("DRY RUN - checking configuration and output paths (no files processed)", verbose);
    if (options.renderOverrides.size() > 0)
        reportProgress ("Render overrides: " + juce::String (options.renderOverrides.size()) + " settings", verbose);

    bool canPlan = n > 0;
    if (canPlan && ! loadPreset (options.presetFile, true))
    {
        rejectWith ("Failed to load preset: " + options.presetFile.getFullPathName());
        canPlan = false;
    }
    if (canPlan)
    {
        applyRenderOverridesToOutputNodes (options);
        canPlan = nodeGraph != nullptr && namingUtility != nullptr;
    }

    if (canPlan)
    {
        auto& graph = *nodeGraph;
        juce::StringArray unmatched;
        const auto selected = HeadlessBatchInternal::resolveOutputSelection (options.outputSelectors, graph, unmatched);
        const bool graphHasOutputs = ! graph.getOutputNodes().isEmpty();
        if (const auto selectionError = HeadlessBatchInternal::unmatchedSelectionError (options.outputSelectors, graph);
            selectionError.isNotEmpty())
            rejectWith (selectionError);
        if (! graphHasOutputs)
            unplannedReason = "No output nodes found in preset";

        const auto previousActive = graph.getActiveOutputNode();
        for (const auto id : selected)
        {
            if (! graph.selectOutputForRender (id) || graph.getActiveOutputNode() != id)
            {
                if (unplannedReason.isEmpty())
                    unplannedReason = "Failed to activate output node " + juce::String (id) + " in render context";
                continue;
            }
            planned = true;
            const auto output = graph.getActiveOutputSettings();
            const auto name = output.displayName;
            const auto templateText = output.renderSettings.filenameTemplate.isEmpty()
                                        ? juce::String ("$filename")
                                        : output.renderSettings.filenameTemplate;

            FileNamingContext context (files.getFirst(), name);
            LumoraUtils::injectUserTokenOverrides (context, options.userTokens);
            const auto validation = namingUtility->validateTemplateWithContext (templateText, context,
                                                                                FileNamingUtility::TokenUsage::Filename);
            for (const auto& e : validation.errors)
            {
                std::cerr << "DRY RUN template error [" << name << "]: " << e << std::endl;
                templateError = templateIssue = true;
            }
            for (const auto& w : validation.warnings)
            {
                std::cerr << "DRY RUN template warning [" << name << "]: " << w << std::endl;
                templateIssue = true;
            }
            const auto& registry = TokenRegistry::forContext (coreContext);
            for (const auto& token : validation.unresolvedTokens)
                if (! registry.isKnownToken (token.name))
                {
                    std::cerr << "DRY RUN unresolved token [" << name << "]: $" << token.name << " (requires: "
                              << token.source << ")" << std::endl;
                    templateIssue = true;
                }

            for (int i = 0; i < n; ++i)
            {
                auto copy = options;
                copy.useOutputPathTemplates = HeadlessBatchInternal::hasExplicitCliPathTemplateOverride (options, id, name);
                juce::String error;
                const auto target = lumora::resolveOutputPath (*namingUtility, output, files[i], copy, id,
                                                               output.renderSettings, error);
                if (target.has_value())
                    (reservations.claim (*target) ? wouldProcess : wouldSkip)[(size_t) i] = true;
                else if (error.isEmpty())
                    wouldSkip[(size_t) i] = true;
                else
                {
                    wouldFail[(size_t) i] = true;
                    std::cerr << "DRY RUN output path error [" << name << "] for '" << files[i].getFileName()
                              << "': " << error << std::endl;
                }
            }
        }
        if (previousActive != 0)
            graph.selectOutputForRender (previousActive);
        else
            graph.clearActiveOutputSelection();
    }

    if (templateError)
        results.terminationCause = TerminationCause::ConfigError;

    int failing = 0, skipping = 0, processing = 0;
    if (planned)
    {
        for (int i = 0; i < n; ++i)
        {
            if (wouldFail[(size_t) i])
                ++failing;
            else if (wouldSkip[(size_t) i])
                ++skipping;
            else if (wouldProcess[(size_t) i])
                ++processing;
        }
        if (failing > 0)
            results.terminationCause = TerminationCause::ConfigError;
    }
    else if (n > 0 && unplannedReason.isNotEmpty())
    {
        // The real run would fail every file: say so instead of promising to process them.
        failing = n;
        results.errors.add (unplannedReason);
        results.terminationCause = TerminationCause::ConfigError;
    }
    else if (results.terminationCause != TerminationCause::ConfigError)
    {
        processing = n;
    }

    if (results.terminationCause != TerminationCause::ConfigError && ! templateIssue)
        reportProgress ("Template validation: all templates OK", verbose);

    if (results.terminationCause == TerminationCause::ConfigError)
    {
        auto summary = juce::String ("DRY RUN REJECTED - this configuration would FAIL the real run");
        if (failing > 0)
            summary << "; " << failing << " file(s) would fail";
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
    results.successfulFiles = 0;
}
