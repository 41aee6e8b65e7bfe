/*
 * Builds, tears down and reports on the audio-side objects of a headless run. initialize() walks a
 * table of steps through guardedStep(), and the order matters because the node graph step needs
 * the session that the audio system step obtains. A failed step leaves a text for getLastError()
 * and a result code for the caller, and initialize() may then be called again, since the steps
 * cope with objects left by an earlier attempt. The destructor stops playback and unhooks
 * callbacks before it releases the objects in dependency order.
 */
#include "lumora_ui_common/Headless/HeadlessLumoraEngine.h"

#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/PresetManager.h"
#include "lumora_core/utils/DefaultSettingsStore.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_core/utils/LumoraCoreContext.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/MessageLoopGate.h"
#include "lumora_engine/playback/TransportControl.h"
#include "lumora_engine_bridge/Models/AudioFileCollectionModel.h"
#include "lumora_engine_bridge/Models/AudioSystemManager.h"
#include "lumora_ui_common/Plugins/PluginManager.h"

namespace
{
// Runs one initialization step and turns a std::exception into a recorded error plus false, so the
// caller handles a throw and a plain failure the same way. Anything thrown that does not derive
// from std::exception passes through.
template <typename Step>
bool guardedStep (HeadlessLumoraEngine& owner, const char* exceptionText, Step&& step)
{
    try
    {
        return step();
    }
    catch (const std::exception& e)
    {
        owner.setLastError (juce::String (exceptionText) + e.what());
        return false;
    }
}
} // namespace

const char* HeadlessLumoraEngine::getResultName (InitializationResult result) noexcept
{
    // With no default label, a compiler can warn when a new enumerator lacks a name here. The
    // return after the switch covers values cast from outside the enum.
    switch (result)
    {
        case InitializationResult::success:                              return "success";
        case InitializationResult::tracktion_engine_failed:              return "tracktion_engine_failed";
        case InitializationResult::device_adapter_unavailable:           return "device_adapter_unavailable";
        case InitializationResult::audio_system_unavailable:             return "audio_system_unavailable";
        case InitializationResult::node_graph_initialization_failed:     return "node_graph_initialization_failed";
        case InitializationResult::plugin_manager_unavailable:           return "plugin_manager_unavailable";
        case InitializationResult::preset_manager_initialization_failed: return "preset_manager_initialization_failed";
        case InitializationResult::already_initialized:                  return "already_initialized";
    }
    return "unknown";
}

HeadlessLumoraEngine::HeadlessLumoraEngine (AudioPluginWrapper& wrapper, lumora::engine::Engine& e,
                                            TracktionDeviceAdapter& adapter, lumora::LumoraCoreContext& context)
    : pluginWrapper (wrapper), engine (e), deviceAdapter (adapter), coreContext (context)
{
    logStatus ("HeadlessLumoraEngine::Constructor - Creating headless engine");
    logStatus ("Starting initialization");
    logStatus ("HeadlessLumoraEngine: Constructor completed (components will be initialized via initialize())");
}

HeadlessLumoraEngine::~HeadlessLumoraEngine()
{
    logStatus ("HeadlessLumoraEngine::Destructor - Starting cleanup");
    // Playback has to stop while audioSession is still set, because stopPlayback() does nothing
    // without one. The try block is needed since an exception leaving a destructor ends the
    // program.
    if (playing.load())
    {
        try
        {
            stopPlayback();
        }
        catch (const std::exception& e)
        {
            setLastError ("Playback stop failed: " + juce::String (e.what()));
        }
    }
    // Callbacks are removed while their owners still exist. An id of 0 means that nothing is
    // registered.
    if (audioSystemManager != nullptr && audioSystemCallbackId != 0)
        audioSystemManager->changeCallbacks.remove (audioSystemCallbackId);
    audioSystemCallbackId = 0;
    if (nodeGraph != nullptr && graphCallbackId != 0)
        nodeGraph->changeCallbacks.remove (graphCallbackId);
    graphCallbackId = 0;
    // Without this the singleton would keep a pointer to a destroyed listener and call it on the
    // next scan event.
    if (pluginManager != nullptr)
        pluginManager->removeListener (this);

    {
        // The session's manager, the graph and the presets are destroyed with the message thread
        // lock held. audioSession is a plain pointer obtained from the manager, so it is cleared
        // before the manager goes.
        const lumora::message_loop::ScopedMessageThreadLock messageThreadLock;
        logStatus ("HeadlessLumoraEngine: Cleaning up audio system manager");
        audioSession = nullptr;
        audioSystemManager.reset();
        logStatus ("HeadlessLumoraEngine: Cleaning up node graph");
        nodeGraph.reset();
        logStatus ("HeadlessLumoraEngine: Cleaning up preset manager");
        presetManager.reset();
        logStatus ("HeadlessLumoraEngine: Detaching from PluginManager singleton");
        // Just the pointer is dropped, as the singleton is not owned here.
        pluginManager = nullptr;
    }
    logStatus ("HeadlessLumoraEngine: Cleaning up audio file collection");
    // Released after the audio system manager, which was given a raw pointer to this collection.
    audioFileCollection.reset();
    initialized.store (false);
    logStatus ("HeadlessLumoraEngine::Destructor - Cleanup completed");
}

void HeadlessLumoraEngine::logStatus (const juce::String& message)
{
    using lumora::environment::isTruthyEnvFlag;
    // The environment switches are looked up only when the debug level is 2 or lower, and the
    // lookup stops at the first one that is on.
    if (! (LumoraDebug::debugLevel.load() > 2 || isTruthyEnvFlag ("LUMORA_HEADLESS_TRACE")
           || isTruthyEnvFlag ("LUMORA_TRACE_LOGS") || isTruthyEnvFlag ("LUMORA_VERBOSE_LOGS")))
        return;
    auto text = message.trim();
    // Both prefixes are 22 characters long: 20 for the class name plus ": " or "::".
    // "HeadlessLumoraEngine::stopPlayback - Stopping" becomes "stopPlayback - Stopping", as the
    // logger gets the class name as a separate argument.
    if (text.startsWith ("HeadlessLumoraEngine: "))
        text = text.substring (22);
    else if (text.startsWith ("HeadlessLumoraEngine::"))
        text = text.substring (22);
    lumora::logging::write (lumora::logging::Severity::Trace, "HeadlessLumoraEngine", text);
}

// Keeps the latest message and drops the one before. Logging happens under the same lock, so the
// log shows errors in the order in which they were stored.
void HeadlessLumoraEngine::setLastError (const juce::String& message)
{
    const juce::ScopedLock sl (lock);
    lastError = message;
    lumora::logging::write (lumora::logging::Severity::Error, "HeadlessLumoraEngine", message);
}

// The copy is made before the lock is released, so a later setLastError() does not affect the
// caller's string.
juce::String HeadlessLumoraEngine::getLastError() const
{
    const juce::ScopedLock sl (lock);
    return lastError;
}

HeadlessLumoraEngine::InitializationResult HeadlessLumoraEngine::initialize()
{
    logStatus ("HeadlessLumoraEngine::initialize - Starting initialization sequence");
    // A call after a successful run leaves the components untouched, but it does replace the last
    // error.
    if (initialized.load())
    {
        setLastError ("Engine already initialized");
        return InitializationResult::already_initialized;
    }

    // One row of the start sequence: the member function to run, the text put before an
    // exception's message, the text recorded for any failure, and the code returned to the caller.
    struct Step
    {
        bool (HeadlessLumoraEngine::*run)();
        const char* exceptionText;
        const char* failureText;
        InitializationResult failure;
    };
    // Rows run from top to bottom, and the audio system has to precede the node graph. The numeric
    // result codes do not follow this order: the plug-in manager runs third but reports 5, the
    // audio system runs fourth but reports 3.
    const Step steps[] = {
        { &HeadlessLumoraEngine::initializeTracktionEngine, "Tracktion Engine initialization failed: ",
          "Failed to initialize Tracktion Engine", InitializationResult::tracktion_engine_failed },
        { &HeadlessLumoraEngine::initializeDeviceAdapter, "TracktionDeviceAdapter initialization failed: ",
          "Failed to initialize TracktionDeviceAdapter", InitializationResult::device_adapter_unavailable },
        { &HeadlessLumoraEngine::initializePluginManager, "PluginManager initialization failed: ",
          "Failed to initialize PluginManager", InitializationResult::plugin_manager_unavailable },
        { &HeadlessLumoraEngine::initializeAudioSystem, "Audio System initialization failed: ",
          "Failed to initialize AudioSystem", InitializationResult::audio_system_unavailable },
        { &HeadlessLumoraEngine::initializeNodeGraph, "LumoraNodeGraph initialization failed: ",
          "Failed to initialize LumoraNodeGraph", InitializationResult::node_graph_initialization_failed },
        { &HeadlessLumoraEngine::initializePresetManager, "PresetManager initialization failed: ",
          "Failed to initialize PresetManager", InitializationResult::preset_manager_initialization_failed },
    };
    for (const auto& step : steps)
        if (! guardedStep (*this, step.exceptionText, [this, &step] { return (this->*step.run)(); }))
        {
            // This replaces what the step itself recorded. After "Edit not available from
            // AudioSession", getLastError() returns "Failed to initialize LumoraNodeGraph", and
            // the detail is found in the log.
            setLastError (step.failureText);
            return step.failure;
        }

    // Set after the last step, so isInitialized() stays false for a partly built set of
    // components.
    initialized.store (true);
    logStatus ("HeadlessLumoraEngine::initialize - Initialization completed successfully");
    return InitializationResult::success;
}

// The engine arrives ready made as a reference, so there is nothing to create and the step reports
// success.
bool HeadlessLumoraEngine::initializeTracktionEngine()
{
    logStatus ("HeadlessLumoraEngine: Initializing Tracktion Engine");
    logStatus ("HeadlessLumoraEngine: time stretcher available (SoundTouch (" + juce::translate ("Better") + "))");
    logStatus ("HeadlessLumoraEngine: Tracktion Engine initialized successfully");
    return true;
}

bool HeadlessLumoraEngine::initializeDeviceAdapter()
{
    logStatus ("HeadlessLumoraEngine: Initializing TracktionDeviceAdapter");
    logStatus ("HeadlessLumoraEngine: TracktionDeviceAdapter available via m_deviceAdapter");
    return true;
}

bool HeadlessLumoraEngine::initializePluginManager()
{
    logStatus ("HeadlessLumoraEngine: Initializing PluginManager");
    // The null check keeps a repeated initialize() from registering this listener twice.
    if (pluginManager == nullptr)
    {
        pluginManager = PluginManager::getInstance();
        pluginManager->addListener (this);
        logStatus ("HeadlessLumoraEngine: PluginManager initialized");
    }
    return pluginManager != nullptr;
}

bool HeadlessLumoraEngine::initializeAudioSystem()
{
    logStatus ("HeadlessLumoraEngine: Initializing Audio System");
    // A settings store supplied by the context wins over the shared default.
    lumora::ISettingsStore* store = coreContext.settingsStore != nullptr ? coreContext.settingsStore
                                                                         : &lumora::DefaultSettingsStore::shared();
    // A repeated call first takes the old system apart. The old manager was given a raw pointer to
    // the old collection, so it must be gone before the assignment below releases that collection.
    if (audioSystemManager != nullptr && audioSystemCallbackId != 0)
        audioSystemManager->changeCallbacks.remove (audioSystemCallbackId);
    audioSession = nullptr;
    audioSystemManager.reset();
    audioFileCollection = std::make_shared<AudioFileCollectionModel> (engine, store);
    audioSystemManager = std::make_unique<AudioSystemManager> (engine, deviceAdapter, audioFileCollection.get(), false,
                                                               false, &coreContext);
    audioSession = audioSystemManager->getAudioSession();
    audioSystemCallbackId = audioSystemManager->changeCallbacks.add (
        [] { logStatus ("HeadlessLumoraEngine: Received AudioSystemManager change notification"); });
    logStatus ("HeadlessLumoraEngine: Audio System initialized");
    return true;
}

bool HeadlessLumoraEngine::initializeNodeGraph()
{
    logStatus ("HeadlessLumoraEngine: Initializing LumoraNodeGraph");
    if (audioSession == nullptr)
    {
        setLastError ("AudioSession required for LumoraNodeGraph initialization");
        return false;
    }
    // Forced: a headless preview session keeps no Edit until one is asked for,
    // and this engine's graph needs it now.
    if (! audioSession->hasEdit() && ! audioSession->hasBeenTornDown())
        audioSession->ensureEditExists (true);
    // Checked again because the session may have been torn down, in which case no Edit was
    // requested, or the request may not have produced one.
    if (! audioSession->hasEdit())
    {
        setLastError ("Edit not available from AudioSession");
        return false;
    }
    // Unhooks from the old graph before the assignment below destroys it.
    if (nodeGraph != nullptr && graphCallbackId != 0)
        nodeGraph->changeCallbacks.remove (graphCallbackId);
    nodeGraph = std::make_unique<LumoraNodeGraph> (lumora::sharedNullUndoHost(), &coreContext);
    graphCallbackId = nodeGraph->changeCallbacks.add (
        [] (ChangeType change)
        {
            // Change types with a value other than 0 are ignored.
            if ((int) change == 0)
                logStatus ("HeadlessLumoraEngine: Received LumoraNodeGraph change notification");
        });
    logStatus ("HeadlessLumoraEngine: LumoraNodeGraph initialized");
    return true;
}

bool HeadlessLumoraEngine::initializePresetManager()
{
    logStatus ("HeadlessLumoraEngine: Initializing PresetManager");
    presetManager.reset();
    presetManager = std::make_unique<PresetManager> (&coreContext);
    logStatus ("HeadlessLumoraEngine: PresetManager initialized");
    return true;
}

void HeadlessLumoraEngine::pluginScanStarted()   { logStatus ("HeadlessLumoraEngine: Plugin scan started"); }
void HeadlessLumoraEngine::pluginScanCompleted() { logStatus ("HeadlessLumoraEngine: Plugin scan completed"); }
void HeadlessLumoraEngine::pluginScanCancelled() { logStatus ("HeadlessLumoraEngine: Plugin scan cancelled"); }

void HeadlessLumoraEngine::pluginScanProgress (float progress)
{
    // Progress is treated as a fraction, so 0.256 is logged as "25.6%".
    logStatus ("HeadlessLumoraEngine: Plugin scan progress: " + juce::String (progress * 100.0f, 1) + "%");
}

void HeadlessLumoraEngine::stopPlayback()
{
    logStatus ("HeadlessLumoraEngine::stopPlayback - Stopping audio playback");
    // Without a session the playing flag keeps its value.
    if (audioSession == nullptr)
    {
        logStatus ("HeadlessLumoraEngine: AudioSession not available for stop");
        return;
    }
    audioSession->stopPlayback();
    audioSession->unloadCurrentFile();
    // Cleared after both session calls, so if one of them throws the flag stays true and the
    // destructor tries to stop again.
    playing.store (false);
    logStatus ("HeadlessLumoraEngine: Playback stopped successfully");
}

juce::String HeadlessLumoraEngine::getInitializationStatus() const
{
    juce::String status;
    status << "HeadlessLumoraEngine Status:\n";
    status << "  Initialized: " << (initialized.load() ? "YES" : "NO") << "\n";
    // Until initialize() has succeeded, the report holds the Initialized line and the last error,
    // if there is one, even when some components already exist.
    if (initialized.load())
    {
        const auto state = [] (bool present) { return present ? "OK" : "FAILED"; };
        status << "  TracktionDeviceAdapter: OK (managed by app)\n";
        status << "  AudioFileCollection: " << state (audioFileCollection != nullptr) << "\n";
        status << "  AudioSystemManager: " << state (audioSystemManager != nullptr) << "\n";
        status << "  AudioSession: " << state (audioSession != nullptr) << "\n";
        status << "  PluginManager: " << state (pluginManager != nullptr) << "\n";
        status << "  PresetManager: " << state (presetManager != nullptr) << "\n";
        status << "  LumoraNodeGraph: " << state (nodeGraph != nullptr) << "\n";
        if (nodeGraph != nullptr)
            status << "  Node Count: " << nodeGraph->getAllNodeIds().size() << "\n";
        status << "  Current Preset: " << (currentPresetName.isEmpty() ? juce::String ("(none)") : currentPresetName) << "\n";
        // A file that was set but is no longer on disk is reported as "(none)", just like no file
        // at all.
        const bool fileUsable = currentAudioFile != juce::File() && currentAudioFile.existsAsFile();
        status << "  Current Audio File: " << (fileUsable ? currentAudioFile.getFileName() : juce::String ("(none)")) << "\n";
        status << "  Playing: " << (playing.load() ? "YES" : "NO") << "\n";
    }
    const auto error = getLastError();
    if (error.isNotEmpty())
        status << "  Last Error: " << error << "\n";
    return status;
}
