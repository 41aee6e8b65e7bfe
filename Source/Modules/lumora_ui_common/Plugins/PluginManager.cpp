#include "lumora_ui_common/Plugins/PluginManager.h"

#include "lumora_core/Models/LumoraNodes/LumoraExternalPluginNode.h"
#include "lumora_core/utils/AppShutdownFlag.h"
#include "lumora_core/utils/AtomicFileReplace.h"
#include "lumora_core/utils/CommandLineParser.h"
#include "lumora_core/utils/DefaultSettingsStore.h"
#include "lumora_core/utils/ISettingsStore.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/LumoraXml.h"
#include "lumora_core/utils/MessageLoopGate.h"
#include "lumora_core/utils/MessageThreadInvoker.h"

#include <algorithm>

namespace
{
constexpr const char* kCategory = "PluginManager";
constexpr const char* kAssertionSource = "Source/Modules/lumora_ui_common/Models/PluginManager";
constexpr juce::int64 kSaveWindowMs = 1000;
constexpr int kMaxScanErrors = 100;

bool hasMessageLoop()
{
    return juce::MessageManager::getInstanceWithoutCreating() != nullptr;
}

bool isHeadless()
{
    return lumora::environment::isHeadlessProcess();
}

bool interactiveWithMessageLoop()
{
    return lumora::environment::isInteractiveRun();
}

/** Replaces `file` whole with `text` as UTF-8 without a byte-order mark. */
bool writeTextAtomically (const juce::File& file, const juce::String& text)
{
    const auto utf8 = text.toRawUTF8();
    return lumora::atomicfile::replaceFileContent (file, utf8, std::strlen (utf8));
}

/** Work for the message thread that must not outlive the application. */
void dispatchAsyncOrNow (std::function<void()> work)
{
    if (lumora::g_appShuttingDown.load())
        return;

    if (! hasMessageLoop())
    {
        work();
        return;
    }

    MessageThreadInvoker::invokeAsync (std::move (work));
}

/** The known list's change listener is edited only on the message thread or
    under its lock; a lock that cannot be had is reported and the work skipped. */
void onMessageThreadOrUnderItsLock (const std::function<void()>& work)
{
    if (lumora::message_loop::isJuceMessageThread())
    {
        work();
        return;
    }

    const lumora::message_loop::ScopedMessageThreadLock lock;
    if (lock.lockWasGained())
        work();
    else
        lumora_logCurrentAssertion (kAssertionSource, __LINE__);
}

bool isRefusedScanRoot (const juce::String& fullPath)
{
    static const juce::StringArray refused { "/", "/Applications", "/System", "/Library", "/Users",
                                             "C:\\", "C:\\Windows", "C:\\Program Files" };
    return refused.contains (fullPath);
}

int formatRank (const juce::String& formatName)
{
    if (formatName == "VST3") return 0;
    if (formatName == "VST") return 1;
    if (formatName == "AudioUnit") return 2;
    if (formatName == "AAX") return 3;
    return 4;
}

bool readUserBool (lumora::ISettingsStore* store, const char* key, bool defaultValue)
{
    auto* settings = store != nullptr ? store->getUserSettings() : nullptr;
    return settings != nullptr ? settings->getBoolValue (key, defaultValue) : true;
}
} // namespace

//==============================================================================
/** Turns the scanner's notifications (message thread, in queue order) into
    manager state and listener events. */
class PluginManager::ScanListener : public LumoraPluginScanner::Listener
{
public:
    explicit ScanListener (PluginManager& m) : manager (m) {}

    void scanStarted() override
    {
        manager.scanInProgress = true;
        manager.scanProgress = 0.0f;
        manager.callListeners ([] (PluginManager::Listener& l) { l.pluginScanStarted(); });
    }

    void scanCompleted() override
    {
        manager.scanInProgress = false;
        manager.callListeners ([] (PluginManager::Listener& l) { l.pluginScanCompleted(); });
        manager.savePluginList();
        manager.callListeners ([] (PluginManager::Listener& l) { l.pluginListChanged(); });
        manager.applyPendingOutOfProcessSwitch();
    }

    void scanCancelled() override { manager.finishCancelledScan(); }

    void scanProgress (float progress, const juce::String&) override
    {
        manager.scanProgress = progress;
        manager.callListeners ([progress] (PluginManager::Listener& l) { l.pluginScanProgress (progress); });
    }

    void pluginScanFailed (const juce::String& target, const juce::String& error, bool causedByTarget) override
    {
        manager.handleScannerFailure (target, error, causedByTarget);
    }

private:
    PluginManager& manager;
};

/** Writes a save deferred by the one-second window when the window ends. */
class PluginManager::DeferredSaveTimer : public juce::Timer
{
public:
    explicit DeferredSaveTimer (PluginManager& m) : manager (m) {}
    void timerCallback() override
    {
        stopTimer();
        manager.flushPendingPluginListSave();
    }

private:
    PluginManager& manager;
};

PluginManager* PluginManager::instance = nullptr;

//==============================================================================
PluginManager* PluginManager::getInstance()
{
    if (instance == nullptr)
    {
        // A headless run's data folder is the sandbox's; the window's scans keep
        // their cache in the user's own folder, which a batch may read but never writes.
        juce::File fallback;
        if (lumora::paths::shouldUseWorkspaceSandbox())
            fallback = lumora::paths::detail::xdgBaseFolder ("XDG_CONFIG_HOME", ".config")
                           .getChildFile (lumora::getAppDataFolderName());

        instance = new PluginManager (lumora::paths::getAppDataFolder(), fallback);
    }

    return instance;
}

std::unique_ptr<PluginManager> PluginManager::createForDataFolder (const juce::File& folder,
                                                                   const juce::File& readOnlyFallbackFolder)
{
    return std::unique_ptr<PluginManager> (new PluginManager (folder, readOnlyFallbackFolder));
}

PluginManager::PluginManager (const juce::File& dataFolderToUse, const juce::File& readOnlyFallbackFolder)
    : dataFolder (dataFolderToUse),
      settingsStore (&lumora::DefaultSettingsStore::shared())
{
    initializeDefaultPaths();

    const auto customFile = dataFolder.getChildFile ("custom_plugin_paths.txt");
    if (customFile.existsAsFile())
        customPaths = juce::FileSearchPath (customFile.loadFileAsString());

    processSubprocessCrashMarker();
    pruneOldScannerLogs (10);

    scanner = std::make_unique<LumoraPluginScanner> (knownPluginList);
    scanner->useSubprocess = useOutOfProcessScanning;
    scanListener = std::make_shared<ScanListener> (*this);
    scanner->addListener (scanListener.get());

    addKnownPluginListChangeListenerIfNeeded();

    auto cache = dataFolder.getChildFile ("PluginList.xml");
    if (! cache.existsAsFile() && readOnlyFallbackFolder != juce::File())
        cache = readOnlyFallbackFolder.getChildFile ("PluginList.xml");

    if (cache.existsAsFile() && loadKnownListFromXmlFile (cache))
    {
        loadedPluginListFile = cache;
        sendChangeMessage();
    }

    mergeBlockLists();
    blacklistSyncEnabled = true;
}

PluginManager::~PluginManager()
{
    if (knownListListenerAdded)
    {
        if (! hasMessageLoop())
            knownListListenerAdded = false;
        else
            onMessageThreadOrUnderItsLock ([this]
            {
                knownPluginList.removeChangeListener (this);
                knownListListenerAdded = false;
            });
    }

    cancelPluginScan();

    if (scanner != nullptr)
    {
        scanner->removeListener (scanListener.get());
        scanListener.reset();
        if (scanner->isThreadRunning())
            scanner->cancelScan();
        scanner.reset();
    }

    // A save held back by the one-second window is not lost with the manager.
    deferredSaveTimer.reset();
    flushPendingPluginListSave();

    if (instance == this)
        instance = nullptr;

    masterReference.clear();
}

//==============================================================================
void PluginManager::initializeDefaultPaths()
{
    const auto defaults = juce::VST3PluginFormat().getDefaultLocationsToSearch();
    for (int i = 0; i < defaults.getNumPaths(); ++i)
    {
        const auto folder = expandFolderText (defaults[i].getFullPathName());
        if (folder != juce::File())
            defaultPaths.add (folder);
    }
}

juce::File PluginManager::expandFolderText (const juce::String& text)
{
    const auto t = text.trim();
    if (t.isEmpty())
        return {};
    if (t == "~")
        return juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    if (t.startsWith ("~/") || t.startsWith ("~\\"))
        return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (t.substring (2));
    if (t.startsWith ("~") || t.startsWith ("/"))
        return juce::File (t);
    return juce::File::getCurrentWorkingDirectory().getChildFile (t);
}

void PluginManager::setCustomPluginPaths (const juce::FileSearchPath& paths)
{
    customPaths = paths;
    dataFolder.createDirectory();
    writeTextAtomically (dataFolder.getChildFile ("custom_plugin_paths.txt"), customPaths.toString());
}

void PluginManager::addPluginDirectory (const juce::File& folder)
{
    if (! folder.isDirectory() || folder.getParentDirectory() == folder)
        return;

    static const juce::StringArray refused { "/Applications", "/System", "/Library", "/Users",
                                             "C:\\Windows", "C:\\Program Files" };
    const auto path = folder.getFullPathName();
    if (refused.contains (path))
        return;

    for (int i = 0; i < customPaths.getNumPaths(); ++i)
        if (customPaths[i].getFullPathName().equalsIgnoreCase (path))
            return;

    auto updated = customPaths;
    updated.add (folder);
    setCustomPluginPaths (updated);
}

void PluginManager::removePluginDirectory (const juce::File& folder)
{
    const auto path = folder.getFullPathName();
    for (int i = customPaths.getNumPaths(); --i >= 0;)
    {
        if (customPaths[i].getFullPathName().equalsIgnoreCase (path))
        {
            auto updated = customPaths;
            updated.remove (i);
            setCustomPluginPaths (updated);
            return;
        }
    }
}

//==============================================================================
bool PluginManager::isForeignPlatformAbsolutePath (const juce::String& text)
{
    const auto t = text.trim();
    return t.length() >= 3 && juce::CharacterFunctions::isLetter (t[0]) && t[1] == ':' && (t[2] == '\\' || t[2] == '/');
}

bool PluginManager::validatePlugin (const juce::PluginDescription& d)
{
    if (LumoraNodes::LumoraExternalPluginNode::isPluginBlacklisted (d))
        return false;
    if (d.name.isEmpty() || d.pluginFormatName.isEmpty())
        return false;
    if (d.numInputChannels < 0 || d.numInputChannels > 32 || d.numOutputChannels < 0 || d.numOutputChannels > 32)
        return false;

    const auto target = d.fileOrIdentifier.trim();
    if (target.isEmpty() || lumora::plugins::classifyScanTarget (target) == lumora::plugins::ScanTargetKind::Identifier)
        return true;
    if (isForeignPlatformAbsolutePath (target))
        return false;
    if (target.startsWith ("/") || target.startsWith ("~"))
    {
        const auto file = lumora::paths::detail::fileFromPossiblyPortablePath (target);
        return file.exists() && file.hasReadAccess();
    }
    return true;
}

bool PluginManager::validateScanPath (const juce::File& file)
{
    if (! file.exists() || ! file.hasReadAccess())
        return false;

    const auto path = file.getFullPathName().toLowerCase();
    for (auto* name : { "system", "windows", "tmp", "temp", "proc", "dev" })
    {
        const juce::String n (name);
        if (path.contains ("/" + n + "/") || path.contains ("\\" + n + "\\"))
            return false;
    }
    if (path.contains ("/var/log/") || path.contains ("\\var\\log\\"))
        return false;

    return file.isDirectory() || lumora::plugins::hasRecognizedPluginPathSuffix (file.getFileName());
}

//==============================================================================
juce::PluginDescription PluginManager::getPluginDescriptionByID (const juce::String& identifier,
                                                                 const juce::String& name) const
{
    // getTypes() copies the list under the list's own lock.
    const auto types = knownPluginList.getTypes();

    if (identifier.isNotEmpty())
        for (const auto& type : types)
            if (type.createIdentifierString() == identifier)
                return type;

    if (name.isEmpty())
        return {};

    juce::Array<juce::PluginDescription> candidates;
    for (const auto& type : types)
        if (type.name.equalsIgnoreCase (name))
            candidates.add (type);

    if (candidates.isEmpty())
        return {};

    for (const auto& c : candidates)
        if (! c.manufacturerName.equalsIgnoreCase (candidates.getReference (0).manufacturerName))
            return {};

    for (int i = 1; i < candidates.size(); ++i)
        if (formatRank (candidates.getReference (i).pluginFormatName) < formatRank (candidates.getReference (0).pluginFormatName))
            candidates.swap (0, i);

    return candidates.getReference (0);
}

//==============================================================================
bool PluginManager::loadKnownListFromXmlFile (const juce::File& file)
{
    const auto xml = lumora::xml::parseUntrusted (file.loadFileAsString());

    // recreateFromXml empties the list and its block list before it looks at the
    // root, so anything but a known-list document would wipe both.
    if (xml == nullptr || ! xml->hasTagName ("KNOWNPLUGINS"))
        return false;

    knownPluginList.recreateFromXml (*xml);
    return true;
}

juce::File PluginManager::fillKnownList (juce::KnownPluginList& target) const
{
    for (const auto& type : knownPluginList.getTypes())
        target.addType (type);
    return loadedPluginListFile != juce::File() ? loadedPluginListFile : dataFolder.getChildFile ("PluginList.xml");
}

void PluginManager::savePluginListToFile (const juce::File& file) const
{
    if (const auto xml = knownPluginList.createXml())
        writeTextAtomically (file, xml->toString());
}

void PluginManager::loadPluginListFromFile (const juce::File& file)
{
    if (! loadKnownListFromXmlFile (file))
        return;

    // The file's block list replaced the known list's; what the program has
    // blocked stays blocked.
    const auto entries = getBlacklist();
    for (const auto& entry : entries)
        if (! knownPluginList.getBlacklistedFiles().contains (entry))
            knownPluginList.addToBlacklist (entry);
}

void PluginManager::writePluginListNow()
{
    pendingSave = false;
    lastPluginListSaveMs = (juce::int64) juce::Time::getMillisecondCounter();
    anySaveWritten = true;
    dataFolder.createDirectory();
    savePluginListToFile (dataFolder.getChildFile ("PluginList.xml"));
}

void PluginManager::savePluginList()
{
    const auto now = (juce::int64) juce::Time::getMillisecondCounter();
    const auto elapsed = now - lastPluginListSaveMs;

    if (! anySaveWritten || elapsed >= kSaveWindowMs)
    {
        if (deferredSaveTimer != nullptr)
            deferredSaveTimer->stopTimer();
        writePluginListNow();
        return;
    }

    // Inside the window the save waits for its end rather than being dropped,
    // so the last types of a scan still reach the file.
    if (pendingSave)
        return;
    pendingSave = true;

    const auto delay = (int) juce::jmax ((juce::int64) 1, kSaveWindowMs - elapsed);
    juce::WeakReference<PluginManager> weak (this);
    auto start = [weak, delay]
    {
        if (auto* m = weak.get(); m != nullptr && m->pendingSave)
        {
            if (m->deferredSaveTimer == nullptr)
                m->deferredSaveTimer = std::make_unique<DeferredSaveTimer> (*m);
            m->deferredSaveTimer->startTimer (delay);
        }
    };

    if (lumora::message_loop::isJuceMessageThread())
        start();
    else if (hasMessageLoop())
        juce::MessageManager::callAsync (std::move (start));
    // Without a message loop the save is written at destruction or shutdown.
}

void PluginManager::flushPendingPluginListSave()
{
    if (pendingSave)
        writePluginListNow();
}

//==============================================================================
void PluginManager::refreshEnabledFormats()
{
    // "auEnabled" is read for its meaning on other systems; this platform has no
    // Audio Unit format, so only VST3 can be offered here.
    [[maybe_unused]] const bool auEnabled = readUserBool (settingsStore, "auEnabled", true);
    const bool vst3Enabled = readUserBool (settingsStore, "vst3Enabled", true);

    auto offer = [this] (std::unique_ptr<juce::AudioPluginFormat> format)
    {
        for (int i = 0; i < formatManager.getNumFormats(); ++i)
            if (formatManager.getFormat (i)->getName() == format->getName())
                return;
        formatManager.addFormat (format.release());
    };

    if (vst3Enabled)
        offer (std::make_unique<juce::VST3PluginFormat>());

    formatsInitialised = true;
}

void PluginManager::ensureFormatsRegistered()
{
    if (! formatsInitialised)
        refreshEnabledFormats();
}

void PluginManager::setSettingsStore (lumora::ISettingsStore* store)
{
    if (store != nullptr)
        settingsStore = store;
}

std::unique_ptr<juce::AudioPluginInstance> PluginManager::createPluginInstance (const juce::PluginDescription& description,
                                                                                juce::String& error)
{
    if (scanInProgress)
    {
        error = "Cannot create plugin instance while plugin scan is in progress";
        return nullptr;
    }

    ensureFormatsRegistered();
    return formatManager.createPluginInstance (description, 44100.0, 512, error);
}

//==============================================================================
void PluginManager::addListener (Listener* listener)
{
    if (listener != nullptr)
        listeners.addIfNotAlreadyThere (listener);
}

void PluginManager::removeListener (Listener* listener)
{
    listeners.removeAllInstancesOf (listener);
}

void PluginManager::callListeners (const std::function<void (Listener&)>& call)
{
    // A copy, so that a listener may remove itself while it is told.
    const auto copy = listeners;
    for (auto* l : copy)
        if (listeners.contains (l))
            call (*l);
}

void PluginManager::sendChangeMessage()
{
    if (interactiveWithMessageLoop())
        changeCallbacks.call();
    else
        callListeners ([] (Listener& l) { l.pluginListChanged(); });
}

void PluginManager::addKnownPluginListChangeListenerIfNeeded()
{
    if (knownListListenerAdded || isHeadless() || ! hasMessageLoop())
        return;

    onMessageThreadOrUnderItsLock ([this]
    {
        knownPluginList.addChangeListener (this);
        knownListListenerAdded = true;
    });
}

void PluginManager::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source != &knownPluginList)
        return;

    if (blacklistSyncEnabled)
    {
        const auto known = knownPluginList.getBlacklistedFiles();
        const juce::ScopedLock sl (blacklistLock);
        ensureBlacklistLoaded();
        if (blacklist != known)
        {
            blacklist = known;
            blacklistLoaded = true;
            persistBlacklistLocked();
        }
    }

    savePluginList();
    sendChangeMessage();
}

//==============================================================================
// Block list
juce::File PluginManager::getBlacklistFile() const
{
    dataFolder.createDirectory();
    return dataFolder.getChildFile ("plugin_blacklist.txt");
}

void PluginManager::ensureBlacklistLoaded() const
{
    if (blacklistLoaded)
        return;

    const auto file = dataFolder.getChildFile ("plugin_blacklist.txt");
    if (file.existsAsFile())
    {
        // loadFileAsString reads UTF-8 and, by their byte-order marks, UTF-16 of either order.
        const auto text = file.loadFileAsString();
        if (text.isNotEmpty())
            blacklist.addLines (text);
    }
    blacklistLoaded = true;
}

void PluginManager::persistBlacklistLocked() const
{
    const auto file = getBlacklistFile();
    if (blacklist.isEmpty())
    {
        if (file.existsAsFile())
            file.deleteFile();
        return;
    }

    writeTextAtomically (file, blacklist.joinIntoString ("\n").replace ("\n", "\r\n"));
}

void PluginManager::mergeBlockLists()
{
    juce::StringArray merged;
    {
        const juce::ScopedLock sl (blacklistLock);
        ensureBlacklistLoaded();
        merged = blacklist;
    }

    for (const auto& entry : knownPluginList.getBlacklistedFiles())
        if (! merged.contains (entry))
            merged.add (entry);

    {
        const juce::ScopedLock sl (blacklistLock);
        const bool changed = merged != blacklist;
        blacklist = merged;
        blacklistLoaded = true;
        if (changed)
            persistBlacklistLocked();
    }

    const auto known = knownPluginList.getBlacklistedFiles();
    for (const auto& entry : merged)
        if (! known.contains (entry))
            knownPluginList.addToBlacklist (entry);
}

bool PluginManager::isBlacklisted (const juce::String& entry) const
{
    const juce::ScopedLock sl (blacklistLock);
    ensureBlacklistLoaded();
    return blacklist.contains (entry);
}

juce::StringArray PluginManager::getBlacklist() const
{
    const juce::ScopedLock sl (blacklistLock);
    ensureBlacklistLoaded();
    return blacklist;
}

void PluginManager::addToBlacklist (const juce::String& entry)
{
    if (entry.isEmpty())
        return;

    if (! knownPluginList.getBlacklistedFiles().contains (entry))
        knownPluginList.addToBlacklist (entry);

    const juce::ScopedLock sl (blacklistLock);
    ensureBlacklistLoaded();
    if (blacklist.contains (entry))
        return;
    blacklist.add (entry);
    persistBlacklistLocked();
}

void PluginManager::removeFromBlacklist (const juce::String& entry)
{
    if (entry.isEmpty())
        return;

    if (knownPluginList.getBlacklistedFiles().contains (entry))
        knownPluginList.removeFromBlacklist (entry);

    const juce::ScopedLock sl (blacklistLock);
    ensureBlacklistLoaded();
    if (! blacklist.contains (entry))
        return;
    blacklist.removeString (entry);
    persistBlacklistLocked();
}

void PluginManager::clearBlacklist()
{
    if (! knownPluginList.getBlacklistedFiles().isEmpty())
        knownPluginList.clearBlacklistedFiles();

    const juce::ScopedLock sl (blacklistLock);
    blacklist.clear();
    blacklistLoaded = true;
    persistBlacklistLocked();
}

bool PluginManager::isKnownProblematicPlugin (const juce::String& target)
{
    if (lumora::plugins::classifyScanTarget (target) == lumora::plugins::ScanTargetKind::Identifier)
        return false;

    const auto slashed = target.replace ("\\", "/");
    auto name = slashed.fromLastOccurrenceOf ("/", false, false);
    if (name.isEmpty())
        name = target;
    return name.equalsIgnoreCase ("NewProject.vst3");
}

//==============================================================================
// Failure reports and scanner logs
juce::File PluginManager::getScannerLogsDirectory() const
{
    const auto logs = dataFolder.getChildFile ("logs");
    if (! logs.isDirectory())
        logs.createDirectory();
    return logs;
}

juce::File PluginManager::findNewestScannerLog() const
{
    const auto logs = getScannerLogsDirectory();
    if (! logs.isDirectory())
        return {};

    juce::File newest;
    juce::int64 newestTime = -1;
    for (const auto& f : logs.findChildFiles (juce::File::findFiles, false, "*.log"))
    {
        if (! f.getFileName().startsWithIgnoreCase ("plugin_scanner_subprocess"))
            continue;
        const auto t = f.getLastModificationTime().toMilliseconds();
        if (t > newestTime)
        {
            newestTime = t;
            newest = f;
        }
    }
    return newest;
}

juce::String PluginManager::getLatestScannerLogPath() const
{
    const juce::ScopedLock sl (logPathLock);
    return latestScannerLogPath;
}

void PluginManager::reportScanFailure (const juce::String& pluginName, const juce::String& reason)
{
    juce::String message ("Plugin scan failed - " + pluginName);
    if (reason.isNotEmpty())
        message << ": " << reason;
    if (isBlacklisted (pluginName))
        message << " (blacklisted)";
    lumora::logging::write (lumora::logging::Severity::Error, kCategory, message);

    const auto log = findNewestScannerLog();
    if (log.existsAsFile())
    {
        {
            const juce::ScopedLock sl (logPathLock);
            latestScannerLogPath = log.getFullPathName();
        }
        lumora::logging::write (lumora::logging::Severity::Warn, kCategory,
                                "Latest scanner log: " + log.getFullPathName());
    }

    callListeners ([&] (Listener& l) { l.pluginScanFailed (pluginName, reason); });
}

void PluginManager::pruneOldScannerLogs (int numToKeep)
{
    const auto logs = getScannerLogsDirectory();
    if (! logs.isDirectory())
        return;

    std::vector<std::pair<juce::int64, juce::File>> found;
    for (const auto& f : logs.findChildFiles (juce::File::findFiles, false, "*.log"))
        if (f.getFileName().startsWithIgnoreCase ("plugin_scanner_subprocess"))
            found.emplace_back (f.getLastModificationTime().toMilliseconds(), f);

    if ((int) found.size() <= numToKeep)
        return;

    std::sort (found.begin(), found.end(), [] (const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t i = (size_t) numToKeep; i < found.size(); ++i)
        found[i].second.deleteFile();
}

void PluginManager::logScanError (const juce::File& file, const juce::String& formatName, const juce::String& error)
{
    scanErrors.add ("Scan error in " + formatName + " format at '" + file.getFullPathName() + "': " + error);
    if (scanErrors.size() > kMaxScanErrors)
        scanErrors.removeRange (0, 50);
}

void PluginManager::clearLastScanInfo()
{
    {
        const juce::ScopedLock sl (logPathLock);
        latestScannerLogPath.clear();
    }
    const auto marker = dataFolder.getChildFile ("logs").getChildFile ("last_scan_info.txt");
    if (marker.existsAsFile())
        marker.deleteFile();
}

void PluginManager::processSubprocessCrashMarker()
{
    const auto marker = getScannerLogsDirectory().getChildFile ("last_scan_info.txt");
    if (! marker.existsAsFile())
        return;
    const auto text = marker.loadFileAsString();
    if (text.isEmpty())
        return;

    juce::String plugin, reason;
    for (auto line : juce::StringArray::fromLines (text))
    {
        line = line.trim();
        if (line.substring (0, 7).equalsIgnoreCase ("plugin="))
            plugin = line.fromFirstOccurrenceOf ("plugin=", false, false).trim();
        else if (line.substring (0, 7).equalsIgnoreCase ("reason="))
            reason = line.fromFirstOccurrenceOf ("reason=", false, false).trim();
    }

    if (plugin.isEmpty())
        return;

    const bool wasBlacklisted = isBlacklisted (plugin);
    addToBlacklist (plugin);
    const auto reportReason = reason.isNotEmpty() ? reason : juce::String ("Plugin scan failure detected");
    reportScanFailure (plugin, reportReason);

    bool isCrash = false;
    for (auto* word : { "crash", "sigsegv", "segfault", "fatal" })
        isCrash = isCrash || reason.containsIgnoreCase (word);

    if (! isHeadless() && ! lumora::g_appShuttingDown.load() && hasMessageLoop() && ! wasBlacklisted && isCrash)
    {
        const auto message = "The isolated plugin scanner crashed while scanning and the plugin has been blacklisted:\n\n"
                             + plugin + "\n\nReason: " + reportReason;
        dispatchAsyncOrNow ([message]
        {
            juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, "Plugin Scan Issue",
                                                    message, "OK");
        });
    }

    clearLastScanInfo();
}

//==============================================================================
// Scans
bool PluginManager::isScanInProgress() const
{
    return scanInProgress.load() || (scanner != nullptr && scanner->isThreadRunning());
}

float PluginManager::getScanProgress() const
{
    return scanner != nullptr ? scanner->getProgress() : scanProgress.load();
}

bool PluginManager::readSkipBlacklistedSetting() const
{
    return readUserBool (settingsStore, "skipBlacklisted", true);
}

bool PluginManager::shouldSkipTarget (const juce::String& target, bool skipBlacklisted)
{
    // The scanner thread: membership is decided under the lock, and what changes
    // the known list's block list or walks the listeners runs on the message thread.
    if (skipBlacklisted && isBlacklisted (target))
        return true;

    if (! isKnownProblematicPlugin (target))
        return false;

    juce::WeakReference<PluginManager> weak (this);
    MessageThreadInvoker::invokeAsync ([weak, target]
    {
        if (auto* m = weak.get())
        {
            m->addToBlacklist (target);
            m->reportScanFailure (target, "Known problematic plugin skipped");
        }
    });
    return true;
}

bool PluginManager::startPluginScan (const juce::FileSearchPath& paths)
{
    if (isHeadless())
        return false;

    addKnownPluginListChangeListenerIfNeeded();

    if (scanner == nullptr || scanner->isThreadRunning() || scanInProgress)
        return false;

    clearLastScanInfo();
    ensureFormatsRegistered();
    juce::Array<juce::AudioPluginFormat*> formats;
    for (int i = 0; i < formatManager.getNumFormats(); ++i)
        formats.add (formatManager.getFormat (i));

    juce::FileSearchPath requested (paths);
    if (requested.getNumPaths() == 0)
    {
        requested = defaultPaths;
        for (int i = 0; i < customPaths.getNumPaths(); ++i)
            requested.add (customPaths[i]);
    }

    juce::FileSearchPath folders;
    for (int i = 0; i < requested.getNumPaths(); ++i)
    {
        const auto folder = requested[i];
        if (! isRefusedScanRoot (folder.getFullPathName()) && folder.isDirectory())
            folders.add (folder);
    }

    if (folders.getNumPaths() == 0)
        return false;

    knownCountAtScanStart = knownPluginList.getNumTypes();
    scanner->useSubprocess = useOutOfProcessScanning;

    // Held weakly and created here on the message thread; the scanner is stopped
    // before the manager goes, so the predicate never outlives it.
    const bool skipBlacklisted = readSkipBlacklistedSetting();
    scanner->setSkipPredicate ([this, skipBlacklisted] (const juce::String& target)
                               { return shouldSkipTarget (target, skipBlacklisted); });

    scanInProgress = true;
    scanProgress = 0.0f;

    if (! scanner->startScan (folders, formats))
    {
        scanInProgress = false;
        return false;
    }
    return true;
}

void PluginManager::finishCancelledScan()
{
    scanInProgress = false;
    scanProgress = 0.0f;
    callListeners ([] (Listener& l) { l.pluginScanCancelled(); });
    if (knownPluginList.getNumTypes() != knownCountAtScanStart)
    {
        savePluginList();
        callListeners ([] (Listener& l) { l.pluginListChanged(); });
    }
    applyPendingOutOfProcessSwitch();
}

void PluginManager::cancelPluginScan()
{
    if (scanner != nullptr && scanner->isThreadRunning())
    {
        scanner->cancelScan();
        if (interactiveWithMessageLoop())
            return; // the scanner's own cancellation notice does the rest
        finishCancelledScan();
        return;
    }

    if (scanInProgress)
    {
        scanInProgress = false;
        scanProgress = 0.0f;
        callListeners ([] (Listener& l) { l.pluginScanCancelled(); });
        applyPendingOutOfProcessSwitch();
    }
}

void PluginManager::applyPendingOutOfProcessSwitch()
{
    if (! outOfProcessChangePending)
        return;
    useOutOfProcessScanning = pendingOutOfProcessValue;
    outOfProcessChangePending = false;
    if (scanner != nullptr)
        scanner->useSubprocess = useOutOfProcessScanning;
}

void PluginManager::setUseOutOfProcessScanning (bool shouldUse)
{
    if (shouldUse == useOutOfProcessScanning && ! outOfProcessChangePending)
        return;

    if (scanner == nullptr)
    {
        useOutOfProcessScanning = shouldUse;
        outOfProcessChangePending = false;
        return;
    }

    if (scanner->isThreadRunning())
    {
        outOfProcessChangePending = true;
        pendingOutOfProcessValue = shouldUse;
        return;
    }

    useOutOfProcessScanning = shouldUse;
    outOfProcessChangePending = false;
    scanner->useSubprocess = shouldUse;
}

void PluginManager::handleScannerFailure (const juce::String& target, const juce::String& error, bool causedByTarget)
{
    // A target the scan never reached (the child could not be started or asked)
    // is not the plug-in's fault and stays scannable.
    if (causedByTarget)
        addToBlacklist (target);
    reportScanFailure (target, error);
}

bool PluginManager::refuseSingleTarget (const juce::String& target)
{
    if (target.isEmpty())
        return true;

    if (isBlacklisted (target))
    {
        reportScanFailure (target, "Skip: blacklisted");
        return true;
    }

    if (isKnownProblematicPlugin (target))
    {
        addToBlacklist (target);
        reportScanFailure (target, "Known problematic plugin skipped");
        return true;
    }

    if (lumora::plugins::classifyScanTarget (target) == lumora::plugins::ScanTargetKind::Path
        && isForeignPlatformAbsolutePath (target))
    {
        addToBlacklist (target);
        reportScanFailure (target, "Plugin path is for another platform");
        return true;
    }

    return scanner == nullptr || scanInProgress || scanner->isThreadRunning();
}

bool PluginManager::scanSinglePlugin (const juce::String& target)
{
    if (refuseSingleTarget (target))
        return false;

    const bool isPath = lumora::plugins::classifyScanTarget (target) == lumora::plugins::ScanTargetKind::Path;
    clearLastScanInfo();
    scanInProgress = true;
    scanProgress = 0.0f;
    callListeners ([] (Listener& l) { l.pluginScanStarted(); });
    scanner->useSubprocess = useOutOfProcessScanning;
    ensureFormatsRegistered();

    bool found = false;
    for (int i = 0; i < formatManager.getNumFormats(); ++i)
    {
        auto* format = formatManager.getFormat (i);
        if (isPath && ! format->fileMightContainThisPluginType (target))
            continue;

        try
        {
            juce::OwnedArray<juce::PluginDescription> results;
            if (scanner->findPluginTypesFor (*format, results, target) && ! results.isEmpty())
            {
                for (auto* d : results)
                    knownPluginList.addType (*d);
                found = true;
            }
        }
        catch (const std::exception& e)
        {
            addToBlacklist (target);
            reportScanFailure (target, "Exception: " + juce::String (e.what()));
        }
        catch (...)
        {
            addToBlacklist (target);
            reportScanFailure (target, "Unknown exception during scan");
        }
    }

    scanProgress = 1.0f;

    if (found)
    {
        callListeners ([] (Listener& l) { l.pluginScanCompleted(); });
        callListeners ([] (Listener& l) { l.pluginListChanged(); });
        lumora::logging::trace ("LUMORA_PLUGIN_SCAN_TRACE", kCategory, "Single plugin scan completed: " + target);
        savePluginList();
        scanInProgress = false;
        return true;
    }

    addToBlacklist (target);
    reportScanFailure (target, "No plugin types found");
    callListeners ([] (Listener& l) { l.pluginScanCancelled(); });
    scanInProgress = false;
    return false;
}

void PluginManager::scanSinglePluginAsync (const juce::String& target)
{
    if (refuseSingleTarget (target))
        return;

    ensureFormatsRegistered();
    if (formatManager.getNumFormats() == 0)
        return;

    clearLastScanInfo();
    knownCountAtScanStart = knownPluginList.getNumTypes();
    scanInProgress = true;
    scanProgress = 0.0f;
    scanner->useSubprocess = useOutOfProcessScanning;

    // The user asked for this target: it is scanned even when the block list would skip it.
    scanner->setSkipPredicate ({});

    juce::Array<juce::AudioPluginFormat*> formats;
    for (int i = 0; i < formatManager.getNumFormats(); ++i)
        formats.add (formatManager.getFormat (i));

    if (! scanner->scanSinglePlugin (target, formats))
    {
        scanInProgress = false;
        scanProgress = 0.0f;
    }
}
