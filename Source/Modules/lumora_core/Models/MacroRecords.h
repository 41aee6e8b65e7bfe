#pragma once

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <cstdint>
#include <map>
#include <vector>

namespace lumora::macro
{
/** The shape of a macro target's mapping, applied to t in 0 to 1. Numbers
    outside the enumeration behave as linear. */
enum class MacroCurve : std::int32_t
{
    Linear = 0,      // t
    Exponential = 1, // t * t
    Logarithmic = 2, // 1 - (1 - t) * (1 - t)
    SCurve = 3       // 3t^2 - 2t^3
};

/** The curve of a stored name, letter case ignored: "exponential",
    "logarithmic", "sCurve" or "s_curve"; linear for any other name. */
MacroCurve macroCurveFromString (const juce::String& name) noexcept;

/** The name a curve is stored under: "linear", "exponential", "logarithmic"
    or "sCurve" ("linear" for a number outside the enumeration). */
juce::String macroCurveToString (MacroCurve curve);

/** One parameter a macro drives, and how: the macro's source range maps onto
    the destination range (in the parameter's own units) through the curve. */
struct MacroTarget
{
    std::uint32_t nodeId = 0;
    juce::String paramId;
    float srcMin = 0.0f;
    float srcMax = 1.0f; // may be below srcMin
    float dstMin = 0.0f;
    float dstMax = 1.0f; // may be below dstMin
    MacroCurve curve = MacroCurve::Linear;
    bool invert = false;
};

/** One named control of a preset. */
struct Macro
{
    juce::String id; // kept exactly as stored; compared case-sensitively
    juce::String label;
    juce::String unit;
    float min = 0.0f;
    float max = 1.0f;
    float defaultValue = 0.0f; // preset key "default"
    std::vector<MacroTarget> targets;
    bool variable = false;        // a seeded variation may move the value
    float variationAmount = 0.0f; // the largest move, as a fraction of max - min
};

/** The ordered macros of a preset. */
struct MacroSet
{
    int schemaVersion = 1;
    std::vector<Macro> macros;
};

/** One parameter of one node. Keys order by node id, then by parameter id code
    point by code point. */
struct MacroTargetKey
{
    std::uint32_t nodeId = 0;
    juce::String paramId;

    bool operator< (const MacroTargetKey& other) const noexcept
    {
        if (nodeId != other.nodeId)
            return nodeId < other.nodeId;

        return paramId.compare (other.paramId) < 0;
    }

    bool operator== (const MacroTargetKey& other) const noexcept
    {
        return nodeId == other.nodeId && paramId == other.paramId;
    }
};

/** The target value of every parameter a set of macro values drives. */
using MacroOverlay = std::map<MacroTargetKey, float>;

/** The parameter value one target gives for the macro value v. */
float mapMacroTargetValue (const MacroTarget& target, float v) noexcept;

/** Turns macro values (by macro id) into target parameter values. A macro at its
    default value (or without a value) contributes nothing; of several macros
    driving one parameter the last in list order wins. Pure; any thread. */
MacroOverlay resolveMacroSet (const MacroSet& set, const std::map<juce::String, float>& values);

/** The preset file's "macros" section of a set (a new, unshared tree). */
juce::ValueTree macroSetToValueTree (const MacroSet& set);

/** Reads a "macros" section tolerantly: missing or odd values take their
    defaults, children of other types are skipped, and so are macros whose id
    is blank. An invalid tree or one of another type gives the default set. */
MacroSet macroSetFromValueTree (const juce::ValueTree& tree);
} // namespace lumora::macro
