#include <gtest/gtest.h>

#include "lumora_core/Models/LumoraNodes/LumoraConvolutionReverbProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraDelayProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraDistortionProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraFilterProcessingCore.h"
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
    const char* name;
    std::function<std::unique_ptr<LumoraAudioNode>()> node;
    std::function<std::unique_ptr<LumoraProcessingCore>()> core;
    std::function<LumoraAudioNode* (LumoraProcessingCore&)> coreNode;
};

template <typename Core>
LumoraAudioNode* runningNodeOf (LumoraProcessingCore& core)
{
    return static_cast<Core&> (core).getActiveNode();
}

const EffectUnderTest delay { "Delay", [] { return std::make_unique<LumoraNodes::LumoraDelayNode> (31, 0.3f); },
                              [] { return std::make_unique<LumoraDelayProcessingCore> (31, 0.3f); },
                              runningNodeOf<LumoraDelayProcessingCore> };

const EffectUnderTest distortion { "Distortion", [] { return std::make_unique<LumoraNodes::LumoraDistortionNode> (32); },
                                   [] { return std::make_unique<LumoraDistortionProcessingCore> (32); },
                                   runningNodeOf<LumoraDistortionProcessingCore> };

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

const juce::RangedAudioParameter* findParameter (LumoraParameterAdapter* adapter, const char* id)
{
    return adapter == nullptr ? nullptr : adapter->valueTreeState.getParameter (id);
}

void expectEntry (const juce::RangedAudioParameter* parameter, float minimum, float maximum, float step, float defaultValue)
{
    ASSERT_NE (parameter, nullptr);
    const auto& range = parameter->getNormalisableRange();
    EXPECT_FLOAT_EQ (range.start, minimum);
    EXPECT_FLOAT_EQ (range.end, maximum);
    EXPECT_FLOAT_EQ (range.interval, step);
    EXPECT_NEAR (parameter->convertFrom0to1 (parameter->getDefaultValue()), defaultValue, 1.0e-4f);
}
} // namespace

TEST (EffectParameterTablesOfEffectsTests, LayoutsHaveTheDocumentedRangeStepAndDefaultOnEachSide)
{
    struct Row
    {
        const EffectUnderTest* effect;
        const char* id;
        float minimum, maximum;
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
        SCOPED_TRACE (testing::Message() << row.effect->name << " " << row.id);
        const auto node = row.effect->node();
        const auto core = row.effect->core();

        expectEntry (findParameter (node->getParameterAdapter(), row.id), row.minimum, row.maximum, row.nodeStep, row.defaultValue);
        expectEntry (findParameter (core->getParameterAdapter(), row.id), row.minimum, row.maximum, row.coreStep, row.defaultValue);
    }
}

TEST (EffectParameterTablesOfEffectsTests, NodeCoreAndTheCoresNodeClampAlike)
{
    struct Row
    {
        const EffectUnderTest* effect;
        const char* id;
        float given;
        float expected;
    };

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
        const auto node = row.effect->node();
        node->getParameterAdapter()->setParameterValue (row.id, row.given);
        EXPECT_FLOAT_EQ (node->getParameterAdapter()->getParameterValue (row.id), row.expected);

        // Set before and after the core makes its node: the stored value and the
        // one mirrored or replayed into the running node agree.
        const auto core = row.effect->core();
        core->setParameterImpl (row.id, row.given);
        EXPECT_FLOAT_EQ (core->getParameter (row.id), row.expected);
        ASSERT_TRUE (core->prepareProcessing (48000.0, 256));
        auto* running = row.effect->coreNode (*core);
        ASSERT_NE (running, nullptr);
        EXPECT_FLOAT_EQ (running->getParameterAdapter()->getParameterValue (row.id), row.expected);

        core->setParameterImpl (row.id, row.given);
        EXPECT_FLOAT_EQ (running->getParameterAdapter()->getParameterValue (row.id), row.expected);
    }
}

TEST (EffectParameterTablesOfEffectsTests, TiltEQOutputGainIsOneEntryStoredUnderTwoIds)
{
    // The node's "outputGain" and the core's "gain": -20..20 dB in tenths, default 0.
    const auto node = tiltEQ.node();
    const auto core = tiltEQ.core();

    expectEntry (findParameter (node->getParameterAdapter(), "outputGain"), -20.0f, 20.0f, 0.1f, 0.0f);
    expectEntry (findParameter (core->getParameterAdapter(), "gain"), -20.0f, 20.0f, 0.1f, 0.0f);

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

    struct Row
    {
        const char* id;
        float minimum, maximum, step, defaultValue;
    };

    for (const auto& row : { Row { "pitchShift", -24.0f, 24.0f, 0.01f, 0.0f }, Row { "fineTune", -100.0f, 100.0f, 0.01f, 0.0f },
                             Row { "mix", 0.0f, 1.0f, 0.001f, 1.0f } })
    {
        SCOPED_TRACE (row.id);
        expectEntry (findParameter (core.getParameterAdapter(), row.id), row.minimum, row.maximum, row.step, row.defaultValue);
    }
}
