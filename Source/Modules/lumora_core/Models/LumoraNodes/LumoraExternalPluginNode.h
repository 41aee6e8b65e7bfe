#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "lumora_core/Models/LumoraNodes/IExternalPluginProcessingNode.h"
#include "lumora_core/Models/LumoraNodes/InputProvider.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/utils/PriorityInheritingRecursiveMutex.h"
#include "lumora_core/utils/WeakRefDispatchHelper.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace LumoraNodes
{
/** The one play head every hosted instance gets: a stopped transport at the
    start, 4/4 at 120 BPM. Process-wide, so the pointer an instance keeps never
    dangles. */
class PlayHeadStub : public juce::AudioPlayHead
{
public:
    static PlayHeadStub& get();

    juce::Optional<PositionInfo> getPosition() const override;
};

/** The format manager every hosted instance is created through (never scans).
    It holds the VST3 format, and the Audio Unit format where the platform has
    one, in that order. Built on first use; any thread. */
juce::AudioPluginFormatManager& getStaticFormatManager();

/** The format of the static manager whose name is exactly formatName ("VST3",
    "AudioUnit"), else null. Any thread. */
juce::AudioPluginFormat* findPluginFormat (const juce::String& formatName);

/** A graph node that hosts one VST3 (or Audio Unit) plug-in instance.

    The instance is created away from the caller (on a worker thread, or for VST3
    with a display in a queued message on the message thread), installed and
    prepared on the message thread and run by process() on the audio or render
    thread with input and output gain, a latency-aligned dry/wet mix and an
    optional side-chain. Every load request raises a load generation; results of
    an older request are destroyed without being installed. A plug-in that cannot
    be had (deny list, unknown format, failed creation) leaves the node in the
    graph, marked unavailable and bypassed automatically, so audio passes through.

    Locks: pluginLock (recursive, priority inheriting) guards the instance and
    everything derived from it. The audio paths only try it and fall back to
    cached answers, silence or pass-through; the exception is an offline render
    (after prepareForOfflineRender), whose blocks must not lose the plug-in and
    therefore wait for it. A thread other than the message thread that calls into
    a VST3 instance with pluginLock held (prepareToPlay and the state calls take
    the message-manager lock inside JUCE) takes the message-manager lock first:
    the order is message-manager lock, then pluginLock.

    Hosted instances are released and destroyed only on the message thread
    (through the deferred deleter) or quarantined for the rest of the process. */
class LumoraExternalPluginNode : public LumoraAudioNode,
                                 public InputProvider,
                                 public lumora::IExternalPluginProcessingNode,
                                 public juce::AudioProcessorParameter::Listener,
                                 public juce::AudioProcessorListener,
                                 public juce::AsyncUpdater
{
public:
    /** Editor publication of the hosted instance. Until the editor publication is
        built, an installed instance's editor stays withheld. */
    enum class EditorAvailability : std::uint8_t
    {
        none = 0,
        loading = 1,
        withheld = 2,
        notReady = 3,
        ready = 4
    };

    /** Starts the instantiation of the described plug-in (through the message
        thread, or the headless message thread in a run without windows); an
        empty name gives an empty node. */
    LumoraExternalPluginNode (unsigned int nodeIdToUse, const juce::PluginDescription& descriptionToUse);
    ~LumoraExternalPluginNode() override;

    //==============================================================================
    // Graph node

    juce::ValueTree saveState() const override;
    bool loadState (const juce::ValueTree& tree) override;

    lumora::graph::NodeProperties getNodeProperties() override;
    bool isReadyToProcess() override;
    std::vector<lumora::graph::Node*> getDirectInputNodes() override;

    using LumoraAudioNode::process;
    void process (lumora::graph::Node::ProcessContext& context) override;

    std::uint64_t computeParameterHash() const override;

    int getNumInputChannels() const override;
    int getNumOutputChannels() const override;
    bool acceptsMidiInput() const override;
    bool producesMidiOutput() const override;
    int getLatencySamples() const override;

    juce::String getDescription() const override;

    void prepareToPlay (const lumora::graph::PlaybackInitialisationInfo& info) override;

    bool getPersistedBypassState() const override;

    /** Records that the node now runs in an offline render, whose blocks wait for
        pluginLock rather than render without the plug-in. */
    OfflineRenderPreparationResult prepareForOfflineRender (const OfflineRenderPreparationContext& context) override;

    bool isBypassed() const override { return LumoraAudioNode::isBypassed(); }

    //==============================================================================
    // Processing-node interface

    void prepareForPlaybackWithSettings (double sampleRate, int blockSize) override;
    std::atomic<float>* getRawExternalPluginParameterValue (const juce::String& parameterId) override;
    bool isPreparationFailed() const override;
    juce::String getPluginName() const override;
    void prepareForRemoval() override;
    void hideEditor() override;
    bool isEditorVisible() const override;
    juce::ValueTree getPluginState() const override;
    bool processAudioBuffer (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    /** Stores the id of the node feeding the main input; always true. */
    bool setInputNodeId (NodeID id);
    NodeID getInputNodeId() const override;
    void clearInput() { setInputNodeId (0); }
    std::uint32_t getSidechainNodeId() const override;
    void setSidechainNodeId (std::uint32_t id) noexcept { sidechainNodeId.store (id, std::memory_order_release); }

    void stopPluginOnMessageThread() override;

    //==============================================================================
    // Hosted-instance listeners: they only touch atomics

    void parameterValueChanged (int parameterIndex, float newValue) override;
    void parameterGestureChanged (int parameterIndex, bool gestureIsStarting) override;
    void audioProcessorParameterChanged (juce::AudioProcessor* processor, int parameterIndex, float newValue) override;
    void audioProcessorChanged (juce::AudioProcessor* processor, const ChangeDetails& details) override;
    void handleAsyncUpdate() override;

    //==============================================================================
    // Loading

    /** Creates and installs an instance for a request of the given generation:
        on a worker thread, or for VST3 with a display in a queued message on the
        message thread. Called on the message thread (the headless message thread
        in a run without windows) right after the caller took the generation. */
    void launchAsyncPluginInstantiation (const juce::PluginDescription& description, std::uint64_t generation);

    /** Creates and installs an instance on the calling thread; true when it was
        installed. An unknown format or a failed creation marks the node
        unavailable. */
    bool loadPlugin (const juce::PluginDescription& description);

    /** Installs a created instance (the one place an instance enters the node),
        prepares it and, when the generation is still current, publishes it. */
    bool installAndPreparePluginOnMessageThread (std::unique_ptr<juce::AudioPluginInstance> instance,
                                                 const juce::PluginDescription& description,
                                                 std::uint64_t generation);

    /** Takes the instance out (listeners detached first) and hands it to the
        message thread for release and destruction without waiting. */
    void unloadPlugin();

    /** Raises the load generation for a new request and returns it. */
    std::uint64_t beginLoadRequest();

    std::uint64_t getLoadGeneration() const noexcept { return loadGeneration.load (std::memory_order_acquire); }

    //==============================================================================
    // Deny list and unavailable plug-ins

    /** True for plug-ins with known compatibility problems: the name contains an
        entry's name and the maker contains its maker, letter case ignored. Any thread. */
    static bool isPluginBlacklisted (const juce::PluginDescription& description);

    /** Marks the node unavailable (bypassing it automatically unless it already
        is bypassed) or clears the mark (lifting only an automatic bypass). */
    void markPluginUnavailable (bool unavailable, const juce::String& pluginName);

    /** Marks the node unavailable and shows the plug-in's name as its own (and
        reports it to the graph); message thread. */
    void markUnavailableInFull (const juce::String& name);

    bool isPluginUnavailable() const noexcept { return pluginUnavailable.load (std::memory_order_acquire); }
    bool isAutoBypassedForUnavailable() const noexcept { return autoBypassedForUnavailable.load (std::memory_order_acquire); }
    juce::String getUnavailablePluginName() const;

    /** The text of the alert a deny-listed plug-in raises. */
    static juce::String makeDeniedPluginMessage (const juce::PluginDescription& description);

    //==============================================================================
    // Queries

    /** The plug-in the node was last asked to host (its installed one once installed). */
    juce::PluginDescription getPluginDescription() const;

    /** True when the node was made for, or asked to load, a named plug-in. */
    bool hasPluginDescription() const;

    bool hasPluginInstance() const;

    EditorAvailability getEditorAvailability() const noexcept { return (EditorAvailability) editorAvailability.load (std::memory_order_acquire); }

    /** Calls fn with the installed instance (or null) under pluginLock. Not for the audio thread. */
    template <typename Fn>
    void withPluginInstance (Fn&& fn) const
    {
        const ScopedLock lock (pluginLock);
        fn (pluginInstance.get());
    }

    /** Editors that node destruction abandoned instead of destroying. */
    static std::atomic<int> s_vst3EditorLeakCount;

private:
    using Lock = lumora::threading::PriorityInheritingRecursiveMutex;
    using ScopedLock = Lock::ScopedLockType;
    using ScopedTryLock = Lock::ScopedTryLockType;
    using ScopedUnlockType = Lock::ScopedUnlockType;

    struct ProcessorListenerScope
    {
        ProcessorListenerScope (LumoraExternalPluginNode& ownerToUse, juce::AudioPluginInstance& processorToUse);
        ~ProcessorListenerScope();

        LumoraExternalPluginNode& owner;
        juce::AudioPluginInstance& processor;
    };

    struct MtVST3CreateContinuationState
    {
        std::atomic<int> count { 0 };
        std::mutex mutex;
        std::condition_variable condition;
    };

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    /** The audio thread's queries: computed under pluginLock when it is free
        (and remembered), else the last answer, without waiting. */
    template <typename T, typename Compute>
    T cachedQuery (std::atomic<T>& cache, Compute&& compute) const
    {
        const ScopedTryLock lock (pluginLock);

        if (! lock.isLocked())
            return cache.load (std::memory_order_relaxed);

        const T answer = compute();
        cache.store (answer, std::memory_order_relaxed);
        return answer;
    }

    /** The install step of the asynchronous paths, on the message thread. */
    void handOverCreatedInstance (std::unique_ptr<juce::AudioPluginInstance> instance,
                                  const juce::PluginDescription& description,
                                  std::uint64_t generation);
    /** The node's current sample rate and block size, read under pluginLock. */
    std::pair<double, int> readNodeSettings() const;
    /** Takes the instance out with its listeners detached and every field
        derived from it reset; the caller holds pluginLock. */
    std::unique_ptr<juce::AudioPluginInstance> detachInstanceLocked (bool& wasPrepared);
    void registerPluginParameterListeners();
    void updateCachedChannelCountsLocked();
    void resetEditorPublicationLocked (EditorAvailability availability);
    void publishEditorAvailabilityLocked (std::uint64_t generation, bool instanceReady);
    void preparePluginWithSettings (double sampleRate, int blockSize, bool fromGraphPreparation);
    void preparePluginOnCorrectThread (double sampleRate, int blockSize);
    bool runPreparationStep (double sampleRate, int blockSize);
    bool isInstalledVst3Locked() const;
    void finishPublicationOnMessageThread (const juce::String& name, std::uint64_t generation);
    bool waitsForPluginLock() const noexcept;
    void writeSilence (lumora::graph::AudioView& view) noexcept;

    std::atomic<float>* inputGainValue = nullptr;
    std::atomic<float>* outputGainValue = nullptr;
    std::atomic<float>* mixValueRaw = nullptr;
    std::atomic<float>* pluginEnabledValue = nullptr;
    std::atomic<float>* sidechainEnabledValue = nullptr;

    std::atomic<bool> isShuttingDown { false };
    std::atomic<bool> isProcessing { false };
    std::atomic<bool> editorOpenInProgress { false };
    std::atomic<std::uint8_t> editorAvailability { 0 };
    std::atomic<std::uint64_t> editorReadyGeneration { 0 };
    std::atomic<std::int64_t> deferredEditorPublicationGeneration { -1 };
    std::atomic<std::int64_t> editorBlockedGeneration { -1 };
    std::atomic<bool> pluginHasEditor { false };
    std::shared_ptr<MtVST3CreateContinuationState> vst3CreateContinuation;
    std::shared_ptr<lumora::threading::WeakRefDispatchHelper::QuiesceState> quiesceState;
    std::atomic<bool> dirtyNotificationPending { false };
    std::atomic<std::uint64_t> lastDirtyNotificationMs { 0 };
    std::atomic<std::uint32_t> inputNodeId { 0 };
    std::atomic<std::uint32_t> sidechainNodeId { 0 };
    std::unique_ptr<juce::AudioPluginInstance> pluginInstance;
    std::unique_ptr<ProcessorListenerScope> processorListenerScope;
    juce::PluginDescription pluginDescription;
    juce::PluginDescription requestedDescription; // the plug-in last asked for, kept while none is installed
    bool pluginPrepared = false;
    std::atomic<bool> pluginUnavailable { false };
    std::atomic<bool> autoBypassedForUnavailable { false };
    juce::String unavailablePluginName; // under unavailableNameLock
    double pluginPreparedSampleRate = 0.0;
    int pluginPreparedBlockSize = 0;
    std::uint64_t prepareRequestCount = 0;
    std::atomic<std::uint64_t> loadGeneration { 0 };
    mutable std::atomic<int> cachedNumInputChannels { 2 };
    mutable std::atomic<int> cachedNumOutputChannels { 2 };
    mutable std::atomic<int> cachedLatencySamples { 0 };
    mutable std::atomic<bool> cachedReadyToProcess { true };
    mutable std::atomic<bool> cachedAcceptsMidi { false };
    mutable std::atomic<bool> cachedProducesMidi { false };
    juce::AudioBuffer<float> pluginBuffer;
    juce::MidiBuffer midiScratch;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> inputGainSmoother;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> outputGainSmoother;
    juce::AudioBuffer<float> pluginDryBuffer;
    juce::AudioBuffer<float> dryDelayBuffer;
    int dryDelayWritePosition = 0;
    int dryDelayLength = 0;
    int bufferCapacitySamples = 0;
    int bufferCapacityChannels = 0;
    bool buffersAllocated = false;
    Lock pluginLock;
    juce::ValueTree preservedPluginState { "PluginState" };
    juce::ValueTree stashedPluginState;
    std::atomic<std::uint64_t> stashedStateGeneration { 0 };
    std::atomic<bool> offlineRenderPrepared { false };
    juce::SpinLock unavailableNameLock;
    juce::WeakReference<LumoraExternalPluginNode>::Master masterReference;
    friend class juce::WeakReference<LumoraExternalPluginNode>;

    JUCE_DECLARE_NON_COPYABLE (LumoraExternalPluginNode)
};
} // namespace LumoraNodes
