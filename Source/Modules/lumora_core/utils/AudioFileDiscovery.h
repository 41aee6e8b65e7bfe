#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <string>
#include <unordered_set>

/** Turns a file or a folder into the ordered list of audio files a batch works
    on. Folders are walked depth first through entries sorted by path, links
    are followed, each folder is listed once and each real file kept once (the
    alias met first survives, the same one on every run), AppleDouble "._"
    files and the program's own scratch files and lock sidecars are skipped,
    and folders more than kMaxDepth levels down are not listed. Only regular
    files count: a FIFO, socket or device named like audio is skipped with
    "WARNING: not a regular file: <path>" on stderr (once per path). Results
    are sorted by full path, by code point. */
class AudioFileDiscovery
{
public:
    static constexpr int kMaxDepth = 128;

    /** Files on which a reader opens. */
    static juce::Array<juce::File> discoverAudioFiles (const juce::File& path, bool recursive = true);

    /** Regular files that carry a supported extension; none is opened. A
        folder entry whose name is not UTF-8 is listed too, under its name with
        each undecodable byte written as \xHH (isUndecodableName tells it),
        so that the batch can fail it by name instead of dropping it. */
    static juce::Array<juce::File> discoverAudioFileCandidates (const juce::File& path, bool recursive = true);

    static bool isAudioFile (const juce::File& file);
    static bool isAudioFileCandidate (const juce::File& file);

    /** The bytes as text, each byte that is not part of a valid UTF-8
        sequence written as \xHH; UTF-8 comes back unchanged. The form under
        which undecodable names are listed and reported. */
    static juce::String escapeUndecodableName (const char* bytes);

    /** The file is one of those escaped names: nothing exists under it, and
        its folder holds an entry whose non-UTF-8 name escapes to it. */
    static bool isUndecodableName (const juce::File& file);

    AudioFileDiscovery() = delete;

private:
    using FileTest = std::function<bool (const juce::File&)>;
    using KeySet = std::unordered_set<std::string>;

    /** undecodableTest, when given, decides on entries whose names are not UTF-8. */
    static juce::Array<juce::File> discover (const juce::File& path, bool recursive, const FileTest& test,
                                             const FileTest* undecodableTest);
    static void collectRecursive (const juce::File& folder, bool recursive, const FileTest& test,
                                  const FileTest* undecodableTest, KeySet& visitedFolders, KeySet& seenFiles,
                                  juce::Array<juce::File>& result, int depth);
};
