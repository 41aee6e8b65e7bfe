/*
 * Finds the audio files at a path, either by name alone or as candidates that must also exist and
 * be regular files. Both searches run through discover, which tests a single file directly and
 * walks a folder with collectRecursive. Two sets of canonical paths, shared by the whole walk,
 * keep linked folders and files from being visited or listed twice. Names that are not UTF-8
 * travel in an escaped form, and results come back sorted by path.
 */
#include "lumora_core/utils/AudioFileDiscovery.h"

#include "lumora_core/render/OsAdvisoryLock.h"
#include "lumora_core/utils/AudioFileExtensions.h"
#include "lumora_core/utils/PathContainment.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <dirent.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <vector>

namespace
{
// One directory entry as the walk needs it, classified while the raw name bytes are still at hand.
struct DiscoveryEntry
{
    juce::File file;
    bool isFolder = false;
    /** The name's bytes are not UTF-8: the file's name is their escaped form
        and the file itself cannot be reached through it. */
    bool undecodableName = false;
};

/** AppleDouble sidecars and the program's own scratch files and their locks
    (a killed run leaves "<stem>.rtmp-<id>.wav" files that look like sources). */
bool isNeverASource (const juce::File& file)
{
    const auto name = file.getFileName();
    return name.startsWith ("._") || lumora::isScratchOrSidecarFileName (name.toStdString());
}

bool isUtf8 (const char* bytes)
{
    return juce::CharPointer_UTF8::isValidString (bytes, (int) std::strlen (bytes));
}

/** Says once per process and path that a file named like audio was left out
    because it is a FIFO, socket or device (opening one can block for ever). */
void warnNotRegular (const juce::File& file)
{
    static std::mutex mutex;
    static std::set<std::string> warned;
    const auto path = file.getFullPathName();
    {
        const std::lock_guard<std::mutex> lock (mutex);
        // insert reports whether the path is new, and the mutex covers just that step; printing
        // happens after it is released.
        if (! warned.insert (path.toStdString()).second)
            return;
    }
    std::cerr << "WARNING: not a regular file: " << path << std::endl;
}

bool byPath (const juce::String& a, const juce::String& b)
{
    // readdir promises no order, so sorting by full path makes each run over the same files give
    // the same list.
    return a.compare (b) < 0;
}

/** Canonical path, or the path unchanged when it has none. */
std::string keyOf (const juce::File& file)
{
    // Links are resolved, so two links to one file share a key.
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
    // A folder that cannot be opened counts as empty, and the walk goes on with the others.
    if (dir == nullptr)
        return entries;

    while (const auto* entry = ::readdir (dir))
    {
        if (std::strcmp (entry->d_name, ".") == 0 || std::strcmp (entry->d_name, "..") == 0)
            continue;

        // The path for stat is joined from the raw bytes, because a name that is not UTF-8 would
        // not survive the trip through a juce::String.
        const auto rawPath = folder.getFullPathName().toStdString() + "/" + entry->d_name;
        struct stat info {};
        // When stat fails, as it does on a dangling link, the entry is passed on as a file and
        // left to the file test.
        const bool isFolder = ::stat (rawPath.c_str(), &info) == 0 && S_ISDIR (info.st_mode);
        if (! isUtf8 (entry->d_name))
        {
            entries.push_back ({ folder.getChildFile (AudioFileDiscovery::escapeUndecodableName (entry->d_name)), isFolder, true });
            continue;
        }
        entries.push_back ({ folder.getChildFile (juce::String::fromUTF8 (entry->d_name)), isFolder, false });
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
    return ! isNeverASource (file) && AudioFileExtensions::isSupportedAudioFile (file);
}

namespace
{
bool isCandidateAmong (const juce::File& file, const juce::StringArray& supportedExtensions)
{
    // The name, existence and extension tests come before the regular-file test, so the warning is
    // given just for files that would otherwise have been accepted.
    if (isNeverASource (file))
        return false;
    if (file.getFullPathName().isEmpty() || ! file.exists() || file.isDirectory())
        return false;
    if (! AudioFileExtensions::isExtensionInList (file.getFileExtension(), supportedExtensions))
        return false;
    if (! AudioFileExtensions::isRegularFile (file))
    {
        warnNotRegular (file);
        return false;
    }
    return true;
}
} // namespace

// Keeps the valid characters and writes each remaining byte as \x and two hex digits. The bytes 61
// E9 2E 77 61 76 become "a\xE9.wav": E9 announces three bytes, but 2E and 77 do not continue it,
// so E9 alone is escaped.
juce::String AudioFileDiscovery::escapeUndecodableName (const char* bytes)
{
    juce::String text;
    const auto length = std::strlen (bytes);
    size_t i = 0;
    while (i < length)
    {
        const auto lead = static_cast<unsigned char> (bytes[i]);
        // The sequence length announced by the top bits of the first byte; 0 for a byte that
        // cannot start one, such as a stray continuation byte.
        const size_t size = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
        // The length test comes first, so a sequence cut off by the end of the name is not read
        // past its terminator.
        if (size > 0 && i + size <= length && juce::CharPointer_UTF8::isValidString (bytes + i, (int) size))
        {
            text += juce::String::fromUTF8 (bytes + i, (int) size);
            i += size;
            continue;
        }
        char escaped[8];
        std::snprintf (escaped, sizeof (escaped), "\\x%02X", (unsigned) lead);
        text += escaped;
        // Moves on by one byte whatever length was announced, so the bytes behind a bad lead are
        // judged afresh.
        ++i;
    }
    return text;
}

// Tells whether a path is the escaped form of a real entry. The escaping cannot be undone, as a
// name may contain a literal "\x", so the folder's undecodable names are escaped again and
// compared.
bool AudioFileDiscovery::isUndecodableName (const juce::File& file)
{
    // A file that exists under this very name merely has "\x" in it and is reachable as it stands.
    if (file.exists() || ! file.getFileName().contains ("\\x"))
        return false;

    DIR* dir = ::opendir (file.getParentDirectory().getFullPathName().toRawUTF8());
    if (dir == nullptr)
        return false;

    bool found = false;
    const auto name = file.getFileName();
    while (const auto* entry = ::readdir (dir))
        if (! isUtf8 (entry->d_name) && escapeUndecodableName (entry->d_name) == name)
        {
            found = true;
            break;
        }
    ::closedir (dir);
    return found;
}

bool AudioFileDiscovery::isAudioFileCandidate (const juce::File& file)
{
    return isCandidateAmong (file, AudioFileExtensions::buildSupportedExtensionsList());
}

juce::Array<juce::File> AudioFileDiscovery::discoverAudioFiles (const juce::File& path, bool recursive)
{
    // With no test for undecodable names, these are left out of this listing.
    return discover (path, recursive, &AudioFileDiscovery::isAudioFile, nullptr);
}

juce::Array<juce::File> AudioFileDiscovery::discoverAudioFileCandidates (const juce::File& path, bool recursive)
{
    // isAudioFileCandidate with the supported extensions listed once for the walk.
    const auto supported = AudioFileExtensions::buildSupportedExtensionsList();
    // A name that is not UTF-8 is listed (under its escaped form) so that the
    // batch reports the file instead of leaving it out without a word.
    const FileTest undecodable = [&supported] (const juce::File& file) {
        return ! isNeverASource (file) && AudioFileExtensions::isExtensionInList (file.getFileExtension(), supported);
    };
    // Both tests refer to locals of this function, which is sound because discover finishes with
    // them before it returns.
    return discover (path, recursive, [&supported] (const juce::File& file) { return isCandidateAmong (file, supported); },
                     &undecodable);
}

juce::Array<juce::File> AudioFileDiscovery::discover (const juce::File& path, bool recursive, const FileTest& test,
                                                      const FileTest* undecodableTest)
{
    juce::Array<juce::File> result;
    if (path.getFullPathName().isEmpty() || ! path.exists())
        return result;

    if (path.isDirectory())
    {
        // The sets last for one search, so a later search lists the same files again.
        KeySet visitedFolders;
        KeySet seenFiles;
        collectRecursive (path, recursive, test, undecodableTest, visitedFolders, seenFiles, result, 0);
    }
    else if (test (path))
    {
        // A path that names a single file gets the same test as files in a folder, and a rejected
        // one gives an empty list.
        result.add (path);
    }

    // The order of the walk is not yet path order: folder "a" is entered before "a.wav" is added,
    // yet "a.wav" sorts before "a/x.wav".
    std::sort (result.begin(), result.end(), [] (const juce::File& a, const juce::File& b) {
        return byPath (a.getFullPathName(), b.getFullPathName());
    });
    return result;
}

void AudioFileDiscovery::collectRecursive (const juce::File& folder, bool recursive, const FileTest& test,
                                           const FileTest* undecodableTest, KeySet& visitedFolders, KeySet& seenFiles, juce::Array<juce::File>& result,
                                           int depth)
{
    // The starting folder has depth 0, and a folder at exactly kMaxDepth is still listed.
    if (depth > kMaxDepth)
        return;
    // Stops a link that leads back to a parent from causing endless recursion. A folder reachable
    // by two routes is listed under the one met first.
    if (! visitedFolders.insert (keyOf (folder)).second)
        return;

    for (const auto& entry : listFolder (folder))
    {
        if (entry.isFolder)
        {
            if (recursive)
                collectRecursive (entry.file, recursive, test, undecodableTest, visitedFolders, seenFiles, result, depth + 1);
            continue;
        }

        if (entry.undecodableName)
        {
            // Its path cannot be canonicalised; the escaped path is its key.
            if (undecodableTest != nullptr && (*undecodableTest) (entry.file)
                && seenFiles.insert (entry.file.getFullPathName().toStdString()).second)
                result.add (entry.file);
            continue;
        }

        // The test runs before the key is stored, so a rejected link such as "a.txt" does not
        // block the "b.wav" it points to. Of several accepted links to one file, the first in the
        // walk is kept.
        if (test (entry.file) && seenFiles.insert (keyOf (entry.file)).second)
            result.add (entry.file);
    }
}
