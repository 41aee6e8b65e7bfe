#pragma once

#include "lumora_engine/engine/Engine.h"
#include "lumora_engine_bridge/Models/AudioSession.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

namespace lumora
{
class IKnownPluginList;

/** What engine start-up is asked to do. The three callers:

    | caller                            | headless | loadPluginCache | warnIfPluginCacheMissing | createDeviceAdapter |
    | window application start-up       | false    | false           | false                    | false               |
    | application object's batch run    | true     | true            | false                    | true                |
    | standalone command-line batch run | true     | true            | true                     | false               |

    all with 0 input and 0 output channels. */
struct InitializationOptions
{
    /** Handed to the property storage; named in the start-up trace line. */
    juce::String applicationName;

    /** A run without a window: the engine gets no user-interface behaviour of ours. */
    bool headless = false;

    /** Channel counts for the device adapter's initialise. */
    int numInputChannels = 0;
    int numOutputChannels = 0;

    /** Read the plug-in list cache into the engine's list of known plug-ins. */
    bool loadPluginCache = false;

    /** Also print the two console lines when the cache is missing. */
    bool warnIfPluginCacheMissing = false;

    /** Create and initialise a device adapter inside the context. */
    bool createDeviceAdapter = false;

    /** Gives the program's plug-in manager (the program's callers pass
        PluginManager::getInstance, which lives in a module above this one);
        asked once, by the step that stores it. Empty: the context has none. */
    std::function<IKnownPluginList*()> pluginManagerProvider;

    /** The cache step's source when set: fills the engine's list from the
        program's plug-in manager, the one reader of "PluginList.xml", and
        returns the file the manager read (one that does not exist when it
        found none). Empty: the step reads the data folder's file itself. */
    std::function<juce::File (juce::KnownPluginList&)> pluginCacheSource;
};

/** What engine start-up made. Members are destroyed in reverse order: the
    device adapter first, then the engine; the plug-in manager is not owned.
    A caller may move the engine out and drop the rest. */
struct InfrastructureContext
{
    InfrastructureContext() = default;
    InfrastructureContext (InfrastructureContext&&) noexcept = default;
    InfrastructureContext& operator= (InfrastructureContext&&) noexcept;
    ~InfrastructureContext();

    InfrastructureContext (const InfrastructureContext&) = delete;
    InfrastructureContext& operator= (const InfrastructureContext&) = delete;

    std::unique_ptr<lumora::engine::Engine> engine;          // never empty after initializeInfrastructure
    std::unique_ptr<TracktionDeviceAdapter> deviceAdapter;   // only with createDeviceAdapter
    IKnownPluginList* pluginManager = nullptr;               // not owned
};

/** Creates the audio side of the process in one call, on the thread that acts
    as the message thread; the program's only place that makes an engine.
    Steps, in order: the property storage (a writable LumoraSharedPropertyStorage
    for the application name); the user-interface behaviour (a LumoraUIBehaviour
    unless headless); the start-up trace line; a LumoraEngineBehaviour; the
    engine; the check of the engine's temporary folder; the two graph plug-in
    types; the plug-in list cache "PluginList.xml" of the program's data folder
    (when asked); the device adapter (when asked); the plug-in manager; the
    interim orphan sweep. Lines go to "LumoraInitialization". Every step logs
    its failure and start-up goes on: this never fails, never throws, and
    always returns an engine. */
InfrastructureContext initializeInfrastructure (const InitializationOptions& options);
} // namespace lumora
