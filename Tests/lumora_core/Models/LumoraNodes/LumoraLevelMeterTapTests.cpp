/*
 * Feeds known signals through the level meter tap and checks both its live getters and the
 * analysis records it publishes. A tap is prepared with a rate and block size, then fed blocks;
 * drainRecords collects what has been published and leaves a record to inspect. The record's
 * values run in groups of sixteen channels, with peaks from 0, RMS from 16 and held peaks from 32,
 * and stream data such as channel count, rate and block size from 48.
 */
#include <gtest/gtest.h>

#include "Support/AllocationCounter.h"
#include "lumora_core/Models/LumoraNodes/LumoraLevelMeterTapProcessingCore.h"
#include "Support/TapCoreTestHelpers.h"

using namespace lumora::test;

TEST (LumoraLevelMeterTapTests, FullScaleSineGivesPeakAndRms)
{
    LumoraLevelMeterTapProcessingCore tap (1);
    tap.prepareProcessing (48000.0, 512);
    tap.setTapInputChannelCount (2);
    SignalBlock block (2, 512);
    LumoraTapProcessingCore::AnalysisData record;

    block.fill ([] (int, int64_t i) { return sine (i, 1000.0, 48000.0); });
    tap.processBuffer (block.view());
    EXPECT_NEAR (tap.getPeak (0), 1.0f, 1.0e-3f);
    // 480 samples are 10 ms at 48 kHz and ten whole periods of the tone, so one 512-frame block
    // fills the window and the RMS is 1/sqrt(2).
    EXPECT_EQ (tap.getRmsWindowSamples(), 480);
    EXPECT_NEAR (tap.getRms (0), 0.7071f, 0.01f);

    for (int b = 0; b < 4; ++b)
        tap.processBuffer (block.fill ([] (int, int64_t i) { return sine (i, 1000.0, 48000.0); }).view());

    ASSERT_GE (drainRecords (tap, record), 1);
    EXPECT_EQ (record.numChannels, 2);
    EXPECT_NEAR (record.values[0], 1.0f, 1.0e-3f);
    EXPECT_NEAR (record.values[16], 0.7071f, 0.01f);
    EXPECT_NEAR (record.values[32], 1.0f, 1.0e-3f);
    EXPECT_FLOAT_EQ (record.values[48], 2.0f);
    EXPECT_FLOAT_EQ (record.values[49], 48000.0f);
    EXPECT_FLOAT_EQ (record.values[50], 512.0f);
    EXPECT_FLOAT_EQ (record.values[52], 96000.0f);
}

TEST (LumoraLevelMeterTapTests, PublishedLevelsAreClampedAndNaNIsIgnored)
{
    LumoraLevelMeterTapProcessingCore tap (1);
    tap.setParameterImpl ("publishRateHz", 120.0f);
    tap.prepareProcessing (48000.0, 512);
    // 48000 / 120 = 400, so the single 512-frame block below passes one publish point and exactly
    // one record waits.
    EXPECT_EQ (tap.getPublishIntervalSamples(), 400);

    SignalBlock block (1, 512);
    block.fill ([] (int, int64_t i) { return i == 3 ? 8.0f : (i == 5 ? std::nanf ("") : 0.0f); });
    tap.processBuffer (block.view());

    // The getter keeps the raw 8.0 while the record carries 4.0: the clamp belongs to publishing,
    // not to metering.
    EXPECT_FLOAT_EQ (tap.getPeak (0), 8.0f);
    LumoraTapProcessingCore::AnalysisData record;
    ASSERT_EQ (drainRecords (tap, record), 1);
    EXPECT_FLOAT_EQ (record.values[0], 4.0f);
}

TEST (LumoraLevelMeterTapTests, ChannelsAreLimitedToSixteenAndToTheResolvedCount)
{
    struct Case { int blockChannels; int resolved; int expected; };

    // The expected count is the smallest of block channels, resolved count and 16, but at least 1:
    // { 24, 24 } gives 16 and { 2, 0 } gives 1.
    for (auto c : { Case { 24, 24, 16 }, Case { 1, 2, 1 }, Case { 2, 0, 1 }, Case { 2, 1, 1 } })
    {
        LumoraLevelMeterTapProcessingCore tap (1);
        tap.setParameterImpl ("publishRateHz", 120.0f);
        tap.prepareProcessing (48000.0, 512);
        tap.setTapInputChannelCount (c.resolved);

        SignalBlock block (c.blockChannels, 512);
        block.fill ([] (int, int64_t) { return 0.5f; });
        tap.processBuffer (block.view());

        LumoraTapProcessingCore::AnalysisData record;
        ASSERT_EQ (drainRecords (tap, record), 1);
        EXPECT_EQ (record.numChannels, c.expected);
        EXPECT_FLOAT_EQ (record.values[c.expected - 1], 0.5f);
        // With sixteen channels the next slot is values[16], the first RMS value, so the check for
        // an unused peak slot only makes sense below that.
        if (c.expected < 16)
        {
            EXPECT_FLOAT_EQ (record.values[c.expected], 0.0f);
        }
    }
}

TEST (LumoraLevelMeterTapTests, PreparationDerivesWindowAndHold)
{
    LumoraLevelMeterTapProcessingCore tap (1);
    tap.prepareProcessing (6000.0, 64);
    EXPECT_EQ (tap.getRmsWindowSamples(), 64);

    tap.setParameterImpl ("holdTimeMs", 0.0f);
    // A hold time of zero still yields one sample, and the change takes effect without a new
    // preparation.
    EXPECT_EQ (tap.getHoldSamples(), 1);

    // An invalid preparation keeps the previous state.
    tap.prepareAnalysis (0.0, 64);
    EXPECT_EQ (tap.getRmsWindowSamples(), 64);
}

TEST (LumoraLevelMeterTapTests, BypassResetsTheMeters)
{
    LumoraLevelMeterTapProcessingCore tap (1);
    tap.prepareProcessing (48000.0, 512);
    SignalBlock block (2, 512);
    tap.processBuffer (block.fill ([] (int, int64_t) { return 0.9f; }).view());
    EXPECT_FLOAT_EQ (tap.getPeak (0), 0.9f);

    tap.setBypassed (true);
    tap.setBypassed (false);
    // This block is quieter than the first, so without the reset the held peak would still read
    // 0.9.
    tap.processBuffer (block.fill ([] (int, int64_t) { return 0.1f; }).view());
    EXPECT_FLOAT_EQ (tap.getPeak (0), 0.1f);
    EXPECT_FLOAT_EQ (tap.getPeakHold (0), 0.1f);
}

TEST (LumoraLevelMeterTapTests, StateRoundTripClampsAndRefusesOtherTypes)
{
    LumoraLevelMeterTapProcessingCore tap (3);
    tap.setParameterImpl ("holdTimeMs", 500.0f);
    auto saved = tap.saveState();
    EXPECT_EQ (saved.getType().toString(), "LevelMeterTapCore");
    EXPECT_FLOAT_EQ ((float) (double) saved.getProperty ("holdTimeMs"), 500.0f);

    // Both stored values are out of range and come back at a limit, 20000 as 10000 and 3 as 0,
    // while publishRateHz is absent from the tree and reads 30.
    juce::ValueTree state ("LevelMeterTapCore");
    state.setProperty ("holdTimeMs", 20000.0, nullptr);
    state.setProperty ("peakDecayRate", 3.0, nullptr);
    EXPECT_TRUE (tap.loadState (state));
    EXPECT_FLOAT_EQ (tap.getParameter ("holdTimeMs"), 10000.0f);
    EXPECT_FLOAT_EQ (tap.getParameter ("publishRateHz"), 30.0f);
    EXPECT_FLOAT_EQ (tap.getParameter ("peakDecayRate"), 0.0f);

    EXPECT_FALSE (tap.loadState (juce::ValueTree ("SpectrumTapCore")));
}
