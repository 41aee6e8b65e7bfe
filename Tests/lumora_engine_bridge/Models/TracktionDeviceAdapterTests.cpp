/*
 * Runs the device adapter against a real JUCE device manager with simulated devices, from opening
 * and saving to switching, unplugging and probing. A test builds an engine holding the virtual
 * device type, puts an adapter on it and calls initialize, then changes something and compares
 * several views: the returned code and last error, the status record, the log, and the device the
 * manager really has open. The settings store carries the saved choice from one adapter to the
 * next. An adapter refers to its engine and store, so both are declared before it and outlive it.
 */
#include <gtest/gtest.h>

#include "Support/DispatchTestHelpers.h"
#include "Support/EngineTestSupport.h"
#include "Support/VirtualAudioDeviceType.h"
#include "lumora_core/utils/DefaultSettingsStore.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_engine/devices/DeviceManager.h"
#include "lumora_engine/edit/Edit.h"
#include "lumora_engine/edit/ProjectItemID.h"
#include "lumora_engine_bridge/Models/TracktionDeviceAdapter.h"

#include <functional>

// The adapter over the engine's JUCE device manager, whose only device type
// is the test tree's "Virtual" (added before anything opens a device). The
// engines here allow hardware and do not initialise their devices themselves;
// change messages come on the message thread (this test thread), which the
// tests drain.

namespace
{
namespace te = lumora::engine;
using lumora::test::VirtualDeviceSpec;
using Adapter = TracktionDeviceAdapter;

// The only rate is 48000 Hz, which makes an opened device easy to tell from an adapter at its
// 44100 Hz fallback. The two latencies add up to 192 samples, or 4 ms at that rate.
VirtualDeviceSpec outA()
{
    VirtualDeviceSpec spec;
    spec.name = "Virtual Out A";
    spec.sampleRates = { 48000.0 };
    spec.defaultBufferSize = 512;
    spec.inputLatency = 64;
    spec.outputLatency = 128;
    return spec;
}

// Differs from A in name alone, so the name is what shows whether a switch took place.
VirtualDeviceSpec outB()
{
    auto spec = outA();
    spec.name = "Virtual Out B";
    return spec;
}

/** A settings store over a properties file in a temporary folder; it counts
    what the adapter asks of it and can claim to be without a store. */
class FileSettingsStore : public lumora::DefaultSettingsStore
{
public:
    explicit FileSettingsStore (const juce::File& file) : properties (file, optionsFor()) {}

    // Counts calls even though the method is const, hence the mutable counter; the properties are
    // mutable because a non-const pointer to them is handed out.
    juce::PropertySet* getUserSettings() const override { ++settingsAsked; return &properties; }
    bool isInitialized() const override                  { return backed; }
    bool saveSettings() override                         { ++saves; return properties.save(); }

    // Reads the properties directly, so a test's own look at the value does not raise
    // settingsAsked.
    juce::String stored() const                          { return properties.getValue (Adapter::kAudioDeviceStateKey); }

    mutable juce::PropertiesFile properties;
    // When false, isInitialized() says there is no store although the properties still hold their
    // values. A test can then tell whether the adapter respects the answer.
    bool backed = true;
    mutable int settingsAsked = 0;
    int saves = 0;

private:
    static juce::PropertiesFile::Options optionsFor()
    {
        juce::PropertiesFile::Options options;
        // A negative value turns off JUCE's timed saving, so changes do not reach the file on a
        // timer behind a test's back.
        options.millisecondsBeforeSaving = -1;
        return options;
    }
};

/** An engine with hardware access whose JUCE device manager has only the
    virtual device type. */
struct VirtualEngine
{
    // The hardware flag decides whether the engine has a JUCE device manager at all. Without one
    // the device list is ignored, type stays null and manager() must not be called.
    explicit VirtualEngine (std::vector<VirtualDeviceSpec> devices, bool hardware = true, bool stepMode = true)
    {
        auto behaviour = std::make_unique<lumora::test::CountingBehaviour>();
        behaviour->hardware = hardware;
        engine = std::make_unique<te::Engine> (std::make_unique<lumora::test::FolderPropertyStorage> (temp.child ("engine")),
                                               nullptr, std::move (behaviour));

        if (auto* adm = engine->getDeviceManager().getAudioDeviceManager())
        {
            auto virtualType = std::make_unique<lumora::test::VirtualAudioDeviceType> (std::move (devices), stepMode);
            // The manager takes ownership on the next line, so the plain pointer is fetched first.
            // It stays valid as long as the engine does.
            type = virtualType.get();
            adm->addAudioDeviceType (std::move (virtualType));
        }
    }

    juce::AudioDeviceManager& manager() const   { return *engine->getDeviceManager().getAudioDeviceManager(); }

    // Asks the JUCE manager and not the adapter, so it can confirm or contradict what the adapter
    // reports. Empty means that no device is open.
    juce::String openDeviceName() const
    {
        auto* device = manager().getCurrentAudioDevice();
        return device != nullptr ? device->getName() : juce::String();
    }

    // Declared before the engine so that the folder outlives it: the engine's property storage
    // lives inside.
    lumora::test::TempFolder temp;
    std::unique_ptr<te::Engine> engine;
    lumora::test::VirtualAudioDeviceType* type = nullptr;
};

/** A process with a display and neither headless switch; hardware tests
    skip without a display (they run under Xvfb). */
struct InteractiveRun
{
    // Both variables are taken away before the display is looked for, as members are initialised
    // in order. The object must live through the whole test, because the old environment returns
    // when it is destroyed.
    lumora::test::ScopedEnv headless { "LUMORA_HEADLESS", nullptr };
    lumora::test::ScopedEnv requested { "LUMORA_HEADLESS_REQUESTED", nullptr };
    bool hasDisplay = lumora::environment::detail::hasDisplaySession();
};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave only the helper and the test would carry on.
#define LUMORA_REQUIRE_INTERACTIVE(run) \
    if (! (run).hasDisplay) GTEST_SKIP() << "needs a display session (run under Xvfb)"

// Counts lines and not occurrences, so a line with the text twice counts once. The lock is needed
// because other threads may log while the lines are read.
int countContaining (const lumora::test::ScopedCapturingLogger& logger, const juce::String& text)
{
    const juce::ScopedLock sl (logger.lock);
    int n = 0;
    for (auto& line : logger.lines)
        if (line.contains (text))
            ++n;
    return n;
}

// ASSERT_TRUE returns from this function alone, so a failure is recorded but the calling test goes
// on.
void drainMessages()
{
    ASSERT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());
}
} // namespace

//==============================================================================
TEST (DeviceAdapterInitialise, TheHeadlessSwitchGoesOfflineWithDeviceNotFoundAndTouchesNoDevice)
{
    // Set before the adapter exists and kept until the end of the test, so initialize sees it.
    const lumora::test::ScopedEnv headless ("LUMORA_HEADLESS", "1");
    VirtualEngine v ({ outA() });
    Adapter adapter (*v.engine, &lumora::DefaultSettingsStore::shared());

    // The code is not Success, yet the adapter counts as initialised: it is usable, only without a
    // device.
    EXPECT_EQ (adapter.initialize (2, 2), Adapter::DeviceNotFound);
    EXPECT_TRUE (adapter.isInitialized());
    EXPECT_TRUE (adapter.isOfflineMode());
    EXPECT_FALSE (adapter.areDevicesActive());
    EXPECT_EQ (adapter.getHardwareDeviceName(), "No Device");

    const auto status = adapter.getDeviceStatus();
    EXPECT_TRUE (status.isInitialized);
    EXPECT_EQ (status.sampleRate, 0.0);
    // The status record leaves the name empty, while getHardwareDeviceName above gives the text
    // "No Device" for the same state.
    EXPECT_TRUE (status.hardwareDeviceName.isEmpty());
    // The engine does allow hardware and the virtual type is registered, so a count of 0 shows
    // that the adapter held back, not that there was nothing to open.
    EXPECT_EQ (v.type->getNumCreated(), 0);
}

TEST (DeviceAdapterInitialise, AnEngineWithoutHardwareAccessGoesOfflineWithSuccess)
{
    const InteractiveRun run;
    LUMORA_REQUIRE_INTERACTIVE (run);
    // The display and environment would permit hardware; only the engine's own setting stands in
    // the way.
    VirtualEngine v ({}, false);
    ASSERT_EQ (v.engine->getDeviceManager().getAudioDeviceManager(), nullptr);
    Adapter adapter (*v.engine, &lumora::DefaultSettingsStore::shared());

    // The same offline state as under the headless switch, but with Success instead of
    // DeviceNotFound, so a caller has to ask isOfflineMode() to tell it from an open device.
    EXPECT_EQ (adapter.initialize (2, 2), Adapter::Success);
    EXPECT_TRUE (adapter.isInitialized());
    EXPECT_TRUE (adapter.isOfflineMode());
    EXPECT_FALSE (adapter.areDevicesActive());
}

TEST (DeviceAdapterInitialise, EveryCodeHasItsText)
{
    // The position in this list is the numeric value of the code, so the order must follow the
    // enum from 0 to 5.
    const juce::String texts[] = { "Success", "Device Not Found", "Unsupported Configuration",
                                   "Initialization Failed", "Tracktion Engine Error", "Invalid Parameter" };

    for (int code = 0; code <= 5; ++code)
        EXPECT_EQ (Adapter::errorCodeToString (static_cast<Adapter::ErrorCode> (code)), texts[code]) << code;
}

TEST (DeviceAdapterInitialise, OpensTheDeviceReportsItsStatusAndPlaysThroughTheEngine)
{
    const InteractiveRun run;
    LUMORA_REQUIRE_INTERACTIVE (run);
    VirtualEngine v ({ outA() }, true, false); // timed: the device calls back from its own thread
    Adapter adapter (*v.engine, &lumora::DefaultSettingsStore::shared());

    ASSERT_EQ (adapter.initialize (2, 2), Adapter::Success) << adapter.getLastError();
    EXPECT_FALSE (adapter.isOfflineMode());

    const auto status = adapter.getDeviceStatus();
    EXPECT_TRUE (status.isInitialized);
    EXPECT_TRUE (status.isActive);
    EXPECT_EQ (status.hardwareDeviceName, "Virtual Out A");
    EXPECT_EQ (status.sampleRate, 48000.0);
    EXPECT_EQ (status.bufferSize, 512);
    EXPECT_EQ (status.numInputChannels, 2);
    EXPECT_EQ (status.numOutputChannels, 2);
    EXPECT_EQ (status.inputLatencySamples, 64);
    EXPECT_EQ (status.outputLatencySamples, 128);
    // (64 + 128) / 48000 s = 4 ms: input and output latency count, the 512-sample buffer does not.
    // Counting it would add about 10.7 ms.
    EXPECT_DOUBLE_EQ (status.latencyMs, 4.0);
    EXPECT_TRUE (status.errorMessage.isEmpty());
    EXPECT_TRUE (adapter.areDevicesActive());

    auto& dm = v.engine->getDeviceManager();
    auto* output = dm.getDefaultWaveOutDevice();
    ASSERT_NE (output, nullptr);
    EXPECT_EQ (output->getDeviceChannels(), (std::vector<int> { 0, 1 }));
    EXPECT_EQ (status.outputDeviceId, output->getDeviceID());

    // The engine is the device's audio callback without initialising its own
    // device manager: the device's blocks reach it.
    EXPECT_FALSE (dm.isInitialised());
    auto* device = v.type->getLastCreated();
    ASSERT_EQ (device, v.manager().getCurrentAudioDevice());
    // Waits for blocks to arrive before the engine's rate and block size are read below.
    EXPECT_TRUE (lumora::test::dispatch::waitUntil ([device] { return device->getNumBlocksProcessed() >= 2; }));
    EXPECT_EQ (dm.getSampleRate(), 48000.0);
    EXPECT_EQ (dm.getBlockSize(), 512);

    int calls = 0;
    // Added after the first initialize, so it counts only what the second one causes. With the
    // device already open, that call succeeds without telling the listeners.
    adapter.deviceChangeCallbacks.add ([&calls] { ++calls; });
    EXPECT_EQ (adapter.initialize (2, 2), Adapter::Success);
    EXPECT_EQ (calls, 0);
}

//==============================================================================
TEST (DeviceAdapterSavedState, ShutdownStoresTheChosenDeviceAndANewAdapterOpensItAgain)
{
    const InteractiveRun run;
    LUMORA_REQUIRE_INTERACTIVE (run);
    lumora::test::TempFolder folder;
    FileSettingsStore store (folder.child ("settings.xml"));

    {
        // This scope destroys the first engine and adapter, so the settings store is all that
        // reaches the second pair.
        VirtualEngine v ({ outA(), outB() });
        Adapter adapter (*v.engine, &store);
        ASSERT_EQ (adapter.initialize (2, 2), Adapter::Success);
        ASSERT_EQ (v.openDeviceName(), "Virtual Out A");
        // A is what opens by default, so B must be chosen: finding A open later would not show
        // whether the saved state was read.
        ASSERT_EQ (adapter.setHardwareOutputDevice ("Virtual Out B"), Adapter::Success) << adapter.getLastError();
        adapter.shutdown();
        EXPECT_EQ (v.manager().getCurrentAudioDevice(), nullptr);
    }

    // parseXML gives null for empty or malformed text, so the assertion below also catches a state
    // that was never stored.
    const auto xml = juce::parseXML (store.stored());
    ASSERT_NE (xml, nullptr) << store.stored();
    EXPECT_TRUE (xml->hasTagName ("DEVICESETUP"));
    EXPECT_EQ (xml->getStringAttribute ("audioOutputDeviceName"), "Virtual Out B");

    VirtualEngine again ({ outA(), outB() });
    Adapter adapter (*again.engine, &store);
    const lumora::test::ScopedCapturingLogger logger;
    ASSERT_EQ (adapter.initialize (2, 2), Adapter::Success);
    EXPECT_EQ (again.openDeviceName(), "Virtual Out B");
    EXPECT_EQ (adapter.getHardwareDeviceName(), "Virtual Out B");
    // A restore that works is silent: no line from the adapter, and no error text in the status.
    EXPECT_EQ (countContaining (logger, "TracktionDeviceAdapter"), 0);
    EXPECT_TRUE (adapter.getDeviceStatus().errorMessage.isEmpty());
}

TEST (DeviceAdapterSavedState, AMissingOrUnreadableSavedDeviceFallsBackToTheDefault)
{
    const InteractiveRun run;
    LUMORA_REQUIRE_INTERACTIVE (run);

    // DEVICESETUP is the element JUCE's device manager writes for its state. The type is one that
    // exists here, so only the device name fails to match.
    juce::XmlElement missing ("DEVICESETUP");
    missing.setAttribute ("deviceType", "Virtual");
    missing.setAttribute ("audioOutputDeviceName", "Missing");
    missing.setAttribute ("audioInputDeviceName", "Missing");

    // logLine must appear once as given; statusText is what the user-facing status has to hold,
    // and is empty where the problem is only logged.
    struct Case { const char* name; juce::String value; const char* logLine; const char* statusText; };
    const Case cases[] = {
        { "saved device gone", missing.toString(),
          "TracktionDeviceAdapter: Saved device 'Missing' not found, using 'Virtual Out A' instead",
          "Audio device 'Missing' not found. Using 'Virtual Out A' instead." },
        { "not XML", "this is not a device state",
          "TracktionDeviceAdapter::loadSavedDeviceState - Failed to parse saved device state XML", "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        lumora::test::TempFolder folder;
        FileSettingsStore store (folder.child ("settings.xml"));
        // Written straight into the properties before the adapter exists, as though an earlier run
        // had left it there.
        store.properties.setValue (Adapter::kAudioDeviceStateKey, c.value);

        VirtualEngine v ({ outA() });
        Adapter adapter (*v.engine, &store);
        const lumora::test::ScopedCapturingLogger logger;

        EXPECT_EQ (adapter.initialize (2, 2), Adapter::Success) << adapter.getLastError();
        EXPECT_EQ (v.openDeviceName(), "Virtual Out A");
        EXPECT_EQ (logger.count (c.logLine), 1) << logger.lines.joinIntoString ("\n");
        // Together with the check above, this means the expected line is the only one the adapter
        // logged.
        EXPECT_EQ (countContaining (logger, "TracktionDeviceAdapter"), 1);
        EXPECT_EQ (adapter.getDeviceStatus().errorMessage, c.statusText);
    }
}

TEST (DeviceAdapterSavedState, AStoreWithoutSettingsIsNeitherReadNorWritten)
{
    const InteractiveRun run;
    LUMORA_REQUIRE_INTERACTIVE (run);
    lumora::test::TempFolder folder;
    FileSettingsStore store (folder.child ("settings.xml"));
    juce::XmlElement savedB ("DEVICESETUP");
    savedB.setAttribute ("deviceType", "Virtual");
    savedB.setAttribute ("audioOutputDeviceName", "Virtual Out B");
    // A valid choice of B is present, so opening A below shows that it was ignored and not that it
    // was absent.
    store.properties.setValue (Adapter::kAudioDeviceStateKey, savedB.toString());
    const auto before = store.stored();
    store.backed = false;

    {
        VirtualEngine v ({ outA(), outB() });
        Adapter adapter (*v.engine, &store);
        ASSERT_EQ (adapter.initialize (2, 2), Adapter::Success);
        EXPECT_EQ (v.openDeviceName(), "Virtual Out A"); // the saved B was not read
        // A successful switch and a shutdown would both store the state with a working store; here
        // neither may.
        ASSERT_EQ (adapter.setHardwareOutputDevice ("Virtual Out B"), Adapter::Success);
        adapter.shutdown();
    }

    // The adapter must not even ask for the settings. An unchanged value alone would not show
    // that.
    EXPECT_EQ (store.settingsAsked, 0);
    EXPECT_EQ (store.saves, 0);
    EXPECT_EQ (store.stored(), before);

    // The fallback store of batches behaves the same way.
    VirtualEngine v ({ outA(), outB() });
    Adapter adapter (*v.engine, &lumora::DefaultSettingsStore::shared());
    EXPECT_EQ (adapter.initialize (2, 2), Adapter::Success);
    EXPECT_EQ (adapter.setHardwareOutputDevice ("Virtual Out B"), Adapter::Success);
    adapter.shutdown();
    EXPECT_FALSE (adapter.isInitialized());
}

//==============================================================================
TEST (DeviceAdapterInitialise, ADeviceThatRefusesToOpenLeavesTheAdapterUninitialisedAndUnregistered)
{
    const InteractiveRun run;
    LUMORA_REQUIRE_INTERACTIVE (run);
    auto broken = outA();
    broken.name = "Virtual Broken";
    // The adapter wraps this text in its own prefix for getLastError and logs it under its method
    // name, and both are compared word for word below.
    broken.openError = "Virtual device refused to open";
    VirtualEngine v ({ broken });
    const lumora::test::ScopedCapturingLogger logger;
    int calls = 0;

    {
        // The inner scope destroys the adapter while the manager, the logger and the counter live
        // on for the check after it.
        Adapter adapter (*v.engine, &lumora::DefaultSettingsStore::shared());
        adapter.deviceChangeCallbacks.add ([&calls] { ++calls; });

        EXPECT_EQ (adapter.initialize (2, 2), Adapter::InitializationFailed);
        EXPECT_EQ (adapter.getLastError(), "Device initialization failed: Virtual device refused to open");
        EXPECT_EQ (logger.count ("TracktionDeviceAdapter::initialize - Virtual device refused to open"), 1)
            << logger.lines.joinIntoString ("\n");
        // Unlike the offline cases, a failed open leaves the adapter neither initialised nor
        // offline.
        EXPECT_FALSE (adapter.isInitialized());
        EXPECT_FALSE (adapter.isOfflineMode());
        EXPECT_EQ (calls, 0);
    }

    // Were the adapter still a change listener, this message would reach a
    // destroyed object (the sanitizer builds report it).
    v.manager().sendChangeMessage();
    drainMessages();
    EXPECT_EQ (calls, 0);
}

TEST (DeviceAdapterInitialise, GoingOfflineFromHardwareIsSilentAndInitialiseOpensTheDeviceAgain)
{
    const InteractiveRun run;
    LUMORA_REQUIRE_INTERACTIVE (run);
    VirtualEngine v ({ outA() });
    Adapter adapter (*v.engine, &lumora::DefaultSettingsStore::shared());
    ASSERT_EQ (adapter.initialize (2, 2), Adapter::Success);
    int calls = 0;
    adapter.deviceChangeCallbacks.add ([&calls] { ++calls; });

    adapter.initializeOffline();
    EXPECT_EQ (calls, 0);
    EXPECT_TRUE (adapter.isOfflineMode());
    // Refreshing the status must not turn an offline adapter active again.
    adapter.updateDeviceStatus();
    EXPECT_FALSE (adapter.areDevicesActive());
    EXPECT_EQ (adapter.getDeviceStatus().sampleRate, 0.0);

    // Leaving offline mode is a real change, so this call notifies the listeners once, whereas
    // initialize on a device that is already open notifies nobody.
    EXPECT_EQ (adapter.initialize (2, 2), Adapter::Success);
    EXPECT_FALSE (adapter.isOfflineMode());
    EXPECT_EQ (v.openDeviceName(), "Virtual Out A");
    EXPECT_TRUE (adapter.areDevicesActive());
    EXPECT_EQ (calls, 1);

    // Was never initialised, so its shutdown has nothing to announce, even though the engine has a
    // device open through the other adapter.
    Adapter untouched (*v.engine, &lumora::DefaultSettingsStore::shared());
    int untouchedCalls = 0;
    untouched.deviceChangeCallbacks.add ([&untouchedCalls] { ++untouchedCalls; });
    untouched.shutdown();
    EXPECT_EQ (untouchedCalls, 0);
}

//==============================================================================
TEST (DeviceAdapterSwitching, RefusalsGiveTheirCodeAndText)
{
    const InteractiveRun run;
    LUMORA_REQUIRE_INTERACTIVE (run);

    // The state the adapter is brought into before the operation runs. For rendering, the device
    // is open as in hardware and an edit is marked as being rendered.
    enum class State { offline, hardware, rendering, uninitialised };
    using Op = std::function<Adapter::ErrorCode (Adapter&)>;
    // With suffixOnly, just the fixed beginning and the given ending of the error text are
    // compared, which leaves the formatting of a negative rate open.
    struct Row { const char* name; State state; Op op; Adapter::ErrorCode code; const char* text; bool suffixOnly; };
    // Some rows break two rules at once to fix the order of the checks: an empty name during
    // rendering reports the active batch and not the name, so the batch check comes first.
    const Row rows[] = {
        { "output device, offline", State::offline, [] (Adapter& a) { return a.setHardwareOutputDevice ("Virtual Out A"); },
          Adapter::UnsupportedConfiguration, "Cannot set hardware device in offline mode", false },
        { "device type, offline", State::offline, [] (Adapter& a) { return a.setDeviceType ("Virtual"); },
          Adapter::UnsupportedConfiguration, "Cannot set device type in offline mode", false },
        { "engine output, offline", State::offline, [] (Adapter& a) { return a.setOutputDevice ("out_0"); },
          Adapter::UnsupportedConfiguration, "Cannot set output device in offline mode", false },
        { "sample rate, offline", State::offline, [] (Adapter& a) { return a.applySampleRate (48000.0); },
          Adapter::UnsupportedConfiguration, "Cannot change sample rate in offline mode", false },
        { "buffer size, offline", State::offline, [] (Adapter& a) { return a.applyBufferSize (512); },
          Adapter::UnsupportedConfiguration, "Cannot change buffer size in offline mode", false },
        { "empty name while rendering", State::rendering, [] (Adapter& a) { return a.setHardwareOutputDevice (""); },
          Adapter::UnsupportedConfiguration, "Cannot switch devices while batch processing is active", false },
        { "empty name", State::hardware, [] (Adapter& a) { return a.setHardwareOutputDevice (""); },
          Adapter::InvalidParameter, "Invalid device name: Empty string", false },
        { "rate 0", State::hardware, [] (Adapter& a) { return a.applySampleRate (0.0); },
          Adapter::InvalidParameter, "Invalid sample rate: 0", false },
        { "rate -1", State::hardware, [] (Adapter& a) { return a.applySampleRate (-1.0); },
          Adapter::InvalidParameter, "-1", true },
        { "rate, uninitialised", State::uninitialised, [] (Adapter& a) { return a.applySampleRate (48000.0); },
          Adapter::InitializationFailed, "earlier failure", false },
        { "unknown type", State::hardware, [] (Adapter& a) { return a.setDeviceType ("Nope"); },
          Adapter::DeviceNotFound, "Device type switch failed: requested 'Nope' but current is 'Virtual'", false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        VirtualEngine v ({ outA() });
        Adapter adapter (*v.engine, &lumora::DefaultSettingsStore::shared());
        std::unique_ptr<te::Edit> edit;
        std::unique_ptr<te::Edit::ScopedRenderStatus> rendering;

        // Nothing is opened here. The operation must return InitializationFailed and leave this
        // earlier text as the last error, not replace it.
        if (row.state == State::uninitialised)
            adapter.setErrorMessage ("earlier failure");
        else
            ASSERT_EQ (adapter.initialize (2, 2), Adapter::Success);

        // Offline is reached from an open device, so the refusal comes from the mode and not from
        // a lack of hardware.
        if (row.state == State::offline)
            adapter.initializeOffline();

        if (row.state == State::rendering)
        {
            te::Edit::Options options { *v.engine, te::createEmptyEdit (*v.engine), te::ProjectItemID (0, 1) };
            options.numUndoLevelsToStore = 0;
            edit = te::Edit::createEdit (std::move (options));
            // The edit counts as rendering only while this object lives, so it is held outside the
            // block until the operation has run.
            rendering = std::make_unique<te::Edit::ScopedRenderStatus> (*edit);
        }

        EXPECT_EQ (row.op (adapter), row.code);

        if (row.suffixOnly)
        {
            EXPECT_TRUE (adapter.getLastError().startsWith ("Invalid sample rate: ")
                         && adapter.getLastError().endsWith (row.text)) << adapter.getLastError();
        }
        else
        {
            EXPECT_EQ (adapter.getLastError(), row.text);
        }

        // A refused operation must leave the open device as it was. The two other states are left
        // out because they are not expected to have one.
        if (row.state != State::uninitialised && row.state != State::offline)
        {
            EXPECT_EQ (v.openDeviceName(), "Virtual Out A");
        }

        // The status refers to the edit and the edit to the engine, so they are released in that
        // order, before the engine goes at the end of the pass.
        rendering.reset();
        edit.reset();
    }
}

TEST (DeviceAdapterSwitching, ChangesAreReadBackAndASuccessClearsAnEarlierFailure)
{
    const InteractiveRun run;
    LUMORA_REQUIRE_INTERACTIVE (run);

    {
        auto fixedRate = outA();
        fixedRate.sampleRates = { 44100.0, 48000.0 };
        // The device lists 48000 Hz but always runs at 44100 Hz, so the JUCE call alone does not
        // reveal the mismatch; the adapter has to read the rate back.
        fixedRate.fixedSampleRate = 44100.0;
        VirtualEngine v ({ fixedRate });
        Adapter adapter (*v.engine, &lumora::DefaultSettingsStore::shared());
        ASSERT_EQ (adapter.initialize (2, 2), Adapter::Success);

        EXPECT_EQ (adapter.applySampleRate (48000.0), Adapter::UnsupportedConfiguration);
        EXPECT_EQ (adapter.getLastError(), "Sample rate mismatch: requested 48000 but got 44100");

        // Asking for the rate the device already has succeeds and clears the mismatch text from
        // both the last error and the status.
        EXPECT_EQ (adapter.applySampleRate (44100.0), Adapter::Success);
        EXPECT_TRUE (adapter.getLastError().isEmpty()) << adapter.getLastError();
        EXPECT_TRUE (adapter.getDeviceStatus().errorMessage.isEmpty());
    }

    lumora::test::TempFolder folder;
    FileSettingsStore store (folder.child ("settings.xml"));
    auto substitutes = outA();
    substitutes.bufferSizes = { 256, 500, 512 };
    // Asking for 500 gives 512, although 500 is in the device's list of sizes.
    substitutes.substitutedSizes = { { 500, 512 } };
    VirtualEngine v ({ substitutes, outB() });
    Adapter adapter (*v.engine, &store);
    ASSERT_EQ (adapter.initialize (2, 2), Adapter::Success);

    EXPECT_EQ (adapter.applyBufferSize (500), Adapter::UnsupportedConfiguration);
    EXPECT_EQ (adapter.getLastError(), "Buffer size mismatch: requested 500 but got 512");

    EXPECT_EQ (adapter.applyBufferSize (512), Adapter::Success);
    EXPECT_TRUE (adapter.getLastError().isEmpty()) << adapter.getLastError();
    EXPECT_TRUE (adapter.getDeviceStatus().errorMessage.isEmpty());

    const lumora::test::ScopedCapturingLogger logger;
    EXPECT_EQ (adapter.setHardwareOutputDevice ("Virtual Out B"), Adapter::Success) << adapter.getLastError();
    EXPECT_EQ (v.openDeviceName(), "Virtual Out B");
    // The choice is stored by the switch itself; no shutdown has happened yet.
    const auto xml = juce::parseXML (store.stored());
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getStringAttribute ("audioOutputDeviceName"), "Virtual Out B");

    // The adapter already knows about B, so a change message that finds B open must not be logged
    // as a device change.
    v.manager().sendChangeMessage();
    drainMessages();
    EXPECT_EQ (countContaining (logger, "Device changed"), 0) << logger.lines.joinIntoString ("\n");
    EXPECT_EQ (adapter.getDeviceStatus().hardwareDeviceName, "Virtual Out B");
}

TEST (DeviceAdapterChanges, UnpluggingTheOpenDeviceIsReportedOnce)
{
    const InteractiveRun run;
    LUMORA_REQUIRE_INTERACTIVE (run);
    VirtualEngine v ({ outA() });
    Adapter adapter (*v.engine, &lumora::DefaultSettingsStore::shared());
    ASSERT_EQ (adapter.initialize (2, 2), Adapter::Success);
    // Opening the device may have posted change messages; they are delivered now so that they do
    // not count towards the unplugging.
    drainMessages();

    int calls = 0;
    adapter.deviceChangeCallbacks.add ([&calls] { ++calls; });
    const lumora::test::ScopedCapturingLogger logger;

    v.type->unplug ("Virtual Out A");
    EXPECT_TRUE (lumora::test::pumpMessagesUntil ([&calls] { return calls > 0; }, 5000));
    // The wait above ends at the first callback. Draining the rest lets a second one show up
    // before the count is compared with 1.
    drainMessages();

    EXPECT_EQ (v.manager().getCurrentAudioDevice(), nullptr);
    EXPECT_EQ (logger.count ("TracktionDeviceAdapter: Device disconnected - was 'Virtual Out A'"), 1)
        << logger.lines.joinIntoString ("\n");
    EXPECT_EQ (adapter.getDeviceStatus().errorMessage, "Audio device 'Virtual Out A' was disconnected");
    EXPECT_EQ (calls, 1);

    // Another message with the device still gone must not report the loss again, so the log stays
    // at one line.
    v.manager().sendChangeMessage();
    drainMessages();
    EXPECT_EQ (countContaining (logger, "TracktionDeviceAdapter"), 1) << logger.lines.joinIntoString ("\n");
}

//==============================================================================
TEST (DeviceAdapterProbes, DeviceListsAndCapabilities)
{
    const InteractiveRun run;
    LUMORA_REQUIRE_INTERACTIVE (run);
    // The lists reported when no hardware device can be asked. They are also the expected fallback
    // for sizes in the last case below.
    const std::vector<double> defaultRates { 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0 };
    const std::vector<int> defaultSizes { 64, 128, 256, 512, 1024, 2048 };

    {
        // The engine's wave output "Out 1 + Out 2" is a name no device type lists.
        VirtualEngine v ({ outA() });
        Adapter adapter (*v.engine, &lumora::DefaultSettingsStore::shared());
        ASSERT_EQ (adapter.initialize (2, 2), Adapter::Success);
        const auto outputs = adapter.getAvailableOutputDevices();
        ASSERT_EQ (outputs.size(), 1u);
        EXPECT_EQ (outputs[0].name, "Out 1 + Out 2");
        EXPECT_TRUE (outputs[0].isDefault);
        EXPECT_EQ (outputs[0].numOutputChannels, 2);
        EXPECT_EQ (outputs[0].numInputChannels, 0);
        EXPECT_EQ (outputs[0].sampleRates, defaultRates);
        EXPECT_EQ (outputs[0].bufferSizes, defaultSizes);

        // Here the names come from the device type, not from the engine's wave outputs, so the
        // same device appears under its own name.
        const auto hardware = adapter.getAvailableHardwareOutputDevices();
        ASSERT_EQ (hardware.size(), 1u);
        EXPECT_EQ (hardware[0].name, "Virtual Out A");
        EXPECT_EQ (hardware[0].typeName, "Virtual");
        EXPECT_TRUE (hardware[0].isCurrent);

        // Offline the hardware list is empty although the virtual type still has its device.
        adapter.initializeOffline();
        EXPECT_TRUE (adapter.getAvailableHardwareOutputDevices().empty());
    }

    // A hardware device named like the engine's wave output is the one the probe asks.
    struct Case { const char* name; int outputs; int inputs; juce::Array<double> rates; juce::Array<int> sizes;
                  int probedOutputs; int hardwareOutputs; int hardwareInputs;
                  std::vector<double> keptRates; std::vector<int> keptSizes; std::vector<int> hardwareSizes; };
    // Reported outputs are limited to 1 to 32, so 40 becomes 32 and 0 becomes 1, while 0 inputs
    // stay 0. Of the rates, 384000 is dropped; of the sizes, 16 and 16384 are. When no size is
    // left, the output list stays empty but the hardware query returns the default sizes.
    const Case cases[] = {
        { "40 outputs", 40, 2, { 8000.0, 44100.0, 384000.0 }, { 16, 512, 16384 }, 32, 32, 2,
          { 8000.0, 44100.0 }, { 512 }, { 512 } },
        { "no channels", 0, 0, { 48000.0 }, { 256 }, 1, 1, 0, { 48000.0 }, { 256 }, { 256 } },
        { "no size in range", 2, 2, { 8000.0, 44100.0 }, { 16, 16384 }, 2, 2, 2, { 8000.0, 44100.0 }, {}, defaultSizes },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        VirtualDeviceSpec probed;
        probed.name = "Out 1 + Out 2";
        probed.numOutputs = c.outputs;
        probed.numInputs = c.inputs;
        probed.sampleRates = c.rates;
        probed.bufferSizes = c.sizes;
        // A comes first and is the one opened, so the second device is examined without being the
        // current one; the assertion below makes sure of that.
        VirtualEngine v ({ outA(), probed });
        Adapter adapter (*v.engine, &lumora::DefaultSettingsStore::shared());
        ASSERT_EQ (adapter.initialize (2, 2), Adapter::Success);
        ASSERT_EQ (v.openDeviceName(), "Virtual Out A");

        const auto outputs = adapter.getAvailableOutputDevices();
        ASSERT_EQ (outputs.size(), 1u);
        EXPECT_EQ (outputs[0].numOutputChannels, c.probedOutputs);
        EXPECT_EQ (outputs[0].sampleRates, c.keptRates);
        EXPECT_EQ (outputs[0].bufferSizes, c.keptSizes);

        // By id and by name: the record of the list.
        for (const auto& key : { outputs[0].deviceId, outputs[0].name })
        {
            const auto record = adapter.getOutputDeviceCapabilities (key);
            EXPECT_EQ (record.deviceId, outputs[0].deviceId);
            EXPECT_EQ (record.name, outputs[0].name);
            EXPECT_EQ (record.isDefault, outputs[0].isDefault);
            EXPECT_EQ (record.isEnabled, outputs[0].isEnabled);
            EXPECT_EQ (record.numOutputChannels, outputs[0].numOutputChannels);
            EXPECT_EQ (record.sampleRates, outputs[0].sampleRates);
            EXPECT_EQ (record.bufferSizes, outputs[0].bufferSizes);
        }

        // The hardware query takes the device's name directly. It agrees with the output list on
        // channels and rates, and differs only when no buffer size is in range.
        const auto hardware = adapter.getHardwareDeviceCapabilities ("Out 1 + Out 2");
        EXPECT_EQ (hardware.numOutputChannels, c.hardwareOutputs);
        EXPECT_EQ (hardware.numInputChannels, c.hardwareInputs);
        EXPECT_EQ (hardware.sampleRates, c.keptRates);
        EXPECT_EQ (hardware.bufferSizes, c.hardwareSizes);
    }
}
