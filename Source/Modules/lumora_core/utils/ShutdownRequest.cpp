/*
 * Turns SIGTERM and SIGINT into a flag that running work can poll, so that it can stop in order
 * instead of being ended by the default action.
 */
#include "lumora_core/utils/ShutdownRequest.h"

#include <csignal>

namespace lumora::shutdown
{
extern "C" void gracefulShutdownSignalHandler (int)
{
    detail::getShutdownFlag().store (true, std::memory_order_release);
}

void installGracefulShutdownHandlers()
{
    struct sigaction action {};
    action.sa_handler = &gracefulShutdownSignalHandler;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction (SIGTERM, &action, nullptr);
    ::sigaction (SIGINT, &action, nullptr);
}
} // namespace lumora::shutdown
