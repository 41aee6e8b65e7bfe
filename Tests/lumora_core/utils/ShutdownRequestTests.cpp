#include <gtest/gtest.h>

#include "lumora_core/utils/AppShutdownFlag.h"
#include "lumora_core/utils/ShutdownRequest.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
/** Exit status of a forked child that installs the handlers, raises `signal`
    and reports: 0 when it survived with the shutdown flag up and the
    application's own flag untouched, 3 when the flag stayed down, 4 when the
    application flag rose, 5 when the handler lacks restart or has a mask. */
int statusAfterRaising (int signal)
{
    const pid_t child = ::fork();
    if (child == 0)
    {
        lumora::shutdown::installGracefulShutdownHandlers();
        struct sigaction installed {};
        ::sigaction (signal, nullptr, &installed);
        if ((installed.sa_flags & SA_RESTART) == 0 || ! sigisemptyset (&installed.sa_mask))
            ::_exit (5);
        ::raise (signal);
        if (! lumora::shutdown::detail::getShutdownFlag().load (std::memory_order_acquire))
            ::_exit (3);
        if (lumora::g_appShuttingDown.load (std::memory_order_acquire))
            ::_exit (4);
        ::_exit (0);
    }
    int status = 0;
    if (child < 0 || ::waitpid (child, &status, 0) != child)
        return -1;
    return WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
}
} // namespace

TEST (ShutdownRequest, InterruptAndTerminateOnlyRaiseTheShutdownFlag)
{
    for (const int signal : { SIGINT, SIGTERM })
        EXPECT_EQ (statusAfterRaising (signal), 0) << "signal " << signal;
}
