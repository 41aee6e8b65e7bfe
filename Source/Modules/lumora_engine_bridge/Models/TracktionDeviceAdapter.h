#pragma once

#include "lumora_engine/engine/Engine.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace lumora
{
class ISettingsStore;
}

/** The device side of a session as the engine sees it. A render context makes
    one on its worker and puts it into the offline state, which opens no device. */
class TracktionDeviceAdapter
{
public:
    TracktionDeviceAdapter (lumora::engine::Engine& engine, lumora::ISettingsStore* settingsStore);

    /** Shuts the adapter down when it is initialised (its listeners are told). */
    ~TracktionDeviceAdapter();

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

    /** "Success", "Device Not Found", "Unsupported Configuration",
        "Initialization Failed", "Tracktion Engine Error", "Invalid Parameter". */
    static juce::String errorCodeToString (ErrorCode code);

    /** Initialises the adapter for the channel counts. A headless process
        (lumora::environment::isHeadlessProcess()) goes offline and gives
        DeviceNotFound; an engine without a JUCE device manager goes offline
        and gives Success. Opening hardware is not part of this adapter yet:
        otherwise it also goes offline and gives DeviceNotFound. */
    ErrorCode initialize (int numInputChannels, int numOutputChannels);

    /** Leaves the initialised state and tells the listeners; nothing happens
        on an adapter that is not initialised. */
    void shutdown();

    /** Initialised offline: the cached device description is cleared and the
        listeners are told; an adapter already initialised only gets the offline
        mark. No hardware is touched. */
    void initializeOffline();

    bool isInitialised() const noexcept { return initialised.load(); }
    bool isOffline() const noexcept     { return offline.load(); }
    juce::String getCachedDeviceDescription() const;

    /** Called after the adapter's state changed. */
    void addListener (std::function<void()> listener);

    lumora::engine::Engine& getEngine() const noexcept { return engine; }

private:
    void broadcastChange();

    lumora::engine::Engine& engine;
    lumora::ISettingsStore* settingsStore;
    std::atomic<bool> initialised { false };
    std::atomic<bool> offline { false };
    mutable std::mutex stateLock;
    juce::String cachedDeviceDescription;
    std::vector<std::function<void()>> listeners;
};
