/*
 * Checks an XML reader for untrusted text against fixed expectations and against JUCE's own
 * reader. The element depth scan is tested alone first, then the parser, which hands back a tree,
 * or a null pointer and an error text. Trees are compared as single-line text through treeText, so
 * attributes, text and children all count. Later tests push one limit at a time, such as size,
 * depth or number of attributes, and for size and depth also check that input within the limit
 * still parses.
 */
#include <gtest/gtest.h>

#include "lumora_core/utils/LumoraXml.h"
#include "Support/HangWatchdog.h"

#include <juce_data_structures/juce_data_structures.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <string>

namespace
{
// Each level costs seven characters, three for the start tag and four for the end tag, which is
// the size reserved up front.
juce::String nested (int levels)
{
    std::string text;
    text.reserve ((size_t) levels * 7);

    for (int i = 0; i < levels; ++i)
        text += "<a>";

    for (int i = 0; i < levels; ++i)
        text += "</a>";

    return juce::String (text);
}
} // namespace

TEST (LumoraXml, ElementDepthCountsElementsOnly)
{
    struct Case
    {
        const char* text;
        int depth;
    };

    // Depth is the largest number of elements open at once, a self-closing one included: in the
    // fourth case a is 1, b and c are 2 and d is 3. Declarations, comments, CDATA and quoted
    // attribute values may contain angle brackets without adding a level.
    const Case cases[] = {
        { "", 0 },
        { "<a/>", 1 },
        { "<a></a>", 1 },
        { "<a><b/><c><d x=\"1\"/></c></a>", 3 },
        { "<?xml version=\"1.0\"?><!DOCTYPE a><a/>", 1 },
        { "<a><!-- <b><c><d> --></a>", 1 },
        { "<a><![CDATA[<b><c>]]></a>", 1 },
        { "<a x=\"<b>\" y='/>'><b /></a>", 2 },
        { "<a x=\"1\" / >", 1 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (lumora::xml::measureElementDepth (c.text), c.depth) << c.text;
}

TEST (LumoraXml, DeepNestingIsRefusedBeforeParsing)
{
    EXPECT_NE (lumora::xml::parseUntrusted (nested (64)), nullptr);
    EXPECT_EQ (lumora::xml::parseUntrusted (nested (65)), nullptr);

    // Deep enough to exhaust the stack of a recursive reader.
    const auto deep = nested (200000);
    // A result of 65 means only that the limit of 64 was passed; it is no true count, since the
    // text has 200000 levels.
    EXPECT_EQ (lumora::xml::measureElementDepth (deep), 65) << "scanning stops above the limit";
    EXPECT_EQ (lumora::xml::parseUntrusted (deep), nullptr);

    // Unclosed start tags count as well.
    std::string unclosed;

    for (int i = 0; i < 100000; ++i)
        unclosed += "<a>";

    EXPECT_GT (lumora::xml::measureElementDepth (juce::String (unclosed)), lumora::xml::kMaxElementDepth);
    EXPECT_EQ (lumora::xml::parseUntrusted (juce::String (unclosed)), nullptr);
}

TEST (LumoraXml, PluginDescriptionsParseAsBefore)
{
    juce::PluginDescription description;
    description.name = "Echo";
    description.pluginFormatName = "VST3";
    description.fileOrIdentifier = "/usr/lib/vst3/Echo.vst3";
    description.uniqueId = 1234;

    // Takes a plugin description through a full round: written by JUCE, read by this parser,
    // loaded by JUCE. The identifier strings match only if the fields they are built from survive
    // the trip.
    const auto text = description.createXml()->toString();
    const auto xml = lumora::xml::parseUntrusted (text);
    ASSERT_NE (xml, nullptr);

    juce::PluginDescription read;
    ASSERT_TRUE (read.loadFromXml (*xml));
    EXPECT_EQ (read.createIdentifierString(), description.createIdentifierString());

    EXPECT_EQ (lumora::xml::parseUntrusted ("<not xml"), nullptr);
}

//==============================================================================
namespace
{
/** JUCE's own text of a tree (attributes, children and text elements in order). */
juce::String treeText (const juce::XmlElement* xml)
{
    // A missing tree gets a text of its own, so a refused parse shows up as a mismatch and not as
    // a null dereference. Single-line output keeps layout out of the comparison.
    return xml == nullptr ? juce::String ("<null>") : xml->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
}

juce::String repeatedText (const char* text, int times)
{
    return juce::String::repeatedString (text, times);
}
} // namespace

TEST (LumoraXmlParse, HostileInputsGiveAnErrorOrASoundTree)
{
    // Each row sets either expected or errorPart, and a null expected selects the error branch of
    // the loop below.
    struct Case
    {
        juce::String text;
        const char* expected;    // the tree's text, or null for an error
        const char* errorPart;   // part of the error, when one is expected
    };

    // Character references are accepted up to 0x10FFFF, which the writer gives back in decimal as
    // 1114111; zero, the surrogate 0xD800 and 0x110000 are refused, and so is a twenty-digit
    // number too large for 64 bits. A quote where an attribute name belongs ends the parse as an
    // illegal character, while a quoted bracket is an ordinary value, so that row is read on until
    // the depth limit stops it.
    const Case cases[] = {
        // An instruction followed by text: left out, the text kept.
        { "<a><?x?>b</a>", "<a>b</a>", nullptr },
        { "<a>c<?x?>b</a>", "<a>cb</a>", nullptr },
        // Cut and out-of-range character references.
        { "<a>&#x", nullptr, "illegal character reference" },
        { "<r>&#x", nullptr, "illegal character reference" },
        { "<a>&#", nullptr, "illegal character reference" },
        { "<a>&", nullptr, "unknown entity" },
        { "<a>&#4202396;</a>", nullptr, "illegal character reference" },
        { "<a>&#x110000;</a>", nullptr, "illegal character reference" },
        { "<a>&#xD800;</a>", nullptr, "illegal character reference" },
        { "<a>&#0;</a>", nullptr, "illegal character reference" },
        { "<a>&#99999999999999999999;</a>", nullptr, "illegal character reference" },
        { "<a b=\"&#x\"/>", nullptr, "illegal character reference" },
        { "<a>&#x10FFFF;&#1;&#x41;&AMP;</a>", "<a>&#1114111;&#1;A&amp;</a>", nullptr },
        { juce::String::fromUTF8 ("\xef\xbb\xbf<a/>"), "<a/>", nullptr },
        // Entities of a document type declaration are never expanded.
        { "<!DOCTYPE r [<!ENTITY a \"X&a;\">]><r>&a;</r>", nullptr, "document type" },
        { "<!DOCTYPE r [y z <!ENTITY e \"<a>&amp;e;</a>\">]><r>&e;</r>", nullptr, "document type" },
        { "<r>&a;</r>", nullptr, "unknown entity" },
        { "<r><!ENTITY a \"b\"></r>", nullptr, "not accepted" },
        // A quote inside a tag, then deep nesting.
        { "<p><r '>" + repeatedText ("<a>", 150000), nullptr, "illegal character" },
        { "<p><r a='>'>" + repeatedText ("<a>", 150000), nullptr, "nested too deeply" },
        { repeatedText ("<a>", 100000) + repeatedText ("</a>", 100000), nullptr, "nested too deeply" },
        // Broken structure.
        { "", nullptr, "not enough input" },
        { "just text", nullptr, "no element" },
        { "<a>", nullptr, "unmatched tags" },
        { "<a></b>", nullptr, "does not match" },
        { "<a><!-- open", nullptr, "unterminated comment" },
        { "<a><![CDATA[open", nullptr, "unterminated CDATA" },
        { "<a><?open", nullptr, "unterminated processing instruction" },
        { "<?xml open", nullptr, "malformed header" },
        { "<a b=c/>", nullptr, "quoted value" },
        { "<a b/>", nullptr, "expected '='" },
        { "<a b=\"open/>", nullptr, "unmatched quotes" },
        { "< >", nullptr, "tag name missing" },
        { "<a", nullptr, "unexpected end of input" },
        { "<a></a", nullptr, "malformed end tag" },
        { "<a b=\"1\" b=\"2\"/>", nullptr, "duplicate attribute" },
    };

    lumora::test::HangWatchdog watchdog ("hostile XML inputs");

    for (const auto& c : cases)
    {
        // Starts out non-empty, so the isEmpty check on accepted input also proves that a
        // successful parse clears the caller's string.
        juce::String error ("stale");
        const auto xml = lumora::xml::parseUntrusted (c.text, lumora::untrusted::ReadOptions(), &error);
        const auto shown = c.text.substring (0, 60);

        if (c.expected == nullptr)
        {
            EXPECT_EQ (xml, nullptr) << shown << " gave " << treeText (xml.get());
            EXPECT_TRUE (error.contains (c.errorPart)) << shown << ": " << error;
        }
        else
        {
            EXPECT_EQ (treeText (xml.get()), juce::String (c.expected)) << shown << ": " << error;
            EXPECT_TRUE (error.isEmpty()) << shown << ": " << error;
        }
    }
}

TEST (LumoraXmlParse, WellFormedTextGivesJucesTree)
{
    // JUCE's reader handles each of these correctly; the trees must be the same.
    const char* cases[] = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<a x=\"1\" y='it&apos;s' z=\"&lt;&gt;&quot;&amp;\"/>",
        "<!-- c --><a><b/>  <c>text &amp; more</c>\n  <d>  spaced  </d></a>",
        "<a>one<!-- gap -->two<b/>three</a>",
        "<a>line\r\nnext\rlast</a>",
        "<a v=\"cr\r\nkept\"/>",
        "<a><![CDATA[<raw> & ]]><![CDATA[]]>after</a>",
        "<a>&#32;&#x20;</a>",
        "<a>&#9;x</a>",
        "<a   b = \"1\"\n\tc='2' ></a   >",
        "<ns:a.b-c_d ns:x=\"\xc3\xa4\xe2\x82\xac\"><_1/></ns:a.b-c_d>",
        "<a/>trailing <b> text is ignored",
        "<a>\xf0\x9f\x98\x80</a>",
    };

    for (const auto* text : cases)
    {
        const auto input = juce::String::fromUTF8 (text);
        juce::String error;
        const auto mine = lumora::xml::parseUntrusted (input, lumora::untrusted::ReadOptions(), &error);
        const auto juces = juce::parseXML (input);

        // If JUCE refused the text as well, both sides could read as the same null marker and the
        // comparison would pass without testing anything.
        ASSERT_NE (juces, nullptr) << text;
        EXPECT_EQ (treeText (mine.get()), treeText (juces.get())) << text << ": " << error;
    }
}

TEST (LumoraXmlParse, SaverOutputReadsBackToTheSameTree)
{
    // A large value tree with every kind of property text the savers write.
    juce::ValueTree root ("GRAPH");
    juce::Random random (99);

    for (int i = 0; i < 3000; ++i)
    {
        juce::ValueTree node ("NODE");
        node.setProperty ("id", i, nullptr);
        node.setProperty ("x", random.nextDouble() * 1000.0, nullptr);
        node.setProperty ("big", (juce::int64) 7000000000LL + i, nullptr);
        // Mixes a non-ASCII letter, markup characters, both quotes, tab, line breaks, two further
        // control characters and a code point above 0xFFFF. Each must come back as the same
        // character, whether or not the writer escapes it.
        node.setProperty ("name", juce::String::fromUTF8 ("N\xc3\xa4me <&> \"'\t\r\n\x01\x1f ") + juce::String (i)
                                      + juce::String::charToString ((juce::juce_wchar) 0x1f3b5), nullptr);
        node.setProperty ("customData", "__lumora_custom_json__:{\"a\": [1, \"<b>\"]}", nullptr);

        juce::MemoryBlock blob;
        for (int b = 0; b < 64; ++b)
            blob.append (&b, 1);
        node.setProperty ("blob", juce::var (blob), nullptr);

        juce::ValueTree child ("PARAM");
        child.setProperty ("value", 0.5 + i, nullptr);
        node.appendChild (child, nullptr);
        root.appendChild (node, nullptr);
    }

    const auto xml = root.createXml();
    ASSERT_NE (xml, nullptr);

    // The first format has a header and line breaks, the second neither. Both must lead to the
    // same tree, so white space used for layout may not turn into text elements.
    for (const auto& format : { juce::XmlElement::TextFormat(), juce::XmlElement::TextFormat().singleLine().withoutHeader() })
    {
        const auto text = xml->toString (format);
        juce::String error;
        const auto parsed = lumora::xml::parseUntrusted (text, lumora::untrusted::ReadOptions(), &error);
        ASSERT_NE (parsed, nullptr) << error;

        EXPECT_EQ (treeText (parsed.get()), treeText (xml.get()));
        // Attribute values come back as strings while root holds numbers, so this relies on the
        // converting comparison of juce::var.
        EXPECT_TRUE (juce::ValueTree::fromXml (*parsed).isEquivalentTo (root));
    }
}

TEST (LumoraXmlParse, LimitsNameTheSubjectAndTheFileAndCannotBeRaisedTooFar)
{
    lumora::untrusted::ReadOptions options;
    options.maxBytes = 1024 * 1024;
    options.sourceName = "/presets/a.xml";

    // The two tags add seven bytes to the 1048576 allowed, so the document is too large by just
    // those 1048583 - 1048576 bytes.
    const auto big = "<a>" + repeatedText ("x", 1024 * 1024) + "</a>";
    juce::String error;

    EXPECT_EQ (lumora::xml::parseUntrusted (big, options, &error), nullptr);
    EXPECT_EQ (error, "Preset is larger than 1 MB (/presets/a.xml)");

    options.maxBytes = lumora::untrusted::kDefaultMaxBytes;
    EXPECT_NE (lumora::xml::parseUntrusted (big, options, &error), nullptr) << error;

    const auto nestedText = [] (int levels) { return repeatedText ("<a>", levels) + repeatedText ("</a>", levels); };

    EXPECT_EQ (lumora::xml::parseUntrusted (nestedText (65), options, &error), nullptr);
    EXPECT_EQ (error, "Preset is nested too deeply (more than 64 levels) (/presets/a.xml)");

    // Trees are taken apart recursively, so no caller gets one deeper than the ceiling.
    options.maxDepth = 1000000;
    // The request for 1000000 levels is cut down to kHardDepthCeiling: that depth still parses and
    // one more level does not.
    EXPECT_NE (lumora::xml::parseUntrusted (nestedText (lumora::untrusted::kHardDepthCeiling), options, &error), nullptr) << error;
    EXPECT_EQ (lumora::xml::parseUntrusted (nestedText (lumora::untrusted::kHardDepthCeiling + 1), options, &error), nullptr);
    EXPECT_TRUE (error.contains ("nested too deeply")) << error;

    // Children are linked in constant time each: a wide element is no slower per child.
    std::string wide ("<a>");
    for (int i = 0; i < 200000; ++i)
        wide += "<b/>";
    wide += "</a>";

    const auto wideTree = lumora::xml::parseUntrusted (juce::String (wide), options, &error);
    ASSERT_NE (wideTree, nullptr) << error;
    EXPECT_EQ (wideTree->getNumChildElements(), 200000);
}

TEST (LumoraXmlParse, AttributeFloodsAreRefused)
{
    juce::String manyNames ("<a>");
    // Each element carries a single attribute with a name of its own, so only the number of
    // different names, ten above the limit, can cause the refusal.
    for (int i = 0; i < lumora::untrusted::kMaxDistinctNames + 10; ++i)
        manyNames << "<b n" << i << "=\"\"/>";
    manyNames << "</a>";

    juce::String error;
    EXPECT_EQ (lumora::xml::parseUntrusted (manyNames, lumora::untrusted::ReadOptions(), &error), nullptr);
    EXPECT_TRUE (error.contains ("too many different attribute names")) << error;

    // Elements with very many attributes: setting each walks those already there.
    std::string wide ("<r>");
    // Four elements with 3500 attributes each make 14000. The names n0 to n3499 repeat in each
    // element, so the limit on different names is not what stops this text. Adding 3500 attributes
    // one by one walks past 3500 * 3499 / 2 earlier ones, about six million steps per element.
    for (int element = 0; element < 4; ++element)
    {
        wide += "<a";
        for (int i = 0; i < 3500; ++i)
            wide += " n" + std::to_string (i) + "=\"\"";
        wide += "/>";
    }
    wide += "</r>";

    EXPECT_EQ (lumora::xml::parseUntrusted (juce::String (wide), lumora::untrusted::ReadOptions(), &error), nullptr);
    EXPECT_TRUE (error.contains ("too many attributes")) << error;

    // The inner search finds the second element and the outer one the third, where the text is cut
    // and closed again. The 7000 attributes left are accepted, which shows that the limit counts
    // across elements and not per element.
    const auto firstTwo = wide.substr (0, wide.find ("<a", wide.find ("<a", 4) + 2)) + "</r>";
    const auto accepted = lumora::xml::parseUntrusted (juce::String (firstTwo), lumora::untrusted::ReadOptions(), &error);
    ASSERT_NE (accepted, nullptr) << error;
    EXPECT_EQ (accepted->getChildElement (1)->getNumAttributes(), 3500);
}
