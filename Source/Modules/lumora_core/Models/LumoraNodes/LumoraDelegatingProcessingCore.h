#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "lumora_core/Models/LumoraNodes/DryDelayCompensator.h"
#include "lumora_core/Models/LumoraNodes/DummyProcessor.h"
#include "lumora_core/Models/LumoraNodes/EffectParameterTable.h"
#include "lumora_core/Models/LumoraNodes/LumoraMix.h"
#include "lumora_core/Models/LumoraNodes/LumoraNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraParameterAdapter.h"
#include "lumora_core/Models/LumoraNodes/LumoraProcessingCore.h"
#include "lumora_core/dsp/NonFiniteSamples.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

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
        return adapter != nullptr ? adapter->valueTreeState.getRawParameterValue ("mix") : nullptr;
    }

    static void setResolvedInputs (NodeT& node, const std::vector<lumora::graph::Node*>& inputs, uint64_t stamp)
    {
        node.setResolvedInputs (inputs, stamp);
    }

    static bool usesEqualPowerCrossfade (const NodeT& node) { return node.usesEqualPowerCrossfade(); }
    static bool delayCompensatesFastPathDry (const NodeT& node) { return node.delayCompensatesFastPathDry(); }
};

/** A processing core that runs an audio node's own DSP.

    The node type (NodeT) holds the effect's processing; the core holds the node
    (normally the graph's own node of the same id, connected through
    onConnectedToUnifiedNode; a private one made by createInternalNode when the
    core is prepared before any connection) and wraps its processing in a bypass
    path, a dry/wet stage whose dry signal is delayed by the node's latency,
    input cleaning and channel expansion. Every block is cleaned before anything
    else (NaN, infinities and subnormals become 0, LumoraDSP::Samples), whatever
    the node says of itself: the node's filters and lines, the dry delay and the
    bypass path all see finite input, so one bad sample cannot stay in any state.

    NodeT must offer: construction from the node id (for createInternalNode),
    processAudioBuffer (juce::AudioBuffer<float>&), getLatencySamples(),
    performCommonPreparation (double, int), usesEqualPowerCrossfade(),
    delayCompensatesFastPathDry(), isBypassed() (the
    effective bypass, lock-free), getParameterAdapter() and
    setResolvedInputs (inputs, stamp); or a specialisation of DelegatedNodeAccess
    that reaches these through an interface.

    Threads: construction, connection, input propagation, parameter changes and
    state loads on the message thread (or the thread that builds a render clone);
    prepareProcessing inside the core's prepare scope; processBuffer on the audio
    or render thread, lock-free and allocating only for a block longer than
    max(prepared block size, 8192) frames or wider than the buffers (each growth
    is counted in bufferGrowthCount), or when a node is handed 32 channels or more.

    A derived core whose own members are touched by processBuffer calls
    beginDestruction() first in its destructor. */
template <typename NodeT>
class LumoraDelegatingProcessingCore : public LumoraProcessingCore
{
public:
    using BufferView = lumora::graph::AudioView;
    using Access = DelegatedNodeAccess<NodeT>;

    /** Single-precision mix thresholds of the fully dry and fully wet paths. */
    static constexpr float fullyDryBelow = 0.001f;
    static constexpr float fullyWetFrom = 0.999f;

    /** Headroom of the prepared buffers: blocks up to this length never grow them. */
    static constexpr int minimumPreparedFrames = 8192;

    /** Ramp of the mix smoother. */
    static constexpr double mixRampSeconds = 0.02;

    /** Channel limit of the dry copy and the blend. */
    static constexpr int maxBlendChannels = 64;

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
        const int frames = juce::jmax (blockSize, minimumPreparedFrames);
        scratchBuffer.setSize (maxChannels, frames, false, false, true);
        dryBuffer.setSize (maxChannels, frames, false, false, true);

        mixSmoother.reset ((int) std::floor (mixRampSeconds * sampleRate));

        if (node != nullptr)
        {
            nodeMixValue = findMixValue (node);
            mixSmoother.setCurrentAndTargetValue (nodeMixValue != nullptr ? nodeMixValue->load (std::memory_order_relaxed) : 1.0f);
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

        const float mix = nodeMixValue != nullptr ? nodeMixValue->load (std::memory_order_relaxed) : 1.0f;
        const int processingChannels = getProcessingChannelCount (numChannels);

        if (mix < fullyDryBelow)
        {
            LumoraMix::skipSmoother (mixSmoother, 0.0f, numFrames);

            if (compensateFastPathDry)
                emitDelayCompensatedDry (block, numFrames);
            else
                dryDelay.advanceFromBlock (block, numFrames);

            duplicateDryIntoExpandedChannels (block);
            return;
        }

        if (mix >= fullyWetFrom)
        {
            LumoraMix::skipSmoother (mixSmoother, mix, numFrames);
            dryDelay.advanceFromBlock (block, numFrames);
            processWithNode (block, processingChannels, node);
            return;
        }

        duplicateDryIntoExpandedChannels (block);

        if (dryBuffer.getNumChannels() < numChannels || dryBuffer.getNumSamples() < numFrames)
        {
            bufferGrowthCount.fetch_add (1, std::memory_order_relaxed);
            dryBuffer.setSize (juce::jmax (numChannels, dryBuffer.getNumChannels()),
                               juce::jmax (numFrames, dryBuffer.getNumSamples()),
                               false, true, true);
        }

        const int blendChannels = juce::jmin (numChannels, maxBlendChannels);
        float* blockChannels[maxBlendChannels] {};

        for (int ch = 0; ch < blendChannels; ++ch)
            blockChannels[ch] = block.getChannelPointer ((size_t) ch);

        int firstUndelayedChannel = 0;

        if (dryDelay.canDelay())
        {
            dryDelay.delayAndCopy (blockChannels, dryBuffer.getArrayOfWritePointers(), blendChannels, numFrames);
            firstUndelayedChannel = juce::jmin (blendChannels, dryDelay.getActiveChannels(), dryDelay.getStorageChannels());
        }

        // Channels the delay line does not cover take the dry signal as it is
        // rather than whatever an earlier block left in the dry buffer.
        for (int ch = firstUndelayedChannel; ch < blendChannels; ++ch)
            juce::FloatVectorOperations::copy (dryBuffer.getWritePointer (ch), block.getChannelPointer ((size_t) ch), numFrames);

        processWithNode (block, processingChannels, node);

        if (useEqualPowerCrossfade)
            LumoraMix::applySmoothEqualPowerCrossfade (dryBuffer.getArrayOfReadPointers(), blockChannels,
                                                       blendChannels, numFrames, mixSmoother, mix);
        else
            LumoraMix::applySmoothLinearCrossfade (dryBuffer.getArrayOfReadPointers(), blockChannels,
                                                   blendChannels, numFrames, mixSmoother, mix);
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

        if (scratchBuffer.getNumChannels() < channels || scratchBuffer.getNumSamples() < numFrames)
        {
            bufferGrowthCount.fetch_add (1, std::memory_order_relaxed);
            scratchBuffer.setSize (juce::jmax (channels, scratchBuffer.getNumChannels()),
                                   juce::jmax (numFrames, scratchBuffer.getNumSamples()),
                                   false, true, true);
        }

        const int resolved = resolvedInputChannelCount.load (std::memory_order_acquire);
        const int sourceChannels = resolved < 1 ? 1 : juce::jmin (channels, resolved);
        const int minimumOutputs = getMinimumOutputChannels();

        if (sourceChannels < minimumOutputs && sourceChannels < channels)
        {
            for (int ch = 0; ch < sourceChannels; ++ch)
                scratchBuffer.copyFrom (ch, 0, block.getChannelPointer ((size_t) ch), numFrames);

            for (int ch = sourceChannels; ch < channels; ++ch)
                scratchBuffer.copyFrom (ch, 0, scratchBuffer, ch % sourceChannels, 0, numFrames);
        }
        else
        {
            for (int ch = 0; ch < channels; ++ch)
                scratchBuffer.copyFrom (ch, 0, block.getChannelPointer ((size_t) ch), numFrames);
        }

        {
            // Refers to the scratch channels; the pointer table is inline below 32 channels.
            juce::AudioBuffer<float> nodeBuffer (scratchBuffer.getArrayOfWritePointers(), channels, numFrames);
            node->processAudioBuffer (nodeBuffer);
        }

        for (int ch = 0; ch < channels; ++ch)
            juce::FloatVectorOperations::copy (block.getChannelPointer ((size_t) ch), scratchBuffer.getReadPointer (ch), numFrames);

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
    int getBufferGrowthCount() const noexcept          { return bufferGrowthCount.load (std::memory_order_relaxed); }
    int getResolvedInputChannelCount() const noexcept  { return resolvedInputChannelCount.load (std::memory_order_acquire); }
    NodeT* getActiveNode() const noexcept              { return activeNode.load (std::memory_order_acquire); }
    const std::shared_ptr<NodeT>& getOwnedNode() const noexcept { return ownedNode; }
    const LumoraMix::MixSmoother& getMixSmoother() const noexcept { return mixSmoother; }
    const LumoraNodes::DryDelayCompensator& getDryDelay() const noexcept { return dryDelay; }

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
