/*
 * Picks the temporary folder from the settings or the cache folder, then builds file paths inside
 * it. The constructor reads the engine's property storage, so that must exist first. Changing the
 * folder affects only paths handed out later; existing files are not moved.
 */
#include "lumora_engine/engine/TemporaryFileManager.h"

#include "lumora_engine/engine/Engine.h"

namespace lumora::engine
{
TemporaryFileManager::TemporaryFileManager (Engine& e)
    : engine (e)
{
    const auto stored = engine.getPropertyStorage().getProperty (SettingID::tempDirectory).toString();

    if (stored.isNotEmpty() && juce::File::isAbsolutePath (stored))
        folder = juce::File (stored);
    else
        folder = getDefaultFolder();

    ensureTempDirectoryExists();
}

juce::File TemporaryFileManager::getDefaultFolder() const
{
    return engine.getPropertyStorage().getAppCacheFolder().getChildFile ("Temporary");
}

bool TemporaryFileManager::ensureTempDirectoryExists()
{
    if (folder.getFullPathName().isEmpty())
        return false;

    if (! folder.isDirectory())
        folder.createDirectory();

    // Asks the disk again, so a folder that something else created in the meantime also counts as
    // success.
    return folder.isDirectory();
}

bool TemporaryFileManager::setTempDirectory (const juce::File& newFolder)
{
    if (newFolder.getFullPathName().isEmpty())
        return false;

    folder = newFolder;
    // The choice is stored before the folder is created, so it stays in force even when this
    // returns false.
    engine.getPropertyStorage().setProperty (SettingID::tempDirectory, folder.getFullPathName());
    return ensureTempDirectoryExists();
}

void TemporaryFileManager::resetToDefaultLocation()
{
    engine.getPropertyStorage().removeProperty (SettingID::tempDirectory);
    folder = getDefaultFolder();
    ensureTempDirectoryExists();
}

juce::File TemporaryFileManager::getTempFile (const juce::String& filename) const
{
    return folder.getChildFile (juce::File::createLegalFileName (filename));
}

juce::File TemporaryFileManager::getUniqueTempFile (const juce::String& prefix, const juce::String& extension) const
{
    // Both "wav" and ".wav" become ".wav"; an empty extension stays empty.
    const auto ext = extension.isEmpty() || extension.startsWithChar ('.') ? extension : "." + extension;
    // If "take.wav" exists, the result is "take2.wav", as false leaves out brackets around the
    // number. Nothing is created, so the name is reserved only once the caller writes the file.
    return folder.getNonexistentChildFile (juce::File::createLegalFileName (prefix), ext, false);
}
} // namespace lumora::engine
