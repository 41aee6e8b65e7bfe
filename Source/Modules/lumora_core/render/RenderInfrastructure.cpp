/*
 * Sweeps leftover render scratch files at start-up and then tidies the list of folders they were
 * looked for in.
 */
#include "lumora_core/render/RenderInfrastructure.h"

#include "lumora_core/render/OrphanedTempSweeper.h"
#include "lumora_core/render/ScratchDirRegistryFile.h"
#include "lumora_core/utils/LumoraLogging.h"

namespace lumora
{
int runInterimOrphanSweep()
{
    auto folders = ScratchDirRegistryFile::readDirs();
    const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory);
    if (! folders.contains (temp))
        folders.add (temp);

    const int reaped = OrphanedTempSweeper::sweepOnce (folders, SweepMode::InterimStartupManual);

    if (reaped > 0 && logging::isTraceEnabled ("LUMORA_STARTUP_TRACE"))
        logging::write (logging::Severity::Trace, "LumoraInitialization",
                        "Interim orphan sweep reaped " + juce::String (reaped) + " stale render scratch set(s).");

    // Comes after the sweep, which works on the list read beforehand, so an entry removed here has
    // still been swept once. Runs even when nothing was reaped.
    ScratchDirRegistryFile::prune();
    return reaped;
}
} // namespace lumora
