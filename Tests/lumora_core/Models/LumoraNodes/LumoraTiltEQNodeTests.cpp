/*
 * Checks the tilt EQ node's settings, preparation, spectrum, glides, saved state and channel
 * changes, mostly through the audio it gives out. Many tests take a node from preparedTilt, whose
 * settings are in place before preparation, and compare its output sample for sample with the
 * input or with a second node. GraphFedTilt covers the graph route, where a source feeds the node
 * and dry and wet signals are blended. Settings written after preparation glide to their targets,
 * so those tests have to allow for the blocks in which the glide still runs.
 */
#include <gtest/gtest.h>

#include "Support/DspTestSignals.h"
#include "Support/FixedOutputNode.h"
#include "Support/NodeTestRunners.h"
#include "Support/PreparedGraphSource.h"
#include "Support/SineResponseMeasure.h"
#include "lumora_core/Models/LumoraNodes/LumoraTiltEQNode.h"

#include <cmath>
#include <limits>
#include <memory>
#include <thread>

using LumoraNodes::LumoraTiltEQNode;
using lumora::test::centredNoiseBlock;
using lumora::test::processAsGraphEntry;

namespace
{
constexpr int testBlock = 512;

/** A node with the settings given before preparation, so that it starts on them. */
std::unique_ptr<LumoraTiltEQNode> preparedTilt (double rate, float tilt, float pivot = 1000.0f, float gain = 0.0f,
                                                int blockSize = testBlock)
{
    auto node = std::make_unique<LumoraTiltEQNode> (1u);
    node->setParameterValue ("tilt", tilt);
    node->setParameterValue ("pivot", pivot);
    node->setParameterValue ("outputGain", gain);
    node->performCommonPreparation (rate, blockSize);
    return node;
}

void expectSameSamples (const juce::AudioBuffer<float>& actual, const juce::AudioBuffer<float>& expected, const char* what)
{
    // A failed ASSERT leaves only this helper, so the calling test carries on. The loops follow
    // the expected buffer, and samples have to match exactly, without a tolerance.
    ASSERT_EQ (actual.getNumSamples(), expected.getNumSamples());

    for (int ch = 0; ch < expected.getNumChannels(); ++ch)
        for (int i = 0; i < expected.getNumSamples(); ++i)
            ASSERT_EQ (actual.getSample (ch, i), expected.getSample (ch, i)) << what << ": channel " << ch << " sample " << i;
}

using FixedSource = lumora::test::RunnableFixedSource;

/** A tilt node fed by a fixed source on the processing-graph path. */
struct GraphFedTilt
{
    GraphFedTilt (const juce::AudioBuffer<float>& input, float tilt, float mix)
        : source (testBlock, juce::AudioBuffer<float> (input)), node (3u)
    {
        // Written before preparation, so the first block already runs at the full tilt and mix
        // instead of gliding there.
        node.setParameterValue ("tilt", tilt);
        node.setParameterValue ("mix", mix);
        node.performCommonPreparation (48000.0, testBlock);
        node.setResolvedInputs ({ &source.source }, 1);
    }

    juce::AudioBuffer<float> runBlock()
    {
        return lumora::test::runEntryAfterSource (source, node, 2, testBlock);
    }

    // Declared before the node, so it is built first and destroyed last; the node is given a
    // pointer to the source inside it.
    lumora::test::PreparedGraphSource<FixedSource> source;
    LumoraTiltEQNode node;
};
} // namespace

TEST (LumoraTiltEQNodeTest, NewNodeReadsNeutralSettingsAndDescribesThem)
{
    LumoraTiltEQNode node (1u);
    EXPECT_EQ (node.getParameterValue ("tilt"), 0.0f);
    EXPECT_EQ (node.getParameterValue ("pivot"), 1000.0f);
    EXPECT_EQ (node.getParameterValue ("outputGain"), 0.0f);
    EXPECT_EQ (node.getParameterValue ("mix"), 1.0f);
    EXPECT_EQ (node.getDescription(), "Tilt EQ node 1 (tilt: 0.0 dB, pivot: 1000 Hz)");
    EXPECT_EQ (node.getNodeTypeName(), "Tilt EQ");
    EXPECT_FALSE (node.isProcessingPrepared());

    LumoraTiltEQNode seven (7u);
    seven.setParameterValue ("tilt", -3.5f);
    seven.setParameterValue ("pivot", 1234.0f);
    EXPECT_EQ (seven.getDescription(), "Tilt EQ node 7 (tilt: -3.5 dB, pivot: 1234 Hz)");

    const LumoraNodes::MacroParamClass bindable { LumoraNodes::MacroBindability::Bindable, LumoraNodes::MacroSafety::RtSafe };
    EXPECT_EQ (node.classifyParameter ("pivot"), bindable);
    EXPECT_EQ (node.classifyParameter ("tilt"), bindable);
    EXPECT_EQ (node.classifyParameter ("mix"), bindable);
    // An unknown id gets the default-constructed class.
    EXPECT_EQ (node.classifyParameter ("bogus"), LumoraNodes::MacroParamClass {});
}

TEST (LumoraTiltEQNodeTest, SetParameterValueLimitsTheThreeSettings)
{
    // The id written and the id read back are separate, so a case can show that a write under one
    // name leaves another setting alone: after "tiltAmount" the tilt still reads 0.
    const struct { const char* id; float value; const char* readId; float expected; } cases[] = {
        { "tilt", 30.0f, "tilt", 24.0f },        { "tilt", -30.0f, "tilt", -24.0f },
        { "outputGain", 25.0f, "outputGain", 20.0f }, { "pivot", 50.0f, "pivot", 100.0f },
        { "pivot", 9000.0f, "pivot", 8000.0f },  { "tiltAmount", 6.0f, "tilt", 0.0f }, // an older name is not the node's
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.id << " = " << c.value);
        LumoraTiltEQNode node (1u);
        node.setParameterValue (c.id, c.value);
        EXPECT_FLOAT_EQ (node.getParameterValue (c.readId), c.expected);
    }
}

TEST (LumoraTiltEQNodeTest, PreparationAcceptsOnlySupportedRatesAndLimitsThePivot)
{
    // The pivot is limited to 49 % of the sample rate as well as to its own range: at 8000 Hz that
    // is 3920 Hz, so 5000 is cut down, while at 44100 Hz the limit is 21609 Hz and 5000 stays.
    const struct { double rate; bool accepted; float storedPivot; } cases[] = {
        { 7999.0, false, (float) (7999.0 * 0.49) } /* the rate is kept though refused */, { 8000.0, true, 3920.0f }, { 44100.0, true, 5000.0f },
        { 192000.0, true, 5000.0f }, { 192001.0, false, 5000.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.rate << " Hz");
        LumoraTiltEQNode node (1u);
        EXPECT_EQ (node.prepareProcessing (c.rate, testBlock), c.accepted);
        node.performCommonPreparation (c.rate, testBlock);
        EXPECT_EQ (node.isProcessingPrepared(), c.accepted);

        // Written after preparation, because the upper limit depends on the rate the node was
        // given.
        node.setParameterValue ("pivot", 5000.0f);
        EXPECT_FLOAT_EQ (node.getParameterValue ("pivot"), c.storedPivot);

        auto block = centredNoiseBlock (2, testBlock, 1);
        node.processAudioBuffer (block);

        if (! c.accepted)
        {
            EXPECT_EQ (block.getMagnitude (0, testBlock), 0.0f) << "an unprepared node clears what it is given";
        }
    }
}

TEST (LumoraTiltEQNodeTest, TiltShapesTheSpectrumAboutThePivot)
{
    constexpr double rate = 48000.0;

    // Half of the tilt goes to each side of the pivot: 24 dB gives -12 dB at 20 Hz, +12 dB at 22
    // kHz and nothing at 1000 Hz, the default pivot of preparedTilt. A negative tilt swaps the
    // sides.
    const struct { float tilt; double low; double high; } cases[] = {
        { 24.0f, -12.0, 12.0 }, { -24.0f, 12.0, -12.0 }, { 6.0f, -3.0, 3.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "tilt " << c.tilt);
        auto node = preparedTilt (rate, c.tilt);
        auto run = [&node] (juce::AudioBuffer<float>& b) { node->processAudioBuffer (b); };

        EXPECT_NEAR (lumora::test::measureSineGainDb (run, rate, 20.0, 2, testBlock, 2.0), c.low, 0.2);
        EXPECT_NEAR (lumora::test::measureSineGainDb (run, rate, 1000.0), 0.0, 0.05);
        EXPECT_NEAR (lumora::test::measureSineGainDb (run, rate, 22000.0), c.high, 0.2);
    }
}

TEST (LumoraTiltEQNodeTest, NeutralSettingsLeaveTheSignalUntouched)
{
    // Without tilt the pivot must make no difference. Several blocks are run so that a change
    // creeping in through the filter state would show as well.
    for (float pivot : { 1000.0f, 250.0f, 6000.0f })
    {
        SCOPED_TRACE (testing::Message() << "pivot " << pivot);
        auto node = preparedTilt (48000.0, 0.0f, pivot);

        for (int b = 0; b < 3; ++b)
        {
            auto block = centredNoiseBlock (2, testBlock, 30 + b);
            const auto original = block;
            node->processAudioBuffer (block);
            expectSameSamples (block, original, "neutral");
        }

        EXPECT_TRUE (node->isNeutralPassThrough());
    }
}

TEST (LumoraTiltEQNodeTest, LongBlockIsProcessedInChunksWithContinuousFilterState)
{
    auto node = preparedTilt (48000.0, 9.0f, 700.0f);
    auto reference = preparedTilt (48000.0, 9.0f, 700.0f);
    // With room for 1024 frames, the block of 10000 below cannot be handled in one go and needs at
    // least ten passes.
    ASSERT_EQ (node->getCapacity(), 1024);

    const auto input = centredNoiseBlock (2, 10000, 77);
    auto whole = input;
    node->processAudioBuffer (whole);

    auto pieces = input;

    // Twenty blocks of 500 stay below the prepared size of 512. Their borders fall elsewhere than
    // those of the long block's chunks, so state lost at either kind of border would make the
    // results differ.
    for (int start = 0; start < 10000; start += 500)
    {
        juce::AudioBuffer<float> piece (2, 500);

        for (int ch = 0; ch < 2; ++ch)
            piece.copyFrom (ch, 0, input, ch, start, 500);

        reference->processAudioBuffer (piece);

        for (int ch = 0; ch < 2; ++ch)
            pieces.copyFrom (ch, start, piece, ch, 0, 500);
    }

    expectSameSamples (whole, pieces, "one long block against blocks of 500");
    // Guards the comparison above: two nodes that both left the signal unfiltered would also
    // agree.
    EXPECT_GT (std::abs (whole.getSample (0, 9999) - input.getSample (0, 9999)), 0.0f);
}

TEST (LumoraTiltEQNodeTest, NonFiniteInputDoesNotLatchIntoTheFilters)
{
    auto node = preparedTilt (48000.0, 6.0f);
    auto reference = preparedTilt (48000.0, 6.0f);

    for (int b = 0; b < 4; ++b)
    {
        auto block = centredNoiseBlock (2, testBlock, 50 + b);
        auto clean = block;

        // Only the second block is damaged. The two blocks after it show whether anything stayed
        // behind, since a NaN held in a recursive filter would keep coming out.
        if (b == 1)
        {
            block.setSample (0, 17, std::numeric_limits<float>::quiet_NaN());
            block.setSample (1, 300, -std::numeric_limits<float>::infinity());
            // The reference gets zeros at the same two places, so a bad sample has to act exactly
            // like silence, in its own block too.
            clean.setSample (0, 17, 0.0f);
            clean.setSample (1, 300, 0.0f);
        }

        node->processAudioBuffer (block);
        reference->processAudioBuffer (clean);
        expectSameSamples (block, clean, "after a non-finite sample");
    }
}

TEST (LumoraTiltEQNodeTest, OutputGainGlidesToItsTarget)
{
    // With no tilt the level changes through the gain alone, which keeps the expected value
    // simple.
    auto node = preparedTilt (48000.0, 0.0f);
    node->setParameterValue ("outputGain", 6.0f);

    // 2048 frames last about 42.7 ms at 48 kHz, more than twice the glide, so the last sample has
    // settled: 6 dB turns 0.25 into about 0.499.
    auto block = lumora::test::filledBlock (2, 2048, 0.25f);
    node->processAudioBuffer (block);

    EXPECT_NEAR (block.getSample (0, 0), 0.25f, 0.001f) << "the first sample is still near the old level";
    EXPECT_NEAR (block.getSample (1, 2047), 0.25f * std::pow (10.0f, 6.0f / 20.0f), 1.0e-4f) << "after the 20 ms glide";
}

TEST (LumoraTiltEQNodeTest, OlderTopLevelSettingsOverrideTheLoadedParameters)
{
    // The properties are added to the top level of a saved tree. Where "outputGain" and "gain" are
    // both present, "outputGain" wins, and a value out of range is limited as usual, 40 to 24.
    const struct { const char* name; std::vector<std::pair<const char*, double>> properties; const char* id; float expected; } cases[] = {
        { "tiltAmount", { { "tiltAmount", 5.0 } }, "tilt", 5.0f },
        { "gain alone", { { "gain", 3.0 } }, "outputGain", 3.0f },
        { "outputGain wins", { { "outputGain", 1.0 }, { "gain", 3.0 } }, "outputGain", 1.0f },
        { "pivotFrequency", { { "pivotFrequency", 2500.0 } }, "pivot", 2500.0f },
        { "tiltAmount limited", { { "tiltAmount", 40.0 } }, "tilt", 24.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LumoraTiltEQNode saved (4u);
        // These differ from the defaults and from the expected results, so a tilt of 5 can come
        // only from the added property, not from the saved 2 or the default 0.
        saved.setParameterValue ("tilt", 2.0f);
        saved.setParameterValue ("outputGain", -4.0f);
        auto tree = saved.saveState();

        for (const auto& [key, value] : c.properties)
            tree.setProperty (key, value, nullptr);

        LumoraTiltEQNode loaded (4u);
        ASSERT_TRUE (loaded.loadState (tree));
        EXPECT_FLOAT_EQ (loaded.getParameterValue (c.id), c.expected);

        // The smoother is checked too: with a stale target the audio would glide to a value other
        // than the one the node reports.
        const int key = SmoothedParameterManager::keyFor (c.id);
        EXPECT_FLOAT_EQ (loaded.getSmoothedParameters().getTargetValue (key), c.expected) << "the glide target follows";
    }

    // Without older properties the saved settings come back bit for bit, hence the exact
    // comparison.
    LumoraTiltEQNode saved (4u);
    saved.setParameterValue ("tilt", -7.25f);
    saved.setParameterValue ("pivot", 321.0f);
    saved.setParameterValue ("outputGain", 2.5f);
    LumoraTiltEQNode loaded (4u);
    ASSERT_TRUE (loaded.loadState (saved.saveState()));

    for (const char* id : { "tilt", "pivot", "outputGain" })
        EXPECT_EQ (loaded.getParameterValue (id), saved.getParameterValue (id)) << id;
}

TEST (LumoraTiltEQNodeTest, ChannelCountChangeIsTakenOverByTheNextBlock)
{
    auto node = preparedTilt (48000.0, 6.0f);
    EXPECT_EQ (node->getActiveFilterChannels(), 2);

    // The new count only waits as pending here; the filters change over when a block is processed.
    node->updateChannelConfiguration (4, 4);
    EXPECT_EQ (node->getPendingFilterChannels(), 4);
    EXPECT_EQ (node->getActiveFilterChannels(), 2);

    auto block = centredNoiseBlock (4, testBlock, 2);
    node->processAudioBuffer (block);
    EXPECT_EQ (node->getActiveFilterChannels(), 4);
}

TEST (LumoraTiltEQNodeTest, ChannelCountWrittenWhileBlocksRunIsTakenOver)
{
    auto node = preparedTilt (48000.0, 6.0f);
    constexpr int changes = 64;

    std::thread configuring ([&node]
    {
        // Runs through the counts 1 to 8 eight times, the last one being 8.
        for (int i = 0; i < changes; ++i)
            node->updateChannelConfiguration (1 + i % 8, 1 + i % 8);

        // Ends on a count other than the loop's last, so the final result is known however the two
        // threads interleave.
        node->updateChannelConfiguration (3, 3);
    });

    auto block = centredNoiseBlock (8, testBlock, 9);

    // The same buffer passes through in place each time, so the gain adds up: a 6 dB tilt lifts
    // the highs by up to 3 dB a pass, about 600 dB or a factor of 10^30 after 200, still within
    // float range.
    for (int b = 0; b < 200; ++b)
        node->processAudioBuffer (block);

    // The 200 blocks may be over before the last change is written. Only a block processed after
    // the join is certain to see the count of 3.
    configuring.join();
    node->processAudioBuffer (block);

    EXPECT_EQ (node->getActiveFilterChannels(), 3);

    for (int ch = 0; ch < 8; ++ch)
        EXPECT_TRUE (std::isfinite (block.getMagnitude (ch, 0, testBlock)));
}

TEST (LumoraTiltEQNodeTest, GraphPathBlendsDryAndWetAndHonoursBypass)
{
    const auto input = centredNoiseBlock (2, testBlock, 61);

    GraphFedTilt wet (input, 12.0f, 1.0f);
    GraphFedTilt half (input, 12.0f, 0.5f);
    // Close to zero but not zero: such a mix has to give the input back exactly, where a plain
    // blend would leave small differences.
    GraphFedTilt nearlyDry (input, 12.0f, 0.0005f);
    const auto wetOut = wet.runBlock();
    const auto halfOut = half.runBlock();
    const auto dryOut = nearlyDry.runBlock();

    float largestWetChange = 0.0f;

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < testBlock; ++i)
        {
            const float dry = input.getSample (ch, i);
            // The three nodes have equal input and start from the same state, so their outputs
            // line up and the half mix is the mean of dry and wet.
            ASSERT_NEAR (halfOut.getSample (ch, i), 0.5f * (dry + wetOut.getSample (ch, i)), 1.0e-6f) << "sample " << i;
            ASSERT_EQ (dryOut.getSample (ch, i), dry);
            largestWetChange = juce::jmax (largestWetChange, std::abs (wetOut.getSample (ch, i) - dry));
        }

    // Without a clear wet change the blend checks would also hold for a node that does nothing.
    EXPECT_GT (largestWetChange, 0.05f);

    // Bypass holds from the first sample of the next block, with no fade from the filtered signal.
    wet.node.setBypass (true);
    expectSameSamples (wet.runBlock(), input, "bypassed");
    EXPECT_GT (wet.node.getPublishedSamples(), 0) << "the spectrum display receives the blocks";
}

TEST (LumoraTiltEQNodeTest, PassThroughResumesOnlyOnceTheTiltGlideHasEnded)
{
    auto node = preparedTilt (48000.0, 6.0f);
    auto block = centredNoiseBlock (2, testBlock, 70);
    // Gives the filters a signal history, which is what must not be heard again later.
    node->processAudioBuffer (block);
    EXPECT_FALSE (node->isNeutralPassThrough());

    node->setParameterValue ("tilt", 0.0f);

    // The 18 ms glide (864 samples) fills the next two blocks exactly, so the
    // filters end it with a state that only the neutral block clears.
    for (int b = 0; b < 2; ++b)
    {
        auto gliding = centredNoiseBlock (2, 432, 71 + b);
        const auto original = gliding;
        node->processAudioBuffer (gliding);
        // The second block reaches the target at its very end, 2 x 432 = 864 frames, and still
        // counts as filtered; pass-through begins with a block that has no glide left in it.
        EXPECT_FALSE (node->isNeutralPassThrough()) << "block " << b;
        EXPECT_GT (std::abs (gliding.getSample (0, 10) - original.getSample (0, 10)), 0.0f) << "still filtered, block " << b;
    }

    auto settled = centredNoiseBlock (2, testBlock, 80);
    const auto original = settled;
    node->processAudioBuffer (settled);
    EXPECT_TRUE (node->isNeutralPassThrough());
    expectSameSamples (settled, original, "after the glide");

    // Filtering resumes from a cleared state: the same as a node that starts there.
    auto fresh = preparedTilt (48000.0, 0.0f);
    // Both nodes now glide from 0 to 6 dB over the same input, so a difference could come only
    // from state left in the older node's filters.
    node->setParameterValue ("tilt", 6.0f);
    fresh->setParameterValue ("tilt", 6.0f);

    auto resumed = centredNoiseBlock (2, testBlock, 81);
    auto freshOut = resumed;
    node->processAudioBuffer (resumed);
    fresh->processAudioBuffer (freshOut);
    EXPECT_FALSE (node->isNeutralPassThrough());
    expectSameSamples (resumed, freshOut, "resumed against fresh");
}
