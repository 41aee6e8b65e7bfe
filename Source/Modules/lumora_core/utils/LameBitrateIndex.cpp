/*
 * Maps a constant bitrate to an option index by its place in a table, and words the error for a
 * missing writer.
 */
#include "lumora_core/utils/LameBitrateIndex.h"

namespace LumoraUtils
{
int lameCbrIndexForBitrateKbps (int kbps)
{
    static constexpr int bitrates[] = { 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 };
    constexpr int firstCbrIndex = 10;

    // 128 stands at position 8 and gives 18; the fallback relies on 192 staying at position 10.
    for (int i = 0; i < (int) std::size (bitrates); ++i)
        if (bitrates[i] == kbps)
            return firstCbrIndex + i;

    return firstCbrIndex + 10; // 192 kbps
}

juce::String noWriterRegisteredMessage (const juce::String& extension)
{
    return "Cannot render to '" + extension.trimCharactersAtStart (".") + "': no writer registered for that format. "
         + "On a build without the bundled encoder (e.g. LAME for MP3), "
         + "request a lossless format (wav/aiff/flac) instead.";
}
} // namespace LumoraUtils
