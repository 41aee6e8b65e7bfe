#pragma once

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include "lumora_core/utils/ValueTreeKeys.h"

// Conversion between a juce::ValueTree and its JSON form (a juce::var of
// juce::DynamicObjects, arrays and plain values): the body of preset files, the
// JSON form of a graph and the payloads from which render clones are built.
//
// Layout of one tree object:
//   "$$type$$"                  the tree's type
//   <property>                  one key per property, in property order; values held
//                               in storage encodings (ValueTreeStorage.h) appear as
//                               real arrays, objects and binary envelopes
//   "$$origKeys$$"              only when the input carried a value of its own there
//   <child type>                one key per distinct child type in ascending order:
//                               the child's object, or an array when several children
//                               share the type
// A child of type "PARAMETERS"/"Parameters"/"parameters" is written in a compact form:
//   { "<param id>": { "value": <value> }, ..., "$$type$$": "<list type>" }
// Keys that are not valid identifiers are stored under "__k_" + hex of their UTF-8
// bytes, with a rename map in "$$origKeys$$" that toJson reads back.
//
// The JSON text itself is written and parsed by the callers; parse untrusted text
// with lumora::json::parseUntrusted (utils/LumoraJson.h). Both operations are pure,
// never throw and never log.

namespace LumoraSerialization
{
/** The most keys a tree object may have. Every key becomes a property, and a
    juce::ValueTree compares each new property name with every one it holds
    already, so the cost of a tree object grows with the square of its keys;
    this bounds the cost per key. Real trees have a few dozen. */
inline constexpr int kMaxTreeObjectKeys = 4096;

class ValueTreeJsonConverter
{
public:
    /** The JSON object of `tree`; a void var when the tree is invalid or a tree in it
        lies deeper than `maxDepth` levels (the root is level 0). Works on its own
        stack, so deep trees cost heap rather than call stack. */
    static juce::var toJson (const juce::ValueTree& tree, int maxDepth = kMaxValueTreeJsonDepth);

    /** The tree described by a tree object; an invalid tree when `json` is not an
        object, has no "$$type$$" key or an empty type, holds any value more than
        `maxDepth` JSON levels below the root (arrays and objects alike), or holds a
        tree object with more than kMaxTreeObjectKeys keys. */
    static juce::ValueTree fromJson (const juce::var& json, int maxDepth = kMaxValueTreeJsonDepth);

    ValueTreeJsonConverter() = delete;
};
} // namespace LumoraSerialization
