/*
 * Tells which audio extensions can be read or written, and finds the audio files under a path, by
 * asking the shared format manager again at every call, so no answer is cached here.
 * readableExtensions is the base: isReadableExtension looks a name up in it, isCandidate adds the
 * tests on the file itself, and discoverAudioFiles applies those to a single file or, through
 * collect, to a folder.
 */
#include "lumora_core/utils/CommandLineFormats.h"

#include "lumora_core/utils/LumoraFormatManager.h"

#include <filesystem>
#include <set>

namespace LumoraUtils::CommandLineFormats
{
juce::StringArray readableExtensions()
{
    auto& manager = lumora::LumoraFormatManager::shared();
    std::set<juce::String> found;
    for (int i = 0; i < manager.getNumKnownFormats(); ++i)
    {
        auto* format = manager.getKnownFormat (i);
        for (auto extension : format->getFileExtensions())
        {
            extension = extension.trim().toLowerCase();
            if (extension.isEmpty())
                continue;
            if (! extension.startsWithChar ('.'))
                extension = "." + extension;
            // Dropped even when a registered format claims them, so a folder search passes over
            // files with these endings too.
            if (extension == ".mp4" || extension == ".mov")
                continue;
            // The made-up path only gives the format a name to judge; no such file has to exist.
            if (format->canHandleFile (juce::File ("/probe" + extension)))
                found.insert (extension);
        }
    }

    juce::StringArray list;
    for (const auto& extension : found)
        list.add (extension);
    return list;
}

bool isReadableExtension (const juce::String& extension)
{
    auto e = extension.toLowerCase();
    if (e.isEmpty() || e == ".")
        return false;
    if (! e.startsWithChar ('.'))
        e = "." + e;
    return readableExtensions().contains (e);
}

juce::StringArray writerCapableExtensions()
{
    auto& manager = lumora::LumoraFormatManager::shared();
    juce::StringArray list;
    for (const auto* candidate : { "wav", "aiff", "flac", "ogg", "mp3" })
    {
        const juce::String dotted = juce::String (".") + candidate;
        for (int i = 0; i < manager.getNumKnownFormats(); ++i)
        {
            auto* format = manager.getKnownFormat (i);
            if (! format->getFileExtensions().contains (dotted, true))
                continue;
            if (! format->getPossibleSampleRates().isEmpty() && ! format->getPossibleBitDepths().isEmpty())
                list.add (candidate);
            // The first registered format that claims the extension settles the matter; later ones
            // are not asked, so a candidate is listed once at most.
            break;
        }
    }
    return list;
}

namespace
{
bool isCandidate (const juce::File& file)
{
    // Names starting with "._" are side files that macOS writes next to real ones: they carry the
    // audio extension but no audio.
    return file.existsAsFile() && ! file.getFileName().startsWith ("._")
           && isReadableExtension (file.getFileExtension());
}

void collect (const juce::File& folder, bool recursive, std::set<juce::String>& visited, juce::Array<juce::File>& out)
{
    // Folders are known by their canonical path, so a linked folder is entered once.
    std::error_code error;
    const auto canonical = std::filesystem::canonical (folder.getFullPathName().toStdString(), error);
    // A failed lookup or a folder already in the set ends this branch, which keeps a link back to
    // a parent folder from recursing without end.
    if (error || ! visited.insert (juce::String (canonical.string())).second)
        return;
    for (const auto& child : folder.findChildFiles (juce::File::findFilesAndDirectories, false))
    {
        if (child.isDirectory())
        {
            if (recursive)
                collect (child, recursive, visited, out);
        }
        else if (isCandidate (child))
            out.add (child);
    }
}
} // namespace

juce::Array<juce::File> discoverAudioFiles (const juce::File& file, bool recursive)
{
    juce::Array<juce::File> out;
    if (file.isDirectory())
    {
        std::set<juce::String> visited;
        collect (file, recursive, visited, out);
        out.sort();
    }
    else if (isCandidate (file))
        out.add (file);
    return out;
}
} // namespace LumoraUtils::CommandLineFormats
