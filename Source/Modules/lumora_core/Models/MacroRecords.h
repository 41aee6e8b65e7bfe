#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <map>
#include <vector>

namespace lumora::macro
{
/** The shape of a macro target's mapping, applied to t in 0 to 1. Numbers
    outside the enumeration behave as linear. */
enum class MacroCurve : std::int32_t
{
    linear = 0,      // t
    exponential = 1, // t * t
    logarithmic = 2, // 1 - (1 - t) * (1 - t)
    sCurve = 3       // 3t^2 - 2t^3
};

/** The curve of a preset word ("linear", "exponential", "logarithmic", "sCurve"
    or "s_curve"); linear for any other word. */
inline MacroCurve macroCurveFromString (const juce::String& word) noexcept
{
    if (word == "exponential")
        return MacroCurve::exponential;
    if (word == "logarithmic")
        return MacroCurve::logarithmic;
    if (word == "sCurve" || word == "s_curve")
        return MacroCurve::sCurve;
    return MacroCurve::linear;
}

/** One parameter a macro drives, and how: the macro's source range maps onto
    the destination range through the curve. */
struct MacroTarget
{
    std::uint32_t nodeId = 0;
    juce::String paramId;
    float srcMin = 0.0f;
    float srcMax = 1.0f;
    float dstMin = 0.0f;
    float dstMax = 1.0f;
    MacroCurve curve = MacroCurve::linear;
    bool invert = false;
};

/** One named control of a preset. */
struct Macro
{
    juce::String id;
    juce::String label;
    juce::String unit;
    float min = 0.0f;
    float max = 1.0f;
    float defaultValue = 0.0f; // preset key "default"
    bool variable = false;
    float variationAmount = 0.0f;
    std::vector<MacroTarget> targets;
};

/** The ordered macros of a preset. */
struct MacroSet
{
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

/** Turns macro values (by macro id) into target parameter values. A macro at its
    default value (or without a value) contributes nothing; of several macros
    driving one parameter the last in list order wins. Pure; any thread. */
MacroOverlay resolveMacroSet (const MacroSet& set, const std::map<juce::String, float>& values);
} // namespace lumora::macro
