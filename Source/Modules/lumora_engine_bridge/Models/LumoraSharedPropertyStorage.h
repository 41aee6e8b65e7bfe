#pragma once

#include "lumora_engine/engine/PropertyStorage.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

/** The property storage the program gives to the engine.

    It keeps the engine's settings in "Settings.xml" of one folder: the folder
    given, else the workspace sandbox's "Application Support/<application>" when
    a sandbox switch is on, else the engine's own preferences folder. Every
    storage of one settings file shares one juce::PropertiesFile and one
    juce::InterProcessLock for the whole process, so a value set through one is
    read through the others at once and processes of the program never write
    the file at the same time. A storage made read-only reads values but
    changes and saves nothing. */
class LumoraSharedPropertyStorage : public lumora::engine::PropertyStorage
{
public:
    LumoraSharedPropertyStorage (const juce::String& applicationName, bool writable, const juce::File& folder);
    ~LumoraSharedPropertyStorage() override;

    juce::File getAppPrefsFolder() override;
    juce::File getAppCacheFolder() override;

    juce::PropertiesFile& getPropertiesFile() override;
    void flushSettingsToDisk() override;

    void removeProperty (lumora::engine::SettingID setting) override;
    void setProperty (lumora::engine::SettingID setting, const juce::var& value) override;
    void setXmlProperty (lumora::engine::SettingID setting, const juce::XmlElement& xml) override;

    void removePropertyItem (lumora::engine::SettingID setting, juce::StringRef item) override;
    void setPropertyItem (lumora::engine::SettingID setting, juce::StringRef item, const juce::var& value) override;
    void setXmlPropertyItem (lumora::engine::SettingID setting, juce::StringRef item, const juce::XmlElement& xml) override;

    bool isWritable() const noexcept { return writable; }

    /** The name of the inter-process lock of a settings file: a 32-bit hash
        (h = h * 31 + code point, over the path's Unicode code points) as
        "lumora_settings_" and eight lower-case hexadecimal digits. */
    static juce::String computeLockName (const juce::String& settingsFilePath);

    /** The shared lock of this storage's file. */
    juce::InterProcessLock* getProcessLock() const noexcept { return processLock.get(); }

private:
    static juce::File chooseFolder (const juce::String& applicationName, const juce::File& folder,
                                    lumora::engine::PropertyStorage& base);

    bool writable;
    juce::File folder;
    std::shared_ptr<juce::PropertiesFile> propertiesFile;
    std::shared_ptr<juce::InterProcessLock> processLock;

    static std::mutex sharedMutex;
    static std::unordered_map<std::string, std::weak_ptr<juce::PropertiesFile>> sharedFiles;
    static std::unordered_map<std::string, std::weak_ptr<juce::InterProcessLock>> locks;

    JUCE_DECLARE_NON_COPYABLE (LumoraSharedPropertyStorage)
};
