#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "lumora_core/Models/LumoraNodes/DryDelayCompensator.h"
#include "lumora_core/Models/LumoraNodes/DummyProcessor.h"
#include "lumora_core/Models/LumoraNodes/LumoraNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraParameterAdapter.h"
#include "lumora_core/Models/LumoraNodes/MacroParamClass.h"
#include "lumora_core/Models/LumoraNodes/OfflineRenderPreparation.h"
#include "lumora_engine/graph/Node.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace lumora
{
class INodeGraphServices;
}

namespace LumoraNodes
{
/** The base of every node that carries audio.

    A LumoraNode of type Audio and at the same time a processing-graph node. It
    owns the node's parameters (a DummyProcessor with a LumoraParameterAdapter,
    optionally with a "mix" parameter), a bypass switch whose changes are queued
    and taken over where the audio runs, the channel configuration, the inputs the
    unified graph resolved for it with a lock-free snapshot for the audio thread,
    the preparation every audio node shares, a hash of its parameter values and
    the hook through which a node prepares itself for an offline render.

    Threads: the message thread builds, loads, saves and configures; setBypass may
    come from any thread; the audio thread runs process, isReadyToProcess,
    pullInputToOutputOrClear and applyPendingBypassChanges, which take no lock and
    allocate nothing (applyPendingBypassChanges writes the "bypass" parameter
    through the adapter when a queued change has to reach it). */
class LumoraAudioNode : public LumoraNode,
                        public lumora::graph::Node
{
public:
    using InputList = std::vector<lumora::graph::Node*>;

    /** Builds the parameters of the layout; with withMixParameter a float "mix"
        (0 to 1, default 1) is appended as the last parameter. */
    LumoraAudioNode (unsigned int nodeId,
                     const juce::String& typeName,
                     juce::AudioProcessorValueTreeState::ParameterLayout layout,
                     bool withMixParameter);

    /** Destroys the parameter adapter only on the message thread, under the
        message-thread lock (tried for at most 250 ms) or where no message manager
        exists; otherwise reports a failed assertion and leaves the parameter
        state allocated for the rest of the process. */
    ~LumoraAudioNode() override;

    //==============================================================================
    // State

    /** The LumoraNode tree with the parameters child "PARAMETERS" (carrying a
        queued bypass value), then "bypassed" and "userBypassed". */
    juce::ValueTree saveState() const override;

    /** Loads the base tree and the parameters child; a "bypass" parameter decides
        the bypass state, else the "bypassed" property. Clears a queued change. */
    bool loadState (const juce::ValueTree& tree) override;

    /** Stops the timer of the parameter state (it is stopped from construction
        on; this keeps it stopped whatever started it again). */
    void stopOwnTimers() override;

    //==============================================================================
    // Virtual operations of audio nodes

    virtual int getMinimumOutputChannels() const;

    lumora::graph::NodeProperties getNodeProperties() override;
    bool isReadyToProcess() override;
    std::vector<lumora::graph::Node*> getDirectInputNodes() override;

    using lumora::graph::Node::process;

    /** Outputs silence and no MIDI. */
    void process (lumora::graph::Node::ProcessContext& context) override;

    /** applyPendingBypassChanges, then onParametersUpdatedForRender. */
    virtual void flushPendingParameterChangesForRender();
    virtual void onParametersUpdatedForRender();

    /** A hash of the normalised parameter values, their ids and the effective
        bypass state. Allocates nothing. */
    virtual std::uint64_t computeParameterHash() const;

    virtual MacroParamClass classifyParameter (const juce::String& parameterId) const;

    virtual bool isSinkNode() const;
    virtual bool isVisualizationNode() const;
    virtual bool isOutputNode() const;
    virtual void onBypassChanged (bool isNowBypassed);
    virtual void onBypassedProcess();
    virtual bool isBypassable() const;

    /** Asks the node's own worker threads to end, without waiting for them,
        so that a teardown of many nodes or graphs can let them end together
        before the destructors wait. The node must not be used afterwards
        except to destroy it. Does nothing by default. */
    virtual void signalWorkerThreadsToExit();

    /** Copies parameter values, the effective bypass (queued on the target) and the
        channel count; leaves the target without resolved inputs. */
    virtual void copyParametersTo (LumoraAudioNode& target) const;

    virtual int getNumInputChannels() const;
    virtual int getNumOutputChannels() const;
    virtual bool acceptsMidiInput() const;
    virtual bool producesMidiOutput() const;
    virtual int getLatencySamples() const;
    virtual double getTailLengthSeconds() const;

    /** The display name. */
    virtual juce::String getDescription() const;

    /** rebuildCachedInputNodes, then performCommonPreparation. */
    void prepareToPlay (const lumora::graph::PlaybackInitialisationInfo& info) override;

    virtual OfflineRenderCapabilities getOfflineRenderCapabilities() const;

    /** The node type's own preparation; its answer becomes the prepared flag. */
    virtual bool prepareProcessing (double sampleRate, int blockSize);

    /** -1 or any value not above 0: no limit. */
    virtual int getMaximumSupportedChannels() const;

    /** Negative counts are normalised (both at most 0 and not both 0: 2 and 2;
        otherwise a negative one becomes 0); inputs above the limit are cut down
        and channelLimitActive set. Both reported channel counts become the
        processing count. */
    virtual void updateChannelConfiguration (int numInputChannels, int numOutputChannels);

    virtual bool getPersistedBypassState() const;
    virtual OfflineRenderPreparationResult prepareForOfflineRender (const OfflineRenderPreparationContext& context);

    /** A node type that holds a processing core of its own hands it the effective
        bypass state here. */
    virtual void syncProcessingCoreBypass();

    virtual bool usesEqualPowerCrossfade() const;
    virtual bool delayCompensatesFastPathDry() const;

    //==============================================================================
    // Bypass

    /** Queues a bypass change (any thread); several calls before it is applied
        collapse into the last. Equal to the effective state: nothing happens. */
    void setBypass (bool shouldBeBypassed);

    /** Takes a queued change over; true when one was queued. Called at the start
        of a block on the processing thread. */
    bool applyPendingBypassChanges();

    /** The queued value while a change is queued, else the state in force. */
    bool isBypassed() const noexcept;

    //==============================================================================
    // Preparation

    /** Stores rate and block size, raises the channel high-water mark and, on a
        node with "mix", sizes the dry buffer and resets the mix smoother; then
        prepared = prepareProcessing. A rate not above 0 or a block below 1 only
        clears prepared. */
    void performCommonPreparation (double sampleRate, int blockSize);

    bool isProcessingPrepared() const noexcept { return processingPrepared.load (std::memory_order_acquire); }
    double getPreparedSampleRate() const noexcept { return preparedSampleRate; }
    int getPreparedBlockSize() const noexcept { return preparedBlockSize; }
    int getPreparedChannelHighWater() const noexcept { return preparedChannelHighWater.load(); }

    //==============================================================================
    // Channels

    int getActiveChannelCount() const noexcept { return activeChannelCount.load(); }
    int getRequestedOutputChannels() const noexcept { return requestedOutputChannels.load(); }
    int getRequestedInputChannels() const noexcept { return requestedInputChannels; }
    int getProcessingChannelCount() const noexcept { return processingChannelCount; }
    bool isChannelLimitActive() const noexcept { return channelLimitActive.load(); }

    //==============================================================================
    // Inputs

    /** A copy of the resolved inputs, null entries included (shared lock). */
    InputList getResolvedInputNodePointers() const;

    /** Replaces the resolved inputs and their generation id (exclusive lock) and
        republishes the snapshot. Used by the processing cores' hand-over. */
    void setResolvedInputs (InputList inputs, std::uint64_t generationId);

    std::uint64_t getResolvedInputsGenerationId() const noexcept { return resolvedInputsGenerationId.load (std::memory_order_acquire); }

    /** Publishes a new immutable snapshot of the resolved inputs for the audio
        thread. Lists that a reader may still hold are kept until no reader is
        active; otherwise the last 8 published lists are kept. Never call it on the
        audio thread. */
    void rebuildCachedInputNodes();

    /** Holds the input snapshot for the audio thread: while it lives the list it
        returns is not freed. Lock-free and allocation-free. */
    class InputSnapshotReader
    {
    public:
        explicit InputSnapshotReader (const LumoraAudioNode& node) noexcept;
        ~InputSnapshotReader() noexcept;

        InputSnapshotReader (const InputSnapshotReader&) = delete;
        InputSnapshotReader& operator= (const InputSnapshotReader&) = delete;

        const InputList& get() const noexcept { return *list; }

    private:
        const LumoraAudioNode& owner;
        const InputList* list;
    };

    /** Number of published lists currently kept alive. */
    size_t getRetainedSnapshotCount() const;

    /** Fills the block with the first input's processed output and returns true;
        output frames and channels the input does not cover are cleared. Without
        a processed first input the block is cleared and false returned. */
    bool pullInputToOutputOrClear (lumora::graph::AudioView& output);

    static const InputList s_emptyInputSnapshot;

    //==============================================================================
    // Offline render

    /** Calls prepareForOfflineRender, turning exceptions into Fatal results and
        filling in an empty node id and node type. Never throws. */
    OfflineRenderPreparationResult runOfflineRenderPreparation (const OfflineRenderPreparationContext& context);

    int getOfflinePreparationCallCount() const noexcept { return offlinePreparationCallCount.load(); }

    //==============================================================================
    // Parameters

    /** Runs the adapter's defaults pass from any thread. */
    void initializeParametersToDefaults();

    void beginParameterChangeGesture (const juce::String& parameterId);
    void endParameterChangeGesture (const juce::String& parameterId);

    LumoraParameterAdapter* getParameterAdapter() const noexcept { return parameterAdapter.get(); }

    /** The services of the graph that holds this node (rebuild requests, metadata
        and display-name reports, teardown and offline-render state); set by the
        graph when it adds the node, null while the node belongs to no graph. The
        graph outlives the nodes it holds in use. */
    void setNodeGraphServices (lumora::INodeGraphServices* services) noexcept { nodeGraphServices.store (services, std::memory_order_release); }
    lumora::INodeGraphServices* getNodeGraphServices() const noexcept { return nodeGraphServices.load (std::memory_order_acquire); }
    juce::AudioProcessor& getDummyProcessor() const noexcept { return *dummyProcessor; }

    const juce::String& getNodeTypeName() const noexcept { return nodeTypeName; }
    bool hasMix() const noexcept { return hasMixParameter; }

    //==============================================================================
    // Dry/wet mix state, prepared here and used by the node types

    const juce::AudioBuffer<float>& getDryBuffer() const noexcept { return dryBuffer; }
    const juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>& getMixSmoother() const noexcept { return mixSmoother; }
    const DryDelayCompensator& getDryDelay() const noexcept { return dryDelay; }
    const std::atomic<float>* getMixValue() const noexcept { return mixValue; }

protected:
    /** The front of a node that processes its block in place: fills the block
        with the first input's processed output (without an input the block is
        processed as it stands), takes queued bypass changes over and points
        channels at the block's first channels, at most maximumChannels of them.
        Returns how many it set; 0 when the block is empty, when the input has not
        processed the block (the block is then cleared) and when the node is
        bypassed (after onBypassedProcess). Takes no lock and allocates nothing. */
    int beginInPlaceBlock (lumora::graph::AudioView& block, float** channels, int maximumChannels);

    /** Owns the parameter objects. Held by pointer so that it can be left
        allocated together with the adapter when the adapter cannot be destroyed
        safely. */
    std::unique_ptr<DummyProcessor> dummyProcessor;
    std::unique_ptr<LumoraParameterAdapter> parameterAdapter;

    double preparedSampleRate = 0.0;
    int preparedBlockSize = 0;

    juce::AudioBuffer<float> dryBuffer;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> mixSmoother;
    DryDelayCompensator dryDelay;

    std::atomic<int> activeChannelCount { 0 };
    std::atomic<int> requestedOutputChannels { 0 };
    int channelCount = 2;
    std::atomic<bool> channelLimitActive { false };
    int requestedInputChannels = 0;
    int processingChannelCount = 0;
    std::atomic<int> preparedChannelHighWater { 0 };

    mutable std::shared_mutex inputsMutex;
    InputList resolvedInputs;

    std::atomic<const InputList*> inputSnapshot { nullptr };
    std::vector<std::unique_ptr<const InputList>> retainedSnapshots;
    mutable std::mutex snapshotMutex;
    mutable std::atomic<int> activeSnapshotReaders { 0 };

    std::atomic<std::uint64_t> resolvedInputsGenerationId { 0 };

    juce::String nodeTypeName;

    std::atomic<bool> bypassed { false };
    std::atomic<bool> pendingBypassValue { false };
    std::atomic<bool> bypassPending { false };

    bool hasMixParameter = false;
    const std::atomic<float>* mixValue = nullptr;

    std::atomic<bool> processingPrepared { false };
    std::atomic<int> offlinePreparationCallCount { 0 };

    static constexpr size_t retainedSnapshotLimit = 8;

private:
    std::atomic<lumora::INodeGraphServices*> nodeGraphServices { nullptr };
    bool hasBypassParameter = false;

    void destroyParameterStateSafely();

    JUCE_DECLARE_NON_COPYABLE (LumoraAudioNode)
};
} // namespace LumoraNodes
