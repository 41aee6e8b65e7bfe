/*
 * Runs noise, impulses and sines through the convolution reverb node and measures what comes out.
 * Blocks are processed in place, either by processAudioBuffer() or through the graph's process()
 * entry, so a test that needs the input keeps a copy. The usual order is to load a response,
 * prepare, set parameters and then process, because gain ramps, filter design and reprocess
 * requests are observed after a block has run. Pending changes can also be settled without audio
 * by the render flush.
 */
#include <gtest/gtest.h>

#include "Support/ConvolutionReverbTestSupport.h"
#include "Support/FixedOutputNode.h"

#include <cmath>
#include <limits>

using lumora::test::ConvolutionNode;

namespace
{
// The values lie in [-0.5, 0.5) and depend only on the seed, so a failure can be repeated. One
// generator fills the channels in turn, which gives each its own signal.
juce::AudioBuffer<float> noise (int channels, int frames, int seed)
{
    juce::Random random (seed);
    juce::AudioBuffer<float> buffer (channels, frames);

    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            buffer.setSample (ch, i, random.nextFloat() - 0.5f);

    return buffer;
}

// Compares bit for bit in effect, without a tolerance, over the length of the first buffer; the
// second must be at least as long.
bool sameContent (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int channel)
{
    for (int i = 0; i < a.getNumSamples(); ++i)
        if (a.getSample (channel, i) != b.getSample (channel, i))
            return false;

    return true;
}

// The context spans the whole block, from 0 to its sample count, with no MIDI events. The view
// refers to the caller's samples, so the result is found in the same buffer afterwards.
void processThroughGraphEntry (ConvolutionNode& node, juce::AudioBuffer<float>& block)
{
    lumora::graph::MidiMessageArray midi;
    lumora::graph::Node::ProcessContext context { block.getNumSamples(), { 0, block.getNumSamples() },
                                                  { lumora::graph::AudioView (block), midi } };
    node.process (context);
}
} // namespace

// Both entries must act as a plain pass-through when nothing is loaded, even at the default mix of
// 1; otherwise an empty node would mute the signal.
TEST (ConvolutionReverbProcessingTests, WithoutAResponseAStereoBlockPassesUnchanged)
{
    ConvolutionNode node (1);
    node.performCommonPreparation (48000.0, 512);

    const auto input = noise (2, 512, 4);
    auto wet = input;
    node.processAudioBuffer (wet);
    auto graph = input;
    processThroughGraphEntry (node, graph);

    for (int ch = 0; ch < 2; ++ch)
    {
        EXPECT_TRUE (sameContent (wet, input, ch)) << ch;
        EXPECT_TRUE (sameContent (graph, input, ch)) << ch;
    }
}

TEST (ConvolutionReverbProcessingTests, TheLfeChannelOfFiveToEightChannelLayoutsIsCleared)
{
    struct Case
    {
        int channels;
        float mix;
        bool bypassed;
        bool withResponse;
        // Channel three is the zero-based index, so this is the fourth channel of the block.
        bool channelThreeCleared;
    };

    // Four and nine channels mark the outside of the range and keep the channel. A mix of 0 or an
    // active bypass keeps it too, even with six channels, while a loaded response makes no
    // difference to the clearing.
    const Case cases[] = {
        { 6, 1.0f, false, false, true },  { 7, 1.0f, false, false, true },  { 8, 1.0f, false, false, true },
        { 6, 1.0f, false, true, true },   { 8, 1.0f, false, true, true },   { 4, 1.0f, false, false, false },
        { 9, 1.0f, false, false, false }, { 6, 0.0f, false, false, false }, { 6, 1.0f, true, false, false },
    };

    for (const auto& c : cases)
    {
        auto node = c.withResponse ? lumora::test::preparedNodeWithResponse (lumora::test::impulseBuffer (1, 64), 48000.0)
                                   : std::make_unique<ConvolutionNode> (1);
        node->updateChannelConfiguration (c.channels, c.channels);
        node->performCommonPreparation (48000.0, 256);
        node->setMix (c.mix);
        node->setBypass (c.bypassed);
        // setBypass() leaves the change pending; applying it here makes the bypass count for the
        // very first block.
        node->applyPendingBypassChanges();

        auto block = noise (c.channels, 256, c.channels);
        node->processAudioBuffer (block);

        // Exact zero is the right test: noise that was merely attenuated or filtered would leave
        // some nonzero sample.
        const bool cleared = block.getMagnitude (3, 0, 256) == 0.0f;
        EXPECT_EQ (cleared, c.channelThreeCleared) << c.channels << " channels, mix " << c.mix << ", bypassed " << c.bypassed;
        // Guards against a block that is silent throughout, which would satisfy the check above
        // for the wrong reason.
        EXPECT_GT (block.getMagnitude (0, 0, 256), 0.0f);
    }
}

// At the default mix of 1 the dry share is 0, so channels 2 and 3 end up at exactly zero while the
// front pair carries the convolved signal. Without a response, four channels keep their content,
// as the case table above shows.
TEST (ConvolutionReverbProcessingTests, QuadInputKeepsOnlyTheDryShareOnTheRearChannels)
{
    auto node = lumora::test::preparedNodeWithResponse (lumora::test::impulseBuffer (1, 64), 48000.0);
    node->updateChannelConfiguration (4, 4);
    node->performCommonPreparation (48000.0, 256);

    auto wet = noise (4, 256, 11);
    node->processAudioBuffer (wet);
    EXPECT_EQ (wet.getMagnitude (2, 0, 256), 0.0f);
    EXPECT_EQ (wet.getMagnitude (3, 0, 256), 0.0f);
    EXPECT_GT (wet.getMagnitude (0, 0, 256), 0.1f);
}

TEST (ConvolutionReverbProcessingTests, NonFiniteInputOfTheGraphEntryComesOutAsZero)
{
    ConvolutionNode node (1);
    node.performCommonPreparation (48000.0, 64);

    juce::AudioBuffer<float> block (2, 64);
    block.clear();
    block.setSample (0, 5, std::numeric_limits<float>::quiet_NaN());
    block.setSample (1, 9, std::numeric_limits<float>::infinity());
    processThroughGraphEntry (node, block);

    // NaN compares unequal to everything, so this check would also fail if the value had passed
    // through untouched.
    EXPECT_EQ (block.getSample (0, 5), 0.0f);
    EXPECT_EQ (block.getSample (1, 9), 0.0f);
}

TEST (ConvolutionReverbProcessingTests, LargeGainStepsApplyAtOnceAndSmallOnesRampOver20Ms)
{
    // A block of 480 samples at 48 kHz lasts 10 ms, so two blocks cover the 20 ms ramp exactly.
    auto node = lumora::test::preparedNodeWithResponse (lumora::test::impulseBuffer (1, 32), 48000.0, 48000.0, 480);
    juce::AudioBuffer<float> block (2, 480);

    node->setGain (-6.0f);
    block.clear();
    node->processAudioBuffer (block);
    EXPECT_EQ (node->getCurrentGainDb(), -6.0f);

    // A step of 2 dB is small enough to ramp. Halfway from -6 to -4 the gain is near -5, hence the
    // window from -5.5 to -4.5, and the second block must land exactly on -4.
    node->setGain (-4.0f);
    block.clear();
    node->processAudioBuffer (block); // 10 ms of the 20 ms ramp
    EXPECT_GT (node->getCurrentGainDb(), -5.5f);
    EXPECT_LT (node->getCurrentGainDb(), -4.5f);

    block.clear();
    node->processAudioBuffer (block);
    EXPECT_EQ (node->getCurrentGainDb(), -4.0f);
}

TEST (ConvolutionReverbProcessingTests, AtAnEightKilohertzRateTheHighCutStopsAtHalfTheBandBelowNyquist)
{
    auto node = lumora::test::preparedNodeWithResponse (lumora::test::decayingNoise (2, 400), 8000.0, 8000.0, 256);
    node->setHighCutFreq (20000.0f);

    auto block = noise (2, 256, 2);
    node->processAudioBuffer (block);

    // The setting of 20000 Hz lies above the 4000 Hz Nyquist limit of this rate. The filter is
    // designed at 0.49 times the rate instead: 0.49 * 8000 = 3920.
    EXPECT_FLOAT_EQ (node->getDesignedHighCut(), 3920.0f);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 256; ++i)
            ASSERT_TRUE (std::isfinite (block.getSample (ch, i)));
}

TEST (ConvolutionReverbProcessingTests, ABlockLongerThanTheScratchIsProcessedWholeInChunks)
{
    auto node = lumora::test::preparedNodeWithResponse (lumora::test::impulseBuffer (1, 16, 0, 0.5f), 48000.0, 48000.0, 128);
    // The scratch is larger than the prepared block size of 128 but shorter than the 2000 frames
    // below, which therefore need at least four passes: 512 + 512 + 512 + 464.
    ASSERT_EQ (node->getWetScratchSamples(), 512);

    const int frames = 2000;
    juce::AudioBuffer<float> block (2, frames);
    const double omega = 2.0 * juce::MathConstants<double>::pi * 1000.0 / 48000.0;

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < frames; ++i)
            block.setSample (ch, i, (float) std::sin (omega * i));

    // Kept because processing overwrites the block. The windows measured below start after the
    // first 512 samples and reach to the last frame, since 1900 + 100 = 2000.
    const auto input = block;
    node->processAudioBuffer (block);

    // Every chunk, the last one included, carries the half-level response.
    for (int start : { 600, 1100, 1600, 1900 })
        EXPECT_NEAR (block.getRMSLevel (1, start, 100), 0.5f * input.getRMSLevel (1, start, 100), 0.01f) << start;
}

TEST (ConvolutionReverbProcessingTests, OnlyEditChangesAboveAHundredthRequestAReprocessWhenLoadedAndPrepared)
{
    struct Case
    {
        bool loaded;
        bool prepared;
        float change;
        bool requested;
    };

    // A request needs three things together: a loaded response, a prepared node and a change above
    // the threshold. The first two rows bracket the threshold with 0.005 and 0.02; the others each
    // take away one condition.
    const Case cases[] = {
        { true, true, 0.005f, false },
        { true, true, 0.02f, true },
        { false, true, 0.02f, false },
        { true, false, 0.02f, false },
    };

    for (const auto& c : cases)
    {
        auto node = std::make_unique<ConvolutionNode> (1);

        if (c.loaded)
            lumora::test::loadBytesSynchronously (*node, lumora::test::encodeWav (lumora::test::impulseBuffer (1, 32), 48000.0));

        if (c.prepared)
        {
            const lumora::test::ScopedEnvironmentVariable headless ("LUMORA_HEADLESS", "1");
            node->performCommonPreparation (48000.0, 256);
        }

        // Set after the preparation, so that the preparation cannot already have taken the new
        // value into account.
        node->setPitchShift (c.change);
        juce::AudioBuffer<float> block (2, 256);
        block.clear();
        node->processAudioBuffer (block);

        // Read only after a block has been processed, as the setter alone is not what this test
        // relies on.
        EXPECT_EQ (node->isReprocessRequested(), c.requested) << "loaded " << c.loaded << ", prepared " << c.prepared << ", change " << c.change;
    }
}

// The count rises only when the convolution is really prepared again. Repeating 48000 Hz and 512
// samples leaves it at 1, a channel configuration forces a second preparation even at the same
// rate and size, and a new rate brings the third.
TEST (ConvolutionReverbProcessingTests, PreparingTwiceWithTheSameSpecKeepsTheConvolution)
{
    auto node = lumora::test::preparedNodeWithResponse (lumora::test::decayingNoise (2, 1000), 48000.0);
    ASSERT_EQ (node->getConvolutionPrepareCount(), 1);

    {
        const lumora::test::ScopedEnvironmentVariable headless ("LUMORA_HEADLESS", "1");
        node->performCommonPreparation (48000.0, 512);
        EXPECT_EQ (node->getConvolutionPrepareCount(), 1);

        node->applyChannelConfiguration (2);
        node->performCommonPreparation (48000.0, 512);
        EXPECT_EQ (node->getConvolutionPrepareCount(), 2) << "a channel change prepares again";

        node->performCommonPreparation (44100.0, 512);
        EXPECT_EQ (node->getConvolutionPrepareCount(), 3);
    }

    EXPECT_TRUE (node->hasLoadedIR());
}

TEST (ConvolutionReverbProcessingTests, AfterTheRenderFlushTheSmoothersReportTheSetValuesExactly)
{
    auto node = lumora::test::preparedNodeWithResponse (lumora::test::impulseBuffer (1, 32), 48000.0);

    node->setGain (-6.0f);
    node->setLowCutFreq (200.0f);
    node->setHighCutFreq (8000.0f);
    node->setFilterSlope (1.5f);
    // Stands in for the blocks that would otherwise carry the ramps to their ends. No audio is
    // processed here, so the exact values below must come from the flush itself.
    node->flushPendingParameterChangesForRender();

    EXPECT_EQ (node->getCurrentGainDb(), -6.0f);
    EXPECT_EQ (node->getCurrentLowCut(), 200.0f);
    EXPECT_EQ (node->getCurrentHighCut(), 8000.0f);
    EXPECT_EQ (node->getCurrentFilterSlope(), 1.5f);
}

TEST (ConvolutionReverbProcessingTests, ADelayedUnitImpulseDelaysASineAndKeepsItsLevelOnBothChannels)
{
    constexpr double rate = 48000.0;
    constexpr int delay = 100;
    constexpr int blockSize = 512;
    // 48 blocks of 512 samples, so the loop fills the output to the end without a partial block.
    constexpr int total = 24576;

    auto node = lumora::test::preparedNodeWithResponse (lumora::test::impulseBuffer (1, 512, delay, 1.0f), rate, rate, blockSize);
    // The cuts sit at the outer ends of their ranges and the gain is neutral, which leaves the
    // response as the main influence on level and delay.
    node->setLowCutFreq (20.0f);
    node->setHighCutFreq (20000.0f);
    node->setGain (0.0f);
    node->setMix (1.0f);

    const double omega = 2.0 * juce::MathConstants<double>::pi * 1000.0 / rate;
    juce::AudioBuffer<float> output (2, total);
    juce::AudioBuffer<float> block (2, blockSize);

    for (int start = 0; start < total; start += blockSize)
    {
        // The sine is computed from the absolute position start + i, so its phase runs on across
        // block borders; restarting it per block would add clicks and spoil the measurement.
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
                block.setSample (ch, i, (float) (0.5 * std::sin (omega * (start + i))));

        node->processAudioBuffer (block);

        for (int ch = 0; ch < 2; ++ch)
            output.copyFrom (ch, start, block, ch, 0, blockSize);
    }

    for (int ch = 0; ch < 2; ++ch)
    {
        EXPECT_LT (output.getMagnitude (ch, 0, delay), 1.0e-6f) << "silence before the response starts, channel " << ch;
        // Twelve samples are a quarter of the 48-sample period, in which the delayed sine rises
        // from zero to its peak.
        EXPECT_GT (output.getMagnitude (ch, delay, 12), 0.01f) << "sound right after it, channel " << ch;

        // Amplitude and phase over whole periods of the second half.
        const int first = total / 2;
        // Here 12288 samples hold exactly 256 periods of 48. Over whole periods the products of
        // sine and cosine cancel, so the two sums separate cleanly.
        const int length = 48 * ((total - first) / 48);
        double inPhase = 0.0, quadrature = 0.0;

        for (int n = first; n < first + length; ++n)
        {
            // For an output A * sin (omega * n + phase) the sums come to A * cos (phase) * length
            // / 2 and A * sin (phase) * length / 2.
            inPhase += output.getSample (ch, n) * std::sin (omega * n);
            quadrature += output.getSample (ch, n) * std::cos (omega * n);
        }

        // Undoes the factor length / 2 to recover A, which is then compared in dB with the input
        // amplitude of 0.5.
        const double amplitude = 2.0 * std::sqrt (inPhase * inPhase + quadrature * quadrature) / length;
        EXPECT_NEAR (20.0 * std::log10 (amplitude / 0.5), 0.0, 0.1) << "channel " << ch;

        const double phase = std::atan2 (quadrature, inPhase); // output ~ sin (omega n + phase)
        // The phase fixes the lag only up to whole periods. A delay of 100 samples first shows up
        // as about 4, since 100 - 2 * 48 = 4, and the loops below shift it by 48 into the range
        // from 76 to 124.
        double lag = -phase / omega;
        const double period = rate / 1000.0;
        while (lag < delay - period / 2) lag += period;
        while (lag > delay + period / 2) lag -= period;
        // An error of a whole period would pass here, but the silence and onset checks above rule
        // it out.
        EXPECT_NEAR (lag, (double) delay, 1.0) << "channel " << ch;
    }
}
