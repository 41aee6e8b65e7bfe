#pragma once

#include "lumora_engine/devices/WaveDevices.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace lumora::engine
{
class Engine;
class EditPlaybackContext;

/** The engine's audio devices.

    Built with a hardware-access flag that stays fixed for the manager's life.
    With the flag on it owns a juce::AudioDeviceManager, listens to its changes
    and is its audio callback from construction on. With the flag off there is no
    JUCE device manager at all: initialise() only resets the channel masks and
    every other operation behaves as if no device were open.

    Wave output and input devices are made from the open hardware device's
    channels: a stereo pair per two channels unless the first channel of the
    pair is marked mono. The audio callback clears the outputs, adds the active
    playback contexts' audio and then runs the global output processor. */
class DeviceManager : private juce::ChangeListener,
                      private juce::AudioIODeviceCallback
{
public:
    DeviceManager (Engine&, bool allowHardwareAccess);
    ~DeviceManager() override;

    bool isHardwareAccessAllowed() const noexcept           { return hardwareAccessAllowed; }

    /** The JUCE device manager; null when hardware access is not allowed. */
    juce::AudioDeviceManager* getAudioDeviceManager() const noexcept    { return audioDeviceManager.get(); }

    /** Opens the devices (hardware form) from the stored settings, with these
        channel counts when nothing is stored. Without hardware access it writes
        "DeviceManager::loadSettings skipped (hardware disabled)" to the log and
        resets the channel masks. Calling it again is harmless. */
    void initialise (int defaultNumInputChannelsToOpen = 512, int defaultNumOutputChannelsToOpen = 512);

    bool isInitialised() const noexcept                     { return initialised; }
    int getDefaultNumInputChannelsToOpen() const noexcept   { return defaultNumInputs; }
    int getDefaultNumOutputChannelsToOpen() const noexcept  { return defaultNumOutputs; }

    /** Closes the hardware device; nothing happens without one. */
    void closeDevices();

    /** Rebuilds the wave device lists now instead of on the next change message. */
    void dispatchPendingUpdates();

    //==============================================================================
    int getNumWaveOutDevices() const noexcept               { return (int) waveOutputs.size(); }
    WaveOutputDevice* getWaveOutDevice (int index) const noexcept;
    int getNumWaveInDevices() const noexcept                { return (int) waveInputs.size(); }
    WaveInputDevice* getWaveInDevice (int index) const noexcept;

    WaveOutputDevice* getDefaultWaveOutDevice() const noexcept;
    juce::String getDefaultWaveOutDeviceID() const;
    void setDefaultWaveOutDevice (const juce::String& deviceID);

    WaveInputDevice* getDefaultWaveInDevice() const noexcept;
    juce::String getDefaultWaveInDeviceID() const;
    void setDefaultWaveInDevice (const juce::String& deviceID);

    WaveOutputDevice* findOutputDeviceForID (const juce::String& deviceID) const noexcept;
    WaveInputDevice* findInputDeviceForID (const juce::String& deviceID) const noexcept;

    /** Marks the pair starting at channel (rounded down to even) as a stereo
        pair or as two mono channels. */
    void setDeviceOutChannelStereo (int channel, bool isStereoPair);
    bool isDeviceOutChannelStereo (int channel) const noexcept;
    void setDeviceInChannelStereo (int channel, bool isStereoPair);
    bool isDeviceInChannelStereo (int channel) const noexcept;

    /** The channel masks: mono output pairs, stereo input pairs, enabled outputs
        and enabled inputs (bits over channel indices). */
    juce::BigInteger getMonoOutChannels() const             { return monoChansOut; }
    juce::BigInteger getStereoInChannels() const            { return stereoChansIn; }
    juce::BigInteger getEnabledOutChannels() const          { return outEnabled; }
    juce::BigInteger getEnabledInChannels() const           { return inEnabled; }

    //==============================================================================
    /** The share of the block time spent in the audio callback, 0 .. 1. */
    double getCpuUsage() const noexcept                     { return cpuUsage.load (std::memory_order_relaxed); }

    double getSampleRate() const noexcept                   { return currentSampleRate.load(); }
    int getBlockSize() const noexcept                       { return currentBlockSize.load(); }

    /** Held while the audio callback runs. */
    juce::CriticalSection& getAudioCallbackLock() noexcept  { return callbackLock; }

    /** One processor applied to the device outputs after the engine's audio,
        owned by the manager and swapped under the callback lock. It is prepared
        when a device starts (or at once when one runs) and released when the
        device stops or the processor is replaced. */
    void setGlobalOutputAudioProcessor (std::unique_ptr<juce::AudioProcessor> processor);
    juce::AudioProcessor* getGlobalOutputAudioProcessor() const noexcept { return globalOutputProcessor.get(); }

    /** Playback contexts whose audio the callback renders. */
    void addContext (EditPlaybackContext*);
    void removeContext (EditPlaybackContext*);
    int getNumActiveContexts() const;

private:
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void audioDeviceIOCallbackWithContext (const float* const* inputChannelData, int numInputChannels,
                                           float* const* outputChannelData, int numOutputChannels,
                                           int numSamples, const juce::AudioIODeviceCallbackContext&) override;
    void audioDeviceAboutToStart (juce::AudioIODevice*) override;
    void audioDeviceStopped() override;

    void resetChannelMasks();
    void rebuildWaveDeviceLists();
    void saveChannelMasks();
    void loadChannelMasks();

    Engine& engine;
    const bool hardwareAccessAllowed;
    std::unique_ptr<juce::AudioDeviceManager> audioDeviceManager;
    bool initialised = false;
    bool callbackRegistered = false;
    int defaultNumInputs = 0, defaultNumOutputs = 0;

    juce::BigInteger monoChansOut, stereoChansIn, outEnabled, inEnabled;
    std::vector<std::unique_ptr<WaveOutputDevice>> waveOutputs;
    std::vector<std::unique_ptr<WaveInputDevice>> waveInputs;
    juce::String defaultWaveOutID, defaultWaveInID;

    juce::CriticalSection callbackLock;
    std::unique_ptr<juce::AudioProcessor> globalOutputProcessor;
    juce::AudioBuffer<float> processorBuffer;
    juce::MidiBuffer processorMidi;
    juce::Array<EditPlaybackContext*> activeContexts;

    std::atomic<double> cpuUsage { 0.0 };
    std::atomic<double> currentSampleRate { 0.0 };
    std::atomic<int> currentBlockSize { 0 };
    bool deviceRunning = false;
};
} // namespace lumora::engine
