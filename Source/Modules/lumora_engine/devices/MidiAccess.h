#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>
#include <memory>

// The program's only way to MIDI devices. With LUMORA_DISABLE_MIDI on, the
// lists are empty and opens give no device, and JUCE's MIDI layer (which
// starts the system MIDI client on its first use) is never asked. Program and
// engine code list and open MIDI devices only through these functions.

namespace lumora::engine
{
/** Whether MIDI is switched off for the life of the process: LUMORA_DISABLE_MIDI,
    trimmed, is "1", or "true" or "yes" in any letter case. Decided once, at the
    first call (thread-safe); changing the variable later has no effect. */
bool isLumoraMidiDisabled();

juce::Array<juce::MidiDeviceInfo> getAvailableMidiInputDevices();
juce::Array<juce::MidiDeviceInfo> getAvailableMidiOutputDevices();

/** The opened device, or null (always null while MIDI is switched off). */
std::unique_ptr<juce::MidiInput> openMidiInputDevice (const juce::String& identifier, juce::MidiInputCallback* callback);
std::unique_ptr<juce::MidiOutput> openMidiOutputDevice (const juce::String& identifier);

/** Opens a JUCE device manager's device for the channel counts from a saved
    device state (JUCE's "DEVICESETUP" element, or null), as
    juce::AudioDeviceManager::initialise does. JUCE's own restore of a saved
    state lists the MIDI devices, so while MIDI is switched off a saved state
    is applied through setAudioDeviceSetup from the element's attributes
    (device type, device names, rate, buffer size, channel bits; channels left
    to the default become the first ones of the counts) and taken as the
    explicit choice; its MIDI entries are left alone, and no device of another
    type or name is opened on the way. With selectDefaultDeviceOnFailure a
    saved device that cannot be opened falls back to the default device.
    Gives JUCE's error text, empty on success. The engine's device manager and
    the device adapter both restore through this. Message thread. */
juce::String restoreAudioDeviceState (juce::AudioDeviceManager& manager, int numInputChannels, int numOutputChannels,
                                      const juce::XmlElement* savedState, bool selectDefaultDeviceOnFailure);

namespace detail
{
/** The MIDI calls behind the wrappers: JUCE's own unless a test replaced them. */
struct MidiSystem
{
    std::function<juce::Array<juce::MidiDeviceInfo>()> listInputs, listOutputs;
    std::function<std::unique_ptr<juce::MidiInput> (const juce::String&, juce::MidiInputCallback*)> openInput;
    std::function<std::unique_ptr<juce::MidiOutput> (const juce::String&)> openOutput;
};

/** Replaces the MIDI calls (an empty member keeps JUCE's); for tests. */
void setMidiSystemForTesting (MidiSystem system);
} // namespace detail
} // namespace lumora::engine
