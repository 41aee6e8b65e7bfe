#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace LumoraNodes
{
/** One block in which the Input node received no audio from its source. */
struct ZeroCopyFallbackEvent
{
    std::uint32_t nodeId = 0;
    bool sourceEmpty = false;
    std::int64_t startSample = 0;
    std::int64_t rangeLength = 0;
    std::uint32_t sourceFrames = 0;
    std::uint32_t destCapacity = 0;
    std::uint32_t sourceCh = 0;
    std::uint32_t destCh = 0;
    std::uint32_t blockSamples = 0;
    double startSeconds = 0.0;
    double sampleRate = 0.0;
};

/** Writes zero-copy fallback events from the audio and render threads to the log
    on a thread of its own.

    Events go into a ring of 16 fixed slots (one always free, so at most 15 wait);
    a full ring drops the event and counts it, and every drain reports the count.
    The whole enqueue runs under the logger's mutex, so several render threads
    may report at once; the mutex is held only to copy one record and to wake the
    thread. The shared instance lives until process exit. */
class ZeroCopyFallbackLogger
{
public:
    using LineWriter = std::function<void (const juce::String&)>;

    static constexpr std::uint32_t capacity = 16;
    static constexpr std::uint32_t maxDrainPerPass = 16;

    /** With an empty writer, lines go to the JUCE logger when one is installed,
        else to standard error. */
    explicit ZeroCopyFallbackLogger (LineWriter writer = {});
    ~ZeroCopyFallbackLogger();

    ZeroCopyFallbackLogger (const ZeroCopyFallbackLogger&) = delete;
    ZeroCopyFallbackLogger& operator= (const ZeroCopyFallbackLogger&) = delete;

    static ZeroCopyFallbackLogger& getInstance();

    /** Queues one event (or counts it as dropped) and wakes the thread. */
    void enqueue (const ZeroCopyFallbackEvent& event);

    /** The line readBlock writes for an event. */
    static juce::String formatEvent (const ZeroCopyFallbackEvent& event);

    /** While held, the logging thread drains nothing (it waits before its next
        drain). Used to look at a full ring. */
    void holdDrain();
    void releaseDrain();

    std::uint32_t getDroppedCount() const noexcept { return droppedCount.load (std::memory_order_acquire); }

private:
    void run();
    void drain();
    void readBlock (std::uint32_t start, std::uint32_t count);
    void writeLine (const juce::String& line);

    LineWriter lineWriter;
    std::array<ZeroCopyFallbackEvent, capacity> ring {};
    std::atomic<std::uint32_t> readIndex { 0 };
    std::atomic<std::uint32_t> writeIndex { 0 };
    std::atomic<std::uint32_t> droppedCount { 0 };

    std::mutex mutex;
    std::condition_variable wakeCondition;
    std::atomic<bool> wakeFlag { false };
    std::atomic<bool> stopFlag { false };

    std::mutex drainGate;
    std::thread thread;
};
} // namespace LumoraNodes
