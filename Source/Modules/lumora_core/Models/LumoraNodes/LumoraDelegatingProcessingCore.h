#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "lumora_core/Models/LumoraNodes/DryDelayCompensator.h"
#include "lumora_core/Models/LumoraNodes/DummyProcessor.h"
#include "lumora_core/Models/LumoraNodes/EffectParameterTable.h"
#include "lumora_core/Models/LumoraNodes/LumoraMix.h"
#include "lumora_core/Models/LumoraNodes/LumoraNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraParameterAdapter.h"
#include "lumora_core/Models/LumoraNodes/LumoraProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/NodeDryWetStage.h"
#include "lumora_core/dsp/NonFiniteSamples.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

/** Whether a node type runs its DSP in place on a view: process (const AudioView&). */
template <typename NodeT, typename = void>
struct DelegatedNodeViewEntry : std::false_type
{
};

template <typename NodeT>
struct DelegatedNodeViewEntry<NodeT, std::void_t<decltype (std::declval<NodeT&>().process (std::declval<const lumora::graph::AudioView&>()))>>
    : std::true_type
{
};

/** Runs a node's processAudioBuffer in place on a view: the buffer refers to the
    view's channels (at most 64), nothing is copied; its channel table stays
    inline, without allocation, below 32 channels. */
template <typename NodeLike>
void processViewThroughBuffer (NodeLike& node, const lumora::graph::AudioView& view) noexcept
{
    constexpr int maxChannels = LumoraNodes::NodeDryWet::maxBlendChannels;
    const int channels = juce::jmin ((int) view.getNumChannels(), maxChannels);
    float* pointers[maxChannels] {};

    for (int ch = 0; ch < channels; ++ch)
        pointers[ch] = view.getChannelPointer ((size_t) ch);

    juce::AudioBuffer<float> buffer (pointers, channels, (int) view.getNumSamples());
    node.processAudioBuffer (buffer);
}

/** How a delegating core reaches the node it runs. The default calls the node's
    own members; a core that runs its node through an interface specialises it
    for that interface. */
template <typename NodeT>
struct DelegatedNodeAccess
{
    static void prepare (NodeT& node, double sampleRate, int blockSize)
    {
        node.performCommonPreparation (sampleRate, blockSize);
    }

    static std::atomic<float>* findMixValue (NodeT& node)
    {
        auto* adapter = node.getParameterAdapter();
        return adapter != nullptr ? adapter->valueTreeState.getRawParameterValue (LumoraNodes::ParameterIds::mix) : nullptr;
    }

    static void setResolvedInputs (NodeT& node, const std::vector<lumora::graph::Node*>& inputs, uint64_t stamp)
    {
        node.setResolvedInputs (inputs, stamp);
    }

    static bool usesEqualPowerCrossfade (const NodeT& node) { return node.usesEqualPowerCrossfade(); }
    static bool delayCompensatesFastPathDry (const NodeT& node) { return node.delayCompensatesFastPathDry(); }

    /** Runs the node's DSP in place on the view: through the node's own
        process (const AudioView&) when it has one, otherwise through
        processAudioBuffer on a buffer that refers to the view's channels (no
        copy; its pointer table is inline below 32 channels). */
    static void process (NodeT& node, const lumora::graph::AudioView& view) noexcept
    {
        if constexpr (DelegatedNodeViewEntry<NodeT>::value)
        {
            node.process (view);
        }
        else
        {
            processViewThroughBuffer (node, view);
        }
    }
};

/** A processing core that runs an audio node's own DSP.

    The node type (NodeT) holds the effect's processing; the core holds the node
    (normally the graph's own node of the same id, connected through
    onConnectedToUnifiedNode; a private one made by createInternalNode when the
    core is prepared before any connection) and wraps its processing in a bypass
    path, the dry/wet stage of every effect (NodeDryWetStage.h, the same rule as
    a node's own process) whose dry signal is delayed by the node's latency,
    input cleaning and channel expansion. The node runs in place on the block
    (or the channels of it that it processes); nothing is copied to it and
    back. Every block is cleaned before anything else (NaN, infinities and
    subnormals become 0, LumoraDSP::Samples), whatever the node says of itself:
    the node's filters and lines, the dry delay and the bypass path all see
    finite input, so one bad sample cannot stay in any state.

    NodeT must offer: construction from the node id (for createInternalNode),
    process (const lumora::graph::AudioView&) noexcept or
    processAudioBuffer (juce::AudioBuffer<float>&), getLatencySamples(),
    performCommonPreparation (double, int), usesEqualPowerCrossfade(),
    delayCompensatesFastPathDry(), isBypassed() (the
    effective bypass, lock-free), getParameterAdapter() and
    setResolvedInputs (inputs, stamp); or a specialisation of DelegatedNodeAccess
    that reaches these through an interface.

    Threads: construction, connection, input propagation, parameter changes and
    state loads on the message thread (or the thread that builds a render clone);
    prepareProcessing inside the core's prepare scope; processBuffer on the audio
    or render thread, lock-free and allocation-free: the dry storage is sized in
    prepareProcessing only, and a block larger than it is blended in pieces.
    A node reached through processAudioBuffer is handed at most
    getMaxProcessingChannels() channels, which stays below the 32 that a JUCE
    buffer keeps its channel table inline for.

    A derived core whose own members are touched by processBuffer calls
    beginDestruction() first in its destructor. */
template <typename NodeT>
class LumoraDelegatingProcessingCore : public LumoraProcessingCore
{
public:
    using BufferView = lumora::graph::AudioView;
    using Access = DelegatedNodeAccess<NodeT>;

    /** Headroom of prepared buffers: blocks up to this length fit them. */
    static constexpr int minimumPreparedFrames = LumoraNodes::NodeDryWet::minimumDryFrames;

    /** Ramp of the mix smoother. */
    static constexpr double mixRampSeconds = 0.02;

    LumoraDelegatingProcessingCore (unsigned int nodeIdToUse, juce::AudioProcessorValueTreeState::ParameterLayout layout)
        : LumoraProcessingCore (nodeIdToUse, std::move (layout))
    {
        mixSmoother.setCurrentAndTargetValue (1.0f);
    }

    ~LumoraDelegatingProcessingCore() override
    {
        beginDestruction();

        nodeMixValue = nullptr;
        scratchBuffer.setSize (0, 0);
        dryBuffer.setSize (0, 0);
        dryDelay.delayBuffer.setSize (0, 0);
        activeNode.store (nullptr, std::memory_order_release);
        ownedNode.reset();
    }

    //==============================================================================
    bool prepareProcessing (double sampleRate, int blockSize) override
    {
        // Nests inside the scope the graph node already holds; guards direct callers.
        auto scope = enterPrepareScope();

        if (! (sampleRate > 0.0))
            sampleRate = preparedSampleRate > 0.0 ? preparedSampleRate : defaultSampleRate;

        if (activeNode.load (std::memory_order_acquire) == nullptr)
        {
            if (auto created = createInternalNode())
            {
                auto previous = std::move (ownedNode);
                ownedNode = std::move (created);
                activeNode.store (ownedNode.get(), std::memory_order_release);
                previous.reset();
                replayParametersToNode();
            }
        }

        auto* node = activeNode.load (std::memory_order_acquire);

        if (node != nullptr)
        {
            configureNodeBeforePrepare (node);
            Access::prepare (*node, sampleRate, blockSize);
        }

        cacheNodeFlags (node);

        const int maxChannels = juce::jmax (1, getMaxProcessingChannels());
        // Only derived cores that hand their node a copy (the gate's side-chain) use it.
        scratchBuffer.setSize (maxChannels, juce::jmax (blockSize, minimumPreparedFrames), false, false, true);
        LumoraNodes::NodeDryWet::prepareDryBuffer (dryBuffer, maxChannels, blockSize);

        mixSmoother.reset ((int) std::floor (mixRampSeconds * sampleRate));

        if (node != nullptr)
        {
            nodeMixValue = findMixValue (node);
            mixSmoother.setCurrentAndTargetValue (LumoraNodes::NodeDryWet::readMix (nodeMixValue));
            armDryDelay (node);
        }
        else
        {
            nodeMixValue = nullptr;
            mixSmoother.setCurrentAndTargetValue (1.0f);
            dryDelay.setLatency (0);
        }

        // Last, so that everything above is in place before a block can run.
        markPrepared (sampleRate, blockSize);
        return true;
    }

    using LumoraProcessingCore::prepareProcessing;

    void processBuffer (const BufferView& block) override
    {
        // First, so that whatever path the block takes below (the node, the dry
        // delay, bypass, or none when the core cannot run) it carries no NaN or
        // infinity on.
        LumoraDSP::Samples::zeroNonFinite (block);

        // Callers normally hold an admission already; this one also keeps a
        // direct caller out while the core is being prepared or rewired.
        ScopedProcessAdmission admission (*this);

        if (! admission.isAdmitted() || ! isPrepared())
            return;

        auto* node = activeNode.load (std::memory_order_acquire);

        if (node == nullptr)
            return;

        const int numFrames = (int) block.getNumSamples();
        const int numChannels = (int) block.getNumChannels();

        if (numFrames == 0)
            return;

        if (bypassed.load (std::memory_order_acquire) || node->isBypassed())
        {
            if (compensateFastPathDry)
                emitDelayCompensatedDry (block, numFrames);

            duplicateDryIntoExpandedChannels (block);
            return;
        }

        // Expanded before the stage, so that the dry paths, the dry copy, the
        // delay line and the node all see the same channels.
        duplicateDryIntoExpandedChannels (block);

        const int processingChannels = getProcessingChannelCount (numChannels);
        LumoraNodes::NodeMixState state { nodeMixValue, mixSmoother, dryBuffer, dryDelay, true, useEqualPowerCrossfade, compensateFastPathDry };

        LumoraNodes::NodeDryWet::runMix (block, state, [this, processingChannels, node] (const BufferView& view, int firstFrame)
                                         {
                                             pieceFirstFrame = firstFrame;
                                             processWithNode (view, processingChannels, node);
                                             pieceFirstFrame = 0;
                                         });
    }

    void setResolvedInputChannelCount (int count) override
    {
        resolvedInputChannelCount.store (juce::jmin (getMaxProcessingChannels(), juce::jmax (count, 1)));
    }

    int getLatencySamples() const override
    {
        auto* node = activeNode.load (std::memory_order_acquire);
        return node != nullptr ? node->getLatencySamples() : 0;
    }

    /** The core's own flag, else the node's effective bypass; false without a node. */
    bool isBypassed() const override
    {
        if (bypassed.load (std::memory_order_acquire))
            return true;

        auto* node = activeNode.load (std::memory_order_acquire);
        return node != nullptr && node->isBypassed();
    }

    /** The base's load; when it succeeds the values are replayed into the node and
        older keys migrated. */
    bool loadState (const juce::ValueTree& state) override
    {
        const bool loaded = LumoraProcessingCore::loadState (state);

        if (loaded)
        {
            replayParametersToNode();
            migrateLoadedState (state);
        }

        return loaded;
    }

    /** Runs the graph's node from now on. Ignores null and nodes of another type.
        A prepared core prepares the new node at once with its recorded rate and
        block size; the previous node is released. */
    void onConnectedToUnifiedNode (std::shared_ptr<LumoraNodes::LumoraNode> node) override
    {
        auto typed = std::dynamic_pointer_cast<NodeT> (std::move (node));

        if (typed == nullptr)
            return;

        auto scope = enterPrepareScope();

        nodeMixValue = nullptr;
        auto previous = std::move (ownedNode);
        ownedNode = typed;
        activeNode.store (typed.get(), std::memory_order_release);
        previous.reset();

        const bool nodeIsPrepared = onNodeConnected (typed);

        if (! nodeIsPrepared && isPrepared() && preparedSampleRate > 0.0)
        {
            configureNodeBeforePrepare (typed.get());
            Access::prepare (*typed, preparedSampleRate, preparedBlockSize);
        }

        if (isPrepared())
            armDryDelay (typed.get());

        nodeMixValue = findMixValue (typed.get());
        cacheNodeFlags (typed.get());
    }

    /** Hands the graph node's resolved inputs to the node, which republishes its
        lock-free input snapshot. */
    void propagateResolvedInputsToUnifiedNode (const std::vector<lumora::graph::Node*>& inputs, uint64_t stamp) override
    {
        if (auto* node = activeNode.load (std::memory_order_acquire))
            Access::setResolvedInputs (*node, inputs, stamp);
    }

    //==============================================================================
    /** Pushes every finite value of the core's parameters into the node: "bypass"
        through setBypassed, every other id through setParameterImpl. */
    virtual void replayParametersToNode()
    {
        auto* adapter = getParameterAdapter();

        if (adapter == nullptr)
            return;

        for (auto* parameter : getDummyProcessor().getParameters())
        {
            auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter);

            if (ranged == nullptr)
                continue;

            const auto id = ranged->getParameterID();
            auto* raw = adapter->valueTreeState.getRawParameterValue (id);

            if (raw == nullptr)
                continue;

            const float value = raw->load();

            if (! std::isfinite (value))
                continue;

            if (id == LumoraNodes::ParameterIds::bypass)
                setBypassed (value >= 0.5f);
            else
                setParameterImpl (id, value);
        }
    }

    /** Processes the block in place through the node with at most numChannels
        channels; block channels from there on come out silent. */
    virtual void processWithNode (const BufferView& block, int numChannels, NodeT* node)
    {
        const int blockChannels = (int) block.getNumChannels();
        const int numFrames = (int) block.getNumSamples();
        const int channels = juce::jmax (0, juce::jmin (numChannels, blockChannels, getMaxProcessingChannels()));

        if (channels < 1 || numFrames == 0 || node == nullptr)
            return;

        const int resolved = resolvedInputChannelCount.load (std::memory_order_acquire);
        const int sourceChannels = resolved < 1 ? 1 : juce::jmin (channels, resolved);

        // In place: channels from the source count on repeat the source channels
        // (processBuffer has usually done so already).
        if (sourceChannels < getMinimumOutputChannels())
            for (int ch = sourceChannels; ch < channels; ++ch)
                juce::FloatVectorOperations::copy (block.getChannelPointer ((size_t) ch),
                                                   block.getChannelPointer ((size_t) (ch % sourceChannels)), numFrames);

        Access::process (*node, lumora::graph::channelSubView (block, (size_t) channels));

        for (int ch = channels; ch < blockChannels; ++ch)
            juce::FloatVectorOperations::clear (block.getChannelPointer ((size_t) ch), numFrames);
    }

    /** A hook for cores whose saved state uses older keys; runs after a successful
        load and the replay. */
    virtual void migrateLoadedState (const juce::ValueTree&) {}

    /** Loads a state saved under an older tree type as if it had `currentType`:
        its properties and children are copied into a tree of that type, which is
        then loaded like any other. */
    bool loadStateAsType (const juce::ValueTree& state, const juce::Identifier& currentType)
    {
        juce::ValueTree rebuilt (currentType);
        rebuilt.copyPropertiesFrom (state, nullptr);

        for (const auto& child : state)
            rebuilt.appendChild (child.createCopy(), nullptr);

        return LumoraDelegatingProcessingCore::loadState (rebuilt);
    }

    /** Drops the same-id wiring (values now flow from the core into the node).
        Answers whether the node is already prepared: false here. */
    virtual bool onNodeConnected (const std::shared_ptr<NodeT>&)
    {
        auto scope = enterPrepareScope();
        wireSourceParameters (nullptr);
        return false;
    }

    virtual int getMaxProcessingChannels() const { return 16; }

    /** Called before every preparation of the node by the core. */
    virtual void configureNodeBeforePrepare (NodeT*) {}

    /** A new node of type NodeT for the core's node id; null for an interface type. */
    virtual std::shared_ptr<NodeT> createInternalNode()
    {
        if constexpr (std::is_constructible_v<NodeT, unsigned int> && ! std::is_abstract_v<NodeT>)
            return std::make_shared<NodeT> ((unsigned int) getNodeId());
        else
            return nullptr;
    }

    //==============================================================================
    /** A narrower input turned into the channels a core with a minimum output
        count needs: block channels from E on copy channel (ch mod E). */
    void duplicateDryIntoExpandedChannels (const BufferView& block) noexcept
    {
        const int numChannels = (int) block.getNumChannels();
        const int numFrames = (int) block.getNumSamples();
        const int resolved = resolvedInputChannelCount.load (std::memory_order_acquire);
        const int expandFrom = resolved < 1 ? 1 : juce::jmin (getMaxProcessingChannels(), resolved);

        if (numFrames == 0 || expandFrom >= getMinimumOutputChannels() || expandFrom >= numChannels)
            return;

        for (int ch = expandFrom; ch < numChannels; ++ch)
            juce::FloatVectorOperations::copy (block.getChannelPointer ((size_t) ch),
                                               block.getChannelPointer ((size_t) (ch % expandFrom)), numFrames);
    }

    /** The block comes out delayed by the node's latency; the delay line keeps the
        new input. Unchanged while the line is inactive. */
    void emitDelayCompensatedDry (const BufferView& block, int numSamples) noexcept
    {
        dryDelay.exchangeInPlace (block, numSamples);
    }

    /** The channels handed to the node for a block of numChannels channels. */
    int getProcessingChannelCount (int numChannels) const noexcept
    {
        const int maxChannels = getMaxProcessingChannels();
        const int resolved = resolvedInputChannelCount.load (std::memory_order_acquire);
        const int minimumOutputs = getMinimumOutputChannels();
        const int inputs = resolved < 1 ? 1 : juce::jmin (maxChannels, resolved);
        const int outputs = minimumOutputs < 0 ? 0 : juce::jmin (maxChannels, minimumOutputs);
        const int wanted = juce::jmax (inputs, outputs);

        if (wanted < 1)
            return juce::jmin (numChannels, 1);

        return juce::jmin (numChannels, juce::jmin (maxChannels, wanted));
    }

    //==============================================================================
    /** Buffers grown while processing. Stays 0: the dry storage is sized in
        prepareProcessing only and a larger block is blended in pieces; kept so
        that a growth on the processing thread would show. */
    int getBufferGrowthCount() const noexcept          { return bufferGrowthCount.load (std::memory_order_relaxed); }
    int getResolvedInputChannelCount() const noexcept  { return resolvedInputChannelCount.load (std::memory_order_acquire); }
    NodeT* getActiveNode() const noexcept              { return activeNode.load (std::memory_order_acquire); }
    const std::shared_ptr<NodeT>& getOwnedNode() const noexcept { return ownedNode; }
    const LumoraMix::MixSmoother& getMixSmoother() const noexcept { return mixSmoother; }
    const LumoraNodes::DryDelayCompensator& getDryDelay() const noexcept { return dryDelay; }

    /** Where the view processWithNode runs on starts within the block that
        processBuffer was handed: 0, except while a partial mix of a block larger
        than the dry storage is blended in pieces. For a node that reads a second
        signal (a side-chain key) frame-aligned with the block. */
    int getPieceFirstFrame() const noexcept { return pieceFirstFrame; }

protected:
    static constexpr double defaultSampleRate = 44100.0;

    std::atomic<int> resolvedInputChannelCount { 16 };
    std::atomic<int> bufferGrowthCount { 0 };
    std::shared_ptr<NodeT> ownedNode;
    std::atomic<NodeT*> activeNode { nullptr };
    juce::AudioBuffer<float> scratchBuffer;
    juce::AudioBuffer<float> dryBuffer;
    LumoraMix::MixSmoother mixSmoother;
    LumoraNodes::DryDelayCompensator dryDelay;
    std::atomic<float>* nodeMixValue = nullptr;
    bool useEqualPowerCrossfade = false;
    bool compensateFastPathDry = false;
    int pieceFirstFrame = 0;

private:
    static std::atomic<float>* findMixValue (NodeT* node)
    {
        return node != nullptr ? Access::findMixValue (*node) : nullptr;
    }

    void cacheNodeFlags (NodeT* node)
    {
        useEqualPowerCrossfade = node != nullptr && Access::usesEqualPowerCrossfade (*node);
        compensateFastPathDry = node != nullptr && Access::delayCompensatesFastPathDry (*node);
    }

    /** Prepares the dry delay for the node's latency, or switches it off. */
    void armDryDelay (NodeT* node)
    {
        const int latency = node != nullptr ? node->getLatencySamples() : 0;

        if (latency >= 1)
        {
            dryDelay.prepare (juce::jmax (1, getMaxProcessingChannels()), latency);
            dryDelay.setLatency (latency);
        }
        else
        {
            dryDelay.setLatency (0);
        }
    }
};
