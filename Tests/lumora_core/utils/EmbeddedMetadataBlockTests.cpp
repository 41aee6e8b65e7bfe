/*
 * Feeds hand-made tag sets and JSON texts to the metadata block encoder, its decoder and the
 * recording code rule, and compares the exact results. An encoded set is read back in two ways, by
 * parsing the LUMX text directly and by running the decoder, so a mistake shared by encoder and
 * decoder would still show. The expectations depend on key order, because a block has to keep its
 * place in the set and list its data in the set's order.
 */
#include <gtest/gtest.h>

#include "lumora_core/utils/EmbeddedMetadataBlock.h"
#include "lumora_core/utils/LumoraJson.h"

using LumoraUtils::detail::applyLUMXEncoding;
using LumoraUtils::detail::decodeLumoraMetadataFromJson;
using LumoraUtils::detail::sanitizeIsrcFields;

namespace
{
juce::var parseBlock (const juce::StringPairArray& set)
{
    return lumora::json::parseUntrusted (set.getValue ("LUMX", {}));
}

// Gives an empty array when data is missing or is not an object, so a malformed block fails the
// comparison instead of crashing. Keys keep the object's own order, which lets callers check order
// as well as content.
juce::StringArray dataKeys (const juce::var& block)
{
    juce::StringArray keys;
    if (auto* data = block["data"].getDynamicObject())
        for (const auto& member : data->getProperties())
            keys.add (member.name.toString());
    return keys;
}

// Pastes its arguments in unescaped. dataJson must be JSON itself, which also lets a caller pass
// an array or an empty object, while previous and signature must hold no quotes or backslashes.
juce::String blockText (const juce::String& previous, const juce::String& dataJson,
                        const juce::String& signature = "LumoraMetadataV1")
{
    return "{\"signature\": \"" + signature + "\", \"previousSoftwareValue\": \"" + previous
         + "\", \"data\": " + dataJson + "}";
}
} // namespace

TEST (EmbeddedMetadataBlockTests, EncodingAddsASignedBlockOfTheWholeSetInOrder)
{
    juce::StringPairArray set;
    set.set ("ISFT", "Lumora Audio Processor");
    set.set ("LUMORA_FORMAT", "WAV");

    applyLUMXEncoding (set);

    ASSERT_EQ (set.getAllKeys(), juce::StringArray ({ "ISFT", "LUMORA_FORMAT", "LUMX" }));
    EXPECT_EQ (set["ISFT"], "Lumora Audio Processor");

    const auto text = set["LUMX"];
    // Fixes the layout as well as the content: a CRLF line break and two spaces of indentation
    // before the member.
    EXPECT_TRUE (text.contains ("\r\n  \"signature\": \"LumoraMetadataV1\"")) << text;

    const auto block = parseBlock (set);
    EXPECT_EQ (block["signature"].toString(), "LumoraMetadataV1");
    EXPECT_EQ (block["previousSoftwareValue"].toString(), "Lumora Audio Processor");
    // The block lists the pairs that stood in the set before it, so LUMX does not appear inside
    // its own data.
    EXPECT_EQ (dataKeys (block), juce::StringArray ({ "ISFT", "LUMORA_FORMAT" }));
    EXPECT_EQ (block["data"]["LUMORA_FORMAT"].toString(), "WAV");

    juce::StringPairArray decoded;
    juce::String previous;
    EXPECT_TRUE (decodeLumoraMetadataFromJson (text, decoded, previous));
    EXPECT_EQ (decoded["LUMORA_FORMAT"], "WAV");
    EXPECT_EQ (previous, "Lumora Audio Processor");
}

TEST (EmbeddedMetadataBlockTests, AValidBlockIsKeptAndAnInvalidOneIsReplacedInPlace)
{
    juce::StringPairArray set;
    set.set ("INAM", "Title");
    applyLUMXEncoding (set);
    set.set ("INAM", "Changed later");
    // Taken after INAM changed, so the stored block still says Title while the tag says Changed
    // later. The second encoding must leave that difference alone: a valid block is not refreshed.
    const auto before = set;

    applyLUMXEncoding (set);
    EXPECT_EQ (set.getAllKeys(), before.getAllKeys());
    EXPECT_EQ (set.getAllValues(), before.getAllValues());

    juce::StringPairArray broken;
    // Placed first on purpose. The replacement has to stay at index 0, ahead of INAM, where
    // removing and adding the key again would move it to the end.
    broken.set ("LUMX", "not a block");
    broken.set ("INAM", "Title");
    applyLUMXEncoding (broken);

    ASSERT_EQ (broken.getAllKeys(), juce::StringArray ({ "LUMX", "INAM" }));
    const auto block = parseBlock (broken);
    EXPECT_EQ (dataKeys (block), juce::StringArray ({ "INAM" }));
    EXPECT_FALSE (broken["LUMX"].contains ("not a block"));
}

// Here the block sits in ISFT itself. Encoding puts back the software value stored inside it: X
// returns as the tag's text, while an empty previous value removes the tag altogether.
TEST (EmbeddedMetadataBlockTests, ALegacyBlockUnderTheSoftwareTagIsUndone)
{
    struct Case { const char* previous; bool softwareKept; };
    for (const auto& c : { Case { "X", true }, Case { "", false } })
    {
        juce::StringPairArray set;
        set.set ("ISFT", blockText (c.previous, "{\"LUMORA_OLD\": \"1\"}"));
        set.set ("INAM", "Title");

        applyLUMXEncoding (set);

        EXPECT_EQ (set.containsKey ("ISFT"), c.softwareKept) << c.previous;
        if (c.softwareKept)
        {
            EXPECT_EQ (set["ISFT"], c.previous);
        }

        const auto block = parseBlock (set);
        EXPECT_EQ (block["previousSoftwareValue"].toString(), juce::String (c.previous));
        // The old block's data is dropped, not merged into the new block.
        EXPECT_FALSE (dataKeys (block).contains ("LUMORA_OLD"));
    }
}

TEST (EmbeddedMetadataBlockTests, DecodingAcceptsOnlySignedBlocksWithData)
{
    struct Case { const char* label; juce::String text; bool decodes; };
    const Case cases[] = {
        { "empty", "", false },
        { "blank", "  \n ", false },
        { "array", "[1, 2, 3]", false },
        { "signature case", blockText ("", "{\"A\": \"1\"}", "lumorametadatav1"), false },
        { "other version", blockText ("", "{\"A\": \"1\"}", "LumoraMetadataV2"), false },
        { "no data", "{\"signature\": \"LumoraMetadataV1\"}", false },
        { "data array", blockText ("", "[\"A\"]"), false },
        { "empty data", blockText ("", "{}"), false },
        { "valid, padded", "  " + blockText ("Prev", "{\"A\": \"1\", \"B\": \"2\"}") + "\r\n", true },
    };

    for (const auto& c : cases)
    {
        juce::StringPairArray pairs;
        // Starts with a text no row expects, so a successful row shows that the decoder really
        // wrote Prev.
        juce::String previous = "untouched";
        EXPECT_EQ (decodeLumoraMetadataFromJson (c.text, pairs, previous), c.decodes) << c.label;
        if (c.decodes)
        {
            EXPECT_EQ (pairs.getAllKeys(), juce::StringArray ({ "A", "B" }));
            EXPECT_EQ (previous, "Prev");
        }
        else
        {
            EXPECT_EQ (pairs.size(), 0) << c.label;
        }
    }

    juce::StringPairArray pairs;
    juce::String previous;
    // Values need not be JSON strings: the number 42 arrives as the text 42.
    ASSERT_TRUE (decodeLumoraMetadataFromJson (blockText ("", "{\"N\": 42}"), pairs, previous));
    EXPECT_EQ (pairs["N"], "42");
}

TEST (EmbeddedMetadataBlockTests, TheRecordingCodeRuleBlanksMalformedCodes)
{
    using Map = std::unordered_map<juce::String, juce::String>;
    const juce::String longKey = "international standard recording code";
    struct Case { const char* label; Map input; Map expected; };
    // A usable code has 12 characters with no blank among them and no accented letter. USRC
    // 1760783 is 12 long and still fails, so length alone does not decide. A bad ISRC value stays
    // as it was and an empty long key is added beside it; a long key already present is judged by
    // itself, even next to a good ISRC. The UTF-8 literal is split because B to F would otherwise
    // be read as further hex digits of the escape.
    const Case cases[] = {
        { "short source label", { { "ISRC", "Side A" } }, { { "ISRC", "Side A" }, { longKey, "" } } },
        { "valid source code", { { "ISRC", "USRC17607839" } }, { { "ISRC", "USRC17607839" } } },
        { "blank inside", { { "ISRC", "USRC 1760783" } }, { { "ISRC", "USRC 1760783" }, { longKey, "" } } },
        { "blank before", { { "ISRC", " USRC17607839" } }, { { "ISRC", " USRC17607839" }, { longKey, "" } } },
        { "blank after", { { "ISRC", "USRC17607839 " } }, { { "ISRC", "USRC17607839 " }, { longKey, "" } } },
        { "empty source", { { "ISRC", "" } }, { { "ISRC", "" } } },
        { "short long key", { { longKey, "ABC" } }, { { longKey, "" } } },
        { "valid long key", { { longKey, "GBAYE0601498" } }, { { longKey, "GBAYE0601498" } } },
        { "long key wins", { { longKey, "bad" }, { "ISRC", "GBAYE0601498" } }, { { longKey, "" }, { "ISRC", "GBAYE0601498" } } },
        { "non-ASCII letters", { { "ISRC", juce::String (juce::CharPointer_UTF8 ("\xc3\xa9" "BCDEFGHIJKL")) } },
          { { "ISRC", juce::String (juce::CharPointer_UTF8 ("\xc3\xa9" "BCDEFGHIJKL")) }, { longKey, "" } } },
    };

    for (const auto& c : cases)
    {
        auto map = c.input;
        sanitizeIsrcFields (map);
        EXPECT_EQ (map, c.expected) << c.label;

        // A second pass meets the empty long key written by the first and must change nothing.
        auto again = map;
        sanitizeIsrcFields (again);
        EXPECT_EQ (again, map) << c.label << " (applied twice)";
    }
}
