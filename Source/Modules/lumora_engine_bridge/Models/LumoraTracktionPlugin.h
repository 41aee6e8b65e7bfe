#pragma once

#include "lumora_core/Models/GraphGenerationPublication.h"
#include "lumora_core/Models/IUnifiedGraphBuilder.h"
#include "lumora_core/Models/IRenderGraphChangeListener.h"
#include "lumora_core/Models/NodePlayerSwapManager.h"
#include "lumora_engine/plugins/PluginManager.h"
#include "lumora_engine_bridge/Models/EngineBridgeInterfaces.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class LumoraNodeGraph;

/** The engine plug-in that plays a LumoraNodeGraph as one insert of an edit
    track (the preview session and the batch window place it).

    A build runs on the message thread: the builder, in insert mode, builds the
    graph without publishing it, and the node player gets the root together
    with the generation that owns it: the player made for that root keeps the
    generation until the player itself is freed, after the audio thread has left
    it, so a rebuild never frees the generation of a block still being played.
    The plug-in also holds the latest generation. Builds wanted off the message
    thread, or while the graph's lock is busy, go through a deferred record that
    runs them later on the message thread. The audio path takes no lock: it
    clears the block unless everything is ready, hands the block's input and
    position to the builder, and lets the node player render. The graph's JSON
    form is kept in the state tree as "lumoraGraphJson". */
class LumoraTracktionPlugin : public lumora::engine::Plugin,
                              public lumora::IRenderGraphChangeListener
{
public:
    static constexpr const char* xmlTypeName = "lumoraNodeGraph";
    static const juce::Identifier graphJsonProperty;

    /** Throws std::runtime_error ("Invalid PluginCreationInfo state") for a
        creation info whose state tree is not valid. */
    explicit LumoraTracktionPlugin (const lumora::engine::PluginCreationInfo& info);
    ~LumoraTracktionPlugin() override;

    //==============================================================================
    juce::String getName() const override { return TRANS ("Lumora Node Graph"); }
    juce::String getSelectableDescription() override { return getName(); }
    juce::String getPluginType() override { return xmlTypeName; }
    double getLatencySeconds() override;

    void initialise (const lumora::engine::PluginInitialisationInfo& info) override;
    void deinitialise() override;
    void applyToBuffer (const lumora::engine::PluginRenderContext& context) override;
    void flushPluginStateToValueTree() override;
    void restorePluginStateFromValueTree (const juce::ValueTree& tree) override;

    //==============================================================================
    /** Attaches a graph (message thread); null detaches. */
    void setLumoraNodeGraph (LumoraNodeGraph* graph);
    LumoraNodeGraph* getLumoraNodeGraph() const noexcept { return nodeGraph.load (std::memory_order_acquire); }

    void onRenderGraphTopologyChanged() override {}
    void onRenderGraphParameterChanged (unsigned int, const juce::String&) override {}
    void onRenderGraphChangeSourceDestroyed (lumora::IRenderGraphChangeSource* source) override;

    //==============================================================================
    /** The transport panel's peak scan (message thread sets, audio thread reads). */
    void setMasterPeakScanEnabled (bool shouldScan) noexcept { masterPeakScanEnabled.store (shouldScan, std::memory_order_relaxed); }
    bool isMasterPeakScanEnabled() const noexcept { return masterPeakScanEnabled.load (std::memory_order_relaxed); }
    float getMasterPeak (int channel) const noexcept { return (channel == 0 || channel == 1) ? masterPeaks[channel].load (std::memory_order_relaxed) : 0.0f; }

    /** The larger magnitude of each of the first two channels into the two slots;
        a missing channel gives 0. */
    static void scanMasterPeaks (const juce::AudioBuffer<float>& buffer, std::atomic<float>* peaks);

    /** Silences the live output while an offline render of this graph runs
        (the node player's suspend), and lets it play again. False, and nothing
        done, without a node player. Atomics only: any thread. */
    bool suspendLivePlayback() noexcept;
    bool resumeLivePlayback() noexcept;
    bool isLivePlaybackSuspended() const noexcept;

    bool isUnifiedGraphReady() const noexcept { return unifiedGraphReady.load (std::memory_order_acquire); }
    std::shared_ptr<lumora::GraphGeneration> getHeldGeneration() const { return heldGeneration; }

    enum class DeferredState : int
    {
        Idle = 0,
        Queued = 1,
        Running = 2,
        Succeeded = 3,
        Failed = 4
    };

    DeferredState getDeferredState() const noexcept { return static_cast<DeferredState> (deferredInit->state.load (std::memory_order_acquire)); }
    bool isDeferredInitPending() const noexcept { return deferredInitPending.load (std::memory_order_acquire); }

    //==============================================================================
    /** The maker of the node player, installed once by the audio side (and by
        tests); an empty maker uninstalls it. Without one no build succeeds. The
        builder comes from the graph's engine node factory. */
    using NodePlayerMaker = std::function<std::unique_ptr<SafeNodePlayer>()>;
    static void setNodePlayerMaker (NodePlayerMaker maker);

    /** Registers both graph plug-in types with an engine's plug-in manager. */
    static void registerBuiltInTypes (lumora::engine::PluginManager& manager);

    /** Internal steps, public for the deferred task and the tests. */
    void initializeUnifiedGraphUnsafe();
    void requestDeferredInitialization();
    void performDeferredInitialization();
    void handleGraphChange();

private:
    struct DeferredInitialization
    {
        std::atomic<int> state { static_cast<int> (DeferredState::Idle) };
        std::atomic<bool> rerunRequested { false };
        std::mutex mutex;
    };

    bool postDeferredInitializationCallback (bool isRerun);
    void scheduleDeferredInitialization();
    void emptyNodePlayer();
    static bool isOffMessageThread();

    std::atomic<LumoraNodeGraph*> nodeGraph { nullptr };
    std::atomic<double> sampleRate { 44100.0 }; // also read by the audio thread
    int blockSize = 512;
    juce::MidiBuffer midiMessages;
    std::atomic<bool> unifiedGraphReady { false };
    std::atomic<bool> graphAttached { true };
    std::unique_ptr<DeferredInitialization> deferredInit = std::make_unique<DeferredInitialization>();
    std::atomic<bool> deferredInitPending { false };
    std::atomic<bool> masterPeakScanEnabled { false };
    std::atomic<float> masterPeaks[2] { 0.0f, 0.0f };
    std::uint64_t graphChangeCallbackId = 0;
    std::atomic<std::int64_t> lastSeenGenerationId { -1 };
    std::unique_ptr<lumora::IUnifiedGraphBuilder> unifiedBuilder;
    lumora::IUnifiedPlayPositionDriver* positionDriver = nullptr; // the builder, when it moves a play position
    std::unique_ptr<SafeNodePlayer> nodePlayer;
    std::atomic<bool> playerHasNode { false };
    std::shared_ptr<lumora::GraphGeneration> heldGeneration;
    std::atomic<std::int64_t> referencePosition { 0 };
    /** Queued tasks hold a weak reference to it; reset first on destruction. */
    std::shared_ptr<LumoraTracktionPlugin*> lifeToken = std::make_shared<LumoraTracktionPlugin*> (this);

    JUCE_DECLARE_NON_COPYABLE (LumoraTracktionPlugin)
};
