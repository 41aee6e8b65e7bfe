#pragma once

#include <juce_core/juce_core.h>

// A small JSON writer for documents that scripts read: one line, ", " between
// members and elements, ": " after names, raw UTF-8 (only what JSON requires is
// escaped), object members in the order they were added.

namespace lumora::json
{
/** The whole value as single-line JSON text.
    - void, undefined, methods and binary data are written as null;
    - whole-valued doubles keep one decimal (44100.0), other doubles at most 15
      decimal places; numbers that are not finite are written as null;
    - ints and int64s are written as integers. */
juce::String toSingleLineString (const juce::var& value);

/** The same JSON over several lines: every member and element on a line of
    its own, indented two spaces per level; empty containers stay "{}" and
    "[]"; values are written as by toSingleLineString. */
juce::String toMultiLineString (const juce::var& value);

/** A double as JSON writes it (see toSingleLineString). */
juce::String formatDouble (double value);

/** The text as a quoted JSON string. */
juce::String quoteString (const juce::String& text);
} // namespace lumora::json
