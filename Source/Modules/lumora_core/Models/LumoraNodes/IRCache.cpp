/*
 * Shares processed impulse responses between holders by key while owning none of them. Insertion
 * and lookup take the one mutex and try to turn a slot's weak pointer into a strong one; failure
 * means that the last holder has gone and the slot is dead. Dead slots leave the map through
 * lookup, through the sweep after a new insertion or on request, so the slot count can exceed the
 * number of live entries.
 */
#include "lumora_core/Models/LumoraNodes/IRCache.h"

#include "lumora_core/utils/LumoraLogging.h"

namespace lumora
{
IRCache::IRCache()
{
    slots.max_load_factor (1.0f);
}

IRCache::~IRCache() = default;

IRCache& IRCache::instance()
{
    static IRCache cache;
    return cache;
}

IRCache::EntryPtr IRCache::insert (std::uint64_t key, std::shared_ptr<const juce::AudioBuffer<float>> buffer,
                                   double sampleRate, const juce::String& name)
{
    if (buffer == nullptr)
    {
        lumora_logCurrentAssertion ("Source/Modules/lumora_core/Models/LumoraNodes/IRCache", __LINE__);
        return nullptr;
    }

    const auto channels = (std::uint64_t) juce::jmax (0, buffer->getNumChannels());
    const auto samples = (std::uint64_t) juce::jmax (0, buffer->getNumSamples());

    const std::lock_guard<std::mutex> lock (mutex);

    // A live entry wins over the arguments: the caller's buffer, rate and name are then dropped,
    // and the caller must use the returned entry. An expired slot falls through and is overwritten
    // below.
    auto existing = slots.find (key);

    if (existing != slots.end())
        if (auto live = existing->second.lock())
            return live;

    auto entry = std::make_shared<Entry>();
    entry->buffer = std::move (buffer);
    entry->sampleRate = sampleRate;
    entry->name = name;
    // Four bytes per float sample: 2 channels of 48000 samples count as 384000 bytes.
    entry->sizeBytes = channels * samples * 4u;

    EntryPtr result = std::move (entry);
    slots[key] = result;
    // The sweep spares the new slot because result still holds its entry.
    sweepLocked();
    return result;
}

IRCache::EntryPtr IRCache::find (std::uint64_t key)
{
    const std::lock_guard<std::mutex> lock (mutex);
    auto slot = slots.find (key);

    if (slot == slots.end())
        return nullptr;

    if (auto live = slot->second.lock())
        return live;

    slots.erase (slot);
    return nullptr;
}

std::uint64_t IRCache::totalCachedBytes() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    std::uint64_t total = 0;

    for (const auto& slot : slots)
        if (auto live = slot.second.lock())
            total += live->sizeBytes;

    return total;
}

size_t IRCache::slotCount() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return slots.size();
}

void IRCache::purgeExpired()
{
    const std::lock_guard<std::mutex> lock (mutex);
    sweepLocked();
}

void IRCache::clearAll()
{
    const std::lock_guard<std::mutex> lock (mutex);
    // Entries still held elsewhere stay alive, but a later insert under their key makes a second,
    // separate entry.
    slots.clear();
}

// The caller must already hold the mutex, which is not recursive; locking it here again would
// deadlock.
void IRCache::sweepLocked()
{
    for (auto it = slots.begin(); it != slots.end();)
    {
        if (it->second.expired())
            it = slots.erase (it);
        else
            ++it;
    }
}

std::uint64_t IRCache::hashEncodedBytes (const juce::MemoryBlock& bytes) noexcept
{
    constexpr std::uint64_t prime = 0x100000001b3ull;
    std::uint64_t h = 0xc91f573c71f3ef7full;
    const auto size = (std::uint64_t) bytes.getSize();

    for (int i = 0; i < 8; ++i)
        h = (h ^ ((size >> (8 * i)) & 0xffu)) * prime;

    const auto* data = static_cast<const std::uint8_t*> (bytes.getData());

    for (size_t i = 0; i < bytes.getSize(); ++i)
        h = (h ^ data[i]) * prime;

    return h;
}
} // namespace lumora
