/*
 * Tests the plug-in manager over throwaway data folders: look-up, folder settings, validation,
 * cached lists, block list, logs, crash markers and scans. Fresh pairs a temporary folder with a
 * manager, and RecordingListener turns callbacks into strings whose order the scan tests compare.
 * What must outlast a manager is checked by making another over the same folder. The singleton and
 * full-scan tests come in pairs, a parent that starts a child process and a ChildEntry test that
 * does the work there. Saves, alerts and full-scan events arrive through the message queue, so
 * tests pump messages before checking them.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "lumora_core/utils/DefaultSettingsStore.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_ui_common/Plugins/PluginManager.h"

#include "Plugins/ScanFixtures.h"
#include "Support/LoggingTestHelpers.h"
#include "Support/LumoraTestSupport.h"
#include "Support/SandboxedChildProcess.h"

using lumora::test::ScopedEnv;
using lumora::test::TempFolder;

namespace
{
// Makes a description that a known list accepts though no such file exists: "Echo" and "VST3" give
// "/plugins/Echo.vst3". Tests of validatePlugin() need a real path instead. Both id fields get the
// same number.
juce::PluginDescription makeDescription (const juce::String& name, const juce::String& format, int uid,
                                         const juce::String& maker = "Maker")
{
    juce::PluginDescription d;
    d.name = name;
    d.descriptiveName = name;
    d.pluginFormatName = format;
    d.manufacturerName = maker;
    d.fileOrIdentifier = "/plugins/" + name + "." + format.toLowerCase();
    d.uniqueId = uid;
    d.deprecatedUid = uid;
    return d;
}

/** A manager over a fresh data folder. */
struct Fresh
{
    // Declared before the manager so that it is destroyed after it: a manager that goes with a
    // save still waiting writes into this folder.
    TempFolder temp;
    std::unique_ptr<PluginManager> manager = PluginManager::createForDataFolder (temp.child ("data"));
    juce::File file (const juce::String& name) const { return temp.child ("data").getChildFile (name); }
};

// Keeps the callbacks in the order they arrive. The object must be removed from the manager before
// it goes out of scope, which is why the tests end with removeListener().
struct RecordingListener : PluginManager::Listener
{
    void pluginScanStarted() override { events.add ("started"); }
    void pluginScanCompleted() override { events.add ("completed"); }
    // The number of progress calls depends on the scan, so only the first is kept; lists of
    // expected events then have a fixed length.
    void pluginScanProgress (float) override { if (! events.contains ("progress")) events.add ("progress"); }
    void pluginScanCancelled() override { events.add ("cancelled"); }
    void pluginScanFailed (const juce::String& name, const juce::String& reason) override
    {
        events.add ("failed " + name + ": " + reason);
        // Once set the flag stays set, so one failure reported from another thread is still
        // visible at the end of a scan.
        offMessageThread = offMessageThread || ! juce::MessageManager::existsAndIsCurrentThread();
    }
    void pluginListChanged() override { events.add ("list changed"); }
    juce::StringArray events;
    bool offMessageThread = false;
};

/** A settings store with user settings, for the format and block-list switches. */
struct StoreWithSettings : lumora::DefaultSettingsStore
{
    juce::PropertySet* getUserSettings() const override { return &settings; }
    // Mutable because the const getter hands out a pointer through which the settings can be
    // changed.
    mutable juce::PropertySet settings;
};

juce::StringArray lines (std::initializer_list<juce::String> items)
{
    juce::StringArray result;
    for (const auto& i : items)
        result.add (i);
    return result;
}

bool isInteractive()
{
    return lumora::environment::isInteractiveRun();
}

// Gives the exact content, line endings included. A file that cannot be read gives an empty block,
// not an error.
juce::MemoryBlock bytesOf (const juce::File& f)
{
    juce::MemoryBlock block;
    f.loadFileAsData (block);
    return block;
}

// Looks through all open top-level windows, skipping those that are no alert, and returns the
// first with this title or null.
juce::AlertWindow* findAlert (const juce::String& title)
{
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (auto* w = dynamic_cast<juce::AlertWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
            if (w->getName() == title)
                return w;
    return nullptr;
}

// Unlike findAlert() this goes on after a match, so that a test can tell one alert from two.
int countAlerts (const juce::String& title)
{
    int n = 0;
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (auto* w = dynamic_cast<juce::AlertWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
            n += w->getName() == title ? 1 : 0;
    return n;
}

/** Presses "OK" on every open scan alert and waits for them to go. */
bool closeAlerts()
{
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (auto* w = dynamic_cast<juce::AlertWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
            if (w->getName() == "Plugin Scan Issue")
                w->exitModalState (0);
    // Ending the modal state does not remove the window at once; that happens as messages are
    // handled. The result is false if an alert is still there after five seconds.
    return lumora::test::pumpMessagesUntil ([] { return findAlert ("Plugin Scan Issue") == nullptr; }, 5000);
}
} // namespace

// ---------------------------------------------------------------------------
// The singleton and look-up

// The singleton works in the program's own data folder: in a sandboxed child,
// so that no test reads or prunes the files of the user running it.
TEST (PluginManager, OneInstanceForTheProcess)
{
    TempFolder folder;
    // The named test runs in a child process that works in this folder, and the parent passes only
    // if the child does. The name is a string, so renaming the child test means changing it here
    // too.
    LUMORA_EXPECT_CHILD_PASSES ("PluginManager.ChildEntry_OneInstanceForTheProcess", folder.get(), {});
}

TEST (PluginManager, ChildEntry_OneInstanceForTheProcess)
{
    // Comes before the first getInstance(), because making the singleton already touches the data
    // folder.
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    auto* manager = PluginManager::getInstance();
    ASSERT_NE (manager, nullptr);
    EXPECT_EQ (manager, PluginManager::getInstance());

    const lumora::IKnownPluginList* asList = manager;
    // The cast brings both sides to the interface type, whose address may differ from that of the
    // manager itself.
    EXPECT_EQ (asList, static_cast<const lumora::IKnownPluginList*> (PluginManager::getInstance()));

    // A manager made for a test folder never becomes the singleton.
    Fresh f;
    EXPECT_NE (f.manager.get(), PluginManager::getInstance());
    EXPECT_EQ (manager->getDataFolder(), lumora::paths::getAppDataFolder());
}

TEST (PluginManager, LooksUpKnownPluginsByIdentifierThenByName)
{
    Fresh f;
    auto& list = f.manager->getKnownPluginList();
    const lumora::IKnownPluginList& lookup = *f.manager;

    const auto echo = makeDescription ("Echo", "VST3", 11);
    const auto verb = makeDescription ("Verb", "VST3", 22);
    // Same name and maker as the one before but another format, so that a search by name has two
    // candidates to choose from.
    const auto verbVst = makeDescription ("Verb", "VST", 23);
    const auto shared1 = makeDescription ("Shared", "VST3", 31, "One");
    const auto shared2 = makeDescription ("Shared", "VST3", 32, "Two");
    // An unknown plug-in gives an empty description, which callers recognise by its empty name.
    EXPECT_TRUE (lookup.getPluginDescriptionByID (echo.createIdentifierString(), "Echo").name.isEmpty());

    // The VST type goes in before the VST3 one, so taking simply the first match by name would
    // give the wrong format.
    for (const auto& d : { verbVst, echo, verb, shared1, shared2 })
        ASSERT_TRUE (list.addType (d));

    // The identifier decides, not the name given with it.
    EXPECT_EQ (lookup.getPluginDescriptionByID (echo.createIdentifierString(), "Verb").name, "Echo");

    struct Case { const char* name; const char* expectedFormat; };
    for (const auto& c : { Case { "Verb", "VST3" },   // one maker: the VST3 type before the earlier VST one
                           Case { "vERB", "VST3" },   // any letter case
                           Case { "echo", "VST3" },
                           Case { "Shared", "" },     // two makers: ambiguous
                           Case { "Missing", "" } })
    {
        // This identifier matches no entry, which forces the search by name. The format is
        // compared because it tells the two "Verb" entries apart; an empty one means that nothing
        // was found.
        const auto found = lookup.getPluginDescriptionByID ("VST3-Missing-0-0", c.name);
        EXPECT_EQ (found.pluginFormatName, juce::String (c.expectedFormat)) << c.name;
    }

    // Without a name there is nothing to fall back on, and the answer is empty rather than some
    // arbitrary entry.
    EXPECT_TRUE (lookup.getPluginDescriptionByID ("VST3-Missing-0-0", {}).name.isEmpty());
}

// ---------------------------------------------------------------------------
// Folders

TEST (PluginManager, ExpandsFolderTexts)
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    const auto cwd = juce::File::getCurrentWorkingDirectory();

    struct Case { const char* text; juce::File expected; };
    // Surrounding spaces are cut first, "~" followed by either kind of slash stands for the home
    // folder, and a relative text is taken from the working directory. Empty or blank text gives
    // an empty File and not the working directory, which would otherwise be searched by mistake.
    for (const auto& c : { Case { "~", home },
                           Case { "~/Library/Audio/Plug-Ins/VST3", home.getChildFile ("Library/Audio/Plug-Ins/VST3") },
                           Case { "~\\Library/Audio/Plug-Ins/VST3", home.getChildFile ("Library/Audio/Plug-Ins/VST3") },
                           Case { "  /Library/Audio/Plug-Ins/VST  ", juce::File ("/Library/Audio/Plug-Ins/VST") },
                           Case { "", juce::File() },
                           Case { "   ", juce::File() },
                           Case { "plugins/vst3", cwd.getChildFile ("plugins/vst3") } })
        EXPECT_EQ (PluginManager::expandFolderText (c.text).getFullPathName(), c.expected.getFullPathName()) << c.text;
}

TEST (PluginManager, DefaultFoldersAreThoseOfVst3Expanded)
{
    Fresh f;
    const auto defaults = f.manager->getDefaultPluginPath();
    // An assertion, because the lines below index into the path list.
    ASSERT_EQ (defaults.getNumPaths(), 3);
    EXPECT_EQ (defaults[0], juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".vst3"));
    EXPECT_TRUE (defaults[1].getFullPathName().endsWith ("lib/vst3"));
}

TEST (PluginManager, StoresCustomFoldersOnOneLineAndQuotesSemicolons)
{
    Fresh f;
    // The second name contains the separator of the stored line, the one character that makes
    // quoting necessary.
    const auto a = f.temp.child ("a"), b = f.temp.child ("b;c");
    juce::FileSearchPath paths;
    paths.add (a);
    f.manager->setCustomPluginPaths (paths);
    // A single folder is stored as its bare path, with neither separator nor line break after it.
    EXPECT_EQ (f.file ("custom_plugin_paths.txt").loadFileAsString(), a.getFullPathName());

    paths.add (f.temp.child ("x"));
    f.manager->setCustomPluginPaths (paths);
    EXPECT_EQ (f.file ("custom_plugin_paths.txt").loadFileAsString(),
               a.getFullPathName() + ";" + f.temp.child ("x").getFullPathName());

    paths.add (b);
    f.manager->setCustomPluginPaths (paths);
    // Only the folder with the semicolon is quoted, so the line ends in ;"…/b;c" while the two
    // entries before it stay bare.
    EXPECT_TRUE (f.file ("custom_plugin_paths.txt").loadFileAsString().endsWith (";\"" + b.getFullPathName() + "\""));

    // Read back by a new manager, without the quotes.
    f.manager.reset();
    const auto again = PluginManager::createForDataFolder (f.temp.child ("data"));
    // Splitting at every semicolon would give four folders here; three shows that the quoted one
    // was read as a whole.
    ASSERT_EQ (again->getCustomPluginPaths().getNumPaths(), 3);
    EXPECT_EQ (again->getCustomPluginPaths()[2].getFullPathName(), b.getFullPathName());
}

TEST (PluginManager, RefusedFoldersChangeNeitherListNorFile)
{
    Fresh f;
    const auto plugins = f.temp.child ("Plugins");
    // The folder must exist, since a missing one is refused.
    plugins.createDirectory();
    f.manager->addPluginDirectory (plugins);
    ASSERT_EQ (f.manager->getCustomPluginPaths().getNumPaths(), 1);
    const auto written = f.file ("custom_plugin_paths.txt");
    const auto before = bytesOf (written);
    // Writing the same text again would leave the bytes equal, so the file is given an old date
    // that any write would change. Months count from zero: this is 1 January 2001.
    written.setLastModificationTime (juce::Time (2001, 0, 1, 0, 0));
    // Read back rather than reused, as the file system may store the time less finely than it was
    // given.
    const auto stamp = written.getLastModificationTime();

    const auto otherCase = f.temp.child ("plugins");
    // The root, a folder that does not exist, and one that differs from the stored folder only in
    // letter case.
    for (const auto& folder : { juce::File ("/"), f.temp.child ("missing"), otherCase })
    {
        f.manager->addPluginDirectory (folder);
        EXPECT_EQ (f.manager->getCustomPluginPaths().getNumPaths(), 1) << folder.getFullPathName();
    }

    // Removing a folder that is not in the list must not write the file either, which the
    // unchanged date shows.
    f.manager->removePluginDirectory (f.temp.child ("absent"));
    EXPECT_EQ (bytesOf (written), before);
    EXPECT_EQ (written.getLastModificationTime(), stamp);

    f.manager->removePluginDirectory (plugins);
    EXPECT_EQ (f.manager->getCustomPluginPaths().getNumPaths(), 0);
    // Zero holds for an empty file as well as for none, so the test leaves open which of them
    // remains.
    EXPECT_EQ (written.getSize(), 0);
}

// ---------------------------------------------------------------------------
// Validation

TEST (PluginManager, ValidatesKnownTypes)
{
    const lumora::test::ScanFixtureFolder fixtures;
    const auto bundle = fixtures.emptyBundle ("There");

    auto base = makeDescription ("Ok", "VST3", 1);
    // Validation looks for the file, so the base description points at a real bundle; otherwise
    // every path-based row would fail for that reason.
    base.fileOrIdentifier = bundle.getFullPathName();
    base.numInputChannels = base.numOutputChannels = 2;

    // Each row changes a description that is valid as it stands, so a refusal can only come from
    // the change named in the row.
    struct Case { const char* what; std::function<void (juce::PluginDescription&)> change; bool valid; };
    // The channel limit includes 32, and zero inputs are allowed, as for an instrument. The
    // deny-listed row sets name and maker together. The last row is an identifier and not a file
    // path, so it passes although no such file exists.
    const Case cases[] = {
        { "as is", [] (auto&) {}, true },
        { "32 inputs", [] (auto& d) { d.numInputChannels = 32; }, true },
        { "33 inputs", [] (auto& d) { d.numInputChannels = 33; }, false },
        { "0 inputs", [] (auto& d) { d.numInputChannels = 0; }, true },
        { "no format", [] (auto& d) { d.pluginFormatName = {}; }, false },
        { "deny-listed", [] (auto& d) { d.name = "Alchemist"; d.manufacturerName = "Flux::"; }, false },
        { "drive letter", [] (auto& d) { d.fileOrIdentifier = "C:\\Program Files\\X.vst3"; }, false },
        { "missing", [] (auto& d) { d.fileOrIdentifier = "/no/such/folder/X.vst3"; }, false },
        { "identifier", [] (auto& d) { d.fileOrIdentifier = "AudioUnit:Effects/aufx,abcd,mkr1"; }, true },
    };

    for (const auto& c : cases)
    {
        auto d = base;
        c.change (d);
        EXPECT_EQ (PluginManager::validatePlugin (d), c.valid) << c.what;
    }
}

TEST (PluginManager, ValidatesScanPaths)
{
    const lumora::test::ScanFixtureFolder fixtures;
    // Creates a folder or a small file below the fixture folder, with its parents, so that a row
    // is refused for its place or kind and not for being absent.
    const auto make = [&] (const juce::String& rel, bool folder)
    {
        const auto f = fixtures.get().getChildFile (rel);
        f.getParentDirectory().createDirectory();
        if (folder)
            f.createDirectory();
        else
            f.replaceWithText ("x");
        return f;
    };

    struct Case { juce::File file; bool valid; };
    // A folder called "tmp" or "System" on the way to the target rules it out, while the same word
    // as the last part does not. An ordinary folder is accepted, a text file and a missing bundle
    // are not. The accepted rows also need the fixture folder itself to lie outside such folders.
    for (const auto& c : { Case { make ("tmp/inside", true), false },
                           Case { make ("System/Plug.vst3", true), false },
                           Case { make ("system", true), true }, // the folder name last: not a folder on the way
                           Case { make ("notes.txt", false), false },
                           Case { fixtures.emptyBundle ("Real"), true },
                           Case { make ("plain", true), true },
                           Case { fixtures.get().getChildFile ("absent.vst3"), false } })
        EXPECT_EQ (PluginManager::validateScanPath (c.file), c.valid) << c.file.getFullPathName();
}

// ---------------------------------------------------------------------------
// Formats and saves

TEST (PluginManager, RegistersOnlyEnabledFormatsOnce)
{
    Fresh f;
    StoreWithSettings store;
    store.settings.setValue ("vst3Enabled", false);
    store.settings.setValue ("auEnabled", false);
    f.manager->setSettingsStore (&store);
    f.manager->setSettingsStore (nullptr);
    // Passing null leaves the earlier store in place; it does not clear it.
    EXPECT_EQ (f.manager->getSettingsStore(), &store);

    f.manager->refreshEnabledFormats();
    // Initialised means that the settings were applied, even when they leave no format at all.
    EXPECT_TRUE (f.manager->areFormatsInitialised());
    EXPECT_EQ (f.manager->getFormatManager().getNumFormats(), 0);

    store.settings.setValue ("vst3Enabled", true);
    f.manager->refreshEnabledFormats();
    // The second refresh must not register the format again, or each plug-in could be searched for
    // twice.
    f.manager->refreshEnabledFormats();
    ASSERT_EQ (f.manager->getFormatManager().getNumFormats(), 1);
    EXPECT_EQ (f.manager->getFormatManager().getFormat (0)->getName(), "VST3");
}

TEST (PluginManager, ASaveInsideTheWindowIsDeferredNotDropped)
{
    Fresh f;
    auto& list = f.manager->getKnownPluginList();
    const auto cache = f.file ("PluginList.xml");

    list.addType (makeDescription ("First", "VST3", 1));
    f.manager->savePluginList();
    // The first save is written at once; only a save that follows it too closely has to wait.
    ASSERT_TRUE (cache.existsAsFile());
    EXPECT_TRUE (cache.loadFileAsString().contains ("First"));

    // A short pause that still lies inside the waiting time, so the next save is put off.
    lumora::test::pumpMessagesFor (200);
    list.addType (makeDescription ("Second", "VST3", 2));
    f.manager->savePluginList();
    EXPECT_FALSE (cache.loadFileAsString().contains ("Second"));
    // The file still lacks the new entry, and this flag is how a caller learns that a write is
    // due.
    EXPECT_TRUE (f.manager->hasPendingPluginListSave());

    // The delayed write runs from the message loop, so it can only happen while messages are
    // pumped.
    EXPECT_TRUE (lumora::test::pumpMessagesUntil ([&] { return cache.loadFileAsString().contains ("Second"); }, 5000));
    EXPECT_FALSE (f.manager->hasPendingPluginListSave());

    // A save still waiting when the manager goes is written then.
    list.addType (makeDescription ("Third", "VST3", 3));
    f.manager->savePluginList();
    // The reference "list" points into the manager and must not be used after this line.
    f.manager.reset();
    EXPECT_TRUE (cache.loadFileAsString().contains ("Third"));
}

TEST (PluginManager, LoadingADocumentThatIsNoKnownListKeepsBothLists)
{
    Fresh f;
    f.manager->getKnownPluginList().addType (makeDescription ("Kept", "VST3", 1));
    f.manager->addToBlacklist ("/plugins/bad.vst3");

    const auto other = f.temp.child ("other.xml");
    // Well-formed XML with a PLUGIN element inside, so a reader that looked only for such elements
    // would take it. The root element has to decide.
    other.replaceWithText ("<PRESET><PLUGIN name=\"x\"/></PRESET>");
    f.manager->loadPluginListFromFile (other);
    EXPECT_EQ (f.manager->getKnownPluginCount(), 1);
    EXPECT_TRUE (f.manager->getKnownPluginList().getBlacklistedFiles().contains ("/plugins/bad.vst3"));

    // A real known list whose block list lacks the program's entry gets it back.
    const auto saved = f.temp.child ("saved.xml");
    juce::KnownPluginList elsewhere;
    elsewhere.addType (makeDescription ("Other", "VST3", 2));
    saved.replaceWithText (elsewhere.createXml()->toString());
    f.manager->loadPluginListFromFile (saved);
    // Still one, but another: loading replaces the known types and does not merge them, so "Kept"
    // is gone. The block list, in contrast, is kept.
    EXPECT_EQ (f.manager->getKnownPluginCount(), 1);
    EXPECT_EQ (f.manager->getKnownPluginList().getTypes()[0].name, "Other");
    EXPECT_TRUE (f.manager->getKnownPluginList().getBlacklistedFiles().contains ("/plugins/bad.vst3"));
    EXPECT_TRUE (f.file ("plugin_blacklist.txt").existsAsFile());
}

TEST (PluginManager, ReadsTheUsersCacheWhenTheDataFolderHasNone)
{
    TempFolder temp;
    const auto user = temp.child ("user"), sandbox = temp.child ("sandbox");
    user.createDirectory();
    sandbox.createDirectory();

    juce::KnownPluginList list;
    list.addType (makeDescription ("FromUser", "VST3", 1));
    user.getChildFile ("PluginList.xml").replaceWithText (list.createXml()->toString());

    {
        // The second folder is only a fallback for reading. The inner scope ends this manager
        // before the sandbox gets a list of its own, so nothing it writes on leaving can overwrite
        // that list.
        const auto m = PluginManager::createForDataFolder (sandbox, user);
        ASSERT_EQ (m->getKnownPluginCount(), 1);
        EXPECT_EQ (m->getKnownPluginList().getTypes()[0].name, "FromUser");
        // The file reported is the one really read, here the user's and not the one in the data
        // folder.
        EXPECT_EQ (m->getLoadedPluginListFile(), user.getChildFile ("PluginList.xml"));
    }

    list.clear();
    list.addType (makeDescription ("FromSandbox", "VST3", 2));
    sandbox.getChildFile ("PluginList.xml").replaceWithText (list.createXml()->toString());
    const auto m = PluginManager::createForDataFolder (sandbox, user);
    // Both folders now hold a list. One entry shows that the data folder's list wins outright and
    // that the two are not combined.
    ASSERT_EQ (m->getKnownPluginCount(), 1);
    EXPECT_EQ (m->getKnownPluginList().getTypes()[0].name, "FromSandbox");
}

// ---------------------------------------------------------------------------
// Block list

TEST (PluginManager, BlockListFileHoldsEachEntryOnceWithCrLfBetween)
{
    Fresh f;
    f.manager->addToBlacklist ("a");
    // The repeated entry must change neither of the two lists nor the file.
    f.manager->addToBlacklist ("a");
    EXPECT_EQ (f.manager->getBlacklist(), juce::StringArray ("a"));
    EXPECT_EQ (f.manager->getKnownPluginList().getBlacklistedFiles(), juce::StringArray ("a"));
    EXPECT_EQ (f.file ("plugin_blacklist.txt").loadFileAsString(), "a");

    f.manager->addToBlacklist ("b");
    // Compared as bytes to fix the line ending, and to show that none follows the last entry. The
    // array has no closing zero, so sizeof gives exactly 4.
    const char expected[] = { 'a', '\r', '\n', 'b' };
    EXPECT_EQ (bytesOf (f.file ("plugin_blacklist.txt")), juce::MemoryBlock (expected, sizeof (expected)));

    EXPECT_TRUE (f.manager->isBlacklisted ("a"));
    // Entries are compared with their letter case, unlike names in the plug-in look-up.
    EXPECT_FALSE (f.manager->isBlacklisted ("A"));

    // An empty entry is ignored, so the size stays at the two real ones.
    f.manager->addToBlacklist ({});
    EXPECT_EQ (f.manager->getBlacklist().size(), 2);

    f.manager->clearBlacklist();
    // Clearing deletes the file instead of leaving an empty one behind.
    EXPECT_FALSE (f.file ("plugin_blacklist.txt").exists());
    EXPECT_TRUE (f.manager->getKnownPluginList().getBlacklistedFiles().isEmpty());
}

TEST (PluginManager, ReadsAUtf16BlockListEntryForEntry)
{
    TempFolder temp;
    const auto data = temp.child ("data");
    data.createDirectory();
    {
        juce::FileOutputStream out (data.getChildFile ("plugin_blacklist.txt"));
        // The two flags ask for UTF-16 with a byte order mark. The block around the stream closes
        // it, so the whole text is on disk before the manager reads it.
        out.writeText ("/p/Ünï.vst3\r\n/p/two.vst3", true, true, "\r\n");
    }
    const auto m = PluginManager::createForDataFolder (data);
    EXPECT_EQ (m->getBlacklist(), juce::StringArray ({ juce::CharPointer_UTF8 ("/p/\xc3\x9cn\xc3\xaf.vst3"), "/p/two.vst3" }));
    EXPECT_TRUE (m->getKnownPluginList().getBlacklistedFiles().contains ("/p/two.vst3"));
}

TEST (PluginManager, KnowsTheProblematicPluginByItsLastName)
{
    struct Case { const char* target; bool problematic; };
    // The whole last part of the path is compared, split at either kind of slash and in any letter
    // case. More text after the name or before it makes it another plug-in, and in the last row
    // the part after the slash is "aufx,NewProject.vst3".
    for (const auto& c : { Case { "/Library/Audio/Plug-Ins/VST3/NewProject.vst3", true },
                           Case { "C:\\Plugins\\newproject.VST3", true },
                           Case { "/x/NewProject.vst3.bak", false },
                           Case { "/x/MyNewProject.vst3", false },
                           Case { "AudioUnit:Effects/aufx,NewProject.vst3", false } })
        EXPECT_EQ (PluginManager::isKnownProblematicPlugin (c.target), c.problematic) << c.target;
}

TEST (PluginManager, ReportsFailuresWithTheNewestScannerLog)
{
    Fresh f;
    lumora::test::CapturingLogger logger;
    const lumora::test::ScopedCurrentLogger installed (&logger);
    RecordingListener listener;
    f.manager->addListener (&listener);
    // Added twice on purpose: the single event checked below shows that the second call has no
    // effect.
    f.manager->addListener (&listener);

    f.manager->addToBlacklist ("X");
    f.manager->reportScanFailure ("X", "why");
    EXPECT_TRUE (logger.getLines().contains ("[ERROR] [PluginManager] Plugin scan failed - X: why (blacklisted)"))
        << logger.getLines().joinIntoString ("\n");
    // The listener gets the bare reason; the note "(blacklisted)" is added to the log line only.
    EXPECT_EQ (listener.events, juce::StringArray ("failed X: why"));

    // Not on the block list: no claim that it is.
    const auto logs = f.manager->getScannerLogsDirectory();
    const auto log = logs.getChildFile ("plugin_scanner_subprocess_2.log");
    log.replaceWithText ("child");
    // With an empty reason the log line ends after the name, without a colon.
    f.manager->reportScanFailure ("Y", "");
    EXPECT_TRUE (logger.getLines().contains ("[ERROR] [PluginManager] Plugin scan failed - Y"));
    // A scanner log exists now, so the report is followed by a warning that says where to find it.
    EXPECT_TRUE (logger.getLines().contains ("[WARN] [PluginManager] Latest scanner log: " + log.getFullPathName()));
    EXPECT_EQ (f.manager->getLatestScannerLogPath(), log.getFullPathName());
    f.manager->removeListener (&listener);
}

TEST (PluginManager, KeepsTheTenNewestScannerLogsAndTouchesNothingElse)
{
    TempFolder temp;
    const auto logs = temp.child ("data").getChildFile ("logs");
    logs.createDirectory();
    for (int i = 0; i < 12; ++i)
    {
        const auto f = logs.getChildFile ("plugin_scanner_subprocess_" + juce::String (i) + ".log");
        f.replaceWithText ("x");
        // The files are written within moments of each other, so each gets its own date: file 0 is
        // from 1 January 2020 and file 11 from 12 January. Files 0 and 1 are therefore the two
        // beyond the limit of ten.
        f.setLastModificationTime (juce::Time (2020, 0, 1 + i, 0, 0));
    }
    logs.getChildFile ("other.log").replaceWithText ("keep");
    // Older than every scanner log, so it would be the first to go if the clean-up went by age
    // alone and not by name as well.
    logs.getChildFile ("other.log").setLastModificationTime (juce::Time (2000, 0, 1, 0, 0));

    // Making the manager is what prunes the logs; no further call is needed.
    const auto m = PluginManager::createForDataFolder (temp.child ("data"));
    EXPECT_FALSE (logs.getChildFile ("plugin_scanner_subprocess_0.log").exists());
    EXPECT_FALSE (logs.getChildFile ("plugin_scanner_subprocess_1.log").exists());
    for (int i = 2; i < 12; ++i)
        EXPECT_TRUE (logs.getChildFile ("plugin_scanner_subprocess_" + juce::String (i) + ".log").exists()) << i;
    EXPECT_TRUE (logs.getChildFile ("other.log").exists());
}

TEST (PluginManager, KeepsTheLastHundredScanErrorsInHalves)
{
    Fresh f;
    for (int i = 0; i < 101; ++i)
        f.manager->logScanError (juce::File ("/p/x.vst3"), "VST3", "e" + juce::String (i));
    // The limit is 100. The 101st entry makes the list drop its oldest 50, e0 to e49, which leaves
    // e50 to e100: 51 entries.
    ASSERT_EQ (f.manager->getScanErrors().size(), 51);
    EXPECT_EQ (f.manager->getScanErrors()[0], "Scan error in VST3 format at '/p/x.vst3': e50");
}

// ---------------------------------------------------------------------------
// Scans

TEST (PluginManager, RefusesScansItCannotRunTellingNothing)
{
    Fresh f;
    RecordingListener listener;
    f.manager->addListener (&listener);

    {
        // Set for this one call only, so that the refusals further down rest on the paths and not
        // on headless mode.
        const ScopedEnv headless ("LUMORA_HEADLESS", "1");
        EXPECT_FALSE (f.manager->startPluginScan (juce::FileSearchPath ("/tmp")));
    }

    EXPECT_FALSE (f.manager->startPluginScan (juce::FileSearchPath ("/")));
    EXPECT_FALSE (f.manager->startPluginScan (juce::FileSearchPath ("/Library")));
    EXPECT_FALSE (f.manager->scanSinglePlugin ({}));
    // Cancelling with no scan running must do nothing, and in particular must not send
    // "cancelled".
    f.manager->cancelPluginScan();
    EXPECT_FALSE (f.manager->isScanInProgress());
    EXPECT_TRUE (f.manager->getBlacklist().isEmpty());
    // An event posted for later would otherwise slip past the check for an empty list.
    lumora::test::pumpMessagesUntilPostedAreDelivered();
    EXPECT_TRUE (listener.events.isEmpty()) << listener.events.joinIntoString (", ");
    f.manager->removeListener (&listener);
}

TEST (PluginManager, SingleScansBlockWhatTheyCannotScan)
{
    Fresh f;
    const lumora::test::ScanFixtureFolder fixtures;
    const auto empty = fixtures.get().getChildFile ("NoPlugin");
    // The folder exists, so it passes the path check and fails only because no plug-in is found in
    // it.
    empty.createDirectory();
    const auto path = empty.getFullPathName();
    RecordingListener listener;
    f.manager->addListener (&listener);

    f.manager->addToBlacklist (path);
    EXPECT_FALSE (f.manager->scanSinglePlugin (path));
    // A blocked target is turned away before the scan begins, so there is neither "started" nor
    // "cancelled".
    EXPECT_EQ (listener.events, juce::StringArray ("failed " + path + ": Skip: blacklisted"));

    listener.events.clear();
    f.manager->removeFromBlacklist (path);
    EXPECT_FALSE (f.manager->isBlacklisted (path));
    EXPECT_FALSE (f.manager->scanSinglePlugin (path));
    // The events are there as soon as the call returns, without pumping. A single scan that finds
    // nothing ends with "cancelled", not with "completed".
    EXPECT_EQ (listener.events, lines ({ "started", "failed " + path + ": No plugin types found", "cancelled" }));
    // The failure put the path back on the block list, from which it had just been removed.
    EXPECT_TRUE (f.manager->isBlacklisted (path));
    EXPECT_FALSE (f.manager->isScanInProgress());

    listener.events.clear();
    EXPECT_FALSE (f.manager->scanSinglePlugin ("C:\\x\\y.vst3"));
    EXPECT_TRUE (f.manager->isBlacklisted ("C:\\x\\y.vst3"));
    // The file is never created: the name alone is enough for the refusal, which comes before any
    // look at the disk.
    const auto problematic = fixtures.get().getChildFile ("NewProject.vst3").getFullPathName();
    EXPECT_FALSE (f.manager->scanSinglePlugin (problematic));
    EXPECT_TRUE (f.manager->isBlacklisted (problematic));
    // Both targets are blocked without a scan being started, so their failures are the only
    // events.
    EXPECT_EQ (listener.events, lines ({ "failed C:\\x\\y.vst3: Plugin path is for another platform",
                                         "failed " + problematic + ": Known problematic plugin skipped" }));
    f.manager->removeListener (&listener);
}

// ---------------------------------------------------------------------------
// The crash marker

namespace
{
// Puts a marker where a manager looks for one when it is made. The text is written as given, so
// callers choose line endings and may leave keys out.
void writeMarker (const juce::File& data, const juce::String& text)
{
    const auto logs = data.getChildFile ("logs");
    logs.createDirectory();
    logs.getChildFile ("last_scan_info.txt").replaceWithText (text);
}
} // namespace

TEST (PluginManager, ACrashMarkerBlocksTheTargetAndAlertsOnce)
{
    if (! isInteractive())
        GTEST_SKIP() << "needs a display";

    TempFolder temp;
    const auto data = temp.child ("data");
    const juce::String p ("/plugins/Crashy.vst3");
    // Lines end in CR LF here and in a plain LF further down, so both have to be understood.
    writeMarker (data, "plugin=" + p + "\r\nformat=VST3\r\nreason=crash\r\ntimestampMs=1");

    lumora::test::CapturingLogger logger;
    // Installed before the manager is made, because the marker is read and reported during its
    // creation.
    const lumora::test::ScopedCurrentLogger installed (&logger);
    {
        const auto m = PluginManager::createForDataFolder (data);
        EXPECT_TRUE (m->isBlacklisted (p));
        // The marker is used up, so the next start does not report the same crash again.
        EXPECT_FALSE (data.getChildFile ("logs/last_scan_info.txt").exists());
        EXPECT_TRUE (logger.getLines().contains ("[ERROR] [PluginManager] Plugin scan failed - " + p + ": crash (blacklisted)"));
    }

    // The alert opens through the message queue, by which time the manager that asked for it is
    // already gone. It must therefore not depend on that manager.
    lumora::test::pumpMessagesUntil ([] { return findAlert ("Plugin Scan Issue") != nullptr; }, 5000);
    auto* alert = findAlert ("Plugin Scan Issue");
    ASSERT_NE (alert, nullptr);
    EXPECT_EQ (countAlerts ("Plugin Scan Issue"), 1);
    EXPECT_EQ (alert->getDescription(),
               "Plugin Scan Issue. The isolated plugin scanner crashed while scanning and the plugin has been blacklisted:\n\n" + p
                   + "\n\nReason: crash");
    // Has to be closed here, or the later check that no alert is open would find this one.
    ASSERT_TRUE (closeAlerts());

    // Already blocked: a report, no alert. Without a reason: the general reason, no alert.
    writeMarker (data, "plugin=" + p + "\nreason=crash");
    { const auto m = PluginManager::createForDataFolder (data); }
    // Keys are matched with their letter case: the "Plugin=" line is passed over and the "plugin="
    // line after it supplies the target.
    writeMarker (data, "Plugin=/plugins/Ignored.vst3\nplugin=/plugins/Other.vst3");
    {
        const auto m = PluginManager::createForDataFolder (data);
        EXPECT_TRUE (m->isBlacklisted ("/plugins/Other.vst3"));
    }
    // Gives an alert that was wrongly asked for the chance to appear before the check.
    lumora::test::pumpMessagesUntilPostedAreDelivered();
    EXPECT_EQ (findAlert ("Plugin Scan Issue"), nullptr);
    EXPECT_TRUE (logger.getLines().contains ("[ERROR] [PluginManager] Plugin scan failed - /plugins/Other.vst3: "
                                             "Plugin scan failure detected (blacklisted)"));
}

TEST (PluginManager, ACrashMarkerHeadlessOrWithoutAPluginShowsNothing)
{
    TempFolder temp;
    const auto data = temp.child ("data");
    writeMarker (data, "format=VST3\nreason=crash");
    { const auto m = PluginManager::createForDataFolder (data); EXPECT_TRUE (m->getBlacklist().isEmpty()); }
    // A marker that names no plug-in blocks nothing and is left on disk, unlike one that has been
    // acted on.
    EXPECT_TRUE (data.getChildFile ("logs/last_scan_info.txt").existsAsFile());

    const ScopedEnv headless ("LUMORA_HEADLESS", "1");
    // Headless mode holds back only the window; the plug-in is blocked as usual.
    writeMarker (data, "plugin=/plugins/H.vst3\nreason=crash");
    { const auto m = PluginManager::createForDataFolder (data); EXPECT_TRUE (m->isBlacklisted ("/plugins/H.vst3")); }
    lumora::test::pumpMessagesUntilPostedAreDelivered();
    EXPECT_EQ (findAlert ("Plugin Scan Issue"), nullptr);
}

// ---------------------------------------------------------------------------
// A full scan, in a child of its own (the scanner child is this test binary)

TEST (PluginManagerScan, ChildEntry_FullScanBlocksOnlyTheCrashingPlugin)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    // The fixture crashes on purpose, so dumps are switched off before any scanner process starts.
    lumora::test::switchCoreDumpsOff();
    const lumora::test::ScanFixtureFolder fixtures;
    const auto crash = fixtures.copyFixture ("Crash").getFullPathName();
    const auto gain = fixtures.copyFixture ("Lumora").getFullPathName();
    const auto data = lumora::paths::getAppDataFolder();

    {
        // The inner scope destroys this manager, so that what follows reads only what reached the
        // disk.
        auto manager = PluginManager::createForDataFolder (data);
        RecordingListener listener;
        manager->addListener (&listener);

        ASSERT_TRUE (manager->startPluginScan (juce::FileSearchPath (fixtures.get().getFullPathName())));
        EXPECT_TRUE (manager->isScanInProgress());
        // A second scan is refused while the first one runs.
        EXPECT_FALSE (manager->startPluginScan (juce::FileSearchPath (fixtures.get().getFullPathName())));
        // "list changed" is the last event of a scan, so waiting for it makes the list of events
        // complete.
        ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return listener.events.contains ("list changed"); }, 120000));
        EXPECT_FALSE (manager->isScanInProgress());
        EXPECT_EQ (manager->getScanProgress(), 1.0f);

        // Five, because the listener keeps only the first of the progress calls.
        ASSERT_EQ (listener.events.size(), 5) << listener.events.joinIntoString ("\n");
        EXPECT_EQ (listener.events[0], "started");
        EXPECT_EQ (listener.events[1], "progress");
        // Only the beginning is compared, as the message goes on with details that differ from run
        // to run.
        EXPECT_TRUE (listener.events[2].startsWith ("failed " + crash + ": Scanner subprocess crashed")) << listener.events[2];
        EXPECT_EQ (listener.events[3], "completed");
        EXPECT_EQ (listener.events[4], "list changed");
        EXPECT_EQ (manager->getBlacklist(), juce::StringArray (crash));
        EXPECT_FALSE (manager->isBlacklisted (gain));
        // The scanning is done elsewhere, yet its failures must reach listeners on the message
        // thread.
        EXPECT_FALSE (listener.offMessageThread);
        manager->removeListener (&listener);
    }

    ASSERT_TRUE (data.getChildFile ("PluginList.xml").loadFileAsString().contains ("Lumora Test Gain"));
    const auto again = PluginManager::createForDataFolder (data);
    ASSERT_EQ (again->getKnownPluginCount(), 1);
    EXPECT_EQ (again->getKnownPluginList().getTypes()[0].name, "Lumora Test Gain");
    EXPECT_TRUE (again->isBlacklisted (crash));

    // The known-problematic name is skipped on the scanner thread; its block-list
    // entry and report reach the message thread.
    const auto problematic = fixtures.copyFixture ("NewProject").getFullPathName();
    RecordingListener listener;
    again->addListener (&listener);
    const juce::String expected ("failed " + problematic + ": Known problematic plugin skipped");
    ASSERT_TRUE (again->startPluginScan (juce::FileSearchPath (fixtures.get().getFullPathName())));
    // Waits for both events, because the report of the skipped plug-in travels separately and may
    // arrive before or after the end of the scan.
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return listener.events.contains ("list changed")
                                                                 && listener.events.contains (expected); }, 120000))
        << listener.events.joinIntoString ("\n");
    EXPECT_TRUE (again->isBlacklisted (problematic));
    // The manager's own list and the one inside the known-plug-in list must both have the entry.
    EXPECT_TRUE (again->getKnownPluginList().getBlacklistedFiles().contains (problematic));
    EXPECT_FALSE (listener.offMessageThread);
    again->removeListener (&listener);
}

TEST (PluginManagerScan, FullScanBlocksOnlyTheCrashingPlugin)
{
    if (! isInteractive())
        GTEST_SKIP() << "needs a display";
    lumora::test::TempFolder folder;
    LUMORA_EXPECT_CHILD_PASSES ("PluginManagerScan.ChildEntry_FullScanBlocksOnlyTheCrashingPlugin", folder.get(), {});
}

TEST (PluginManagerScan, ChildEntry_TargetsTheScanNeverReachedStayUnblocked)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    lumora::test::switchCoreDumpsOff();
    const lumora::test::ScanFixtureFolder fixtures;

    // One folder per target, searched in this order: five crashing copies, then the gain plug-in.
    juce::FileSearchPath folders;
    juce::StringArray crashes;
    for (const auto* sub : { "c1", "c2", "c3", "c4", "c5", "g" })
    {
        const auto folder = fixtures.get().getChildFile (sub);
        // Both names are given to copies of one fixture, so whether it crashes depends on the name
        // it is loaded under.
        const auto name = juce::String (sub) == "g" ? "Lumora" : "Crash";
        const auto bundle = folder.getChildFile (juce::String (name) + ".vst3");
        folder.createDirectory();
        juce::File (LUMORA_TEST_FIXTURE_VST3).copyDirectoryTo (bundle);
        const auto objects = bundle.getChildFile ("Contents/x86_64-linux");
        // A VST3 bundle is loaded through a binary of the same name, "Crash.vst3" through
        // "Crash.so", so the copied binary has to be renamed with its bundle.
        for (const auto& so : objects.findChildFiles (juce::File::findFiles, false, "*.so"))
            so.moveFileTo (objects.getChildFile (juce::String (name) + ".so"));
        folders.add (folder);
        if (juce::String (name) == "Crash")
            crashes.add (bundle.getFullPathName());
    }
    const auto gain = fixtures.get().getChildFile ("g/Lumora.vst3").getFullPathName();

    lumora::test::CapturingLogger logger;
    const lumora::test::ScopedCurrentLogger installed (&logger);
    auto manager = PluginManager::createForDataFolder (lumora::paths::getAppDataFolder());
    RecordingListener listener;
    manager->addListener (&listener);
    ASSERT_TRUE (manager->startPluginScan (folders));
    // Allows more time than the other scan test, since several scanner processes may each run into
    // a time-out.
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return listener.events.contains ("list changed"); }, 200000));
    manager->removeListener (&listener);

    // A crashing copy is blocked exactly when the scan reached it: its child
    // crashed while scanning it, or (on a slow machine) timed out on it. A copy
    // whose child missed the launch time-out, or died before its request was
    // sent, was never scanned; it must stay unblocked.
    int crashesSeen = 0;
    for (const auto& crash : crashes)
    {
        // Includes the path twice and the start of the log note, so only a crash on this very copy
        // counts.
        const auto ownCrashReport = "failed " + crash + ": Scanner subprocess crashed while scanning: " + crash + " (logs: ";
        crashesSeen += std::any_of (listener.events.begin(), listener.events.end(),
                                    [&] (const juce::String& e) { return e.startsWith (ownCrashReport); }) ? 1 : 0;
        // These two reports mean that the copy was never handed to a scanner process. Any other
        // outcome, a time-out included, has to leave it blocked.
        const bool neverReached = listener.events.contains ("failed " + crash + ": Failed to launch scanner subprocess")
                               || listener.events.contains ("failed " + crash + ": Failed to send scan request");
        EXPECT_EQ (manager->isBlacklisted (crash), ! neverReached) << crash << "\n" << listener.events.joinIntoString ("\n");
    }
    // The reverse check: nothing but the crashing copies may have been blocked.
    for (const auto& blocked : manager->getBlacklist())
        EXPECT_TRUE (crashes.contains (blocked)) << blocked;
    EXPECT_FALSE (manager->isBlacklisted (gain));

    // After five crashes the scan launches no child: the gain plug-in it never
    // reached is reported, not blocked.
    if (crashesSeen == crashes.size())
    {
        EXPECT_TRUE (listener.events.contains ("failed " + gain + ": Failed to launch scanner subprocess"))
            << listener.events.joinIntoString ("\n");
        // The whole log line is compared, so a trailing "(blacklisted)" would make this fail.
        EXPECT_TRUE (logger.getLines().contains ("[ERROR] [PluginManager] Plugin scan failed - " + gain
                                                 + ": Failed to launch scanner subprocess"))
            << logger.getLines().joinIntoString ("\n");
    }
}

TEST (PluginManagerScan, TargetsTheScanNeverReachedStayUnblocked)
{
    // Decided in the parent, so that without a display no child process is started at all.
    if (! isInteractive())
        GTEST_SKIP() << "needs a display";
    lumora::test::TempFolder folder;
    LUMORA_EXPECT_CHILD_PASSES ("PluginManagerScan.ChildEntry_TargetsTheScanNeverReachedStayUnblocked", folder.get(), {});
}
