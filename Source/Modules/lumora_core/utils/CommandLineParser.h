/*
 * Holds the outcome of reading a command line and the text rules that tell paths, plug-in
 * identifiers and flags apart. Option values, flags and files sit in public containers on the
 * parser, and the small accessors look them up by name, so they answer meaningfully only once
 * those containers are filled. Path text passes through a syntax step that yields a string and
 * then a check that yields a file. Both steps hand back an error text instead of throwing, and the
 * storing helpers copy that text into the ParseResult they are given.
 */
#pragma once

#include "lumora_core/utils/OutputOverride.h"
#include "lumora_core/utils/ValidationResult.h"

#include <set>
#include <utility>
#include <vector>

namespace lumora::plugins
{
/** What a plug-in scan target is: a file-system path or an identifier passed on unchanged. */
enum class ScanTargetKind
{
    Path = 0,
    Identifier = 1
};

// Judges the spelling alone and does not touch the disk, so a missing plug-in file still counts as
// a path. An empty target comes back as Identifier.
ScanTargetKind classifyScanTarget (const juce::String& target);
bool hasRecognizedPluginPathSuffix (const juce::String& text);

namespace detail
{
bool hasStartAnchoredUriScheme (const juce::String& text);
}
} // namespace lumora::plugins

namespace LumoraUtils
{
juce::String joinPosixPath (juce::String base, juce::String tail);
juce::String joinWindowsPath (juce::String base, juce::String tail);
// Expects backslashes, so convert forward slashes before calling. "\\\\server\\share\\dir" passes,
// while "\\\\server" and "\\\\server\\" do not.
bool hasCanonicalUncServerAndShare (const juce::String& path);

/** The canonical flag name for a name without dashes, or empty when it is no flag. */
juce::String canonicalBooleanFlagName (const juce::String& name);

/** Reads true/false/1/0/yes/no/on/off (empty reads as true); false when unreadable. */
bool parseBooleanFlagValue (const juce::String& text, bool& out);

/** "-" followed only by digits and dots ("-14", "-0.5"). */
bool isNegativeNumber (const juce::String& text);

/** The message for a file whose extension is no readable audio format. */
juce::String unsupportedInputFormatMessage (const juce::File& file);

namespace CLIParsingHelpers
{
/** Trimmed, lower case, an override key alias replaced by its canonical key. */
juce::String canonicalizeOverrideKey (const juce::String& name);
} // namespace CLIParsingHelpers

/** The parsed command line: option values, flags, files, overrides, user
    tokens and the chosen run mode. Parsing reads every argument and collects
    each problem as one error or warning. */
class CommandLineParser
{
public:
    enum class RunMode
    {
        None = 0,
        Help = 1,
        HelpJson = 2,
        ListOverrideKeys = 3,
        BatchProcess = 4,
        GuiAutomation = 5,
        Gui = 6,
        PluginScannerChild = 8
    };

    // Passed as an argument rather than taken from the build platform, so the rules for either
    // dialect can run on any host.
    enum class PathDialect
    {
        Windows = 0,
        Posix = 1
    };

    struct ParseResult
    {
        bool success = true;
        juce::String errorMessage;
        juce::StringArray errors;
        juce::StringArray warnings;

        void addError (const juce::String& message);
        void addWarning (const juce::String& message);
    };

    struct ParamOverride
    {
        int nodeId = 0;
        juce::String paramName;
        juce::String value;
    };

    struct PublicOptionAlias
    {
        juce::String canonicalName;
        juce::String alias;
    };

    // Exactly one of the two strings is filled when normalizePathSyntax returns: the path on
    // success, the message on failure. Test error before using normalized.
    struct PathSyntaxResult
    {
        juce::String normalized;
        juce::String error;
    };

    // When error is set, file is a default-constructed juce::File and must not be used as a
    // location.
    struct CheckedFile
    {
        juce::File file;
        juce::String error;
    };

    CommandLineParser();

    ParseResult parse (const juce::StringArray& args);
    void parseArgument (const juce::StringArray& args, int& index, ParseResult& result);

    lumora::ValidationResult validate() const;

    static int classifyBatchProcessToken (const juce::String& token);
    static bool argsSelectBatchProcess (const juce::StringArray& args);
    static const std::vector<PublicOptionAlias>& getPublicOptionAliases();

    // Paths
    static PathSyntaxResult normalizePathSyntax (const juce::String& path, PathDialect dialect,
                                                 const juce::String& workingDirectory,
                                                 const juce::String& homeDirectory);
    static CheckedFile fileFromNormalizedPathChecked (const juce::String& path);
    // Applies the POSIX rules with this object's workingDirectory and homeDirectory, so set both
    // before resolving relative or "~" paths.
    CheckedFile resolveFileChecked (const juce::String& path) const;
    // Leaves an entry under the key even when the path is refused, so the presence of a value does
    // not prove that it is valid; the error in result does.
    void storeCheckedPath (const juce::String& key, const juce::String& value, ParseResult& result);
    void addCheckedAudioPath (const juce::String& value, ParseResult& result);
    // A guess from spelling only. "preset.json" and "a/b" look like paths, but "song.wav" without
    // a folder does not.
    static bool looksLikePath (const juce::String& text);
    // Hands the text back unchanged when it cannot expand it and reports no error, unlike
    // normalizePathSyntax, which refuses such input with a message.
    static juce::String expandUserPath (const juce::String& text);

    // Overrides
    void parseOutputOverride (const juce::String& specification, ParseResult& result);
    void parseLegacyOutputOverride (const juce::String& argument, ParseResult& result);

    // Accessors
    bool hasFlag (const juce::String& name) const { return flags.count (name) > 0; }
    bool hasHelp() const { return hasFlag ("help"); }
    bool isPluginScannerSubprocess() const { return hasFlag ("plugin-scanner-subprocess"); }
    bool hasBatchProcess() const { return hasFlag ("batch-process"); }
    bool hasVerbose() const { return hasFlag ("verbose"); }
    bool hasAutoPlay() const { return hasFlag ("auto-play"); }
    /** The audio files and folders named with "--load-audio", in order. */
    const juce::StringArray& getAudioFilesToLoad() const { return audioFiles; }
    bool hasAutoRender() const { return hasFlag ("auto-render"); }
    bool hasAutoProcessed() const { return hasFlag ("auto-processed"); }
    bool hasExitAfterRender() const { return hasFlag ("exit-after-render"); }
    bool hasProcessOnlySelected() const { return hasFlag ("process-only-selected"); }
    bool hasPreserveFormat() const { return hasFlag ("preserve-format"); }
    bool hasNoPreserveFormat() const { return hasFlag ("no-preserve-format"); }
    bool hasPreserveSpaces() const { return hasFlag ("preserve-spaces"); }
    bool hasDryRun() const { return hasFlag ("dry-run"); }
    bool hasProgress() const { return hasFlag ("progress"); }
    bool hasOverwriteOutputs() const { return hasFlag ("overwrite-outputs"); }
    bool hasNoTail() const { return hasFlag ("no-tail"); }
    bool hasFailFast() const { return hasFlag ("fail-fast"); }
    bool hasDebugEQTrace() const { return hasFlag ("debug-eq-trace"); }
    bool hasDisablePluginSubprocess() const { return hasFlag ("no-plugin-subprocess"); }

    // Needed to tell an absent option from one given an empty value, since getString returns an
    // empty string for both.
    bool hasValue (const juce::String& key) const { return values.containsKey (key); }
    juce::String getString (const juce::String& key) const { return values.getValue (key, {}); }
    juce::String getInputPath() const { return getString ("input"); }
    juce::String getPreset() const { return getString ("preset"); }
    juce::String getOutputDir() const { return getString ("output-dir"); }
    juce::String getGUIPreset() const { return getString ("load-preset"); }
    juce::String getLogFile() const { return getString ("log-file"); }
    juce::String getSinglePluginToScan() const { return getString ("scan-plugin"); }
    juce::String getPluginScannerToken() const { return getString ("plugin-scanner-token"); }
    int getBitDepth() const;
    double getSampleRate() const;

    juce::String workingDirectory;
    juce::String homeDirectory;
    // The true argument makes key lookup ignore case, so setting "Input" after "input" replaces
    // the same entry.
    juce::StringPairArray values { true };
    std::set<juce::String> flags;
    // Holds full path names for entries that resolved and the trimmed, unquoted text for those
    // that did not. Repeated files are kept.
    juce::StringArray audioFiles;
    juce::StringArray positionalFiles;
    juce::StringArray outputSelectors;
    juce::Array<lumora::OutputOverride> outputOverrides;
    juce::StringPairArray renderOverrides { true };
    juce::StringPairArray userTokens { true };
    RunMode mode = RunMode::None;
    juce::StringArray selectFiles;
    juce::Array<ParamOverride> paramOverrides;
    juce::Array<std::pair<int, bool>> bypassOverrides;
    juce::StringArray unrecognizedArguments;

private:
    lumora::ValidationResult validateBatchMode() const;
    lumora::ValidationResult validateGUIMode() const;
    /** False when the name is no value option. */
    bool storeValueOption (const juce::String& name, const juce::String& value, ParseResult& result);
    void parseUserToken (const juce::StringArray& args, int& index, ParseResult& result);
};
} // namespace LumoraUtils
