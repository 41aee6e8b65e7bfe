#pragma once

#include <juce_core/juce_core.h>

#include <memory>

// The entry point for XML text that the program did not write itself (plug-in
// descriptions carried inside presets and graph payloads).
//
// juce::XmlDocument reads nested elements recursively and has no bound, so
// deeply nested text exhausts the call stack. parseUntrusted measures the
// element nesting of the text first and refuses anything deeper than the limit.

namespace lumora::xml
{
/** Deepest element level accepted by default; the root element is level 1. */
inline constexpr int kMaxElementDepth = 64;

/** The deepest element level of XML text, found without parsing it: every start
    tag opens a level, every end tag and every self-closing tag's end closes one.
    Markup inside comments, CDATA sections, processing instructions, declarations
    and quoted attribute values is not counted. The text is not checked for
    validity. Scanning stops once a level above `stopAbove` is reached. */
int measureElementDepth (const juce::String& text, int stopAbove = kMaxElementDepth) noexcept;

/** juce::parseXML for untrusted text: null for text nested deeper than
    `maxDepth` (refused before any parsing) and for text that does not parse. */
std::unique_ptr<juce::XmlElement> parseUntrusted (const juce::String& text, int maxDepth = kMaxElementDepth);
} // namespace lumora::xml
