/*
 * Feeds regex texts to the complexity screen, which returns an empty string for an accepted
 * pattern and otherwise one rejection message. Messages are compared whole, so their wording and
 * the limits quoted in them are part of what is tested. The accepted shapes matter as much as the
 * rejected ones, since they fix what the screen must not count.
 */
#include <gtest/gtest.h>

#include "lumora_core/utils/SafeRegex.h"

namespace
{
const juce::String kNested ("Pattern contains nested quantifiers that could cause catastrophic backtracking");
const juce::String kWildcards ("Pattern contains multiple unbounded wildcards (.*/.+) which may cause excessive backtracking");
const juce::String kAlternations ("Pattern contains too many alternations (max 20)");
const juce::String kBackReferences ("Pattern contains too many backreferences (max 5)");

juce::String depthMessage (int depth)
{
    return "Pattern rejected: nesting depth " + juce::String (depth) + " exceeds maximum of 3";
}

juce::String alternations (int count)
{
    juce::StringArray parts;
    // Runs up to and including count, because n bars need n + 1 parts: alternations (2) gives
    // "a0|a1|a2".
    for (int i = 0; i <= count; ++i)
        parts.add ("a" + juce::String (i));
    return parts.joinIntoString ("|");
}
} // namespace

TEST (PatternScreen, NestedQuantifiersAreRejected)
{
    // A quantifier inside a quantified group is enough, and "?" and "{2}" count on either side. In
    // "x((a+)b)+c" the inner one sits a level deeper and still counts for the outer group.
    for (const char* pattern : { "(a+)+", "(.*)*", "([^x]+)+", "(a?)+", "(a+)?", "(a+){2}", "(a{2})+", "(a{2,}b)+",
                                 "(?:a+)+", "(\\w+)+", "(\\S+)+", "(\\d{2}:)+", "x((a+)b)+c" })
        EXPECT_EQ (SafeRegex::screenPatternComplexity (pattern), kNested) << pattern;
}

TEST (PatternScreen, HarmlessShapesPass)
{
    // Quantifier signs that are escaped or inside a character class are literals. Unfinished
    // patterns such as "[" or "(a+" pass too: the screen does not judge syntax.
    for (const char* pattern : { "(a)+", "(a|b)+", "(ab)+?", "a+?", "x{2}?", "foo(?=bar)", "(?:(?=foo)foo)+",
                                 "([+*?{}()])+", "[(a?)+]", "[(a+)+]", "[((((]", "\\(a\\+\\)\\+", "(\\+)+", "()+",
                                 "(((a)))+", "(a)(b)(c)(d)", "(((a)))(((b)))", ".*(foo).*", "(.*)_(.*)", ".*x.",
                                 "[.*].*", "\\.*.*", ".*\\.*", "|", "", "[", "(a+", "(a){,5}", "(a{,5})+", "[]a+]+" })
        EXPECT_EQ (SafeRegex::screenPatternComplexity (pattern), "") << pattern;
}

TEST (PatternScreen, DepthWildcardAlternationAndBackReferenceLimits)
{
    struct Case { juce::String pattern; juce::String message; };
    // Depth is reported at its deepest, 5 for five groups, and nested quantifiers take precedence
    // over it. Between nesting and backreferences, the one that comes first in the pattern is
    // reported. An escaped backslash before "1" is no backreference, whereas "\0" counts as one.
    const Case cases[] = {
        { "((((a))))+", depthMessage (4) },
        { "(?:(?:(?:(?:(?:a)))))+", depthMessage (5) },
        { ".*.*", kWildcards },
        { "a.*b.+", kWildcards },
        { "^.*foo.*$", kWildcards },
        { alternations (20), "" },
        { alternations (21), kAlternations },
        { "[|]" + alternations (20), "" },
        { "(a)(b)(c)(d)(e)\\1\\2\\3\\4\\5", "" },
        { "(a)\\1\\2\\3\\4\\5\\0", kBackReferences },
        { "\\\\1\\\\1\\\\1\\\\1\\\\1\\\\1", "" },
        { "(a+)+\\1\\1\\1\\1\\1\\1", kNested },
        { "\\1\\1\\1\\1\\1\\1(a+)+", kBackReferences },
        { "((((a+)+))))", kNested },
    };
    for (const auto& c : cases)
        EXPECT_EQ (SafeRegex::screenPatternComplexity (c.pattern), c.message) << c.pattern;
}

TEST (PatternScreen, LazyModifierOfABoundedQuantifierIsNoQuantifier)
{
    // "{2}?" is lazy; a "?" after a "}" that ends no bounded quantifier is one.
    EXPECT_EQ (SafeRegex::screenPatternComplexity ("(a{2}?)"), "");
    EXPECT_EQ (SafeRegex::screenPatternComplexity ("(x{2}?b)+"), kNested); // "{2}" itself quantifies
    EXPECT_EQ (SafeRegex::screenPatternComplexity ("(\\}?b)+"), kNested);   // escaped "}" then "?"
    EXPECT_EQ (SafeRegex::screenPatternComplexity ("(}?b)+"), kNested);     // lone "}" then "?"
    EXPECT_EQ (SafeRegex::screenPatternComplexity ("(ab)?"), "");
}
