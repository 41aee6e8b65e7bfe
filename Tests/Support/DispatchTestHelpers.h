#pragma once

#include "Support/LumoraTestSupport.h"
#include "lumora_core/utils/LumoraLogging.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

// Small helpers shared by the dispatch tests.
namespace lumora::test::dispatch
{
/** A one-shot gate that threads wait on until it is opened. */
class Gate
{
public:
    void open()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        isOpen = true;
        condition.notify_all();
    }

    void wait()
    {
        std::unique_lock<std::mutex> lock (mutex);
        condition.wait (lock, [this] { return isOpen; });
    }

    bool waitFor (int milliseconds)
    {
        std::unique_lock<std::mutex> lock (mutex);
        return condition.wait_for (lock, std::chrono::milliseconds (milliseconds), [this] { return isOpen; });
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool isOpen = false;
};

class Stopwatch
{
public:
    double elapsedMs() const
    {
        return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
    }

private:
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

inline int failedAssertions()
{
    return lumora::logging::getFailedAssertionCount();
}

/** Polls (without running the message loop) until the predicate holds. */
template <typename Predicate>
bool waitUntil (Predicate predicate, int timeoutMs = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    while (! predicate())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return predicate();
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    return true;
}

/** Runs fn on a new thread while the calling (message) thread runs the message
    loop, and returns fn's result. */
template <typename Fn>
auto runOnWorkerWhilePumping (Fn fn, int timeoutMs = 20000)
{
    auto result = std::async (std::launch::async, std::move (fn));
    lumora::test::pumpMessagesUntil ([&result]
    {
        return result.wait_for (std::chrono::seconds (0)) == std::future_status::ready;
    }, timeoutMs);
    return result.get();
}
} // namespace lumora::test::dispatch
