/*
 * Stands in for the audio side in bridge tests: a session with fixed answers and counters, and a
 * holder that owns a real engine with one empty Edit but no sound hardware. A test builds the
 * holder, then points the session's edit at the holder's Edit. The session doesn't own that
 * pointer, so the holder has to outlive its use.
 */
#pragma once

#include "Support/TestPropertyStorage.h"
#include "lumora_engine/lumora_engine.h"
#include "lumora_core/Models/IAudioSession.h"
#include "lumora_engine_bridge/Models/EngineBridgeInterfaces.h"

// A preview session over a real Edit of a headless engine, for the bridge tests.
namespace lumora::test
{
// The playback answers stay the same once edit is set; hasEdit is the one that follows it.
// Playback requests are recorded or accepted without effect.
class FakeEditSession : public lumora::IAudioSession,
                        public lumora::IEngineEditSession
{
public:
    bool isOfflineRenderingMode() const override { return offline; }
    bool hasEdit() const override { return edit != nullptr; }
    bool isPlaybackContextReady() const override { return false; }
    bool hasNonZeroEditLength() const override { return false; }
    void removeChangedCallback (std::uint64_t) override {}
    bool setPlaybackSpeed (double) override { return true; }

    lumora::engine::Edit* getEngineEdit() const override { return edit; }
    bool isInScopedLoading() const override { return scopedLoading; }
    void publishTransportPlayingForEof (bool playing) override { eofPlayingPublished.push_back (playing); }
    void rearmEofAfterTransportRestore() override { ++eofRearms; }
    void ensurePlaybackContextAllocated() override { ++contextRequests; }

    std::vector<bool> eofPlayingPublished;
    int eofRearms = 0;
    int contextRequests = 0;

    lumora::engine::Edit* edit = nullptr;
    bool offline = false;
    bool scopedLoading = false;
};

/** Keeps the engine away from audio hardware. */
struct NoHardwareBehaviour : public lumora::engine::EngineBehaviour
{
    bool autoInitialiseDeviceManager() override { return false; }
    bool shouldOpenAudioInputByDefault() override { return false; }
    bool allowDeviceManagerHardwareAccess() const override { return false; }
};

/** A headless engine with one empty Edit. */
struct EngineWithEdit
{
    EngineWithEdit()
    {
        // createTempFile just picks an unused name, so the folder has to be made before the
        // storage uses it.
        folder.createDirectory();
        engine = std::make_unique<lumora::engine::Engine> (std::make_unique<FolderPropertyStorage> (folder), nullptr,
                                                           std::make_unique<NoHardwareBehaviour>(), lumora::engine::AudioFormatServices {});
        lumora::engine::Edit::Options options { *engine, lumora::engine::createEmptyEdit (*engine), lumora::engine::ProjectItemID (0, 1) };
        options.numUndoLevelsToStore = 0;
        edit = lumora::engine::Edit::createEdit (std::move (options));
    }

    // The Edit refers to the engine and the engine's storage uses the folder, so they go in this
    // order. Left to the members' own destruction, the first two would go after the folder had
    // been deleted.
    ~EngineWithEdit()
    {
        edit.reset();
        engine.reset();
        folder.deleteRecursively();
    }

    juce::File folder = juce::File::createTempFile ("lumora_bridge_engine");
    std::unique_ptr<lumora::engine::Engine> engine;
    std::unique_ptr<lumora::engine::Edit> edit;
};
} // namespace lumora::test
