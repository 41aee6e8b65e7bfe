#pragma once

#include <juce_core/juce_core.h>

/** The outcome of cleaning a resolved file-name template as a whole. */
struct FilenameSanitizeResult
{
    juce::String filename;     // clean segments joined with "/"; empty when rejected
    juce::String error;        // why the text was rejected
    bool wasModified = false;  // the cleaned text differs from the text given
    bool rejected = false;     // a "." or ".." segment: the text must not be used
};

/** Character rules for text from outside (token values, file names, folders)
    that ends up in output names. Every function is pure and thread-safe. */
namespace LumoraUtils
{
/** Whether a value may be stored or used unchanged; on false, `reason` gets
    the message (it is left untouched on true). */
bool isTokenValueSafe (const juce::String& value, juce::String& reason);

/** The cleaned form of a token value: no separators, colons or shell
    metacharacters, no ".." pairs, no leading or trailing spaces and dots. */
juce::String sanitizeTokenValue (const juce::String& value);

/** One path component: the cleaning of sanitizeTokenValue, spaces turned
    into "_" unless preserveSpaces, trailing spaces and dots and leading
    spaces trimmed. */
juce::String sanitizeComponent (const juce::String& value, bool preserveSpaces);

/** One file-name component: sanitizeComponent plus a "_" in front of a
    Windows device name. */
juce::String sanitizeFilenameComponent (const juce::String& value, bool preserveSpaces);

/** Splits a resolved file-name template at separators, refuses "." and ".."
    segments and cleans every other segment. */
FilenameSanitizeResult sanitizeResolvedFilenameTemplate (const juce::String& text, bool preserveSpaces);

/** CON, PRN, AUX, NUL, COM1..COM9 and LPT1..LPT9 (letter case ignored), with
    one extension stripped first. */
bool isWindowsReservedName (const juce::String& name);
} // namespace LumoraUtils
