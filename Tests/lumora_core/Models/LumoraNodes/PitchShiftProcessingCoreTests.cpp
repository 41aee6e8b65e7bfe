/*
 * Checks how the pitch-shift core drives its node, with RecordingPitchNode in the node's place.
 * That node counts preparations and blocks, keeps the channel counts it is given, and returns its
 * input inverted and 64 samples late, so counters and samples together show which path a block
 * took. Tests that run audio through a connected core set the resolved input count before
 * preparing it. Without a node the core must still prepare, hold parameter values and pass audio
 * through.
 */
#include <gtest/gtest.h>

#include "Support/DspTestSignals.h"
#include "Support/NodeTestRunners.h"
#include "lumora_core/Models/LumoraNodes/LumoraPitchShiftProcessingCore.h"

#include <memory>

using lumora::test::processThroughCore;
using lumora::test::randomBlock;

namespace
{
constexpr double testRate = 48000.0;
constexpr int testBlock = 512;

/** A node of the pitch-shift interface that records what the core asks of it and
    delays its wet output by a fixed latency (a stand-in for the stretcher). */
class RecordingPitchNode : public LumoraNodes::LumoraAudioNode,
                           public lumora::IPitchShiftProcessingNode
{
public:
    // Serves both as the length of the delay line and as the offset the tests expect, so the two
    // cannot drift apart.
    static constexpr int latency = 64;

    explicit RecordingPitchNode (unsigned int id) : LumoraAudioNode (id, "Pitch Shift", createLayout(), true) {}

    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout()
    {
        juce::AudioProcessorValueTreeState::ParameterLayout layout;
        layout.add (LumoraNodes::LumoraParameterAdapter::createFloatParameter ("pitchShift", "Pitch Shift", -24.0f, 24.0f, 0.0f, "st"));
        layout.add (LumoraNodes::LumoraParameterAdapter::createFloatParameter ("fineTune", "Fine Tune", -100.0f, 100.0f, 0.0f, "cents"));
        return layout;
    }

    bool isBypassed() const override { return LumoraAudioNode::isBypassed(); }

    void prepareForManualUse (double sampleRate, int blockSize) override
    {
        // Counted so a test can see that the core prepared the node through this entry point.
        ++preparations;
        performCommonPreparation (sampleRate, blockSize);
    }

    std::atomic<float>* getRawParameterValue (const juce::String& id) override
    {
        return parameterAdapter->valueTreeState.getRawParameterValue (id);
    }

    void setParameterValue (const juce::String& id, float value) override { parameterAdapter->setParameterValue (id, value); }

    void setResolvedInputNodes (const std::vector<lumora::graph::Node*>& inputs, std::uint64_t stamp) override
    {
        setResolvedInputs (inputs, stamp);
    }

    int getLatencySamples() const override { return latency; }

    void processAudioBuffer (juce::AudioBuffer<float>& buffer) override
    {
        ++processedBlocks;
        // Keeps the samples of earlier blocks and clears any new space, so the first 64 output
        // samples after a start are silence, not stale memory.
        delayLine.setSize (buffer.getNumChannels(), latency, true, true, true);

        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
            {
                // The input is read first because the buffer is overwritten in place. The slot is
                // then read before it is refilled, so it still holds the sample from 64 frames
                // ago: starting at position 0, frame 64 reads slot 0, where frame 0 was stored.
                // The minus sign marks the output as wet.
                const float in = buffer.getSample (ch, i);
                buffer.setSample (ch, i, -delayLine.getSample (ch, (position + i) % latency));
                delayLine.setSample (ch, (position + i) % latency, in);
            }

        // Moves on only after every channel is done, since all channels share one position. A
        // block of 512 frames is eight full turns of 64 and leaves it where it was.
        position = (position + buffer.getNumSamples()) % latency;
    }

    void updateChannelConfiguration (int inputs, int outputs) override
    {
        configuredInputs = inputs;
        configuredOutputs = outputs;
        // The base class still gets the counts, so recording them does not replace the real
        // configuration.
        LumoraAudioNode::updateChannelConfiguration (inputs, outputs);
    }

    int getMaximumSupportedChannels() const override { return 15; }
    bool usesEqualPowerCrossfade() const override { return true; }
    bool delayCompensatesFastPathDry() const override { return true; }

    int preparations = 0;
    int processedBlocks = 0;
    // No real channel count is -1, so this value means that the core has not configured the node
    // yet.
    int configuredInputs = -1;
    int configuredOutputs = -1;
    juce::AudioBuffer<float> delayLine;
    int position = 0;
};

float nodeValue (RecordingPitchNode& node, const char* id)
{
    // The id must name a parameter of the node, as the returned pointer is read at once. The value
    // is in the parameter's own units, not normalised to 0..1.
    return node.getRawParameterValue (id)->load();
}
} // namespace

TEST (PitchShiftProcessingCoreTests, WithoutANodeTheLatencyIsTheStretchersAndBlocksPassUnchanged)
{
    LumoraPitchShiftProcessingCore core (8);
    EXPECT_EQ (core.getCoreType(), "PitchShift");
    EXPECT_EQ (core.getNumInputChannels(), -1);
    EXPECT_EQ (core.getNumOutputChannels(), -1);
    EXPECT_EQ (core.getMaxProcessingChannels(), 15);
    EXPECT_EQ (core.getLatencySamples(), 8192);
    // The core offers no node of its own, which is why preparation below succeeds and still leaves
    // getActiveNode null.
    EXPECT_EQ (core.createInternalNode(), nullptr);

    ASSERT_TRUE (core.prepareProcessing (testRate, testBlock));
    EXPECT_EQ (core.getActiveNode(), nullptr) << "preparation makes no private node";

    // A shift of 7 is stored although nothing can apply it; the block below must come out
    // unchanged all the same.
    core.setParameterImpl ("pitchShift", 7.0f);
    EXPECT_FLOAT_EQ (core.getParameter ("pitchShift"), 7.0f);

    auto block = randomBlock (2, testBlock, 0.5f, 4);
    // Processing works in place, so the reference copy has to be taken first.
    const juce::AudioBuffer<float> input (block);
    processThroughCore (core, block);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < testBlock; ++i)
            ASSERT_EQ (block.getSample (ch, i), input.getSample (ch, i));

    EXPECT_EQ (core.getLatencySamples(), 8192);
}

TEST (PitchShiftProcessingCoreTests, ParametersReachTheConnectedNodeWithMixLimited)
{
    auto node = std::make_shared<RecordingPitchNode> (8);
    LumoraPitchShiftProcessingCore core (8);
    core.onConnectedToUnifiedNode (node);
    ASSERT_EQ (core.getActiveNode(), node.get());

    struct Case
    {
        const char* id;
        float value;
        float expectedInNode;
    };

    // The mix is limited to 0..1, so 1.5 arrives as 1 and -0.5 as 0. Values inside the range pass
    // through as they are.
    const Case cases[] = {
        { "mix", 1.5f, 1.0f },
        { "mix", -0.5f, 0.0f },
        { "pitchShift", 7.0f, 7.0f },
        { "fineTune", 150.0f, 100.0f }, // the node's own range applies
        { "fineTune", -30.0f, -30.0f },
    };

    // One node serves all cases in turn, so the second mix case must overwrite the 1 left by the
    // first.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.id << " " << c.value);
        core.setParameterImpl (c.id, c.value);
        EXPECT_FLOAT_EQ (nodeValue (*node, c.id), c.expectedInNode);
    }

    // Connecting a node replaces the 8192 reported without one by the node's 64.
    EXPECT_EQ (core.getLatencySamples(), RecordingPitchNode::latency) << "the node's latency once connected";
}

TEST (PitchShiftProcessingCoreTests, TheResolvedInputCountConfiguresTheNode)
{
    struct Case
    {
        int resolved;
        int configured;
    };

    // The count is held between 1 and the node's maximum of 15: 0 becomes 1 and 32 becomes 15,
    // while 2 and 6 pass unchanged.
    const Case cases[] = { { 2, 2 }, { 0, 1 }, { 32, 15 }, { 6, 6 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "resolved " << c.resolved);
        auto node = std::make_shared<RecordingPitchNode> (8);
        LumoraPitchShiftProcessingCore core (8);
        core.onConnectedToUnifiedNode (node);
        core.setResolvedInputChannelCount (c.resolved);
        ASSERT_TRUE (core.prepareProcessing (testRate, testBlock));

        EXPECT_EQ (node->configuredInputs, c.configured);
        EXPECT_EQ (node->configuredOutputs, c.configured);
        // At least one rather than exactly one, so preparing the node more than once is allowed.
        EXPECT_GE (node->preparations, 1) << "prepared through prepareForManualUse";
        EXPECT_TRUE (node->isProcessingPrepared());
    }

    // No resolved count is set this time, and the core then configures the node for its full 15
    // channels.
    auto node = std::make_shared<RecordingPitchNode> (8);
    LumoraPitchShiftProcessingCore core (8);
    core.onConnectedToUnifiedNode (node);
    ASSERT_TRUE (core.prepareProcessing (testRate, testBlock));
    EXPECT_EQ (node->configuredInputs, 15) << "before the inputs are resolved";
}

TEST (PitchShiftProcessingCoreTests, BypassAndDryPathsAreDelayedByTheNodesLatency)
{
    struct Case
    {
        const char* name;
        bool coreBypassed;
        float mix;
    };

    // Two separate ways to a fully dry output; both must sound the same and keep the reported
    // latency.
    const Case cases[] = { { "core bypassed", true, 1.0f }, { "mix 0", false, 0.0f } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto node = std::make_shared<RecordingPitchNode> (8);
        LumoraPitchShiftProcessingCore core (8);
        core.onConnectedToUnifiedNode (node);
        core.setResolvedInputChannelCount (2);
        ASSERT_TRUE (core.prepareProcessing (testRate, testBlock));
        core.setParameterImpl ("mix", c.mix);
        core.setBypassed (c.coreBypassed);

        EXPECT_EQ (core.isBypassed(), c.coreBypassed);
        EXPECT_FALSE (node->isBypassed()) << "the core's flag leaves the node alone";

        auto block = randomBlock (2, testBlock, 0.5f, 11);
        const juce::AudioBuffer<float> input (block);
        processThroughCore (core, block);

        // The comparison is exact, so the dry path may delay the samples but not scale them.
        // Frames 0 to 63 are silent, frame 64 equals input frame 0 and frame 511 equals input
        // frame 447. Undelayed dry audio would run ahead of the latency the core reports.
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < testBlock; ++i)
                ASSERT_EQ (block.getSample (ch, i),
                           i < RecordingPitchNode::latency ? 0.0f : input.getSample (ch, i - RecordingPitchNode::latency))
                    << ch << " " << i;

        EXPECT_EQ (node->processedBlocks, 0) << "the node is not fed on the dry paths";
    }

    // Bypass travels one way: the node's own flag counts for the core, while the core's flag above
    // did not reach the node. Only flags are read here, so no preparation is needed.
    auto node = std::make_shared<RecordingPitchNode> (8);
    LumoraPitchShiftProcessingCore core (8);
    core.onConnectedToUnifiedNode (node);
    node->setBypass (true);
    EXPECT_TRUE (core.isBypassed()) << "a node bypassed on its own bypasses the core";
}

TEST (PitchShiftProcessingCoreTests, APartialMixBlendsAlignedDryAndWetWithEqualPower)
{
    auto node = std::make_shared<RecordingPitchNode> (8);
    LumoraPitchShiftProcessingCore core (8);
    core.onConnectedToUnifiedNode (node);
    core.setResolvedInputChannelCount (2);
    core.setParameterImpl ("mix", 0.5f);
    ASSERT_TRUE (core.prepareProcessing (testRate, testBlock));

    auto block = randomBlock (2, testBlock, 0.5f, 12);
    const juce::AudioBuffer<float> input (block);
    processThroughCore (core, block);

    // The stand-in's wet signal is the inverted dry one, equally late: the
    // equal-power blend leaves sqrt(0.5) - sqrt(0.5) = 0 of it.
    EXPECT_EQ (node->processedBlocks, 1);

    // Frames below 64 are silent on both paths. From there each frame is 0.7071 times a sample
    // minus 0.7071 times the same sample. If the dry path were even one frame out of step, the
    // noise would no longer cancel. The tolerance allows for rounding of the gains.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < testBlock; ++i)
            ASSERT_NEAR (block.getSample (ch, i), 0.0f, 1.0e-6f) << ch << " " << i;
}
