/*
 * Tests the services an engine brings up: device manager, trace output, property storage,
 * temporary files, audio file information, background jobs and the ending of pool threads. Most
 * tests build an engine on a temporary folder with hardware access off, then query its managers.
 * The trace switch is read once per process, so its tests start this same binary again with a
 * filter naming a ChildEntry test and examine the text it prints. Tests with threads or jobs share
 * atomics with them and wait for a state with a time limit, since the order of execution is not
 * fixed.
 */
#include "Support/EngineTestSupport.h"
#include "Support/SandboxedChildProcess.h"

#include <gtest/gtest.h>

#include "lumora_engine/engine/ThreadPoolEnding.h"

#include <set>

#include <thread>

namespace
{
using namespace lumora::test;
namespace te = lumora::engine;

TEST (EngineTest, WithoutHardwareAccessThereIsNoJuceDeviceManagerAndInitialiseOnlyResetsMasks)
{
    TempFolder folder;
    auto behaviour = std::make_unique<CountingBehaviour>();
    // The behaviour is moved into the engine below, so this plain pointer is the way to read its
    // counters. It may be used while the engine lives.
    auto* b = behaviour.get();
    te::Engine engine (std::make_unique<FolderPropertyStorage> (folder.get()), nullptr, std::move (behaviour));

    // Construction asks once about hardware and once about automatic initialisation. The answer to
    // the second is no, so the question about inputs is never reached.
    EXPECT_EQ (b->hardwareCalls, 1);
    EXPECT_EQ (b->autoInitialiseCalls, 1);
    EXPECT_EQ (b->openInputCalls, 0); // only asked when the engine initialises the devices

    auto& dm = engine.getDeviceManager();
    EXPECT_FALSE (dm.isHardwareAccessAllowed());
    EXPECT_EQ (dm.getAudioDeviceManager(), nullptr);
    EXPECT_FALSE (dm.isInitialised());

    // Turning stereo off for channel 2 sets its bit in the mono mask. This gives initialise
    // something to clear, which the isZero check further down confirms.
    dm.setDeviceOutChannelStereo (2, false);
    EXPECT_TRUE (dm.getMonoOutChannels()[2]);

    {
        ScopedCapturingLogger logger;
        dm.initialise (0, 2);
        // The second call must skip the settings again and log it again, hence the count of 2.
        dm.initialise (0, 2);
        EXPECT_EQ (logger.count ("DeviceManager::loadSettings skipped (hardware disabled)"), 2);
    }

    EXPECT_TRUE (dm.isInitialised());
    EXPECT_EQ (dm.getDefaultNumOutputChannelsToOpen(), 2);
    EXPECT_TRUE (dm.getMonoOutChannels().isZero());
    EXPECT_TRUE (dm.getStereoInChannels().isZero());
    // All 256 output channels are enabled after the reset, and the highest enabled input bit is
    // 255 because channels count from 0.
    EXPECT_EQ (dm.getEnabledOutChannels().countNumberOfSetBits(), 256);
    EXPECT_EQ (dm.getEnabledInChannels().getHighestBit(), 255);
    EXPECT_EQ (dm.getNumWaveOutDevices(), 0);
    EXPECT_EQ (dm.getDefaultWaveOutDevice(), nullptr);
    EXPECT_EQ (dm.findInputDeviceForID ("in_0"), nullptr);
    EXPECT_DOUBLE_EQ (dm.getCpuUsage(), 0.0);

    // These calls have no JUCE device manager to work on and must still return normally.
    dm.dispatchPendingUpdates();
    dm.closeDevices();
    dm.setGlobalOutputAudioProcessor (nullptr);

    EXPECT_TRUE (engine.getTemporaryFileManager().getTempDirectory().isDirectory());
    EXPECT_TRUE (engine.getTemporaryFileManager().getTempDirectory().isAChildOf (folder.get()));
}

TEST (EngineTest, AutomaticDeviceInitialisationUsesTheBehavioursInputChoice)
{
    TempFolder folder;

    // Both engines use the same folder one after the other, since the first is destroyed at the
    // end of its pass.
    for (bool inputs : { false, true })
    {
        auto behaviour = std::make_unique<CountingBehaviour>();
        behaviour->autoInitialise = true;
        behaviour->openInputs = inputs;
        auto* b = behaviour.get();

        ScopedCapturingLogger logger;
        te::Engine engine (std::make_unique<FolderPropertyStorage> (folder.get()), nullptr, std::move (behaviour));

        EXPECT_EQ (b->openInputCalls, 1);
        EXPECT_TRUE (engine.getDeviceManager().isInitialised());
        // The input choice decides between 0 and 512 input channels, while outputs are always
        // requested at 512.
        EXPECT_EQ (engine.getDeviceManager().getDefaultNumInputChannelsToOpen(), inputs ? 512 : 0);
        EXPECT_EQ (engine.getDeviceManager().getDefaultNumOutputChannelsToOpen(), 512);
        EXPECT_EQ (logger.count ("DeviceManager::loadSettings skipped (hardware disabled)"), 1);
    }
}

TEST (EngineTest, DefaultBehavioursAndTheLiveEngineCount)
{
    TempFolder folder;
    // The count covers the whole process, so the test compares with the value found here instead
    // of assuming zero.
    const int before = te::Engine::getNumLiveEngines();

    {
        auto a = makeHeadlessEngine (folder.child ("a"));
        auto b = makeHeadlessEngine (folder.child ("b"));
        EXPECT_EQ (te::Engine::getNumLiveEngines(), before + 2);
        EXPECT_EQ (typeid (a->getUIBehaviour()), typeid (te::UIBehaviour));
        EXPECT_EQ (a->getPropertyStorage().getApplicationName(), "LumoraEngineTests");
        EXPECT_NE (&a->getWavFormat(), nullptr);
        EXPECT_TRUE (a->getPluginManager().isBuiltInType ("volume"));
    }

    EXPECT_EQ (te::Engine::getNumLiveEngines(), before);
}

TEST (EngineTest, TraceLinesAreWrittenInOrderWhenTheSwitchIsOn)
{
    // The switch is read once per process, so the traced start-up runs in a child
    // process of this test binary.
    ScopedEnv trace ("LUMORA_TRACKTION_ENGINE_TRACE", " true ");
    juce::ChildProcess child;
    // The child is this very test binary, started with a filter that picks one test. It inherits
    // the environment variable set above.
    const auto exe = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    ASSERT_TRUE (child.start (juce::StringArray { exe.getFullPathName(),
                                                  "--gtest_filter=EngineTest.ChildEntry_StartsAndStopsOneEngine" }));
    // Reading comes before waiting. A child that fills its output pipe blocks until someone reads
    // it, so waiting first could stall until the timeout.
    const auto output = child.readAllProcessOutput();
    child.waitForProcessToFinish (30000);
    EXPECT_EQ (child.getExitCode(), 0u) << output;
    // The exit code alone is not enough, because a run in which the filter matches nothing or the
    // test is skipped also ends with 0.
    EXPECT_TRUE (output.contains ("[  PASSED  ] 1 test.")) << output;

    juce::StringArray lines;
    lines.addLines (output);
    lines.removeEmptyStrings();

    // Compares whole lines and gives -1 when there is no match, so "greater than" checks also fail
    // for a missing line.
    auto indexOf = [&] (const juce::String& text) { return lines.indexOf (text); };
    auto created = lines.indexOf (lines[0]);
    juce::ignoreUnused (created);

    int createdIndex = -1, destroyedIndex = -1;
    juce::String createdAddress, destroyedAddress;

    for (int i = 0; i < lines.size(); ++i)
    {
        // The address differs from run to run, so the line is found by its start. The first such
        // line is kept here, whereas for the destroyed line below the last one wins.
        if (lines[i].startsWith ("[TracktionEngine] Engine created (ptr=0x") && createdIndex < 0)
        {
            createdIndex = i;
            createdAddress = lines[i].fromFirstOccurrenceOf ("ptr=0x", false, false).upToFirstOccurrenceOf (")", false, false);
            EXPECT_TRUE (lines[i].endsWith (") remaining engines: 1")) << lines[i];
        }

        if (lines[i].startsWith ("[TracktionEngine] Engine destroyed (ptr=0x"))
        {
            destroyedIndex = i;
            destroyedAddress = lines[i].fromFirstOccurrenceOf ("ptr=0x", false, false).upToFirstOccurrenceOf (")", false, false);
            EXPECT_TRUE (lines[i].endsWith (") remaining engines: 0")) << lines[i];
        }
    }

    ASSERT_GE (createdIndex, 0) << output;
    ASSERT_GT (destroyedIndex, createdIndex) << output;
    // Equal addresses show that both lines speak of the same engine.
    EXPECT_EQ (createdAddress, destroyedAddress);

    // The 21 steps in the order in which they must appear. A step added to or moved in the
    // engine's start-up has to be changed here, and the total of 42 in the switch test follows
    // from this list.
    const char* steps[] = { "begin", "scratch buffers ready", "projectManager constructed", "activeEdits constructed",
                            "temporaryFileManager constructed", "recordingThumbnailManager constructed",
                            "waveInputRecordingThread constructed", "editDeleter constructed",
                            "audioFileFormatManager constructed", "midiLearnState constructed", "renderManager constructed",
                            "audioFileManager constructed", "deviceManager constructed (hardware disabled)",
                            "midiProgramManager constructed", "externalControllerManager constructed",
                            "backgroundJobManager constructed", "core managers constructed", "plugin manager ready",
                            "project manager initialised", "external controller manager initialised", "complete" };

    // Starting from the created line means that even the first step has to come after it.
    int last = createdIndex;

    for (auto* step : steps)
    {
        const int i = indexOf (juce::String ("[TracktionEngine] Engine::initialise ") + step);
        EXPECT_GT (i, last) << step;
        // A missing step has index -1 and fails once. Keeping the larger index lets the following
        // steps still be compared with the last one found, so one gap does not hide another.
        last = std::max (last, i);
    }

    EXPECT_LT (indexOf ("[TracktionEngine] Engine::initialise auto device manager init starting"), 0);

    const int dmLine = indexOf ("[TracktionEngine] DeviceManager::DeviceManager entry (hardware disabled)");
    // The device manager's own entry line has to fall between the step before its construction and
    // the step that reports it done.
    EXPECT_GT (dmLine, indexOf ("[TracktionEngine] Engine::initialise audioFileManager constructed"));
    EXPECT_LT (dmLine, indexOf ("[TracktionEngine] Engine::initialise deviceManager constructed (hardware disabled)"));
    EXPECT_LT (indexOf ("[TracktionEngine] TracktionEngineAudioDeviceManager ctor entry"), 0);
    EXPECT_GT (indexOf ("Creating Default Controllers..."), 0);
}

TEST (EngineTest, ChildEntry_StartsAndStopsOneEngine)
{
    // In an ordinary run of the whole suite the variable is not set and this test is skipped. It
    // does its work when the parent test starts it.
    if (! te::isTruthyEnvFlag ("LUMORA_TRACKTION_ENGINE_TRACE"))
        GTEST_SKIP() << "run by EngineTest.TraceLinesAreWrittenInOrderWhenTheSwitchIsOn";

    // The parent reads the trace lines; the engine count shows that exactly one
    // engine came and went, so the lines it reads belong to that one.
    TempFolder folder;
    ASSERT_EQ (te::Engine::getNumLiveEngines(), 0);
    auto engine = makeHeadlessEngine (folder.get());
    EXPECT_EQ (te::Engine::getNumLiveEngines(), 1);
    // Destroyed explicitly so that the count can be checked afterwards, and before the folder
    // goes.
    engine.reset();
    EXPECT_EQ (te::Engine::getNumLiveEngines(), 0);
}

namespace
{
int countStartingWith (const juce::StringArray& lines, const juce::String& prefix)
{
    // Counts by prefix because some of the lines end in an address that is not known beforehand.
    int n = 0;
    for (const auto& line : lines)
        if (line.startsWith (prefix))
            ++n;
    return n;
}
} // namespace

TEST (EngineTest, TheTraceSwitchIsDecidedOnceByItsValueRule)
{
    struct Case { const char* value; bool on; };
    // Surrounding spaces and letter case do not matter, but the rest must match as a whole: "1 "
    // and "Yes" switch tracing on, while "01" and "on" do not.
    const Case cases[] = { { "", false }, { "0", false }, { "on", false }, { "01", false },
                           { "1 ", true }, { " true ", true }, { "Yes", true } };

    for (const auto& c : cases)
    {
        // The brackets make leading and trailing spaces visible in a failure message.
        SCOPED_TRACE (juce::String ("[") + c.value + "]");
        lumora::test::TempFolder folder;
        // Every value needs a fresh process, because a second engine in the same one would reuse
        // the first decision. The null entry keeps the child from going on to its second engine.
        const auto run = lumora::test::runSandboxedChild ("EngineTest.ChildEntry_TraceProbe", folder.get(),
                                                          { { "LUMORA_TRACKTION_ENGINE_TRACE", c.value },
                                                            { "LUMORA_TEST_TRACE_LATER", nullptr } });
        ASSERT_TRUE (run.passed ("EngineTest.ChildEntry_TraceProbe")) << run.output;

        juce::StringArray lines;
        lines.addLines (run.output);
        // Trace lines go to both sinks (standard error and standard output);
        // the controller line only to the logger.
        EXPECT_EQ (countStartingWith (lines, "[TracktionEngine] Engine created (ptr=0x"), c.on ? 2 : 0) << run.output;
        EXPECT_EQ (countStartingWith (lines, "[TracktionEngine] Engine destroyed (ptr=0x"), c.on ? 2 : 0);
        // 21 step lines without automatic device initialisation, each on both sinks.
        EXPECT_EQ (countStartingWith (lines, "[TracktionEngine] Engine::initialise "), c.on ? 42 : 0);
        EXPECT_EQ (lines.indexOf ("[TracktionEngine] Engine::initialise deviceManager constructed (hardware disabled)") >= 0, c.on);
        EXPECT_EQ (countStartingWith (lines, "[TracktionEngine] DeviceManager::DeviceManager entry (hardware disabled)"), c.on ? 2 : 0);
        // This line belongs to the JUCE device manager, which is not created without hardware
        // access, so it is absent even with tracing on.
        EXPECT_EQ (countStartingWith (lines, "[TracktionEngine] TracktionEngineAudioDeviceManager ctor entry"), 0);
        EXPECT_EQ (countStartingWith (lines, "Creating Default Controllers..."), c.on ? 1 : 0);
    }
}

TEST (EngineTest, TheTraceSwitchSetAfterTheFirstEngineLeavesOnlyTheLinesThatReadItAfresh)
{
    lumora::test::TempFolder folder;
    // The child starts its first engine with the switch unset, which settles the stored decision
    // as off. It then sets the switch itself before building the second engine.
    const auto run = lumora::test::runSandboxedChild ("EngineTest.ChildEntry_TraceProbe", folder.get(),
                                                      { { "LUMORA_TRACKTION_ENGINE_TRACE", nullptr },
                                                        { "LUMORA_TEST_TRACE_LATER", "1" } });
    ASSERT_TRUE (run.passed ("EngineTest.ChildEntry_TraceProbe")) << run.output;

    juce::StringArray lines;
    lines.addLines (run.output);
    EXPECT_EQ (countStartingWith (lines, "[TracktionEngine] Engine "), 0) << run.output; // lifecycle and steps
    // One engine times two sinks gives 2. The first engine ran before the switch was set, so these
    // lines come from the second, which is also why they say hardware enabled.
    EXPECT_EQ (countStartingWith (lines, "[TracktionEngine] DeviceManager::DeviceManager entry (hardware enabled)"), 2);
    EXPECT_EQ (countStartingWith (lines, "[TracktionEngine] TracktionEngineAudioDeviceManager ctor entry"), 2);
    EXPECT_EQ (countStartingWith (lines, "Creating Default Controllers..."), 1);
}

/** One engine without hardware; with LUMORA_TEST_TRACE_LATER the trace switch is
    then set and a second engine, allowed hardware but not initialised, follows. */
TEST (EngineTest, ChildEntry_TraceProbe)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    lumora::test::TempFolder folder;
    ASSERT_EQ (te::Engine::getNumLiveEngines(), 0);
    // Creating and dropping this engine is the whole purpose of the line: it makes the process
    // read the trace switch before it is changed below.
    makeHeadlessEngine (folder.child ("first")).reset();

    if (juce::SystemStats::getEnvironmentVariable ("LUMORA_TEST_TRACE_LATER", {}) == "1")
    {
        // Declared before the second engine and so restored after it, which keeps the variable set
        // through that engine's destruction as well.
        const ScopedEnv trace ("LUMORA_TRACKTION_ENGINE_TRACE", "1");
        auto behaviour = std::make_unique<CountingBehaviour>();
        behaviour->hardware = true;
        te::Engine second (std::make_unique<FolderPropertyStorage> (folder.child ("second")), nullptr, std::move (behaviour));
        EXPECT_NE (second.getDeviceManager().getAudioDeviceManager(), nullptr);
        EXPECT_FALSE (second.getDeviceManager().isInitialised());
    }
    // Checked outside the block, once the second engine has been destroyed.
    EXPECT_EQ (te::Engine::getNumLiveEngines(), 0);
}

TEST (EngineTest, HardwareAccessGivesAJuceDeviceManager)
{
    TempFolder folder;
    auto behaviour = std::make_unique<CountingBehaviour>();
    behaviour->hardware = true;
    te::Engine engine (std::make_unique<FolderPropertyStorage> (folder.get()), nullptr, std::move (behaviour));

    EXPECT_TRUE (engine.getDeviceManager().isHardwareAccessAllowed());
    // Allowing hardware creates the JUCE object but does not initialise it. That remains a
    // separate step, as the next check shows.
    EXPECT_NE (engine.getDeviceManager().getAudioDeviceManager(), nullptr);
    EXPECT_FALSE (engine.getDeviceManager().isInitialised());
}

TEST (EngineUtilitiesTest, TimesCompareByMagnitude)
{
    struct Case { double a, b; bool equal; };
    // Doubles near 1000 are about 1.1e-13 apart, so adding 1.0e-13 moves to the neighbouring value
    // and still counts as equal, while 1.0e-10 is hundreds of steps away. Near zero, 1.0e-310 is
    // below the smallest normal double and equals 0, but 1.0e-300 does not. NaN is not equal even
    // to itself.
    const Case cases[] = {
        { 1000.0, 1000.0, true },
        { 1000.0, 1000.0 + 1.0e-13, true },
        { 1000.0, 1000.0 + 1.0e-10, false },
        { 0.0, 1.0e-310, true },
        { 0.0, 1.0e-300, false },
        { std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(), true },
        { std::nan (""), std::nan (""), false },
        { 250.0, 250.1, false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (te::timesAreEqual (c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

//==============================================================================
TEST (UIBehaviourTest, RunTaskWithProgressBarRunsTheJobUntilItFinishes)
{
    struct Job : te::ThreadPoolJobWithProgress
    {
        Job() : te::ThreadPoolJobWithProgress ("counting") {}
        // Runs 1 to 3 ask to be run again and run 4 finishes, so a caller that stops after one run
        // leaves the counter at 1.
        JobStatus runJob() override { ++runs; return runs < 4 ? jobNeedsRunningAgain : jobHasFinished; }
        float getCurrentTaskProgress() override { return runs / 4.0f; }
        int runs = 0;
    };

    te::UIBehaviour ui;
    Job job;
    // The job lives on the stack and its counter is read right after, so this call must not return
    // before the job has finished.
    ui.runTaskWithProgressBar (job);
    EXPECT_EQ (job.runs, 4);
}

TEST (UIBehaviourTest, MessagesWithoutADisplayGoToTheLog)
{
    // Both display variables are removed for the length of the test, so that the messages take the
    // log route even on a machine with a desktop.
    ScopedEnv noDisplay ("DISPLAY", nullptr);
    ScopedEnv noWayland ("WAYLAND_DISPLAY", nullptr);
    ScopedCapturingLogger logger;

    te::UIBehaviour ui;
    EXPECT_FALSE (te::UIBehaviour::canShowWindows());
    ui.showWarningAlert ("Title", "Text");
    ui.showInfoMessage ("Info");
    EXPECT_EQ (logger.count ("Warning: Title: Text"), 1);
    EXPECT_EQ (logger.count ("Info"), 1);
}

//==============================================================================
TEST (PropertyStorageTest, StoresValuesItemsAndXmlThroughItsFile)
{
    TempFolder folder;

    {
        // The storage lives in its own block so that the one opened later has to take its values
        // from the file and not from this object.
        FolderPropertyStorage storage (folder.get());
        storage.setProperty (te::SettingID::defaultWaveOutDevice, "out_2");
        EXPECT_EQ (storage.getProperty (te::SettingID::defaultWaveOutDevice).toString(), "out_2");
        // Nothing is stored under this setting, so the default passed in comes back.
        EXPECT_EQ ((int) storage.getProperty (te::SettingID::tempDirectory, 5), 5);

        // An item is addressed by setting and name together, and the load and save folder for
        // "render" is looked up under the same pair.
        storage.setPropertyItem (te::SettingID::lastLoadSaveDirectory, "render", folder.get().getFullPathName());
        EXPECT_EQ (storage.getDefaultLoadSaveDirectory ("render"), folder.get());
        storage.removePropertyItem (te::SettingID::lastLoadSaveDirectory, "render");
        EXPECT_TRUE (storage.getPropertyItem (te::SettingID::lastLoadSaveDirectory, "render").isVoid());

        juce::XmlElement xml ("DEVICESETUP");
        xml.setAttribute ("rate", 48000);
        storage.setXmlProperty (te::SettingID::audiosettings, xml);
        // The same setting holds a plain XML value and a named item side by side, and neither may
        // overwrite the other.
        storage.setXmlPropertyItem (te::SettingID::audiosettings, "backup", xml);
        ASSERT_NE (storage.getXmlProperty (te::SettingID::audiosettings), nullptr);
        EXPECT_EQ (storage.getXmlPropertyItem (te::SettingID::audiosettings, "backup")->getIntAttribute ("rate"), 48000);

        storage.removeProperty (te::SettingID::defaultWaveOutDevice);
        EXPECT_TRUE (storage.getProperty (te::SettingID::defaultWaveOutDevice).isVoid());
        storage.flushSettingsToDisk();
    }

    EXPECT_TRUE (folder.child ("Settings.xml").existsAsFile());
    FolderPropertyStorage reopened (folder.get());
    EXPECT_EQ (reopened.getXmlProperty (te::SettingID::audiosettings)->getIntAttribute ("rate"), 48000);
    EXPECT_EQ (te::PropertyStorage::settingToString (te::SettingID::audiosettings), "audiosettings");
}

TEST (PropertyStorageTest, TheBaseFolderIsTheApplicationDataFolderNamedAfterTheApplication)
{
    TempFolder folder;
    // Must be set before the storage is created, since the application data folder is derived from
    // the home folder. Otherwise the test would write to the user's real settings.
    ScopedEnv home ("HOME", folder.get().getFullPathName().toRawUTF8());

    te::PropertyStorage storage ("Some App");
    const auto prefs = storage.getAppPrefsFolder();
    EXPECT_EQ (prefs, juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getChildFile ("Some App"));
    EXPECT_TRUE (prefs.isAChildOf (folder.get()));
    EXPECT_TRUE (prefs.isDirectory());
    EXPECT_EQ (storage.getPropertiesFile().getFile(), prefs.getChildFile ("Settings.xml"));
}

TEST (TemporaryFileManagerTest, UsesTheCacheFolderOrAStoredFolder)
{
    TempFolder folder;
    auto engine = makeHeadlessEngine (folder.get());
    auto& tfm = engine->getTemporaryFileManager();

    EXPECT_EQ (tfm.getTempDirectory(), folder.child ("Temporary"));
    EXPECT_TRUE (tfm.getTempDirectory().isDirectory());

    const auto other = folder.child ("elsewhere");
    EXPECT_TRUE (tfm.setTempDirectory (other));
    EXPECT_TRUE (other.isDirectory());

    // This yields a free name in the folder now in use and creates no file, as the last check of
    // the group shows.
    const auto unique = tfm.getUniqueTempFile ("render", "wav");
    EXPECT_EQ (unique.getParentDirectory(), other);
    EXPECT_EQ (unique.getFileExtension(), ".wav");
    EXPECT_FALSE (unique.exists());

    tfm.resetToDefaultLocation();
    EXPECT_EQ (tfm.getTempDirectory(), folder.child ("Temporary"));
}

//==============================================================================
TEST (AudioFileTest, HashesThePathByCodePoints)
{
    TempFolder folder;
    auto engine = makeHeadlessEngine (folder.get());

    // The value fits a running hash times 101 plus the next code point: 97 * 101 + 98 = 9895, then
    // 9895 * 101 + 99 = 999494, which is 0xf4046.
    EXPECT_EQ (te::AudioFile::hashPath ("abc"), (int64_t) 0xf4046);
    EXPECT_EQ (te::AudioFile::hashPath (""), 0);
    // Two UTF-8 bytes form the one code point 233. Hashing byte by byte would give another number.
    EXPECT_EQ (te::AudioFile::hashPath (juce::String (juce::CharPointer_UTF8 ("\xc3\xa9"))), 233);

    te::AudioFile none (*engine);
    EXPECT_TRUE (none.isNull());
    EXPECT_EQ (none.getHash(), 0);
    EXPECT_FALSE (none.isValid());
    EXPECT_EQ (none.getSampleRate(), 0.0);

    const juce::File f ("/x");
    te::AudioFile a (*engine, f), b (*engine, f);
    // The file need not exist, as the hash comes from the path: 47 * 101 + 120 = 4867, or 0x1303.
    EXPECT_EQ (a.getHash(), 0x1303);
    EXPECT_TRUE (a == b);
}

TEST (AudioFileTest, ReadsInformationThroughTheInjectedFormatManagerAndNoticesChanges)
{
    TempFolder folder;
    juce::AudioFormatManager injected;
    injected.registerBasicFormats();
    std::atomic<int> readersMade { 0 };

    te::AudioFormatServices services;
    // The functions refer to the local format manager and counter, which are declared before the
    // engine and therefore outlive it.
    services.getFormatManager = [&injected]() -> juce::AudioFormatManager& { return injected; };
    services.createReaderFor = [&] (const juce::File& file)
    {
        // Counts every reader the engine asks for, which is how the test tells a cached answer
        // from a fresh read.
        ++readersMade;
        return std::unique_ptr<juce::AudioFormatReader> (injected.createReaderFor (file));
    };

    auto engine = makeHeadlessEngine (folder.get(), services);
    EXPECT_EQ (&engine->getAudioFormatManager(), &injected);

    const auto wav = folder.child ("tone.wav");
    ASSERT_TRUE (writeTestWav (wav, 44100.0, 3, 22050));

    te::AudioFile file (*engine, wav);
    EXPECT_TRUE (file.isValid());
    EXPECT_DOUBLE_EQ (file.getSampleRate(), 44100.0);
    EXPECT_EQ (file.getLengthInSamples(), 22050);
    EXPECT_DOUBLE_EQ (file.getLength(), 0.5);
    EXPECT_EQ (file.getNumChannels(), 3);
    EXPECT_EQ (file.getBitsPerSample(), 24);
    EXPECT_EQ (readersMade.load(), 1); // cached after the first read

    auto& afm = engine->getAudioFileManager();
    EXPECT_FALSE (afm.checkFileForChanges (file));

    ASSERT_TRUE (writeTestWav (wav, 48000.0, 1, 4800));
    // Both writes can fall within one tick of the file system's clock, so the time is moved ten
    // seconds ahead to be sure that it differs.
    wav.setLastModificationTime (juce::Time::getCurrentTime() + juce::RelativeTime::seconds (10));
    EXPECT_TRUE (afm.checkFileForChanges (file));
    EXPECT_DOUBLE_EQ (file.getSampleRate(), 48000.0);
    EXPECT_EQ (file.getNumChannels(), 1);
    // The noticed change costs one new read, and the queries after it share that result.
    EXPECT_EQ (readersMade.load(), 2);

    afm.releaseFile (file);
    // Releasing the file dropped what was known about it, so this query reads it a third time
    // although nothing on disk has changed.
    EXPECT_EQ (file.getNumChannels(), 1);
    EXPECT_EQ (readersMade.load(), 3);

    te::AudioFile missing (*engine, folder.child ("missing.wav"));
    EXPECT_FALSE (missing.isValid());
    EXPECT_EQ (missing.getLength(), 0.0);

    afm.cache.setCacheSizeSamples (384000);
    EXPECT_EQ (afm.cache.getCacheSizeSamples(), 384000);
}

TEST (AudioFileTest, InformationCanBeReadFromManyThreads)
{
    TempFolder folder;
    auto engine = makeHeadlessEngine (folder.get());
    const auto wav = folder.child ("tone.wav");
    ASSERT_TRUE (writeTestWav (wav, 96000.0, 2, 9600));

    // The threads count wrong answers here, and the main thread makes the one assertion after they
    // have ended.
    std::atomic<int> wrong { 0 };
    std::vector<std::thread> threads;

    for (int t = 0; t < 8; ++t)
        threads.emplace_back ([&]
        {
            for (int i = 0; i < 50; ++i)
            {
                // A new object on each pass sends every query through the information shared by
                // all objects for this path.
                te::AudioFile f (*engine, wav);

                if (f.getSampleRate() != 96000.0 || f.getNumChannels() != 2)
                    ++wrong;

                // Passes 0, 10, 20, 30 and 40 release the file, 5 times per thread and 40 times in
                // all, so information is dropped while other threads are asking for it.
                if (i % 10 == 0)
                    engine->getAudioFileManager().releaseFile (f);
            }
        });

    // The threads use locals of this function by reference, so they must all have ended before it
    // returns.
    for (auto& t : threads)
        t.join();

    EXPECT_EQ (wrong.load(), 0);
}

//==============================================================================
TEST (BackgroundJobManagerTest, RunsJobsListsThemAndDeletesOwnedOnes)
{
    struct Job : te::ThreadPoolJobWithProgress
    {
        Job (std::atomic<bool>& r, std::atomic<bool>& d) : te::ThreadPoolJobWithProgress ("waiting job"), release (r), deleted (d) {}
        // The flag belongs to the test and outlives the job, so deletion can be seen without
        // touching the deleted object.
        ~Job() override { deleted = true; }
        JobStatus runJob() override
        {
            started = true;

            // Ends on either signal: the first half of the test uses the release flag, the second
            // relies on the request to exit.
            while (! release && ! shouldExit())
                juce::Thread::sleep (1);
            return jobHasFinished;
        }
        float getCurrentTaskProgress() override { return 0.5f; }
        std::atomic<bool>& release;
        std::atomic<bool>& deleted;
        std::atomic<bool> started { false };
    };

    te::BackgroundJobManager manager;
    std::atomic<bool> release { false }, deleted { false };
    auto* job = new Job (release, deleted);
    // Passing true hands the job over to the manager, which deletes it, so the test must not
    // delete it as well.
    manager.addJob (job, true);

    EXPECT_EQ (job->getManager(), &manager);
    auto running = manager.getRunningJobs();
    ASSERT_EQ (running.size(), 1u);
    EXPECT_EQ (running[0].name, "waiting job");
    EXPECT_FLOAT_EQ (running[0].progress, 0.5f);

    // From here on the job can be deleted at any moment, so the test watches the flag and no
    // longer uses the pointer.
    release = true;
    EXPECT_TRUE (pumpMessagesUntil ([&] { return deleted.load(); }, 5000));
    EXPECT_EQ (manager.getNumJobs(), 0);

    // A job still running when the manager goes is asked to stop and deleted.
    std::atomic<bool> never { false }, deleted2 { false };
    {
        te::BackgroundJobManager other;
        auto* stillRunning = new Job (never, deleted2);
        other.addJob (stillRunning, true);
        // Waits until the job is really running. Without this the manager could be destroyed while
        // the job is still queued, which is a different case.
        ASSERT_TRUE (pumpMessagesUntil ([stillRunning] { return stillRunning->started.load(); }, 5000));
    }
    // Checked without pumping messages: the deletion has to be complete when the manager's
    // destructor returns.
    EXPECT_TRUE (deleted2.load());
}

TEST (ThreadPoolEndingTest, EveryPoolThreadEndsByItselfAndThePoolIsThenDestroyed)
{
    constexpr int threads = 4;
    auto pool = std::make_unique<juce::ThreadPool> (threads);

    // One job per thread, held until all have started, to learn every thread.
    struct Capture : juce::ThreadPoolJob
    {
        Capture (std::atomic<int>& s, std::atomic<bool>& g) : juce::ThreadPoolJob ("capture"), started (s), go (g) {}
        JobStatus runJob() override
        {
            // Stored before the counter goes up, so once the counter reaches 4 all four pointers
            // are set.
            thread = juce::Thread::getCurrentThread();
            started.fetch_add (1);
            while (! go.load() && ! shouldExit())
                juce::Thread::sleep (1);
            return jobHasFinished;
        }
        std::atomic<int>& started;
        std::atomic<bool>& go;
        std::atomic<juce::Thread*> thread { nullptr };
    };

    std::atomic<int> started { 0 };
    std::atomic<bool> go { false };
    std::vector<std::unique_ptr<Capture>> jobs;
    for (int i = 0; i < threads; ++i)
    {
        jobs.push_back (std::make_unique<Capture> (started, go));
        // Passing false leaves ownership with the vector, because the recorded threads are read
        // from the jobs after they have finished.
        pool->addJob (jobs.back().get(), false);
    }
    // Waits for up to about five seconds, in steps of one millisecond.
    for (int i = 0; i < 5000 && started.load() < threads; ++i)
        juce::Thread::sleep (1);
    ASSERT_EQ (started.load(), threads);
    go = true;
    for (int i = 0; i < 5000 && pool->getNumJobs() > 0; ++i)
        juce::Thread::sleep (1);
    ASSERT_EQ (pool->getNumJobs(), 0);

    std::set<juce::Thread*> seen;
    for (const auto& job : jobs)
        seen.insert (job->thread.load());
    // No job could finish before all had started, so no thread could take two of them, and four
    // different threads must have been recorded.
    ASSERT_EQ ((int) seen.size(), threads);

    te::endPoolThreadsTogether (*pool);

    EXPECT_EQ (pool->getNumJobs(), 0);
    // The pool still owns these thread objects, so they are waited for before the pool is reset.
    // After the reset the pointers would be dangling.
    for (auto* thread : seen)
        EXPECT_TRUE (thread->waitForThreadToExit (10000)) << "a pool thread did not end";
    pool.reset();
}
} // namespace
