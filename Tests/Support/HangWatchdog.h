#pragma once

// Turns a hang into a test failure: while a HangWatchdog is alive, a thread of
// its own waits for it to go away. When the guarded code has not finished within
// the limit, that thread reports what hung on standard error and ends the whole
// test process with a failing exit code, so a loop that never returns fails the
// run at once instead of freezing it. The limit is a safety net far above the
// time the guarded work needs; nothing is measured.

#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace lumora::test
{
class HangWatchdog
{
public:
    static constexpr int kExitCode = 86;

    explicit HangWatchdog (std::string whatRuns, std::chrono::seconds limit = std::chrono::seconds (60))
        : what (std::move (whatRuns)),
          watcher ([this, limit] { watch (limit); })
    {
    }

    ~HangWatchdog()
    {
        {
            const std::lock_guard<std::mutex> guard (lock);
            finished = true;
        }

        wake.notify_all();
        watcher.join();
    }

    HangWatchdog (const HangWatchdog&) = delete;
    HangWatchdog& operator= (const HangWatchdog&) = delete;

private:
    void watch (std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> guard (lock);

        if (! wake.wait_for (guard, limit, [this] { return finished; }))
        {
            std::fprintf (stderr, "\nHangWatchdog: '%s' did not finish within %lld s; ending the test process\n",
                          what.c_str(), (long long) limit.count());
            std::fflush (stderr);
            std::_Exit (kExitCode);
        }
    }

    std::string what;
    std::mutex lock;
    std::condition_variable wake;
    bool finished = false;
    std::thread watcher; // last: starts once everything it uses exists
};
} // namespace lumora::test
