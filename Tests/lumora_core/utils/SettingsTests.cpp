/*
 * Checks the settings defaults, the built-in fallback store, the debug log and the settings file
 * on disk. Tests that need a fresh Settings singleton come in pairs: a parent prepares a temporary
 * folder, runs a ChildEntry test in a separate process with that folder as its working folder, and
 * then inspects what was left on disk. The child reaches settings through the singleton, the store
 * wrapper or the raw property set. Expectations that vary by case travel to the child as
 * environment variables. The closing tests feed damaged files and check that they are repaired or
 * set aside before use.
 */
#include <gtest/gtest.h>

#include "Support/DisplayConnectionHold.h"
#include "Support/HangWatchdog.h"
#include "Support/LumoraTestSupport.h"
#include "Support/SandboxedChildProcess.h"
#include "Support/UntrustedFileInputs.h"

#include "lumora_core/utils/DefaultSettingsStore.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraXml.h"
#include "lumora_core/utils/Settings.h"
#include "lumora_core/utils/SettingsStoreImpl.h"

#include <cstdlib>
#include <stdexcept>
#include <thread>

using lumora::CrashReportMode;
using TempFolder = lumora::test::UniqueTempFolder;
namespace Defaults = lumora::SettingsDefaults;

namespace
{
// Parent and child must arrive at the same path: the child passes its current working folder and
// the parent passes the temporary folder it started the child in.
juce::File sandboxRootBelow (const juce::File& workingFolder)
{
    return workingFolder.getChildFile ("tmp").getChildFile ("lumora_appdata");
}

/** The values of a properties file on disk, by key. */
juce::StringPairArray readSettingsFile (const juce::File& file)
{
    // A file that is absent or does not parse gives an empty array, and a missing key then reads
    // as an empty string, so comparisons with a real value fail.
    juce::StringPairArray values;
    if (auto xml = juce::parseXML (file))
        for (auto* e : xml->getChildWithTagNameIterator ("VALUE"))
            values.set (e->getStringAttribute ("name"),
                        e->getFirstChildElement() != nullptr
                            ? e->getFirstChildElement()->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader())
                            : e->getStringAttribute ("val"));
    return values;
}

// Writes the same PROPERTIES and VALUE layout that readSettingsFile understands, with plain values
// only. It returns void because ASSERT_TRUE needs that.
void writeSettingsFile (const juce::File& file, const juce::StringPairArray& values)
{
    juce::XmlElement doc ("PROPERTIES");
    for (const auto& key : values.getAllKeys())
    {
        auto* e = doc.createNewChildElement ("VALUE");
        e->setAttribute ("name", key);
        e->setAttribute ("val", values[key]);
    }
    // The settings folder does not exist yet in a fresh temporary folder and must be made before
    // writing.
    file.getParentDirectory().createDirectory();
    ASSERT_TRUE (doc.writeTo (file));
}

// Gives the live property set behind the singleton. Writing through it goes round the clamping and
// the immediate save of the Settings setters, which several tests use to plant values. A missing
// set throws, which ends the test as a failure instead of dereferencing null.
juce::PropertySet& userSettings()
{
    auto* props = Settings::getInstance().getUserSettings();
    if (props == nullptr)
        throw std::runtime_error ("no user settings");
    return *props;
}

// Looks only at entries of category "Settings" with exactly the given level, and matches any part
// of the message.
int countEntries (Debug::Level level, const juce::String& messagePart)
{
    int count = 0;
    for (const auto& e : Debug::getInstance().getLogEntries())
        if (e.level == level && e.category == "Settings" && e.message.contains (messagePart))
            ++count;
    return count;
}

/** Collects every line handed to the JUCE logger while installed. */
struct CapturingLogger : juce::Logger
{
    // JUCE keeps only a raw pointer to the current logger and does not own it.
    CapturingLogger() { juce::Logger::setCurrentLogger (this); }
    // Without this reset JUCE would go on logging through a destroyed object. It leaves no logger
    // installed and does not bring back an earlier one.
    ~CapturingLogger() override { juce::Logger::setCurrentLogger (nullptr); }
    // The list has no lock, so this logger suits tests that log from one thread.
    void logMessage (const juce::String& message) override { lines.add (message); }
    juce::StringArray lines;
};
} // namespace

//==============================================================================
TEST (SettingsDefaults, DefaultThreadCountFollowsProcessorCount)
{
    // One processor is left free, but the count does not fall below one: 8 processors give 7
    // threads, while 1 and 2 both give 1.
    const std::pair<int, int> cases[] = { { 1, 1 }, { 2, 1 }, { 3, 2 }, { 8, 7 }, { 64, 63 } };
    for (const auto& [processors, expected] : cases)
        EXPECT_EQ (Defaults::defaultBatchThreadCount (processors), expected) << processors << " processors";
}

TEST (SettingsDefaults, CrashReportModeWords)
{
    EXPECT_STREQ (Defaults::crashReportModeToString (CrashReportMode::Never), "never");
    EXPECT_STREQ (Defaults::crashReportModeToString (CrashReportMode::Always), "always");
    EXPECT_STREQ (Defaults::crashReportModeToString (CrashReportMode::Ask), "ask");
    // A value outside the enum falls back to "ask", the same choice made below for unknown words.
    EXPECT_STREQ (Defaults::crashReportModeToString (static_cast<CrashReportMode> (7)), "ask");

    // Only the exact lower-case words count. Other spellings, a leading space and unknown words
    // all give Ask, so a mistyped setting does not turn reporting on or off.
    const std::pair<const char*, CrashReportMode> words[] = {
        { "always", CrashReportMode::Always }, { "never", CrashReportMode::Never },
        { "ask", CrashReportMode::Ask },       { "Never", CrashReportMode::Ask },
        { "ALWAYS", CrashReportMode::Ask },    { "", CrashReportMode::Ask },
        { " never", CrashReportMode::Ask },    { "sometimes", CrashReportMode::Ask },
    };
    for (const auto& [word, mode] : words)
        EXPECT_EQ (Defaults::crashReportModeFromString (word), mode) << "'" << word << "'";
}

//==============================================================================
TEST (DefaultSettingsStore, ReadsBuiltInDefaultsAndDropsWrites)
{
    auto& store = lumora::DefaultSettingsStore::shared();
    EXPECT_EQ (&store, &lumora::DefaultSettingsStore::shared());

    // Each value written differs from the default read back below, so a store that kept a write
    // would be noticed; for example 4096 is written and 1024 must come back.
    store.setDefaultFilenameTemplate ("$counter");
    store.setDefaultPathTemplate ("out");
    store.setSuppressLargeFileWarnings (true);
    store.setQuickRenderSuffix ("_x");
    store.setSuppressOverwriteWarning (true);
    store.setQuickRenderOverwrite (true);
    store.setNodePaletteVisible (false);
    store.setCrashReportMode (CrashReportMode::Never);
    store.setWaveformColorMode (5);
    store.setBatchThreadCount (6);
    store.setConflictResolution (1);
    store.setCacheMaxSizeMB (4096);
    store.setAutoOpenOutputFolder (true);
    store.setGuiFileWarningThresholdPercent (20);
    store.setClapSuggestionConfidenceLevel (3);
    store.setMarkerDetectionSensitivity (0.9);

    EXPECT_EQ (store.getUserSettings(), nullptr);
    EXPECT_FALSE (store.isInitialized());
    // With no property set behind the store there is nothing to save, and that is reported as
    // false.
    EXPECT_FALSE (store.saveSettings());
    EXPECT_EQ (store.getDefaultFilenameTemplate(), "$filename");
    EXPECT_EQ (store.getDefaultPathTemplate(), "");
    EXPECT_FALSE (store.getSuppressLargeFileWarnings());
    EXPECT_EQ (store.getQuickRenderSuffix(), "_processed");
    EXPECT_FALSE (store.getSuppressOverwriteWarning());
    EXPECT_FALSE (store.getQuickRenderOverwrite());
    EXPECT_TRUE (store.getNodePaletteVisible());
    EXPECT_EQ (store.getCrashReportMode(), CrashReportMode::Ask);
    EXPECT_EQ (store.getWaveformColorMode(), 0);
    EXPECT_EQ (store.getBatchThreadCount(), 1);
    EXPECT_EQ (store.getConflictResolution(), 0);
    EXPECT_EQ (store.getCacheMaxSizeMB(), 1024);
    EXPECT_FALSE (store.getAutoOpenOutputFolder());
    EXPECT_EQ (store.getGuiFileWarningThresholdPercent(), 15);
    EXPECT_EQ (store.getClapSuggestionConfidenceLevel(), 2);
    EXPECT_DOUBLE_EQ (store.getMarkerDetectionSensitivity(), 0.5);
}

TEST (DefaultSettingsStore, HasNoPresetFolders)
{
    TempFolder temp;
    auto& store = lumora::DefaultSettingsStore::shared();

    // The folder really exists, so the refusal comes from the store and not from a bad path.
    EXPECT_FALSE (store.addPresetDirectory (temp.get()));
    store.setPresetDirectory (temp.get());
    store.setPresetDirectories ({ temp.get() });

    EXPECT_TRUE (store.getPresetDirectories().isEmpty());
    EXPECT_EQ (store.getPresetDirectory().getFullPathName(), "");
    EXPECT_FALSE (store.removePresetDirectory (temp.get()));
}

//==============================================================================
TEST (SettingsDebugLog, EntryFormat)
{
    // juce::Time counts months from 0, so 2 is March. The last argument selects local time, which
    // lets the expected clock hours hold in any time zone.
    const auto morning = juce::Time (2026, 2, 7, 9, 5, 3, 0, true).toMilliseconds();
    const auto evening = juce::Time (2026, 2, 7, 21, 5, 3, 0, true).toMilliseconds();

    Debug::LogEntry entry;
    entry.message = "Settings system initialized";
    entry.category = "Settings";
    entry.level = Debug::Level::Info;
    entry.timestamp = morning;
    // Day and hour have no leading zero, while minutes and seconds are padded to two digits.
    EXPECT_EQ (entry.toString(), "7 Mar 2026 9:05:03 [INFO] [Settings] Settings system initialized");

    entry.timestamp = evening;
    entry.level = Debug::Level::Warn;
    EXPECT_EQ (entry.toString(), "7 Mar 2026 21:05:03 [WARN] [Settings] Settings system initialized");

    // An empty category drops its brackets altogether instead of printing an empty pair.
    entry.category = {};
    entry.level = Debug::Level::Error;
    entry.message = "plain";
    EXPECT_EQ (entry.toString(), "7 Mar 2026 21:05:03 [ERROR] plain");
}

TEST (SettingsDebugLog, KeepsTheNewestThousandEntries)
{
    auto& log = Debug::getInstance();
    // The log is one object for the whole process, so entries from earlier tests must go before
    // counting.
    log.clearLogEntries();

    // The loop includes its upper bound, so 1001 entries are written, numbered 0 to 1000. One more
    // than the log holds, which pushes out "entry 0" only.
    for (int i = 0; i <= Debug::maxLogEntries; ++i)
        Debug::logMessage ("entry " + juce::String (i), Debug::Level::Info, "Test");

    const auto entries = log.getLogEntries();
    // The literal 1000 pins the limit itself; comparing with the constant would pass for any
    // value.
    ASSERT_EQ (log.getLogEntryCount(), 1000);
    ASSERT_EQ (entries.size(), 1000);
    EXPECT_EQ (entries.getFirst().message, "entry 1");
    EXPECT_EQ (entries.getLast().message, "entry 1000");

    log.clearLogEntries();
    EXPECT_EQ (log.getLogEntryCount(), 0);
}

TEST (SettingsDebugLog, WarningsAndErrorsAreMirroredToTheLogger)
{
    auto& log = Debug::getInstance();
    log.clearLogEntries();

    // Installed before the first message, and removed at the end of the test by its destructor.
    CapturingLogger capture;
    Debug::logMessage ("careful", Debug::Level::Warn, "Settings");
    Debug::logMessage ("broken", Debug::Level::Error, {});

    // Stops the test if lines are missing, since the checks below index into the list.
    ASSERT_EQ (capture.lines.size(), 2);
    const auto entries = log.getLogEntries();
    EXPECT_EQ (capture.lines[0], entries[0].toString());
    EXPECT_TRUE (capture.lines[0].endsWith (" [WARN] [Settings] careful"));
    EXPECT_TRUE (capture.lines[1].endsWith (" [ERROR] broken"));
    log.clearLogEntries();
}

// Whether infos are mirrored is decided once per process: each case runs in a child.
TEST (SettingsDebugLog, ChildEntry_InfoMirroring)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();

    // The child is a separate process, so the parent passes the expected outcome through the
    // environment.
    const bool expectInfoMirrored = juce::SystemStats::getEnvironmentVariable ("LUMORA_TEST_EXPECT_INFO", {}) == "1";

    CapturingLogger capture;
    Debug::logMessage ("just so you know", Debug::Level::Info, "Settings");
    Debug::logMessage ("careful", Debug::Level::Warn, "Settings");

    // Both messages reach the in-memory log whichever way the switch is set; only mirroring to the
    // logger depends on it.
    EXPECT_EQ (Debug::getInstance().getLogEntryCount(), 2);
    ASSERT_EQ (capture.lines.size(), expectInfoMirrored ? 2 : 1);
    // Indexed from the end because the warning is the last line whether one or two were captured.
    EXPECT_TRUE (capture.lines[capture.lines.size() - 1].endsWith ("careful"));
    if (expectInfoMirrored)
    {
        EXPECT_TRUE (capture.lines[0].endsWith ("[INFO] [Settings] just so you know"));
    }
}

TEST (SettingsDebugLog, InfoMirroredOnlyWithASwitch)
{
    struct Case { const char* info; const char* verbose; const char* expected; };
    // Either variable can turn mirroring on. Surrounding spaces and letter case are ignored, so "
    // yes " and "TRUE" count, but "on" is not among the accepted words. A null stands for a
    // variable that is not set.
    const Case cases[] = {
        { nullptr, nullptr, "0" },
        { "0", "no", "0" },
        { "on", nullptr, "0" },
        { " yes ", nullptr, "1" },
        { nullptr, "TRUE", "1" },
        { "1", nullptr, "1" },
    };

    for (const auto& c : cases)
    {
        TempFolder temp;
        SCOPED_TRACE (juce::String ("INFO=") + (c.info ? c.info : "<unset>") + " VERBOSE=" + (c.verbose ? c.verbose : "<unset>"));
        LUMORA_EXPECT_CHILD_PASSES ("SettingsDebugLog.ChildEntry_InfoMirroring", temp.get(),
                                    { { "LUMORA_INFO_LOGS", c.info },
                                      { "LUMORA_VERBOSE_LOGS", c.verbose },
                                      { "LUMORA_TEST_EXPECT_INFO", c.expected } });
    }
}

//==============================================================================
// Settings in a fresh sandboxed working folder.

TEST (SettingsFile, ChildEntry_FreshFolder)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();

    const auto root = sandboxRootBelow (juce::File::getCurrentWorkingDirectory());
    const auto expectedFile = root.getChildFile ("settings").getChildFile ("Lumora.settings");

    // The path can be asked for before anything has been initialised.
    EXPECT_EQ (Settings::createStorageOptions ({}).getDefaultFile(), expectedFile);

    lumora::app::SettingsStoreImpl store;
    // Creating the store wrapper opens nothing; the first setter below does, and the wrapper then
    // reports the shared state.
    EXPECT_FALSE (store.isInitialized());

    // Below the minimum, so 100 is stored in place of 50.
    EXPECT_TRUE (Settings::getInstance().setCacheMaxSizeMB (50));
    EXPECT_TRUE (store.isInitialized());
    EXPECT_TRUE (expectedFile.existsAsFile());
    EXPECT_EQ (userSettings().getIntValue ("BatchProcessing.CacheMaxSizeMB"), 100);

    EXPECT_TRUE (Settings::getInstance().setBatchThreadCount (0));
    EXPECT_EQ (userSettings().getValue ("BatchProcessing.ThreadCount"), "1");

    // Planted through the raw set, as the setter would store 1. The getter accepts 2 as no valid
    // choice and answers 0, so setter and getter treat the same number differently.
    userSettings().setValue ("BatchProcessing.ConflictResolution", 2);
    EXPECT_EQ (store.getConflictResolution(), 0);

    EXPECT_EQ (countEntries (Debug::Level::Info, "Settings system initialized"), 1);
    EXPECT_EQ (countEntries (Debug::Level::Warn, ""), 0);
}

TEST (SettingsFile, SettersCreateTheSandboxedSettingsFile)
{
    TempFolder temp;
    // The child must have finished before the file is read; its writes happen in another process.
    LUMORA_EXPECT_CHILD_PASSES ("SettingsFile.ChildEntry_FreshFolder", temp.get());

    const auto file = sandboxRootBelow (temp.get()).getChildFile ("settings").getChildFile ("Lumora.settings");
    ASSERT_TRUE (file.existsAsFile());

    auto xml = juce::parseXML (file);
    ASSERT_NE (xml, nullptr);
    EXPECT_TRUE (xml->hasTagName ("PROPERTIES"));

    const auto values = readSettingsFile (file);
    // The clamped values are on disk, not the 50 and 0 that were asked for.
    EXPECT_EQ (values["BatchProcessing.CacheMaxSizeMB"], "100");
    EXPECT_EQ (values["BatchProcessing.ThreadCount"], "1");

    // Nothing went to the child's home folder.
    EXPECT_FALSE (temp.child ("home").getChildFile ("Lumora").exists());
    EXPECT_FALSE (temp.child ("home").getChildFile (".config/Lumora/Lumora.settings").exists());
}

TEST (SettingsFile, ChildEntry_HandWrittenValues)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();

    lumora::app::SettingsStoreImpl store;

    // Getters return stored numbers unchecked, except the thread count.
    EXPECT_EQ (store.getConflictResolution(), 0);            // stored 2
    // This and the next two values lie above what the setters allow (25, 10240 and 7), yet they
    // are returned as stored.
    EXPECT_EQ (store.getGuiFileWarningThresholdPercent(), 40);
    EXPECT_EQ (store.getCacheMaxSizeMB(), 99999);
    EXPECT_EQ (store.getWaveformColorMode(), 12);
    // The one limit applied on reading here depends on the machine, so a file copied from a larger
    // computer cannot ask for more threads than there are processors.
    EXPECT_EQ (store.getBatchThreadCount(), Settings::getLogicalProcessorCount()); // stored 100000
    EXPECT_EQ (store.getCrashReportMode(), CrashReportMode::Ask);                 // stored "Never"
    EXPECT_EQ (store.getQuickRenderSuffix(), "_mine");
}

TEST (SettingsFile, HandWrittenValuesReadBackAsStored)
{
    TempFolder temp;
    juce::StringPairArray values;
    values.set ("BatchProcessing.ConflictResolution", "2");
    values.set ("AudioProcessing.GuiFileWarningThresholdPercent", "40");
    values.set ("BatchProcessing.CacheMaxSizeMB", "99999");
    values.set ("Appearance.WaveformColorMode", "12");
    values.set ("BatchProcessing.ThreadCount", "100000");
    values.set ("crashReportMode", "Never");
    values.set ("quickRenderSuffix", "_mine");
    // Must be in place before the child starts, because the child reads the settings on first use.
    writeSettingsFile (sandboxRootBelow (temp.get()).getChildFile ("settings/Lumora.settings"), values);

    LUMORA_EXPECT_CHILD_PASSES ("SettingsFile.ChildEntry_HandWrittenValues", temp.get());
}

TEST (SettingsFile, ChildEntry_Defaults)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();

    lumora::app::SettingsStoreImpl store;
    const auto& fallback = lumora::DefaultSettingsStore::shared();

    EXPECT_EQ (store.getDefaultFilenameTemplate(), "$filename");
    EXPECT_EQ (store.getDefaultPathTemplate(), "");
    EXPECT_FALSE (store.getSuppressLargeFileWarnings());
    EXPECT_EQ (store.getQuickRenderSuffix(), "_processed");
    EXPECT_FALSE (store.getSuppressOverwriteWarning());
    EXPECT_FALSE (store.getQuickRenderOverwrite());
    EXPECT_TRUE (store.getNodePaletteVisible());
    EXPECT_EQ (store.getCrashReportMode(), CrashReportMode::Ask);
    EXPECT_EQ (store.getWaveformColorMode(), 0);
    EXPECT_EQ (store.getConflictResolution(), 0);
    EXPECT_EQ (store.getCacheMaxSizeMB(), 1024);
    EXPECT_FALSE (store.getAutoOpenOutputFolder());
    EXPECT_EQ (store.getGuiFileWarningThresholdPercent(), 15);
    // Derived from the machine's processor count, whereas the built-in store answers a fixed 1;
    // that is why the comparison below leaves it out.
    EXPECT_EQ (store.getBatchThreadCount(), Defaults::defaultBatchThreadCount (juce::SystemStats::getNumCpus()));

    // Same answers from the built-in store, except the thread count.
    EXPECT_EQ (store.getDefaultFilenameTemplate(), fallback.getDefaultFilenameTemplate());
    EXPECT_EQ (store.getDefaultPathTemplate(), fallback.getDefaultPathTemplate());
    EXPECT_EQ (store.getQuickRenderSuffix(), fallback.getQuickRenderSuffix());
    EXPECT_EQ (store.getCacheMaxSizeMB(), fallback.getCacheMaxSizeMB());
    EXPECT_EQ (store.getGuiFileWarningThresholdPercent(), fallback.getGuiFileWarningThresholdPercent());
    EXPECT_EQ (store.getNodePaletteVisible(), fallback.getNodePaletteVisible());

    // These two values are not kept by this store: 3 still reads as 2 and 0.8 as 0.5. The empty
    // property set at the end shows that they left nothing behind either.
    store.setClapSuggestionConfidenceLevel (3);
    store.setMarkerDetectionSensitivity (0.8);
    EXPECT_EQ (store.getClapSuggestionConfidenceLevel(), 2);
    EXPECT_DOUBLE_EQ (store.getMarkerDetectionSensitivity(), 0.5);

    // Reading stored nothing.
    EXPECT_EQ (userSettings().getAllProperties().size(), 0);
}

TEST (SettingsFile, NothingStoredReadsDefaults)
{
    TempFolder temp;
    LUMORA_EXPECT_CHILD_PASSES ("SettingsFile.ChildEntry_Defaults", temp.get());
}

TEST (SettingsFile, ChildEntry_SetterClamps)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();

    auto& settings = Settings::getInstance();
    lumora::app::SettingsStoreImpl store;
    const int processors = Settings::getLogicalProcessorCount();

    // One setter call and its result. The setter is wrapped in a function so that rows can go
    // through the singleton, whose success flag is checked, or through the store wrapper, which
    // returns nothing.
    struct Case
    {
        const char* what;
        std::function<void (int)> set;
        const char* key;
        int input;
        int stored;
    };

    // The rows run in order on the same file, and each key keeps the value of its last row. Inputs
    // lie below, above and inside each range: the cache size turns 50 into 100 and 20000 into
    // 10240, and leaves 512 alone.
    const Case cases[] = {
        { "threads", [&] (int v) { EXPECT_TRUE (settings.setBatchThreadCount (v)); }, "BatchProcessing.ThreadCount", 0, 1 },
        { "threads", [&] (int v) { EXPECT_TRUE (settings.setBatchThreadCount (v)); }, "BatchProcessing.ThreadCount", -4, 1 },
        { "threads", [&] (int v) { EXPECT_TRUE (settings.setBatchThreadCount (v)); }, "BatchProcessing.ThreadCount", 1000, processors },
        { "threads", [&] (int v) { store.setBatchThreadCount (v); }, "BatchProcessing.ThreadCount", 1, 1 },
        { "waveform", [&] (int v) { EXPECT_TRUE (settings.setWaveformColorMode (v)); }, "Appearance.WaveformColorMode", 9, 7 },
        { "waveform", [&] (int v) { store.setWaveformColorMode (v); }, "Appearance.WaveformColorMode", -3, 0 },
        { "waveform", [&] (int v) { store.setWaveformColorMode (v); }, "Appearance.WaveformColorMode", 4, 4 },
        { "conflict", [&] (int v) { EXPECT_TRUE (settings.setConflictResolution (v)); }, "BatchProcessing.ConflictResolution", 5, 1 },
        { "conflict", [&] (int v) { store.setConflictResolution (v); }, "BatchProcessing.ConflictResolution", 2, 1 },
        { "conflict", [&] (int v) { store.setConflictResolution (v); }, "BatchProcessing.ConflictResolution", 0, 0 },
        { "conflict", [&] (int v) { store.setConflictResolution (v); }, "BatchProcessing.ConflictResolution", -1, 0 },
        { "cache", [&] (int v) { EXPECT_TRUE (settings.setCacheMaxSizeMB (v)); }, "BatchProcessing.CacheMaxSizeMB", 50, 100 },
        { "cache", [&] (int v) { store.setCacheMaxSizeMB (v); }, "BatchProcessing.CacheMaxSizeMB", 20000, 10240 },
        { "cache", [&] (int v) { store.setCacheMaxSizeMB (v); }, "BatchProcessing.CacheMaxSizeMB", 512, 512 },
        { "threshold", [&] (int v) { store.setGuiFileWarningThresholdPercent (v); }, "AudioProcessing.GuiFileWarningThresholdPercent", 5, 10 },
        { "threshold", [&] (int v) { store.setGuiFileWarningThresholdPercent (v); }, "AudioProcessing.GuiFileWarningThresholdPercent", 40, 25 },
        { "threshold", [&] (int v) { store.setGuiFileWarningThresholdPercent (v); }, "AudioProcessing.GuiFileWarningThresholdPercent", 20, 20 },
    };

    const auto file = settings.createStorageOptions ({}).getDefaultFile();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.what) + " " + juce::String (c.input));
        c.set (c.input);
        // The fallback -999 is no possible result, so a key that was not stored cannot pass for a
        // clamped value.
        EXPECT_EQ (userSettings().getIntValue (c.key, -999), c.stored);
        // Every setter saves at once.
        EXPECT_EQ (readSettingsFile (file)[c.key], juce::String (c.stored));
    }

    // Relies on the last conflict row above, where -1 was stored as 0. A new row for that key must
    // keep this in mind.
    EXPECT_EQ (store.getConflictResolution(), 0);
    store.setConflictResolution (1);
    EXPECT_EQ (store.getConflictResolution(), 1);

    // Booleans and texts round-trip through the file.
    store.setSuppressLargeFileWarnings (true);
    store.setSuppressOverwriteWarning (true);
    store.setQuickRenderOverwrite (true);
    store.setNodePaletteVisible (false);
    store.setAutoOpenOutputFolder (true);
    store.setQuickRenderSuffix ("_render");
    store.setDefaultFilenameTemplate ("$filename_$counter");
    store.setDefaultPathTemplate ("$year/$month");

    // Read once after all the setters, so it also shows that later saves did not lose earlier
    // values. Booleans are stored as "1" and "0".
    const auto saved = readSettingsFile (file);
    EXPECT_EQ (saved["AudioProcessing.SuppressLargeFileWarnings"], "1");
    EXPECT_EQ (saved["suppressQuickRenderOverwriteWarning"], "1");
    EXPECT_EQ (saved["quickRenderOverwrite"], "1");
    EXPECT_EQ (saved["UI.NodePaletteVisible"], "0");
    EXPECT_EQ (saved["BatchProcessing.AutoOpenOutputFolder"], "1");
    EXPECT_EQ (saved["quickRenderSuffix"], "_render");
    EXPECT_EQ (saved["BatchProcessing.DefaultFilenameTemplate"], "$filename_$counter");
    EXPECT_EQ (saved["BatchProcessing.DefaultPathTemplate"], "$year/$month");

    EXPECT_TRUE (store.getSuppressLargeFileWarnings());
    EXPECT_TRUE (store.getSuppressOverwriteWarning());
    EXPECT_TRUE (store.getQuickRenderOverwrite());
    EXPECT_FALSE (store.getNodePaletteVisible());
    EXPECT_TRUE (store.getAutoOpenOutputFolder());
    EXPECT_EQ (store.getQuickRenderSuffix(), "_render");
    EXPECT_EQ (store.getDefaultFilenameTemplate(), "$filename_$counter");
    EXPECT_EQ (store.getDefaultPathTemplate(), "$year/$month");

    // Crash-report mode is stored as its word; the comparison is exact.
    EXPECT_TRUE (settings.setCrashReportMode (CrashReportMode::Never));
    // Read from the raw set to see the stored word itself and not the enum made from it.
    EXPECT_EQ (userSettings().getValue ("crashReportMode"), "never");
    EXPECT_EQ (store.getCrashReportMode(), CrashReportMode::Never);
    store.setCrashReportMode (CrashReportMode::Always);
    EXPECT_EQ (store.getCrashReportMode(), CrashReportMode::Always);
    // Planted directly, since the setter writes only lower-case words; the capital letter makes it
    // unknown and the getter answers Ask.
    userSettings().setValue ("crashReportMode", "Never");
    EXPECT_EQ (store.getCrashReportMode(), CrashReportMode::Ask);

    EXPECT_TRUE (store.saveSettings());
}

TEST (SettingsFile, SettersClampAndSaveAtOnce)
{
    TempFolder temp;
    LUMORA_EXPECT_CHILD_PASSES ("SettingsFile.ChildEntry_SetterClamps", temp.get());
}

TEST (SettingsFile, ChildEntry_UnwritablePlace)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();

    const auto root = sandboxRootBelow (juce::File::getCurrentWorkingDirectory());
    const auto preferred = root.getChildFile ("settings").getChildFile ("Lumora.settings");
    const auto fallback = root.getChildFile ("Lumora.settings");

    // The setter still reports success, because the value is saved in the fallback place.
    EXPECT_TRUE (Settings::getInstance().setCacheMaxSizeMB (300));
    EXPECT_TRUE (fallback.existsAsFile());

    // Exactly one warning, naming both the refused path and the one used in its place.
    EXPECT_EQ (countEntries (Debug::Level::Warn, "Settings path '" + preferred.getFullPathName()
                                                    + "' is not writable; using fallback '" + fallback.getFullPathName() + "'."),
               1);
}

TEST (SettingsFile, UnwritablePlaceFallsBackToTheSandboxRoot)
{
    TempFolder temp;
    const auto root = sandboxRootBelow (temp.get());
    // The root must exist first, so that the blocking file can be put inside it.
    ASSERT_TRUE (root.createDirectory().wasOk());

    // A plain file where the settings folder should be: no folder can be made
    // there, whoever runs the test.
    ASSERT_TRUE (root.getChildFile ("settings").replaceWithText ("in the way"));

    LUMORA_EXPECT_CHILD_PASSES ("SettingsFile.ChildEntry_UnwritablePlace", temp.get());

    EXPECT_EQ (readSettingsFile (root.getChildFile ("Lumora.settings"))["BatchProcessing.CacheMaxSizeMB"], "300");
    // The file in the way belongs to somebody else as far as the program knows, so it must be left
    // as it was.
    EXPECT_EQ (root.getChildFile ("settings").loadFileAsString(), "in the way");

    // The write probe never remains.
    EXPECT_EQ (root.findChildFiles (juce::File::findFilesAndDirectories, false, ".lumora_settings_probe*").size(), 0);
}

TEST (SettingsFile, ChildEntry_UserDataFolder)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();

    // A precondition for the rest: with the sandbox in use the setter would write to another place
    // and the paths below would mean nothing.
    ASSERT_FALSE (lumora::paths::shouldUseWorkspaceSandbox());

    const auto home = juce::File (juce::SystemStats::getEnvironmentVariable ("HOME", {}));
    const auto expected = home.getChildFile (".config").getChildFile ("Lumora").getChildFile ("Lumora.settings");

    EXPECT_EQ (Settings::createStorageOptions ({}).getDefaultFile(), expected);
    EXPECT_TRUE (Settings::getInstance().setCacheMaxSizeMB (2048));
    EXPECT_TRUE (expected.existsAsFile());
    // The storage options and the general path helper must agree on the folder.
    EXPECT_EQ (expected, lumora::paths::getAppDataFolder().getChildFile ("Lumora.settings"));
}

TEST (SettingsFile, OutsideTheSandboxTheFileLiesInTheUserDataFolder)
{
    // Held for the whole test, so it still covers the time in which the child runs.
    const lumora::test::DisplayConnectionHold hold;
    if (! hold.isHeld() || ! lumora::environment::detail::hasDisplaySession())
        GTEST_SKIP() << "without a display session the workspace sandbox is always in use";

    TempFolder temp;
    // The null entries clear these variables for the child, so that a sandbox or headless setting
    // inherited from the test run does not decide the outcome.
    LUMORA_EXPECT_CHILD_PASSES ("SettingsFile.ChildEntry_UserDataFolder", temp.get(),
                                { { "LUMORA_USE_WORKSPACE_SANDBOX", nullptr },
                                  { "LUMORA_FORCE_WORKSPACE_SANDBOX", nullptr },
                                  { "LUMORA_HEADLESS", nullptr },
                                  { "LUMORA_HEADLESS_REQUESTED", nullptr } });

    const auto home = temp.child ("home");
    EXPECT_EQ (readSettingsFile (home.getChildFile (".config/Lumora/Lumora.settings"))["BatchProcessing.CacheMaxSizeMB"], "2048");
    EXPECT_FALSE (home.getChildFile ("Lumora").exists()); // the library's own Linux default
    // The sandbox folder is not even created when the user data folder is in use.
    EXPECT_FALSE (sandboxRootBelow (temp.get()).exists());
}

TEST (SettingsFile, ChildEntry_ConcurrentFirstUse)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();

    std::vector<std::thread> threads;
    // A starting line: each thread raises it and spins until all eight are there, so that their
    // first use of the settings overlaps as closely as possible.
    std::atomic<int> ready { 0 };
    std::atomic<int> cacheSizes { 0 };

    for (int i = 0; i < 8; ++i)
        threads.emplace_back ([&]
        {
            ++ready;
            while (ready.load() < 8)
                std::this_thread::yield();

            // Each thread has its own wrapper, but they all meet in the one Settings singleton,
            // whose first initialisation is what is being raced.
            lumora::app::SettingsStoreImpl store;
            if (store.getCacheMaxSizeMB() == 1024)
                ++cacheSizes;
        });

    for (auto& t : threads)
        t.join();

    // All eight threads must read the default of 1024, so none may see half-initialised settings.
    EXPECT_EQ (cacheSizes.load(), 8);
    // One log entry stands for one initialisation; a second entry would mean that the store was
    // opened twice.
    EXPECT_EQ (countEntries (Debug::Level::Info, "Settings system initialized"), 1);

    Settings::getInstance().initialize(); // a later explicit call does nothing
    EXPECT_EQ (countEntries (Debug::Level::Info, "Settings system initialized"), 1);
}

TEST (SettingsFile, ConcurrentFirstUseOpensTheStoreOnce)
{
    TempFolder temp;
    LUMORA_EXPECT_CHILD_PASSES ("SettingsFile.ChildEntry_ConcurrentFirstUse", temp.get());
}

TEST (SettingsFile, ChildEntry_RemovedKey)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();

    auto& user = userSettings();
    // Shows that the value from the prepared file was loaded; without it the removal below would
    // prove nothing.
    ASSERT_EQ (user.getValue ("recentPathTemplate"), "$year");

    user.removeValue ("recentPathTemplate");
    EXPECT_FALSE (user.containsKey ("recentPathTemplate"));
    EXPECT_EQ (user.getValue ("recentPathTemplate", "none"), "none");
    EXPECT_TRUE (Settings::getInstance().saveSettings());
    // Asked again after saving, because saving must not bring the old value back from the file.
    EXPECT_EQ (user.getValue ("recentPathTemplate", "none"), "none");
}

TEST (SettingsFile, ARemovedKeyDoesNotReadBack)
{
    TempFolder temp;
    juce::StringPairArray values;
    values.set ("recentPathTemplate", "$year");
    const auto file = sandboxRootBelow (temp.get()).getChildFile ("settings/Lumora.settings");
    writeSettingsFile (file, values);

    LUMORA_EXPECT_CHILD_PASSES ("SettingsFile.ChildEntry_RemovedKey", temp.get());
    // The removal must reach the disk as well, or the key would return at the next start.
    EXPECT_FALSE (readSettingsFile (file).containsKey ("recentPathTemplate"));
}

TEST (SettingsFile, ChildEntry_PendingAtExit)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();

    // Written through the raw property set and not saved: the save delay is
    // far longer than this process lives.
    userSettings().setValue ("lastBatchOutputDirectory", "/renders/today");
    // Proves that the value is still unsaved when the test body ends, so finding it on disk later
    // can only be the work of the exit path. The cast throws if the property set is not a
    // properties file.
    EXPECT_TRUE (dynamic_cast<juce::PropertiesFile&> (userSettings()).needsToBeSaved());
}

TEST (SettingsFile, ChangesPendingAtExitAreWritten)
{
    TempFolder temp;
    LUMORA_EXPECT_CHILD_PASSES ("SettingsFile.ChildEntry_PendingAtExit", temp.get());

    const auto file = sandboxRootBelow (temp.get()).getChildFile ("settings/Lumora.settings");
    // Read after the child process has ended, when its exit work is done.
    EXPECT_EQ (readSettingsFile (file)["lastBatchOutputDirectory"], "/renders/today");
}

//==============================================================================
// A damaged settings file never freezes or crashes the start.

TEST (SettingsFile, ChildEntry_DamagedFile)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    // Some of these inputs can send a reader into an endless loop, so the watchdog is set up
    // before the first access to the settings.
    lumora::test::HangWatchdog watchdog ("opening and saving a damaged settings file");

    // The "?" makes a child that was started without the variable fail on the comparison instead
    // of passing by accident.
    const auto expectedSuffix = juce::SystemStats::getEnvironmentVariable ("LUMORA_TEST_EXPECT_SUFFIX", "?");
    const auto expectedWarning = juce::SystemStats::getEnvironmentVariable ("LUMORA_TEST_EXPECT_WARNING", "?");

    // This first read opens the file, so the repair or setting aside has happened by the time the
    // warning is looked for.
    EXPECT_EQ (Settings::getInstance().getQuickRenderSuffix(), expectedSuffix);
    EXPECT_GE (countEntries (Debug::Level::Warn, expectedWarning), 1) << expectedWarning.toStdString();

    // Called for its reading alone: one case stores a damaged list of folders under this setting,
    // and fetching it must come to an end.
    Settings::getInstance().getPresetDirectories();

    // Saving makes JUCE's writer parse every stored value again.
    EXPECT_TRUE (Settings::getInstance().setQuickRenderSuffix ("_after"));
}

TEST (SettingsFile, DamagedFileGivesTheDefaultsAndAWarning)
{
    // The content is a std::string and not a C string, so that binary input can be given with an
    // explicit length.
    struct Case
    {
        std::string content;
        const char* suffix;  // what the program reads afterwards
        const char* warning; // part of the logged warning
        bool setAside;       // whether the file was kept aside as damaged
    };

    // 100000 opening tags with none closed, far deeper than a settings file needs, to reach the
    // nesting limit.
    std::string nested;
    for (int i = 0; i < 100000; ++i)
        nested += "<a>";

    // Two outcomes are covered. Where the document can still be read, "_kept" survives and the
    // file stays in place, if need be without its bad values. Otherwise the file is moved aside
    // and the default "_processed" applies. The entity case refers to itself and so could be
    // expanded without end.
    const Case cases[] = {
        // An instruction followed by text: the program's reader reads it, JUCE's would loop for ever.
        { "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n  <VALUE name=\"quickRenderSuffix\" val=\"_kept\"/>\n<?x?>b</PROPERTIES>",
          "_kept", "was rewritten", false },
        { "<PROPERTIES><VALUE name=\"quickRenderSuffix\" val=\"_kept\"/><VALUE name=\"x\">&#x", "_processed", "Settings file is damaged", true },
        { "<r>&#x", "_processed", "Settings file is damaged", true },
        { "<PROPERTIES><VALUE name=\"quickRenderSuffix\" val=\"_kept\"/>" + nested, "_processed", "nested too deeply", true },
        { "<!DOCTYPE r [<!ENTITY a \"X&a;\">]><PROPERTIES><VALUE name=\"quickRenderSuffix\" val=\"&a;\"/></PROPERTIES>",
          "_processed", "Settings file is damaged", true },
        // JUCE's binary form with a huge value count: its reader would loop for billions of rounds.
        { std::string ("PROP\xff\xff\xff\x7f", 8), "_processed", "Settings file is damaged", true },
        // Values that hold XML are parsed again by JUCE on every save.
        { "<PROPERTIES><VALUE name=\"quickRenderSuffix\" val=\"_kept\"/>"
          "<VALUE name=\"trap\" val=\"&lt;a&gt;&lt;?x?&gt;b&lt;/a\"/>"
          "<VALUE name=\"Directories.PresetDirectories\" val=\"&lt;PresetDirectories&gt;&lt;?x?&gt;b&lt;/PresetDirectories&gt;\"/></PROPERTIES>",
          "_kept", "Settings value 'trap' is damaged", false },
    };

    for (const auto& c : cases)
    {
        TempFolder temp;
        const auto file = sandboxRootBelow (temp.get()).getChildFile ("settings/Lumora.settings");
        file.getParentDirectory().createDirectory();
        // Written as raw bytes with their exact size, so nothing is converted on the way to disk.
        ASSERT_TRUE (file.replaceWithData (c.content.data(), c.content.size()));

        LUMORA_EXPECT_CHILD_PASSES ("SettingsFile.ChildEntry_DamagedFile", temp.get(),
                                    { { "LUMORA_TEST_EXPECT_SUFFIX", c.suffix }, { "LUMORA_TEST_EXPECT_WARNING", c.warning } });

        const auto shown = c.content.substr (0, 60);
        // The copy must exist exactly when the case calls for it: a repaired file leaves none.
        EXPECT_EQ (file.getSiblingFile ("Lumora.settings.damaged").existsAsFile(), c.setAside) << shown;

        // Whatever the file held before, it must now be readable XML, because the child has saved
        // over it.
        const auto saved = lumora::xml::parseUntrusted (file.loadFileAsString());
        ASSERT_NE (saved, nullptr) << shown;
        const auto* suffix = saved->getChildByAttribute ("name", "quickRenderSuffix");
        ASSERT_NE (suffix, nullptr) << shown;
        EXPECT_EQ (suffix->getStringAttribute ("val"), "_after") << shown;
        // Only the last case contains this key, and there it must be gone; the other rows pass
        // this line as a matter of course.
        EXPECT_EQ (saved->getChildByAttribute ("name", "trap"), nullptr) << shown;
    }
}

// Every input that once broke an XML or JSON reader, as the settings file: the
// check sets it aside unchanged or leaves a file that JUCE's properties reader
// opens, and a value written afterwards is saved and read back.
TEST (SettingsFile, EveryReaderRegressionInputIsSetAsideOrMadeSafeBeforeJuceReadsIt)
{
    lumora::test::HangWatchdog watchdog ("opening settings files made of reader regression inputs");
    const auto inputs = lumora::test::untrustedXmlAndJsonInputs();
    // Guards against an empty or shortened list, with which the loop would pass while checking
    // little or nothing.
    ASSERT_GE (inputs.size(), 10u);
    for (const auto& input : inputs)
    {
        TempFolder temp;
        const auto file = temp.get().getChildFile ("Lumora.settings");
        ASSERT_TRUE (file.replaceWithData (input.bytes.getData(), input.bytes.getSize()));

        // Called directly on a file in this process, with no child and no singleton needed. The
        // result tells whether the file stayed in place; false means that it was moved aside.
        const bool keptInPlace = Settings::makeStoredFileSafeToOpen (file);
        const auto aside = file.getSiblingFile ("Lumora.settings.damaged");
        EXPECT_EQ (aside.existsAsFile(), ! keptInPlace) << input.name;
        if (! keptInPlace)
        {
            juce::MemoryBlock kept;
            ASSERT_TRUE (aside.loadFileAsData (kept)) << input.name;
            // The bytes set aside must equal the input, so that nothing of the user's data is
            // lost.
            EXPECT_EQ (kept, input.bytes) << input.name;
        }

        // XML is chosen so that the saved file can be read back by the parser below.
        juce::PropertiesFile::Options options;
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        {
            // Opened only after the check above, which is the order the check exists for. The
            // inner scope closes the properties file before its content is read again.
            juce::PropertiesFile properties (file, options);
            properties.setValue ("quickRenderSuffix", "_after");
            ASSERT_TRUE (properties.save()) << input.name;
        }
        // Parsed afresh from disk, so the value is shown to have been saved and not merely held in
        // memory.
        const auto saved = lumora::xml::parseUntrusted (file.loadFileAsString());
        ASSERT_NE (saved, nullptr) << input.name;
        const auto* suffix = saved->getChildByAttribute ("name", "quickRenderSuffix");
        ASSERT_NE (suffix, nullptr) << input.name;
        EXPECT_EQ (suffix->getStringAttribute ("val"), "_after") << input.name;
    }
}
