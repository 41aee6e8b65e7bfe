/*
 * Checks the help output in its text and JSON forms, and the version string composed for it. Text
 * tests look for exact fragments, including line breaks and padding, so a layout change shows up
 * here. JSON tests parse the document and read it through small helpers that turn its values into
 * string lists. Several expectations are built from the format manager, the extension list or the
 * parser's alias table, which ties the help to what the program really offers.
 */
#include <gtest/gtest.h>

#include "lumora_core/utils/AudioFileExtensions.h"
#include "lumora_core/utils/LumoraFormatManager.h"
#include "lumora_core/utils/CommandLineHelp.h"
#include "lumora_core/utils/CommandLineParser.h"
#include "lumora_core/utils/LumoraJson.h"
#include "lumora_core/utils/LumoraVersion.h"
#include "lumora_core/utils/OverrideKeyRegistry.h"

using LumoraUtils::CommandLineHelp;
using Context = CommandLineHelp::Context;

namespace
{
juce::var helpDocument()
{
    return lumora::json::parseUntrusted (CommandLineHelp::getHelpAsJson());
}

// Returns a void var when no option has that name, so later property lookups give void values and
// the comparison fails instead of crashing. The options property itself must be an array, since
// its pointer is used unchecked.
juce::var optionNamed (const juce::var& document, const juce::String& name)
{
    for (const auto& option : *document["options"].getArray())
        if (option["name"].toString() == name)
            return option;
    return {};
}

// A value that is not an array, such as a missing property, gives an empty list.
juce::StringArray strings (const juce::var& array)
{
    juce::StringArray out;
    if (auto* items = array.getArray())
        for (const auto& item : *items)
            out.add (item.toString());
    return out;
}

// Keys come out in the order the object stores them, so comparisons against this list check order
// as well as presence.
juce::StringArray keysOf (const juce::var& object)
{
    juce::StringArray out;
    if (auto* o = object.getDynamicObject())
        for (const auto& property : o->getProperties())
            out.add (property.name.toString());
    return out;
}
} // namespace

TEST (CommandLineHelp, FullHelpOpensWithTheTitleAndListsEveryAlias)
{
    const auto text = CommandLineHelp::getHelpText (Context::Full);
    EXPECT_TRUE (text.startsWith ("\nLumora " + LumoraVersion::getVersionString() + " - Audio Processing Application\n"));
    EXPECT_EQ (LumoraVersion::getVersionString(), "1.3.2");
    EXPECT_TRUE (text.endsWith ("\n  130 - Cancelled - interrupted (signal/deadline/cancellation)\n"));
    // The line breaks on both sides make the match cover a whole line, so one alias cannot pass as
    // part of a longer one.
    for (const auto& entry : LumoraUtils::CommandLineParser::getPublicOptionAliases())
        EXPECT_TRUE (text.contains ("\n  " + entry.alias + " -> " + entry.canonicalName + "\n")) << entry.alias;
    EXPECT_TRUE (text.contains ("  # Scan a single plugin\n  Lumora --scan-plugin=~/Plugins/MySynth.vst3\n\n\n  # Basic batch processing\n"));
    // These names must stay out of the help even where the parser accepts them, as it does
    // --set-param and --set-bypass.
    for (const auto* hidden : { "--view-mode", "--select-files", "--process-only-selected", "--set-param", "--set-bypass",
                                "--save-preset" })
        EXPECT_FALSE (text.contains (hidden)) << hidden;
}

TEST (CommandLineHelp, BatchHelpNamesNoDesktopOption)
{
    const auto text = CommandLineHelp::getHelpText (Context::BatchOnly);
    EXPECT_TRUE (text.startsWith ("\nLumora 1.3.2 - Batch Processing Mode\n\nUsage: Lumora --batch-process"));
    // The batch text must leave out desktop options and the alias table, both by option name and
    // by section heading.
    for (const auto* absent : { "--load-audio", "--load-preset", "Accepted Option Aliases:", "GUI Options:", "# Start GUI" })
        EXPECT_FALSE (text.contains (absent)) << absent;
    EXPECT_TRUE (text.contains ("  # Basic batch processing\n"));
    EXPECT_TRUE (text.contains (CommandLineHelp::getBatchOptionsSection()));
}

TEST (CommandLineHelp, QuickReferenceIsHeadingUsageAndGeneralOptions)
{
    // Full equality, not a search, so anything added to the quick reference fails. The general
    // section is fetched rather than copied, which lets its wording change freely.
    EXPECT_EQ (CommandLineHelp::getHelpText (Context::Quick),
               "\nLumora 1.3.2 - Quick Reference\n\nUsage: Lumora [options]\n" + CommandLineHelp::getSection ("general")
                   + "\nRun with --help for full documentation.\n");
}

TEST (CommandLineHelp, SectionsByName)
{
    EXPECT_EQ (CommandLineHelp::getSection ("GENERAL"), CommandLineHelp::getSection ("general"));
    EXPECT_TRUE (CommandLineHelp::getSection ("general").startsWith ("\nGeneral Options:\n"));
    // Names match without regard to case but are not trimmed: " general" finds nothing, and an
    // unknown name gives an empty string rather than an error.
    for (const auto* none : { "", "nonexistent", " general" })
        EXPECT_TRUE (CommandLineHelp::getSection (none).isEmpty()) << none;
    // Asked for by name, the examples are the batch ones, not the full set.
    EXPECT_EQ (CommandLineHelp::getSection ("examples"), CommandLineHelp::getExamplesSection (Context::BatchOnly));
}

TEST (CommandLineHelp, FormatListsAgreeEverywhere)
{
    // The one list that each output format listing below must reproduce, in the same order: joined
    // with "|" in the option line, in upper case in the formats section and as plain arrays in the
    // JSON.
    const auto writable = lumora::LumoraFormatManager::getWriterCapableExtensions();
    EXPECT_TRUE (CommandLineHelp::getBatchOptionsSection().contains (
        "\n  --output-format <" + writable.joinIntoString ("|") + ">     Override preset output format\n"));

    juce::StringArray upper;
    for (const auto& e : writable)
        upper.add (e.toUpperCase());
    EXPECT_TRUE (CommandLineHelp::getSupportedFormatsSection().contains (
        "\n  Output: " + upper.joinIntoString (", ") + " (as specified in preset or override)\n"));

    const auto document = helpDocument();
    EXPECT_EQ (strings (document["supportedFormats"]["output"]), writable);
    EXPECT_EQ (strings (optionNamed (document, "--output-format")["validValues"]), writable);

    juce::StringArray input;
    // The source extensions carry a leading dot that the JSON leaves out, so ".wav" becomes "wav".
    for (const auto& e : AudioFileExtensions::buildSupportedExtensionsList())
        input.add (e.substring (1));
    EXPECT_EQ (strings (document["supportedFormats"]["input"]), input);
    EXPECT_TRUE (input.contains ("wav"));
}

TEST (CommandLineHelp, UserTokenLinesAlignTheirDescriptions)
{
    const auto text = CommandLineHelp::getUserTokensSection();
    EXPECT_TRUE (text.startsWith ("\nUser Token Overrides (for filename templates):\n"));
    // The option text is padded to 38 columns before its description starts: "  --project <name>"
    // takes 18 characters, so 20 spaces follow.
    EXPECT_TRUE (text.contains ("\n" + juce::String ("  --project <name>").paddedRight (' ', 38) + "Set $project token value\n"));
    EXPECT_TRUE (text.endsWith ("--output-filename=\"${mix_engineer}_$filename\"\n\n"));
}

TEST (CommandLineHelp, JsonDocumentShape)
{
    const auto json = CommandLineHelp::getHelpAsJson();
    // The document is a single line, so a reader can take it as one record.
    EXPECT_FALSE (json.containsChar ('\n'));
    const auto document = lumora::json::parseUntrusted (json);
    EXPECT_EQ (keysOf (document),
               juce::StringArray ({ "application", "options", "exitCodes", "supportedFormats", "overrideKeys" }));
    EXPECT_EQ (document["application"]["platform"].toString(), "Linux");
    EXPECT_EQ (document["application"]["fullVersion"].toString(), document["application"]["version"].toString());
    // Exact counts: adding or removing an option or an override key means updating these two
    // numbers.
    EXPECT_EQ (document["options"].size(), 50);
    EXPECT_EQ (document["overrideKeys"].size(), 15);
    EXPECT_EQ (keysOf (document["exitCodes"]), juce::StringArray ({ "0", "1", "2", "130" }));

    const auto help = optionNamed (document, "--help");
    EXPECT_EQ (help["shortName"].toString(), "-h");
    EXPECT_EQ (strings (help["aliases"]), juce::StringArray ("-h"));
    const auto dryRun = optionNamed (document, "--dry-run");
    // Optional properties are absent when they have nothing to hold, rather than present and
    // empty. In contrast, "required" is checked below on every option.
    EXPECT_FALSE (dryRun.hasProperty ("aliases"));
    EXPECT_FALSE (dryRun.hasProperty ("shortName"));
    EXPECT_FALSE (dryRun.hasProperty ("validValues"));
    EXPECT_EQ (strings (optionNamed (document, "--output-filename")["aliases"]),
               juce::StringArray ({ "--filename", "--file-name", "--filename-template", "--output-filename-template" }));
    EXPECT_TRUE ((bool) optionNamed (document, "--input")["required"]);
    for (const auto& option : *document["options"].getArray())
        EXPECT_TRUE (option.hasProperty ("required")) << option["name"].toString();

    // Every alias of the parser's table shows under its option.
    int aliasCount = 0;
    // An option without aliases yields a void var, whose size is 0, so it adds nothing to the sum.
    for (const auto& option : *document["options"].getArray())
        aliasCount += option["aliases"].size();
    EXPECT_EQ (aliasCount, (int) LumoraUtils::CommandLineParser::getPublicOptionAliases().size());
}

TEST (CommandLineHelp, FullVersionCarriesBuildDetailsOnlyWhenThereAreAny)
{
    // "Local Build" adds no suffix, whether or not a commit text is given.
    EXPECT_EQ (LumoraVersion::composeFullVersion ("1.3.2", "Local Build", "Development"), "1.3.2");
    EXPECT_EQ (LumoraVersion::composeFullVersion ("1.3.2", "Local Build", ""), "1.3.2");
    // The commit is shortened to its first seven characters: 0123456789abcdef becomes 0123456.
    EXPECT_EQ (LumoraVersion::composeFullVersion ("1.3.2", "42", "0123456789abcdef"), "1.3.2 (Build 42) [0123456]");
}
