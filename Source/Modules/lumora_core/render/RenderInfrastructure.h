#pragma once

namespace lumora
{
/** Start-up work of the render side, run once at every start (GUI and
    headless): sweeps the registered scratch folders and the system's
    temporary folder for orphans of crashed renders, then prunes the
    registry. Gives the number of scratch sets reaped. */
int initializeInfrastructure();
} // namespace lumora
