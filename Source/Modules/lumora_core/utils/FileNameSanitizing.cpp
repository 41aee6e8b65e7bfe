/*
 * Decides whether text may go into output names and rewrites it when it may not go in as it
 * stands. The sanitize functions build on one another: dropUnsafeCharacters removes characters,
 * the trim helpers clean the ends, sanitizeFilenameComponent adds the device-name guard, and
 * sanitizeResolvedFilenameTemplate applies that to the segments of a joined name. isTokenValueSafe
 * stands apart: it reports the first rule a value breaks and leaves the value alone.
 */
#include "lumora_core/utils/FileNameSanitizing.h"

namespace LumoraUtils
{
namespace
{
bool isRemovedCharacter (juce::juce_wchar c)
{
    if (c < 32)
        return true;

    switch (c)
    {
        case '!': case '"': case '$': case '&': case '(': case ')': case '*': case '/':
        case ':': case ';': case '<': case '>': case '?': case '[': case '\\': case ']':
        case '`': case '{': case '|': case '}':
            return true;
        default:
            return false;
    }
}

/** Drops removed characters and "." pairs; optionally turns spaces into "_". */
juce::String dropUnsafeCharacters (const juce::String& value, bool spacesToUnderscores)
{
    juce::String result;
    result.preallocateBytes (value.getNumBytesAsUTF8());

    auto p = value.getCharPointer();
    while (! p.isEmpty())
    {
        const auto c = p.getAndAdvance();

        // Dots go two at a time, so an odd one stays: "a..b" becomes "ab" and "a...b" becomes
        // "a.b".
        if (c == '.' && *p == '.')
        {
            ++p; // the pair goes together
            continue;
        }

        if (isRemovedCharacter (c))
            continue;

        result += (spacesToUnderscores && c == ' ') ? juce::juce_wchar ('_') : c;
    }
    return result;
}

juce::String trimEnd (const juce::String& s, bool dotsToo)
{
    int end = s.length();
    while (end > 0 && (s[end - 1] == ' ' || (dotsToo && s[end - 1] == '.')))
        --end;
    return s.substring (0, end);
}

juce::String trimStart (const juce::String& s, bool dotsToo)
{
    int start = 0;
    const int length = s.length();
    while (start < length && (s[start] == ' ' || (dotsToo && s[start] == '.')))
        ++start;
    return s.substring (start);
}

/** The part before the last "." when there is one and it is not empty. */
juce::String withoutOneExtension (const juce::String& s)
{
    // A dot at index 0 does not count, so ".con" stays whole while "con.txt" gives "con".
    const int dot = s.lastIndexOfChar ('.');
    if (dot > 0)
        return s.substring (0, dot);
    return s;
}

const juce::String& dangerousChars()
{
    static const juce::String chars ("`$;|&<>(){}[]!");
    return chars;
}
} // namespace

bool isTokenValueSafe (const juce::String& value, juce::String& reason)
{
    if (value.contains (".."))
    {
        reason = "contains path traversal pattern '..'";
        return false;
    }

    if (value.length() >= 2 && value[1] == ':' && juce::CharacterFunctions::isLetter (value[0]))
    {
        reason = "contains Windows drive letter";
        return false;
    }

    if (value.startsWithChar ('/') || value.startsWithChar ('~'))
    {
        reason = "contains absolute path";
        return false;
    }

    // The outer loop runs over the forbidden set, so the character named in the reason follows the
    // order of that set: "a&b$c" reports "$".
    for (auto p = dangerousChars().getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        if (value.containsChar (c))
        {
            reason = juce::String ("contains shell metacharacter '") + juce::String::charToString (c) + "'";
            return false;
        }
    }

    // A juce::String ends at its first zero character, so a code 0 can only
    // come from a malformed sequence that decodes to zero.
    for (auto p = value.getCharPointer(); ! p.isEmpty();)
    {
        if (p.getAndAdvance() == 0)
        {
            reason = "contains null byte";
            return false;
        }
    }

    return true;
}

juce::String sanitizeTokenValue (const juce::String& value)
{
    return trimStart (trimEnd (dropUnsafeCharacters (value, false), true), true);
}

juce::String sanitizeComponent (const juce::String& value, bool preserveSpaces)
{
    // Underscores are put in before the trimming, so without preserveSpaces outer spaces survive
    // as "_": " a " gives "_a_", but "a" when the flag is set.
    return trimStart (trimEnd (dropUnsafeCharacters (value, ! preserveSpaces), true), false);
}

juce::String sanitizeFilenameComponent (const juce::String& value, bool preserveSpaces)
{
    const auto s = sanitizeComponent (value, preserveSpaces);
    // One extension is stripped here and another inside isWindowsReservedName, so "con.tar.gz" is
    // caught too and becomes "_con.tar.gz".
    if (isWindowsReservedName (withoutOneExtension (s)))
        return "_" + s;
    return s;
}

bool isWindowsReservedName (const juce::String& name)
{
    const auto base = withoutOneExtension (name).toUpperCase();

    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL")
        return true;

    if (base.length() == 4)
    {
        const auto prefix = base.substring (0, 3);
        const auto digit = base[3];
        return (prefix == "COM" || prefix == "LPT") && digit >= '1' && digit <= '9';
    }
    return false;
}

FilenameSanitizeResult sanitizeResolvedFilenameTemplate (const juce::String& text, bool preserveSpaces)
{
    FilenameSanitizeResult result;
    if (text.isEmpty())
        return result;

    juce::StringArray segments;
    segments.addTokens (text.replaceCharacter ('\\', '/'), "/", {});

    juce::StringArray kept;
    for (const auto& segment : segments)
    {
        if (segment.isEmpty())
            continue;

        // This test has to come before the cleaning, which would turn ".." into an empty segment
        // and drop it without a rejection.
        if (segment == "." || segment == "..")
        {
            result.rejected = true;
            result.error = "filename template contains path-traversal segment '" + segment + "'";
            result.filename = {};
            return result;
        }

        const auto cleaned = sanitizeFilenameComponent (segment, preserveSpaces);
        if (cleaned != segment)
            result.wasModified = true;
        if (cleaned.isNotEmpty())
            kept.add (cleaned);
    }

    if (! kept.isEmpty())
    {
        result.filename = kept.joinIntoString ("/");
        // Catches changes made by the splitting alone: "a//b" has clean segments yet comes out as
        // "a/b".
        if (result.filename != text)
            result.wasModified = true;
    }
    else
    {
        result.wasModified = true;
    }
    return result;
}
} // namespace LumoraUtils
