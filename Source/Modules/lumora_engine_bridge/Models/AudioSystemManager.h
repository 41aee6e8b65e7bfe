#pragma once

#include "lumora_core/utils/TypedCallbackList.h"
#include "lumora_engine_bridge/Models/AudioSession.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

class AudioFileCollectionModel;

namespace lumora
{
struct LumoraCoreContext;
}

/** The audio side of one user of the engine: its preview session over the
    device adapter and the file collection it previews from. An offline
    manager (a command-line batch) opens no device; its session's Edit is
    bookkeeping only. */
class AudioSystemManager
{
public:
    /** The session exists when the constructor returns unless it could not be
        made (the last error says "Failed to create AudioSession"). With
        deferEditCreation the session makes its Edit on first need. */
    AudioSystemManager (lumora::engine::Engine& engine, TracktionDeviceAdapter& deviceAdapter,
                        AudioFileCollectionModel* fileCollection, bool offlineMode, bool deferEditCreation,
                        lumora::LumoraCoreContext* coreContext);

    /** teardownForShutdown(). */
    ~AudioSystemManager();

    AudioSystemManager (const AudioSystemManager&) = delete;
    AudioSystemManager& operator= (const AudioSystemManager&) = delete;

    AudioSession* getAudioSession() const noexcept { return session.get(); }
    AudioFileCollectionModel* getFileCollection() const noexcept { return fileCollection; }
    bool isOfflineMode() const noexcept { return offline; }
    juce::String getLastError() const;
    TracktionDeviceAdapter& getDeviceAdapter() const noexcept { return deviceAdapter; }
    lumora::LumoraCoreContext* getCoreContext() const noexcept { return coreContext; }
    lumora::engine::Engine& getEngine() const noexcept { return engine; }

    /** The end-of-file monitor's state, written by the session when a start is
        confirmed or a graph swap restores the transport (message thread). */
    bool eofLatched = false;
    int eofStallTicks = 0;
    double eofLastPosition = -1.0;

    /** The file's duration (seconds) as measured before, or 0 when it is not
        known yet. Any thread. */
    double getCachedDurationSeconds (const juce::File& file) const;
    void setCachedDurationSeconds (const juce::File& file, double seconds);

    /** Asks for the file's duration to be measured; the requests wait in order
        for the duration worker. Any thread. */
    void enqueueDurationComputation (const juce::File& file);
    std::vector<juce::File> getPendingDurationRequests() const;

    /** Called when the manager's state changes. */
    TypedCallbackList<> changeCallbacks;

    /** Tears the session down (transport, graph link, Edit), once; later calls
        return at once. The session object stays until destruction. */
    void teardownForShutdown();

private:
    lumora::engine::Engine& engine;
    TracktionDeviceAdapter& deviceAdapter;
    AudioFileCollectionModel* fileCollection;
    lumora::LumoraCoreContext* coreContext;
    bool offline;
    mutable std::mutex errorLock;
    mutable std::mutex durationLock;
    std::map<juce::String, double> durationCache; // by full path
    std::vector<juce::File> durationRequests;
    juce::String lastError;
    std::unique_ptr<AudioSession> session;
};
