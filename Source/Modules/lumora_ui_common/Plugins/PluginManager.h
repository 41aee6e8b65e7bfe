#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "lumora_core/utils/IKnownPluginList.h"
#include "lumora_core/utils/IPluginScanService.h"
#include "lumora_core/utils/TypedCallbackList.h"
#include "lumora_ui_common/Plugins/LumoraPluginScanner.h"

#include <atomic>
#include <memory>

namespace lumora
{
class ISettingsStore;
}

/** The process-wide owner of what the program knows about hostable plug-ins:
    the known-plug-in list with its cache "PluginList.xml", the registered
    formats, the default and user plug-in folders ("custom_plugin_paths.txt"),
    the program's block list ("plugin_blacklist.txt") and the scanner that
    fills the list. Every file in the data folder is replaced whole through a
    temporary sibling, so a kill never leaves one half written.

    A headless run keeps its data folder in the workspace sandbox; when the
    sandbox has no "PluginList.xml" the manager reads, never writes, the one
    the window's scans keep in the user's folder. */
class PluginManager : private juce::ChangeListener,
                      public lumora::IKnownPluginList,
                      public lumora::IPluginScanService
{
public:
    using Listener = lumora::IPluginScanService::Listener;

    /** Created with new on the first call and never deleted, so that no
        destructor runs after JUCE has shut down. Not guarded against
        concurrent first calls: start-up creates it on the message thread. */
    static PluginManager* getInstance();

    /** A manager of its own over `dataFolder`, for tests: it does not become
        the singleton. `readOnlyFallbackFolder`, when given, is where the
        known-list cache is read from when the data folder has none. */
    static std::unique_ptr<PluginManager> createForDataFolder (const juce::File& dataFolder,
                                                               const juce::File& readOnlyFallbackFolder = {});

    ~PluginManager() override;

    void addListener (Listener* listener) override;
    void removeListener (Listener* listener) override;
    bool startPluginScan (const juce::FileSearchPath& paths) override;
    bool isScanInProgress() const override;
    float getScanProgress() const override;
    juce::PluginDescription getPluginDescriptionByID (const juce::String& identifier,
                                                      const juce::String& name) const override;
    juce::FileSearchPath getDefaultPluginPath() const override { return defaultPaths; }
    juce::FileSearchPath getCustomPluginPaths() const override { return customPaths; }
    void savePluginListToFile (const juce::File& file) const override;
    void loadPluginListFromFile (const juce::File& file) override;
    int getKnownPluginCount() const override { return knownPluginList.getNumTypes(); }
    void clearKnownPlugins() override { knownPluginList.clear(); }

    //==============================================================================
    // Scans
    void cancelPluginScan();
    bool scanSinglePlugin (const juce::String& pathOrIdentifier);
    void scanSinglePluginAsync (const juce::String& pathOrIdentifier);
    void setUseOutOfProcessScanning (bool shouldUse);
    bool isUsingOutOfProcessScanning() const noexcept { return useOutOfProcessScanning; }
    /** Forgets the newest scanner log and deletes the crash marker. */
    void clearLastScanInfo();

    //==============================================================================
    // Folders
    void setCustomPluginPaths (const juce::FileSearchPath& paths);
    void addPluginDirectory (const juce::File& folder);
    void removePluginDirectory (const juce::File& folder);

    /** A default-folder text as a folder: "~" the home folder, "~/x" or "~\x"
        below it, "/x" absolute, anything else below the working folder; blank
        text gives no folder. */
    static juce::File expandFolderText (const juce::String& text);

    static bool validateScanPath (const juce::File& file);
    static bool validatePlugin (const juce::PluginDescription& description);
    /** A drive-letter path ("C:\..." or "C:/..."). */
    static bool isForeignPlatformAbsolutePath (const juce::String& text);

    //==============================================================================
    // The known-list cache, formats and store
    /** Writes "PluginList.xml" at once, or at the end of the one-second window
        after the last write when called inside it. */
    void savePluginList();
    /** Writes a deferred save now; nothing when none waits. */
    void flushPendingPluginListSave();
    bool hasPendingPluginListSave() const noexcept { return pendingSave; }

    /** The "PluginList.xml" the known list was read from at construction;
        a file that does not exist when none was read. */
    juce::File getLoadedPluginListFile() const { return loadedPluginListFile; }

    /** Adds the known types to `target` (the engine's own list) and returns
        getLoadedPluginListFile(), or the data folder's "PluginList.xml" when
        none was read: engine start-up takes the cache from here rather than
        reading the file a second time. */
    juce::File fillKnownList (juce::KnownPluginList& target) const;

    void refreshEnabledFormats();
    void ensureFormatsRegistered();
    bool areFormatsInitialised() const noexcept { return formatsInitialised; }
    void setSettingsStore (lumora::ISettingsStore* store);
    lumora::ISettingsStore* getSettingsStore() const noexcept { return settingsStore; }

    juce::KnownPluginList& getKnownPluginList() noexcept { return knownPluginList; }
    const juce::KnownPluginList& getKnownPluginList() const noexcept { return knownPluginList; }
    juce::AudioPluginFormatManager& getFormatManager() noexcept { return formatManager; }

    std::unique_ptr<juce::AudioPluginInstance> createPluginInstance (const juce::PluginDescription& description,
                                                                     juce::String& error);

    /** Tells the change callbacks in an interactive run with a message loop,
        otherwise every listener's pluginListChanged() on the calling thread. */
    void sendChangeMessage();
    std::uint64_t addChangeCallback (std::function<void()> callback) { return changeCallbacks.add (std::move (callback)); }
    void removeChangeCallback (std::uint64_t id) { changeCallbacks.remove (id); }

    //==============================================================================
    // The block list, failure reports and scanner logs
    bool isBlacklisted (const juce::String& entry) const;
    void addToBlacklist (const juce::String& entry);
    void removeFromBlacklist (const juce::String& entry);
    void clearBlacklist();
    juce::File getBlacklistFile() const;
    juce::StringArray getBlacklist() const;
    static bool isKnownProblematicPlugin (const juce::String& target);
    /** Logs the failure ("... (blacklisted)" only when the target is on the
        block list), names the newest scanner log and tells every listener. */
    void reportScanFailure (const juce::String& pluginName, const juce::String& reason);
    juce::File getScannerLogsDirectory() const;
    void logScanError (const juce::File& file, const juce::String& formatName, const juce::String& error);
    juce::StringArray getScanErrors() const { return scanErrors; }
    juce::String getLatestScannerLogPath() const;

    LumoraPluginScanner* getScanner() const noexcept { return scanner.get(); }
    juce::File getDataFolder() const { return dataFolder; }

private:
    class ScanListener;
    class DeferredSaveTimer;

    PluginManager (const juce::File& dataFolderToUse, const juce::File& readOnlyFallbackFolder);

    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    void initializeDefaultPaths();
    void addKnownPluginListChangeListenerIfNeeded();
    void processSubprocessCrashMarker();
    void pruneOldScannerLogs (int numToKeep);
    void writePluginListNow();
    void applyPendingOutOfProcessSwitch();
    void finishCancelledScan();
    void handleScannerFailure (const juce::String& target, const juce::String& error, bool causedByTarget);
    /** The refusals shared by both single-target scans, with their reports and
        block-list additions; true when the scan must not start. */
    bool refuseSingleTarget (const juce::String& target);
    bool shouldSkipTarget (const juce::String& target, bool skipBlacklisted);
    bool readSkipBlacklistedSetting() const;
    juce::File findNewestScannerLog() const;
    void ensureBlacklistLoaded() const;
    void persistBlacklistLocked() const;
    void callListeners (const std::function<void (Listener&)>& call);
    bool loadKnownListFromXmlFile (const juce::File& file);
    void mergeBlockLists();

    const juce::File dataFolder;
    TypedCallbackList<> changeCallbacks;
    lumora::ISettingsStore* settingsStore = nullptr;
    bool formatsInitialised = false;
    juce::Array<Listener*> listeners;
    juce::AudioPluginFormatManager formatManager;
    juce::KnownPluginList knownPluginList;
    juce::FileSearchPath defaultPaths;
    juce::FileSearchPath customPaths;
    std::atomic<bool> scanInProgress { false };
    std::atomic<float> scanProgress { 0.0f };
    juce::StringArray scanErrors;
    juce::int64 lastPluginListSaveMs = 0;
    bool anySaveWritten = false;
    bool pendingSave = false;
    juce::String latestScannerLogPath;
    mutable juce::CriticalSection logPathLock;
    mutable juce::CriticalSection blacklistLock;
    mutable juce::StringArray blacklist;
    mutable bool blacklistLoaded = false;
    bool blacklistSyncEnabled = false;
    std::unique_ptr<LumoraPluginScanner> scanner;
    bool useOutOfProcessScanning = true;
    bool outOfProcessChangePending = false;
    bool pendingOutOfProcessValue = true;
    bool knownListListenerAdded = false;
    int knownCountAtScanStart = 0;
    std::shared_ptr<ScanListener> scanListener;
    std::unique_ptr<DeferredSaveTimer> deferredSaveTimer;
    juce::File loadedPluginListFile;

    static PluginManager* instance;

    JUCE_DECLARE_WEAK_REFERENCEABLE (PluginManager)
    JUCE_DECLARE_NON_COPYABLE (PluginManager)
};
