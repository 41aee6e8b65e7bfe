/*
 * Checks how PluginScanner, the front end of the plug-in scan, decides at start-up whether to load
 * its database and begin a scan, and how it turns scan callbacks into state, status text and
 * listener events. Rig joins the scanner to a fake scan service, a recording listener and a
 * database path in a temporary folder. Tests preset the fake's fields, call initialize or the
 * callbacks directly, and compare what was recorded. The fake-backed tests pump no messages, so
 * they make timer ticks by calling timerCallback themselves. One last pair of tests runs a real
 * scan in a child process.
 */
#include <gtest/gtest.h>

#include "lumora_core/utils/DefaultSettingsStore.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_ui_common/Plugins/PluginManager.h"
#include "lumora_ui_common/Plugins/PluginScanner.h"

#include "ScanFixtures.h"
#include "Support/LumoraTestSupport.h"
#include "Support/SandboxedChildProcess.h"

using lumora::test::TempFolder;

namespace
{
/** A scan service that records what the front end asks of it. */
struct FakeScanService : lumora::IPluginScanService
{
    void addListener (Listener* l) override { listeners.add (l); }
    void removeListener (Listener* l) override { listeners.removeFirstMatchingValue (l); }
    // The paths are recorded before the answer is given, so a refused scan still counts as one
    // request. The busy flag is left alone, and a test that needs a running scan sets it itself.
    bool startPluginScan (const juce::FileSearchPath& paths) override { scans.add (paths.toString()); return acceptScans; }
    bool isScanInProgress() const override { return busy; }
    float getScanProgress() const override { return progress; }
    juce::FileSearchPath getDefaultPluginPath() const override { return defaults; }
    juce::FileSearchPath getCustomPluginPaths() const override { return custom; }
    void savePluginListToFile (const juce::File&) const override {}
    // Sets the count to 4 in place of a real load. A "loaded 4" event therefore shows that the
    // scanner read the count after loading, since it is 0 before.
    void loadPluginListFromFile (const juce::File& file) override { loaded.add (file.getFullPathName()); known = 4; }
    int getKnownPluginCount() const override { return known; }
    void clearKnownPlugins() override { known = 0; }

    juce::Array<Listener*> listeners;
    juce::StringArray scans, loaded;
    juce::FileSearchPath defaults, custom;
    bool acceptScans = true, busy = false;
    float progress = 0.0f;
    int known = 0;
};

struct StoreWithSettings : lumora::DefaultSettingsStore
{
    juce::PropertySet* getUserSettings() const override { return &settings; }
    // Mutable because getUserSettings is const but hands out a pointer through which the settings
    // can be changed.
    mutable juce::PropertySet settings;
};

struct RecordingListener : PluginScanner::Listener
{
    void startupScanStarting() override { events.add ("starting"); }
    void scanFinished (int count) override { events.add ("finished " + juce::String (count)); }
    void databaseLoaded (int count) override { events.add ("loaded " + juce::String (count)); }
    void scanStatusChanged (const juce::String& status, float progress) override
    {
        events.add ("status " + status);
        lastProgress = progress;
    }
    juce::StringArray events;
    // Starts outside the 0 to 1 range of real progress, so a status call that never came cannot
    // pass for progress 0.
    float lastProgress = -1.0f;
};

/** A front end over the fake service with its database in a fresh folder. */
struct Rig
{
    // Only the path of the database is handed over. A test that wants a database has to write the
    // file before it calls initialize.
    explicit Rig (lumora::ISettingsStore* store = &lumora::DefaultSettingsStore::shared())
        : scanner (service, store, temp.child ("PluginDatabase.xml"))
    {
        scanner.addListener (&listener);
    }
    ~Rig() { scanner.removeListener (&listener); }

    juce::File database() const { return temp.child ("PluginDatabase.xml"); }

    // The order of these members matters: the folder and the service must exist before the scanner
    // is built from them, and must outlive it because its destructor still unregisters from the
    // service.
    TempFolder temp;
    FakeScanService service;
    RecordingListener listener;
    PluginScanner scanner;
};
} // namespace

TEST (PluginScanner, WithAutoScanOffTheDatabaseLoadsAndNoScanStarts)
{
    StoreWithSettings store;
    store.settings.setValue ("autoScanOnStartup", false);
    Rig rig (&store);
    // A root element named KNOWNPLUGINS does not count as a usable database when a scan is to be
    // skipped, as the table further down shows. Only the setting can hold the scan back here,
    // while the load happens regardless.
    ASSERT_TRUE (rig.database().replaceWithText ("<KNOWNPLUGINS/>"));
    EXPECT_FALSE (rig.scanner.isAutoScanEnabled());
    rig.scanner.initialize (false);
    EXPECT_EQ (rig.service.loaded, juce::StringArray (rig.database().getFullPathName()));
    EXPECT_EQ (rig.listener.events, juce::StringArray ("loaded 4"));
    EXPECT_TRUE (rig.service.scans.isEmpty());
}

TEST (PluginScanner, AutoScanIsOnWithoutTheKeyOrWithoutUserSettings)
{
    StoreWithSettings withoutKey;
    // The casts give both entries the same pointer type, without which the braced list would have
    // no single element type to loop over.
    for (lumora::ISettingsStore* store : { static_cast<lumora::ISettingsStore*> (&withoutKey),
                                           static_cast<lumora::ISettingsStore*> (&lumora::DefaultSettingsStore::shared()) })
    {
        Rig rig (store);
        EXPECT_TRUE (rig.scanner.isAutoScanEnabled());
        rig.scanner.initialize (false);
        EXPECT_EQ (rig.service.scans.size(), 1);
        EXPECT_EQ (rig.listener.events, juce::StringArray ("starting"));
        // The fake's busy flag is still false, so this answer comes from the scanner's own state,
        // set once the service accepted the request.
        EXPECT_TRUE (rig.scanner.isScanInProgress());
    }
}

TEST (PluginScanner, ASecondInitializeDoesNothing)
{
    Rig rig;
    ASSERT_TRUE (rig.database().replaceWithText ("<root/>"));
    rig.scanner.initialize (false);
    // Ends the scan begun by the first initialize, so that the second call cannot be turned away
    // merely because a scan is in progress.
    rig.scanner.pluginScanCancelled();
    rig.scanner.initialize (true);
    EXPECT_EQ (rig.service.loaded.size(), 1);
    EXPECT_EQ (rig.service.scans.size(), 1);
    // The database is loaded before the scan is announced, and neither the cancel nor the second
    // call adds an event.
    EXPECT_EQ (rig.listener.events, juce::StringArray ({ "loaded 4", "starting" }));
}

TEST (PluginScanner, ARefusedScanToldOnlyThatItWasStarting)
{
    Rig rig;
    rig.service.acceptScans = false;
    rig.scanner.initialize (false);
    EXPECT_EQ (rig.service.scans.size(), 1);
    // Listeners hear "starting" before the service has answered, so a refusal cannot take it back.
    // No "finished" follows, and the in-progress state and the timer are off afterwards.
    EXPECT_EQ (rig.listener.events, juce::StringArray ("starting"));
    EXPECT_FALSE (rig.scanner.isScanInProgress());
    EXPECT_FALSE (rig.scanner.isStatusTimerRunning());
}

TEST (PluginScanner, NoStartupScanWhileAnotherRuns)
{
    Rig rig;
    rig.service.busy = true;
    rig.scanner.initialize (false);
    EXPECT_TRUE (rig.service.scans.isEmpty());
    EXPECT_TRUE (rig.listener.events.isEmpty());
}

TEST (PluginScanner, ScansTheDefaultFoldersThenTheCustomOnes)
{
    Rig rig;
    rig.service.defaults = juce::FileSearchPath ("/d/one;/d/two");
    rig.service.custom = juce::FileSearchPath ("/c/three;/d/one");
    rig.scanner.initialize (false);
    // The repeated /d/one stays in the list: the two sources are joined in order, two folders and
    // two folders giving four, with no duplicates removed.
    EXPECT_EQ (rig.service.scans, juce::StringArray ("/d/one;/d/two;/c/three;/d/one"));
}

// A scan is skipped only if the file parses as XML, has a KNOWNPLUGINS element below its root, in
// upper or lower case, and was modified less than seven days ago.
TEST (PluginScanner, AFreshUsableDatabaseSkipsTheScan)
{
    struct Case { const char* name; const char* xml; double ageHours; bool scans; };
    // The limit is 168 hours. The first case is 6 * 24 + 23 = 167 hours old and the third 168.1,
    // so coarse file times or a slow run do not tip either over it.
    const Case cases[] {
        { "usable, 6 days 23 hours", "<LIST><KNOWNPLUGINS/></LIST>", 6 * 24 + 23, false },
        { "usable, any case", "<LIST><knownPlugins/></LIST>", 1, false },
        { "usable, 7 days", "<LIST><KNOWNPLUGINS/></LIST>", 7 * 24 + 0.1, true },
        { "root is the list itself", "<KNOWNPLUGINS/>", 1, true },
        { "not XML", "<LIST><KNOWNPLUGINS>", 1, true },
        { "missing", nullptr, 0, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Rig rig;
        // A null text stands for a database that was never written, and the age of that case is
        // not used.
        if (c.xml != nullptr)
        {
            ASSERT_TRUE (rig.database().replaceWithText (c.xml));
            const auto modified = juce::Time::getCurrentTime() - juce::RelativeTime::hours (c.ageHours);
            ASSERT_TRUE (rig.database().setLastModificationTime (modified));
        }
        rig.scanner.initialize (false);
        EXPECT_EQ (rig.service.scans.size(), c.scans ? 1 : 0);
    }
}

TEST (PluginScanner, StatusLineFollowsTheProgress)
{
    // Both bounds belong to the upper range: 0.1 already shows a percentage and 0.9 already shows
    // the final text. Percentages are cut off, not rounded, so 0.899 reads 89%.
    const std::pair<float, const char*> cases[] { { 0.0999f, "Initializing plugin scan..." },
                                                  { 0.1f, "Scanning plugins... 10%" },
                                                  { 0.42f, "Scanning plugins... 42%" },
                                                  { 0.899f, "Scanning plugins... 89%" },
                                                  { 0.9f, "Finalizing plugin scan..." },
                                                  { 1.0f, "Finalizing plugin scan..." } };
    Rig rig;
    // Ticks are ignored unless a scan is in progress, so the state has to be set before the loop.
    rig.scanner.pluginScanStarted();
    for (const auto& [progress, text] : cases)
    {
        // A tick reads the progress from the service and passes it on unchanged, which is why
        // exact float comparison works below.
        rig.service.progress = progress;
        rig.listener.events.clear();
        rig.scanner.timerCallback();
        EXPECT_EQ (rig.scanner.getStatusText(), text);
        EXPECT_EQ (rig.listener.events, juce::StringArray (juce::String ("status ") + text));
        EXPECT_EQ (rig.listener.lastProgress, progress);
        EXPECT_EQ (rig.scanner.getCurrentProgress(), progress);
    }
}

TEST (PluginScanner, ScanEventsSetTheStateAndTheLine)
{
    Rig rig;
    rig.scanner.initialize (false);
    // An accepted start runs the status timer only in an interactive run; elsewhere the scan goes
    // on without ticks.
    EXPECT_EQ (rig.scanner.isStatusTimerRunning(), lumora::environment::isInteractiveRun());

    rig.scanner.pluginScanStarted();
    EXPECT_EQ (rig.scanner.getStatusText(), "Plugin scan started");
    // A progress callback stores the value but leaves the text alone. The text follows on the next
    // timer tick.
    rig.scanner.pluginScanProgress (0.3f);
    EXPECT_EQ (rig.scanner.getCurrentProgress(), 0.3f);
    EXPECT_EQ (rig.scanner.getStatusText(), "Plugin scan started");

    rig.service.known = 7;
    rig.scanner.pluginScanCompleted();
    EXPECT_EQ (rig.scanner.getStatusText(), "Plugin scan completed");
    EXPECT_FALSE (rig.scanner.isScanInProgress());
    EXPECT_EQ (rig.scanner.getCurrentProgress(), 1.0f);
    EXPECT_FALSE (rig.scanner.isStatusTimerRunning());
    // The count is read from the service at completion. The status texts set by the callbacks
    // themselves produce no "status" events; those come from ticks.
    EXPECT_EQ (rig.listener.events, juce::StringArray ({ "starting", "finished 7" }));

    // A tick that comes after the end changes nothing.
    rig.service.progress = 0.5f;
    rig.scanner.timerCallback();
    EXPECT_EQ (rig.scanner.getStatusText(), "Plugin scan completed");
    EXPECT_FALSE (rig.scanner.isStatusTimerRunning());
    EXPECT_EQ (rig.listener.events.size(), 2);

    rig.scanner.pluginScanStarted();
    // A cancel puts progress back to 0, where completion leaves it at 1, and tells the listeners
    // nothing.
    rig.scanner.pluginScanCancelled();
    EXPECT_EQ (rig.scanner.getStatusText(), "Plugin scan cancelled");
    EXPECT_EQ (rig.scanner.getCurrentProgress(), 0.0f);
    EXPECT_FALSE (rig.scanner.isScanInProgress());
    EXPECT_EQ (rig.listener.events.size(), 2);
}

// The constructor alone registers with the service, without initialize, and the destructor must
// undo it or the service would keep a dangling pointer.
TEST (PluginScanner, LeavesTheServiceWhenDestroyed)
{
    FakeScanService service;
    {
        PluginScanner scanner (service, &lumora::DefaultSettingsStore::shared(), {});
        EXPECT_EQ (service.listeners.size(), 1);
    }
    EXPECT_TRUE (service.listeners.isEmpty());
}

// ---------------------------------------------------------------------------
// A real start-up scan, in a child of its own (the scanner child is this test binary)

TEST (PluginScannerStartup, ChildEntry_ScansDefaultAndCustomFoldersWithStatusLines)
{
    // The test works in the app data folder, so it belongs in the sandbox set up by its parent
    // test below.
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    lumora::test::switchCoreDumpsOff();
    const lumora::test::ScanFixtureFolder fixtures;
    fixtures.copyFixture ("Gain");
    fixtures.copyFixture ("Sleep");
    auto manager = PluginManager::createForDataFolder (lumora::paths::getAppDataFolder());
    manager->setCustomPluginPaths (juce::FileSearchPath (fixtures.get().getFullPathName()));

    PluginScanner scanner (*manager, &lumora::DefaultSettingsStore::shared());
    // A fresh database left in the folder could make initialize skip the scan, and nothing below
    // would happen.
    ASSERT_FALSE (scanner.getPluginDatabaseFile().exists());
    // Adds the final count so that the wait below can tell when the scan is over. It starts at -1
    // because 0 would be a valid result.
    struct Listener : RecordingListener
    {
        void scanFinished (int count) override { finishedCount = count; RecordingListener::scanFinished (count); }
        int finishedCount = -1;
    } listener;
    scanner.addListener (&listener);

    scanner.initialize (false);
    ASSERT_EQ (listener.events, juce::StringArray ("starting"));
    EXPECT_TRUE (scanner.isStatusTimerRunning());
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return listener.finishedCount >= 0; }, 120000))
        << listener.events.joinIntoString ("\n");

    int statusLines = 0;
    for (const auto& e : listener.events)
        statusLines += e.startsWith ("status ") ? 1 : 0;
    // The number of ticks depends on timing, so only a minimum is checked.
    EXPECT_GE (statusLines, 1) << listener.events.joinIntoString ("\n");
    EXPECT_GE (listener.finishedCount, 1);
    bool gainKnown = false;
    for (const auto& type : manager->getKnownPluginList().getTypes())
        gainKnown = gainKnown || type.name == "Lumora Test Gain";
    EXPECT_TRUE (gainKnown);
    EXPECT_FALSE (scanner.isStatusTimerRunning());
    // The listener is declared after the scanner and is destroyed first, so it must be
    // unregistered here.
    scanner.removeListener (&listener);
}

TEST (PluginScannerStartup, ScansDefaultAndCustomFoldersWithStatusLines)
{
    // The child expects the status timer to run, which it does only in an interactive run.
    if (! lumora::environment::isInteractiveRun())
        GTEST_SKIP() << "needs a display";
    lumora::test::switchCoreDumpsOff();
    TempFolder folder;
    // A slow plug-in keeps the scan running across several status ticks.
    LUMORA_EXPECT_CHILD_PASSES ("PluginScannerStartup.ChildEntry_ScansDefaultAndCustomFoldersWithStatusLines",
                                folder.get(), { { "LUMORA_TEST_FIXTURE_SLEEP_MS", "1500" } });
}
