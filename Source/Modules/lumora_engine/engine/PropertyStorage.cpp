/*
 * Keeps settings as text values in one XML properties file that is opened on first use. Plain, XML
 * and per-item accessors all turn a SettingID into a string key and then go through the virtual
 * getPropertiesFile(), so overriding that one method redirects them all. Before the base opens its
 * file it runs a process-wide check, which is shared by all storages and guarded by a mutex; the
 * check therefore has to be installed before the first setting is read or written.
 */
#include "lumora_engine/engine/PropertyStorage.h"

#include <mutex>

namespace lumora::engine
{
namespace
{
std::mutex storedFileCheckLock;

PropertyStorage::StoredFileCheck& storedFileCheck()
{
    // Built on first use, so installing a check does not depend on the order in which source files
    // initialise their statics.
    static PropertyStorage::StoredFileCheck check;
    return check;
}

PropertyStorage::StoredFileCheck currentStoredFileCheck()
{
    // Returns a copy, so the check itself runs after the lock is released and may install another
    // check without deadlocking.
    const std::lock_guard<std::mutex> lock (storedFileCheckLock);
    return storedFileCheck();
}
} // namespace

void PropertyStorage::setStoredFileCheck (StoredFileCheck check)
{
    const std::lock_guard<std::mutex> lock (storedFileCheckLock);
    storedFileCheck() = std::move (check);
}

void PropertyStorage::checkStoredFile (const juce::File& file)
{
    if (const auto check = currentStoredFileCheck())
        check (file);
}

PropertyStorage::PropertyStorage (juce::String applicationName)
    : appName (std::move (applicationName))
{
}

PropertyStorage::~PropertyStorage()
{
    // Uses ownFile directly because getPropertiesFile() would open a file just to close it. It is
    // null when no setting was touched or a subclass supplies its own file.
    if (ownFile != nullptr)
        ownFile->saveIfNeeded();
}

juce::File PropertyStorage::getAppPrefsFolder()
{
    // The fallback name keeps the settings out of the root of the shared application-data folder
    // when the application name is empty.
    auto folder = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                      .getChildFile (appName.isNotEmpty() ? appName : juce::String ("Lumora"));

    if (! folder.isDirectory())
        folder.createDirectory();

    return folder;
}

juce::File PropertyStorage::getAppCacheFolder()
{
    return getAppPrefsFolder();
}

juce::PropertiesFile& PropertyStorage::getPropertiesFile()
{
    if (ownFile == nullptr)
    {
        juce::PropertiesFile::Options options;
        // Changes are written about two seconds after the last one, so a burst of them costs one
        // write; flushSettingsToDisk() writes without that wait.
        options.millisecondsBeforeSaving = 2000;
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        const auto file = getAppPrefsFolder().getChildFile ("Settings.xml");

        // This has to come before the PropertiesFile is built, because its constructor reads the
        // file straight away.
        if (const auto check = currentStoredFileCheck())
            check (file);

        ownFile = std::make_unique<juce::PropertiesFile> (file, options);
    }

    return *ownFile;
}

void PropertyStorage::flushSettingsToDisk()
{
    getPropertiesFile().saveIfNeeded();
}

void PropertyStorage::removeProperty (SettingID setting)
{
    getPropertiesFile().removeValue (settingToString (setting));
}

juce::var PropertyStorage::getProperty (SettingID setting, const juce::var& defaultValue)
{
    auto& file = getPropertiesFile();
    const auto key = settingToString (setting);
    // Testing for the key tells a stored empty string from a missing value. A stored value comes
    // back as text, so 5 returns as "5", while the default keeps its own type.
    return file.containsKey (key) ? juce::var (file.getValue (key)) : defaultValue;
}

void PropertyStorage::setProperty (SettingID setting, const juce::var& value)
{
    getPropertiesFile().setValue (settingToString (setting), value);
}

std::unique_ptr<juce::XmlElement> PropertyStorage::getXmlProperty (SettingID setting)
{
    // Null when the key is missing or its text does not parse as XML.
    return getPropertiesFile().getXmlValue (settingToString (setting));
}

void PropertyStorage::setXmlProperty (SettingID setting, const juce::XmlElement& xml)
{
    // Passing the address selects the overload that stores the element as XML text; the caller
    // keeps ownership of it.
    getPropertiesFile().setValue (settingToString (setting), &xml);
}

juce::String PropertyStorage::itemKey (SettingID setting, juce::StringRef item)
{
    // For example, lastLoadSaveDirectory with item "project" gives
    // "lastLoadSaveDirectory_project". No setting name contains an underscore, so items of
    // different settings cannot share a key.
    return settingToString (setting) + "_" + juce::String (item);
}

void PropertyStorage::removePropertyItem (SettingID setting, juce::StringRef item)
{
    getPropertiesFile().removeValue (itemKey (setting, item));
}

juce::var PropertyStorage::getPropertyItem (SettingID setting, juce::StringRef item, const juce::var& defaultValue)
{
    auto& file = getPropertiesFile();
    const auto key = itemKey (setting, item);
    return file.containsKey (key) ? juce::var (file.getValue (key)) : defaultValue;
}

void PropertyStorage::setPropertyItem (SettingID setting, juce::StringRef item, const juce::var& value)
{
    getPropertiesFile().setValue (itemKey (setting, item), value);
}

std::unique_ptr<juce::XmlElement> PropertyStorage::getXmlPropertyItem (SettingID setting, juce::StringRef item)
{
    return getPropertiesFile().getXmlValue (itemKey (setting, item));
}

void PropertyStorage::setXmlPropertyItem (SettingID setting, juce::StringRef item, const juce::XmlElement& xml)
{
    getPropertiesFile().setValue (itemKey (setting, item), &xml);
}

juce::File PropertyStorage::getDefaultLoadSaveDirectory (juce::StringRef label)
{
    // The stored folder may have been deleted or be on a drive that is not mounted, so it is used
    // only if it exists now. The absolute-path test comes first because juce::File expects a full
    // path.
    const auto stored = getPropertyItem (SettingID::lastLoadSaveDirectory, label).toString();

    if (stored.isNotEmpty() && juce::File::isAbsolutePath (stored))
    {
        const juce::File folder (stored);

        if (folder.isDirectory())
            return folder;
    }

    return juce::File::getSpecialLocation (juce::File::userDocumentsDirectory);
}

void PropertyStorage::setDefaultLoadSaveDirectory (juce::StringRef label, const juce::File& folder)
{
    setPropertyItem (SettingID::lastLoadSaveDirectory, label, folder.getFullPathName());
}

juce::String PropertyStorage::getUserName()
{
    return juce::SystemStats::getFullUserName().isNotEmpty() ? juce::SystemStats::getFullUserName()
                                                             : juce::SystemStats::getLogonName();
}

juce::String PropertyStorage::getApplicationVersion()
{
    return "0.1.0";
}

juce::String PropertyStorage::settingToString (SettingID setting)
{
    // These strings are the keys on disk: changing one makes values already saved under it
    // unreachable. A new SettingID needs its own case, or it would share the key "unknown" with
    // any other unlisted one.
    switch (setting)
    {
        case SettingID::audiosettings:          return "audiosettings";
        case SettingID::defaultWaveOutDevice:   return "defaultWaveOutDevice";
        case SettingID::defaultWaveInDevice:    return "defaultWaveInDevice";
        case SettingID::deviceChannelMasks:     return "deviceChannelMasks";
        case SettingID::knownPluginList:        return "knownPluginList";
        case SettingID::tempDirectory:          return "tempDirectory";
        case SettingID::audioFileCacheSize:     return "audioFileCacheSize";
        case SettingID::resamplingQuality:      return "resamplingQuality";
        case SettingID::lastLoadSaveDirectory:  return "lastLoadSaveDirectory";
    }

    return "unknown";
}
} // namespace lumora::engine
