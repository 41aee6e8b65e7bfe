#include "lumora_core/utils/FileIdentity.h"

namespace lumora
{
namespace
{
std::uint64_t fnvFeed (std::uint64_t h, const void* data, size_t size) noexcept
{
    const auto* bytes = static_cast<const std::uint8_t*> (data);

    for (size_t i = 0; i < size; ++i)
        h = (h ^ bytes[i]) * FileIdentity::fnvPrime;

    return h;
}

std::uint64_t fnvFeedSize (std::uint64_t h, std::uint64_t size) noexcept
{
    for (int i = 0; i < 8; ++i)
        h = (h ^ ((size >> (8 * i)) & 0xffu)) * FileIdentity::fnvPrime;

    return h;
}

bool feedRange (juce::FileInputStream& stream, std::int64_t start, std::int64_t length, std::uint64_t& h)
{
    if (! stream.setPosition (start))
        return false;

    juce::HeapBlock<char> chunk ((size_t) juce::jmax<std::int64_t> (1, length));
    const int read = stream.read (chunk.get(), (int) length);

    if (read != (int) length)
        return false;

    h = fnvFeed (h, chunk.get(), (size_t) read);
    return true;
}

std::uint64_t combine (std::uint64_t h, std::uint64_t v) noexcept
{
    return h ^ (v + 0x9e3779b97f4a7c15ull + (h << 12) + (h >> 4));
}
} // namespace

FileIdentity FileIdentity::of (const juce::File& file, bool withContentFingerprint)
{
    FileIdentity identity;
    identity.path = file.getFullPathName();

    if (file.isDirectory())
    {
        identity.sizeBytes = -1;
        identity.modificationTimeMs = file.getLastModificationTime().toMilliseconds();
        return identity;
    }

    if (! file.existsAsFile())
        return identity;

    identity.sizeBytes = file.getSize();
    identity.modificationTimeMs = file.getLastModificationTime().toMilliseconds();

    if (! withContentFingerprint || identity.sizeBytes < 1)
        return identity;

    juce::FileInputStream stream (file);

    if (! stream.openedOk())
        return identity;

    std::uint64_t h = fnvFeedSize (fnvOffsetBasis, (std::uint64_t) identity.sizeBytes);
    bool ok = true;

    if (identity.sizeBytes <= wholeFileFingerprintLimit)
        ok = feedRange (stream, 0, identity.sizeBytes, h);
    else
        ok = feedRange (stream, 0, fingerprintSliceBytes, h)
          && feedRange (stream, identity.sizeBytes - fingerprintSliceBytes, fingerprintSliceBytes, h);

    if (ok)
    {
        identity.contentFingerprint = h;
        identity.hasContentFingerprint = true;
    }

    return identity;
}

std::uint64_t FileIdentity::toHash() const noexcept
{
    std::uint64_t h = 0x84222325cbf29ce4ull;
    h = combine (h, (std::uint64_t) path.hashCode64());
    h = combine (h, (std::uint64_t) sizeBytes);
    h = combine (h, (std::uint64_t) modificationTimeMs);
    h = combine (h, hasContentFingerprint ? contentFingerprint : 0u);
    return h;
}

bool FileIdentity::operator== (const FileIdentity& other) const noexcept
{
    return path == other.path && sizeBytes == other.sizeBytes && modificationTimeMs == other.modificationTimeMs
        && hasContentFingerprint == other.hasContentFingerprint && contentFingerprint == other.contentFingerprint;
}
} // namespace lumora
