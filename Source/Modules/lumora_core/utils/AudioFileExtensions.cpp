/*
 * Decides what counts as audio input by asking the registered formats rather than keeping a table.
 * The extension list is built by probing each format with an invented file name, and
 * isSupportedAudioFile goes further and opens a real reader on the file. Nothing is cached, so a
 * caller with many files should build the list once and pass it to isExtensionInList.
 */
#include "lumora_core/utils/AudioFileExtensions.h"

#include "lumora_core/utils/LumoraFormatManager.h"

#include <algorithm>
#include <sys/stat.h>

namespace
{
constexpr const char* kProbeName = "lumora-reader-probe";
constexpr const char* kNeverSupported[] = { ".mp4", ".mov" };
} // namespace

void AudioFileExtensions::initialize()
{
    juce::ignoreUnused (lumora::LumoraFormatManager::shared());
}

juce::StringArray AudioFileExtensions::buildSupportedExtensionsList()
{
    auto& registry = lumora::LumoraFormatManager::shared();
    const auto folder = juce::File::getCurrentWorkingDirectory();

    juce::StringArray list;
    for (auto* format : registry)
    {
        if (format == nullptr)
            continue;

        for (auto extension : format->getFileExtensions())
        {
            // "WAV" and ".wav" both become ".wav" here, the form isExtensionInList looks up.
            if (! extension.startsWithChar ('.'))
                extension = "." + extension;
            extension = extension.toLowerCase();

            // A format that lists an extension only for writing claims no file.
            if (format->canHandleFile (folder.getChildFile (kProbeName + extension)))
                list.addIfNotAlreadyThere (extension, true);
        }
    }

    // Taken out after every format has been asked, so no format can bring them back.
    for (const auto* excluded : kNeverSupported)
        list.removeString (excluded, false);

    list.removeDuplicates (false);
    std::sort (list.begin(), list.end(), [] (const juce::String& a, const juce::String& b) { return a.compare (b) < 0; });
    return list;
}

bool AudioFileExtensions::isSupportedExtension (const juce::String& extension)
{
    return isExtensionInList (extension, buildSupportedExtensionsList());
}

bool AudioFileExtensions::isExtensionInList (const juce::String& extension, const juce::StringArray& supported)
{
    auto normalised = extension.toLowerCase();
    if (! normalised.startsWithChar ('.'))
        normalised = "." + normalised;
    return supported.contains (normalised, false);
}

bool AudioFileExtensions::isSupportedAudioFile (const juce::File& file)
{
    auto& registry = lumora::LumoraFormatManager::shared();

    if (file.getFullPathName().isEmpty() || ! isRegularFile (file))
        return false;

    const auto extension = file.getFileExtension();
    if (extension.isEmpty() || ! isSupportedExtension (extension))
        return false;

    for (auto* format : registry)
    {
        if (format == nullptr || ! format->canHandleFile (file))
            continue;

        // Each format gets a fresh stream: createReaderFor is told to delete the stream when
        // opening fails, so it cannot be passed on to the next format.
        auto stream = file.createInputStream();
        if (stream == nullptr)
            continue;

        if (std::unique_ptr<juce::AudioFormatReader> reader { format->createReaderFor (stream.release(), true) })
            return true;
    }
    return false;
}

bool AudioFileExtensions::isRegularFile (const juce::File& file)
{
    const auto path = file.getFullPathName();
    struct stat info {};
    // stat follows links, so a link to a regular file passes and a dangling link fails.
    return path.isNotEmpty() && ::stat (path.toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode);
}

bool AudioFileExtensions::isLumoraProcessedFile (const juce::File& file)
{
    if (file.getFullPathName().toLowerCase().contains ("lumoraprocessedaudio"))
        return true;

    // "Kick_Processed.wav" matches by its ending and "kick_processed_2.wav" by the inner
    // "_processed_", but "kick_processed2.wav" matches neither.
    const auto stem = file.getFileNameWithoutExtension().toLowerCase();
    return stem.endsWith ("_processed") || stem.contains ("_processed_");
}

juce::String AudioFileExtensions::getFilePattern()
{
    juce::StringArray patterns;
    for (const auto& extension : buildSupportedExtensionsList())
        patterns.add ("*" + extension);
    return patterns.joinIntoString (";");
}
