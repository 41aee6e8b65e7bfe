/*
 * Builds and owns one AudioSession, and keeps a cache of file durations and a queue of duration
 * requests beside it. Both containers are guarded by durationLock, while the error text has its
 * own errorLock. If the session's constructor throws a std::exception, the session stays null and
 * getLastError tells why.
 */
#include "lumora_engine_bridge/Models/AudioSystemManager.h"

AudioSystemManager::AudioSystemManager (lumora::engine::Engine& e, TracktionDeviceAdapter& adapter,
                                        AudioFileCollectionModel* files, bool offlineMode, bool deferEditCreation,
                                        lumora::LumoraCoreContext* context)
    : engine (e), deviceAdapter (adapter), fileCollection (files), coreContext (context), offline (offlineMode)
{
    try
    {
        session = std::make_unique<AudioSession> (engine, deviceAdapter, offlineMode, deferEditCreation);
    }
    catch (const std::exception&)
    {
        session.reset();
    }
    if (session == nullptr)
    {
        const std::lock_guard guard (errorLock);
        lastError = "Failed to create AudioSession";
    }
    else
    {
        // The session's constructor has already run, so an ensureEditExists call made there sees a
        // null manager.
        session->setAudioSystemManager (this);
    }
}

AudioSystemManager::~AudioSystemManager()
{
    teardownForShutdown();
}

juce::String AudioSystemManager::getLastError() const
{
    const std::lock_guard guard (errorLock);
    return lastError;
}

void AudioSystemManager::teardownForShutdown()
{
    // An explicit call followed by the destructor's is harmless, because the session tears down
    // once; false means an offline Edit is not quarantined.
    if (session != nullptr)
        session->teardownForShutdown (false);
}

double AudioSystemManager::getCachedDurationSeconds (const juce::File& file) const
{
    const std::lock_guard<std::mutex> lock (durationLock);
    const auto it = durationCache.find (file.getFullPathName());
    // 0.0 means no entry, so a stored 0.0 looks the same.
    return it != durationCache.end() ? it->second : 0.0;
}

void AudioSystemManager::setCachedDurationSeconds (const juce::File& file, double seconds)
{
    const std::lock_guard<std::mutex> lock (durationLock);
    durationCache[file.getFullPathName()] = seconds;
}

void AudioSystemManager::enqueueDurationComputation (const juce::File& file)
{
    const std::lock_guard<std::mutex> lock (durationLock);
    durationRequests.push_back (file);
}

std::vector<juce::File> AudioSystemManager::getPendingDurationRequests() const
{
    const std::lock_guard<std::mutex> lock (durationLock);
    // Returns a copy and leaves the queue intact; a file enqueued twice appears twice.
    return durationRequests;
}
