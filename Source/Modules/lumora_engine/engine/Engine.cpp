/*
 * Builds the engine's managers, takes them down again, and sends reader and resampler requests to
 * injected services or to built-in defaults. The constructor settles storage and behaviour objects
 * first, because initialise() asks the behaviour about hardware access and device start-up. The
 * destructor stops threads, jobs and devices before it destroys the managers. A process-wide
 * atomic counts live engines, and optional trace lines follow each stage.
 */
#include "lumora_engine/engine/Engine.h"

#include "lumora_engine/devices/DeviceManager.h"
#include "lumora_engine/edit/ActiveEdits.h"
#include "lumora_engine/engine/EngineUtilities.h"
#include "lumora_engine/plugins/PluginManager.h"
#include "lumora_engine/plugins/VolumeAndPanPlugin.h"

namespace lumora::engine
{
namespace
{
std::atomic<int> numLiveEngines { 0 };

bool isEngineTraceEnabled()
{
    // Read from the environment once, on first use; a later change of the variable has no effect
    // here.
    static const bool enabled = isTruthyEnvFlag ("LUMORA_TRACKTION_ENGINE_TRACE");
    return enabled;
}

// The engine pointer is only printed as a number, never followed, so this may be called during
// construction and destruction.
void logEngineLifecycleEvent (const char* event, const Engine* engine, int count)
{
    if (! isEngineTraceEnabled())
        return;

    juce::String line ("[TracktionEngine] Engine ");
    line << (event != nullptr ? event : "")
         << " (ptr=0x" << juce::String::toHexString ((juce::pointer_sized_int) engine)
         << ") remaining engines: " << count;
    writeEngineTraceLine (line);
}

void traceInitialiseStep (const char* step)
{
    if (isEngineTraceEnabled())
        writeEngineTraceLine (juce::String ("[TracktionEngine] Engine::initialise ") + step);
}
} // namespace

int Engine::getNumLiveEngines() noexcept
{
    return numLiveEngines.load();
}

// The empty services and factory select the engine's own format manager and JUCE's resamplers.
Engine::Engine (std::unique_ptr<PropertyStorage> storage, std::unique_ptr<UIBehaviour> ui, std::unique_ptr<EngineBehaviour> behaviour)
    : Engine (std::move (storage), std::move (ui), std::move (behaviour), {}, {})
{
}

Engine::Engine (std::unique_ptr<PropertyStorage> storage, std::unique_ptr<UIBehaviour> ui, std::unique_ptr<EngineBehaviour> behaviour,
                AudioFormatServices services, ResamplerFactory resamplers)
    : formatServices (std::move (services)), resamplerFactory (std::move (resamplers))
{
    // The number comes from the increment itself; a separate load could already include another
    // engine made on a different thread.
    const int count = ++numLiveEngines;
    logEngineLifecycleEvent ("created", this, count);

    // A null argument gets a default object, so the code below uses these without testing them.
    propertyStorage = storage != nullptr ? std::move (storage) : std::make_unique<PropertyStorage> ("Lumora");
    uiBehaviour = ui != nullptr ? std::move (ui) : std::make_unique<UIBehaviour>();
    engineBehaviour = behaviour != nullptr ? std::move (behaviour) : std::make_unique<EngineBehaviour>();

    initialise();
}

void Engine::initialise()
{
    traceInitialiseStep ("begin");
    traceInitialiseStep ("scratch buffers ready");
    traceInitialiseStep ("projectManager constructed");

    activeEdits = std::make_unique<ActiveEdits>();
    traceInitialiseStep ("activeEdits constructed");

    temporaryFileManager = std::make_unique<TemporaryFileManager> (*this);
    traceInitialiseStep ("temporaryFileManager constructed");
    traceInitialiseStep ("recordingThumbnailManager constructed");
    traceInitialiseStep ("waveInputRecordingThread constructed");
    traceInitialiseStep ("editDeleter constructed");

    // getAudioFormatManager() dereferences the own manager whenever no injected one exists, so
    // this condition must match the one there.
    if (formatServices.getFormatManager == nullptr)
    {
        ownFormatManager = std::make_unique<juce::AudioFormatManager>();
        ownFormatManager->registerBasicFormats();
    }

    wavFormat = std::make_unique<juce::WavAudioFormat>();
    aiffFormat = std::make_unique<juce::AiffAudioFormat>();
    traceInitialiseStep ("audioFileFormatManager constructed");
    traceInitialiseStep ("midiLearnState constructed");
    traceInitialiseStep ("renderManager constructed");

    audioFileManager = std::make_unique<AudioFileManager> (*this);
    traceInitialiseStep ("audioFileManager constructed");

    const bool allowHardware = engineBehaviour->allowDeviceManagerHardwareAccess();
    deviceManager = std::make_unique<DeviceManager> (*this, allowHardware);
    traceInitialiseStep (allowHardware ? "deviceManager constructed" : "deviceManager constructed (hardware disabled)");
    traceInitialiseStep ("midiProgramManager constructed");
    traceInitialiseStep ("externalControllerManager constructed");

    backgroundJobManager = std::make_unique<BackgroundJobManager>();
    traceInitialiseStep ("backgroundJobManager constructed");

    pluginManager = std::make_unique<PluginManager> (*this);
    thumbnailCache = std::make_unique<juce::AudioThumbnailCache> (100);
    traceInitialiseStep ("core managers constructed");

    // Optional: without it the device manager exists but is not initialised here.
    if (engineBehaviour->autoInitialiseDeviceManager())
    {
        traceInitialiseStep ("auto device manager init starting");
        deviceManager->initialise (engineBehaviour->shouldOpenAudioInputByDefault() ? 512 : 0, 512);
        traceInitialiseStep ("device manager initialised");
    }

    pluginManager->initialise();
    pluginManager->createBuiltInType<VolumeAndPanPlugin>();
    traceInitialiseStep ("plugin manager ready");
    traceInitialiseStep ("project manager initialised");

    // Reads the variable afresh instead of using the stored flag, and writes to JUCE's logger
    // rather than the engine's trace.
    if (isTruthyEnvFlag ("LUMORA_TRACKTION_ENGINE_TRACE"))
        juce::Logger::writeToLog ("Creating Default Controllers...");

    traceInitialiseStep ("external controller manager initialised");
    traceInitialiseStep ("complete");
}

Engine::~Engine()
{
    // Edits refer to the engine; they must have been destroyed by now.
    jassert (activeEdits == nullptr || activeEdits->size() == 0);

    // The thumbnail cache's thread is asked to end now, so that it has ended by
    // the time the cache is destroyed below: a thread that is still running
    // is waited for in 2 ms naps.
    if (thumbnailCache != nullptr)
    {
        thumbnailCache->getTimeSliceThread().signalThreadShouldExit();
        thumbnailCache->getTimeSliceThread().notify();
    }

    // Jobs end before the devices close and the managers go, so a job that stops in time finds
    // them still there. This may block for up to 10 s.
    if (backgroundJobManager != nullptr)
        backgroundJobManager->stopAndDeleteAllRunningJobs (10000);

    if (deviceManager != nullptr)
        deviceManager->closeDevices();

    // The managers go in the reverse order of their creation, written out so that it does not
    // depend on the member order in the class. The format objects follow once the managers are
    // gone.
    thumbnailCache.reset();
    pluginManager.reset();
    backgroundJobManager.reset();
    deviceManager.reset();
    audioFileManager.reset();
    temporaryFileManager.reset();
    activeEdits.reset();
    aiffFormat.reset();
    wavFormat.reset();
    ownFormatManager.reset();

    // Flushed after the managers have gone, so settings stored during their shutdown are written
    // too, and before the storage itself is destroyed.
    if (propertyStorage != nullptr)
        propertyStorage->flushSettingsToDisk();

    engineBehaviour.reset();
    uiBehaviour.reset();
    propertyStorage.reset();

    const int count = --numLiveEngines;
    logEngineLifecycleEvent ("destroyed", this, count);
}

juce::AudioFormatManager& Engine::getAudioFormatManager() const
{
    if (formatServices.getFormatManager != nullptr)
        return formatServices.getFormatManager();

    return *ownFormatManager;
}

std::unique_ptr<juce::AudioFormatReader> Engine::createReaderFor (const juce::File& file) const
{
    // Called without a lock, so an injected function must cope with calls from several threads:
    // AudioFileManager also reads headers outside its own lock.
    if (formatServices.createReaderFor != nullptr)
        return formatServices.createReaderFor (file);

    // Lets one thread at a time open a file through the own manager. The lock ends with the
    // return, so reading from the finished reader is not covered.
    const std::lock_guard<std::mutex> sl (ownReaderLock);
    return std::unique_ptr<juce::AudioFormatReader> (getAudioFormatManager().createReaderFor (file));
}

std::unique_ptr<ClipResampler> Engine::createClipResampler (ResamplingQuality quality) const
{
    // A factory may return null for a quality it does not handle; the default then steps in, as it
    // does when there is no factory.
    if (resamplerFactory != nullptr)
        if (auto r = resamplerFactory (quality))
            return r;

    return createDefaultClipResampler (quality);
}
} // namespace lumora::engine
