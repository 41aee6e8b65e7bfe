/*
 * Checks the compressor's levels, make-up, channel linking, detectors, glides, limits and meters
 * against hand-worked numbers, then its whole output against a second implementation.
 * PreparedCompressor applies settings before preparing a node, so blocks can be fed at once and
 * processed in place. Expected levels come from literal values in the case tables or from
 * expectedCompressorGainDb. ReferenceCompressor reads its settings from a configured node and
 * processes the same level staircase. That comparison is exact with the node's own decibel
 * conversions and within a relative bound with the libm ones.
 */
#include <gtest/gtest.h>

#include "Support/DynamicsTestSignals.h"
#include "Support/NodeTestRunners.h"
#include "lumora_core/Models/LumoraNodes/LumoraCompressorNode.h"
#include "lumora_core/dsp/DecibelConversion.h"
#include "lumora_core/utils/LumoraLogging.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

using LumoraNodes::LumoraCompressorNode;
using LumoraNodes::MacroBindability;
using LumoraNodes::MacroParamClass;
using LumoraNodes::MacroSafety;
using lumora::test::amplitudeToDb;
using lumora::test::constantBuffer;
using lumora::test::dbToAmplitude;
using lumora::test::processAsGraphEntry;

namespace
{
constexpr double testRate = 44100.0;
constexpr int testBlock = 512;

// The defaults give a hard knee at -20 dB and 4:1, so a 0 dB level loses 20 * (1 - 1/4) = 15 dB.
// Many expected values below rest on these defaults, so changing one of them changes those numbers
// too.
struct Settings
{
    float threshold = -20.0f;
    float ratio = 4.0f;
    float knee = 0.0f;
    float makeup = 0.0f;
    bool autoMakeup = false;
    bool link = true;
    int detection = 0;
};

/** A compressor with the settings, prepared (so they apply without a glide). */
struct PreparedCompressor
{
    // The setters and the channel configuration run before the preparation. The -20 dB given to
    // the node's constructor is replaced by s.threshold. Attack and release are not part of
    // Settings, so tests that need particular times set them on the node and prepare it again.
    explicit PreparedCompressor (const Settings& s, int channels = 2) : node (7, -20.0f)
    {
        node.setThreshold (s.threshold);
        node.setRatio (s.ratio);
        node.setKneeWidth (s.knee);
        node.setMakeupGain (s.makeup);
        node.setAutoMakeup (s.autoMakeup);
        node.setChannelLink (s.link);
        node.setDetectionMode (s.detection);
        node.updateChannelConfiguration (channels, channels);
        node.performCommonPreparation (testRate, testBlock);
    }

    /** Processes `blocks` blocks of a DC level and returns the last one. */
    juce::AudioBuffer<float> runConstant (int channels, float value, int blocks)
    {
        return lumora::test::runConstantBlocks (node, channels, testBlock, value, blocks);
    }

    LumoraCompressorNode node;
};
} // namespace

TEST (LumoraCompressorNodeTests, SettledLevelsFollowTheStaticCurve)
{
    // The input level is in dBFS and the expected gain is in dB relative to that input, with
    // make-up at zero in each case.
    struct Case
    {
        const char* name;
        Settings settings;
        float inputDb;
        float expectedGainDb;
    };

    Settings knee10;
    knee10.knee = 10.0f;
    Settings unity;
    unity.ratio = 1.0f;

    // With slope 1 - 1/4 = 0.75, an input of -10 dB is 10 dB over and gives -7.5 dB. With a 10 dB
    // knee at the threshold, the curve gives -0.75 * 5 * 5 / 20 = -0.9375 dB. At -25 dB the level
    // sits exactly on the lower knee edge, where the quadratic part is also zero.
    const Case cases[] = {
        { "hard knee above threshold", Settings {}, -10.0f, -7.5f },
        { "hard knee below threshold", Settings {}, -30.0f, 0.0f },
        { "soft knee at threshold", knee10, -20.0f, -0.9375f },
        { "soft knee below its span", knee10, -25.0f, 0.0f },
        { "soft knee above its span", knee10, -10.0f, -7.5f },
        { "ratio 1", unity, -3.0f, 0.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        PreparedCompressor fixture (c.settings);
        const float input = dbToAmplitude (c.inputDb);
        const auto out = fixture.runConstant (2, input, 4);

        // The last of 4 * 512 = 2048 samples is measured, divided by the input, so only the gain
        // remains. Both channels carry the same level and must get the same gain.
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_NEAR (amplitudeToDb (out.getSample (ch, testBlock - 1) / input), c.expectedGainDb, 1.0e-3f);

        EXPECT_NEAR (fixture.node.getGainReductionDb(), c.expectedGainDb, 1.0e-3f);
        EXPECT_NEAR (fixture.node.getLastSampleGainDb(), c.expectedGainDb, 1.0e-3f);
    }
}

TEST (LumoraCompressorNodeTests, AutomaticMakeupAndItsLimit)
{
    // The automatic part and the applied total are checked separately, because the automatic value
    // is still reported when it is switched off.
    struct Case
    {
        const char* name;
        Settings settings;
        float expectedAutoDb;
        float expectedTotalDb;
    };

    Settings plain;
    plain.autoMakeup = true;
    Settings extreme;
    extreme.threshold = -60.0f;
    extreme.ratio = 100.0f;
    extreme.autoMakeup = true;
    Settings extremeWithMakeup = extreme;
    extremeWithMakeup.makeup = 24.0f;
    Settings off = extreme;
    off.autoMakeup = false;

    // The automatic make-up undoes the curve's gain at 0 dB: 20 * 0.75 = 15 dB, and 60 * 0.99 =
    // 59.4 dB. Adding 24 dB to the latter would make 83.4 dB, which is held at 60 dB. The last
    // case still reports 59.4 dB but applies none of it.
    const Case cases[] = {
        { "-20 dB at 4:1", plain, 15.0f, 15.0f },
        { "-60 dB at 100:1", extreme, 59.4f, 59.4f },
        { "with 24 dB make-up the total is limited", extremeWithMakeup, 59.4f, 60.0f },
        { "switched off", off, 59.4f, 0.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        PreparedCompressor fixture (c.settings);
        EXPECT_NEAR (fixture.node.getAutoMakeupDb(), c.expectedAutoDb, 1.0e-3f);

        // A level far below every threshold: only the make-up acts on it.
        const float input = dbToAmplitude (-90.0f);
        const auto out = fixture.runConstant (1, input, 2);
        EXPECT_NEAR (amplitudeToDb (out.getSample (0, testBlock - 1) / input), c.expectedTotalDb, 2.0e-3f);
    }
}

TEST (LumoraCompressorNodeTests, LinkedChannelsShareOneGainUnlinkedKeepTheirOwn)
{
    // Channel 0 is 20 dB over the threshold and channel 1 is 20 dB under it. Linked, the louder
    // channel decides the gain for both, and unlinked, the quiet one keeps 0 dB.
    for (const bool linked : { true, false })
    {
        SCOPED_TRACE (linked ? "linked" : "unlinked");
        Settings settings;
        settings.link = linked;
        PreparedCompressor fixture (settings);

        juce::AudioBuffer<float> out;

        for (int i = 0; i < 3; ++i)
        {
            // Refilled on each pass because processing is in place; without this, the second pass
            // would compress the output of the first.
            out = constantBuffer (2, testBlock, 0.0f);
            juce::FloatVectorOperations::fill (out.getWritePointer (0), 1.0f, testBlock);  // 0 dB
            juce::FloatVectorOperations::fill (out.getWritePointer (1), 0.01f, testBlock); // -40 dB
            fixture.node.processAudioBuffer (out);
        }

        EXPECT_NEAR (amplitudeToDb (out.getSample (0, testBlock - 1)), -15.0f, 1.0e-3f);
        EXPECT_NEAR (amplitudeToDb (out.getSample (1, testBlock - 1) / 0.01f), linked ? -15.0f : 0.0f, 1.0e-3f);
        // The reported reduction is the deepest of the channels' gains, so it stays at -15 dB even
        // when the unlinked second channel is not reduced at all.
        EXPECT_NEAR (fixture.node.getGainReductionDb(), -15.0f, 1.0e-3f);
    }
}

TEST (LumoraCompressorNodeTests, RmsModeConvergesToTheAmplitude)
{
    Settings settings;
    settings.detection = 1;
    settings.ratio = 1.0f;
    PreparedCompressor fixture (settings, 1);
    // 20 blocks of 512 samples last about 232 ms. That is roughly 23 times the 10 ms averaging
    // time the reference uses for this mode, so the mean square has settled at 0.25 and its root
    // at 0.5.
    fixture.runConstant (1, 0.5f, 20);

    EXPECT_EQ (fixture.node.getDetectionMode(), 1);
    EXPECT_NEAR ((float) std::sqrt (fixture.node.getChannelState (0).meanSquare), 0.5f, 1.0e-4f);
}

TEST (LumoraCompressorNodeTests, NonFiniteSamplesLeaveAsZero)
{
    // The bad samples sit at different positions in the two channels, and the channels are linked,
    // so one bad sample could spoil the shared gain for both.
    PreparedCompressor fixture (Settings {});
    auto buffer = constantBuffer (2, testBlock, 0.5f);
    buffer.setSample (0, 10, std::numeric_limits<float>::quiet_NaN());
    buffer.setSample (1, 20, std::numeric_limits<float>::infinity());
    fixture.node.processAudioBuffer (buffer);

    EXPECT_EQ (buffer.getSample (0, 10), 0.0f);
    EXPECT_EQ (buffer.getSample (1, 20), 0.0f);

    for (int ch = 0; ch < 2; ++ch)
        for (int s = 0; s < testBlock; ++s)
            ASSERT_TRUE (std::isfinite (buffer.getSample (ch, s)));

    // The sample right after the NaN must still be audible. A NaN kept in the detector or envelope
    // would reach it, and silence from there on would pass the finite check above but fail here.
    EXPECT_GT (buffer.getSample (0, 11), 0.0f);
}

TEST (LumoraCompressorNodeTests, ChannelsFromTheSeventeenthPassUnchangedWithAnAssertion)
{
    PreparedCompressor fixture (Settings {});
    const int before = lumora::logging::getFailedAssertionCount();
    // Index 15 is the last channel that is compressed and index 16 is the first that passes
    // through. One call with 17 channels raises the failed assertion count by exactly one, not
    // once per sample.
    auto buffer = constantBuffer (17, testBlock, 1.0f);
    fixture.node.processAudioBuffer (buffer);

    EXPECT_EQ (lumora::logging::getFailedAssertionCount(), before + 1);
    EXPECT_EQ (buffer.getSample (16, testBlock - 1), 1.0f);
    EXPECT_NEAR (amplitudeToDb (buffer.getSample (15, testBlock - 1)), -15.0f, 1.0e-3f);
}

TEST (LumoraCompressorNodeTests, ChangesJumpBeforeTheFirstBlockAndGlideAfterIt)
{
    PreparedCompressor fixture (Settings {});
    auto& node = fixture.node;
    const auto& smoothing = node.getSmoothedParameters();
    const int key = node.getThresholdKey();

    EXPECT_FALSE (node.hasProcessingStarted());
    // No block has been processed yet, so this change takes effect at once although the node is
    // already prepared.
    node.setThreshold (-30.0f);
    fixture.runConstant (2, 0.1f, 1);
    EXPECT_TRUE (node.hasProcessingStarted());
    EXPECT_EQ (smoothing.getCurrentValue (key), -30.0f) << "a change before the first block jumps";
    EXPECT_FALSE (smoothing.isSmoothing (key));

    // 12 ms at 44100 Hz is 529 samples; the value in use moves once per 32 frames.
    node.setThreshold (-40.0f);
    fixture.runConstant (2, 0.1f, 1);
    EXPECT_TRUE (smoothing.isSmoothing (key));
    // After 512 of 529 samples the glide has covered about 96.8 percent of the 10 dB, which puts
    // the threshold near -39.68 dB. 512 is a whole number of 32-frame steps, so the value in use
    // is up to date at the block end.
    EXPECT_NEAR (smoothing.getCurrentValue (key), -30.0f - 10.0f * 512.0f / 529.0f, 1.0e-3f);

    // 32 more frames bring the total to 544, past the 529 the glide needs, so the value must land
    // exactly on the target and not merely close to it.
    juce::AudioBuffer<float> tail = constantBuffer (2, 32, 0.1f);
    node.processAudioBuffer (tail);
    EXPECT_FALSE (smoothing.isSmoothing (key));
    EXPECT_EQ (smoothing.getCurrentValue (key), -40.0f);
}

TEST (LumoraCompressorNodeTests, SettersLimitTheirValues)
{
    LumoraCompressorNode node (1, -20.0f);

    node.setRatio (250.0f);
    EXPECT_EQ (node.getRatio(), 100.0f);
    node.setKneeWidth (-3.0f);
    EXPECT_EQ (node.getKneeWidth(), 0.0f);
    node.setThreshold (5.0f);
    EXPECT_EQ (node.getThreshold(), 0.0f);
    node.setAttack (0.0f);
    EXPECT_FLOAT_EQ (node.getAttack(), 0.01f);

    for (const int mode : { 5, -1 })
    {
        // Set back to 0 first, so that the 1 read below comes from this call and not from the
        // previous pass. Both values outside 0 and 1 select mode 1, the negative one included.
        node.setDetectionMode (0);
        node.setDetectionMode (mode);
        EXPECT_EQ (node.getDetectionMode(), 1) << mode;
    }

    // The constructor limits the threshold to -60..0 dB as well, without going through a setter in
    // the test.
    EXPECT_EQ (LumoraCompressorNode (1, -70.0f).getThreshold(), -60.0f);
    EXPECT_EQ (LumoraCompressorNode (1, 5.0f).getThreshold(), 0.0f);
}

TEST (LumoraCompressorNodeTests, IdentityClassificationAndBypassMeters)
{
    LumoraCompressorNode node (7, -20.0f);
    EXPECT_EQ (node.getDescription(), "Professional Compressor (ID: 7)");
    EXPECT_EQ (node.getNodeTypeName(), "Compressor");
    EXPECT_EQ (node.getLatencySamples(), 0);

    // The three continuous settings may be driven by macros in real time, while the two switches
    // may not be bound and are for rendering only.
    const std::pair<const char*, MacroParamClass> classes[] = {
        { "kneeWidth", { MacroBindability::Bindable, MacroSafety::RtSafe } },
        { "threshold", { MacroBindability::Bindable, MacroSafety::RtSafe } },
        { "mix", { MacroBindability::Bindable, MacroSafety::RtSafe } },
        { "autoMakeup", { MacroBindability::NotBindable, MacroSafety::RenderOnly } },
        { "channelLink", { MacroBindability::NotBindable, MacroSafety::RenderOnly } },
    };

    for (const auto& [id, expected] : classes)
        EXPECT_TRUE (node.classifyParameter (id) == expected) << id;

    PreparedCompressor fixture (Settings {});
    // Moves the meters away from their resting values first; otherwise the reset checked after the
    // bypass could not be told from a meter that never moved.
    fixture.runConstant (2, 1.0f, 2);
    EXPECT_LT (fixture.node.getGainReductionDb(), -1.0f);
    EXPECT_GT (fixture.node.getOutputLevelDb(), -60.0f);

    fixture.node.setBypass (true);
    // The bypass request is applied by this separate call, and the meters are read after it: no
    // reduction is 0 dB, and the output meter rests at its -60 dB floor.
    fixture.node.applyPendingBypassChanges();
    EXPECT_EQ (fixture.node.getGainReductionDb(), 0.0f);
    EXPECT_EQ (fixture.node.getOutputLevelDb(), -60.0f);
}

TEST (LumoraCompressorNodeTests, GraphEntryClearsTheOutputWithoutAnInput)
{
    PreparedCompressor fixture (Settings {});
    // The buffer starts at 0.7 rather than silence, so a node that left it untouched would fail
    // the peak check.
    auto out = constantBuffer (2, testBlock, 0.7f);
    processAsGraphEntry (fixture.node, out);

    EXPECT_EQ (lumora::test::peakOf (out, 0, testBlock), 0.0f);
    EXPECT_EQ (fixture.node.getInputLevelDb(), -60.0f) << "the meters keep their values";
}

//==============================================================================
namespace
{
/** The compressor's static curve, written out independently of the node. */
float expectedCompressorGainDb (float levelDb, float threshold, float ratio, float knee)
{
    const float slope = 1.0f - 1.0f / ratio;
    const float over = levelDb - threshold;

    if (knee < 0.01f)
        return over > 0.0f ? -slope * over : 0.0f;

    if (over < -knee / 2.0f)
        return 0.0f;

    if (over > knee / 2.0f)
        return -slope * over;

    return -slope * (over + knee / 2.0f) * (over + knee / 2.0f) / (2.0f * knee);
}
} // namespace

TEST (LumoraCompressorNodeTests, SteppedSquareTonesComeOutOnTheStaticCurve)
{
    constexpr double rate = 48000.0;
    constexpr int secondFrames = 48000;
    // Only the last 4800 frames, 0.1 s of each one-second step, are measured, so the change from
    // the previous level has had 0.9 s to settle.
    constexpr int lastFrames = 4800;
    const float steps[] = { -40.0f, -30.0f, -20.0f, -10.0f, 0.0f };

    for (const float knee : { 0.0f, 10.0f })
    {
        SCOPED_TRACE (testing::Message() << "knee " << knee);
        LumoraCompressorNode node (1, -20.0f);
        node.setRatio (4.0f);
        node.setKneeWidth (knee);
        node.setDetectionMode (0);
        node.performCommonPreparation (rate, testBlock);

        // Counts on across the steps so the tone's phase continues, and the node is not rebuilt
        // between steps, so its envelope also carries over from one level to the next.
        long long frame = 0;

        for (const float stepDb : steps)
        {
            juce::AudioBuffer<float> tone (2, secondFrames);
            lumora::test::fillSquare (tone, dbToAmplitude (stepDb), frame, 50);
            frame += secondFrames;
            lumora::test::processInBlocks (tone, testBlock, [&] (auto& block) { node.processAudioBuffer (block); });

            const float measured = amplitudeToDb (lumora::test::peakOf (tone, secondFrames - lastFrames, lastFrames));
            // The 0.1 dB tolerance still separates the two knees: at -20 dB the hard knee leaves
            // the level at -20, the 10 dB knee gives -20.9375.
            EXPECT_NEAR (measured, stepDb + expectedCompressorGainDb (stepDb, -20.0f, 4.0f, knee), 0.1f) << stepDb;
        }
    }
}

namespace
{
/** The compressor written out plainly, sample by sample, for settings that do
    not move: the detector, the envelope, the static curve and the gain in the
    order and float steps the node promises. The per-sample decibels and gains
    are the node's run conversions, or with `libm` the float libm form
    20 log10 (v) and 10^(g * 0.05) (the make-up is the libm form either way,
    as in the node). */
struct ReferenceCompressor
{
    // Each channel has its own detector state. The envelope starts at the -100 dB floor, and
    // `started` records whether the first rise from there has happened.
    struct Channel
    {
        float envelopeDb = -100.0f;
        bool started = false;
        double meanSquare = 0.0;
        float peak = 0.0f;
    };

    static float toDb (float v) { return v > 0.0f ? std::max (20.0f * std::log10 (v), -100.0f) : -100.0f; }
    // -100 dB and below become an exact zero, matching the floor of toDb, so silence converts both
    // ways without a log of zero.
    static float toGain (float g) { return g > -100.0f ? std::pow (10.0f, g * 0.05f) : 0.0f; }
    // The step fraction per sample for a time constant. The time is held to at least one sample:
    // 0.01 ms at 44100 Hz is 0.441 samples and is treated as 1, giving 1 - exp(-1) = 0.632. 1 ms
    // is 44.1 samples and gives about 0.0224.
    static float onePole (float seconds, float fs) { return 1.0f - std::exp (-1.0f / std::max (seconds * fs, 1.0f)); }

    float sampleToDb (float v) const { return libm ? toDb (v) : LumoraDSP::Decibels::levelToDb (v); }
    float sampleToGain (float g) const { return libm ? toGain (g) : LumoraDSP::Decibels::dbToGain (g); }

    // Reads the node's settings once, so it must be built after the last setter call; later
    // changes to the node do not reach it. The automatic make-up is taken from the curve at 0 dB,
    // for example -15 dB for threshold -20 and 4:1, and goes through a gain and back to decibels
    // so its rounding matches. The total is then held to -60..60 dB.
    ReferenceCompressor (const LumoraCompressorNode& node, float fs, bool libmConversions = false)
        : libm (libmConversions), threshold (node.getThreshold()), slope (1.0f - 1.0f / node.getRatio()), knee (node.getKneeWidth()),
          attack (onePole (node.getAttack() * 0.001f, fs)), release (onePole (node.getRelease() * 0.001f, fs)),
          rms (onePole (0.01f, fs)), link (node.getChannelLink()), rmsMode (node.getDetectionMode() == 1)
    {
        const float g = staticGain (0.0f);
        const float autoDb = g <= -100.0f ? 100.0f : -toDb (toGain (g));
        const float total = std::clamp (node.getAutoMakeup() ? node.getMakeupGain() + autoDb : node.getMakeupGain(), -60.0f, 60.0f);
        makeup = toGain (total);
    }

    // Same curve as expectedCompressorGainDb, but the order of the float operations matters here,
    // since the results are compared bit for bit. Rearranging the products or the division can
    // change the last bit. The hard-knee branch also covers knee 0, where a level exactly at the
    // threshold would otherwise divide zero by zero.
    float staticGain (float levelDb) const
    {
        const float over = levelDb - threshold;

        if (knee < 0.01f)
            return over > 0.0f ? -(slope * over) : 0.0f;
        if (over < -knee * 0.5f)
            return 0.0f;
        if (over > knee * 0.5f)
            return -(slope * over);

        const float x = over + knee * 0.5f;
        return slope * (-(x * x) / (2.0f * knee));
    }

    // Returns a linear level and advances the channel's state. A NaN or infinity counts as
    // silence, because once in the mean square or the peak it would never leave.
    float detect (Channel& c, float sample) const
    {
        const float x = std::isfinite (sample) ? std::abs (sample) : 0.0f;

        if (rmsMode)
        {
            c.meanSquare = std::max (0.0, c.meanSquare + (double) rms * ((double) x * x - c.meanSquare));
            return (float) std::sqrt (c.meanSquare);
        }

        // A rise is taken at once, and a fall uses the release coefficient. With 100 ms at 44100
        // Hz, a peak of 1 followed by silence falls to about 0.99977 after one sample.
        c.peak = x > c.peak ? x : std::max (0.0f, c.peak + release * (x - c.peak));
        return c.peak;
    }

    void follow (Channel& c, float levelDb) const
    {
        // The first level above the floor sets the envelope directly, so the start of a signal is
        // not let through while the attack catches up from -100 dB. Leading silence equals the
        // floor and does not use up this jump.
        if (levelDb > c.envelopeDb && ! c.started)
        {
            c.envelopeDb = levelDb;
            c.started = true;
        }
        else
        {
            // Moves a fraction of the distance in dB: from -20 towards -10 with a 1 ms attack at
            // 44100 Hz, the first sample adds about 0.22 dB.
            c.envelopeDb += (levelDb > c.envelopeDb ? attack : release) * (levelDb - c.envelopeDb);
        }
    }

    // Takes at most two channels, the size of `channels`, and works in place. Each frame goes
    // through detector, decibels, envelope, curve and gain before the next frame is read.
    void process (juce::AudioBuffer<float>& buffer)
    {
        const juce::ScopedNoDenormals noDenormals;

        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            if (link)
            {
                // Linked channels each keep their own detector, but the loudest result alone
                // drives the envelope of channel 0, and the other envelope stays unused. The whole
                // frame is detected before any sample is overwritten.
                float level = 0.0f;

                for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                    level = std::max (level, detect (channels[(size_t) ch], buffer.getSample (ch, i)));

                follow (channels[0], sampleToDb (level));
                // Make-up times gain is formed first and then multiplied by the sample, the same
                // order as in the unlinked branch; another order could round differently.
                const float factor = makeup * sampleToGain (staticGain (channels[0].envelopeDb));

                for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                {
                    const float s = buffer.getSample (ch, i);
                    buffer.setSample (ch, i, std::isfinite (s) ? factor * s : 0.0f);
                }
            }
            else
            {
                for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                {
                    auto& c = channels[(size_t) ch];
                    const float s = buffer.getSample (ch, i);
                    follow (c, sampleToDb (detect (c, s)));
                    buffer.setSample (ch, i, std::isfinite (s) ? makeup * sampleToGain (staticGain (c.envelopeDb)) * s : 0.0f);
                }
            }
        }
    }

    bool libm;
    float threshold, slope, knee, attack, release, rms, makeup = 1.0f;
    bool link, rmsMode;
    std::array<Channel, 2> channels {};
};

/** Stereo sine bursts stepping from -120 dBFS up to +12 dBFS in 6 dB steps and
    back down, the right channel 5 dB below the left, with a NaN and an infinity. */
juce::AudioBuffer<float> levelStaircase()
{
    constexpr int stepFrames = 1536;
    std::vector<float> levelsDb;

    // Going up gives 23 levels and coming down in 18 dB steps gives 8, so the buffer has 31 * 1536
    // = 47616 frames. The way up exercises the attack, and the larger drops exercise the release.
    for (float db = -120.0f; db <= 12.0f; db += 6.0f)
        levelsDb.push_back (db);
    for (float db = 6.0f; db >= -120.0f; db -= 18.0f)
        levelsDb.push_back (db);

    juce::AudioBuffer<float> buffer (2, (int) levelsDb.size() * stepFrames);

    for (int i = 0; i < buffer.getNumSamples(); ++i)
    {
        const float amplitude = std::pow (10.0f, levelsDb[(size_t) (i / stepFrames)] / 20.0f);
        // The sine argument uses the overall frame index, so the phase runs on across level steps.
        // The factor 0.56234 on the right is -5 dB, and the different frequencies make the louder
        // channel change from frame to frame.
        buffer.setSample (0, i, amplitude * (float) std::sin (0.031 * i));
        buffer.setSample (1, i, 0.56234f * amplitude * (float) std::sin (0.047 * i + 1.0));
    }

    // Step 20 is the 0 dB level and step 21 the +6 dB one, so both bad samples fall where the
    // compressor is working. Moving the level list moves these positions too.
    buffer.setSample (0, 20 * stepFrames + 17, std::numeric_limits<float>::quiet_NaN());
    buffer.setSample (1, 21 * stepFrames + 3, std::numeric_limits<float>::infinity());
    return buffer;
}

// Attack and release are kept beside Settings because PreparedCompressor does not set them.
struct ReferenceCase
{
    const char* name;
    Settings settings;
    float attackMs, releaseMs;
};

/** Settings over the whole range: the benchmark chain's, the extremes of each
    setting, both detectors, linked and unlinked. */
std::vector<ReferenceCase> referenceCases()
{
    Settings chainLike;
    chainLike.threshold = -18.0f;
    chainLike.ratio = 3.0f;
    Settings deepest;
    deepest.threshold = -60.0f;
    deepest.ratio = 100.0f;
    Settings topThreshold;
    topThreshold.threshold = 0.0f;
    topThreshold.ratio = 1.0f;
    topThreshold.makeup = 24.0f;
    Settings widestKnee;
    widestKnee.knee = 30.0f;
    widestKnee.autoMakeup = true;
    Settings tinyKnee;
    // Below the 0.01 dB limit, so it must follow the hard-knee branch although the knee is not
    // zero.
    tinyKnee.knee = 0.005f;
    Settings unlinkedRms;
    unlinkedRms.link = false;
    unlinkedRms.detection = 1;
    unlinkedRms.knee = 6.0f;
    Settings linkedRms;
    linkedRms.detection = 1;
    linkedRms.ratio = 100.0f;
    linkedRms.makeup = -24.0f;
    Settings unlinkedPeak;
    unlinkedPeak.link = false;
    unlinkedPeak.threshold = -40.0f;
    unlinkedPeak.ratio = 8.0f;

    return {
        { "the benchmark chain's settings", chainLike, 1.0f, 100.0f },
        { "threshold -60, ratio 100, fastest attack and release", deepest, 0.01f, 1.0f },
        { "threshold 0, ratio 1, +24 dB make-up", topThreshold, 1.0f, 100.0f },
        { "30 dB knee with automatic make-up, slowest attack and release", widestKnee, 100.0f, 5000.0f },
        { "knee below the hard-knee cut", tinyKnee, 1.0f, 100.0f },
        { "unlinked RMS, 6 dB knee", unlinkedRms, 5.0f, 50.0f },
        { "linked RMS, ratio 100, -24 dB make-up", linkedRms, 0.01f, 5000.0f },
        { "unlinked peak", unlinkedPeak, 100.0f, 1.0f },
    };
}
} // namespace

TEST (LumoraCompressorNodeTests, OutputIsBitForBitThatOfAPlainReferenceOverLevelsAndSettings)
{
    const auto cases = referenceCases();
    const auto input = levelStaircase();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        PreparedCompressor fixture (c.settings);
        fixture.node.setAttack (c.attackMs);
        fixture.node.setRelease (c.releaseMs);
        // Prepared again so the new attack and release are in force from the first sample, before
        // the reference reads them through the getters.
        fixture.node.performCommonPreparation (testRate, testBlock);

        ReferenceCompressor reference (fixture.node, (float) testRate);
        auto expected = input;
        reference.process (expected);

        int mismatches = 0;
        int compressedSamples = 0;

        for (int start = 0; start < input.getNumSamples(); start += testBlock)
        {
            // The staircase is exactly 93 blocks of 512, so this keeps the last block in range
            // only if either length changes.
            const int n = std::min (testBlock, input.getNumSamples() - start);
            juce::AudioBuffer<float> block (2, n);

            for (int ch = 0; ch < 2; ++ch)
                block.copyFrom (ch, 0, input, ch, start, n);

            fixture.node.processAudioBuffer (block);

            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < n; ++i)
                {
                    const float want = expected.getSample (ch, start + i);
                    const float got = block.getSample (ch, i);
                    const float in = input.getSample (ch, start + i);

                    // Counted rather than asserted, so a difference gives one number per case
                    // instead of a failure per sample. A NaN on either side never compares equal
                    // and counts as a mismatch.
                    mismatches += got == want ? 0 : 1;
                    // Infinite and NaN inputs are left out, since an infinite input with a zero
                    // output would otherwise count as compressed.
                    compressedSamples += std::isfinite (in) && std::abs (want) < 0.999f * std::abs (in) ? 1 : 0;
                }
        }

        EXPECT_EQ (mismatches, 0);
        // The published gain is the last frame's: the linked gain, or the smaller channel gain.
        const auto gainOf = [&reference] (int ch)
        { return reference.sampleToGain (reference.staticGain (reference.channels[(size_t) ch].envelopeDb)); };
        const float lastGain = c.settings.link ? gainOf (0) : std::min (gainOf (0), gainOf (1));
        // The gain is recomputed from the envelope left after the last frame. It leaves out the
        // make-up, so the +24 dB and automatic make-up cases must not show it here.
        EXPECT_EQ (fixture.node.getLastSampleGainDb(), ReferenceCompressor::toDb (lastGain));

        // The staircase reaches above every threshold here, so the comparison covers gain reduction.
        if (c.settings.ratio > 1.0f)
        {
            EXPECT_GT (compressedSamples, 1000);
        }
    }
}

TEST (LumoraCompressorNodeTests, OutputStaysWithinAFewUlpOfTheLibmForm)
{
    // The node's decibels and gains are the run conversions (within 1 ulp of
    // the exact values); the float libm form rounds twice and takes 10^(g * 0.05)
    // of a rounded product. The envelope carries such differences along, so
    // the bound is on the output sample as a whole: 3 parts in 10^6 of the
    // reference sample (the cases reach 1.4e-6 at most, with 100 dB of gain
    // reduction, where the rounded product g * 0.05 alone moves the libm gain
    // by several ulp).
    const auto input = levelStaircase();
    std::int64_t identical = 0, total = 0;

    for (const auto& c : referenceCases())
    {
        SCOPED_TRACE (c.name);
        PreparedCompressor fixture (c.settings);
        fixture.node.setAttack (c.attackMs);
        fixture.node.setRelease (c.releaseMs);
        fixture.node.performCommonPreparation (testRate, testBlock);

        ReferenceCompressor libmReference (fixture.node, (float) testRate, true);
        auto expected = input;
        libmReference.process (expected);

        auto output = input;
        lumora::test::processInBlocks (output, testBlock, [&] (auto& block) { fixture.node.processAudioBuffer (block); });

        double worst = 0.0;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < input.getNumSamples(); ++i)
            {
                const float want = expected.getSample (ch, i);
                const float got = output.getSample (ch, i);
                // Zero must match zero exactly, because a relative error has no meaning there. The
                // first left sample, sin(0), is such a zero, and so are the two replaced bad
                // samples.
                ASSERT_EQ (want == 0.0f, got == 0.0f) << "silence stays silence, at " << i;
                if (want != 0.0f)
                    worst = std::max (worst, std::abs ((double) got - want) / std::abs ((double) want));
                identical += got == want ? 1 : 0;
                ++total;
            }

        EXPECT_LT (worst, 3.0e-6);
    }

    // Not a different curve: most samples come out the same float.
    EXPECT_GT (identical, total / 2);
}
