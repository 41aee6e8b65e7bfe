#pragma once

#include <atomic>

namespace lumora::shutdown
{
namespace detail
{
    /** The process-wide request to stop, raised (release) only by
        gracefulShutdownSignalHandler; the headless batch run reads it (acquire)
        as its cancel request. Constant-initialised, so reading or writing it
        from a signal handler needs no guard. Distinct from the application's
        own g_appShuttingDown, which its quit path raises. */
    inline std::atomic<bool>& getShutdownFlag() noexcept
    {
        static std::atomic<bool> requested { false };
        return requested;
    }
} // namespace detail

/** Handler for SIGTERM and SIGINT: stores true into the shutdown flag and does
    nothing else, so it stays async-signal-safe. */
extern "C" void gracefulShutdownSignalHandler (int signal);

/** Installs gracefulShutdownSignalHandler for SIGTERM and then SIGINT, with an
    empty signal mask and interrupted system calls restarted. */
void installGracefulShutdownHandlers();
} // namespace lumora::shutdown
