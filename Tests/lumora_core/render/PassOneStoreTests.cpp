/*
 * Checks a frame store that holds audio in memory up to a capacity and puts the rest in a scratch
 * file beside the output path. The tests share one path: fill appends blocks made by valueAt,
 * finishWriting closes the writing side, and expectReadBack recomputes the same values and
 * compares them bit for bit, so no copy of the input is kept. Capacities are chosen in frames and
 * turned into bytes, which places the memory edge inside a block, on a block edge or at zero.
 * Others cover the memory budget that live stores share, use from several threads, and refused
 * file operations.
 */
#include <gtest/gtest.h>

#include "lumora_core/render/PassOneStore.h"

#include "Support/LumoraTestSupport.h"
#include "Support/ScratchTestSupport.h"

#include <cerrno>

#include <cstring>
#include <thread>
#include <vector>

using lumora::PassOneStore;

namespace
{
// Gives a test its own config and work folders. Members are initialised in declaration order and
// destroyed in reverse, so config has to stay above xdg, whose initialiser reads its path.
struct ScratchSandbox
{
    lumora::test::TempFolder config;
    lumora::test::ScopedEnv xdg { "XDG_CONFIG_HOME", config.get().getFullPathName().toRawUTF8() };
    lumora::test::TempFolder work;
};

/** A distinct value per channel, frame and seed, with low mantissa bits set. */
float valueAt (int seed, int channel, std::int64_t frame)
{
    // The sum is reduced in 64-bit integers first, so k is at most 200002 and converts to float
    // exactly. Seed 5, channel 0, frame 0 gives k = 155 and a sample near -0.9485. 7919 and 200003
    // share no factor, so k repeats within a channel only after 200003 frames, far more than a
    // test here stores; a frame read from the wrong place therefore shows.
    const auto k = static_cast<float> ((frame * 7919 + channel * 104729 + seed * 31) % 200003);
    return k / 200003.0f * 1.9f - 0.95f + 1.0e-7f * static_cast<float> (channel + 1);
}

/** Appends totalFrames frames in blocks of the given sizes (cycled); frames of
    a block listed in narrowBlock come with one channel fewer. */
void fill (PassOneStore& store, int seed, int channels, int totalFrames, const std::vector<int>& blockSizes, int narrowBlock = -1)
{
    std::int64_t frame = 0;
    for (int block = 0; frame < totalFrames; ++block)
    {
        // The last block is cut to what remains. Sizes 700, 4096, 1 and a total of 5003 give
        // blocks of 700, 4096, 1 and then 206.
        const int n = static_cast<int> (std::min<std::int64_t> (blockSizes[(size_t) block % blockSizes.size()], totalFrames - frame));
        juce::AudioBuffer<float> buffer (channels, n);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < n; ++i)
                buffer.setSample (ch, i, valueAt (seed, ch, frame + i));
        // The buffer always holds all channels; only the count passed on is lowered, so the store
        // itself has to supply the silence. Blocks count from 0, so the default of -1 matches
        // none.
        const int given = block == narrowBlock ? channels - 1 : channels;
        // A fatal assertion returns from this helper only, which is why it has to be void; the
        // calling test carries on with its next statement.
        ASSERT_TRUE (store.append (buffer.getArrayOfReadPointers(), given, n)) << store.getLastError();
        frame += n;
    }
}

/** What fill stored for a frame: silence on the missing channel of the narrow block. */
float expectedAt (int seed, int channel, std::int64_t frame, int channels, std::int64_t narrowStart, std::int64_t narrowEnd)
{
    // The narrow range is half open, so the default 0 to 0 is empty and leaves the last channel as
    // valueAt made it.
    if (channel == channels - 1 && frame >= narrowStart && frame < narrowEnd)
        return 0.0f;
    return valueAt (seed, channel, frame);
}

// Reads the store front to back in steps of readBlock and stops at the first sample that differs.
// narrowStart and narrowEnd are frame positions, not block numbers, and must match the block that
// fill was told to narrow.
void expectReadBack (PassOneStore& store, int seed, int channels, int totalFrames, int readBlock, std::int64_t narrowStart = 0,
                     std::int64_t narrowEnd = 0)
{
    ASSERT_EQ (store.getNumFrames(), totalFrames);
    juce::AudioBuffer<float> back (channels, readBlock);
    for (std::int64_t position = 0; position < totalFrames; position += readBlock)
    {
        // The final read is shorter than the buffer: 5003 frames in steps of 777 end with a read
        // of 341.
        const int n = static_cast<int> (std::min<std::int64_t> (readBlock, totalFrames - position));
        back.clear();
        ASSERT_TRUE (store.read (back, n, position)) << "position " << position;
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < n; ++i)
            {
                const float expected = expectedAt (seed, ch, position + i, channels, narrowStart, narrowEnd);
                const float got = back.getSample (ch, i);
                // Comparing bytes is stricter than ==, which would accept -0.0 where 0.0 was
                // stored.
                ASSERT_EQ (std::memcmp (&expected, &got, sizeof (float)), 0)
                    << "channel " << ch << " frame " << position + i << ": " << got << " != " << expected;
            }
    }
}
} // namespace

TEST (PassOneStore, FramesComeBackBitForBitInMemoryAndPastIt)
{
    struct Case
    {
        const char* name;
        int channels;
        std::size_t memoryBytes;
        int totalFrames;
        std::vector<int> appendBlocks;
        int readBlock;
        bool spills;
    };

    // Memory is given in bytes, as frames * channels * 4. In the third case the edge at frame 1000
    // falls inside the second block, frames 700 to 4795, and inside the second read, frames 777 to
    // 1553. In the mono case two blocks of 256 fill the 512 frames exactly and the third is the
    // first to spill.
    const Case cases[] = {
        { "all in memory", 2, PassOneStore::defaultMemoryBytes, 20000, { 4096, 1000, 333 }, 4096, false },
        { "memory exactly full", 2, 1000 * 2 * sizeof (float), 1000, { 300 }, 256, false },
        { "spills inside a block, reads straddle", 2, 1000 * 2 * sizeof (float), 5003, { 700, 4096, 1 }, 777, true },
        { "mono, spills at a block edge", 1, 512 * sizeof (float), 3000, { 256 }, 1000, true },
        { "six channels, odd memory size", 6, 1001 * sizeof (float), 2000, { 129 }, 512, true },
        { "no memory at all", 2, 0, 2500, { 1024 }, 1024, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ScratchSandbox s;
        // Declared outside the store's scope so that the path can still be checked after the store
        // has been destroyed.
        juce::File scratch;
        {
            PassOneStore store (s.work.child ("song.wav"), 48000.0, c.channels, 5000, c.memoryBytes);
            // The capacity counts whole frames. With six channels, 1001 floats hold 166 frames and
            // the 5 floats left over go unused.
            EXPECT_EQ (store.getMemoryCapacityFrames(), static_cast<std::int64_t> (c.memoryBytes / sizeof (float) / (size_t) c.channels));
            fill (store, 5, c.channels, c.totalFrames, c.appendBlocks);
            ASSERT_TRUE (store.finishWriting()) << store.getLastError();
            EXPECT_EQ (store.hasSpilled(), c.spills);
            scratch = store.getScratchFile();
            EXPECT_EQ (scratch.existsAsFile(), c.spills);
            expectReadBack (store, 5, c.channels, c.totalFrames, c.readBlock);

            // Out of order, and a block straddling the memory's end.
            const auto edge = std::min<std::int64_t> (store.getMemoryCapacityFrames(), c.totalFrames - 1);
            // With 1000 frames of memory this reads frames 995 to 1004, five on either side of the
            // edge. When all 1000 frames fit, edge is 999 and the read shrinks to the 6 frames
            // from 994, so it never runs past the end.
            const auto from = std::max<std::int64_t> (0, edge - 5);
            const int n = static_cast<int> (std::min<std::int64_t> (10, c.totalFrames - from));
            juce::AudioBuffer<float> back (c.channels, n);
            ASSERT_TRUE (store.read (back, n, from));
            for (int ch = 0; ch < c.channels; ++ch)
                for (int i = 0; i < n; ++i)
                    EXPECT_EQ (back.getSample (ch, i), valueAt (5, ch, from + i));

            // A read starting at the end must be refused, not answered with silence.
            EXPECT_FALSE (store.read (back, 1, c.totalFrames));
        }
        if (c.spills)
        {
            EXPECT_FALSE (scratch.exists());
        }
        // The folder must be empty whether or not the store spilled: the scratch file goes with
        // the store, and nothing else may be left behind.
        EXPECT_EQ (s.work.get().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 0);
    }
}

// The last constructor argument is the expected length in frames. Here it raises the capacity
// above the 1000 frames the store owns, and the difference is taken from a budget common to the
// stores alive at that moment.
TEST (PassOneStore, AnExpectedLengthBorrowsTheMemoryItNeedsWithinTheSharedBudget)
{
    ScratchSandbox s;
    constexpr std::size_t own = 1000 * 2 * sizeof (float);
    constexpr std::int64_t budgetFrames = static_cast<std::int64_t> (PassOneStore::sharedMemoryBudgetBytes / (2 * sizeof (float)));

    // A render longer than the store's own memory stays in memory, bit for bit.
    {
        // 5003 expected frames less the 1000 owned means 4003 are borrowed.
        PassOneStore store (s.work.child ("long.wav"), 48000.0, 2, 5000, own, 5003);
        EXPECT_EQ (store.getMemoryCapacityFrames(), 5003);
        fill (store, 3, 2, 5003, { 700, 4096 });
        ASSERT_TRUE (store.finishWriting()) << store.getLastError();
        EXPECT_FALSE (store.hasSpilled());
        expectReadBack (store, 3, 2, 5003, 1024);
    }

    // Stores alive together borrow the budget at most; the memory borrowed
    // comes back when a store ends. Nothing is touched beyond a few frames.
    {
        // Asking for four times the budget grants the whole of it on top of the store's own 1000
        // frames, so nothing is left for late. Greedy has to stay alive around the inner scope for
        // that to hold.
        PassOneStore greedy (s.work.child ("a.wav"), 48000.0, 2, 5000, own, budgetFrames * 4);
        EXPECT_EQ (greedy.getMemoryCapacityFrames(), 1000 + budgetFrames);
        {
            PassOneStore late (s.work.child ("b.wav"), 48000.0, 2, 5000, own, 5003);
            EXPECT_EQ (late.getMemoryCapacityFrames(), 1000) << "the budget is taken";
            fill (late, 4, 2, 5003, { 4096 });
            ASSERT_TRUE (late.finishWriting()) << late.getLastError();
            EXPECT_TRUE (late.hasSpilled());
            expectReadBack (late, 4, 2, 5003, 1024);
        }
    }
    // The same request that got 1000 frames while greedy lived gets its full 5003 again, which
    // shows that the loan was returned on destruction.
    PassOneStore after (s.work.child ("c.wav"), 48000.0, 2, 5000, own, 5003);
    EXPECT_EQ (after.getMemoryCapacityFrames(), 5003);
}

TEST (PassOneStore, MissingChannelsAreSilenceOnBothSidesOfTheMemoryEdge)
{
    ScratchSandbox s;
    // Blocks of 100 frames, memory for 250 frames: block 2 (frames 200-299) straddles the edge.
    PassOneStore store (s.work.child ("song.wav"), 44100.0, 3, 5000, 250 * 3 * sizeof (float));
    fill (store, 9, 3, 600, { 100 }, 2);
    ASSERT_TRUE (store.finishWriting());
    EXPECT_TRUE (store.hasSpilled());
    // The last channel must be silent for frames 200 to 249, held in memory, and for 250 to 299,
    // held in the scratch file. The read of frames 192 to 255 crosses both the start of the
    // silence and the memory edge.
    expectReadBack (store, 9, 3, 600, 64, 200, 300);
}

TEST (PassOneStore, StoresAliveAtTheSameTimeKeepTheirOwnFrames)
{
    // Stores one after another reuse memory; stores alive together, on one
    // thread or several, must not share it.
    constexpr int frames = 30000;
    {
        ScratchSandbox s;
        PassOneStore first (s.work.child ("a.wav"), 48000.0, 2, 5000);
        PassOneStore second (s.work.child ("b.wav"), 48000.0, 2, 5000);
        fill (first, 1, 2, frames, { 512 });
        fill (second, 2, 2, frames, { 333 });
        ASSERT_TRUE (first.finishWriting());
        ASSERT_TRUE (second.finishWriting());
        expectReadBack (first, 1, 2, frames, 4096);
        expectReadBack (second, 2, 2, frames, 4096);
    }

    ScratchSandbox s;
    std::vector<std::thread> threads;
    // One counter per thread, sized before the threads start, so each thread writes to its own
    // element and no lock is needed.
    std::vector<int> failures (6, 0);
    for (int t = 0; t < 6; ++t)
    {
        threads.emplace_back ([&, t]
        {
            for (int round = 0; round < 4; ++round)
            {
                // Seeds run from 100 to 153 without repeats, so frames left from an earlier round
                // or taken from another thread's store differ from the expected ones.
                const int seed = 100 + t * 10 + round;
                PassOneStore store (s.work.child ("t" + juce::String (t) + ".wav"), 48000.0, 2, 5000);
                juce::AudioBuffer<float> buffer (2, 1000);
                for (int start = 0; start < frames; start += 1000)
                {
                    for (int ch = 0; ch < 2; ++ch)
                        for (int i = 0; i < 1000; ++i)
                            buffer.setSample (ch, i, valueAt (seed, ch, start + i));
                    failures[(size_t) t] += store.append (buffer.getArrayOfReadPointers(), 2, 1000) ? 0 : 1;
                }
                failures[(size_t) t] += store.finishWriting() ? 0 : 1;
                for (int start = 0; start < frames; start += 1000)
                {
                    failures[(size_t) t] += store.read (buffer, 1000, start) ? 0 : 1;
                    for (int ch = 0; ch < 2; ++ch)
                        for (int i = 0; i < 1000; ++i)
                            failures[(size_t) t] += buffer.getSample (ch, i) == valueAt (seed, ch, start + i) ? 0 : 1;
                }
            }
        });
    }
    // The counters may be read only after the joins.
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < 6; ++t)
        EXPECT_EQ (failures[(size_t) t], 0) << "thread " << t;
}

TEST (PassOneStore, AScratchFileThatCannotBeCreatedFailsTheAppendThatNeedsIt)
{
    ScratchSandbox s;
    // Construction and the first 60 frames succeed although the folder does not exist, because
    // memory holds 100 frames. The second 60 pass that limit by 20, and only then is the scratch
    // file opened.
    PassOneStore store (s.work.child ("no/such/folder/out.wav"), 48000.0, 2, 5000, 100 * 2 * sizeof (float));
    juce::AudioBuffer<float> buffer (2, 60);
    buffer.clear();
    EXPECT_TRUE (store.append (buffer.getArrayOfReadPointers(), 2, 60));
    EXPECT_FALSE (store.append (buffer.getArrayOfReadPointers(), 2, 60));
    EXPECT_TRUE (store.getLastError().startsWith ("Failed to open pass-1 temp render file"));
}

// Every byte of the scratch file is written or the store fails with the
// system's reason: a refusal while frames arrive fails that append; one in the
// last, still buffered bytes fails finishWriting instead of handing pass 2 a
// file short of frames. Nothing is left either way.
TEST (PassOneStore, ARefusedScratchWriteFailsWithTheSystemsReason)
{
    struct Case
    {
        const char* name;
        int framesAppended; // 8 bytes a frame, past a memory of 0 bytes
        bool failsInAppend;
        int error;
        const char* reason;
    };
    // The limit is 70000 bytes. 20000 frames are 160000 bytes and meet it during the appends;
    // 10000 frames are 80000 bytes, and the part past the limit is still buffered when the last
    // append returns.
    const Case cases[] = {
        { "while appending", 20000, true, EFBIG, "File too large" },
        { "at the last flush", 10000, false, ENOSPC, "No space left on device" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ScratchSandbox s;
        {
            // Declared before the store, so the limit still holds while the store is destroyed.
            const lumora::test::ScopedFileSizeLimit limit (70000, c.error);
            PassOneStore store (s.work.child ("out.wav"), 48000.0, 2, 5000, 0);
            juce::AudioBuffer<float> buffer (2, 1000);
            buffer.clear();
            bool appended = true;
            // Stops at the first refused append, so getLastError below gives the reason of that
            // call.
            for (int done = 0; done < c.framesAppended && appended; done += 1000)
                appended = store.append (buffer.getArrayOfReadPointers(), 2, 1000);
            EXPECT_EQ (appended, ! c.failsInAppend);
            if (appended)
            {
                EXPECT_FALSE (store.finishWriting());
            }

            const auto error = store.getLastError();
            EXPECT_TRUE (error.startsWith ("Failed to write pass-1 temp render file 'out.rtmp-")) << error;
            // The text between the two checked parts belongs to the scratch file's name and is
            // left open on purpose.
            EXPECT_TRUE (error.endsWith (juce::String (".wav': ") + c.reason)) << error;
        }
        EXPECT_EQ (s.work.get().getNumberOfChildFiles (juce::File::findFiles), 0);
    }
}
