/*
 * Checks the key registry through its four outputs: lookup by name, the whole table, the formatted
 * help text and the JSON. The text checks first cut one key's block out of the list, so a label
 * found or missing there belongs to that key and not to a neighbour. The table size is stated for
 * both the table and the JSON, so a new key changes both counts.
 */
#include <gtest/gtest.h>

#include "lumora_core/utils/LumoraFormatManager.h"
#include "lumora_core/utils/LumoraJson.h"
#include "lumora_core/utils/OverrideKeyRegistry.h"
#include "lumora_core/utils/TokenRegistry.h"

using LumoraUtils::OverrideKeyRegistry;

namespace
{
/** The block of the formatted list that describes one key. */
juce::String blockOf (const juce::String& key)
{
    const auto text = OverrideKeyRegistry::getFormattedKeyList();
    // The key must fill a whole line indented by two blanks. A key that merely appears inside a
    // description, an example or an alias row is therefore not taken for the start of a block.
    const auto start = text.indexOf ("\n  " + key + "\n");
    EXPECT_GE (start, 0) << key;
    // Blocks end at a blank line; searching from start + 1 steps past the newline that opens the
    // match.
    const auto end = text.indexOf (start + 1, "\n\n");
    return text.substring (start, end);
}
} // namespace

TEST (OverrideKeyRegistry, LooksUpKeysAndAliasesWithoutLetterCase)
{
    // " format " shows that surrounding blanks are ignored as well as letter case.
    for (const auto* name : { "output-format", "OUTPUT-FORMAT", "Output-Format", "format", "FORMAT", "file-format", " format " })
    {
        const auto* info = OverrideKeyRegistry::getKeyInfo (name);
        ASSERT_NE (info, nullptr) << name;
        EXPECT_EQ (info->key, "output-format");
    }
    for (const auto* name : { "SampleRate", "rate" })
        EXPECT_EQ (OverrideKeyRegistry::getKeyInfo (name)->key, "output-sample-rate");
    // Leading dashes are not stripped by the lookup, so a caller holding a command-line option has
    // to remove them first.
    for (const auto* name : { "nonexistent", "foobar", "", "--output-format" })
        EXPECT_EQ (OverrideKeyRegistry::getKeyInfo (name), nullptr) << name;
}

TEST (OverrideKeyRegistry, FifteenCompleteEntriesWithValuesWhereTheTypeNeedsThem)
{
    const auto& table = OverrideKeyRegistry::getAllKeys();
    ASSERT_EQ (table.size(), 15);
    for (const auto& entry : table)
    {
        EXPECT_TRUE (entry.key.isNotEmpty() && entry.description.isNotEmpty() && entry.type.isNotEmpty()
                     && entry.example.isNotEmpty())
            << entry.key;
        EXPECT_TRUE (entry.supportsPerOutput);
        const bool closed = entry.type == "enum" || entry.type == "boolean";
        // Works in both directions: an enum or boolean without values fails, and so does a
        // free-form type that lists some.
        EXPECT_EQ (entry.validValues.isEmpty(), ! closed) << entry.key;
    }
    EXPECT_EQ (OverrideKeyRegistry::getKeyInfo ("output-format")->validValues,
               lumora::LumoraFormatManager::getWriterCapableExtensions());
}

TEST (OverrideKeyRegistry, FormattedList)
{
    const auto text = OverrideKeyRegistry::getFormattedKeyList();
    EXPECT_TRUE (text.startsWith ("\nAvailable Override Keys\n=======================\n\n"));
    for (const auto* key : { "mp3-bitrate", "tail-length", "no-tail" })
        EXPECT_FALSE (blockOf (key).contains ("Aliases:")) << key;
    for (const auto* key : { "output-path-template", "output-quality", "tail-length", "custom-metadata" })
        EXPECT_FALSE (blockOf (key).contains ("Default:")) << key;
    EXPECT_TRUE (blockOf ("target-loudness").contains ("\n    Default:     -14.0\n"));
    EXPECT_TRUE (blockOf ("output-format").contains ("\n    Aliases:     format, file-format\n"));

    // Names are padded to 12 characters so the dashes line up: "date" gets 8 blanks before " - ".
    for (const auto& token : TokenRegistry::shared().getAllTokens())
        EXPECT_TRUE (text.contains ("\n  $" + token.name.paddedRight (' ', 12) + " - " + token.description + "\n"))
            << token.name;
    for (const auto* name : { "$filename", "$project", "$date" })
        EXPECT_TRUE (text.contains (name)) << name;
}

TEST (OverrideKeyRegistry, JsonOmitsEmptyListsButKeepsEmptyDefaults)
{
    const auto json = OverrideKeyRegistry::getKeysAsJson();
    EXPECT_FALSE (json.containsChar ('\n'));
    const auto parsed = lumora::json::parseUntrusted (json);
    ASSERT_TRUE (parsed.isArray());
    ASSERT_EQ (parsed.size(), 15);

    auto find = [&parsed] (const juce::String& key) {
        for (const auto& entry : *parsed.getArray())
            if (entry["key"].toString() == key)
                return entry;
        return juce::var();
    };
    EXPECT_FALSE (find ("mp3-bitrate").hasProperty ("aliases"));
    EXPECT_FALSE (find ("target-loudness").hasProperty ("validValues"));
    // Reading a missing property also converts to "", so presence is checked separately from the
    // value.
    EXPECT_TRUE (find ("output-path-template").hasProperty ("default"));
    EXPECT_EQ (find ("output-path-template")["default"].toString(), "");
    EXPECT_EQ (find ("output-format")["aliases"].size(), 2);
    EXPECT_TRUE ((bool) find ("output-format")["supportsPerOutput"]);
}
