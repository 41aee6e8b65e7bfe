#include <gtest/gtest.h>

#include "Support/AllocationCounter.h"
#include "Support/ProcessingCoreTestHelpers.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraDelegatingProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraParameterAdapter.h"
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
        gainValue = getParameterAdapter()->valueTreeState.getRawParameterValue ("gain");
    }

    bool prepareProcessing (double, int) override
    {
        ++prepareCalls;
        ring.setSize (64, juce::jmax (1, latency));
        ring.clear();
        ringPosition = 0;
        return true;
    }

    void processAudioBuffer (juce::AudioBuffer<float>& buffer)
    {
        ++processCalls;
        lastChannels = buffer.getNumChannels();
        lastFrames = buffer.getNumSamples();

        if (onProcess)
            onProcess (buffer);

        const float gain = gainValue->load();

        for (int s = 0; s < buffer.getNumSamples(); ++s)
        {
            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            {
                float x = buffer.getSample (ch, s);
                sawNonFinite = sawNonFinite || ! std::isfinite (x);

                if (latency > 0)
                {
                    const float delayed = ring.getSample (ch, ringPosition);
                    ring.setSample (ch, ringPosition, x);
                    x = delayed;
                }

                buffer.setSample (ch, s, x * gain);
            }

            if (latency > 0)
                ringPosition = (ringPosition + 1) % latency;
        }
    }

    int getLatencySamples() const override { return latency; }
    bool usesEqualPowerCrossfade() const override { return equalPower; }
    bool sanitizesProcessingInput() const override { return sanitize; }
    bool delayCompensatesFastPathDry() const override { return fastPathDry; }

    void setParam (const juce::String& id, float value) { getParameterAdapter()->setParameterValue (id, value); }
    float getParam (const juce::String& id) const { return getParameterAdapter()->getParameterValue (id); }

    std::shared_mutex& inputsMutexForTest() noexcept { return inputsMutex; }
    std::mutex& snapshotMutexForTest() noexcept { return snapshotMutex; }

    int latency;
    bool equalPower = false;
    bool sanitize = false;
    bool fastPathDry = false;
    int prepareCalls = 0;
    std::atomic<int> processCalls { 0 };
    int lastChannels = 0;
    int lastFrames = 0;
    bool sawNonFinite = false;
    std::function<void (juce::AudioBuffer<float>&)> onProcess;

private:
    std::atomic<float>* gainValue = nullptr;
    juce::AudioBuffer<float> ring;
    int ringPosition = 0;
};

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

    ~TestDelegatingCore() override { beginDestruction(); }

    void setParameterImpl (const juce::String& id, float value) override
    {
        LumoraProcessingCore::setParameterImpl (id, value);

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
        return createsNodes ? LumoraDelegatingProcessingCore<TestEffectNode>::createInternalNode() : nullptr;
    }

    std::recursive_mutex& prepareMutexForTest() noexcept { return prepareMutex; }

    int minimumOutputChannels;
    bool createsNodes;
    int migrations = 0;
};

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
    lumora::graph::AudioView view (buffer);
    core.processBuffer (view);
}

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
    explicit ConnectedCore (float mix, int latency = 0, int blockSize = 512, bool withMix = true)
        : node (std::make_shared<TestEffectNode> (5, withMix, latency))
    {
        if (withMix)
            node->setParam ("mix", mix);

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
        core.onConnectedToUnifiedNode (std::make_shared<TestEffectNode> (5));
        auto block = original;
        process (core, block);
        EXPECT_TRUE (buffersEqual (block, original)) << "not prepared";
        EXPECT_EQ (core.getActiveNode()->processCalls.load(), 0);
    }

    {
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

    const Case cases[] = {
        { 0.0f, false, 1.0f },
        { 0.0009f, false, 1.0f },
        { 0.001f, true, 0.999f * 1.0f + 0.001f * 2.0f },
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

    auto block = constantBlock (1, 64, 1.0f);
    process (core, block);
    EXPECT_NEAR (block.getSample (0, 63), std::sqrt (2.0f), 1.0e-5f);
}

TEST (DelegatingProcessingCoreTests, MixChangesRampOverTwentyMilliseconds)
{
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
    EXPECT_GT (block.getSample (0, rampSteps / 2), 1.6f);
    EXPECT_LT (block.getSample (0, rampSteps / 2), 1.9f);
    EXPECT_FLOAT_EQ (block.getSample (0, rampSteps - 1), 1.5f);
    EXPECT_FLOAT_EQ (block.getSample (0, 2047), 1.5f);
}

TEST (DelegatingProcessingCoreTests, NodeWithoutMixIsProcessedFullyWet)
{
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
    ConnectedCore fixture (0.0f, latency, 16);
    EXPECT_EQ (fixture.core.getLatencySamples(), latency);

    auto ramp = [] (int index) { return 0.001f * (float) (index + 1); };
    int position = 0;

    // Fully dry: the block is unchanged and the line keeps the most recent input.
    for (int b = 0; b < 4; ++b)
    {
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
                const int index = position + s - latency;
                const float expected = index < 0 ? 0.0f : (float) (index + 1);
                ASSERT_FLOAT_EQ (block.getSample (0, s), expected);
                ASSERT_FLOAT_EQ (block.getSample (1, s), expected);
            }

            position += 8;
        }

        EXPECT_EQ (node->processCalls.load(), 0);
    }
}

TEST (DelegatingProcessingCoreTests, BypassByCoreOrNodeLeavesTheBlockAlone)
{
    for (const bool nodeBypass : { false, true })
    {
        SCOPED_TRACE (nodeBypass ? "node" : "core");
        ConnectedCore fixture (0.5f, 4);
        fixture.node->setParam ("gain", 2.0f);

        if (nodeBypass)
            fixture.node->setBypass (true);
        else
            fixture.core.setBypassed (true);

        EXPECT_TRUE (fixture.core.isBypassed());

        const auto smootherBefore = fixture.core.getMixSmoother().getCurrentValue();
        auto block = makeBlock (2, 64, [] (int ch, int s) { return (float) (s * 2 + ch); });
        const auto original = block;
        process (fixture.core, block);

        EXPECT_TRUE (buffersEqual (block, original));
        EXPECT_EQ (fixture.node->processCalls.load(), 0);
        EXPECT_FLOAT_EQ (fixture.core.getMixSmoother().getCurrentValue(), smootherBefore);
    }
}

TEST (DelegatingProcessingCoreTests, LongBlocksGrowTheBuffersOnceAndStayCorrect)
{
    ConnectedCore fixture (1.0f, 0, 512);
    fixture.node->setParam ("gain", 0.5f);
    ASSERT_EQ (fixture.core.getBufferGrowthCount(), 0);

    auto normal = constantBlock (2, 1024, 1.0f);
    process (fixture.core, normal);
    EXPECT_EQ (fixture.core.getBufferGrowthCount(), 0);

    auto atHeadroom = constantBlock (2, 8192, 1.0f);
    process (fixture.core, atHeadroom);
    EXPECT_EQ (fixture.core.getBufferGrowthCount(), 0);

    auto longBlock = makeBlock (2, 16384, [] (int, int s) { return std::sin (0.01f * (float) s); });
    const auto input = longBlock;
    process (fixture.core, longBlock);
    EXPECT_EQ (fixture.core.getBufferGrowthCount(), 1);

    for (int ch = 0; ch < 2; ++ch)
        for (int s = 0; s < 16384; ++s)
        {
            ASSERT_TRUE (std::isfinite (longBlock.getSample (ch, s)));
            ASSERT_FLOAT_EQ (longBlock.getSample (ch, s), 0.5f * input.getSample (ch, s));
        }

    // Once grown, the same length does not grow again.
    auto again = constantBlock (2, 16384, 1.0f);
    process (fixture.core, again);
    EXPECT_EQ (fixture.core.getBufferGrowthCount(), 1);

    auto afterGrowth = constantBlock (2, 1024, 1.0f);
    process (fixture.core, afterGrowth);
    EXPECT_EQ (fixture.core.getBufferGrowthCount(), 1);
}

TEST (DelegatingProcessingCoreTests, WiderBlocksThanPreparedAreProcessedOnEveryChannel)
{
    ConnectedCore fixture (1.0f);
    fixture.node->setParam ("gain", 2.0f);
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

        TestDelegatingCore core (2);
        core.onConnectedToUnifiedNode (node);
        core.setResolvedInputChannelCount (1);
        core.prepareProcessing (testRate, 64);

        bool secondChannelMatched = false;
        node->onProcess = [&] (juce::AudioBuffer<float>& buffer)
        {
            secondChannelMatched = buffer.getNumChannels() == 2;

            for (int s = 0; s < buffer.getNumSamples() && secondChannelMatched; ++s)
                secondChannelMatched = buffer.getSample (1, s) == buffer.getSample (0, s);
        };

        auto block = makeBlock (2, 64, [] (int ch, int s) { return ch == 0 ? 0.01f * (float) s : 9.0f; });
        process (core, block);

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

    for (const float value : { 1.0f, 3.0f })
    {
        auto block = constantBlock (18, 64, value);
        process (fixture.core, block);

        for (int ch = 16; ch < 18; ++ch)
            EXPECT_FLOAT_EQ (block.getSample (ch, 63), 0.5f * value) << "ch " << ch;
    }
}

TEST (DelegatingProcessingCoreTests, NoNodeSeesNonFiniteInputWhetherOrNotItSanitisesItself)
{
    // The core cleans every block itself, so a node that leaves its input as it
    // is (most do) is as safe as one that sanitises it.
    for (const bool sanitize : { false, true })
    {
        SCOPED_TRACE (sanitize);
        auto node = std::make_shared<TestEffectNode> (5);
        node->sanitize = sanitize;

        TestDelegatingCore core;
        core.onConnectedToUnifiedNode (node);
        core.prepareProcessing (testRate, 64);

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

    auto unprepared = constantBlock (1, 16, 1.0f);
    unprepared.setSample (0, 2, std::numeric_limits<float>::quiet_NaN());
    process (core, unprepared);
    EXPECT_EQ (unprepared.getSample (0, 2), 0.0f);

    core.prepareProcessing (testRate, 64);
    core.setBypassed (true);

    for (int b = 0; b < 3; ++b)
    {
        auto block = constantBlock (1, 16, 1.0f);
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
    std::weak_ptr<TestEffectNode> privateNode = core.getOwnedNode();
    ASSERT_FALSE (privateNode.expired());

    auto first = std::make_shared<TestEffectNode> (5);
    core.onConnectedToUnifiedNode (first);
    EXPECT_TRUE (privateNode.expired());
    EXPECT_EQ (core.getActiveNode(), first.get());
    EXPECT_TRUE (first->isProcessingPrepared());
    EXPECT_DOUBLE_EQ (first->getPreparedSampleRate(), testRate);
    EXPECT_EQ (first->getPreparedBlockSize(), 128);

    auto second = std::make_shared<TestEffectNode> (5, true, 7);
    std::weak_ptr<TestEffectNode> firstWeak = first;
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

    for (uint64_t stamp = 1; stamp <= 12; ++stamp)
        core.propagateResolvedInputsToUnifiedNode ({ &a, nullptr, &b }, stamp);

    EXPECT_EQ (node->getResolvedInputsGenerationId(), 12u);
    EXPECT_EQ (node->getResolvedInputNodePointers(), (std::vector<lumora::graph::Node*> { &a, nullptr, &b }));
    EXPECT_LE (node->getRetainedSnapshotCount(), (size_t) 8);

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
    };

    const Case cases[] = {
        { 0.0f, 0, false, false, false },  { 0.0f, 6, false, true, false }, { 0.4f, 0, false, false, false },
        { 0.4f, 6, false, false, true },   { 1.0f, 6, false, false, false }, { 0.5f, 6, true, true, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "mix " << c.mix << " latency " << c.latency << " bypass " << c.bypass);
        auto node = std::make_shared<TestEffectNode> (5, true, c.latency);
        node->fastPathDry = c.fastPathDry;
        node->equalPower = c.equalPower;
        node->sanitize = true;
        node->setParam ("mix", c.mix);

        TestDelegatingCore core (2);
        core.onConnectedToUnifiedNode (node);
        core.setResolvedInputChannelCount (1);
        core.prepareProcessing (testRate, 512);
        core.setBypassed (c.bypass);

        auto block = makeBlock (4, 512, [] (int ch, int s) { return 0.001f * (float) (s - ch); });
        lumora::graph::AudioView view (block);

        lumora::test::ScopedAllocationCounter counter;

        for (int i = 0; i < 4; ++i)
            core.processBuffer (view);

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

    std::thread audio ([&]
    {
        auto* mixValue = fixture.node->getParameterAdapter()->valueTreeState.getRawParameterValue ("mix");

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
    const int assertionsBefore = lumora::logging::getFailedAssertionCount();

    // The block outlasts the preparation's usual wait: it leaves only once the
    // preparation has begun and has reported the long wait.
    fixture.node->onProcess = [&] (juce::AudioBuffer<float>&)
    {
        inside = true;
        lumora::test::waitUntilPreparing (fixture.core);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);

        while (lumora::logging::getFailedAssertionCount() <= assertionsBefore && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));

        left = true;
    };

    auto block = constantBlock (2, 512, 1.0f);
    std::thread audio ([&]
    {
        LumoraProcessingCore::ScopedProcessAdmission admission (fixture.core);

        if (admission.isAdmitted())
            process (fixture.core, block);
    });

    while (! inside)
        std::this_thread::yield();

    {
        auto scope = fixture.core.enterPrepareScope();
        EXPECT_TRUE (left.load()) << "the scope was entered while a block was still running";
        EXPECT_EQ (fixture.core.getActiveProcessCount(), 0);
        fixture.node->onProcess = nullptr;
        fixture.core.prepareProcessing (testRate, 16384);
    }

    EXPECT_GE (lumora::logging::getFailedAssertionCount(), assertionsBefore + 1) << "a wait beyond 500 ms is reported";
    audio.join();
}
