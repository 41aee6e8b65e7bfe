#pragma once

#include <juce_core/juce_core.h>

#include <limits>

// The one entry point for JSON text that the program did not build itself
// (preset files, graph payloads, JSON text stored inside value trees, answers of
// outside services).
//
// juce::JSON::parse recurses once per nested array or object and has no bound,
// so deeply nested text exhausts the call stack. parseUntrusted first measures
// the nesting of the text without parsing it and refuses anything deeper than
// the limit; only then does it hand the text to JUCE's reader. Every JSON parse
// of the program goes through here.

namespace lumora::json
{
/** Deepest value level accepted by default; the root value is level 0. */
inline constexpr int kMaxNestingDepth = 128;

/** The deepest value level of JSON text, found without parsing it.

    The root value lies at level 0 and every value inside an array or object one
    level below its container (object keys count at the level of their values).
    Brackets inside string literals, double- or single-quoted, with backslash
    escapes honoured, are not counted. The text is not checked for validity.

    Scanning stops at the first value found above `stopAbove`, whose level is
    returned then. Returns -1 for text that holds no value (empty or blank). */
int measureNestingDepth (const juce::String& text,
                         int stopAbove = std::numeric_limits<int>::max()) noexcept;

/** True when some value of the text lies deeper than `maxDepth`. */
bool exceedsNestingDepth (const juce::String& text, int maxDepth = kMaxNestingDepth) noexcept;

/** Parses untrusted JSON text: exactly what juce::JSON::parse (text, result) accepts
    (an object or array at the top), but text nested deeper than `maxDepth` is refused
    before any parsing starts.

    Returns true on success. On failure `out` is set to void and, when `error` is
    given, it receives the reason. */
bool parseUntrusted (const juce::String& text, juce::var& out,
                     juce::String* error = nullptr, int maxDepth = kMaxNestingDepth);

/** The parsed value of untrusted JSON text, or a void var when the text is refused
    or does not parse. */
juce::var parseUntrusted (const juce::String& text);
} // namespace lumora::json
