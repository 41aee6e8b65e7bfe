#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace lumora
{
/** The process-wide registry of processed impulse responses.

    It owns nothing: each slot holds a weak pointer, so an entry lives exactly as
    long as some holder (a convolution reverb node) keeps it. Holders that insert
    under the same key share the first entry inserted while it is alive. The key
    is opaque here; equal keys must mean interchangeable buffers.

    Threads: every operation may be called from any thread; one mutex guards the
    slots. Entries are immutable and read without a lock. */
class IRCache
{
public:
    struct Entry
    {
        std::shared_ptr<const juce::AudioBuffer<float>> buffer;
        double sampleRate = 0.0;
        juce::String name;
        std::uint64_t sizeBytes = 0;
    };

    using EntryPtr = std::shared_ptr<const Entry>;

    static IRCache& instance();

    /** The live entry for the key, or a new one made from the arguments (then
        expired slots are swept). Null, with an assertion logged, for a null buffer. */
    EntryPtr insert (std::uint64_t key, std::shared_ptr<const juce::AudioBuffer<float>> buffer,
                     double sampleRate, const juce::String& name);

    /** The live entry for the key, or null; an expired slot found here is removed. */
    EntryPtr find (std::uint64_t key);

    /** The sum of the live entries' sizes. */
    std::uint64_t totalCachedBytes() const;

    /** Number of slots, live or expired. */
    size_t slotCount() const;

    void purgeExpired();
    void clearAll();

    /** FNV-1a 64 from 0xc91f573c71f3ef7f over the byte count (8 bytes, least
        significant first), then every byte. */
    static std::uint64_t hashEncodedBytes (const juce::MemoryBlock& bytes) noexcept;

    IRCache();
    ~IRCache();

private:
    void sweepLocked();

    mutable std::mutex mutex;
    std::unordered_map<std::uint64_t, std::weak_ptr<const Entry>> slots;

    JUCE_DECLARE_NON_COPYABLE (IRCache)
};
} // namespace lumora
