/*
 * Covers two scope taps: the vector scope, which publishes left/right points with correlation and
 * width, and the waveform scope, which captures a stretch of signal around a trigger. Tests set
 * parameters, push 480-frame blocks and read slots of the drained record, or ask the tap directly
 * whether it is armed or capturing. The frame index given to a generator runs on across successive
 * fills of one SignalBlock, so signals can start or spike at a frame beyond the first block.
 */
#include <gtest/gtest.h>

#include "lumora_core/Models/LumoraNodes/LumoraVectorScopeTapProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraWaveformScopeTapProcessingCore.h"
#include "Support/TapCoreTestHelpers.h"

using namespace lumora::test;

//==============================================================================
TEST (LumoraVectorScopeTapTests, PublishRateIsClampedAndSetsTheInterval)
{
    LumoraVectorScopeTapProcessingCore tap (1);
    tap.prepareProcessing (48000.0, 512);
    // 48000 / 800 means 60 records per second by default. The change to the rate below moves the
    // interval at once, without another prepareProcessing.
    EXPECT_EQ (tap.getPublishIntervalSamples(), 800);

    tap.setParameterImpl ("publishRateHz", 5.0f);
    EXPECT_FLOAT_EQ (tap.getParameter ("publishRateHz"), 10.0f);
    EXPECT_EQ (tap.getPublishIntervalSamples(), 4800);
    // The saved state holds the clamped 10, not the 5 that was asked for.
    EXPECT_FLOAT_EQ ((float) (double) tap.saveState().getProperty ("publishRateHz"), 10.0f);

    tap.setParameterImpl ("averagingFactor", 2.0f);
    EXPECT_FLOAT_EQ (tap.getParameter ("averagingFactor"), 0.99f);
}

TEST (LumoraVectorScopeTapTests, CorrelationPointsAndWidthFollowTheChannels)
{
    struct Case { int channels; float rightSign; float correlation; float width; };

    // In-phase stereo and mono both give +1 with no width, and an inverted right channel gives -1
    // with full width. In the mono case the left sample also serves as the right one.
    for (auto c : { Case { 2, 1.0f, 1.0f, 0.0f }, Case { 1, 1.0f, 1.0f, 0.0f }, Case { 2, -1.0f, -1.0f, 1.0f } })
    {
        LumoraVectorScopeTapProcessingCore tap (1);
        tap.setParameterImpl ("publishRateHz", 100.0f);
        tap.prepareProcessing (48000.0, 480);

        SignalBlock block (c.channels, 480);
        block.fill ([&] (int ch, int64_t i) { return (ch == 1 ? c.rightSign : 1.0f) * sine (i, 300.0, 48000.0, 0.5f); });
        tap.processBuffer (block.view());

        LumoraTapProcessingCore::AnalysisData record;
        ASSERT_EQ (drainRecords (tap, record), 1);
        EXPECT_NEAR (record.values[97], c.correlation, 1.0e-5f);
        EXPECT_NEAR (record.values[96], c.width, 1.0e-5f);
        EXPECT_EQ (record.numChannels, c.channels);

        // The points are the block's last 48 pairs.
        const float lastLeft = block.storage.getSample (0, 479);
        // Slots 0 to 95 hold 48 interleaved left/right pairs. The search does not depend on where
        // the newest pair lands, and it can compare exactly because the points are unscaled
        // samples.
        bool found = false;
        for (int k = 0; k < 48; ++k)
            found = found || (record.values[2 * k] == lastLeft && record.values[2 * k + 1] == c.rightSign * lastLeft);
        EXPECT_TRUE (found);
    }
}

TEST (LumoraVectorScopeTapTests, SilenceAndFadingPoints)
{
    LumoraVectorScopeTapProcessingCore tap (1);
    tap.setParameterImpl ("publishRateHz", 100.0f);
    tap.setParameterImpl ("decayRate", 0.5f);
    tap.prepareProcessing (48000.0, 480);

    SignalBlock block (2, 480);
    tap.processBuffer (block.fill ([] (int, int64_t) { return 0.8f; }).view());
    LumoraTapProcessingCore::AnalysisData record;
    ASSERT_EQ (drainRecords (tap, record), 1);
    EXPECT_FLOAT_EQ (record.values[0], 0.8f);

    // A block without channels still counts its 480 frames and so publishes, but it brings no new
    // points. The old ones fade by decayRate, 0.8 * 0.5 = 0.4, while correlation falls to 0 and
    // width goes to 1.
    SignalBlock empty (0, 480);
    tap.processBuffer (empty.view());
    ASSERT_EQ (drainRecords (tap, record), 1);
    EXPECT_FLOAT_EQ (record.values[0], 0.4f);  // faded once
    EXPECT_FLOAT_EQ (record.values[97], 0.0f);
    EXPECT_FLOAT_EQ (record.values[98], 0.0f);
    EXPECT_FLOAT_EQ (record.values[96], 1.0f);
}

//==============================================================================
TEST (LumoraWaveformScopeTapTests, CaptureLengthIsClampedAndTruncated)
{
    LumoraWaveformScopeTapProcessingCore tap (1);
    // The limits are 64 and 4096, and a fraction is cut off, not rounded: 300.7 becomes 300.
    const std::pair<float, float> cases[] = { { 10.0f, 64.0f }, { 5000.0f, 4096.0f }, { 300.7f, 300.0f } };

    for (const auto& [input, expected] : cases)
    {
        tap.setParameterImpl ("captureLength", input);
        EXPECT_FLOAT_EQ (tap.getParameter ("captureLength"), expected);
    }

    juce::ValueTree state ("WaveformScopeTapCore");
    state.setProperty ("captureLength", 10, nullptr);
    state.setProperty ("triggerChannel", 40, nullptr);
    // Values from a saved state pass through the same limits as the setter, so 10 becomes 64 and
    // channel 40 becomes 15.
    EXPECT_TRUE (tap.loadState (state));
    EXPECT_FLOAT_EQ (tap.getParameter ("captureLength"), 64.0f);
    EXPECT_FLOAT_EQ (tap.getParameter ("triggerChannel"), 15.0f);
    EXPECT_FALSE (tap.loadState (juce::ValueTree ("SpectrumTapCore")));
}

TEST (LumoraWaveformScopeTapTests, LevelTriggerCapturesWithPreTriggerHistory)
{
    LumoraWaveformScopeTapProcessingCore tap (1);
    tap.setParameterImpl ("triggerMode", 1.0f);
    tap.setParameterImpl ("publishRateHz", 100.0f);
    tap.prepareProcessing (48000.0, 480);

    SignalBlock block (2, 480);
    LumoraTapProcessingCore::AnalysisData record;

    // The sine starts at frame 600, inside the second block, and one cycle lasts 48000 / 187.5 =
    // 256 frames.
    for (int b = 0; b < 6; ++b)
        tap.processBuffer (block.fill ([] (int, int64_t i) { return i < 600 ? 0.0f : sine (i - 600, 187.5, 48000.0, 0.5f); }).view());

    // The trigger sits after the pre-trigger part: 25 percent of the default 1024 frames is 256.
    EXPECT_EQ (tap.getTriggerPosition(), 256);
    ASSERT_GE (drainRecords (tap, record), 1);
    EXPECT_FLOAT_EQ (record.values[112], 256.0f);
    EXPECT_NEAR (record.values[113], 0.5f, 0.01f);
    // 0.354 is 0.5 / sqrt(2), the RMS of the sine. A window with 256 silent frames at its start
    // would give only about 0.306, outside the tolerance.
    EXPECT_NEAR (record.values[116], 0.354f, 0.03f);
    EXPECT_FLOAT_EQ (record.values[122], 1024.0f);
    EXPECT_FLOAT_EQ (record.values[123], 25.0f);
    EXPECT_FLOAT_EQ (record.values[118], 1.0f);
}

TEST (LumoraWaveformScopeTapTests, SpikeShowsInOnePairAndModesDiffer)
{
    struct Case { int mode; bool expectCapture; };

    // Mode 1 captures the spike. Mode 7 does not trigger on it, yet still publishes records, which
    // then show no peak.
    for (auto c : { Case { 1, true }, Case { 7, false } })
    {
        LumoraWaveformScopeTapProcessingCore tap (1);
        tap.setParameterImpl ("triggerMode", (float) c.mode);
        tap.setParameterImpl ("preTriggerPercent", 0.0f); // else the trigger frame also ends the pre-trigger part
        tap.setParameterImpl ("publishRateHz", 100.0f);
        tap.prepareProcessing (48000.0, 480);

        SignalBlock block (1, 480);
        LumoraTapProcessingCore::AnalysisData record;

        // Four blocks give 1920 frames, enough for a 1024-frame capture that starts at frame 100.
        for (int b = 0; b < 4; ++b)
            tap.processBuffer (block.fill ([] (int, int64_t i) { return i == 100 ? 1.0f : 0.0f; }).view());

        ASSERT_GE (drainRecords (tap, record), 1);
        int pairsWithSpike = 0;
        // The 56 pairs condense the capture to about 18 frames each, and the second value of a
        // pair carries the positive spike. Finding it once shows that a frame is not counted in
        // two neighbouring pairs.
        for (int k = 0; k < 56; ++k)
            pairsWithSpike += record.values[2 * k + 1] == 1.0f ? 1 : 0;

        EXPECT_EQ (pairsWithSpike, c.expectCapture ? 1 : 0) << c.mode;
        EXPECT_FLOAT_EQ (record.values[113], c.expectCapture ? 1.0f : 0.0f) << c.mode;
    }
}

TEST (LumoraWaveformScopeTapTests, SingleModeCapturesOnceAndTriggerChannelIsLimited)
{
    LumoraWaveformScopeTapProcessingCore tap (1);
    tap.setParameterImpl ("triggerMode", 2.0f);
    // The stereo block has no channel 5, so the tap falls back to the last one, channel 1.
    tap.setParameterImpl ("triggerChannel", 5.0f);
    tap.setParameterImpl ("captureLength", 64.0f);
    tap.setParameterImpl ("preTriggerPercent", 0.0f);
    tap.setParameterImpl ("publishRateHz", 100.0f);
    tap.prepareProcessing (48000.0, 480);

    SignalBlock block (2, 480);
    // Channel 1 (the watched one for a stereo block) crosses at 10 and again at 300.
    tap.processBuffer (block.fill ([] (int ch, int64_t i) { return ch == 1 && (i == 10 || i == 300) ? (i == 10 ? 0.5f : 0.9f) : 0.0f; }).view());

    LumoraTapProcessingCore::AnalysisData record;
    // The 64 frames from frame 10 are complete well before 300. Single mode disarms after that
    // capture, so the larger 0.9 must not appear.
    ASSERT_EQ (drainRecords (tap, record), 1);
    EXPECT_FALSE (tap.isArmed());
    EXPECT_FLOAT_EQ (record.values[113], 0.5f);  // the first capture, not the second crossing
    // With no pre-trigger part the trigger frame opens the capture and lands in the first pair.
    // Channel 0 is silent, so 0.5 can only come from channel 1.
    EXPECT_FLOAT_EQ (record.values[0 + 1], 0.5f);
}

TEST (LumoraWaveformScopeTapTests, AutomaticModeTriggersOnTheTimerInSilence)
{
    LumoraWaveformScopeTapProcessingCore tap (1);
    tap.setParameterImpl ("preTriggerPercent", 0.0f);
    tap.setParameterImpl ("captureLength", 64.0f);
    tap.prepareProcessing (48000.0, 480);

    SignalBlock block (1, 480);
    // triggerMode is left at its default here. Nine blocks are 4320 frames, short of the 4800 at
    // which the timer fires.
    for (int b = 0; b < 9; ++b)
    {
        tap.processBuffer (block.fill ([] (int, int64_t) { return 0.0f; }).view());
        EXPECT_FALSE (tap.isCapturing());
    }

    // 4800 frames: the timed capture starts with the tenth block's last frame.
    tap.processBuffer (block.fill ([] (int, int64_t) { return 0.0f; }).view());
    EXPECT_TRUE (tap.isCapturing());

    tap.processBuffer (block.fill ([] (int, int64_t) { return 0.0f; }).view());
    EXPECT_FALSE (tap.isCapturing()); // 64 frames captured well within the block
}
