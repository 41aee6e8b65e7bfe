/*
 * Tests how a file's identity is built from path, size, modification time and an optional content
 * fingerprint, and how a bounded cache of loudness results drops old entries. The identity tests
 * write real files into a temporary folder, read them through FileIdentity::of and compare fields,
 * hashes and keys, with fnv as a separate model of the fingerprint. The cache tests depend on call
 * order, because find as well as insert makes a key the newest.
 */
#include <gtest/gtest.h>

#include "Support/ImpulseResponseFixtures.h"
#include "lumora_core/utils/FileIdentity.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <thread>

namespace
{
// 64-bit FNV-1a over the size followed by the data: each step XORs one byte in, then multiplies.
std::uint64_t fnv (std::uint64_t size, const juce::MemoryBlock& data)
{
    std::uint64_t h = 0xcbf29ce484222325ull;

    // The size goes in as eight bytes, lowest first, so 1000 (0x3e8) enters as e8, 03 and six
    // zeros whatever the machine's byte order.
    for (int i = 0; i < 8; ++i)
        h = (h ^ ((size >> (8 * i)) & 0xffu)) * 0x100000001b3ull;

    // The cast to an unsigned byte matters: where char is signed, values from 0x80 up would
    // sign-extend and disturb the upper bits of the hash.
    for (size_t i = 0; i < data.getSize(); ++i)
        h = (h ^ (std::uint8_t) data[i]) * 0x100000001b3ull;

    return h;
}
} // namespace

TEST (FileIdentityTests, FingerprintCoversSmallFilesWholeAndLargeFilesAtBothEnds)
{
    const lumora::test::TemporaryFolder folder;

    juce::MemoryBlock small (1000);
    for (size_t i = 0; i < small.getSize(); ++i)
        small[i] = (char) (i * 7);

    juce::MemoryBlock large (300 * 1024);
    for (size_t i = 0; i < large.getSize(); ++i)
        large[i] = (char) (i * 13 + 1);

    const auto smallFile = folder.write ("small.bin", small);
    const auto largeFile = folder.write ("large.bin", large);

    const auto smallId = lumora::FileIdentity::of (smallFile, true);
    EXPECT_EQ (smallId.size, 1000);
    EXPECT_EQ (smallId.contentFastHash, fnv (1000, small));

    // The expected input for the large file is its first and last 65536 bytes, 131072 of its
    // 307200. The size hashed in front is still the full 307200, not the length of the two ends.
    juce::MemoryBlock ends;
    ends.append (large.getData(), 64 * 1024);
    ends.append (static_cast<const char*> (large.getData()) + large.getSize() - 64 * 1024, 64 * 1024);
    EXPECT_EQ (lumora::FileIdentity::of (largeFile, true).contentFastHash, fnv (large.getSize(), ends));
}

TEST (FileIdentityTests, SameBytesAtTwoPathsGiveTwoHashesAndFoldersCountAsNoFile)
{
    const lumora::test::TemporaryFolder folder;
    const juce::MemoryBlock bytes ("same content", 12);

    const auto a = lumora::FileIdentity::of (folder.write ("a/ir.wav", bytes), true);
    const auto b = lumora::FileIdentity::of (folder.write ("b/ir.wav", bytes), true);

    EXPECT_EQ (a.contentFastHash, b.contentFastHash);
    EXPECT_NE (a.toHash(), b.toHash());
    EXPECT_EQ (a.toHash(), lumora::FileIdentity::of (folder.get().getChildFile ("a/ir.wav"), true).toHash());

    // A folder exists on disk yet looks like a missing file: size -1, whereas an empty file has
    // size 0.
    const auto dir = lumora::FileIdentity::of (folder.get(), true);
    EXPECT_EQ (dir.size, -1);
    EXPECT_FALSE (dir.isValid());
    EXPECT_EQ (dir.mtime, 0);
    EXPECT_EQ (dir.contentFastHash, 0u);
    const auto absent = lumora::FileIdentity::of (folder.get().getChildFile ("absent"), true);
    EXPECT_EQ (absent.size, -1);
    EXPECT_FALSE (absent.isValid());
    EXPECT_EQ (absent, lumora::FileIdentity::of (folder.get().getChildFile ("absent"), true));
    EXPECT_EQ (absent.path, folder.get().getChildFile ("absent").getFullPathName());
}

namespace
{
// Sets access and modification time, and returns false if the system refuses. 1600000000123 splits
// into 1600000000 seconds and 123000 microseconds. Pass zero or more, since a negative remainder
// would make tv_usec negative.
bool setModificationTimeMs (const juce::File& file, std::int64_t ms)
{
    struct timeval times[2] {};
    times[0].tv_sec = times[1].tv_sec = (time_t) (ms / 1000);
    times[0].tv_usec = times[1].tv_usec = (suseconds_t) ((ms % 1000) * 1000);
    return ::utimes (file.getFullPathName().toRawUTF8(), times) == 0;
}
} // namespace

// The hashes are literals rather than recomputed values, so a change to what toHash mixes in, or
// in which order, fails here.
TEST (FileIdentityTests, HashesAndKeysAreTheStoredFormat)
{
    EXPECT_EQ (lumora::FileIdentity {}.toHash(), 0xde16fcb4666019aeull);
    EXPECT_EQ (lumora::FileIdentity {}.toCacheKey(), "de16fcb4666019ae");

    lumora::FileIdentity in;
    in.path = "/tmp/in.wav";
    in.size = 1000;
    in.mtime = 1700000000000;
    EXPECT_EQ (in.toHash(), 0xf63025c970ee7971ull);
    EXPECT_EQ (in.toCacheKey(), "f63025c970ee7971");

    const lumora::test::TemporaryFolder folder;
    const auto abc = folder.write ("abc.txt", juce::MemoryBlock ("abc", 3));
    const auto abcId = lumora::FileIdentity::of (abc, true);
    EXPECT_EQ (abcId.contentFastHash, 0xc11ab6d2519bc2b2ull);
    EXPECT_EQ (abcId.size, 3);

    in.size = 3;
    in.contentFastHash = abcId.contentFastHash;
    EXPECT_EQ (in.toHash(), 0xb7557c33367ea8c2ull);

    // A small hash keeps its leading zeros.
    // The fingerprint's top digit steers the hash's top digit through all 16 values.
    lumora::FileIdentity smallHash;
    for (std::uint64_t top = 0; top < 16 && (smallHash.toHash() >> 60) != 0; ++top)
        smallHash.contentFastHash = top << 60;
    // Stops here if none of the 16 fingerprints gave a zero top digit, since the padding checks
    // would then prove nothing.
    ASSERT_EQ (smallHash.toHash() >> 60, 0u);
    const auto key = smallHash.toCacheKey();
    EXPECT_EQ (key.length(), 16);
    EXPECT_TRUE (key.startsWith ("0"));
    EXPECT_TRUE (key.containsOnly ("0123456789abcdef"));
    EXPECT_EQ (juce::String::toHexString ((juce::int64) smallHash.toHash()).paddedLeft ('0', 16), key);
}

TEST (FileIdentityTests, IdentityFollowsTimeAndContentAsAsked)
{
    const lumora::test::TemporaryFolder folder;
    const auto file = folder.write ("take.wav", juce::MemoryBlock ("0123456789", 10));
    ASSERT_TRUE (setModificationTimeMs (file, 1600000000123));

    // The same file read with and without the fingerprint gives unequal identities, so a caller
    // has to keep to one mode for lookups to match.
    const auto plain = lumora::FileIdentity::of (file, false);
    const auto printed = lumora::FileIdentity::of (file, true);
    EXPECT_EQ (plain.mtime, 1600000000123);
    EXPECT_EQ (plain, lumora::FileIdentity::of (file, false));
    EXPECT_EQ (plain.toHash(), plain.toHash());
    EXPECT_NE (plain, printed);
    EXPECT_NE (plain.toHash(), printed.toHash());

    // Same size, other bytes, time restored: only the fingerprint tells.
    file.replaceWithData ("0123X56789", 10);
    ASSERT_TRUE (setModificationTimeMs (file, 1600000000123));
    EXPECT_EQ (lumora::FileIdentity::of (file, false), plain);
    EXPECT_EQ (lumora::FileIdentity::of (file, false).toHash(), plain.toHash());
    EXPECT_NE (lumora::FileIdentity::of (file, true).contentFastHash, printed.contentFastHash);
    EXPECT_NE (lumora::FileIdentity::of (file, true).toHash(), printed.toHash());

    // Only the time changes.
    ASSERT_TRUE (setModificationTimeMs (file, 1600000000124));
    EXPECT_NE (lumora::FileIdentity::of (file, false), plain);
    EXPECT_NE (lumora::FileIdentity::of (file, false).toHash(), plain.toHash());

    // An empty file takes no fingerprint.
    const auto empty = folder.get().getChildFile ("empty.wav");
    ASSERT_TRUE (empty.create().wasOk());
    EXPECT_EQ (lumora::FileIdentity::of (empty, true).size, 0);
    EXPECT_FALSE (lumora::FileIdentity::of (empty, true).isValid());
    EXPECT_EQ (lumora::FileIdentity::of (empty, true), lumora::FileIdentity::of (empty, false));

    // Time 0 at two paths still gives two identities.
    const auto a = folder.write ("a.wav", juce::MemoryBlock ("x", 1));
    const auto b = folder.write ("b.wav", juce::MemoryBlock ("x", 1));
    ASSERT_TRUE (setModificationTimeMs (a, 0) && setModificationTimeMs (b, 0));
    for (const bool fingerprint : { false, true })
    {
        EXPECT_NE (lumora::FileIdentity::of (a, fingerprint), lumora::FileIdentity::of (b, fingerprint));
        EXPECT_NE (lumora::FileIdentity::of (a, fingerprint).toHash(), lumora::FileIdentity::of (b, fingerprint).toHash());
    }
}

namespace
{
// Derives each number from lufs: -1.0 gives -1.0 integrated, 9.0 peak and 4.0 RMS. The values then
// tell which key they were stored under.
lumora::LoudnessResult loudness (double lufs)
{
    return { lufs, lufs + 10.0, lufs + 5.0, true };
}
} // namespace

TEST (LoudnessAnalysisCacheTests, EvictsTheLeastRecentlyUsedBeyondSixtyFour)
{
    lumora::LoudnessAnalysisCache cache;
    EXPECT_FALSE (cache.find (1).has_value());
    EXPECT_EQ (cache.size(), 0u);

    for (std::uint64_t key = 1; key <= 65; ++key)
        cache.insert (key, loudness (-(double) key));
    EXPECT_EQ (cache.size(), 64u);
    EXPECT_FALSE (cache.find (1).has_value());
    EXPECT_TRUE (cache.find (64).has_value());
    EXPECT_TRUE (cache.find (65).has_value());

    cache.clear();
    EXPECT_EQ (cache.size(), 0u);
    EXPECT_FALSE (cache.find (65).has_value());

    for (std::uint64_t key = 1; key <= 64; ++key)
        cache.insert (key, loudness (-(double) key));
    // This find counts as a use and moves key 1 to the newest place. Key 2 is then the oldest, and
    // inserting 65 evicts it instead of 1.
    const auto one = cache.find (1);
    ASSERT_TRUE (one.has_value());
    EXPECT_EQ (one->integratedLufs, -1.0);
    EXPECT_EQ (one->peakDb, 9.0);
    EXPECT_EQ (one->rmsDb, 4.0);
    EXPECT_TRUE (one->valid);
    cache.insert (65, loudness (-65.0));
    EXPECT_TRUE (cache.find (1).has_value());
    EXPECT_FALSE (cache.find (2).has_value());

    // Re-inserting a present key replaces it and makes it the newest.
    cache.insert (3, { -3.5, -1.0, -2.0, false });
    EXPECT_EQ (cache.size(), 64u);
    // Key 3 was the oldest until it was re-inserted, so 66 now pushes out key 4.
    cache.insert (66, loudness (-66.0));
    EXPECT_TRUE (cache.find (3).has_value());
    EXPECT_FALSE (cache.find (4).has_value());
    EXPECT_EQ (cache.find (3)->integratedLufs, -3.5);
    EXPECT_FALSE (cache.find (3)->valid);

    EXPECT_EQ (&lumora::LoudnessAnalysisCache::shared(), &lumora::LoudnessAnalysisCache::shared());
}

TEST (LoudnessAnalysisCacheTests, ConcurrentUseNeverExceedsTheCapacity)
{
    lumora::LoudnessAnalysisCache cache;
    std::atomic<std::size_t> largest { 0 };

    // Four threads each make 200 passes over 32 keys, and keyGroups sets how many blocks of 32 are
    // in play. With 3, key 5 in round 1 of thread 1 becomes 5 + 1000 * (2 % 3) = 2005.
    const auto runThreads = [&] (std::uint64_t keyGroups) {
        std::vector<std::thread> threads;
        for (std::uint64_t t = 0; t < 4; ++t)
            threads.emplace_back ([&, t] {
                for (std::uint64_t round = 0; round < 200; ++round)
                    for (std::uint64_t key = 0; key < 32; ++key)
                    {
                        const auto k = key + 1000 * ((round + t) % keyGroups);
                        cache.insert (k, loudness ((double) key));
                        cache.find (k);
                        const auto seen = cache.size();
                        auto previous = largest.load();
                        // Raises the shared maximum without a lock. A failed exchange reloads
                        // previous, so the loop ends once this thread has stored its value or
                        // another has stored one at least as large.
                        while (seen > previous && ! largest.compare_exchange_weak (previous, seen)) {}
                    }
            });
        for (auto& thread : threads)
            thread.join();
    };

    runThreads (3); // 96 distinct keys compete for 64 places
    // Equality checks two things: no thread saw the limit exceeded, and it was reached, which one
    // thread alone ensures by visiting all 96 keys in three rounds.
    EXPECT_EQ (largest.load(), 64u);

    cache.clear();
    runThreads (1); // 32 distinct keys all fit
    for (std::uint64_t key = 0; key < 32; ++key)
        EXPECT_TRUE (cache.find (key).has_value()) << key;
    EXPECT_EQ (cache.size(), 32u);
}
