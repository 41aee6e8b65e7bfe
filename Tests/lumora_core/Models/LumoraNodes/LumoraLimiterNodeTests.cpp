/*
 * Checks the limiter node from its static helpers up to its place in a graph. Most tests build a
 * prepared limiter, run noise, tones or constants through it in place, and compare the result with
 * the input shifted by the look-ahead or with the ceiling as a strict bound. The fixtures set
 * parameters and then call performCommonPreparation directly, while the tests of refusal and of
 * the graph entry go through prepareToPlay, which checks the settings first. At 48 kHz the
 * look-ahead is 240 frames, the offset that recurs in the sample positions below; true peak adds
 * the latency of its two oversamplers.
 */
#include <gtest/gtest.h>

#include "Support/DynamicsTestSignals.h"
#include "Support/FixedOutputNode.h"
#include "Support/NodeTestRunners.h"
#include "lumora_core/Models/LumoraNodes/LumoraLimiterNode.h"
#include "lumora_core/utils/RealTimeErrorReporter.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using LumoraNodes::LumoraLimiterNode;
using LumoraNodes::MacroBindability;
using LumoraNodes::MacroParamClass;
using LumoraNodes::MacroSafety;
using LumoraNodes::SlidingWindowMaxT;
using lumora::test::amplitudeToDb;
using lumora::test::constantBuffer;
using lumora::test::dbToAmplitude;
using lumora::test::processAsGraphEntry;

namespace
{
constexpr double testRate = 48000.0;
constexpr int testBlock = 512;

// Gives direct access to the atomic behind a parameter, so a test can store a value exactly as
// written, even NaN or one out of range, or read back what the node sees. The id must exist,
// because the pointer is dereferenced unchecked.
std::atomic<float>& raw (LumoraLimiterNode& node, const char* id)
{
    return *node.getParameterAdapter()->valueTreeState.getRawParameterValue (id);
}

// Goes through the adapter, so the value the node ends up with may differ slightly from the one
// passed in; the noise test reads the ceiling back through raw for that reason.
void setParameter (LumoraLimiterNode& node, const char* id, float value)
{
    node.getParameterAdapter()->setParameterValue (id, value);
}

// A limiter that is ready to process as soon as it is constructed. It skips the range check of
// prepareToPlay, which lets the latency test use rates above 192 kHz.
struct PreparedLimiter
{
    explicit PreparedLimiter (float ceilingDb = -0.3f, double rate = testRate, int block = testBlock) : node (1)
    {
        // The ceiling is set before the preparation, because a change made on a running node is
        // approached in a glide.
        setParameter (node, "ceiling", ceilingDb);
        node.performCommonPreparation (rate, block);
    }

    // Processes the buffer in place, piece by piece. State carries over between calls, so a second
    // run continues where the first one ended.
    void run (juce::AudioBuffer<float>& buffer, int blockSize = testBlock)
    {
        lumora::test::processInBlocks (buffer, blockSize, [this] (auto& block) { node.processAudioBuffer (block); });
    }

    LumoraLimiterNode node;
};
} // namespace

TEST (LumoraLimiterNodeTests, LookaheadAndLatencyFollowTheRate)
{
    // The look-ahead is 5 ms, capped at 1024 frames: 44100 * 0.005 = 220.5 becomes 221, 48000
    // gives 240, and 384000 would give 1920 but stops at 1024.
    const std::pair<double, int> cases[] = { { 44100.0, 221 }, { 48000.0, 240 }, { 96000.0, 480 },
                                             { 192000.0, 960 }, { 204801.0, 1024 }, { 384000.0, 1024 } };

    for (const auto& [rate, expected] : cases)
    {
        PreparedLimiter fixture (-0.3f, rate);
        EXPECT_TRUE (fixture.node.isProcessingPrepared()) << rate;
        EXPECT_EQ (fixture.node.getLatencySamples(), expected) << rate;
        EXPECT_EQ (fixture.node.getDryDelay().getLatency(), expected) << "the node's own dry path follows";
    }
}

TEST (LumoraLimiterNodeTests, PrepareToPlayRefusesSettingsOutOfRange)
{
    lumora::graph::NodeGraph graph;
    // The reporter is one global instance shared with other tests, so its error count is compared
    // with a reading taken just before each preparation, not with a fixed number.
    auto& reporter = LumoraDSP::GlobalErrorReporter::getInstance();

    struct Case
    {
        double rate;
        int block;
        bool prepares;
        const char* message;
    };

    // The first row sits on both upper limits, which are inclusive; the next two go one step
    // beyond a single limit, and the last two use zero. The message is null where the preparation
    // succeeds, as it is only read for refusals.
    const Case cases[] = {
        { 192000.0, 8192, true, nullptr },
        { 192001.0, 512, false, "Invalid SampleRate: exceeds maximum supported rate of 192kHz" },
        { 48000.0, 8193, false, "Invalid BlockSize: exceeds maximum supported block size of 8192" },
        { 0.0, 512, false, "Invalid SampleRate: must be greater than 0.0" },
        { 48000.0, 0, false, "Invalid BlockSize: must be greater than 0" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.rate << " Hz, block " << c.block);
        LumoraLimiterNode node (1);
        const int before = reporter.getTotalErrorCount();
        node.prepareToPlay ({ c.rate, c.block, graph });

        EXPECT_EQ (node.isProcessingPrepared(), c.prepares);

        if (! c.prepares)
        {
            // One refused preparation reports exactly one error, so a second report for the same
            // cause would fail here.
            EXPECT_EQ (reporter.getTotalErrorCount(), before + 1);
            EXPECT_EQ (reporter.getLastError().code, LumoraDSP::RTErrorCode::PrepareFailed);
            EXPECT_STREQ (reporter.getLastError().message, c.message);
        }
    }

    // The check is static and can be asked without a node; its result names the setting and
    // carries the refused value.
    const auto zero = LumoraLimiterNode::checkPlaybackSettings (0.0, 512);
    EXPECT_FALSE (zero.valid);
    EXPECT_EQ (zero.parameterName, "SampleRate");
    EXPECT_EQ (zero.value, 0.0f);

    // A refused preparation leaves an earlier one in force.
    LumoraLimiterNode node (1);
    // The two rates have different look-aheads, 221 frames against about 960, so the latency read
    // below tells which preparation is in force.
    node.prepareToPlay ({ 44100.0, 512, graph });
    node.prepareToPlay ({ 192001.0, 512, graph });
    EXPECT_TRUE (node.isProcessingPrepared());
    EXPECT_EQ (node.getLatencySamples(), 221);

    // Parameters out of range refuse the preparation too.
    LumoraLimiterNode bad (1);
    // Half a millisecond lies below the 1 ms minimum for the release. Storing it through raw puts
    // it in front of the validation unchanged.
    raw (bad, "release").store (0.5f);
    bad.prepareToPlay ({ 48000.0, 512, graph });
    EXPECT_FALSE (bad.isProcessingPrepared());
}

TEST (LumoraLimiterNodeTests, ValidationNamesTheOffendingSetting)
{
    struct Case
    {
        const char* id;
        float value;
        bool valid;
        const char* name;
        const char* message;
    };

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The limits themselves are valid, as the rows with -30, 0 and 1000 show. NaN compares false
    // with everything, so a check that only looks for values below the minimum or above the
    // maximum would let it through; these rows pin that it is refused.
    const Case cases[] = {
        { "ceiling", -30.0f, true, "", "" },
        { "ceiling", 0.0f, true, "", "" },
        { "release", 1000.0f, true, "", "" },
        { "ceiling", -30.1f, false, "Ceiling", "Invalid Ceiling: value must be between -30.0 and 0.0 dB" },
        { "ceiling", nan, false, "Ceiling", "Invalid Ceiling: value must be between -30.0 and 0.0 dB" },
        { "release", 1000.5f, false, "Release", "Invalid Release: value must be between 1.0 and 1000.0 ms" },
        { "attack", nan, false, "Attack", "Invalid Attack: value must be between 0.0 and 100.0%" },
        { "knee", -1.0f, false, "Knee", "Invalid Knee: value must be between 0.0 and 100.0%" },
        { "mix", 1.5f, false, "Mix", "Invalid Mix: value must be between 0.0 and 1.0" },
    };

    EXPECT_TRUE (LumoraLimiterNode (1).validateParameters().valid) << "a fresh node validates";

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.id << " = " << c.value);
        LumoraLimiterNode node (1);
        // No preparation is needed here, since validateParameters reads the current parameter
        // values of a fresh node.
        raw (node, c.id).store (c.value);
        const auto result = node.validateParameters();

        EXPECT_EQ (result.valid, c.valid);
        EXPECT_EQ (result.parameterName, c.name);
        EXPECT_EQ (result.errorMessage, c.message);

        // NaN is unequal even to itself, so an equality check on the reported value would fail for
        // those rows.
        if (! c.valid && ! std::isnan (c.value))
        {
            EXPECT_EQ (result.value, c.value);
        }
    }
}

TEST (LumoraLimiterNodeTests, KneeShapesTheReductionAtTheCeiling)
{
    // The arguments are the level relative to the ceiling and the knee, both in dB. The results
    // fit a quadratic knee that begins one knee width below the ceiling: (0 + 12)^2 / (4 * 12) = 3
    // at the ceiling and 0 at -12. With no knee the reduction is the plain overshoot, 2 dB for 2
    // dB.
    EXPECT_FLOAT_EQ (LumoraLimiterNode::kneeReductionDb (0.0f, 12.0f), 3.0f);
    EXPECT_FLOAT_EQ (LumoraLimiterNode::kneeReductionDb (-12.0f, 12.0f), 0.0f);
    EXPECT_FLOAT_EQ (LumoraLimiterNode::kneeReductionDb (2.0f, 0.0f), 2.0f);

    // Through the signal: a level at the ceiling with knee 100 % loses 3 dB.
    PreparedLimiter fixture (-6.0f);
    setParameter (fixture.node, "knee", 100.0f);
    setParameter (fixture.node, "attack", 0.0f);
    const float level = dbToAmplitude (-6.0f);
    // Eight blocks are 4096 frames, about 85 ms, so the last sample lies far past the look-ahead
    // and shows the settled gain.
    auto buffer = constantBuffer (2, 8 * testBlock, level);
    fixture.run (buffer);

    EXPECT_NEAR (amplitudeToDb (buffer.getSample (0, 8 * testBlock - 1) / level), -3.0f, 0.01f);
}

TEST (LumoraLimiterNodeTests, SilenceAndQuietSignalsPassOnlyDelayed)
{
    PreparedLimiter fixture;
    auto silence = constantBuffer (2, testBlock, 0.0f);
    fixture.run (silence);

    EXPECT_EQ (lumora::test::peakOf (silence, 0, testBlock), 0.0f);
    EXPECT_EQ (fixture.node.getGainReduction(), 0.0f);
    // Silence has no finite level in dB, so the meters report their floor of -60.
    EXPECT_EQ (fixture.node.getInputLevelDb(), -60.0f);
    EXPECT_EQ (fixture.node.getOutputLevelDb(), -60.0f);

    // 20 dB below the ceiling: exactly the input, 240 frames late.
    PreparedLimiter quiet;
    juce::AudioBuffer<float> input (2, 4 * testBlock);
    juce::Random random (3);
    lumora::test::fillNoise (input, random, 0.1f);
    // Processing overwrites the buffer, so a copy is run and the input kept for comparison.
    juce::AudioBuffer<float> output (input);
    // The comparison below is exact, which requires a gain of precisely 1. Even a tiny residual
    // reduction would change some samples.
    quiet.run (output);

    for (int ch = 0; ch < 2; ++ch)
    {
        for (int s = 0; s < 240; ++s)
            ASSERT_EQ (output.getSample (ch, s), 0.0f);

        for (int s = 240; s < output.getNumSamples(); ++s)
            ASSERT_EQ (output.getSample (ch, s), input.getSample (ch, s - 240)) << s;
    }
}

TEST (LumoraLimiterNodeTests, NonFiniteSamplesComeOutAsZero)
{
    PreparedLimiter fixture;
    auto buffer = constantBuffer (2, 2 * testBlock, 0.1f);
    // The bad samples sit at 10 and 11 and come out 240 frames later, at 250 and 251.
    buffer.setSample (0, 10, std::numeric_limits<float>::quiet_NaN());
    buffer.setSample (1, 11, std::numeric_limits<float>::infinity());
    fixture.run (buffer);

    EXPECT_EQ (buffer.getSample (0, 250), 0.0f);
    EXPECT_EQ (buffer.getSample (1, 251), 0.0f);
    // Channel 0 is fine at the frame where channel 1 held infinity. As the channels share one
    // gain, this also shows that the infinity did not pull the gain down.
    EXPECT_FLOAT_EQ (buffer.getSample (0, 251), 0.1f);

    for (int ch = 0; ch < 2; ++ch)
        for (int s = 0; s < buffer.getNumSamples(); ++s)
            ASSERT_TRUE (std::isfinite (buffer.getSample (ch, s)));
}

TEST (LumoraLimiterNodeTests, LowerCeilingsHoldTheBoundWithMoreReduction)
{
    float previousReduction = 0.0f;

    // The ceilings fall from pass to pass and the noise is the same each time, because the random
    // seed is fixed; the reduction therefore has to grow strictly.
    for (const float ceiling : { -3.0f, -6.0f, -12.0f })
    {
        SCOPED_TRACE (testing::Message() << "ceiling " << ceiling);
        PreparedLimiter fixture (ceiling);
        juce::AudioBuffer<float> buffer (2, 8 * testBlock);
        juce::Random random (5);
        lumora::test::fillNoise (buffer, random, 2.0f);
        fixture.run (buffer);

        // The bound is compared in double and without a tolerance, so an overshoot by a single
        // float step fails.
        EXPECT_LE ((double) lumora::test::peakOf (buffer, 0, buffer.getNumSamples()), std::pow (10.0, ceiling / 20.0));
        EXPECT_GT (fixture.node.getGainReduction(), previousReduction);
        previousReduction = fixture.node.getGainReduction();
    }
}

TEST (LumoraLimiterNodeTests, OneGainForAllChannelsKeepsTheirRatio)
{
    PreparedLimiter fixture (-6.0f);
    juce::AudioBuffer<float> buffer (2, 8 * testBlock);

    for (int s = 0; s < buffer.getNumSamples(); ++s)
    {
        const float x = 2.0f * std::sin (0.05f * (float) s);
        buffer.setSample (0, s, x);
        // Channel 1 is a quarter of channel 0. With a gain of its own it would stay at 0.5 and
        // hardly be reduced, and the ratio would drift away from 0.25.
        buffer.setSample (1, s, 0.25f * x);
    }

    fixture.run (buffer);

    for (int s = 1000; s < buffer.getNumSamples(); ++s)
    {
        // Very small samples are left out because dividing by them magnifies rounding. Samples
        // near the ceiling, about 0.501 at -6 dB, are left out too, since holding just the louder
        // channel at the bound would change the ratio.
        if (std::abs (buffer.getSample (0, s)) > 1.0e-3f && std::abs (buffer.getSample (0, s)) < 0.49f)
        {
            ASSERT_NEAR (buffer.getSample (1, s) / buffer.getSample (0, s), 0.25f, 1.0e-4f) << s;
        }
    }
}

TEST (LumoraLimiterNodeTests, ALongBlockIsLimitedAsItsPiecesWouldBe)
{
    juce::AudioBuffer<float> input (2, 40000);
    juce::Random random (9);
    lumora::test::fillNoise (input, random, 4.0f);

    PreparedLimiter whole (-6.0f);
    juce::AudioBuffer<float> longBlock (input);
    // The whole buffer goes in as one call, although the node was prepared for 512 frames. The
    // node has to split the work itself without losing state at the seams.
    whole.node.processAudioBuffer (longBlock);
    EXPECT_GE (40000, whole.node.getGainBufferSize()) << "the block is longer than the gain buffer";

    PreparedLimiter pieces (-6.0f);
    juce::AudioBuffer<float> blockwise (input);
    // The same input in pieces: 78 blocks of 512 frames and a remainder of 64 make 40000.
    pieces.run (blockwise);

    EXPECT_LE ((double) lumora::test::peakOf (longBlock, 0, 40000), std::pow (10.0, -6.0 / 20.0));

    for (int ch = 0; ch < 2; ++ch)
    {
        for (int s = 0; s < 240; ++s)
            ASSERT_EQ (longBlock.getSample (ch, s), 0.0f) << "the look-ahead delay applies";

        // The comparison is bit for bit, so the result must not depend on how the stream is cut
        // into blocks.
        ASSERT_EQ (std::memcmp (longBlock.getReadPointer (ch), blockwise.getReadPointer (ch), 40000 * sizeof (float)), 0);
    }
}

TEST (LumoraLimiterNodeTests, AutoGainRaisesAQuietSignalAndRampsBack)
{
    // Auto gain raises the signal by as much as the ceiling lies below 0 dB. At -12 dB the
    // constant goes from -40 to -28 dB, which is still far below the limit, so the full 12 dB
    // remain visible.
    PreparedLimiter fixture (-12.0f);
    setParameter (fixture.node, "autoGain", 1.0f);
    const float level = dbToAmplitude (-40.0f);
    auto buffer = constantBuffer (2, 10 * testBlock, level);
    fixture.run (buffer);

    EXPECT_NEAR (amplitudeToDb (buffer.getSample (0, 10 * testBlock - 1) / level), 12.0f, 0.01f);

    // Switching it off on the same running node makes the gain ramp down from +12 dB. The second
    // run lasts 5120 frames, about 107 ms, so its last sample lies well after the ramp.
    setParameter (fixture.node, "autoGain", 0.0f);
    auto after = constantBuffer (2, 10 * testBlock, level);
    fixture.run (after);
    EXPECT_FLOAT_EQ (after.getSample (0, 10 * testBlock - 1), level) << "back at unity within 50 ms";
}

TEST (LumoraLimiterNodeTests, HashAndClassification)
{
    LumoraLimiterNode node (1);
    const auto off = node.computeParameterHash();
    setParameter (node, "truePeak", 1.0f);
    EXPECT_NE (node.computeParameterHash(), off);

    // Ceiling, release and mix can be bound to macros; the other three cannot. Among those,
    // truePeak is blocked outright, and it is also the one that changes the latency of a prepared
    // node.
    const std::pair<const char*, MacroParamClass> classes[] = {
        { "ceiling", { MacroBindability::Bindable, MacroSafety::RtSafe } },
        { "release", { MacroBindability::Bindable, MacroSafety::RtSafe } },
        { "truePeak", { MacroBindability::NotBindable, MacroSafety::Blocked } },
        { "knee", { MacroBindability::NotBindable, MacroSafety::RenderOnly } },
        { "autoGain", { MacroBindability::NotBindable, MacroSafety::RenderOnly } },
        { "mix", { MacroBindability::Bindable, MacroSafety::RtSafe } },
    };

    for (const auto& [id, expected] : classes)
        EXPECT_TRUE (node.classifyParameter (id) == expected) << id;

    EXPECT_EQ (node.getDescription(), "Limiter with lookahead and transparent limiting");
    EXPECT_EQ (node.getNodeTypeName(), "Limiter");
}

TEST (LumoraLimiterNodeTests, RenderFlushStartsOnTheCurrentCeiling)
{
    for (const bool flush : { true, false })
    {
        SCOPED_TRACE (flush ? "with the flush" : "without the flush");
        PreparedLimiter fixture (-20.0f);
        // With no knee, a level 2 dB under the new ceiling is left alone, so any loss seen below
        // comes from the ceiling still moving.
        setParameter (fixture.node, "knee", 0.0f);
        // This block runs at the old ceiling and is quiet at -40 dB, so it leaves no reduction
        // behind that could hold down the next one.
        auto first = constantBuffer (1, testBlock, 0.01f);
        fixture.node.processAudioBuffer (first);

        // Raised from -20 dB, the ceiling would otherwise glide up over 12 ms.
        setParameter (fixture.node, "ceiling", -1.0f);

        if (flush)
            fixture.node.flushPendingParameterChangesForRender();

        const float level = dbToAmplitude (-3.0f);
        auto second = constantBuffer (1, testBlock, level);
        fixture.node.processAudioBuffer (second);

        // Output frame 300 carries input frame 60 of this block, as the delay is 240. The 12 ms
        // glide takes 576 frames, longer than the block, so without the flush the ceiling is still
        // on its way up at that point.
        if (flush)
            EXPECT_NEAR (second.getSample (0, 300), level, 1.0e-5f) << "below the new ceiling from the first frame";
        else
            EXPECT_LT (second.getSample (0, 300), 0.5f * level) << "the glide still holds the level down";
    }
}

//==============================================================================
TEST (LumoraLimiterNodeTests, SlidingWindowMaxMatchesABruteForceWindow)
{
    juce::Random random (17);

    for (const int window : { 1, 7, 240, 1024 })
    {
        SCOPED_TRACE (testing::Message() << "window " << window);
        // The template argument is the capacity, and the largest window tested uses all of it.
        SlidingWindowMaxT<1024> queue;
        queue.setWindowLength (window);
        std::vector<float> values;

        // Indices beyond the 32-bit range keep the window exact.
        const std::int64_t first = (std::int64_t (1) << 31) - 1500;

        for (int i = 0; i < 4000; ++i)
        {
            values.push_back (random.nextFloat());
            const float got = queue.push (values.back(), first + i);

            // Starting from zero is fine because nextFloat returns values from 0 up to but not
            // including 1. The window covers the newest value and the window - 1 before it; with a
            // length of 7 at i = 10 it spans 4 to 10.
            float expected = 0.0f;
            for (int k = std::max (0, i - window + 1); k <= i; ++k)
                expected = std::max (expected, values[(size_t) k]);

            ASSERT_EQ (got, expected) << i;
            // The queue may hold fewer entries than the window but not more, which keeps it inside
            // its fixed capacity.
            ASSERT_LE (queue.size(), window);
        }

        // A jump of the index by the window length empties it.
        EXPECT_EQ (queue.push (0.0f, first + 4000 + window), 0.0f);
    }
}

TEST (LumoraLimiterNodeTests, NoisePeaksNeverLeaveTheBound)
{
    // Fifty seeds, three ceilings and auto gain off or on make 300 limiters, each with its own
    // state and a repeatable noise sequence.
    for (int seed = 0; seed < 50; ++seed)
    {
        for (const float ceiling : { -0.3f, -6.0f, -12.0f })
        {
            for (const bool autoGain : { false, true })
            {
                SCOPED_TRACE (testing::Message() << "seed " << seed << ", ceiling " << ceiling << ", auto " << autoGain);
                PreparedLimiter fixture (ceiling);
                // With auto gain the ceiling is lifted back to 0 dB, for example -6 + 6, so the
                // bound becomes 1.0. It is switched on after the preparation, so the check covers
                // the gain ramp as well.
                setParameter (fixture.node, "autoGain", autoGain ? 1.0f : 0.0f);
                // The ceiling as the parameter holds it, after its normalised round trip.
                const double bound = autoGain ? 1.0 : std::pow (10.0, (double) raw (fixture.node, "ceiling").load() / 20.0);
                juce::Random random (seed * 7 + 1);

                float peak = 0.0f;

                // Keeps the highest peak over the blocks, so one comparison at the end covers the
                // complete run.
                auto runBlock = [&] (int frames)
                {
                    juce::AudioBuffer<float> block (2, frames);
                    lumora::test::fillNoise (block, random, 4.0f);
                    fixture.node.processAudioBuffer (block);
                    peak = std::max (peak, lumora::test::peakOf (block, 0, frames));
                };

                // nextInt returns 0 to 8191, so adding one gives lengths from 1 to 8192. Irregular
                // sizes, most of them beyond the prepared 512, put the block seams at arbitrary
                // places in the look-ahead.
                for (int i = 0; i < 6; ++i)
                    runBlock (1 + random.nextInt (8192));

                runBlock (40000);
                ASSERT_LE ((double) peak, bound);
            }
        }
    }
}

//==============================================================================
namespace
{
/** A limiter prepared with true peak on for the given channel count. */
struct TruePeakLimiter
{
    // The switch and the channel count are in place before the preparation, so the latency read
    // straight afterwards already reflects whether true peak is engaged.
    explicit TruePeakLimiter (int channels, float ceilingDb = -0.3f) : node (1)
    {
        setParameter (node, "ceiling", ceilingDb);
        setParameter (node, "truePeak", 1.0f);
        node.updateChannelConfiguration (channels, channels);
        node.performCommonPreparation (testRate, testBlock);
    }

    LumoraLimiterNode node;
};
} // namespace

TEST (LumoraLimiterNodeTests, TruePeakEngagesUpToEightChannelsAndAddsItsLatency)
{
    TruePeakLimiter stereo (2);
    EXPECT_TRUE (stereo.node.isTruePeakEngaged());
    const int oversamplerLatency = stereo.node.getDetectionOversampler().getLatencySamples()
                                   + stereo.node.getClipOversampler().getLatencySamples();
    // Without this check, the sum below would also hold if the oversamplers reported no latency at
    // all.
    EXPECT_GT (oversamplerLatency, 0);
    EXPECT_EQ (stereo.node.getLatencySamples(), 240 + oversamplerLatency);

    // With nine channels the parameter is still on, but the node falls back to sample peaks and to
    // the plain look-ahead latency.
    TruePeakLimiter wide (9);
    EXPECT_FALSE (wide.node.isTruePeakEngaged());
    EXPECT_EQ (wide.node.getLatencySamples(), 240);
}

TEST (LumoraLimiterNodeTests, TruePeakCatchesPeaksBetweenSamples)
{
    // A tone at a quarter of the rate, sampled 45 degrees off its crests: every
    // sample sits at 0.707 of the true peak.
    auto makeTone = []
    {
        juce::AudioBuffer<float> tone (2, 16 * testBlock);

        for (int s = 0; s < tone.getNumSamples(); ++s)
            for (int ch = 0; ch < 2; ++ch)
                tone.setSample (ch, s, std::sin (juce::MathConstants<float>::halfPi * (float) s + juce::MathConstants<float>::pi / 4.0f));

        return tone;
    };

    // The ceiling lies between the two readings of the tone: its samples peak at 0.707, about -3
    // dB, and its crests at 0 dB. The plain limiter therefore sees nothing to reduce, while true
    // peak sees 2 dB too much. The knee is off so that it cannot reduce the samples 1 dB under the
    // ceiling.
    PreparedLimiter plain (-2.0f);
    setParameter (plain.node, "knee", 0.0f);
    auto plainOut = makeTone();
    plain.run (plainOut);

    TruePeakLimiter truePeak (2, -2.0f);
    setParameter (truePeak.node, "knee", 0.0f);
    auto truePeakOut = makeTone();
    lumora::test::processInBlocks (truePeakOut, testBlock, [&] (auto& block) { truePeak.node.processAudioBuffer (block); });

    // Two samples a quarter period apart give the tone's true amplitude.
    auto trueAmplitudeDb = [] (const juce::AudioBuffer<float>& buffer)
    {
        float amplitude = 0.0f;

        // For this tone neighbouring samples are a sine and a cosine of the same phase, so their
        // hypotenuse is the amplitude wherever the sampling falls. Only the last four blocks
        // count, when the gain has settled, and the loop ends one frame early because it reads s +
        // 1.
        for (int s = buffer.getNumSamples() - 4 * testBlock; s < buffer.getNumSamples() - 1; ++s)
            amplitude = std::max (amplitude, std::hypot (buffer.getSample (0, s), buffer.getSample (0, s + 1)));

        return amplitudeToDb (amplitude);
    };

    EXPECT_GT (trueAmplitudeDb (plainOut), -0.1f) << "sample peaks below the ceiling pass the plain limiter";
    EXPECT_LT (trueAmplitudeDb (truePeakOut), -1.9f) << "true peak holds the crests between the samples";
    EXPECT_GT (truePeak.node.getGainReduction(), 0.15f);
}

TEST (LumoraLimiterNodeTests, TruePeakOutputIsAlignedWithTheReportedLatency)
{
    TruePeakLimiter fixture (2, -0.3f);
    const int latency = fixture.node.getLatencySamples();

    // Smooth, quiet noise: no reduction, so the output is the input through the filters.
    juce::AudioBuffer<float> input (2, 16 * testBlock);
    juce::Random random (21);
    float state = 0.0f;

    for (int s = 0; s < input.getNumSamples(); ++s)
    {
        // The feedback smooths the noise and bounds it: 0.02 / (1 - 0.9) = 0.2, about -14 dB, far
        // under the ceiling.
        state = 0.9f * state + 0.02f * (2.0f * random.nextFloat() - 1.0f);
        input.setSample (0, s, state);
        input.setSample (1, s, state);
    }

    juce::AudioBuffer<float> output (input);
    lumora::test::processInBlocks (output, testBlock, [&] (auto& block) { fixture.node.processAudioBuffer (block); });

    int bestLag = -1;
    double best = -1.0;

    // Correlates the output with the input at each candidate delay; the largest sum marks the real
    // one. The search runs 63 frames past the reported latency, so a delay that is longer than
    // reported is found too.
    for (int lag = 0; lag < latency + 64; ++lag)
    {
        double sum = 0.0;

        // Starting at latency + 64 keeps s - lag positive for the largest lag and skips the
        // stretch in which the output is still filling up.
        for (int s = latency + 64; s < input.getNumSamples(); ++s)
            sum += (double) output.getSample (0, s) * input.getSample (0, s - lag);

        if (sum > best)
        {
            best = sum;
            bestLag = lag;
        }
    }

    // One frame of tolerance is left for the filters, whose delay need not be a whole number of
    // frames.
    EXPECT_NEAR (bestLag, latency, 1);
}

//==============================================================================
TEST (LumoraLimiterNodeTests, GraphEntryBlendsAgainstTheDelayedDrySignal)
{
    struct Case
    {
        const char* name;
        float mix;
        bool bypassed;
        int impulseAt;
    };

    // The impulse enters at frame 0, so the position where it comes out is the delay. A fully dry
    // mix takes no delay, while bypass keeps the full 240 frames, so toggling it does not shift
    // the signal in time.
    const Case cases[] = {
        { "fully dry passes undelayed", 0.0f, false, 0 },
        { "fully wet is delayed by the look-ahead", 1.0f, false, 240 },
        { "half and half stay aligned", 0.5f, false, 240 },
        { "bypass delays by the latency", 1.0f, true, 240 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        lumora::graph::NodeGraph graph;
        auto sourceBlock = constantBuffer (2, testBlock, 0.0f);
        sourceBlock.setSample (0, 0, 0.25f);
        lumora::test::FixedOutputNode source (sourceBlock);
        // The source is set up and processed first, so that its block is ready when the limiter
        // under test reads its input.
        source.initialise ({ testRate, testBlock, graph });
        source.prepareForNextBlock();
        static_cast<lumora::graph::Node&> (source).process (testBlock, { 0, testBlock });

        LumoraLimiterNode node (1);
        setParameter (node, "mix", c.mix);
        // The node receives a pointer to the source. The source is declared earlier in the same
        // scope and so is destroyed after the node.
        node.setResolvedInputs ({ &source }, 1);
        node.prepareToPlay ({ testRate, testBlock, graph });
        ASSERT_TRUE (node.isProcessingPrepared());

        if (c.bypassed)
            node.setBypass (true);

        auto out = constantBuffer (2, testBlock, 0.0f);
        processAsGraphEntry (node, out);

        // At half mix the dry and wet parts each bring 0.125. They only add up to 0.25 if the dry
        // path is delayed by exactly the look-ahead; otherwise two smaller impulses would appear.
        EXPECT_NEAR (out.getSample (0, c.impulseAt), 0.25f, 1.0e-6f);
        EXPECT_NEAR (lumora::test::peakOf (out, 0, testBlock), 0.25f, 1.0e-6f) << "one impulse, nowhere else";
    }
}
