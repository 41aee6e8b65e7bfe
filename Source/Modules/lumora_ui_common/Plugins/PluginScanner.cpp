/*
 * Decides at start-up whether the plug-in folders need a new scan, and passes the scan service's
 * events on as status text and listener calls. initialize first loads the saved list, then lets
 * performStartupScanIfNeeded weigh the file's content and age before it asks the service to scan.
 * From then on a timer polls the service for progress, while the pluginScan callbacks set the scan
 * state that the timer checks on its next tick. The scan itself is the service's work; only its
 * state is kept here.
 */
#include "lumora_ui_common/Plugins/PluginScanner.h"

#include "lumora_core/utils/ISettingsStore.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraXml.h"

namespace
{
constexpr int kStatusIntervalMs = 500;
constexpr int kStaleAfterDays = 7;
} // namespace

PluginScanner::PluginScanner (lumora::IPluginScanService& service, lumora::ISettingsStore* store)
    : PluginScanner (service, store, lumora::paths::getAppDataFolder().getChildFile ("PluginDatabase.xml"))
{
}

PluginScanner::PluginScanner (lumora::IPluginScanService& service, lumora::ISettingsStore* store,
                              const juce::File& database)
    : settingsStore (store), scanService (service), databaseFile (database)
{
    jassert (settingsStore != nullptr);
    scanService.addListener (this);
}

PluginScanner::~PluginScanner()
{
    stopTimer();
    scanService.removeListener (this);
}

juce::File PluginScanner::getPluginDatabaseFile() const
{
    return databaseFile;
}

bool PluginScanner::isAutoScanEnabled() const
{
    // Without a settings object or a stored value the answer is true, so a fresh installation
    // scans at its first start.
    const auto* settings = settingsStore != nullptr ? settingsStore->getUserSettings() : nullptr;
    return settings == nullptr || settings->getBoolValue ("autoScanOnStartup", true);
}

void PluginScanner::initialize (bool)
{
    if (initialized)
        return;
    // The saved list is loaded before the scan decision, so the known plug-ins are there even when
    // no scan follows. Listeners must be registered before initialize to hear databaseLoaded.
    loadPluginDatabase();
    if (isAutoScanEnabled())
        performStartupScanIfNeeded();
    initialized = true;
}

void PluginScanner::loadPluginDatabase()
{
    const auto file = getPluginDatabaseFile();
    if (! file.existsAsFile())
        return;
    scanService.loadPluginListFromFile (file);
    const int count = scanService.getKnownPluginCount();
    notifyListeners ([count] (Listener* l) { l->databaseLoaded (count); });
}

bool PluginScanner::isDatabaseUsable() const
{
    const auto file = getPluginDatabaseFile();
    if (! file.existsAsFile())
        return false;
    const auto root = lumora::xml::parseUntrusted (file.loadFileAsString());
    if (root == nullptr)
        return false;
    // The tag must be a direct child of the root, in any letter case. A file that parses but lacks
    // it counts as unusable and leads to a scan whatever its age.
    for (const auto* child : root->getChildIterator())
        if (child->getTagName().equalsIgnoreCase ("KNOWNPLUGINS"))
            return true;
    return false;
}

void PluginScanner::performStartupScanIfNeeded()
{
    if (isDatabaseUsable())
    {
        const auto file = getPluginDatabaseFile();
        if (! file.existsAsFile())
            return;
        const auto age = juce::Time::getCurrentTime() - file.getLastModificationTime();
        // Whole days are compared: a file 6.9 days old gives 6 and is still fresh, one 7.0 days
        // old gives 7 and is scanned again. A modification time in the future gives a negative
        // age, which also counts as fresh.
        if ((int) age.inDays() < kStaleAfterDays)
            return;
    }

    if (scanService.isScanInProgress() || startupScanStarted)
        return;

    // Sent before the service is asked, so listeners can hear this even when startPluginScan then
    // refuses.
    notifyListeners ([] (Listener* l) { l->startupScanStarting(); });

    auto folders = scanService.getDefaultPluginPath();
    const auto custom = scanService.getCustomPluginPaths();
    for (int i = 0; i < custom.getNumPaths(); ++i)
        folders.add (custom[i]);

    if (! scanService.startPluginScan (folders))
        return;

    startupScanStarted = true;
    // Set before the timer starts, because a tick that finds no scan in progress stops the timer
    // for good.
    scanInProgress = true;
    // Only a visible window has a status line to feed.
    if (lumora::environment::isInteractiveRun())
        startTimer (kStatusIntervalMs);
}

juce::String PluginScanner::statusTextForProgress (float progress)
{
    // The percentage is cut, not rounded: 0.05 is still initializing, 0.456 shows 45%, and 0.9 or
    // more is finalizing.
    if (progress < 0.1f)
        return "Initializing plugin scan...";
    if (progress < 0.9f)
        return "Scanning plugins... " + juce::String ((int) (progress * 100.0f)) + "%";
    return "Finalizing plugin scan...";
}

void PluginScanner::timerCallback()
{
    if (! scanInProgress)
    {
        stopTimer();
        return;
    }
    const float progress = scanService.getScanProgress();
    currentProgress = progress;
    const auto text = statusTextForProgress (progress);
    setStatusText (text);
    notifyListeners ([&text, progress] (Listener* l) { l->scanStatusChanged (text, progress); });
}

juce::String PluginScanner::getStatusText() const
{
    // The copy is made while the lock is held, as a scanning thread may be replacing the string at
    // that moment.
    const juce::SpinLock::ScopedLockType lock (statusLock);
    return statusText;
}

void PluginScanner::setStatusText (const juce::String& text)
{
    const juce::SpinLock::ScopedLockType lock (statusLock);
    statusText = text;
}

// Runs the call on the caller's own thread before returning, so scanFinished arrives on whichever
// thread the service reports completion from.
void PluginScanner::notifyListeners (std::function<void (Listener*)> call)
{
    // GCC cannot see that a pass left behind by a destroyed list is never read.
    JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wdangling-pointer")
    listeners.call ([&call] (Listener& l) { call (&l); });
    JUCE_END_IGNORE_WARNINGS_GCC_LIKE
}

void PluginScanner::pluginScanStarted()
{
    scanInProgress = true;
    currentProgress = 0.0f;
    setStatusText ("Plugin scan started");
}

// Stores the number only; the text follows at the next timer tick.
void PluginScanner::pluginScanProgress (float progress)
{
    currentProgress = progress;
}

void PluginScanner::pluginScanCompleted()
{
    // Cleared first, so that a tick beginning after this finds no scan and leaves the completed
    // text in place.
    scanInProgress = false;
    currentProgress = 1.0f;
    setStatusText ("Plugin scan completed");
    stopTimer();
    const int count = scanService.getKnownPluginCount();
    notifyListeners ([count] (Listener* l) { l->scanFinished (count); });
}

// Listeners get no call for a cancelled scan; it shows only through the getters.
void PluginScanner::pluginScanCancelled()
{
    scanInProgress = false;
    currentProgress = 0.0f;
    setStatusText ("Plugin scan cancelled");
    stopTimer();
}
