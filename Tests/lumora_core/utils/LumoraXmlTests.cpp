#include <gtest/gtest.h>

#include "lumora_core/utils/LumoraXml.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <string>

namespace
{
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

    const auto text = description.createXml()->toString();
    const auto xml = lumora::xml::parseUntrusted (text);
    ASSERT_NE (xml, nullptr);

    juce::PluginDescription read;
    ASSERT_TRUE (read.loadFromXml (*xml));
    EXPECT_EQ (read.createIdentifierString(), description.createIdentifierString());

    EXPECT_EQ (lumora::xml::parseUntrusted ("<not xml"), nullptr);
}
