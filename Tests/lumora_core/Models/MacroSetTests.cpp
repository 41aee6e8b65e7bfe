/*
 * Exercises macros from stored section to validated set: how a macro value is mapped onto a target
 * parameter, how sections are read and written, and which macros and targets validation removes.
 * Reading is lenient and fills gaps with defaults, while validateMacros is strict and edits the
 * set it is given, checking it against a graph and a callback that describes parameters. Each
 * removal is reported twice, in the returned text and in an optional message list. The helpers
 * below build macros and a graph that pass validation, so a test has to break only the rule it is
 * about.
 */
#include <gtest/gtest.h>

#include "lumora_core/Models/MacroRecords.h"
#include "lumora_core/Models/PresetSchemaIdentifiers.h"

#include <limits>

using lumora::macro::Macro;
using lumora::macro::MacroCurve;
using lumora::macro::MacroSet;
using lumora::macro::MacroTarget;
using LumoraNodes::MacroBindability;
using LumoraNodes::MacroSafety;
using LumoraPresetSchema::MacroParamInfo;

namespace
{
// The default target points at the Gain node of graphTree(), so a macro made from an id alone
// survives validation. Fields not set here keep Macro's own defaults.
Macro macro (const juce::String& id, std::vector<MacroTarget> targets = { { 3, "gainDb" } })
{
    Macro m;
    m.id = id;
    m.targets = std::move (targets);
    return m;
}

/** A graph of Gain 3 and Output 4. */
juce::ValueTree graphTree()
{
    // The last two nodes are there to be rejected: id 0 and a node without a type both count as
    // missing when a target refers to them.
    return juce::ValueTree { "graph", {}, { { "nodes", {}, {
        juce::ValueTree { "node", { { "id", 3 }, { "type", "Gain" } } },
        juce::ValueTree { "node", { { "id", 4 }, { "type", "Output" } } },
        juce::ValueTree { "node", { { "id", 0 }, { "type", "Ghost" } } },
        juce::ValueTree { "node", { { "id", 5 } } },
    } } } };
}

/** Every parameter of every node is declared, continuous, bindable and real-time safe. */
MacroParamInfo permissive (const juce::String&, const juce::String&)
{
    return { true, true, { MacroBindability::Bindable, MacroSafety::RtSafe } };
}

// Keeps the order of the set, so comparing the result checks both which macros are left and their
// sequence.
juce::StringArray ids (const MacroSet& set)
{
    juce::StringArray result;
    for (const auto& m : set.macros)
        result.add (m.id);
    return result;
}
} // namespace

TEST (MacroSetTest, TargetMappingThroughCurvesAndInversion)
{
    // A value is placed in the source range, inverted if asked, bent by the curve and then scaled
    // to the destination. Exponential squares: 0.5 gives 0.25, and -12 + 0.25 * 12 = -9. Inversion
    // comes before the curve: 0.25 becomes 0.75, squared 0.5625, which gives -5.25. A source range
    // of 1 to 0 places 0.25 at 0.75. The S curve is 3t² - 2t³, so 0.25 gives 0.15625; the
    // logarithmic one is 1 - (1 - t)², so 0.5 gives 0.75.
    const struct
    {
        MacroTarget target;
        float value;
        float expected;
    } cases[] = {
        { { 1, "g", 0.0f, 1.0f, -12.0f, 0.0f, MacroCurve::Exponential, false }, 0.5f, -9.0f },
        { { 1, "g", 0.0f, 1.0f, -12.0f, 0.0f, MacroCurve::Exponential, true }, 0.25f, -5.25f },
        { { 1, "g", 1.0f, 0.0f, 0.0f, 1.0f, MacroCurve::Linear, false }, 0.25f, 0.75f },
        { { 1, "g", 0.0f, 1.0f, 0.0f, 1.0f, MacroCurve::SCurve, false }, 0.25f, 0.15625f },
        { { 1, "g", 0.0f, 1.0f, 0.0f, 1.0f, MacroCurve::Logarithmic, false }, 0.5f, 0.75f },
    };

    for (const auto& c : cases)
        EXPECT_FLOAT_EQ (lumora::macro::mapMacroTargetValue (c.target, c.value), c.expected) << (int) c.target.curve;
}

TEST (MacroSetTest, CurveNamesReadIgnoringCaseAndWriteTheirOwnSpelling)
{
    // Reading accepts several spellings for a curve, but writing has just one, so a stored
    // "s_curve" comes back as "sCurve" after a save. An unknown name such as "wobbly" falls back
    // to linear instead of failing.
    const struct
    {
        const char* stored;
        MacroCurve curve;
        const char* written;
    } cases[] = {
        { "s_curve", MacroCurve::SCurve, "sCurve" },   { "SCURVE", MacroCurve::SCurve, "sCurve" },
        { "EXPONENTIAL", MacroCurve::Exponential, "exponential" },
        { "Logarithmic", MacroCurve::Logarithmic, "logarithmic" },
        { "wobbly", MacroCurve::Linear, "linear" },     { "", MacroCurve::Linear, "linear" },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (lumora::macro::macroCurveFromString (c.stored), c.curve) << c.stored;
        EXPECT_EQ (lumora::macro::macroCurveToString (c.curve), c.written) << c.stored;
    }
}

TEST (MacroSetTest, SectionRoundTripKeepsExactFloatsAndOrder)
{
    MacroSet set;
    set.schemaVersion = 3;
    // The first target uses values away from the defaults, so a field lost on the way cannot be
    // hidden by the reader filling it in. The second adds another curve and shows that targets
    // keep their order.
    auto first = macro ("Drive", { { 3, "gainDb", 0.1f, 0.9f, -12.0f, 6.0f, MacroCurve::SCurve, true },
                                   { 4, "mix", 0.0f, 1.0f, 0.0f, 1.0f, MacroCurve::Logarithmic, false } });
    first.label = "Drive";
    first.unit = "dB";
    first.min = -1.0f;
    first.max = 2.0f;
    first.defaultValue = 0.1f;
    first.variable = true;
    first.variationAmount = 0.25f;
    set.macros = { first, macro ("Tone") };

    const auto tree = lumora::macro::macroSetToValueTree (set);
    ASSERT_TRUE (tree.hasType ("macros"));
    EXPECT_EQ ((int) tree["schemaVersion"], 3);
    const auto firstTarget = tree.getChild (0).getChild (0);
    // The number is held as a double, which can represent every float exactly. The float 0.1f is
    // really 0.10000000149011612, and that is what must be stored; a rounded 0.1 would fail here.
    EXPECT_TRUE (tree.getChild (0)["default"].isDouble());
    EXPECT_DOUBLE_EQ ((double) tree.getChild (0)["default"], 0.10000000149011612);
    EXPECT_EQ (firstTarget["curve"].toString(), "sCurve");

    const auto back = lumora::macro::macroSetFromValueTree (tree);
    EXPECT_EQ (back.schemaVersion, 3);
    // An ASSERT, because the lines below index into the macros and would read past the end if one
    // were lost.
    ASSERT_EQ (ids (back), (juce::StringArray { "Drive", "Tone" }));
    const auto& m = back.macros[0];
    EXPECT_EQ (m.label, "Drive");
    EXPECT_EQ (m.unit, "dB");
    EXPECT_EQ (m.min, -1.0f);
    EXPECT_EQ (m.max, 2.0f);
    EXPECT_EQ (m.defaultValue, 0.1f); // exactly the same float
    EXPECT_TRUE (m.variable);
    EXPECT_EQ (m.variationAmount, 0.25f);
    ASSERT_EQ (m.targets.size(), 2u);
    EXPECT_EQ (m.targets[0].nodeId, 3u);
    EXPECT_EQ (m.targets[0].paramId, "gainDb");
    EXPECT_EQ (m.targets[0].srcMin, 0.1f);
    EXPECT_EQ (m.targets[0].dstMin, -12.0f);
    EXPECT_EQ (m.targets[0].dstMax, 6.0f);
    EXPECT_EQ (m.targets[0].curve, MacroCurve::SCurve);
    EXPECT_TRUE (m.targets[0].invert);
    EXPECT_EQ (m.targets[1].curve, MacroCurve::Logarithmic);
}

TEST (MacroSetTest, TolerantReadingOfOddSections)
{
    // A tree that is invalid or of another type is no error: it reads as a set without macros, and
    // the schema version falls back to 1.
    EXPECT_EQ (lumora::macro::macroSetFromValueTree ({}).schemaVersion, 1);
    EXPECT_TRUE (lumora::macro::macroSetFromValueTree (juce::ValueTree ("graph")).macros.empty());

    const juce::ValueTree section { "macros", {}, {
        juce::ValueTree { "macro", {} },                                   // empty id: skipped
        juce::ValueTree { "macro", { { "id", "   " } } },                  // blank id: skipped
        juce::ValueTree { "note", { { "id", "x" } } },                     // other type: skipped
        juce::ValueTree { "macro", { { "id", " a " } }, {
            juce::ValueTree { "macroTarget", {} },
            juce::ValueTree { "other", {} } } },
    } };

    const auto set = lumora::macro::macroSetFromValueTree (section);
    EXPECT_EQ (set.schemaVersion, 1);
    // The blank check ignores surrounding spaces, but the id is kept as stored, so " a " is not
    // trimmed.
    ASSERT_EQ (ids (set), (juce::StringArray { " a " }));
    const auto& m = set.macros[0];
    EXPECT_EQ (m.min, 0.0f);
    EXPECT_EQ (m.max, 1.0f);
    EXPECT_EQ (m.defaultValue, 0.0f);
    EXPECT_FALSE (m.variable);
    // A target without properties is still read, with node 0, no parameter and full 0 to 1 ranges.
    // Dropping such a target is left to validation, where node 0 counts as missing; only the child
    // of another type is skipped here.
    ASSERT_EQ (m.targets.size(), 1u);
    EXPECT_EQ (m.targets[0].nodeId, 0u);
    EXPECT_TRUE (m.targets[0].paramId.isEmpty());
    EXPECT_EQ (m.targets[0].srcMax, 1.0f);
    EXPECT_EQ (m.targets[0].dstMax, 1.0f);
    EXPECT_EQ (m.targets[0].curve, MacroCurve::Linear);
}

TEST (MacroSetTest, ValidationKeepsTheFirstValidMacroOfAnIdAndJoinsMessages)
{
    MacroSet set;
    // The two macros called "M" have different targets, so the node id checked below tells which
    // one was kept.
    set.macros = { macro (""), macro ("M", { { 3, "gainDb" } }), macro ("M", { { 4, "mix" } }) };

    // Messages are appended, so "earlier" must stay in front, whereas the returned text joins only
    // what this call reported.
    juce::StringArray messages { "earlier" };
    const auto joined = LumoraPresetSchema::validateMacros (set, graphTree(), permissive, &messages);

    EXPECT_EQ (joined, "Macro with empty id was dropped; Duplicate macro id 'M' was dropped");
    EXPECT_EQ (messages, (juce::StringArray { "earlier", "Macro with empty id was dropped", "Duplicate macro id 'M' was dropped" }));
    ASSERT_EQ (ids (set), (juce::StringArray { "M" }));
    EXPECT_EQ (set.macros[0].targets[0].nodeId, 3u);

    MacroSet clean;
    clean.macros = { macro ("ok") };
    juce::StringArray untouched { "x" };
    // With nothing to drop the result is empty and the caller's list is left as it was.
    EXPECT_EQ (LumoraPresetSchema::validateMacros (clean, graphTree(), permissive, &untouched), "");
    EXPECT_EQ (untouched, juce::StringArray { "x" });
}

TEST (MacroSetTest, ValidationDropsTargetsByTheFirstBrokenRule)
{
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    const auto answering = [] (bool declared, bool continuous, MacroBindability bindability, MacroSafety safety)
    {
        // Returns a callback that gives the same answer for any node type and parameter. It
        // captures by copy because it is stored in the table and called after these arguments are
        // gone.
        return [=] (const juce::String&, const juce::String&) { return MacroParamInfo { declared, continuous, { bindability, safety } }; };
    };

    // A source range of 0.5 to 0.5 has no width to place a value in, and NaN is refused as a
    // bound, but a range running downwards is valid. A target with no callback to ask is treated
    // as undeclared. NotBindable is reported as unclassified and Blocked as blocked, while
    // RenderOnly is let through.
    const struct
    {
        MacroTarget target;
        LumoraPresetSchema::MacroParamInfoFn info;
        const char* message; // empty: the target survives
    } cases[] = {
        { { 3, "gainDb", 0.5f, 0.5f }, permissive, "Macro target '3:gainDb' has invalid range and was dropped" },
        { { 3, "gainDb", 0.0f, 1.0f, nan, 1.0f }, permissive, "Macro target '3:gainDb' has invalid range and was dropped" },
        { { 3, "gainDb", 1.0f, 0.0f, 5.0f, -5.0f }, permissive, "" }, // reversed ranges pass
        { { 9, "gainDb" }, permissive, "Macro target '9:gainDb' references a missing node and was dropped" },
        { { 0, "gainDb" }, permissive, "Macro target '0:gainDb' references a missing node and was dropped" },
        { { 5, "gainDb" }, permissive, "Macro target '5:gainDb' references a missing node and was dropped" },
        { { 3, "gainDb" }, {}, "Macro target '3:gainDb' references an undeclared parameter and was dropped" },
        { { 3, "gainDb" }, answering (false, true, MacroBindability::Bindable, MacroSafety::RtSafe),
          "Macro target '3:gainDb' references an undeclared parameter and was dropped" },
        { { 3, "gainDb" }, answering (true, false, MacroBindability::Bindable, MacroSafety::RtSafe),
          "Macro target '3:gainDb' is not continuous and was dropped" },
        { { 3, "gainDb" }, answering (true, true, MacroBindability::NotBindable, MacroSafety::RtSafe),
          "Macro target '3:gainDb' is unclassified and was dropped" },
        { { 3, "gainDb" }, answering (true, true, MacroBindability::Bindable, MacroSafety::Blocked),
          "Macro target '3:gainDb' is blocked and was dropped" },
        { { 3, "gainDb" }, answering (true, true, MacroBindability::Bindable, MacroSafety::RenderOnly), "" },
    };

    for (const auto& c : cases)
    {
        MacroSet set;
        // The target under test is the only one, so losing it also removes the macro. That is why
        // a failing row expects two messages, the target's first and then the macro's.
        set.macros = { macro ("A", { c.target }) };
        juce::StringArray messages;
        LumoraPresetSchema::validateMacros (set, graphTree(), c.info, &messages);

        if (juce::String (c.message).isEmpty())
        {
            EXPECT_TRUE (messages.isEmpty()) << messages.joinIntoString ("; ");
            EXPECT_EQ (set.macros.size(), 1u);
        }
        else
        {
            EXPECT_EQ (messages, (juce::StringArray { c.message, "Macro 'A' has no valid targets and was dropped" }));
            EXPECT_TRUE (set.macros.empty());
        }
    }
}

TEST (MacroSetTest, ValidationClaimsEachParameterOnceAndChecksRanges)
{
    // The type name of the node reaches the callback.
    juce::StringArray asked;
    // Notes each question before answering it like permissive(). The list is captured by
    // reference, so it must outlive the validation call.
    const auto recording = [&asked] (const juce::String& type, const juce::String& param)
    {
        asked.add (type + "." + param);
        return permissive (type, param);
    };

    MacroSet set;
    // Macro "A" comes earlier in the set and claims 3:gainDb, so "B" loses that target but
    // survives with 4:mix.
    auto second = macro ("B", { { 3, "gainDb" }, { 4, "mix" } });
    auto badRange = macro ("C");
    // The target of "C" is also a duplicate of A's, yet only its range is reported below: a
    // macro's own min, max and default are checked before its targets.
    badRange.min = 5.0f;
    badRange.max = 2.0f;
    auto edgeDefault = macro ("D", { { 4, "level" } });
    edgeDefault.defaultValue = 1.0f; // equal to max: allowed
    set.macros = { macro ("A"), second, badRange, edgeDefault };

    juce::StringArray messages;
    // Here the graph is a child of a preset root, while the tests above pass the graph itself;
    // validation must find the nodes in both forms.
    LumoraPresetSchema::validateMacros (set, juce::ValueTree { "LUMORA_PRESET_V4", {}, { graphTree() } }, recording, &messages);

    EXPECT_EQ (messages, (juce::StringArray { "Duplicate macro target '3:gainDb' was dropped",
                                              "Macro 'C' has invalid min/max/default and was dropped" }));
    EXPECT_EQ (ids (set), (juce::StringArray { "A", "B", "D" }));
    EXPECT_EQ (set.macros[1].targets.size(), 1u);
    // The targets carry only node ids, so "Gain" and "Output" show that the type was looked up in
    // the graph before the callback was asked.
    EXPECT_TRUE (asked.contains ("Gain.gainDb"));
    EXPECT_TRUE (asked.contains ("Output.mix"));

    // Without a graph every target references a missing node.
    MacroSet orphan;
    orphan.macros = { macro ("A") };
    // The permissive callback cannot rescue the target, since no node exists to ask about. Passing
    // nullptr for the list is allowed, and the returned text still holds both messages.
    EXPECT_EQ (LumoraPresetSchema::validateMacros (orphan, juce::ValueTree ("LUMORA_PRESET_V4"), permissive, nullptr),
               "Macro target '3:gainDb' references a missing node and was dropped; Macro 'A' has no valid targets and was dropped");
}
