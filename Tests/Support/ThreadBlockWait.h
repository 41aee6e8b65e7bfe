#pragma once

// For tests of "A waits for B": instead of sleeping and hoping that A has got
// as far as its wait, the test waits until A's thread sleeps in the kernel (on a
// lock, a condition or a timed wait) and only then checks that A has not gone
// on. A thread that never waits goes on, and the test sees that at once.

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace lumora::test
{
/** The kernel's id of the calling thread. */
inline pid_t currentThreadId() noexcept
{
    return (pid_t) ::syscall (SYS_gettid);
}

/** The scheduler state of thread `tid` of this process ('R' runnable, 'S'
    sleeping, 'D' waiting uninterruptibly, ...); 0 once the thread has gone. */
inline char threadState (pid_t tid)
{
    std::ifstream stat ("/proc/self/task/" + std::to_string (tid) + "/stat");
    std::string text;
    std::getline (stat, text);

    // "tid (name) state ...": the name may hold spaces and brackets itself.
    const auto close = text.rfind (')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

/** Waits until thread `tid` sleeps in the kernel, or until `wentOn` holds (the
    thread did not wait), or timeoutMs passes. True only when the thread sleeps
    and has not gone on. */
inline bool waitUntilThreadBlocks (pid_t tid, const std::function<bool()>& wentOn, int timeoutMs = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

    while (std::chrono::steady_clock::now() < deadline)
    {
        if (wentOn())
            return false;

        const auto state = threadState (tid);

        if (state == 'S' || state == 'D')
            return ! wentOn();

        std::this_thread::yield();
    }

    return false;
}
} // namespace lumora::test
