#include "lumora_core/utils/AudioFileDiscovery.h"

#include "lumora_core/utils/AudioFileExtensions.h"
#include "lumora_core/utils/PathContainment.h"

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>
#include <vector>

namespace
{
struct DiscoveryEntry
{
    juce::File file;
    bool isFolder = false;
};

bool isAppleDouble (const juce::File& file)
{
    return file.getFileName().startsWith ("._");
}

bool byPath (const juce::String& a, const juce::String& b)
{
    return a.compare (b) < 0;
}

/** Canonical path, or the path unchanged when it has none. */
std::string keyOf (const juce::File& file)
{
    auto key = LumoraUtils::canonicalizeWithSymlinkResolution (file);
    if (key.isEmpty())
        key = file.getFullPathName();
    return key.toStdString();
}

/** Every entry but "." and "..", hidden ones included; the folder flag follows links. */
std::vector<DiscoveryEntry> listFolder (const juce::File& folder)
{
    std::vector<DiscoveryEntry> entries;
    DIR* dir = ::opendir (folder.getFullPathName().toRawUTF8());
    if (dir == nullptr)
        return entries;

    while (const auto* entry = ::readdir (dir))
    {
        const juce::String name = juce::String::fromUTF8 (entry->d_name);
        if (name == "." || name == "..")
            continue;

        const auto child = folder.getChildFile (name);
        struct stat info {};
        const bool isFolder = ::stat (child.getFullPathName().toRawUTF8(), &info) == 0 && S_ISDIR (info.st_mode);
        entries.push_back ({ child, isFolder });
    }
    ::closedir (dir);

    std::sort (entries.begin(), entries.end(), [] (const DiscoveryEntry& a, const DiscoveryEntry& b) {
        return byPath (a.file.getFullPathName(), b.file.getFullPathName());
    });
    return entries;
}
} // namespace

bool AudioFileDiscovery::isAudioFile (const juce::File& file)
{
    return ! isAppleDouble (file) && AudioFileExtensions::isSupportedAudioFile (file);
}

namespace
{
bool isCandidateAmong (const juce::File& file, const juce::StringArray& supportedExtensions)
{
    if (isAppleDouble (file))
        return false;
    if (file.getFullPathName().isEmpty() || ! file.exists() || file.isDirectory())
        return false;
    return AudioFileExtensions::isExtensionInList (file.getFileExtension(), supportedExtensions);
}
} // namespace

bool AudioFileDiscovery::isAudioFileCandidate (const juce::File& file)
{
    return isCandidateAmong (file, AudioFileExtensions::buildSupportedExtensionsList());
}

juce::Array<juce::File> AudioFileDiscovery::discoverAudioFiles (const juce::File& path, bool recursive)
{
    return discover (path, recursive, &AudioFileDiscovery::isAudioFile);
}

juce::Array<juce::File> AudioFileDiscovery::discoverAudioFileCandidates (const juce::File& path, bool recursive)
{
    // isAudioFileCandidate with the supported extensions listed once for the walk.
    const auto supported = AudioFileExtensions::buildSupportedExtensionsList();
    return discover (path, recursive, [&supported] (const juce::File& file) { return isCandidateAmong (file, supported); });
}

juce::Array<juce::File> AudioFileDiscovery::discover (const juce::File& path, bool recursive, const FileTest& test)
{
    juce::Array<juce::File> result;
    if (path.getFullPathName().isEmpty() || ! path.exists())
        return result;

    if (path.isDirectory())
    {
        KeySet visitedFolders;
        KeySet seenFiles;
        collectRecursive (path, recursive, test, visitedFolders, seenFiles, result, 0);
    }
    else if (test (path))
    {
        result.add (path);
    }

    std::sort (result.begin(), result.end(), [] (const juce::File& a, const juce::File& b) {
        return byPath (a.getFullPathName(), b.getFullPathName());
    });
    return result;
}

void AudioFileDiscovery::collectRecursive (const juce::File& folder, bool recursive, const FileTest& test,
                                           KeySet& visitedFolders, KeySet& seenFiles, juce::Array<juce::File>& result,
                                           int depth)
{
    if (depth > kMaxDepth)
        return;
    if (! visitedFolders.insert (keyOf (folder)).second)
        return;

    for (const auto& entry : listFolder (folder))
    {
        if (entry.isFolder)
        {
            if (recursive)
                collectRecursive (entry.file, recursive, test, visitedFolders, seenFiles, result, depth + 1);
            continue;
        }

        if (test (entry.file) && seenFiles.insert (keyOf (entry.file)).second)
            result.add (entry.file);
    }
}
