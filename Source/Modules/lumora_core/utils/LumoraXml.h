#pragma once

#include "lumora_core/utils/UntrustedText.h"

#include <juce_core/juce_core.h>

#include <memory>

// The entry point for XML text that the program did not write itself (plug-in
// descriptions carried inside presets and graph payloads).
//
// juce::XmlDocument reads nested elements recursively and has no bound, expands
// entities of a document type declaration without limit, can loop for ever on a
// processing instruction inside text and reads past the end of a cut character
// reference. parseUntrusted builds the same tree with a reader of its own:
// iterative (open elements live on an explicit stack), bounded by the bytes of
// the text, with a depth and a size limit and no entities beyond the predefined
// ones and character references. Every XML parse of outside text goes through here.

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

/** The tree juce::parseXML gives for the text (see above for what is refused),
    or null. `options.maxDepth` 0 means kMaxElementDepth; no limit goes above
    untrusted::kHardDepthCeiling. On failure `error`, when given, receives the
    reason ("Preset is nested too deeply ...", "Preset is larger than 64 MB",
    "line:column: ..."), naming options.sourceName when set; it is cleared on success. */
std::unique_ptr<juce::XmlElement> parseUntrusted (const juce::String& text, const untrusted::ReadOptions& options,
                                                  juce::String* error = nullptr);

/** parseUntrusted with the default options and the given depth limit. */
std::unique_ptr<juce::XmlElement> parseUntrusted (const juce::String& text, int maxDepth = kMaxElementDepth);
} // namespace lumora::xml
