/*
 * Checks a filter node along two routes and against the response curve it reports. The core path
 * calls processAudioBuffer directly on a node built by preparedFilter; the graph path goes through
 * GraphFedFilter, where a fixed source feeds the node block by block. Results are compared with
 * parameter limits, known gains, a second node or the JUCE state variable filter. The paths treat
 * a cutoff change differently: the graph path glides over 50 ms, while the core path takes the new
 * value at the next block.
 */
#include <gtest/gtest.h>

#include "Support/DspTestSignals.h"
#include "Support/FixedOutputNode.h"
#include "Support/NodeTestRunners.h"
#include "Support/PreparedGraphSource.h"
#include "Support/SineResponseMeasure.h"
#include "lumora_core/Models/LumoraNodes/LumoraFilterNode.h"

#include <cmath>
#include <limits>
#include <memory>

using LumoraNodes::LumoraFilterNode;
using FilterType = LumoraNodes::LumoraFilterNode::FilterType;
using lumora::test::centredNoiseBlock;
using lumora::test::processAsGraphEntry;

namespace
{
constexpr int testBlock = 512;

// The settings are made before performCommonPreparation, so the node is prepared with them already
// in place. The 1000 Hz given to the constructor is replaced by cutoff, which the setter limits to
// 20 to 20000 Hz.
std::unique_ptr<LumoraFilterNode> preparedFilter (double sampleRate, FilterType type, float cutoff, float resonance)
{
    auto node = std::make_unique<LumoraFilterNode> (7u, 1000.0f);
    node->setFilterType (type);
    node->setCutoffFrequency (cutoff);
    node->setResonance (resonance);
    node->performCommonPreparation (sampleRate, testBlock);
    return node;
}

// Measures through the core path. The node is taken by reference and keeps its settings, so one
// prepared node can serve a whole sweep of frequencies.
double measureNode (LumoraFilterNode& node, double sampleRate, double frequency)
{
    return lumora::test::measureSineGainDb ([&node] (juce::AudioBuffer<float>& b) { node.processAudioBuffer (b); },
                                            sampleRate, frequency);
}

using FixedSource = lumora::test::RunnableFixedSource;

/** A filter node fed by a fixed source on the processing-graph path. */
struct GraphFedFilter
{
    // The source gets its own copy of the input and repeats it on each runBlock, so blocks differ
    // only through the node's settings and state.
    explicit GraphFedFilter (const juce::AudioBuffer<float>& input)
        : source (testBlock, juce::AudioBuffer<float> (input)), node (7u, 1000.0f)
    {
        node.performCommonPreparation (48000.0, testBlock);
        node.setResolvedInputs ({ &source.source }, 1);
    }

    juce::AudioBuffer<float> runBlock()
    {
        return lumora::test::runEntryAfterSource (source, node, 2, testBlock);
    }

    // Declared before node, so it is built first and destroyed last; the constructor hands node a
    // pointer to the source inside it.
    lumora::test::PreparedGraphSource<FixedSource> source;
    LumoraFilterNode node;
};
} // namespace

// An input id of 0 stands for no input, which is what clearInput restores.
TEST (LumoraFilterNodeTest, DescribesItselfAndClassifiesItsParameters)
{
    LumoraFilterNode node (7u, 1000.0f);
    EXPECT_EQ (node.getDescription(), "Filter (ID: 7)");
    EXPECT_EQ (node.getNodeTypeName(), "Filter");
    EXPECT_EQ (node.getLatencySamples(), 0);

    const LumoraNodes::MacroParamClass bindable { LumoraNodes::MacroBindability::Bindable, LumoraNodes::MacroSafety::RtSafe };
    EXPECT_EQ (node.classifyParameter ("cutoff"), bindable);
    EXPECT_EQ (node.classifyParameter ("resonance"), bindable);
    EXPECT_EQ (node.classifyParameter ("mix"), bindable);
    EXPECT_EQ (node.classifyParameter ("filterType"), LumoraNodes::MacroParamClass {});

    node.setInputNodeId (12);
    EXPECT_EQ (node.getInputNodeId(), 12u);
    node.clearInput();
    EXPECT_EQ (node.getInputNodeId(), 0u);
}

// Values outside a range land on its nearest end: 20 or 20000 Hz for the cutoff, 0.3 or 20 for the
// resonance. The last row lies inside both ranges and has to come back unchanged.
TEST (LumoraFilterNodeTest, SettersLimitCutoffAndResonance)
{
    LumoraFilterNode node (1u, 1000.0f);

    const struct { float cutoff; float expectedCutoff; float q; float expectedQ; } cases[] = {
        { 5.0f, 20.0f, 0.1f, 0.3f }, { 30000.0f, 20000.0f, 50.0f, 20.0f }, { 440.0f, 440.0f, 2.5f, 2.5f },
    };

    for (const auto& c : cases)
    {
        node.setCutoffFrequency (c.cutoff);
        node.setResonance (c.q);
        EXPECT_FLOAT_EQ (node.getCutoffFrequency(), c.expectedCutoff);
        EXPECT_FLOAT_EQ (node.getResonance(), c.expectedQ);
    }
}

// After the setter's 20000 Hz limit comes a second one that depends on the sample rate, with a
// different factor for audio and curve. At 44100 Hz these limits are 21609 Hz and 22027.95 Hz,
// both above 20000 Hz, so the cutoff stays as set.
TEST (LumoraFilterNodeTest, AudioPathAndResponseCurveLimitTheCutoffDifferently)
{
    const struct { double rate; float audioCutoff; double curveCutoff; } cases[] = {
        { 32000.0, 15680.0f, 15984.0 }, // 0.49 × fs and 0.4995 × fs
        { 44100.0, 20000.0f, 20000.0 }, // neither limit applies
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.rate << " Hz");
        auto node = preparedFilter (c.rate, FilterType::BandPass, 20000.0f, 2.0f);

        // A block is run first so that the cutoff read from the wrapper is the one used for audio.
        auto block = centredNoiseBlock (2, testBlock, 3);
        node->processAudioBuffer (block);

        EXPECT_FLOAT_EQ (node->getFilterWrapper().processor.getCutoffFrequency(), c.audioCutoff);

        // A band pass peaks at exactly Q at its (limited) cutoff.
        EXPECT_NEAR (std::abs (node->getFrequencyResponse (c.curveCutoff)), 2.0, 1.0e-9);

        // Where the limits differ, the curve at the audio cutoff must lie below its peak of 2.
        // This shows that the check above can tell 15680 Hz from 15984 Hz.
        if (c.curveCutoff != (double) c.audioCutoff)
        {
            EXPECT_LT (std::abs (node->getFrequencyResponse ((double) c.audioCutoff)), 1.99);
        }
    }
}

TEST (LumoraFilterNodeTest, UnpreparedResponseIsComputedFor44100AndBandPassPeaksAtQ)
{
    LumoraFilterNode node (1u, 1000.0f);
    node.setFilterType (FilterType::BandPass);

    for (float q : { 0.5f, 2.0f, 10.0f })
    {
        node.setResonance (q);
        EXPECT_NEAR (std::abs (node.getFrequencyResponse (1000.0)), q, 1.0e-5) << "Q " << q;
    }

    // At 44100 Hz a cutoff of 20000 Hz is below the curve's limit of 22027.95 Hz.
    node.setCutoffFrequency (20000.0f);
    // Q is still 10 from the last pass of the loop, hence the expected value.
    EXPECT_NEAR (std::abs (node.getFrequencyResponse (20000.0)), 10.0, 1.0e-5);
}

// A 200 Hz cutoff would clearly change noise, so exact equality shows that the node does not
// filter before it is prepared.
TEST (LumoraFilterNodeTest, UnpreparedNodePassesBuffersThrough)
{
    LumoraFilterNode node (1u, 200.0f);
    auto block = centredNoiseBlock (2, testBlock, 5);
    const auto original = block;

    node.processAudioBuffer (block);

    for (int i = 0; i < testBlock; ++i)
        ASSERT_EQ (block.getSample (0, i), original.getSample (0, i));
}

// One node gets a NaN and an infinity, the other gets zeros in the same places. Exact equality
// means that a non-finite sample counts as 0 before it reaches the filter. The filter is
// recursive, so a NaN kept in its state would spoil what follows; blocks 2 and 3 check for that.
TEST (LumoraFilterNodeTest, NonFiniteInputGivesFiniteOutputAndLeavesLaterBlocksUnaffected)
{
    auto node = preparedFilter (48000.0, FilterType::LowPass, 800.0f, 4.0f);
    auto reference = preparedFilter (48000.0, FilterType::LowPass, 800.0f, 4.0f);

    for (int blockIndex = 0; blockIndex < 4; ++blockIndex)
    {
        auto block = centredNoiseBlock (2, testBlock, 10 + blockIndex);
        auto clean = block;

        if (blockIndex == 1)
        {
            block.setSample (0, 100, std::numeric_limits<float>::quiet_NaN());
            block.setSample (1, 200, std::numeric_limits<float>::infinity());
            clean.setSample (0, 100, 0.0f);
            clean.setSample (1, 200, 0.0f);
        }

        node->processAudioBuffer (block);
        reference->processAudioBuffer (clean);

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < testBlock; ++i)
            {
                ASSERT_TRUE (std::isfinite (block.getSample (ch, i))) << "block " << blockIndex << " channel " << ch << " sample " << i;
                ASSERT_EQ (block.getSample (ch, i), clean.getSample (ch, i)) << "block " << blockIndex;
            }
    }
}

TEST (LumoraFilterNodeTest, GraphPathNearlyDryMixPassesTheInputAndKeepsTheFilterStateStill)
{
    const auto input = centredNoiseBlock (2, testBlock, 21);

    GraphFedFilter nearlyDry (input);
    nearlyDry.node.setCutoffFrequency (300.0f);
    // A plain blend at 0.0005 would still add a trace of the filtered signal, so an exact copy of
    // the input means that the wet part is left out altogether.
    nearlyDry.node.getParameterAdapter()->setParameterValue ("mix", 0.0005f);

    const auto dryOut = nearlyDry.runBlock();

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < testBlock; ++i)
            ASSERT_EQ (dryOut.getSample (ch, i), input.getSample (ch, i)) << "channel " << ch << " sample " << i;

    // Fully wet from here: the output matches a node that never ran, so the
    // nearly dry block did not advance the filter.
    nearlyDry.node.getParameterAdapter()->setParameterValue ("mix", 1.0f);
    const auto afterDry = nearlyDry.runBlock();

    GraphFedFilter fresh (input);
    fresh.node.setCutoffFrequency (300.0f);
    const auto freshOut = fresh.runBlock();

    // Guards against a hollow match: if neither node filtered, their outputs would be equal as
    // well.
    float largestChange = 0.0f;

    for (int i = 0; i < testBlock; ++i)
    {
        ASSERT_EQ (afterDry.getSample (0, i), freshOut.getSample (0, i)) << "sample " << i;
        largestChange = juce::jmax (largestChange, std::abs (freshOut.getSample (0, i) - input.getSample (0, i)));
    }

    EXPECT_GT (largestChange, 0.05f) << "the wet block is filtered";
}

// The buffer starts full of noise, so the node has to write the silence itself; leaving the block
// alone would fail.
TEST (LumoraFilterNodeTest, GraphPathWithoutInputOutputsSilence)
{
    LumoraFilterNode node (3u, 1000.0f);
    node.performCommonPreparation (48000.0, testBlock);

    auto out = centredNoiseBlock (2, testBlock, 4);
    processAsGraphEntry (node, out);

    EXPECT_EQ (out.getMagnitude (0, testBlock), 0.0f);
}

TEST (LumoraFilterNodeTest, RenderedGainAtTheCutoffFollowsTheFilterType)
{
    constexpr double rate = 48000.0;
    constexpr float cutoff = 1000.0f;

    const struct { FilterType type; float q; double expectedDb; } cases[] = {
        { FilterType::LowPass, 0.707f, -3.01 },
        { FilterType::HighPass, 0.707f, -3.01 },
        { FilterType::BandPass, 0.5f, 20.0 * std::log10 (0.5) },
        { FilterType::BandPass, 2.0f, 20.0 * std::log10 (2.0) },
        { FilterType::BandPass, 10.0f, 20.0 * std::log10 (10.0) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "type " << (int) c.type << " Q " << c.q);
        auto node = preparedFilter (rate, c.type, cutoff, c.q);
        EXPECT_NEAR (measureNode (*node, rate, cutoff), c.expectedDb, 0.1);
    }
}

// The cutoffs stay below the rate limits of both audio and curve, 23520 Hz and 23976 Hz at 48 kHz,
// so the two work with the same cutoff. The sweep ends at 0.4 of the rate, 19200 Hz.
TEST (LumoraFilterNodeTest, RenderedResponseMatchesTheResponseCurve)
{
    constexpr double rate = 48000.0;

    const struct { FilterType type; float cutoff; float q; } cases[] = {
        { FilterType::LowPass, 1000.0f, 0.707f }, { FilterType::LowPass, 5000.0f, 4.0f },
        { FilterType::HighPass, 1000.0f, 0.707f }, { FilterType::HighPass, 200.0f, 2.0f },
        { FilterType::BandPass, 2000.0f, 0.5f }, { FilterType::BandPass, 500.0f, 10.0f },
    };

    for (const auto& c : cases)
    {
        auto node = preparedFilter (rate, c.type, c.cutoff, c.q);

        for (double f : lumora::test::thirdOctavePoints (0.4 * rate))
        {
            const double expected = 20.0 * std::log10 (std::abs (node->getFrequencyResponse (f)));

            // Below -60 dB the output is under a thousandth of the input, and a tolerance of 0.1
            // dB would shrink to about 0.00001 of the input's amplitude.
            if (expected < -60.0)
                continue;

            EXPECT_NEAR (measureNode (*node, rate, f), expected, 0.1)
                << "type " << (int) c.type << " cutoff " << c.cutoff << " Q " << c.q << " at " << f << " Hz";
        }
    }
}

// A geometric glide multiplies the cutoff by the same ratio at each step. Step 481 of 2400 gives
// 1000 * 4^0.2004, about 1320 Hz, where a linear glide would be near 1601 Hz, so the check tells
// the two apart.
TEST (LumoraFilterNodeTest, CutoffChangeGlidesGeometricallyOnTheGraphPathAndJumpsOnTheCorePath)
{
    const auto input = centredNoiseBlock (2, testBlock, 8);

    GraphFedFilter graphFed (input);
    graphFed.runBlock();
    EXPECT_FLOAT_EQ (graphFed.node.getFilterWrapper().processor.getCutoffFrequency(), 1000.0f);

    graphFed.node.setCutoffFrequency (4000.0f);
    graphFed.runBlock();

    // The last 32-sample step of the block starts on glide step 481 of 2400 (50 ms).
    const float expected = 1000.0f * std::pow (4.0f, 481.0f / 2400.0f);
    EXPECT_NEAR (graphFed.node.getFilterWrapper().processor.getCutoffFrequency(), expected, expected * 1.0e-4f);

    // With the block already rendered this makes 2560 samples, past the 2400 of the glide. The
    // last 32-sample step starts at sample 2528 and so uses the final cutoff.
    for (int b = 0; b < 4; ++b)
        graphFed.runBlock();

    EXPECT_FLOAT_EQ (graphFed.node.getFilterWrapper().processor.getCutoffFrequency(), 4000.0f) << "after 50 ms";

    auto coreFed = preparedFilter (48000.0, FilterType::LowPass, 1000.0f, 0.707f);
    auto block = centredNoiseBlock (2, testBlock, 9);
    coreFed->processAudioBuffer (block);
    coreFed->setCutoffFrequency (4000.0f);
    coreFed->processAudioBuffer (block);
    EXPECT_FLOAT_EQ (coreFed->getFilterWrapper().processor.getCutoffFrequency(), 4000.0f) << "from the next block on";
}

TEST (LumoraFilterNodeTest, CorePathIsBitForBitTheJuceStateVariableFilter)
{
    // The node runs the filter's steps itself; the samples must be exactly those
    // of juce::dsp::StateVariableTPTFilter fed the same blocks and settings,
    // through cutoff and resonance changes, a NaN and infinities (which become
    // 0 before filtering), and a tail of silence where
    // the state decays into the snap-to-zero range.
    struct Case
    {
        FilterType type;
        int channels;
        double sampleRate;
        // The last block starts after 3584 silent samples, which is about 75 ms at 48 kHz but only
        // 37 ms at 96 kHz.
        bool tailSnapsToZero; // the last settings ring too long at 96 kHz to decay in eight blocks
    };

    const Case cases[] = {
        { FilterType::HighPass, 2, 48000.0, true },
        { FilterType::LowPass, 1, 44100.0, true },
        { FilterType::BandPass, 3, 96000.0, false },
    };

    const struct
    {
        float cutoff, resonance;
    } settings[] = { { 80.0f, 0.707f }, { 2500.0f, 4.0f }, { 30000.0f, 0.3f }, { 20.0f, 20.0f } };

    constexpr int blocks = 48;

    for (const auto& c : cases)
    {
        SCOPED_TRACE ((int) c.type);
        auto node = preparedFilter (c.sampleRate, c.type, settings[0].cutoff, settings[0].resonance);
        juce::dsp::StateVariableTPTFilter<float> reference;
        reference.prepare ({ c.sampleRate, (juce::uint32) testBlock, (juce::uint32) c.channels });
        reference.setType (c.type == FilterType::HighPass ? juce::dsp::StateVariableTPTFilterType::highpass
                           : c.type == FilterType::BandPass ? juce::dsp::StateVariableTPTFilterType::bandpass
                                                             : juce::dsp::StateVariableTPTFilterType::lowpass);

        int mismatches = 0;
        int nonZeroTail = 0;

        for (int b = 0; b < blocks; ++b)
        {
            // Settings change at blocks 0, 10, 20, 30 and 40, so the index runs 0, 1, 2, 3, 0. The
            // silent tail from block 40 on therefore uses 80 Hz and Q 0.707, not the last entry of
            // the table.
            if (b % 10 == 0)
            {
                const auto& s = settings[(size_t) (b / 10) % std::size (settings)];
                node->setCutoffFrequency (s.cutoff);
                node->setResonance (s.resonance);
            }

            // Noise for most blocks, silence for the last eight.
            auto input = b < blocks - 8 ? centredNoiseBlock (c.channels, testBlock, 100 + b) : juce::AudioBuffer<float> (c.channels, testBlock);

            // A new AudioBuffer has undefined contents, so the silence has to be written.
            if (b >= blocks - 8)
                input.clear();
            if (b == 3)
                input.setSample (0, 17, std::numeric_limits<float>::quiet_NaN());
            // Covers the last channel and the last sample of a block, after which a spoilt state
            // would show up in the next block.
            if (b == 5)
            {
                input.setSample (c.channels - 1, 250, -std::numeric_limits<float>::infinity());
                input.setSample (0, testBlock - 1, std::numeric_limits<float>::infinity());
            }

            // The node gets the raw input, while the copy for the JUCE filter has its non-finite
            // samples replaced, since that filter would take them into its state.
            auto expected = input;

            for (int ch = 0; ch < c.channels; ++ch)
                for (int i = 0; i < testBlock; ++i)
                    if (! std::isfinite (expected.getSample (ch, i)))
                        expected.setSample (ch, i, 0.0f);

            // The reference gets the values the node arrives at after limiting. The 30000 Hz
            // entry, for example, is already 20000 Hz when it is read back from the node.
            reference.setCutoffFrequency (node->getEffectiveCutoff (node->getCutoffFrequency()));
            reference.setResonance (node->getResonance());
            juce::dsp::AudioBlock<float> block (expected);
            reference.process (juce::dsp::ProcessContextReplacing<float> (block));

            node->processAudioBuffer (input);

            for (int ch = 0; ch < c.channels; ++ch)
                for (int i = 0; i < testBlock; ++i)
                {
                    // Differences are counted instead of asserted on the spot, so a failure
                    // reports one total per filter type.
                    mismatches += input.getSample (ch, i) == expected.getSample (ch, i) ? 0 : 1;
                    // Looks at the last block alone, because earlier blocks of the tail may still
                    // hold the decay.
                    nonZeroTail += b == blocks - 1 && input.getSample (ch, i) != 0.0f ? 1 : 0;
                }
        }

        EXPECT_EQ (mismatches, 0);
        if (c.tailSnapsToZero)
        {
            EXPECT_EQ (nonZeroTail, 0) << "the decayed state snaps to zero, as the JUCE filter's does";
        }
    }
}
