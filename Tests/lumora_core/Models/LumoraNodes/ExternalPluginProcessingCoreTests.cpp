// The external plug-in node's processing core, driven through a small node of
// the test's own that inverts its block and delays it by a chosen latency, and
// once end to end through the real node hosting the inverter fixture.

#include <gtest/gtest.h>

#include "Support/AllocationCounter.h"
#include "Support/DspTestSignals.h"
#include "Support/NodeTestRunners.h"
#include "lumora_core/Models/LumoraNodes/ExternalPluginProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraExternalPluginNode.h"
#include "lumora_core/utils/MessageDispatchWait.h"
#include "lumora_ui_common/Plugins/ScanFixtures.h"

#include <cstring>
#include <memory>
#include <vector>

namespace
{
/** A node whose "plug-in" negates the block and delays it by `latency` samples. */
struct DelayingInverterNode : lumora::IExternalPluginProcessingNode
{
    // Stores the number but leaves the delay line empty. Until setLatency has been called,
    // processAudioBuffer refuses any block that has channels.
    explicit DelayingInverterNode (int latencyToUse) : latency (latencyToUse) {}

    bool isBypassed() const override { return bypassed; }
    bool isReadyToProcess() override { return ready; }

    void prepareForPlaybackWithSettings (double, int) override
    {
        // Counting the calls lets a test tell whether the core prepared the node again or left a
        // ready one alone.
        ++prepares;
        ready = true;
    }

    int getLatencySamples() const override { return latency; }
    std::uint32_t getSidechainNodeId() const override { return 0; }
    int getNumInputChannels() const override { return inputs; }
    int getNumOutputChannels() const override { return 2; }

    // Hands out the atomics themselves, so a test can change a gain or the mix by assigning to the
    // field and the core reads the new value through the pointer. Other ids give null.
    std::atomic<float>* getRawExternalPluginParameterValue (const juce::String& id) override
    {
        if (id == "inputGain")  return &inputGainDb;
        if (id == "outputGain") return &outputGainDb;
        if (id == "mix")        return &mix;
        return nullptr;
    }

    bool processAudioBuffer (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        // Counted before any refusal, so a count of 0 means that the core never called the node,
        // not that the node declined.
        ++blocks;
        widest = std::max (widest, buffer.getNumChannels());

        if (declines)
            return false;

        // Refuses when the line has too few channels or was sized for another latency. The channel
        // test comes first so that line.front() is not reached on an empty line when the block has
        // channels.
        if ((int) line.size() < buffer.getNumChannels() || (int) line.front().size() != latency + 1)
            return false;

        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        {
            // Each channel has a ring of latency + 1 slots: the negated sample is written at p and
            // the slot after it, the oldest, is read. With a latency of 2 there are 3 slots; the
            // sample written to slot 0 is read two samples later, when p is 2 and the next slot
            // wraps to 0. With a latency of 0 the single slot returns the sample just written.
            auto& delay = line[(size_t) ch];
            int p = position;

            for (int i = 0; i < buffer.getNumSamples(); ++i)
            {
                delay[(size_t) p] = -buffer.getSample (ch, i);
                const int readAt = (p + 1) % (latency + 1);
                buffer.setSample (ch, i, delay[(size_t) readAt]);
                p = readAt;
            }

            // All channels must start the block from the same slot, so the shared position moves
            // on just once, after the last channel.
            if (ch + 1 == buffer.getNumChannels())
                position = p;
        }

        return true;
    }

    /** Sizes the delay for the latency (outside the audio path). */
    void setLatency (int samples)
    {
        // Zeroing the slots makes the first `samples` output frames silent. There are 16 channel
        // lines, so a wider block would be refused.
        latency = samples;
        line.assign (16, std::vector<float> ((size_t) samples + 1, 0.0f));
        position = 0;
    }

    juce::ValueTree saveState() const override { return {}; }
    bool loadState (const juce::ValueTree&) override { return false; }
    void stopPluginOnMessageThread() override {}
    void prepareForRemoval() override {}
    void hideEditor() override {}
    bool isEditorVisible() const override { return false; }
    bool isPreparationFailed() const override { return false; }
    juce::String getPluginName() const override { return "Delaying inverter"; }
    juce::ValueTree getPluginState() const override { return {}; }

    // If this is changed directly, the rings keep their old size and blocks are refused;
    // setLatency keeps the two in step.
    int latency = 0;
    int inputs = 2;
    bool bypassed = false;
    bool ready = false;
    bool declines = false;
    int prepares = 0;
    int blocks = 0;
    int widest = 0;
    std::atomic<float> inputGainDb { 0.0f }, outputGainDb { 0.0f }, mix { 1.0f };
    std::vector<std::vector<float>> line;
    int position = 0;
};

// Tests give consecutive blocks different seeds, so a delay that took its samples from the wrong
// block would show up.
juce::AudioBuffer<float> noise (int channels, int frames, int seed)
{
    return lumora::test::randomBlock (channels, frames, 1.0f, seed);
}

/** A core linked to a delaying inverter of the given latency, mix and output
    gain, prepared at 48 kHz, 512 (so the gain ramps start at their values). */
struct LinkedCore
{
    // The node gets its latency, mix and gain before it is linked, and the core is prepared last,
    // so the preparation already finds the final values.
    LinkedCore (int latency, float mix, float outputGainDb = 0.0f)
        : node (latency)
    {
        node.setLatency (latency);
        node.mix = mix;
        node.outputGainDb = outputGainDb;
        core.setUnifiedNode (&node);
        core.prepareProcessing (48000.0, 512);
    }

    // Declared before the core because members are destroyed in reverse order: the core, which was
    // given a plain pointer to the node, goes first.
    DelayingInverterNode node;
    ExternalPluginProcessingCore core { 3 };
};

juce::AudioBuffer<float> run (ExternalPluginProcessingCore& core, const juce::AudioBuffer<float>& input)
{
    // Processing overwrites its block, so a copy is used and the caller keeps the input to compare
    // against.
    auto block = input;
    lumora::test::processThroughCore (core, block);
    return block;
}

/** Largest |a - scale * b| from frame `from` on. */
float maxDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, float scale = 1.0f, int from = 0)
{
    // Just the channels both buffers share are compared, while the frame count comes from the
    // first one, so the second must be at least as long. A negative scale expresses an inverted
    // signal.
    float worst = 0.0f;
    for (int ch = 0; ch < std::min (a.getNumChannels(), b.getNumChannels()); ++ch)
        for (int n = from; n < a.getNumSamples(); ++n)
            worst = std::max (worst, std::abs (a.getSample (ch, n) - scale * b.getSample (ch, n)));
    return worst;
}

// Compares bytes, not values, so even 0.0 and -0.0 count as different. Sizes are taken from the
// first buffer; the second must have at least as many channels and frames.
bool bitIdentical (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        if (std::memcmp (a.getReadPointer (ch), b.getReadPointer (ch), sizeof (float) * (size_t) a.getNumSamples()) != 0)
            return false;
    return true;
}

/** The input delayed by `delay` frames across consecutive blocks. */
juce::AudioBuffer<float> delayed (const std::vector<juce::AudioBuffer<float>>& blocks, size_t index, int delay)
{
    // The blocks are treated as one continuous signal, so they must all have the same length. For
    // block 1, frame 10 and a delay of 97 with 512-frame blocks, the absolute position is 512 + 10
    // - 97 = 425, which is frame 425 of block 0. Positions before the start stay silent.
    const int frames = blocks[index].getNumSamples();
    juce::AudioBuffer<float> out (blocks[index].getNumChannels(), frames);
    out.clear();
    for (int ch = 0; ch < out.getNumChannels(); ++ch)
        for (int n = 0; n < frames; ++n)
        {
            const long long absolute = (long long) index * frames + n - delay;
            if (absolute >= 0)
                out.setSample (ch, n, blocks[(size_t) (absolute / frames)].getSample (ch, (int) (absolute % frames)));
        }
    return out;
}
} // namespace

//==============================================================================
TEST (ExternalPluginCore, UnlinkedTheBlockPassesBitForBitWhateverTheGainsAndMix)
{
    // The gains and mix are set away from neutral on purpose. Without a node they must not touch
    // the audio, so the check is exact and has no tolerance.
    ExternalPluginProcessingCore core (3);
    core.setParameterImpl ("inputGain", -12.0f);
    core.setParameterImpl ("outputGain", 6.0f);
    core.setParameterImpl ("mix", 0.5f);
    core.prepareProcessing (48000.0, 512);

    const auto input = noise (2, 512, 1);
    EXPECT_TRUE (bitIdentical (run (core, input), input));
}

TEST (ExternalPluginCore, BypassedTheBlockIsUnchanged)
{
    // The input gain of -6 dB would change the samples if it were applied, so an exact match shows
    // that bypass skips the gains as well as the plug-in.
    DelayingInverterNode node (0);
    node.setLatency (0);
    node.bypassed = true;
    node.inputGainDb = -6.0f;
    ExternalPluginProcessingCore core (3);
    core.prepareProcessing (48000.0, 512);
    core.setUnifiedNode (&node);

    const auto input = noise (2, 512, 2);
    EXPECT_TRUE (bitIdentical (run (core, input), input));
    EXPECT_EQ (node.blocks, 0);
}

TEST (ExternalPluginCore, LinkedButNeverPreparedTheOutputIsTheInputTimesBothGains)
{
    // The two gains add up to -12 dB, a factor of about 0.25. With no preparation the plug-in is
    // not called, which the block count confirms, yet the gains still apply.
    DelayingInverterNode node (0);
    node.inputGainDb = -6.0f;
    node.outputGainDb = -6.0f;
    ExternalPluginProcessingCore core (3);
    core.setUnifiedNode (&node);

    const auto input = noise (2, 256, 3);
    const float gains = juce::Decibels::decibelsToGain (-12.0f);
    EXPECT_LT (maxDifference (run (core, input), input, gains), 1.0e-5f);
    EXPECT_EQ (node.blocks, 0);
}

// The parameter is the latency in samples.
class ExternalPluginCoreLatency : public ::testing::TestWithParam<int>
{
};

// At half mix the dry and inverted wet signals cancel, 0.5x - 0.5x = 0, but just when the dry path
// is delayed by exactly the plug-in's latency. Any misalignment leaves noise behind.
TEST_P (ExternalPluginCoreLatency, HalfMixNullsOnceTheLineIsFilled)
{
    const int latency = GetParam();
    LinkedCore fixture (latency, 0.5f);
    auto& node = fixture.node;
    auto& core = fixture.core;
    EXPECT_EQ (core.getLatencySamples(), latency);

    float worst = 0.0f;
    for (int b = 0; b < 4; ++b)
    {
        const auto out = run (core, noise (2, 512, 10 + b));
        // The first `latency` frames are left out while the delay fills. For 97 the check starts
        // at frame 97 of block 0 and at frame 0 of later blocks; for 512 all of block 0 is
        // skipped.
        const int from = std::max (0, latency - b * 512);
        if (from < 512)
            worst = std::max (worst, maxDifference (out, juce::AudioBuffer<float> (2, 512), 0.0f, from));
    }
    EXPECT_LT (worst, 1.0e-6f);
    // Confirms that the plug-in really took part in the result.
    EXPECT_GT (node.blocks, 0);
}

// The values run from a single sample to a whole block, and 97 is included as a length that is not
// a power of two.
INSTANTIATE_TEST_SUITE_P (Latencies, ExternalPluginCoreLatency, ::testing::Values (1, 64, 97, 256, 512));

TEST (ExternalPluginCore, ALatencyChangeRestartsTheLineWhichNullsAgainAfterTheNewLatency)
{
    LinkedCore fixture (64, 0.5f);
    auto& node = fixture.node;
    auto& core = fixture.core;
    run (core, noise (2, 512, 20));
    ASSERT_LT (run (core, noise (2, 512, 21)).getMagnitude (0, 512), 1.0e-6f);

    // Changed between blocks without preparing the core again, so the core has to notice the new
    // latency while processing. The next block is judged from frame 128 on, and the one after it
    // in full.
    node.setLatency (128);
    const auto first = run (core, noise (2, 512, 22));
    EXPECT_LT (maxDifference (first, juce::AudioBuffer<float> (2, 512), 0.0f, 128), 1.0e-6f);
    EXPECT_LT (run (core, noise (2, 512, 23)).getMagnitude (0, 512), 1.0e-6f);
}

TEST (ExternalPluginCore, FullyWetIsThePluginsOutputAndFullyDryIsTheGainedInputDelayed)
{
    struct Case { float mix; bool wet; };
    for (const auto c : { Case { 1.0f, true }, Case { 0.0f, false } })
    {
        DelayingInverterNode node (97);
        node.setLatency (97);
        node.mix = c.mix;
        node.inputGainDb = -6.0f;
        ExternalPluginProcessingCore core (3);
        core.setUnifiedNode (&node);
        core.prepareProcessing (48000.0, 512);

        // Both inputs are kept because the first 97 output frames of the second block come from
        // the end of the first.
        std::vector<juce::AudioBuffer<float>> inputs { noise (2, 512, 30), noise (2, 512, 31) };
        const float g = juce::Decibels::decibelsToGain (-6.0f);
        for (size_t b = 0; b < inputs.size(); ++b)
        {
            const auto out = run (core, inputs[b]);
            // The input gain comes before the plug-in, so the wet signal is the input times -g,
            // and the dry signal is the same input times g. Both arrive 97 frames late.
            EXPECT_LT (maxDifference (out, delayed (inputs, b, 97), c.wet ? -g : g), 1.0e-5f) << c.mix;
        }
    }
}

TEST (ExternalPluginCore, ADeclinedBlockIsTheGainedInputDelayedNotACombOfBoth)
{
    LinkedCore fixture (64, 0.5f, -6.0f);
    // The node refuses each block although its delay is set up. The expected level is the full -6
    // dB output gain and not half of it, so the mix must not thin out the dry signal when there is
    // no wet one to add.
    fixture.node.declines = true;
    auto& core = fixture.core;

    std::vector<juce::AudioBuffer<float>> inputs { noise (2, 512, 40), noise (2, 512, 41) };
    for (size_t b = 0; b < inputs.size(); ++b)
        EXPECT_LT (maxDifference (run (core, inputs[b]), delayed (inputs, b, 64), juce::Decibels::decibelsToGain (-6.0f)), 1.0e-5f);
}

TEST (ExternalPluginCore, SeventeenChannelsNeverReachThePlugin)
{
    DelayingInverterNode node (0);
    node.setLatency (0);
    ExternalPluginProcessingCore core (3);
    core.setUnifiedNode (&node);
    core.prepareProcessing (48000.0, 512);

    // Sixteen channels do reach the plug-in, which sets the limit from below. The counter is then
    // cleared so that it speaks for the 17-channel block alone, which must come back unchanged.
    run (core, noise (16, 128, 50));
    EXPECT_EQ (node.widest, 16);
    const auto input = noise (17, 128, 51);
    node.blocks = 0;
    EXPECT_LT (maxDifference (run (core, input), input), 1.0e-6f);
    EXPECT_EQ (node.blocks, 0);
}

TEST (ExternalPluginCore, PreparingAgainAtOneRateDoesNotPrepareAReadyNodeAgain)
{
    DelayingInverterNode node (0);
    ExternalPluginProcessingCore core (3);
    core.setUnifiedNode (&node);

    struct Step { double rate; int prepares; };
    // The second column is the running total of prepare calls: the first 44100 makes it 1, the
    // repeat leaves it at 1, and the new rate makes it 2.
    for (const auto step : { Step { 44100.0, 1 }, Step { 44100.0, 1 }, Step { 48000.0, 2 } })
    {
        core.prepareProcessing (step.rate, 512);
        EXPECT_EQ (node.prepares, step.prepares) << step.rate;
    }

    // A node that has lost its readiness must be prepared again even though the rate is unchanged.
    node.ready = false;
    core.prepareProcessing (48000.0, 512);
    EXPECT_EQ (node.prepares, 3);
}

TEST (ExternalPluginCore, AfterUnlinkingAndTheNodesDestructionBlocksPassThrough)
{
    ExternalPluginProcessingCore core (3);
    core.prepareProcessing (48000.0, 512);
    {
        auto node = std::make_unique<DelayingInverterNode> (0);
        node->setLatency (0);
        // Linked after the core was prepared, and still processed: the output is the input times
        // -1.
        core.setUnifiedNode (node.get());
        const auto input = noise (2, 512, 60);
        EXPECT_LT (maxDifference (run (core, input), input, -1.0f), 1.0e-6f);
        // The core was given a plain pointer, so it must be unlinked before the node is destroyed
        // at the end of this scope.
        core.setUnifiedNode (nullptr);
    }

    const auto input = noise (2, 512, 61);
    EXPECT_TRUE (bitIdentical (run (core, input), input));
}

TEST (ExternalPluginCore, ChannelCountsAndParametersAnswerAsTheyWereGiven)
{
    DelayingInverterNode node (0);
    // A node that reports no inputs is answered with 1, while an unlinked core answers 2.
    node.inputs = 0;
    ExternalPluginProcessingCore core (3);
    EXPECT_EQ (core.getNumInputChannels(), 2);
    core.setUnifiedNode (&node);
    EXPECT_EQ (core.getNumInputChannels(), 1);
    EXPECT_EQ (core.getCoreType(), "ExternalPlugin");

    core.setParameterImpl ("mix", 0.25f);
    EXPECT_EQ (core.getParameter ("mix"), 0.25f);
    EXPECT_EQ (core.getParameter ("noSuchParameter"), 0.0f);
}

TEST (ExternalPluginCore, ProcessingAllocatesNothing)
{
    LinkedCore fixture (64, 0.5f);
    auto& node = fixture.node;
    auto& core = fixture.core;
    auto block = noise (2, 512, 70);
    lumora::graph::AudioView view (block);
    // One block runs before counting starts, so one-time setup is not held against the steady
    // state.
    core.processBuffer (view);

    const lumora::test::ScopedAllocationCounter counter;
    for (int i = 0; i < 8; ++i)
        core.processBuffer (view);
    // The declined path is counted as well, since it must not allocate either.
    node.declines = true;
    core.processBuffer (view);
    EXPECT_EQ (counter.getCount(), 0u);
}

//==============================================================================
TEST (ExternalPluginCoreWithTheFixture, TheHostedInverterAtHalfMixNullsOnceItsLatencyHasPassed)
{
    lumora::test::ScanFixtureFolder folder;
    juce::OwnedArray<juce::PluginDescription> types;
    juce::VST3PluginFormat format;
    format.findAllTypesForFile (types, folder.copyFixture ("InverterL97").getFullPathName());
    ASSERT_FALSE (types.isEmpty());

    // The node begins with an empty description; loadPlugin then gives it the type found by
    // scanning the copied fixture.
    auto node = std::make_shared<LumoraNodes::LumoraExternalPluginNode> (7u, juce::PluginDescription());
    ASSERT_TRUE (node->loadPlugin (*types[0]));
    node->getRawExternalPluginParameterValue ("mix")->store (0.5f);

    ExternalPluginProcessingCore core (7);
    core.onConnectedToUnifiedNode (node);
    core.prepareProcessing (48000.0, 512);
    // Messages have to be dispatched here, because the hosted plug-in's latency may be reported
    // later than prepareProcessing returns. The wait ends as soon as 97 appears, or fails after
    // 5000 ms.
    ASSERT_TRUE (lumora::message_loop::dispatchMessagesUntil (5000, [&] { return core.getLatencySamples() == 97; }));

    float worst = 0.0f;
    for (int b = 0; b < 3; ++b)
    {
        const auto out = run (core, noise (2, 512, 80 + b));
        // Block 0 contains the 97 frames before the delayed signals arrive, so the null is judged
        // from block 1 on.
        if (b > 0)
            worst = std::max (worst, out.getMagnitude (0, 512));
    }
    EXPECT_LT (worst, 1.0e-6f);

    // Once disconnected, the core must pass the input through bit for bit, although the half mix
    // is still set on the node.
    core.disconnectFromUnifiedNode();
    const auto input = noise (2, 512, 90);
    EXPECT_TRUE (bitIdentical (run (core, input), input));
}
