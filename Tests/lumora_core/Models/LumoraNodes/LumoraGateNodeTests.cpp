/*
 * These tests drive the noise gate in two ways: directly as a graph node, and through a processing
 * core connected to such a node. The helpers build constant or ramp blocks, process them in place
 * and judge the gate by output against input, where a gain of 1 means open and the range floor
 * means closed. A fixture joins core and node, which share settings, so a value set on one side
 * can be read or take effect on the other. Envelopes, delays and ramps carry over from block to
 * block, so most signal checks first run several blocks and then look at the last one.
 */
#include <gtest/gtest.h>

#include "Support/FixedOutputNode.h"
#include "Support/NodeTestRunners.h"
#include "lumora_core/Models/LumoraNodes/LumoraGateProcessingCore.h"
#include "lumora_core/utils/LumoraLogging.h"

#include <cmath>
#include <memory>

using LumoraNodes::LumoraGateNode;
using LumoraNodes::MacroBindability;
using LumoraNodes::MacroSafety;
using lumora::test::processAsGraphEntry;

namespace
{
constexpr double testRate = 48000.0;
constexpr int testBlock = 512;

juce::AudioBuffer<float> constantBlock (int channels, int frames, float value)
{
    juce::AudioBuffer<float> buffer (channels, frames);

    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), value, frames);

    return buffer;
}

/** Frame-indexed ramp, so that a delay shows as an offset. */
juce::AudioBuffer<float> rampBlock (int channels, int frames, int firstFrame)
{
    juce::AudioBuffer<float> buffer (channels, frames);

    // The + 1 keeps input frame 0 at 0.001 instead of 0, so the first real frame can be told from
    // the silence a delay line outputs before it. With firstFrame 512, frame 0 holds 0.513, which
    // continues the block before it.
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            buffer.setSample (ch, i, 0.001f * (float) (firstFrame + i + 1));

    return buffer;
}

void runCore (LumoraProcessingCore& core, juce::AudioBuffer<float>& buffer)
{
    // The view refers to the buffer's own samples, so the core's output replaces the input.
    // Callers that need the input again have to refill the buffer.
    lumora::graph::AudioView view (buffer);
    core.processBuffer (view);
}

/** A processed key source that reports a node id of its own choosing. */
class KeySource : public lumora::test::FixedOutputNode
{
public:
    KeySource (size_t id, int channels, int frames, float value)
        : FixedOutputNode (constantBlock (channels, frames, value)), reportedId (id)
    {
        // The source runs once here, so its key samples exist before a gate asks for them; the
        // tests do not process it again. The frame count must therefore cover the longest block
        // the gate will run.
        static_cast<lumora::graph::Node&> (*this).process (frames, { 0, frames });
    }

    lumora::graph::NodeProperties getNodeProperties() override
    {
        // Everything but the id comes from the base class. The id has to equal the one given to
        // setSidechainNodeId for the gate to pick this source as its key.
        auto p = FixedOutputNode::getNodeProperties();
        p.nodeID = reportedId;
        return p;
    }

    size_t reportedId;
};

/** A gate core connected to a graph gate node and prepared, with fast ballistics
    so that a closed gate settles within a few blocks. */
struct GateFixture
{
    explicit GateFixture (int blockSize = testBlock)
        : node (std::make_shared<LumoraGateNode> (5, -40.0f)), core (5)
    {
        // The node is connected first, so that the parameters set next are mirrored into it as
        // well. Preparation comes last and sees the final times: 1 ms release, no hold and 0.01 ms
        // attack.
        core.onConnectedToUnifiedNode (node);
        core.setParameterImpl ("release", 1.0f);
        core.setParameterImpl ("hold", 0.0f);
        core.setParameterImpl ("attack", 0.01f);
        core.prepareProcessing (testRate, blockSize);
    }

    /** Runs blocks of a steady main level and returns the last block's output. */
    juce::AudioBuffer<float> settle (float mainLevel, int blocks = 20, int frames = testBlock)
    {
        juce::AudioBuffer<float> out;

        // The default 20 blocks of 512 frames are 10240 frames, about 213 ms at 48 kHz, which is
        // long compared with the 1 ms release. Each round builds a new input because the core has
        // overwritten the previous one.
        for (int b = 0; b < blocks; ++b)
        {
            out = constantBlock (2, frames, mainLevel);
            runCore (core, out);
        }

        return out;
    }

    // Declared before the core, so it is constructed first and the core is destroyed before this
    // reference is released. The constructor's initialiser list relies on the same order.
    std::shared_ptr<LumoraGateNode> node;
    LumoraGateProcessingCore core;
};
} // namespace

TEST (LumoraGateNodeTests, HoldAndLookAheadFollowTheRateAndBypassDelaysByTheLatency)
{
    LumoraGateNode node (7, -40.0f);
    node.performCommonPreparation (testRate, testBlock);
    ASSERT_TRUE (node.isProcessingPrepared());
    EXPECT_EQ (node.getHoldSamples(), 2400) << "50 ms at 48 kHz";
    EXPECT_EQ (node.getLatencySamples(), 0);

    // The look-ahead is changed after preparation, and the latency must follow without preparing
    // again: 3 ms at 48 kHz is 144 frames.
    node.setLookahead (3.0f);
    EXPECT_EQ (node.getLatencySamples(), 144);
    EXPECT_EQ (node.getNodeProperties().latencyNumSamples, 144);
    EXPECT_FALSE (node.getNodeProperties().hasMidi);

    // A bypassed gate still has to delay by its reported latency; otherwise the signal would jump
    // in time against parallel paths whenever bypass is switched.
    node.setBypass (true);
    juce::AudioBuffer<float> first = rampBlock (2, testBlock, 0);
    processAsGraphEntry (node, first);
    juce::AudioBuffer<float> second = rampBlock (2, testBlock, testBlock);
    processAsGraphEntry (node, second);

    for (int ch = 0; ch < 2; ++ch)
    {
        EXPECT_EQ (first.getSample (ch, 143), 0.0f) << "the delay outputs silence first";
        EXPECT_FLOAT_EQ (first.getSample (ch, 144), 0.001f) << "input frame 0, 144 frames later";
        // Frame 0 of the second block is input frame 512 - 144 = 368, whose ramp value is 0.369.
        // This shows that the delay line carries its content across the block boundary.
        EXPECT_FLOAT_EQ (second.getSample (ch, 0), 0.001f * (float) (testBlock - 144 + 1));
    }
}

TEST (LumoraGateNodeTests, ClosedGateMultipliesByTheRangeFloor)
{
    struct Case
    {
        float rangeDb;
        float expectedGain;
    };

    // The expected gain is the range converted from decibels: -80 dB gives 10^(-80/20) = 0.0001,
    // -40 dB gives 0.01, and 0 dB gives 1, so at that range a closed gate changes nothing.
    for (const auto& c : { Case { -80.0f, 0.0001f }, Case { -40.0f, 0.01f }, Case { 0.0f, 1.0f } })
    {
        SCOPED_TRACE (testing::Message() << "range " << c.rangeDb);
        GateFixture fixture;
        fixture.core.setParameterImpl ("range", c.rangeDb);
        const float quiet = 0.001f; // -60 dB, far under the -40 dB threshold
        const auto out = fixture.settle (quiet);
        // Dividing by the input level leaves the bare gain. The tolerance is a tenth of a percent
        // of the expected gain, so the check is as strict for 0.0001 as for 1.
        EXPECT_NEAR (out.getSample (0, testBlock - 1) / quiet, c.expectedGain, c.expectedGain * 1.0e-3f);
        EXPECT_NEAR (out.getSample (1, testBlock - 1) / quiet, c.expectedGain, c.expectedGain * 1.0e-3f);
        // The state must be 0 for the two ranges below 0 dB. At 0 dB the value is compared with
        // itself, so this line asks nothing of the state there.
        EXPECT_NEAR (fixture.node->getGateState(), c.rangeDb == 0.0f ? fixture.node->getGateState() : 0.0f, 1.0e-6f);
    }
}

TEST (LumoraGateNodeTests, SavedStateCarriesVersionAndSourceOnlyWhenSet)
{
    LumoraGateNode gate (3, -40.0f);
    auto plain = gate.saveState();
    EXPECT_EQ ((int) plain.getProperty ("gateVersion"), 1);
    EXPECT_FALSE (plain.hasProperty ("sidechainNodeId"));

    // Setting a source id also switches the side chain on, with no separate call to
    // setSidechainEnabled. The restored gate below must show both effects again.
    EXPECT_TRUE (gate.setSidechainNodeId (42));
    EXPECT_TRUE (gate.getSidechainEnabled());
    auto keyed = gate.saveState();
    EXPECT_EQ ((juce::int64) keyed.getProperty ("sidechainNodeId"), 42);

    LumoraGateNode restored (4, -40.0f);
    ASSERT_TRUE (restored.loadState (keyed));
    EXPECT_EQ (restored.getSidechainNodeId(), 42u);
    EXPECT_TRUE (restored.getSidechainEnabled());

    // The same gate is loaded a second time, now from a state without the property. Id 42 from the
    // first load must not survive, so a missing property means 0 and not "leave as it is".
    ASSERT_TRUE (restored.loadState (plain));
    EXPECT_EQ (restored.getSidechainNodeId(), 0u) << "a state without a source clears it";

    // A tree of another type is refused through the return value, without an exception.
    EXPECT_FALSE (restored.loadState (juce::ValueTree ("NotANode")));
}

TEST (LumoraGateNodeTests, ParameterHashFoldsTheSourceInOnlyWhileTheSideChainIsOn)
{
    LumoraGateNode a (1, -40.0f);
    LumoraGateNode b (2, -40.0f);
    a.setSidechainNodeId (10);
    b.setSidechainNodeId (11);

    // The switch is turned off after the ids are set, because setting an id turns it on. Both
    // gates now hold different ids, 10 and 11, that have no effect on the sound.
    a.setSidechainEnabled (false);
    b.setSidechainEnabled (false);
    EXPECT_EQ (a.computeParameterHash(), b.computeParameterHash()) << "a leftover id does not count while off";

    a.setSidechainEnabled (true);
    b.setSidechainEnabled (true);
    EXPECT_NE (a.computeParameterHash(), b.computeParameterHash());

    // Once both gates use source 10, their settings are the same although their own ids are 1 and
    // 2. A hash that included the node's own id would fail here.
    b.setSidechainNodeId (10);
    EXPECT_EQ (a.computeParameterHash(), b.computeParameterHash()) << "equal settings, equal hashes; node ids never count";
}

TEST (LumoraGateNodeTests, DescriptionClampsAndMacroClasses)
{
    LumoraGateNode node (7, 6.0f);
    EXPECT_EQ (node.getDescription(), "Noise Gate (ID: 7)");
    EXPECT_EQ (node.getNodeTypeName(), "Gate");
    EXPECT_EQ (node.getThreshold(), 0.0f) << "an initial +6 dB threshold is limited to 0 dB";
    EXPECT_EQ (LumoraGateNode (8, -100.0f).getThreshold(), -80.0f);

    // Each setter is given a value outside its range and must store the nearest limit instead of
    // refusing it: a 10000 ms release becomes 5000, and a 9 ms look-ahead becomes 5.
    node.setRelease (10000.0f);
    node.setAttack (0.0f);
    node.setHold (-5.0f);
    node.setDetectorHpfFreq (10.0f);
    node.setLookahead (9.0f);
    EXPECT_EQ (node.getRelease(), 5000.0f);
    EXPECT_FLOAT_EQ (node.getAttack(), 0.01f);
    EXPECT_EQ (node.getHold(), 0.0f);
    EXPECT_EQ (node.getDetectorHpfFreq(), 20.0f);
    EXPECT_EQ (node.getLookahead(), 5.0f);

    struct Case
    {
        const char* id;
        MacroBindability bindability;
        MacroSafety safety;
    };

    // The rows cover the three classes seen here: continuous controls that a macro may move in
    // real time, the look-ahead, which is blocked, and switches limited to rendering. A parameter
    // moved to another class has to change its row as well.
    const Case cases[] = {
        { "threshold", MacroBindability::Bindable, MacroSafety::RtSafe },
        { "hysteresis", MacroBindability::Bindable, MacroSafety::RtSafe },
        { "mix", MacroBindability::Bindable, MacroSafety::RtSafe },
        { "lookahead", MacroBindability::NotBindable, MacroSafety::Blocked },
        { "keyListen", MacroBindability::NotBindable, MacroSafety::RenderOnly },
        { "bypass", MacroBindability::NotBindable, MacroSafety::RenderOnly },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.id);
        const auto cls = node.classifyParameter (c.id);
        EXPECT_EQ (cls.bindability, c.bindability);
        EXPECT_EQ (cls.safety, c.safety);
    }
}

TEST (LumoraGateNodeTests, BypassZeroesTheGainReductionMeter)
{
    GateFixture fixture;
    // Four blocks, about 43 ms, are enough for the quiet signal to pull the gain down, and the
    // assertion after it makes sure there is a reading to clear.
    fixture.settle (0.001f, 4);
    ASSERT_LT (fixture.node->getCurrentGainReduction(), -1.0f);
    // No block is processed after this call, so the bypass change itself has to reset the meter.
    // If it waited for the next block, the old reduction would stay visible while processing is
    // stopped.
    fixture.node->onBypassChanged (true);
    EXPECT_EQ (fixture.node->getCurrentGainReduction(), 0.0f);
}

//==============================================================================
TEST (GateProcessingCoreTests, ParametersAreLimitedAndMirroredIntoTheNode)
{
    struct Case
    {
        const char* id;
        float value;
        float stored;
    };

    // Five rows lie outside the limits and are stored at the nearest one, such as a hold of 700
    // that becomes 500. The range of -12 is valid and must come through unchanged.
    const Case cases[] = { { "hold", 700.0f, 500.0f }, { "threshold", -100.0f, -80.0f }, { "hysteresis", -1.0f, 0.0f },
                           { "attack", 0.0f, 0.01f }, { "release", 1.0e9f, 5000.0f }, { "range", -12.0f, -12.0f } };

    GateFixture fixture;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.id);
        fixture.core.setParameterImpl (c.id, c.value);
        // Core and node each keep the value, and both must hold the limited one. If one side kept
        // the raw value, what is displayed and what is heard could differ.
        EXPECT_FLOAT_EQ (fixture.core.getParameter (c.id), c.stored);
        EXPECT_FLOAT_EQ (fixture.node->getParameterAdapter()->getParameterValue (c.id), c.stored);
    }

    fixture.core.setParameterImpl ("sidechainEnabled", 1.0f);
    EXPECT_TRUE (fixture.node->getSidechainEnabled()) << "ids beyond the seven reach the node";
    // The core passes this id on but does not store it, so its own getter answers 0 although the
    // node's side chain is on. Read such parameters from the node.
    EXPECT_EQ (fixture.core.getParameter ("sidechainEnabled"), 0.0f);

    EXPECT_EQ (fixture.core.getCoreType(), "Gate");
    EXPECT_EQ (fixture.core.getNumInputChannels(), -1);
    // A core that has not been connected to a node has no source to report and answers 0. Once
    // connected, it returns the node's current id, even when that was set directly on the node.
    EXPECT_EQ (LumoraGateProcessingCore (9).getSidechainNodeId(), 0u);
    fixture.node->setSidechainNodeId (77);
    EXPECT_EQ (fixture.core.getSidechainNodeId(), 77u);
}

TEST (GateProcessingCoreTests, LoudKeyOpensTheGateAndAnUnknownSourceKeysFromTheInput)
{
    const float quiet = 0.001f;

    // This run has no side chain and serves as the reference: the gate listens to its own input at
    // -60 dB, under the -40 dB threshold, and shuts. Its last block is compared again at the end.
    GateFixture selfKeyed;
    const auto closed = selfKeyed.settle (quiet);
    ASSERT_LT (closed.getSample (0, testBlock - 1), quiet * 0.01f) << "the quiet signal gates itself shut";

    GateFixture keyed;
    KeySource loud (99, 2, testBlock, 0.5f);
    // The source is offered as a resolved input and then chosen by id. Both are needed, as the
    // last case shows, where the chosen id 99 is not among the inputs.
    keyed.node->setResolvedInputs ({ &loud }, 1);
    keyed.node->setSidechainNodeId (99);
    const auto open = keyed.settle (quiet);
    EXPECT_NEAR (open.getSample (0, testBlock - 1), quiet, quiet * 1.0e-3f) << "a loud key holds it open";
    EXPECT_NEAR (open.getSample (1, testBlock - 1), quiet, quiet * 1.0e-3f);

    GateFixture silentKey;
    KeySource silent (99, 2, testBlock, 0.0f);
    silentKey.node->setResolvedInputs ({ &silent }, 1);
    silentKey.node->setSidechainNodeId (99);
    // The main signal alone would open the gate, at -6 dB against a threshold of -40 dB. It
    // staying shut proves that the key replaces the input for detection and is not mixed with it.
    auto loudMain = silentKey.settle (0.5f);
    EXPECT_LT (loudMain.getSample (0, testBlock - 1), 0.5f * 0.01f) << "a silent key keeps a loud signal shut";

    GateFixture unresolved;
    KeySource other (98, 2, testBlock, 0.5f);
    unresolved.node->setResolvedInputs ({ &other }, 1);
    unresolved.node->setSidechainNodeId (99);
    // The loud source 98 must not be used in place of the missing 99, since it would hold the gate
    // open. The loop below asks for exact equality with the self-keyed run, frame by frame, and
    // not merely for a closed gate.
    const auto fallback = unresolved.settle (quiet);

    for (int i = 0; i < testBlock; ++i)
        ASSERT_EQ (fallback.getSample (0, i), closed.getSample (0, i)) << i;
}

TEST (GateProcessingCoreTests, LongerBlockThanPreparedReportsOnceAndIsProcessed)
{
    GateFixture fixture (testBlock);
    // The key has one channel while the main signal has two, so the closing checks on both output
    // channels also cover a mono key.
    KeySource silent (99, 1, 1024, 0.0f);
    fixture.node->setResolvedInputs ({ &silent }, 1);
    fixture.node->setSidechainNodeId (99);

    // The counter is shared with other code in the test program, so only the difference counts.
    // One more failed assertion is expected, because 1024 frames exceed the 512 that were
    // prepared.
    const int before = lumora::logging::getFailedAssertionCount();
    auto out = constantBlock (2, 1024, 0.001f);
    runCore (fixture.core, out);
    EXPECT_EQ (lumora::logging::getFailedAssertionCount() - before, 1) << "only the side-chain buffer had to grow";
    EXPECT_GE (fixture.core.getSidechainBuffer().getNumSamples(), 1024);
    EXPECT_TRUE (fixture.node->hasProcessedABlock());

    // The silent key closes the open gate within the block, up to its last frame.
    EXPECT_GT (out.getSample (0, 0), 0.0009f) << "open at the start";
    // The input level is 0.001, so an output under 1.0e-6 means a gain under 0.001. Checking the
    // very last frame shows that the part beyond the prepared 512 frames was gated too.
    EXPECT_LT (out.getSample (0, 1023), 1.0e-6f);
    EXPECT_LT (out.getSample (1, 1023), 1.0e-6f);

    const int again = lumora::logging::getFailedAssertionCount();
    // The buffer is refilled because the first run left the gated output in it. The second long
    // block must find enough room and report nothing.
    out = constantBlock (2, 1024, 0.001f);
    runCore (fixture.core, out);
    EXPECT_EQ (lumora::logging::getFailedAssertionCount(), again) << "the grown buffer is kept";
}

TEST (LumoraGateNodeTests, ChangesBeforeTheFirstBlockJumpAndLaterOnesRamp)
{
    LumoraGateNode node (7, -40.0f);
    node.performCommonPreparation (testRate, testBlock);
    const int thresholdKey = SmoothedParameterManager::keyFor ("threshold");

    // The threshold changes after preparation but before any audio. A ramp would let the first
    // block start from a value nobody asked for, so the smoother has to jump to -20 at once.
    node.setThreshold (-20.0f);
    auto block = constantBlock (2, testBlock, 0.0f);
    node.processAudioBuffer (block);
    EXPECT_EQ (node.getSmoothedParameters().getCurrentValue (thresholdKey), -20.0f) << "no ramp into the first block";

    node.setThreshold (-30.0f);
    block = constantBlock (2, testBlock, 0.0f);
    node.processAudioBuffer (block);
    const float rampLength = std::floor ((float) testRate * 0.012f); // 576 samples
    // After 512 of 576 steps the glide from -20 to -30 has covered 10 * 512 / 576 = 8.89 dB, so
    // the value is about -28.89. The remaining 64 steps fall into the next block, which must end
    // exactly on -30.
    EXPECT_NEAR (node.getSmoothedParameters().getCurrentValue (thresholdKey), -20.0f - 10.0f * (float) testBlock / rampLength, 1.0e-3f);

    block = constantBlock (2, testBlock, 0.0f);
    node.processAudioBuffer (block);
    EXPECT_EQ (node.getSmoothedParameters().getCurrentValue (thresholdKey), -30.0f);

    // A one-frame block advances the glide by exactly one sample.
    node.setThreshold (-40.0f);
    auto one = constantBlock (2, 1, 0.0f);
    node.processAudioBuffer (one);
    // One step of the new glide is 10 / 576 = 0.0174 dB, giving about -30.017. A smoother that
    // advanced by whole blocks or by a minimum number of frames would miss this value.
    EXPECT_NEAR (node.getSmoothedParameters().getCurrentValue (thresholdKey), -30.0f - 10.0f / rampLength, 1.0e-4f);
}

TEST (LumoraGateNodeTests, GraphPathBlendsTheLatencyAlignedDryWithTheGatedSignal)
{
    struct Case
    {
        float mix;
        int delay; // frames by which the output trails the input
    };

    // At mix 0 the output is the input without delay, although the node still reports 144 frames.
    // From mix 0.5 on, dry and gated signals are both 144 frames late.
    for (const auto& c : { Case { 0.0f, 0 }, Case { 0.5f, 144 }, Case { 1.0f, 144 } })
    {
        SCOPED_TRACE (testing::Message() << "mix " << c.mix);
        LumoraGateNode node (7, -80.0f); // open for any signal
        node.getParameterAdapter()->setParameterValue ("mix", c.mix);
        node.setLookahead (3.0f);
        node.performCommonPreparation (testRate, testBlock);
        ASSERT_EQ (node.getLatencySamples(), 144);

        juce::AudioBuffer<float> out;

        // The first two blocks fill the delay line and let the gate open, so the third is free of
        // start-up effects.
        for (int b = 0; b < 3; ++b)
        {
            out = rampBlock (2, testBlock, b * testBlock);
            processAsGraphEntry (node, out);
        }

        for (int i : { 0, 100, 300, testBlock - 1 })
        {
            // For i = 0 and a delay of 144 this is 0.001 * 881 = 0.881. If the dry half were not
            // delayed at mix 0.5, it would add 1.025 instead and the average would be 0.953, far
            // outside the tolerance.
            const float expected = 0.001f * (float) (2 * testBlock + i - c.delay + 1);
            EXPECT_NEAR (out.getSample (0, i), expected, expected * 1.0e-3f) << i;
            EXPECT_NEAR (out.getSample (1, i), expected, expected * 1.0e-3f) << i;
        }
    }
}

namespace
{
/** Runs blocks of a steady level per channel through the fixture's core and
    returns the per-frame gains (output over input) of the last block. */
juce::AudioBuffer<float> gainsAfter (GateFixture& fixture, float left, float right, int blocks)
{
    // One buffer serves all blocks, so it is filled again before each run. The gate's state lives
    // in the fixture and continues from one call of this helper to the next.
    juce::AudioBuffer<float> out (2, testBlock);

    for (int b = 0; b < blocks; ++b)
    {
        for (int i = 0; i < testBlock; ++i)
        {
            out.setSample (0, i, left);
            out.setSample (1, i, right);
        }

        runCore (fixture.core, out);
    }

    // Dividing by the input level turns samples into gains that can be compared across levels.
    // Neither level may therefore be 0.
    for (int i = 0; i < testBlock; ++i)
    {
        out.setSample (0, i, out.getSample (0, i) / left);
        out.setSample (1, i, out.getSample (1, i) / right);
    }

    return out;
}

// For example, -20 dB gives 0.1 and -40 dB gives 0.01.
float dbToLevel (float dB) { return std::pow (10.0f, dB / 20.0f); }
} // namespace

TEST (GateProcessingCoreTests, HysteresisKeepsAnOpenedGateOpenBetweenTheCloseAndOpenLevels)
{
    // Threshold -30 dB: the gate opens at -30 dB and, with 6 dB of hysteresis,
    // closes only below -36 dB. Hold 0 and a 1 ms release, so a gate that is to
    // close has closed long before the end.
    struct Case
    {
        float hysteresisDb;
        float firstDb;
        float thenDb;
        bool staysOpen;
    };

    const Case cases[] = {
        { 6.0f, -20.0f, -33.0f, true },  // opened, then between the two levels: open
        { 6.0f, -20.0f, -40.0f, false }, // below the close level: closes
        { 0.0f, -20.0f, -33.0f, false }, // no hysteresis: below the threshold closes
        { 6.0f, -40.0f, -33.0f, false }, // closed, and never up to the open level: stays closed
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "hysteresis " << c.hysteresisDb << " dB, " << c.firstDb << " then " << c.thenDb);
        GateFixture fixture;
        fixture.core.setParameterImpl ("threshold", -30.0f);
        fixture.core.setParameterImpl ("hysteresis", c.hysteresisDb);

        const auto first = gainsAfter (fixture, dbToLevel (c.firstDb), dbToLevel (c.firstDb), 20);
        // A closed gate has the -80 dB range floor, a gain of 0.0001. The check confirms the
        // starting state, without which the second level would prove nothing about hysteresis.
        ASSERT_NEAR (first.getSample (0, testBlock - 1), c.firstDb > -30.0f ? 1.0f : 0.0001f, 1.0e-3f) << "first level settled";

        // The same fixture goes on with the second level, so the result depends on the state the
        // first one left. Rows one and four both end at -33 dB, yet one must be open and the other
        // closed.
        const auto then = gainsAfter (fixture, dbToLevel (c.thenDb), dbToLevel (c.thenDb), 20);

        for (int ch = 0; ch < 2; ++ch)
            EXPECT_NEAR (then.getSample (ch, testBlock - 1), c.staysOpen ? 1.0f : 0.0001f, 1.0e-3f) << "channel " << ch;
    }
}

TEST (GateProcessingCoreTests, LinkedStereoGatesBothChannelsTogetherAndUnlinkedOnlyTheQuietOne)
{
    const float loud = 0.5f;    // -6 dB, over the -40 dB threshold
    const float quiet = 0.001f; // -60 dB, under it

    for (const bool linked : { true, false })
    {
        SCOPED_TRACE (linked ? "linked" : "unlinked");
        GateFixture fixture;
        fixture.node->setStereoLink (linked);

        // Both channels are opened first, so a closed right channel in the next step is the result
        // of closing and not of never having opened.
        gainsAfter (fixture, loud, loud, 10);

        // Left loud, right quiet: linked, the loud channel holds both open;
        // unlinked, the quiet one closes alone.
        const auto split = gainsAfter (fixture, loud, quiet, 20);
        EXPECT_NEAR (split.getSample (0, testBlock - 1), 1.0f, 1.0e-3f);
        EXPECT_NEAR (split.getSample (1, testBlock - 1), linked ? 1.0f : 0.0001f, 1.0e-3f);

        // Both quiet: both close; linked, on one gain frame by frame. The
        // envelope takes about 20 ms to fall under the threshold, so the left
        // channel closes in the second quiet block.
        const auto closing = gainsAfter (fixture, quiet, quiet, 2);
        EXPECT_GT (closing.getSample (0, 0), 0.5f) << "still open at the start of the block";
        EXPECT_LT (closing.getSample (0, testBlock - 1), 0.5f) << "closing by its end";

        for (int i = 0; i < testBlock; ++i)
        {
            if (linked)
                ASSERT_FLOAT_EQ (closing.getSample (0, i), closing.getSample (1, i)) << "frame " << i;
            else
                ASSERT_NEAR (closing.getSample (1, i), 0.0001f, 1.0e-5f) << "the right channel was closed already, frame " << i;
        }

        // Ten more quiet blocks bring both modes to the same end, with each channel at the range
        // floor.
        const auto closed = gainsAfter (fixture, quiet, quiet, 10);
        EXPECT_NEAR (closed.getSample (0, testBlock - 1), 0.0001f, 1.0e-5f);
        EXPECT_NEAR (closed.getSample (1, testBlock - 1), 0.0001f, 1.0e-5f);
    }
}

TEST (GateProcessingCoreTests, RmsDetectionRecoversFromAHugeFiniteSample)
{
    // One finite but enormous sample in a steady tone, RMS detection: 1e30
    // squares to infinity in float, which once left a NaN envelope that closed
    // the gate for good. The output must return to what the tone alone gives:
    // a loud tone open, a quiet one closed.
    constexpr int blocks = 94; // about a second
    // Frame 3000 falls into block 5 at offset 440, since 5 * 512 = 2560. It lies early enough to
    // leave most of the second for recovery.
    constexpr int hugeFrame = 3000;

    for (const float huge : { 1.0e30f })
    {
        // 0.5 lies above the -40 dB threshold and 0.003, about -50 dB, below it. The two catch
        // opposite failures: a gate stuck shut and a gate stuck open.
        for (const float amplitude : { 0.5f, 0.003f })
        {
            SCOPED_TRACE (testing::Message() << "sample " << huge << " in a tone of amplitude " << amplitude);
            juce::AudioBuffer<float> outputs[2];

            // Run 0 is the plain tone and serves as the reference; run 1 adds the huge sample.
            // Each run builds its own fixture, so no envelope or filter memory passes from one to
            // the other.
            for (int run = 0; run < 2; ++run)
            {
                GateFixture fixture;
                fixture.node->setDetectionMode (1);
                outputs[run].setSize (2, blocks * testBlock);

                for (int b = 0; b < blocks; ++b)
                {
                    // The sine's phase uses the absolute frame number, so the tone runs on across
                    // block borders without clicks that could disturb the detector. Adding ch
                    // shifts the second channel by one radian.
                    juce::AudioBuffer<float> block (2, testBlock);

                    for (int ch = 0; ch < 2; ++ch)
                        for (int i = 0; i < testBlock; ++i)
                            block.setSample (ch, i, amplitude * (float) std::sin (0.13 * (b * testBlock + i) + ch));

                    // Only channel 0 receives the sample, but both channels are compared at the
                    // end, so a disturbance that spreads to the other channel would be found too.
                    if (run == 1 && b == hugeFrame / testBlock)
                        block.setSample (0, hugeFrame % testBlock, huge);

                    runCore (fixture.core, block);

                    // The processed block is appended at its place in the run's full recording,
                    // because the comparison needs both runs complete.
                    for (int ch = 0; ch < 2; ++ch)
                        outputs[run].copyFrom (ch, b * testBlock, block, ch, 0, testBlock);
                }
            }

            // The last quarter of a second, long after the sample has left every memory.
            for (int ch = 0; ch < 2; ++ch)
                for (int i = (blocks - 24) * testBlock; i < blocks * testBlock; ++i)
                    ASSERT_NEAR (outputs[1].getSample (ch, i), outputs[0].getSample (ch, i), 1.0e-5f)
                        << "channel " << ch << ", frame " << i;
        }
    }
}
