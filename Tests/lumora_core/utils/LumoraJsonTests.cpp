#include <gtest/gtest.h>

#include "lumora_core/utils/LumoraJson.h"

using lumora::json::exceedsNestingDepth;
using lumora::json::kMaxNestingDepth;
using lumora::json::measureNestingDepth;
using lumora::json::parseUntrusted;

namespace
{
juce::String repeated (const char* text, int times)
{
    return juce::String::repeatedString (text, times);
}

/** `levels` arrays inside each other, the innermost holding `inner` (may be empty). */
juce::String nestedArrays (int levels, const juce::String& inner = {})
{
    return repeated ("[", levels) + inner + repeated ("]", levels);
}
} // namespace

TEST (LumoraJsonDepth, MeasuresValueLevelsOutsideStrings)
{
    struct Case
    {
        const char* text;
        int depth;
    };

    const Case cases[] = {
        { "", -1 },
        { "  \n\t ", -1 },
        { "5", 0 },
        { "[]", 0 },
        { "[1]", 1 },
        { "{}", 0 },
        { R"({"a": 1})", 1 },
        { R"({"a": [1, {"b": 2}]})", 3 },
        { R"([[], [[]], 1])", 2 },
        // Brackets inside strings do not count, escapes included.
        { R"(["[[[[", "{{{{"])", 1 },
        { R"(["\"[[[", 1])", 1 },
        { R"(["\\", [1]])", 2 },
        { R"({"[[[": "]]]]]]"})", 1 },
        // JUCE's reader also takes single-quoted strings.
        { R"(['[[[', 1])", 1 },
        { R"(["it's [", [2]])", 2 },
        // Stray closing brackets never make the count negative.
        { "]]]][1]", 1 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (measureNestingDepth (juce::String::fromUTF8 (c.text)), c.depth) << c.text;
}

TEST (LumoraJsonDepth, MultiByteTextDoesNotConfuseTheScan)
{
    const auto text = juce::String::fromUTF8 ("{\"n\u00e4me\": [\"\u00fc[\u20ac\", {\"\U0001F600\": 1}]}");
    EXPECT_EQ (measureNestingDepth (text), 3);
}

TEST (LumoraJsonDepth, StopsEarlyAtTheLimit)
{
    const auto text = nestedArrays (100000);
    EXPECT_EQ (measureNestingDepth (text, 10), 11);
    EXPECT_TRUE (exceedsNestingDepth (text));
    EXPECT_FALSE (exceedsNestingDepth (nestedArrays (kMaxNestingDepth + 1)));
}

TEST (LumoraJsonParse, HundredThousandOpenBracketsAreRefusedWithoutCrashing)
{
    for (const auto& text : { repeated ("[", 100000), nestedArrays (100000), repeated ("{\"a\":", 100000) })
    {
        juce::var out { 42 };
        juce::String error;

        EXPECT_FALSE (parseUntrusted (text, out, &error));
        EXPECT_TRUE (out.isVoid());
        EXPECT_TRUE (error.contains ("128")) << error;
        EXPECT_TRUE (parseUntrusted (text).isVoid());
    }
}

TEST (LumoraJsonParse, BracketsInsideStringsAreNotNesting)
{
    const auto brackets = repeated ("[", 5000) + repeated ("{", 5000);
    const auto text = "[\"" + brackets + "\", \"\\\"" + brackets + "\"]";

    juce::var out;
    juce::String error;
    ASSERT_TRUE (parseUntrusted (text, out, &error)) << error;
    EXPECT_TRUE (error.isEmpty());

    ASSERT_TRUE (out.isArray());
    ASSERT_EQ (out.size(), 2);
    EXPECT_EQ (out[0].toString(), brackets);
    EXPECT_EQ (out[1].toString(), "\"" + brackets);
}

TEST (LumoraJsonParse, LimitIsOnTheDeepestValueLevel)
{
    struct Case
    {
        juce::String text;
        bool accepted;
    };

    // The root array is level 0, so 129 nested arrays put an empty one at level 128.
    const Case cases[] = {
        { nestedArrays (kMaxNestingDepth + 1), true },
        { nestedArrays (kMaxNestingDepth + 2), false },
        { nestedArrays (kMaxNestingDepth, "1"), true },
        { nestedArrays (kMaxNestingDepth + 1, "1"), false },
        { nestedArrays (kMaxNestingDepth + 1, "\"\""), false },
    };

    for (const auto& c : cases)
    {
        juce::var out;
        EXPECT_EQ (parseUntrusted (c.text, out), c.accepted) << c.text.length();
        EXPECT_EQ (out.isArray(), c.accepted);
    }
}

TEST (LumoraJsonParse, CustomLimit)
{
    juce::var out;
    EXPECT_TRUE (parseUntrusted ("[[1]]", out, nullptr, 2));
    EXPECT_FALSE (parseUntrusted ("[[[1]]]", out, nullptr, 2));
}

TEST (LumoraJsonParse, BehavesLikeJuceReaderOtherwise)
{
    juce::var out;
    juce::String error;

    ASSERT_TRUE (parseUntrusted (R"({"a": [1, 2.5, "x", true, null], "b": {"c": -3}})", out, &error)) << error;
    EXPECT_EQ (juce::JSON::toString (out, true),
               juce::JSON::toString (juce::JSON::parse (R"({"a": [1, 2.5, "x", true, null], "b": {"c": -3}})"), true));
    EXPECT_TRUE (out["a"][0].isInt());
    EXPECT_TRUE (out["a"][1].isDouble());

    // Broken text and a bare value at the top fail with JUCE's message.
    for (const auto* bad : { "{\"a\": ", "[1, 2", "5", "\"text\"", "{a: 1}" })
    {
        out = 1;
        EXPECT_FALSE (parseUntrusted (bad, out, &error)) << bad;
        EXPECT_TRUE (out.isVoid());
        EXPECT_TRUE (error.isNotEmpty()) << bad;
    }
}
