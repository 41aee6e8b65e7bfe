/*
 * Checks the environment switch that turns MIDI off, and the restoring of a saved audio device
 * with the switch set and unset. A parent test goes through the values and starts its ChildEntry
 * test in a new process for each, and the child does the real checking. CountingMidiSystem takes
 * the place of the system's MIDI calls, and FakeType and FakeDevice that of an audio driver, so
 * the results rest on counters and recorded settings instead of hardware.
 */
#include <gtest/gtest.h>

#include "Support/EngineTestSupport.h"
#include "Support/SandboxedChildProcess.h"
#include "lumora_engine/devices/MidiAccess.h"

// The MIDI-off switch is decided once per process: each value runs in a child
// of its own. The MIDI calls behind the wrappers are replaced by a counting
// stand-in with one device of each kind, so that "passed on" and "never asked"
// are both visible on a machine without MIDI hardware.

namespace
{
namespace te = lumora::engine;

// The functions that make() returns capture this object, so it must outlive their installation as
// the MIDI system.
struct CountingMidiSystem
{
    // Input and output calls share a counter, so asking once for both kinds adds 2.
    int lists = 0, opens = 0;

    te::detail::MidiSystem make()
    {
        te::detail::MidiSystem system;
        system.listInputs = [this] { ++lists; juce::Array<juce::MidiDeviceInfo> devices; devices.add (juce::MidiDeviceInfo ("Keys", "in-1")); return devices; };
        system.listOutputs = [this] { ++lists; juce::Array<juce::MidiDeviceInfo> devices; devices.add (juce::MidiDeviceInfo ("Synth", "out-1")); return devices; };
        // Returns null even when the call is passed on, so only the counter tells a refused open
        // from one that reached the system.
        system.openInput = [this] (const juce::String&, juce::MidiInputCallback*) { ++opens; return std::unique_ptr<juce::MidiInput>(); };
        system.openOutput = [this] (const juce::String&) { ++opens; return std::unique_ptr<juce::MidiOutput>(); };
        return system;
    }
};
} // namespace

TEST (MidiSwitch, TruthyValuesEmptyTheListsAndRefuseOpensForTheWholeProcess)
{
    // A null value stands for a variable that is not set. The first two cases also cover
    // surrounding blanks and letter case.
    struct Case { const char* value; bool off; };
    const Case cases[] = { { " Yes ", true }, { "TRUE", true }, { "1", true },
                           { "0", false }, { "false", false }, { nullptr, false } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.value != nullptr ? c.value : "(unset)");
        lumora::test::TempFolder folder;
        // The expected outcome travels in a variable of its own, so the child does not have to
        // interpret the switch value a second time.
        LUMORA_EXPECT_CHILD_PASSES ("MidiSwitch.ChildEntry_Lists", folder.get(),
                                    { { "LUMORA_DISABLE_MIDI", c.value }, { "LUMORA_TEST_EXPECT_MIDI_OFF", c.off ? "1" : "0" } });
    }
}

TEST (MidiSwitch, ChildEntry_Lists)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    const bool expectOff = juce::SystemStats::getEnvironmentVariable ("LUMORA_TEST_EXPECT_MIDI_OFF", {}) == "1";

    CountingMidiSystem counting;
    // Installed before the first list call, so that every call made by the checks is counted.
    te::detail::setMidiSystemForTesting (counting.make());

    // One round makes two list calls and two opens. With MIDI on, the list counter therefore reads
    // 2 after the first round and 4 after the second; with MIDI off it stays at 0.
    const auto check = [&]
    {
        const int expectedDevices = expectOff ? 0 : 1;
        EXPECT_EQ (te::isLumoraMidiDisabled(), expectOff);
        EXPECT_EQ (te::getAvailableMidiInputDevices().size(), expectedDevices);
        EXPECT_EQ (te::getAvailableMidiOutputDevices().size(), expectedDevices);
        // Null in both modes, because the counting system opens nothing; the opens counter checked
        // later makes the difference.
        EXPECT_EQ (te::openMidiInputDevice ("in-1", nullptr), nullptr);
        EXPECT_EQ (te::openMidiOutputDevice ("out-1"), nullptr);
    };

    check();
    EXPECT_EQ (counting.lists, expectOff ? 0 : 2);
    EXPECT_EQ (counting.opens, expectOff ? 0 : 2);

    // Changing the variable after the first list call changes nothing.
    const lumora::test::ScopedEnv flipped ("LUMORA_DISABLE_MIDI", expectOff ? "0" : "1");
    // The variable now says the opposite, yet the same expectations must hold, as the decision has
    // already been taken in this process.
    check();
    EXPECT_EQ (counting.lists, expectOff ? 0 : 4);

    // Removes the functions that point at counting before it goes out of scope.
    te::detail::setMidiSystemForTesting ({});
}

//==============================================================================
namespace
{
/** A device that opens with whatever it is asked for. */
struct FakeDevice final : juce::AudioIODevice
{
    FakeDevice (const juce::String& deviceName, const juce::String& type) : juce::AudioIODevice (deviceName, type) {}
    juce::StringArray getOutputChannelNames() override          { return { "L", "R" }; }
    juce::StringArray getInputChannelNames() override           { return { "In L", "In R" }; }
    juce::Array<double> getAvailableSampleRates() override      { return { 44100.0, 48000.0 }; }
    juce::Array<int> getAvailableBufferSizes() override         { return { 128, 256, 512 }; }
    int getDefaultBufferSize() override                         { return 512; }
    // Keeps the request unchanged and reports it back through the getters, so a test can see which
    // settings reached the device. An empty string is JUCE's sign of success.
    juce::String open (const juce::BigInteger& ins, const juce::BigInteger& outs, double sampleRate, int bufferSize) override
    {
        inputs = ins; outputs = outs; rate = sampleRate; buffer = bufferSize; opened = true;
        return {};
    }
    void close() override                                       { opened = false; }
    bool isOpen() override                                      { return opened; }
    void start (juce::AudioIODeviceCallback*) override          { playing = true; }
    void stop() override                                        { playing = false; }
    bool isPlaying() override                                   { return playing; }
    juce::String getLastError() override                        { return {}; }
    int getCurrentBufferSizeSamples() override                  { return buffer; }
    double getCurrentSampleRate() override                      { return rate; }
    int getCurrentBitDepth() override                           { return 32; }
    juce::BigInteger getActiveOutputChannels() const override   { return outputs; }
    juce::BigInteger getActiveInputChannels() const override    { return inputs; }
    int getOutputLatencyInSamples() override                    { return 0; }
    int getInputLatencyInSamples() override                     { return 0; }

    juce::BigInteger inputs, outputs;
    double rate = 0.0;
    int buffer = 0;
    bool opened = false, playing = false;
};

/** A device type of two devices, "<type> A" and "<type> B", that counts the devices it makes. */
struct FakeType final : juce::AudioIODeviceType
{
    // The counter belongs to the test and is held by reference, so it must outlive the type.
    // Several types can share one.
    FakeType (const juce::String& nameOfType, int& madeCounter) : juce::AudioIODeviceType (nameOfType), made (madeCounter) {}
    // Nothing to scan, since the names are derived from the type name.
    void scanForDevices() override {}
    juce::StringArray getDeviceNames (bool) const override      { return { getTypeName() + " A", getTypeName() + " B" }; }
    // Index 0 makes "<type> A" the default, which is why a missing "Two Gone" falls back to "Two
    // A".
    int getDefaultDeviceIndex (bool) const override             { return 0; }
    // Gives -1 for a device whose name is not in the list.
    int getIndexOfDevice (juce::AudioIODevice* d, bool) const override { return getDeviceNames (false).indexOf (d->getName()); }
    bool hasSeparateInputsAndOutputs() const override           { return true; }
    // The output name takes precedence and the input name is used only when there is no output.
    // The caller takes ownership of the returned device.
    juce::AudioIODevice* createDevice (const juce::String& out, const juce::String& in) override
    {
        ++made;
        return new FakeDevice (out.isNotEmpty() ? out : in, getTypeName());
    }
    int& made;
};
} // namespace

TEST (SavedDeviceState, IsRestoredWithoutJucesMidiPathWhileMidiIsOff)
{
    // The cast gives both entries the same type, without which the element type of the list could
    // not be deduced.
    for (const char* value : { "1", static_cast<const char*> (nullptr) })
    {
        SCOPED_TRACE (value != nullptr ? value : "(unset)");
        lumora::test::TempFolder folder;
        LUMORA_EXPECT_CHILD_PASSES ("SavedDeviceState.ChildEntry_Restore", folder.get(),
                                    { { "LUMORA_DISABLE_MIDI", value } });
    }
}

TEST (SavedDeviceState, ChildEntry_Restore)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    const bool midiOff = te::isLumoraMidiDisabled();

    // A null opened means that the restore must fail: an error text and no current device.
    struct Case { const char* name; const char* type; const char* device; bool fallBack; const char* opened; int made; };
    const Case cases[] = {
        { "saved type and device", "Two", "Two B", true, "Two B", 1 },
        { "saved device gone, default taken", "Two", "Two Gone", true, "Two A", 1 },
        { "saved device gone, no fallback", "Two", "Two Gone", false, nullptr, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Declared before the manager, because the types owned by the manager refer to it until
        // they are destroyed.
        int made = 0;
        juce::AudioDeviceManager manager;
        // "Two" is registered second, so ending up on it shows that the saved type was followed
        // and not simply the first one available.
        manager.addAudioDeviceType (std::make_unique<FakeType> ("One", made));
        manager.addAudioDeviceType (std::make_unique<FakeType> ("Two", made));

        juce::XmlElement saved ("DEVICESETUP");
        saved.setAttribute ("deviceType", c.type);
        saved.setAttribute ("audioDeviceName", c.device);
        saved.setAttribute ("audioDeviceRate", 48000.0);
        saved.setAttribute ("audioDeviceBufferSize", 256);
        // A bit mask written as text: "11" sets two bits, which gives the two active outputs
        // expected below.
        saved.setAttribute ("audioDeviceOutChans", "11");

        // Asks for no inputs and up to two outputs. The last argument decides whether a missing
        // device may be replaced by the default one.
        const auto error = te::restoreAudioDeviceState (manager, 0, 2, &saved, c.fallBack);
        auto* device = manager.getCurrentAudioDevice();

        if (c.opened == nullptr)
        {
            EXPECT_TRUE (error.isNotEmpty());
            EXPECT_EQ (device, nullptr);
            continue;
        }

        EXPECT_TRUE (error.isEmpty()) << error;
        ASSERT_NE (device, nullptr);
        EXPECT_EQ (device->getName(), c.opened);
        EXPECT_EQ (manager.getCurrentAudioDeviceType(), "Two");
        // Rate, buffer size and channels are compared only when the saved device itself was
        // opened. For a default device taken in its place, just the name and type are checked.
        if (juce::String (c.opened) == c.device)
        {
            EXPECT_DOUBLE_EQ (device->getCurrentSampleRate(), 48000.0);
            EXPECT_EQ (device->getCurrentBufferSizeSamples(), 256);
            EXPECT_EQ (device->getActiveOutputChannels().countNumberOfSetBits(), 2);

            // The restored device is recorded as the explicit choice either way.
            const auto state = manager.createStateXml();
            ASSERT_NE (state, nullptr);
            EXPECT_EQ (state->getStringAttribute ("audioOutputDeviceName"), c.opened);
        }

        // JUCE's own restore makes probe devices on the way; the MIDI-free one
        // makes only the device it opens.
        if (midiOff)
        {
            EXPECT_EQ (made, c.made);
        }
    }
}
