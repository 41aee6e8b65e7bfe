#pragma once

#include <juce_core/juce_core.h>

namespace LumoraUtils
{
/** The MP3 writer's quality option for a constant bitrate: its option list has
    the variable-bitrate qualities 0 to 9 at indices 0 to 9 and the constant
    bitrates 32 to 320 kbps in rising order at 10 to 23. A bitrate not in the
    list gives 20 (192 kbps). */
int lameCbrIndexForBitrateKbps (int kbps);

/** The one text for a render whose target extension has no writer (the batch
    and the processed-file cache both say it). The extension may carry dots. */
juce::String noWriterRegisteredMessage (const juce::String& extension);
} // namespace LumoraUtils
