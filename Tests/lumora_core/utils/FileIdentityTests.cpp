#include <gtest/gtest.h>

#include "Support/ImpulseResponseFixtures.h"
#include "lumora_core/utils/FileIdentity.h"

namespace
{
std::uint64_t fnv (std::uint64_t size, const juce::MemoryBlock& data)
{
    std::uint64_t h = 0xcbf29ce484222325ull;

    for (int i = 0; i < 8; ++i)
        h = (h ^ ((size >> (8 * i)) & 0xffu)) * 0x100000001b3ull;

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
    EXPECT_EQ (smallId.sizeBytes, 1000);
    EXPECT_EQ (smallId.contentFingerprint, fnv (1000, small));

    juce::MemoryBlock ends;
    ends.append (large.getData(), 64 * 1024);
    ends.append (static_cast<const char*> (large.getData()) + large.getSize() - 64 * 1024, 64 * 1024);
    EXPECT_EQ (lumora::FileIdentity::of (largeFile, true).contentFingerprint, fnv (large.getSize(), ends));
}

TEST (FileIdentityTests, SameBytesAtTwoPathsGiveTwoHashesAndFoldersCountAsNoFile)
{
    const lumora::test::TemporaryFolder folder;
    const juce::MemoryBlock bytes ("same content", 12);

    const auto a = lumora::FileIdentity::of (folder.write ("a/ir.wav", bytes), true);
    const auto b = lumora::FileIdentity::of (folder.write ("b/ir.wav", bytes), true);

    EXPECT_EQ (a.contentFingerprint, b.contentFingerprint);
    EXPECT_NE (a.toHash(), b.toHash());
    EXPECT_EQ (a.toHash(), lumora::FileIdentity::of (folder.get().getChildFile ("a/ir.wav"), true).toHash());

    const auto dir = lumora::FileIdentity::of (folder.get(), true);
    EXPECT_EQ (dir.sizeBytes, -1);
    EXPECT_TRUE (dir.isEmpty());
    EXPECT_TRUE (lumora::FileIdentity::of (folder.get().getChildFile ("absent"), false).isEmpty());
}
