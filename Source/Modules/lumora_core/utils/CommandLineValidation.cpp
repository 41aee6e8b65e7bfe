/*
 * Checks a parsed command line and turns the first failing check into one message for the user.
 * validate() runs the checks that span run modes: the scan target's path, batch arguments mixed
 * with GUI ones, options this build refuses, and batch options given without a batch. It then
 * hands over by run mode to validateBatchMode() or validateGUIMode(), which also look at the file
 * system. Override keys and values go through CommandLineValidator. Each method returns at its
 * first failure, so the order of the checks decides which message the user sees.
 */
#include "lumora_core/utils/CommandLineParser.h"

#include "lumora_core/utils/AudioFileDiscovery.h"
#include "lumora_core/utils/AudioFileExtensions.h"
#include "lumora_core/utils/CommandLineValidator.h"

namespace LumoraUtils
{
using lumora::ValidationResult;

// Shared by the batch and GUI checks so both word the refusal alike. For "take.xyz" the message
// starts with "XYZ input is not supported".
juce::String unsupportedInputFormatMessage (const juce::File& file)
{
    auto extension = file.getFileExtension().trimCharactersAtStart (".").toUpperCase();
    // A file with no extension would otherwise leave the sentence without a subject.
    if (extension.isEmpty())
        extension = "UNKNOWN";

    // The list is built from the same class that decides support, so the message follows it.
    // Leading dots are dropped to match the form of the refused extension.
    juce::StringArray supported;
    for (const auto& entry : AudioFileExtensions::buildSupportedExtensionsList())
        supported.add (entry.trimCharactersAtStart ("."));

    return extension + " input is not supported by this build. Supported input formats: "
           + supported.joinIntoString (", ");
}

namespace
{
// These modes skip the unsupported-option and batch-only checks in validate(). PluginScannerChild
// is not among them, so it passes through those checks before the switch accepts it.
bool isInformationMode (CommandLineParser::RunMode mode)
{
    using RunMode = CommandLineParser::RunMode;
    return mode == RunMode::Help || mode == RunMode::HelpJson || mode == RunMode::ListOverrideKeys;
}
} // namespace

ValidationResult CommandLineParser::validate() const
{
    // Applies in every mode, help included. A target classified as anything but a path is left
    // alone, and a path is checked here for its form, not for whether the file exists.
    const auto scanTarget = getSinglePluginToScan();
    if (scanTarget.isNotEmpty() && lumora::plugins::classifyScanTarget (scanTarget) == lumora::plugins::ScanTargetKind::Path)
        if (const auto checked = fileFromNormalizedPathChecked (scanTarget); checked.error.isNotEmpty())
            return ValidationResult::invalid (checked.error);

    // Any one of these marks the line as driving the GUI. Positional files take no part in the
    // test.
    const bool guiInjection = ! audioFiles.isEmpty() || values.containsKey ("load-preset") || hasAutoPlay()
                              || hasAutoRender() || hasAutoProcessed() || hasExitAfterRender();

    if (hasBatchProcess() && guiInjection)
        return ValidationResult::invalid ("Cannot mix batch processing arguments with GUI injection arguments");

    const bool information = isInformationMode (mode);
    if (! information)
    {
        // Collected rather than returned one by one, so a user who gave both --view-mode and
        // --set-param sees both named in a single message.
        juce::StringArray unsupported;
        if (values.containsKey ("view-mode"))
            unsupported.add ("--view-mode");
        if (! selectFiles.isEmpty())
            unsupported.add ("--select-files");
        if (hasProcessOnlySelected())
            unsupported.add ("--process-only-selected");
        if (! paramOverrides.isEmpty())
            unsupported.add ("--set-param");
        if (! bypassOverrides.isEmpty())
            unsupported.add ("--set-bypass");
        if (values.containsKey ("save-preset"))
            unsupported.add ("--save-preset");

        if (! unsupported.isEmpty())
            return ValidationResult::invalid (unsupported.joinIntoString (", ")
                                              + " is not supported in this build; no render or preset changes were applied");

        // Checked after the unsupported list, so an unsupported option is reported ahead of this
        // missing partner.
        if (hasExitAfterRender() && ! hasAutoRender())
            return ValidationResult::invalid ("--exit-after-render requires --auto-render");
    }

    if (! hasBatchProcess() && ! information)
    {
        // Names the first match in this chain and no more: --input with --dry-run but no
        // --batch-process reports --input. For the two override maps the first stored key stands
        // in for the option name.
        juce::String batchOnly;
        if (getInputPath().isNotEmpty())
            batchOnly = "--input";
        else if (getPreset().isNotEmpty())
            batchOnly = "--preset";
        else if (hasPreserveFormat())
            batchOnly = "--preserve-format";
        else if (hasNoPreserveFormat())
            batchOnly = "--no-preserve-format";
        else if (hasDryRun())
            batchOnly = "--dry-run";
        else if (hasProgress())
            batchOnly = "--progress";
        else if (hasOverwriteOutputs())
            batchOnly = "--overwrite-outputs";
        else if (hasNoTail())
            batchOnly = "--no-tail";
        else if (hasFailFast())
            batchOnly = "--fail-fast";
        else if (values.containsKey ("render-report"))
            batchOnly = "--render-report";
        else if (values.containsKey ("session-name"))
            batchOnly = "--session-name";
        else if (! outputSelectors.isEmpty())
            batchOnly = "--output";
        else if (! outputOverrides.isEmpty())
            batchOnly = "--output-override";
        else if (renderOverrides.size() > 0)
            batchOnly = "--" + renderOverrides.getAllKeys()[0];
        else if (userTokens.size() > 0)
            batchOnly = "--" + userTokens.getAllKeys()[0];

        if (batchOnly.isNotEmpty())
            return ValidationResult::invalid (batchOnly + " requires --batch-process");
    }

    // Reached when the shared checks have passed, so a line with mode None can already have been
    // refused above with a more specific message.
    switch (mode)
    {
        case RunMode::None:
            return ValidationResult::invalid ("Could not determine execution mode from arguments");
        case RunMode::BatchProcess:
            return validateBatchMode();
        case RunMode::GuiAutomation:
        case RunMode::Gui:
            return validateGUIMode();
        case RunMode::Help:
        case RunMode::HelpJson:
        case RunMode::ListOverrideKeys:
        case RunMode::PluginScannerChild:
        default:
            return ValidationResult::valid();
    }
}

// Checks input, preset, output directory, overrides and then the format and bit depth pair.
// Nothing is created or changed on disk.
ValidationResult CommandLineParser::validateBatchMode() const
{
    const auto input = getString ("input");
    if (input.isEmpty())
        return ValidationResult::invalid ("Batch processing requires --input argument");

    // The file member is used once the error is known to be empty; the same pattern guards each
    // path below.
    const auto checkedInput = fileFromNormalizedPathChecked (input);
    if (checkedInput.error.isNotEmpty())
        return ValidationResult::invalid (checkedInput.error);

    const auto& inputFile = checkedInput.file;
    // Tested before existence, so that a name that cannot be decoded is reported as such and not
    // as a missing path.
    if (AudioFileDiscovery::isUndecodableName (inputFile))
        return ValidationResult::invalid ("file name is not valid UTF-8: " + input);
    if (! inputFile.exists() && ! inputFile.isDirectory())
        return ValidationResult::invalid ("Input path does not exist: " + input);
    // Comes before the extension test, so an empty file with an unsupported extension is reported
    // as empty.
    if (inputFile.existsAsFile() && inputFile.getSize() == 0)
        return ValidationResult::invalid ("Input file is empty: " + input);
    if (inputFile.existsAsFile() && ! AudioFileExtensions::isSupportedExtension (inputFile.getFileExtension()))
        return ValidationResult::invalid (unsupportedInputFormatMessage (inputFile));
    // A directory is accepted as soon as discovery yields one candidate. The list itself is
    // dropped here.
    if (inputFile.isDirectory() && AudioFileDiscovery::discoverAudioFileCandidates (inputFile, true).isEmpty())
        return ValidationResult::invalid ("No audio files found in input directory: " + input);

    const auto preset = getString ("preset");
    if (preset.isEmpty())
        return ValidationResult::invalid (
            "Batch processing requires --preset argument specifying a preset name or .lumorafx file path");

    // A value that does not look like a path is taken as a preset name and passes without a
    // lookup, so an unknown name is not caught at this point.
    if (looksLikePath (preset))
    {
        const auto checked = fileFromNormalizedPathChecked (preset);
        if (checked.error.isNotEmpty())
            return ValidationResult::invalid (checked.error);
        if (! checked.file.existsAsFile())
            return ValidationResult::invalid ("Preset file does not exist: " + preset);
        // Case is ignored, so "Warm.LUMORAFX" passes.
        if (! checked.file.getFileExtension().equalsIgnoreCase (".lumorafx"))
            return ValidationResult::invalid ("Preset file must have .lumorafx extension: " + preset);
    }

    const auto outputDir = getString ("output-dir");
    // The directory is optional and need not exist yet. What is refused is a path already taken by
    // something other than a directory.
    if (outputDir.isNotEmpty())
    {
        const auto checked = fileFromNormalizedPathChecked (outputDir);
        if (checked.error.isNotEmpty())
            return ValidationResult::invalid (checked.error);
        if (checked.file.exists() && ! checked.file.isDirectory())
            return ValidationResult::invalid ("Output path exists but is not a directory: " + outputDir);
    }

    // Keys and values are parallel lists, so index i must address the same pair in both. The
    // validator's own result is returned, which keeps its message intact.
    for (int i = 0; i < renderOverrides.size(); ++i)
    {
        const auto check = CommandLineValidator::validateOverrideKeyValue (renderOverrides.getAllKeys()[i],
                                                                           renderOverrides.getAllValues()[i]);
        if (! check.isValid)
            return check;
    }

    // Overrides for single outputs obey the same key and value rules as the render-wide ones
    // above.
    for (const auto& entry : outputOverrides)
    {
        const auto check = CommandLineValidator::validateOverrideKeyValue (entry.key, entry.value);
        if (! check.isValid)
            return check;
    }

    // "32" reads as 32-bit float at render time, so it is refused here like "32float".
    const auto format = getString ("output-format").toLowerCase();
    // Both signs are tested because either can stand for the 32-bit request. With "flac" and 32
    // the message begins "FLAC does not support 32-bit float"; the same depth with "wav" passes.
    const auto bitDepth = getBitDepth();
    if ((format == "aiff" || format == "flac") && (bitDepth == -32 || bitDepth == 32))
        return ValidationResult::invalid (format.toUpperCase()
                                          + " does not support 32-bit float. Use 16-bit or 24-bit, or switch to WAV for 32-bit float.");

    return ValidationResult::valid();
}

// Serves both Gui and GuiAutomation. With no files and no preset path there is nothing to check
// and the result is valid.
ValidationResult CommandLineParser::validateGUIMode() const
{
    // Existence is tested before the extension, so a mistyped name is reported as missing even if
    // its extension is unsupported too.
    for (const auto& path : audioFiles)
    {
        const auto checked = fileFromNormalizedPathChecked (path);
        if (checked.error.isNotEmpty())
            return ValidationResult::invalid (checked.error);
        if (! checked.file.existsAsFile())
            return ValidationResult::invalid ("Audio file does not exist: " + path);
        if (! AudioFileExtensions::isSupportedExtension (checked.file.getFileExtension()))
            return ValidationResult::invalid (unsupportedInputFormatMessage (checked.file));
    }

    // An existing file in this list is refused whatever its extension, so supported audio files
    // must be in audioFiles by the time this runs. A path that names no existing file passes.
    for (const auto& path : positionalFiles)
    {
        const auto checked = fileFromNormalizedPathChecked (path);
        if (checked.error.isNotEmpty())
            return ValidationResult::invalid (checked.error);
        if (checked.file.existsAsFile())
            return ValidationResult::invalid (unsupportedInputFormatMessage (checked.file));
    }

    // As in batch mode, a plain preset name passes unchecked. A path must name an existing file,
    // but its extension is not tested here.
    if (values.containsKey ("load-preset") && looksLikePath (getGUIPreset()))
    {
        const auto preset = getGUIPreset();
        const auto checked = fileFromNormalizedPathChecked (preset);
        if (checked.error.isNotEmpty())
            return ValidationResult::invalid (checked.error);
        if (! checked.file.existsAsFile())
            return ValidationResult::invalid ("GUI preset not found: " + preset);
    }

    return ValidationResult::valid();
}
} // namespace LumoraUtils
