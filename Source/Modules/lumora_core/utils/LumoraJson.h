#pragma once

#include "lumora_core/utils/UntrustedText.h"

#include <juce_core/juce_core.h>

#include <limits>

// The one entry point for JSON text that the program did not build itself
// (preset files, graph payloads, JSON text stored inside value trees, answers of
// outside services).
//
// juce::JSON::parse recurses once per nested array or object and has no bound,
// and its number reader overflows on long integers and huge exponents.
// parseUntrusted reads the same grammar into the same values with a reader of
// its own: iterative (open containers live on an explicit stack), bounded by
// the bytes of the text, with a depth and a size limit. Every JSON parse of the
// program goes through here.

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

/** Parses untrusted JSON text into the values juce::JSON::parse (text, result)
    gives: an object or array at the top (blank text gives void), objects as
    juce::DynamicObject, arrays, strings, bools, void for null, int for integers
    whose magnitude fits 31 bits, int64 for other 64-bit integers, double for
    fractions, exponents and integers beyond 64 bits.

    Refused, with a reason: text larger than options.maxBytes ("Preset is larger
    than 64 MB"), a value deeper than options.maxDepth ("Preset is nested too
    deeply ..."; 0 means kMaxNestingDepth, never above
    untrusted::kHardDepthCeiling), a number beyond the range of double, a
    escape of character 0, more than untrusted::kMaxDistinctJsonKeys different
    keys, and every syntax error ("line:column: error: ..."). Objects take time
    linear in their keys; a repeated key keeps its first place and takes the
    last value, as in JUCE's objects.
    Text after the top value is ignored, as by JUCE's reader.

    Returns true on success. On failure `out` is set to void and, when `error` is
    given, it receives the reason (naming options.sourceName when set). */
bool parseUntrusted (const juce::String& text, juce::var& out, juce::String* error,
                     const untrusted::ReadOptions& options);

/** parseUntrusted with the default options and the given depth limit. */
bool parseUntrusted (const juce::String& text, juce::var& out,
                     juce::String* error = nullptr, int maxDepth = kMaxNestingDepth);

/** The parsed value of untrusted JSON text, or a void var when the text is refused
    or does not parse. */
juce::var parseUntrusted (const juce::String& text);
} // namespace lumora::json
