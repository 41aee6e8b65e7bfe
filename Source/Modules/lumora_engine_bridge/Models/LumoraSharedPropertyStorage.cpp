/*
 * Gives every storage of one settings path the same properties file and inter-process lock, found
 * through two process-wide maps guarded by sharedMutex. The constructor settles the folder, then
 * joins the live pair for that path or creates a new one. The maps hold weak pointers and own
 * nothing, so a pair lives only as long as something else holds it, and a later storage loads the
 * file anew. Writes check the writable flag and are silently dropped when it is off.
 */
#include "lumora_engine_bridge/Models/LumoraSharedPropertyStorage.h"

#include "lumora_core/utils/LumoraEnvironment.h"

std::mutex LumoraSharedPropertyStorage::sharedMutex;
std::unordered_map<std::string, std::weak_ptr<juce::PropertiesFile>> LumoraSharedPropertyStorage::sharedFiles;
std::unordered_map<std::string, std::weak_ptr<juce::InterProcessLock>> LumoraSharedPropertyStorage::locks;

namespace
{
void createFolderIfMissing (const juce::File& folder)
{
    if (folder.getFullPathName().isEmpty() || ! folder.isDirectory())
        folder.createDirectory();
}

// Promotes the weak entry to a shared pointer, so the object cannot vanish between the check and
// its use. An expired entry is erased on the way, which keeps dead paths from piling up. The
// caller must hold sharedMutex, since the map may change.
template <typename T>
std::shared_ptr<T> findLive (std::unordered_map<std::string, std::weak_ptr<T>>& map, const std::string& key)
{
    const auto found = map.find (key);

    if (found == map.end())
        return {};

    if (auto live = found->second.lock())
        return live;

    map.erase (found);
    return {};
}
} // namespace

juce::File LumoraSharedPropertyStorage::chooseFolder (const juce::String& applicationName, const juce::File& given,
                                                      lumora::engine::PropertyStorage& base)
{
    if (given.getFullPathName().isNotEmpty())
        return given;

    if (lumora::environment::isTruthyEnvFlag ("LUMORA_FORCE_WORKSPACE_SANDBOX")
        || lumora::environment::isTruthyEnvFlag ("LUMORA_USE_WORKSPACE_SANDBOX"))
        return lumora::paths::getWorkspaceSandboxRoot().getChildFile ("Application Support").getChildFile (applicationName);

    // The qualified name switches off virtual dispatch. This class's own override returns the
    // folder member, which is still empty while the constructor is choosing it.
    return base.lumora::engine::PropertyStorage::getAppPrefsFolder();
}

LumoraSharedPropertyStorage::LumoraSharedPropertyStorage (const juce::String& applicationName, bool isWritable,
                                                          const juce::File& givenFolder)
    : PropertyStorage (applicationName),
      writable (isWritable)
{
    folder = chooseFolder (applicationName, givenFolder, *this);

    if (folder.getFullPathName().isEmpty() || ! folder.exists())
        folder.createDirectory();

    const auto settingsFile = folder.getChildFile ("Settings.xml");
    // The full path is the identity, so storages with different application names still share when
    // they resolve to the same folder.
    const auto key = settingsFile.getFullPathName().toStdString();

    // Held over both lookup and creation; otherwise two storages built at once for one path could
    // each create their own file object.
    const std::lock_guard<std::mutex> guard (sharedMutex);

    auto file = findLive (sharedFiles, key);
    auto lock = findLive (locks, key);

    // The pair is replaced as a whole, because a properties file is tied to the lock given in its
    // options. A storage being destroyed drops its file before its lock, so a lookup can find the
    // lock alone.
    if (file == nullptr || lock == nullptr)
    {
        createFolderIfMissing (settingsFile.getParentDirectory());
        lock = std::make_shared<juce::InterProcessLock> (computeLockName (settingsFile.getFullPathName()));

        // A damaged file is set aside before JUCE's reader sees it.
        lumora::engine::PropertyStorage::checkStoredFile (settingsFile);

        juce::PropertiesFile::Options options;
        // The naming options stay empty because the file is passed to the constructor explicitly.
        options.applicationName = {};
        options.filenameSuffix = {};
        options.folderName = {};
        options.osxLibrarySubFolder = {};
        options.commonToAllUsers = false;
        options.ignoreCaseOfKeyNames = false;
        options.doNotSave = false;
        // JUCE saves this long after the last change, so a burst of changes becomes one write. An
        // explicit flush or the destructor does not wait for it.
        options.millisecondsBeforeSaving = 2000;
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        options.processLock = lock.get();
        file = std::make_shared<juce::PropertiesFile> (settingsFile, options);

        sharedFiles[key] = file;
        locks[key] = lock;
    }

    propertiesFile = std::move (file);
    processLock = std::move (lock);
}

LumoraSharedPropertyStorage::~LumoraSharedPropertyStorage()
{
    if (writable && propertiesFile != nullptr)
        propertiesFile->saveIfNeeded();

    // The file keeps a plain pointer to its lock (and may save once more as it
    // goes), so it is let go of first.
    propertiesFile.reset();
    processLock.reset();
}

juce::String LumoraSharedPropertyStorage::computeLockName (const juce::String& settingsFilePath)
{
    // Unsigned arithmetic wraps at 32 bits. For the path "ab" the hash is 97, then 97 * 31 + 98 =
    // 3105, which is c21 in hexadecimal and is padded to "lumora_settings_00000c21".
    juce::uint32 hash = 0;

    for (auto p = settingsFilePath.getCharPointer(); ! p.isEmpty();)
        hash = hash * 31u + static_cast<juce::uint32> (p.getAndAdvance());

    return "lumora_settings_" + juce::String::toHexString (static_cast<juce::int64> (hash)).paddedLeft ('0', 8);
}

juce::File LumoraSharedPropertyStorage::getAppPrefsFolder()
{
    // Checked on each call, so a folder deleted while the program runs is created again.
    createFolderIfMissing (folder);
    return folder;
}

juce::File LumoraSharedPropertyStorage::getAppCacheFolder()
{
    return getAppPrefsFolder();
}

juce::PropertiesFile& LumoraSharedPropertyStorage::getPropertiesFile()
{
    return *propertiesFile;
}

void LumoraSharedPropertyStorage::flushSettingsToDisk()
{
    if (writable && propertiesFile != nullptr)
        propertiesFile->saveIfNeeded();
}

void LumoraSharedPropertyStorage::removeProperty (lumora::engine::SettingID setting)
{
    if (writable)
        propertiesFile->removeValue (settingToString (setting));
}

void LumoraSharedPropertyStorage::setProperty (lumora::engine::SettingID setting, const juce::var& value)
{
    if (writable)
        propertiesFile->setValue (settingToString (setting), value);
}

void LumoraSharedPropertyStorage::setXmlProperty (lumora::engine::SettingID setting, const juce::XmlElement& xml)
{
    // Passing the address picks JUCE's XML overload, which stores the element as text, so xml need
    // not outlive the call.
    if (writable)
        propertiesFile->setValue (settingToString (setting), &xml);
}

void LumoraSharedPropertyStorage::removePropertyItem (lumora::engine::SettingID setting, juce::StringRef item)
{
    // The item versions add only the writable check and leave the handling of items to the base
    // class.
    if (writable)
        PropertyStorage::removePropertyItem (setting, item);
}

void LumoraSharedPropertyStorage::setPropertyItem (lumora::engine::SettingID setting, juce::StringRef item, const juce::var& value)
{
    if (writable)
        PropertyStorage::setPropertyItem (setting, item, value);
}

void LumoraSharedPropertyStorage::setXmlPropertyItem (lumora::engine::SettingID setting, juce::StringRef item,
                                                      const juce::XmlElement& xml)
{
    if (writable)
        PropertyStorage::setXmlPropertyItem (setting, item, xml);
}
