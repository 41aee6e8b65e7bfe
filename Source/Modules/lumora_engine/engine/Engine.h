#pragma once

#include "lumora_engine/engine/AudioFile.h"
#include "lumora_engine/engine/BackgroundJobManager.h"
#include "lumora_engine/engine/ClipResampler.h"
#include "lumora_engine/engine/EngineBehaviour.h"
#include "lumora_engine/engine/PropertyStorage.h"
#include "lumora_engine/engine/TemporaryFileManager.h"
#include "lumora_engine/engine/UIBehaviour.h"

#include <juce_audio_utils/juce_audio_utils.h>

#include <functional>
#include <memory>

namespace lumora::engine
{
class DeviceManager;
class PluginManager;
class ActiveEdits;

/** How the engine reads audio files. The program hands in its own format
    registry; without one the engine uses a JUCE format manager of its own with
    the basic formats. */
struct AudioFormatServices
{
    /** The registry of readable formats. */
    std::function<juce::AudioFormatManager&()> getFormatManager;

    /** A reader for a file, or null. When empty the engine asks the registry,
        one request at a time. */
    std::function<std::unique_ptr<juce::AudioFormatReader> (const juce::File&)> createReaderFor;
};

/** The engine: the property storage, the behaviours and the managers that
    everything else reaches through it.

    Construction takes ownership of the storage and behaviours (a null UI
    behaviour gets the default one) and starts the engine: it asks the engine
    behaviour once whether the device manager may touch audio hardware before
    building it, and initialises the device manager only when
    autoInitialiseDeviceManager() answers true. Made and destroyed on the
    message thread (or the thread acting as it); Edits, device adapters and
    other users must be gone before it is destroyed.

    With LUMORA_TRACKTION_ENGINE_TRACE on (decided once per process) the engine
    writes a line when it is created and destroyed, with the number of engines
    alive, and one line per start-up step. */
class Engine
{
public:
    Engine (std::unique_ptr<PropertyStorage>, std::unique_ptr<UIBehaviour>, std::unique_ptr<EngineBehaviour>);
    Engine (std::unique_ptr<PropertyStorage>, std::unique_ptr<UIBehaviour>, std::unique_ptr<EngineBehaviour>,
            AudioFormatServices, ResamplerFactory = {});
    ~Engine();

    Engine (const Engine&) = delete;
    Engine& operator= (const Engine&) = delete;

    PropertyStorage& getPropertyStorage() const noexcept            { return *propertyStorage; }
    UIBehaviour& getUIBehaviour() const noexcept                    { return *uiBehaviour; }
    EngineBehaviour& getEngineBehaviour() const noexcept            { return *engineBehaviour; }

    DeviceManager& getDeviceManager() const noexcept                { return *deviceManager; }
    PluginManager& getPluginManager() const noexcept                { return *pluginManager; }
    TemporaryFileManager& getTemporaryFileManager() const noexcept  { return *temporaryFileManager; }
    AudioFileManager& getAudioFileManager() const noexcept          { return *audioFileManager; }
    BackgroundJobManager& getBackgroundJobManager() const noexcept  { return *backgroundJobManager; }
    ActiveEdits& getActiveEdits() const noexcept                    { return *activeEdits; }

    /** The format registry used for reading (the injected one, if any). */
    juce::AudioFormatManager& getAudioFormatManager() const;

    /** A reader for the file through the format services, or null. Any thread. */
    std::unique_ptr<juce::AudioFormatReader> createReaderFor (const juce::File&) const;

    /** The formats the engine writes renders with. */
    juce::AudioFormat& getWavFormat() const noexcept                { return *wavFormat; }
    juce::AudioFormat& getAiffFormat() const noexcept               { return *aiffFormat; }

    juce::AudioThumbnailCache& getThumbnailCache() const noexcept   { return *thumbnailCache; }

    /** Makes a per-channel resampler for clip playback at a speed ratio. */
    std::unique_ptr<ClipResampler> createClipResampler (ResamplingQuality) const;

    /** Engines alive in the process (the count the lifecycle trace prints). */
    static int getNumLiveEngines() noexcept;

private:
    void initialise();

    std::unique_ptr<PropertyStorage> propertyStorage;
    std::unique_ptr<UIBehaviour> uiBehaviour;
    std::unique_ptr<EngineBehaviour> engineBehaviour;
    AudioFormatServices formatServices;
    ResamplerFactory resamplerFactory;

    std::unique_ptr<juce::AudioFormatManager> ownFormatManager;
    mutable std::mutex ownReaderLock;
    std::unique_ptr<juce::AudioFormat> wavFormat, aiffFormat;

    std::unique_ptr<ActiveEdits> activeEdits;
    std::unique_ptr<TemporaryFileManager> temporaryFileManager;
    std::unique_ptr<AudioFileManager> audioFileManager;
    std::unique_ptr<DeviceManager> deviceManager;
    std::unique_ptr<BackgroundJobManager> backgroundJobManager;
    std::unique_ptr<PluginManager> pluginManager;
    std::unique_ptr<juce::AudioThumbnailCache> thumbnailCache;
};
} // namespace lumora::engine
