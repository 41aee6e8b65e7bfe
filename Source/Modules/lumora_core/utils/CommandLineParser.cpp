/*
 * Turns an argument list into flags, values, overrides, tokens and files, then picks a run mode
 * from them. parse hands each position to parseArgument, which moves the shared index on when an
 * option takes the following argument; long options are tried as flag, user token, scoped override
 * and value option, in that order. Value options end in storeValueOption, whose result says only
 * whether the name is known. Problems go into the ParseResult and reading continues, so one run
 * can report several. argsSelectBatchProcess answers the batch question from the raw arguments by
 * the same flag rules, without a full parse.
 */
#include "lumora_core/utils/CommandLineParser.h"

#include "lumora_core/utils/AudioFileExtensions.h"
#include "lumora_core/utils/FileNameSanitizing.h"
#include "lumora_core/utils/OverrideKeyRegistry.h"
#include "lumora_core/utils/TokenRegistry.h"

namespace LumoraUtils
{
namespace
{
// Canonical names without their dashes, the form in which they are kept in the set of flags. A
// name listed here never takes the next argument as its value. Other spellings belong in
// getPublicOptionAliases, which canonicalBooleanFlagName searches as well.
const char* const kBooleanFlags[] = { "help",
                                      "verbose",
                                      "batch-process",
                                      "progress",
                                      "dry-run",
                                      "auto-play",
                                      "preserve-format",
                                      "no-preserve-format",
                                      "overwrite-outputs",
                                      "in-place",
                                      "no-plugin-subprocess",
                                      "debug-eq-trace",
                                      "plugin-scanner-subprocess",
                                      "help-json",
                                      "list-override-keys",
                                      "auto-render",
                                      "auto-processed",
                                      "no-tail",
                                      "exit-after-render",
                                      "fail-fast",
                                      "process-only-selected",
                                      "preserve-spaces",
                                      "no-preserve-spaces" };

// Consulted only after no value was found, to choose between "requires a value" and "Unknown
// argument". A name added here is not accepted by that alone; it also needs a branch in
// storeValueOption.
const juce::StringArray& valueRequiredNames()
{
    static const juce::StringArray names { "input", "preset", "output-dir", "output-format",
                                           "output-filename", "output-sample-rate", "output-bit-depth",
                                           "output-channels", "normalization", "target-loudness", "max-threads",
                                           "log-file", "tail-length", "view-mode", "save-preset",
                                           "session-name", "render-report", "load-preset", "select-files",
                                           "load-audio", "set-param", "set-bypass", "output-override",
                                           "override", "output", "outputs", "scan-plugin" };
    return names;
}

/** The text a value option receives: one pair of quotes removed, then trimmed. */
juce::String cleanValue (const juce::String& text)
{
    // The quotes go first, so blanks inside them are trimmed too: `" a.wav "` becomes `a.wav`.
    return text.unquoted().trim();
}

/** The text of the option's value from the next argument, when there is one that may be taken. */
bool takeNextValue (const juce::StringArray& args, int& index, juce::String& value)
{
    if (index + 1 >= args.size())
        return false;
    const auto& next = args[index + 1];
    // A leading dash marks the next option, so the argument is left alone. Negative numbers are
    // the exception, which is what lets "--target-loudness -14" work.
    if (next.startsWithChar ('-') && ! isNegativeNumber (next))
        return false;
    // The index moves only once the value is accepted; a refused argument is read as an argument
    // of its own in the next round of parse.
    ++index;
    value = cleanValue (next);
    return true;
}

/** A letter, then letters, digits and underscores (ASCII only). */
bool isUserTokenName (const juce::String& name)
{
    // Plain ranges keep accented letters out, which a Unicode-aware test would let through.
    auto isLetter = [] (juce::juce_wchar c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (name.isEmpty() || ! isLetter (name[0]))
        return false;
    for (auto c : name)
        if (! isLetter (c) && ! (c >= '0' && c <= '9') && c != '_')
            return false;
    return true;
}

/** The integer at the start of the text: leading white space and one sign, digits until the first non-digit. */
int leadingInt (const juce::String& text)
{
    // "24bit" gives 24, " -7" gives -7 and "abc" gives 0, so a caller that needs a real number
    // must treat 0 as "none", as --set-bypass does.
    auto t = text.trimStart();
    bool negative = false;
    if (t.startsWithChar ('-') || t.startsWithChar ('+'))
    {
        negative = t.startsWithChar ('-');
        t = t.substring (1);
    }
    long long n = 0;
    for (auto c : t)
    {
        if (c < '0' || c > '9')
            break;
        n = n * 10 + (c - '0');
        // Stopping as soon as the int range is passed keeps the sum far from the limit of long
        // long. "99999999999" breaks off here and is then cut to 2147483647.
        if (n > std::numeric_limits<int>::max())
            break;
    }
    n = std::min<long long> (n, std::numeric_limits<int>::max());
    return (int) (negative ? -n : n);
}
} // namespace

//==============================================================================
void CommandLineParser::ParseResult::addError (const juce::String& message)
{
    // One error is enough to fail the whole parse. Each message is kept on its own in the list and
    // also joined, one per line, in order of arrival, for callers that want a single text.
    success = false;
    errors.add (message);
    if (errorMessage.isEmpty())
        errorMessage = message;
    else
        errorMessage << "\n"
                     << message;
}

void CommandLineParser::ParseResult::addWarning (const juce::String& message)
{
    // Leaves success as it is, so a run with nothing but warnings still goes ahead.
    warnings.add (message);
}

//==============================================================================
juce::String canonicalBooleanFlagName (const juce::String& name)
{
    // Compared as typed, upper and lower case being different. The result is the table's own
    // spelling, so that the set of flags holds one name per flag.
    for (const auto* flag : kBooleanFlags)
        if (name == flag)
            return flag;

    // For "batch" the entry "--batch" leads to "batch-process", which the first loop then finds.
    // An alias of a value option, such as "format", leads to "output-format", which is no flag,
    // and the answer is empty. The recursion ends because no canonical name in the table is itself
    // an alias; new entries must keep it so.
    for (const auto& entry : CommandLineParser::getPublicOptionAliases())
        if (entry.alias.startsWith ("--") && entry.alias == "--" + name)
            return canonicalBooleanFlagName (entry.canonicalName.substring (2));

    return {};
}

bool parseBooleanFlagValue (const juce::String& text, bool& out)
{
    const auto t = text.trim().toLowerCase();
    // Empty text counts as true, so "--progress=" switches the flag on just as "--progress" does.
    if (t.isEmpty() || t == "true" || t == "1" || t == "yes" || t == "on")
    {
        out = true;
        return true;
    }
    if (t == "false" || t == "0" || t == "no" || t == "off")
    {
        out = false;
        return true;
    }
    // For text it does not know, the output parameter keeps its old value; callers must look at
    // the result first.
    return false;
}

bool isNegativeNumber (const juce::String& text)
{
    // "-14" and "-0.5" pass, "-" and "--5" do not. Only the characters are checked, not whether
    // they form a proper number, and an exponent as in "-1e3" is refused.
    return text.startsWithChar ('-') && ! text.startsWith ("--") && text.length() >= 2
           && text.substring (1).containsOnly ("0123456789.");
}

juce::String CLIParsingHelpers::canonicalizeOverrideKey (const juce::String& name)
{
    const auto k = name.trim().toLowerCase();
    if (k.isEmpty())
        return {};
    // A spelling the registry knows is replaced by its main key. Any other comes back trimmed and
    // in lower case, not refused, so a non-empty result does not prove that the key exists.
    if (const auto* info = OverrideKeyRegistry::getKeyInfo (k); info != nullptr && info->key.isNotEmpty())
        return info->key;
    return k;
}

//==============================================================================
CommandLineParser::CommandLineParser()
    : workingDirectory (juce::File::getCurrentWorkingDirectory().getFullPathName()),
      homeDirectory (juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName())
{
}

// Each row holds the canonical name and then the alias. Help output, flag lookup and value options
// all read this table, so a long alias needs just a row here. One-letter rows serve the help
// alone: parseArgument compares "-h", "-i" and the others by hand, and a new one needs a branch
// there too.
const std::vector<CommandLineParser::PublicOptionAlias>& CommandLineParser::getPublicOptionAliases()
{
    static const std::vector<PublicOptionAlias> table {
        { "--help", "-h" },
        { "--verbose", "-v" },
        { "--batch-process", "--batch" },
        { "--input", "-i" },
        { "--preset", "-p" },
        { "--output-dir", "-o" },
        { "--output-dir", "--output-directory" },
        { "--progress", "--show-progress" },
        { "--preserve-format", "--preserve-original-format" },
        { "--normalization", "--normalisation" },
        { "--no-plugin-subprocess", "--disable-plugin-subprocess" },
        { "--output-format", "--format" },
        { "--output-format", "--file-format" },
        { "--output-sample-rate", "--sample-rate" },
        { "--output-sample-rate", "--samplerate" },
        { "--output-sample-rate", "--rate" },
        { "--output-bit-depth", "--bit-depth" },
        { "--output-bit-depth", "--bitdepth" },
        { "--output-bit-depth", "--depth" },
        { "--output-filename", "--filename" },
        { "--output-filename", "--file-name" },
        { "--output-filename", "--filename-template" },
        { "--output-filename", "--output-filename-template" },
        { "--target-loudness", "--loudness" },
        { "--target-loudness", "--targetloudness" },
        { "--output-channels", "--channels" },
        { "--output-override", "--override" },
        { "--output", "--outputs" },
    };
    return table;
}

// Gives 0 when the argument has no say, 1 when it turns batch mode on and 2 when it turns it off.
// "--batch" gives 1 and "--batch=off" gives 2. "--batch=maybe" gives 0, because parseArgument also
// leaves the flag unchanged for such a value, and reports it.
int CommandLineParser::classifyBatchProcessToken (const juce::String& token)
{
    if (! token.startsWith ("--"))
        return 0;
    const auto body = token.substring (2);
    const auto e = body.indexOfChar ('=');
    const auto namePart = e >= 1 ? body.substring (0, e) : body;
    if (canonicalBooleanFlagName (namePart) != "batch-process")
        return 0;
    if (e < 1)
        return 1;
    bool on = false;
    if (! parseBooleanFlagValue (body.substring (e + 1).unquoted().trim(), on))
        return 0;
    return on ? 1 : 2;
}

bool CommandLineParser::argsSelectBatchProcess (const juce::StringArray& args)
{
    // The last argument with a say wins: "--batch --batch-process=no" ends as false. This mirrors
    // the way parseArgument inserts and erases the flag, and the two must stay in step.
    bool selected = false;
    for (const auto& arg : args)
    {
        const auto kind = classifyBatchProcessToken (arg);
        if (kind == 1)
            selected = true;
        else if (kind == 2)
            selected = false;
    }
    return selected;
}

// Keywords are turned into values no real depth can have: -999 for "same" and -32 for "32float",
// while plain "32" stays 32. 0 stands for an option that was not given. Callers have to sort these
// out before using the number as a depth.
int CommandLineParser::getBitDepth() const
{
    const auto text = getString ("output-bit-depth");
    if (text.isEmpty())
        return 0;
    if (text.equalsIgnoreCase ("same"))
        return -999;
    if (text.equalsIgnoreCase ("32float"))
        return -32;
    return leadingInt (text);
}

// Follows the same plan as getBitDepth with its own codes: 0.0 when the option was not given and
// -1.0 for "same", so only a positive result is a rate.
double CommandLineParser::getSampleRate() const
{
    const auto text = getString ("output-sample-rate");
    if (text.isEmpty())
        return 0.0;
    if (text.equalsIgnoreCase ("same"))
        return -1.0;
    return text.getDoubleValue();
}

//==============================================================================
CommandLineParser::ParseResult CommandLineParser::parse (const juce::StringArray& args)
{
    ParseResult result;
    // The loop's own step comes on top of any step parseArgument took. With "--session-name A -v"
    // the option moves the index from 0 to 1, and the loop goes on with "-v" at 2.
    for (int index = 0; index < args.size(); ++index)
        parseArgument (args, index, result);

    // Decided after all arguments are read, so their position does not matter, and the first match
    // wins: "--batch-process --help" shows help and starts no batch. The help modes come first,
    // then the scanner child, then batch. Audio files or an automation flag select GuiAutomation
    // only when none of those is set.
    if (hasFlag ("help-json"))
        mode = RunMode::HelpJson;
    else if (hasFlag ("list-override-keys"))
        mode = RunMode::ListOverrideKeys;
    else if (hasFlag ("help"))
        mode = RunMode::Help;
    else if (hasFlag ("plugin-scanner-subprocess"))
        mode = RunMode::PluginScannerChild;
    else if (hasFlag ("batch-process"))
        mode = RunMode::BatchProcess;
    else if (! audioFiles.isEmpty() || values.containsKey ("load-preset") || hasFlag ("auto-play")
             || hasFlag ("auto-render") || hasFlag ("auto-processed") || hasFlag ("exit-after-render"))
        mode = RunMode::GuiAutomation;
    else
        mode = RunMode::Gui;

    return result;
}

void CommandLineParser::parseArgument (const juce::StringArray& args, int& index, ParseResult& result)
{
    const auto arg = args[index];
    static const juce::String scannerPrefix ("--plugin-scanner-subprocess:");

    // Must come before the general "--" branch: there the text after the colon would count as part
    // of the name, and the flag would not be recognised. The rest is stored as it stands, without
    // removing quotes or blanks.
    if (arg.startsWith (scannerPrefix))
    {
        flags.insert ("plugin-scanner-subprocess");
        values.set ("plugin-scanner-token", arg.substring (scannerPrefix.length()));
        return;
    }

    if (arg.startsWith ("--"))
    {
        const auto body = arg.substring (2);
        const auto e = body.indexOfChar ('=');
        // An equals sign directly after the dashes does not end a name, so the whole body is then
        // taken as the name.
        const auto namePart = e >= 1 ? body.substring (0, e) : body;

        // Flags are tried first and take a value only after an equals sign. In "--progress
        // song.wav" the file is therefore left for the next round.
        if (const auto flag = canonicalBooleanFlagName (namePart); flag.isNotEmpty())
        {
            if (e < 1)
            {
                flags.insert (flag);
                return;
            }
            const auto text = body.substring (e + 1).unquoted().trim();
            bool on = false;
            // A value that cannot be read is an error and leaves the flag as earlier arguments set
            // it. "false" erases the flag, so a later argument can undo an earlier one.
            if (! parseBooleanFlagValue (text, on))
                result.addError ("Invalid boolean value for --" + namePart + ": '" + text
                                 + "' (expected true/false/1/0/yes/no/on/off)");
            else if (on)
                flags.insert (flag);
            else
                flags.erase (flag);
            return;
        }

        // Matches the bare option only, since the name=value pair is expected as an argument of
        // its own.
        if (body == "user-token")
        {
            parseUserToken (args, index, result);
            return;
        }

        {
            // Token options are looked up in lower case, unlike the flags above, which are
            // compared as typed.
            const auto n = (e >= 1 ? body.substring (0, e) : body).toLowerCase();
            auto v = e >= 0 ? cleanValue (body.substring (e + 1)) : juce::String();
            if (TokenRegistry::shared().getCliUserTokenNames().contains (n))
            {
                // "--project=" with nothing after the sign is treated like "--project" alone: the
                // next argument is used if it may be taken.
                if (v.isEmpty() && ! takeNextValue (args, index, v))
                {
                    result.addError ("User token --" + n + " requires a value");
                    return;
                }
                juce::String reason;
                // An unsafe value is cleaned and kept with a warning that gives the reason; it
                // does not fail the parse.
                if (! isTokenValueSafe (v, reason))
                {
                    v = sanitizeTokenValue (v);
                    result.addWarning ("User token '" + n + "' value sanitized: " + reason);
                }
                userTokens.set (n, v);
                return;
            }
        }

        // Has to come before the general split at the equals sign, which would take all of
        // "output:Mix.sample-rate" for an option name.
        if (body.startsWith ("output:"))
        {
            parseLegacyOutputOverride (arg, result);
            return;
        }

        juce::String key, value;
        bool hasValueText = false;
        // With an equals sign the option counts as having a value even if the text is empty, and
        // the next argument is not touched.
        if (e >= 1)
        {
            key = body.substring (0, e);
            value = cleanValue (body.substring (e + 1));
            hasValueText = true;
        }
        else
        {
            key = body;
            // The name has not been checked yet, so an unknown option also takes a value that
            // follows it: in "--foo bar" the error names "--foo", and "bar" is not read again as a
            // file.
            hasValueText = takeNextValue (args, index, value);
        }

        auto folded = CLIParsingHelpers::canonicalizeOverrideKey (key);
        // The alias table has the last word over the override keys: "--rate" ends as
        // "output-sample-rate", whatever the registry made of "rate". The key is compared as
        // typed, whereas the folded name is in lower case.
        for (const auto& entry : getPublicOptionAliases())
            if (entry.alias == "--" + key)
            {
                folded = entry.canonicalName.substring (2);
                break;
            }

        if (hasValueText)
        {
            // A false result means the name is unknown. A known name with a bad value has already
            // added its own error and returns true, so it is not reported twice.
            if (! storeValueOption (folded, value, result))
            {
                unrecognizedArguments.add (arg);
                result.addWarning ("Unknown argument: " + arg);
                result.addError ("Unknown argument: " + arg);
            }
            return;
        }

        // Reached only when there was no value. A known name gets a message about the missing
        // value; the rest are reported as unknown.
        if (valueRequiredNames().contains (folded))
        {
            result.addError ("Argument --" + key + " requires a value");
            return;
        }

        unrecognizedArguments.add (arg);
        result.addWarning ("Unknown argument: " + arg);
        result.addError ("Unknown argument: " + arg);
        return;
    }

    if (arg.startsWithChar ('-') && arg.length() >= 2)
    {
        const auto s = arg.substring (1);
        // The short options that take a value use the next argument whatever it starts with;
        // unlike takeNextValue, they do not stop at a leading dash.
        const bool hasNext = index + 1 < args.size();
        if (s == "h")
            flags.insert ("help");
        else if (s == "v")
            flags.insert ("verbose");
        else if (s == "i" && hasNext)
            storeCheckedPath ("input", args[++index], result);
        else if (s == "p" && hasNext)
            storeValueOption ("preset", cleanValue (args[++index]), result);
        else if (s == "o" && hasNext)
            storeCheckedPath ("output-dir", args[++index], result);
        else if (s == "o")
            result.addError ("Argument -o requires a value");
        else
        {
            unrecognizedArguments.add (arg);
            // Only a warning, so the parse still succeeds; an unknown long option is an error as
            // well.
            result.addWarning ("Unknown short argument: " + arg);
        }
        return;
    }

    if (arg == "-")
        return;

    const auto t = arg.unquoted().trim();
    // The ending alone decides whether a bare argument is audio: "song.WAV" is looked up as "wav",
    // and the file is not opened for this.
    const auto dot = t.lastIndexOfChar ('.');
    const auto extension = dot >= 1 ? t.substring (dot + 1) : t;
    if (AudioFileExtensions::isSupportedExtension (extension.toLowerCase()))
    {
        addCheckedAudioPath (t, result);
        return;
    }

    // Other bare arguments are kept as full paths and also noted as unrecognized, with a warning.
    // Only a path that cannot be resolved is an error.
    const auto checked = resolveFileChecked (t);
    if (checked.error.isNotEmpty())
    {
        result.addError (checked.error);
        return;
    }
    positionalFiles.add (checked.file.getFullPathName());
    unrecognizedArguments.add (arg);
    result.addWarning ("Unrecognized positional argument: " + arg);
}

bool CommandLineParser::storeValueOption (const juce::String& name, const juce::String& value, ParseResult& result)
{
    // These options count as settings of this run and also as overrides for rendering, so both
    // maps must receive the same text. A render option stored in one of them alone would be missed
    // by readers of the other.
    auto storeBoth = [this] (const juce::String& key, const juce::String& text) {
        values.set (key, text);
        renderOverrides.set (key, text);
    };

    if (name == "input")
        storeCheckedPath ("input", value, result);
    else if (name == "preset" || name == "load-preset")
    {
        // A preset can be given by name or as a file. Only text that looks like a path goes
        // through the path check; a plain name is stored unchanged.
        if (looksLikePath (value))
            storeCheckedPath (name, value, result);
        else
            values.set (name, value);
    }
    else if (name == "output-dir" || name == "output-directory")
        storeCheckedPath ("output-dir", value, result);
    else if (name == "output-format" || name == "format")
        storeBoth ("output-format", value.toLowerCase());
    else if (name == "output-filename" || name == "filename" || name == "output-filename-template"
             || name == "filename-template")
        storeBoth ("output-filename", value);
    else if (name == "output-sample-rate" || name == "sample-rate")
        storeBoth ("output-sample-rate", value);
    else if (name == "output-bit-depth" || name == "bit-depth")
        storeBoth ("output-bit-depth", value);
    else if (name == "output-channels" || name == "normalization")
        storeBoth (name, value.toLowerCase());
    else if (name == "target-loudness" || name == "tail-length" || name == "max-threads")
        storeBoth (name, value);
    else if (name == "log-file" || name == "render-report")
        storeCheckedPath (name, value, result);
    else if (name == "plugin-scanner-token" || name == "view-mode" || name == "save-preset" || name == "session-name")
        values.set (name, value);
    else if (name == "scan-plugin")
    {
        // The same split as for presets: a path is checked, and any other kind of target is stored
        // as typed.
        if (lumora::plugins::classifyScanTarget (value) == lumora::plugins::ScanTargetKind::Path)
            storeCheckedPath (name, value, result);
        else
            values.set (name, value);
    }
    else if (name == "select-files")
    {
        const auto file = value.unquoted().trim();
        if (file.isNotEmpty())
            selectFiles.add (file);
    }
    else if (name == "load-audio")
        addCheckedAudioPath (value, result);
    else if (name == "set-param")
    {
        juce::StringArray pieces;
        pieces.addTokens (value, ":", "");
        if (pieces.size() < 3)
        {
            result.addError ("--set-param requires format <nodeId>:<paramName>:<value>");
            return true;
        }
        ParamOverride request;
        request.nodeId = leadingInt (pieces[0]);
        request.paramName = pieces[1];
        // The first two pieces are used up, and the rest is joined again, so the value may contain
        // colons: "7:mode:a:b" sets "mode" on node 7 to "a:b".
        pieces.removeRange (0, 2);
        request.value = pieces.joinIntoString (":");
        paramOverrides.add (request);
    }
    else if (name == "set-bypass")
    {
        juce::StringArray pieces;
        pieces.addTokens (value, ":", "");
        const auto id = pieces.isEmpty() ? 0 : leadingInt (pieces[0]);
        // Text without leading digits reads as 0, so this one test refuses both missing and
        // non-positive ids.
        if (id <= 0)
        {
            result.addError ("--set-bypass requires format <nodeId> or <nodeId>:0");
            return true;
        }
        // "5" and "5:1" switch the bypass on, and only "5:0" switches it off; any second piece
        // other than "0" means on.
        bypassOverrides.add ({ id, pieces.size() == 1 || pieces[1] != "0" });
    }
    else if (name == "output-override" || name == "override")
        parseOutputOverride (value, result);
    else if (name == "output" || name == "outputs")
    {
        juce::StringArray tokens;
        // Commas inside double quotes do not split, so a quoted output name may contain one.
        // Selectors from repeated options add up, and empty ones are dropped.
        tokens.addTokens (value, ",", "\"");
        for (auto token : tokens)
        {
            token = token.trim().unquoted();
            if (token.isNotEmpty())
                outputSelectors.add (token);
        }
    }
    else
        return false;
    // Says that the name was known, not that the value was good; errors about the value are in the
    // ParseResult.
    return true;
}

void CommandLineParser::parseUserToken (const juce::StringArray& args, int& index, ParseResult& result)
{
    if (index + 1 >= args.size())
    {
        result.addError ("--user-token requires a name=value argument");
        return;
    }
    // The index moves before any check, so a faulty pair is used up here and is not reported a
    // second time as a stray file. The argument is taken even when it starts with a dash.
    const auto pair = args[++index];
    // The first equals sign divides the pair, so the value may contain more of them: "rev=a=b"
    // gives "rev" and "a=b".
    const auto eq = pair.indexOfChar ('=');
    if (eq < 0)
    {
        result.addError ("Expected format: --user-token name=value");
        return;
    }
    const auto name = pair.substring (0, eq);
    auto value = pair.substring (eq + 1);
    if (name.isEmpty())
    {
        result.addError ("--user-token name must not be empty");
        return;
    }
    if (! isUserTokenName (name))
    {
        result.addError ("--user-token name must start with a letter and contain only letters, digits, and underscores: "
                         + name);
        return;
    }
    // Tested in lower case because the token is stored that way below; otherwise "Filename" could
    // slip past a built-in "filename".
    if (TokenRegistry::shared().isReservedName (name.toLowerCase()))
    {
        result.addError ("--user-token name '" + name + "' is reserved (conflicts with built-in token)");
        return;
    }
    juce::String reason;
    if (! isTokenValueSafe (value, reason))
    {
        const auto before = value;
        value = sanitizeTokenValue (value);
        result.addWarning ("--user-token '" + name + "' value sanitized: " + reason + " (was: " + before
                           + ", now: " + value + ")");
    }
    // Setting the same name again replaces the earlier value, and "Rev" and "rev" are one token.
    userTokens.set (name.toLowerCase(), value);
}

//==============================================================================
void CommandLineParser::parseOutputOverride (const juce::String& spec, ParseResult& result)
{
    // Only the first two colons separate, so "Stems:format:flac" gives three parts and a further
    // colon stays in the value. A missing second colon or an empty target is refused.
    const auto first = spec.indexOfChar (':');
    const auto second = first < 0 ? -1 : spec.indexOfChar (first + 1, ':');
    auto fail = [&] { result.addError ("Invalid output override format: '" + spec + "'. Expected format: target:key:value"); };
    if (first <= 0 || second < 0)
        return fail();

    const auto target = spec.substring (0, first).trim().unquoted();
    const auto key = spec.substring (first + 1, second).trim().unquoted();
    // The value may be empty; only the target and the key are required. Whether the key exists is
    // not checked here.
    const auto value = spec.substring (second + 1).trim().unquoted();
    if (target.isEmpty() || key.isEmpty())
        return fail();

    outputOverrides.add ({ target, CLIParsingHelpers::canonicalizeOverrideKey (key), value });
}

void CommandLineParser::parseLegacyOutputOverride (const juce::String& argument, ParseResult& result)
{
    auto fail = [&] {
        result.addError ("Invalid legacy output override format: '" + argument
                         + "'. Expected format: --output:target.key=value");
    };
    // Skips the 9 characters of "--output:". For "--output:Mix.sample-rate=96000" this leaves
    // "Mix.sample-rate=96000", with the dot at 3 and the equals sign at 15, hence target "Mix" and
    // key "sample-rate".
    const auto scoped = argument.substring (9);
    if (scoped.isEmpty())
        return fail();

    const auto dot = scoped.indexOfChar ('.');
    const auto eq = scoped.indexOfChar ('=');
    // The first dot ends the target, so a target cannot contain one, while the value can. A
    // missing equals sign is found as -1 and refused by the same comparison.
    if (dot < 1 || eq <= dot)
        return fail();

    const auto target = scoped.substring (0, dot).trim().unquoted();
    const auto key = CLIParsingHelpers::canonicalizeOverrideKey (scoped.substring (dot + 1, eq).trim().unquoted());
    const auto value = scoped.substring (eq + 1).trim().unquoted();
    // Catches what the positions let through, such as "Mix.=1", where the key between the dot and
    // the equals sign is empty.
    if (target.isEmpty() || key.isEmpty())
    {
        result.addError ("Invalid legacy output override: target and key cannot be empty");
        return;
    }
    outputOverrides.add ({ target, key, value });
}
} // namespace LumoraUtils
