// The macro set's curve names and its "macros" section of a preset file.

#include "lumora_core/Models/MacroRecords.h"

#include "lumora_core/Models/LumoraPresetSchema.h"

namespace lumora::macro
{
namespace
{
namespace ids = LumoraPresetSchema;

// The fallback applies only when the property is absent. Text such as "0.5" is parsed as a number,
// while text that is not numeric becomes 0, whatever the fallback.
float readFloat (const juce::ValueTree& tree, const juce::Identifier& key, double fallback)
{
    return static_cast<float> (static_cast<double> (tree.getProperty (key, fallback)));
}

// Copies the ranges as they stand: srcMin may equal or exceed srcMax, so code that divides by the
// span must handle that itself. A target without a parameter id is still returned, with an empty
// string.
MacroTarget readTarget (const juce::ValueTree& tree)
{
    MacroTarget target;
    // Reverses the signed cast made on saving: 4294967295 is stored as -1 and comes back as
    // 4294967295. A missing id reads as 0.
    target.nodeId = static_cast<std::uint32_t> (static_cast<int> (tree.getProperty (ids::TARGET_NODE_ID, 0)));
    target.paramId = tree.getProperty (ids::TARGET_PARAM_ID, juce::String()).toString();
    target.srcMin = readFloat (tree, ids::TARGET_SRC_MIN, 0.0);
    target.srcMax = readFloat (tree, ids::TARGET_SRC_MAX, 1.0);
    target.dstMin = readFloat (tree, ids::TARGET_DST_MIN, 0.0);
    target.dstMax = readFloat (tree, ids::TARGET_DST_MAX, 1.0);
    target.curve = macroCurveFromString (tree.getProperty (ids::TARGET_CURVE, "linear").toString());
    target.invert = static_cast<bool> (tree.getProperty (ids::TARGET_INVERT, false));
    return target;
}

// Absent properties give a range of 0 to 1 with default 0. The default is not clamped to the
// range.
Macro readMacro (const juce::ValueTree& tree)
{
    Macro macro;
    macro.id = tree.getProperty (ids::MACRO_ID, juce::String()).toString();
    macro.label = tree.getProperty (ids::MACRO_LABEL, juce::String()).toString();
    macro.unit = tree.getProperty (ids::MACRO_UNIT, juce::String()).toString();
    macro.min = readFloat (tree, ids::MACRO_MIN, 0.0);
    macro.max = readFloat (tree, ids::MACRO_MAX, 1.0);
    macro.defaultValue = readFloat (tree, ids::MACRO_DEFAULT, 0.0);
    macro.variable = static_cast<bool> (tree.getProperty (ids::MACRO_VARIABLE, false));
    macro.variationAmount = readFloat (tree, ids::MACRO_VARIATION_AMOUNT, 0.0);

    // Targets keep their order in the tree, and children of other types are skipped.
    for (const auto& child : tree)
        if (child.hasType (ids::MACRO_TARGET))
            macro.targets.push_back (readTarget (child));

    return macro;
}
} // namespace

// Ignores case and accepts two spellings of the S curve; "s_curve" is saved again as "sCurve".
// Unknown or empty names fall back to Linear, so a bad name cannot make loading fail.
MacroCurve macroCurveFromString (const juce::String& name) noexcept
{
    if (name.equalsIgnoreCase ("exponential"))
        return MacroCurve::Exponential;
    if (name.equalsIgnoreCase ("logarithmic"))
        return MacroCurve::Logarithmic;
    if (name.equalsIgnoreCase ("sCurve") || name.equalsIgnoreCase ("s_curve"))
        return MacroCurve::SCurve;
    return MacroCurve::Linear;
}

juce::String macroCurveToString (MacroCurve curve)
{
    // Each name returned here must be one that macroCurveFromString accepts, otherwise the curve
    // turns linear on the next load. A value outside the enum is written as "linear".
    switch (curve)
    {
        case MacroCurve::Exponential: return "exponential";
        case MacroCurve::Logarithmic: return "logarithmic";
        case MacroCurve::SCurve:      return "sCurve";
        case MacroCurve::Linear:
        default:                      return "linear";
    }
}

// Builds a new tree that mirrors what macroSetFromValueTree reads, so a key added here needs its
// counterpart there. The null undo manager keeps these changes out of any undo history.
juce::ValueTree macroSetToValueTree (const MacroSet& set)
{
    juce::ValueTree tree (ids::MACROS);
    tree.setProperty (ids::MACRO_SET_SCHEMA_VERSION, set.schemaVersion, nullptr);

    for (const auto& macro : set.macros)
    {
        juce::ValueTree macroTree (ids::MACRO);
        macroTree.setProperty (ids::MACRO_ID, macro.id, nullptr);
        macroTree.setProperty (ids::MACRO_LABEL, macro.label, nullptr);
        macroTree.setProperty (ids::MACRO_UNIT, macro.unit, nullptr);
        // Widening a float to double is exact, so readFloat's narrowing gives back the same float
        // as long as the property stays numeric.
        macroTree.setProperty (ids::MACRO_MIN, static_cast<double> (macro.min), nullptr);
        macroTree.setProperty (ids::MACRO_MAX, static_cast<double> (macro.max), nullptr);
        macroTree.setProperty (ids::MACRO_DEFAULT, static_cast<double> (macro.defaultValue), nullptr);
        macroTree.setProperty (ids::MACRO_VARIABLE, macro.variable, nullptr);
        macroTree.setProperty (ids::MACRO_VARIATION_AMOUNT, static_cast<double> (macro.variationAmount), nullptr);

        for (const auto& target : macro.targets)
        {
            juce::ValueTree targetTree (ids::MACRO_TARGET);
            // Cast to int because juce::var has no unsigned 32-bit form; readTarget casts it back.
            targetTree.setProperty (ids::TARGET_NODE_ID, static_cast<int> (target.nodeId), nullptr);
            targetTree.setProperty (ids::TARGET_PARAM_ID, target.paramId, nullptr);
            targetTree.setProperty (ids::TARGET_SRC_MIN, static_cast<double> (target.srcMin), nullptr);
            targetTree.setProperty (ids::TARGET_SRC_MAX, static_cast<double> (target.srcMax), nullptr);
            targetTree.setProperty (ids::TARGET_DST_MIN, static_cast<double> (target.dstMin), nullptr);
            targetTree.setProperty (ids::TARGET_DST_MAX, static_cast<double> (target.dstMax), nullptr);
            targetTree.setProperty (ids::TARGET_CURVE, macroCurveToString (target.curve), nullptr);
            targetTree.setProperty (ids::TARGET_INVERT, target.invert, nullptr);
            macroTree.appendChild (targetTree, nullptr);
        }

        tree.appendChild (macroTree, nullptr);
    }

    return tree;
}

// An invalid tree or one of another type yields a default MacroSet with no error, so a caller that
// must tell this from an empty section has to check the tree first.
MacroSet macroSetFromValueTree (const juce::ValueTree& tree)
{
    MacroSet set;

    if (! tree.isValid() || ! tree.hasType (ids::MACROS))
        return set;

    // A section without a version counts as version 1. The number is only carried along; it does
    // not change how the macros are read.
    set.schemaVersion = static_cast<int> (tree.getProperty (ids::MACRO_SET_SCHEMA_VERSION, 1));

    for (const auto& child : tree)
    {
        if (! child.hasType (ids::MACRO))
            continue;

        auto macro = readMacro (child);
        // Macros whose id is empty or only spaces are left out, so the set can hold fewer macros
        // than the tree. Trimming serves the test alone: " a " keeps its spaces. Duplicate ids are
        // all kept.
        if (macro.id.trim().isNotEmpty())
            set.macros.push_back (std::move (macro));
    }

    return set;
}
} // namespace lumora::macro
