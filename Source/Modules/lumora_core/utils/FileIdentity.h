#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace lumora
{
/** What identifies a file for the program's caches: its full path, its size,
    its modification time and, when asked for, a content fingerprint. Identity
    is tied to the path: the same bytes at two paths are two identities.

    `size` is -1 for an empty path, a missing file or a folder, and 0 when the
    file exists but its status cannot be read; `mtime` is milliseconds since
    1970 (0 when missing or unreadable); `contentFastHash` is 0 unless a
    fingerprint was asked for and could be taken. */
struct FileIdentity
{
    juce::String path;
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    std::uint64_t contentFastHash = 0;

    /** The identity of the file now. With computeContentHash and a size of at
        least 1, the fingerprint is FNV-1a 64 over the size (8 bytes, least
        significant first), then over the whole file when it is at most 128 KiB,
        else over its first and its last 64 KiB. Never fails. */
    static FileIdentity of (const juce::File& file, bool computeContentHash);

    /** A 64-bit mix of path, size, time and fingerprint; stable across runs and builds. */
    std::uint64_t toHash() const noexcept;

    /** toHash() as exactly 16 lower-case hexadecimal digits. */
    juce::String toCacheKey() const;

    /** True when the size is at least 1. */
    bool isValid() const noexcept { return size > 0; }

    bool operator== (const FileIdentity& other) const noexcept;
    bool operator!= (const FileIdentity& other) const noexcept { return ! operator== (other); }

    static constexpr std::uint64_t fnvOffsetBasis = 0xcbf29ce484222325ull;
    static constexpr std::uint64_t fnvPrime = 0x100000001b3ull;
    static constexpr std::int64_t wholeFileFingerprintLimit = 128 * 1024;
    static constexpr std::int64_t fingerprintSliceBytes = 64 * 1024;
};

/** Loudness measured for one source file. Levels at or below no signal are
    stored as -1000000 dB. */
struct LoudnessResult
{
    double integratedLufs = 0.0;
    double peakDb = 0.0;
    double rmsDb = 0.0;
    bool valid = false;
};

/** The process-wide least-recently-used table of measured loudness, keyed by
    FileIdentity::toHash() of the source, at most kCapacity entries. Every
    operation holds the one mutex for its whole duration. */
class LoudnessAnalysisCache
{
public:
    static constexpr std::size_t kCapacity = 64;

    static LoudnessAnalysisCache& shared();

    LoudnessAnalysisCache() = default;
    LoudnessAnalysisCache (const LoudnessAnalysisCache&) = delete;
    LoudnessAnalysisCache& operator= (const LoudnessAnalysisCache&) = delete;

    /** A copy of the record; the entry becomes the most recently used. */
    std::optional<LoudnessResult> find (std::uint64_t key);

    /** Stores the record as the most recently used; a new key beyond the
        capacity evicts the least recently used entry. */
    void insert (std::uint64_t key, LoudnessResult result);

    void clear();
    std::size_t size() const;

private:
    struct IdentityHash
    {
        std::size_t operator() (std::uint64_t key) const noexcept { return (std::size_t) key; }
    };

    using Entry = std::pair<std::uint64_t, LoudnessResult>;

    mutable std::mutex mutex;
    std::list<Entry> recency;
    std::unordered_map<std::uint64_t, std::list<Entry>::iterator, IdentityHash> index;
};
} // namespace lumora
