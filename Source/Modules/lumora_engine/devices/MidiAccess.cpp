#include "lumora_engine/devices/MidiAccess.h"

#include "lumora_engine/engine/EngineUtilities.h"

#include <mutex>

namespace lumora::engine
{
namespace
{
std::mutex systemLock;
detail::MidiSystem replacement;

detail::MidiSystem currentSystem()
{
    detail::MidiSystem system;
    {
        const std::lock_guard<std::mutex> guard (systemLock);
        system = replacement;
    }

    if (! system.listInputs)
        system.listInputs = [] { return juce::MidiInput::getAvailableDevices(); };
    if (! system.listOutputs)
        system.listOutputs = [] { return juce::MidiOutput::getAvailableDevices(); };
    if (! system.openInput)
        system.openInput = [] (const juce::String& id, juce::MidiInputCallback* cb) { return juce::MidiInput::openDevice (id, cb); };
    if (! system.openOutput)
        system.openOutput = [] (const juce::String& id) { return juce::MidiOutput::openDevice (id); };
    return system;
}

/** The JUCE device setup a saved "DEVICESETUP" element describes, read as
    JUCE's own restore reads it. */
juce::AudioDeviceManager::AudioDeviceSetup setupFromSavedState (const juce::XmlElement& xml)
{
    juce::AudioDeviceManager::AudioDeviceSetup setup;

    if (xml.getStringAttribute ("audioDeviceName").isNotEmpty())
    {
        setup.inputDeviceName = setup.outputDeviceName = xml.getStringAttribute ("audioDeviceName");
    }
    else
    {
        setup.inputDeviceName = xml.getStringAttribute ("audioInputDeviceName");
        setup.outputDeviceName = xml.getStringAttribute ("audioOutputDeviceName");
    }

    setup.bufferSize = xml.getIntAttribute ("audioDeviceBufferSize", setup.bufferSize);
    setup.sampleRate = xml.getDoubleAttribute ("audioDeviceRate", setup.sampleRate);
    setup.inputChannels.parseString (xml.getStringAttribute ("audioDeviceInChans", "11"), 2);
    setup.outputChannels.parseString (xml.getStringAttribute ("audioDeviceOutChans", "11"), 2);
    setup.useDefaultInputChannels = ! xml.hasAttribute ("audioDeviceInChans");
    setup.useDefaultOutputChannels = ! xml.hasAttribute ("audioDeviceOutChans");
    return setup;
}

/** The saved type when the manager has it, else the type that lists one of
    the saved device names, else empty (the manager keeps its own choice). */
juce::String deviceTypeFor (juce::AudioDeviceManager& manager, const juce::XmlElement& xml,
                            const juce::AudioDeviceManager::AudioDeviceSetup& setup)
{
    const auto& types = manager.getAvailableDeviceTypes();
    const auto saved = xml.getStringAttribute ("deviceType");

    for (auto* type : types)
        if (type->getTypeName() == saved)
            return saved;

    for (auto* type : types)
        if (type->getDeviceNames (true).contains (setup.inputDeviceName)
            || type->getDeviceNames (false).contains (setup.outputDeviceName))
            return type->getTypeName();

    return {};
}
} // namespace

bool isLumoraMidiDisabled()
{
    static const bool disabledByEnv = isTruthyEnvFlag ("LUMORA_DISABLE_MIDI");
    return disabledByEnv;
}

juce::Array<juce::MidiDeviceInfo> getAvailableMidiInputDevices()
{
    if (isLumoraMidiDisabled())
        return {};
    return currentSystem().listInputs();
}

juce::Array<juce::MidiDeviceInfo> getAvailableMidiOutputDevices()
{
    if (isLumoraMidiDisabled())
        return {};
    return currentSystem().listOutputs();
}

std::unique_ptr<juce::MidiInput> openMidiInputDevice (const juce::String& identifier, juce::MidiInputCallback* callback)
{
    if (isLumoraMidiDisabled())
        return {};
    return currentSystem().openInput (identifier, callback);
}

std::unique_ptr<juce::MidiOutput> openMidiOutputDevice (const juce::String& identifier)
{
    if (isLumoraMidiDisabled())
        return {};
    return currentSystem().openOutput (identifier);
}

juce::String restoreAudioDeviceState (juce::AudioDeviceManager& manager, int numInputChannels, int numOutputChannels,
                                      const juce::XmlElement* savedState, bool selectDefaultDeviceOnFailure)
{
    if (savedState == nullptr || ! savedState->hasTagName ("DEVICESETUP") || ! isLumoraMidiDisabled())
        return manager.initialise (numInputChannels, numOutputChannels, savedState, selectDefaultDeviceOnFailure);

    auto setup = setupFromSavedState (*savedState);

    // Channels left to the default are the first ones of the counts asked
    // for, as JUCE fills them in; spelled out here because the counts reach
    // the manager only through initialise, which is called without them below.
    if (setup.useDefaultInputChannels)
    {
        setup.inputChannels.clear();
        setup.inputChannels.setRange (0, std::max (0, numInputChannels), true);
        setup.useDefaultInputChannels = false;
    }

    if (setup.useDefaultOutputChannels)
    {
        setup.outputChannels.clear();
        setup.outputChannels.setRange (0, std::max (0, numOutputChannels), true);
        setup.useDefaultOutputChannels = false;
    }

    // A first initialise without device names and without channels opens
    // nothing; it only scans the types and settles on one, so that switching
    // to the saved type below does not open that type's default device first.
    juce::AudioDeviceManager::AudioDeviceSetup nothing;
    manager.initialise (0, 0, nullptr, false, {}, &nothing);

    if (const auto type = deviceTypeFor (manager, *savedState, setup);
        type.isNotEmpty() && type != manager.getCurrentAudioDeviceType())
        manager.setCurrentAudioDeviceType (type, false);

    // Taken as the user's explicit choice, as JUCE's own restore does.
    auto error = manager.setAudioDeviceSetup (setup, true);

    if (error.isNotEmpty() && selectDefaultDeviceOnFailure)
        error = manager.initialise (numInputChannels, numOutputChannels, nullptr, false);

    return error;
}

namespace detail
{
void setMidiSystemForTesting (MidiSystem system)
{
    const std::lock_guard<std::mutex> guard (systemLock);
    replacement = std::move (system);
}
} // namespace detail
} // namespace lumora::engine
