/*
 * Turns the parsed command line into ProcessingOptions and finds the file behind a preset given by
 * name. createProcessingOptions stops at the first bad argument and returns its text in the
 * outcome. A preset that does not look like a path is only noted as presetArgument;
 * resolveCatalogPreset has to run afterwards to fill in presetFile through catalogLookup.
 */
#include "lumora_engine_bridge/HeadlessBatch/HeadlessBatchProcessor.h"

#include "lumora_core/utils/CommandLineParser.h"

#include <limits>
#include "lumora_core/utils/LumoraEnvironment.h"

namespace
{
/** An optional sign and the leading digits; 0 when there are none. */
int leadingInt (const juce::String& text)
{
    auto p = text.getCharPointer();
    bool negative = false;
    if (*p == '-' || *p == '+')
    {
        negative = (*p == '-');
        ++p;
    }
    juce::int64 value = 0;
    // The value is capped after each digit, so it cannot overflow 64 bits however long the text
    // is. "12abc" gives 12, "-5" gives -5 and "99999999999" gives 2147483647.
    for (; *p >= '0' && *p <= '9'; ++p)
        value = std::min<juce::int64> (value * 10 + (juce::int64) (*p - '0'), std::numeric_limits<int>::max());
    return (int) (negative ? -value : value);
}
} // namespace

HeadlessBatchProcessor::OptionsOutcome HeadlessBatchProcessor::createProcessingOptions (
    const LumoraUtils::CommandLineParser& parser)
{
    using Parser = LumoraUtils::CommandLineParser;
    OptionsOutcome outcome;
    auto& options = outcome.options;
    // The outcome is moved out, so each call must be returned at once and outcome not used
    // afterwards.
    auto fail = [&outcome] (const juce::String& error) -> OptionsOutcome
    {
        outcome.success = false;
        outcome.error = error;
        return std::move (outcome);
    };

    const auto input = parser.getInputPath();
    if (input.isEmpty())
        return fail ("Missing required --input argument");
    const auto checkedInput = Parser::fileFromNormalizedPathChecked (input);
    if (checkedInput.error.isNotEmpty())
        return fail (checkedInput.error);
    options.inputPath = checkedInput.file;

    const auto preset = parser.getPreset();
    if (preset.isEmpty())
        return fail ("Missing required --preset argument");
    if (Parser::looksLikePath (preset.trim()))
    {
        const auto checkedPreset = Parser::fileFromNormalizedPathChecked (preset);
        if (checkedPreset.error.isNotEmpty())
            return fail (checkedPreset.error);
        options.presetFile = checkedPreset.file;
        options.presetArgument = checkedPreset.file.getFullPathName();
        options.presetFromCatalog = false;
        // A dry run lets a missing preset file pass here and leaves it to the loading step in
        // planDryRun.
        if (! options.presetFile.existsAsFile() && ! parser.hasDryRun())
            return fail ("Preset file not found: " + preset);
    }
    else
    {
        options.presetArgument = preset;
    }

    const auto outputDir = parser.getOutputDir();
    if (outputDir.isNotEmpty())
    {
        const auto checked = Parser::fileFromNormalizedPathChecked (outputDir);
        if (checked.error.isNotEmpty())
            return fail (checked.error);
        options.outputDirectory = checked.file;
    }

    // The dedicated flags are set after the general overrides and therefore win over the same key
    // given there. If both format flags are present, preserve-format wins.
    options.renderOverrides.addArray (parser.renderOverrides);
    if (parser.hasPreserveFormat())
        options.renderOverrides.set ("preserve-format", "true");
    else if (parser.hasNoPreserveFormat())
        options.renderOverrides.set ("preserve-format", "false");
    if (parser.hasNoTail())
        options.renderOverrides.set ("no-tail", "true");

    for (const auto& entry : parser.outputOverrides)
        options.outputOverrides.add ({ entry.target, entry.key, entry.value });

    // A missing, unreadable, zero or negative number becomes 4, and the result is then capped at
    // the CPU count. On 8 CPUs a request for 16 gives 8; on 2 CPUs the fallback of 4 gives 2.
    auto threads = leadingInt (parser.getString ("max-threads"));
    if (threads < 1)
        threads = 4;
    options.maxThreads = std::min (threads, std::max (1, juce::SystemStats::getNumCpus()));

    options.verbose = parser.hasVerbose();
    options.progress = parser.hasProgress();
    options.dryRun = parser.hasDryRun();
    options.overwriteOutputs = parser.hasOverwriteOutputs();
    options.inPlace = parser.hasFlag ("in-place");
    options.failFast = parser.hasFailFast();
    options.forceFullGraphProcessing = true;
    // With neither flag the option stays unset, and resolveOutputPath then uses the preset's own
    // setting. If both are given, no-preserve-spaces wins.
    if (parser.hasFlag ("no-preserve-spaces"))
        options.preserveSpaces = false;
    else if (parser.hasPreserveSpaces())
        options.preserveSpaces = true;

    options.outputSelectors = parser.outputSelectors;
    options.userTokens.addArray (parser.userTokens);

    const auto logFile = parser.getLogFile();
    if (logFile.isNotEmpty())
    {
        const auto checked = Parser::fileFromNormalizedPathChecked (logFile);
        if (checked.error.isNotEmpty())
            return fail (checked.error);
        options.logFile = checked.file.getFullPathName();
    }

    if (parser.mode == Parser::RunMode::PluginScannerChild)
    {
        options.pluginScannerSubprocess = true;
        options.pluginScannerToken = parser.getPluginScannerToken();
    }

    outcome.success = true;
    return outcome;
}

// Changes the options only when the name is found and its file exists. In all other cases it
// returns silently with presetFile as it was, so the caller has to check for itself whether there
// is a preset to load.
void HeadlessBatchProcessor::resolveCatalogPreset (ProcessingOptions& options) const
{
    if (options.presetArgument.isEmpty() || HeadlessBatchInternal::looksLikePresetPath (options.presetArgument))
        return;
    if (! catalogLookup)
        return;
    const auto storedPath = catalogLookup (options.presetArgument);
    if (! storedPath.has_value())
        return;
    const auto file = lumora::paths::detail::fileFromPossiblyPortablePath (*storedPath);
    if (file.existsAsFile())
    {
        options.presetFile = file;
        options.presetFromCatalog = true;
    }
}
