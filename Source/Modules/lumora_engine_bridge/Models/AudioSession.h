#pragma once

#include "lumora_core/Models/IAudioSession.h"
#include "lumora_core/Models/IGraphFeedingSession.h"
#include "lumora_engine/edit/Edit.h"
#include "lumora_engine/engine/Engine.h"
#include "lumora_engine_bridge/Models/TracktionDeviceAdapter.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

/** A session that owns one engine Edit and feeds one node graph. This is the
    offline form a render context uses: no device is opened, the session's Edit
    is only bookkeeping, and the graph pointer lets the graph's teardown detach
    itself. */
class AudioSession : public lumora::IAudioSession,
                     public lumora::IGraphFeedingSession
{
public:
    /** With deferEditCreation false the session's Edit exists when the
        constructor returns (ensureEditExists (false)). */
    AudioSession (lumora::engine::Engine& engine, TracktionDeviceAdapter& adapter,
                  bool offlineRenderingMode, bool deferEditCreation);
    ~AudioSession() override;

    /** True at once when the Edit exists; otherwise creates it, on the thread that
        owns engine objects when called from another (a running headless message
        thread with a 20000 ms limit), and reports whether it now exists. */
    bool ensureEditExists (bool showProgress);

    lumora::engine::Edit* getEdit() const noexcept { return edit.get(); }

    void setOfflineRenderingMode (bool shouldBeOffline) noexcept { offlineRendering.store (shouldBeOffline, std::memory_order_release); }
    void setLumoraNodeGraph (LumoraNodeGraph* graph) noexcept   { connectedGraph.store (graph, std::memory_order_release); }
    LumoraNodeGraph* getLumoraNodeGraph() const noexcept         { return connectedGraph.load (std::memory_order_acquire); }

    /** Stops the transport, detaches the graph and releases the Edit, once per
        session; later calls return at once. */
    void teardownForShutdown (bool showProgress);
    bool hasBeenTornDown() const noexcept { return tornDown.load(); }

    // IAudioSession
    bool isOfflineRenderingMode() const override { return offlineRendering.load (std::memory_order_acquire); }
    bool hasEdit() const override                { return edit != nullptr; }
    bool isPlaybackContextReady() const override { return edit != nullptr; }
    bool hasNonZeroEditLength() const override   { return edit != nullptr && edit->getLength() > 0.0; }
    void removeChangedCallback (std::uint64_t) override {}
    void setPlaybackSpeed (double speed) override { playbackSpeed.store (speed); }

    // IGraphFeedingSession
    std::atomic<LumoraNodeGraph*>& getGraphPointer() noexcept override { return connectedGraph; }

private:
    lumora::engine::Engine& engine;
    TracktionDeviceAdapter& deviceAdapter;
    std::atomic<bool> offlineRendering { false };
    std::atomic<bool> tornDown { false };
    std::atomic<double> playbackSpeed { 1.0 };
    std::atomic<LumoraNodeGraph*> connectedGraph { nullptr };
    std::unique_ptr<lumora::engine::Edit> edit;
};
