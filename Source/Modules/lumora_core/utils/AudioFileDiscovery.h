#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <string>
#include <unordered_set>

/** Turns a file or a folder into the ordered list of audio files a batch works
    on. Folders are walked depth first through entries sorted by path, links
    are followed, each folder is listed once and each real file kept once (the
    alias met first survives, the same one on every run), AppleDouble "._"
    files are skipped, and folders more than kMaxDepth levels down are not
    listed. Results are sorted by full path, by code point. */
class AudioFileDiscovery
{
public:
    static constexpr int kMaxDepth = 128;

    /** Files on which a reader opens. */
    static juce::Array<juce::File> discoverAudioFiles (const juce::File& path, bool recursive = true);

    /** Files that exist and carry a supported extension; none is opened. */
    static juce::Array<juce::File> discoverAudioFileCandidates (const juce::File& path, bool recursive = true);

    static bool isAudioFile (const juce::File& file);
    static bool isAudioFileCandidate (const juce::File& file);

    AudioFileDiscovery() = delete;

private:
    using FileTest = std::function<bool (const juce::File&)>;
    using KeySet = std::unordered_set<std::string>;

    static juce::Array<juce::File> discover (const juce::File& path, bool recursive, const FileTest& test);
    static void collectRecursive (const juce::File& folder, bool recursive, const FileTest& test, KeySet& visitedFolders,
                                  KeySet& seenFiles, juce::Array<juce::File>& result, int depth);
};
