#include <gtest/gtest.h>

#include "Support/DynamicsTestSignals.h"
#include "Support/NodeTestRunners.h"
#include "lumora_core/Models/LumoraNodes/LumoraCompressorNode.h"
#include "lumora_core/utils/LumoraLogging.h"

#include <cmath>
#include <limits>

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

        for (int ch = 0; ch < 2; ++ch)
            EXPECT_NEAR (amplitudeToDb (out.getSample (ch, testBlock - 1) / input), c.expectedGainDb, 1.0e-3f);

        EXPECT_NEAR (fixture.node.getGainReductionDb(), c.expectedGainDb, 1.0e-3f);
        EXPECT_NEAR (fixture.node.getLastSampleGainDb(), c.expectedGainDb, 1.0e-3f);
    }
}

TEST (LumoraCompressorNodeTests, AutomaticMakeupAndItsLimit)
{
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
    for (const bool linked : { true, false })
    {
        SCOPED_TRACE (linked ? "linked" : "unlinked");
        Settings settings;
        settings.link = linked;
        PreparedCompressor fixture (settings);

        juce::AudioBuffer<float> out;

        for (int i = 0; i < 3; ++i)
        {
            out = constantBuffer (2, testBlock, 0.0f);
            juce::FloatVectorOperations::fill (out.getWritePointer (0), 1.0f, testBlock);  // 0 dB
            juce::FloatVectorOperations::fill (out.getWritePointer (1), 0.01f, testBlock); // -40 dB
            fixture.node.processAudioBuffer (out);
        }

        EXPECT_NEAR (amplitudeToDb (out.getSample (0, testBlock - 1)), -15.0f, 1.0e-3f);
        EXPECT_NEAR (amplitudeToDb (out.getSample (1, testBlock - 1) / 0.01f), linked ? -15.0f : 0.0f, 1.0e-3f);
        EXPECT_NEAR (fixture.node.getGainReductionDb(), -15.0f, 1.0e-3f);
    }
}

TEST (LumoraCompressorNodeTests, RmsModeConvergesToTheAmplitude)
{
    Settings settings;
    settings.detection = 1;
    settings.ratio = 1.0f;
    PreparedCompressor fixture (settings, 1);
    fixture.runConstant (1, 0.5f, 20);

    EXPECT_EQ (fixture.node.getDetectionMode(), 1);
    EXPECT_NEAR ((float) std::sqrt (fixture.node.getChannelState (0).meanSquare), 0.5f, 1.0e-4f);
}

TEST (LumoraCompressorNodeTests, NonFiniteSamplesLeaveAsZero)
{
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

    EXPECT_GT (buffer.getSample (0, 11), 0.0f);
}

TEST (LumoraCompressorNodeTests, ChannelsFromTheSeventeenthPassUnchangedWithAnAssertion)
{
    PreparedCompressor fixture (Settings {});
    const int before = lumora::logging::getFailedAssertionCount();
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
    node.setThreshold (-30.0f);
    fixture.runConstant (2, 0.1f, 1);
    EXPECT_TRUE (node.hasProcessingStarted());
    EXPECT_EQ (smoothing.getCurrentValue (key), -30.0f) << "a change before the first block jumps";
    EXPECT_FALSE (smoothing.isSmoothing (key));

    // 12 ms at 44100 Hz is 529 samples; the value in use moves once per 32 frames.
    node.setThreshold (-40.0f);
    fixture.runConstant (2, 0.1f, 1);
    EXPECT_TRUE (smoothing.isSmoothing (key));
    EXPECT_NEAR (smoothing.getCurrentValue (key), -30.0f - 10.0f * 512.0f / 529.0f, 1.0e-3f);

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
        node.setDetectionMode (0);
        node.setDetectionMode (mode);
        EXPECT_EQ (node.getDetectionMode(), 1) << mode;
    }

    EXPECT_EQ (LumoraCompressorNode (1, -70.0f).getThreshold(), -60.0f);
    EXPECT_EQ (LumoraCompressorNode (1, 5.0f).getThreshold(), 0.0f);
}

TEST (LumoraCompressorNodeTests, IdentityClassificationAndBypassMeters)
{
    LumoraCompressorNode node (7, -20.0f);
    EXPECT_EQ (node.getDescription(), "Professional Compressor (ID: 7)");
    EXPECT_EQ (node.getNodeTypeName(), "Compressor");
    EXPECT_EQ (node.getLatencySamples(), 0);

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
    fixture.runConstant (2, 1.0f, 2);
    EXPECT_LT (fixture.node.getGainReductionDb(), -1.0f);
    EXPECT_GT (fixture.node.getOutputLevelDb(), -60.0f);

    fixture.node.setBypass (true);
    fixture.node.applyPendingBypassChanges();
    EXPECT_EQ (fixture.node.getGainReductionDb(), 0.0f);
    EXPECT_EQ (fixture.node.getOutputLevelDb(), -60.0f);
}

TEST (LumoraCompressorNodeTests, GraphEntryClearsTheOutputWithoutAnInput)
{
    PreparedCompressor fixture (Settings {});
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

        long long frame = 0;

        for (const float stepDb : steps)
        {
            juce::AudioBuffer<float> tone (2, secondFrames);
            lumora::test::fillSquare (tone, dbToAmplitude (stepDb), frame, 50);
            frame += secondFrames;
            lumora::test::processInBlocks (tone, testBlock, [&] (auto& block) { node.processAudioBuffer (block); });

            const float measured = amplitudeToDb (lumora::test::peakOf (tone, secondFrames - lastFrames, lastFrames));
            EXPECT_NEAR (measured, stepDb + expectedCompressorGainDb (stepDb, -20.0f, 4.0f, knee), 0.1f) << stepDb;
        }
    }
}
