/*
 * Pins down how a core that delegates to a graph node treats a block: when it passes it on
 * untouched, when it runs the node and how it blends dry and wet. TestEffectNode is a gain with an
 * optional delay that records its calls, and TestDelegatingCore mirrors parameter writes into it.
 * Blocks go through the core's processBuffer to the node's view overload of process; the node's
 * context overload runs the same effect through the node's own dry/wet stage for comparison. Audio
 * reaches the effect only once the core has a node and is prepared. Later tests cover oversized
 * blocks, non-finite samples, reconnection, state, allocations, locks and preparation during a
 * running block.
 */
#include <gtest/gtest.h>

#include "Support/AllocationCounter.h"
#include "Support/ProcessingCoreTestHelpers.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraDelegatingProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraParameterAdapter.h"
#include "lumora_core/Models/LumoraNodes/NodeDryWetStage.h"
#include "Support/NodeTestRunners.h"
#include "lumora_core/utils/LumoraLogging.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

using Layout = juce::AudioProcessorValueTreeState::ParameterLayout;
using LumoraNodes::LumoraParameterAdapter;

namespace
{
constexpr double testRate = 48000.0;

// Declares gain alone. The mix parameter is not listed here because the withMix flag handed to the
// base class governs it.
Layout effectNodeLayout()
{
    Layout layout;
    layout.add (LumoraParameterAdapter::createFloatParameter ("gain", "Gain", 0.0f, 4.0f, 1.0f, ""));
    return layout;
}

/** An effect node that multiplies by "gain", optionally after a delay of its
    reported latency, and records what it was handed. */
class TestEffectNode : public LumoraNodes::LumoraAudioNode
{
public:
    explicit TestEffectNode (unsigned int id, bool withMix = true, int latencyToReport = 0)
        : LumoraAudioNode (id, "TestEffect", effectNodeLayout(), withMix), latency (latencyToReport)
    {
        // Caches the atomic behind "gain" so that process can read it without a lookup by name.
        // The id has to match the one in effectNodeLayout.
        gainValue = getParameterAdapter()->valueTreeState.getRawParameterValue ("gain");
    }

    bool prepareProcessing (double, int) override
    {
        ++prepareCalls;
        // One slot per frame of latency, and at least one so that the buffer is valid without
        // latency. The 64 rows bound the channels a delaying node can take; the widest block in
        // these tests has 40.
        ring.setSize (64, juce::jmax (1, latency));
        ring.clear();
        ringPosition = 0;
        return true;
    }

    /** The effect's DSP, in place on the view (the entry the core and the
        node's own stage both run). */
    void process (const lumora::graph::AudioView& view) noexcept
    {
        ++processCalls;
        lastChannels = (int) view.getNumChannels();
        lastFrames = (int) view.getNumSamples();

        // Runs before a sample is changed, so a test's callback sees the input exactly as it was
        // handed over.
        if (onProcess)
            onProcess (view);

        const float gain = gainValue->load();

        for (int s = 0; s < lastFrames; ++s)
        {
            for (int ch = 0; ch < lastChannels; ++ch)
            {
                float x = view.getSample (ch, s);
                // Stays true once set, so one bad sample in an earlier block is still visible at
                // the end of a test.
                sawNonFinite = sawNonFinite || ! std::isfinite (x);

                if (latency > 0)
                {
                    // Reading a slot before overwriting it gives a delay of exactly the latency.
                    // With a latency of 3, frames 0 to 2 read cleared slots and come out as 0, and
                    // frame 3 reads slot 0 and returns frame 0.
                    const float delayed = ring.getSample (ch, ringPosition);
                    ring.setSample (ch, ringPosition, x);
                    x = delayed;
                }

                view.setSample (ch, s, x * gain);
            }

            // Advances once per frame, after the channels have shared the slot. Moving it inside
            // the channel loop would give the channels different delays.
            if (latency > 0)
                ringPosition = (ringPosition + 1) % latency;
        }
    }

    /** The node's own graph entry: the block as handed over, through the
        node-level dry/wet stage around the DSP. */
    void process (lumora::graph::Node::ProcessContext& context) override
    {
        // Comes before isBypassed is read below, so that a pending change can count for this block
        // already.
        applyPendingBypassChanges();
        // The stage gets the effect as a callback and may call it several times for one block,
        // since long blocks are blended in pieces. Each part goes to the view overload, which
        // keeps its delay position between calls.
        LumoraNodes::NodeDryWet::run (context.buffers.audio, isBypassed(),
                                      LumoraNodes::NodeMixState { mixValue, mixSmoother, dryBuffer, dryDelay, hasMix(), equalPower },
                                      [this] (const lumora::graph::AudioView& part) { process (part); });
    }

    /** Stores a mix straight into the parameter state (NaN included, which the
        adapter's setter would refuse). */
    void storeRawMix (float mix) { getParameterAdapter()->valueTreeState.getRawParameterValue ("mix")->store (mix); }

    int getLatencySamples() const override { return latency; }
    bool usesEqualPowerCrossfade() const override { return equalPower; }
    bool delayCompensatesFastPathDry() const override { return fastPathDry; }

    void setParam (const juce::String& id, float value) { getParameterAdapter()->setParameterValue (id, value); }
    float getParam (const juce::String& id) const { return getParameterAdapter()->getParameterValue (id); }

    // Opens the base class's locks to the test that holds them while another thread processes.
    std::shared_mutex& inputsMutexForTest() noexcept { return inputsMutex; }
    std::mutex& snapshotMutexForTest() noexcept { return snapshotMutex; }

    int latency;
    bool equalPower = false;
    bool fastPathDry = false;
    int prepareCalls = 0;
    // Atomic because some tests process on a second thread. The plain fields next to it are read
    // in tests that process on their own thread.
    std::atomic<int> processCalls { 0 };
    int lastChannels = 0;
    int lastFrames = 0;
    bool sawNonFinite = false;
    // Not guarded by a lock, so it may be replaced only while no block is running. The slow-block
    // test clears it inside a prepare scope for that reason.
    std::function<void (const lumora::graph::AudioView&)> onProcess;

private:
    std::atomic<float>* gainValue = nullptr;
    juce::AudioBuffer<float> ring;
    int ringPosition = 0;
};

// The gain and mix ids equal the node's, which is what lets values be mirrored by id.
Layout coreLayout()
{
    Layout layout;
    layout.add (LumoraParameterAdapter::createFloatParameter ("gain", "Gain", 0.0f, 4.0f, 1.0f, ""));
    layout.add (LumoraParameterAdapter::createFloatParameter ("mix", "Mix", 0.0f, 1.0f, 1.0f, ""));
    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID ("bypass", 1), "Bypass", false));
    return layout;
}

/** A derived core as a node type's own core would be: mirrors its values into the node. */
class TestDelegatingCore : public LumoraDelegatingProcessingCore<TestEffectNode>
{
public:
    explicit TestDelegatingCore (int minimumOutputs = 0, bool makesNodes = true)
        : LumoraDelegatingProcessingCore<TestEffectNode> (5, coreLayout()),
          minimumOutputChannels (minimumOutputs), createsNodes (makesNodes)
    {
    }

    // Called from the most derived destructor, while this class's members and overrides still
    // exist. Inside a base destructor, virtual calls would no longer reach them.
    ~TestDelegatingCore() override { beginDestruction(); }

    void setParameterImpl (const juce::String& id, float value) override
    {
        LumoraProcessingCore::setParameterImpl (id, value);

        // The core's own value is stored first, so it survives while there is no node and can be
        // replayed into one later. The lookup skips ids that the node does not have, such as "mix"
        // on a node built without it.
        if (auto* node = getActiveNode(); node != nullptr && node->getParameterAdapter()->valueTreeState.getParameter (id) != nullptr)
            node->setParam (id, value);
    }

    int getNumInputChannels() const override { return 2; }
    int getNumOutputChannels() const override { return -1; }
    juce::String getCoreType() const override { return "TestEffect"; }
    int getMinimumOutputChannels() const override { return minimumOutputChannels; }
    void migrateLoadedState (const juce::ValueTree&) override { ++migrations; }

    std::shared_ptr<TestEffectNode> createInternalNode() override
    {
        // A null result stands for a node type that cannot supply a node, which leaves a prepared
        // core with nothing to run.
        return createsNodes ? LumoraDelegatingProcessingCore<TestEffectNode>::createInternalNode() : nullptr;
    }

    std::recursive_mutex& prepareMutexForTest() noexcept { return prepareMutex; }
    const juce::AudioBuffer<float>& getDryBufferForTest() const noexcept { return dryBuffer; }

    int minimumOutputChannels;
    bool createsNodes;
    int migrations = 0;
};

// Fills the block from a function of channel and frame, in that order, so that tests can give each
// sample a recognisable value.
juce::AudioBuffer<float> makeBlock (int channels, int frames, const std::function<float (int, int)>& fill)
{
    juce::AudioBuffer<float> buffer (channels, frames);

    for (int ch = 0; ch < channels; ++ch)
        for (int s = 0; s < frames; ++s)
            buffer.setSample (ch, s, fill (ch, s));

    return buffer;
}

juce::AudioBuffer<float> constantBlock (int channels, int frames, float value)
{
    return makeBlock (channels, frames, [value] (int, int) { return value; });
}

void process (LumoraProcessingCore& core, juce::AudioBuffer<float>& buffer)
{
    // The view refers to the buffer's own samples, so the result replaces the input and tests keep
    // a copy when they need both.
    lumora::graph::AudioView view (buffer);
    core.processBuffer (view);
}

// Compares exactly, without a tolerance, to prove that a block was left alone or that two paths
// compute alike. NaN is unequal to itself, so a buffer holding one does not even equal its own
// copy.
bool buffersEqual (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;

    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        for (int s = 0; s < a.getNumSamples(); ++s)
            if (a.getSample (ch, s) != b.getSample (ch, s))
                return false;

    return true;
}

/** A core connected to a node of its own making, prepared at 48 kHz. */
struct ConnectedCore
{
    // The mix is set before preparation so that the smoother starts at it and the first block
    // shows no ramp. Without a mix parameter the mix argument is ignored.
    explicit ConnectedCore (float mix, int latency = 0, int blockSize = 512, bool withMix = true)
        : node (std::make_shared<TestEffectNode> (5, withMix, latency))
    {
        if (withMix)
            node->setParam ("mix", mix);

        // Connecting comes before preparing; the other way round, the core would first make a
        // private node and then have to drop it.
        core.onConnectedToUnifiedNode (node);
        core.prepareProcessing (testRate, blockSize);
    }

    std::shared_ptr<TestEffectNode> node;
    TestDelegatingCore core;
};
} // namespace

//==============================================================================
TEST (DelegatingProcessingCoreTests, PassesBlocksUnchangedWhileUnpreparedWithoutNodeOrEmpty)
{
    const auto original = makeBlock (2, 64, [] (int ch, int s) { return 0.01f * (float) (s + ch); });

    {
        TestDelegatingCore core;
        // Connected but not prepared: having a node is not enough for audio to reach it.
        core.onConnectedToUnifiedNode (std::make_shared<TestEffectNode> (5));
        auto block = original;
        process (core, block);
        EXPECT_TRUE (buffersEqual (block, original)) << "not prepared";
        EXPECT_EQ (core.getActiveNode()->processCalls.load(), 0);
    }

    {
        // The second argument makes createInternalNode return null. Preparation is still expected
        // to succeed, and blocks then pass through.
        TestDelegatingCore core (0, false);
        EXPECT_TRUE (core.prepareProcessing (testRate, 512));
        EXPECT_EQ (core.getActiveNode(), nullptr);
        auto block = original;
        process (core, block);
        EXPECT_TRUE (buffersEqual (block, original)) << "no node";
    }

    {
        ConnectedCore fixture (1.0f);
        juce::AudioBuffer<float> empty (2, 0);
        process (fixture.core, empty);
        EXPECT_EQ (fixture.node->processCalls.load(), 0);

        // While the core is being prepared or rewired, blocks pass untouched.
        auto scope = fixture.core.enterPrepareScope();
        auto block = original;
        process (fixture.core, block);
        EXPECT_TRUE (buffersEqual (block, original)) << "inside a prepare scope";
        EXPECT_EQ (fixture.node->processCalls.load(), 0);
    }
}

TEST (DelegatingProcessingCoreTests, PreparingWithoutConnectionMakesAPrivateNodeAndReplaysValues)
{
    TestDelegatingCore core;
    // No node exists yet, so both values live in the core alone. Finding 3.0 and 0.25 in the node
    // afterwards shows that preparation replays them.
    core.setParameterImpl ("gain", 3.0f);
    core.setParameterImpl ("mix", 0.25f);
    ASSERT_EQ (core.getActiveNode(), nullptr);

    ASSERT_TRUE (core.prepareProcessing (testRate, 256));
    auto* node = core.getActiveNode();
    ASSERT_NE (node, nullptr);
    EXPECT_EQ (node->getNodeId(), 5u);
    EXPECT_FLOAT_EQ (node->getParam ("gain"), 3.0f);
    EXPECT_FLOAT_EQ (node->getParam ("mix"), 0.25f);
    EXPECT_TRUE (node->isProcessingPrepared());
    EXPECT_EQ (node->prepareCalls, 1);
    EXPECT_TRUE (core.isPrepared());
    EXPECT_DOUBLE_EQ (core.getPreparedSampleRate(), testRate);
    EXPECT_EQ (core.getPreparedBlockSize(), 256);
    // The smoother starts at the replayed mix, not at the default of 1.0, so the first block does
    // not fade in from the wrong blend.
    EXPECT_FLOAT_EQ (core.getMixSmoother().getCurrentValue(), 0.25f);

    // Preparing again keeps the node.
    core.prepareProcessing (testRate, 256);
    EXPECT_EQ (core.getActiveNode(), node);
    EXPECT_EQ (node->prepareCalls, 2);
}

TEST (DelegatingProcessingCoreTests, MixThresholdsChooseTheDryPartialAndWetPaths)
{
    struct Case
    {
        float mix;
        bool nodeRuns;
        float expected; // dry 1.0, wet 2.0, linear law, smoother already at the mix
    };

    // The limits are inclusive: 0.001 still counts as dry and 0.999 already as wet. Just inside
    // them the blend applies, so 0.0011 gives 0.9989 * 1 + 0.0011 * 2 = 1.0011 and 0.9989 gives
    // 1.9989.
    const Case cases[] = {
        { 0.0f, false, 1.0f },
        { 0.0009f, false, 1.0f },
        { 0.001f, false, 1.0f },
        { 0.0011f, true, 0.9989f * 1.0f + 0.0011f * 2.0f },
        { 0.5f, true, 1.5f },
        { 0.9989f, true, 0.0011f * 1.0f + 0.9989f * 2.0f },
        { 0.999f, true, 2.0f },
        { 1.0f, true, 2.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.mix);
        ConnectedCore fixture (c.mix);
        fixture.node->setParam ("gain", 2.0f);

        auto block = constantBlock (2, 128, 1.0f);
        const auto original = block;
        process (fixture.core, block);

        EXPECT_EQ (fixture.node->processCalls.load() > 0, c.nodeRuns);

        // The dry path must return the very same bits, which the tolerance in the loop below would
        // not prove.
        if (! c.nodeRuns)
        {
            EXPECT_TRUE (buffersEqual (block, original));
        }

        for (int ch = 0; ch < 2; ++ch)
            for (int s = 0; s < 128; ++s)
                ASSERT_NEAR (block.getSample (ch, s), c.expected, 1.0e-5f) << "ch " << ch << " s " << s;
    }
}

TEST (DelegatingProcessingCoreTests, EqualPowerNodesBlendWithEqualPowerGains)
{
    auto node = std::make_shared<TestEffectNode> (5);
    node->equalPower = true;
    node->setParam ("mix", 0.5f);

    TestDelegatingCore core;
    core.onConnectedToUnifiedNode (node);
    core.prepareProcessing (testRate, 64);

    // With gain 1, dry and wet are both 1.0. At a mix of 0.5 each is weighted by the square root
    // of 0.5, about 0.7071, and the sum is 1.4142; a linear law would give 1.0.
    auto block = constantBlock (1, 64, 1.0f);
    process (core, block);
    EXPECT_NEAR (block.getSample (0, 63), std::sqrt (2.0f), 1.0e-5f);
}

TEST (DelegatingProcessingCoreTests, MixChangesRampOverTwentyMilliseconds)
{
    // Prepared for 2048 frames so that the whole ramp fits into one block. With input 1 and gain 2
    // the output is 1 + mix, so the samples show the smoother directly.
    ConnectedCore fixture (1.0f, 0, 2048);
    fixture.node->setParam ("gain", 2.0f);

    auto first = constantBlock (1, 256, 1.0f);
    process (fixture.core, first);
    EXPECT_FLOAT_EQ (first.getSample (0, 255), 2.0f);

    fixture.node->setParam ("mix", 0.5f);
    auto block = constantBlock (1, 2048, 1.0f);
    process (fixture.core, block);

    const int rampSteps = (int) std::floor (0.02 * testRate); // 960
    EXPECT_GT (block.getSample (0, 0), 1.99f);                // still almost the old mix
    // Half way through the 960 steps the mix is near 0.75 and the output near 1.75. The wide
    // bounds rule out a jump to the new mix as well as a ramp that has not moved.
    EXPECT_GT (block.getSample (0, rampSteps / 2), 1.6f);
    EXPECT_LT (block.getSample (0, rampSteps / 2), 1.9f);
    EXPECT_FLOAT_EQ (block.getSample (0, rampSteps - 1), 1.5f);
    EXPECT_FLOAT_EQ (block.getSample (0, 2047), 1.5f);
}

TEST (DelegatingProcessingCoreTests, NodeWithoutMixIsProcessedFullyWet)
{
    // The mix of 0 is not applied, as this node has no such parameter. If it were, the core would
    // take the dry path and leave the block at 1.0.
    ConnectedCore fixture (0.0f, 0, 512, false);
    fixture.node->setParam ("gain", 3.0f);

    auto block = constantBlock (2, 32, 1.0f);
    process (fixture.core, block);
    EXPECT_EQ (fixture.node->processCalls.load(), 1);
    EXPECT_FLOAT_EQ (block.getSample (1, 31), 3.0f);
}

TEST (DelegatingProcessingCoreTests, PrimedDryDelayKeepsDryAndWetAlignedAfterLeavingFullyDry)
{
    constexpr int latency = 3;
    // Starting at mix 0 keeps the node idle, so its own ring stays empty while the core's dry line
    // has to follow the input.
    ConnectedCore fixture (0.0f, latency, 16);
    EXPECT_EQ (fixture.core.getLatencySamples(), latency);

    // Neighbouring frames differ by 0.001, far more than the tolerance of 1e-6, so a misalignment
    // of a single frame is caught.
    auto ramp = [] (int index) { return 0.001f * (float) (index + 1); };
    int position = 0;

    // Fully dry: the block is unchanged and the line keeps the most recent input.
    for (int b = 0; b < 4; ++b)
    {
        // position counts the frames sent so far, which continues the ramp across block borders
        // and exposes a delay line that restarts with each block.
        auto block = makeBlock (1, 16, [&] (int, int s) { return ramp (position + s); });
        const auto original = block;
        process (fixture.core, block);
        EXPECT_TRUE (buffersEqual (block, original));
        position += 16;
    }

    // A partial mix: dry (delayed) and wet (the node's own delay, gain 1) line up,
    // so the output is the input delayed by the latency, whatever the mix does.
    fixture.node->setParam ("mix", 0.5f);

    for (int b = 0; b < 3; ++b)
    {
        auto block = makeBlock (1, 16, [&] (int, int s) { return ramp (position + s); });
        process (fixture.core, block);

        for (int s = 0; s < 16; ++s)
        {
            // With both paths delayed by 3 frames, (1 - m) * d + m * d = d for whatever mix m the
            // ramp has reached. Right after the dry phase, frame 64 expects ramp (61) = 0.062.
            const float delayedInput = ramp (position + s - latency);

            if (b == 0 && s < latency)
            {
                // The node has not run yet, so its wet output is still 0 here; the
                // dry part is the primed line's content, weighted by the rising mix.
                const float m = 0.5f * (float) (s + 1) / (float) std::floor (0.02 * testRate);
                ASSERT_NEAR (block.getSample (0, s), (1.0f - m) * delayedInput, 1.0e-6f) << "s " << s;
            }
            else
            {
                ASSERT_NEAR (block.getSample (0, s), delayedInput, 1.0e-6f) << "block " << b << " s " << s;
            }
        }

        position += 16;
    }
}

TEST (DelegatingProcessingCoreTests, FastPathCompensatingNodesComeOutDelayedWhenDryOrBypassed)
{
    constexpr int latency = 5;

    for (const bool viaBypass : { false, true })
    {
        SCOPED_TRACE (viaBypass ? "bypassed" : "fully dry");
        auto node = std::make_shared<TestEffectNode> (5, true, latency);
        node->fastPathDry = true;
        // The bypassed run uses a mix of 1.0, so that the bypass and not a dry mix is what keeps
        // the node from running.
        node->setParam ("mix", viaBypass ? 1.0f : 0.0f);

        TestDelegatingCore core;
        core.onConnectedToUnifiedNode (node);
        core.prepareProcessing (testRate, 8);

        if (viaBypass)
            core.setBypassed (true);

        int position = 0;

        for (int b = 0; b < 3; ++b)
        {
            auto block = makeBlock (2, 8, [&] (int, int s) { return (float) (position + s + 1); });
            process (core, block);

            for (int s = 0; s < 8; ++s)
            {
                // With a latency of 5, frames 0 to 4 expect silence and frame 5 expects 1.0, the
                // first input sample. Blocks of 8 frames make the delay cross block borders.
                const int index = position + s - latency;
                const float expected = index < 0 ? 0.0f : (float) (index + 1);
                ASSERT_FLOAT_EQ (block.getSample (0, s), expected);
                ASSERT_FLOAT_EQ (block.getSample (1, s), expected);
            }

            position += 8;
        }

        // The node's own ring would also delay by 5 frames, so the count of 0 is what shows that
        // the delay came from the core's dry line.
        EXPECT_EQ (node->processCalls.load(), 0);
    }
}

TEST (DelegatingProcessingCoreTests, BypassByCoreOrNodeLeavesTheBlockAlone)
{
    for (const bool nodeBypass : { false, true })
    {
        SCOPED_TRACE (nodeBypass ? "node" : "core");
        // The node has a latency of 4 but does not ask for a compensated dry path, so a bypassed
        // block is expected back unshifted.
        ConnectedCore fixture (0.5f, 4);
        fixture.node->setParam ("gain", 2.0f);

        if (nodeBypass)
            fixture.node->setBypass (true);
        else
            fixture.core.setBypassed (true);

        // Both switches have to show through the core's query, although one of them is set on the
        // node.
        EXPECT_TRUE (fixture.core.isBypassed());

        // A bypassed block must not advance the mix, so that processing resumes from the same
        // blend.
        const auto smootherBefore = fixture.core.getMixSmoother().getCurrentValue();
        auto block = makeBlock (2, 64, [] (int ch, int s) { return (float) (s * 2 + ch); });
        const auto original = block;
        process (fixture.core, block);

        EXPECT_TRUE (buffersEqual (block, original));
        EXPECT_EQ (fixture.node->processCalls.load(), 0);
        EXPECT_FLOAT_EQ (fixture.core.getMixSmoother().getCurrentValue(), smootherBefore);
    }
}

TEST (DelegatingProcessingCoreTests, LongBlocksNeverGrowTheBuffersAndStayCorrect)
{
    struct Case
    {
        float mix;
        float factor; // of the input, gain 0.5, linear law, smoother at the mix
    };

    // With gain 0.5, a wet block is half the input, and an even mix gives 0.5 + 0.25 = 0.75 of it.
    for (const auto& c : { Case { 1.0f, 0.5f }, Case { 0.5f, 0.5f + 0.5f * 0.5f } })
    {
        SCOPED_TRACE (c.mix);
        ConnectedCore fixture (c.mix, 0, 512);
        fixture.node->setParam ("gain", 0.5f);

        // 8192 frames of dry storage: the longest block is blended in two pieces.
        for (const int frames : { 1024, 8192, 16384, 20000 })
        {
            auto block = makeBlock (2, frames, [] (int ch, int s) { return std::sin (0.01f * (float) (s + 7 * ch)); });
            const auto input = block;
            process (fixture.core, block);
            EXPECT_EQ (fixture.core.getBufferGrowthCount(), 0) << frames;
            // A fully wet block goes to the node in one call, while a blended one is cut at 8192
            // frames. For 20000 frames the last piece is 20000 - 2 * 8192 = 3616. Dividing frames
            // - 1 keeps exact multiples right: 16384 gives 8192 and not 0.
            const int lastPiece = c.mix < 1.0f && frames > 8192 ? frames - 8192 * ((frames - 1) / 8192) : frames;
            EXPECT_EQ (fixture.node->lastFrames, lastPiece);

            for (int ch = 0; ch < 2; ++ch)
                for (int s = 0; s < frames; ++s)
                    ASSERT_NEAR (block.getSample (ch, s), c.factor * input.getSample (ch, s), 1.0e-6f)
                        << frames << " frames, ch " << ch << " s " << s;
        }

        EXPECT_EQ (fixture.core.getDryBufferForTest().getNumSamples(), 8192);
    }
}

TEST (DelegatingProcessingCoreTests, NodeEntryAndCoreEntryShareOneDryWetRule)
{
    // Input x, gain 2: dry x, wet 2x, a settled linear blend x + w·x.
    struct Case
    {
        float mix;
        bool nodeRuns;
        float firstSample; // channel 0, frame 0: x = 0.25
        float lastSample;  // channel 1, frame 7: x = 3.0
    };

    const Case cases[] = {
        { 0.0f, false, 0.25f, 3.0f },                                       // fully dry
        { 0.001f, false, 0.25f, 3.0f },                                     // at the threshold: still dry
        { 0.0011f, true, 0.25f * 1.0011f, 3.0f * 1.0011f },                 // just above: blended
        { 1.0f, true, 0.5f, 6.0f },                                         // fully wet
        { std::numeric_limits<float>::quiet_NaN(), true, 0.5f, 6.0f },      // no usable mix: wet, as the default
    };

    constexpr int frames = 8;
    // Channel 0 starts at 0.25 and channel 1 ends at 0.25 * 8 + 1 = 3.0, which are the two samples
    // named in the table.
    const auto input = makeBlock (2, frames, [] (int ch, int s) { return 0.25f * (float) (s + 1) + (float) ch; });

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.mix);

        // Node entry: the node's own graph entry with its own mix state.
        TestEffectNode standalone (5);
        standalone.setParam ("gain", 2.0f);
        // Stored past the setter so that the NaN row reaches the processing code. It is in place
        // before preparation, like the other values, so neither side starts with a ramp.
        standalone.storeRawMix (c.mix);
        standalone.performCommonPreparation (testRate, frames);
        auto viaNode = input;
        lumora::test::processAsGraphEntry (standalone, viaNode);

        // Core entry: the same node type run by a delegating core.
        auto node = std::make_shared<TestEffectNode> (5);
        node->setParam ("gain", 2.0f);
        node->storeRawMix (c.mix);
        TestDelegatingCore core;
        core.onConnectedToUnifiedNode (node);
        core.prepareProcessing (testRate, frames);
        auto viaCore = input;
        process (core, viaCore);

        EXPECT_EQ (standalone.processCalls.load() > 0, c.nodeRuns);
        EXPECT_EQ (node->processCalls.load() > 0, c.nodeRuns);
        EXPECT_NEAR (viaNode.getSample (0, 0), c.firstSample, 1.0e-6f);
        EXPECT_NEAR (viaNode.getSample (1, frames - 1), c.lastSample, 1.0e-6f);
        // Exact equality is intended: a rounding difference would mean that the two entries do not
        // do the same arithmetic.
        EXPECT_TRUE (buffersEqual (viaNode, viaCore));
    }
}

TEST (DelegatingProcessingCoreTests, BlocksLargerThanTheDryStorageBlendAlikeThroughBothEntries)
{
    // Prepared for 512 frames: 16 by 8192 frames of dry storage on both sides.
    // 20000 frames blend in pieces of 8192; 24 channels in pieces of 4096.
    struct Case
    {
        int channels;
        int frames;
    };

    // The storage holds 16 * 8192 = 131072 samples. 24 channels of 8192 frames would not fit,
    // whereas 24 * 4096 = 98304 do, so 9000 frames run as 4096, 4096 and 808.
    for (const auto& c : { Case { 2, 20000 }, Case { 24, 9000 } })
    {
        SCOPED_TRACE (testing::Message() << c.channels << " channels, " << c.frames << " frames");
        const auto input = makeBlock (c.channels, c.frames, [] (int ch, int s) { return std::sin (0.003f * (float) s + (float) ch); });

        TestEffectNode standalone (5);
        standalone.setParam ("gain", 2.0f);
        standalone.setParam ("mix", 0.5f);
        standalone.performCommonPreparation (testRate, 512);
        auto viaNode = input;
        lumora::test::processAsGraphEntry (standalone, viaNode);

        ConnectedCore fixture (0.5f);
        fixture.node->setParam ("gain", 2.0f);
        auto viaCore = input;
        process (fixture.core, viaCore);

        for (int ch = 0; ch < c.channels; ++ch)
            for (int s = 0; s < c.frames; ++s)
            {
                // Dry x and wet 2x at a settled 50 % linear mix; the core's node
                // processes 16 channels, so the core's further ones carry dry only.
                const float x = input.getSample (ch, s);
                ASSERT_NEAR (viaNode.getSample (ch, s), 1.5f * x, 1.0e-6f) << "node, ch " << ch << " s " << s;
                ASSERT_NEAR (viaCore.getSample (ch, s), ch < 16 ? 1.5f * x : 0.5f * x, 1.0e-6f) << "core, ch " << ch << " s " << s;
            }

        // The sizes are read after the long block, so they show that neither side enlarged its
        // storage to cope with it.
        EXPECT_EQ (standalone.getDryBuffer().getNumSamples(), 8192);
        EXPECT_EQ (fixture.core.getDryBufferForTest().getNumSamples(), 8192);
    }
}

TEST (DelegatingProcessingCoreTests, WiderBlocksThanPreparedAreProcessedOnEveryChannel)
{
    ConnectedCore fixture (1.0f);
    fixture.node->setParam ("gain", 2.0f);
    // Prepares a second time, now for two channels, before a block with four arrives. The channels
    // carry 1 to 4, so a skipped or swapped one would show in the result.
    ASSERT_TRUE (fixture.core.prepareProcessing (testRate, 512, 2));

    auto block = makeBlock (4, 32, [] (int ch, int) { return (float) (ch + 1); });
    process (fixture.core, block);

    EXPECT_EQ (fixture.node->lastChannels, 4);

    for (int ch = 0; ch < 4; ++ch)
        EXPECT_FLOAT_EQ (block.getSample (ch, 31), 2.0f * (float) (ch + 1));
}

TEST (DelegatingProcessingCoreTests, MonoInputIsExpandedForAStereoMinimum)
{
    for (const float mix : { 0.0f, 0.5f, 1.0f })
    {
        SCOPED_TRACE (mix);
        auto node = std::make_shared<TestEffectNode> (5);
        node->setParam ("mix", mix);
        node->setParam ("gain", 2.0f);

        // A minimum of two outputs together with one resolved input is what makes the core copy
        // the first channel to the second.
        TestDelegatingCore core (2);
        core.onConnectedToUnifiedNode (node);
        core.setResolvedInputChannelCount (1);
        core.prepareProcessing (testRate, 64);

        bool secondChannelMatched = false;
        node->onProcess = [&] (const lumora::graph::AudioView& buffer)
        {
            // The loop condition includes the flag, so the comparison ends at the first mismatch
            // and a later match cannot hide it.
            secondChannelMatched = buffer.getNumChannels() == 2;

            for (int s = 0; s < (int) buffer.getNumSamples() && secondChannelMatched; ++s)
                secondChannelMatched = buffer.getSample (1, s) == buffer.getSample (0, s);
        };

        // The 9.0 stands for leftover content in the second channel. It has to be overwritten, not
        // mixed in.
        auto block = makeBlock (2, 64, [] (int ch, int s) { return ch == 0 ? 0.01f * (float) s : 9.0f; });
        process (core, block);

        // At a mix of 0 the node does not run and the flag stays false. The comparison below still
        // applies, because the dry path must expand the channel too.
        if (mix > 0.0f)
        {
            EXPECT_TRUE (secondChannelMatched);
        }

        for (int s = 0; s < 64; ++s)
            ASSERT_FLOAT_EQ (block.getSample (1, s), block.getSample (0, s));
    }
}

TEST (DelegatingProcessingCoreTests, ChannelsBeyondTheProcessingCountCarryOnlyDry)
{
    struct Case
    {
        float mix;
        float expectedProcessed; // channels 0 and 1 of a constant 1.0 block, gain 2
        float expectedOuter;     // channels 2 and 3
    };

    // Fully wet, the outer channels have no wet signal and fall silent. At 0.25 the inner ones
    // give 0.75 * 1 + 0.25 * 2 = 1.25, and the outer ones keep their dry share of 0.75.
    for (const auto& c : { Case { 1.0f, 2.0f, 0.0f }, Case { 0.25f, 1.25f, 0.75f } })
    {
        SCOPED_TRACE (c.mix);
        ConnectedCore fixture (c.mix);
        fixture.node->setParam ("gain", 2.0f);
        fixture.core.setResolvedInputChannelCount (2);

        auto block = constantBlock (4, 32, 1.0f);
        process (fixture.core, block);

        EXPECT_EQ (fixture.node->lastChannels, 2);

        for (int ch = 0; ch < 4; ++ch)
            EXPECT_NEAR (block.getSample (ch, 31), ch < 2 ? c.expectedProcessed : c.expectedOuter, 1.0e-6f) << "ch " << ch;
    }
}

TEST (DelegatingProcessingCoreTests, ChannelsWiderThanTheDelayLineMixTheirCurrentDry)
{
    // 18 channels: the delay line covers the 16 processing channels; the two
    // further ones carry this block's own dry signal, never an older block's.
    ConnectedCore fixture (0.5f, 2);

    // The level changes between the blocks so that stale data can be told apart: the second block
    // expects 1.5, and dry samples left from the first would give 0.5.
    for (const float value : { 1.0f, 3.0f })
    {
        auto block = constantBlock (18, 64, value);
        process (fixture.core, block);

        for (int ch = 16; ch < 18; ++ch)
            EXPECT_FLOAT_EQ (block.getSample (ch, 63), 0.5f * value) << "ch " << ch;
    }
}

TEST (DelegatingProcessingCoreTests, NoNodeSeesNonFiniteInput)
{
    // The core cleans every block itself, so a node that leaves its input as it
    // is (most do) is safe.
    {
        auto node = std::make_shared<TestEffectNode> (5);

        TestDelegatingCore core;
        core.onConnectedToUnifiedNode (node);
        core.prepareProcessing (testRate, 64);

        // Gain is at its default of 1, so the cleaned samples can be read from the output: the NaN
        // and both infinities must arrive as 0.
        auto block = constantBlock (2, 16, 1.0f);
        block.setSample (0, 3, std::numeric_limits<float>::quiet_NaN());
        block.setSample (1, 7, std::numeric_limits<float>::infinity());
        block.setSample (1, 8, -std::numeric_limits<float>::infinity());
        process (core, block);

        EXPECT_FALSE (node->sawNonFinite);
        EXPECT_EQ (block.getSample (0, 3), 0.0f);
        EXPECT_EQ (block.getSample (1, 7), 0.0f);
        EXPECT_EQ (block.getSample (1, 8), 0.0f);
    }
}

TEST (DelegatingProcessingCoreTests, BypassedAndUnpreparedCoresPassNoNonFiniteSampleOn)
{
    auto node = std::make_shared<TestEffectNode> (5, true, 6);
    node->fastPathDry = true;

    TestDelegatingCore core;
    core.onConnectedToUnifiedNode (node);

    // Cleaning is also required before preparation, when the block otherwise passes through as it
    // is.
    auto unprepared = constantBlock (1, 16, 1.0f);
    unprepared.setSample (0, 2, std::numeric_limits<float>::quiet_NaN());
    process (core, unprepared);
    EXPECT_EQ (unprepared.getSample (0, 2), 0.0f);

    core.prepareProcessing (testRate, 64);
    core.setBypassed (true);

    for (int b = 0; b < 3; ++b)
    {
        auto block = constantBlock (1, 16, 1.0f);
        // In bypass this node's block runs through a dry line of 6 frames, so an infinity stored
        // at frame 5 would come out at frame 11. Checking the whole block over three rounds
        // catches it there or later.
        block.setSample (0, 5, std::numeric_limits<float>::infinity());
        process (core, block);

        for (int s = 0; s < 16; ++s)
            EXPECT_TRUE (std::isfinite (block.getSample (0, s))) << "block " << b << ", frame " << s;
    }
}
TEST (DelegatingProcessingCoreTests, ReconnectingReleasesThePreviousNodeAndPreparesTheNewOne)
{
    TestDelegatingCore core;
    core.prepareProcessing (testRate, 128);
    // A weak pointer watches the node without keeping it alive, so expiry shows that the core let
    // go of its last reference.
    std::weak_ptr<TestEffectNode> privateNode = core.getOwnedNode();
    ASSERT_FALSE (privateNode.expired());

    auto first = std::make_shared<TestEffectNode> (5);
    core.onConnectedToUnifiedNode (first);
    EXPECT_TRUE (privateNode.expired());
    EXPECT_EQ (core.getActiveNode(), first.get());
    EXPECT_TRUE (first->isProcessingPrepared());
    EXPECT_DOUBLE_EQ (first->getPreparedSampleRate(), testRate);
    EXPECT_EQ (first->getPreparedBlockSize(), 128);

    // Its latency of 7 differs from the first node's 0, so the core's dry delay has to follow the
    // new node.
    auto second = std::make_shared<TestEffectNode> (5, true, 7);
    std::weak_ptr<TestEffectNode> firstWeak = first;
    // Drops the test's own reference and leaves the core as the owner. Without this the later
    // expiry check could not succeed.
    first.reset();
    EXPECT_FALSE (firstWeak.expired()); // the core still holds it

    core.onConnectedToUnifiedNode (second);
    EXPECT_TRUE (firstWeak.expired());
    EXPECT_EQ (second->prepareCalls, 1);
    EXPECT_EQ (core.getLatencySamples(), 7);
    EXPECT_EQ (core.getDryDelay().getLatency(), 7);

    // A node of another type and null are ignored.
    core.onConnectedToUnifiedNode (std::make_shared<LumoraNodes::LumoraAudioNode> (5, "Other", Layout(), false));
    core.onConnectedToUnifiedNode (nullptr);
    EXPECT_EQ (core.getActiveNode(), second.get());
}

TEST (DelegatingProcessingCoreTests, ConnectingDropsTheSameIdWiring)
{
    auto node = std::make_shared<TestEffectNode> (5);
    TestDelegatingCore core;
    // Wires the core to the parameters of the very node that is connected next. Once connected,
    // the core works with that node directly and the wiring is expected to be gone.
    core.wireSourceParameters (&node->getParameterAdapter()->valueTreeState);
    ASSERT_TRUE (core.isSourceWiringActive());

    core.onConnectedToUnifiedNode (node);
    EXPECT_FALSE (core.isSourceWiringActive());
}

TEST (DelegatingProcessingCoreTests, ResolvedInputsReachTheNodeWithBoundedSnapshots)
{
    auto node = std::make_shared<TestEffectNode> (5);
    TestDelegatingCore core;
    core.onConnectedToUnifiedNode (node);

    TestEffectNode a (11), b (12);

    // Twelve updates exceed the limit of 8 checked below, so older snapshots have to be discarded
    // along the way. The null entry must keep its place, because the position in the list
    // identifies the input.
    for (uint64_t stamp = 1; stamp <= 12; ++stamp)
        core.propagateResolvedInputsToUnifiedNode ({ &a, nullptr, &b }, stamp);

    EXPECT_EQ (node->getResolvedInputsGenerationId(), 12u);
    EXPECT_EQ (node->getResolvedInputNodePointers(), (std::vector<lumora::graph::Node*> { &a, nullptr, &b }));
    EXPECT_LE (node->getRetainedSnapshotCount(), (size_t) 8);

    // The count is held between 1 and 16, so 40 becomes 16 and 0 becomes 1.
    core.setResolvedInputChannelCount (40);
    EXPECT_EQ (core.getResolvedInputChannelCount(), 16);
    core.setResolvedInputChannelCount (0);
    EXPECT_EQ (core.getResolvedInputChannelCount(), 1);
}

TEST (DelegatingProcessingCoreTests, LoadingStateReplaysIntoTheNodeAndMigrates)
{
    auto node = std::make_shared<TestEffectNode> (5);
    TestDelegatingCore core;
    core.onConnectedToUnifiedNode (node);

    // The type does not match the expected name, which is the core type "TestEffect" followed by
    // "Core". A refused state must leave the node at its default gain and must not trigger a
    // migration.
    juce::ValueTree other ("GainCore");
    other.setProperty ("gain", 2.5, nullptr);
    EXPECT_FALSE (core.loadState (other));
    EXPECT_FLOAT_EQ (node->getParam ("gain"), 1.0f);
    EXPECT_EQ (core.migrations, 0);

    juce::ValueTree own ("TestEffectCore");
    own.setProperty ("gain", 2.5, nullptr);
    own.setProperty ("mix", 0.4, nullptr);
    own.setProperty ("bypass", 1.0, nullptr);
    own.setProperty ("bypassed", true, nullptr);
    EXPECT_TRUE (core.loadState (own));
    EXPECT_FLOAT_EQ (node->getParam ("gain"), 2.5f);
    EXPECT_FLOAT_EQ (node->getParam ("mix"), 0.4f);
    EXPECT_TRUE (core.isBypassed());
    EXPECT_EQ (core.migrations, 1);
}

TEST (DelegatingProcessingCoreTests, ProcessingAllocatesNothingAfterPreparation)
{
    struct Case
    {
        float mix;
        int latency;
        bool bypass;
        bool fastPathDry;
        bool equalPower;
        int channels;
        int frames;
    };

    // The last three are wider than the 16 prepared dry channels (and than the
    // 32 channels a JUCE buffer keeps inline) or longer than the dry storage:
    // the blend works in pieces instead of growing the storage.
    const Case cases[] = {
        { 0.0f, 0, false, false, false, 4, 512 },  { 0.0f, 6, false, true, false, 4, 512 },
        { 0.4f, 0, false, false, false, 4, 512 },  { 0.4f, 6, false, false, true, 4, 512 },
        { 1.0f, 6, false, false, false, 4, 512 },  { 0.5f, 6, true, true, false, 4, 512 },
        { 0.4f, 0, false, false, false, 40, 512 }, { 0.4f, 6, false, false, true, 40, 512 },
        { 0.4f, 6, false, false, false, 4, 12000 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "mix " << c.mix << " latency " << c.latency << " bypass " << c.bypass
                                         << " channels " << c.channels << " frames " << c.frames);
        auto node = std::make_shared<TestEffectNode> (5, true, c.latency);
        node->fastPathDry = c.fastPathDry;
        node->equalPower = c.equalPower;
        node->setParam ("mix", c.mix);

        // A minimum of two outputs with a single resolved input brings the mono expansion into the
        // measured path as well.
        TestDelegatingCore core (2);
        core.onConnectedToUnifiedNode (node);
        core.setResolvedInputChannelCount (1);
        core.prepareProcessing (testRate, 512);
        core.setBypassed (c.bypass);

        TestEffectNode standalone (6, true, c.latency);
        standalone.equalPower = c.equalPower;
        standalone.setParam ("mix", c.mix);
        standalone.setBypass (c.bypass);
        standalone.performCommonPreparation (testRate, 512);

        auto block = makeBlock (c.channels, c.frames, [] (int ch, int s) { return 0.001f * (float) (s - ch); });
        lumora::graph::AudioView view (block);
        lumora::graph::MidiMessageArray midi;
        // View, MIDI array and context are built before the counter starts, so their own
        // allocations do not count.
        lumora::graph::Node::ProcessContext context { c.frames, { 0, c.frames }, { view, midi } };

        lumora::test::ScopedAllocationCounter counter;

        // Several rounds on the same block catch storage that is first set up in one call and used
        // in the next. The samples themselves do not matter here.
        for (int i = 0; i < 4; ++i)
        {
            core.processBuffer (view);
            standalone.process (context);
        }

        EXPECT_EQ (counter.getCount(), 0u);
    }
}

TEST (DelegatingProcessingCoreTests, ProcessingTakesNoLockOfTheCoreOrTheNode)
{
    ConnectedCore fixture (0.5f, 3);
    auto block = constantBlock (2, 256, 1.0f);
    std::atomic<bool> done { false };

    // Hold every lock the core and its node own; the processing thread must not need any.
    std::unique_lock<std::recursive_mutex> prepareLock (fixture.core.prepareMutexForTest());
    std::unique_lock<std::shared_mutex> inputsLock (fixture.node->inputsMutexForTest());
    std::unique_lock<std::mutex> snapshotLock (fixture.node->snapshotMutexForTest());

    // A second thread is needed because the prepare mutex is recursive: this thread already owns
    // it and could lock it again without waiting, which would prove nothing.
    std::thread audio ([&]
    {
        auto* mixValue = fixture.node->getParameterAdapter()->valueTreeState.getRawParameterValue ("mix");

        // The three mixes lead through the dry, blended and wet paths, so a lock taken in just one
        // of them is found too.
        for (const float mix : { 0.0f, 0.5f, 1.0f })
        {
            mixValue->store (mix);
            process (fixture.core, block);
        }

        done = true;
    });

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);

    while (! done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));

    EXPECT_TRUE (done.load());

    // The locks are released before the join. If processing did need one of them, the thread can
    // now finish and the test fails instead of hanging.
    snapshotLock.unlock();
    inputsLock.unlock();
    prepareLock.unlock();
    audio.join();
}

TEST (DelegatingProcessingCoreTests, PreparationWaitsForASlowBlockInsteadOfResizingUnderIt)
{
    ConnectedCore fixture (1.0f, 0, 512);
    std::atomic<bool> inside { false };
    std::atomic<bool> left { false };
    // The assertion counter doubles as a signal: it rises when the preparation reports its long
    // wait, and the block uses that to decide when to leave.
    const int assertionsBefore = lumora::logging::getFailedAssertionCount();

    // The block outlasts the preparation's usual wait: it leaves only once the
    // preparation has begun and has reported the long wait.
    fixture.node->onProcess = [&] (const lumora::graph::AudioView&)
    {
        inside = true;
        lumora::test::waitUntilPreparing (fixture.core);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);

        // The deadline of 10 seconds keeps the block from staying for ever if no report comes; the
        // check near the end of the test then fails.
        while (lumora::logging::getFailedAssertionCount() <= assertionsBefore && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));

        left = true;
    };

    auto block = constantBlock (2, 512, 1.0f);
    std::thread audio ([&]
    {
        // Admission counts the block as active, which is what the preparation waits for. It is
        // held until the block has returned.
        LumoraProcessingCore::ScopedProcessAdmission admission (fixture.core);

        if (admission.isAdmitted())
            process (fixture.core, block);
    });

    // The scope may be requested only once the block is inside the node. Entered earlier, it could
    // turn the block away and there would be nothing to wait for.
    while (! inside)
        std::this_thread::yield();

    {
        auto scope = fixture.core.enterPrepareScope();
        EXPECT_TRUE (left.load()) << "the scope was entered while a block was still running";
        EXPECT_EQ (fixture.core.getActiveProcessCount(), 0);
        // Safe to replace here because the scope guarantees that no block is running. The callback
        // refers to this function's locals and would otherwise stay installed.
        fixture.node->onProcess = nullptr;
        // Prepared inside the scope on the same thread, with 16384 frames in place of 512, so
        // buffers that the slow block was using may now change size.
        fixture.core.prepareProcessing (testRate, 16384);
    }

    EXPECT_GE (lumora::logging::getFailedAssertionCount(), assertionsBefore + 1) << "a wait beyond 500 ms is reported";
    // The checks before this are non-fatal, so the join is reached even when one fails. Destroying
    // a thread that can still be joined would end the whole test program.
    audio.join();
}
