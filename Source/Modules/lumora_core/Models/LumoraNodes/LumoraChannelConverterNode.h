#pragma once

#include "lumora_core/Models/LumoraNodes/ChannelConverterParameters.h"
#include "lumora_core/Models/LumoraNodes/InputProvider.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/dsp/SparseMatrix.h"
#include "lumora_core/utils/WeakRefDispatchHelper.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace LumoraNodes
{
/** The channel converter node (type "ChannelConverter"): maps 1 to 64 input
    channels onto 1 to 64 output channels through a sparse gain matrix.

    The matrix is the ITU up- or down-mix for the two counts (shaped by the mono
    downmix mode) until a user matrix is installed with setMatrix or loaded from a
    state; a user matrix then stays through count and mode changes and is saved
    with the node.

    Threads: construction, the setters, loadState and saveState run on the
    message thread. process runs on the audio or render thread; it never locks or
    allocates and hands the work it must not do itself (a new ITU matrix, the
    base channel count, a topology rebuild) to the message thread, at most one
    request of each kind in flight. The destructor refuses new posts and waits
    (at most 2000 ms) for posted work still in flight. */
class LumoraChannelConverterNode : public LumoraAudioNode,
                                   public InputProvider
{
public:
    static constexpr int minimumChannels = (int) ChannelConverterParameters::inputCount.minimum;
    static constexpr int maximumChannels = (int) ChannelConverterParameters::inputCount.maximum;
    static constexpr int defaultChannels = (int) ChannelConverterParameters::inputCount.defaultValue;
    static constexpr int CHANNEL_CONVERTER_NODE_VERSION = 3;

    explicit LumoraChannelConverterNode (unsigned int nodeId,
                                         int inputChannels = defaultChannels,
                                         int outputChannels = defaultChannels);
    ~LumoraChannelConverterNode() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createChannelConverterParameterLayout();

    //==============================================================================
    /** The "inputChannels" / "outputChannels" value truncated and limited to 1..64,
        or the count field while the parameter is not bound. */
    int getInputChannels() const;
    int getOutputChannels() const;

    /** Limits the count to 1..64; an unchanged count does nothing. Otherwise the
        count is stored and written to its parameter, an ITU matrix for the new
        counts is scheduled unless a user matrix is in force, and the graph is
        asked for a new topology. */
    void setInputChannels (int numChannels);
    void setOutputChannels (int numChannels);

    /** Installs a user matrix (an empty one silences the node) and cancels any
        deferred ITU update. */
    void setMatrix (const LumoraDSP::SparseMatrix& matrix);
    void setUserMatrix (const LumoraDSP::SparseMatrix& matrix) { setMatrix (matrix); }

    bool hasUserMatrix() const noexcept { return userCustomMatrixActive.load (std::memory_order_acquire); }

    /** A copy of the active matrix (empty when none is active). */
    LumoraDSP::SparseMatrix getMatrix() const;
    LumoraDSP::SparseMatrix copyInstalledMatrix() const { return getMatrix(); }

    LumoraDSP::MatrixConverter& getMatrixConverter() noexcept { return matrixConverter; }

    /** The mono downmix mode the node last acted on (0 to 4). */
    float getCurrentMonoDownmixMode() const noexcept { return currentMonoDownmixMode.load (std::memory_order_relaxed); }

    //==============================================================================
    juce::ValueTree saveState() const override;
    bool loadState (const juce::ValueTree& tree) override;

    lumora::graph::NodeProperties getNodeProperties() override;

    using LumoraAudioNode::process;
    void process (lumora::graph::Node::ProcessContext& context) override;

    void flushPendingParameterChangesForRender() override;
    std::uint64_t computeParameterHash() const override;
    MacroParamClass classifyParameter (const juce::String& parameterId) const override;
    int getNumOutputChannels() const override { return getOutputChannels(); }
    int getLatencySamples() const override { return 0; }
    juce::String getDescription() const override;
    bool prepareProcessing (double sampleRate, int blockSize) override;

    //==============================================================================
    // Input provider

    bool setInputNodeId (NodeID id);
    NodeID getInputNodeId() const override { return inputNodeId.load (std::memory_order_acquire); }
    void clearInput() { setInputNodeId (0); }

    //==============================================================================
    // Deferred work

    /** Asks for the ITU matrix of these values to be installed on the message
        thread (at once when called there). Requests made while one is in flight
        only update the values it installs. */
    void scheduleMatrixUpdate (int inputChannels, int outputChannels, float mode);

    /** Asks the graph, on the message thread, to rebuild its processing topology.
        Does nothing outside a graph, while the graph is being destroyed or while it
        renders offline. */
    void scheduleTopologyNotification();

    /** Sets the base channel count on the message thread (at once when called there). */
    void setDynamicChannelCountOnMessageThread (int outputChannels);

    bool isMatrixUpdatePending() const noexcept { return matrixUpdatePending.load (std::memory_order_acquire); }
    bool isTopologyNotificationPending() const noexcept { return topologyNotificationPending.load (std::memory_order_acquire); }

    /** Posts made so far, for diagnostics: deferred matrix updates and topology notifications. */
    std::uint32_t getMatrixUpdatePostCount() const noexcept { return matrixUpdatePosts.load (std::memory_order_relaxed); }
    std::uint32_t getTopologyNotificationPostCount() const noexcept { return topologyNotificationPosts.load (std::memory_order_relaxed); }

    /** A seam for tests of the hand-over: runs on the message thread inside the
        deferred ITU update, right after it has taken the pending values and
        before it installs their matrix. Set it only while no update is in flight. */
    void setPendingValuesReadHook (std::function<void()> hook) { pendingValuesReadHook = std::move (hook); }

    /** Posted callbacks of this node that are still alive (queued or running). */
    int getPostedCallbacksInFlight() const noexcept { return quiesceState->pendingCallbacks.load(); }

private:
    JUCE_DECLARE_WEAK_REFERENCEABLE (LumoraChannelConverterNode)

    int readCount (const std::atomic<float>* value, int fallback) const;
    void resolveParameterValues();
    void installActiveMatrix (const LumoraDSP::SparseMatrix& matrix); // stateMutex held
    void applyDeferredMatrixUpdate (std::uint32_t generation);
    void runTopologyNotification();

    std::atomic<NodeID> inputNodeId { 0 };
    LumoraDSP::MatrixConverter matrixConverter;
    LumoraDSP::SparseMatrix activeMatrix; // the message-side copy of what matrixConverter holds; stateMutex
    juce::AudioBuffer<float> inputScratch;
    juce::AudioBuffer<float> outputScratch;
    std::atomic<int> inputChannelCount { defaultChannels };
    std::atomic<int> outputChannelCount { defaultChannels };
    double sampleRate = 44100.0;
    int blockSize = 512;
    const std::atomic<float>* inputChannelsValue = nullptr;
    const std::atomic<float>* outputChannelsValue = nullptr;
    const std::atomic<float>* monoDownmixModeValue = nullptr;
    float lastInputChannels = (float) defaultChannels;
    float lastOutputChannels = (float) defaultChannels;
    std::atomic<float> currentMonoDownmixMode { 0.0f };
    std::atomic<bool> topologyNotificationPending { false };
    std::atomic<bool> suppressMatrixScheduling { false }; // read by the audio thread too
    std::atomic<bool> userCustomMatrixActive { false };
    std::atomic<bool> matrixUpdatePending { false };
    std::atomic<int> pendingInputChannels { defaultChannels };
    std::atomic<int> pendingOutputChannels { defaultChannels };
    std::atomic<float> pendingMonoDownmixMode { 0.0f };
    /** Raised by every matrix install that must overtake a deferred ITU update
        already posted (setMatrix, loadState); a posted update carries the value
        it saw and is dropped when it no longer matches. */
    std::atomic<std::uint32_t> matrixGeneration { 0 };
    std::atomic<std::uint32_t> matrixUpdatePosts { 0 };
    std::atomic<std::uint32_t> topologyNotificationPosts { 0 };
    std::shared_ptr<lumora::threading::WeakRefDispatchHelper::QuiesceState> quiesceState;
    mutable std::mutex stateMutex;
    std::function<void()> pendingValuesReadHook;
};
} // namespace LumoraNodes
