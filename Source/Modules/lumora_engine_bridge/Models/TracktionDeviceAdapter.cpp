/*
 * Opens, switches and describes audio devices for the engine and keeps a cached status for other
 * threads to read. Initialisation restores the saved setup or, in a headless process or without a
 * device manager, enters an offline mode that counts as initialised but refuses device switches.
 * Hardware changes refuse early, alter the setup, take the pending change message, refresh the
 * status, save and then notify. That message arrives in changeListenerCallback, where a flag keeps
 * listeners from being notified twice. statusLock guards the cached status and the last error and
 * is released before listeners are called.
 */
#include "lumora_engine_bridge/Models/TracktionDeviceAdapter.h"

#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_core/utils/ISettingsStore.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/MessageThreadInvoker.h"
#include "lumora_engine/devices/DeviceManager.h"
#include "lumora_engine/devices/MidiAccess.h"
#include "lumora_engine/edit/ActiveEdits.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr int kNotifyTimeoutMs = 500;
constexpr int kListenerRemovalTimeoutMs = 200;
// Age after which getDeviceStatus rebuilds the status when called on the message thread.
constexpr std::int64_t kStatusRefreshIntervalMs = 250;
constexpr std::uint32_t kRescanIntervalMs = 2000;

// Used when no device could be created for a query or, in getHardwareDeviceCapabilities, when none
// of its rates was in range. The sizes below serve the same way.
const double kDefaultSampleRates[] = { 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0 };
const int kDefaultBufferSizes[] = { 64, 128, 256, 512, 1024, 2048 };

std::int64_t nowMs()
{
    return juce::Time::currentTimeMillis();
}

bool isMessageThread()
{
    // getInstance would create a message manager and make the calling thread its message thread,
    // so this look-up must not create one. Without a manager the answer is false on every thread.
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return mm != nullptr && mm->isThisTheMessageThread();
}

void setDefaultRates (TracktionDeviceAdapter::DeviceInfo& info)
{
    info.sampleRates.assign (std::begin (kDefaultSampleRates), std::end (kDefaultSampleRates));
}

void setDefaultSizes (TracktionDeviceAdapter::DeviceInfo& info)
{
    info.bufferSizes.assign (std::begin (kDefaultBufferSizes), std::end (kDefaultBufferSizes));
}

/** The device's rates and sizes within the ranges the settings offer. */
void readRatesAndSizes (juce::AudioIODevice& device, TracktionDeviceAdapter::DeviceInfo& info)
{
    // Values are appended, so info should arrive with empty lists. The limits are inclusive:
    // 192000 is kept and 384000 dropped. If nothing is in range the list stays empty, which
    // getHardwareDeviceCapabilities tests for when it chooses the defaults.
    for (auto rate : device.getAvailableSampleRates())
        if (rate >= 20.0 && rate <= 192000.0)
            info.sampleRates.push_back (rate);

    for (auto size : device.getAvailableBufferSizes())
        if (size >= 32 && size <= 8192)
            info.bufferSizes.push_back (size);
}
} // namespace

// The store may be null; loading and saving the device state are then skipped. The status is dated
// 10 seconds back, far beyond the 250 ms refresh interval, so a status that was never filled
// counts as stale.
TracktionDeviceAdapter::TracktionDeviceAdapter (lumora::engine::Engine& e, lumora::ISettingsStore* store)
    : settingsStore (store), engine (e), deviceManager (e.getDeviceManager()),
      statusTimestampMs (nowMs() - 10000)
{
}

// Unregistering comes first, so that change messages normally stop before the teardown. shutdown
// then calls it again without effect, because the registration flag is already cleared.
TracktionDeviceAdapter::~TracktionDeviceAdapter()
{
    unregisterFromAudioDeviceManagerChanges();

    if (initialized.load())
        shutdown();

    // The removal on the message thread timed out while a message manager
    // existed: without this, a change message could still reach the adapter
    // after it has gone. The lock keeps the message thread out while it is
    // taken off the list.
    if (removalPending)
    {
        if (auto* adm = getAudioDeviceManager())
        {
            if (isMessageThread() || juce::MessageManager::getInstanceWithoutCreating() == nullptr)
            {
                adm->removeChangeListener (this);
            }
            else
            {
                const juce::MessageManagerLock lock;
                adm->removeChangeListener (this);
            }
        }

        removalPending = false;
    }
}

juce::String TracktionDeviceAdapter::errorCodeToString (ErrorCode code)
{
    switch (code)
    {
        case Success:                   return "Success";
        case DeviceNotFound:            return "Device Not Found";
        case UnsupportedConfiguration:  return "Unsupported Configuration";
        case InitializationFailed:      return "Initialization Failed";
        case TracktionEngineError:      return "Tracktion Engine Error";
        case InvalidParameter:          return "Invalid Parameter";
    }

    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new code lacks a text.
    return "Unknown";
}

juce::AudioDeviceManager* TracktionDeviceAdapter::getAudioDeviceManager() const
{
    return deviceManager.getAudioDeviceManager();
}

//==============================================================================
TracktionDeviceAdapter::ErrorCode TracktionDeviceAdapter::initialize (int numInputChannels, int numOutputChannels)
{
    // An adapter already running with hardware keeps its device and ignores the new channel
    // counts; shutdown has to come first to reopen it.
    if (initialized.load() && ! offlineMode.load())
        return Success;

    if (initialized.load())
    {
        // A second initialisation leaves offline mode and starts over.
        offlineMode.store (false);
        // Cleared before the reopening, so that a failure further down leaves the adapter
        // uninitialised instead of still marked as ready.
        initialized.store (false, std::memory_order_release);
        const std::lock_guard lock (statusLock);
        cachedStatus = {};
    }

    clearLastError();

    if (lumora::environment::isHeadlessProcess())
    {
        // The caller gets DeviceNotFound although the adapter is now initialised in offline mode,
        // so this code alone does not mean that initialisation failed. A missing device manager,
        // below, leads to the same mode but returns Success.
        initializeOffline();
        return DeviceNotFound;
    }

    auto* adm = getAudioDeviceManager();

    if (adm == nullptr)
    {
        initializeOffline();
        return Success;
    }

    const auto saved = loadSavedDeviceState();
    // The saved state is null when none was stored or it could not be parsed. An error returns
    // before the listener is added and before initialized is set.
    const auto error = lumora::engine::restoreAudioDeviceState (*adm, numInputChannels, numOutputChannels, saved.get(), true);

    if (error.isNotEmpty())
    {
        setErrorMessage ("Device initialization failed: " + error);
        juce::Logger::writeToLog ("TracktionDeviceAdapter::initialize - " + error);
        return InitializationFailed;
    }

    // The exchange keeps the listener from being added again when it is already registered.
    if (! registeredForDeviceChanges.exchange (true))
        adm->addChangeListener (this);

    // The engine builds its wave devices from the open device when the
    // manager's change message arrives; take it now, so that the stereo pair
    // below and the first status see the device that has just opened.
    dispatchPendingDeviceUpdates();
    applyStereoPairRule();

    // The mode is settled before the release store, so a thread that reads initialized with
    // acquire and finds true also sees the mode that belongs to it.
    offlineMode.store (false);
    initialized.store (true, std::memory_order_release);

    if (auto* device = adm->getCurrentAudioDevice())
    {
        const auto openName = device->getName();
        lastKnownDeviceName = openName;
        const auto savedName = saved != nullptr ? saved->getStringAttribute ("audioOutputDeviceName") : juce::String();

        // A missing saved device is no failure: with 'A' saved and 'B' open, the message names
        // both and the result is still Success. Without a saved name there is nothing to compare.
        if (savedName.isNotEmpty() && savedName != openName)
        {
            juce::Logger::writeToLog ("TracktionDeviceAdapter: Saved device '" + savedName + "' not found, using '" + openName + "' instead");
            setErrorMessage ("Audio device '" + savedName + "' not found. Using '" + openName + "' instead.");
        }
    }

    // Runs after the message above, because the status copies lastError, and before the broadcast,
    // so that listeners read the new values.
    updateDeviceStatus();
    broadcastChange();
    return Success;
}

void TracktionDeviceAdapter::initializeOffline()
{
    if (initialized.load())
    {
        offlineMode.store (true);
        return;
    }

    clearLastError();
    offlineMode.store (true);
    initialized.store (true, std::memory_order_release);

    {
        // The inner block releases statusLock before broadcastChange, since a listener may call
        // getDeviceStatus, which takes the same lock.
        const std::lock_guard lock (statusLock);
        cachedStatus = {};
        cachedStatus.isInitialized = true;
        statusTimestampMs = nowMs();
    }

    broadcastChange();
}

void TracktionDeviceAdapter::shutdown()
{
    if (! initialized.load())
        return;

    clearLastError();

    if (! offlineMode.load())
    {
        // The setup is saved while the device is still open, and the listener goes before
        // closeDevices, so that closing is not reported as a disconnection.
        saveDeviceState();
        unregisterFromAudioDeviceManagerChanges();
        deviceManager.closeDevices();
    }

    initialized.store (false, std::memory_order_release);
    offlineMode.store (false);
    // Emptied so that a later session does not compare its device with the one from this session.
    lastKnownDeviceName = {};

    {
        const std::lock_guard lock (statusLock);
        cachedStatus = {};
    }

    broadcastChange();
}

//==============================================================================
std::unique_ptr<juce::XmlElement> TracktionDeviceAdapter::loadSavedDeviceState() const
{
    // No store, no settings, an empty text and unreadable XML all give null, which initialize
    // passes on as no saved state. Only the parse failure is logged.
    if (settingsStore == nullptr || ! settingsStore->isInitialized())
        return {};

    auto* settings = settingsStore->getUserSettings();

    if (settings == nullptr)
        return {};

    const auto text = settings->getValue (kAudioDeviceStateKey);

    if (text.isEmpty())
        return {};

    juce::XmlDocument document (text);
    auto element = document.getDocumentElement();

    if (element == nullptr)
        juce::Logger::writeToLog ("TracktionDeviceAdapter::loadSavedDeviceState - Failed to parse saved device state XML");

    return element;
}

void TracktionDeviceAdapter::saveDeviceState()
{
    if (offlineMode.load())
        return;

    auto* adm = getAudioDeviceManager();

    if (adm == nullptr)
        return;

    // Only a setup chosen explicitly is kept as state.
    const auto state = adm->createStateXml();

    // createStateXml gives null while no setup has been chosen explicitly; the stored text is then
    // left as it was instead of being overwritten.
    if (state == nullptr || settingsStore == nullptr || ! settingsStore->isInitialized())
        return;

    if (auto* settings = settingsStore->getUserSettings())
    {
        settings->setValue (kAudioDeviceStateKey, state->toString());
        settingsStore->saveSettings();
    }
}

void TracktionDeviceAdapter::unregisterFromAudioDeviceManagerChanges()
{
    // The destructor and shutdown both come here; the exchange lets only the first call after a
    // registration do the work.
    if (! registeredForDeviceChanges.exchange (false))
        return;

    auto* adm = getAudioDeviceManager();

    if (adm == nullptr)
        return;

    const auto remove = [this, adm] { adm->removeChangeListener (this); };
    const auto headless = lumora::threading::HeadlessMessageThread::getActive();
    bool removed = false;

    // In a headless run without a message manager, the worker takes the message thread's part, so
    // the removal is sent there. Either route waits at most 200 ms, and any result but true is
    // treated as not removed.
    if (headless.isWorkerRunning() && juce::MessageManager::getInstanceWithoutCreating() == nullptr)
        removed = headless.invokeBlocking ([remove] { remove(); return true; }, kListenerRemovalTimeoutMs);
    else
        removed = MessageThreadInvoker::invokeBlocking (remove, kListenerRemovalTimeoutMs,
                                                        "TracktionDeviceAdapter::unregisterFromAudioDeviceManagerChanges");

    if (removed)
        return;

    // Without a message manager the listener is taken off at once on this thread. With one, the
    // rest is left to the destructor, which can wait for the message manager's lock.
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr)
        remove();
    else
        removalPending = true;
}

// Calls the listeners on whichever thread acts as the message thread; a caller on another thread
// waits up to 500 ms for them. Callers must not hold statusLock, as a listener may read the
// status.
void TracktionDeviceAdapter::broadcastChange()
{
    if (deviceChangeCallbacks.isEmpty())
        return;

    const auto callListeners = [this] { deviceChangeCallbacks.call(); };
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    const auto headless = lumora::threading::HeadlessMessageThread::getActive();

    if (headless.isWorkerRunning() && mm == nullptr)
    {
        // A blocking call from the worker to itself would wait for work that only the worker can
        // run, so here it calls the listeners directly.
        if (headless.isCallerWorker())
            callListeners();
        else
            headless.invokeBlocking ([callListeners] { callListeners(); return true; }, kNotifyTimeoutMs);

        return;
    }

    // With neither a worker nor a message manager there is no thread to hand over to, so the
    // caller runs the listeners itself.
    if (mm == nullptr || mm->isThisTheMessageThread())
    {
        callListeners();
        return;
    }

    MessageThreadInvoker::invokeBlocking (callListeners, kNotifyTimeoutMs, "TracktionDeviceAdapter::broadcastChange");
}

// Marks the pair at channel 0 as stereo and then the one the default output was using. Channels
// {2, 3} lead to calls with 0 and then 3, and a single channel 5 to calls with 0 and then 5. With
// no channels, or more than two, only the call with 0 is made.
void TracktionDeviceAdapter::applyStereoPairRule()
{
    auto* output = deviceManager.getDefaultWaveOutDevice();

    if (output == nullptr)
        return;

    // Copied: marking a pair rebuilds the device lists, and with them the device.
    const auto channels = output->getDeviceChannels();
    deviceManager.setDeviceOutChannelStereo (0, true);

    if (channels.size() == 1)
        deviceManager.setDeviceOutChannelStereo (channels[0], true);
    else if (channels.size() == 2)
        deviceManager.setDeviceOutChannelStereo (std::max (channels[0], channels[1]), true);
}

// Has the engine handle its pending updates now instead of in a later pass of the message loop.
// changeListenerCallback can run inside this call and, seeing the flag, only records the change.
// The record is reset first, so that it speaks of this dispatch alone.
void TracktionDeviceAdapter::dispatchPendingDeviceUpdates()
{
    changeSeenWhileDispatching = false;
    dispatchingOwnUpdates = true;
    deviceManager.dispatchPendingUpdates();
    dispatchingOwnUpdates = false;
}

void TracktionDeviceAdapter::refreshAndNotifyAfterDispatch()
{
    // The device manager's change message was taken by the operation's own
    // dispatch; a failed operation does not notify, so the message's refresh
    // and notification happen here instead.
    if (! changeSeenWhileDispatching)
        return;

    changeSeenWhileDispatching = false;
    updateDeviceStatus();
    broadcastChange();
}

//==============================================================================
void TracktionDeviceAdapter::setErrorMessage (const juce::String& message) const
{
    const std::lock_guard lock (statusLock);
    lastError = message;
}

// Stores the message and hands the code back, so that a refusal fits in one return statement. It
// leaves the cached status alone, which shows the message only after the next refresh.
TracktionDeviceAdapter::ErrorCode TracktionDeviceAdapter::fail (ErrorCode code, const juce::String& message) const
{
    setErrorMessage (message);
    return code;
}

juce::String TracktionDeviceAdapter::getLastError() const
{
    const std::lock_guard lock (statusLock);
    return lastError;
}

// Builds a whole new status and then replaces the cached one, holding statusLock throughout, so a
// reader never meets a half-filled one. Code called from here must not take that lock again, which
// is why lastError is read directly and not through getLastError. In offline mode everything but
// isInitialized keeps its default.
void TracktionDeviceAdapter::updateDeviceStatus() const
{
    const std::lock_guard lock (statusLock);
    AudioDeviceStatus status;
    const bool isInit = initialized.load (std::memory_order_acquire);
    status.isInitialized = isInit;

    if (! offlineMode.load())
    {
        auto* adm = getAudioDeviceManager();
        auto* device = adm != nullptr ? adm->getCurrentAudioDevice() : nullptr;

        status.sampleRate = device != nullptr ? device->getCurrentSampleRate() : 44100.0;
        status.bufferSize = device != nullptr ? device->getCurrentBufferSizeSamples() : 256;
        status.cpuUsage = (double) (float) deviceManager.getCpuUsage();
        status.outputDeviceId = deviceManager.getDefaultWaveOutDeviceID();
        status.inputDeviceId = deviceManager.getDefaultWaveInDeviceID();
        status.isActive = status.sampleRate > 0.0 && status.bufferSize > 0;

        if (isInit)
        {
            // Counts are held between 1 and 32: a device that names 64 channels shows 32, and one
            // that names none shows 1.
            status.numOutputChannels = device != nullptr ? juce::jlimit (1, 32, device->getOutputChannelNames().size()) : 2;
            status.numInputChannels = device != nullptr ? juce::jlimit (1, 32, device->getInputChannelNames().size()) : 2;

            if (device != nullptr)
            {
                status.inputLatencySamples = device->getInputLatencyInSamples();
                status.outputLatencySamples = device->getOutputLatencyInSamples();
                const auto rate = device->getCurrentSampleRate();
                // With 256 input and 256 output samples at 48000 Hz this is 512 / 48000 * 1000,
                // about 10.67 ms. The test keeps a rate of 0 from being divided by.
                status.latencyMs = rate > 0.0 ? (status.inputLatencySamples + status.outputLatencySamples) / rate * 1000.0 : 0.0;
            }
        }

        status.hardwareDeviceName = getHardwareDeviceName();
        status.errorMessage = lastError;
    }

    cachedStatus = status;
    statusTimestampMs = nowMs();
}

// Returns a copy. Only a call on the message thread can refresh the status; other threads get the
// last one built, however old, and do not query the device.
TracktionDeviceAdapter::AudioDeviceStatus TracktionDeviceAdapter::getDeviceStatus() const
{
    if (! initialized.load (std::memory_order_acquire))
        return {};

    if (isMessageThread())
    {
        std::int64_t stamp = 0;
        {
            // The lock covers just the reading of the time stamp, because updateDeviceStatus takes
            // it again.
            const std::lock_guard lock (statusLock);
            stamp = statusTimestampMs;
        }

        // With a stamp of 1000, a call at 1250 still uses the cached status and a call at 1251
        // rebuilds it.
        if (stamp + kStatusRefreshIntervalMs < nowMs())
            updateDeviceStatus();
    }

    const std::lock_guard lock (statusLock);
    return cachedStatus;
}

bool TracktionDeviceAdapter::areDevicesActive() const
{
    if (! initialized.load (std::memory_order_acquire))
        return false;

    const auto status = getDeviceStatus();
    return status.isActive && status.sampleRate > 0.0 && status.bufferSize > 0;
}

juce::String TracktionDeviceAdapter::getHardwareDeviceName() const
{
    auto* adm = getAudioDeviceManager();

    if (! initialized.load (std::memory_order_acquire) || offlineMode.load() || adm == nullptr)
        return "No Device";

    // The name in the setup is preferred to the open device's own. This method takes no lock,
    // because updateDeviceStatus calls it while holding statusLock.
    const auto setupName = adm->getAudioDeviceSetup().outputDeviceName;

    if (setupName.isNotEmpty())
        return setupName;

    if (auto* device = adm->getCurrentAudioDevice())
        return device->getName();

    return "No Device";
}

juce::AudioIODevice* TracktionDeviceAdapter::getOpenDevice() const
{
    auto* adm = getAudioDeviceManager();
    return adm != nullptr ? adm->getCurrentAudioDevice() : nullptr;
}

// A result of 0 means not initialised, while 44100 is given for an initialised adapter with no
// open device. The value comes straight from the device, not from the cached status.
double TracktionDeviceAdapter::getCurrentSampleRate() const
{
    if (! initialized.load (std::memory_order_acquire))
        return 0.0;

    auto* device = getOpenDevice();
    return device != nullptr ? device->getCurrentSampleRate() : 44100.0;
}

// Follows getCurrentSampleRate: 0 before initialisation, 256 when no device is open.
int TracktionDeviceAdapter::getCurrentBufferSize() const
{
    if (! initialized.load (std::memory_order_acquire))
        return 0;

    auto* device = getOpenDevice();
    return device != nullptr ? device->getCurrentBufferSizeSamples() : 256;
}

float TracktionDeviceAdapter::getCpuUsage() const
{
    if (! initialized.load (std::memory_order_acquire))
        return 0.0f;

    return (float) deviceManager.getCpuUsage();
}

int TracktionDeviceAdapter::getInputLatencySamples() const
{
    // Before initialisation and in offline mode the device is not even looked up, and the latency
    // is 0, as it is when no device is open.
    auto* device = initialized.load (std::memory_order_acquire) && ! offlineMode.load() ? getOpenDevice() : nullptr;
    return device != nullptr ? device->getInputLatencyInSamples() : 0;
}

int TracktionDeviceAdapter::getOutputLatencySamples() const
{
    auto* device = initialized.load (std::memory_order_acquire) && ! offlineMode.load() ? getOpenDevice() : nullptr;
    return device != nullptr ? device->getOutputLatencyInSamples() : 0;
}

//==============================================================================
TracktionDeviceAdapter::ErrorCode TracktionDeviceAdapter::checkSwitchAllowed (const juce::String& what, const juce::String& argument,
                                                                              const juce::String& emptyArgumentText,
                                                                              bool isHardwareSwitch) const
{
    // The first check that fails decides both the code and the message. An empty name in offline
    // mode therefore gives UnsupportedConfiguration, not InvalidParameter.
    if (! initialized.load())
        return fail (InitializationFailed, "Cannot set " + what + ": Adapter not initialized");
    if (offlineMode.load())
        return fail (UnsupportedConfiguration, "Cannot set " + what + " in offline mode");
    // A render in progress blocks only changes of the hardware device or its type; setOutputDevice
    // passes false and is let through.
    if (isHardwareSwitch && engine.getActiveEdits().isAnyEditRendering())
        return fail (UnsupportedConfiguration, "Cannot switch devices while batch processing is active");
    if (argument.isEmpty())
        return fail (InvalidParameter, emptyArgumentText);

    // Once the refusals are passed, an older error is dropped, so that a message found afterwards
    // does not come from an earlier operation.
    clearLastError();

    // setHardwareOutputDevice and setDeviceType rely on this check and use the manager without
    // testing it again.
    if (isHardwareSwitch && getAudioDeviceManager() == nullptr)
        return fail (TracktionEngineError, "JUCE AudioDeviceManager unavailable");

    return Success;
}

// The shared ending of a change of device or device type. The dispatch comes first because the
// stereo rule needs the wave devices built for the newly opened device. The broadcast comes last,
// so that listeners find the refreshed status.
TracktionDeviceAdapter::ErrorCode TracktionDeviceAdapter::completeDeviceSwitch()
{
    dispatchPendingDeviceUpdates();
    applyStereoPairRule();
    updateDeviceStatus();
    saveDeviceState();
    broadcastChange();
    return Success;
}

TracktionDeviceAdapter::ErrorCode TracktionDeviceAdapter::setHardwareOutputDevice (const juce::String& deviceName)
{
    if (const auto refusal = checkSwitchAllowed ("hardware device", deviceName, "Invalid device name: Empty string", true); refusal != Success)
        return refusal;

    auto* adm = getAudioDeviceManager();

    // Starting from the current setup carries the input device over and replaces only the output
    // name. The true below marks the setup as chosen explicitly, which is what lets createStateXml
    // include it when the state is saved.
    auto setup = adm->getAudioDeviceSetup();
    setup.outputDeviceName = deviceName;
    const auto error = adm->setAudioDeviceSetup (setup, true);

    if (error.isNotEmpty())
        return fail (DeviceNotFound, "Failed to set hardware output device: " + error);

    // Known before the manager's change message is taken, so that the message
    // does not report this switch as a device change.
    lastKnownDeviceName = deviceName;
    return completeDeviceSwitch();
}

TracktionDeviceAdapter::ErrorCode TracktionDeviceAdapter::setDeviceType (const juce::String& typeName)
{
    if (const auto refusal = checkSwitchAllowed ("device type", typeName, "Invalid device type name: Empty string", true); refusal != Success)
        return refusal;

    auto* adm = getAudioDeviceManager();

    adm->setCurrentAudioDeviceType (typeName, true);
    // The switch itself returns no result, so success is judged by asking for the current type.
    // getCurrentDeviceType falls back to the first type in the list, so the names are compared as
    // well.
    auto* current = getCurrentDeviceType();

    if (current == nullptr)
        return fail (TracktionEngineError, "No device type active after switch attempt");

    if (current->getTypeName() != typeName)
        return fail (DeviceNotFound, "Device type switch failed: requested '" + typeName + "' but current is '" + current->getTypeName() + "'");

    // The last known name stays: the change message reports the move to the
    // new type's device.
    return completeDeviceSwitch();
}

TracktionDeviceAdapter::ErrorCode TracktionDeviceAdapter::setOutputDevice (const juce::String& deviceId)
{
    if (const auto refusal = checkSwitchAllowed ("output device", deviceId, "Invalid device ID: Empty string", false); refusal != Success)
        return refusal;

    // This changes the engine's default wave output and not the hardware setup, so the stereo rule
    // is not applied and no device state is saved.
    deviceManager.setDefaultWaveOutDevice (deviceId);
    updateDeviceStatus();
    dispatchPendingDeviceUpdates();
    broadcastChange();
    return Success;
}

TracktionDeviceAdapter::ErrorCode TracktionDeviceAdapter::applySetupChange (const SetupChange& change, const juce::String& failurePrefix,
                                                                            const ReadBack& readBack)
{
    auto* adm = getAudioDeviceManager();

    if (adm == nullptr)
        return TracktionEngineError;

    // Not taken as the chosen setup: the stored state keeps the chosen one.
    auto setup = adm->getAudioDeviceSetup();
    // The callback edits a copy of the current setup. applySampleRate and applyBufferSize each set
    // one field, and the others keep their values.
    change (setup);
    const auto error = adm->setAudioDeviceSetup (setup, false);

    if (error.isNotEmpty())
        return fail (UnsupportedConfiguration, failurePrefix + error);

    dispatchPendingDeviceUpdates();

    // A setup can be accepted without an error while the device runs with other values, so
    // readBack compares the request with the device now open. Any text it returns describes a
    // mismatch.
    if (const auto mismatch = readBack (adm->getCurrentAudioDevice()); mismatch.isNotEmpty())
    {
        setErrorMessage (mismatch);
        // The setup is not put back after a mismatch, so listeners still have to hear of a change
        // that the dispatch saw. The state is not saved on this path.
        refreshAndNotifyAfterDispatch();
        return UnsupportedConfiguration;
    }

    // An earlier failure is over once the change has been taken.
    clearLastError();
    updateDeviceStatus();
    saveDeviceState();
    broadcastChange();
    return Success;
}

TracktionDeviceAdapter::ErrorCode TracktionDeviceAdapter::applySampleRate (double sampleRate)
{
    if (! initialized.load())
        return InitializationFailed;
    if (sampleRate <= 0.0)
        return fail (InvalidParameter, "Invalid sample rate: " + juce::String (sampleRate));
    if (offlineMode.load())
        return fail (UnsupportedConfiguration, "Cannot change sample rate in offline mode");

    return applySetupChange ([sampleRate] (auto& setup) { setup.sampleRate = sampleRate; }, "Failed to apply sample rate: ",
                             [sampleRate] (juce::AudioIODevice* device)
                             {
                                 const double actual = device != nullptr ? device->getCurrentSampleRate() : 44100.0;
                                 // A difference of up to 1 Hz counts as a match: 44100 requested
                                 // and 44099.5 reported passes, while 48000 reported does not.
                                 return std::abs (actual - sampleRate) > 1.0
                                            ? "Sample rate mismatch: requested " + juce::String (sampleRate) + " but got " + juce::String (actual)
                                            : juce::String();
                             });
}

TracktionDeviceAdapter::ErrorCode TracktionDeviceAdapter::applyBufferSize (int bufferSize)
{
    if (! initialized.load())
        return InitializationFailed;
    if (bufferSize < 1)
        return fail (InvalidParameter, "Invalid buffer size: " + juce::String (bufferSize));
    if (offlineMode.load())
        return fail (UnsupportedConfiguration, "Cannot change buffer size in offline mode");

    return applySetupChange ([bufferSize] (auto& setup) { setup.bufferSize = bufferSize; }, "Failed to apply buffer size: ",
                             [bufferSize] (juce::AudioIODevice* device)
                             {
                                 const int actual = device != nullptr ? device->getCurrentBufferSizeSamples() : 256;
                                 // Unlike rates, sizes must match exactly: 500 requested and 512
                                 // opened is a mismatch.
                                 return actual != bufferSize
                                            ? "Buffer size mismatch: requested " + juce::String (bufferSize) + " but got " + juce::String (actual)
                                            : juce::String();
                             });
}

// Runs for the device manager's change message, whether it is delivered normally or from inside
// dispatchPendingDeviceUpdates. Messages that come before initialized is set are ignored, which
// includes those taken by the dispatch in initialize; that method records the device name and
// notifies by itself.
void TracktionDeviceAdapter::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    auto* adm = getAudioDeviceManager();

    if (adm == nullptr || source != adm || ! initialized.load() || offlineMode.load())
        return;

    auto* device = adm->getCurrentAudioDevice();
    const auto currentName = device != nullptr ? device->getName() : juce::String();

    // An empty last name means that no device was known, so a first or returning device is not
    // logged as a change. With 'A' known, having no open device stores a disconnection error, 'B'
    // is only logged, and 'A' again does neither.
    if (lastKnownDeviceName.isNotEmpty())
    {
        if (currentName.isEmpty())
        {
            juce::Logger::writeToLog ("TracktionDeviceAdapter: Device disconnected - was '" + lastKnownDeviceName + "'");
            setErrorMessage ("Audio device '" + lastKnownDeviceName + "' was disconnected");
        }
        else if (currentName != lastKnownDeviceName)
        {
            juce::Logger::writeToLog ("TracktionDeviceAdapter: Device changed from '" + lastKnownDeviceName + "' to '" + currentName + "'");
        }
    }

    // Stored before the early return below, so that a change met during an own dispatch is not
    // reported again by the next message.
    lastKnownDeviceName = currentName;

    if (dispatchingOwnUpdates)
    {
        // The operation that started the dispatch does its own refresh and notification. Notifying
        // here too would call the listeners twice, the first time before the operation has
        // finished.
        changeSeenWhileDispatching = true;
        return;
    }

    updateDeviceStatus();
    broadcastChange();
}

//==============================================================================
juce::AudioIODeviceType* TracktionDeviceAdapter::getCurrentDeviceType() const
{
    auto* adm = getAudioDeviceManager();

    if (adm == nullptr)
        return nullptr;

    const auto& types = adm->getAvailableDeviceTypes();

    if (types.isEmpty())
        return nullptr;

    const auto currentName = adm->getCurrentAudioDeviceType();

    for (auto* type : types)
        if (type->getTypeName() == currentName)
            return type;

    // No type bears the current name, so the first one is used. Null is therefore returned only
    // without a manager or without any types.
    return types.getFirst();
}

void TracktionDeviceAdapter::rescanIfDue (juce::AudioIODeviceType& type) const
{
    const auto now = juce::Time::getMillisecondCounter();

    // A call 1500 ms after the last scan leaves the device list as it is, and one after 2000 ms
    // scans again. This keeps listWaveDevices, which probes device after device, from scanning for
    // each of them.
    if (now - lastDeviceScanMs >= kRescanIntervalMs)
    {
        type.scanForDevices();
        lastDeviceScanMs = now;
    }
}

TracktionDeviceAdapter::DeviceInfo TracktionDeviceAdapter::probeDeviceCapabilities (const juce::String& deviceId, const juce::String& name,
                                                                                     bool isDefault, bool isEnabled,
                                                                                     DeviceDirection direction) const
{
    DeviceInfo info;
    info.deviceId = deviceId;
    info.name = name;
    info.isDefault = isDefault;
    info.isEnabled = isEnabled;
    const bool isInput = direction == DeviceDirection::Input;

    if (auto* adm = getAudioDeviceManager())
    {
        // Searches the available types, not just the current one, and takes the first device with
        // exactly this name that can be created. A listed device that cannot be created is passed
        // over and the search goes on.
        for (auto* type : adm->getAvailableDeviceTypes())
        {
            rescanIfDue (*type);

            for (const auto& listed : type->getDeviceNames (isInput))
            {
                if (listed != name)
                    continue;

                // The object is created only to be asked for its capabilities; it is not opened
                // here and is freed when this pass ends. The empty argument leaves out the other
                // direction.
                std::unique_ptr<juce::AudioIODevice> device (isInput ? type->createDevice ({}, listed)
                                                                     : type->createDevice (listed, {}));
                if (device == nullptr)
                    continue;

                const auto channels = isInput ? device->getInputChannelNames().size() : device->getOutputChannelNames().size();
                (isInput ? info.numInputChannels : info.numOutputChannels) = juce::jlimit (1, 32, channels);
                readRatesAndSizes (*device, info);
                return info;
            }
        }
    }

    (isInput ? info.numInputChannels : info.numOutputChannels) = 2;
    // No device of this name could be created, so the caller gets two channels in the requested
    // direction and the default lists.
    setDefaultRates (info);
    setDefaultSizes (info);
    return info;
}

std::vector<TracktionDeviceAdapter::DeviceInfo> TracktionDeviceAdapter::listWaveDevices (DeviceDirection direction) const
{
    std::vector<DeviceInfo> devices;

    if (! initialized.load())
        return devices;

    const bool isInput = direction == DeviceDirection::Input;
    const lumora::engine::WaveDevice* defaultDevice = isInput
        ? static_cast<const lumora::engine::WaveDevice*> (deviceManager.findInputDeviceForID (deviceManager.getDefaultWaveInDeviceID()))
        : deviceManager.getDefaultWaveOutDevice();
    const int count = isInput ? deviceManager.getNumWaveInDevices() : deviceManager.getNumWaveOutDevices();

    for (int i = 0; i < count; ++i)
    {
        const lumora::engine::WaveDevice* device = isInput ? static_cast<lumora::engine::WaveDevice*> (deviceManager.getWaveInDevice (i))
                                                           : deviceManager.getWaveOutDevice (i);
        if (device == nullptr)
            continue;

        // The default device is recognised by its pointer and not by its name, so two devices with
        // the same name are told apart.
        auto info = probeDeviceCapabilities (device->getDeviceID(), device->getName(), device == defaultDevice,
                                             device->isEnabled(), direction);

        // setOutputDevice refuses an empty ID, so an entry without one could not be chosen later;
        // an entry without a name is dropped as well.
        if (info.deviceId.isNotEmpty() && info.name.isNotEmpty())
            devices.push_back (std::move (info));
    }

    return devices;
}

std::vector<TracktionDeviceAdapter::DeviceInfo> TracktionDeviceAdapter::getAvailableOutputDevices() const
{
    return listWaveDevices (DeviceDirection::Output);
}

std::vector<TracktionDeviceAdapter::DeviceInfo> TracktionDeviceAdapter::getAvailableInputDevices() const
{
    return listWaveDevices (DeviceDirection::Input);
}

TracktionDeviceAdapter::DeviceInfo TracktionDeviceAdapter::getOutputDeviceCapabilities (const juce::String& idOrName) const
{
    if (! initialized.load())
        return {};

    auto* defaultDevice = deviceManager.getDefaultWaveOutDevice();

    // The first device whose ID or name matches is taken. Without a match the caller gets a
    // default DeviceInfo, which is also the answer before initialisation.
    for (int i = 0; i < deviceManager.getNumWaveOutDevices(); ++i)
        if (auto* device = deviceManager.getWaveOutDevice (i))
            if (device->getDeviceID() == idOrName || device->getName() == idOrName)
                return probeDeviceCapabilities (device->getDeviceID(), device->getName(), device == defaultDevice,
                                                device->isEnabled(), DeviceDirection::Output);

    return {};
}

std::vector<TracktionDeviceAdapter::HardwareDeviceInfo> TracktionDeviceAdapter::getAvailableHardwareOutputDevices() const
{
    std::vector<HardwareDeviceInfo> devices;

    if (! initialized.load() || offlineMode.load())
        return devices;

    auto* adm = getAudioDeviceManager();
    auto* type = getCurrentDeviceType();

    if (adm == nullptr || type == nullptr)
        return devices;

    rescanIfDue (*type);
    auto* open = adm->getCurrentAudioDevice();
    // With no open device this name stays empty, so no named device in the list is marked as open.
    const auto openName = open != nullptr ? open->getName() : juce::String();

    for (const auto& name : type->getDeviceNames (false))
        devices.push_back ({ name, type->getTypeName(), name == openName });

    return devices;
}

TracktionDeviceAdapter::DeviceInfo TracktionDeviceAdapter::getHardwareDeviceCapabilities (const juce::String& deviceName) const
{
    DeviceInfo info;
    info.deviceId = deviceName;
    info.name = deviceName;

    auto* adm = getAudioDeviceManager();
    auto* type = getCurrentDeviceType();

    // A query that cannot be answered still returns the requested name as ID and name, but without
    // rates or sizes; the defaults below are not applied.
    if (! initialized.load() || offlineMode.load() || adm == nullptr || type == nullptr)
        return info;

    const auto read = [&info] (juce::AudioIODevice& device)
    {
        info.numOutputChannels = juce::jlimit (1, 32, device.getOutputChannelNames().size());
        // An output device may have no inputs, so 0 is allowed here, while the output count is
        // raised to at least 1.
        info.numInputChannels = juce::jlimit (0, 32, device.getInputChannelNames().size());
        readRatesAndSizes (device, info);
    };

    // A newly created device object is tried first. If none can be created, the open device is
    // read instead, provided it has the requested name. If neither is possible, the lists stay
    // empty and the defaults below apply.
    if (std::unique_ptr<juce::AudioIODevice> device (type->createDevice (deviceName, {})); device != nullptr)
        read (*device);
    else if (auto* open = adm->getCurrentAudioDevice(); open != nullptr && open->getName() == deviceName)
        read (*open);

    // Without rates, the default rates and two outputs are reported, but sizes that were read are
    // kept. When only the sizes are missing, the rates stay, the default sizes are filled in, and
    // the output count is again set to two.
    if (info.sampleRates.empty())
    {
        info.numOutputChannels = 2;
        setDefaultRates (info);

        if (info.bufferSizes.empty())
            setDefaultSizes (info);
    }
    else if (info.bufferSizes.empty())
    {
        info.numOutputChannels = 2;
        setDefaultSizes (info);
    }

    return info;
}
