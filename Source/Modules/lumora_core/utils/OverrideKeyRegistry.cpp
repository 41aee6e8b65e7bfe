/*
 * Holds the table of settings that can be overridden on the command line, with their aliases,
 * permitted values and help text. The table is filled once, on the first call to getAllKeys(), and
 * the lookup and both listings go through that call. getKeyInfo() resolves a typed name to its
 * entry, while the other two functions render the same entries as console help or as JSON. The
 * table only describes settings: nothing here checks a value against the listed ones or applies
 * it.
 */
#include "lumora_core/utils/OverrideKeyRegistry.h"

#include "lumora_core/utils/LumoraFormatManager.h"
#include "lumora_core/utils/TokenRegistry.h"

namespace LumoraUtils
{
// Filled only by initializeRegistry() and left unchanged afterwards, so references and pointers
// into it stay valid for callers.
juce::Array<OverrideKeyRegistry::OverrideKeyInfo> OverrideKeyRegistry::s_registry;
std::once_flag OverrideKeyRegistry::s_initFlag;

// Must run through getAllKeys(), because a second run would append all entries again. Nothing
// called from here may go back through getAllKeys(), since waiting on the same once flag would
// deadlock. The order of the rows is the order of both listings.
void OverrideKeyRegistry::initializeRegistry()
{
    const juce::StringArray booleans { "true", "false", "yes", "no", "1", "0" };
    // The fields are passed by position, so their order must match OverrideKeyInfo; the closing
    // true sets supportsPerOutput for every row.
    auto add = [] (juce::String key, juce::StringArray aliases, juce::String description, juce::String type,
                   juce::StringArray values, juce::String defaultValue, juce::String example) {
        s_registry.add ({ key, aliases, description, type, values, defaultValue, example, true });
    };

    // The permitted values come from the format manager at run time, so a newly supported writer
    // shows up without a change to this table.
    add ("output-format", { "format", "file-format" }, "Output audio file format", "enum",
         lumora::LumoraFormatManager::getWriterCapableExtensions(), "wav", "--output-override=Master:format:flac");
    // Values are kept as text, which lets "same" stand beside the numeric rates.
    add ("output-sample-rate", { "sample-rate", "samplerate", "rate" },
         "Output sample rate in Hz, or 'same' to match source", "enum",
         { "22050", "44100", "48000", "88200", "96000", "192000", "same" }, "same",
         "--output-override=Stems:sample-rate:48000");
    add ("output-bit-depth", { "bit-depth", "bitdepth", "depth" }, "Output bit depth", "enum",
         { "16", "24", "32", "32float", "same" }, "same", "--output-override=Mix:bit-depth:24");
    add ("normalization", { "normalisation" }, "Audio normalization type", "enum", { "none", "peak", "rms", "lufs" },
         "none", "--output-override=Master:normalization:lufs");
    // Rows of type "number" have no value list; a range, where there is one, appears only in the
    // description text.
    add ("target-loudness", { "loudness", "targetloudness" },
         "Target loudness in dB for LUFS normalization (range: -60.0 to 0.0)", "number", {}, "-14.0",
         "--output-override=Master:target-loudness:-14");
    add ("preserve-format", { "preserve-original-format" },
         "Preserve source file format settings when no override specified", "boolean", booleans, "false",
         "--output-override=Archive:preserve-format:true");
    add ("output-filename", { "filename", "file-name", "filename-template", "output-filename-template" },
         "Output filename template with token support ($filename, $project, etc.)", "string", {}, "$filename",
         "--output-override=Mix:filename:${project}_${filename}");
    // An empty default means that there is none to show: the console list leaves the line out,
    // while the JSON carries an empty string.
    add ("output-path-template", { "path", "output-path", "path-template" }, "Output directory path template",
         "string", {}, {}, "--output-override=Stems:path:/output/${project}");
    add ("output-channels", { "channels" }, "Output channel configuration", "enum",
         { "mono", "stereo", "same", "graph" }, "same", "--output-override=Master:channels:stereo");
    add ("output-quality", { "quality" }, "Encoding quality for lossy formats", "number", {}, {},
         "--output-override=Master:quality:0.8");
    add ("mp3-bitrate", {}, "MP3 CBR bitrate in kbps", "enum", { "128", "192", "256", "320" }, "320",
         "--output-override=Master:mp3-bitrate:256");
    add ("tail-length", {}, "Tail rendering length in seconds", "number", {}, {},
         "--output-override=Master:tail-length:2.0");
    add ("no-tail", {}, "Disable tail rendering", "boolean", booleans, "false",
         "--output-override=Master:no-tail:true");
    add ("dither-seed", { "output-dither-seed" },
         "Deterministic output dither seed; 0 preserves the default random-seed behavior", "number", {}, "0",
         "--output-override=Master:dither-seed:4672");
    add ("custom-metadata", { "output-custom-metadata" }, "Custom output metadata template as key=value lines",
         "string", {}, {}, "--output-override=Master:custom-metadata:LUMORA_PROCESSED_TIMESTAMP=0");
}

const juce::Array<OverrideKeyRegistry::OverrideKeyInfo>& OverrideKeyRegistry::getAllKeys()
{
    // Threads that arrive during the first call wait until the table is complete, and later calls
    // only read it, so no further lock is needed.
    std::call_once (s_initFlag, &OverrideKeyRegistry::initializeRegistry);
    return s_registry;
}

// Returns a pointer into the shared table, which the caller must not delete, or nullptr for an
// unknown name.
const OverrideKeyRegistry::OverrideKeyInfo* OverrideKeyRegistry::getKeyInfo (const juce::String& name)
{
    const auto& table = getAllKeys();
    // Case and surrounding spaces don't matter: " Bit-Depth " becomes "bit-depth" and finds
    // "output-bit-depth" through its alias.
    const auto needle = name.toLowerCase().trim();
    for (const auto& entry : table)
    {
        // The first entry that matches by key or alias wins, so a new alias must not repeat a name
        // used elsewhere in the table, or the later entry can't be reached by it.
        if (entry.key.toLowerCase() == needle)
            return &entry;
        for (const auto& alias : entry.aliases)
            if (alias.toLowerCase() == needle)
                return &entry;
    }
    return nullptr;
}

juce::String OverrideKeyRegistry::getFormattedKeyList()
{
    const auto& table = getAllKeys();
    juce::String text;
    text << "\n"
         << "Available Override Keys\n"
         << "=======================\n"
         << "\n"
         << "Use these keys with --output-override=<target>:<key>:<value>\n"
         << "or as global overrides like --output-format=<value>\n"
         << "\n";

    for (const auto& entry : table)
    {
        text << "  " << entry.key << "\n";
        text << "    Description: " << entry.description << "\n";
        text << "    Type:        " << entry.type << "\n";
        // Lines for aliases, values and the default appear only when there is something to show;
        // the other fields are printed for every entry.
        if (! entry.aliases.isEmpty())
            text << "    Aliases:     " << entry.aliases.joinIntoString (", ") << "\n";
        if (! entry.validValues.isEmpty())
            text << "    Values:      " << entry.validValues.joinIntoString (", ") << "\n";
        if (entry.defaultValue.isNotEmpty())
            text << "    Default:     " << entry.defaultValue << "\n";
        text << "    Example:     " << entry.example << "\n";
        text << "\n";
    }

    text << "Token Variables (for filename templates):\n";
    // The token list is read from its own registry at each call. Padding to 12 characters lines up
    // the descriptions; a longer name pushes its own description to the right.
    for (const auto& token : TokenRegistry::shared().getAllTokens())
        text << "  $" << token.name.paddedRight (' ', 12) << " - " << token.description << "\n";
    text << "\n";
    return text;
}

namespace
{
// JSON output needs an array of var, so each string is wrapped on its own; the order is kept.
juce::var toArray (const juce::StringArray& items)
{
    juce::Array<juce::var> array;
    for (const auto& item : items)
        array.add (item);
    return array;
}
} // namespace

// Entries keep the table order, and the result is a single line of JSON whose root is an array.
juce::String OverrideKeyRegistry::getKeysAsJson()
{
    juce::Array<juce::var> entries;
    for (const auto& entry : getAllKeys())
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("key", entry.key);
        object->setProperty ("description", entry.description);
        object->setProperty ("type", entry.type);
        object->setProperty ("default", entry.defaultValue);
        object->setProperty ("example", entry.example);
        object->setProperty ("supportsPerOutput", entry.supportsPerOutput);
        // Empty lists are left out instead of written as empty arrays, so a consumer must treat a
        // missing "aliases" or "validValues" as none.
        if (! entry.aliases.isEmpty())
            object->setProperty ("aliases", toArray (entry.aliases));
        if (! entry.validValues.isEmpty())
            object->setProperty ("validValues", toArray (entry.validValues));
        // Wrapping the raw pointer in a var hands over ownership; the array then keeps the object
        // alive until the text has been made.
        entries.add (juce::var (object));
    }
    return juce::JSON::toString (juce::var (entries), true);
}
} // namespace LumoraUtils
