#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace lumora
{
/** What identifies a file on disk: its full path, its size (-1 for a folder, 0
    for a missing file), its modification time and, when asked for, a content
    fingerprint. Two identities are equal when every field is. */
struct FileIdentity
{
    juce::String path;
    std::int64_t sizeBytes = 0;
    std::int64_t modificationTimeMs = 0;
    std::uint64_t contentFingerprint = 0;
    bool hasContentFingerprint = false;

    /** The identity of the file. With withContentFingerprint and a size of at
        least 1, the fingerprint is FNV-1a 64 over the size (8 bytes, least
        significant first), then over the whole file when it is at most 128 KiB,
        else over its first and its last 64 KiB. */
    static FileIdentity of (const juce::File& file, bool withContentFingerprint);

    /** A 64-bit hash of path, size, time and fingerprint. */
    std::uint64_t toHash() const noexcept;

    /** An identity whose size is below 1 names no file. */
    bool isEmpty() const noexcept { return sizeBytes < 1; }

    bool operator== (const FileIdentity& other) const noexcept;
    bool operator!= (const FileIdentity& other) const noexcept { return ! operator== (other); }

    static constexpr std::uint64_t fnvOffsetBasis = 0xcbf29ce484222325ull;
    static constexpr std::uint64_t fnvPrime = 0x100000001b3ull;
    static constexpr std::int64_t wholeFileFingerprintLimit = 128 * 1024;
    static constexpr std::int64_t fingerprintSliceBytes = 64 * 1024;
};
} // namespace lumora
