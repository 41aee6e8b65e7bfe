#pragma once

#include <atomic>

namespace lumora
{
/** Set (release) by the application when the system asks it to quit and at the
    start of its shutdown step; never cleared. Read with acquire ordering by
    background work that must stop or skip reporting back to the interface. */
extern std::atomic<bool> g_appShuttingDown;
} // namespace lumora
