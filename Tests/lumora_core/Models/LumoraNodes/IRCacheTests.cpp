/*
 * Exercises a cache of audio buffers shared by key. The cache does not keep an entry alive: the
 * holders of the returned pointers do, and once the last one lets go the slot is merely expired
 * until find or purgeExpired removes it. Inserting under a live key returns the existing entry,
 * also when several threads insert at once.
 */
#include <gtest/gtest.h>

#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/Models/LumoraNodes/IRCache.h"

#include <thread>
#include <vector>

using lumora::IRCache;

namespace
{
std::shared_ptr<const juce::AudioBuffer<float>> bufferOf (int channels, int samples)
{
    // A new buffer's samples are uninitialised, so it is cleared to give defined contents.
    auto buffer = std::make_shared<juce::AudioBuffer<float>> (channels, samples);
    buffer->clear();
    return buffer;
}
} // namespace

TEST (IRCacheTests, HashOfEncodedBytesIsFnvWithTheLengthMixedInFirst)
{
    // The literals pin the exact hash, so a change to the byte order, or to where the length is
    // mixed in, fails here.
    EXPECT_EQ (IRCache::hashEncodedBytes ({}), 0x2ee8c649c13d955full);
    EXPECT_EQ (IRCache::hashEncodedBytes (juce::MemoryBlock ("abc", 3)), 0xbec320fc3d1759f4ull);
    EXPECT_NE (IRCache::hashEncodedBytes (juce::MemoryBlock ("abd", 3)), IRCache::hashEncodedBytes (juce::MemoryBlock ("abc", 3)));
}

TEST (IRCacheTests, LiveEntriesCountTheirBytesUntilTheLastHolderLetsGo)
{
    IRCache cache;
    auto entry = cache.insert (1, bufferOf (2, 48000), 48000.0, "room");

    ASSERT_NE (entry, nullptr);
    // 2 channels * 48000 samples * 4 bytes per float = 384000.
    EXPECT_EQ (entry->sizeBytes, 384000u);
    EXPECT_EQ (cache.totalCachedBytes(), 384000u);
    EXPECT_EQ (cache.find (1), entry);

    entry.reset();
    // An expired entry stops counting towards the bytes at once, although its slot is still there.
    EXPECT_EQ (cache.totalCachedBytes(), 0u);
    EXPECT_EQ (cache.slotCount(), 1u);
    EXPECT_EQ (cache.find (1), nullptr);
    EXPECT_EQ (cache.slotCount(), 0u) << "find removes the expired slot";

    auto other = cache.insert (2, bufferOf (1, 10), 44100.0, {});
    other.reset();
    cache.purgeExpired();
    EXPECT_EQ (cache.slotCount(), 0u);
}

TEST (IRCacheTests, TheFirstInsertUnderALiveKeyWins)
{
    IRCache cache;
    auto first = cache.insert (7, bufferOf (1, 100), 48000.0, "first");
    auto second = cache.insert (7, bufferOf (2, 200), 96000.0, "second");

    EXPECT_EQ (second, first);
    EXPECT_EQ (second->buffer->getNumSamples(), 100);
    EXPECT_EQ (second->sampleRate, 48000.0);
    EXPECT_EQ (second->name, "first");
    EXPECT_NE (cache.insert (8, bufferOf (1, 100), 48000.0, {}), first);

    cache.clearAll();
    EXPECT_EQ (cache.find (7), nullptr);
    EXPECT_EQ (first->buffer->getNumSamples(), 100) << "a holder keeps its entry after clearAll";
    // The first entry is still held here, yet the cleared cache no longer knows it. Two live
    // entries can therefore exist for one key after clearAll.
    EXPECT_NE (cache.insert (7, bufferOf (1, 100), 48000.0, {}), first);
}

TEST (IRCacheTests, ANullBufferIsRefusedWithAnAssertion)
{
    IRCache cache;
    const int before = lumora::logging::getFailedAssertionCount();

    EXPECT_EQ (cache.insert (3, nullptr, 48000.0, {}), nullptr);
    EXPECT_EQ (lumora::logging::getFailedAssertionCount(), before + 1);
    EXPECT_EQ (cache.slotCount(), 0u);
}

TEST (IRCacheTests, ThreadsInsertingOneKeyShareOneEntry)
{
    IRCache cache;
    constexpr int threadCount = 8;
    // Sized beforehand so that each thread writes its own element without locking. The stored
    // pointers also keep the entry alive, so it cannot expire between two inserts.
    std::vector<IRCache::EntryPtr> results (threadCount);
    std::vector<std::thread> threads;
    std::atomic<bool> go { false };

    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back ([&, t] {
            // The threads wait for the flag so that their inserts overlap instead of running one
            // after another as they are created.
            while (! go.load())
                std::this_thread::yield();

            results[(size_t) t] = cache.insert (99, bufferOf (1, 64), 48000.0, {});
        });

    go.store (true);

    for (auto& thread : threads)
        thread.join();

    for (const auto& result : results)
        EXPECT_EQ (result, results.front());
}
