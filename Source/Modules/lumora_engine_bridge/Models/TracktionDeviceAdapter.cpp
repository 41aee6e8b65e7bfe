#include "lumora_engine_bridge/Models/TracktionDeviceAdapter.h"

#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_engine/devices/DeviceManager.h"

TracktionDeviceAdapter::TracktionDeviceAdapter (lumora::engine::Engine& e, lumora::ISettingsStore* store)
    : engine (e), settingsStore (store)
{
}

TracktionDeviceAdapter::~TracktionDeviceAdapter()
{
    if (initialised.load())
        shutdown();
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

    return "Unknown";
}

TracktionDeviceAdapter::ErrorCode TracktionDeviceAdapter::initialize (int, int)
{
    if (initialised.load() && ! offline.load())
        return Success;

    // A second initialisation starts over from the uninitialised state.
    initialised.store (false);
    offline.store (false);

    const bool headless = lumora::environment::isHeadlessProcess();
    initializeOffline();

    if (! headless && engine.getDeviceManager().getAudioDeviceManager() == nullptr)
        return Success;

    return DeviceNotFound;
}

void TracktionDeviceAdapter::shutdown()
{
    if (! initialised.load())
        return;

    {
        const std::lock_guard lock (stateLock);
        cachedDeviceDescription = {};
        initialised.store (false);
        offline.store (false);
    }

    broadcastChange();
}

void TracktionDeviceAdapter::initializeOffline()
{
    if (initialised.load())
    {
        offline.store (true);
        return;
    }

    {
        const std::lock_guard lock (stateLock);
        cachedDeviceDescription = {};
        initialised.store (true);
        offline.store (true);
    }

    broadcastChange();
}

void TracktionDeviceAdapter::broadcastChange()
{
    std::vector<std::function<void()>> toNotify;

    {
        const std::lock_guard lock (stateLock);
        toNotify = listeners;
    }

    for (auto& listener : toNotify)
        if (listener)
            listener();
}

juce::String TracktionDeviceAdapter::getCachedDeviceDescription() const
{
    const std::lock_guard lock (stateLock);
    return cachedDeviceDescription;
}

void TracktionDeviceAdapter::addListener (std::function<void()> listener)
{
    const std::lock_guard lock (stateLock);
    listeners.push_back (std::move (listener));
}
