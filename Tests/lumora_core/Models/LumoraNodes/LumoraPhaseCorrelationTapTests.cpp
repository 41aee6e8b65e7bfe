/*
 * Feeds generated sine, silent, constant and non-finite blocks through the phase correlation tap
 * and compares published records with values that can be worked out by hand. Most cases go through
 * runBlocks, which pushes blocks and hands back the newest record. Those cases set smoothingFactor
 * to 0 before prepareProcessing, so a record shows the latest correlation instead of a running
 * average.
 */
#include <gtest/gtest.h>

#include "lumora_core/Models/LumoraNodes/LumoraPhaseCorrelationTapProcessingCore.h"
#include "Support/TapCoreTestHelpers.h"

using namespace lumora::test;

namespace
{
// The block is new on each call but the tap is not, so a second call continues from the
// correlation the first one left.
LumoraTapProcessingCore::AnalysisData runBlocks (LumoraPhaseCorrelationTapProcessingCore& tap, int channels, int blocks,
                                                 const std::function<float (int, int64_t)>& generator)
{
    SignalBlock block (channels, 480);
    LumoraTapProcessingCore::AnalysisData newest;

    for (int b = 0; b < blocks; ++b)
        tap.processBuffer (block.fill (generator).view());

    drainRecords (tap, newest);
    return newest;
}
} // namespace

TEST (LumoraPhaseCorrelationTapTests, OppositeChannelsPublishMinusOne)
{
    LumoraPhaseCorrelationTapProcessingCore tap (1);
    tap.setParameterImpl ("smoothingFactor", 0.0f);
    // 48000 / 100 gives 480 frames, exactly one block, so a record falls due with every block.
    tap.setParameterImpl ("publishRateHz", 100.0f);
    tap.prepareProcessing (48000.0, 480);

    const auto record = runBlocks (tap, 2, 3, [] (int ch, int64_t i) { return (ch == 0 ? 1.0f : -1.0f) * sine (i, 440.0, 48000.0); });
    EXPECT_NEAR (record.values[0], -1.0f, 1.0e-5f);
    EXPECT_NEAR (record.values[3], 0.0f, 1.0e-6f);    // mid
    EXPECT_FLOAT_EQ (record.values[6], 1.0f);         // width with no mid
    EXPECT_NEAR (record.values[7], 0.0f, 1.0e-5f);
    EXPECT_NEAR (record.values[14], -1.0f, 1.0e-5f);  // minimum
    EXPECT_EQ (record.numChannels, 2);
    EXPECT_FLOAT_EQ (record.values[36], 480.0f);
    EXPECT_FLOAT_EQ (record.values[37], 480.0f);
}

TEST (LumoraPhaseCorrelationTapTests, IdenticalAndMonoGivePlusOneWithNoWidth)
{
    for (int channels : { 1, 2 })
    {
        LumoraPhaseCorrelationTapProcessingCore tap (1);
        tap.setParameterImpl ("smoothingFactor", 0.0f);
        tap.prepareProcessing (48000.0, 480);

        // At the default 30 Hz a record needs 48000 / 30 = 1600 frames: three blocks give 1440,
        // four give 1920. Mono counts as the same signal on both sides.
        const auto record = runBlocks (tap, channels, 4, [] (int, int64_t i) { return sine (i, 440.0, 48000.0, 0.5f); });
        EXPECT_NEAR (record.values[0], 1.0f, 1.0e-4f) << channels;
        EXPECT_FLOAT_EQ (record.values[4], 0.0f) << channels;
        EXPECT_FLOAT_EQ (record.values[6], 0.0f) << channels;
        EXPECT_EQ (record.numChannels, channels);
    }
}

TEST (LumoraPhaseCorrelationTapTests, SmoothingFallsBelowZeroAfterTwentyOppositeBlocks)
{
    LumoraPhaseCorrelationTapProcessingCore tap (1);
    tap.prepareProcessing (48000.0, 480);
    SignalBlock block (2, 480);

    for (int b = 0; b < 400; ++b)
        tap.processBuffer (block.fill ([] (int, int64_t i) { return sine (i, 500.0, 48000.0); }).view());

    EXPECT_GT (tap.getSmoothedCorrelation(), 0.99f);

    // A one-pole average going from +1 towards -1 stands at 2 * a^n - 1 after n blocks. It crosses
    // zero between blocks 19 and 20 only if a is about 0.964 to 0.966, so this pins the default
    // factor.
    for (int b = 0; b < 19; ++b)
        tap.processBuffer (block.fill ([] (int ch, int64_t i) { return (ch == 0 ? 1.0f : -1.0f) * sine (i, 500.0, 48000.0); }).view());
    EXPECT_GT (tap.getSmoothedCorrelation(), 0.0f);

    tap.processBuffer (block.fill ([] (int ch, int64_t i) { return (ch == 0 ? 1.0f : -1.0f) * sine (i, 500.0, 48000.0); }).view());
    EXPECT_LT (tap.getSmoothedCorrelation(), 0.0f);
}

TEST (LumoraPhaseCorrelationTapTests, SilenceAndDcKeepOrZeroTheCorrelation)
{
    LumoraPhaseCorrelationTapProcessingCore tap (1);
    tap.setParameterImpl ("smoothingFactor", 0.0f);
    tap.setParameterImpl ("publishRateHz", 100.0f);
    tap.prepareProcessing (48000.0, 480);

    runBlocks (tap, 2, 2, [] (int, int64_t i) { return sine (i, 500.0, 48000.0); });
    // Silence has no energy to correlate, so the +1 from the sine blocks is held while the level
    // in slot 1 drops to 0.
    const auto silent = runBlocks (tap, 2, 1, [] (int, int64_t) { return 0.0f; });
    EXPECT_NEAR (silent.values[0], 1.0f, 1.0e-4f);
    EXPECT_FLOAT_EQ (silent.values[1], 0.0f);

    // A plain product of the two sides would give +1 for a constant, so 0 shows that an offset
    // alone does not count as correlation.
    const auto dc = runBlocks (tap, 1, 1, [] (int, int64_t) { return 0.5f; });
    EXPECT_FLOAT_EQ (dc.values[0], 0.0f);
}

TEST (LumoraPhaseCorrelationTapTests, NonFiniteSamplesCountAsZero)
{
    LumoraPhaseCorrelationTapProcessingCore tap (1);
    tap.setParameterImpl ("smoothingFactor", 0.0f);
    tap.setParameterImpl ("publishRateHz", 100.0f);
    tap.prepareProcessing (48000.0, 480);

    // One infinity left in the running sums would turn the ratio into NaN.
    const auto record = runBlocks (tap, 2, 1, [] (int, int64_t i)
    {
        return i == 10 ? std::numeric_limits<float>::infinity() : sine (i, 500.0, 48000.0);
    });

    EXPECT_TRUE (std::isfinite (record.values[0]));
    EXPECT_NEAR (record.values[0], 1.0f, 1.0e-4f);
    EXPECT_TRUE (std::isfinite (record.values[1]));
}

TEST (LumoraPhaseCorrelationTapTests, ParametersClampAndOldKeysAreIgnored)
{
    LumoraPhaseCorrelationTapProcessingCore tap (1);
    tap.setParameterImpl ("smoothingFactor", 1.5f);
    EXPECT_FLOAT_EQ (tap.getParameter ("smoothingFactor"), 0.999f);

    juce::ValueTree state ("PhaseCorrelationTapCore");
    // A key the tap does not know leaves the load successful and the other parameters untouched;
    // only a foreign tree type is refused.
    state.setProperty ("integrationTimeMs", 300.0, nullptr);
    EXPECT_TRUE (tap.loadState (state));
    EXPECT_FLOAT_EQ (tap.getParameter ("smoothingFactor"), 0.999f);
    EXPECT_FLOAT_EQ (tap.getParameter ("publishRateHz"), 30.0f);
    EXPECT_FALSE (tap.loadState (juce::ValueTree ("VectorScopeTapCore")));
    EXPECT_EQ (tap.saveState().getType().toString(), "PhaseCorrelationTapCore");
}
