/*
 * Feeds a delay node known signals and checks where its echoes land, how loud they are and what
 * its settings do to them. Most tests build a fresh node, pass it a DelaySettings through
 * configure, and render an impulse or seeded noise in place, either block by block with renderWet
 * or through the graph entry. Echoes are then located with peakIndex and measured with
 * peakMagnitude. Settings go in before preparation; a change made afterwards takes a different
 * path, which the glide and reconfiguration tests exercise.
 */
#include <gtest/gtest.h>

#include "Support/DspTestSignals.h"
#include "Support/NodeTestRunners.h"
#include "lumora_core/Models/LumoraNodes/LumoraDelayNode.h"

#include <cmath>
#include <limits>

using LumoraNodes::LumoraDelayNode;
using lumora::test::processAsGraphEntry;
using lumora::test::randomBlock;

namespace
{
constexpr double testRate = 48000.0;
constexpr int testBlock = 512;

/** A node with feedback, filters and width set before its preparation. */
struct DelaySettings
{
    // The tests fill these fields by position, so their order matters: { 0.01f, 0.9f, 20.0f,
    // 20000.0f, 1.0f } is a 10 ms delay, 0.9 feedback, a 20 Hz high-pass, a 20 kHz low-pass and
    // width 1.
    float delaySeconds = 0.3f;
    float feedback = 0.5f;
    float highPass = 20.0f;
    float lowPass = 20000.0f;
    float width = 1.0f;
};

// Setters run before performCommonPreparation so that the node starts on these values. A delay
// time set after preparation glides instead, as the last test of this group shows.
void configure (LumoraDelayNode& node, const DelaySettings& settings, double rate, int channels = 2)
{
    node.setDelayTime (settings.delaySeconds);
    node.setFeedback (settings.feedback);
    node.setHighPassFrequency (settings.highPass);
    node.setLowPassFrequency (settings.lowPass);
    node.setStereoWidth (settings.width);
    node.updateChannelConfiguration (channels, channels);
    node.performCommonPreparation (rate, testBlock);
}

/** The input run through processAudioBuffer in blocks of testBlock samples. */
juce::AudioBuffer<float> renderWet (LumoraDelayNode& node, const juce::AudioBuffer<float>& input)
{
    // Rendering happens in this copy, so the caller's input stays intact for comparison.
    juce::AudioBuffer<float> output (input);

    for (int start = 0; start < output.getNumSamples(); start += testBlock)
    {
        // The last block may be short: 2161 samples make four blocks of 512 and one of 113.
        const int length = juce::jmin (testBlock, output.getNumSamples() - start);
        // Room for eight channel pointers, so the input may have at most eight channels.
        float* channels[8] {};

        for (int ch = 0; ch < output.getNumChannels(); ++ch)
            channels[ch] = output.getWritePointer (ch, start);

        // This buffer refers to output's own memory at the current offset and copies nothing, so
        // what the node writes lands directly in output.
        juce::AudioBuffer<float> block (channels, output.getNumChannels(), length);
        node.processAudioBuffer (block);
    }

    return output;
}

// With the unit sample at index 0 of every channel, the index of an echo is its delay in samples.
juce::AudioBuffer<float> impulse (int channels, int length)
{
    juce::AudioBuffer<float> buffer (channels, length);
    buffer.clear();

    for (int ch = 0; ch < channels; ++ch)
        buffer.setSample (ch, 0, 1.0f);

    return buffer;
}

/** Index of the largest magnitude of a channel within [from, to). */
int peakIndex (const juce::AudioBuffer<float>& buffer, int channel, int from, int to)
{
    // Starting at from means a silent range returns from itself, and the strict comparison below
    // keeps the earliest of equal peaks. from must be a valid index.
    int best = from;

    for (int i = from; i < to; ++i)
        if (std::abs (buffer.getSample (channel, i)) > std::abs (buffer.getSample (channel, best)))
            best = i;

    return best;
}

float peakMagnitude (const juce::AudioBuffer<float>& buffer, int channel, int from, int to)
{
    return std::abs (buffer.getSample (channel, peakIndex (buffer, channel, from, to)));
}

} // namespace

TEST (LumoraDelayNodeTests, DefaultsDescriptionAndMacroClasses)
{
    LumoraDelayNode node (5, 0.3f);

    EXPECT_EQ (node.getDescription(), "Professional Delay/Echo (ID: 5)");
    EXPECT_FLOAT_EQ (node.getDelayTime(), 0.3f);
    EXPECT_FLOAT_EQ (node.getFeedback(), 0.5f);
    EXPECT_FLOAT_EQ (node.getHighPassFrequency(), 20.0f);
    // The node's own low-pass default is 10 kHz, while DelaySettings opens the filter to 20 kHz.
    EXPECT_FLOAT_EQ (node.getLowPassFrequency(), 10000.0f);
    EXPECT_FLOAT_EQ (node.getStereoWidth(), 1.0f);
    EXPECT_FLOAT_EQ (node.getMix(), 1.0f);
    EXPECT_EQ (node.getLatencySamples(), 0);
    EXPECT_EQ (node.getNodeTypeName(), "Delay");

    for (const char* id : { "delayTime", "stereoWidth", "mix" })
        EXPECT_EQ (node.classifyParameter (id).bindability, LumoraNodes::MacroBindability::Bindable) << id;

    for (const char* id : { "feedback", "lowPass", "highPassQ" })
        EXPECT_EQ (node.classifyParameter (id).bindability, LumoraNodes::MacroBindability::NotBindable) << id;

    // A second value shows that the 0.3 s above came from the constructor argument and not from a
    // fixed default.
    LumoraDelayNode longer (6, 1.25f);
    EXPECT_FLOAT_EQ (longer.getDelayTime(), 1.25f) << "the initial delay time is the default";

    EXPECT_TRUE (node.setInputNodeId (12));
    EXPECT_EQ (node.getInputNodeId(), 12u);
    // An input ID of 0 stands for no connected input.
    node.clearInput();
    EXPECT_EQ (node.getInputNodeId(), 0u);
}

TEST (LumoraDelayNodeTests, TailLengthCountsTheEchoesDownToMinusSixtyDecibels)
{
    struct Case
    {
        float delay;
        float feedback;
        double expectedSeconds;
        double tolerance;
    };

    // The tail is the first echo plus the repeats needed to fall by a factor of 1000: 0.3 * (1 +
    // ln 0.001 / ln 0.5) = 0.3 * 10.97 = 3.29 s. With 0.95 feedback it is 2 * 135.67 = 271.3 s.
    // Feedback as small as 0.00005 counts as none, leaving just the delay time.
    const Case cases[] = {
        { 0.3f, 0.5f, 3.29, 0.01 },
        { 2.0f, 0.95f, 271.3, 0.1 },
        { 0.3f, 0.00005f, 0.3, 1.0e-6 },
        { 0.7f, 0.0f, 0.7, 1.0e-6 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "delay " << c.delay << " feedback " << c.feedback);
        LumoraDelayNode node (1, 0.3f);
        node.setDelayTime (c.delay);
        node.setFeedback (c.feedback);
        EXPECT_NEAR (node.getTailLengthSeconds(), c.expectedSeconds, c.tolerance);
    }
}

TEST (LumoraDelayNodeTests, ImpulseEchoesArriveEveryDelayTimeAndDecay)
{
    for (const float delay : { 0.01f, 0.05f, 0.3f, 0.77f, 1.3f, 2.0f })
    {
        SCOPED_TRACE (testing::Message() << "delay " << delay);
        LumoraDelayNode node (1, 0.3f);
        configure (node, { delay, 0.5f, 20.0f, 20000.0f, 1.0f }, testRate);

        const int period = (int) std::lround (delay * testRate);
        // Half a period and one sample beyond the fourth echo keep the last search window inside
        // the buffer.
        const auto output = renderWet (node, impulse (2, 4 * period + period / 2 + 1));

        float previousPeak = 1.0f;

        for (int k = 1; k <= 4; ++k)
        {
            const int expected = k * period;
            // A window of half a period on both sides holds exactly one echo, so a neighbour
            // cannot be mistaken for it. At 10 ms, echo 2 is sought in [720, 1200) around 960.
            const int found = peakIndex (output, 0, expected - period / 2, expected + period / 2);
            EXPECT_LE (std::abs (found - expected), 2) << "echo " << k;

            const float peak = peakMagnitude (output, 0, expected - period / 2, expected + period / 2);
            EXPECT_LT (peak, previousPeak) << "echo " << k << " is quieter than the one before";
            // The feedback of 0.5 would halve the peak, and the filters can lower and spread it
            // further, so the lower bound is a quarter.
            EXPECT_GT (peak, 0.25f * previousPeak) << "echo " << k << " keeps about half the level";
            previousPeak = peak;
        }

        EXPECT_LT (peakMagnitude (output, 0, 1, period / 2), 1.0e-6f) << "the wet output holds no direct sound";
    }
}

TEST (LumoraDelayNodeTests, WithoutFeedbackNothingFollowsTheSingleEcho)
{
    for (const float delay : { 0.01f, 0.3f, 1.5f })
    {
        SCOPED_TRACE (testing::Message() << "delay " << delay);
        LumoraDelayNode node (1, 0.3f);
        configure (node, { delay, 0.0f, 20.0f, 20000.0f, 1.0f }, testRate);

        const int period = (int) std::lround (delay * testRate);
        // Half a second after the echo gives the filters time to ring out before silence is
        // demanded; the render then lasts one more second to check it.
        const int quietFrom = period + (int) (0.5 * testRate);
        const auto output = renderWet (node, impulse (2, quietFrom + (int) testRate));

        // The end of the range is exclusive, so this covers two samples on either side of the
        // expected echo.
        EXPECT_GT (peakMagnitude (output, 0, period - 2, period + 3), 0.1f) << "the echo itself is there";
        EXPECT_LT (peakMagnitude (output, 0, quietFrom, output.getNumSamples()), 1.0e-6f) << "below -120 dB";
        EXPECT_LT (peakMagnitude (output, 1, quietFrom, output.getNumSamples()), 1.0e-6f) << "below -120 dB";
    }
}

TEST (LumoraDelayNodeTests, StereoWidthScalesMidAndSideWithEqualLoudness)
{
    const auto input = randomBlock (2, testBlock, 0.8f, 17);

    for (const float width : { 0.0f, 0.5f, 2.0f })
    {
        SCOPED_TRACE (testing::Message() << "width " << width);
        LumoraDelayNode node (1, 0.3f);
        configure (node, { 0.3f, 0.5f, 20.0f, 20000.0f, width }, testRate);

        juce::AudioBuffer<float> block (input);
        // The width stage is called directly, so neither delay nor filters affect the comparison.
        node.applyStereoWidth (lumora::graph::AudioView (block));

        // With mid and side equally strong, the output power is proportional to gain² * (1 +
        // width²), which this gain holds at 2. Width 0 gives 1.414, width 0.5 gives 1.265 and
        // width 2 gives 0.632.
        const float gain = std::sqrt (2.0f / (width * width + 1.0f));

        for (int i = 0; i < testBlock; ++i)
        {
            const float l = input.getSample (0, i);
            const float r = input.getSample (1, i);
            const float mid = 0.5f * (l + r);
            const float side = 0.5f * (l - r) * width;
            ASSERT_NEAR (block.getSample (0, i), gain * (mid + side), 1.0e-6f) << i;
            ASSERT_NEAR (block.getSample (1, i), gain * (mid - side), 1.0e-6f) << i;

            if (width == 0.0f)
            {
                // With the side signal multiplied by zero, both channels come from the same mid
                // value, so exact equality is demanded and not mere closeness.
                ASSERT_EQ (block.getSample (0, i), block.getSample (1, i)) << "width 0 is mono";
            }
        }
    }

    EXPECT_FLOAT_EQ (std::sqrt (2.0f / 5.0f), std::sqrt (2.0f / (2.0f * 2.0f + 1.0f)));

    // A mono block is never width-processed, nor is width 1.
    for (const auto& [channels, width] : { std::pair { 1, 0.0f }, std::pair { 2, 1.0f } })
    {
        LumoraDelayNode node (1, 0.3f);
        configure (node, { 0.3f, 0.5f, 20.0f, 20000.0f, width }, testRate, channels);
        auto block = randomBlock (channels, testBlock, 0.8f, 3);
        const juce::AudioBuffer<float> before (block);
        // The samples must come back bit for bit; even a multiplication that rounds differently
        // would fail the comparison below.
        node.applyStereoWidth (lumora::graph::AudioView (block));

        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < testBlock; ++i)
                ASSERT_EQ (block.getSample (ch, i), before.getSample (ch, i));
    }
}

TEST (LumoraDelayNodeTests, CutoffsAreHeldBelowHalfTheSampleRate)
{
    constexpr double lowRate = 22050.0;
    const float limit = 0.49f * (float) lowRate; // 10804.5 Hz
    const auto input = randomBlock (2, 8 * testBlock, 0.5f, 5);

    const auto render = [&] (float lowPass)
    {
        // A new node for every render keeps echoes of one cutoff out of the next, so the cutoff is
        // the sole difference between the outputs.
        LumoraDelayNode node (1, 0.3f);
        configure (node, { 0.01f, 0.5f, 20.0f, lowPass, 1.0f }, lowRate);
        return renderWet (node, input);
    };

    const auto atLimit = render (limit);
    // 20000 Hz lies above the 10804.5 Hz limit, so it must give the very same samples as the limit
    // itself.
    const auto above = render (20000.0f);
    const auto below = render (9000.0f);

    float differenceBelow = 0.0f;

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < input.getNumSamples(); ++i)
        {
            ASSERT_EQ (above.getSample (ch, i), atLimit.getSample (ch, i)) << ch << " " << i;
            // The 9 kHz render guards against a false pass: if the low-pass did nothing at all,
            // the equality above would hold too.
            differenceBelow = juce::jmax (differenceBelow, std::abs (below.getSample (ch, i) - atLimit.getSample (ch, i)));
        }

    EXPECT_GT (differenceBelow, 1.0e-3f) << "a cutoff under the limit still changes the sound";
}

TEST (LumoraDelayNodeTests, GraphEntryCleansInputAndHonoursMixAndBypass)
{
    struct Case
    {
        const char* name;
        float mix;
        bool bypass;
        bool expectDry;
    };

    // A mix of 0.001 is already treated as fully dry: the input must come back exactly, with no
    // trace of the wet path.
    const Case cases[] = {
        { "fully dry at 0.001", 0.001f, false, true },
        { "bypassed", 1.0f, true, true },
        { "fully wet", 1.0f, false, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LumoraDelayNode node (1, 0.3f);
        node.setMix (c.mix);
        node.setBypass (c.bypass);
        configure (node, { 0.01f, 0.0f, 20.0f, 20000.0f, 1.0f }, testRate);

        auto block = randomBlock (2, testBlock, 0.5f, 9);
        block.setSample (0, 7, std::numeric_limits<float>::quiet_NaN());
        block.setSample (1, 9, std::numeric_limits<float>::infinity());
        // This copy keeps the NaN and the infinity, so the check below can tell where a zero is
        // expected instead.
        const juce::AudioBuffer<float> input (block);
        processAsGraphEntry (node, block);

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < testBlock; ++i)
            {
                ASSERT_TRUE (std::isfinite (block.getSample (ch, i))) << ch << " " << i;
                const float in = std::isfinite (input.getSample (ch, i)) ? input.getSample (ch, i) : 0.0f;

                if (c.expectDry)
                {
                    ASSERT_EQ (block.getSample (ch, i), in) << ch << " " << i;
                }
                else if (i < 480)
                {
                    // A 10 ms delay is 480 samples at 48 kHz, so the wet output is exactly zero up
                    // to there. From 480 on, just finiteness is checked.
                    ASSERT_EQ (block.getSample (ch, i), 0.0f) << "the echo has not arrived yet: " << i;
                }
            }
    }
}

TEST (LumoraDelayNodeTests, AChannelReconfigurationEmptiesTheEchoMemory)
{
    LumoraDelayNode node (1, 0.3f);
    configure (node, { 0.01f, 0.9f, 20.0f, 20000.0f, 1.0f }, testRate);

    // 256 samples are fewer than the 480 of the delay, so the echo is still waiting in the memory
    // when the channel count changes.
    auto first = impulse (2, 256);
    node.processAudioBuffer (first);
    node.updateChannelConfiguration (4, 4);
    // The node must stay prepared through the change, without another call to
    // performCommonPreparation.
    EXPECT_TRUE (node.isDspPrepared());
    EXPECT_EQ (node.getDspChannelCount(), 4);

    // 2048 samples would cover echoes at 480, 960, 1440 and 1920, so anything left in the memory
    // would show up.
    juce::AudioBuffer<float> silence (4, 4 * testBlock);
    silence.clear();
    const auto output = renderWet (node, silence);

    for (int ch = 0; ch < 4; ++ch)
        EXPECT_EQ (peakMagnitude (output, ch, 0, output.getNumSamples()), 0.0f) << ch;
}

TEST (LumoraDelayNodeTests, ADelayChangeGlidesUnlessARenderFlushAppliesItAtOnce)
{
    struct Case
    {
        const char* name;
        bool flush;
        int expectedEcho;
    };

    // From 480 to 960 samples: a 50 ms (2400-sample) glide meets the impulse's
    // echo where t = 480 + 480 t / 2400, at t = 600; the flush puts it at 960.
    const Case cases[] = { { "glide", false, 600 }, { "render flush", true, 960 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LumoraDelayNode node (1, 0.3f);
        // Zero feedback leaves a single echo, so the largest peak is unambiguous.
        configure (node, { 0.01f, 0.0f, 20.0f, 20000.0f, 1.0f }, testRate);
        node.setDelayTime (0.02f);

        // The flush has to come after setDelayTime, because it applies changes that are already
        // pending.
        if (c.flush)
            node.flushPendingParameterChangesForRender();

        const auto output = renderWet (node, impulse (2, 4 * testBlock));
        EXPECT_LE (std::abs (peakIndex (output, 0, 1, output.getNumSamples()) - c.expectedEcho), 2);
    }
}
