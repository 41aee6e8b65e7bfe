#pragma once

namespace lumora
{
/** The start-up sweep of the render side, run once at every start (the last
    step of engine start-up, and alone on the exit path without a display):
    sweeps the registered scratch folders and the system's temporary folder
    (listed once) for orphans of crashed renders, then prunes the registry.
    When anything was reaped it writes, under the start-up trace
    (LUMORA_STARTUP_TRACE), TRACE "Interim orphan sweep reaped <n> stale render
    scratch set(s)." in "LumoraInitialization". Gives the number of scratch
    sets reaped. */
int runInterimOrphanSweep();
} // namespace lumora
