/*
 * Tests how token values and file names are checked and cleaned of path parts, shell characters
 * and names reserved by Windows. Tables of inputs run through a check that only reports, and
 * through cleaners for single values, single path components and whole relative paths. The
 * whole-path cleaner refuses dot segments outright and otherwise works segment by segment.
 */
#include <gtest/gtest.h>

#include "lumora_core/utils/FileNameSanitizing.h"

namespace
{
juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}
} // namespace

// Reasons depend on the order of the checks: the first value also holds slashes but is reported
// for '..', and $(whoami) is reported for '$' rather than its bracket.
TEST (TokenValueSafety, UnsafeValuesAreRefusedWithTheFirstFailingReason)
{
    struct Case { juce::String value; const char* reason; };
    const Case cases[] = {
        { "../../../etc/passwd", "contains path traversal pattern '..'" },
        { "C:\\Windows\\System32", "contains Windows drive letter" },
        { utf8 ("\xc3\xa9:x"), "contains Windows drive letter" }, // a letter of another script
        { "/etc/passwd", "contains absolute path" },
        { "~/x", "contains absolute path" },
        { "; rm -rf /", "contains shell metacharacter ';'" },
        { "$(whoami)", "contains shell metacharacter '$'" },
        { "`id`", "contains shell metacharacter '`'" },
        { "a{b}", "contains shell metacharacter '{'" },
        { "wow!", "contains shell metacharacter '!'" },
    };
    for (const auto& c : cases)
    {
        juce::String reason ("unchanged");
        EXPECT_FALSE (LumoraUtils::isTokenValueSafe (c.value, reason)) << c.value;
        EXPECT_EQ (reason, juce::String (c.reason)) << c.value;
    }
}

TEST (TokenValueSafety, SafeValuesLeaveTheReasonUntouched)
{
    for (const juce::String& value : { juce::String ("safe_value"), juce::String ("My Project 2"), juce::String(), utf8 ("caf\xc3\xa9") })
    {
        juce::String reason ("unchanged");
        EXPECT_TRUE (LumoraUtils::isTokenValueSafe (value, reason)) << value;
        EXPECT_EQ (reason, "unchanged");
    }
}

TEST (TokenValueSafety, OverlongZeroInsideTheBytesCountsAsNullByte)
{
    // C0 80 is a two-byte form of the zero character, so the text runs on to b and only the final
    // plain 0 ends it. The casts are needed because 0xC0 does not fit a signed char in a braced
    // list.
    const char bytes[] = { 'a', char (0xC0), char (0x80), 'b', 0 };
    const auto value = juce::String (juce::CharPointer_UTF8 (bytes));
    juce::String reason;
    EXPECT_FALSE (LumoraUtils::isTokenValueSafe (value, reason));
    EXPECT_EQ (reason, "contains null byte");
}

TEST (TokenValueSanitizing, CleanedValuesCarryNoSeparatorsTraversalOrMetacharacters)
{
    struct Case { juce::String in; juce::String out; };
    // Refused characters are removed, not replaced, so a tab or line break joins its neighbours. A
    // run of dots shrinks to one, as in a...b, and dots and spaces at either end are trimmed.
    const Case cases[] = {
        { "../../../etc/passwd", "etcpasswd" },
        { "a...b", "a.b" },
        { "....", "" },
        { " . name . ", "name" },
        { "Track (Remix)", "Track Remix" },
        { "a.*.b", "a..b" },
        { utf8 ("test_\xc3\xa9\xc3\xa0\xc3\xbc_end"), utf8 ("test_\xc3\xa9\xc3\xa0\xc3\xbc_end") },
        { "a\tb\nc\rd", "abcd" },
        { "C:\\x", "Cx" },
        { "~home", "~home" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (LumoraUtils::sanitizeTokenValue (c.in), c.out) << c.in;
}

TEST (ComponentSanitizing, SpacesDotsAndRefusedCharacters)
{
    struct Case { juce::String in; bool preserveSpaces; juce::String out; };
    // Without preserveSpaces each space becomes its own underscore, so two give two. A trailing
    // dot is dropped, while a leading dot stays once the space before it is trimmed.
    const Case cases[] = {
        { "My  Track", true, "My  Track" },
        { "My  Track", false, "My__Track" },
        { "trailing_dot.", true, "trailing_dot" },
        { "bad*name?char", true, "badnamechar" },
        { "<>:|?*\"", true, "" },
        { " .lead", true, ".lead" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (LumoraUtils::sanitizeComponent (c.in, c.preserveSpaces), c.out) << c.in;
}

TEST (ComponentSanitizing, WindowsDeviceNamesGetAnUnderscoreInFront)
{
    struct Case { const char* in; const char* out; };
    // Matching ignores case and looks past an extension, so nul.wav is prefixed like CON. A longer
    // name that merely starts the same, such as CONSOLE or LPT10, stays as it is.
    const Case cases[] = {
        { "CON", "_CON" }, { "nul.wav", "_nul.wav" }, { "LPT9", "_LPT9" }, { "CON.txt", "_CON.txt" },
        { "con.tar.gz", "_con.tar.gz" }, { "CON.a.b.c", "CON.a.b.c" }, { "COM0", "COM0" },
        { "CONSOLE", "CONSOLE" }, { "LPT10", "LPT10" }, { "Output_1", "Output_1" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (LumoraUtils::sanitizeFilenameComponent (c.in, true), juce::String (c.out)) << c.in;
}

TEST (ResolvedFilenameSanitizing, DotSegmentsAreRefusedAndOtherSegmentsCleaned)
{
    struct Case { juce::String in; bool preserveSpaces; juce::String out; bool modified; bool rejected; juce::String error; };
    // A refusal returns an empty filename with wasModified false and the reason in error. An input
    // such as *** also ends up empty but is not rejected, so callers have to test for an empty
    // name as well.
    const Case cases[] = {
        { "a/../b", true, "", false, true, "filename template contains path-traversal segment '..'" },
        { "./x", true, "", false, true, "filename template contains path-traversal segment '.'" },
        { "/abs/name", true, "abs/name", true, false, "" },
        { "a\\b", true, "a/b", true, false, "" },
        { "dir//name", true, "dir/name", true, false, "" },
        { "***", true, "", true, false, "" },
        { "Mix/Take 1", false, "Mix/Take_1", true, false, "" },
        { "plain", true, "plain", false, false, "" },
        { "", true, "", false, false, "" },
        { "x/nul", true, "x/_nul", true, false, "" },
    };
    for (const auto& c : cases)
    {
        const auto r = LumoraUtils::sanitizeResolvedFilenameTemplate (c.in, c.preserveSpaces);
        EXPECT_EQ (r.filename, c.out) << c.in;
        EXPECT_EQ (r.wasModified, c.modified) << c.in;
        EXPECT_EQ (r.rejected, c.rejected) << c.in;
        EXPECT_EQ (r.error, c.error) << c.in;
    }
}
