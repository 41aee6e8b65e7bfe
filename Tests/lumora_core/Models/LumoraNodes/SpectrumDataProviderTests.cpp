/*
 * Checks how SpectrumDataProvider stores audio frames on one side and hands the newest one back on
 * the other. Each test prepares storage of a given size, stores frames through
 * storeSpectrumFrameRT and reads them back as buffers, so the prepared capacity decides how much
 * of a frame survives. Constant-valued frames make a wrong channel, a stale frame or a mix of two
 * frames visible as a wrong number. The closing test runs a writer thread against a reading loop
 * and requires that each frame read is whole.
 */
#include <gtest/gtest.h>

#include "Support/AllocationCounter.h"
#include "lumora_core/Models/LumoraNodes/SpectrumDataProvider.h"

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using LumoraNodes::SpectrumDataProvider;

namespace
{
/** A frame of constant channels: channel ch holds value + ch. */
struct ConstantFrame
{
    // The pointers lead into this object's own buffer, so they are valid only while it lives, and
    // a copy of the struct would still point at the original's samples.
    ConstantFrame (int channels, int samples, float value) : buffer (channels, samples)
    {
        for (int ch = 0; ch < channels; ++ch)
        {
            juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), value + (float) ch, samples);
            pointers.push_back (buffer.getReadPointer (ch));
        }
    }

    const float* const* data() const noexcept { return pointers.data(); }

    juce::AudioBuffer<float> buffer;
    std::vector<const float*> pointers;
};

// Compares exactly, with no tolerance, which works because the samples are copied and not
// computed. An empty buffer also gives true, so callers check the size separately.
bool allSamplesEqual (const juce::AudioBuffer<float>& buffer, int channel, float value)
{
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        if (buffer.getSample (channel, i) != value)
            return false;

    return true;
}
} // namespace

TEST (SpectrumDataProviderTests, NothingIsReadBeforeTheFirstFrame)
{
    SpectrumDataProvider provider;
    EXPECT_EQ (provider.getRecentInputBuffer().getNumChannels(), 0);
    EXPECT_EQ (provider.getRecentOutputBuffer().getNumSamples(), 0);
    EXPECT_DOUBLE_EQ (provider.getSampleRate(), 48000.0);

    provider.prepareStorage (2, 256);
    // Preparing makes room but publishes nothing, so a read still has no samples.
    EXPECT_EQ (provider.getRecentInputBuffer().getNumSamples(), 0);
}

TEST (SpectrumDataProviderTests, StorageRequestsAreLimited)
{
    struct Case
    {
        int channels, samples, expectedChannels, expectedSamples;
    };

    // Channel requests above 8 come down to 8 and a negative one also gives 8, while sample
    // requests are held between 64 and 65536. The last three cases lie within the limits and must
    // pass through unchanged.
    const Case cases[] = { { 12, 10, 8, 64 }, { -1, 100000, 8, 65536 }, { 3, 500, 3, 500 }, { 7, 64, 7, 64 }, { 8, 65536, 8, 65536 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.channels) + " x " + juce::String (c.samples));
        SpectrumDataProvider provider;
        provider.prepareStorage (c.channels, c.samples);
        EXPECT_EQ (provider.getCapacityChannels(), c.expectedChannels);
        EXPECT_EQ (provider.getCapacitySamples(), c.expectedSamples);

        // A frame larger than any request is cut to exactly the prepared storage.
        const ConstantFrame big (12, 70000, 1.0f);
        provider.storeSpectrumFrameRT (12, 70000, big.data(), big.data());
        const auto input = provider.getRecentInputBuffer();
        EXPECT_EQ (input.getNumChannels(), c.expectedChannels);
        EXPECT_EQ (input.getNumSamples(), c.expectedSamples);
        // The last kept channel has index expectedChannels - 1 and holds 1 + that index. With 3
        // channels, channel 2 holds 3.
        EXPECT_TRUE (allSamplesEqual (input, c.expectedChannels - 1, (float) c.expectedChannels));
    }
}

TEST (SpectrumDataProviderTests, ZeroChannelsPreparesNothingAndDropsStores)
{
    SpectrumDataProvider provider;
    // Zero is kept as zero here, unlike the request for -1 channels, which yields the full 8.
    provider.prepareStorage (0, 512);
    EXPECT_EQ (provider.getCapacityChannels(), 0);

    const ConstantFrame frame (1, 512, 1.0f);
    provider.storeSpectrumFrameRT (1, 512, frame.data(), frame.data());
    EXPECT_EQ (provider.getRecentInputBuffer().getNumChannels(), 0);
    EXPECT_EQ (provider.getPublishedSamples(), 0);
}

TEST (SpectrumDataProviderTests, FramesAreCutToTheCapacityAndCountsBelowOneCountAsOne)
{
    SpectrumDataProvider provider;
    provider.prepareStorage (2, 256);

    const ConstantFrame input (4, 512, 1.0f);
    // Output starts at 5 so that no kept output channel shares a value with an input channel: the
    // kept pairs are 1, 2 and 5, 6.
    const ConstantFrame output (4, 512, 5.0f);
    provider.storeSpectrumFrameRT (4, 512, input.data(), output.data());

    auto in = provider.getRecentInputBuffer();
    auto out = provider.getRecentOutputBuffer();
    ASSERT_EQ (in.getNumChannels(), 2);
    ASSERT_EQ (in.getNumSamples(), 256);
    EXPECT_TRUE (allSamplesEqual (in, 0, 1.0f));
    EXPECT_TRUE (allSamplesEqual (in, 1, 2.0f));
    EXPECT_TRUE (allSamplesEqual (out, 1, 6.0f));

    // Counts of zero are raised to one, so this stores the first sample of channel 0. It also
    // shows that a smaller frame reports its own size and not the capacity of 2 by 256.
    provider.storeSpectrumFrameRT (0, 0, input.data(), output.data());
    in = provider.getRecentInputBuffer();
    EXPECT_EQ (in.getNumChannels(), 1);
    EXPECT_EQ (in.getNumSamples(), 1);
    EXPECT_EQ (in.getSample (0, 0), 1.0f);
}

TEST (SpectrumDataProviderTests, MissingPointersStoreSilence)
{
    SpectrumDataProvider provider;
    provider.prepareStorage (2, 128);

    // Fill both slots with data first, so silence has to overwrite it.
    const ConstantFrame data (2, 128, 3.0f);
    provider.storeSpectrumFrameRT (2, 128, data.data(), data.data());
    provider.storeSpectrumFrameRT (2, 128, data.data(), data.data());

    provider.storeSpectrumFrameRT (2, 128, nullptr, data.data());
    auto in = provider.getRecentInputBuffer();
    ASSERT_EQ (in.getNumChannels(), 2);
    EXPECT_TRUE (allSamplesEqual (in, 0, 0.0f));
    EXPECT_TRUE (allSamplesEqual (in, 1, 0.0f));
    // Only the input was null, so the output of the same store must still arrive: channel 1 holds
    // 3 + 1 = 4.
    EXPECT_TRUE (allSamplesEqual (provider.getRecentOutputBuffer(), 1, 4.0f));

    // A null entry inside a valid pointer array silences that channel alone, and its neighbour is
    // still copied.
    const float* partial[2] = { nullptr, data.buffer.getReadPointer (1) };
    provider.storeSpectrumFrameRT (2, 128, data.data(), data.data());
    provider.storeSpectrumFrameRT (2, 128, partial, partial);
    in = provider.getRecentInputBuffer();
    EXPECT_TRUE (allSamplesEqual (in, 0, 0.0f));
    EXPECT_TRUE (allSamplesEqual (in, 1, 4.0f));
}

TEST (SpectrumDataProviderTests, TheNewestFrameIsReadBack)
{
    SpectrumDataProvider provider;
    provider.prepareStorage (2, 512);

    const ConstantFrame a (1, 512, 1.0f);
    const ConstantFrame b (1, 512, 2.0f);
    provider.storeSpectrumFrameRT (1, 512, a.data(), a.data());
    provider.storeSpectrumFrameRT (1, 512, b.data(), b.data());

    EXPECT_TRUE (allSamplesEqual (provider.getRecentInputBuffer(), 0, 2.0f));
    EXPECT_TRUE (allSamplesEqual (provider.getRecentOutputBuffer(), 0, 2.0f));

    // Frame n is 100 + n samples long and filled with n, so the last of the nine must read back as
    // 108 samples of 8. An older length or value would mean that a stale frame was returned.
    for (int frame = 0; frame < 9; ++frame)
    {
        const ConstantFrame next (1, 100 + frame, (float) frame);
        provider.storeSpectrumFrameRT (1, 100 + frame, next.data(), next.data());
    }

    const auto last = provider.getRecentOutputBuffer();
    EXPECT_EQ (last.getNumSamples(), 108);
    EXPECT_TRUE (allSamplesEqual (last, 0, 8.0f));
}

TEST (SpectrumDataProviderTests, ShrinkingKeepsTheMemory)
{
    SpectrumDataProvider provider;
    provider.prepareStorage (8, 4096);
    provider.prepareStorage (2, 512);
    EXPECT_EQ (provider.getCapacityChannels(), 2);
    EXPECT_EQ (provider.getCapacitySamples(), 512);

    const ConstantFrame frame (8, 4096, 1.0f);
    provider.storeSpectrumFrameRT (8, 4096, frame.data(), frame.data());
    const auto in = provider.getRecentInputBuffer();
    EXPECT_EQ (in.getNumChannels(), 2);
    EXPECT_EQ (in.getNumSamples(), 512);

    // Counting starts after the shrink, so growing back to the first size without an allocation
    // shows that the larger memory was kept.
    lumora::test::ScopedAllocationCounter allocations;
    provider.prepareStorage (8, 4096);
    EXPECT_EQ (allocations.getCount(), 0u);
    EXPECT_EQ (provider.getCapacityChannels(), 8);
}

TEST (SpectrumDataProviderTests, FramesPublishedBeforeAResizeNeverReadPastTheStorage)
{
    SpectrumDataProvider provider;
    provider.prepareStorage (2, 512);
    const ConstantFrame frame (2, 512, 1.0f);
    provider.storeSpectrumFrameRT (2, 512, frame.data(), frame.data());

    // Wider but shorter storage: the old frame is longer than the new slots.
    provider.prepareStorage (4, 256);
    const auto in = provider.getRecentInputBuffer();
    // The bounds are upper limits, so both dropping the old frame and cutting it to fit pass. What
    // must hold is that no more than the new 256 samples and the old 2 channels are reported.
    EXPECT_LE (in.getNumSamples(), 256);
    EXPECT_LE (in.getNumChannels(), 2);
}

TEST (SpectrumDataProviderTests, StoringAllocatesNothing)
{
    SpectrumDataProvider provider;
    provider.prepareStorage (2, 1024);
    // Built before the counter starts, so that the frame's own buffers are not counted.
    const ConstantFrame frame (2, 1024, 0.5f);

    lumora::test::ScopedAllocationCounter allocations;

    // Even passes give a null output, so both the copying and the silence-filling paths are
    // covered.
    for (int i = 0; i < 16; ++i)
        provider.storeSpectrumFrameRT (2, 1024, frame.data(), (i % 2) == 0 ? nullptr : frame.data());

    EXPECT_EQ (allocations.getCount(), 0u);
}

TEST (SpectrumDataProviderTests, SampleRateIsPublished)
{
    SpectrumDataProvider provider;
    EXPECT_DOUBLE_EQ (provider.getSampleRate(), 48000.0);
    provider.setSampleRate (96000.0);
    EXPECT_DOUBLE_EQ (provider.getSampleRate(), 96000.0);
    provider.setSampleRate (192000.0);
    EXPECT_DOUBLE_EQ (provider.getSampleRate(), 192000.0);
}

TEST (SpectrumDataProviderTests, WeakReferencesReadNullAfterDestruction)
{
    auto provider = std::make_unique<SpectrumDataProvider>();
    // The weak reference does not keep the provider alive, so resetting the owner below must turn
    // it null.
    juce::WeakReference<SpectrumDataProvider> view (provider.get());
    EXPECT_EQ (view.get(), provider.get());

    provider.reset();
    EXPECT_EQ (view.get(), nullptr);
}

TEST (SpectrumDataProviderTests, ReadersSeeWholeFramesWhileTheWriterRuns)
{
    SpectrumDataProvider provider;
    provider.prepareStorage (2, 512);

    std::atomic<bool> stop { false };
    std::thread writer ([&]
    {
        juce::AudioBuffer<float> frame (2, 512);
        const float* pointers[2] = { frame.getReadPointer (0), frame.getReadPointer (1) };

        // Frame n is filled with n on both channels, so a copy pieced together from two frames
        // would hold two different values.
        for (int n = 1; ! stop.load(); ++n)
        {
            for (int ch = 0; ch < 2; ++ch)
                juce::FloatVectorOperations::fill (frame.getWritePointer (ch), (float) n, 512);

            provider.storeSpectrumFrameRT (2, 512, pointers, pointers);
            std::this_thread::sleep_for (std::chrono::microseconds (50));
        }
    });

    int coherent = 0;
    int frames = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (200);

    while (std::chrono::steady_clock::now() < end)
    {
        const auto copy = provider.getRecentInputBuffer();

        // An empty copy holds no frame to judge and is left out of both counts. Reads are empty
        // until the writer's first store.
        if (copy.getNumSamples() == 0)
            continue;

        ++frames;
        const float first = copy.getSample (0, 0);

        // The first sample of channel 0 is the yardstick for both channels, since the writer gives
        // them the same value.
        if (allSamplesEqual (copy, 0, first) && allSamplesEqual (copy, 1, first))
            ++coherent;
    }

    stop = true;
    // The join must come before the assertions: a failing ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the program.
    writer.join();

    // Without this check, a run that saw no frames would pass below as 0 equal to 0.
    ASSERT_GT (frames, 0);
    EXPECT_EQ (coherent, frames);
}
