#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <functional>
#include <memory>

namespace lumora::engine
{
/** The settings that the engine itself stores. */
enum class SettingID
{
    audiosettings,
    defaultWaveOutDevice,
    defaultWaveInDevice,
    deviceChannelMasks,
    knownPluginList,
    tempDirectory,
    audioFileCacheSize,
    resamplingQuality,
    lastLoadSaveDirectory
};

/** Where and how the engine keeps its own settings.

    The base keeps one properties file, "Settings.xml" in getAppPrefsFolder()
    (the user's application-data folder with a child named after the
    application), opened on first use. Every getter reads through
    getPropertiesFile(), so a subclass that supplies its own file changes where
    the settings live; setters, removals and flushing likewise write through it. */
class PropertyStorage
{
public:
    explicit PropertyStorage (juce::String applicationName);
    virtual ~PropertyStorage();

    juce::String getApplicationName() const                         { return appName; }

    /** The preferences folder; the base's is created when missing. */
    virtual juce::File getAppPrefsFolder();
    virtual juce::File getAppCacheFolder();

    virtual juce::PropertiesFile& getPropertiesFile();
    virtual void flushSettingsToDisk();

    virtual void removeProperty (SettingID setting);
    virtual juce::var getProperty (SettingID setting, const juce::var& defaultValue = {});
    virtual void setProperty (SettingID setting, const juce::var& value);
    virtual std::unique_ptr<juce::XmlElement> getXmlProperty (SettingID setting);
    virtual void setXmlProperty (SettingID setting, const juce::XmlElement& xml);

    /** Item variants: one value per item name within a setting. */
    virtual void removePropertyItem (SettingID setting, juce::StringRef item);
    virtual juce::var getPropertyItem (SettingID setting, juce::StringRef item, const juce::var& defaultValue = {});
    virtual void setPropertyItem (SettingID setting, juce::StringRef item, const juce::var& value);
    virtual std::unique_ptr<juce::XmlElement> getXmlPropertyItem (SettingID setting, juce::StringRef item);
    virtual void setXmlPropertyItem (SettingID setting, juce::StringRef item, const juce::XmlElement& xml);

    /** The folder last used for loading or saving under a label; the user's
        documents folder when none was stored. */
    virtual juce::File getDefaultLoadSaveDirectory (juce::StringRef label);
    virtual void setDefaultLoadSaveDirectory (juce::StringRef label, const juce::File& folder);

    virtual juce::String getUserName();
    virtual juce::String getApplicationVersion();

    /** The key under which a setting is stored. */
    static juce::String settingToString (SettingID setting);

    /** The key of one item of a setting. */
    static juce::String itemKey (SettingID setting, juce::StringRef item);

    /** A check that runs on the stored settings file before the base opens it
        (it may set a damaged file aside, so that the defaults apply). The
        engine has no reader of outside text of its own; the layer above
        installs one at start-up. An empty function removes the check. */
    using StoredFileCheck = std::function<void (const juce::File&)>;
    static void setStoredFileCheck (StoredFileCheck check);

    /** Runs the installed check on a settings file about to be opened (nothing
        when none is installed); for subclasses that open their own file. */
    static void checkStoredFile (const juce::File& file);

private:
    juce::String appName;
    std::unique_ptr<juce::PropertiesFile> ownFile;
};
} // namespace lumora::engine
