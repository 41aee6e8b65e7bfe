#pragma once

#include <juce_core/juce_core.h>

#include "lumora_core/utils/IPluginScanService.h"

#include <atomic>
#include <cstdint>
#include <memory>

class AudioFileCollectionModel;
class AudioPluginWrapper;
class AudioSession;
class AudioSystemManager;
class LumoraNodeGraph;
class PluginManager;
class PresetManager;
class TracktionDeviceAdapter;

namespace lumora
{
struct LumoraCoreContext;
namespace engine
{
class Engine;
}
} // namespace lumora

/** The audio-side objects a command-line automation run works on: the file
    collection, the audio system with its preview session, and a node graph.
    The engine and the device adapter are lent by the application. Built and
    destroyed on the message thread. It listens to the plug-in manager's scan
    events and only logs them. */
class HeadlessLumoraEngine : public lumora::IPluginScanService::Listener
{
public:
    enum class InitializationResult : int
    {
        success = 0,
        tracktion_engine_failed = 1,
        device_adapter_unavailable = 2,
        audio_system_unavailable = 3,
        node_graph_initialization_failed = 4,
        plugin_manager_unavailable = 5,
        preset_manager_initialization_failed = 6,
        already_initialized = 7
    };

    /** "success", "tracktion_engine_failed", ... as the application prints them. */
    static const char* getResultName (InitializationResult result) noexcept;

    /** Stores the four lent references; creates nothing from them. */
    HeadlessLumoraEngine (AudioPluginWrapper& pluginWrapper, lumora::engine::Engine& engine,
                          TracktionDeviceAdapter& deviceAdapter, lumora::LumoraCoreContext& coreContext);
    ~HeadlessLumoraEngine() override;

    void pluginScanStarted() override;
    void pluginScanCompleted() override;
    void pluginScanProgress (float progress) override;
    void pluginScanCancelled() override;

    HeadlessLumoraEngine (const HeadlessLumoraEngine&) = delete;
    HeadlessLumoraEngine& operator= (const HeadlessLumoraEngine&) = delete;

    /** Creates the components in order; stops at the first step that fails,
        leaving the earlier ones in place. */
    InitializationResult initialize();

    bool initializeTracktionEngine();
    bool initializeDeviceAdapter();
    bool initializePluginManager();
    bool initializeAudioSystem();
    bool initializeNodeGraph();
    bool initializePresetManager();

    void stopPlayback();

    /** The multi-line status report, every line ended by a line feed. */
    juce::String getInitializationStatus() const;

    void setLastError (const juce::String& message);
    juce::String getLastError() const;

    /** Trace-level status logging, only with debug level above 2 or one of the
        trace switches on; the class-name prefix is dropped. */
    static void logStatus (const juce::String& message);

    bool isInitialized() const noexcept { return initialized.load(); }
    AudioSystemManager* getAudioSystemManager() const noexcept { return audioSystemManager.get(); }
    LumoraNodeGraph* getNodeGraph() const noexcept { return nodeGraph.get(); }
    AudioFileCollectionModel* getAudioFileCollection() const noexcept { return audioFileCollection.get(); }
    PresetManager* getPresetManager() const noexcept { return presetManager.get(); }
    AudioPluginWrapper& getPluginWrapper() const noexcept { return pluginWrapper; }

    void setCurrentPresetName (const juce::String& name) { currentPresetName = name; }
    void setCurrentAudioFile (const juce::File& file) { currentAudioFile = file; }
    /** Kept by whoever starts the session's playback (the engine never sets it). */
    void setPlaying (bool isPlaying) noexcept { playing.store (isPlaying); }

private:
    AudioPluginWrapper& pluginWrapper;
    lumora::engine::Engine& engine;
    TracktionDeviceAdapter& deviceAdapter;
    lumora::LumoraCoreContext& coreContext;
    std::shared_ptr<AudioFileCollectionModel> audioFileCollection;
    PluginManager* pluginManager = nullptr;
    std::unique_ptr<LumoraNodeGraph> nodeGraph;
    std::unique_ptr<PresetManager> presetManager;
    std::uint64_t graphCallbackId = 0;
    std::unique_ptr<AudioSystemManager> audioSystemManager;
    std::uint64_t audioSystemCallbackId = 0;
    AudioSession* audioSession = nullptr;
    std::atomic<bool> initialized { false };
    std::atomic<bool> playing { false };
    juce::String lastError;
    juce::String currentPresetName;
    juce::File currentAudioFile;
    juce::CriticalSection lock;
};
