/*
 * Checks the spectrum tap's frequency mapping, peak position and parameter limits, then two
 * real-time guarantees of the tap cores. The first runs five tap types behind their common base
 * and counts allocations inside processBuffer. The second holds the record ring's mutex on another
 * thread and expects the producer to publish regardless.
 */
#include <gtest/gtest.h>

#include "Support/AllocationCounter.h"
#include "lumora_core/Models/LumoraNodes/LumoraLevelMeterTapProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraPhaseCorrelationTapProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraSpectrumTapProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraVectorScopeTapProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraWaveformScopeTapProcessingCore.h"
#include "Support/TapCoreTestHelpers.h"

#include <algorithm>
#include <numeric>
#include <thread>

using namespace lumora::test;

TEST (LumoraSpectrumTapTests, BinMapSpansTheFrequencyRangeUpToNyquist)
{
    LumoraSpectrumTapProcessingCore tap (1);
    tap.prepareProcessing (48000.0, 512);
    // A position is a fractional FFT bin, frequency * 2048 / sample rate: 20 Hz gives 0.853 and 20
    // kHz gives 853.33.
    EXPECT_NEAR (tap.getBinPosition (0), 0.853f, 0.01f);
    EXPECT_NEAR (tap.getBinPosition (127), 853.33f, 0.05f);

    tap.prepareProcessing (22050.0, 512);
    // At 22050 Hz the upper end stops at Nyquist, which is bin 2048 / 2 = 1024.
    EXPECT_NEAR (tap.getBinPosition (127), 1024.0f, 0.05f);
}

TEST (LumoraSpectrumTapTests, BinCentredSinePeaksAtItsPosition)
{
    LumoraSpectrumTapProcessingCore tap (1);
    tap.setParameterImpl ("averagingFactor", 0.0f);
    tap.prepareProcessing (48000.0, 512);

    // A frequency centred on a bin keeps leakage into its neighbours small, so the peak is clear.
    const double binFrequency = 100.0 * 48000.0 / 2048.0; // bin 100, about 2344 Hz
    SignalBlock block (2, 512);
    LumoraTapProcessingCore::AnalysisData record;

    for (int b = 0; b < 8; ++b)
        tap.processBuffer (block.fill ([&] (int, int64_t i) { return sine (i, binFrequency, 48000.0, 0.5f); }).view());

    ASSERT_GE (drainRecords (tap, record), 1);
    // Two channels go in but the record reports one, as the channels are mixed before the
    // analysis.
    EXPECT_EQ (record.numChannels, 1);

    const auto* values = record.values;
    const auto peakIndex = (int) (std::max_element (values, values + 128) - values);
    // The 128 positions are spread over some 853 bins, so the nearest one can miss bin 100 by a
    // few bins.
    EXPECT_NEAR (tap.getBinPosition (peakIndex), 100.0f, 3.0f);

    const float others = (std::accumulate (values, values + 128, 0.0f) - values[peakIndex]) / 127.0f;
    EXPECT_GT (values[peakIndex], others + 0.3f);
}

TEST (LumoraSpectrumTapTests, OppositeChannelsAndSilenceGiveZeros)
{
    LumoraSpectrumTapProcessingCore tap (1);
    tap.setParameterImpl ("averagingFactor", 0.0f);
    tap.prepareProcessing (48000.0, 4096);

    SignalBlock block (2, 4096);
    // The inverted right channel cancels the left in the mix, so the analysis sees silence and no
    // position may rise above 0.
    tap.processBuffer (block.fill ([] (int ch, int64_t i) { return (ch == 0 ? 1.0f : -1.0f) * sine (i, 1000.0, 48000.0); }).view());

    LumoraTapProcessingCore::AnalysisData record;
    ASSERT_EQ (drainRecords (tap, record), 1);
    EXPECT_FLOAT_EQ (*std::max_element (record.values, record.values + 128), 0.0f);
}

TEST (LumoraSpectrumTapTests, ParametersClampAndFftOrderIsFixed)
{
    LumoraSpectrumTapProcessingCore tap (1);
    tap.setParameterImpl ("maxFreq", 50.0f);
    EXPECT_FLOAT_EQ (tap.getParameter ("maxFreq"), 100.0f);

    juce::ValueTree state ("SpectrumTapCore");
    // The order in a saved state is ignored: the tap stays at 2^11 = 2048 and writes 11 back,
    // while the other keys in the same tree still apply.
    state.setProperty ("fftOrder", 12, nullptr);
    state.setProperty ("averagingFactor", 3.0, nullptr);
    EXPECT_TRUE (tap.loadState (state));
    EXPECT_FLOAT_EQ (tap.getParameter ("averagingFactor"), 0.99f);
    EXPECT_EQ (tap.getFftSize(), 2048);
    EXPECT_EQ ((int) tap.saveState().getProperty ("fftOrder"), 11);
    EXPECT_FALSE (tap.loadState (juce::ValueTree ("LevelMeterTapCore")));
}

//==============================================================================
TEST (LumoraTapCoreAllocationTests, ProcessBufferAllocatesNothing)
{
    std::vector<std::unique_ptr<LumoraTapProcessingCore>> taps;
    taps.push_back (std::make_unique<LumoraLevelMeterTapProcessingCore> (1));
    taps.push_back (std::make_unique<LumoraPhaseCorrelationTapProcessingCore> (2));
    taps.push_back (std::make_unique<LumoraVectorScopeTapProcessingCore> (3));
    taps.push_back (std::make_unique<LumoraWaveformScopeTapProcessingCore> (4));
    taps.push_back (std::make_unique<LumoraSpectrumTapProcessingCore> (5));

    SignalBlock block (2, 2048);
    block.fill ([] (int ch, int64_t i) { return sine (i, 440.0 + 100.0 * ch, 48000.0, 0.7f); });

    for (auto& tap : taps)
    {
        tap->setParameterImpl ("publishRateHz", 100.0f); // a record every block
        tap->prepareProcessing (48000.0, 2048);
        tap->setBypassed (true);
        tap->setBypassed (false); // a reset runs inside the counted block too

        // Counting starts after prepareProcessing, which is free to allocate; from here on a
        // single allocation fails the test.
        lumora::test::ScopedAllocationCounter allocations;
        tap->processBuffer (block.view());
        tap->processBuffer (block.view());
        EXPECT_EQ (allocations.getCount(), 0u) << tap->getCoreType();
        EXPECT_EQ (tap->getAnalysedSampleCount(), 4096u) << tap->getCoreType();
        // A block of 2048 frames spans more than four 480-frame intervals but leaves one record,
        // so two blocks leave two.
        EXPECT_EQ (tap->getNumPendingRecords(), 2) << tap->getCoreType();
    }
}

namespace
{
/** Exposes the ring's consumer mutex so a test can hold it as a reader would. */
class HeldRingLevelMeter : public LumoraLevelMeterTapProcessingCore
{
public:
    HeldRingLevelMeter() : LumoraLevelMeterTapProcessingCore (9) {}
    // Returns a reference, so the test locks the very mutex the tap uses.
    std::mutex& ringMutex() noexcept { return fifoMutex; }
};
} // namespace

TEST (LumoraTapCoreAllocationTests, ProducerNeverWaitsForAReader)
{
    HeldRingLevelMeter tap;
    tap.setParameterImpl ("publishRateHz", 100.0f);
    tap.prepareProcessing (48000.0, 480);
    SignalBlock block (2, 480);
    block.fill ([] (int, int64_t) { return 0.25f; });

    std::atomic<bool> locked { false }, release { false };
    std::thread reader ([&]
    {
        const std::lock_guard<std::mutex> lock (tap.ringMutex());
        locked = true;
        while (! release)
            std::this_thread::yield();
    });

    // Processing must not begin before the reader owns the mutex, or the test could pass without
    // any contention.
    while (! locked)
        std::this_thread::yield();

    // If the producer waited for the mutex, this call would hang, since release is set only after
    // it returns. The pending count is read under the same condition.
    tap.processBuffer (block.view());
    EXPECT_EQ (tap.getNumPendingRecords(), 1);

    // The reader spins until this is set, so it has to come before the join.
    release = true;
    reader.join();
}
