#include "lumora_core/render/RenderInfrastructure.h"

#include "lumora_core/render/OrphanedTempSweeper.h"
#include "lumora_core/render/ScratchDirRegistryFile.h"
#include "lumora_core/utils/LumoraLogging.h"

namespace lumora
{
int initializeInfrastructure()
{
    auto folders = ScratchDirRegistryFile::readDirs();
    const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory);
    if (! folders.contains (temp))
        folders.add (temp);

    const int reaped = OrphanedTempSweeper::sweepOnce (folders, SweepMode::InterimStartupManual);
    ScratchDirRegistryFile::prune();

    if (reaped > 0)
        logging::trace ("LUMORA_RENDER_TRACE", "RenderInfrastructure",
                        "Interim orphan sweep reaped " + juce::String (reaped) + " stale render scratch set(s).");
    return reaped;
}
} // namespace lumora
