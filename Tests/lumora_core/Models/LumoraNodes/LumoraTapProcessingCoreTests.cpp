/*
 * Feeds a tap core block by block and checks what its record queue, sample count and reset
 * requests show afterwards. CountingTap numbers its records by the block that made them, so a
 * popped value tells which block was kept and which was dropped. Block supplies a small signal and
 * a view onto it. The core has to be prepared before it analyses anything, and changes of bypass
 * or topology show up in the tap's counters when the next block is processed.
 */
#include <gtest/gtest.h>

#include "Support/AllocationCounter.h"
#include "lumora_core/Models/LumoraNodes/LumoraTapProcessingCore.h"

namespace
{
/** Publishes one record per analysed block whose first value counts the blocks. */
class CountingTap : public LumoraTapProcessingCore
{
public:
    CountingTap() : LumoraTapProcessingCore (5, {}) {}
    // Called here, while the CountingTap part still exists: once the base destructor runs, virtual
    // calls no longer reach the overrides above.
    ~CountingTap() override { beginDestruction(); }

    juce::String getCoreType() const override { return "CountingTap"; }

    void prepareAnalysis (double, int) override { ++prepares; }

    void analyzeBuffer (const lumora::graph::ConstAudioView& block) override
    {
        // Counted before the push, so a refused record still uses up its number and leaves a gap
        // in the popped values.
        ++analysed;
        auto record = makeRecord ((int32_t) block.getNumChannels());
        record.values[0] = (float) analysed;
        lastPushAccepted = pushAnalysisData (record);
    }

    void performAnalysisReset() override { ++resets; }

    int prepares = 0;
    int analysed = 0;
    int resets = 0;
    bool lastPushAccepted = false;
};

struct Block
{
    explicit Block (int channels = 2, int frames = 64) : storage (channels, frames)
    {
        // The ramp gives neighbouring frames different values, so a block that was cleared, scaled
        // or shifted would show in a sample comparison.
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < frames; ++i)
                storage.setSample (ch, i, 0.01f * (float) (i + ch));
    }

    lumora::graph::AudioView view() { return lumora::graph::AudioView (storage); }
    juce::AudioBuffer<float> storage;
};
} // namespace

TEST (LumoraTapProcessingCoreTests, FullRingDropsTheNextRecordUntilOneIsPopped)
{
    CountingTap tap;
    tap.prepareProcessing (48000.0, 64);
    Block block;

    for (int i = 0; i < 256; ++i)
        tap.processBuffer (block.view());

    // All 256 slots are usable: the 256th push was still accepted.
    EXPECT_EQ (tap.getNumPendingRecords(), 256);
    EXPECT_TRUE (tap.lastPushAccepted);

    // Block 257 is analysed but its record is refused; the queued ones stay as they are.
    tap.processBuffer (block.view());
    EXPECT_FALSE (tap.lastPushAccepted);
    EXPECT_EQ (tap.getNumPendingRecords(), 256);

    LumoraTapProcessingCore::AnalysisData record;
    ASSERT_TRUE (tap.popAnalysisData (record));
    EXPECT_FLOAT_EQ (record.values[0], 1.0f);
    // The first record carries 0, not 64: the stamp is taken before the block's own frames are
    // counted.
    EXPECT_EQ (record.timestampSamples, 0u);
    EXPECT_EQ (record.sampleRate, 48000u);
    EXPECT_EQ (record.blockSize, 64);

    // The pop freed one slot, which block 258 takes. The ring now holds 2 to 256 and 258, again
    // 256 records.
    tap.processBuffer (block.view());
    EXPECT_TRUE (tap.lastPushAccepted);

    // Drain: indices wrap past 256 to 0 and the oldest records come first.
    int count = 0;
    float last = 0.0f;
    while (tap.popAnalysisData (record))
    {
        // Only a rising order is required, not steps of one, because the values jump from 256 to
        // 258.
        EXPECT_GT (record.values[0], last);
        last = record.values[0];
        ++count;
    }
    EXPECT_EQ (count, 256);
    EXPECT_FLOAT_EQ (last, 258.0f); // the dropped 257th never appears
    EXPECT_EQ (tap.getNumPendingRecords(), 0);
}

TEST (LumoraTapProcessingCoreTests, NothingIsAnalysedBeforePreparationAndPreparationRestarts)
{
    CountingTap tap;
    Block block;
    tap.processBuffer (block.view());
    EXPECT_EQ (tap.analysed, 0);

    tap.prepareProcessing (44100.0, 64);
    tap.processBuffer (block.view());
    tap.processBuffer (block.view());
    // Frames are counted once, not per channel: two blocks of 64 give 128 for stereo audio.
    EXPECT_EQ (tap.getAnalysedSampleCount(), 128u);
    EXPECT_EQ (tap.getNumPendingRecords(), 2);

    // Preparing again with the same rate and size still clears both the count and the waiting
    // records.
    tap.prepareProcessing (44100.0, 64);
    EXPECT_EQ (tap.getAnalysedSampleCount(), 0u);
    EXPECT_EQ (tap.getNumPendingRecords(), 0);
    EXPECT_EQ (tap.getPreparedSampleRate(), 44100.0);
}

TEST (LumoraTapProcessingCoreTests, BypassPassesThroughAndResetsBeforeTheNextAnalysis)
{
    CountingTap tap;
    tap.prepareProcessing (48000.0, 64);
    Block block;
    const juce::AudioBuffer<float> original (block.storage);

    tap.setBypassed (true);
    tap.processBuffer (block.view());
    // The bypassed block itself carries out the reset, so no request is left for the first block
    // after release.
    EXPECT_EQ (tap.resets, 1);
    EXPECT_EQ (tap.analysed, 0);
    EXPECT_EQ (tap.getAnalysedSampleCount(), 0u);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 64; ++i)
            EXPECT_EQ (block.storage.getSample (ch, i), original.getSample (ch, i));

    tap.setBypassed (false);
    EXPECT_FALSE (tap.isResetRequested());
    tap.processBuffer (block.view());
    EXPECT_EQ (tap.resets, 1);
    EXPECT_EQ (tap.analysed, 1);

    // Bypassed and released without a block in between: the reset still comes first.
    tap.setBypassed (true);
    tap.setBypassed (false);
    tap.processBuffer (block.view());
    EXPECT_EQ (tap.resets, 2);
}

TEST (LumoraTapProcessingCoreTests, LeavingTheTopologyResetsOnReturn)
{
    CountingTap tap;
    tap.prepareProcessing (48000.0, 64);
    Block block;

    tap.setTopologyActive (false);
    EXPECT_TRUE (tap.isResetRequested());
    // While the core is out of the topology the request stays open; the first block after the
    // return resets and then analyses.
    tap.processBuffer (block.view());
    EXPECT_EQ (tap.resets, 0);
    EXPECT_EQ (tap.analysed, 0);

    tap.setTopologyActive (true);
    tap.processBuffer (block.view());
    EXPECT_EQ (tap.resets, 1);
    EXPECT_EQ (tap.analysed, 1);
}

TEST (LumoraTapProcessingCoreTests, ChannelCountsFollowTheFeedingAudio)
{
    CountingTap tap;
    EXPECT_EQ (tap.getNumInputChannels(), 1);
    // A count of 0 leaves the core at one channel.
    tap.setTapInputChannelCount (0);
    EXPECT_EQ (tap.getNumInputChannels(), 1);
    tap.setTapInputChannelCount (6);
    EXPECT_EQ (tap.getNumInputChannels(), 6);
    EXPECT_EQ (tap.getNumOutputChannels(), 6);
    EXPECT_TRUE (tap.isVisualizationCore());
    EXPECT_FALSE (tap.isSinkCore());
}

TEST (LumoraTapProcessingCoreTests, BlocksDuringPreparationAreNotAnalysed)
{
    CountingTap tap;
    tap.prepareProcessing (48000.0, 64);
    Block block;
    {
        // The scope needs a name: an unnamed temporary would end before the block is processed.
        auto scope = tap.enterPrepareScope();
        tap.processBuffer (block.view());
    }
    EXPECT_EQ (tap.analysed, 0);
}
