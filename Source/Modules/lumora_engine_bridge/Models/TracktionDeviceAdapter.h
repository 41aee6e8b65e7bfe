#pragma once

#include "lumora_core/utils/TypedCallbackList.h"
#include "lumora_engine/engine/Engine.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace lumora
{
class ISettingsStore;
}

namespace lumora::engine
{
class DeviceManager;
}

/** The program's one point of contact with the audio hardware: it sits over
    the engine's device manager and the juce::AudioDeviceManager that manager
    holds (none when the engine was made without hardware access), and reports
    failure through an ErrorCode and a last-error text written for the user.

    Three states: uninitialised; hardware (a device manager opened without
    error, the adapter listens to its change messages); offline (no hardware
    is touched: render contexts, batches and headless runs). The window's
    adapter restores the device saved in the settings store under
    "audioDeviceState" and stores the chosen one again.

    Called on the message thread (or the thread that stands in for it in runs
    without a window); the inline readers and isInitialized/isOfflineMode may
    be read from any thread. The audio thread never calls the adapter. */
class TracktionDeviceAdapter : public juce::ChangeListener
{
public:
    /** The settings key of the saved device state (JUCE's "DEVICESETUP" XML). */
    static constexpr const char* kAudioDeviceStateKey = "audioDeviceState";

    /** The result of the adapter's operations. */
    enum ErrorCode : std::int32_t
    {
        Success = 0,
        DeviceNotFound = 1,
        UnsupportedConfiguration = 2,
        InitializationFailed = 3,
        TracktionEngineError = 4,
        InvalidParameter = 5
    };

    /** What the device runs at, as the status bar and the settings show it.
        Offline or uninitialised every figure is 0 and every text empty. */
    struct AudioDeviceStatus
    {
        bool isInitialized = false;
        bool isActive = false;
        juce::String outputDeviceId;
        juce::String inputDeviceId;
        double sampleRate = 0.0;
        std::int32_t bufferSize = 0;
        std::int32_t numInputChannels = 0;
        std::int32_t numOutputChannels = 0;
        std::int32_t inputLatencySamples = 0;
        std::int32_t outputLatencySamples = 0;
        double latencyMs = 0.0;
        juce::String hardwareDeviceName;
        double cpuUsage = 0.0;
        juce::String errorMessage;
    };

    enum class DeviceDirection
    {
        Input = 0,
        Output = 1
    };

    /** One audio device with what it can do. Rates are kept from 20 to
        192000 Hz, buffer sizes from 32 to 8192 samples, in the device's order. */
    struct DeviceInfo
    {
        juce::String deviceId;
        juce::String name;
        bool isDefault = false;
        bool isEnabled = false;
        std::int32_t numInputChannels = 0;
        std::int32_t numOutputChannels = 0;
        std::vector<double> sampleRates;
        std::vector<std::int32_t> bufferSizes;
    };

    /** One output device of the current hardware device type. */
    struct HardwareDeviceInfo
    {
        juce::String name;
        juce::String typeName;
        bool isCurrent = false;
    };

    /** Touches no hardware. The store is not owned and may hold no user
        settings (then nothing is restored or saved). */
    TracktionDeviceAdapter (lumora::engine::Engine& engine, lumora::ISettingsStore* settingsStore);

    /** Stops listening to the device manager first (under the message-manager
        lock when the removal on the message thread timed out), then shuts the
        adapter down when it is initialised. */
    ~TracktionDeviceAdapter() override;

    TracktionDeviceAdapter (const TracktionDeviceAdapter&) = delete;
    TracktionDeviceAdapter& operator= (const TracktionDeviceAdapter&) = delete;

    /** "Success", "Device Not Found", "Unsupported Configuration",
        "Initialization Failed", "Tracktion Engine Error", "Invalid Parameter". */
    static juce::String errorCodeToString (ErrorCode code);

    /** Opens the audio device for the channel counts, restoring the saved one.
        Already on hardware: Success, nothing changes. A headless process
        (lumora::environment::isHeadlessProcess()) goes offline and gives
        DeviceNotFound; an engine without a JUCE device manager goes offline and
        gives Success. A device manager that reports an error gives
        InitializationFailed and the adapter stays uninitialised. A saved device
        that is gone still gives Success with the device JUCE fell back to, and
        the status's errorMessage names both. An offline adapter starts over. */
    ErrorCode initialize (int numInputChannels, int numOutputChannels);

    /** Initialised without hardware. An adapter already initialised only gets
        the offline mark (no notification; an open device stays open). */
    void initializeOffline();

    /** Stores the device state, stops listening and closes the devices (not
        when offline), leaves the initialised state and tells the listeners.
        Nothing happens on an uninitialised adapter. */
    void shutdown();

    //==============================================================================
    /** Switches the hardware output device of the current type; the setup
        becomes the chosen one and is stored. Refused while any Edit of the
        engine renders. */
    ErrorCode setHardwareOutputDevice (const juce::String& deviceName);

    /** Switches the hardware device type (JUCE opens that type's device). */
    ErrorCode setDeviceType (const juce::String& typeName);

    /** Makes the engine wave output device with this id the default one. */
    ErrorCode setOutputDevice (const juce::String& deviceId);

    /** Applies the rate and reads it back (a difference of up to 1 Hz counts
        as taken). The chosen setup, and so the stored state, keeps its rate. */
    ErrorCode applySampleRate (double sampleRate);

    /** Applies the buffer size and reads it back (it must match exactly). */
    ErrorCode applyBufferSize (int bufferSize);

    //==============================================================================
    /** The engine's wave devices with what their hardware device can do; empty
        when not initialised. */
    std::vector<DeviceInfo> getAvailableOutputDevices() const;
    std::vector<DeviceInfo> getAvailableInputDevices() const;

    /** The engine wave output device whose id, or else name, is the key; the
        empty record when none matches or when not initialised. */
    DeviceInfo getOutputDeviceCapabilities (const juce::String& idOrName) const;

    /** The output devices of the current hardware device type; empty offline,
        uninitialised or without a JUCE device manager. */
    std::vector<HardwareDeviceInfo> getAvailableHardwareOutputDevices() const;

    /** What the named output device of the current type can do, with the
        default rates and sizes where it offers none. */
    DeviceInfo getHardwareDeviceCapabilities (const juce::String& deviceName) const;

    //==============================================================================
    /** A copy of the status; on the message thread refreshed first when it is
        older than 250 ms. The empty record when not initialised. */
    AudioDeviceStatus getDeviceStatus() const;

    /** Recomputes the cached status now. */
    void updateDeviceStatus() const;

    /** Initialised, and the status is active with a positive rate and size. */
    bool areDevicesActive() const;

    /** The output device of the current setup, else the open device, else
        "No Device" (also offline and uninitialised). */
    juce::String getHardwareDeviceName() const;

    /** The text of the last failure (the status reports it as errorMessage). */
    juce::String getLastError() const;

    /** Stores the text that the status reports as errorMessage. */
    void setErrorMessage (const juce::String& message) const;

    /** Tells the listeners on the message thread (or the headless message
        thread), waiting at most 500 ms for it. */
    void broadcastChange();

    //==============================================================================
    bool isInitialized() const noexcept   { return initialized.load (std::memory_order_acquire); }
    bool isOfflineMode() const noexcept   { return offlineMode.load (std::memory_order_acquire); }

    /** 0 when not initialised; the open device's figure; else 44100 / 256. */
    double getCurrentSampleRate() const;
    int getCurrentBufferSize() const;

    /** 0 when not initialised; else the engine's CPU figure in single precision. */
    float getCpuUsage() const;

    /** 0 when not initialised, offline or without an open device. */
    int getInputLatencySamples() const;
    int getOutputLatencySamples() const;

    lumora::engine::Engine& getEngine() const noexcept { return engine; }

    /** Told after every change of the adapter's device state. */
    TypedCallbackList<> deviceChangeCallbacks;

    /** Reacts to the JUCE device manager's change messages: a device that went
        away is reported once, a device change is logged. */
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

private:
    juce::AudioDeviceManager* getAudioDeviceManager() const;
    std::unique_ptr<juce::XmlElement> loadSavedDeviceState() const;
    void saveDeviceState();
    void unregisterFromAudioDeviceManagerChanges();
    void applyStereoPairRule();
    void dispatchPendingDeviceUpdates();
    void refreshAndNotifyAfterDispatch();
    ErrorCode fail (ErrorCode code, const juce::String& message) const;
    void clearLastError() const { setErrorMessage ({}); }
    DeviceInfo probeDeviceCapabilities (const juce::String& deviceId, const juce::String& name,
                                        bool isDefault, bool isEnabled, DeviceDirection direction) const;
    juce::AudioIODeviceType* getCurrentDeviceType() const;
    juce::AudioIODevice* getOpenDevice() const;
    std::vector<DeviceInfo> listWaveDevices (DeviceDirection direction) const;

    /** The refusals shared by the switches, in their order, clearing the last
        error once the argument has passed; Success when allowed. A hardware
        switch is also refused while an Edit renders and without a JUCE
        device manager. */
    ErrorCode checkSwitchAllowed (const juce::String& what, const juce::String& argument,
                                  const juce::String& emptyArgumentText, bool isHardwareSwitch) const;
    ErrorCode completeDeviceSwitch();

    using SetupChange = std::function<void (juce::AudioDeviceManager::AudioDeviceSetup&)>;
    using ReadBack = std::function<juce::String (juce::AudioIODevice*)>;

    /** Applies a rate or size change (not as the chosen setup) and reads it
        back: ReadBack gives the mismatch text, empty when the device took it. */
    ErrorCode applySetupChange (const SetupChange& change, const juce::String& failurePrefix, const ReadBack& readBack);
    void rescanIfDue (juce::AudioIODeviceType& type) const;

    lumora::ISettingsStore* settingsStore;
    lumora::engine::Engine& engine;
    lumora::engine::DeviceManager& deviceManager;

    std::atomic<bool> initialized { false };
    mutable juce::String lastError;
    mutable std::mutex statusLock;
    mutable AudioDeviceStatus cachedStatus;
    mutable std::int64_t statusTimestampMs = 0;
    std::atomic<bool> offlineMode { false };
    std::atomic<bool> registeredForDeviceChanges { false };
    mutable std::uint32_t lastDeviceScanMs = 0;
    juce::String lastKnownDeviceName;

    // The adapter's own dispatch of the device manager's pending change
    // message delivers it here at once; the operation refreshes and notifies
    // itself, so the message only tracks the device name then.
    bool dispatchingOwnUpdates = false;
    bool changeSeenWhileDispatching = false;

    // Set when the listener removal on the message thread timed out while a
    // message manager existed: the destructor removes it under the lock.
    bool removalPending = false;
};
