/*
 * Pins how command-line arguments become a run mode, stored values, overrides, user tokens and
 * file lists, and which errors or warnings they raise. Most tests send an argument list through
 * the parse helper and inspect both the returned result and the state left in the parser. Many
 * compare whole error lists, so an extra message fails as surely as a missing one. A few call
 * static helpers directly or fill the parser's values by hand to test one accessor alone.
 */
#include <gtest/gtest.h>

#include "lumora_core/utils/CommandLineParser.h"
#include "lumora_core/utils/TokenRegistry.h"

using LumoraUtils::CommandLineParser;
using RunMode = CommandLineParser::RunMode;

namespace
{
// Keeps a parser beside the result of its parse, because the tests need both: messages are in the
// result, stored values in the parser.
struct Parsed
{
    CommandLineParser parser;
    CommandLineParser::ParseResult result;
};

// Each call starts from a new parser, so nothing carries over between argument lists. Holding the
// pair by pointer means the parser need be neither copied nor moved.
std::unique_ptr<Parsed> parse (const juce::StringArray& args)
{
    auto parsed = std::make_unique<Parsed>();
    parsed->result = parsed->parser.parse (args);
    return parsed;
}
} // namespace

TEST (CommandLineParser, BatchSelectionFollowsTheLastArgumentThatMentionsIt)
{
    struct Case
    {
        juce::StringArray args;
        bool selected;
    };
    // A later mention overrides an earlier one in either direction. The unreadable value "maybe"
    // leaves the earlier selection standing, while quotes and spaces around "yes" are ignored.
    // Other letter case or a single dash does not count as a mention, and no mention means not
    // selected.
    const Case cases[] = {
        { { "--batch", "--batch-process=off" }, false },
        { { "--batch-process=off", "--batch" }, true },
        { { "--Batch-Process" }, false },
        { { "--batch=no", "--batch" }, true },
        { { "--batch-process", "--batch-process=maybe" }, true },
        { { "--batch-process=\" yes \"" }, true },
        { { "-batch-process" }, false },
        { {}, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (CommandLineParser::argsSelectBatchProcess (c.args), c.selected) << c.args.joinIntoString (" ");
}

TEST (CommandLineParser, RunModeFollowsItsPrecedence)
{
    struct Case
    {
        juce::StringArray args;
        RunMode mode;
    };
    // Mode depends on rank, not position: --help-json beats an earlier --help, and --help beats an
    // earlier --batch-process. Override key listing outranks the scanner child, which outranks
    // batch, which outranks GUI automation. A flag turned off again drops out, so --help-json
    // followed by --help-json=false leaves plain help. An empty --load-preset= or a lone audio
    // file is enough for GUI automation.
    const Case cases[] = {
        { {}, RunMode::Gui },
        { { "--help", "--help-json" }, RunMode::HelpJson },
        { { "--list-override-keys", "--plugin-scanner-subprocess" }, RunMode::ListOverrideKeys },
        { { "--plugin-scanner-subprocess", "--batch-process" }, RunMode::PluginScannerChild },
        { { "--help-json", "--help-json=false", "--help" }, RunMode::Help },
        { { "--batch-process", "--help" }, RunMode::Help },
        { { "--batch-process", "--auto-play" }, RunMode::BatchProcess },
        { { "--load-preset=" }, RunMode::GuiAutomation },
        { { "take1.wav" }, RunMode::GuiAutomation },
        { { "-h" }, RunMode::Help },
    };
    for (const auto& c : cases)
        EXPECT_EQ (parse (c.args)->parser.mode, c.mode) << c.args.joinIntoString (" ");
}

TEST (CommandLineParser, AliasesOfValueOptionsStoreUnderTheCanonicalKey)
{
    // Three spellings, in both the separate and the "=" form, must end under the same key, in the
    // general values and in the render overrides alike.
    for (const auto& args : { juce::StringArray { "--rate", "48000" }, juce::StringArray { "--samplerate=48000" },
                              juce::StringArray { "--sample-rate", "48000" } })
    {
        auto p = parse (args);
        EXPECT_TRUE (p->result.success) << args.joinIntoString (" ");
        EXPECT_EQ (p->parser.values["output-sample-rate"], "48000");
        EXPECT_EQ (p->parser.renderOverrides["output-sample-rate"], "48000");
    }

    auto format = parse ({ "--format", "WAV" });
    // The format value is stored in lower case, so WAV becomes wav.
    EXPECT_EQ (format->parser.values["output-format"], "wav");
    EXPECT_EQ (format->parser.renderOverrides["output-format"], "wav");
}

TEST (CommandLineParser, FlagValuesAreReadAndUnreadableOnesAreErrors)
{
    // The last occurrence wins, so the later "no" switches the flag off again. An empty value, as
    // in the next check, counts as on.
    auto off = parse ({ "--dry-run", "--dry-run=no" });
    EXPECT_FALSE (off->parser.hasDryRun());
    EXPECT_TRUE (parse ({ "--dry-run=" })->parser.hasDryRun());

    auto bad = parse ({ "--dry-run=perhaps" });
    EXPECT_FALSE (bad->result.success);
    EXPECT_EQ (bad->result.errorMessage,
               "Invalid boolean value for --dry-run: 'perhaps' (expected true/false/1/0/yes/no/on/off)");

    // Flag names must match exactly; value options fold their letter case.
    auto cased = parse ({ "--Dry-Run" });
    // The misspelt flag is reported and has no effect on the setting.
    EXPECT_FALSE (cased->parser.hasDryRun());
    EXPECT_EQ (cased->result.errors, juce::StringArray ({ "Unknown argument: --Dry-Run" }));
}

TEST (CommandLineParser, UnknownOptionConsumesItsValueAndReportsTwice)
{
    // The word after an unknown option is taken as its value, so it does not turn up as a
    // positional file.
    auto p = parse ({ "--unknown", "value" });
    EXPECT_EQ (p->result.warnings, juce::StringArray ({ "Unknown argument: --unknown" }));
    EXPECT_EQ (p->result.errors, juce::StringArray ({ "Unknown argument: --unknown" }));
    EXPECT_TRUE (p->parser.positionalFiles.isEmpty());
    EXPECT_EQ (p->parser.unrecognizedArguments, juce::StringArray ({ "--unknown" }));
}

TEST (CommandLineParser, TwoErrorsJoinWithALineFeed)
{
    auto p = parse ({ "--dry-run=x", "--fail-fast=y" });
    ASSERT_EQ (p->result.errors.size(), 2);
    // errorMessage is the whole error list joined in argument order, so callers can show one
    // string without losing any entry.
    EXPECT_EQ (p->result.errorMessage, p->result.errors[0] + "\n" + p->result.errors[1]);
    EXPECT_FALSE (p->result.success);
}

TEST (CommandLineParser, MissingValuesAndNextValueRule)
{
    auto last = parse ({ "--input" });
    EXPECT_EQ (last->result.errors, juce::StringArray ({ "Argument --input requires a value" }));

    // An argument starting with two dashes is not taken as a value. It is still parsed on its own,
    // which is why dry run ends up on despite the error.
    auto flagNext = parse ({ "--input", "--dry-run" });
    EXPECT_EQ (flagNext->result.errors, juce::StringArray ({ "Argument --input requires a value" }));
    EXPECT_TRUE (flagNext->parser.hasDryRun());

    // A negative number is accepted as the next value although it starts with a dash.
    auto negative = parse ({ "--target-loudness", "-14" });
    EXPECT_EQ (negative->parser.values["target-loudness"], "-14");

    // A dash followed by a letter is refused as a value and then handled as a short argument,
    // giving one error and one warning.
    auto tail = parse ({ "--tail-length", "-x" });
    EXPECT_EQ (tail->result.errors, juce::StringArray ({ "Argument --tail-length requires a value" }));
    EXPECT_EQ (tail->result.warnings, juce::StringArray ({ "Unknown short argument: -x" }));

    // The short -o takes the next argument whatever it looks like, so --dry-run becomes a folder
    // name under the working directory and the flag stays off.
    auto shortOut = parse ({ "-o", "--dry-run" });
    EXPECT_TRUE (shortOut->parser.getOutputDir().endsWith ("/--dry-run"));
    EXPECT_FALSE (shortOut->parser.hasDryRun());

    // An unknown short argument only warns, so the parse still succeeds, unlike an unknown long
    // one.
    auto shortInput = parse ({ "-i" });
    EXPECT_TRUE (shortInput->result.success);
    EXPECT_EQ (shortInput->result.warnings, juce::StringArray ({ "Unknown short argument: -i" }));
}

TEST (CommandLineParser, UserTokensAreCheckedByNameAndStoredLowerCase)
{
    struct Case
    {
        juce::StringArray args;
        juce::String error;
    };
    // Each row must give exactly one error. Names may not start with a digit, contain a hyphen or
    // use letters outside ASCII, which the UTF-8 row covers. The reserved-name check ignores case,
    // so Client is caught. In the --dry-run row the option takes the next argument as its pair and
    // then finds no "=" in it.
    const Case cases[] = {
        { { "--user-token", "9lives=x" },
          "--user-token name must start with a letter and contain only letters, digits, and underscores: 9lives" },
        { { "--user-token", "mix-stage=x" },
          "--user-token name must start with a letter and contain only letters, digits, and underscores: mix-stage" },
        { { "--user-token", juce::String (juce::CharPointer_UTF8 ("\xc3\xa9t\xc3\xa9=x")) },
          "--user-token name must start with a letter and contain only letters, digits, and underscores: "
              + juce::String (juce::CharPointer_UTF8 ("\xc3\xa9t\xc3\xa9")) },
        { { "--user-token", "Client=ACME" }, "--user-token name 'Client' is reserved (conflicts with built-in token)" },
        { { "--user-token", "=x" }, "--user-token name must not be empty" },
        { { "--user-token", "--dry-run" }, "Expected format: --user-token name=value" },
        { { "--user-token" }, "--user-token requires a name=value argument" },
        { { "--client" }, "User token --client requires a value" },
    };
    for (const auto& c : cases)
    {
        auto p = parse (c.args);
        EXPECT_EQ (p->result.errors, juce::StringArray (c.error)) << c.args.joinIntoString (" ");
        // A rejected token must leave nothing behind, so a failed parse cannot pass on
        // half-checked names.
        EXPECT_EQ (p->parser.userTokens.size(), 0);
    }

    // The name client is refused through --user-token but accepted as its own option. All three
    // tokens share one map with lower-case keys, so Rev is stored as rev.
    auto own = parse ({ "--user-token", "Rev=v2", "--client", "ACME", "--studio=B" });
    EXPECT_TRUE (own->result.success);
    EXPECT_EQ (own->parser.userTokens.getAllKeys(), juce::StringArray ({ "rev", "client", "studio" }));
    EXPECT_EQ (own->parser.userTokens["client"], "ACME");
    EXPECT_EQ (own->parser.userTokens["studio"], "B");

    // Every user-metadata name of the token registry is an option of its own.
    for (const auto& name : TokenRegistry::shared().getCliUserTokenNames())
        EXPECT_EQ (parse ({ "--" + name, "x" })->parser.userTokens[name], "x") << name;
}

TEST (CommandLineParser, UnsafeTokenValuesAreSanitisedWithAWarning)
{
    // A value with ".." is changed rather than refused: the parse succeeds with one warning.
    auto p = parse ({ "--user-token", "rev=a..b" });
    ASSERT_EQ (p->result.warnings.size(), 1);
    EXPECT_TRUE (p->result.warnings[0].startsWith ("--user-token 'rev' value sanitized: "));
    // The warning quotes the value before and after, and the second must equal what was really
    // stored.
    EXPECT_TRUE (p->result.warnings[0].endsWith ("(was: a..b, now: " + p->parser.userTokens["rev"] + ")"));
    EXPECT_FALSE (p->parser.userTokens["rev"].contains (".."));
    EXPECT_TRUE (p->result.success);

    // A token given through its own option goes through the same kind of cleaning, but its warning
    // opens with different words.
    auto option = parse ({ "--project=x;y" });
    EXPECT_EQ (option->result.warnings.size(), 1);
    EXPECT_TRUE (option->result.warnings[0].startsWith ("User token 'project' value sanitized: "));
    EXPECT_FALSE (option->parser.userTokens["project"].containsChar (';'));
}

TEST (CommandLineParser, OutputOverridesInBothForms)
{
    // Mixes the colon form, under two option names, with the older target.key=value form. All four
    // must land in one list, in argument order.
    auto p = parse ({ "--output-override", " \"Main Out\" : Format : FLAC ", "--output:Master.sample-rate=96000",
                      "--override=Master:custom-metadata:A=1:B", "--output-override=*:Unknown-Key:1" });
    ASSERT_TRUE (p->result.success) << p->result.errorMessage;
    ASSERT_EQ (p->parser.outputOverrides.size(), 4);
    const auto& o = p->parser.outputOverrides;
    // Spaces around each part are trimmed first and the quotes removed, so a target name may
    // itself contain a space.
    EXPECT_EQ (o[0].target, "Main Out");
    EXPECT_EQ (o[0].key, "output-format");
    // Only the key is folded to its canonical form; the value keeps its letter case, unlike the
    // value of --format.
    EXPECT_EQ (o[0].value, "FLAC");
    EXPECT_EQ (o[1].key, "output-sample-rate");
    EXPECT_EQ (o[1].value, "96000");
    EXPECT_EQ (o[2].key, "custom-metadata");
    // Only the first two colons separate parts, so later colons and equals signs stay in the
    // value.
    EXPECT_EQ (o[2].value, "A=1:B");
    EXPECT_EQ (o[3].target, "*");
    // An unknown key is no parse error; it is kept in lower case, and "*" is stored as the target
    // unchanged.
    EXPECT_EQ (o[3].key, "unknown-key");
}

TEST (CommandLineParser, MalformedOverridesAddOneErrorEachAndNothingElse)
{
    struct Case
    {
        juce::String arg;
        juce::String error;
    };
    // The colon form needs a target, a key and a second colon. The older form needs a dot before
    // the "=" and text in front of that dot, so a=b.c fails because its dot comes too late.
    // "Master. =flac" has the right shape but a key that is blank once trimmed, which gives a
    // message of its own.
    const Case cases[] = {
        { "--output-override=Master::flac",
          "Invalid output override format: 'Master::flac'. Expected format: target:key:value" },
        { "--output-override=:output-format:flac",
          "Invalid output override format: ':output-format:flac'. Expected format: target:key:value" },
        { "--output-override=Master:output-format",
          "Invalid output override format: 'Master:output-format'. Expected format: target:key:value" },
        { "--output:a=b.c", "Invalid legacy output override format: '--output:a=b.c'. Expected format: --output:target.key=value" },
        { "--output:Master", "Invalid legacy output override format: '--output:Master'. Expected format: --output:target.key=value" },
        { "--output:.format=flac",
          "Invalid legacy output override format: '--output:.format=flac'. Expected format: --output:target.key=value" },
        { "--output:Master. =flac", "Invalid legacy output override: target and key cannot be empty" },
    };
    for (const auto& c : cases)
    {
        auto p = parse ({ c.arg });
        EXPECT_EQ (p->result.errors, juce::StringArray (c.error)) << c.arg;
        EXPECT_TRUE (p->parser.outputOverrides.isEmpty()) << c.arg;
    }

    // An empty value is allowed as long as its colon is there: this argument parses, while the
    // same text without the last colon is refused above.
    auto emptyValue = parse ({ "--output-override=Master:output-format:" });
    EXPECT_TRUE (emptyValue->result.success);
    ASSERT_EQ (emptyValue->parser.outputOverrides.size(), 1);
    EXPECT_TRUE (emptyValue->parser.outputOverrides[0].value.isEmpty());
}

TEST (CommandLineParser, OverrideKeysFoldToTheirCanonicalKey)
{
    using LumoraUtils::CLIParsingHelpers::canonicalizeOverrideKey;
    // Trimming and lower-casing come before the alias lookup. A key with no alias is returned in
    // lower case with its underscore kept, and blank input gives an empty string.
    EXPECT_EQ (canonicalizeOverrideKey ("Rate"), "output-sample-rate");
    EXPECT_EQ (canonicalizeOverrideKey ("  SAMPLE-RATE "), "output-sample-rate");
    EXPECT_EQ (canonicalizeOverrideKey ("Quality"), "output-quality");
    EXPECT_EQ (canonicalizeOverrideKey ("Foo_Bar"), "foo_bar");
    EXPECT_EQ (canonicalizeOverrideKey ("   "), "");
}

TEST (CommandLineParser, GuiRequestsSetParamSetBypassAndOutputs)
{
    // Each option is given twice or as a list, to show that entries add up instead of replacing
    // each other.
    auto p = parse ({ "--set-param", "3:gain:-6", "--set-param=4:cutoff:a:b", "--set-bypass=5:yes", "--set-bypass=6:0",
                      "--output", "Main,\"Stem A\", ,Bass" });
    ASSERT_TRUE (p->result.success) << p->result.errorMessage;
    ASSERT_EQ (p->parser.paramOverrides.size(), 2);
    EXPECT_EQ (p->parser.paramOverrides[0].nodeId, 3);
    EXPECT_EQ (p->parser.paramOverrides[0].paramName, "gain");
    // Parameter values are kept as text and not checked as numbers here; in the second entry
    // everything after the second colon belongs to the value.
    EXPECT_EQ (p->parser.paramOverrides[0].value, "-6");
    EXPECT_EQ (p->parser.paramOverrides[1].value, "a:b");
    ASSERT_EQ (p->parser.bypassOverrides.size(), 2);
    // The second half of the pair is the bypass state, so 5:yes bypasses node 5 and 6:0 leaves
    // node 6 active.
    EXPECT_EQ (p->parser.bypassOverrides[0], std::make_pair (5, true));
    EXPECT_EQ (p->parser.bypassOverrides[1], std::make_pair (6, false));
    // The list is split at commas, quotes are removed and the blank item is dropped, so four
    // pieces give three selectors.
    EXPECT_EQ (p->parser.outputSelectors, juce::StringArray ({ "Main", "Stem A", "Bass" }));

    EXPECT_EQ (parse ({ "--set-param=3:gain" })->result.errorMessage,
               "--set-param requires format <nodeId>:<paramName>:<value>");
    // Node id 0 is refused with the same message as text that is no number.
    for (const auto* bad : { "--set-bypass=0", "--set-bypass=x" })
        EXPECT_EQ (parse ({ bad })->result.errorMessage, "--set-bypass requires format <nodeId> or <nodeId>:0") << bad;
}

TEST (CommandLineParser, PositionalArgumentsAndScannerToken)
{
    auto p = parse ({ "take1.wav", "notes.txt", "wav" });
    // take1.wav and the bare word wav both go to the audio list. notes.txt goes to the other
    // positional files and draws only a warning; paths in both lists are made absolute from the
    // working directory.
    EXPECT_EQ (p->parser.audioFiles.size(), 2);
    EXPECT_EQ (p->parser.audioFiles[0], p->parser.workingDirectory + "/take1.wav");
    EXPECT_EQ (p->parser.positionalFiles, juce::StringArray (p->parser.workingDirectory + "/notes.txt"));
    EXPECT_EQ (p->result.warnings, juce::StringArray ({ "Unrecognized positional argument: notes.txt" }));

    EXPECT_EQ (parse ({ "" })->result.errors, juce::StringArray ({ "Path is empty." }));

    // Only the first colon separates the option from its token, so the token may contain colons
    // itself.
    auto scanner = parse ({ "--plugin-scanner-subprocess:abc:def" });
    EXPECT_TRUE (scanner->parser.isPluginScannerSubprocess());
    EXPECT_EQ (scanner->parser.getPluginScannerToken(), "abc:def");

    auto tokenLast = parse ({ "--plugin-scanner-token" });
    EXPECT_EQ (tokenLast->result.errors, juce::StringArray ({ "Unknown argument: --plugin-scanner-token" }));

    // A bare double dash does not end option parsing. It is handled as an unknown option that
    // takes file.wav as its value, which leaves the audio list empty.
    auto doubleDash = parse ({ "--", "file.wav" });
    EXPECT_EQ (doubleDash->result.errors, juce::StringArray ({ "Unknown argument: --" }));
    EXPECT_TRUE (doubleDash->parser.audioFiles.isEmpty());
}

TEST (CommandLineParser, PresetNamesAndPresetPaths)
{
    // Plain text without a path separator stays a preset name, spaces included. A value that looks
    // like a path, as below, is made absolute and loses its "./".
    auto name = parse ({ "--preset=Vocal Chain" });
    EXPECT_EQ (name->parser.getPreset(), "Vocal Chain");

    auto path = parse ({ "--preset", "./chains/vocal.lumorafx" });
    EXPECT_EQ (path->parser.getPreset(), path->parser.workingDirectory + "/chains/vocal.lumorafx");

    // Value options ignore letter case both when parsed and when looked up, unlike the flags
    // tested earlier.
    auto input = parse ({ "--Input", "x.wav" });
    EXPECT_TRUE (input->parser.hasValue ("INPUT"));
    EXPECT_EQ (input->parser.getInputPath(), input->parser.workingDirectory + "/x.wav");
}

TEST (CommandLineParser, BitDepthAndSampleRateAccessors)
{
    struct Case
    {
        juce::String bitDepth;
        int expected;
    };
    // The result carries more than a depth: "same" gives the marker -999 and 32-bit float gives
    // -32, its sign telling it from an integer depth. The case of the text does not matter, and
    // trailing letters are ignored in 24bit. Text with no depth gives 0, just like an option that
    // was not set.
    for (const auto& c : { Case { "SAME", -999 }, Case { "32Float", -32 }, Case { "16", 16 }, Case { "24bit", 24 },
                           Case { "float", 0 }, Case { "", 0 } })
    {
        CommandLineParser parser;
        // The empty row leaves the key out altogether, so it tests a missing option rather than an
        // empty value.
        if (c.bitDepth.isNotEmpty())
            parser.values.set ("output-bit-depth", c.bitDepth);
        EXPECT_EQ (parser.getBitDepth(), c.expected) << c.bitDepth;
    }

    CommandLineParser parser;
    parser.values.set ("output-sample-rate", "Same");
    // -1 stands for keeping the source rate and 0 for automatic choice, so callers must test for
    // both before using the result as a rate.
    EXPECT_EQ (parser.getSampleRate(), -1.0);
    parser.values.set ("output-sample-rate", "auto");
    EXPECT_EQ (parser.getSampleRate(), 0.0);
    parser.values.set ("output-sample-rate", "44.1k");
    EXPECT_DOUBLE_EQ (parser.getSampleRate(), 44.1);
}
