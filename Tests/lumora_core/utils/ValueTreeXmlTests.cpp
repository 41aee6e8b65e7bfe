/*
 * Tests writing a ValueTree as XML and reading it back, including names and characters that XML
 * does not allow. Trees go through valueTreeToXml and real text into valueTreeFromUntrustedXml,
 * which hands back an invalid tree and a reason when it refuses the text. Binary properties travel
 * in attributes whose names start with "base64:", and a value that can't be read as such stays a
 * text property under its full name.
 */
#include <gtest/gtest.h>

#include "Support/HangWatchdog.h"
#include "lumora_core/utils/ValueTreeXml.h"

using LumoraSerialization::valueTreeFromUntrustedXml;
using LumoraSerialization::valueTreeFromXml;
using LumoraSerialization::valueTreeToXml;

namespace
{
// Appends the first byte of i as it lies in memory. On a little-endian machine the values count up
// from 0 and wrap after 255, so longer blocks repeat.
juce::MemoryBlock bytes (int count)
{
    juce::MemoryBlock block;
    for (int i = 0; i < count; ++i)
        block.append (&i, 1);
    return block;
}

// Goes through text and not just the element, so escaping and parsing are part of what is tested.
juce::ValueTree readBack (const juce::ValueTree& tree)
{
    const auto xml = valueTreeToXml (tree);
    EXPECT_NE (xml, nullptr);
    juce::String error;
    auto read = valueTreeFromUntrustedXml (xml->toString(), {}, &error);
    EXPECT_TRUE (error.isEmpty()) << error;
    return read;
}
} // namespace

TEST (ValueTreeXml, NamesNoXmlReaderTakesSurviveTheRoundTrip)
{
    juce::ValueTree root ("my type");
    root.setProperty ("plain", 1, nullptr);
    root.setProperty ("my key", "spaced", nullptr);
    root.setProperty ("$$origKeys$$", "__lumora_custom_json__:{\"__k_6d79206b6579\": \"my key\"}", nullptr);
    root.setProperty ("__x_41", "looks encoded", nullptr);
    // The name looks like a binary attribute and "3.AAAA" is a valid three-byte block, so the
    // value alone can't tell it from a real one. It must still return as text.
    root.setProperty ("base64:fake", "3.AAAA", nullptr);
    // The name starts with a digit, and the value mixes markup, quotes, line breaks and the
    // control character 1, which XML 1.0 can't hold even as a reference.
    root.setProperty ("1st", juce::String::fromUTF8 ("\xc3\xa4 <&> \"'\t\n\x01"), nullptr);
    root.setProperty ("blob", bytes (100), nullptr);
    root.setProperty ("odd blob", bytes (3), nullptr);

    auto parent = root;
    for (int level = 0; level < 50; ++level)
    {
        juce::ValueTree child (level % 2 == 0 ? "a b" : "NODE");
        child.setProperty ("level", level, nullptr);
        parent.appendChild (child, nullptr);
        parent.appendChild (juce::ValueTree ("sibling"), nullptr);
        // parent is a handle to a shared node, so this moves one level down while root stays at
        // the top. The result is a chain of 50 nodes with a sibling beside each.
        parent = child;
    }

    // JUCE's own form of such a tree is not readable XML at all.
    EXPECT_EQ (juce::parseXML (root.toXmlString()), nullptr);

    const auto read = readBack (root);
    EXPECT_TRUE (read.isEquivalentTo (root)) << read.toXmlString();
    // Comparing vars can convert between kinds, so the kinds of these two properties are checked
    // separately.
    EXPECT_TRUE (read["blob"].isBinaryData());
    EXPECT_TRUE (read["base64:fake"].isString());
}

TEST (ValueTreeXml, Base64AttributesAreReadWithTheCheckedReader)
{
    // Stays in scope until the test ends, so it spans all the reads below.
    lumora::test::HangWatchdog watchdog ("reading base64 attributes");

    struct Case
    {
        const char* value;
        bool binary; // a binary property "blob", else the text property "base64:blob"
    };

    // The counts are negative, too large for the text or missing. "2147483647.AAAA" promises about
    // two billion bytes, but four characters carry three. "0." is a correct empty block.
    const Case cases[] = {
        { "-1.", false },
        { "-1.AAAA", false },
        { "99999999999999999999.A", false },
        { "2147483647.AAAA", false },
        { "abc", false },
        { "", false },
        { "0.", true },
    };

    for (const auto& c : cases)
    {
        const auto text = juce::String ("<T base64:blob=\"") + c.value + "\"/>";
        juce::String error;
        const auto tree = valueTreeFromUntrustedXml (text, {}, &error);
        // A bad attribute does not refuse the whole document: the tree is valid and keeps the
        // original text.
        ASSERT_TRUE (tree.isValid()) << c.value << ": " << error;

        if (c.binary)
        {
            EXPECT_TRUE (tree["blob"].isBinaryData()) << c.value;
        }
        else
        {
            EXPECT_FALSE (tree.hasProperty ("blob")) << c.value;
            EXPECT_EQ (tree["base64:blob"].toString(), juce::String (c.value)) << c.value;
        }
    }

    // JUCE's own writer's form reads back as the block it was.
    juce::ValueTree original ("T");
    original.setProperty ("blob", bytes (1000), nullptr);
    const auto read = valueTreeFromUntrustedXml (original.toXmlString());
    ASSERT_TRUE (read["blob"].isBinaryData());
    EXPECT_EQ (*read["blob"].getBinaryData(), bytes (1000));
}

TEST (ValueTreeXml, RefusedTextGivesAnInvalidTreeAndTheReason)
{
    juce::String error;
    // The text ends inside a character reference, so the reader must report it and not run past
    // the end.
    EXPECT_FALSE (valueTreeFromUntrustedXml ("<a>&#x", {}, &error).isValid());
    EXPECT_TRUE (error.contains ("illegal character reference")) << error;

    // An invalid tree has no element to write, so the result is null.
    EXPECT_FALSE (valueTreeToXml ({}));
    // createTextElement returns an element the caller owns, hence the unique_ptr. A text element
    // has no tag to become a node type, so no tree comes of it.
    const std::unique_ptr<juce::XmlElement> text (juce::XmlElement::createTextElement ("t"));
    EXPECT_FALSE (valueTreeFromXml (*text).isValid());
}
