#include "lumora_core/render/PassOneStore.h"

#include "lumora_core/render/TempRenderFile.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace lumora
{
namespace
{
/** Memory blocks of finished stores, for the next ones: a render then writes
    into pages that are already there instead of faulting in fresh ones (a
    render thread often lives for one file only, so the blocks are not kept per
    thread). Taken and given back once per render; at most maxIdle are kept. */
class MemoryPool
{
public:
    struct Block
    {
        std::unique_ptr<float[]> data;
        std::size_t floats = 0;
    };

    static MemoryPool& instance()
    {
        static MemoryPool pool;
        return pool;
    }

    /** A block of at least floats floats (not zeroed); an empty one when the
        allocation fails. */
    Block take (std::size_t floats)
    {
        {
            const std::lock_guard<std::mutex> guard (lock);
            for (auto it = idle.begin(); it != idle.end(); ++it)
            {
                if (it->floats >= floats)
                {
                    Block block = std::move (*it);
                    idle.erase (it);
                    return block;
                }
            }
        }
        Block block;
        block.data.reset (new (std::nothrow) float[floats]);
        block.floats = block.data != nullptr ? floats : 0;
        return block;
    }

    /** Keeps blocks of at most defaultMemoryBytes: a larger one, borrowed
        from the shared budget, is freed, so that what the pool holds does not
        grow with the length of the renders. */
    void giveBack (Block block)
    {
        if (block.data == nullptr || block.floats * sizeof (float) > PassOneStore::defaultMemoryBytes)
            return;
        const std::lock_guard<std::mutex> guard (lock);
        if (idle.size() < maxIdle)
            idle.push_back (std::move (block));
    }

private:
    static constexpr std::size_t maxIdle = 8;
    std::mutex lock;
    std::vector<Block> idle;
};

/** The bytes of PassOneStore::sharedMemoryBudgetBytes the live stores have borrowed. */
std::atomic<std::size_t> borrowedFromBudget { 0 };

/** Up to wanted bytes of the shared budget: what is left of it, if less. */
std::size_t borrowFromBudget (std::size_t wanted) noexcept
{
    auto taken = borrowedFromBudget.load (std::memory_order_relaxed);
    for (;;)
    {
        const auto grant = std::min (wanted, PassOneStore::sharedMemoryBudgetBytes - std::min (taken, PassOneStore::sharedMemoryBudgetBytes));
        if (grant == 0 || borrowedFromBudget.compare_exchange_weak (taken, taken + grant, std::memory_order_relaxed))
            return grant;
    }
}

/** The bytes the frames need, saturated well below any overflow. */
std::size_t bytesForFrames (std::int64_t frames, int channels) noexcept
{
    if (frames <= 0 || channels <= 0)
        return 0;
    const auto limit = PassOneStore::sharedMemoryBudgetBytes + PassOneStore::defaultMemoryBytes;
    const auto perFrame = static_cast<std::size_t> (channels) * sizeof (float);
    return static_cast<std::size_t> (frames) >= limit / perFrame ? limit : static_cast<std::size_t> (frames) * perFrame;
}
} // namespace

struct PassOneStore::Memory
{
    MemoryPool::Block block;
};

PassOneStore::PassOneStore (const juce::File& destinationFile, double rate, int numChannels, juce::int64 maxDurationMs,
                            std::size_t memoryBytes, std::int64_t expectedFrames)
    : destination (destinationFile),
      sampleRate (rate),
      channels (std::max (0, numChannels)),
      maxRenderDurationMs (maxDurationMs)
{
    const auto wanted = bytesForFrames (expectedFrames, channels);
    if (wanted > memoryBytes)
        borrowedBytes = borrowFromBudget (wanted - memoryBytes);

    // Should the system refuse the borrowed memory, the store makes do with its own.
    for (const auto bytes : { memoryBytes + borrowedBytes, memoryBytes })
    {
        const auto floats = bytes / sizeof (float);
        if (channels < 1 || floats < static_cast<std::size_t> (channels))
            break;

        const auto frames = static_cast<std::int64_t> (floats / static_cast<std::size_t> (channels));
        auto block = MemoryPool::instance().take (static_cast<std::size_t> (frames) * static_cast<std::size_t> (channels));
        if (block.data != nullptr)
        {
            capacityFrames = frames;
            pooled = std::make_unique<Memory>();
            pooled->block = std::move (block);
            memory = pooled->block.data.get();
            break;
        }
    }

    if (capacityFrames * channels * static_cast<std::int64_t> (sizeof (float)) <= static_cast<std::int64_t> (memoryBytes))
    {
        borrowedFromBudget.fetch_sub (borrowedBytes, std::memory_order_relaxed);
        borrowedBytes = 0;
    }
}

PassOneStore::~PassOneStore()
{
    scratchReader.reset();
    scratch.reset();
    if (pooled != nullptr)
        MemoryPool::instance().giveBack (std::move (pooled->block));
    borrowedFromBudget.fetch_sub (borrowedBytes, std::memory_order_relaxed);
}

float* PassOneStore::channelInMemory (int channel) const noexcept
{
    return memory + static_cast<std::size_t> (channel) * static_cast<std::size_t> (capacityFrames);
}

juce::File PassOneStore::getScratchFile() const
{
    return scratch != nullptr ? scratch->getScratchFile() : juce::File();
}

bool PassOneStore::openScratch()
{
    scratch = std::make_unique<TempRenderFile> (destination, &wavFormat, sampleRate, channels, maxRenderDurationMs);
    if (scratch->writer != nullptr)
        return true;

    lastError = scratch->getLastError().isNotEmpty() ? "Failed to open pass-1 temp render file: " + scratch->getLastError()
                                                     : juce::String ("Failed to open pass-1 temp render file");
    return false;
}

juce::String PassOneStore::writeFailureText() const
{
    const auto reason = scratch != nullptr ? scratch->getWriteFailureReason() : juce::String();
    if (reason.isEmpty())
        return "Failed to write pass-1 temp render file (disk full?)";
    return "Failed to write pass-1 temp render file '" + scratch->getScratchFile().getFileName() + "': " + reason;
}

bool PassOneStore::append (const float* const* source, int numSourceChannels, int numFrames)
{
    jassert (! finished);
    if (numFrames <= 0)
        return true;

    const int used = source != nullptr ? std::clamp (numSourceChannels, 0, channels) : 0;
    int done = 0;

    const auto room = static_cast<int> (std::min<std::int64_t> (capacityFrames - memoryFrames, numFrames));
    if (room > 0)
    {
        for (int ch = 0; ch < channels; ++ch)
        {
            auto* dest = channelInMemory (ch) + memoryFrames;
            if (ch < used && source[ch] != nullptr)
                std::memcpy (dest, source[ch], static_cast<std::size_t> (room) * sizeof (float));
            else
                std::memset (dest, 0, static_cast<std::size_t> (room) * sizeof (float));
        }
        memoryFrames += room;
        done = room;
    }

    if (done == numFrames)
        return true;

    if (scratch == nullptr && ! openScratch())
        return false;

    // The writer takes a null-terminated list and writes silence from the first null on.
    std::vector<const float*> pointers (static_cast<std::size_t> (channels) + 1, nullptr);
    for (int ch = 0; ch < used && source[ch] != nullptr; ++ch)
        pointers[static_cast<std::size_t> (ch)] = source[ch] + done;

    const int rest = numFrames - done;
    if (! scratch->writer->write (reinterpret_cast<const int**> (pointers.data()), rest))
    {
        lastError = writeFailureText();
        return false;
    }
    spilledFrames += rest;
    return true;
}

bool PassOneStore::finishWriting()
{
    if (finished)
        return true;
    finished = true;

    if (scratch == nullptr)
        return true;

    // The last buffered bytes and the header go out only now: a scratch file
    // short of them would hand pass 2 silence for the missing frames.
    if (! scratch->closeWriter())
    {
        lastError = writeFailureText();
        return false;
    }
    scratchReader.reset (scratch->createReader());
    if (scratchReader == nullptr)
    {
        lastError = "temp reader open failed";
        return false;
    }
    return true;
}

bool PassOneStore::read (juce::AudioBuffer<float>& dest, int numFrames, std::int64_t position)
{
    jassert (finished);
    if (numFrames <= 0)
        return true;
    if (position < 0 || position + numFrames > getNumFrames() || dest.getNumChannels() < channels
        || dest.getNumSamples() < numFrames)
        return false;

    int done = 0;
    if (position < memoryFrames)
    {
        done = static_cast<int> (std::min<std::int64_t> (memoryFrames - position, numFrames));
        for (int ch = 0; ch < channels; ++ch)
            dest.copyFrom (ch, 0, channelInMemory (ch) + position, done);
    }

    if (done == numFrames)
        return true;

    if (scratchReader == nullptr)
        return false;

    const auto filePosition = position + done - memoryFrames;
    return scratchReader->read (&dest, done, numFrames - done, filePosition, true, true);
}
} // namespace lumora
