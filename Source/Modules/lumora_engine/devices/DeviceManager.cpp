/*
 * Connects the engine to the audio hardware through a juce::AudioDeviceManager, which exists only
 * when hardware access is allowed. initialise loads the channel masks and the saved device state,
 * opens the device and builds the wave device lists; later device changes arrive in
 * changeListenerCallback, which rebuilds the lists and stores the new state. In the audio callback
 * the active contexts fill the cleared output block and the optional global processor then works
 * over it. callbackLock keeps that callback apart from changes to the contexts, the processor and
 * the lists.
 */
#include "lumora_engine/devices/DeviceManager.h"

#include "lumora_engine/devices/AudioDeviceThreadMark.h"
#include "lumora_engine/devices/MidiAccess.h"

#include "lumora_engine/engine/Engine.h"
#include "lumora_engine/engine/EngineUtilities.h"
#include "lumora_engine/playback/EditPlaybackContext.h"

namespace lumora::engine
{
namespace
{
bool shouldTraceDeviceManager()
{
    return isTruthyEnvFlag ("LUMORA_TRACKTION_ENGINE_TRACE");
}

// The default masks enable channels 0 to 255. A channel from 256 up reads as disabled unless a
// stored mask sets its bit.
constexpr int maxChannelsInMasks = 256;
} // namespace

// Without hardware access audioDeviceManager stays null for the object's whole life, so each
// method that uses it has to test for that.
DeviceManager::DeviceManager (Engine& e, bool allowHardwareAccess)
    : engine (e), hardwareAccessAllowed (allowHardwareAccess)
{
    if (shouldTraceDeviceManager())
        writeEngineTraceLine (juce::String ("[TracktionEngine] DeviceManager::DeviceManager entry (hardware ")
                              + (hardwareAccessAllowed ? "enabled" : "disabled") + ")");

    resetChannelMasks();

    if (hardwareAccessAllowed)
    {
        audioDeviceManager = std::make_unique<juce::AudioDeviceManager>();

        if (shouldTraceDeviceManager())
            writeEngineTraceLine ("[TracktionEngine] TracktionEngineAudioDeviceManager ctor entry");

        audioDeviceManager->addChangeListener (this);

        // Whoever opens the device (this manager's initialise or the program's
        // device adapter), the engine's Edits play through it.
        audioDeviceManager->addAudioCallback (this);
        // Keeps initialise from registering the callback a second time and tells the destructor
        // that there is one to remove.
        callbackRegistered = true;
    }
}

// The listener goes first, so closing the device below cannot trigger another rebuild or overwrite
// the saved state. Removing the callback from an open device makes JUCE call audioDeviceStopped,
// which needs the global processor to exist still, so the processor is destroyed after that.
DeviceManager::~DeviceManager()
{
    if (audioDeviceManager != nullptr)
    {
        audioDeviceManager->removeChangeListener (this);

        if (callbackRegistered)
            audioDeviceManager->removeAudioCallback (this);

        audioDeviceManager->closeAudioDevice();
    }

    // Takes the processor out under the lock but destroys it after the lock is released, so its
    // destructor does not run while callbackLock is held.
    std::unique_ptr<juce::AudioProcessor> processor;

    {
        const juce::ScopedLock sl (callbackLock);
        std::swap (processor, globalOutputProcessor);
        activeContexts.clear();
    }

    processor.reset();
    waveOutputs.clear();
    waveInputs.clear();
    audioDeviceManager.reset();
}

// The two pairing masks have opposite senses: with both empty, outputs are joined in stereo pairs
// and inputs stay mono.
void DeviceManager::resetChannelMasks()
{
    monoChansOut.clear();
    stereoChansIn.clear();
    outEnabled.clear();
    inEnabled.clear();
    outEnabled.setRange (0, maxChannelsInMasks, true);
    inEnabled.setRange (0, maxChannelsInMasks, true);
}

void DeviceManager::loadChannelMasks()
{
    // Starting from the defaults means that settings with no stored masks leave a usable state and
    // not the previous contents.
    resetChannelMasks();

    if (auto xml = engine.getPropertyStorage().getXmlProperty (SettingID::deviceChannelMasks))
    {
        monoChansOut.parseString (xml->getStringAttribute ("monoChansOut"), 16);
        stereoChansIn.parseString (xml->getStringAttribute ("stereoChansIn"), 16);

        // Parsed only when present, because parsing an empty text clears the mask and would
        // disable every channel. For the pairing masks above, empty is the default anyway.
        if (xml->hasAttribute ("outEnabled"))
            outEnabled.parseString (xml->getStringAttribute ("outEnabled"), 16);

        if (xml->hasAttribute ("inEnabled"))
            inEnabled.parseString (xml->getStringAttribute ("inEnabled"), 16);
    }

    defaultWaveOutID = engine.getPropertyStorage().getProperty (SettingID::defaultWaveOutDevice).toString();
    defaultWaveInID = engine.getPropertyStorage().getProperty (SettingID::defaultWaveInDevice).toString();
}

// Masks are stored as hexadecimal text and must be read back with the same base: bits 2 and 4 make
// 4 + 16 = 20, written as "14".
void DeviceManager::saveChannelMasks()
{
    juce::XmlElement xml ("CHANNELMASKS");
    xml.setAttribute ("monoChansOut", monoChansOut.toString (16));
    xml.setAttribute ("stereoChansIn", stereoChansIn.toString (16));
    xml.setAttribute ("outEnabled", outEnabled.toString (16));
    xml.setAttribute ("inEnabled", inEnabled.toString (16));
    engine.getPropertyStorage().setXmlProperty (SettingID::deviceChannelMasks, xml);
}

void DeviceManager::initialise (int defaultNumInputChannelsToOpen, int defaultNumOutputChannelsToOpen)
{
    defaultNumInputs = std::max (0, defaultNumInputChannelsToOpen);
    defaultNumOutputs = std::max (0, defaultNumOutputChannelsToOpen);

    // Without hardware this still counts as initialised, with default masks and no wave devices;
    // the stored settings are neither read nor changed.
    if (audioDeviceManager == nullptr)
    {
        juce::Logger::writeToLog ("DeviceManager::loadSettings skipped (hardware disabled)");
        resetChannelMasks();
        initialised = true;
        return;
    }

    loadChannelMasks();

    const auto savedState = engine.getPropertyStorage().getXmlProperty (SettingID::audiosettings);
    // savedState may be null when nothing has been stored. An error is only logged, and the lists
    // are then built from whatever device is open, if there is one.
    const auto error = restoreAudioDeviceState (*audioDeviceManager, defaultNumInputs, defaultNumOutputs, savedState.get(), true);

    if (error.isNotEmpty())
        juce::Logger::writeToLog ("DeviceManager: " + error);

    if (! callbackRegistered)
    {
        audioDeviceManager->addAudioCallback (this);
        callbackRegistered = true;
    }

    // From here on changeListenerCallback stores the device state. Changes delivered earlier are
    // not stored, so they cannot replace the saved state before it has been read above.
    initialised = true;
    rebuildWaveDeviceLists();
}

void DeviceManager::closeDevices()
{
    if (audioDeviceManager == nullptr)
        return;

    // With the device closed there is no current device, so the rebuild leaves both lists empty
    // and destroys the wave devices handed out before.
    audioDeviceManager->closeAudioDevice();
    rebuildWaveDeviceLists();
}

void DeviceManager::dispatchPendingUpdates()
{
    if (audioDeviceManager == nullptr)
        return;

    // Delivers a queued change message at once, within this call. The rebuild that follows also
    // runs when no message was waiting.
    audioDeviceManager->dispatchPendingMessages();
    rebuildWaveDeviceLists();
}

void DeviceManager::changeListenerCallback (juce::ChangeBroadcaster*)
{
    rebuildWaveDeviceLists();

    if (audioDeviceManager != nullptr && initialised)
        if (auto xml = audioDeviceManager->createStateXml())
            engine.getPropertyStorage().setXmlProperty (SettingID::audiosettings, *xml);
}

// Builds both lists aside, then exchanges them under the lock. The old devices end up in the local
// vectors and are destroyed on return, after the lock is released, so pointers from the getters do
// not outlive a rebuild.
void DeviceManager::rebuildWaveDeviceLists()
{
    std::vector<std::unique_ptr<WaveOutputDevice>> outputs;
    std::vector<std::unique_ptr<WaveInputDevice>> inputs;
    auto* device = audioDeviceManager != nullptr ? audioDeviceManager->getCurrentAudioDevice() : nullptr;

    if (device != nullptr)
    {
        const auto outNames = device->getOutputChannelNames();

        for (int ch = 0; ch < outNames.size();)
        {
            // Outputs pair unless the mono bit of the first channel is set. With three names and
            // no bits set, channels 0 and 1 become "out_0" and channel 2, having no partner,
            // becomes "out_2".
            const bool pair = ch + 1 < outNames.size() && ! monoChansOut[ch];
            std::vector<int> channels { ch };
            auto name = outNames[ch];

            if (pair)
            {
                channels.push_back (ch + 1);
                name << " + " << outNames[ch + 1];
            }

            // The ID comes from the first channel's index, not from the device name, so a stored
            // default means a position on whichever device is open.
            auto d = std::make_unique<WaveOutputDevice> (*this, name, "out_" + juce::String (ch), channels);
            // The first channel's bit decides for the whole pair.
            d->setEnabled (outEnabled[ch]);
            outputs.push_back (std::move (d));
            ch += pair ? 2 : 1;
        }

        const auto inNames = device->getInputChannelNames();

        for (int ch = 0; ch < inNames.size();)
        {
            // Inputs pair only when the bit is set, the reverse of the output test.
            const bool pair = ch + 1 < inNames.size() && stereoChansIn[ch];
            std::vector<int> channels { ch };
            auto name = inNames[ch];

            if (pair)
            {
                channels.push_back (ch + 1);
                name << " + " << inNames[ch + 1];
            }

            auto d = std::make_unique<WaveInputDevice> (*this, name, "in_" + juce::String (ch), channels);
            d->setEnabled (inEnabled[ch]);
            inputs.push_back (std::move (d));
            ch += pair ? 2 : 1;
        }
    }

    {
        // The lock covers just the exchange of the vectors, which keeps the wait for the audio
        // callback short.
        const juce::ScopedLock sl (callbackLock);
        std::swap (outputs, waveOutputs);
        std::swap (inputs, waveInputs);
    }
}

// An index out of range gives null. The list keeps ownership, and the pointer is valid only until
// the next rebuild.
WaveOutputDevice* DeviceManager::getWaveOutDevice (int index) const noexcept
{
    return juce::isPositiveAndBelow (index, (int) waveOutputs.size()) ? waveOutputs[(size_t) index].get() : nullptr;
}

WaveInputDevice* DeviceManager::getWaveInDevice (int index) const noexcept
{
    return juce::isPositiveAndBelow (index, (int) waveInputs.size()) ? waveInputs[(size_t) index].get() : nullptr;
}

WaveOutputDevice* DeviceManager::findOutputDeviceForID (const juce::String& deviceID) const noexcept
{
    for (auto& d : waveOutputs)
        if (d->getDeviceID() == deviceID)
            return d.get();

    return nullptr;
}

WaveInputDevice* DeviceManager::findInputDeviceForID (const juce::String& deviceID) const noexcept
{
    for (auto& d : waveInputs)
        if (d->getDeviceID() == deviceID)
            return d.get();

    return nullptr;
}

// Falls back to the first output when the stored ID matches no current device, and gives null only
// when there are no outputs.
WaveOutputDevice* DeviceManager::getDefaultWaveOutDevice() const noexcept
{
    if (auto* d = findOutputDeviceForID (defaultWaveOutID))
        return d;

    return waveOutputs.empty() ? nullptr : waveOutputs.front().get();
}

// Reports the device really in use, which may differ from the stored choice: with "out_4" stored
// and only "out_0" and "out_2" present, it returns "out_0". The stored ID is returned only when
// the list is empty.
juce::String DeviceManager::getDefaultWaveOutDeviceID() const
{
    if (auto* d = getDefaultWaveOutDevice())
        return d->getDeviceID();

    return defaultWaveOutID;
}

// The ID is not checked against the current list, so a choice that is absent now takes effect once
// a device with that ID appears.
void DeviceManager::setDefaultWaveOutDevice (const juce::String& deviceID)
{
    defaultWaveOutID = deviceID;
    engine.getPropertyStorage().setProperty (SettingID::defaultWaveOutDevice, deviceID);
}

WaveInputDevice* DeviceManager::getDefaultWaveInDevice() const noexcept
{
    if (auto* d = findInputDeviceForID (defaultWaveInID))
        return d;

    return waveInputs.empty() ? nullptr : waveInputs.front().get();
}

juce::String DeviceManager::getDefaultWaveInDeviceID() const
{
    if (auto* d = getDefaultWaveInDevice())
        return d->getDeviceID();

    return defaultWaveInID;
}

void DeviceManager::setDefaultWaveInDevice (const juce::String& deviceID)
{
    defaultWaveInID = deviceID;
    engine.getPropertyStorage().setProperty (SettingID::defaultWaveInDevice, deviceID);
}

void DeviceManager::setDeviceOutChannelStereo (int channel, bool isStereoPair)
{
    // Clearing the lowest bit finds the even channel that starts the pair, so 3 becomes 2, and a
    // negative channel counts as 0. The queries round in the same way and must keep doing so.
    const int first = std::max (0, channel) & ~1;
    monoChansOut.setBit (first, ! isStereoPair);
    saveChannelMasks();
    // The new mask has an effect only through this rebuild, which replaces the input devices as
    // well as the outputs.
    rebuildWaveDeviceLists();
}

bool DeviceManager::isDeviceOutChannelStereo (int channel) const noexcept
{
    return ! monoChansOut[std::max (0, channel) & ~1];
}

void DeviceManager::setDeviceInChannelStereo (int channel, bool isStereoPair)
{
    const int first = std::max (0, channel) & ~1;
    stereoChansIn.setBit (first, isStereoPair);
    saveChannelMasks();
    rebuildWaveDeviceLists();
}

bool DeviceManager::isDeviceInChannelStereo (int channel) const noexcept
{
    return stereoChansIn[std::max (0, channel) & ~1];
}

//==============================================================================
void DeviceManager::setGlobalOutputAudioProcessor (std::unique_ptr<juce::AudioProcessor> processor)
{
    // The new processor is prepared before it is exchanged, while the callback can still use the
    // old one, so preparation does not take place under the lock. When the device is not running,
    // audioDeviceAboutToStart prepares it later.
    if (processor != nullptr && deviceRunning)
    {
        const int numOutputs = audioDeviceManager != nullptr && audioDeviceManager->getCurrentAudioDevice() != nullptr
                                   ? audioDeviceManager->getCurrentAudioDevice()->getActiveOutputChannels().countNumberOfSetBits()
                                   : 2;
        // Input and output counts are equal because the processor works in place on the output
        // channels.
        processor->setPlayConfigDetails (numOutputs, numOutputs, currentSampleRate.load(), currentBlockSize.load());
        processor->prepareToPlay (currentSampleRate.load(), currentBlockSize.load());
    }

    {
        const juce::ScopedLock sl (callbackLock);
        // After the exchange the parameter holds the old processor, which is released below and
        // destroyed outside the lock. Passing null just removes the current one.
        std::swap (processor, globalOutputProcessor);
    }

    if (processor != nullptr && deviceRunning)
        processor->releaseResources();
}

// Only the pointer is kept, and adding it twice has no effect. The owner must call removeContext
// before the context is destroyed.
void DeviceManager::addContext (EditPlaybackContext* context)
{
    const juce::ScopedLock sl (callbackLock);
    activeContexts.addIfNotAlreadyThere (context);
}

void DeviceManager::removeContext (EditPlaybackContext* context)
{
    // The audio callback holds this lock for a whole block, so once this returns no block is still
    // using the context and no later one will.
    const juce::ScopedLock sl (callbackLock);
    activeContexts.removeAllInstancesOf (context);
}

int DeviceManager::getNumActiveContexts() const
{
    const juce::ScopedLock sl (callbackLock);
    return activeContexts.size();
}

void DeviceManager::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    const juce::ScopedLock sl (callbackLock);
    currentSampleRate.store (device->getCurrentSampleRate());
    currentBlockSize.store (device->getCurrentBufferSizeSamples());

    if (globalOutputProcessor != nullptr)
    {
        const int numOutputs = device->getActiveOutputChannels().countNumberOfSetBits();
        globalOutputProcessor->setPlayConfigDetails (numOutputs, numOutputs, device->getCurrentSampleRate(), device->getCurrentBufferSizeSamples());
        globalOutputProcessor->prepareToPlay (device->getCurrentSampleRate(), device->getCurrentBufferSizeSamples());
    }

    // Reserves space ahead of time, so that modest amounts of MIDI from the processor need no
    // allocation inside the callback.
    processorMidi.ensureSize (2048);
    deviceRunning = true;
}

void DeviceManager::audioDeviceStopped()
{
    const juce::ScopedLock sl (callbackLock);

    if (globalOutputProcessor != nullptr)
        globalOutputProcessor->releaseResources();

    deviceRunning = false;
    // Without a reset the last smoothed load would go on being reported after the callbacks have
    // ended.
    cpuUsage.store (0.0);
}

void DeviceManager::audioDeviceIOCallbackWithContext (const float* const*, int,
                                                      float* const* outputChannelData, int numOutputChannels,
                                                      int numSamples, const juce::AudioIODeviceCallbackContext&)
{
    // Set before anything else, so the contexts and the processor called below also see the thread
    // as an audio device thread.
    const ScopedAudioDeviceThreadMark audioThreadMark;
    // Taken before the lock, so time spent waiting for it counts towards the measured load.
    const auto startTicks = juce::Time::getHighResolutionTicks();
    const juce::ScopedLock sl (callbackLock);

    // Clearing first gives silence when there is no context, whatever the device buffers held
    // before.
    for (int ch = 0; ch < numOutputChannels; ++ch)
        if (outputChannelData[ch] != nullptr)
            juce::FloatVectorOperations::clear (outputChannelData[ch], numSamples);

    for (auto* context : activeContexts)
        context->fillNextAudioBlock (outputChannelData, numOutputChannels, numSamples);

    if (globalOutputProcessor != nullptr && numOutputChannels > 0)
    {
        // Points the buffer at the device's own channels, so the processor changes the output
        // directly with no copying.
        processorBuffer.setDataToReferTo (outputChannelData, numOutputChannels, numSamples);
        processorMidi.clear();
        globalOutputProcessor->processBlock (processorBuffer, processorMidi);
    }

    const auto rate = currentSampleRate.load();

    // Both tests protect the division below from a zero block time or rate.
    if (rate > 0.0 && numSamples > 0)
    {
        const double elapsed = juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - startTicks);
        const double blockTime = numSamples / rate;
        const double usage = juce::jlimit (0.0, 1.0, elapsed / blockTime);
        const double previous = cpuUsage.load (std::memory_order_relaxed);
        // Moves a fifth of the way to the new value to smooth out single slow blocks. 512 samples
        // at 48000 Hz last about 10.67 ms; taking 5.33 ms of that is a usage of 0.5, which moves a
        // previous 0.3 to 0.34. A block that overruns its time counts as 1.
        cpuUsage.store (previous + 0.2 * (usage - previous), std::memory_order_relaxed);
    }
}
} // namespace lumora::engine
