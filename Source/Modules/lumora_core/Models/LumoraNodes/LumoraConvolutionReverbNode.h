#pragma once

#include <juce_dsp/juce_dsp.h>

#include "lumora_core/Models/LumoraNodes/IRCache.h"
#include "lumora_core/Models/LumoraNodes/InputProvider.h"
#include "lumora_core/Models/LumoraNodes/ConvolutionReverbParameters.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/utils/FileIdentity.h"
#include "lumora_core/utils/SafeAudioIngestor.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace LumoraNodes
{
/** The edit values baked into a processed impulse response, with their hash. */
struct IRModParams
{
    float pitchShift = 0.0f;
    float attack = 0.0f;
    float hold = 1.0f;
    float decay = 1.0f;
    float release = 0.0f;
    float preDelay = 0.0f;
    bool reverse = false;
    std::uint64_t hash = 0;
};

/** The graph's convolution reverb (type "ConvolutionReverb", shown as
    "Convolution Reverb").

    It convolves its input with an impulse response (IR) loaded from an audio file,
    from encoded bytes (a preset) or from a buffer, then runs a low cut, a high cut
    (one second-order section each, sharing the "filterSlope" Q) and an output
    gain, and mixes dry and wet with the equal-power law. The IR is first edited:
    pitch shift, an attack/hold/decay/release envelope, pre-delay and reverse.

    Where the work runs: on the interactive message thread (a display, not
    headless, no exclusive-access marker) a load or an edit goes to the node's
    "IR Processing" worker thread, which decodes, edits and resamples to the
    node's rate and posts the result back; everywhere else (headless runs, render
    preparations, other threads) it runs synchronously under a suspension
    handshake that keeps the audio thread out of the chain. Processed responses
    are shared between nodes through lumora::IRCache.

    Threads: construction, state, loads, preparation and the request drain on the
    message thread (or a render preparation); setters from anywhere; process and
    processAudioBuffer on the audio thread, which only try-locks, never waits and
    allocates nothing; the destructor on any thread. */
class LumoraConvolutionReverbNode : public LumoraAudioNode,
                                    public InputProvider
{
public:
    static constexpr int DSP_VERSION = 2;

    enum class IRConvolutionLoadMode
    {
        Default = 0,
        UpdatePreparedSpec = 1
    };

    /** The limits every IR inspection and decode uses. */
    static lumora::IngestLimits getIngestLimits() noexcept { return lumora::IngestLimits::forIR(); }

    /** The largest "irData" block a saved state may carry: more than any encoding
        of a response within the ingest limits needs. */
    static constexpr size_t maxSavedIRDataBytes = (size_t) 160 * 1024 * 1024;

    static constexpr int reprocessDebounceMs = 300;
    static constexpr int suspensionWaitMs = 100;
    static constexpr int workerStopTimeoutMs = 30000;
    static constexpr int smootherSubBlock = 32;

    explicit LumoraConvolutionReverbNode (unsigned int nodeId);
    ~LumoraConvolutionReverbNode() override;

    /** The eleven node parameters, without "mix". */
    static juce::AudioProcessorValueTreeState::ParameterLayout createConvolutionReverbParameterLayout();
    /** The value limited to the id's range ("mix" 0..1); NaN and other ids pass unchanged. */
    static float limitToRange (const juce::String& id, float value) noexcept;

    //==============================================================================
    juce::ValueTree saveState() const override;
    bool loadState (const juce::ValueTree& tree) override;

    int getMinimumOutputChannels() const override { return 2; }
    lumora::graph::NodeProperties getNodeProperties() override;
    bool isReadyToProcess() override;

    using lumora::graph::Node::process;
    void process (lumora::graph::Node::ProcessContext& context) override;

    void flushPendingParameterChangesForRender() override;
    void onParametersUpdatedForRender() override;

    std::uint64_t computeParameterHash() const override;
    MacroParamClass classifyParameter (const juce::String& parameterId) const override;
    void onBypassChanged (bool isNowBypassed) override;
    int getNumInputChannels() const override { return numInputChannels.load(); }
    int getNumOutputChannels() const override { return juce::jmax (getMinimumOutputChannels(), numInputChannels.load()); }
    int getLatencySamples() const override { return convolutionLatency.load(); }
    double getTailLengthSeconds() const override;
    juce::String getDescription() const override;

    bool prepareProcessing (double sampleRate, int blockSize) override;
    void updateChannelConfiguration (int numInputs, int numOutputs) override;

    bool usesEqualPowerCrossfade() const override { return true; }

    //==============================================================================
    NodeID getInputNodeId() const override { return inputNodeId.load (std::memory_order_acquire); }
    bool setInputNodeId (NodeID id) noexcept { inputNodeId.store (id, std::memory_order_release); return true; }
    void clearInput() noexcept { setInputNodeId (0); }

    //==============================================================================
    float getGain() const;
    float getLowCutFreq() const;
    float getHighCutFreq() const;
    float getFilterSlope() const;
    float getPitchShift() const;
    float getAttack() const;
    float getHold() const;
    float getDecay() const;
    float getRelease() const;
    float getPreDelay() const;
    float getMix() const;
    bool isReversed() const;

    void setGain (float dB);
    void setLowCutFreq (float hz);
    void setHighCutFreq (float hz);
    void setFilterSlope (float q);
    void setPitchShift (float semitones);
    void setAttack (float ms);
    void setHold (float share);
    void setDecay (float share);
    void setRelease (float ms);
    void setPreDelay (float ms);
    void setMix (float mix);
    void setReversed (bool reversed);

    //==============================================================================
    // Impulse responses

    /** Queues a load of the file (message thread): false, changing nothing, for an
        empty path, a missing file, a folder, a file the ingest limits refuse or one
        that cannot be read. The bytes and the name are kept at once. */
    bool loadImpulseResponse (const juce::File& file);

    /** Queues a load of encoded bytes (message thread); an unnamed node becomes
        "Custom IR". False for null or empty data. */
    bool loadImpulseResponse (const void* data, size_t size, bool storeCopyInState);

    /** Encodes the buffer as a 24-bit WAV (kept as the source bytes), edits and
        loads it synchronously; the node is named "Custom IR". */
    bool loadImpulseResponse (const juce::AudioBuffer<float>& ir, double sampleRate);

    void clearImpulseResponse();

    bool hasLoadedIR() const noexcept { return m_hasValidIR.load (std::memory_order_acquire); }
    bool isProcessingIR() const noexcept { return irProcessingInFlight.load (std::memory_order_acquire); }

    juce::String getCurrentIRName() const;
    juce::MemoryBlock getIRData() const;

    void loadIRFromFile (const juce::File& file, bool storeCopyInState);
    void loadIRFromMemoryData (const juce::MemoryBlock& data, bool storeCopyInState);

    //==============================================================================
    // Audio

    /** Replaces the buffer's content with the wet signal (no dry/wet mix). */
    void processAudioBuffer (juce::AudioBuffer<float>& buffer);

    /** Clears channel 3 of a 6- to 8-channel buffer while the node is not bypassed
        and mixes in some wet signal. */
    void applyLFEExclusionContract (juce::AudioBuffer<float>& buffer, int numChannels, int numSamples) noexcept;

    //==============================================================================
    // Edits

    IRModParams snapshotIRModParams() const;
    std::uint64_t computeIRModificationHash() const;

    /** The edited copy of the response: pitch shift, envelope, pre-delay, reverse,
        in that order. Empty when cancel is set. */
    static juce::AudioBuffer<float> processIRWithModifications (const juce::AudioBuffer<float>& ir, double sampleRate,
                                                                const IRModParams& params,
                                                                const std::atomic<bool>* cancel);

    //==============================================================================
    // Requests drained on the message thread

    void applyQueuedParameterChanges();
    void applyChannelConfiguration (int numChannels);

    //==============================================================================
    // Where loads run

    /** Whether the node serves an interactive run (a user interface on the
        message thread). Told by whoever makes the node, which knows the run;
        the node itself never reads the environment. Only when told so may a
        load started on the message thread go to the worker; until then every
        load is decoded on the spot, as in a headless run. Any thread. */
    void setInteractiveRun (bool interactive) noexcept { interactiveRun.store (interactive, std::memory_order_release); }
    bool servesInteractiveRun() const noexcept { return interactiveRun.load (std::memory_order_acquire); }

    //==============================================================================
    // Inspection

    int getIRGeneration() const noexcept { return irGeneration.load(); }
    int getCurrentConvolutionIRSize() const noexcept;
    int getConvolutionPrepareCount() const noexcept { return convolutionPrepareCount.load(); }
    int getBackgroundRequestCount() const noexcept { return backgroundRequestCount.load(); }
    int getWetScratchSamples() const noexcept { return wetScratch.getNumSamples(); }
    int getProcessedIRNumSamples() const;
    int getProcessedIRNumChannels() const;
    double getProcessedIRSampleRate() const;
    lumora::IRCache::EntryPtr getCurrentIREntry() const;
    double getIRSampleRate() const noexcept { return irSampleRate.load(); }
    float getDesignedHighCut() const noexcept { return designedHighCut; }
    float getDesignedLowCut() const noexcept { return designedLowCut; }
    float getCurrentGainDb() const noexcept { return gainSmoother.getCurrentValue(); }
    float getCurrentLowCut() const noexcept { return lowCutSmoother.getCurrentValue(); }
    float getCurrentHighCut() const noexcept { return highCutSmoother.getCurrentValue(); }
    float getCurrentFilterSlope() const noexcept { return filterSlopeSmoother.getCurrentValue(); }
    bool isReprocessDebouncePending() const;
    bool isReprocessRequested() const noexcept { return irReprocessRequested.load(); }
    int getWorkerCompletedJobCount() const noexcept;
    int getWorkerRequestGeneration() const noexcept;

    /** Runs on the worker in every job, after the request is taken and before its
        bytes are decoded; it may change those bytes. Process-wide; tests only. */
    static void setWorkerJobStartHookForTesting (std::function<void (juce::MemoryBlock&)> hook);

    /** Worker outcomes posted for a node that was gone when they arrived. */
    static int getOrphanedWorkerDeliveryCount() noexcept;

private:
    class IRProcessingThread;
    class IRReprocessDebounceTimer;
    class MessageThreadInvoker;
    struct IRLoadGuard;
    struct PendingRestore;

    struct ParameterChange
    {
        enum class Type
        {
            LoadIR = 0,
            ChannelConfiguration = 1,
            Prepare = 2
        };

        Type type = Type::LoadIR;
        juce::String file;
        juce::MemoryBlock data;
        int numChannels = 0;
        double sampleRate = 0.0;
        int blockSize = 0;
        bool keepSourceData = true;
    };

    struct CachedParameters
    {
        float reverbGain = 0.0f;
        float lowCutFreq = 20.0f;
        float highCutFreq = 20000.0f;
        float filterSlope = 0.707f;
        float pitchShift = 0.0f;
        float attack = 0.0f;
        float hold = 1.0f;
        float decay = 1.0f;
        float release = 0.0f;
        float preDelay = 0.0f;
        bool reverse = false;
    };

    enum RawIndex
    {
        rawGain = 0,
        rawLowCut,
        rawHighCut,
        rawSlope,
        rawPitch,
        rawAttack,
        rawHold,
        rawDecay,
        rawRelease,
        rawPreDelay,
        rawReverse,
        numRawParameters
    };

    using Filter = juce::dsp::IIR::Filter<float>;
    using Coefficients = juce::dsp::IIR::Coefficients<float>;
    using FilterStage = juce::dsp::ProcessorDuplicator<Filter, Coefficients>;
    using Chain = juce::dsp::ProcessorChain<juce::dsp::Convolution, FilterStage, FilterStage, juce::dsp::Gain<float>>;

    // Audio side
    void updateParametersFromAPVTS();
    void updateFilters();
    bool processChainWithLocking (juce::dsp::AudioBlock<float>& block);
    void refreshRawParameterValues();
    void refreshCachedParameters();
    float readParameter (int index, const char* id) const;
    bool readReverse() const;
    bool lfeRuleApplies (int numChannels, int numSamples) const noexcept;

    // Handshake
    bool raiseSuspension();
    void lowerSuspension();

    // Loading
    void decodeAndLoadIRSync (const juce::MemoryBlock& data, bool alreadySuspended);
    void resetIRCacheState();
    /** Drops the source, the processed response and their names; the caller holds irStateLock. */
    void forgetIRWhileLocked();
    void requestBackgroundIRReprocess();
    void postBackgroundRequest (juce::MemoryBlock bytes, double targetRate, const juce::String& name);
    /** Inspects encoded bytes against the ingest limits and keeps their format; false when refused. */
    bool acceptEncodedIR (const juce::MemoryBlock& bytes);
    /** Decodes in place, or hands the bytes to the worker when the load runs in the background. */
    template <typename Bytes>
    void finishIRLoad (IRLoadGuard& guard, Bytes&& bytes, bool background, bool alreadySuspended, const juce::String& name);
    void cacheAndLoadProcessedIR (juce::AudioBuffer<float>&& ir, double sampleRate, std::uint64_t modificationHash,
                                  IRConvolutionLoadMode mode);
    void loadProcessedIRIntoConvolution (const juce::AudioBuffer<float>& ir, double sampleRate, IRConvolutionLoadMode mode);
    void updateDryDelayForLatency();
    void clearPreparedSpec() noexcept;
    void notifyMetadataChanged();
    void requestTopologyRebuild();
    void enqueueLoad (ParameterChange change);
    void keepRestorePoint();
    void handleBackgroundResult (juce::AudioBuffer<float>&& ir, double rate, const juce::String& name,
                                 const IRModParams& params, int generation);
    void handleBackgroundFailure (int generation, const juce::String& errorText);

    // Members are declared in the reverse of their destruction order.

    // Processing chain (guarded by chainLock)
    juce::CriticalSection chainLock;
    Chain processorChain;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> gainSmoother;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Multiplicative> lowCutSmoother;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Multiplicative> highCutSmoother;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> filterSlopeSmoother;
    double designedSampleRate = -1.0;
    float designedLowCut = -1.0f;
    float designedHighCut = -1.0f;
    float designedSlope = -1.0f;
    std::atomic<int> convolutionLatency { 0 };
    std::atomic<int> convolutionPrepareCount { 0 };

    juce::AudioBuffer<float> wetScratch;

    // Impulse-response state (guarded by irStateLock)
    juce::CriticalSection irStateLock;
    juce::String irName { "No IR Loaded" };
    juce::MemoryBlock irSourceData;
    std::uint64_t irSourceHash = 0;
    lumora::FileIdentity m_irIdentity;
    lumora::IRCache::EntryPtr currentIREntry;
    std::shared_ptr<const juce::AudioBuffer<float>> processedIR;
    double processedIRSampleRate = 0.0;
    std::uint64_t processedIRHash = 0;
    int processedIRGeneration = 0;
    std::unique_ptr<PendingRestore> pendingRestore;

    std::atomic<int> irNumChannels { 2 };
    std::atomic<double> irSampleRate { 44100.0 };
    std::atomic<bool> m_hasValidIR { false };
    std::atomic<int> irGeneration { 0 };

    // Parameter intake (audio thread)
    const std::atomic<float>* rawParameterValues[numRawParameters] {};
    CachedParameters cachedParameters;
    std::atomic<bool> irReprocessRequested { false };

    // Suspension handshake
    std::atomic<bool> processingSuspended { false };
    std::atomic<bool> suspendAcknowledged { true };
    std::atomic<bool> chainBusy { false };

    // Preparation and requests
    std::atomic<bool> preparedSpecValid { false };
    double preparedSpecSampleRate = 0.0;
    int preparedSpecMaxBlockSize = 0;
    int preparedSpecNumChannels = 0;
    bool preparedWithIR = false;
    std::uint64_t preparedIRHash = 0;
    int preparedIRGeneration = 0;

    std::atomic<int> numInputChannels { 2 };
    std::atomic<bool> channelConfigPending { false };
    std::atomic<int> pendingChannelCount { 0 };

    juce::CriticalSection parameterChangeQueueLock;
    std::vector<ParameterChange> parameterChangeQueue;

    std::unique_ptr<MessageThreadInvoker> messageThreadInvoker;

    // Background work
    std::unique_ptr<IRProcessingThread> irProcessingThread;
    std::unique_ptr<IRReprocessDebounceTimer> debounceTimer;

    std::atomic<bool> irProcessingInFlight { false };
    std::atomic<bool> nodeBeingDestroyed { false };
    std::atomic<bool> interactiveRun { false };
    std::atomic<int> backgroundRequestCount { 0 };

    std::atomic<NodeID> inputNodeId { 0 };

    JUCE_DECLARE_WEAK_REFERENCEABLE (LumoraConvolutionReverbNode)
    JUCE_DECLARE_NON_COPYABLE (LumoraConvolutionReverbNode)
};
} // namespace LumoraNodes
