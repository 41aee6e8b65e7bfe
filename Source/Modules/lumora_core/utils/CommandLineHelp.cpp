/*
 * Builds the command line's help, either as text or as one JSON document. Small helpers return
 * blocks of text that begin with a line feed; getHelpText strings them together in an order that
 * depends on the context, while getSection hands out a single one by name. Facts that other
 * classes own, such as the version, the aliases and the writable formats, are asked of them at
 * every call. The option descriptions are typed in twice, in the text sections and in the table
 * inside getHelpAsJson, so adding or changing an option takes both edits.
 */
#include "lumora_core/utils/CommandLineHelp.h"

#include "lumora_core/utils/BuildInfo.h"
#include "lumora_core/utils/AudioFileExtensions.h"
#include "lumora_core/utils/LumoraFormatManager.h"
#include "lumora_core/utils/CommandLineParser.h"
#include "lumora_core/utils/LumoraJson.h"
#include "lumora_core/utils/LumoraVersion.h"
#include "lumora_core/utils/OverrideKeyRegistry.h"
#include "lumora_core/utils/TokenRegistry.h"

namespace LumoraUtils
{
namespace
{
/** A section: a leading line feed, then every line ended by a line feed. */
juce::String section (std::initializer_list<const char*> lines)
{
    // This first line feed becomes the blank line between two sections when they are joined, so
    // callers add no separator of their own. An empty string in the list gives a blank line inside
    // the section.
    juce::String text ("\n");
    for (const auto* line : lines)
        text << line << "\n";
    return text;
}

// The one section that all three contexts of getHelpText print, so an option placed here also
// shows up in the quick reference.
juce::String generalSection()
{
    return section ({ "General Options:",
                      "  --help, -h                          Show this help message",
                      "  --help-json                         Output help in JSON format (machine-readable)",
                      "  --list-override-keys                List all valid per-output override keys",
                      "  --verbose, -v                       Enable detailed logging",
                      "  --log-file <path>                   Write logs to specified file" });
}

// Printed for the full context only. In the parser, --auto-play, --auto-render, --auto-processed
// and --load-preset each select the GUI automation mode, provided no help, scanner or batch flag
// outranks them.
juce::String guiSection()
{
    return section ({ "GUI Options:",
                      "  --load-audio=<path>                 Load audio file or directory (repeatable)",
                      "  --load-preset=<name>                Load production preset by name",
                      "  --auto-play                         Automatically start playback after loading",
                      "  --auto-render                       Open batch window and start rendering after loading",
                      "  --auto-processed                    Enable processed mode after loading (shows rendered waveform)",
                      "  --output-dir <directory>            Output directory for auto-render (optional)",
                      "  --scan-plugin=<path>                Scan a single plugin and exit" });
}

juce::String automationSection()
{
    return section ({ "GUI Automation Options:",
                      "  --list-presets                      List available presets and exit",
                      "  --exit-after-render                 Exit after --auto-render completes" });
}

// Two spellings of one request. The parser cuts the first at its first two colons, so
// "Stems:format:flac" means target "Stems", key "format", value "flac"; it cuts the legacy form at
// the first dot and the first equals sign. Both end up in the same list of overrides, so the two
// examples must keep to those separators.
juce::String overridesSection()
{
    return section ({ "Per-Output Overrides:",
                      "  --output <id|name|glob>             Render only specified output (repeatable)",
                      "                                      Name globs support * and ?",
                      "  --output-override=<target>:<key>:<value>",
                      "                                      Per-output setting override",
                      "                                      Example: --output-override=Stems:format:flac",
                      "  --output:<target>.<key>=<value>     Scoped override (legacy format)",
                      "                                      Example: --output:Mix.sample-rate=96000" });
}

juce::String advancedSection()
{
    return section ({ "Advanced Options:",
                      "  --no-plugin-subprocess              Disable out-of-process plugin scanning",
                      "  --debug-eq-trace                    Enable verbose EQ parameter tracing (debug)" });
}

// Descriptive text only: the order it promises is not worked out here, so a change in how
// overrides are applied has to be copied into these lines by hand.
juce::String precedenceSection()
{
    return section ({ "Override Precedence (highest to lowest):",
                      "  1. Per-output overrides (--output-override, --output:)",
                      "  2. Global CLI overrides (--output-format, --output-sample-rate, etc.)",
                      "  3. Preset defaults" });
}

// The codes are those that computeCliExitCode returns for a batch. They are repeated with slightly
// different wording in the "exitCodes" object of getHelpAsJson, so a new code belongs in all three
// places.
juce::String exitCodesSection()
{
    return section ({ "Exit Codes:",
                      "  0   - Success (all operations completed)",
                      "  1   - Processing failed (some files failed)",
                      "  2   - Configuration error (invalid arguments, missing files, etc.)",
                      "  130 - Cancelled - interrupted (signal/deadline/cancellation)" });
}

// Reads the parser's own alias table, so a new alias appears here without an edit. An entry prints
// as "  --batch -> --batch-process", the accepted spelling first. The text is assembled by hand
// because section takes only fixed strings.
juce::String aliasesSection()
{
    juce::String text ("\nAccepted Option Aliases:\n");
    for (const auto& entry : CommandLineParser::getPublicOptionAliases())
        text << "  " << entry.alias << " -> " << entry.canonicalName << "\n";
    return text;
}

// Has no heading of its own: callers print "Examples:" once and then add the example sets they
// want, which lets the batch-only help leave this one out.
juce::String guiExamples()
{
    return section ({ "  # Start GUI normally",
                      "  Lumora",
                      "",
                      "  # Load audio file in GUI",
                      "  Lumora --load-audio=/path/to/song.wav",
                      "",
                      "  # Load preset and audio with auto-play",
                      "  Lumora --load-preset=MasteringChain --load-audio=/path/to/song.wav --auto-play",
                      "",
                      "  # Scan a single plugin",
                      "  Lumora --scan-plugin=~/Plugins/MySynth.vst3",
                      "" });
}

// The doubled backslashes print as a single one, the shell's sign that the command goes on in the
// next line; each must stay the last character of its line for the example to work when pasted.
juce::String batchExamples()
{
    return section ({ "  # Basic batch processing",
                      "  Lumora --batch-process --input audio.wav --preset mastering.lumorafx",
                      "",
                      "  # Process directory with progress",
                      "  Lumora --batch-process --input ./audio/ --preset podcast.lumorafx --progress",
                      "",
                      "  # Process with format overrides",
                      "  Lumora --batch-process --input song.wav --preset stems.lumorafx \\",
                      "    --output-format wav --output-sample-rate 44100 --verbose",
                      "",
                      "  # Per-output overrides for multi-output preset",
                      "  Lumora --batch-process --input song.wav --preset multi-out.lumorafx \\",
                      "    --output-override=Stems:format:flac --output-override=Master:bit-depth:24",
                      "",
                      "  # Custom filename with user tokens",
                      "  Lumora --batch-process --input song.wav --preset master.lumorafx \\",
                      "    --project \"Album2025\" --author \"Artist\" \\",
                      "    --output-filename=\"${project}_${author}_$filename\"",
                      "",
                      "  # Custom tokens with --user-token",
                      "  Lumora --batch-process --input song.wav --preset master.lumorafx \\",
                      "    --user-token rev=v2 --user-token mix_stage=final \\",
                      "    --output-filename=\"${rev}_${mix_stage}_$filename\"" });
}

// A DynamicObject property holds a juce::var, so a string list has to be turned into an array of
// them first. An empty list gives an empty array, which is why callers that want no property at
// all test for emptiness themselves.
juce::var stringArray (const juce::StringArray& items)
{
    juce::Array<juce::var> array;
    for (const auto& item : items)
        array.add (item);
    return array;
}

// One row of the option table in getHelpAsJson. The rows are filled by position, so the order of
// these fields must match the order of the values in every row.
struct OptionDoc
{
    // Spelled with its dashes, exactly as the canonical name in the parser's alias table; a
    // different spelling would lose the option its aliases and its list of valid values.
    const char* name;
    // An empty string means there is none, and the JSON entry then has no "shortName" at all.
    const char* shortName;
    const char* type;
    const char* category;
    // Tells what a batch run needs, not what every start needs: it is true just for
    // --batch-process, --input and --preset.
    bool required;
    const char* description;
};
} // namespace

juce::String CommandLineHelp::getBatchOptionsSection()
{
    // The choices in the --output-format line come from the formats that can be written at this
    // moment; with "wav" and "flac" the line reads "<wav|flac>". Its description therefore starts
    // at a column that shifts with the list.
    const auto formats = lumora::LumoraFormatManager::getWriterCapableExtensions().joinIntoString ("|");
    juce::String text ("\n");
    // Takes a juce::String, because one of the lines below is put together at run time and section
    // accepts only fixed text.
    auto line = [&text] (const juce::String& s) { text << s << "\n"; };
    line ("Batch Processing Options:");
    line ("  --batch-process, --batch            Enable headless batch processing mode");
    line ("  --input <file|directory>, -i        Input audio file(s) or directory");
    line ("  --preset <preset.lumorafx>, -p      Node graph preset to apply");
    line ("  --output-dir <directory>, -o        Output directory (default: input directory)");
    line ("  --output-format <" + formats + ">     Override preset output format");
    line ("  --output-sample-rate <rate|same>    Override sample rate (or 'same' for source rate)");
    line ("  --output-bit-depth <depth|same>     Override bit depth: 16, 24, 32float (or 32), or 'same'");
    line ("  --output-filename <template>        Override filename template (supports tokens)");
    line ("  --normalization <type>              Override normalization: none, peak, rms, lufs");
    line ("                                      Alias: --normalisation");
    line ("  --target-loudness <dB>              Target loudness for LUFS normalization");
    line ("  --output-channels <mono|stereo|same|graph>");
    line ("                                      Override output channel layout");
    // The range is help text: storeValueOption keeps the value as the string that was typed,
    // without comparing it with these limits.
    line ("  --tail-length <seconds>             Capture reverb/delay tail (0-300 seconds)");
    line ("  --no-tail                           Disable reverb/delay tail capture");
    line ("  --max-threads <count>               Parallel processing threads (default: min(4, physical cores))");
    line ("  --render-report <path>              Write JSON render report to file");
    line ("  --session-name <name>               Name for this batch session (in reports)");
    line ("  --fail-fast                         Stop remaining batch work after the first render failure");
    line ("  --progress                          Show progress updates during processing");
    line ("                                      Alias: --show-progress");
    line ("  --dry-run                           Validate inputs without processing");
    line ("  --preserve-format                   Keep source file format when no override specified");
    line ("                                      Alias: --preserve-original-format");
    line ("  --no-preserve-format                Force preset default format");
    line ("  --preserve-spaces                   Keep spaces in output filenames (overrides the preset)");
    line ("  --no-preserve-spaces                Replace spaces with underscores (overrides the preset)");
    line ("  --overwrite-outputs                  Overwrite existing output files (default: skip)");
    line ("  --in-place                           Allow rendering when output resolves to the same");
    line ("                                        file as input (default: refuse; see --output-dir)");
    return text;
}

// The first part is drawn from the token registry, so a new user token shows up here by itself.
// The JSON help lists its token options by hand and needs a new row for it.
juce::String CommandLineHelp::getUserTokensSection()
{
    juce::String text ("\nUser Token Overrides (for filename templates):\n");
    for (const auto& token : TokenRegistry::shared().getTokensByCategory (TokenCategory::UserMetadata))
    {
        // The category alone does not decide: a token in it that is not marked as user metadata
        // gets no line, and so is not offered as an option.
        if (! token.isUserMetadata)
            continue;
        juce::String line ("  --" + token.name + " <name>");
        // Pads to 38 characters so that descriptions line up whatever the length of the name: "
        // --project <name>" has 18 characters and gets 20 blanks. A line that is already that long
        // gets none.
        while (line.length() < 38)
            line << " ";
        text << line << "Set $" << token.name << " token value\n";
    }
    // section starts with a line feed, which leaves a blank line between the tokens from the
    // registry and the option for custom ones.
    text << section ({ "  --user-token <name=value>             Set a custom user token (repeatable)",
                       "                                        Name must start with a letter, contain",
                       "                                        only letters, digits, underscores.",
                       "                                        Must not conflict with built-in tokens.",
                       "                                        Values are auto-sanitized if unsafe.",
                       "",
                       "  These tokens can be used in filename templates, e.g.:",
                       "    --output-filename=\"${project}_${author}_$filename\"",
                       "",
                       "  Custom token examples:",
                       "    --user-token rev=v2 --output-filename=\"${rev}_$filename\"",
                       "    --user-token mix_engineer=\"John Smith\" --output-filename=\"${mix_engineer}_$filename\"",
                       "" });
    return text;
}

juce::String CommandLineHelp::getSupportedFormatsSection()
{
    juce::StringArray input;
    for (const auto& extension : AudioFileExtensions::buildSupportedExtensionsList())
    {
        // Both the dot and the letter case are removed before the duplicate test, so ".wav" and
        // ".WAV" are shown as one "WAV". The order is that of the first appearance.
        const auto upper = extension.trimCharactersAtStart (".").toUpperCase();
        if (! input.contains (upper))
            input.add (upper);
    }
    juce::StringArray output;
    // The same list that fills the --output-format line, here in upper case for display.
    for (const auto& extension : lumora::LumoraFormatManager::getWriterCapableExtensions())
        output.add (extension.toUpperCase());

    return "\nSupported Audio Formats:\n  Input:  " + input.joinIntoString (", ") + "\n  Output: "
           + output.joinIntoString (", ") + " (as specified in preset or override)\n";
}

// The context has no influence: both example sets are returned for each value. getHelpText does
// not go through this method but joins the sets itself, because the batch-only help shows just one
// of them.
juce::String CommandLineHelp::getExamplesSection (Context)
{
    return "\nExamples:\n" + guiExamples() + batchExamples();
}

// Names are compared in lower case, so "ExitCodes" finds "exitcodes". The alias list has no name
// here and can be had only as part of the full help text.
juce::String CommandLineHelp::getSection (const juce::String& name)
{
    const auto n = name.toLowerCase();
    if (n == "general") return generalSection();
    if (n == "gui") return guiSection();
    if (n == "automation") return automationSection();
    if (n == "batch") return getBatchOptionsSection();
    if (n == "overrides") return overridesSection();
    if (n == "tokens") return getUserTokensSection();
    if (n == "advanced") return advancedSection();
    if (n == "formats") return getSupportedFormatsSection();
    if (n == "precedence") return precedenceSection();
    if (n == "examples") return getExamplesSection (Context::Full);
    if (n == "exitcodes") return exitCodesSection();
    // A caller can take an empty result as "unknown name", since each known section holds at least
    // its leading line feed.
    return {};
}

// Two passes over the context: the first finishes the title line begun with the version, the
// second adds the usage line and the sections. A new context needs a case in both, or it prints a
// title without a line end and no body.
juce::String CommandLineHelp::getHelpText (Context context)
{
    juce::String text ("\nLumora " + LumoraVersion::getVersionString());
    switch (context)
    {
        case Context::Full: text << " - Audio Processing Application\n"; break;
        case Context::BatchOnly: text << " - Batch Processing Mode\n"; break;
        case Context::Quick: text << " - Quick Reference\n"; break;
    }

    switch (context)
    {
        // The widest selection. The order of the calls is the order on screen, and the exit codes
        // come last, after both sets of examples.
        case Context::Full:
            text << "\nUsage: Lumora [options] [audio-files...]\n";
            text << generalSection() << guiSection() << automationSection() << getBatchOptionsSection()
                 << overridesSection() << getUserTokensSection() << advancedSection() << aliasesSection()
                 << getSupportedFormatsSection() << precedenceSection() << "\nExamples:\n"
                 << guiExamples()
                 << batchExamples() << exitCodesSection();
            break;
        // Repeats the two inputs a batch needs ahead of the options, and leaves out the GUI,
        // automation and alias sections.
        case Context::BatchOnly:
            text << "\nUsage: Lumora --batch-process --input <file|dir> --preset <preset> [options]\n"
                 << "\n"
                 << "Required:\n"
                 << "  --input <file|directory>            Input audio file(s) or directory\n"
                 << "  --preset <preset.lumorafx>          Node graph preset to apply\n";
            text << generalSection() << getBatchOptionsSection() << overridesSection() << getUserTokensSection()
                 << advancedSection() << getSupportedFormatsSection() << precedenceSection() << "\nExamples:\n"
                 << batchExamples() << exitCodesSection();
            break;
        // Just the general options and a pointer to --help, so that it stays short enough to print
        // after a mistake.
        case Context::Quick:
            text << "\nUsage: Lumora [options]\n"
                 << generalSection() << "\nRun with --help for full documentation.\n";
            break;
    }
    return text;
}

juce::String CommandLineHelp::getHelpAsJson()
{
    // Asked once and used twice, for the valid values of --output-format and for the list of
    // output formats, so the two cannot differ within one document.
    const auto writable = lumora::LumoraFormatManager::getWriterCapableExtensions();

    // The objects made with new in this method are reference counted. Each is owned once it has
    // been wrapped in a juce::var, which for this one happens near the end; a return added in
    // between would leak it.
    auto* application = new juce::DynamicObject();
    application->setProperty ("name", "Lumora");
    application->setProperty ("version", LumoraVersion::getVersionString());
    application->setProperty ("fullVersion", LumoraVersion::getFullVersionString());
    application->setProperty ("platform", juce::String (lumora::build::operatingSystem));
    application->setProperty ("architecture", "64-bit");
    application->setProperty ("description", "Audio Processing Application with batch processing support");

    // Built at the first call and then kept, which is possible because the rows hold nothing but
    // literals. What can change while the program runs, such as aliases and writable formats, is
    // looked up per option further down instead.
    static const OptionDoc options[] = {
        { "--help", "-h", "flag", "general", false, "Show help message" },
        { "--help-json", "", "flag", "general", false, "Output help in JSON format" },
        { "--list-override-keys", "", "flag", "general", false, "List all valid per-output override keys" },
        { "--verbose", "-v", "flag", "general", false, "Enable detailed logging" },
        { "--log-file", "", "path", "general", false, "Write logs to specified file" },
        { "--load-audio", "", "path", "gui", false, "Load audio file or directory" },
        { "--load-preset", "", "string", "gui", false, "Load production preset by name" },
        { "--auto-play", "", "flag", "gui", false, "Automatically start playback after loading" },
        { "--auto-render", "", "flag", "gui", false, "Open batch window and start rendering after loading" },
        { "--auto-processed", "", "flag", "gui", false, "Enable processed mode after loading (shows rendered waveform)" },
        { "--scan-plugin", "", "path", "gui", false, "Scan a single plugin and exit" },
        { "--list-presets", "", "flag", "automation", false, "List available presets and exit" },
        { "--exit-after-render", "", "flag", "automation", false, "Exit application after render completes" },
        { "--batch-process", "--batch", "flag", "batch", true, "Enable headless batch processing mode" },
        { "--input", "-i", "path", "batch", true, "Input audio file(s) or directory" },
        { "--preset", "-p", "path", "batch", true, "Node graph preset to apply" },
        { "--output-dir", "-o", "path", "shared", false, "Output directory" },
        { "--output-format", "", "enum", "batch", false, "Override preset output format" },
        { "--output-sample-rate", "", "number|same", "batch", false, "Override sample rate (or 'same' for source rate)" },
        { "--output-bit-depth", "", "enum", "batch", false, "Override bit depth" },
        { "--output-filename", "", "string", "batch", false, "Override filename template" },
        { "--normalization", "", "enum", "batch", false, "Override normalization type" },
        { "--target-loudness", "", "number", "batch", false, "Target loudness for LUFS normalization (dB)" },
        { "--max-threads", "", "number", "batch", false, "Parallel processing threads" },
        { "--render-report", "", "path", "batch", false, "Write JSON render report to file" },
        { "--session-name", "", "string", "batch", false, "Name for this batch session (in reports)" },
        { "--fail-fast", "", "flag", "batch", false, "Stop remaining batch work after the first render failure" },
        { "--progress", "", "flag", "batch", false, "Show progress updates during processing" },
        { "--dry-run", "", "flag", "batch", false, "Validate inputs without processing" },
        { "--preserve-format", "", "flag", "batch", false, "Keep source file format when no override specified" },
        { "--no-preserve-format", "", "flag", "batch", false, "Force preset default format" },
        { "--overwrite-outputs", "", "flag", "batch", false, "Overwrite existing output files (default: skip)" },
        { "--in-place", "", "flag", "batch", false,
          "Allow rendering when output resolves to the same file as input (default: refuse)" },
        { "--preserve-spaces", "", "flag", "batch", false, "Keep spaces in output filenames (overrides the preset)" },
        { "--no-preserve-spaces", "", "flag", "batch", false, "Replace spaces with underscores (overrides the preset)" },
        { "--output-channels", "", "enum", "batch", false, "Override output channel layout" },
        { "--tail-length", "", "number", "batch", false, "Capture reverb/delay tail length in seconds (0-300)" },
        { "--no-tail", "", "flag", "batch", false, "Disable reverb/delay tail capture" },
        { "--output", "", "string", "overrides", false, "Render only specified output (repeatable)" },
        { "--output-override", "", "string", "overrides", false, "Per-output setting override (target:key:value)" },
        { "--output:", "", "scoped", "overrides", false,
          "Legacy scoped override syntax (--output:<target>.<key>=<value>)" },
        { "--project", "", "string", "tokens", false, "Set $project token value" },
        { "--author", "", "string", "tokens", false, "Set $author token value" },
        { "--client", "", "string", "tokens", false, "Set $client token value" },
        { "--engineer", "", "string", "tokens", false, "Set $engineer token value" },
        { "--studio", "", "string", "tokens", false, "Set $studio token value" },
        { "--show", "", "string", "tokens", false, "Set $show token value" },
        { "--user-token", "", "string", "tokens", false, "Set a custom user token (name=value, repeatable)" },
        { "--no-plugin-subprocess", "", "flag", "advanced", false, "Disable out-of-process plugin scanning" },
        { "--debug-eq-trace", "", "flag", "advanced", false, "Enable verbose EQ parameter tracing" },
    };

    // The fixed lists repeat by hand what the batch section of the text help says, so both need
    // the same change. The lambda refers to the local list of writable formats and must not
    // outlive this call.
    auto allowedValues = [&writable] (const juce::String& name) -> juce::StringArray {
        if (name == "--output-format") return writable;
        if (name == "--output-bit-depth") return { "16", "24", "32", "32float", "same" };
        if (name == "--normalization") return { "none", "peak", "rms", "lufs" };
        if (name == "--output-channels") return { "mono", "stereo", "same", "graph" };
        // An empty answer means free text, or a number without a fixed set of choices.
        return {};
    };

    juce::Array<juce::var> optionEntries;
    for (const auto& option : options)
    {
        auto* entry = new juce::DynamicObject();
        const juce::String name (option.name);
        entry->setProperty ("name", name);
        // Left out rather than written as an empty string, so a reader of the JSON can test for
        // the key itself.
        if (juce::String (option.shortName).isNotEmpty())
            entry->setProperty ("shortName", juce::String (option.shortName));

        // Collects every spelling the parser's table gives for this name. For "--output-dir" that
        // is "-o" and "--output-directory", so a short name can appear both here and under
        // "shortName".
        juce::StringArray aliases;
        for (const auto& alias : CommandLineParser::getPublicOptionAliases())
            if (alias.canonicalName == name)
                aliases.add (alias.alias);
        if (! aliases.isEmpty())
            entry->setProperty ("aliases", stringArray (aliases));

        entry->setProperty ("description", juce::String (option.description));
        entry->setProperty ("type", juce::String (option.type));
        entry->setProperty ("category", juce::String (option.category));
        entry->setProperty ("required", option.required);
        // An empty list adds no key. That covers options without choices, and also --output-format
        // should no registered format be able to write.
        if (const auto allowed = allowedValues (name); ! allowed.isEmpty())
            entry->setProperty ("validValues", stringArray (allowed));
        // Wrapping the entry hands over its ownership, so nothing has to be deleted after the
        // loop.
        optionEntries.add (juce::var (entry));
    }

    // The keys are strings because JSON object keys cannot be numbers; a reader has to convert
    // them before comparing them with a process's exit code.
    auto* exitCodes = new juce::DynamicObject();
    exitCodes->setProperty ("0", "Success - all operations completed");
    exitCodes->setProperty ("1", "Processing failed - some files failed");
    exitCodes->setProperty ("2", "Configuration error - invalid arguments or missing files");
    exitCodes->setProperty ("130", "Cancelled - interrupted (signal/deadline/cancellation)");

    // Lower case without the dot, where the text help uses upper case. Repeated entries are kept
    // as they come, unlike in getSupportedFormatsSection.
    juce::StringArray input;
    for (const auto& extension : AudioFileExtensions::buildSupportedExtensionsList())
        input.add (extension.trimCharactersAtStart (".").toLowerCase());
    auto* formats = new juce::DynamicObject();
    formats->setProperty ("input", stringArray (input));
    formats->setProperty ("output", stringArray (writable));

    auto* document = new juce::DynamicObject();
    document->setProperty ("application", juce::var (application));
    document->setProperty ("options", optionEntries);
    document->setProperty ("exitCodes", juce::var (exitCodes));
    document->setProperty ("supportedFormats", juce::var (formats));
    // The registry delivers JSON as text. It is parsed first so that it is nested as real
    // structure; set directly, it would appear as one long quoted string.
    document->setProperty ("overrideKeys", lumora::json::parseUntrusted (OverrideKeyRegistry::getKeysAsJson()));

    // The second argument asks for everything on one line. The temporary var holds the document,
    // which is released together with its parts once the text has been made.
    return juce::JSON::toString (juce::var (document), true);
}
} // namespace LumoraUtils
