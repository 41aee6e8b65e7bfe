/*
 * Holds the parameter tables of five effects against expected figures, on the audio node and on
 * the processing core alike. The first tests build a fresh node and core per row through an
 * Effect, then look at ranges, clamping of set values and clamping of loaded state. The later ones
 * call the table functions directly on small specs made in the test, covering replay of stored
 * values, limiting by id, the two layout builders and renamed entries.
 */
#include <gtest/gtest.h>

#include "Support/ParameterAdapterTestHelpers.h"

#include "lumora_core/Models/LumoraNodes/EffectParameterTable.h"
#include "lumora_core/Models/LumoraNodes/LumoraCompressorProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraExpanderProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraGainProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraGateProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraLimiterProcessingCore.h"

#include <cmath>
#include <functional>
#include <memory>

// The expected figures below are written out by hand from the effects' documented
// ranges, not read from the tables: a row that disagrees with a table is a drift
// between what the node, the core and the editors were promised.

namespace
{
namespace EP = LumoraNodes::EffectParameters;

using LumoraNodes::LumoraParameterAdapter;

/** One parameter as both layouts should have it. */
struct LayoutRow
{
    const char* id;
    float minimum;
    float maximum;
    // Interval expected in the core's layout only; the node's is expected to be 0 for the same
    // row.
    float coreStep;
    // In the parameter's own units, not normalised to 0..1.
    float defaultValue;
};

/** A node and its processing core of one effect, made fresh for every row. */
struct Effect
{
    // Goes into the failure trace, so a failing row can be told from the same id on another
    // effect.
    const char* name;
    std::function<std::shared_ptr<LumoraNodes::LumoraAudioNode>()> makeNode;
    std::function<std::unique_ptr<LumoraProcessingCore>()> makeCore;
    // Must be given a core from the same Effect's makeCore, because the cast behind it is not
    // checked at run time.
    std::function<LumoraNodes::LumoraAudioNode* (LumoraProcessingCore&)> activeNodeOf;
};

/** The maker of an effect whose core is a delegating core over NodeT. */
template <typename NodeT, typename CoreT>
Effect effectOf (const char* name, std::function<std::shared_ptr<NodeT>()> makeNode,
                 std::function<std::unique_ptr<CoreT>()> makeCore)
{
    // The lambdas widen the concrete pointers to the base types, which lets one Case array hold
    // different effects. Only the third needs the concrete core type again, to reach
    // getActiveNode, and it gets there with a static_cast.
    return { name, [makeNode] { return std::shared_ptr<LumoraNodes::LumoraAudioNode> (makeNode()); },
             [makeCore] { return std::unique_ptr<LumoraProcessingCore> (makeCore()); },
             [] (LumoraProcessingCore& core) -> LumoraNodes::LumoraAudioNode* { return static_cast<CoreT&> (core).getActiveNode(); } };
}

const juce::RangedAudioParameter* parameterOf (const LumoraParameterAdapter* adapter, const char* id)
{
    // Gives null both for a missing adapter and for an id the layout does not have; the gate test
    // relies on the second to show that a parameter is absent.
    return adapter != nullptr ? adapter->valueTreeState.getParameter (id) : nullptr;
}

void expectRow (const juce::RangedAudioParameter* parameter, const LayoutRow& row, float interval)
{
    // ASSERT_NE leaves only this helper, so the caller goes on with its next check after a
    // failure.
    ASSERT_NE (parameter, nullptr);
    const auto& range = parameter->getNormalisableRange();
    EXPECT_FLOAT_EQ (range.start, row.minimum);
    EXPECT_FLOAT_EQ (range.end, row.maximum);
    EXPECT_FLOAT_EQ (range.interval, interval);
    // getDefaultValue is normalised, so it is mapped back through the range before comparing. The
    // tolerance absorbs the rounding of that round trip.
    EXPECT_NEAR (range.convertFrom0to1 (parameter->getDefaultValue()), row.defaultValue, 1.0e-4f);
}

/** The node's state with the id's stored value replaced. */
juce::ValueTree withStoredValue (juce::ValueTree state, const char* id, double value)
{
    // Parameters are looked for exactly two levels down, as grandchildren of the state. A
    // ValueTree copy shares its data, so the change is also seen through the tree that was passed
    // in, and an id that is not found leaves the state as it was.
    for (auto parameters : state)
        for (auto child : parameters)
            if (child.getProperty ("id").toString() == id)
                child.setProperty ("value", value, nullptr);

    return state;
}

Effect gainEffect()
{
    return effectOf<LumoraNodes::LumoraGainNode, LumoraGainProcessingCore> (
        "Gain", [] { return std::make_shared<LumoraNodes::LumoraGainNode> (3, 0.0f); },
        [] { return std::make_unique<LumoraGainProcessingCore> (3, 0.0f); });
}

Effect compressorEffect()
{
    // The -20 handed to the node equals the threshold default that the layout test expects from
    // both sides, while the core is built without it. A changed default in the core alone would
    // therefore fail that row.
    return effectOf<LumoraNodes::LumoraCompressorNode, LumoraCompressorProcessingCore> (
        "Compressor", [] { return std::make_shared<LumoraNodes::LumoraCompressorNode> (3, -20.0f); },
        [] { return std::make_unique<LumoraCompressorProcessingCore> (3); });
}

Effect limiterEffect()
{
    return effectOf<LumoraNodes::LumoraLimiterNode, LumoraLimiterProcessingCore> (
        "Limiter", [] { return std::make_shared<LumoraNodes::LumoraLimiterNode> (3); },
        [] { return std::make_unique<LumoraLimiterProcessingCore> (3); });
}

Effect gateEffect()
{
    // As with the compressor, the node is given the threshold, -40, and the core has to arrive at
    // the same default from its own layout.
    return effectOf<LumoraNodes::LumoraGateNode, LumoraGateProcessingCore> (
        "Gate", [] { return std::make_shared<LumoraNodes::LumoraGateNode> (3, -40.0f); },
        [] { return std::make_unique<LumoraGateProcessingCore> (3); });
}

Effect expanderEffect()
{
    return effectOf<LumoraNodes::LumoraExpanderNode, LumoraExpanderProcessingCore> (
        "Expander", [] { return std::make_shared<LumoraNodes::LumoraExpanderNode> (3, -20.0f); },
        [] { return std::make_unique<LumoraExpanderProcessingCore> (3); });
}
} // namespace

TEST (EffectParameterTableTests, NodeAndCoreLayoutsHaveTheDocumentedRangesDefaultsAndSteps)
{
    struct Case
    {
        Effect effect;
        LayoutRow row;
    };

    // A step of 0 means that the core is continuous as well, as for the compressor's threshold;
    // the limiter's ceiling has 0.01 on the core and 0 on the node.
    const Case cases[] = {
        { gainEffect(), { "gainDb", -60.0f, 12.0f, 0.01f, 0.0f } },
        { compressorEffect(), { "threshold", -60.0f, 0.0f, 0.0f, -20.0f } },
        { compressorEffect(), { "ratio", 1.0f, 100.0f, 0.0f, 4.0f } },
        { compressorEffect(), { "kneeWidth", 0.0f, 30.0f, 0.0f, 0.0f } },
        { compressorEffect(), { "mix", 0.0f, 1.0f, 0.01f, 1.0f } },
        { limiterEffect(), { "ceiling", -30.0f, 0.0f, 0.01f, -0.3f } },
        { limiterEffect(), { "release", 1.0f, 1000.0f, 0.01f, 50.0f } },
        { limiterEffect(), { "knee", 0.0f, 100.0f, 0.01f, 50.0f } },
        { gateEffect(), { "threshold", -80.0f, 0.0f, 0.01f, -40.0f } },
        { gateEffect(), { "attack", 0.01f, 100.0f, 0.0f, 0.5f } },
        { gateEffect(), { "hold", 0.0f, 500.0f, 0.01f, 50.0f } },
        { expanderEffect(), { "ratio", 1.0f, 20.0f, 0.0f, 2.0f } },
        { expanderEffect(), { "range", -80.0f, 0.0f, 0.1f, -80.0f } },
        { expanderEffect(), { "mix", 0.0f, 1.0f, 0.01f, 1.0f } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.effect.name << " " << c.row.id);
        const auto node = c.effect.makeNode();
        const auto core = c.effect.makeCore();

        // The node's parameter is continuous; the core stores the value on its step.
        expectRow (parameterOf (node->getParameterAdapter(), c.row.id), c.row, 0.0f);
        // The same row serves both checks and only the interval differs, so a range or default
        // changed on one side alone fails here.
        expectRow (parameterOf (core->getParameterAdapter(), c.row.id), c.row, c.row.coreStep);
    }
}

// Sends an out-of-range value through the node's adapter and through the core's own setter, then
// reads both back. The two paths must agree on the limit: a ratio of 200 becomes 100 on each, and
// an attack of 0 becomes 0.01, since that minimum lies above zero.
TEST (EffectParameterTableTests, NodeAndCoreClampAValueBeyondEitherEndAlike)
{
    struct Case
    {
        Effect effect;
        const char* id;
        float given;
        float expected;
    };

    const Case cases[] = {
        { gainEffect(), "gainDb", 20.0f, 12.0f },
        { gainEffect(), "gainDb", -100.0f, -60.0f },
        { compressorEffect(), "ratio", 200.0f, 100.0f },
        { compressorEffect(), "attack", 0.0f, 0.01f },
        { limiterEffect(), "release", 5000.0f, 1000.0f },
        { limiterEffect(), "ceiling", 3.0f, 0.0f },
        { gateEffect(), "hold", -5.0f, 0.0f },
        { gateEffect(), "hysteresis", 20.0f, 12.0f },
        { expanderEffect(), "range", -100.0f, -80.0f },
        { expanderEffect(), "ratio", 0.5f, 1.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.effect.name << " " << c.id << " = " << c.given);
        const auto node = c.effect.makeNode();
        const auto core = c.effect.makeCore();

        node->getParameterAdapter()->setParameterValue (c.id, c.given);
        core->setParameterImpl (c.id, c.given);

        EXPECT_FLOAT_EQ (node->getParameterAdapter()->getParameterValue (c.id), c.expected);
        EXPECT_FLOAT_EQ (core->getParameter (c.id), c.expected);
    }
}

// Loads an out-of-range value from saved state instead of through a setter. A gain of -75.5, for
// example, must read back as -60 from the node, from the core, and from the node the core makes
// when it is prepared.
TEST (EffectParameterTableTests, PresetValueOutsideTheRangeLoadsClampedIntoNodeAndCore)
{
    struct Case
    {
        Effect effect;
        // Type name of the tree handed to the core's loadState.
        const char* coreStateType;
        const char* id;
        double stored;
        float expected;
    };

    const Case cases[] = {
        { gainEffect(), "GainCore", "gainDb", 30.0, 12.0f },
        { gainEffect(), "GainCore", "gainDb", -75.5, -60.0f },
        { compressorEffect(), "CompressorCore", "release", 9000.0, 5000.0f },
        { limiterEffect(), "LimiterCore", "ceiling", -45.0, -30.0f },
        { gateEffect(), "GateCore", "threshold", 6.0, 0.0f },
        { expanderEffect(), "ExpanderCore", "attack", 0.001, 0.01f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.effect.name << " " << c.id << " = " << c.stored);

        const auto node = c.effect.makeNode();
        // The node's state is a complete saved one with a single value replaced, so its structure
        // is whatever saveState writes.
        ASSERT_TRUE (node->loadState (withStoredValue (node->saveState(), c.id, c.stored)));
        EXPECT_FLOAT_EQ (node->getParameterAdapter()->getParameterValue (c.id), c.expected);

        const auto core = c.effect.makeCore();
        // The core's state is flat, with the value as a property named after the id. Only one
        // property is present, and loading must still succeed.
        juce::ValueTree coreState (c.coreStateType);
        coreState.setProperty (c.id, c.stored, nullptr);
        ASSERT_TRUE (core->loadState (coreState));
        EXPECT_FLOAT_EQ (core->getParameter (c.id), c.expected);

        // The core's own node, made at preparation, receives the stored value.
        core->prepareProcessing (48000.0, 256);
        // Asked for only after prepareProcessing, because the node belongs to that step. The
        // assertion below guards the dereference that follows.
        auto* coreNode = c.effect.activeNodeOf (*core);
        ASSERT_NE (coreNode, nullptr);
        EXPECT_FLOAT_EQ (coreNode->getParameterAdapter()->getParameterValue (c.id), c.expected);
    }
}

// Pins down which gate controls exist on the node but not in the core's layout, so adding one of
// them to the core has to be a deliberate change here too.
TEST (EffectParameterTableTests, TheGateCoreStoresOnlyTheLevelAndTimingControls)
{
    const auto effect = gateEffect();
    const auto node = effect.makeNode();
    const auto core = effect.makeCore();

    for (const char* id : { "stereoLink", "detectorHpfEnabled", "detectorHpfFreq", "lookahead", "sidechainEnabled",
                            "detectionMode", "keyListen" })
    {
        SCOPED_TRACE (id);
        EXPECT_NE (parameterOf (node->getParameterAdapter(), id), nullptr);
        EXPECT_EQ (parameterOf (core->getParameterAdapter(), id), nullptr);
    }

    // The cast gives null for a missing parameter and for one of another type, so the assertion
    // covers both.
    const auto* mode = dynamic_cast<const juce::AudioParameterChoice*> (parameterOf (node->getParameterAdapter(), "detectionMode"));
    ASSERT_NE (mode, nullptr);
    // Order matters as well as wording: a choice parameter holds an index, so Peak is 0 and RMS is
    // 1.
    EXPECT_EQ (mode->choices, (juce::StringArray { "Peak", "RMS" }));
}

// Shows how replayValue treats one stored number by the kind of its entry. Continuous values are
// clamped, and NaN or infinity yields no value. A switch turns on from 0.5 upwards. Whole and
// Integer drop the fraction, so 0.99 becomes 0 and 3.9 becomes 3, and Integer then stays within 1
// to 8. NaN gives 0 for the switch and whole entries here, and the minimum, 1, for the integer
// one.
TEST (EffectParameterTableTests, ReplayTurnsStoredValuesIntoWhatTheNodeTakes)
{
    constexpr EP::Spec continuous { "level", "Level", -10.0f, 10.0f, 0.1f, 1.0f, 0.0f, "dB" };
    constexpr EP::Spec switchSpec { "link", "Link", 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, "", EP::unsmoothed, EP::Kind::Switch };
    constexpr EP::Spec whole { "mode", "Mode", 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, "", EP::unsmoothed, EP::Kind::Whole };
    constexpr EP::Spec count { "count", "Count", 1.0f, 8.0f, 1.0f, 1.0f, 2.0f, "", EP::unsmoothed, EP::Kind::Integer };

    struct Case
    {
        const EP::Spec* spec;
        float stored;
        // An empty optional means that the stored value gives the node nothing to take; it is not
        // the same as an expected 0.
        std::optional<float> expected;
    };

    const Case cases[] = {
        { &continuous, 4.25f, 4.25f },
        { &continuous, 12.0f, 10.0f },
        { &continuous, -11.0f, -10.0f },
        { &continuous, std::nanf (""), std::nullopt },
        { &continuous, INFINITY, std::nullopt },
        { &switchSpec, 0.49f, 0.0f },
        { &switchSpec, 0.5f, 1.0f },
        { &switchSpec, std::nanf (""), 0.0f },
        { &whole, 0.99f, 0.0f },
        { &whole, 1.0f, 1.0f },
        { &whole, std::nanf (""), 0.0f },
        { &count, 3.9f, 3.0f },
        { &count, 0.0f, 1.0f },
        { &count, 12.5f, 8.0f },
        { &count, std::nanf (""), 1.0f },
        { &count, -INFINITY, 1.0f },
        { &count, INFINITY, 8.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.spec->id << " stored " << c.stored);
        // Comparing the optionals themselves makes a missing value equal only to a missing value.
        EXPECT_EQ (EP::replayValue (*c.spec, c.stored), c.expected);
    }
}

// Covers limiting by id: -3 is raised to -1, 1.5 stays, and NaN passes through because neither
// comparison with a bound holds for it. An id without an entry returns its value untouched, so
// callers cannot use limit to find out whether an id exists; find returns null for that.
TEST (EffectParameterTableTests, LimitFollowsJlimitAndPassesNaNAndUnknownIds)
{
    constexpr EP::Spec table[] = { { "a", "A", -1.0f, 2.0f, 0.0f, 1.0f, 0.0f, "" } };
    static_assert (EP::entry (table, "a").limit (5.0f) == 2.0f, "usable at compile time");

    EXPECT_EQ (EP::limit (table, "a", -3.0f), -1.0f);
    EXPECT_EQ (EP::limit (table, "a", 1.5f), 1.5f);
    EXPECT_TRUE (std::isnan (EP::limit (table, "a", std::nanf (""))));
    EXPECT_EQ (EP::limit (table, "b", 99.0f), 99.0f) << "an id without an entry is not limited";

    // The flag adds a mix entry that the table itself lacks: with it 1.5 is limited to 1, and
    // without it the lookup below finds nothing.
    const EP::CoreParameters withMix { table, true };
    EXPECT_EQ (EP::limit (withMix, LumoraNodes::ParameterIds::mix, 1.5f), 1.0f);
    EXPECT_EQ (EP::find (EP::CoreParameters { table, false }, LumoraNodes::ParameterIds::mix), nullptr);
}

TEST (EffectParameterTableTests, AnIntegerEntryIsAnIntParameterInBothLayoutsAndStoredAsKeepsTheRest)
{
    // The default of 12 lies outside 1 to 8 on purpose of the check below, which expects 8 from
    // both layouts.
    constexpr EP::Spec table[] = {
        { "count", "Count", 1.0f, 8.0f, 1.0f, 1.0f, 12.0f, "", EP::unsmoothed, EP::Kind::Integer },
        { "level", "Level", -6.0f, 6.0f, 0.0f, 1.0f, -1.5f, "dB", EP::unsmoothed, EP::Kind::Continuous, nullptr, true, 1 },
    };

    // Kept as functions because a ParameterLayout can only be moved, and building the adapter uses
    // it up.
    const std::function<juce::AudioProcessorValueTreeState::ParameterLayout()> layouts[] = {
        [&] { return EP::makeNodeLayout (table); },
        [&] { return EP::makeCoreLayout (EP::CoreParameters { table, false }); },
    };

    for (const auto& makeLayout : layouts)
    {
        lumora::test::AdapterHolder holder (makeLayout());
        auto& state = holder.adapter->valueTreeState;
        // The cast succeeds only if the layout made a real int parameter; a float parameter with a
        // step of 1 would fail here.
        auto* count = dynamic_cast<juce::AudioParameterInt*> (state.getParameter ("count"));
        ASSERT_NE (count, nullptr);
        EXPECT_EQ (count->getRange().getStart(), 1);
        EXPECT_EQ (count->getRange().getEnd(), 8);
        EXPECT_EQ (count->get(), 8) << "a default beyond the range is limited";
        EXPECT_EQ (count->getVersionHint(), 1);

        auto* level = state.getParameter ("level");
        ASSERT_NE (level, nullptr);
        // getText takes the normalised value, and a new parameter stands at its default, so the
        // text shows -1.5 with the entry's unit.
        EXPECT_EQ (level->getText (level->getValue(), 64), juce::String ("-1.5 dB")) << "one decimal, as the entry says";
    }

    // storedAs returns a changed copy and leaves table[0] alone, which is why the last check can
    // still get the name Count from it.
    constexpr auto renamed = EP::storedAs (table[0], "total", "Total");
    static_assert (renamed.maximum == 8.0f && renamed.kind == EP::Kind::Integer, "the description stays");
    EXPECT_STREQ (renamed.id, "total");
    EXPECT_STREQ (renamed.name, "Total");
    EXPECT_STREQ (EP::storedAs (table[0], "total").name, "Count") << "no name given keeps the name";
}
