#pragma once

#include "lumora_engine/devices/AudioDeviceThreadMark.h"

#include <juce_events/juce_events.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <thread>

namespace lumora
{
/** Whether a thread of this name is likely an audio thread (the word lists of
    HazardPointerManager::isLikelyAudioThread, without the thread checks). */
inline bool isLikelyAudioThreadName (const juce::String& name, bool withMessageManager)
{
    const auto containsAny = [&name] (std::initializer_list<const char*> words)
    {
        for (const auto* word : words)
            if (name.containsIgnoreCase (word))
                return true;
        return false;
    };

    if (withMessageManager)
    {
        if (containsAny ({ "Timer", "Background", "Loading", "File", "Network", "HTTP", "Worker",
                           "Pool", "Cleanup", "Message", "Test", "Unit" }))
            return false;

        if (containsAny ({ "Audio", "ASIO", "CoreAudio", "DirectSound", "WASAPI", "Jack", "ALSA",
                           "Real", "RT", "Render" }))
            return true;

        return name.containsIgnoreCase ("Callback");
    }

    if (containsAny ({ "Background", "Cleanup", "Timer", "Worker", "Test", "Unit" }))
        return false;

    if (containsAny ({ "Audio", "RT", "Real", "ASIO", "CoreAudio", "ALSA" }))
        return true;

    return name.containsIgnoreCase ("WASAPI");
}

/** Whether the calling thread is likely an audio thread: a thread marked by the
    audio device callback always is; the message thread and threads without a
    juce::Thread object never are; otherwise the thread's name decides. */
inline bool isCurrentThreadLikelyAudioThread()
{
    if (lumora::engine::isCurrentThreadMarkedAsAudioDevice())
        return true;

    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();

    if (messageManager != nullptr && messageManager->isThisTheMessageThread())
        return false;

    auto* thread = juce::Thread::getCurrentThread();

    if (thread == nullptr)
        return false;

    return isLikelyAudioThreadName (thread->getThreadName(), messageManager != nullptr);
}

/** Lock-free reclamation of objects handed between threads.

    A reader publishes the pointer it uses in one of 16 hazard slots for the span
    of its use (HazardPointerGuard). A writer that replaces the object retires
    the old pointer into a ring of 128 slots; a processing pass, on a thread that
    may block, cleans a retired pointer up only when no hazard slot holds it.
    Readers and retirement never block and never allocate. Cleanup types: 0
    deletes the object; 1 to 3 call the installed handler of that type (or
    delete when none is installed); any other value drops the pointer. */
template <typename T>
class HazardPointerManager
{
public:
    static constexpr int numHazardSlots = 16;
    static constexpr int ringSize = 128;

    enum CleanupType : std::uint8_t
    {
        deleteObject = 0,
        handler1 = 1,
        handler2 = 2,
        handler3 = 3
    };

    /** Publishes a hazard on what `source` holds for the guard's life; pointer is
        null when the source is null or no slot could be had in 100 attempts. */
    class HazardPointerGuard
    {
    public:
        HazardPointerGuard (HazardPointerManager& owner, const std::atomic<T*>& source) noexcept
            : manager (owner)
        {
            for (int attempts = 0; attempts < 100;)
            {
                auto* value = source.load (std::memory_order_acquire);

                if (value == nullptr)
                    return;

                auto slot = manager.acquireHazardPointer (value);

                if (slot < 0)
                {
                    const int before = attempts++;

                    if (before < 10)
                        continue;

                    if (before < 50)
                    {
                        slot = manager.acquireHazardPointer (value);

                        if (slot < 0)
                            slot = manager.scanForFreeSlot (value);

                        if (slot < 0)
                            continue;
                    }
                    else
                    {
                        if (! manager.isLikelyAudioThread())
                            manager.processRetirementQueue();
                        continue;
                    }
                }

                std::atomic_thread_fence (std::memory_order_seq_cst);

                if (source.load (std::memory_order_acquire) == value)
                {
                    slotIndex = slot;
                    pointer = value;
                    return;
                }

                manager.releaseHazardSlot (slot);
                ++attempts;
            }
        }

        ~HazardPointerGuard() { manager.releaseHazardSlot (slotIndex); }

        T* get() const noexcept { return pointer; }
        int getSlotIndex() const noexcept { return slotIndex; }

        HazardPointerGuard (const HazardPointerGuard&) = delete;
        HazardPointerGuard& operator= (const HazardPointerGuard&) = delete;

    private:
        HazardPointerManager& manager;
        int slotIndex = -1;
        T* pointer = nullptr;
    };

    HazardPointerManager() = default;

    ~HazardPointerManager()
    {
        stopBackgroundProcessor();

        if (! isLikelyAudioThread())
        {
            ringPending.store (true, std::memory_order_release);
            processRetirementQueue();
        }
    }

    /** A slot index (0..15) now holding p; -1 for null or when all are taken. */
    int acquireHazardPointer (T* p) noexcept
    {
        if (p == nullptr)
            return -1;

        const int start = (hazardProbeStart() = (hazardProbeStart() + 1) % numHazardSlots);

        for (int i = 0; i < numHazardSlots; ++i)
        {
            const int index = (start + i) % numHazardSlots;
            T* expected = nullptr;

            if (hazardSlots[(size_t) index].compare_exchange_strong (expected, p, std::memory_order_seq_cst))
                return index;
        }

        return -1;
    }

    void releaseHazardSlot (int index) noexcept
    {
        if (index >= 0 && index < numHazardSlots)
            hazardSlots[(size_t) index].store (nullptr, std::memory_order_release);
    }

    /** True when a hazard slot holds p. */
    bool isHazardous (const T* p) const noexcept
    {
        if (p == nullptr)
            return false;

        for (const auto& slot : hazardSlots)
            if (slot.load (std::memory_order_acquire) == p)
                return true;

        return false;
    }

    /** Places p in the ring; false when the ring stayed full (the caller keeps
        responsibility for p). On an audio thread it never runs a pass and never
        starts a thread. */
    bool retireObjectRTSafe (T* p, std::uint8_t type) noexcept
    {
        const int start = (ringProbeStart() = (ringProbeStart() + 1) % ringSize);

        for (int i = 0; i < ringSize; ++i)
        {
            if (tryFillSlot ((start + i) % ringSize, p, type))
            {
                if (! isLikelyAudioThread())
                    ensureBackgroundProcessorStarted();
                return true;
            }
        }

        if (! isLikelyAudioThread())
        {
            processRetirementQueue();

            for (int i = 0; i < ringSize; ++i)
                if (tryFillSlot (i, p, type))
                    return true;
        }

        ringPending.store (true, std::memory_order_release);
        return false;
    }

    /** One processing pass over the ring. Not on the audio thread. */
    void processRetirementQueue()
    {
        for (auto& slot : retirementRing)
        {
            std::uint8_t expected = 2;

            if (! slot.state.compare_exchange_strong (expected, 3, std::memory_order_seq_cst))
                continue;

            auto* object = slot.object;
            const auto type = slot.cleanupType;

            if (object != nullptr && isHazardous (object))
            {
                slot.state.store (2, std::memory_order_release);
                ringPending.store (true, std::memory_order_release);
                continue;
            }

            if (object != nullptr)
                executeCleanup (object, type);

            clearSlot (slot);
        }
    }

    /** Installs the handler of cleanup type 1, 2 or 3 (install before any pass can run). */
    void setCleanupHandler (int type, std::function<void (T*)> handler)
    {
        if (type >= 1 && type <= 3)
            cleanupHandlers[(size_t) (type - 1)] = std::move (handler);
    }

    void clearCleanupHandlers()
    {
        for (auto& handler : cleanupHandlers)
            handler = nullptr;
    }

    /** Frees every ring slot that holds a retirement without cleaning it up. */
    void clearRingWithoutCleanup() noexcept
    {
        for (auto& slot : retirementRing)
        {
            std::uint8_t expected = 2;

            if (slot.state.compare_exchange_strong (expected, 3, std::memory_order_seq_cst))
                clearSlot (slot);
        }
    }

    /** The number of ring slots that hold a retirement. */
    int getNumPendingRetirements() const noexcept
    {
        int count = 0;

        for (const auto& slot : retirementRing)
            if (slot.state.load (std::memory_order_acquire) == 2)
                ++count;

        return count;
    }

    bool isRingPending() const noexcept { return ringPending.load (std::memory_order_acquire); }

    bool isLikelyAudioThread() const { return isCurrentThreadLikelyAudioThread(); }

    void ensureBackgroundProcessorStarted()
    {
        if (backgroundThread != nullptr || juce::MessageManager::getInstanceWithoutCreating() != nullptr)
            return;

        if (! startupInProgress().exchange (true, std::memory_order_seq_cst))
        {
            startBackgroundProcessor();
            startupInProgress().store (false, std::memory_order_release);
        }
    }

    /** Starts the background processor in a process without a message manager. */
    void startBackgroundProcessor()
    {
        if (backgroundThread != nullptr || juce::MessageManager::getInstanceWithoutCreating() != nullptr)
            return;

        stopBackground.store (false, std::memory_order_release);
        backgroundThread = std::make_unique<std::thread> ([this]
        {
            while (! stopBackground.load (std::memory_order_acquire))
            {
                if (ringPending.exchange (false, std::memory_order_acq_rel))
                    processRetirementQueue();

                std::this_thread::sleep_for (std::chrono::milliseconds (10));
            }
        });
    }

    void stopBackgroundProcessor()
    {
        if (backgroundThread == nullptr)
            return;

        stopBackground.store (true, std::memory_order_release);

        if (backgroundThread->joinable())
            backgroundThread->join();

        backgroundThread.reset();
    }

    bool hasBackgroundProcessor() const noexcept { return backgroundThread != nullptr; }

    HazardPointerManager (const HazardPointerManager&) = delete;
    HazardPointerManager& operator= (const HazardPointerManager&) = delete;

private:
    struct alignas (128) RetirementSlot
    {
        std::atomic<std::uint8_t> state { 0 }; // 0 free, 1 being written, 2 holds a retirement, 3 being processed
        T* object = nullptr;
        std::uint8_t cleanupType = 0;
    };

    static int& hazardProbeStart() noexcept
    {
        static thread_local int start = 0;
        return start;
    }

    static int& ringProbeStart() noexcept
    {
        static thread_local int start = 0;
        return start;
    }

    static std::atomic<bool>& startupInProgress() noexcept
    {
        static std::atomic<bool> flag { false };
        return flag;
    }

    int scanForFreeSlot (T* p) noexcept
    {
        for (int i = 0; i < numHazardSlots; ++i)
        {
            if (hazardSlots[(size_t) i].load (std::memory_order_acquire) != nullptr)
                continue;

            T* expected = nullptr;

            if (hazardSlots[(size_t) i].compare_exchange_strong (expected, p, std::memory_order_seq_cst))
                return i;
        }

        return -1;
    }

    bool tryFillSlot (int index, T* p, std::uint8_t type) noexcept
    {
        auto& slot = retirementRing[(size_t) index];
        std::uint8_t expected = 0;

        if (! slot.state.compare_exchange_strong (expected, 1, std::memory_order_seq_cst))
            return false;

        slot.object = p;
        slot.cleanupType = type;
        std::atomic_thread_fence (std::memory_order_seq_cst);
        slot.state.store (2, std::memory_order_release);
        ringPending.store (true, std::memory_order_release);
        return true;
    }

    static void clearSlot (RetirementSlot& slot) noexcept
    {
        slot.object = nullptr;
        slot.cleanupType = 0;
        std::atomic_thread_fence (std::memory_order_seq_cst);
        slot.state.store (0, std::memory_order_release);
    }

    void executeCleanup (T* object, std::uint8_t type)
    {
        if (type == deleteObject)
        {
            delete object;
            return;
        }

        if (type >= 1 && type <= 3)
        {
            if (auto& handler = cleanupHandlers[(size_t) (type - 1)])
                handler (object);
            else
                delete object;
        }
    }

    alignas (128) std::array<std::atomic<T*>, numHazardSlots> hazardSlots {};
    std::array<RetirementSlot, ringSize> retirementRing {};
    std::array<std::function<void (T*)>, 3> cleanupHandlers;
    std::atomic<bool> ringPending { false };
    std::unique_ptr<std::thread> backgroundThread;
    std::atomic<bool> stopBackground { false };
};
} // namespace lumora
