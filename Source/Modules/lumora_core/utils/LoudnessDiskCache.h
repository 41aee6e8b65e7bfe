#pragma once

#include <juce_core/juce_core.h>

/** The per-file loudness cache on disk: one single-line JSON entry per source
    file, named after the hash of the file's full path and its modification time
    in milliseconds, in the "LoudnessCache" folder of the program's data folder.

    An entry is written as
        {"peak": p, "rms": r, "lufs": l, "fileModTime": ms, "fileName": "x.wav", "version": 1, "timestamp": ms}
    and only "fileModTime", "peak", "rms" and "lufs" are read back. Because the
    name carries the modification time, a touched or moved source simply misses;
    its old entry stays in the folder (there is no clean-up).

    The render pipeline reads the cache here, since it cannot reach the file
    models above it; AudioFileModel's static members of the same names forward
    to these functions. No locks: an entry is replaced whole through a temporary
    file, so a concurrent reader sees the old or the new text. Any thread. */
namespace lumora::loudness_cache
{
/** The name of the folder below the program's data folder. */
inline constexpr const char* folderName = "LoudnessCache";

/** The cache folder (not created here). */
juce::File getCacheFolder();

/** "<path hash>_<modification time ms>.json": the hash of the full path over
    its code points (h = h * 101 + c, the engine's AudioFile::hashPath) as
    unsigned lower-case hex without leading zeros; the time in decimal, "0"
    when it cannot be read. */
juce::String getEntryFileName (const juce::File& source);

/** The entry file for the source, creating the cache folder when missing (a
    failure to create it is not reported). An empty file when the source's path
    is empty, it does not exist or it is a folder. */
juce::File getMetadataPath (const juce::File& source);

/** Writes (replaces) the entry for an existing source; a failed write is not
    reported. */
void saveCachedLoudnessData (const juce::File& source, float peak, float rms, float lufs);

/** True with the three figures set from a valid entry (its "fileModTime" equals
    the source's modification time now). An entry for another time is deleted;
    an entry that is not a JSON object stays on disk. Otherwise false and the
    outputs are left untouched. */
bool loadCachedLoudnessData (const juce::File& source, float& peak, float& rms, float& lufs);
} // namespace lumora::loudness_cache
