/*
 * Keeps the peak, RMS and LUFS values of an audio file in a small JSON file, so that a later load
 * can return them without measuring again. Saving and loading both find the entry through
 * getMetadataPath, whose file name joins a hash of the source's full path with its modification
 * time. A source that has changed therefore leads to another entry.
 */
#include "lumora_core/utils/LoudnessDiskCache.h"

#include "lumora_core/utils/FileModificationTime.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraJson.h"
#include "lumora_engine/engine/AudioFile.h"

namespace lumora::loudness_cache
{
namespace
{
bool isExistingFile (const juce::File& source)
{
    return source.getFullPathName().isNotEmpty() && source.existsAsFile();
}
} // namespace

juce::File getCacheFolder()
{
    return paths::getAppDataFolder().getChildFile (folderName);
}

juce::String getEntryFileName (const juce::File& source)
{
    const auto hash = static_cast<juce::uint64> (engine::AudioFile::hashPath (source.getFullPathName()));
    return juce::String::toHexString (static_cast<juce::int64> (hash)).toLowerCase()
         + "_" + juce::String (files::getModificationTimeMs (source)) + ".json";
}

juce::File getMetadataPath (const juce::File& source)
{
    if (! isExistingFile (source))
        return {};

    const auto folder = getCacheFolder();
    // The result is dropped because a missing folder only means that no entry is found or written;
    // the cache is optional to its callers' data.
    static_cast<void> (folder.createDirectory());
    return folder.getChildFile (getEntryFileName (source));
}

void saveCachedLoudnessData (const juce::File& source, float peak, float rms, float lufs)
{
    if (! isExistingFile (source))
        return;

    const auto entry = getMetadataPath (source);
    // An empty File has no extension, so this also stops a save whose source vanished after the
    // check above.
    if (! entry.hasFileExtension ("json"))
        return;

    // Insertion order is the written order.
    auto* object = new juce::DynamicObject();
    object->setProperty ("peak", static_cast<double> (peak));
    object->setProperty ("rms", static_cast<double> (rms));
    object->setProperty ("lufs", static_cast<double> (lufs));
    object->setProperty ("fileModTime", files::getModificationTimeMs (source));
    object->setProperty ("fileName", source.getFileName());
    object->setProperty ("version", 1);
    object->setProperty ("timestamp", juce::Time::currentTimeMillis());

    // The var holds the reference that keeps the new object alive and frees it after the text is
    // made.
    const auto text = juce::JSON::toString (juce::var (object), true, 15);
    static_cast<void> (entry.replaceWithText (text, false, false, "\r\n"));
}

bool loadCachedLoudnessData (const juce::File& source, float& peak, float& rms, float& lufs)
{
    const auto entry = getMetadataPath (source);
    if (entry.getFullPathName().isEmpty() || ! entry.existsAsFile())
        return false;

    const auto parsed = json::parseUntrusted (entry.loadFileAsString());
    auto* object = parsed.getDynamicObject();
    if (object == nullptr || parsed.isArray())
        return false;

    const auto storedTime = static_cast<juce::int64> (object->getProperty ("fileModTime"));
    // A missing fileModTime reads as 0, so such an entry normally fails here too, and is deleted
    // and reported as a miss.
    if (storedTime != files::getModificationTimeMs (source))
    {
        static_cast<void> (entry.deleteFile());
        return false;
    }

    // The outputs are assigned only after every check, so a false return leaves the caller's
    // values untouched.
    peak = static_cast<float> (static_cast<double> (object->getProperty ("peak")));
    rms = static_cast<float> (static_cast<double> (object->getProperty ("rms")));
    lufs = static_cast<float> (static_cast<double> (object->getProperty ("lufs")));
    return true;
}
} // namespace lumora::loudness_cache
