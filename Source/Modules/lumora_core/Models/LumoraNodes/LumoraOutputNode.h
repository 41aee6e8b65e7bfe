#pragma once

#include "lumora_core/Models/LumoraNodes/InputProvider.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/RenderSettings.h"
#include "lumora_core/utils/ISettingsStore.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace LumoraNodes
{
/** The sink of an effect graph: the node whose signal becomes an output file, and
    the holder of that output's render settings.

    It carries five parameters (output gain, limiter switch, threshold and release,
    dithering switch) which the Output processing core of the unified graph applies.
    Run as a processing-graph node it sums its inputs (each distinct input once),
    hands the sum to an attached core, if any, with a lock-free snapshot of the
    five parameters, and stages a copy of the block: a staging buffer that only
    grows, behind it a ring of four pre-allocated slots. The audio thread never
    allocates staging memory; it posts resize requests that the node's worker
    thread ("LumoraOutputNodeResize") serves.

    Threads: the message thread constructs, loads, saves and changes parameters and
    settings; the processing thread runs process. Snapshot writers are serialised
    by a writer mutex that process never takes. */
class LumoraOutputNode : public LumoraAudioNode,
                         public InputProvider,
                         public juce::ReferenceCountedObject,
                         public juce::AudioProcessorValueTreeState::Listener
{
public:
    using RenderSettings = ::LumoraNodes::RenderSettings;

    /** Staging channel floor and the most channels a staging request asks for. */
    static constexpr int minimumStagingChannels = 36;
    static constexpr int maximumStagingChannels = 64;

    /** Zero-filled sample storage from calloc: a large block comes straight from
        fresh pages, which are not touched (nor paid for) until used. */
    struct FreeSamples
    {
        void operator() (float* samples) const noexcept { std::free (samples); }
    };
    using ZeroedSamples = std::unique_ptr<float[], FreeSamples>;

    /** One slot of the ring of staged blocks. */
    struct PreAllocatedAudioSlot
    {
        ZeroedSamples data;
        int maxChannels = 0;
        int maxFrames = 0;
        int numChannels = 0;
        int numSamples = 0;
        int64_t timestamp = 0;
        std::atomic<bool> ready { false };
    };

    /** Four slots of the latest staged blocks, resized through a pending storage
        that the audio thread adopts. */
    class RTSafeRingBuffer
    {
    public:
        struct SlotStorage
        {
            std::array<std::unique_ptr<PreAllocatedAudioSlot>, 4> slots;
            int channels = 0;
            int frames = 0;
        };

        ~RTSafeRingBuffer();

        /** Makes sure the ring's storage has this size. */
        void initialize (int channels, int frames);

        std::atomic<int> writeIndex { 0 };
        std::atomic<std::shared_ptr<SlotStorage>> storage;
        std::atomic<std::shared_ptr<SlotStorage>> pendingStorage;
        std::atomic<int> storageGeneration { 0 };
        std::atomic<int> appliedGeneration { 0 };
    };

    /** The node's worker: serves resize requests every 100 ms. */
    class ResizeWorkerThread : public juce::Thread
    {
    public:
        explicit ResizeWorkerThread (LumoraOutputNode& ownerNode);
        ~ResizeWorkerThread() override;
        void run() override;

        LumoraOutputNode& owner;
        std::atomic<std::thread::id> workerThreadId {};
        juce::WaitableEvent running; ///< set once run() has begun
    };

    /** The values the processing thread reads, under a sequence lock. */
    struct ParameterSnapshot
    {
        float gainDb = 0.0f;
        bool limiterEnabled = false;
        float limiterThresholdDb = -0.3f;
        float limiterReleaseMs = 50.0f;
        bool ditheringEnabled = false;
        std::atomic<uint64_t> sequence { 0 };
    };

    /** The store gives the default templates; it must not be null. */
    LumoraOutputNode (unsigned int nodeId, float initialGainDb, lumora::ISettingsStore* store);
    /** With a gain of 0 dB and the shared default settings store. */
    explicit LumoraOutputNode (unsigned int nodeId);
    ~LumoraOutputNode() override;

    //==============================================================================
    juce::ValueTree saveState() const override;
    bool loadState (const juce::ValueTree& tree) override;

    lumora::graph::NodeProperties getNodeProperties() override;
    bool isReadyToProcess() override;
    std::vector<lumora::graph::Node*> getDirectInputNodes() override;
    void process (lumora::graph::Node::ProcessContext& context) override;
    std::uint64_t computeParameterHash() const override;
    bool isSinkNode() const override { return true; }
    bool isOutputNode() const override { return true; }
    /** Signals and wakes the resize worker; the destructor then finds it ended. */
    void signalWorkerThreadsToExit() override;
    /** True while the resize worker's thread runs. */
    bool isResizeWorkerRunning() const { return resizeWorker != nullptr && resizeWorker->isThreadRunning(); }
    int getNumInputChannels() const override { return numInputChannels.load (std::memory_order_acquire); }
    int getNumOutputChannels() const override { return 0; }
    juce::String getDescription() const override;
    void prepareToPlay (const lumora::graph::PlaybackInitialisationInfo& info) override;

    bool setInputNodeId (unsigned int newInputNodeId);
    unsigned int getInputNodeId() const override;

    void parameterChanged (const juce::String& parameterID, float newValue) override;

    //==============================================================================
    /** The channel count arriving at the output (release store). */
    void setOutputChannelCount (int numChannels) noexcept { numInputChannels.store (juce::jmax (0, numChannels), std::memory_order_release); }

    /** Attaches (or, with null, detaches) the core process hands its block to. */
    void setProcessingCore (std::shared_ptr<LumoraProcessingCore> core) { processingCore.store (std::move (core), std::memory_order_release); }
    std::shared_ptr<LumoraProcessingCore> getAttachedProcessingCore() const { return processingCore.load (std::memory_order_acquire); }

    void syncParametersToCore();

    RenderSettings getRenderSettings() const;
    /** Normalises a copy (last explicit choices, dithering memory, tail clamp),
        stores it and re-derives the dither word length. */
    void setRenderSettings (const RenderSettings& newSettings);

    /** Derives the dither word length from the settings and the source word length
        and hands it to the attached core, or, where none is attached, to the given
        core (the graph passes the Output core of its unified graph). */
    void updateCoreDitherConfiguration (const std::shared_ptr<LumoraProcessingCore>& coreWhenNoneAttached = nullptr);

    /** Source word length: 1 to 31 kept, anything else 32. */
    void setSourceBitDepth (int bits) noexcept { sourceBitDepth.store ((bits >= 1 && bits <= 31) ? bits : 32, std::memory_order_release); }
    int getSourceBitDepth() const noexcept { return sourceBitDepth.load (std::memory_order_acquire); }
    int getDitherBitDepth() const noexcept { return ditherBitDepth.load (std::memory_order_acquire); }

    void updateSeqlockParameters() const;

    void setLimiterEnabled (bool shouldBeEnabled);
    bool isLimiterEnabled() const;
    void setDitheringEnabled (bool shouldBeEnabled);
    bool isDitheringEnabled() const;

    /** A copy of the snapshot values; false when a write was in progress. */
    bool readParameterSnapshot (ParameterSnapshot& into) const noexcept;
    uint64_t getSnapshotSequence() const noexcept { return parameterSnapshot.sequence.load (std::memory_order_acquire); }

    //==============================================================================
    // Staging
    void allocateStagingBufferOnce (int channels, int frames) const;
    void checkAndHandleResizeRequest() const;

    int getStagingChannels() const noexcept { return stagingChannels.load (std::memory_order_acquire); }
    int getStagingFrames() const noexcept { return stagingFrames.load (std::memory_order_acquire); }
    bool isStagingAllocated() const noexcept { return stagingAllocated.load (std::memory_order_acquire); }
    const float* getActiveStagingData() const noexcept { return activeStaging.load (std::memory_order_acquire); }
    bool isStagingResizeRequested() const noexcept { return stagingResizeRequested.load (std::memory_order_acquire); }
    const RTSafeRingBuffer& getRingBuffer() const noexcept { return ringBuffer; }

private:
    void writeSnapshot (const ParameterSnapshot& values) const;
    /** The sequence-locked write; the caller holds snapshotWriterMutex. */
    void writeSnapshotWhileLocked (const ParameterSnapshot& values) const;
    /** Copies the values, leaving the sequence alone. */
    static void copySnapshotValues (const ParameterSnapshot& from, ParameterSnapshot& to) noexcept;
    void handValueToCore (LumoraProcessingCore& core, const juce::String& id, float value) const;
    void stageOutputBlock (const lumora::graph::AudioView& block) const;
    void writeRingSlot (int stagedChannels, int stagedFrames) const;
    void prepareStaging (int blockSize) const;

    std::atomic<unsigned int> inputNodeId { 0 };
    std::atomic<int> numInputChannels { 2 };
    std::atomic<std::shared_ptr<LumoraProcessingCore>> processingCore;
    lumora::ISettingsStore* settingsStore = nullptr;
    RenderSettings renderSettings;
    mutable std::recursive_mutex renderSettingsLock;
    std::atomic<int> sourceBitDepth { 32 };
    std::atomic<int> ditherBitDepth { 32 };
    mutable RTSafeRingBuffer ringBuffer;
    mutable ParameterSnapshot parameterSnapshot;
    mutable std::mutex snapshotWriterMutex; // serialises writers; never taken by process

    // Staging
    mutable std::atomic<float*> activeStaging { nullptr };
    mutable std::atomic<float*> pendingStaging { nullptr };
    mutable std::atomic<int> stagingChannels { 0 };
    mutable std::atomic<int> stagingFrames { 0 };
    mutable int pendingChannels = 0;
    mutable int pendingFrames = 0;
    mutable std::atomic<bool> stagingAllocated { false };
    mutable std::atomic<int> swapRequest { 0 };
    mutable std::atomic<int> swapAck { 0 };
    mutable std::atomic<bool> shutdownRequested { false };
    mutable std::mutex stagingMutex;
    mutable ZeroedSamples ownedActive;
    mutable ZeroedSamples ownedPending;
    mutable ZeroedSamples ownedRetired;
    mutable std::atomic<bool> pendingSwapReady { false };
    mutable std::atomic<bool> stagingResizeRequested { false };
    mutable std::atomic<int> requestedChannels { 0 };
    mutable std::atomic<int> requestedFrames { 0 };
    mutable std::atomic<bool> ringResizeRequested { false };
    mutable std::atomic<int> ringRequestedChannels { 0 };
    mutable std::atomic<int> ringRequestedFrames { 0 };
    std::unique_ptr<ResizeWorkerThread> resizeWorker;

    JUCE_DECLARE_WEAK_REFERENCEABLE (LumoraOutputNode)
    JUCE_DECLARE_NON_COPYABLE (LumoraOutputNode)
};
} // namespace LumoraNodes
