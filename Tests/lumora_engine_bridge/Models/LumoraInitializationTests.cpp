/*
 * Starts the engine under several sets of options and states of the disk, and checks the resulting
 * context, the log and the console output. The tests come in pairs: a parent makes a temporary
 * folder and runs the matching ChildEntry test by its name, and the child does the real start-up.
 * Log lines are captured and checked inside the child. Console lines reach the parent through the
 * child's output, cut into sections by printed markers, so section names must be the same in
 * parent and child.
 */
#include <gtest/gtest.h>

#include "Support/LoggingTestHelpers.h"
#include "Support/SandboxedChildProcess.h"
#include "lumora_core/utils/IKnownPluginList.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_engine/plugins/PluginManager.h"
#include "lumora_engine_bridge/Models/LumoraInitialization.h"
#include "lumora_engine_bridge/Models/LumoraUIBehaviour.h"

#include <iostream>

// Engine start-up reads and writes below the program's data folder, which is
// the workspace sandbox of the working folder (computed once per process):
// every case runs in a sandboxed child of its own, and the parent reads the
// child's standard output for the console lines.

namespace
{
namespace te = lumora::engine;
using lumora::test::EnvList;

// Compared as whole lines, including the leading spaces of the second one.
constexpr const char* kNoCacheLine1 = "WARNING: No plugin cache found. External plugins won't be available.";
constexpr const char* kNoCacheLine2 = "         Run the GUI app first to scan plugins, or use --scan-plugin.";

// Stands in for the application's plugin list. The tests use its address to see that the context
// hands on the very object the provider returned.
struct NoPlugins final : lumora::IKnownPluginList
{
    juce::PluginDescription getPluginDescriptionByID (const juce::String&, const juce::String&) const override { return {}; }
};

// The three ways of starting that the tests tell apart; optionsFor turns them into options.
enum class Row { window, applicationBatch, standaloneBatch };

// The window start skips the cache, and both batch starts load it. The console warning belongs to
// the standalone batch and the device adapter to the application's batch, so a test can tell from
// a row which of them to expect.
lumora::InitializationOptions optionsFor (Row row, lumora::IKnownPluginList* manager)
{
    lumora::InitializationOptions o;
    o.applicationName = row == Row::standaloneBatch ? "Lumora" : "LumoraTests";
    o.headless = row != Row::window;
    o.loadPluginCache = row != Row::window;
    o.warnIfPluginCacheMissing = row == Row::standaloneBatch;
    o.createDeviceAdapter = row == Row::applicationBatch;
    // Captures the bare pointer, so the manager has to outlive the options and the context that
    // receives it.
    o.pluginManagerProvider = [manager] { return manager; };
    return o;
}

juce::File cacheFile()
{
    return lumora::paths::getAppDataFolder().getChildFile ("PluginList.xml");
}

/** The child's lines between "== <name> ==" and the next marker. */
juce::StringArray sectionOf (const juce::String& output, const juce::String& name)
{
    // A line that begins with "== " ends the current section, and opens the wanted one if the name
    // fits exactly. A section that printed nothing and a name that does not occur both give an
    // empty array.
    juce::StringArray lines, section;
    lines.addLines (output);
    bool inside = false;
    for (const auto& line : lines)
    {
        if (line.startsWith ("== "))
            inside = line == "== " + name + " ==";
        else if (inside)
            section.add (line);
    }
    return section;
}

// std::endl flushes, so the marker is out before start-up prints its own lines.
void mark (const char* name)
{
    std::cout << "== " << name << " ==" << std::endl;
}

/** Runs start-up with a capturing logger and gives the lines it logged. */
juce::StringArray startUp (const lumora::InitializationOptions& options, lumora::InfrastructureContext& context)
{
    // Lives outside the inner block, so its lines can still be read when the previous logger is
    // back. The context belongs to the caller, and the engine therefore outlives this call.
    lumora::test::CapturingLogger logger;
    {
        lumora::test::ScopedCurrentLogger scoped (&logger);
        context = lumora::initializeInfrastructure (options);
    }
    return logger.getLines();
}

/** startUp between the markers of section `name`, whose console lines the parent reads. */
juce::StringArray startUpInSection (const char* name, const lumora::InitializationOptions& options,
                                    lumora::InfrastructureContext& context)
{
    mark (name);
    auto lines = startUp (options, context);
    // Closes the section, so that what the test framework prints later is not taken for output of
    // start-up.
    mark ("after");
    return lines;
}

// Counts lines, not occurrences: a line that contains the text twice adds one.
int countContaining (const juce::StringArray& lines, const juce::String& text)
{
    int n = 0;
    for (const auto& line : lines)
        if (line.contains (text))
            ++n;
    return n;
}

// The entries differ in file and id, because juce::KnownPluginList merges duplicates and the
// number of types would then be too low. Two entries give p0.vst3 with id 100 and p1.vst3 with id
// 101.
juce::String knownPluginListXml (int entries)
{
    juce::KnownPluginList list;
    for (int i = 0; i < entries; ++i)
    {
        juce::PluginDescription d;
        d.name = "Plug " + juce::String (i);
        d.pluginFormatName = "VST3";
        d.fileOrIdentifier = "/plugins/p" + juce::String (i) + ".vst3";
        d.uniqueId = 100 + i;
        list.addType (d);
    }
    return list.createXml()->toString();
}

// As the application object's batch run sets it (the standalone run also sets LUMORA_HEADLESS).
const EnvList kBatchEnv { { "LUMORA_HEADLESS", nullptr }, { "LUMORA_HEADLESS_REQUESTED", "1" },
                          { "LUMORA_STARTUP_TRACE", "1" }, { "LUMORA_PLUGIN_SCAN_TRACE", "1" },
                          { "LUMORA_TRACE_LOGS", nullptr }, { "LUMORA_VERBOSE_LOGS", nullptr },
                          { "LUMORA_TRACKTION_ENGINE_TRACE", nullptr } };
} // namespace

//==============================================================================
TEST (EngineStartup, EachRowGetsItsBehavioursAdapterPluginTypesAndTraceLine)
{
    lumora::test::TempFolder folder;
    const auto run = lumora::test::runSandboxedChild ("EngineStartup.ChildEntry_Rows", folder.get(), kBatchEnv);
    // Without a passing child the sections below would say nothing, so the test stops here and
    // shows the child's output.
    ASSERT_TRUE (run.passed ("EngineStartup.ChildEntry_Rows")) << run.output;

    // Only the standalone batch prints the console lines; the application
    // object's batch logs the missing cache but prints nothing.
    for (const char* section : { "window", "applicationBatch" })
        EXPECT_TRUE (sectionOf (run.output, section).isEmpty()) << section << "\n" << run.output;

    // Positions 0 and 1 require the two lines to come first in the section and in this order.
    const auto standalone = sectionOf (run.output, "standaloneBatch");
    EXPECT_EQ (standalone.indexOf (kNoCacheLine1), 0) << run.output;
    EXPECT_EQ (standalone.indexOf (kNoCacheLine2), 1) << run.output;
}

// Runs the three ways of starting one after the other in a single process, with no plugin cache on
// disk.
TEST (EngineStartup, ChildEntry_Rows)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    // Both batch rows expect the line about the missing cache, which needs a data folder without
    // one.
    ASSERT_FALSE (cacheFile().exists());
    NoPlugins manager;

    // Put together at run time, because the path depends on the folder the child runs in.
    const auto missingLine = "[WARN] [LumoraInitialization] No plugin cache found at " + cacheFile().getFullPathName()
                           + "; external plugins unavailable until plugins are scanned";

    struct Case { Row row; const char* name; const char* traceLine; };
    const Case cases[] = {
        { Row::window, "window", "[TRACE] [LumoraInitialization] Initializing Tracktion Engine for LumoraTests (GUI)" },
        { Row::applicationBatch, "applicationBatch",
          "[TRACE] [LumoraInitialization] Initializing Tracktion Engine for LumoraTests (headless)" },
        { Row::standaloneBatch, "standaloneBatch", "[TRACE] [LumoraInitialization] Initializing Tracktion Engine for Lumora (headless)" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        mark (c.name);
        // Declared inside the loop, so the engine of one row is gone before the next row starts.
        lumora::InfrastructureContext context;
        const auto lines = startUp (optionsFor (c.row, &manager), context);
        mark ("after");

        ASSERT_NE (context.engine, nullptr);
        EXPECT_EQ (lines.indexOf (c.traceLine) >= 0, true) << lines.joinIntoString ("\n");
        // Together with the check before it, this shows that the expected line is the only one of
        // its kind, and that no second variant was logged.
        EXPECT_EQ (countContaining (lines, "Initializing Tracktion Engine"), 1);
        EXPECT_EQ (context.pluginManager, &manager);
        EXPECT_TRUE (context.engine->getPluginManager().isBuiltInType ("lumoraNodeGraph"));
        EXPECT_TRUE (context.engine->getPluginManager().isBuiltInType ("unifiedGraph"));

        const bool guiBehaviour = dynamic_cast<LumoraUIBehaviour*> (&context.engine->getUIBehaviour()) != nullptr;
        EXPECT_EQ (guiBehaviour, c.row == Row::window);
        if (c.row != Row::window)
        {
            // typeid on a reference gives the class of the actual object. The batch rows must have
            // the engine's plain behaviour, not just something other than the window's.
            EXPECT_EQ (typeid (context.engine->getUIBehaviour()), typeid (te::UIBehaviour));
        }

        // The window row has no cache either, but it does not load one and so has nothing to
        // report.
        EXPECT_EQ (lines.indexOf (missingLine) >= 0, c.row != Row::window) << lines.joinIntoString ("\n");

        if (c.row == Row::applicationBatch)
        {
            ASSERT_NE (context.deviceAdapter, nullptr);
            EXPECT_TRUE (context.deviceAdapter->isInitialized());
            EXPECT_TRUE (context.deviceAdapter->isOfflineMode());
            EXPECT_EQ (&context.deviceAdapter->getEngine(), context.engine.get());
            // The missing device is reported as a warning and does not stop start-up: the adapter
            // is still initialised, in offline mode.
            EXPECT_GE (lines.indexOf ("[WARN] [LumoraInitialization] Device adapter: Device Not Found (may be normal for offline processing)"), 0)
                << lines.joinIntoString ("\n");
        }
        else
        {
            // A row that did not ask for an adapter must neither have one nor log a line about it.
            EXPECT_EQ (context.deviceAdapter, nullptr);
            EXPECT_EQ (countContaining (lines, "Device adapter: "), 0);
        }
    }
}

// Reads nothing from the child's output; the order of destruction can be observed only inside that
// process.
TEST (EngineStartup, DestroyingTheContextReleasesTheAdapterBeforeTheEngine)
{
    lumora::test::TempFolder folder;
    LUMORA_EXPECT_CHILD_PASSES ("EngineStartup.ChildEntry_AdapterFirst", folder.get(), kBatchEnv);
}

TEST (EngineStartup, ChildEntry_AdapterFirst)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    // The baseline for the counts below; an engine left over from elsewhere would make them
    // meaningless.
    ASSERT_EQ (te::Engine::getNumLiveEngines(), 0);
    NoPlugins manager;
    // Starts at -1, which no count can be, so a callback that did not run is told apart from one
    // that saw no engine. Both variables are declared outside the block, because the callback
    // refers to them while the context is destroyed.
    int enginesSeen = -1, calls = 0;

    {
        lumora::InfrastructureContext context;
        startUp (optionsFor (Row::applicationBatch, &manager), context);
        ASSERT_NE (context.deviceAdapter, nullptr);
        context.deviceAdapter->deviceChangeCallbacks.add ([&] { ++calls; enginesSeen = te::Engine::getNumLiveEngines(); });
    }

    EXPECT_EQ (calls, 1); // the adapter's shutdown, during the context's destruction
    // One live engine during the adapter's shutdown means that the adapter went first; in the
    // opposite order the callback would have seen 0.
    EXPECT_EQ (enginesSeen, 1);
    EXPECT_EQ (te::Engine::getNumLiveEngines(), 0);
}

//==============================================================================
TEST (EngineStartup, ThePluginCacheIsReadOrReportedMissing)
{
    lumora::test::TempFolder folder;
    const auto run = lumora::test::runSandboxedChild ("EngineStartup.ChildEntry_Cache", folder.get(), kBatchEnv);
    ASSERT_TRUE (run.passed ("EngineStartup.ChildEntry_Cache")) << run.output;

    // The console lines follow the cache as the standalone batch finds it.
    struct Expect { const char* section; bool printed; };
    // The names have to match those in the child. A folder at the cache's path counts as missing,
    // while a damaged file counts as present and prints nothing. The last two rows do not load the
    // cache, so nothing is printed whatever is on disk.
    const Expect expects[] = { { "missing", true }, { "folder", true }, { "twoEntries", false },
                               { "unparseable", false }, { "notLoadedMissing", false }, { "notLoadedUnparseable", false } };

    for (const auto& e : expects)
    {
        const auto section = sectionOf (run.output, e.section);
        if (e.printed)
        {
            // If the section is too short, the two checks below fail without a crash, because
            // juce::StringArray returns an empty string for an index out of range.
            EXPECT_EQ (section.size(), 2) << e.section << "\n" << run.output;
            EXPECT_EQ (section[0], kNoCacheLine1) << e.section;
            EXPECT_EQ (section[1], kNoCacheLine2) << e.section;
        }
        else
        {
            EXPECT_TRUE (section.isEmpty()) << e.section << "\n" << run.output;
        }
    }
}

// Prepares the cache file anew for each case, starts the engine and checks the number of known
// types and the one log line about the cache.
TEST (EngineStartup, ChildEntry_Cache)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    NoPlugins manager;
    const auto cache = cacheFile();
    const auto path = cache.getFullPathName();

    enum class OnDisk { none, folder, twoEntries, unparseable };
    struct Case { const char* name; OnDisk onDisk; bool load; const char* expectedLine; int knownTypes; };
    const juce::String missing = "[WARN] [LumoraInitialization] No plugin cache found at " + path
                               + "; external plugins unavailable until plugins are scanned";
    const juce::String unparseable = "[WARN] [LumoraInitialization] Failed to parse plugin cache XML: " + path;
    const juce::String loaded = "[TRACE] [LumoraInitialization] Loaded 2 plugin(s) from cache: " + path;

    // The expected lines are raw pointers into the three strings above, which therefore have to
    // stay alive and unchanged until the loop is done. nullptr means that no line about the cache
    // may appear.
    const Case cases[] = {
        { "missing", OnDisk::none, true, missing.toRawUTF8(), 0 },
        { "folder", OnDisk::folder, true, missing.toRawUTF8(), 0 },
        { "twoEntries", OnDisk::twoEntries, true, loaded.toRawUTF8(), 2 },
        { "unparseable", OnDisk::unparseable, true, unparseable.toRawUTF8(), 0 },
        { "notLoadedMissing", OnDisk::none, false, nullptr, 0 },
        { "notLoadedUnparseable", OnDisk::unparseable, false, nullptr, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The case before may have left a file or a folder at this path; both have to go, or the
        // next state could not be set up.
        cache.deleteRecursively();
        ASSERT_TRUE (cache.getParentDirectory().createDirectory().wasOk());
        bool made = true;
        if (c.onDisk == OnDisk::folder)
            made = cache.createDirectory().wasOk();
        else if (c.onDisk == OnDisk::twoEntries)
            made = cache.replaceWithText (knownPluginListXml (2));
        else if (c.onDisk == OnDisk::unparseable)
            made = cache.replaceWithText ("<KNOWNPLUGINS><PLUGIN name=\"cut off");
        ASSERT_TRUE (made);

        // Loading is the one option that changes. The request to warn about a missing cache stays
        // on, so the cases without loading show that it has no effect by itself.
        auto options = optionsFor (Row::standaloneBatch, &manager);
        options.loadPluginCache = c.load;

        lumora::InfrastructureContext context;
        const auto lines = startUpInSection (c.name, options, context);

        ASSERT_NE (context.engine, nullptr);
        EXPECT_EQ (context.engine->getPluginManager().knownPluginList.getNumTypes(), c.knownTypes);
        // Two phrases are needed: the success line says "from cache" and does not contain "plugin
        // cache", while the two warnings contain just the latter. No line is counted twice, so one
        // message gives a sum of 1.
        const int cacheLines = countContaining (lines, "plugin cache") + countContaining (lines, "from cache");
        if (c.expectedLine == nullptr)
        {
            EXPECT_EQ (cacheLines, 0) << lines.joinIntoString ("\n");
        }
        else
        {
            EXPECT_EQ (cacheLines, 1) << lines.joinIntoString ("\n");
            EXPECT_GE (lines.indexOf (c.expectedLine), 0) << lines.joinIntoString ("\n");
        }
    }
}

//==============================================================================
TEST (EngineStartup, ATemporaryFolderThatCannotBeMadeIsReportedAndStartUpGoesOn)
{
    lumora::test::TempFolder folder;
    LUMORA_EXPECT_CHILD_PASSES ("EngineStartup.ChildEntry_TemporaryFolder", folder.get(), kBatchEnv);
}

// A folder that cannot be created must lead to one warning, and not to a failed start.
TEST (EngineStartup, ChildEntry_TemporaryFolder)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    NoPlugins manager;

    // The engine's temporary folder sits in its settings folder; a file in its
    // place makes it uncreatable, for root as well.
    const auto blocked = lumora::paths::getWorkspaceSandboxRoot().getChildFile ("Application Support/Lumora/Temporary");
    // The parent folder has to exist, or the blocking file itself could not be written.
    ASSERT_TRUE (blocked.getParentDirectory().createDirectory().wasOk());
    ASSERT_TRUE (blocked.replaceWithText ("in the way"));

    lumora::InfrastructureContext context;
    const auto lines = startUp (optionsFor (Row::standaloneBatch, &manager), context);

    ASSERT_NE (context.engine, nullptr);
    // Confirms that the engine really uses the blocked path; otherwise the obstacle would lie
    // somewhere else and the test would show nothing.
    EXPECT_EQ (context.engine->getTemporaryFileManager().getTempDirectory(), blocked);
    const auto prefix = "[WARN] [LumoraInitialization] Failed to create Tracktion Engine temp directory "
                      + blocked.getFullPathName() + ": ";
    int found = 0;
    for (const auto& line : lines)
    {
        // The reason after the prefix comes from the operating system and its wording varies, so
        // the test asks only that there is some text.
        if (line.startsWith (prefix))
        {
            ++found;
            EXPECT_GT (line.length(), prefix.length()) << "the system's reason is missing: " << line;
        }
    }
    EXPECT_EQ (found, 1) << lines.joinIntoString ("\n");
}

// The same standalone start gives no console lines when the source delivers types, and the usual
// two when it names a file that does not exist.
TEST (EngineStartup, TheCacheComesFromThePluginManagerWhenItIsTheSource)
{
    lumora::test::TempFolder folder;
    const auto run = lumora::test::runSandboxedChild ("EngineStartup.ChildEntry_CacheSource", folder.get(), kBatchEnv);
    ASSERT_TRUE (run.passed ("EngineStartup.ChildEntry_CacheSource")) << run.output;
    EXPECT_TRUE (sectionOf (run.output, "found").isEmpty()) << run.output;
    EXPECT_EQ (sectionOf (run.output, "none").size(), 2) << run.output;
}

TEST (EngineStartup, ChildEntry_CacheSource)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    NoPlugins manager;
    // With no cache in the data folder, types found in the "found" case can only come from the
    // source.
    ASSERT_FALSE (cacheFile().exists());

    // The manager read the user's cache (the data folder has none): its types
    // arrive without the file being parsed again and without a warning.
    const auto userCache = juce::File::getCurrentWorkingDirectory().getChildFile ("user/PluginList.xml");
    userCache.getParentDirectory().createDirectory();
    // This text is not XML. If start-up parsed the file, it would log a failure instead of the two
    // plugins.
    ASSERT_TRUE (userCache.replaceWithText ("not parsed by start-up"));
    juce::KnownPluginList managersList;
    // Goes through the same XML as a cache file would, so the manager's list holds the two entries
    // of knownPluginListXml.
    managersList.recreateFromXml (*juce::parseXML (knownPluginListXml (2)));

    // `returned` is the file that the source names as the origin of its types, and the expected
    // log line has to mention that same path.
    struct Case { const char* name; juce::File returned; int knownTypes; juce::String expectedLine; };
    const Case cases[] = {
        { "found", userCache, 2, "[TRACE] [LumoraInitialization] Loaded 2 plugin(s) from cache: " + userCache.getFullPathName() },
        { "none", cacheFile(), 0, "[WARN] [LumoraInitialization] No plugin cache found at " + cacheFile().getFullPathName()
                                      + "; external plugins unavailable until plugins are scanned" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto options = optionsFor (Row::standaloneBatch, &manager);
        // Follows from the expected number: the "found" case copies two types, and the "none" case
        // leaves the list empty.
        const bool fill = c.knownTypes > 0;
        // Fills the engine's list itself and returns just the file. It captures locals by
        // reference, which is fine because start-up runs within the same pass of the loop.
        options.pluginCacheSource = [&] (juce::KnownPluginList& list)
        {
            if (fill)
                for (const auto& t : managersList.getTypes())
                    list.addType (t);
            return c.returned;
        };

        lumora::InfrastructureContext context;
        const auto lines = startUpInSection (c.name, options, context);

        ASSERT_NE (context.engine, nullptr);
        // The count of 2 shows that the types added by the source arrived in the engine's own
        // list, without loss or duplicates.
        EXPECT_EQ (context.engine->getPluginManager().knownPluginList.getNumTypes(), c.knownTypes);
        EXPECT_GE (lines.indexOf (c.expectedLine), 0) << lines.joinIntoString ("\n");
    }
}
