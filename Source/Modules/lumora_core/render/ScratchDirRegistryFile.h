#pragma once

#include <juce_core/juce_core.h>

#include <functional>

#include <map>
#include <string>

namespace lumora
{
/** The cross-process list of folders in which scratch files may exist, with
    the number of live owners per folder: "count TAB path" lines, CR LF, sorted
    by path. A hint for finding crashed renders' leftovers; every failure only
    logs a warning. */
class ScratchDirRegistryFile
{
public:
    static juce::File registryFile();
    static juce::File lockFile();

    static bool recordDir (const juce::File& dir);
    static void forgetDir (const juce::File& dir);
    static bool prune();
    static juce::Array<juce::File> readDirs();

    /** The lines' counts by path (same-path lines add up; bad lines ignored). */
    static std::map<std::string, int> parse (const juce::String& text);
    /** Entries with a count above 0, "count\tpath\n" each, in path order. */
    static juce::String serialize (const std::map<std::string, int>& entries);
};

namespace detail
{
/** What a commit of writeFileAtomically waits for before it returns. */
enum class Durability
{
    /** The data and the rename are flushed to disk (fsync of the file, then of
        its folder): the new content survives a power cut. */
    flushedToDisk,
    /** Every process sees the whole new content once the call returns; a power
        cut may still bring back the old one. For bookkeeping whose worth ends
        with the work it describes (the scratch sidecars and the scratch-folder
        registry describe files that are not flushed either). */
    visible
};

/** Commits `bytes` to `target`: a staging file created O_EXCL|O_NOFOLLOW beside
    it, fully written, renamed over the target; with flushedToDisk the file is
    fsynced before the rename and the folder after it. A reader, or a crash,
    finds the target old, new or absent, never torn. */
bool writeFileAtomically (const juce::File& target, const std::string& bytes, int mode = 0600,
                          Durability durability = Durability::flushedToDisk);

/** writeFileAtomically with staging files named by `makeStagingName` (a name in
    the target's folder, asked anew for each attempt). */
bool writeFileAtomically (const juce::File& target, const std::string& bytes, int mode,
                          const std::function<juce::String()>& makeStagingName,
                          Durability durability = Durability::flushedToDisk);

/** The text with every LF not already preceded by CR written as CR LF. */
std::string withCrLf (const std::string& text);
} // namespace detail
} // namespace lumora
