/*
 * Checks that audio effects publish the expected parameter ranges, steps and defaults, and that
 * values set on them are limited to those ranges. Small factories build a fresh node or processing
 * core, findParameter looks an id up in its adapter, and expectEntry compares the entry with a
 * hand-written row. The clamping tests follow a value along its path: setParameterImpl stores it
 * in the core, prepareProcessing makes the running node and hands it the stored values, and later
 * changes are mirrored into that node. Where core and node use different ids or units, the tests
 * spell out both sides.
 */
#include <gtest/gtest.h>

#include "lumora_core/Models/LumoraNodes/LumoraAlgorithmicReverbProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraBandSplitterProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelMixerNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelConverterNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelConverterProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelSplitterNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelSplitterProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraConvolutionReverbProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraPannerProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraDelayProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraDistortionProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraFilterProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraNormalizationProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraParametricEQNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraPitchShiftProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraTiltEQProcessingCore.h"

#include <functional>
#include <memory>

// Rows of the delay, distortion, filter, tilt EQ and convolution reverb tables, written out by hand from the
// documented ranges (not read from the tables), checked on what the tables
// generate: the node's layout, the core's layout, and the clamping of both.

namespace
{
using LumoraNodes::LumoraAudioNode;
using LumoraNodes::LumoraParameterAdapter;

/** One effect: a fresh node, a fresh core, and the node the core runs. */
struct EffectUnderTest
{
    // Used to label failure traces; it plays no part in finding a parameter.
    const char* name;
    // These are factories rather than objects so that a loop over rows can start each row from
    // defaults, with no value set by one row leaking into the next.
    std::function<std::unique_ptr<LumoraAudioNode>()> node;
    std::function<std::unique_ptr<LumoraProcessingCore>()> core;
    // The core is held through its base class here, while getActiveNode is called on the concrete
    // class, so each effect brings its own accessor. The caller does not own the pointer it gets
    // back; it must not outlive the core.
    std::function<LumoraAudioNode* (LumoraProcessingCore&)> coreNode;
};

// The cast is unchecked, so Core must be the very type built by the core factory of the same
// entry. Pairing one effect's factory with another effect's accessor would still compile, but the
// call would be undefined behaviour.
template <typename Core>
LumoraAudioNode* runningNodeOf (LumoraProcessingCore& core)
{
    return static_cast<Core&> (core).getActiveNode();
}

// The 0.3f given to both constructors is also the default that the delayTime layout row expects,
// so a change to one calls for a change to the other.
const EffectUnderTest delay { "Delay", [] { return std::make_unique<LumoraNodes::LumoraDelayNode> (31, 0.3f); },
                              [] { return std::make_unique<LumoraDelayProcessingCore> (31, 0.3f); },
                              runningNodeOf<LumoraDelayProcessingCore> };

const EffectUnderTest distortion { "Distortion", [] { return std::make_unique<LumoraNodes::LumoraDistortionNode> (32); },
                                   [] { return std::make_unique<LumoraDistortionProcessingCore> (32); },
                                   runningNodeOf<LumoraDistortionProcessingCore> };

// The node is told 1000.0f explicitly while the core is built from its id argument alone, yet the
// cutoff row expects both to report a default of 1000.
const EffectUnderTest filter { "Filter", [] { return std::make_unique<LumoraNodes::LumoraFilterNode> (33, 1000.0f); },
                               [] { return std::make_unique<LumoraFilterProcessingCore> (33); },
                               runningNodeOf<LumoraFilterProcessingCore> };

const EffectUnderTest tiltEQ { "Tilt EQ", [] { return std::make_unique<LumoraNodes::LumoraTiltEQNode> (34); },
                               [] { return std::make_unique<LumoraTiltEQProcessingCore> (34); },
                               runningNodeOf<LumoraTiltEQProcessingCore> };

const EffectUnderTest convolution { "Convolution Reverb",
                                    [] { return std::make_unique<LumoraNodes::LumoraConvolutionReverbNode> (35); },
                                    [] { return std::make_unique<LumoraConvolutionReverbProcessingCore> (35); },
                                    runningNodeOf<LumoraConvolutionReverbProcessingCore> };

// A null adapter and an unknown id both end as a null pointer, which expectEntry turns into a test
// failure instead of a crash. The parameter belongs to the adapter's value tree state, so whatever
// owns the adapter has to stay alive while the result is in use.
const juce::RangedAudioParameter* findParameter (LumoraParameterAdapter* adapter, const char* id)
{
    return adapter == nullptr ? nullptr : adapter->valueTreeState.getParameter (id);
}

// JUCE keeps a parameter's default as a normalised 0..1 value, so it is mapped back to real units
// before the comparison, and the tolerance absorbs the rounding of that round trip. The tolerance
// is absolute: near 10000 neighbouring floats lie about 0.001 apart, so 1.0e-4 demands an exact
// match for lowPass, while it is loose for a default such as 0.5.
void expectEntry (const juce::RangedAudioParameter* parameter, float minimum, float maximum, float step, float defaultValue)
{
    // A fatal assertion in a void helper leaves just the helper. The null parameter is not
    // dereferenced below, and the caller's loop still goes on to its next row.
    ASSERT_NE (parameter, nullptr);
    const auto& range = parameter->getNormalisableRange();
    EXPECT_FLOAT_EQ (range.start, minimum);
    EXPECT_FLOAT_EQ (range.end, maximum);
    EXPECT_FLOAT_EQ (range.interval, step);
    EXPECT_NEAR (parameter->convertFrom0to1 (parameter->getDefaultValue()), defaultValue, 1.0e-4f);
}
} // namespace

// Range and default must agree between node and core, so a row holds them once; the step may
// differ, so it has a column for each side.
TEST (EffectParameterTablesOfEffectsTests, LayoutsHaveTheDocumentedRangeStepAndDefaultOnEachSide)
{
    struct Row
    {
        const EffectUnderTest* effect;
        const char* id;
        float minimum, maximum;
        // An interval of 0 means the range is continuous and does not snap. Feedback, for example,
        // is continuous in the node but moves in steps of 0.01 in the core, whereas tone uses
        // whole steps on both sides.
        float nodeStep, coreStep;
        float defaultValue;
    };

    const Row rows[] = {
        { &delay, "delayTime", 0.001f, 2.0f, 0.0f, 0.001f, 0.3f },
        { &delay, "feedback", 0.0f, 0.95f, 0.0f, 0.01f, 0.5f },
        { &delay, "lowPass", 1000.0f, 20000.0f, 0.0f, 0.1f, 10000.0f },
        { &delay, "mix", 0.0f, 1.0f, 0.0f, 0.01f, 1.0f },
        { &distortion, "drive", 0.1f, 10.0f, 0.0f, 0.0f, 3.0f },
        { &distortion, "tone", 100.0f, 16000.0f, 1.0f, 1.0f, 2000.0f },
        { &distortion, "postGain", -24.0f, 24.0f, 0.0f, 0.0f, 0.0f },
        { &distortion, "mix", 0.0f, 1.0f, 0.0f, 0.0f, 1.0f },
        { &filter, "cutoff", 20.0f, 20000.0f, 0.0f, 0.0f, 1000.0f },
        { &filter, "resonance", 0.3f, 20.0f, 0.0f, 0.0f, 0.707f },
        { &filter, "mix", 0.0f, 1.0f, 0.0f, 0.01f, 1.0f },
        { &tiltEQ, "tilt", -24.0f, 24.0f, 0.0f, 0.0f, 0.0f },
        { &tiltEQ, "pivot", 100.0f, 8000.0f, 1.0f, 1.0f, 1000.0f },
        { &convolution, "reverbGain", -24.0f, 12.0f, 0.0f, 0.0f, 0.0f },
        { &convolution, "highCutFreq", 1000.0f, 20000.0f, 0.0f, 0.0f, 20000.0f },
        { &convolution, "filterSlope", 0.3f, 2.0f, 0.0f, 0.0f, 0.707f },
        { &convolution, "mix", 0.0f, 1.0f, 0.0f, 0.0f, 1.0f },
    };

    for (const auto& row : rows)
    {
        // The expectations sit in a shared helper, so a failure would otherwise report the same
        // source position whichever row caused it. The trace adds the effect and the id.
        SCOPED_TRACE (testing::Message() << row.effect->name << " " << row.id);
        const auto node = row.effect->node();
        const auto core = row.effect->core();

        // Node and core are looked up under the same id here, so this table suits just those
        // parameters whose names match on both sides. Entries with two names have tests of their
        // own further down.
        expectEntry (findParameter (node->getParameterAdapter(), row.id), row.minimum, row.maximum, row.nodeStep, row.defaultValue);
        expectEntry (findParameter (core->getParameterAdapter(), row.id), row.minimum, row.maximum, row.coreStep, row.defaultValue);
    }
}

// Sends values beyond a range through three places, the node's adapter, the core's stored value
// and the node the core runs, and expects the same nearest limit from each.
TEST (EffectParameterTablesOfEffectsTests, NodeCoreAndTheCoresNodeClampAlike)
{
    struct Row
    {
        const EffectUnderTest* effect;
        const char* id;
        float given;
        float expected;
    };

    // Each given value lies outside its range and the expected one is the end it passed: feedback
    // 2.0 comes back as 0.95, and a cutoff of 5 as 20. A few ids, such as preGain, attack and
    // pitchShift, are covered here but not by the layout table above.
    const Row rows[] = {
        { &delay, "feedback", 2.0f, 0.95f },
        { &delay, "delayTime", 0.0f, 0.001f },
        { &distortion, "drive", 20.0f, 10.0f },
        { &distortion, "tone", 50.0f, 100.0f },
        { &distortion, "preGain", -40.0f, -24.0f },
        { &filter, "resonance", 50.0f, 20.0f },
        { &filter, "cutoff", 5.0f, 20.0f },
        { &tiltEQ, "tilt", 30.0f, 24.0f },
        { &tiltEQ, "pivot", 50.0f, 100.0f },
        { &convolution, "attack", 5000.0f, 1000.0f },
        { &convolution, "pitchShift", -30.0f, -12.0f },
        { &convolution, "mix", 3.0f, 1.0f },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (testing::Message() << row.effect->name << " " << row.id << " = " << row.given);
        // The stand-alone node is set directly through its adapter, which shows that it limits
        // values without help from a core.
        const auto node = row.effect->node();
        node->getParameterAdapter()->setParameterValue (row.id, row.given);
        EXPECT_FLOAT_EQ (node->getParameterAdapter()->getParameterValue (row.id), row.expected);

        // Set before and after the core makes its node: the stored value and the
        // one mirrored or replayed into the running node agree.
        const auto core = row.effect->core();
        // No node is running yet, so this value can reach one just by being replayed during
        // prepareProcessing.
        core->setParameterImpl (row.id, row.given);
        EXPECT_FLOAT_EQ (core->getParameter (row.id), row.expected);
        // Fatal, because without a successful prepare there may be no running node for the lines
        // below to read.
        ASSERT_TRUE (core->prepareProcessing (48000.0, 256));
        // The pointer is fetched once and read again after the second change, so the test relies
        // on a parameter change keeping the same node in place.
        auto* running = row.effect->coreNode (*core);
        ASSERT_NE (running, nullptr);
        EXPECT_FLOAT_EQ (running->getParameterAdapter()->getParameterValue (row.id), row.expected);

        // The same out-of-range value now arrives while the node exists, which exercises the
        // direct mirroring path instead of the replay.
        core->setParameterImpl (row.id, row.given);
        EXPECT_FLOAT_EQ (running->getParameterAdapter()->getParameterValue (row.id), row.expected);
    }
}

// One setting goes by different names on the two sides, so it cannot share the tables above, which
// look both sides up under a single id.
TEST (EffectParameterTablesOfEffectsTests, TiltEQOutputGainIsOneEntryStoredUnderTwoIds)
{
    // The node's "outputGain" and the core's "gain": -20..20 dB in tenths, default 0.
    const auto node = tiltEQ.node();
    // The core starts unprepared, which lets the test follow the gain from the stored value
    // through the replay into the new node.
    const auto core = tiltEQ.core();

    expectEntry (findParameter (node->getParameterAdapter(), "outputGain"), -20.0f, 20.0f, 0.1f, 0.0f);
    expectEntry (findParameter (core->getParameterAdapter(), "gain"), -20.0f, 20.0f, 0.1f, 0.0f);

    // 35 is above the 20 dB limit, so the core stores 20. After the prepare, the node must show
    // that same 20 under its own id, which proves both the limit and the translation from "gain"
    // to "outputGain".
    core->setParameterImpl ("gain", 35.0f);
    EXPECT_FLOAT_EQ (core->getParameter ("gain"), 20.0f);
    ASSERT_TRUE (core->prepareProcessing (48000.0, 256));
    auto* running = tiltEQ.coreNode (*core);
    ASSERT_NE (running, nullptr);
    EXPECT_FLOAT_EQ (running->getParameterAdapter()->getParameterValue ("outputGain"), 20.0f);
}

TEST (EffectParameterTablesOfEffectsTests, PitchShiftCoreStoresHundredthsAndItsMixInThousandths)
{
    // The node lives with the engine bridge; its core's layout is checked here.
    LumoraPitchShiftProcessingCore core (36);

    // There is a single step column because just the core is examined in this test.
    struct Row
    {
        const char* id;
        float minimum, maximum, step, defaultValue;
    };

    // Naming Row in each element gives the braced list one element type, which the range-based for
    // needs in order to deduce an initializer list.
    for (const auto& row : { Row { "pitchShift", -24.0f, 24.0f, 0.01f, 0.0f }, Row { "fineTune", -100.0f, 100.0f, 0.01f, 0.0f },
                             Row { "mix", 0.0f, 1.0f, 0.001f, 1.0f } })
    {
        SCOPED_TRACE (row.id);
        expectEntry (findParameter (core.getParameterAdapter(), row.id), row.minimum, row.maximum, row.step, row.defaultValue);
    }
}

namespace
{
/** Something with a parameter state: a fresh node or core of an effect. */
using AdapterOwner = std::function<std::shared_ptr<void> (LumoraParameterAdapter*&)>;

// Wraps a concrete type in a factory with a uniform signature, so nodes and cores with unrelated
// constructors can sit in one table. The result comes back in two parts: the adapter through the
// reference parameter, and the ownership through the return value.
template <typename T, typename... Args>
AdapterOwner ownerOf (Args... args)
{
    // The constructor arguments are captured by copy, so the factory can outlive the ownerOf call
    // and be run once for each row that uses it.
    return [=] (LumoraParameterAdapter*& adapter) -> std::shared_ptr<void>
    {
        // Converting to shared_ptr<void> hides the type but keeps the deleter made for T, so
        // releasing the last reference still destroys the object properly.
        auto made = std::make_shared<T> (args...);
        // This is a borrowed pointer into the new object. It dangles as soon as the returned
        // shared_ptr is dropped.
        adapter = made->getParameterAdapter();
        return made;
    };
}
} // namespace

// Extends the layout checks to entries that count, choose or convert. Node and core get separate
// rows, because their ids, units or defaults can differ: the reverb's pre_delay runs to 200 with a
// default of 20 in the node, while preDelay runs to 0.2 with a default of 0.02 in the core, a
// factor of 1000.
TEST (EffectParameterTablesOfEffectsTests, CountChoiceAndUnitConvertedLayoutsHaveTheDocumentedEntries)
{
    struct Row
    {
        const char* effect;
        AdapterOwner owner;
        const char* id;
        float minimum, maximum, step, defaultValue;
        // True when the entry is a juce::AudioParameterInt. Whole steps alone do not decide it:
        // panningLaw and outputLayout both step by 1, but just outputLayout is expected to be of
        // that type.
        bool isInt;
    };

    // Each owner is a recipe and builds nothing yet. The argument types are deduced from the
    // literals, so the u suffix makes the first constructor argument unsigned.
    const auto pannerNode = ownerOf<LumoraNodes::LumoraPannerNode> (41u);
    const auto pannerCore = ownerOf<LumoraPannerProcessingCore> (41u);
    const auto converterNode = ownerOf<LumoraNodes::LumoraChannelConverterNode> (42u);
    const auto converterCore = ownerOf<LumoraChannelConverterProcessingCore> (42u);
    const auto splitterNode = ownerOf<LumoraNodes::LumoraChannelSplitterNode> (43u);
    const auto splitterCore = ownerOf<LumoraChannelSplitterProcessingCore> (43u);
    const auto reverbNode = ownerOf<LumoraNodes::LumoraAlgorithmicReverbNode> (44u);
    const auto reverbCore = ownerOf<LumoraAlgorithmicReverbProcessingCore> (44u);
    const auto normalisationNode = ownerOf<LumoraNodes::LumoraNormalizationNode> (45u, LumoraNodes::NormalizationSettings {});
    const auto normalisationCore = ownerOf<LumoraNormalizationProcessingCore> (45u);
    const auto bandSplitterCore = ownerOf<LumoraBandSplitterProcessingCore> (46u);
    // Although 4 is passed here, the rows expect gain_15 to exist as well, so the layout is not
    // cut down to that number.
    const auto mixerNode = ownerOf<LumoraNodes::LumoraChannelMixerNode> (47u, 4);
    const auto equaliserNode = ownerOf<LumoraNodes::LumoraParametricEQNode> (48u);

    // A choice's range is its index range in whole steps.
    const Row rows[] = {
        { "panner node", pannerNode, "panX", 0.0f, 1.0f, 0.0f, 0.5f, false },
        { "panner node", pannerNode, "panZ", 0.0f, 1.0f, 0.0f, 0.0f, false },
        { "panner node", pannerNode, "panningLaw", 0.0f, 3.0f, 1.0f, 1.0f, false },
        { "panner node", pannerNode, "outputLayout", 0.0f, 5.0f, 1.0f, 0.0f, true },
        { "panner core", pannerCore, "outputLayout", 0.0f, 5.0f, 1.0f, 0.0f, true },
        { "panner core", pannerCore, "spread", 0.0f, 1.0f, 0.0f, 1.0f, false },
        { "converter node", converterNode, "inputChannels", 1.0f, 64.0f, 1.0f, 2.0f, true },
        { "converter node", converterNode, "monoDownmixMode", 0.0f, 4.0f, 1.0f, 0.0f, false },
        { "converter core", converterCore, "outputChannels", 1.0f, 64.0f, 1.0f, 2.0f, true },
        { "splitter node", splitterNode, "numOutputs", 1.0f, 8.0f, 1.0f, 2.0f, false },
        { "splitter core", splitterCore, "numChannels", 1.0f, 8.0f, 1.0f, 2.0f, false },
        { "reverb node", reverbNode, "decay_time", 0.1f, 20.0f, 0.01f, 2.0f, false },
        { "reverb node", reverbNode, "damping", 0.0f, 100.0f, 0.0f, 50.0f, false },
        { "reverb node", reverbNode, "pre_delay", 0.0f, 200.0f, 0.1f, 20.0f, false },
        { "reverb node", reverbNode, "algorithm", 0.0f, 3.0f, 1.0f, 0.0f, false },
        { "reverb core", reverbCore, "algorithm", 0.0f, 3.0f, 1.0f, 0.0f, false },
        { "reverb core", reverbCore, "decayTime", 0.1f, 20.0f, 0.01f, 2.0f, false },
        { "reverb core", reverbCore, "diffusion", 0.0f, 1.0f, 0.01f, 0.7f, false },
        { "reverb core", reverbCore, "preDelay", 0.0f, 0.2f, 0.001f, 0.02f, false },
        { "reverb core", reverbCore, "bassDecay", 0.25f, 2.5f, 0.01f, 1.0f, false },
        { "reverb core", reverbCore, "mix", 0.0f, 1.0f, 0.01f, 0.5f, false },
        { "normalisation node", normalisationNode, "normalizationType", 0.0f, 3.0f, 1.0f, 0.0f, true },
        { "normalisation node", normalisationNode, "targetLoudness", -60.0f, 0.0f, 0.1f, -14.0f, false },
        { "normalisation node", normalisationNode, "sourcePeak", 0.0f, 1.0f, 0.001f, 0.0f, false },
        { "normalisation node", normalisationNode, "sourceLUFS", -100.0f, 10.0f, 0.1f, -23.0f, false },
        { "normalisation core", normalisationCore, "normalizationType", 0.0f, 3.0f, 1.0f, 0.0f, true },
        { "normalisation core", normalisationCore, "sourceRMS", 0.0f, 1.0f, 0.001f, 0.0f, false },
        { "normalisation core", normalisationCore, "sourceLUFS", -100.0f, 10.0f, 0.01f, -70.0f, false },
        { "band splitter core", bandSplitterCore, "numBands", 2.0f, 8.0f, 1.0f, 3.0f, true },
        { "band splitter core", bandSplitterCore, "crossover0", 20.0f, 20000.0f, 0.0f, 100.0f, false },
        { "band splitter core", bandSplitterCore, "crossover1", 20.0f, 20000.0f, 0.0f, 350.0f, false },
        { "mixer node", mixerNode, "gain_0", 0.0f, 4.0f, 0.0f, 1.0f, false },
        { "mixer node", mixerNode, "gain_15", 0.0f, 4.0f, 0.0f, 1.0f, false },
        { "equaliser node", equaliserNode, "outputGain", -30.0f, 30.0f, 0.1f, 0.0f, false },
        { "equaliser node", equaliserNode, "selectedBand", 1.0f, 8.0f, 1.0f, 1.0f, true },
        { "equaliser node", equaliserNode, "freq3", 20.0f, 20000.0f, 0.0f, 500.0f, false },
        { "equaliser node", equaliserNode, "gain2", -30.0f, 30.0f, 0.1f, 0.0f, false },
        { "equaliser node", equaliserNode, "q5", 0.1f, 10.0f, 0.0f, 0.707f, false },
        { "equaliser node", equaliserNode, "slope4", 0.0f, 2.0f, 1.0f, 0.0f, false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (testing::Message() << row.effect << " " << row.id);
        LumoraParameterAdapter* adapter = nullptr;
        // Has to stay in scope until the end of the iteration, although nothing reads it, because
        // adapter and parameter point into the object it owns.
        const auto keepAlive = row.owner (adapter);
        const auto* parameter = findParameter (adapter, row.id);
        expectEntry (parameter, row.minimum, row.maximum, row.step, row.defaultValue);
        // A dynamic_cast of a null pointer yields null, so a missing parameter is reported by
        // expectEntry and does not crash here.
        EXPECT_EQ (dynamic_cast<const juce::AudioParameterInt*> (parameter) != nullptr, row.isInt);
    }
}

// Covers how cores treat fractional, out-of-range and NaN input, which depends on the parameter:
// some whole settings truncate and others round. The last part follows the reverb's values into
// its running node, where some of the units change.
TEST (EffectParameterTablesOfEffectsTests, CoresLimitWholeSettingsAndHandTheReverbNodeItsUnits)
{
    struct Row
    {
        const char* id;
        float given;
        float expected;
    };

    {
        // Whole settings are truncated toward zero and limited; a NaN is the lowest setting.
        LumoraPannerProcessingCore core (51);

        // 7.9 ends at the top index 5, whereas 3.7 is within range and loses just its fraction,
        // giving 3. panX and lfeSend are continuous, so they are limited without truncation. One
        // core serves all rows, and each row reads back the id it has just set.
        for (const auto& row : { Row { "outputLayout", 7.9f, 5.0f }, Row { "outputLayout", 3.7f, 3.0f },
                                 Row { "panningLaw", 2.7f, 2.0f }, Row { "panningMode", std::nanf (""), 0.0f },
                                 Row { "panX", 1.5f, 1.0f }, Row { "lfeSend", -0.5f, 0.0f } })
        {
            SCOPED_TRACE (testing::Message() << "panner " << row.id << " = " << row.given);
            core.setParameterImpl (row.id, row.given);
            EXPECT_FLOAT_EQ (core.getParameter (row.id), row.expected);
        }
    }

    {
        // The channel counts run from 1 to 64: 70.5 is limited to 64, 0 is raised to 1, and 5.9
        // becomes 5 because the fraction is dropped, not rounded. The values are read from the
        // adapter, so it is the stored parameter that is checked.
        LumoraChannelConverterProcessingCore core (52);
        core.setParameterImpl ("inputChannels", 70.5f);
        EXPECT_FLOAT_EQ (core.getParameterAdapter()->getParameterValue ("inputChannels"), 64.0f);
        core.setParameterImpl ("outputChannels", 0.0f);
        EXPECT_FLOAT_EQ (core.getParameterAdapter()->getParameterValue ("outputChannels"), 1.0f);
        core.setParameterImpl ("outputChannels", 5.9f);
        EXPECT_FLOAT_EQ (core.getParameterAdapter()->getParameterValue ("outputChannels"), 5.0f);
    }

    {
        // The normalisation type rounds to the nearest setting; the band count truncates.
        LumoraNormalizationProcessingCore normalisation (55);

        // 2.6 would give 2 if it were truncated, so the expected 3 pins down the rounding. The two
        // loudness rows simply stop at the nearer end of their ranges.
        for (const auto& row : { Row { "normalizationType", 2.6f, 3.0f }, Row { "normalizationType", -1.0f, 0.0f },
                                 Row { "targetLoudness", 5.0f, 0.0f }, Row { "sourceLUFS", -150.0f, -100.0f } })
        {
            SCOPED_TRACE (testing::Message() << "normalisation " << row.id << " = " << row.given);
            normalisation.setParameterImpl (row.id, row.given);
            EXPECT_FLOAT_EQ (normalisation.getParameterAdapter()->getParameterValue (row.id), row.expected);
        }

        LumoraBandSplitterProcessingCore bandSplitter (56);

        // 4.9 has to give 4, where rounding would give 5. A crossover is held to 20..20000 and not
        // to its neighbours: crossover3 accepts 20 even though crossover0 defaults to 100. Both
        // crossover rows run while the stored band count is 4.
        for (const auto& row : { Row { "numBands", 9.7f, 8.0f }, Row { "numBands", 4.9f, 4.0f },
                                 Row { "crossover3", 5.0f, 20.0f }, Row { "crossover6", 30000.0f, 20000.0f } })
        {
            SCOPED_TRACE (testing::Message() << "band splitter " << row.id << " = " << row.given);
            bandSplitter.setParameterImpl (row.id, row.given);
            EXPECT_FLOAT_EQ (bandSplitter.getParameterAdapter()->getParameterValue (row.id), row.expected);
        }
    }

    {
        LumoraChannelSplitterProcessingCore core (53);
        core.setParameterImpl ("numChannels", 9.0f);
        EXPECT_FLOAT_EQ (core.getParameter ("numChannels"), 8.0f);
        // The core also accepts the node's name for this setting. Writing 3.6 to "numOutputs"
        // changes what "numChannels" reads, and the fraction is dropped to give 3.
        core.setParameterImpl ("numOutputs", 3.6f);
        EXPECT_FLOAT_EQ (core.getParameter ("numChannels"), 3.0f);
    }

    {
        // The core's fractions and seconds reach the node as percent and milliseconds.
        struct UnitRow
        {
            // A row states the value twice after the change, as the core stores it and as the node
            // receives it, each under that side's own id.
            const char* coreId;
            float given;
            float stored;
            const char* nodeId;
            float inNode;
        };

        LumoraAlgorithmicReverbProcessingCore core (54);
        // Prepared before the loop so that a node is already running and each change below is
        // mirrored at once.
        ASSERT_TRUE (core.prepareProcessing (48000.0, 256));
        auto* running = core.getActiveNode();
        ASSERT_NE (running, nullptr);

        // Limiting comes before conversion: a damping of 2.0 is stored as 1.0 and arrives as 100.
        // A preDelay of 0.05 arrives as 50, while decayTime has the same unit on both sides, so 40
        // is limited to 20 and stays 20. The algorithm rounds, taking 2.6 to 3.
        for (const auto& row : { UnitRow { "damping", 2.0f, 1.0f, "damping", 100.0f },
                                 UnitRow { "width", 0.25f, 0.25f, "width", 25.0f },
                                 UnitRow { "preDelay", 0.05f, 0.05f, "pre_delay", 50.0f },
                                 UnitRow { "decayTime", 40.0f, 20.0f, "decay_time", 20.0f },
                                 UnitRow { "algorithm", 2.6f, 3.0f, "algorithm", 3.0f } })
        {
            SCOPED_TRACE (testing::Message() << "reverb " << row.coreId << " = " << row.given);
            core.setParameterImpl (row.coreId, row.given);
            EXPECT_NEAR (core.getParameter (row.coreId), row.stored, 1.0e-4f);
            // The tolerance is wider than the one for the stored value because the node's figures
            // are up to a thousand times larger after conversion.
            EXPECT_NEAR (running->getParameterAdapter()->getParameterValue (row.nodeId), row.inNode, 1.0e-3f);
        }
    }
}
