/*
 * Takes fallback records from reporting threads and turns them into text on one logging thread. A
 * record travels from enqueue into the ring, then through drain and readBlock to writeLine, so
 * formatting and output happen outside the reporting call. Producers move only the write index and
 * the logging thread moves only the read index. A wake flag under the mutex tells the thread there
 * is work, and a separate gate lets a caller hold back draining.
 */
#include "lumora_core/Models/LumoraNodes/ZeroCopyFallbackLogger.h"
#include "lumora_core/utils/CrashHandler.h"

#include <cstdio>

namespace LumoraNodes
{
ZeroCopyFallbackLogger::ZeroCopyFallbackLogger (LineWriter writer)
    : lineWriter (std::move (writer))
{
    // Starts in the body, once the mutex, flags and ring are constructed, because run() uses them
    // at once.
    thread = std::thread ([this] { run(); });
}

ZeroCopyFallbackLogger::~ZeroCopyFallbackLogger()
{
    // A held drain gate must be released before destruction, otherwise the join below waits
    // forever.
    stopFlag.store (true, std::memory_order_release);

    {
        // Setting the flag under the mutex stops it from falling between the thread's test of the
        // flag and its sleep, which would lose the wake-up.
        const std::lock_guard<std::mutex> lock (mutex);
        wakeFlag.store (true, std::memory_order_release);
    }

    wakeCondition.notify_all();

    if (thread.joinable())
        thread.join();
}

ZeroCopyFallbackLogger& ZeroCopyFallbackLogger::getInstance()
{
    static ZeroCopyFallbackLogger instance;
    return instance;
}

void ZeroCopyFallbackLogger::enqueue (const ZeroCopyFallbackEvent& event)
{
    // Producers may be several render threads: the mutex serialises the write
    // side, the consumer reads the indices without it.
    const std::lock_guard<std::mutex> lock (mutex);

    const auto read = readIndex.load (std::memory_order_acquire);
    const auto write = writeIndex.load (std::memory_order_relaxed);
    // Equal indices mean an empty ring with 16 free slots. With read 3 and write 1, two slots are
    // free.
    const auto freeSpace = read > write ? read - write : capacity - (write - read);

    // The last free slot stays unused: filling it would make the indices equal, and a full ring
    // would look empty.
    if (freeSpace < 2)
    {
        droppedCount.fetch_add (1, std::memory_order_acq_rel);
    }
    else
    {
        ring[write] = event;
        writeIndex.store ((write + 1) % capacity, std::memory_order_release);
    }

    // Wakes the thread after a drop too, so the count gets reported.
    wakeFlag.store (true, std::memory_order_release);
    wakeCondition.notify_all();
}

void ZeroCopyFallbackLogger::holdDrain()
{
    // Waits for a running drain to finish. The thread that locks the gate must also be the one
    // that releases it.
    drainGate.lock();
}

void ZeroCopyFallbackLogger::releaseDrain()
{
    drainGate.unlock();
}

void ZeroCopyFallbackLogger::run()
{
    CrashHandler::prepareThreadForCrashes();
    while (true)
    {
        {
            std::unique_lock<std::mutex> lock (mutex);
            wakeCondition.wait (lock, [this] { return wakeFlag.load (std::memory_order_acquire); });
            // Cleared before draining, so an event that arrives meanwhile sets it again and causes
            // another pass.
            wakeFlag.store (false, std::memory_order_release);
        }

        {
            const std::lock_guard<std::mutex> gate (drainGate);
            drain();
        }

        if (stopFlag.load (std::memory_order_acquire))
            return;
    }
}

void ZeroCopyFallbackLogger::drain()
{
    for (;;)
    {
        const auto read = readIndex.load (std::memory_order_relaxed);
        const auto write = writeIndex.load (std::memory_order_acquire);

        if (read == write)
            break;

        // With read 14 and write 3, five events wait: slots 14 and 15 form the first run, slots 0
        // to 2 the second.
        const auto waiting = write > read ? write - read : capacity - read + write;
        auto remaining = std::min (waiting, maxDrainPerPass);

        // First run: up to the end of the ring; second run: from slot 0.
        const auto firstRun = std::min (remaining, capacity - read);
        readBlock (read, firstRun);
        // Advanced only after the run is written out, so no producer overwrites a slot still being
        // read.
        readIndex.store ((read + firstRun) % capacity, std::memory_order_release);
        remaining -= firstRun;

        if (remaining > 0)
        {
            readBlock (0, remaining);
            readIndex.store (remaining % capacity, std::memory_order_release);
        }
    }

    // Taking and zeroing the count in one step reports each drop once.
    if (const auto dropped = droppedCount.exchange (0, std::memory_order_acq_rel); dropped != 0)
        writeLine ("Zero-copy diagnostics dropped " + juce::String (dropped) + " events (fallback queue full)");
}

void ZeroCopyFallbackLogger::readBlock (std::uint32_t start, std::uint32_t count)
{
    for (std::uint32_t i = 0; i < count; ++i)
        writeLine (formatEvent (ring[(start + i) % capacity]));
}

juce::String ZeroCopyFallbackLogger::formatEvent (const ZeroCopyFallbackEvent& e)
{
    return "LumoraInputNode(" + juce::String (e.nodeId) + ") zero-copy "
         + (e.sourceEmpty ? juce::String ("processed audio empty") : juce::String ("frames available but output buffer full"))
         + " startSample=" + juce::String (e.startSample)
         + " (" + juce::String (e.startSeconds, 3) + "s)"
         + ", rangeLength=" + juce::String (e.rangeLength)
         + ", sourceFrames=" + juce::String (e.sourceFrames)
         + ", sourceCh=" + juce::String (e.sourceCh)
         + ", destCapacity=" + juce::String (e.destCapacity)
         + ", destCh=" + juce::String (e.destCh)
         + ", blockSamples=" + juce::String (e.blockSamples)
         + ", sampleRate=" + juce::String (e.sampleRate, 1);
}

void ZeroCopyFallbackLogger::writeLine (const juce::String& line)
{
    if (lineWriter)
    {
        lineWriter (line);
        return;
    }

    if (juce::Logger::getCurrentLogger() != nullptr)
    {
        juce::Logger::writeToLog (line);
        return;
    }

    std::fprintf (stderr, "%s\n", line.toRawUTF8());
    std::fflush (stderr);
}
} // namespace LumoraNodes
