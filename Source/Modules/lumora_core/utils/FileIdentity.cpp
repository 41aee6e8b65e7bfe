/*
 * Turns a file on disk into a small record of path, size, time and optional content hash, reduces
 * that record to one 64-bit number, and keeps measured loudness under such numbers in a bounded
 * table. A caller builds the record with of(), takes toHash() as the key, asks find() and, on a
 * miss, measures and calls insert(). The table pairs a list in order of use with an index of list
 * iterators; both change together under one mutex.
 */
#include "lumora_core/utils/FileIdentity.h"

#include <sys/stat.h>
#include <vector>

namespace lumora
{
namespace
{
constexpr std::uint64_t kGoldenRatio = 0x9e3779b97f4a7c15ull;

std::uint64_t fnvFeed (std::uint64_t h, const char* data, size_t size) noexcept
{
    for (size_t i = 0; i < size; ++i)
        h = (h ^ (std::uint8_t) data[i]) * FileIdentity::fnvPrime;
    return h;
}

// The bytes are shifted out by arithmetic, so the result does not depend on the machine's byte
// order: a size of 258 feeds 2, 1 and then six zeros.
std::uint64_t fnvFeedSize (std::uint64_t h, std::uint64_t size) noexcept
{
    for (int i = 0; i < 8; ++i)
        h = (h ^ ((size >> (8 * i)) & 0xffu)) * FileIdentity::fnvPrime;
    return h;
}

/** Folds what one read of up to `length` bytes at `start` yields. */
std::uint64_t feedOneRead (juce::FileInputStream& stream, std::vector<char>& buffer, std::int64_t start,
                           std::int64_t length, std::uint64_t h)
{
    // A seek or read that yields nothing leaves the hash as it was, and the caller is not told.
    if (! stream.setPosition (start))
        return h;
    const int read = stream.read (buffer.data(), (int) juce::jmin<std::int64_t> (length, (std::int64_t) buffer.size()));
    return read > 0 ? fnvFeed (h, buffer.data(), (size_t) read) : h;
}

/** The 64-bit code-point hash of the path (x 101 plus each code point). */
std::uint64_t pathHash (const juce::String& text) noexcept
{
    std::uint64_t h = 0;
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
        h = h * 101u + (std::uint64_t) (std::uint32_t) p.getAndAdvance();
    return h;
}

std::uint64_t mix (std::uint64_t h, std::uint64_t v) noexcept
{
    return h ^ (v + kGoldenRatio + (h << 12) + (h >> 4));
}
} // namespace

FileIdentity FileIdentity::of (const juce::File& file, bool computeContentHash)
{
    FileIdentity identity;
    identity.path = file.getFullPathName();

    if (identity.path.isEmpty() || ! file.exists() || file.isDirectory())
    {
        identity.size = -1;
        return identity;
    }

    struct stat info {};
    if (::stat (identity.path.toRawUTF8(), &info) == 0)
    {
        identity.size = (std::int64_t) info.st_size;
        identity.mtime = (std::int64_t) info.st_mtim.tv_sec * 1000 + (std::int64_t) (info.st_mtim.tv_nsec / 1000000);
    }

    if (! computeContentHash || identity.size < 1)
        return identity;

    juce::FileInputStream stream (file);
    if (! stream.openedOk())
        return identity;

    std::vector<char> buffer ((size_t) fingerprintSliceBytes);
    auto h = fnvFeedSize (fnvOffsetBasis, (std::uint64_t) identity.size);

    if (identity.size <= wholeFileFingerprintLimit)
    {
        std::int64_t folded = 0;
        while (folded < identity.size)
        {
            const auto want = juce::jmin<std::int64_t> (fingerprintSliceBytes, identity.size - folded);
            const int read = stream.read (buffer.data(), (int) want);
            // The file may shrink while it is being read; the loop then ends and the hash covers
            // just the bytes obtained.
            if (read <= 0)
                break;
            h = fnvFeed (h, buffer.data(), (size_t) read);
            folded += read;
        }
    }
    else
    {
        // A 200 KiB file has its first and last 64 KiB folded; the 72 KiB between them do not
        // affect the hash, so a change there shows through size or time alone.
        h = feedOneRead (stream, buffer, 0, fingerprintSliceBytes, h);
        h = feedOneRead (stream, buffer, identity.size - fingerprintSliceBytes, fingerprintSliceBytes, h);
    }

    identity.contentFastHash = h;
    return identity;
}

std::uint64_t FileIdentity::toHash() const noexcept
{
    // mix depends on the order of its inputs, so reordering these fields gives the same file a
    // different key.
    auto h = kGoldenRatio;
    h = mix (h, pathHash (path));
    h = mix (h, (std::uint64_t) size);
    h = mix (h, (std::uint64_t) mtime);
    h = mix (h, contentFastHash);
    return h;
}

juce::String FileIdentity::toCacheKey() const
{
    static constexpr char digits[] = "0123456789abcdef";
    const auto h = toHash();
    char text[17] {};
    // The top four bits come first (shift 60, then 56, down to 0), so a small hash keeps its
    // leading zeros.
    for (int i = 0; i < 16; ++i)
        text[i] = digits[(h >> (60 - 4 * i)) & 0xfu];
    return juce::String (text, 16);
}

bool FileIdentity::operator== (const FileIdentity& other) const noexcept
{
    return size == other.size && mtime == other.mtime && contentFastHash == other.contentFastHash
        && path.getCharPointer().compare (other.path.getCharPointer()) == 0;
}

//==============================================================================
LoudnessAnalysisCache& LoudnessAnalysisCache::shared()
{
    static LoudnessAnalysisCache cache;
    return cache;
}

std::optional<LoudnessResult> LoudnessAnalysisCache::find (std::uint64_t key)
{
    const std::lock_guard<std::mutex> lock (mutex);
    const auto found = index.find (key);
    if (found == index.end())
        return std::nullopt;

    // splice moves the node without copying it, so the iterators held in index stay valid.
    if (found->second != recency.begin())
        recency.splice (recency.begin(), recency, found->second);
    return found->second->second;
}

void LoudnessAnalysisCache::insert (std::uint64_t key, LoudnessResult result)
{
    const std::lock_guard<std::mutex> lock (mutex);
    const auto found = index.find (key);
    if (found != index.end())
    {
        found->second->second = result;
        if (found->second != recency.begin())
            recency.splice (recency.begin(), recency, found->second);
        return;
    }

    recency.emplace_front (key, result);
    index.emplace (key, recency.begin());

    while (recency.size() > kCapacity)
    {
        // The key is read from the list's last node, so the index entry has to go before that node
        // is destroyed.
        index.erase (recency.back().first);
        recency.pop_back();
    }
}

void LoudnessAnalysisCache::clear()
{
    const std::lock_guard<std::mutex> lock (mutex);
    index.clear();
    recency.clear();
}

std::size_t LoudnessAnalysisCache::size() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return recency.size();
}
} // namespace lumora
